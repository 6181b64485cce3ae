#pragma once
// The library's side of the wire in emulator net tests: a raw socket bound to
// one EtherType on one interface of the test's namespace, with bounded
// receives. Any thread may send; one thread at a time receives. Also the
// fixture that puts an emulator on the far end, and hand-built request frames.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/emulator/emulator.h"
#include "testing/netns.h"

namespace testkit::emu {

class TestWire {
 public:
  // keep_tags: frames are read with their outer VLAN tag, which a veth
  // otherwise hands over out of band only.
  explicit TestWire(const std::string& ifname, uint16_t ethertype = 0xA8C8, bool keep_tags = false)
      : keep_tags_(keep_tags) {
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
    if (keep_tags_ && !enable_tag_auxdata(fd_)) {
      ::close(fd_);
      throw std::runtime_error("cannot keep tags on " + ifname);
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
      Bytes b(9216 + 4);
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      int pkttype = 0;
      ssize_t n = keep_tags_ ? recv_frame(fd_, b.data(), b.size(), &pkttype)
                             : ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return std::nullopt;
      if ((keep_tags_ ? pkttype : from.sll_pkttype) == PACKET_OUTGOING) continue;
      b.resize(static_cast<size_t>(n));
      return b;
    }
  }

 private:
  int fd_ = -1;
  int idx_ = 0;
  bool keep_tags_ = false;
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

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A request written out by hand: MACs, the protocol's header (from the
// EtherType on), opcode, body, padding to 60.
inline Bytes request_frame(const Mac& to, const Mac& host, const Bytes& header, uint8_t opcode, const Bytes& body) {
  Bytes f(to.begin(), to.end());
  f.insert(f.end(), host.begin(), host.end());
  f = cat(f, header);
  f.push_back(opcode);
  f = cat(f, body);
  f.resize(std::max<size_t>(f.size(), 60), 0);
  return f;
}

// An emulator on the far end (veth_.b, in ns_) of a veth pair; the test plays
// the library on the near end, veth_.a. A derived SetUp calls this one first
// and returns when it skipped. emu_ is destroyed after the derived members.
class EmuNetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = fx_.add_namespace();
    veth_ = fx_.add_veth("", ns_);
    emu_ = std::make_unique<Emulator>(Options{ns_, veth_.b});
  }

  NetnsFixture fx_;
  std::string ns_;
  VethPair veth_;
  std::unique_ptr<Emulator> emu_;
};

// An emulator without a network: requests go in through emu_.receive() and
// the answers are caught by the send tap.
class TappedEmuFixture : public ::testing::Test {
 protected:
  TappedEmuFixture() : emu_(Options{"", "unused0"}) {
    emu_.set_send_tap([this](const Bytes& f) {
      {
        std::lock_guard g(m_);
        sent_.push_back(f);
      }
      sent_cv_.notify_all();
      return true;
    });
  }
  // The timer thread writes into sent_: it ends before the members go.
  ~TappedEmuFixture() override { emu_.stop(); }

  std::vector<Bytes> answers() {
    std::lock_guard g(m_);
    return sent_;
  }
  // A delayed answer is counted just before its frame reaches the tap.
  bool wait_sent(size_t n) {
    std::unique_lock g(m_);
    return sent_cv_.wait_for(g, std::chrono::seconds(5), [&] { return sent_.size() >= n; });
  }
  void forget_answers() {
    std::lock_guard g(m_);
    sent_.clear();
  }

  Emulator emu_;
  std::mutex m_;
  std::condition_variable sent_cv_;
  std::vector<Bytes> sent_;
};

}  // namespace testkit::emu
