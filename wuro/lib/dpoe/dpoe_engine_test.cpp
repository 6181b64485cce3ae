#include "wuro/lib/dpoe/dpoe_engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/lib/dpoe/dpoe_test_source.h"
#include "wuro/lib/dpoe/dpoe_mcast.h"
#include "wuro/lib/dpoe/dpoe_rules.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

constexpr const char* kEngineOnu = "00:1b:2c:3d:4e:5f";

const Bytes kDonuCtx = {0xD6, 0x00, 0x00, 0x01, 0x00};
const Bytes kUni1Ctx = {0xD6, 0x00, 0x03, 0x01, 0x01};
const Bytes kEnd = {0x00, 0x00};
const Bytes kDeviceId = {0xD7, 0x00, 0x02, 0x06, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
Bytes marker(std::uint16_t v) { return {0xD7, 0x00, 0x01, 0x02, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

class DpoeEngineTest : public ::testing::Test {
 protected:
  // Answers the request just sent with the frames returned.
  using Responder = std::function<std::vector<Bytes>(const Bytes& sent)>;

  DpoeEngineTest() {
    clock.set_auto_advance(true);
    src = std::make_shared<FakeSource>(clock);
    DPoE_Messages::Options o;
    o.interface = "lo";
    o.da = "00:1B:2C:3D:4E:5F";
    o.clock = &clock;
    o.source = src;
    o.onu = &onu;
    o.transmit = [this](ByteView f) {
      sent.emplace_back(f.begin(), f.end());
      if (!transmit_ok) return false;
      if (respond)
        for (auto& a : respond(sent.back())) src->push(std::move(a));
      return true;
    };
    t = std::make_unique<DPoE_Messages>(std::move(o));
  }

  // The PDU after the subtype byte of a sent frame.
  static Bytes body(const Bytes& frame) { return Bytes(frame.begin() + 15, frame.end()); }
  // The zero bytes that pad a sent frame to the Ethernet minimum of 60 follow `b`.
  static Bytes on_wire(Bytes b) {
    b.resize(std::max<std::size_t>(b.size(), 60 - 15), 0);
    return b;
  }

  struct Onu final : DpoeOnuState {
    bool available = true;
    bool isAvailable() const override { return available; }
  } onu;
  common::ManualClock clock;
  std::shared_ptr<FakeSource> src;
  std::vector<Bytes> sent;
  bool transmit_ok = true;
  Responder respond;
  LogCapture cap{"WURO"};
  std::unique_ptr<DPoE_Messages> t;
};

TEST_F(DpoeEngineTest, GetOfDeviceIdSendsOneDescriptorAndReturnsTheMac) {
  respond = [](const Bytes&) { return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, kDeviceId, kEnd}))}; };
  auto r = t->get_attribute();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value.value(), kEngineOnu);
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]), on_wire((Bytes{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x01, 0x00, 0xD7, 0x00,
                                  0x02, 0x00, 0x00})));
  // Destination is the ONU; the gate is free for the next request.
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 6), (Bytes{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  EXPECT_TRUE(t->get_attribute().value.has_value());
  auto st = t->get_oam_msg_stats();
  EXPECT_EQ(st["OMCI/OAM Requests"], 2);
  EXPECT_EQ(st["OMCI/OAM Responses"], 2);
  EXPECT_EQ(st["OMCI/OAM Timeouts"], 0);
}

TEST_F(DpoeEngineTest, AnswerWithResponseCodeGivesTheCode) {
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, {0xD7, 0x00, 0x02, 0xA1}, kEnd}))};
  };
  auto r = t->get_attribute();
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(r.rc, 0xA1);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(DpoeEngineTest, SilentOnuIsAskedThreeTimesUnlessItIsUnavailable) {
  auto r = t->get_attribute();
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(r.rc, RC_TIMED_OUT);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(cap.count(Level::Warning, "Timed Out on response for DPoE Attributes/Device ID/D-ONU/0 from ONU"), 3u);
  EXPECT_EQ(t->get_oam_msg_stats()["OMCI/OAM Timeouts"], 3);

  sent.clear();
  onu.available = false;
  EXPECT_EQ(t->get_attribute().rc, RC_TIMED_OUT);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(t->get_oam_msg_stats()["OMCI/OAM Timeouts"], 4);
}

