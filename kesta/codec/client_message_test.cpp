/*
 * Checks the client message codec against frames written out in hex. Upstream tests build a frame
 * with relay_frame or take the full identity frame, parse it, and compare the layers, the error
 * kind or the log record. The RelayData tests feed blocks straight to its parser, without Ethernet
 * or EAPOL. Downstream tests compare packed bytes, and the last one wraps a sent frame as the
 * relay would and parses it back.
 */
#include "kesta/codec/client_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace kesta {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using testkit::kesta::unhex;

constexpr const char* kClientLog = "ClientMessageTest";
constexpr int64_t kRxTime = 1'700'000'123'000'000'000;

// An EAP identity response "alice" from 02:00:00:00:00:01, wrapped by the
// relay: all seven items, override already upper case.
const std::string kIdentityFrame =
    "0180c2000003 020000000001 1738"
    "00000042"
    "0105414c494345"
    "02056e61732d31"
    "0306706f72742d37"
    "040101"
    "050d4f4c542d536572766963652030"
    "060133"
    "071130303a31313a32323a33333a34343a3535"
    "0100000a"
    "0207000a01616c696365";

// The Ethernet header with 0x1738, a block of the given items, then `eapol`.
std::vector<uint8_t> relay_frame(const std::string& items_hex, const std::string& eapol_hex,
                                 const std::string& ether_type = "1738") {
  auto items = unhex(items_hex);
  auto f = unhex("0180c2000003 020000000001" + ether_type);
  // The length field counts its own four bytes: kItems has 7 + 3 = 10 bytes, so the field reads
  // 14, high byte first.
  const size_t len = items.size() + 4;
  f.insert(f.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(len)});
  f.insert(f.end(), items.begin(), items.end());
  auto e = unhex(eapol_hex);
  f.insert(f.end(), e.begin(), e.end());
  return f;
}


class ClientMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps this logger's records from passing on to its parent loggers.
    common::logging::get_logger(kClientLog).set_propagate(false);
    log_.logger = &common::logging::get_logger(kClientLog);
    log_.prefix = "Session: 02:00:00:00:00:01: ";
  }
  CodecLog log_;
};

// Takes one frame that carries every relay item through all four layers, then packs it again, so
// that a field lost or reordered by either direction shows.
TEST_F(ClientMessageTest, RelayFrameDecodesEveryLayerAndPacksToTheSameBytes) {
  const auto frame = unhex(kIdentityFrame);
  auto m = ClientMessage::parse(frame, kRxTime, log_);
  ASSERT_TRUE(m.has_value()) << (m.is_error() ? m.error().message : "none");
  EXPECT_EQ(m->timestamp(), kRxTime);

  std::vector<std::string> kinds;
  for (const auto& l : m->layers()) kinds.emplace_back(l->kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"Ethernet", "RelayData", "Eapol", "EapIdentity"}));

  EXPECT_EQ(m->ethernet()->dst(), "01:80:c2:00:00:03");
  EXPECT_EQ(m->ethernet()->src(), "02:00:00:00:00:01");
  EXPECT_EQ(m->ethernet()->ether_type(), kEtherTypeRelayData);

  const auto rd = m->relay_data();
  // Four length bytes plus items of 7, 7, 8, 3, 15, 3 and 19 bytes, which is the 0x42 in the
  // frame.
  EXPECT_EQ(rd->length(), 66u);
  EXPECT_EQ(rd->fields(), (RelayDataFields{"ALICE", true, "nas-1", "port-7", "OLT-Service 0", "3", "00:11:22:33:44:55"}));

  EXPECT_EQ(m->eapol()->version(), 1);
  EXPECT_EQ(m->eapol()->packet_type(), 0);
  EXPECT_EQ(m->eapol()->data().size(), 10u);

  auto id = m->get_layer<EapIdentity>();
  ASSERT_NE(id, nullptr);
  // Compares pointers: eap() must hand out the same layer object that the typed lookup finds.
  EXPECT_EQ(m->eap(), id);
  EXPECT_EQ(id->code(), EapCode::RESPONSE);
  EXPECT_EQ(id->identifier(), 7);
  EXPECT_EQ(id->identity(), "alice");

  // Offsets in the frame: the RelayData block at 14, EAPOL behind the block.
  EXPECT_EQ(m->get_index("RelayData"), 14);
  // 14 + 66 = 80; the four bytes of EAPOL header then put the EAP packet at 84.
  EXPECT_EQ(m->get_index("Eapol"), 80);
  EXPECT_EQ(m->get_index("EapIdentity"), 84);
  EXPECT_EQ(m->pack(), frame);
}

