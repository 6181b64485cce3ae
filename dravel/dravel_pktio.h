#pragma once
// Packet I/O: the context with its own event manager and thread
// "pon_pktio_evloop_thread", and the connection of one protocol.
// Created and closed by the main thread; the receive path runs on the
// packet I/O thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/thread.h"
#include "dravel/dravel_utls.h"
#include "dravel/platform/pktio.h"

namespace dravel {

struct DravelCtx;

using DravelPktioRecv = std::function<void(DravelCtx&, uint32_t ifhandle, const unsigned char* frame, std::size_t len)>;

struct DravelPktioConn {
  std::unique_ptr<platform::PktioConn> handle;
  std::array<uint32_t, 64> ifhandles{};
  DravelPktioRecv recv;
  uint8_t proto = 0;
};

struct DravelPktio {
  DravelCtx* host = nullptr;
  std::unique_ptr<DravelLock> lock;
  std::unique_ptr<platform::EventManager> evm;
  std::array<std::unique_ptr<DravelPktioConn>, 8> conns;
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

}  // namespace dravel