TEST_F(DpoeEngineTest, MultiPartAnswersJoinInSequenceOrder) {
  const Bytes a = {0xD7, 0x00, 0x11, 0x03, 'A', 'c', 'm'};                       // Vendor Name
  const Bytes b = {0xD7, 0x00, 0x12, 0x02, 'M', '1'};                            // Model Number
  const Bytes c = {0xD7, 0x00, 0x13, 0x02, 'H', '2'};                            // Hardware Version
  const Bytes p0 = onu_frame(2, cat({kDonuCtx, a, marker(0), kEnd}));
  const Bytes p1 = onu_frame(2, cat({kDonuCtx, b, marker(1), kEnd}));
  const Bytes p2 = onu_frame(2, cat({kDonuCtx, c, marker(0x8002), kEnd}));
  const json tree = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Vendor Name"}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Model Number"}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Hardware Version"}}});
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
  };
  const Case cases[] = {{"in order", {p0, p1, p2}}, {"middle first", {p1, p0, p2}}, {"last first", {p2, p1, p0}}};
  for (const auto& cs : cases) {
    respond = [&](const Bytes&) { return cs.parts; };
    auto r = t->get_attributes(tree, "D-ONU");
    ASSERT_EQ(r.results.size(), 3u) << cs.name;
    EXPECT_EQ(r.results[0].value.value(), "Acm") << cs.name;
    EXPECT_EQ(r.results[1].value.value(), "M1") << cs.name;
    EXPECT_EQ(r.results[2].value.value(), "H2") << cs.name;
    EXPECT_EQ(r.rc, RC_NO_ERROR);
  }

  // The joined payload: the first part's context and TLVs, then every later
  // part from its own context on, markers cut.
  respond = [&](const Bytes&) { return std::vector<Bytes>{p1, p0, p2}; };
  const Bytes get = cat({kDonuCtx, {0xD7, 0x00, 0x11}});
  auto f = t->request(DpoeRequest{DpoePdu::Get, get});
  ASSERT_TRUE(f.payload);
  EXPECT_EQ(*f.payload, cat({kDonuCtx, a, kDonuCtx, b, kDonuCtx, c}));
  EXPECT_EQ(cap.count(Level::Warning, "missing segment"), 0u);
}

// A Dynamic MAC Table of 30 entries (180 bytes) as a 128-byte piece with
// leaf bit 15 set and a 52-byte rest, the two pieces in separate parts.
TEST_F(DpoeEngineTest, ContinuedValueIsJoinedAcrossPartsAndUnreadableWithAPartMissing) {
  Bytes macs;
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    const Bytes m = {0x02, 0x00, 0x00, 0x00, 0x10, static_cast<std::uint8_t>(i)};
    macs.insert(macs.end(), m.begin(), m.end());
    want.push_back(fmt::format("02:00:00:00:10:{:02x}", i));
  }
  Bytes head = {0xD7, 0x81, 0x03, 0x00};
  head.insert(head.end(), macs.begin(), macs.begin() + 128);
  Bytes tail = {0xD7, 0x01, 0x03, 0x34};
  tail.insert(tail.end(), macs.begin() + 128, macs.end());
  const Bytes p0 = onu_frame(2, cat({kUni1Ctx, head, marker(0), kEnd}));
  const Bytes p1 = onu_frame(2, cat({kUni1Ctx, tail, marker(0x8001), kEnd}));

  for (const auto& order : {std::vector<Bytes>{p0, p1}, std::vector<Bytes>{p1, p0}}) {
    respond = [&](const Bytes&) { return order; };
    auto r = t->get_uni_port_mac_table(1);
    ASSERT_TRUE(r.list.is_array()) << r.list.dump();
    EXPECT_EQ(r.list, json(want));
    auto one = t->get_attribute("DPoE Attributes", "Dynamic MAC Table", "User Port", 1);
    ASSERT_TRUE(one.value.has_value());
    EXPECT_EQ(one.value.value().size(), 30u);
  }

  // The rest never comes: the table is unreadable, not 21 MACs long.
  onu.available = false;
  const Bytes p0_last = onu_frame(2, cat({kUni1Ctx, head, marker(0x8000), kEnd}));
  respond = [&](const Bytes&) { return std::vector<Bytes>{p0_last}; };
  auto r = t->get_attribute("DPoE Attributes", "Dynamic MAC Table", "User Port", 1, nullptr, true);
  EXPECT_TRUE(r.value.is_no_answer());
  EXPECT_EQ(r.rc, 0xA0);
  EXPECT_TRUE(t->get_uni_port_mac_table(1).list.is_null());
  EXPECT_TRUE(cap.has(Level::Warning, "is incomplete - unreadable"));
}

