#pragma once
// The relay's end of the veth pair in the authenticator's net tests: sends
// RelayData frames and reads back the EAPOL frames sent to subscribers.
// Owner thread only.

#include <poll.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/net/raw_socket.h"

namespace testkit::kesta {

class RelayEnd {
 public:
  RelayEnd(const std::string& interface, const std::string& ns) : rx_(interface, 0x888E, ns), tx_(interface, 0x1738, ns) {
    if (rx_.open() != 0 || tx_.open() != 0) throw std::runtime_error("relay end: cannot open " + interface);
    rx_.set_receive_timeout(std::chrono::milliseconds(1));
  }
  void send(const std::vector<uint8_t>& frame) {
    if (tx_.send(frame) != 0) throw std::runtime_error("relay end: send failed");
  }
  // The next frame sent towards a subscriber, if one is waiting.
  std::optional<std::vector<uint8_t>> poll() {
    pollfd p{rx_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(4100);
    auto r = rx_.receive(buf);
    if (r.error || r.size == 0) return std::nullopt;
    buf.resize(r.size);
    return buf;
  }

 private:
  common::net::RawSocket rx_;
  common::net::RawSocket tx_;
};

}  // namespace testkit::kesta
