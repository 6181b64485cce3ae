#include "testing/emulator/dpoe_personality.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;
using namespace dpoe;

const char* kOnu = "02:00:00:00:0e:01";
const char* kHost = "02:00:00:00:0b:01";

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes hex(const std::string& h) { return from_hex(h); }

// The DPoE header after the MACs: EtherType, subtype 3, flags 0x0050, OAM
// code 0xFE, OUI 00 10 00, then the opcode.
Bytes header(uint8_t opcode) { return hex("a8 c8 03 00 50 fe 00 10 00") + Bytes{opcode}; }

// An emulator without a network: requests go in through receive() and the
// answers are caught by the send tap.
class DpoeEmu : public ::testing::Test {
 protected:
  DpoeEmu() : emu_(Options{"", "unused0"}) {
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
  ~DpoeEmu() override { emu_.stop(); }

  DpoeOnu& onu(DpoeOnuConfig c = {}) {
    if (!onu_) onu_ = &DpoeOnu::attach(emu_, kOnu, std::move(c));
    return *onu_;
  }

  // A request from the host to the ONU: MACs, header, body as given, padding to 60.
  void request(uint8_t opcode, const Bytes& body, const char* to = kOnu) {
    const Mac d = parse_mac(to), s = parse_mac(kHost);
    Bytes f = Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()) + header(opcode) + body;
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
  }

  std::vector<Bytes> answers() {
    std::lock_guard g(m_);
    return sent_;
  }
  bool wait_sent(size_t n) {
    std::unique_lock g(m_);
    return sent_cv_.wait_for(g, 5s, [&] { return sent_.size() >= n; });
  }
  void forget_answers() {
    std::lock_guard g(m_);
    sent_.clear();
  }
  // The body (from offset 22) of the one answer, checked to go from the ONU
  // to the host as a DPoE frame, with the end marker and padding cut.
  Bytes only_body() {
    auto a = answers();
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return {};
    return body_of(a[0]);
  }
  static Bytes body_of(const Bytes& f) {
    const Mac d = parse_mac(kHost), s = parse_mac(kOnu);
    EXPECT_GE(f.size(), 60u);
    if (f.size() < 22) return {};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()));
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 21), Bytes(header(0).begin(), header(0).end() - 1));
    return Bytes(f.begin() + 21, f.end());
  }

  Emulator emu_;
  DpoeOnu* onu_ = nullptr;
  std::mutex m_;
  std::condition_variable sent_cv_;
  std::vector<Bytes> sent_;
};

TEST_F(DpoeEmu, GetOfDeviceIdAnswersTheMac) {
  onu();
  request(op::kGet, hex("d6 00 00 01 00 d7 00 02 00 00"));
  ASSERT_TRUE(wait_sent(1));
  const Bytes f = answers()[0];
  // The whole frame: ONU to host, the answer padded to 60 bytes.
  EXPECT_EQ(to_hex(f), to_hex(hex("02 00 00 00 0b 01 02 00 00 00 0e 01 a8 c8 03 00 50 fe 00 10 00 02"
                                  "d6 00 00 01 00 d7 00 02 06 02 00 00 00 0e 01 00 00") +
                              Bytes(60 - 39, 0)));
}

}  // namespace
}  // namespace testkit::emu
