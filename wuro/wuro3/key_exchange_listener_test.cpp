#include "wuro/wuro3/key_exchange_listener.h"

#include <gtest/gtest.h>

#include "wuro/lib/frame_dump.h"

namespace wuro {
namespace {

// A Key Exchange PDU laid out by hand: to `dst`, from a link, index 1,
// length 16, the key 0x10..0x1F.
Bytes key_pdu(const Bytes& dst) {
  Bytes f = dst;
  for (std::uint8_t b : {0x02, 0x00, 0x00, 0x00, 0x5a, 0x01}) f.push_back(b);
  for (std::uint8_t b : {0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x08, 0x01, 0x10}) f.push_back(b);
  for (std::uint8_t b = 0x10; b < 0x20; ++b) f.push_back(b);
  f.resize(60, 0);
  return f;
}

const Bytes kKxOwnMac{0x02, 0x00, 0x00, 0x00, 0xab, 0xcd};

TEST(KeyExchangeSniffer, FilterComesFromTheCanonicalInterfaceMac) {
  Key_Exchange_Sniffer_Thread s(std::make_shared<const MgmtInterface>("veth0", "02:00:00:00:AB:CD"));
  EXPECT_EQ(s.filter_text(),
            "ether dst 02:00:00:00:ab:cd && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && "
            "ether[18:4] == 1048584");
  // Text that is no MAC never reaches the filter.
  Key_Exchange_Sniffer_Thread bad(std::make_shared<const MgmtInterface>("veth0", "x || ether"));
  EXPECT_EQ(bad.filter_text().rfind("ether dst 00:00:00:00:00:00 && ", 0), 0u);
}

// The software checks repeat the kernel filter; with the kernel filter only
// runts are dropped. Length is the listener's to judge, in both cases.
TEST(KeyExchangeSniffer, SoftwareChecksRepeatTheKernelFilter) {
  Key_Exchange_Sniffer_Thread s(std::make_shared<const MgmtInterface>("veth0", "02:00:00:00:ab:cd"));
  const Bytes good = key_pdu(kKxOwnMac);
  struct Case {
    const char* name;
    Bytes frame;
    bool kept;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes f = good;
    f[at] = v;
    return f;
  };
  const Case cases[] = {
      {"a Key Exchange PDU", good, true},
      {"cut to 30 bytes", Bytes(good.begin(), good.begin() + 30), true},
      {"to another station", with(5, 0xce), false},
      {"another EtherType", with(13, 0xC9), false},
      {"another subtype", with(14, 12), false},
      {"Information, not organisation specific", with(17, 0x00), false},
      {"another OUI", with(18, 0x2A), false},
      {"another DPoE opcode", with(21, 0x01), false},
      {"cut before the opcode", Bytes(good.begin(), good.begin() + 21), false},
  };
  s.use_software_filter(true);
  for (const auto& c : cases) EXPECT_EQ(!s._filter_frame(c.frame), c.kept) << c.name;
  s.use_software_filter(false);
  for (const auto& c : cases) EXPECT_FALSE(s._filter_frame(c.frame)) << c.name;
  EXPECT_TRUE(s._filter_frame(Bytes(13, 0)));
}

TEST(KeyExchangeSniffer, DumpsBlankTheKey) {
  // Registered by the sniffer's construction.
  Key_Exchange_Sniffer_Thread s(std::make_shared<const MgmtInterface>("veth0", "02:00:00:00:ab:cd"));
  const Bytes f = key_pdu(kKxOwnMac);
  const Bytes shown = masked_for_dump(f);
  ASSERT_EQ(shown.size(), f.size());
  EXPECT_EQ(Bytes(shown.begin(), shown.begin() + 24), Bytes(f.begin(), f.begin() + 24));
  EXPECT_EQ(Bytes(shown.begin() + 24, shown.begin() + 40), Bytes(16, 0));
  // Another OAM PDU keeps its bytes.
  Bytes other = f;
  other[17] = 0x00;
  EXPECT_EQ(masked_for_dump(other), other);
}

}  // namespace
}  // namespace wuro
