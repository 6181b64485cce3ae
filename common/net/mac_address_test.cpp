#include "common/net/mac_address.h"

#include <gtest/gtest.h>

namespace common::net {
namespace {

TEST(MacAddress, TextIsCheckedAndCanonical) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"AA:Bb:0C:dd:EE:01", "aa:bb:0c:dd:ee:01"},
      {"00:00:00:00:00:00", "00:00:00:00:00:00"},
      {"", nullptr},
      {"aa:bb:cc:dd:ee", nullptr},
      {"aa:bb:cc:dd:ee:ff:", nullptr},
      {"aa-bb-cc-dd-ee-ff", nullptr},
      {"aabb.ccdd.eeff", nullptr},
      {"aa:bb:cc:dd:ee:fg", nullptr},
      {"a:bb:cc:dd:ee:fff", nullptr},
      {" aa:bb:cc:dd:ee:f", nullptr},
      {"aa:bb:cc:dd:ee:ff; drop", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_mac_text(c.text), c.canonical != nullptr);
    auto m = MacAddress::parse(c.text);
    ASSERT_EQ(m.has_value(), c.canonical != nullptr);
    if (m) {
      EXPECT_EQ(m->text(), c.canonical);
    }
  }
}

TEST(MacAddress, BytesRoundTripAndCompare) {
  const uint8_t six[] = {0x02, 0, 0, 0, 0, 0xff};
  auto m = MacAddress::from_bytes(six);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), "02:00:00:00:00:ff");
  EXPECT_EQ(*m, *MacAddress::parse("02:00:00:00:00:FF"));
  EXPECT_LT(*MacAddress::parse("02:00:00:00:00:fe"), *m);
  EXPECT_FALSE(m->is_zero());
  EXPECT_TRUE(MacAddress().is_zero());
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(MacAddress::from_bytes(five));
}

}  // namespace
}  // namespace common::net
