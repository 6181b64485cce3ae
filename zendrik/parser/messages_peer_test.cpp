// tshark dissects the relay's rewritten DHCPv6 and PPPoE discovery messages
// inside whole frames written by the packet codec.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/peers/tshark.h"
#include "zendrik/parser/packet.h"
#include "zendrik/parser/packet_test_frames.h"

namespace zendrik {
namespace {

// The subscriber's frame behind the outer Ethernet and UMT headers (tshark
// has no UMT dissector).
std::vector<uint8_t> subscriber_frame(const Packet& p) {
  const Built b = p.build();
  EXPECT_TRUE(b.ok()) << b.error;
  if (b.bytes.size() < 23) return {};
  return {b.bytes.begin() + 23, b.bytes.end()};
}

TEST(MessagesTshark, SolicitWrappedIntoRelayForward) {
  auto p = Packet::parse(golden::solicit());
  ASSERT_TRUE(p.ok());
  Dhcpv6* d = p->get_layer<Dhcpv6>();
  const Ipv6* ip = p->get_layer<Ipv6>();
  ASSERT_TRUE(d && ip);
  Bytes client;
  d->write(client);
  Dhcpv6 forw;
  forw.msg_type = static_cast<uint8_t>(Dhcpv6MessageType::RELAY_FORW);
  forw.peer_address = ip->src;
  ASSERT_TRUE(forw.add_relay_fowd_opts(client, "olt1 eth 1/1/1", "subscriber-7", 3561, ""));
  *d = forw;

  auto rows = testkit::peers::tshark_dissect(
      {subscriber_frame(p.value())},
      {"dhcpv6.msgtype", "dhcpv6.hopcount", "dhcpv6.linkaddr", "dhcpv6.peeraddr", "dhcpv6.option.type",
       "dhcpv6.interface_id", "dhcpv6.remoteid.enterprise", "dhcpv6.remoteid_enterprise_id", "udp.checksum.status",
       "_ws.malformed", "_ws.expert"},
      true, {"udp.check_checksum: TRUE"});
  if (!rows) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  ASSERT_EQ(r.size(), 11u);
  // The relay's message, then the client's SOLICIT inside it.
  EXPECT_EQ(r[0], "12,1");
  EXPECT_EQ(r[1], "0");
  EXPECT_EQ(r[2], "::");
  EXPECT_EQ(r[3], "fe80::2aa:bbff:fecc:ddee");
  // RELAY_MSG with the client's options (1, 8, 6) inside, then 18 and 37.
  EXPECT_EQ(r[4], "9,1,8,6,18,37");
  EXPECT_EQ(r[5], "6f6c74312065746820312f312f31");  // "olt1 eth 1/1/1"
  EXPECT_EQ(r[6], "3561");
  EXPECT_EQ(r[7], "737562736372696265722d37");  // "subscriber-7"
  EXPECT_EQ(r[8], "1") << "UDP checksum status (1: good)";
  EXPECT_EQ(r[9], "") << "tshark found the message malformed";
  EXPECT_EQ(r[10], "") << "tshark has expert findings";
}

// The golden PADI's outer headers and inner Ethernet header, with another
// code and other tags behind them.
Bytes discovery_frame(std::string_view code_and_payload) {
  return golden::hex({golden::kOuter, "ffffffffffff 00aabbccddee 8100 0064 8863 11", code_and_payload});
}

TEST(MessagesTshark, VendorTagsOfTheIntermediateAgent) {
  auto padi = Packet::parse(golden::padi());
  // PADR with the client's own vendor tag: sub-tags 1 "old", 2 "x" and 0x81
  // (Actual-Data-Rate-Up, four bytes).
  auto padr = Packet::parse(discovery_frame("19 0000 001a 0101 0000  0105 0012 00000de9 01036f6c64 020178 81040a0b0c0d"));
  // PADO carrying a vendor tag with sub-tags, and the AC-Name "bng".
  auto pado = Packet::parse(discovery_frame("07 0000 0015 0102 0003 626e67  0105 000a 00000de9 010163 020100"));
  ASSERT_TRUE(padi.ok() && padr.ok() && pado.ok());
  for (auto* p : {&padi.value(), &padr.value(), &pado.value()}) ASSERT_TRUE(p->get_layer<Pppoe>());
  const Bytes circuit = {'o', 'l', 't', '1'};
  const Bytes remote = {'s', '7'};
  ASSERT_TRUE(padi->get_layer<Pppoe>()->modify_vendor_tags(circuit, remote, false));
  ASSERT_TRUE(padr->get_layer<Pppoe>()->modify_vendor_tags(circuit, remote, false));
  ASSERT_TRUE(pado->get_layer<Pppoe>()->modify_vendor_tags(circuit, remote, true));
  const std::vector<std::vector<uint8_t>> frames = {subscriber_frame(padi.value()), subscriber_frame(padr.value()),
                                                    subscriber_frame(pado.value())};

  auto rows = testkit::peers::tshark_dissect(
      frames,
      {"pppoe.code", "pppoe.payload_length", "pppoed.tags.vendor_id", "pppoed.tags.circuit_id",
       "pppoed.tags.remote_id", "pppoed.tags.act_data_rate_up", "pppoed.tags.host_uniq", "pppoed.tags.ac_name",
       "_ws.malformed", "_ws.expert"},
      true);
  if (!rows) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) {
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[2], "3561");
    EXPECT_EQ(r[8], "") << "tshark found the message malformed";
    EXPECT_EQ(r[9], "") << "tshark has expert findings";
  }
  const auto& i = (*rows)[0];
  EXPECT_EQ(i[0], "0x09");
  EXPECT_EQ(i[1], "30") << "12 + 4 + 4 + (2 + 4) + (2 + 2)";
  EXPECT_EQ(i[3], "olt1");
  EXPECT_EQ(i[4], "s7");
  EXPECT_EQ(i[6], "01020304");

