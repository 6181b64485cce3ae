#pragma once
// Packet I/O: one connection per protocol id with the interfaces attached
// to it; frames of attached interfaces arrive in batches on the connection's
// manager, frames are sent as packet contexts with their attributes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// Packet attributes.
inline constexpr std::uint32_t kPktAttrRxIfhandle = 4;
inline constexpr std::uint32_t kPktAttrIfhandle = 5;
inline constexpr std::uint32_t kPktAttrLength = 6;
inline constexpr std::uint32_t kPktAttrDirection = 10;  // 1: out of the interface
inline constexpr std::uint32_t kPktAttrQos = 17;

// attach2 operations.
inline constexpr int kPktioDetach = 0;
inline constexpr int kPktioAttach = 3;

// A received packet of a batch.
class PktioPacket {
 public:
  virtual ~PktioPacket() = default;
  // Attribute 4: the interface handle it came in on.
  virtual Status ifhandle(std::uint32_t& out) const = 0;
  // Copies the frame into buf (at most cap bytes); len gets what was copied.
  virtual Status read(unsigned char* buf, std::size_t cap, std::size_t& len) const = 0;
};

// A packet context to send: a data area and numbered attributes.
class PktioPacketCtx {
 public:
  virtual ~PktioPacketCtx() = default;
  // Null when the context has no data area.
  virtual unsigned char* data() = 0;
  virtual Status write(std::size_t offset, const unsigned char* bytes, std::size_t len) = 0;
  virtual Status set_attr(std::uint32_t attr, std::uint32_t value) = 0;
};

class PktioConn;

// Receive: one batch of packets of one connection. Resync: the service asks
// to be told the attached interfaces again. Both run on the connection's manager.
using PktioRecvFn = std::function<void(PktioConn& conn, const std::vector<const PktioPacket*>& batch)>;
using PktioResyncFn = std::function<void(PktioConn& conn)>;

// Any thread.
class PktioConn {
 public:
  virtual ~PktioConn() = default;  // closes the connection
  virtual std::uint8_t protocol() const = 0;
  virtual Status resync_start() = 0;
  virtual Status resync_end() = 0;
  // pktio_attach2 of one interface (kPktioAttach / kPktioDetach); `status`
  // gets the service's answer for that interface.
  virtual Status attach2(std::uint32_t ifhandle, int op, Status& status) = 0;
  // pktio_pd_intf_send: the service owns the packets from the call on.
  virtual Status pd_intf_send(std::vector<std::unique_ptr<PktioPacketCtx>> batch) = 0;
};

class Pktio {
 public:
  virtual ~Pktio() = default;
  // pktio_init: a connection for `protocol` (dravel: 61) on `evm`.
  virtual Made<PktioConn> pktio_init(std::uint8_t protocol, PktioRecvFn recv, PktioResyncFn resync,
                                     EventManager& evm) = 0;
  // An empty packet array with room for `count` packets.
  virtual Status pkt_array_alloc(std::size_t count, std::vector<std::unique_ptr<PktioPacketCtx>>& out) = 0;
  // A packet context with a data area of `size` bytes.
  virtual Made<PktioPacketCtx> pkt_alloc(std::size_t size) = 0;
};

}  // namespace dravel::platform
