#pragma once
// The frame bridge between the container's veth_pon_glb and the OLT ports:
// the veth pair and its raw socket on veth_pon_zqrns, the reader thread
// "dravel_evloop_thread" (frames to the ports, tagged with VLAN 4090), and
// the receive path from the ports (tag removed, MACs learned, frames written
// to the socket).

#include <cstddef>
#include <cstdint>

#include "dravel/dravel_host.h"

namespace dravel {

inline constexpr const char* kVethGlb = "veth_pon_glb";
inline constexpr const char* kVethZqrns = "veth_pon_zqrns";
inline constexpr unsigned char kPonTag[4] = {0x81, 0x00, 0x0f, 0xfa};
inline constexpr uint16_t kPonVid = 4090;
inline constexpr unsigned char kUmtSubtype = 236;
inline constexpr int kNetworkSocketFailed = 22;

// Main thread. 0 or the failing step's code; a failure sets network_state
// to "INIT Failure" and sends the operator message.
int dravel_network_init(DravelCtx& ctx);
// Main thread; 0.
int dravel_network_deinit(DravelCtx& ctx);
// Stops the reader and closes the socket; true when one was open. Main thread.
bool dravel_veth_close(DravelCtx& ctx);

// Veth reader thread.
void dravel_send_to_ports(DravelCtx& ctx, const unsigned char* frame, std::size_t len);
// Packet I/O thread.
void dravel_handle_pktio_recv(DravelCtx& ctx, uint32_t ifhandle, const unsigned char* frame, std::size_t len);
// direction 1: sent to the port, 0: received from it.
void update_oper_data(DravelCtx& ctx, uint32_t ifhandle, int direction, const unsigned char* frame, std::size_t len);

// One frame read from the veth (the reader's work after the read).
void dravel_veth_frame(DravelCtx& ctx, const unsigned char* frame, std::size_t len);

// Fills the network hooks of the host context.
void dravel_network_hooks(DravelCtx& ctx);

}  // namespace dravel
