// The authenticator stand-in's frames, pinned by the documented examples:
// the RelayData block with every text empty (total length 19), the 22-byte
// EAP-Success frame, and the EAP-MD5 exchange of RFC 3748.

#include <gtest/gtest.h>

#include "testing/peers/relay_data_stub.h"

namespace testkit::peers {
namespace {

StubBytes hex_bytes(std::string_view text) {
  StubBytes b;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return b;
}

constexpr const char* kStubOwn = "02:00:00:00:0e:0a";
constexpr const char* kStubCpe = "00:aa:bb:cc:dd:ee";

// An upstream frame to the PAE group address from the CPE, all text items empty.
StubBytes upstream(std::string_view eapol) {
  return hex_bytes(std::string("0180c2000003 00aabbccddee 1738 00000013 0100 0200 0300 040101 0500 0600 0700 ") +
                   std::string(eapol));
}

TEST(RelayDataStubFrames, ReadsTheSevenItemsAndTheEapolFrameBehindThem) {
  auto r = parse_relay_data_frame(upstream("02010000"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block_length, 19u);
  ASSERT_EQ(r->items.size(), 7u);
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(r->items[i].first, i + 1);
  EXPECT_EQ(r->item(4), std::string(1, '\x01'));
  EXPECT_EQ(r->src, kStubCpe);
  EXPECT_EQ(r->eapol, hex_bytes("02010000"));
  // Tagged, another EtherType, or a block longer than the frame: not a RelayData frame.
  EXPECT_FALSE(parse_relay_data_frame(hex_bytes("0180c2000003 00aabbccddee 8100 0064 1738 00000004 02010000")));
  EXPECT_FALSE(parse_relay_data_frame(hex_bytes("0180c2000003 00aabbccddee 888e 02010000")));
  EXPECT_FALSE(parse_relay_data_frame(hex_bytes("0180c2000003 00aabbccddee 1738 00000040 0100")));
}

TEST(RelayDataStubFrames, AnswersAnEapMd5ExchangeAsScripted) {
  RelayDataScript script;
  script.outcomes = {StubOutcome::Failure};
  RelayDataResponder auth(kStubOwn, script);
  struct Step {
    const char* up;    // EAPOL behind the block
    const char* down;  // the whole answer
  };
  const Step steps[] = {
      {"02010000", "00aabbccddee 02000000 0e0a 888e 01000005 0101000501"},
      {"0200000a 0201000a 01616c696365", "00aabbccddee 02000000 0e0a 888e 01000016 01020016 0410 1032547698badcfe0102030405060708"},
      // MD5(02 "alice-pw" challenge)
      {"02000016 02020016 0410 c99efa026ac02ad3367f0b23158eabf6", "00aabbccddee 02000000 0e0a 888e 01000004 04020004"},
      {"02010000", "00aabbccddee 02000000 0e0a 888e 01000005 0103000501"},
      {"0200000a 0203000a 01616c696365", "00aabbccddee 02000000 0e0a 888e 01000016 01040016 0410 1032547698badcfe0102030405060708"},
      {"02000016 02040016 0410 " "c99efa026ac02ad3367f0b23158eabf6", ""},  // identifier 4: that digest is wrong
  };
  for (const Step& s : steps) {
    auto out = auth.answer(upstream(s.up));
    if (std::string_view(s.down).empty()) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], hex_bytes("00aabbccddee 02000000 0e0a 888e 01000004 04040004")) << "a wrong digest fails";
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << s.up;
    EXPECT_EQ(out[0], hex_bytes(s.down)) << s.up;
  }
  EXPECT_EQ(auth.sent_outcomes(), (std::vector<StubOutcome>{StubOutcome::Failure, StubOutcome::Failure}));
  EXPECT_EQ(eapol_eap_frame(kStubCpe, kStubOwn, eap_success(2)).size(), 22u);

  // With the right digest for identifier 4 and the script used up: Success.
  const StubBytes good = eap_md5_value(4, "alice-pw", script.challenge);
  StubBytes up = hex_bytes("02000016 02040016 0410");
  up.insert(up.end(), good.begin(), good.end());
  StubBytes frame = upstream("");
  frame.insert(frame.end(), up.begin(), up.end());
  auto out = auth.answer(frame);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], hex_bytes("00aabbccddee 02000000 0e0a 888e 01000004 03040004"));
}

}  // namespace
}  // namespace testkit::peers
