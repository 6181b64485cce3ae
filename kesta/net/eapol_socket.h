#pragma once
// The authenticator's raw socket on its end of the veth pair, bound to the
// RelayData EtherType so that only the relay's frames reach it, and the
// check of that end's operational state.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/net/raw_socket.h"

namespace kesta {

inline constexpr uint16_t kEapolSocketEtherType = 0x1738;
inline constexpr size_t kEapolSocketBuffer = 4096;

// The state files under `sys_class_net` ("/sys/class/net"): an operstate
// beginning "up" is up; "unknown" only with the up bit (1) of the
// hexadecimal flags. Otherwise prints "Interface {} is configured down",
// "Interface {} down" or "Interface {} does not exist" on `out` (null:
// standard output) and gives false. A name that is not a plain interface
// name never becomes a path: it does not exist. Any thread.
bool isIfStateUp(const std::string& interface, std::FILE* out = nullptr,
                 const std::string& sys_class_net = "/sys/class/net");

// Owner thread only (the listener); send may come from the loop that
// transmits while the listener reads: each is one system call on a
// descriptor fixed for the socket's life.
class EapolSocket {
 public:
  // Opens and binds in the caller's namespace; a failure logs ERROR
  // "Exception creating socket {error}" and throws std::system_error.
  explicit EapolSocket(const std::string& interface);
  EapolSocket(const EapolSocket&) = delete;
  EapolSocket& operator=(const EapolSocket&) = delete;

  int fd() const { return socket_.fd(); }
  // One frame, non-blocking: empty with error 0 when nothing waits, else
  // the bytes (at most kEapolSocketBuffer) or the errno of the failure.
  struct Read {
    std::vector<uint8_t> frame;
    int error = 0;
  };
  Read receive();
  // 0 or errno.
  int send(std::span<const uint8_t> frame);
  const std::string& interface() const { return socket_.interface(); }

 private:
  common::net::RawSocket socket_;
};

}  // namespace kesta