  const auto& r = (*rows)[1];
  EXPECT_EQ(r[0], "0x19");
  EXPECT_EQ(r[1], "28") << "4 + 4 + 4 + (2 + 4) + (2 + 2) + (2 + 4)";
  EXPECT_EQ(r[3], "olt1");
  EXPECT_EQ(r[4], "s7");
  EXPECT_EQ(r[5], "168496141") << "the client's sub-tag 0x81 is kept";

  const auto& o = (*rows)[2];
  EXPECT_EQ(o[0], "0x07");
  EXPECT_EQ(o[1], "15");
  EXPECT_EQ(o[3], "") << "the downstream tag is the bare vendor id";
  EXPECT_EQ(o[4], "");
  EXPECT_EQ(o[7], "bng");

  // Where the tags sit, which no field shows: offsets from the PPPoE header.
  struct Placement {
    const char* what;
    const char* filter;
    std::vector<bool> frames;
  };
  const std::vector<Placement> placements = {
      {"the vendor tag first", "pppoed[6:2] == 01:05 && pppoed[10:4] == 00:00:0d:e9", {true, true, true}},
      {"sub-tag 1 then sub-tag 2", "pppoed[14:6] == 01:04:6f:6c:74:31 && pppoed[20:4] == 02:02:73:37",
       {true, true, false}},
      {"the client's 0x81 behind them", "pppoed[24:6] == 81:04:0a:0b:0c:0d", {false, true, false}},
      {"the bare 4-byte tag, then AC-Name", "pppoed[6:4] == 01:05:00:04 && pppoed[14:2] == 01:02",
       {false, false, true}},
  };
  for (const auto& pl : placements) {
    auto m = testkit::peers::tshark_filter_matches(frames, pl.filter);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, pl.frames) << pl.what;
  }
}

}  // namespace
}  // namespace zendrik
