#pragma once
// The library's side of the wire in emulator net tests: a raw socket bound to
// one EtherType on one interface of the test's namespace, with bounded
// receives. Any thread may send; one thread at a time receives.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

class TestWire {
 public:
  explicit TestWire(const std::string& ifname, uint16_t ethertype = 0xA8C8) {
    // Protocol 0 until bound, so no frame of another interface slips in first.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    idx_ = static_cast<int>(::if_nametoindex(ifname.c_str()));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ethertype);
    sll.sll_ifindex = idx_;
    if (fd_ < 0 || idx_ == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot open the test's raw socket on " + ifname);
    }
  }
  ~TestWire() { ::close(fd_); }
  TestWire(const TestWire&) = delete;
  TestWire& operator=(const TestWire&) = delete;

  bool send(const Bytes& f) {
    if (f.size() < 14) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = idx_;
    to.sll_halen = 6;
    std::copy(f.begin(), f.begin() + 6, to.sll_addr);
    return ::sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(f.size());
  }

  // The next frame that arrived from elsewhere, or nullopt after ms.
  std::optional<Bytes> recv(int ms = 3000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return std::nullopt;
      Bytes b(9216);
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return std::nullopt;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      b.resize(static_cast<size_t>(n));
      return b;
    }
  }

 private:
  int fd_ = -1;
  int idx_ = 0;
};

// MAC address of an interface in the calling thread's namespace.
inline Mac interface_mac_of(const std::string& ifname) {
  std::string text;
  FILE* fp = std::fopen(("/sys/class/net/" + ifname + "/address").c_str(), "r");
  char buf[32] = {};
  if (fp) {
    if (std::fgets(buf, sizeof buf, fp)) text = buf;
    std::fclose(fp);
  }
  return parse_mac(text.substr(0, 17));
}

}  // namespace testkit::emu
