#include "zendrik/parser/dhcpv4.h"

#include <gtest/gtest.h>

#include "zendrik/parser/packet_test_frames.h"
#include "zendrik/parser/text_escapes.h"

namespace zendrik {
namespace {

using golden::hex;

Bytes message(std::string_view options_hex) { return hex(golden::kDhcpFixed + std::string(options_hex)); }

TEST(Dhcpv4, PadIsSkippedAndNothingBehindEndIsKept) {
  // PAD between options and behind END.
  const Bytes m = message("00 350101 0000 3d070100aabbccddee ff 0000 3501 02");
  auto d = Dhcpv4::parse(m);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->options.size(), 3u);
  EXPECT_EQ(d->options[0], (Dhcpv4Option{53, {1}}));
  EXPECT_EQ(d->options[2].code, 255);
  Bytes out;
  d->write(out);
  EXPECT_EQ(out, message("350101 3d070100aabbccddee ff"));
  EXPECT_EQ(d->length(), out.size());
}

TEST(Dhcpv4, MessagesCutShort) {
  EXPECT_FALSE(Dhcpv4::parse(hex(golden::zeros(239))).ok());
  // An option header without its length byte.
  EXPECT_FALSE(Dhcpv4::parse(message("350101 3d")).ok());
  // A value cut short keeps the bytes there are.
  auto d = Dhcpv4::parse(message("350101 3d0701aabb"));
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->options.size(), 2u);
  EXPECT_EQ(d->options[1].value, hex("01aabb"));
  // A fixed part alone has no options.
  auto e = Dhcpv4::parse(hex(golden::kDhcpFixed));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->options.empty());
  EXPECT_TRUE(e->has_magic_cookie());
  EXPECT_FALSE(e->message_type().has_value());
}

TEST(Dhcpv4, ParsedOptionsAreTyped) {
  const Bytes m = message(
      "3501 05"                // message type ACK
      "0104 ffffff00"          // netmask
      "0308 c0a80001c0a80002"  // two routers
      "3204 c0a8000a"          // requested address
      "3304 00015180"          // lease time 86400
      "3604 c0a80001"          // server id
      "3a04 0000a8c0 3b04 00012750"
      "3d07 0100aabbccddee"  // client id: type 1 and the MAC
      "0c03 626f62"          // host name, as bytes
      "3501 02"              // a later 53 wins
      "ff");
  auto d = Dhcpv4::parse(m);
  ASSERT_TRUE(d.ok());
  const auto o = d->parsed_options();
  EXPECT_EQ(std::get<std::string>(o.at(1)), "255.255.255.0");
  EXPECT_EQ(std::get<std::string>(o.at(3)), "192.168.0.1.192.168.0.2");
  EXPECT_EQ(std::get<std::string>(o.at(50)), "192.168.0.10");
  EXPECT_EQ(std::get<uint64_t>(o.at(51)), 86400u);
  EXPECT_EQ(std::get<uint64_t>(o.at(53)), 2u);
  EXPECT_EQ(std::get<std::string>(o.at(54)), "192.168.0.1");
  EXPECT_EQ(std::get<uint64_t>(o.at(58)), 43200u);
  EXPECT_EQ(std::get<uint64_t>(o.at(59)), 75600u);
  EXPECT_EQ(std::get<std::string>(o.at(61)), "00:aa:bb:cc:dd:ee");
  EXPECT_EQ(std::get<Bytes>(o.at(12)), hex("626f62"));
  EXPECT_EQ(o.count(255), 0u);
  EXPECT_EQ(d->message_type(), 2);
}

TEST(Dhcpv4, ChaddrOfOtherHardwareIsKeptWhole) {
  std::string fixed = golden::kDhcpFixed;
  fixed.replace(3, 2, "06");  // htype 6 (IEEE 802)
  Bytes m = hex(fixed + "ff");
  for (size_t i = 34; i < 44; ++i) m[i] = static_cast<uint8_t>(i);
  auto d = Dhcpv4::parse(m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->chaddr_text(), "00aabbccddee22232425262728292a2b");
  Bytes out;
  d->write(out);
  EXPECT_EQ(out, m);
  // With htype 1 only the six bytes of the MAC are written.
  d->htype = 1;
  out.clear();
  d->write(out);
  EXPECT_EQ(Bytes(out.begin() + 34, out.begin() + 44), Bytes(10, 0));
}

TEST(Dhcpv4, Option82) {
  struct Case {
    const char* name;
    const char* circuit;
    const char* remote;
    const char* sub_options;
    const char* value;  // nullptr: no option 82
  } cases[] = {
      {"circuit only", "olt1", "", "", "01046f6c7431"},
      {"remote only", "", "r", "", "020172"},
      {"both", "c", "r", "", "0101630201 72"},
      {"escaped sub-options behind both", "olt1", "", "\\x09\\x03abc", "01046f6c7431 0903616263"},
      // Each escape is one raw byte, never its UTF-8 form (C3 BF).
      {"high bytes stay single", "", "", "\\xff\\x80\\101", "ff8041"},
      {"all empty", "", "", "", nullptr},
  };
  for (const Case& c : cases) {
    auto d = Dhcpv4::parse(message("350101 5203010178 3d070100aabbccddee 5202 0102 ff"));
    ASSERT_TRUE(d.ok());
    d->remove_opt_82();
    EXPECT_EQ(d->options.size(), 3u) << c.name;
    ASSERT_TRUE(d->add_opt_82(c.circuit, c.remote, c.sub_options)) << c.name;
    if (!c.value) {
      EXPECT_EQ(d->options.size(), 3u) << c.name;
      continue;
    }
    ASSERT_EQ(d->options.size(), 4u) << c.name;
    EXPECT_EQ(d->options[2], (Dhcpv4Option{82, hex(c.value)})) << c.name;
    EXPECT_EQ(d->options[3].code, 255) << c.name;
  }
}

TEST(Dhcpv4, Option82ThatWouldNotFitIsRefused) {
  auto d = Dhcpv4::parse(message("350101 ff"));
  ASSERT_TRUE(d.ok());
  const std::string long_id(200, 'a');
  EXPECT_FALSE(d->add_opt_82(std::string(256, 'c'), "", ""));
  EXPECT_FALSE(d->add_opt_82(long_id, long_id, ""));
  EXPECT_EQ(d->options.size(), 2u);
  // Without END the option goes at the end.
  auto e = Dhcpv4::parse(message("350101"));
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->add_opt_82("c", "", ""));
  EXPECT_EQ(e->options.back().code, 82);
}

TEST(TextEscapes, ResolveToRawBytes) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"abc", "616263"},
      {"\\x09\\x03abc", "0903616263"},
      {"\\xFF\\xfe", "fffe"},
      {"\\0\\12\\377\\1234", "000aff5334"},  // octal takes at most three digits
      {"\\n\\t\\r\\\\\\'\\\"", "0a090d5c2722"},
      {"\\xZ1", "5c785a31"},  // not an escape: kept as written
      {"\\777", "5c373737"},
      {"\\q", "5c71"},
      {"end\\", "656e645c"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_escapes(c.text), hex(c.bytes)) << c.text;
}

}  // namespace
}  // namespace zendrik