TEST_F(DpoeEngineTest, MultiPartAnswerWithMissingSegmentIsDroppedAndNotRetried) {
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, kDeviceId, marker(0), kEnd})),
                              onu_frame(2, cat({kDonuCtx, kDeviceId, marker(0x8002), kEnd}))};
  };
  auto r = t->get_attribute();
  EXPECT_FALSE(r.value.has_value());
  EXPECT_NE(r.rc, RC_TIMED_OUT);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(cap.has(Level::Warning, "Dropping multi-part DPoE response with missing segment 1."));
  // The gate went back with the dropped answer.
  respond = [](const Bytes&) { return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, kDeviceId, kEnd}))}; };
  EXPECT_TRUE(t->get_attribute().value.has_value());
}

TEST_F(DpoeEngineTest, OnlyTheAnswerOfTheRequestInFlightIsTaken) {
  // Before the real answer come: an answer of another leaf (late, to an
  // earlier request), one of the same leaf on another object, a Set answer,
  // and an unknown opcode.
  const Bytes vendor = {0xD7, 0x00, 0x11, 0x03, 'A', 'c', 'm'};
  respond = [&](const Bytes&) {
    return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, vendor, kEnd})),
                              onu_frame(2, cat({kUni1Ctx, kDeviceId, kEnd})),
                              onu_frame(4, cat({kDonuCtx, {0xD7, 0x00, 0x02, 0x80}, kEnd})),
                              onu_frame(0x42, cat({kDonuCtx, kDeviceId, kEnd})),
                              onu_frame(2, cat({kDonuCtx, kDeviceId, kEnd}))};
  };
  auto r = t->get_attribute();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value.value(), kEngineOnu);
  EXPECT_TRUE(cap.has(Level::Warning, "Received unknown DPoE Opcode: 66"));

  // A request that timed out, then a new one: the late answer queued in the
  // meantime is cleared before sending, and one arriving behind the new
  // request is not its answer.
  respond = {};
  onu.available = false;
  EXPECT_EQ(t->get_attribute("DPoE Attributes", "Vendor Name").rc, RC_TIMED_OUT);
  src->push(onu_frame(2, cat({kDonuCtx, vendor, kEnd})));
  respond = [&](const Bytes&) {
    return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, vendor, kEnd})), onu_frame(2, cat({kDonuCtx, kDeviceId, kEnd}))};
  };
  r = t->get_attribute();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value.value(), kEngineOnu);
}

TEST_F(DpoeEngineTest, SetResponseCodes) {
  const json fields = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Logical Link Forwarding State"}, {"value", 0}},
                                   {{"branch", "DPoE Attributes"}, {"leaf", "Encryption Key Expiry Time"}, {"value", 3600}}});
  struct Case {
    Bytes answer_tlvs;
    bool ok;
    std::vector<int> codes;
    std::vector<AttrCode> failed;
  };
  const Case cases[] = {
      {{0xD7, 0x00, 0x0C, 0x80, 0xD7, 0x04, 0x01, 0xA1}, false, {0x80, 0xA1}, {{0xD7, 0x0401, 0xA1}}},
      {{0xD7, 0x00, 0x0C, 0x80, 0xD7, 0x04, 0x01, 0x80}, true, {0x80, 0x80}, {}},
      {{}, true, {}, {}},
  };
  for (const auto& c : cases) {
    sent.clear();
    respond = [&](const Bytes&) { return std::vector<Bytes>{onu_frame(4, cat({kDonuCtx, c.answer_tlvs, kEnd}))}; };
    auto r = t->set_attributes(fields);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.codes(), c.codes);
    EXPECT_EQ(r.failed(), c.failed);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body(sent[0]), on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x03}, kDonuCtx,
                                  {0xD7, 0x00, 0x0C, 0x01, 0x00, 0xD7, 0x04, 0x01, 0x02, 0x0E, 0x10}, kEnd})));
  }
}

