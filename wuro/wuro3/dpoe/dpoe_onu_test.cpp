/*
 * Checks the ONU object and its free helper functions without a device: event frames are built by
 * hand and parsed, and the sizing, link index and version rules run through tables of cases. The
 * fixture makes an ONU that has options but no OLT, so its tests cover bookkeeping and the way
 * requests fail when no transport can be had. Log captures check the message along with the
 * returned value where the code is expected to warn or complain.
 */
#include "wuro/wuro3/dpoe/dpoe_onu.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/options.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

// An Event Notification: 14-byte Ethernet header, subtype, flags, code 1,
// the sequence number, then `tlvs`.
Bytes event_frame(std::uint16_t seq, const Bytes& tlvs) {
  Bytes f(14, 0);
  // The sequence number goes high byte first, so 7 becomes 00 07. Header and fixed fields take 14
  // + 6 = 20 bytes before the first TLV.
  f.insert(f.end(), {0x03, 0x00, 0x50, 0x01, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)});
  f.insert(f.end(), tlvs.begin(), tlvs.end());
  return f;
}
Bytes tlv(std::uint8_t code, std::uint8_t raised, std::uint16_t obj, Bytes inst) {
  // The second byte is the length, left at 0 until the instance is appended. It counts the whole
  // TLV: 9 + 2 = 11 for a two-byte instance and 9 + 4 = 13 for a four-byte one.
  Bytes t = {0xFE, 0, 0x00, 0x10, 0x00, code, raised, static_cast<std::uint8_t>(obj >> 8), static_cast<std::uint8_t>(obj)};
  t.insert(t.end(), inst.begin(), inst.end());
  t[1] = static_cast<std::uint8_t>(t.size());
  return t;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parsing is expected to keep the events found before a TLV it cannot read and to drop what
// follows, so several cases put a good TLV on one side of a bad one.
TEST(DpoeEvents, ParseTable) {
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<std::string> texts;
  };
  const Bytes los = tlv(0x11, 1, 3, {0x00, 0x00});
  // The length byte still says 13 while only 12 bytes are left.
  Bytes cut = tlv(0x11, 1, 4, {0, 0, 0, 1});
  cut.pop_back();
  // Queue 132353 is the instance 00 02 05 01 read as one number: 0x00020501 = 131072 + 1281. The
  // last case has 19 bytes, one too few to hold the sequence number's low byte.
  const Case cases[] = {
      {"two TLVs", event_frame(7, cat({los, tlv(0x21, 0, 3, {0x00, 0x02}), {0x00}})),
       {"Loss of Signal Raised (User Port 0)", "Port Disabled Cleared (User Port 2)"}},
      {"a queue has a 4-byte instance", event_frame(1, cat({tlv(0x11, 1, 4, {0x00, 0x02, 0x05, 0x01}), los})),
       {"Loss of Signal Raised (Queue 132353)", "Loss of Signal Raised (User Port 0)"}},
      {"a foreign TLV ends the frame", event_frame(1, cat({los, {0x01, 0x0A}, los})),
       {"Loss of Signal Raised (User Port 0)"}},
      {"an unknown event code ends the frame", event_frame(1, cat({tlv(0x7E, 1, 3, {0, 0}), los})), {}},
      {"an unknown object type ends the frame", event_frame(1, cat({los, tlv(0x11, 1, 0x99, {0, 0})})),
       {"Loss of Signal Raised (User Port 0)"}},
      {"a TLV cut short", event_frame(1, cat({los, cut})),
       {"Loss of Signal Raised (User Port 0)"}},
      {"no TLVs", event_frame(1, {}), {}},
      {"shorter than the sequence number", Bytes(19, 0), {}},
  };
  for (const auto& c : cases) {
    const auto evs = parse_dpoe_events(c.frame);
    std::vector<std::string> texts;
    for (const auto& e : evs) texts.push_back(e.text);
    EXPECT_EQ(texts, c.texts) << c.name;
  }
  const auto evs = parse_dpoe_events(cases[0].frame);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].detail, json({{"sequence", 7},
                                 {"event_type", "Loss of Signal"},
                                 {"raised", true},
                                 {"object_type_str", "User Port"},
                                 {"object_type", 3},
                                 {"object_instance", 0}}));
  // Each entry has its own detail record.
  EXPECT_EQ(evs[1].detail["event_type"], "Port Disabled");
}

