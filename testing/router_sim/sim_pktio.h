#pragma once
// Packet I/O of the simulator over veths: a router port is a veth end in a
// namespace of the test. A send on an attached handle writes the frame to
// that port's veth; a frame arriving on it goes, as a batch of one, to the
// receive callback of every connection the handle is attached to, on that
// connection's manager. A sub-interface is a handle with a parent port and
// a VLAN id: it sends through the parent and receives the parent's frames
// whose outer tag carries its VLAN. Failure injection by call name:
// "pktio_init", "pktio_attach2", "pktio_attach2_status" (the answer),
// "pktio_pkt_array_alloc", "pktio_pkt_alloc", "pktio_pkt_write", "pktio_pkt_set_attr",
// "pktio_pd_intf_send", "pktio_resync_start", "pktio_resync_end".
// Any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravel/platform/pktio.h"
#include "testing/router_sim/sim_events.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

using dravel::platform::Status;

struct SimPktioConnState;

class SimPktio final : public dravel::platform::Pktio {
 public:
  explicit SimPktio(Faults& faults);
  ~SimPktio() override;
  Made<dravel::platform::PktioConn> pktio_init(std::uint8_t protocol, dravel::platform::PktioRecvFn recv,
                                               dravel::platform::PktioResyncFn resync,
                                               dravel::platform::EventManager& evm) override;
  Status pkt_array_alloc(std::size_t count,
                         std::vector<std::unique_ptr<dravel::platform::PktioPacketCtx>>& out) override;
  Made<dravel::platform::PktioPacketCtx> pkt_alloc(std::size_t size) override;

  // Test side.
  std::vector<int> protocols() const;  // of the connections made
  // A port: the veth `dev` in namespace `netns` ("" = the caller's). Throws
  // std::runtime_error when the socket cannot be opened.
  void add_port(std::uint32_t ifhandle, const std::string& dev, const std::string& netns);
  void add_subinterface(std::uint32_t ifhandle, std::uint32_t parent, std::uint16_t vlan);
  // Stops the port's reader and closes its socket.
  void remove_port(std::uint32_t ifhandle);
  // The parent of a sub-interface; 0 for a port or an unknown handle.
  std::uint32_t parent_of(std::uint32_t ifhandle) const;
  // The handles attached to the connection of `protocol`, in attach order.
  std::vector<std::uint32_t> attached(std::uint8_t protocol) const;
  struct AttachCall {
    std::uint8_t protocol;
    std::uint32_t ifhandle;
    int op;
    bool in_resync;  // between resync_start and resync_end
  };
  std::vector<AttachCall> attach_calls() const;
  struct Sent {
    std::uint8_t protocol;
    std::map<std::uint32_t, std::uint32_t> attrs;
    std::vector<unsigned char> frame;  // as written on the veth
  };
  std::vector<Sent> sent() const;
  // Asks the connection of `protocol` to resync (on its manager); false
  // without such a connection.
  bool request_resync(std::uint8_t protocol);
  // Frames handed to receive callbacks so far.
  long delivered() const { return delivered_; }

 private:
  struct Port;
  friend class SimPktioConn;
  void reader(Port* port, std::stop_token st);
  void deliver(std::uint32_t ifhandle, std::vector<unsigned char> frame);
  Status send_one(SimPktioConnState& c, dravel::platform::PktioPacketCtx& pkt);

  Faults& faults_;
  mutable std::mutex m_;
  std::vector<int> protocols_;
  std::vector<std::shared_ptr<SimPktioConnState>> conns_;
  std::map<std::uint32_t, std::unique_ptr<Port>> ports_;
  struct Sub {
    std::uint32_t parent;
    std::uint16_t vlan;
  };
  std::map<std::uint32_t, Sub> subs_;
  std::vector<AttachCall> attach_calls_;
  std::vector<Sent> sent_;
  std::atomic<long> delivered_{0};
};

}  // namespace router_sim
