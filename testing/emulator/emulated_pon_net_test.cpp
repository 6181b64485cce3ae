// The emulated EPON over a veth pair: the host side of link discovery,
// written by hand, against three ONUs behind an R4.1.0 OLT. The first PDU of
// each link goes through the OLT's encapsulation channel, the rest straight
// to the link; every answer comes from the link's own MAC.

#include <gtest/gtest.h>

#include <memory>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace emulated_pon_net_test {  // named: a unity batch must not carry its using-directives into the next file

const Mac kPonNetOlt = parse_mac("02:00:00:00:51:01");
const char* kPonNetLocal = "01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23";
const char* kPonNetDpoe = "fe 07 00 10 00 00 23";

Bytes pn_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes pn_mac(const Mac& m) { return Bytes(m.begin(), m.end()); }

class EmulatedPonNet : public EmuNetFixture {
 protected:
  void SetUp() override {
    EmuNetFixture::SetUp();
    if (IsSkipped()) return;
    olt_ = &emu_->add_device(mac_text(kPonNetOlt));
    p_ = &PaxuPersonality::attach(*olt_);
    port_ = std::make_unique<OltPonPortModel>(*p_);
    objects_ = std::make_unique<OltObjectModel>(*p_);
    links_ = std::make_unique<OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<EmulatedPon>(*olt_, *p_, *objects_, *port_, *links_);
    emu_->start();
    wire_ = std::make_unique<TestWire>(veth_.a);
    host_ = interface_mac_of(veth_.a);
  }
  void TearDown() override {
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    objects_.reset();
    port_.reset();
  }

  // The next frame from `src`, or nullopt after the bounded wait.
  std::optional<Bytes> from(const Mac& src) {
    for (int i = 0; i < 20; ++i) {
      auto f = wire_->recv(3000);
      if (!f) return std::nullopt;
      if (Frame{*f, {}}.src() == src) return f;
    }
    return std::nullopt;
  }

  Device* olt_ = nullptr;
  PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OltPonPortModel> port_;
  std::unique_ptr<OltObjectModel> objects_;
  std::unique_ptr<OltLinkModel> links_;
  std::unique_ptr<EmulatedPon> pon_;
  std::unique_ptr<TestWire> wire_;
  Mac host_{};
};

TEST_F(EmulatedPonNet, ThreeOnusCompleteTheHandshakeAndReportTheirDeviceIds) {
  std::vector<EponLinkInfo> links;
  for (uint8_t i = 0; i < 3; ++i) {
    const auto l = pon_->add_epon_onu(Mac{0x00, 0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + i), 0x00});
    ASSERT_EQ(l.size(), 1u);
    links.push_back(l[0]);
  }
  const Mac pon_mac = port_->mac();
  for (const auto& l : links) {
    SCOPED_TRACE(mac_text(l.mac));
    // Tunnelled Information PDU, flags 0x0008, to the OLT with chan_id = LLID.
    Bytes t = pn_cat(pn_mac(kPonNetOlt), pn_mac(host_));
    t = pn_cat(t, from_hex("a8 c8 ec 00 06 00 01"));
    t = pn_cat(t, Bytes{static_cast<uint8_t>(l.llid >> 8), static_cast<uint8_t>(l.llid), 0xff, 0xff});
    t = pn_cat(t, pn_cat(from_hex("01 80 c2 00 00 02"), pn_mac(pon_mac)));
    t = pn_cat(t, from_hex(std::string("88 09 03 00 08 00 ") + kPonNetLocal + " " + kPonNetDpoe + " 00"));
    ASSERT_TRUE(wire_->send(t));
    auto a = from(l.mac);
    ASSERT_TRUE(a);
    EXPECT_EQ(to_hex(Bytes(a->begin() + 12, a->begin() + 18)), "a8 c8 03 00 08 00");
    const Bytes link_local(a->begin() + 20, a->begin() + 34);
    EXPECT_EQ(link_local, pon_->local_info(l.mac));

    // Direct: Local, Remote = the link's Local, DPoE; the link turns stable.
    Bytes d = pn_cat(pn_mac(l.mac), pn_mac(host_));
    d = pn_cat(d, from_hex(std::string("a8 c8 03 00 30 00 ") + kPonNetLocal + " 02 10"));
    d = pn_cat(pn_cat(d, link_local), from_hex(std::string(kPonNetDpoe) + " 00"));
    ASSERT_TRUE(wire_->send(d));
    a = from(l.mac);
    ASSERT_TRUE(a);
    EXPECT_EQ(to_hex(Bytes(a->begin() + 15, a->begin() + 17)), "00 10");

    // Device Id Get, direct.
    Bytes g = pn_cat(pn_mac(l.mac), pn_mac(host_));
    g = pn_cat(g, from_hex("a8 c8 03 00 50 fe 00 10 00 01 d6 00 00 01 00 d7 00 02 00 00 00"));
    ASSERT_TRUE(wire_->send(g));
    a = from(l.mac);
    ASSERT_TRUE(a);
    EXPECT_EQ(to_hex(Bytes(a->begin() + 12, a->begin() + 37)),
              "a8 c8 03 00 50 fe 00 10 00 02 d6 00 00 01 00 d7 00 02 06 " + to_hex(pn_mac(l.mac)));
  }
  for (const auto& l : links) {
    const auto got = pon_->frames(l.mac);
    ASSERT_EQ(got.size(), 3u);  // the Device Id Get of a base link is the D-ONU's, recorded too
    EXPECT_TRUE(got[0].tunnelled);
    EXPECT_EQ(got[0].chan_id, l.llid);
    EXPECT_EQ(got[0].flags, 0x0008);
    EXPECT_FALSE(got[1].tunnelled);
  }
}

}  // namespace emulated_pon_net_test
}  // namespace testkit::emu