TEST(DpoeOneLlidQueue, SizeByPacketBuffer) {
  struct Case {
    json record;
    int size;
    bool warned;
  };
  // The numbers fit a quarter of the buffer less 50, kept within 1 to 160: 804 / 4 - 50 = 151, and
  // 200 / 4 - 50 = 0 is raised to 1. Only raising to 1 warns; the upper cap and a missing or
  // non-numeric value give 160 silently.
  const Case cases[] = {
      {json::object(), 160, false},
      {json{{"total_packet_buffer", 400}}, 50, false},
      {json{{"total_packet_buffer", 804}}, 151, false},
      {json{{"total_packet_buffer", 4000}}, 160, false},
      {json{{"total_packet_buffer", 200}}, 1, true},
      {json{{"total_packet_buffer", 0}}, 1, true},
      {json{{"total_packet_buffer", "x"}}, 160, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps an earlier case's warning from counting for a later one.
    LogCapture cap("WURO");
    EXPECT_EQ(dpoe_one_llid_queue_size(c.record, "ONU x "), c.size) << c.record.dump();
    EXPECT_EQ(cap.has(Level::Warning, "ONU x"), c.warned) << c.record.dump();
  }
}

TEST(DpoeLidx, DifferenceModulo4096) {
  struct Case {
    const char* onu;
    const char* link;
    std::optional<int> lidx;
  };
  // The index is link minus ONU in the low 12 bits: 0x000 - 0xFFF = -4095, which is 1 modulo 4096.
  // Both spellings of an address are accepted, but a short or non-hexadecimal one gives no index.
  const Case cases[] = {
      {"00:11:22:33:40:00", "001122334002", 2},
      {"00:11:22:33:4f:ff", "001122334000", 1},  // past 0xFFF the digits wrap
      {"00:11:22:33:4f:fe", "001122334001", 3},
      {"00:11:22:33:40:00", "00:11:22:33:40:00", 0},
      {"00:11:22:33:40:00", "0011223340", std::nullopt},
      {"zz:11:22:33:40:00", "001122334002", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dpoe_lidx(c.onu, c.link), c.lidx) << c.onu << " " << c.link;
}

// Without an OLT there is no transport: the object is still usable for
// what needs none.
class DpoeOnuAlone : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture anew for each test, so changes to this ONU do not reach the next
  // test.
  std::shared_ptr<DpoeOnu> onu = DpoeOnu::create("00:11:22:33:40:00", std::make_shared<Options>());
};

TEST_F(DpoeOnuAlone, SecondaryLinks) {
  onu->max_bi_links = 3;
  struct Case {
    const char* mac;
    bool secondary;
  };
  // With three links allowed, offsets 1 to 3 from the ONU's address are secondary. Offset 0 is the
  // ONU's own address, 4 is one too far, and a different leading byte never matches.
  const Case cases[] = {{"00:11:22:33:40:01", true}, {"001122334003", true},  {"00:11:22:33:40:04", false},
                        {"00:11:22:33:40:00", false}, {"01:11:22:33:40:01", false}, {"garbage", false}};
  for (const auto& c : cases) EXPECT_EQ(onu->isLinkSecondary(c.mac), c.secondary) << c.mac;
}

TEST_F(DpoeOnuAlone, LinksAreKeptInLidxOrder) {
  auto mk = [&](std::uint32_t id, const char* mac) {
    return std::make_shared<DpoeLink>(id, nullptr, onu, nullptr, mac, std::nullopt, link_type::Data);
  };
  // The links have lidx 2, 0, 1 and 1. Links 3 and 4 share an address on purpose, to show that
  // ties keep the order of adding.
  auto a = mk(1, "001122334002"), b = mk(2, "001122334000"), c = mk(3, "001122334001"), d = mk(4, "001122334001");
  for (auto& l : {a, b, c, d}) EXPECT_TRUE(onu->addLink(l));
  // The same link object is refused a second time, although a different object with the same
  // address was accepted.
  EXPECT_FALSE(onu->addLink(c));
  std::vector<std::uint32_t> ids;
  for (auto& l : onu->getDpoeLinks()) ids.push_back(l->linkId);
  // Equal lidx: after the ones already listed.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 1}));
}

TEST_F(DpoeOnuAlone, DpoeVersionTable) {
  struct Case {
    std::variant<int, std::string> in;
    bool ok;
    std::optional<int> stored;
  };
  // Text is read as hexadecimal with or without 0x, while an int is taken as it is, so 34 equals
  // 0x22. The order of the cases matters: the bad inputs come last and must leave the 34 stored
  // before them.
  const Case cases[] = {{std::string("0x22"), true, 0x22}, {std::string("21"), true, 0x21}, {34, true, 34},
                        {std::string("zz"), false, 34},   {std::string(""), false, 34},   {std::string("0x"), false, 34}};
  for (const auto& c : cases) {
    LogCapture cap("WURO");
    EXPECT_EQ(onu->setDpoeVersion(c.in), c.ok);
    EXPECT_EQ(onu->getDpoeVersion(), c.stored);
    if (!c.ok) {
      EXPECT_TRUE(cap.has(Level::Error, "specified for DPoE Version"));
    }
  }
  LogCapture cap("WURO");
  EXPECT_TRUE(onu->setDpoeVersion(std::string("0x23")));
  EXPECT_TRUE(cap.has(Level::Warning, "Overwriting existing DPoE Version value: 34 with 35"));
}

TEST_F(DpoeOnuAlone, LastReturnCodeNames) {
  EXPECT_EQ(onu->getLastReturnCode(), 0x80);
  EXPECT_EQ(onu->getLastReturnCode(false), "No Error");
  onu->dev_rc = 0xA1;
  EXPECT_EQ(onu->getLastReturnCode(false), "Unsupported");
  // 0x42 has no name in the table, so its decimal form 66 is expected.
  onu->dev_rc = 0x42;
  EXPECT_EQ(onu->getLastReturnCode(false), "66");
  onu->dev_rc.reset();
  EXPECT_EQ(onu->getLastReturnCode(false), "Unknown");
  EXPECT_EQ(onu->getLastReturnCode(), nullptr);
}

TEST_F(DpoeOnuAlone, NoTransportWithoutAnOlt) {
  // One capture spans the whole test because the two messages come from different calls: the
  // failed creation logs the first, and adopt_device adds the second.
  LogCapture cap("WURO");
  EXPECT_EQ(onu->getOamTransport(), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "Unable to create OAM Message Transport"));
  EXPECT_FALSE(onu->adopt_device());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to acquire ONU OAM Transport"));
  EXPECT_FALSE(onu->reset(OnuResetArgs{true}));
  EXPECT_EQ(onu->getPonMode(), "EPON");
}

}  // namespace
}  // namespace wuro
