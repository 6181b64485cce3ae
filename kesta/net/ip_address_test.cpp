/*
 * Runs the address decoder over one table of inputs with their whole expected results, accepted
 * forms first and refused ones after them.
 */
#include "kesta/net/ip_address.h"

#include <gtest/gtest.h>

namespace kesta {
namespace {

TEST(IpAddressDecode, TheFourRules) {
  using F = AddressFamily;
  struct Case {
    const char* text;
    DecodedAddress want;
  } cases[] = {
      {"192.168.1.255", {F::IPv4, "192.168.1.255", std::nullopt}},
      {"10.250.0.1", {F::IPv4, "10.250.0.1", std::nullopt}},
      {"0.0.0.0", {F::IPv4, "0.0.0.0", std::nullopt}},
      {"192.168.1.255:1812", {F::IPv4, "192.168.1.255", 1812}},
      {"10.0.0.1:65535", {F::IPv4, "10.0.0.1", 65535}},
      {"10.0.0.1:0", {F::IPv4, "10.0.0.1", 0}},
      {"[2001:db8::1]:1812", {F::IPv6, "2001:db8::1", 1812}},
      {"[::1]:1", {F::IPv6, "::1", 1}},
      {"2001:db8::1", {F::IPv6, "2001:db8::1", std::nullopt}},
      {"fe80:0:0:0:0:0:0:1", {F::IPv6, "fe80:0:0:0:0:0:0:1", std::nullopt}},
      // Neither family.
      {"256.1.1.1", {}},
      {"1.2.3", {}},
      {"1.2.3.4.5", {}},
      {"01234.1.1.1", {}},
      {"1.2.3.4:65536", {}},
      {"1.2.3.4:123456", {}},
      {"1.2.3.4:", {}},
      {"1.2.3.4:18a2", {}},
      {" 1.2.3.4", {}},
      {"radius.example", {}},
      {"", {}},
      {"[2001:db8::1]", {}},
      {"[2001:db8::zz]:1812", {}},
      {"[2001:db8::1]:70000", {}},
      {"[1.2.3.4]:1812", {}},
      {"2001:db8:::1", {}},
  };
  for (const auto& c : cases) {
    DecodedAddress got = ip_address_decode(c.text);
    // Compared field by field with the input appended, so a failure names the case and the field
    // that differs.
    EXPECT_EQ(got.family, c.want.family) << c.text;
    EXPECT_EQ(got.address, c.want.address) << c.text;
    EXPECT_EQ(got.port, c.want.port) << c.text;
  }
}

}  // namespace
}  // namespace kesta
