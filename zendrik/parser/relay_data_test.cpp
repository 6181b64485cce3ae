/*
 * Checks the RelayData block byte by byte, alone and inside whole frames. Each test builds its
 * values by hand and compares them with golden hex, so a change in item order or length arithmetic
 * shows up as a byte difference. The later tests run the same block through Packet::build() and
 * reauth_frame(), which must agree with write() on the layout and must refuse what does not fit.
 */
#include "zendrik/parser/relay_data.h"

#include <gtest/gtest.h>

#include "zendrik/parser/packet.h"
#include "zendrik/parser/packet_test_frames.h"

namespace zendrik {
namespace {

using golden::hex;

// The length counts its own four bytes: 4 + 7 × 2 bytes of type and length + 1 flag byte = 19, or
// 0x13. The flag item is the only one that never has an empty value.
TEST(RelayData, AllEmptyIsNineteenBytes) {
  const RelayData r("", std::nullopt, "", "", "", "", "");
  Bytes out;
  ASSERT_TRUE(r.write(out));
  EXPECT_EQ(r.length(), 19u);
  EXPECT_EQ(out, hex("00000013 0100 0200 0300 040101 0500 0600 0700"));
}

TEST(RelayData, ItemsInOrder) {
  const RelayData r("default", false, "nas", "p1", "OLT-Service 0", "onu7", "e8:b4:70:00:00:01");
  EXPECT_EQ(r.uname_override(), "DEFAULT");
  Bytes out;
  ASSERT_TRUE(r.write(out));
  const Bytes expected =
      hex("00000041"                                   // 18 + 7 + 3 + 2 + 1 + 13 + 4 + 17
          "0107 44454641554c54"                        // DEFAULT
          "0203 6e6173"                                // nas
          "0302 7031"                                  // p1
          "040100"                                     // flag false
          "050d 4f4c542d5365727669636520 30"           // OLT-Service 0
          "0604 6f6e7537"                              // onu7
          "0711 65383a62343a37303a30303a30303a3031");  // the MAC as 17 bytes of text
  EXPECT_EQ(out, expected);
  // An explicit true is sent as the same 1 that stands for a missing setting.
  EXPECT_EQ(RelayData("", true, "", "", "", "", "").default_nas_id(), 1);
}

TEST(RelayData, ValueOverOneLengthByteIsRefusedNotCut) {
  const RelayData r("", std::nullopt, std::string(256, 'n'), "", "", "", "");
  // The byte already in the buffer shows that a refusal leaves earlier output alone.
  Bytes out{0xAA};
  EXPECT_FALSE(r.write(out));
  EXPECT_EQ(out, Bytes{0xAA});
  // 255 is the largest value one length byte can hold.
  EXPECT_TRUE(RelayData("", std::nullopt, std::string(255, 'n'), "", "", "", "").fits());
  // The frame holding it is not built either.
  Packet p;
  p.add_layer(Ethernet{"01:80:c2:00:00:03", "00:aa:bb:cc:dd:ee", kEtherTypeRelayData, {}});
  p.add_layer(r);
  p.add_layer(Eapol{2, 1, 0, {}});
  EXPECT_FALSE(p.build().ok());
}

TEST(RelayData, FrameAroundEapol) {
  Packet p;
  p.add_layer(Ethernet{"01:80:c2:00:00:03", "00:aa:bb:cc:dd:ee", kEtherTypeRelayData, {}});
  p.add_layer(RelayData("", std::nullopt, "", "", "", "", ""));
  p.add_layer(Eapol{2, 1, 0, {}});
  const Built b = p.build();
  ASSERT_TRUE(b.ok());
  // The shortest frame: 14 + 19 + 4 = 37 bytes, not padded.
  EXPECT_EQ(b.bytes, hex("0180c2000003 00aabbccddee 1738 00000013 0100 0200 0300 040101 0500 0600 0700 02010000"));
}

// The one-byte ONU ID raises the length from 19 to 20, 0x14. The block lands after the 14 header
// bytes, and the last six stored bytes follow unchanged.
TEST(RelayData, ReauthenticationSplicesTheBlockIntoTheStoredStart) {
  const Bytes stored = hex("0180c2000003 00aabbccddee 1738 0201 0000 0000");
  const RelayData r("", std::nullopt, "", "", "", "o", "");
  auto f = reauth_frame(stored, r);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, hex("0180c2000003 00aabbccddee 1738 00000014 0100 0200 0300 040101 0500 06016f 0700 0201 0000 0000"));
  // Thirteen bytes is one short of an Ethernet header, so there is no place to splice.
  EXPECT_FALSE(reauth_frame(ByteView(stored).first(13), r).has_value());
}

}  // namespace
}  // namespace zendrik
