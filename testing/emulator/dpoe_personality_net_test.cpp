/*
 * Drives two emulated ONUs behind an OLT over a real network interface, checking the frames that
 * come back byte for byte. The fixture attaches the devices, starts the emulator and opens a wire
 * on the near end of the veth pair. Each test then sends a request body written in hex and reads
 * the answer by source MAC, so the two ONUs can share one wire. Some tests first queue a reply
 * plan on the ONU object, which shapes the answer to a later request.
 */
#include <gtest/gtest.h>

#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"

namespace testkit::emu::dpoe {
namespace {

using namespace std::chrono_literals;

Bytes request(const Mac& onu, const Mac& host, uint8_t opcode, const Bytes& body) {
  return request_frame(onu, host, from_hex("a8 c8 03 00 50 fe 00 10 00"), opcode, body);
}

const char* kOlt = "02:00:00:00:0a:01";
const char* kOnuA = "02:00:00:00:0e:01";
const char* kOnuB = "02:00:00:00:0e:02";

// Two ONUs behind an emulated OLT, on the far end of a veth pair; the test
// plays the controller on the near end.
class DpoeEmuNet : public EmuNetFixture {
 protected:
  void SetUp() override {
    EmuNetFixture::SetUp();
    // A skip raised in the base SetUp only returns from that call, so it has to be checked here
    // before emu_ and veth_ are used.
    if (IsSkipped()) return;
    Device& olt = emu_->add_device(kOlt);
    PaxuPersonality::attach(olt);
    DpoeOnuConfig c;
    c.user_ports = 4;
    // One inner list per link, one number per queue: link 0 has two queues and link 1 has one.
    c.link_queues = {{80, 80}, {80}};
    c.port_queues = {{80, 80, 80, 80}};
    a_ = &DpoeOnu::attach_behind(olt, kOnuA, c);
    b_ = &DpoeOnu::attach_behind(olt, kOnuB);
    emu_->start();
    wire_ = std::make_unique<TestWire>(veth_.a);
    host_ = interface_mac_of(veth_.a);
  }

  // The body (from offset 21, the opcode) of the next frame from this ONU to us.
  std::optional<Bytes> next_body(const char* from, int ms = 3000) {
    const Mac src = parse_mac(from);
    // Frames from other sources are dropped, not kept for later, so read one ONU's answer before
    // asking the other. Each pass waits the full ms again, so unrelated traffic can stretch the
    // total wait.
    for (;;) {
      auto f = wire_->recv(ms);
      if (!f) return std::nullopt;
      Frame fr{*f, {}};
      // 22 bytes is the shortest frame that still holds an opcode at offset 21; the size test must
      // come first because the slices below rely on it.
      if (f->size() < 22 || fr.src() != src) continue;
      EXPECT_EQ(fr.dst(), host_);
      EXPECT_EQ(to_hex(Bytes(f->begin() + 12, f->begin() + 21)), "a8 c8 03 00 50 fe 00 10 00");
      return Bytes(f->begin() + 21, f->end());
    }
  }
  // Cuts off the padding behind the end marker. A missing or short body yields a shorter text, so
  // the comparison fails readably instead of reading past the end.
  static std::string head(const std::optional<Bytes>& b, size_t n) {
    if (!b) return "(nothing)";
    return to_hex(Bytes(b->begin(), b->begin() + static_cast<long>(std::min(n, b->size()))));
  }
  bool send(const char* to, uint8_t opcode, const std::string& body) {
    return wire_->send(request(parse_mac(to), host_, opcode, from_hex(body)));
  }

