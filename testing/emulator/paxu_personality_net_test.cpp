/*
 * Drives a PaxuPersonality over the fixture's veth pair and checks the frames that come back, so
 * threads and timing are part of these tests. SetUp attaches one OLT, starts the emulator and
 * opens a TestWire on the pair's a end. A test stores attributes, sends frames made by
 * paxu_request and reads the answers with next_body or straight from the wire. Answers arrive in
 * their own time, so a test receives a frame or calls a wait_ method before it looks at counters
 * and records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"

namespace testkit::emu::paxu {
namespace {

using namespace std::chrono_literals;

// The 12 bytes of MACs, these 9 and the opcode put the body at offset 22, which is where next_body
// cuts.
Bytes paxu_request(const Mac& olt, const Mac& host, uint8_t opcode, const Bytes& body) {
  return request_frame(olt, host, from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode, body);
}

Bytes tag(uint32_t t) {
  return Bytes{0x0c, 0x0c, 0x7a, 0x04, static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
               static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
}

const Bytes kDevice0 = from_hex("0c 0d ce 04 00 00 00 00");

// Takes one digit only, since it follows a fixed 0: 3 gives 02:00:00:00:0d:03, and 10 would give
// no valid MAC.
std::string fmt_mac(int i) { return "02:00:00:00:0d:0" + std::to_string(i); }

class PaxuEmuNet : public EmuNetFixture {
 protected:
  void SetUp() override {
    EmuNetFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so this one must stop too before
    // it uses emu_ and veth_.
    if (IsSkipped()) return;
    olt_ = &PaxuPersonality::attach(emu_->add_device("02:00:00:00:0a:01"));
    emu_->start();
    wire_ = std::make_unique<TestWire>(veth_.a);
    host_ = interface_mac_of(veth_.a);
  }

  // The body (from offset 22) of the next frame from the OLT to us.
  std::optional<Bytes> next_body(int ms = 3000) {
    // Each frame that is skipped starts a new recv with the full ms, so the limit is on one wait
    // and not on the whole call.
    for (;;) {
      auto f = wire_->recv(ms);
      if (!f) return std::nullopt;
      if (f->size() < 22 || Frame{*f, {}}.src() != olt_mac()) continue;
      return Bytes(f->begin() + 22, f->end());
    }
  }
  Mac olt_mac() const { return parse_mac("02:00:00:00:0a:01"); }

  PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<TestWire> wire_;
  Mac host_{};
};

TEST_F(PaxuEmuNet, GetReturnsTheStoredValueAndEventsComeBack) {
  olt_->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("olt-7"));
  ASSERT_TRUE(wire_->send(paxu_request(olt_mac(), host_, op::kGet, cat(cat(tag(0x1234), kDevice0), from_hex("6e 00 03 00 00")))));
  auto body = next_body();
  ASSERT_TRUE(body);
  EXPECT_EQ(to_hex(Bytes(body->begin(), body->begin() + 28)),
            to_hex(cat(cat(tag(0x1234), kDevice0), from_hex("6e 00 03 06 05 6f 6c 74 2d 37 00 00"))));
  ASSERT_TRUE(olt_->wait_requests(1));
  EXPECT_EQ(olt_->requests()[0].src, host_);

  // The event goes to the last requester.
  ASSERT_TRUE(olt_->send_log_event(PaxuLogEntry{5, 4, "NNI", "link down", ""}));
  auto ev = next_body();
  ASSERT_TRUE(ev);
  ASSERT_GE(ev->size(), 33u);
  EXPECT_EQ(to_hex(Bytes(ev->begin(), ev->begin() + 33)),
            "0c 0d ce 04 00 00 00 00 66 00 06 13 01 05 01 04 03 4e 4e 49 09 6c 69 6e 6b 20 64 6f 77 6e 80 00 00");
}

TEST_F(PaxuEmuNet, ThreePartAnswerOutOfOrderCarriesTheWholeValue) {
  Bytes v(300);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
  olt_->set(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0031}, v);
  olt_->plan_next(PaxuReplyPlan{.parts = 3, .order = {1, 0, 2}});
  ASSERT_TRUE(wire_->send(paxu_request(olt_mac(), host_, op::kGet, cat(cat(tag(7), kDevice0), from_hex("de 00 31 00 00")))));
  std::map<int, Bytes> segs;
  std::vector<int> arrival;
  for (int i = 0; i < 3; ++i) {
    auto b = next_body();
    ASSERT_TRUE(b) << "segment " << i;
    ASSERT_GE(b->size(), 10u);
    // The last 10 bytes are the 8-byte sequence VC and the 00 00 end marker. This holds only
    // without padding, and the shortest segment is 22 + 4 + 44 + 10 = 80 bytes, above the minimum
    // of 60.
    const Bytes seq(b->end() - 10, b->end() - 2);
    ASSERT_EQ(to_hex(Bytes(seq.begin(), seq.begin() + 5)), "6e 00 01 04 01");
    EXPECT_EQ(seq[5], seq[7] == 2 ? 1 : 2) << "only the highest segment is last";
    arrival.push_back(seq[7]);
    segs[seq[7]] = Bytes(b->begin(), b->end() - 10);
  }
  EXPECT_EQ(arrival, (std::vector<int>{1, 0, 2}));
  Bytes joined;
  for (auto& [n, b] : segs) joined = cat(joined, b);
  // Tag, context, then the pieces: 2 continuation VCs (countdowns 2, 1) and a last of 44.
  ASSERT_EQ(joined.size(), 16u + 3 * 4 + 300);
  // A full piece takes 4 + 128 bytes, so the VC headers sit at 16, 148 and 280. The 0x80 bit marks
  // a piece with more to come, and 2c is the last length, 44.
  EXPECT_EQ(to_hex(Bytes(joined.begin() + 16, joined.begin() + 20)), "de 80 31 02");
  EXPECT_EQ(to_hex(Bytes(joined.begin() + 148, joined.begin() + 152)), "de 80 31 01");
  EXPECT_EQ(to_hex(Bytes(joined.begin() + 280, joined.begin() + 284)), "de 00 31 2c");
  Bytes value = Bytes(joined.begin() + 20, joined.begin() + 148);
  value = cat(value, Bytes(joined.begin() + 152, joined.begin() + 280));
  value = cat(value, Bytes(joined.begin() + 284, joined.end()));
  EXPECT_EQ(value, v);
}

TEST_F(PaxuEmuNet, OverlapCheckSeesRequestsThatDoNotWaitForTheirAnswer) {
  olt_->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::text("A"));
  olt_->set_reply_delay(2ms);
  // Eight threads that each wait for the answer before the next request, behind one gate.
  std::mutex gate;
  std::atomic<int> answered{0};
  std::atomic<uint32_t> next_tag{1};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The lock is held from the send to the answer, so one request at most is open and no
        // other thread can take this thread's frame.
        std::lock_guard g(gate);
        const uint32_t my = next_tag++;
        if (!wire_->send(paxu_request(olt_mac(), host_, op::kGet, cat(cat(tag(my), kDevice0), from_hex("6e 00 03 00 00")))))
          continue;
        auto b = next_body();
        if (b && b->size() >= 8 && Bytes(b->begin(), b->begin() + 8) == tag(my)) ++answered;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered.load(), 80);
  EXPECT_EQ(olt_->overlaps(), 0u);

  // Without waiting: every request after the first lands inside the first's delay.
  olt_->set_reply_delay(200ms);
  for (uint32_t i = 0; i < 4; ++i)
    ASSERT_TRUE(wire_->send(paxu_request(olt_mac(), host_, op::kGet, cat(cat(tag(100 + i), kDevice0), from_hex("6e 00 03 00 00")))));
  // The counters run on from the first phase: 80 + 4 answers, and 3 overlaps because the first of
  // the four finds nothing open.
  ASSERT_TRUE(olt_->wait_answers(84));
  EXPECT_EQ(olt_->overlaps(), 3u);
}

TEST_F(PaxuEmuNet, SeveralOltsOnOneEmulatorAnswerEachForItself) {
  std::vector<PaxuPersonality*> olts;
  std::vector<Mac> macs;
  for (int i = 0; i < 4; ++i) {
    const std::string mac = fmt_mac(i);
    olts.push_back(&PaxuPersonality::attach(emu_->add_device(mac)));
    macs.push_back(parse_mac(mac));
    olts.back()->set(PaxuAttrKey{obj::kDevice, 0, kBranchGeneric, kLeafName}, ec::ui(static_cast<uint64_t>(i)));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(wire_->send(paxu_request(macs[i], host_, op::kGet, cat(kDevice0, from_hex("6e 00 03 00 00")))));
    std::optional<Bytes> f;
    // Frames from other sources are skipped here because next_body accepts only the fixture's own
    // OLT.
    do f = wire_->recv(); while (f && Frame{*f, {}}.src() != macs[i]);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(to_hex(Bytes(f->begin() + 30, f->begin() + 36)), to_hex(Bytes{0x6e, 0x00, 0x03, 0x02, 0x01, static_cast<uint8_t>(i)}));
    EXPECT_EQ(olts[static_cast<size_t>(i)]->request_count(), 1u);
  }
  EXPECT_EQ(olt_->request_count(), 0u) << "frames to other OLTs are not ours";
}

}  // namespace
}  // namespace testkit::emu::paxu
