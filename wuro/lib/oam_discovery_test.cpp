/*
 * Pins the Information TLV codec to exact bytes and checks what discovery does before a frame is
 * exchanged. Two hand-written hex strings are the reference: the first must come out of the
 * encoder, the second must go through the decoder and back. The skip and error cases then feed
 * damaged TLVs and read the messages through a LogCapture on the "WURO" log, so the wording of
 * those messages is part of what is tested. The version gate, the state tables and discovery
 * without sniffers need no frames.
 */
#include "wuro/lib/oam_discovery.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/hex_testing.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/utils.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;

using hex_testing::hex;

// The body of the first Information PDU of a discovery, from the flags on:
// local_evaluating only, code 0, Local Information with the maker OUI and
// vendor-specific information 0, the maker TLV for PAXU 1.1.0, then 0x00.
const char* kInitiateBody =
    "00 08 00"
    " 01 10 01 00 00 00 1B 04 B0 2A EA 15 00 00 00 00"
    " FE 08 2A EA 15 01 01 00"
    " 00";

// An OLT's first answer, as a whole frame: both sides evaluating, its own
// Local Information (vendor-specific 0xCAFE), ours echoed, PAXU 1.1.0. The
// same bytes pin the emulator's answer.
const char* kOltAnswer =
    "02 00 00 00 00 AA 02 00 00 00 01 01 A8 C8 03"
    " 00 28 00"
    " 01 10 01 00 00 00 1B 04 B0 2A EA 15 00 00 CA FE"
    " 02 10 01 00 00 00 1B 04 B0 2A EA 15 00 00 00 00"
    " FE 08 2A EA 15 01 01 00"
    " 00 00 00 00";

// The decoded form of the 14-byte value in the strings above: oam_cfg 27 is 0x1B and oam_pdu_cfg
// 1200 is 0x04B0. Entry order matters too, because two ordered_json objects are equal only when
// their keys come in the same order.
ordered_json info(unsigned vsi) {
  return {{"oam_version", 1u},   {"revision", 0u},  {"oam_dte_states", 0u}, {"oam_cfg", 27u},
          {"oam_pdu_cfg", 1200u}, {"oui", "2a:ea:15"}, {"vendor_specific_info", vsi}};
}

TEST(InfoTlvs, InitiatingPduMatchesItsLayout) {
  // The stable bits must be given as 0 because both default to 1. With local_evaluating alone the
  // word is 0x0008, the first two bytes of kInitiateBody.
  const ordered_json flags = {{"remote_stable", 0}, {"remote_evaluating", 0}, {"local_stable", 0}, {"local_evaluating", 1}};
  // The table is partial on purpose of coverage: the missing fields must come out as their
  // defaults, such as 1B for oam_cfg and 00 for the patch version. The upper-case OUI must encode
  // to the same three bytes as the lower-case one.
  const ordered_json tlvs = {
      {"Local Information", {{"oui", "2A:EA:15"}, {"vendor_specific_info", 0}}},
      {"Organization Specific Information",
       {{"oui", "2a:ea:15"}, {"orvik_oam_major_version", 1}, {"orvik_oam_minor_version", 1}}}};
  EXPECT_EQ(ByteToHex(build_info_pdu_body(flags, tlvs)), ByteToHex(hex(kInitiateBody)));
}