TEST_F(DpoeEngineTest, SetNamesTheLeavesTheOnuAndTheEncoderRefused) {
  // Forwarding State is one byte wide: 300 is refused before sending, the
  // other two go out and the ONU refuses Encryption Mode.
  const json fields = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Logical Link Forwarding State"}, {"value", 300}},
                                   {{"branch", "DPoE Attributes"}, {"leaf", "Encryption Key Expiry Time"}, {"value", 3600}},
                                   {{"branch", "DPoE Attributes"}, {"leaf", "Encryption Mode"}, {"value", 1}}});
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(4, cat({kDonuCtx, {0xD7, 0x04, 0x01, 0x80, 0xD7, 0x04, 0x02, 0x86}, kEnd}))};
  };
  auto r = t->set_attributes(fields);
  EXPECT_TRUE(r.answered());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.codes(), (std::vector<int>{0x80, 0x86}));
  EXPECT_EQ(r.failed(), (std::vector<AttrCode>{{0xD7, 0x0402, 0x86}, {0xD7, 0x000C, RC_NOT_ENCODED}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]), on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x03}, kDonuCtx,
                                {0xD7, 0x04, 0x01, 0x02, 0x0E, 0x10, 0xD7, 0x04, 0x02, 0x01, 0x01}, kEnd})));

  // The ONU takes all it got: still not a success, one entry never went out.
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(4, cat({kDonuCtx, {0xD7, 0x04, 0x01, 0x80, 0xD7, 0x04, 0x02, 0x80}, kEnd}))};
  };
  r = t->set_attributes(fields);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.failed(), (std::vector<AttrCode>{{0xD7, 0x000C, RC_NOT_ENCODED}}));
  r = t->set_attributes(fields, "D-ONU", 0, std::chrono::seconds(3), false);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.failed(), (std::vector<AttrCode>{{0xD7, 0x000C, RC_NOT_ENCODED}}));
}

TEST_F(DpoeEngineTest, SetWithoutWaitingReportsWhetherTheFrameWentOut) {
  auto r = t->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 3600, "D-ONU", 0, std::chrono::seconds(3),
                            false);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.codes(), std::vector<int>{0x80});
  EXPECT_EQ(sent.size(), 1u);

  transmit_ok = false;
  r = t->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 3600, "D-ONU", 0, std::chrono::seconds(3),
                       false);
  EXPECT_FALSE(r.answered());
  EXPECT_TRUE(r.codes().empty());

  // A silent ONU with an answer awaited: no answer; nothing encodable: nothing sent.
  transmit_ok = true;
  r = t->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 3600);
  EXPECT_FALSE(r.answered());
  EXPECT_TRUE(r.codes().empty());
  const auto before = sent.size();
  r = t->set_attribute("DPoE Attributes", "No Such Leaf", 1);
  EXPECT_FALSE(r.ok());
  r = t->set_attribute("DPoE Attributes", "No Such Leaf", 1, "D-ONU", 0, std::chrono::seconds(3), false);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.codes().empty());
  EXPECT_EQ(sent.size(), before);
}

TEST_F(DpoeEngineTest, BusyGateSendsNothingAndIsNotReleasedByTheLoser) {
  auto held = t->request_engine().open();
  ASSERT_TRUE(held);
  EXPECT_EQ(t->get_attribute().rc, RC_TIMED_OUT);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to send Get Request frame"));
  EXPECT_FALSE(t->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", 1).answered());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to send SetRequest frame"));
  EXPECT_EQ(t->multicast_register(3, 1, 2).rc, RC_TIMED_OUT);
  EXPECT_TRUE(cap.has(Level::Error, "Unable to send Multicast Register frame"));
  EXPECT_TRUE(sent.empty());
  held.reset();
  EXPECT_FALSE(cap.has(Level::Error, "free"));
  EXPECT_TRUE(t->request_engine().open()) << "the losers left the gate to its holder";
}

