// tshark's reading of the frames link discovery sends: the inner frame of
// the tunnelled Information PDU, and the Device Id Get re-framed as a slow
// protocol frame (tshark reads nothing inside EtherType 0xA8C8).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/peers/tshark.h"
#include "wuro/lib/epon_link_discovery.h"

namespace wuro {
namespace epon_link_discovery_peer_test {

linkOamInfo peer_link(uint8_t state) {
  linkOamInfo l;
  l.linkAddr = "02:00:00:00:10:01";
  l.llid = 0x0101;
  l.oltAddr = "02:00:00:00:00:01";
  l.oltPonAddr = "02:00:00:00:00:02";
  l.intfcMacAddr = "02:00:00:00:00:aa";
  l.flags = {{"remote_stable", 0}, {"remote_evaluating", 0}, {"local_stable", 0}, {"local_evaluating", 1}};
  l.state = state;
  return l;
}

// The inner frame of a tunnelled PDU as tshark sees it: after the outer
// header (14), the subtype (1) and the encapsulation header (8).
std::vector<uint8_t> inner_of(const linkOamInfo& l) {
  const Bytes f = build_tunneled_frame_bytes(l, link_oam_pdu(l, WURO_DPOE_OAM_VERSION));
  return std::vector<uint8_t>(f.begin() + 23, f.end());
}

TEST(LinkDiscoveryTshark, TunnelledInformationInnerFrameDecodes) {
  const linkOamInfo first = peer_link(0);
  // The same layout with an answer in hand carries all three TLVs.
  linkOamInfo answered = peer_link(180);  // SEND_LOCAL_REMOTE_OK
  answered.remoteInfoTlv = {{"oui", "00:10:00"}, {"vendor_specific_info", 35}};
  auto rows = testkit::peers::tshark_dissect({inner_of(first), inner_of(answered)},
                                             {"eth.type", "oampdu.code", "oampdu.flags.localEvaluating",
                                              "oampdu.info.type", "oampdu.info.oui"},
                                             true);
  if (!rows) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a[0], "0x8809");
  EXPECT_EQ(a[1], "0x00") << "Information";
  EXPECT_EQ(a[2].substr(0, 1), "1");
  EXPECT_EQ(a[3], "0x01,0xfe") << "Local and organization specific";
  EXPECT_EQ(a[4], "2812437,4096") << "maker OUI, then DPoE";
  const auto& b = (*rows)[1];
  EXPECT_EQ(b[1], "0x00");
  EXPECT_EQ(b[3], "0x01,0x02,0xfe") << "Local, Remote and organization specific";
}

TEST(LinkDiscoveryTshark, DeviceIdGetDecodesAsDpoeGetRequest) {
  linkOamInfo l = peer_link(link_disc::SEND_DEVICE);
  Bytes f = build_frame_bytes(l, link_oam_pdu(l, WURO_DPOE_OAM_VERSION));
  f[12] = 0x88;  // as a slow protocol frame
  f[13] = 0x09;
  auto rows = testkit::peers::tshark_dissect({std::vector<uint8_t>(f.begin(), f.end())},
                                             {"oampdu.code", "oampdu.vendor.specific.opcode",
                                              "oampdu.variable.descriptor"},
                                             true);
  if (!rows) GTEST_SKIP() << "tshark is not installed";
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r[0], "0xfe");
  EXPECT_EQ(r[1], "0x01") << "Get Request";
  EXPECT_EQ(r[2], "0xd60000,0xd70002") << "the D-ONU object, then DPoE ONU ID";
}

}  // namespace epon_link_discovery_peer_test
}  // namespace wuro
