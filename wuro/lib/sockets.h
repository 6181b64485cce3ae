#pragma once
// Raw packet sockets on the management interface: the receive socket with a
// kernel filter, and the transmit socket that reopens itself after failures.

#include <linux/filter.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/net/bpf_filter.h"
#include "wuro/lib/bytes.h"

namespace wuro {

// Reused receive buffers for one batch of frames. Owner thread only.
class RecvBatch {
 public:
  // `slots` frames of at most `max_len` bytes each per receive.
  RecvBatch(size_t max_len, size_t slots);
  size_t slots() const { return lens_.size(); }
  // Frame i of the last receive (i below the count it returned).
  ByteView frame(size_t i) const { return ByteView(buf_.data() + i * max_len_, lens_[i]); }

 private:
  friend class SnifferSocket;
  size_t max_len_;
  Bytes buf_;
  std::vector<size_t> lens_;
};

// Compiled filters live in common; the library keeps its own spelling.
using common::net::BpfProgramFilter;

// Receive sockets that share one interface's frames between them: each frame
// goes to one member, chosen by the sender's address, so one peer's frames
// keep their order on one socket. Any thread.
class FanoutGroup {
 public:
  // Joins an open, bound socket; false (errno kept) when the kernel refuses.
  bool add(int fd);

 private:
  bool join(int fd, int arg);
  std::mutex m_;
  int id_ = -1;  // chosen by the kernel at the first join
};

// Owner thread only (the receive thread that created it).
class SnifferSocket {
 public:
  enum class IntfState { Down = 0, Up = 1, Removed = 2 };

  // Opens and binds inside the management namespace; throws std::system_error
  // (after logging) when the socket cannot be opened or bound.
  SnifferSocket(std::string interface, uint16_t etype = 0xA8C8);
  ~SnifferSocket();
  SnifferSocket(const SnifferSocket&) = delete;
  SnifferSocket& operator=(const SnifferSocket&) = delete;

  // Throws like the constructor unless quiet, which returns false instead.
  bool rebindSocket(bool quiet = false);
  bool attachFilter(const std::string& filter_string);
  // Shares the frames with the group's other sockets. A member cannot be
  // bound again, so rebindSocket then opens a fresh socket that rejoins.
  bool joinFanout(std::shared_ptr<FanoutGroup> group);
  IntfState isUp();
  // How long one receive blocks before it returns empty.
  bool setReceiveTimeout(common::Clock::duration timeout);
  // Waits for a frame (up to the receive time-out) and takes it with those
  // already queued behind it, as many as the batch holds; frames longer
  // than its slots are cut. Returns how many; 0 on time-out or error. When
  // `error` is given it receives errno of a failed receive (0 on time-out).
  size_t recv(RecvBatch& batch, int* error = nullptr);
  bool setReceiveBuffer(int bytes);
  int receiveBuffer() const;
  void close();

  const std::string& interface() const { return interface_; }
  uint16_t etype() const { return etype_; }
  std::string description() const;

  // Tests of the software filter path make the kernel "refuse" every filter.
  static void refuseFiltersForTesting(bool refuse);

 private:
  bool bind_once(int* err);
  bool reopen_member(int* err);
  std::string interface_;
  uint16_t etype_;
  int fd_ = -1;
  // What a reopen of a group member applies again.
  std::string filter_;
  common::Clock::duration rcv_timeout_{};
  int rcv_buffer_ = 0;
  std::shared_ptr<FanoutGroup> fanout_;
};

// Shared by sending threads: each send is one system call. Any thread.
class TransmitSocket {
 public:
  // Throws std::system_error when a raw socket cannot be created at all.
  explicit TransmitSocket(std::string interface, std::string name = "");
  ~TransmitSocket();
  TransmitSocket(const TransmitSocket&) = delete;
  TransmitSocket& operator=(const TransmitSocket&) = delete;

  enum class SendStatus { Sent, LinkDown, NoSocket, Failed };
  // Bytes sent; 0 when the frame did not go out. A down or absent link is
  // quiet (the receive side reports it once); other failures are logged.
  size_t send(ByteView frame, SendStatus* status = nullptr);
  void close();
  bool isOpen() const;
  const std::string& interface() const { return interface_; }
  const std::string& name() const { return name_; }

 private:
  bool open_locked(bool throw_on_socket_failure);
  void close_locked();
  std::string interface_;
  std::string name_;
  // Sends share it (each is one system call); close and reopen take it alone,
  // so a descriptor is never used after it was closed and reused.
  mutable std::shared_mutex m_;
  int fd_ = -1;
  int ifindex_ = 0;
  uint64_t generation_ = 0;  // counts opens: a failed send closes only the socket it used
};

}  // namespace wuro