TEST_F(DpoeEngineTest, UnresolvableNamesSendNothing) {
  EXPECT_FALSE(t->get_attribute("No Branch").value.has_value());
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Branch No Branch"));
  EXPECT_FALSE(t->get_attribute("DPoE Attributes", "No Leaf").value.has_value());
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Leaf No Leaf on Branch DPoE Attributes"));
  EXPECT_FALSE(t->get_attribute("DPoE Attributes", "Device ID", 8).value.has_value());
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Object Context Type 8"));
  EXPECT_TRUE(t->get_attributes(json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Device ID"}}}), "Nowhere")
                  .results.empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(DpoeEngineTest, GetAttributesMapsEnumsAndKeepsCallerNames) {
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(
        2, cat({kDonuCtx, {0xD7, 0x00, 0x0C, 0x01, 0x01}, {0xD7, 0x04, 0x01, 0x02, 0x0E, 0x10}, {0xD7, 0x00, 0x11, 0x86}, kEnd}))};
  };
  const json tree = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Logical Link Forwarding State"},
                                  {"enum", {{"1", "Blocked"}}}},
                                 {{"branch", 0xD7}, {"leaf", 0x0401}, {"enum", {{"5", "x"}}}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Vendor Name"}}});
  auto r = t->get_attributes(tree, "D-ONU");
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].value.value(), "Blocked");
  EXPECT_EQ(r.results[0].leaf, "Logical Link Forwarding State");
  EXPECT_EQ(r.results[1].leaf, 0x0401);
  EXPECT_TRUE(r.results[1].value.is_no_answer());
  EXPECT_TRUE(cap.has(Level::Error, "not found in enum"));
  EXPECT_EQ(r.results[2].rc, 0x86);
  EXPECT_TRUE(r.results[2].value.is_no_answer());
  // The request carried the three descriptors in tree order.
  EXPECT_EQ(body(sent[0]), on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x01}, kDonuCtx,
                                {0xD7, 0x00, 0x0C, 0xD7, 0x04, 0x01, 0xD7, 0x00, 0x11}, kEnd})));
}

TEST_F(DpoeEngineTest, BooleanFalseIsAValueAndACodeIsNoAnswer) {
  // Forwarding State 0 maps to false; Vendor Name comes back as a code.
  respond = [](const Bytes&) {
    return std::vector<Bytes>{
        onu_frame(2, cat({kDonuCtx, {0xD7, 0x00, 0x0C, 0x01, 0x00}, {0xD7, 0x00, 0x11, 0xA1}, kEnd}))};
  };
  const json tree = json::array({{{"branch", "DPoE Attributes"}, {"leaf", "Logical Link Forwarding State"},
                                  {"enum", {{"0", false}, {"1", true}}}},
                                 {{"branch", "DPoE Attributes"}, {"leaf", "Vendor Name"}}});
  auto r = t->get_attributes(tree, "D-ONU");
  ASSERT_EQ(r.results.size(), 2u);
  ASSERT_TRUE(r.results[0].value.has_value());
  EXPECT_EQ(r.results[0].value.value(), false);
  EXPECT_EQ(r.results[0].rc, 0);
  EXPECT_TRUE(r.results[1].value.is_no_answer());
  EXPECT_EQ(r.results[1].value.code(), 0xA1);
  EXPECT_EQ(r.results[1].rc, 0xA1);

  auto one = t->get_attribute("DPoE Attributes", "Logical Link Forwarding State", "D-ONU", 0, {{"0", false}});
  ASSERT_TRUE(one.value.has_value());
  EXPECT_EQ(one.value.value(), false);
}