  DpoeOnu* a_ = nullptr;
  DpoeOnu* b_ = nullptr;
  std::unique_ptr<TestWire> wire_;
  Mac host_{};
};

TEST_F(DpoeEmuNet, EachOnuAnswersForItsOwnMac) {
  for (const char* onu : {kOnuA, kOnuB}) {
    SCOPED_TRACE(onu);
    ASSERT_TRUE(send(onu, op::kGet, "d6 00 00 01 00 d7 00 02 00 00"));
    const Mac m = parse_mac(onu);
    // 18 bytes are the opcode (1), object context (5), container header (4), MAC (6) and end
    // marker (2).
    EXPECT_EQ(head(next_body(onu), 18),
              to_hex(cat(cat(from_hex("02 d6 00 00 01 00 d7 00 02 06"), Bytes(m.begin(), m.end())), from_hex("00 00"))));
  }
  ASSERT_TRUE(a_->wait_requests(1));
  EXPECT_EQ(a_->request_count(), 1u);
  EXPECT_EQ(b_->request_count(), 1u);
  EXPECT_EQ(a_->requests()[0].src, host_);
  EXPECT_EQ(a_->config().olt, parse_mac(kOlt));
}

TEST_F(DpoeEmuNet, MultiPartAnswerArrivesInPartsAndMulticastRegisterIsAnswered) {
  // Three leaves are requested below, so each of the three parts carries one; part 1 is sent
  // first.
  a_->plan_next(DpoeReplyPlan{.parts = 3, .order = {1, 0, 2}});
  ASSERT_TRUE(send(kOnuA, op::kGet, "d6 00 00 01 00 d7 00 02 d7 00 09 d7 01 0d 00 00"));
  std::vector<std::string> markers;
  for (int i = 0; i < 3; ++i) {
    auto b = next_body(kOnuA);
    ASSERT_TRUE(b);
    // Each part: opcode, context, its containers, the marker, the end marker.
    EXPECT_EQ(head(b, 6), "02 d6 00 00 01 00");
    const Bytes marker = from_hex("d7 00 01 02");
    auto at = std::search(b->begin(), b->end(), marker.begin(), marker.end());
    ASSERT_NE(at, b->end());
    // Takes the two-byte part number and the end marker that follows it.
    markers.push_back(to_hex(Bytes(at + 4, at + 8)));
  }
  // Bit 15 flags the last part, so part 2 reads 0x8000 | 2 = 80 02.
  EXPECT_EQ(markers, (std::vector<std::string>{"00 01 00 00", "00 00 00 00", "80 02 00 00"}));

  ASSERT_TRUE(send(kOnuA, op::kMcastRegister, "03 17 7e 00 02 00 00"));
  EXPECT_EQ(head(next_body(kOnuA), 8), "07 01 17 7e 00 02 00 00");
  EXPECT_EQ(a_->mcast_llids(), (std::vector<uint16_t>{0x177E}));
}

TEST_F(DpoeEmuNet, SilentThenLateAnswerComesAfterTheNextRequest) {
  // Plans are used up in order, one per request: the first Get gets silence, the second a late
  // answer, the third has no plan.
  a_->plan_next(DpoeReplyPlan{.silent = true});
  a_->plan_next(DpoeReplyPlan{.late = true});
  ASSERT_TRUE(send(kOnuA, op::kGet, "d6 00 03 01 00 d7 02 01 00 00"));
  EXPECT_FALSE(next_body(kOnuA, 300));
  ASSERT_TRUE(send(kOnuA, op::kGet, "d6 00 03 01 01 d7 02 01 00 00"));
  EXPECT_FALSE(next_body(kOnuA, 300));
  // The next request brings the late answer (user port 1) ahead of its own (the D-ONU).
  ASSERT_TRUE(send(kOnuA, op::kGet, "d6 00 00 01 00 d7 00 02 00 00"));
  // Context 01 01 is the second request's port; the silent first request, for port 0, never
  // produces a frame.
  EXPECT_EQ(head(next_body(kOnuA), 6), "02 d6 00 03 01 01");
  EXPECT_EQ(head(next_body(kOnuA), 6), "02 d6 00 00 01 00");
  ASSERT_TRUE(a_->wait_requests(3));
  EXPECT_EQ(a_->overlaps(), 0u);
}

TEST_F(DpoeEmuNet, RuleSetThenGetEchoesTheContainers) {
  const std::string rule = "d7 05 01 02 01 0c d7 05 01 07 02 00 00 00 00 07 00 d7 05 01 02 03 02 "
                           "d7 05 01 06 03 03 00 00 00 00 d7 05 01 01 00";
  // The add action d9 05 02 follows the rule's containers because it acts on those gathered before
  // it in the same Set.
  ASSERT_TRUE(send(kOnuA, op::kSet, "d6 00 03 01 02 " + rule + " d9 05 02 80 00 00"));
  auto set = next_body(kOnuA);
  ASSERT_TRUE(set);
  // One code 80 for each of the five containers and one for the action: 6 + 6 * 4 + 2 = 32 bytes.
  EXPECT_EQ(head(set, 32),
            "04 d6 00 03 01 02 d7 05 01 80 d7 05 01 80 d7 05 01 80 d7 05 01 80 d7 05 01 80 d9 05 02 80 00 00");
  ASSERT_TRUE(send(kOnuA, op::kGet, "d6 00 03 01 02 d7 05 01 00 00"));
  const Bytes want = cat(from_hex("02 d6 00 03 01 02 " + rule), from_hex("00 00"));
  EXPECT_EQ(head(next_body(kOnuA), want.size()), to_hex(want));
}

}  // namespace
}  // namespace testkit::emu::dpoe