TEST(InfoTlvs, OltAnswerDecodesAndReencodes) {
  const Bytes frame = hex(kOltAnswer);
  // The header and subtype fill bytes 0 to 14, so the flags 00 28 are bytes 15-16: 0x20 for
  // remote_evaluating plus 0x08 for local_evaluating. Byte 17 is the code.
  auto [flags, tlvs] = get_flags_and_info_tlvs(frame);
  EXPECT_EQ(flags["local_evaluating"], 1u);
  EXPECT_EQ(flags["remote_evaluating"], 1u);
  EXPECT_EQ(flags["local_stable"], 0u);
  EXPECT_EQ(flags["remote_stable"], 0u);
  const ordered_json expected = {{"Local Information", info(0xCAFE)},
                                 {"Remote Information", info(0)},
                                 {"Organization Specific Information",
                                  {{"oui", "2a:ea:15"},
                                   {"orvik_oam_major_version", 1u},
                                   {"orvik_oam_minor_version", 1u},
                                   {"orvik_oam_patch_version", 0u}}}};
  EXPECT_EQ(tlvs, expected);
  // A TLV length counts its own type and length bytes, so the three TLVs take 16 + 16 + 8 = 40
  // bytes from offset 18. The zeros after them stay out, since build_info_tlvs adds no terminator;
  // build_info_pdu_body does.
  const Bytes tlv_bytes(frame.begin() + 18, frame.begin() + 18 + 16 + 16 + 8);
  EXPECT_EQ(build_info_tlvs(tlvs), tlv_bytes);
  auto empty = get_flags_and_info_tlvs({});
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());
}

