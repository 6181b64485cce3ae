#pragma once
// Packet I/O: the context with its own event manager and thread
// "pon_pktio_evloop_thread", up to 8 connections (one per protocol) with up
// to 64 attached interfaces each. Other parts of dravel reach it only
// through the operations table. Create, init, deinit and attach run on the
// main thread; send on any thread (the frame bridge sends from the packet
// I/O thread); receive and resync run on the packet I/O thread, and the
// receive handler runs without the lock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/thread.h"
#include "dravel/dravel_utls.h"
#include "dravel/platform/pktio.h"

namespace dravel {

struct DravelCtx;
struct DravelPktio;

using DravelPktioRecv = std::function<void(DravelCtx&, uint32_t ifhandle, const unsigned char* frame, std::size_t len)>;

struct DravelPktioConn {
  DravelPktio* pktio = nullptr;
  std::unique_ptr<platform::PktioConn> handle;  // none until the service accepts it
  std::array<uint32_t, 64> ifhandles{};         // 0: a free place
  DravelPktioRecv recv;
  uint8_t proto = 0;
};

// In this order: init, deinit, attach, send.
struct DravelPktioOps {
  int (*init)(DravelPktio* p, uint8_t proto, DravelPktioRecv recv);
  int (*deinit)(DravelPktio* p, uint8_t proto);
  int (*attach)(DravelPktio* p, uint8_t proto, uint32_t ifhandle, int attach);
  int (*send)(DravelPktio* p, uint8_t proto, uint32_t ifhandle, const unsigned char* frame, std::size_t len);
};

struct DravelPktio {
  DravelCtx* host = nullptr;
  const DravelPktioOps* ops = nullptr;
  std::array<std::unique_ptr<DravelPktioConn>, 8> conns;  // under lock
  std::unique_ptr<DravelLock> lock;
  std::unique_ptr<platform::EventManager> evm;
  common::OwnedThread thread;
  // Closes the manager, joins the thread, then drops the connections.
  ~DravelPktio();
};

inline constexpr uint8_t kPonProtocol = 61;
inline constexpr std::size_t kFrameBytes = 1518;

// 0; 1 without a host context or event manager; 3 on memory or thread failure.
int dravel_pktio_create(DravelCtx* ctx);
// 0 (also when registered already), 1 without a handler, 2 on failure.
int dravel_pktio_init(DravelPktio* p, uint8_t proto, DravelPktioRecv recv);
// 0; 1 when the protocol is not registered.
int dravel_pktio_deinit(DravelPktio* p, uint8_t proto);
// attach 1 attaches, 0 detaches: 0; 1 (not registered or no platform
// connection); 3 (no free place); 4 (the service refused); 5 (lock).
int dravel_pktio_attach(DravelPktio* p, uint8_t proto, uint32_t ifhandle, int attach);
// 0; 1 (no frame, not registered, no platform connection, not attached);
// 3 (no memory); 5 (lock); 6 (packet preparation failed).
int dravel_pktio_send(DravelPktio* p, uint8_t proto, uint32_t ifhandle, const unsigned char* frame, std::size_t len);

}  // namespace dravel
