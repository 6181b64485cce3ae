#include "testing/emulator/dpoe_personality.h"

#include <gtest/gtest.h>

#include "testing/emulator/paxu_test_wire.h"

#include <condition_variable>
#include <mutex>
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu::dpoe {
namespace {

using wire::operator+;

using namespace std::chrono_literals;

const char* kDpoeOnu = "02:00:00:00:0e:01";
const char* kDpoeHost = "02:00:00:00:0b:01";

Bytes hex(const std::string& h) { return from_hex(h); }

// The DPoE header after the MACs: EtherType, subtype 3, flags 0x0050, OAM
// code 0xFE, OUI 00 10 00, then the opcode.
Bytes dpoe_header(uint8_t opcode) { return hex("a8 c8 03 00 50 fe 00 10 00") + Bytes{opcode}; }

class DpoeEmu : public TappedEmuFixture {
 protected:
  DpoeOnu& onu(DpoeOnuConfig c = {}) {
    if (!onu_) onu_ = &DpoeOnu::attach(emu_, kDpoeOnu, std::move(c));
    return *onu_;
  }

  // A request from the host to the ONU: MACs, header, body as given, padding to 60.
  void request(uint8_t opcode, const Bytes& body, const char* to = kDpoeOnu) {
    const Mac d = parse_mac(to), s = parse_mac(kDpoeHost);
    Bytes f = Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()) + dpoe_header(opcode) + body;
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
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
    const Mac d = parse_mac(kDpoeHost), s = parse_mac(kDpoeOnu);
    EXPECT_GE(f.size(), 60u);
    if (f.size() < 22) return {};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()));
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 21), hex("a8 c8 03 00 50 fe 00 10 00"));
    return Bytes(f.begin() + 21, f.end());
  }

  DpoeOnu* onu_ = nullptr;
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


const DpoeObject kOnu0{obj::kOnu, 0};
const DpoeObject kPort0{obj::kUserPort, 0};
const DpoeObject kLink0{obj::kLink, 0};

// Bodies from the opcode on, without the padding behind the end marker.
std::string trimmed(const Bytes& body, size_t len) {
  EXPECT_GE(body.size(), len);
  return to_hex(Bytes(body.begin(), body.begin() + static_cast<long>(std::min(len, body.size()))));
}