// How an upstream frame ends: the layers it gives, nothing, or an error.
struct UpstreamCase {
  const char* name;
  std::vector<uint8_t> frame;
  // Selects the check: kLayers compares kinds, kError compares error, and kNone expects the
  // warning.
  enum { kLayers, kNone, kError } outcome;
  std::vector<std::string> kinds;  // for kLayers
  // Read only for kError; the default lets the other cases leave it out.
  ParseErrorKind error = ParseErrorKind::truncated;
};

const std::string kItems = "0105414c494345 040101";  // override "ALICE", def-NAS-id 1

// One table covers the three outcomes of a parse. It also fixes who logs: the parser writes a
// record when it gives nothing, but stays silent on an error, which the caller is to log.
TEST_F(ClientMessageTest, UpstreamFrameOutcomes) {
  std::vector<uint8_t> short17 = unhex(kIdentityFrame);
  // Leaves three of the block's four length bytes behind the 14-byte Ethernet header.
  short17.resize(17);
  // The second hex text is the EAPOL frame: version, type, two length bytes, body. In 01000008
  // 020100080410aabb the body is an 8-byte EAP response of type 4 whose value claims 0x10 = 16
  // bytes where two follow, hence bad_value. In the padding case the length of 4 ends the body
  // before the six zero bytes, so EapSuccess still decodes.
  const std::vector<UpstreamCase> cases = {
      {"EAPOL EtherType", relay_frame(kItems, "01000000", "888e"), UpstreamCase::kNone, {}},
      {"shorter than Ethernet", unhex("0180c2000003020000000001"), UpstreamCase::kNone, {}},
      {"17 bytes: no block length", short17, UpstreamCase::kError, {}, ParseErrorKind::truncated},
      {"block without override", relay_frame("040101", "01010000"), UpstreamCase::kError, {}, ParseErrorKind::bad_value},
      {"block length 4", relay_frame("", "01010000"), UpstreamCase::kError, {}, ParseErrorKind::bad_value},
      {"no EAPOL header", relay_frame(kItems, "0101"), UpstreamCase::kError, {}, ParseErrorKind::truncated},
      {"EAPOL-Start", relay_frame(kItems, "01010000"), UpstreamCase::kLayers, {"Ethernet", "RelayData", "Eapol"}},
      {"EAPOL-Logoff", relay_frame(kItems, "01020000"), UpstreamCase::kLayers, {"Ethernet", "RelayData", "Eapol"}},
      {"EAP code 5", relay_frame(kItems, "01000004 05010004"), UpstreamCase::kLayers,
       {"Ethernet", "RelayData", "Eapol"}},
      {"EAP type 26", relay_frame(kItems, "01000006 020100061a00"), UpstreamCase::kError, {},
       ParseErrorKind::unknown_type},
      {"identity not UTF-8", relay_frame(kItems, "01000007 0201000701c328"), UpstreamCase::kError, {},
       ParseErrorKind::bad_value},
      {"EAP body cut by the frame", relay_frame(kItems, "01000010 0201001001616c"), UpstreamCase::kError, {},
       ParseErrorKind::truncated},
      {"TLS without flags", relay_frame(kItems, "01000005 020100050d"), UpstreamCase::kError, {},
       ParseErrorKind::bad_value},
      {"TLS flags only", relay_frame(kItems, "01000006 020100060d20"), UpstreamCase::kLayers,
       {"Ethernet", "RelayData", "Eapol", "EapTLS"}},
      {"MD5 value longer than the data", relay_frame(kItems, "01000008 020100080410aabb"), UpstreamCase::kError, {},
       ParseErrorKind::bad_value},
      {"Legacy-Nak", relay_frame(kItems, "01000007 02010007030415"), UpstreamCase::kLayers,
       {"Ethernet", "RelayData", "Eapol", "EapLegacyNak"}},
      {"padding behind EAP", relay_frame(kItems, "01000004 03050004 000000000000"), UpstreamCase::kLayers,
       {"Ethernet", "RelayData", "Eapol", "EapSuccess"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the counts below cover this parse alone.
    LogCapture cap(kClientLog);
    auto m = ClientMessage::parse(c.frame, kRxTime, log_);
    switch (c.outcome) {
      case UpstreamCase::kNone:
        EXPECT_TRUE(m.is_none());
        // The exact text includes the prefix set in SetUp, which shows that the record went
        // through the log passed to parse.
        EXPECT_EQ(cap.count_exact(Level::Warning, "Session: 02:00:00:00:00:01: Unsupported ethertype"), 1u);
        break;
      case UpstreamCase::kError:
        ASSERT_TRUE(m.is_error());
        EXPECT_EQ(m.error().kind, c.error) << m.error().message;
        EXPECT_TRUE(cap.lines().empty()) << "the session logs a failed parse";
        break;
      case UpstreamCase::kLayers: {
        ASSERT_TRUE(m.has_value()) << (m.is_error() ? m.error().message : "none");
        std::vector<std::string> kinds;
        for (const auto& l : m->layers()) kinds.emplace_back(l->kind());
        EXPECT_EQ(kinds, c.kinds);
        break;
      }
    }
  }
}

// The body ends at whichever comes first, the EAPOL length or the end of the frame.
TEST_F(ClientMessageTest, EapolBodyStopsAtItsLengthOrAtTheFrameEnd) {
  // Identity "al" with two bytes of Ethernet padding behind it.
  auto m = ClientMessage::parse(relay_frame(kItems, "01000007 02090007 01616c 0000"), kRxTime, log_);
  ASSERT_TRUE(m.has_value());
  // The body is 02090007 01616c; the two padding bytes are left out.
  EXPECT_EQ(m->eapol()->data().size(), 7u);
  EXPECT_EQ(m->get_layer<EapIdentity>()->identity(), "al");
  // An EAPOL length beyond the frame takes what is there: an EAPOL-Start
  // claiming a body of 4 that the frame does not carry.
  auto s = ClientMessage::parse(relay_frame(kItems, "01010004 00"), kRxTime, log_);
  ASSERT_TRUE(s.has_value());
  // The length field says 4, yet the single byte present is the whole body and the parse succeeds.
  EXPECT_EQ(s->eapol()->data(), Bytes{0});
}

// Items in hex without the block length, which the test adds, and the fields they must give.
struct RelayItemsCase {
  const char* name;
  std::string items;
  RelayDataFields want;
};

TEST(RelayDataParse, ItemRules) {
  // Each item is a type byte, a length byte and the value. In 020161 0101 78 020162 type 2 comes
  // twice, first as "a" and then as "b", and the later one is kept. In 010178 02 the final byte is
  // a type with no length behind it, and it is passed over without an error.
  const std::vector<RelayItemsCase> cases = {
      {"override upper-cased", "0105616c696365", {"ALICE", false, "", "", "", "", ""}},
      {"DEF_NAS_ID 0x00", "0101780401 00", {"X", false, "", "", "", "", ""}},
      {"DEF_NAS_ID 0x01", "0101780401 01", {"X", true, "", "", "", "", ""}},
      {"DEF_NAS_ID empty", "0101780400", {"X", false, "", "", "", "", ""}},
      {"DEF_NAS_ID 0x0100", "0101780402 0100", {"X", true, "", "", "", "", ""}},
      {"repeated type replaces", "020161 0101 78 020162", {"X", false, "b", "", "", "", ""}},
      {"unknown types skipped", "0903ffffff 010178 0800", {"X", false, "", "", "", "", ""}},
      {"odd byte at the end ignored", "010178 02", {"X", false, "", "", "", "", ""}},
      {"zendrik's order", "010178 020161 030162 040101 050163 060164 070165", {"X", true, "a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = unhex(c.items);
    // Only the lowest length byte is filled in, so a case can hold at most 251 bytes of items.
    Bytes block{0, 0, 0, static_cast<uint8_t>(items.size() + 4)};
    block.insert(block.end(), items.begin(), items.end());
    block.push_back(0xee);  // the EAPOL frame behind the block is not the block's
    auto rd = RelayData::parse(block);
    ASSERT_TRUE(rd.has_value()) << (rd.is_error() ? rd.error().message : "none");
    EXPECT_EQ(rd.value()->fields(), c.want);
    EXPECT_EQ(rd.value()->length(), items.size() + 4);
    // The block packs to the bytes received, not to a rebuilt form: lower-case overrides, skipped
    // types, repeated items and the odd last byte all come back. The end() - 1 drops the 0xee
    // added above.
    EXPECT_EQ(rd.value()->pack(), Bytes(block.begin(), block.end() - 1));
  }
}

TEST(RelayDataParse, BlockFailures) {
  // Each block breaks one rule. 00000009 010178 claims nine bytes and has seven; 00000007 010578
  // fits its length, but its item claims five bytes where one is left; 00000004 is only the length
  // field, so the required override is absent.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"three bytes", "000000"},
      {"length 3", "00000003 0000"},
      {"length beyond the bytes", "00000009 010178"},
      {"item beyond the block", "00000007 010578"},
      {"NAS id not UTF-8", "0000000a 010178 0201ff"},
      {"length 4: no override", "00000004"},
  };
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RelayData::parse(unhex(hex)).is_error());
  }
}

// Built from fields instead of bytes, a block writes all seven items, the empty one too, and must
// parse back to equal fields.
TEST(RelayDataBuild, SevenItemsInOrder) {
  RelayData rd(RelayDataFields{"default", true, "nas", "", "OLT-Service 1", "7", "00:11:22:33:44:55"});
  EXPECT_EQ(rd.uname_override(), "DEFAULT");
  // 18 is the four length bytes plus seven two-byte item headers. The value sizes follow in wire
  // order, with the flag's single byte fourth, for 60 bytes in all.
  EXPECT_EQ(rd.length(), 18u + 7 + 3 + 0 + 1 + 13 + 1 + 17);
  auto again = RelayData::parse(rd.pack());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value()->fields(), rd.fields());
  EXPECT_EQ(again.value()->pack(), rd.pack());
}