TEST_F(DpoeEngineTest, MulticastRegister) {
  respond = [](const Bytes&) { return std::vector<Bytes>{onu_frame(7, {0x01, 0x17, 0x7E, 0x00, 0x02, 0x00, 0x00})}; };
  auto r = t->multicast_register(mcast::REGISTER, 0x177E, 0x0002);
  EXPECT_EQ(r.rc, 0x80);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.mcast_llid, 0x177E);
  EXPECT_EQ(r.ucast_llid, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]), on_wire((Bytes{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x06, 0x03, 0x17, 0x7E, 0x00, 0x02, 0x00, 0x00})));

  respond = [](const Bytes&) { return std::vector<Bytes>{onu_frame(7, {0x00, 0x17, 0x7E, 0x00, 0x02, 0x00, 0x00})}; };
  r = t->multicast_register(mcast::REGISTER, 0x177E, 0x0002);
  EXPECT_EQ(r.rc, 0x80);
  EXPECT_EQ(r.status, 0);

  respond = {};
  r = t->multicast_register(mcast::REGISTER, 0x177E, 0x0002);
  EXPECT_EQ(r.rc, 0xFF);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.mcast_llid, 0);
  EXPECT_EQ(r.ucast_llid, 0);
}

TEST_F(DpoeEngineTest, PortIngressRuleAddAndReadBack) {
  const json rule = {{"port", "uni"}};
  const Bytes rule_wire = handle_rule_cfg(0xD7, PORT_INGRESS_RULE_LEAF, rule);
  ASSERT_FALSE(rule_wire.empty());
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(4, cat({kUni1Ctx, {0xD7, 0x05, 0x01, 0x80, 0xD9, 0x05, 0x02, 0x80}, kEnd}))};
  };
  auto s = t->add_port_ingress_rule(rule, 1);
  EXPECT_TRUE(s.ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]),
            on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x03}, kUni1Ctx, rule_wire, {0xD9, 0x05, 0x02, 0x80}, kEnd})));

  respond = [&](const Bytes&) { return std::vector<Bytes>{onu_frame(2, cat({kUni1Ctx, rule_wire, kEnd}))}; };
  auto g = t->get_uni_port_ingress_rules(1);
  ASSERT_TRUE(g.list.is_array());
  ASSERT_EQ(g.list.size(), 1u);
  EXPECT_EQ(g.list[0]["precedence"], 12);
  EXPECT_EQ(g.list[0]["clauses"][0]["operator"], "T");
  EXPECT_EQ(g.list[0]["results"][0]["result_type"], "Forward");
  EXPECT_EQ(g.list[0]["results"][1]["result_type"], "Queue");
  EXPECT_EQ(body(sent[1]), on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x01}, kUni1Ctx, {0xD7, 0x05, 0x01}, kEnd})));

  // A PON rule goes to the Network PON Port; an invalid rule leaves the action alone.
  sent.clear();
  respond = {};
  onu.available = false;
  t->delete_port_ingress_rule({{"port", "pon"}, {"precedence", nullptr}}, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]), on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x03, 0xD6, 0x00, 0x01, 0x01, 0x00},
                                {0xD9, 0x05, 0x03, 0x80}, kEnd})));
  auto none = t->get_pon_port_ingress_rules();
  EXPECT_TRUE(none.list.is_null());
  EXPECT_TRUE(cap.has(Level::Warning, "Timed out waiting for a response for get_pon_port_ingress_rules()"));
}

TEST_F(DpoeEngineTest, InventoryFillsTheVersionRecordAsACopy) {
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(
        2, cat({kDonuCtx,
                {0xD7, 0x00, 0x03, 0x0C, 0x01, 0x02, 0x00, 0x00, 0xAB, 0xCD, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78},
                {0xD7, 0x00, 0x05, 0x04, 0x20, 0x20, 0x10, 0x01},
                {0xD7, 0x00, 0x15, 0x05, ' ', 'S', 'W', '1', 0x00},
                {0xD7, 0x00, 0x11, 0x03, 'A', 'c', 'm'},
                {0xD7, 0x00, 0x06, 0x03, 'S', 'N', '9'},
                kEnd}))};
  };
  auto r = t->get_onu_inventory_info();
  EXPECT_EQ(r.ver["MFG_Date"], "2020.10.1");
  EXPECT_EQ(r.ver["Boot_Version"], "0x102");
  EXPECT_EQ(r.ver["Boot_CRC"], "0xabcd");
  EXPECT_EQ(r.ver["FW_Version"], "0x304");
  EXPECT_EQ(r.ver["FW_CRC"], "0x12345678");
  EXPECT_EQ(r.ver["SW_Bundle"], "SW1");
  EXPECT_EQ(r.ver["Vendor"], "Acm");
  EXPECT_EQ(r.ver["SN"], "SN9");
  EXPECT_EQ(r.ver["Chip_Model"], "<unknown>");
  EXPECT_EQ(r.ver["Device"], "00:1B:2C:3D:4E:5F");
  r.ver["Vendor"] = "changed";
  EXPECT_EQ(t->version_record()["Vendor"], "Acm");
  auto fw = t->get_fw_info();
  EXPECT_EQ(fw.ver["Firmware"], "SN9");
}

