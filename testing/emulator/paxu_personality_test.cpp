#include "testing/emulator/paxu_personality.h"

#include <gtest/gtest.h>

#include <mutex>

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;
using namespace paxu;

const char* kOlt = "02:00:00:00:0a:01";
const char* kHost = "02:00:00:00:0b:01";

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The PAXU header of a request or answer after the MACs: EtherType, subtype 3,
// flags 0x0050, OAM code 0xFE, OUI 2A EA 15, then the opcode.
Bytes header(uint8_t opcode) { return from_hex("a8 c8 03 00 50 fe 2a ea 15") + Bytes{opcode}; }

// An emulator without a network: frames go in through receive() and the
// answers are caught by the send tap.
class PaxuUnit : public ::testing::Test {
 protected:
  PaxuUnit() : emu_(Options{"", "unused0"}) {
    emu_.set_send_tap([this](const Bytes& f) {
      std::lock_guard g(m_);
      sent_.push_back(f);
      return true;
    });
    dev_ = &emu_.add_device(kOlt);
    p_ = &PaxuPersonality::attach(*dev_);
  }

  // A request from the host: MACs, header, body as given.
  void request(uint8_t opcode, const Bytes& body) {
    Bytes f;
    const Mac d = parse_mac(kOlt), s = parse_mac(kHost);
    f.insert(f.end(), d.begin(), d.end());
    f.insert(f.end(), s.begin(), s.end());
    Bytes h = header(opcode);
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), body.begin(), body.end());
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
  }

  // Answers sent so far, from offset 12 (EtherType on), padding cut after the end marker.
  std::vector<Bytes> answers() {
    std::lock_guard g(m_);
    return sent_;
  }
  Bytes only_answer_body() {
    auto a = answers();
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return {};
    return Bytes(a[0].begin() + 22, a[0].end());
  }

  Emulator emu_;
  Device* dev_ = nullptr;
  PaxuPersonality* p_ = nullptr;
  std::mutex m_;
  std::vector<Bytes> sent_;
};

Bytes padded_to(Bytes b, size_t n) {
  b.resize(std::max(b.size(), n), 0);
  return b;
}

TEST_F(PaxuUnit, GetOfAStoredValueEchoesTagAndContext) {
  p_->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("olt-7"));
  request(op::kGet, from_hex("0c 0c 7a 04 00 00 00 2a  0c 0d ce 04 00 00 00 00  6e 00 03  00 00"));
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  const Bytes want = from_hex("02 00 00 00 0b 01  02 00 00 00 0a 01") + header(op::kGetResponse) +
                     from_hex("0c 0c 7a 04 00 00 00 2a  0c 0d ce 04 00 00 00 00  6e 00 03 06 05 6f 6c 74 2d 37  00 00");
  EXPECT_EQ(to_hex(a[0]), to_hex(padded_to(want, 60)));
  ASSERT_EQ(p_->request_count(), 1u);
  const PaxuRequest r = p_->requests()[0];
  EXPECT_EQ(r.cortag, 0x2Au);
  EXPECT_EQ(r.object_type, obj::kDevice);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(p_->overlaps(), 0u);
  EXPECT_FALSE(p_->in_flight());
}

}  // namespace
}  // namespace testkit::emu