// Covers the smallest packets: a success that is only an EAP header, and an identity request with
// no text.
TEST(ClientMessageEncapsulate, SuccessIsTwentyTwoBytesUnpadded) {
  const auto src = MacAddress::from_string("aa:bb:cc:00:00:01").value();
  const auto dst = MacAddress::from_string("02:00:00:00:00:01").value();
  auto m = ClientMessage::encapsulate_eap(src, dst, std::make_shared<const EapSuccess>(0x2a));
  EXPECT_EQ(m.pack(), unhex("020000000001 aabbcc000001 888e 01000004 032a0004"));
  // 14 bytes of Ethernet plus 4 of EAPOL.
  EXPECT_EQ(m.get_index("EapSuccess"), 18);
  EXPECT_EQ(m.relay_data(), nullptr);

  auto r = ClientMessage::encapsulate_eap(src, dst, std::make_shared<const EapIdentity>(EapCode::REQUEST, 9, ""));
  // The empty identity still has its type byte, so the EAP and EAPOL lengths both read 5.
  EXPECT_EQ(r.pack(), unhex("020000000001 aabbcc000001 888e 01000005 0109000501"));
}

TEST(ClientMessageEncapsulate, SentFrameParsesBackAfterTheRelayWrapsIt) {
  const auto src = MacAddress::from_string("aa:bb:cc:00:00:01").value();
  const auto dst = MacAddress::from_string("02:00:00:00:00:01").value();
  // A 16-byte challenge with three bytes behind it, so the parse must find where the value ends
  // and the extra data begins.
  auto eap = std::make_shared<const EapMd5Challenge>(EapCode::REQUEST, 3, unhex("00112233445566778899aabbccddeeff"),
                                                     Bytes{'k', 'e', 's'});
  const Bytes sent = ClientMessage::encapsulate_eap(src, dst, eap).pack();
  // The relay would put a block between the Ethernet header and EAPOL.
  Bytes wrapped(sent.begin(), sent.begin() + 12);
  RelayDataFields fields;
  // An override is required; the parser refuses a block without one.
  fields.uname_override = "x";
  const Bytes rest = RelayData(fields).pack();
  // Takes the place of the EtherType 0x888E, which the copy of the first 12 bytes left out and the
  // copy from offset 14 skips.
  wrapped.insert(wrapped.end(), {0x17, 0x38});
  wrapped.insert(wrapped.end(), rest.begin(), rest.end());
  wrapped.insert(wrapped.end(), sent.begin() + 14, sent.end());
  auto m = ClientMessage::parse(wrapped, kRxTime);
  ASSERT_TRUE(m.has_value());
  auto md5 = m->get_layer<EapMd5Challenge>();
  ASSERT_NE(md5, nullptr);
  EXPECT_EQ(md5->challenge(), eap->challenge());
  EXPECT_EQ(md5->extra_data(), eap->extra_data());
  EXPECT_EQ(md5->pack(), eap->pack());
}

}  // namespace
}  // namespace kesta
