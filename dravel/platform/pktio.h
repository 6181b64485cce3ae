#pragma once
// Packet I/O: one connection per protocol id; the start-up opens it and runs
// an empty resync. Attach, send and receive come with the frame bridge.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// A received packet of a batch.
class PktioPacket {
 public:
  virtual ~PktioPacket() = default;
  // Attribute 4: the interface handle it came in on.
  virtual Status ifhandle(std::uint32_t& out) const = 0;
  // Copies the frame into buf (at most cap bytes); len gets what was copied.
  virtual Status read(unsigned char* buf, std::size_t cap, std::size_t& len) const = 0;
};

class PktioConn;

// Receive: one batch of packets of one connection. Resync: the service asks
// to be told the attached interfaces again. Both run on the connection's manager.
using PktioRecvFn = std::function<void(PktioConn& conn, const std::vector<const PktioPacket*>& batch)>;
using PktioResyncFn = std::function<void(PktioConn& conn)>;

// Owner thread of its manager.
class PktioConn {
 public:
  virtual ~PktioConn() = default;  // closes the connection
  virtual std::uint8_t protocol() const = 0;
  virtual Status resync_start() = 0;
  virtual Status resync_end() = 0;
};

class Pktio {
 public:
  virtual ~Pktio() = default;
  // pktio_init: a connection for `protocol` (dravel: 61) on `evm`.
  virtual Made<PktioConn> pktio_init(std::uint8_t protocol, PktioRecvFn recv, PktioResyncFn resync,
                                     EventManager& evm) = 0;
};

}  // namespace dravel::platform