TEST_F(DpoeEmu, ObjectContextsAreEchoedAtTheirWidths) {
  DpoeOnuConfig c;
  c.user_ports = 2;
  c.link_queues = {{80}, {80, 80, 80, 80}};
  c.mcast_llids = {0x1234};
  onu(c);
  struct Case {
    const char* ctx;
    const char* what;
  };
  for (const Case& k : {Case{"d6 00 04 04 00 02 01 03", "queue 3 of link 1"}, Case{"d6 00 06 02 12 34", "multicast link"},
                        Case{"d6 00 03 01 01", "user port 1"}}) {
    SCOPED_TRACE(k.what);
    forget_answers();
    request(op::kGet, hex(k.ctx) + hex("d7 02 01 00 00"));
    ASSERT_TRUE(wait_sent(1));
    const Bytes want = Bytes{op::kGetResponse} + hex(k.ctx) + hex("d7 02 01 08 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(trimmed(only_body(), want.size()), to_hex(want));
  }
}

TEST_F(DpoeEmu, CodesForMissingObjectsAttributesAndFaults) {
  auto& o = onu();
  o.set_attr_fault({kOnu0, branch::kAttributes, leaf::kDeviceId}, DpoeAttrFault{rc::kHardwareFailure, true, true, 1});
  // A missing user port, an unknown leaf, the faulted Device ID.
  request(op::kGet, hex("d6 00 03 01 07 d7 00 02 00 00"));
  request(op::kGet, hex("d6 00 00 01 00 d7 77 77 d7 00 02 00 00"));
  // The fault was for one answer: Device ID comes back.
  request(op::kGet, hex("d6 00 00 01 00 d7 00 02 00 00"));
  o.set_missing_code(rc::kBadParameters);
  request(op::kGet, hex("d6 00 00 01 00 d7 77 77 00 00"));
  ASSERT_TRUE(wait_sent(4));
  const auto a = answers();
  EXPECT_EQ(trimmed(body_of(a[0]), 12), "02 d6 00 03 01 07 d7 00 02 86 00 00");
  EXPECT_EQ(trimmed(body_of(a[1]), 16), "02 d6 00 00 01 00 d7 77 77 a1 d7 00 02 a3 00 00");
  EXPECT_EQ(trimmed(body_of(a[2]), 18), "02 d6 00 00 01 00 d7 00 02 06 02 00 00 00 0e 01 00 00");
  EXPECT_EQ(trimmed(body_of(a[3]), 12), "02 d6 00 00 01 00 d7 77 77 86 00 00");
}

TEST_F(DpoeEmu, LongValuesGoInPiecesWithTheContinuationBit) {
  auto& o = onu();
  Bytes macs;
  for (int i = 0; i < 30; ++i) macs = macs + Bytes{0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(i)};
  o.set({kPort0, branch::kAttributes, leaf::kDynamicMacTable}, macs);
  request(op::kGet, hex("d6 00 03 01 00 d7 01 03 00 00"));
  ASSERT_TRUE(wait_sent(1));
  const Bytes b = only_body();
  // 128 bytes under leaf 0x8103 with length byte 0, then the 52 that are left.
  const Bytes want = hex("02 d6 00 03 01 00 d7 81 03 00") + Bytes(macs.begin(), macs.begin() + 128) + hex("d7 01 03 34") +
                     Bytes(macs.begin() + 128, macs.end()) + hex("00 00");
  EXPECT_EQ(to_hex(b), to_hex(want));

  // Exactly 128 bytes: one container with length byte 0.
  forget_answers();
  const Bytes name(128, 'n');
  o.set({kOnu0, branch::kAttributes, 0x010E}, name);
  request(op::kGet, hex("d6 00 00 01 00 d7 01 0e 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(to_hex(only_body()), to_hex(hex("02 d6 00 00 01 00 d7 01 0e 00") + name + hex("00 00")));
}

// Split between containers, the two pieces of a 30-entry MAC table go out in
// separate parts: the 128-byte piece (leaf bit 15) closes part 0, the
// 52-byte rest opens part 1.
TEST_F(DpoeEmu, LongValueCanBeSplitAcrossParts) {
  auto& o = onu();
  Bytes macs;
  for (int i = 0; i < 30; ++i) macs = macs + Bytes{0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(i)};
  o.set({kPort0, branch::kAttributes, leaf::kDynamicMacTable}, macs);
  o.plan_next(DpoeReplyPlan{.parts = 2, .split_values = true});
  request(op::kGet, hex("d6 00 03 01 00 d7 01 03 00 00"));
  ASSERT_TRUE(wait_sent(2));
  const auto a = answers();
  ASSERT_EQ(a.size(), 2u);
  const Bytes p0 = hex("02 d6 00 03 01 00 d7 81 03 00") + Bytes(macs.begin(), macs.begin() + 128) +
                   hex("d7 00 01 02 00 00 00 00");
  const Bytes p1 = hex("02 d6 00 03 01 00 d7 01 03 34") + Bytes(macs.begin() + 128, macs.end()) +
                   hex("d7 00 01 02 80 01 00 00");
  EXPECT_EQ(to_hex(body_of(a[0])), to_hex(p0));
  EXPECT_EQ(trimmed(body_of(a[1]), p1.size()), to_hex(p1));

  // Without the option the value stays whole in one part.
  forget_answers();
  o.plan_next(DpoeReplyPlan{.parts = 2});
  request(op::kGet, hex("d6 00 03 01 00 d7 01 03 d7 01 04 00 00"));
  ASSERT_TRUE(wait_sent(2));
  const Bytes whole = body_of(answers()[0]);
  EXPECT_EQ(to_hex(Bytes(whole.begin(), whole.begin() + 10)), "02 d6 00 03 01 00 d7 81 03 00");
  EXPECT_EQ(to_hex(Bytes(whole.begin() + 138, whole.begin() + 142)), "d7 01 03 34");
}

// TLVs that no object context precedes are the D-ONU's: a Get and a Set
// without one are answered, without a context either.
TEST_F(DpoeEmu, RequestsWithoutAnObjectContextAddressTheOnu) {
  auto& o = onu();
  request(op::kGet, hex("d7 00 02 d7 00 11 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 21), "02 d7 00 02 06 02 00 00 00 0e 01 d7 00 11 05 4f 72 56 69 4b 00");
  EXPECT_EQ(o.requests().back().obj, kOnu0);
  EXPECT_TRUE(o.requests().back().no_context);
  EXPECT_TRUE(o.requests().back().error.empty());

  forget_answers();
  request(op::kSet, hex("d7 00 12 02 4d 31 00 00"));  // Model Number "M1"
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 7), "04 d7 00 12 80 00 00");
  EXPECT_EQ(o.get({kOnu0, branch::kAttributes, 0x0012}), hex("4d 31"));

  // A context further on still switches the object, and is echoed.
  forget_answers();
  request(op::kGet, hex("d7 00 08 d6 00 03 01 00 d7 01 03 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 16), "02 d7 00 08 01 01 d6 00 03 01 00 d7 01 03 80 00");
}

// Three leaves answered in three parts, each with the object context, one
// container and the marker; the last part's number has bit 15 set.
TEST_F(DpoeEmu, MultiPartAnswersInOrderOutOfOrderAndWithAPartMissing) {
  auto& o = onu();
  o.set_uint({kOnu0, branch::kAttributes, 0x0008}, 1, 1);
  o.set_uint({kOnu0, branch::kAttributes, 0x0009}, 4, 1);
  o.set_uint({kOnu0, branch::kAttributes, 0x0014}, 0x0102, 2);
  const Bytes part[3] = {hex("02 d6 00 00 01 00 d7 00 08 01 01 d7 00 01 02 00 00 00 00"),
                         hex("02 d6 00 00 01 00 d7 00 09 01 04 d7 00 01 02 00 01 00 00"),
                         hex("02 d6 00 00 01 00 d7 00 14 02 01 02 d7 00 01 02 80 02 00 00")};
  struct Case {
    std::vector<int> order;
    std::optional<int> drop;
    std::vector<int> sent;
  };
  for (const Case& k : {Case{{}, std::nullopt, {0, 1, 2}}, Case{{2, 0, 1}, std::nullopt, {2, 0, 1}},
                        Case{{}, 1, {0, 2}}}) {
    SCOPED_TRACE(::testing::PrintToString(k.sent));
    forget_answers();
    o.plan_next(DpoeReplyPlan{.parts = 3, .order = k.order, .drop_part = k.drop});
    request(op::kGet, hex("d6 00 00 01 00 d7 00 08 d7 00 09 d7 00 14 00 00"));
    ASSERT_TRUE(wait_sent(k.sent.size()));
    const auto a = answers();
    ASSERT_EQ(a.size(), k.sent.size());
    for (size_t i = 0; i < a.size(); ++i) {
      const Bytes& want = part[k.sent[i]];
      EXPECT_EQ(trimmed(body_of(a[i]), want.size()), to_hex(want)) << "frame " << i;
    }
  }
}

// An answer too long for one frame is cut at container boundaries into
// numbered parts that, joined, hold every container in order.
TEST_F(DpoeEmu, AnswersLongerThanAFrameAreSplitIntoParts) {
  DpoeOnuConfig c;
  c.max_frame = 120;
  auto& o = onu(c);
  Bytes req = hex("d6 00 01 01 00");
  for (uint16_t lf = 0x0204; lf <= 0x0211; ++lf) req = req + Bytes{0xd7, 0x02, static_cast<uint8_t>(lf)};
  for (uint16_t lf = 0x0204; lf <= 0x0211; ++lf) o.set_counter({{obj::kPonPort, 0}, branch::kAttributes, lf}, lf);
  request(op::kGet, req + hex("00 00"));
  ASSERT_TRUE(o.wait_answers(1));
  const auto a = answers();
  ASSERT_GT(a.size(), 1u);
  Bytes joined;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_LE(a[i].size(), 120u);
    Bytes b = body_of(a[i]);
    ASSERT_GE(b.size(), 16u);
    EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 6)), "02 d6 00 01 01 00");
    // Marker and end marker close the part: find them from the front, as the
    // parts are padded behind them.
    size_t pos = 6;
    while (pos + 4 <= b.size() && !(b[pos] == 0xd7 && b[pos + 1] == 0 && b[pos + 2] == 1)) pos += 4 + b[pos + 3];
    ASSERT_LE(pos + 8, b.size());
    const uint16_t seq = static_cast<uint16_t>(b[pos + 4] << 8 | b[pos + 5]);
    EXPECT_EQ(seq, i | (i + 1 == a.size() ? 0x8000u : 0u));
    joined = joined + Bytes(b.begin() + 6, b.begin() + static_cast<long>(pos));
  }
  Bytes want;
  for (uint16_t lf = 0x0204; lf <= 0x0211; ++lf)
    want = want + Bytes{0xd7, 0x02, static_cast<uint8_t>(lf), 8, 0, 0, 0, 0, 0, 0, 0x02, static_cast<uint8_t>(lf)};
  EXPECT_EQ(to_hex(joined), to_hex(want));
}

TEST_F(DpoeEmu, SetStoresValuesAndAnswersACodePerLeaf) {
  auto& o = onu();
  o.set_attr_fault({kLink0, branch::kAttributes, 0x000C}, DpoeAttrFault{rc::kUnsupported, false, true, -1});
  // Encryption Key Expiry Time 3600, then Logical Link Forwarding State 0 (refused).
  request(op::kSet, hex("d6 00 02 01 00 d7 04 01 02 0e 10 d7 00 0c 01 00 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 16), "04 d6 00 02 01 00 d7 04 01 80 d7 00 0c a1 00 00");
  EXPECT_EQ(o.get({kLink0, branch::kAttributes, 0x0401}), hex("0e 10"));
  EXPECT_EQ(o.get_uint({kLink0, branch::kAttributes, 0x000C}), 1u);  // the preload, untouched

  // A 200-byte value arrives as 128 bytes with length byte 0 and 72 with 0x48.
  forget_answers();
  Bytes v(200, 0);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i);
  request(op::kSet, hex("d6 00 00 01 00 d7 01 0e 00") + Bytes(v.begin(), v.begin() + 128) + hex("d7 01 0e 48") +
                        Bytes(v.begin() + 128, v.end()) + hex("00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 12), "04 d6 00 00 01 00 d7 01 0e 80 00 00");
  EXPECT_EQ(o.get({kOnu0, branch::kAttributes, 0x010E}), v);
  const auto r = o.requests().back();
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0].length_bytes, (std::vector<uint8_t>{0x00, 0x48}));
  EXPECT_EQ(r.kind, DpoeRequestKind::Set);
  EXPECT_TRUE(r.error.empty()) << r.error;

  // A Set answered with one code for everything stores nothing.
  forget_answers();
  o.plan_next(DpoeReplyPlan{.code = rc::kSystemBusy});
  request(op::kSet, hex("d6 00 02 01 00 d7 04 01 02 00 01 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 12), "04 d6 00 02 01 00 d7 04 01 88 00 00");
  EXPECT_EQ(o.get({kLink0, branch::kAttributes, 0x0401}), hex("0e 10"));
}

TEST_F(DpoeEmu, ActionsRunOnTheStore) {
  auto& o = onu();
  const DpoeAttrKey rx{kPort0, branch::kAttributes, 0x0201};
  const DpoeAttrKey fec{{obj::kPonPort, 0}, branch::kClause30, 0x0124};
  o.add_to_counters(7);
  EXPECT_EQ(o.get_uint(rx), 7u);
  EXPECT_EQ(o.get(fec), hex("00 00 00 07"));  // a 4-byte counter stays 4 bytes

  struct Case {
    const char* what;
    const char* set;    // Set body after the opcode
    const char* codes;  // the answer after the opcode
  };
  const Case cases[] = {
      {"add two MACs", "d6 00 03 01 00 d9 01 02 0c 02 00 00 00 20 01 02 00 00 00 20 02 00 00",
       "04 d6 00 03 01 00 d9 01 02 80 00 00"},
      {"delete one", "d6 00 03 01 00 d9 01 03 06 02 00 00 00 20 01 00 00", "04 d6 00 03 01 00 d9 01 03 80 00 00"},
      {"MAC list of a bad length", "d6 00 03 01 00 d9 01 02 05 02 00 00 00 20 00 00",
       "04 d6 00 03 01 00 d9 01 02 86 00 00"},
      {"clear counters", "d6 00 00 01 00 d9 02 01 80 00 00", "04 d6 00 00 01 00 d9 02 01 80 00 00"},
      {"config multicast LLID add", "d6 00 00 01 00 d9 01 07 03 00 17 7e 00 00", "04 d6 00 00 01 00 d9 01 07 80 00 00"},
      {"config multicast LLID bad action", "d6 00 00 01 00 d9 01 07 03 05 17 7e 00 00",
       "04 d6 00 00 01 00 d9 01 07 86 00 00"},
      {"reset", "d6 00 00 01 00 d9 00 01 80 00 00", "04 d6 00 00 01 00 d9 00 01 80 00 00"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    forget_answers();
    request(op::kSet, hex(k.set));
    ASSERT_TRUE(wait_sent(1));
    const std::string want = k.codes;
    EXPECT_EQ(trimmed(only_body(), (want.size() + 1) / 3), want);
  }
  EXPECT_EQ(o.get({kPort0, branch::kAttributes, leaf::kDynamicMacTable}), hex("02 00 00 00 20 02"));
  EXPECT_EQ(o.get_uint(rx), 0u);
  EXPECT_EQ(o.get(fec), hex("00 00 00 00"));
  EXPECT_EQ(o.mcast_llids(), (std::vector<uint16_t>{0x177E}));
  EXPECT_EQ(o.get({kOnu0, branch::kAttributes, leaf::kMulticastLlid}), hex("17 7e"));
  EXPECT_EQ(o.resets(), 1);
  // Only actions that ran are recorded.
  std::vector<uint16_t> ran;
  for (const auto& a : o.actions()) ran.push_back(a.leaf);
  EXPECT_EQ(ran, (std::vector<uint16_t>{0x0102, 0x0103, 0x0201, 0x0107, 0x0001}));
}

// The containers of the default rule: header (precedence 12), a clause that
// always matches, Forward, Queue, terminator.
const char* kRuleA = "d7 05 01 02 01 0c d7 05 01 07 02 00 00 00 00 07 00 d7 05 01 02 03 02 d7 05 01 06 03 03 00 00 00 00 "
                     "d7 05 01 01 00";
// Precedence 5, C-VLAN 100, Forward, terminator.
const char* kRuleB = "d7 05 01 02 01 05 d7 05 01 09 02 08 00 00 00 01 02 00 64 d7 05 01 02 03 02 d7 05 01 01 00";

TEST_F(DpoeEmu, PortIngressRulesAreStoredAndEchoed) {
  auto& o = onu();
  const char* add = "d9 05 02 80";
  const char* del = "d9 05 03 80";
  request(op::kSet, hex("d6 00 03 01 00") + hex(kRuleA) + hex(add) + hex("00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 32),
            "04 d6 00 03 01 00 d7 05 01 80 d7 05 01 80 d7 05 01 80 d7 05 01 80 d7 05 01 80 d9 05 02 80 00 00");
  const auto rs = o.rules(kPort0);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0], (std::vector<Bytes>{hex("01 0c"), hex("02 00 00 00 00 07 00"), hex("03 02"), hex("03 03 00 00 00 00"),
                                       hex("00")}));

  request(op::kSet, hex("d6 00 03 01 00") + hex(kRuleB) + hex(add) + hex("00 00"));
  forget_answers();
  // Read back: every rule's containers as they were set.
  request(op::kGet, hex("d6 00 03 01 00 d7 05 01 00 00"));
  ASSERT_TRUE(wait_sent(1));
  const Bytes both = Bytes{op::kGetResponse} + hex("d6 00 03 01 00") + hex(kRuleA) + hex(kRuleB) + hex("00 00");
  EXPECT_EQ(trimmed(only_body(), both.size()), to_hex(both));

  struct Case {
    const char* what;
    Bytes set;
    const char* action_code;
    size_t rules_left;
  };
  const Case cases[] = {
      {"delete of a rule not there", hex("d6 00 03 01 00 d7 05 01 02 01 07 d7 05 01 01 00") + hex(del) + hex("00 00"), "86",
       2},
      {"delete of the first rule", hex("d6 00 03 01 00") + hex(kRuleA) + hex(del) + hex("00 00"), "80", 1},
      {"add without a rule", hex("d6 00 03 01 00") + hex(add) + hex("00 00"), "86", 1},
      {"add on the D-ONU", hex("d6 00 00 01 00 d7 05 01 02 01 07 d7 05 01 01 00") + hex(add) + hex("00 00"), "86", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    forget_answers();
    request(op::kSet, k.set);
    ASSERT_TRUE(wait_sent(1));
    const Bytes b = only_body();
    // The action's code sits just before the end marker.
    const Bytes action = hex("d9 05");
    const auto end = std::search(b.begin(), b.end(), action.begin(), action.end());
    ASSERT_NE(end, b.end());
    EXPECT_EQ(to_hex(Bytes{*(end + 3)}), k.action_code);
    EXPECT_EQ(o.rules(kPort0).size(), k.rules_left);
  }
  forget_answers();
  request(op::kGet, hex("d6 00 03 01 00 d7 05 01 00 00"));
  ASSERT_TRUE(wait_sent(1));
  const Bytes second = Bytes{op::kGetResponse} + hex("d6 00 03 01 00") + hex(kRuleB) + hex("00 00");
  EXPECT_EQ(trimmed(only_body(), second.size()), to_hex(second));

  // Clearing leaves nothing to echo: the answer has the context alone.
  forget_answers();
  request(op::kSet, hex("d6 00 03 01 00 d9 05 01 80 00 00"));
  request(op::kGet, hex("d6 00 03 01 00 d7 05 01 00 00"));
  ASSERT_TRUE(wait_sent(2));
  EXPECT_TRUE(o.rules(kPort0).empty());
  EXPECT_EQ(trimmed(body_of(answers()[1]), 8), "02 d6 00 03 01 00 00 00");
}

// Rule faults: an ONU without rule support refuses every rule action on
// every port and runs none; a lost answer still leaves the rule applied; a
// new queue configuration takes every port's rules with it.
TEST_F(DpoeEmu, RuleFaultsAndTheQueueConfigurationWrite) {
  auto& o = onu();
  const DpoeObject pon{obj::kPonPort, 0};
  const char* add = "d9 05 02 80";
  auto action_code = [&](const Bytes& b) {
    const Bytes action = hex("d9 05");
    const auto at = std::search(b.begin(), b.end(), action.begin(), action.end());
    return at == b.end() || b.end() - at < 4 ? std::string("none") : to_hex(Bytes{*(at + 3)});
  };

  o.set_rules_unsupported(true);
  const std::pair<const char*, Bytes> refused[] = {
      {"add on a user port", hex("d6 00 03 01 00") + hex(kRuleA) + hex(add) + hex("00 00")},
      {"add on the PON port", hex("d6 00 01 01 00") + hex(kRuleA) + hex(add) + hex("00 00")},
      {"clear", hex("d6 00 01 01 00 d9 05 01 80 00 00")},
  };
  o.add_rule(pon, {hex("01 0a"), hex("00")});
  for (const auto& [what, set] : refused) {
    SCOPED_TRACE(what);
    forget_answers();
    request(op::kSet, set);
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(action_code(only_body()), "a1");
  }
  EXPECT_TRUE(o.rules(kPort0).empty());
  EXPECT_EQ(o.rules(pon).size(), 1u);
  o.set_rules_unsupported(false);

  // Only the Set carrying the rule action loses its answer, and only once.
  o.lose_next_rule_answer();
  o.clear_requests();
  forget_answers();
  request(op::kGet, hex("d6 00 00 01 00 d7 00 02 00 00"));
  request(op::kSet, hex("d6 00 03 01 00") + hex(kRuleA) + hex(add) + hex("00 00"));
  request(op::kSet, hex("d6 00 03 01 00") + hex(kRuleB) + hex(add) + hex("00 00"));
  ASSERT_TRUE(o.wait_requests(3));
  ASSERT_TRUE(wait_sent(2));
  const auto reqs = o.requests();
  EXPECT_TRUE(reqs[0].answered);
  EXPECT_FALSE(reqs[1].answered);
  EXPECT_TRUE(reqs[2].answered);
  EXPECT_EQ(action_code(body_of(answers()[1])), "80");
  EXPECT_EQ(o.rules(kPort0).size(), 2u);

  forget_answers();
  request(op::kSet, hex("d6 00 00 01 00 d7 01 0d 06 01 01 50 01 01 50 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 12), "04 d6 00 00 01 00 d7 01 0d 80 00 00");
  EXPECT_TRUE(o.rules(kPort0).empty());
  EXPECT_TRUE(o.rules(pon).empty());
}

TEST_F(DpoeEmu, MulticastRegisterAnswersTheRecord) {
  auto& o = onu();
  request(op::kMcastRegister, hex("03 17 7e 00 02 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 8), "07 01 17 7e 00 02 00 00");
  EXPECT_EQ(o.mcast_llids(), (std::vector<uint16_t>{0x177E}));
  // The new multicast link answers under its 2-byte context.
  forget_answers();
  request(op::kGet, hex("d6 00 06 02 17 7e d7 02 01 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 19), "02 d6 00 06 02 17 7e d7 02 01 08 00 00 00 00 00 00 00 00");

  struct Case {
    const char* what;
    const char* req;
    uint8_t status_set;
    const char* answer;
    std::vector<uint16_t> llids;
  };
  const Case cases[] = {
      {"deregister", "02 17 7e 00 02 00 00", 1, "07 01 17 7e 00 02 00 00", {}},
      {"refused", "03 10 01 00 03 00 00", 0, "07 00 10 01 00 03 00 00", {}},
      {"unknown action", "05 10 02 00 03 00 00", 1, "07 00 10 02 00 03 00 00", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    forget_answers();
    o.set_mcast_status(k.status_set);
    request(op::kMcastRegister, hex(k.req));
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(trimmed(only_body(), 8), k.answer);
    EXPECT_EQ(o.mcast_llids(), k.llids);
  }
  const auto regs = o.registrations();
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_EQ(regs[0].action_flags, 3);
  EXPECT_EQ(regs[0].mcast_llid, 0x177E);
  EXPECT_EQ(regs[0].ucast_llid, 2);
  EXPECT_EQ(regs[0].status, 1);
}

TEST_F(DpoeEmu, LlidAndQueueConfigDescribesTheLinksAndQueues) {
  DpoeOnuConfig c;
  c.user_ports = 4;
  c.link_queues = {{80, 80}, {80}};
  c.port_queues = {{80, 80, 80, 80}};
  auto& o = onu(c);
  request(op::kGet, hex("d6 00 00 01 00 d7 00 09 d7 01 0d 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 27),
            "02 d6 00 00 01 00 d7 00 09 01 04 d7 01 0d 0c 02 02 50 50 01 50 01 04 50 50 50 50");
  auto of_type = [&](uint8_t type) {
    std::vector<uint32_t> ids;
    for (const auto& x : o.objects())
      if (x.type == type) ids.push_back(x.id);
    return ids;
  };
  EXPECT_EQ(of_type(obj::kUserPort), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(of_type(obj::kLink), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(of_type(obj::kQueue), (std::vector<uint32_t>{0x020000, 0x020001, 0x020100, 0x030000, 0x030001, 0x030002,
                                                          0x030003}));

  // A Set of the configuration rebuilds links and queues; a broken one is refused.
  forget_answers();
  request(op::kSet, hex("d6 00 00 01 00 d7 01 0d 06 01 01 50 01 01 50 00 00"));
  request(op::kSet, hex("d6 00 00 01 00 d7 01 0d 03 02 01 50 00 00"));
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(trimmed(body_of(answers()[0]), 12), "04 d6 00 00 01 00 d7 01 0d 80 00 00");
  EXPECT_EQ(trimmed(body_of(answers()[1]), 12), "04 d6 00 00 01 00 d7 01 0d 86 00 00");
  EXPECT_EQ(of_type(obj::kLink), (std::vector<uint32_t>{0}));
  EXPECT_EQ(of_type(obj::kQueue), (std::vector<uint32_t>{0x020000, 0x030000}));
  EXPECT_EQ(of_type(obj::kUserPort).size(), 4u);
  EXPECT_EQ(o.get({kOnu0, branch::kAttributes, leaf::kLlidQueueConfig}), hex("01 01 50 01 01 50"));
  EXPECT_EQ(o.get({kOnu0, branch::kAttributes, leaf::kOnuPortConfig}), hex("01 04"));
  // The link that went answers as a missing object.
  forget_answers();
  request(op::kGet, hex("d6 00 02 01 01 d7 02 01 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 12), "02 d6 00 02 01 01 d7 02 01 86 00 00");
}

TEST_F(DpoeEmu, AnswerShapesSilentWrongAndUnknownOpcodeFirst) {
  auto& o = onu();
  const Bytes get = hex("d6 00 00 01 00 d7 00 02 00 00");
  o.plan_next(DpoeReplyPlan{.silent = true});
  request(op::kGet, get);
  ASSERT_TRUE(o.wait_requests(1));
  EXPECT_TRUE(answers().empty());
  EXPECT_FALSE(o.requests()[0].answered);

  struct Case {
    const char* what;
    DpoeReplyPlan plan;
    std::vector<std::string> bodies;  // each frame's first bytes
  };
  const std::string dev_id = "d6 00 00 01 00 d7 00 02 06 02 00 00 00 0e 01 00 00";
  const Case cases[] = {
      {"wrong opcode", DpoeReplyPlan{.opcode = 0x04}, {"04 " + dev_id}},
      {"wrong context", DpoeReplyPlan{.context = kPort0}, {"02 d6 00 03 01 00 d7 00 02 06 02 00 00 00 0e 01 00 00"}},
      {"unknown opcode first", DpoeReplyPlan{.unknown_opcode_first = 0x55}, {"55 d6 00 00 01 00 00 00", "02 " + dev_id}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    forget_answers();
    o.plan_next(k.plan);
    request(op::kGet, get);
    ASSERT_TRUE(wait_sent(k.bodies.size()));
    const auto a = answers();
    ASSERT_EQ(a.size(), k.bodies.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(trimmed(body_of(a[i]), (k.bodies[i].size() + 1) / 3), k.bodies[i]);
  }
}

// A late answer goes out only when the next request arrives, just before that
// request's own answer; a held one waits for release_held().
TEST_F(DpoeEmu, LateAndHeldAnswers) {
  auto& o = onu();
  o.plan_next(DpoeReplyPlan{.late = true});
  request(op::kGet, hex("d6 00 03 01 00 d7 02 01 00 00"));
  ASSERT_TRUE(o.wait_requests(1));
  EXPECT_TRUE(answers().empty());
  EXPECT_FALSE(o.in_flight());
  request(op::kGet, hex("d6 00 00 01 00 d7 00 02 00 00"));
  ASSERT_TRUE(wait_sent(2));
  auto a = answers();
  EXPECT_EQ(trimmed(body_of(a[0]), 6), "02 d6 00 03 01 00");
  EXPECT_EQ(trimmed(body_of(a[1]), 6), "02 d6 00 00 01 00");
  EXPECT_EQ(o.overlaps(), 0u);
  EXPECT_EQ(o.answers_sent(), 2u);

  forget_answers();
  o.plan_next(DpoeReplyPlan{.hold = true});
  request(op::kSet, hex("d6 00 02 01 00 d7 04 01 02 00 05 00 00"));
  request(op::kGet, hex("d6 00 00 01 00 d7 00 02 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(body_of(answers()[0]), 1), "02");
  EXPECT_EQ(o.release_held(), 1u);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(trimmed(body_of(answers()[1]), 12), "04 d6 00 02 01 00 d7 04 01 80 00 00");
  EXPECT_EQ(o.release_held(), 0u);
}

TEST_F(DpoeEmu, UnknownOpcodesAndBrokenRequestsAreRecordedNotAnswered) {
  auto& o = onu();
  struct Case {
    const char* what;
    uint8_t opcode;
    Bytes body;
    bool pad;
    DpoeRequestKind kind;
    bool broken;
  };
  const Case cases[] = {
      {"unknown opcode", 0x20, hex("d6 00 00 01 00 00 00"), true, DpoeRequestKind::Other, false},
      {"key exchange", op::kKeyExchange, hex("00 00"), true, DpoeRequestKind::Other, false},
      {"context of a bad width", op::kGet, hex("d6 00 04 01 00 d7 00 02 00 00"), true, DpoeRequestKind::Get, true},
      {"value cut short", op::kSet, hex("d6 00 00 01 00 d7 01 0e 40 01 02"), false, DpoeRequestKind::Set, true},
      {"no end marker", op::kGet, hex("d6 00 00 01 00 d7 00 02"), false, DpoeRequestKind::Get, true},
      {"multicast record cut short", op::kMcastRegister, hex("03 17"), false, DpoeRequestKind::MulticastRegister, true},
  };
  size_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Mac d = parse_mac(kDpoeOnu), s = parse_mac(kDpoeHost);
    Bytes f = Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()) + dpoe_header(k.opcode) + k.body;
    if (k.pad) f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
    ASSERT_TRUE(o.wait_requests(++n));
    const DpoeRequest r = o.requests().back();
    EXPECT_EQ(r.opcode, k.opcode);
    EXPECT_EQ(r.kind, k.kind);
    EXPECT_EQ(!r.error.empty(), k.broken) << r.error;
    EXPECT_FALSE(r.answered);
  }
  EXPECT_TRUE(answers().empty());
  // Frames for another MAC or of another OUI are not the ONU's.
  request(op::kGet, hex("d6 00 00 01 00 d7 00 02 00 00"), "02:00:00:00:0e:02");
  const Mac d = parse_mac(kDpoeOnu), s = parse_mac(kDpoeHost);
  Bytes paxu = Bytes(d.begin(), d.end()) + Bytes(s.begin(), s.end()) + hex("a8 c8 03 00 50 fe 2a ea 15 01") +
               hex("d6 00 00 01 00 d7 00 02 00 00");
  paxu.resize(60, 0);
  emu_.receive(paxu);
  EXPECT_EQ(o.request_count(), n);
  EXPECT_TRUE(answers().empty());
}

TEST_F(DpoeEmu, TwoRequestsInFlightAtOnceCountAsAnOverlap) {
  auto& o = onu();
  const Bytes get = hex("d6 00 00 01 00 d7 00 02 00 00");
  // Answered at once, one after the other: no overlap.
  request(op::kGet, get);
  request(op::kGet, get);
  ASSERT_TRUE(o.wait_answers(2));
  EXPECT_EQ(o.overlaps(), 0u);
  // Held back on the timer thread, the second arrives while the first is in flight.
  o.set_reply_delay(1s);
  request(op::kGet, get);
  EXPECT_TRUE(o.in_flight());
  request(op::kGet, get);
  ASSERT_TRUE(o.wait_answers(4));
  EXPECT_FALSE(o.in_flight());
  EXPECT_EQ(o.overlaps(), 1u);
  const auto r = o.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[2].overlapped);
  EXPECT_TRUE(r[3].overlapped);
  // A silent request is done at once: the next is no overlap.
  o.set_reply_delay(0us);
  o.plan_next(DpoeReplyPlan{.silent = true});
  request(op::kGet, get);
  request(op::kGet, get);
  ASSERT_TRUE(o.wait_answers(5));
  EXPECT_EQ(o.overlaps(), 1u);
}

TEST_F(DpoeEmu, OpcodeHandlerAnswersFileTransfer) {
  auto& o = onu();
  o.set_opcode_handler(op::kFileTransfer, [](const DpoeRequest& r) {
    EXPECT_EQ(r.kind, DpoeRequestKind::FileTransfer);
    return std::vector<DpoeReplyFrame>{{op::kFileTransfer, hex("03 00 00 00 00 00")}};
  });
  request(op::kFileTransfer, hex("01 66 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 7), "09 03 00 00 00 00 00");
  EXPECT_EQ(o.answers_sent(), 1u);
}

TEST(DpoeOnuSpec, ParsesMacPortsAndLinks) {
  const DpoeOnuSpec a = parse_dpoe_onu_spec("02:00:00:00:0e:07");
  EXPECT_EQ(a.mac, "02:00:00:00:0e:07");
  EXPECT_EQ(a.config.user_ports, 1);
  EXPECT_EQ(a.config.link_queues.size(), 1u);
  const DpoeOnuSpec b = parse_dpoe_onu_spec("02:00:00:00:0e:07,ports=4,links=2");
  EXPECT_EQ(b.config.user_ports, 4);
  EXPECT_EQ(b.config.port_queues.size(), 4u);
  EXPECT_EQ(b.config.link_queues, (std::vector<std::vector<uint8_t>>{{80}, {80}}));
  for (const char* bad : {"", "02:00:00:00:0e", "02:00:00:00:0e:07,ports", "02:00:00:00:0e:07,ports=x",
                          "02:00:00:00:0e:07,ports=300", "02:00:00:00:0e:07,queues=2", "02:00:00:00:0e:07,links=-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_dpoe_onu_spec(bad), std::invalid_argument);
  }
}

// Each unicast link holds its own registrations, the flood id from the
// start; the multicast link lasts while some link still receives it.
TEST_F(DpoeEmu, MulticastRegistrationsArePerLink) {
  auto& o = onu();
  EXPECT_EQ(o.link_mcast_llids(2), std::vector<uint16_t>{kDefaultFloodLlid});
  for (const char* req : {"03 17 7e 00 02 00 00", "03 17 7e 00 03 00 00", "02 17 7e 00 02 00 00"}) {
    forget_answers();
    request(op::kMcastRegister, hex(req));
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(only_body().at(1), 0x01) << req;
  }
  EXPECT_EQ(o.link_mcast_llids(2), std::vector<uint16_t>{kDefaultFloodLlid});
  EXPECT_EQ(o.link_mcast_llids(3), (std::vector<uint16_t>{0x177E, kDefaultFloodLlid}));
  EXPECT_EQ(o.mcast_llids(), std::vector<uint16_t>{0x177E}) << "link 3 still receives it";

  // A refused link keeps what it had.
  o.refuse_registrations_for(3);
  forget_answers();
  request(op::kMcastRegister, hex("02 17 7e 00 03 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(trimmed(only_body(), 8), "07 00 17 7e 00 03 00 00");
  EXPECT_EQ(o.link_mcast_llids(3), (std::vector<uint16_t>{0x177E, kDefaultFloodLlid}));
  o.refuse_registrations_for(3, false);
  forget_answers();
  request(op::kMcastRegister, hex("02 17 7e 00 03 00 00"));
  ASSERT_TRUE(wait_sent(1));
  EXPECT_TRUE(o.mcast_llids().empty());
}

// The alarm summary action sends every alarm still raised again, as one
// Event Notification after the action's answer.
TEST_F(DpoeEmu, AlarmSummaryResendsTheRaisedAlarms) {
  auto& o = onu();
  o.set_host(parse_mac(kDpoeHost));
  ASSERT_TRUE(o.send_dpoe_events({{0x11, true, obj::kUserPort, 0}, {0x21, true, obj::kUserPort, 0}}));
  ASSERT_TRUE(o.send_dpoe_events({{0x21, false, obj::kUserPort, 0}}));
  ASSERT_EQ(o.outstanding_alarms().size(), 1u);
  ASSERT_TRUE(wait_sent(2));
  forget_answers();
  request(op::kSet, hex("d6 00 00 01 00 d9 03 01 80 00 00"));
  ASSERT_TRUE(wait_sent(2));
  const auto a = answers();
  EXPECT_EQ(trimmed(body_of(a[0]), 12), "04 d6 00 00 01 00 d9 03 01 80 00 00");
  // Event Notification, sequence 3: Loss of Signal raised on User Port 0.
  EXPECT_EQ(to_hex(Bytes(a[1].begin() + 14, a[1].begin() + 33)),
            "03 00 50 01 00 03 fe 0b 00 10 00 11 01 00 03 00 00 00 00");
}

TEST_F(DpoeEmu, LearningSettingsAndCapabilities) {
  auto& o = onu();
  struct Case {
    const char* what;
    const char* req;  // after the D-ONU context
    const char* code;
  };
  const Case cases[] = {
      {"age limit", "d7 01 02 02 07 d0", "80"},        {"age limit one byte", "d7 01 02 01 07", "86"},
      {"aggregate limit", "d7 01 09 02 01 2c", "80"},  {"flood on", "d7 01 0b 01 01", "80"},
      {"flood 2", "d7 01 0b 01 02", "86"},             {"table size", "d7 01 01 04 00 00 10 00", "a1"},
      {"max frame size capability", "d7 01 12 02 05 dc", "a1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    forget_answers();
    request(op::kSet, hex(std::string("d6 00 00 01 00 ") + k.req + " 00 00"));
    ASSERT_TRUE(wait_sent(1));
    const std::string head = std::string(k.req).substr(0, 8);
    EXPECT_EQ(trimmed(only_body(), 10), "04 d6 00 00 01 00 " + head + " " + k.code);
  }
  EXPECT_EQ(o.get_uint({{obj::kOnu, 0}, branch::kAttributes, learn::kAgeLimit}), 2000u);
  EXPECT_EQ(o.get_uint({{obj::kOnu, 0}, branch::kAttributes, learn::kFloodUnknown}), 1u);
  EXPECT_EQ(o.get_uint({{obj::kOnu, 0}, branch::kAttributes, learn::kTableSize}), 1024u);
}

// The maker's ONU, from its spec or its config: the firmware text holds the
// serial number, a NUL and the release before a comma.
TEST(DpoeOnuSpec, MakerOnuPreloadsTheMakersTexts) {
  const DpoeOnuSpec s = parse_dpoe_onu_spec("02:00:00:00:0e:07,maker=1");
  ASSERT_TRUE(s.config.maker);
  EXPECT_FALSE(parse_dpoe_onu_spec("02:00:00:00:0e:07").config.maker);
  DpoeOnu o(parse_mac(s.mac), s.config);
  const std::string fw = std::string("EMU000E07") + '\0' + "R2.1.0,emu-build";
  EXPECT_EQ(o.get({{obj::kOnu, 0}, branch::kAttributes, 0x0006}), Bytes(fw.begin(), fw.end()));
  EXPECT_EQ(o.get({{obj::kOnu, 0}, branch::kAttributes, 0x0013}), (Bytes{'F', 'A', '1', '.', '0', 0}));
}

TEST_F(DpoeEmu, EventNotificationCarriesTheDyingGaspFlag) {
  onu();
  EXPECT_FALSE(onu().send_event_notification(true)) << "nobody to send to yet";
  ASSERT_TRUE(onu().send_event_notification(true, parse_mac(kDpoeHost)));
  onu().set_host(parse_mac(kDpoeHost));
  ASSERT_TRUE(onu().send_event_notification(false));
  ASSERT_TRUE(wait_sent(2));
  const auto a = answers();
  // ONU to host, subtype OAM, flags 0x0052 (stable, Dying Gasp), code 1
  // (Event Notification), sequence 1, end of TLVs; padded to 60 bytes.
  EXPECT_EQ(to_hex(a[0]), to_hex(hex("02 00 00 00 0b 01 02 00 00 00 0e 01 a8 c8 03 00 52 01 00 01 00") + Bytes(39, 0)));
  EXPECT_EQ(to_hex(Bytes(a[1].begin() + 14, a[1].begin() + 21)), "03 00 50 01 00 02 00");
}

}  // namespace
}  // namespace testkit::emu::dpoe
