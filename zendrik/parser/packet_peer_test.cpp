// tshark dissects the frames the codec writes.

#include <gtest/gtest.h>

#include "testing/peers/tshark.h"
#include "zendrik/parser/packet.h"
#include "zendrik/parser/packet_test_frames.h"

namespace zendrik {
namespace {

// tshark has no UMT dissector: it gets the subscriber's frame behind the
// outer Ethernet and UMT headers.
std::vector<uint8_t> inner_frame(const Packet& p) {
  const Built b = p.build();
  EXPECT_TRUE(b.ok()) << b.error;
  if (b.bytes.size() < 23) return {};
  return {b.bytes.begin() + 23, b.bytes.end()};
}

TEST(PacketTshark, RebuiltAndRewrittenDiscoverHaveCorrectChecksums) {
  auto p = Packet::parse(golden::discover());
  ASSERT_TRUE(p.ok());
  const auto unchanged = inner_frame(p.value());
  Dhcpv4* d = p->get_layer<Dhcpv4>();
  d->remove_opt_82();
  ASSERT_TRUE(d->add_opt_82("olt1", "", "\\x09\\x03abc"));
  const auto rewritten = inner_frame(p.value());

  auto rows = testkit::peers::tshark_dissect(
      {unchanged, rewritten},
      {"vlan.id", "ip.checksum.status", "udp.checksum.status", "dhcp.option.type", "dhcp.option.end", "_ws.malformed",
       "dhcp.option.agent_information_option.agent_circuit_id", "dhcp.option.agent_information_option.value"},
      true, {"ip.check_checksum: TRUE", "udp.check_checksum: TRUE"});
  if (!rows) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], "100");
    EXPECT_EQ(r[1], "1") << "IP checksum status (1: good)";
    EXPECT_EQ(r[2], "1") << "UDP checksum status (1: good)";
  }
  // tshark lists END with option type 0 and in a field of its own.
  EXPECT_EQ((*rows)[0][3], "53,61,55,0");
  EXPECT_EQ((*rows)[0][4], "255");
  EXPECT_EQ((*rows)[0][5], "") << "tshark found the message malformed";
  EXPECT_EQ((*rows)[1][3].substr(0, 11), "53,61,55,82");
  EXPECT_EQ((*rows)[1][6], "6f6c7431");
  // Sub-option 1's value, then the configured sub-option 9 with its three
  // bytes. (tshark reads 9 as an RFC 4243 block of at least 4 bytes and calls
  // it malformed, and stops before END: that is the configured content, not
  // the framing.)
  EXPECT_EQ((*rows)[1][7], "6f6c7431,616263");
}

}  // namespace
}  // namespace zendrik