TEST(InfoTlvs, SkipRulesAndTheirMessages) {
  struct Case {
    const char* what;
    const char* bytes;
    // Keys expected from the case's own bytes; the loop appends "Local Information" for the TLV
    // that follows them.
    std::vector<std::string> keys;
    const char* message;  // nullptr: nothing logged at ERROR or WARNING
  };
  const char* local = "01 10 01 00 00 00 1B 04 B0 2A EA 15 00 00 00 01";
  // Each skipped TLV is passed over by its claimed length: 09 06 covers six bytes, so decoding
  // resumes right after DD. The zeros show that type 0 does not end the scan, as the TLV behind
  // them must still be found.
  const std::vector<Case> cases = {
      {"type 9 skipped whole", "09 06 AA BB CC DD", {}, "Unknown INFO TLV 9 in OAM INFO PDU"},
      {"local of the wrong length", "01 0A 00 00 00 00 00 00 00 00", {}, "INFO TLV Local Information has unexpected length 10 - expected length 16"},
      {"DPoE TLV", "FE 07 00 10 00 00 23", {"Organization Specific Information"}, nullptr},
      {"maker TLV of the wrong length", "FE 07 2A EA 15 01 01", {}, "INFO TLV Organization Specific Information has unexpected length 7 - expected length 8"},
      {"unknown OUI", "FE 08 00 00 0C 01 01 00", {}, "Organization Specific INFO TLV for OUI : 00:00:0c is not supported"},
      {"padding zeros", "00 00 00 00", {}, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's messages out of the next one's count.
    LogCapture log("WURO");
    // The Local Information after the case must still decode.
    std::string bytes = std::string(c.bytes) + " " + local;
    const ordered_json d = get_info_tlvs(hex(bytes.c_str()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    std::vector<std::string> want = c.keys;
    want.push_back("Local Information");
    EXPECT_EQ(keys, want) << c.what;
    EXPECT_EQ(d["Local Information"]["vendor_specific_info"], 1u) << c.what;
    if (c.message) {
      // The level may be either one, but the message must appear exactly once.
      EXPECT_EQ(log.count(Level::Error, c.message) + log.count(Level::Warning, c.message), 1u) << c.what;
    } else {
      EXPECT_EQ(log.lines().size(), 0u) << c.what;
    }
  }
}

TEST(InfoTlvs, LengthsThatRunPastTheEndConsumeOnlyTheHeader) {
  {
    LogCapture log("WURO");
    // The TLV claims 8 bytes and only 4 are there, so even its OUI is incomplete.
    EXPECT_TRUE(get_info_tlvs(hex("FE 08 2A EA")).empty());
    EXPECT_TRUE(log.has(Level::Error, "Malformed Organization Specific INFO TLV encountered"));
  }
  // A Local Information TLV cut short, followed by nothing: no decode, no read past.
  const Bytes cut = hex("01 10 01 00 00 00 1B 04 B0 2A EA 15");
  // Only 12 of the claimed 16 bytes are present. The value bytes left over must not turn into an
  // entry of their own either.
  EXPECT_TRUE(get_info_tlvs(cut).empty());
  // Every truncation of a real answer decodes only TLVs that are whole.
  const Bytes frame = hex(kOltAnswer);
  const ordered_json full = get_flags_and_info_tlvs(frame).second;
  // Runs from the empty frame to the full one. At n = 34 (18 + 16) the Local Information is just
  // complete, at 50 the Remote Information and at 58 the maker TLV; sizes below 18 cut into the
  // header, flags or code.
  for (size_t n = 0; n <= frame.size(); ++n) {
    const ordered_json d = get_flags_and_info_tlvs(ByteView(frame).first(n)).second;
    for (const auto& [k, v] : d.items()) EXPECT_EQ(v, full[k]) << n << " " << k;
  }
}

TEST(InfoTlvs, BuildErrors) {
  LogCapture log("WURO");
  // An empty table is logged as an error but does not throw.
  EXPECT_TRUE(build_info_tlvs(ordered_json::object()).empty());
  EXPECT_TRUE(log.has(Level::Error, "Required argument is missing from build_info_tlvs()"));
  // An OUI without a layout still yields a TLV header, whose length 2 counts just the header
  // itself. A malformed OUI, as in the last check, throws instead.
  EXPECT_EQ(build_info_tlvs({{"Organization Specific Information", {{"oui", "00:00:0c"}}}}), hex("FE 02"));
  EXPECT_TRUE(log.has(Level::Error, "Organization Specific INFO TLV for OUI : 00:00:0c is not supported"));
  EXPECT_THROW(build_info_tlvs({{"Local Information", {{"oui", "2a:ea"}}}}), EncodeError);
}

TEST(PaxuVersionGate, AcceptsAsWritten) {
  struct Case {
    PaxuVersion v;
    bool ok;
  };
  // Patch plays no part: 0.1.5 passes like 0.1.x in general. Major 0 accepts minor 1 alone, so
  // 0.2.0 fails, while 2.1.0 passes because both numbers are at least 1.
  for (const auto& c : std::vector<Case>{{{1, 1, 0}, true},
                                         {{0, 1, 5}, true},
                                         {{2, 1, 0}, true},
                                         {{1, 0, 0}, false},
                                         {{2, 0, 3}, false},
                                         {{0, 2, 0}, false},
                                         {{0, 0, 1}, false}})
    EXPECT_EQ(paxu_version_supported(c.v), c.ok) << c.v.major << "." << c.v.minor << "." << c.v.patch;
  EXPECT_TRUE(paxu_version_supported(WURO_PAXU_VERSION));
}

TEST(OamDiscovery, StatesBothWays) {
  EXPECT_EQ(OamDiscStates.at("SEND_ANY"), 181);
  // Reverse lookup goes by code, not by position: 180 is the fifth entry.
  EXPECT_EQ(OamDiscStateEnum.at(uint8_t{180}), "SEND_LOCAL_REMOTE_OK");
  EXPECT_EQ(OamDiscStateEnum.at(uint8_t{3}), "SEND_LOCAL_REMOTE");
}

TEST(OamDiscovery, WithoutSniffersFindsNothing) {
  LogCapture log("WURO");
  MgmtInterface mgmt("nosuchif0", "02:00:00:00:00:aa");
  // A null sniffer registry gives an empty list rather than an exception, with an error for the
  // cause and the usual closing message naming the interface.
  EXPECT_TRUE(discoverOltsViaOam(mgmt, "02:00:00:00:01:01", std::chrono::seconds(10), false, nullptr).empty());
  EXPECT_TRUE(log.has(Level::Error, "No sniffer specified for OLT INFO Discovery"));
  EXPECT_TRUE(log.has(Level::Info, "No OLTs found on Interface nosuchif0"));
}

}  // namespace
}  // namespace wuro