// A transport whose owner may go away: the wait for an answer ends at a
// stop within one poll slice, not at its own time-out.
TEST(DpoeEngineStop, StopEndsTheWaitForAnAnswer) {
  common::ManualClock clock;  // moved by the test only
  auto src = std::make_shared<FakeSource>(clock);
  std::stop_source stop;
  DPoE_Messages::Options o;
  o.interface = "lo";
  o.da = kEngineOnu;
  o.clock = &clock;
  o.source = src;
  o.transmit = [](ByteView) { return true; };
  o.stop = stop.get_token();
  DPoE_Messages t(std::move(o));
  std::atomic<bool> ended{false};
  DpoeFetch f;
  std::thread waiter([&] {
    const Bytes ack{0x03, 0x00, 0x00, 0x00};
    f = t.request(DpoeRequest{DpoePdu::FileTransfer, ack, "", std::chrono::seconds(60)});
    ended = true;
  });
  ASSERT_TRUE(clock.await_waiters(1));
  stop.request_stop();
  clock.advance(DPoE_Receive::kStopPoll);
  const bool returned = common::eventually([&] { return ended.load(); }, std::chrono::seconds(5));
  if (!returned) clock.advance(std::chrono::seconds(120));  // let a failing test end
  waiter.join();
  EXPECT_TRUE(returned) << "the 60 s wait went on after the stop";
  EXPECT_FALSE(f.payload);
  EXPECT_EQ(f.rc, RC_TIMED_OUT);
  EXPECT_TRUE(f.sent);
  // The gate went back with the request.
  EXPECT_TRUE(t.request_engine().open());
}

TEST(DpoeEngineHelpers, ThresholdsAndDates) {
  EXPECT_EQ(DPoE_Messages::create_threshes_from_tq(20000), (std::vector<int>{20000, 40000, 60000, 65535}));
  EXPECT_EQ(DPoE_Messages::create_threshes_from_tq(2048, 2), (std::vector<int>{2048, 4096}));
  EXPECT_EQ(format_mfg_date({{"year", 0x2021}, {"month", 0x03}, {"day", 0x15}}), "2021.3.15");
  EXPECT_EQ(format_mfg_date({{"year", 0x2021}, {"month", 0}, {"day", 0x15}}), "2021..15");
}

TEST_F(DpoeEngineTest, LlidAndQueueConfig) {
  respond = [](const Bytes&) {
    return std::vector<Bytes>{onu_frame(2, cat({kDonuCtx, {0xD7, 0x01, 0x0D, 0x09, 0x02, 0x02, 0x50, 0x50, 0x01, 0x20, 0x01, 0x01, 0x40}, kEnd}))};
  };
  auto g = t->get_llid_and_queue_config();
  EXPECT_EQ(g.llids, json::parse("[[2,[80,80]],[1,[32]]]"));
  EXPECT_EQ(g.ports, json::parse("[[1,[64]]]"));

  respond = [](const Bytes&) { return std::vector<Bytes>{onu_frame(4, cat({kDonuCtx, {0xD7, 0x01, 0x0D, 0x80}, kEnd}))}; };
  EXPECT_TRUE(t->set_llid_and_queue_config().ok());
  EXPECT_EQ(body(sent.back()), on_wire(cat({{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x03}, kDonuCtx,
                                    {0xD7, 0x01, 0x0D, 0x06, 0x01, 0x01, 0x50, 0x01, 0x01, 0x50}, kEnd})));
}

