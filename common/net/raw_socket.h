#pragma once
// A raw Ethernet socket bound to one interface and EtherType, opened in a
// named network namespace or the caller's own.
//
// veths (and most NICs) strip the outer 802.1Q/802.1ad tag before a packet
// socket sees the frame and report it only in PACKET_AUXDATA; receive() puts
// it back, so callers always see the frame as it was on the wire.

#include <cstdint>
#include <span>
#include <string>

#include "common/clock.h"

namespace common::net {

class BpfProgramFilter;

// Owner thread only; the descriptor may be polled by another thread but
// receive, send and rebind stay with the owner.
class RawSocket {
 public:
  enum class LinkState { Down = 0, Up = 1, Removed = 2 };

  struct Received {
    size_t size = 0;         // bytes written to the buffer, outer tag included
    size_t wire_size = 0;    // the frame's full length; above size when the buffer cut it
    Clock::wall_time when{}; // kernel receive time (wall clock)
    bool tag_restored = false;
    int error = 0;           // errno of a failed receive; 0 with size 0 is a time-out
    bool truncated() const { return wire_size > size; }
  };

  // ethertype 0 receives every protocol. Nothing is opened until open().
  RawSocket(std::string interface, uint16_t ethertype, std::string ns = "");
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;

  // Opens and binds; 0 or errno (ENODEV when the interface is missing). A
  // namespace that cannot be entered gives ENOENT.
  int open();
  // Binds again under the interface's current index (it changes when the
  // link is deleted and made again); opens first when closed. 0 or errno.
  int rebind();
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // IFF_UP and IFF_RUNNING give Up; a missing interface gives Removed.
  LinkState is_up() const;
  // Replaces the caller's filter; the EtherType check stays in front. The
  // program sees the frame without a stripped outer tag. 0 or errno.
  int attach_filter(const BpfProgramFilter& filter);
  // How long receive() blocks before it returns a time-out. 0 or errno.
  int set_receive_timeout(Clock::duration timeout);
  int set_receive_buffer(int bytes);

  // Waits (up to the receive time-out) for one frame and writes it to buf
  // with its outer tag. buf should hold the largest frame plus 4 bytes.
  Received receive(std::span<uint8_t> buf);
  // Sends the whole frame as given (tags included). 0 or errno; a frame the
  // kernel took only in part gives EMSGSIZE.
  int send(std::span<const uint8_t> frame);

  const std::string& interface() const { return interface_; }
  uint16_t ethertype() const { return ethertype_; }
  const std::string& netns() const { return ns_; }

 private:
  int bind_now();
  // The EtherType check followed by the caller's program (null: accept all).
  int install_filter(const BpfProgramFilter* user);
  std::string interface_;
  uint16_t ethertype_;
  std::string ns_;
  int fd_ = -1;
};

}  // namespace common::net