TEST(DpoeFrameHelpers, MultipartMarkerSearch) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {
      {"after a TLV", onu_frame(2, cat({kDonuCtx, kDeviceId, marker(0x8001), kEnd})), 0x8001},
      {"none", onu_frame(2, cat({kDonuCtx, kDeviceId, kEnd})), std::nullopt},
      {"after the end marker", onu_frame(2, cat({kDonuCtx, kEnd, marker(1)})), std::nullopt},
      {"truncated", onu_frame(2, cat({kDonuCtx, {0xD7, 0x00, 0x01, 0x02, 0x80}})), std::nullopt},
      {"code byte has no value", onu_frame(2, cat({kDonuCtx, {0xD7, 0x00, 0x02, 0xA1}, marker(2)})), 2},
      {"length beyond frame", onu_frame(2, cat({kDonuCtx, {0xD7, 0x00, 0x02, 0x7F}})), std::nullopt},
      {"short frame", Bytes(10, 0xD7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = find_multipart_marker(c.frame);
    ASSERT_EQ(m.has_value(), c.value.has_value()) << c.name;
    if (m) {
      EXPECT_EQ(m->value, *c.value) << c.name;
    }
  }
}

TEST(DpoeFrameHelpers, SetResponseParsing) {
  LogCapture cap{"WURO"};
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::vector<int> codes;
    std::vector<AttrCode> failed;
  };
  const Case cases[] = {
      {"codes", cat({kDonuCtx, {0xD7, 0x00, 0x0C, 0x80, 0xD9, 0x05, 0x02, 0xA1}, kEnd}), false, {0x80, 0xA1},
       {{0xD9, 0x0502, 0xA1}}},
      {"value skipped", cat({kDonuCtx, {0xD7, 0x00, 0x0C, 0x01, 0x86, 0xD7, 0x00, 0x0D, 0x80}}), true, {0x80}, {}},
      {"unknown code", cat({kDonuCtx, {0xD7, 0x00, 0x0C, 0xC3}, kEnd}), false, {}, {{0xD7, 0x000C, 0xC3}}},
      {"empty", {}, true, {}, {}},
      {"cut header", {0xD7, 0x00}, true, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_set_response_codes(c.payload);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.codes(), c.codes) << c.name;
    EXPECT_EQ(r.failed(), c.failed) << c.name;
  }
  EXPECT_TRUE(cap.has(Level::Error, "Unrecognized Code 0xC3 for Branch 0xD7 Leaf 0x000C"));
}

TEST(DpoeSniffer, FilterIsBuiltFromTheParsedMac) {
  auto mgmt = std::make_shared<const MgmtInterface>("x0", "02:00:00:00:00:01");
  Dpoe_Sniffer_Thread t({mgmt, "00:1B:2C:3D:4E:5F"});
  EXPECT_EQ(t.filter_text(),
            "ether src 00:1b:2c:3d:4e:5f && ether dst 02:00:00:00:00:01 && ether proto 43208 && ether[14] == 3 && "
            "ether[17] == 254 && ether[18:2] == 16 && ether[20] == 0 && ether[21] != 8");
  EXPECT_EQ(t.thread_name(), "DPoE  2c3d4e5f");
  Dpoe_Sniffer_Thread bad({mgmt, "1 or ether src 00:00:00:00:00:00"});
  EXPECT_EQ(bad.filter_text().rfind("ether src 00:00:00:00:00:00 && ether dst", 0), 0u);

  t.use_software_filter(true);
  Bytes ok = onu_frame(2, cat({kDonuCtx, kEnd}));
  std::copy_n(Bytes{0x02, 0, 0, 0, 0, 0x01}.begin(), 6, ok.begin());
  EXPECT_FALSE(t._filter_frame(ok));
  Bytes key_exchange = ok;
  key_exchange[21] = opcode::KEY_EXCHANGE;
  EXPECT_TRUE(t._filter_frame(key_exchange));
  Bytes other_src = ok;
  other_src[11] = 0x00;
  EXPECT_TRUE(t._filter_frame(other_src));
  EXPECT_TRUE(t._filter_frame(Bytes(16, 0)));
}

}  // namespace
}  // namespace wuro::dpoe
