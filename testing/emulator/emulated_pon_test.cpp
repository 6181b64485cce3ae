/*
 * Exercises the emulated PON inside one process: a test builds an OLT for one PON mode and
 * release, adds ONUs, pushes hand-written frames in through the emulator's receive path and
 * compares what comes out byte by byte. Results are read from three places: the frames the
 * emulator sent, sorted by source MAC; the OLT's stored leaves; and the PON's own logs and state.
 * A frame's direct answer is there as soon as receive returns, whereas registration changes that
 * follow a host write come later on the timer thread and have to be polled for. Sent frames pile
 * up until they are forgotten, so a test clears them right before the step whose output it counts.
 */
#include "testing/emulator/emulated_pon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/support/common/wait_testing.h"

namespace testkit::emu {
namespace emulated_pon_test {  // named: a unity batch must not carry its using-directives into the next file

const Mac kEpOlt = parse_mac("02:00:00:00:50:01");
const Mac kEpHost = parse_mac("02:00:00:00:0f:01");
// Secondary link MACs count up from the last octet, so 51 and 52 belong to this ONU too. Tests
// that need another ONU change the fifth octet instead, which keeps the ranges of link MACs apart.
const Mac kEpOnu = parse_mac("00:11:22:33:44:50");

// Takes the first buffer by value and returns it, so calls can be nested or assigned back to the
// same variable while a frame grows.
Bytes ep_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes of a frame from `at` to its end, padding cut to `len`.
std::string ep_slice(const Bytes& f, size_t at, size_t len) {
  // A frame that is too small gives a word no hex dump can equal, so the comparison fails with a
  // readable message instead of reading past the end.
  if (f.size() < at + len) return "short";
  return to_hex(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len)));
}

// Fixture for one OLT with its PON. Nothing but the emulator exists until a test calls make, since
// mode and release differ per test; calling a helper before that would go through a null pointer.
class EmulatedPonTest : public TappedEmuFixture {
 protected:
  // Builds from the bottom up, because each layer takes references to the ones before it: the
  // personality, then the port and object models, then the link model on top of the objects, and
  // the PON last. The release decides which leaves exist and which can be written, so tests of
  // such limits pass their own.
  void make(PonMode mode, const std::string& release = "R4.1.0") {
    PaxuOptions po;
    po.release = release;
    po.clock = &clock_;
    olt_ = &emu_.add_device(mac_text(kEpOlt));
    p_ = &PaxuPersonality::attach(*olt_, po);
    // This gives the OLT its host. The PON has a host setting of its own, which tests make
    // separately when their links send frames nobody asked for.
    p_->set_host(kEpHost);
    PonPortOptions o;
    o.mode = mode;
    port_ = std::make_unique<OltPonPortModel>(*p_, o);
    objects_ = std::make_unique<OltObjectModel>(*p_);
    links_ = std::make_unique<OltLinkModel>(*p_, *objects_);
    // On EPON the pointer stays empty and the PON gets null, which its constructor allows there.
    if (mode == PonMode::Gpon) omci_ = std::make_unique<OmciOlt>(*olt_);
    pon_ = std::make_unique<EmulatedPon>(*olt_, *p_, *objects_, *port_, *links_, omci_.get());
    // Drops whatever building the OLT may have sent, so a test can count frames from zero. Adding
    // an ONU afterwards already sends events that stay in the list.
    forget_answers();
  }
  // The emulator lives in the base class and would outlast these members with its threads running,
  // so it is stopped by hand first. The rest goes in the reverse of the order in make: the PON
  // holds references to the models and has to go before them.
  ~EmulatedPonTest() override {
    emu_.stop();  // no timer job runs while the models go
    pon_.reset();
    omci_.reset();
    links_.reset();
    objects_.reset();
    port_.reset();
  }

  // Asks the personality directly, without a PAXU frame, so the list of sent frames stays as it
  // is. The value comes back encoded with its length octet in front, which is why tests compare it
  // with paxu::ec values: 300 is 02 01 2c and an empty value is 80. A leaf the release lacks gives
  // nullopt.
  std::optional<Bytes> leaf(uint16_t type, uint32_t inst, uint8_t branch, uint16_t lf) {
    return p_->get(PaxuAttrKey{type, inst, branch, lf});
  }
  std::optional<Bytes> link_leaf(uint32_t link, uint8_t branch, uint16_t lf) {
    return leaf(paxu::obj::kPonLink, link, branch, lf);
  }
  // Frames the emulator sent from `src`.
  std::vector<Bytes> sent_from(const Mac& src) {
    // The source MAC stands at octets 6 to 11, hence the minimum of 12. Since the OLT and each
    // EPON link send from their own MAC, this tells who answered, not just that somebody did.
    std::vector<Bytes> v;
    for (const auto& f : answers())
      if (f.size() >= 12 && std::equal(src.begin(), src.end(), f.begin() + 6)) v.push_back(f);
    return v;
  }
  // A PAXU Set of one VC on a PON Link, from the host.
  void paxu_set_link(uint32_t link, uint8_t branch, uint16_t lf, const Bytes& value) {
    // The body is an object context (0c, type 0011, length 04, four octets of instance) and then
    // branch, leaf, length and value. Disallowing link 1, for example, gives 0c 00 11 04 00 00 00
    // 01, 01 00 0c, 02, 01 02, 00 00. Only the lowest instance octet is filled in, so the link
    // number must stay below 256, and so must the size of the value.
    Bytes body = from_hex("0c 00 11 04 00 00 00");
    body.push_back(static_cast<uint8_t>(link));
    body = ep_cat(body, Bytes{branch, static_cast<uint8_t>(lf >> 8), static_cast<uint8_t>(lf),
                              static_cast<uint8_t>(value.size())});
    // The value brings its own EC length octet, so two lengths stand in a row: the VC's, written
    // above, and the one inside the value. A 36-octet string travels as 25 24 and then the octets.
    body = ep_cat(body, value);
    body = ep_cat(body, Bytes{0, 0});
    // Nothing is returned about the OLT's verdict. A test learns whether the Set was taken by
    // reading the leaf or a log afterwards.
    emu_.receive(request_frame(kEpOlt, kEpHost, from_hex("a8 c8 03 00 50 fe 2a ea 15"), paxu::op::kSet, body));
  }

  // Handed to the personality, and no test here moves it, so the OLT's clock stands still. The
  // quiet times, laser times and waits of the PON below pass in real time all the same.
  common::ManualClock clock_;
  // Both pointers are borrowed from references that add_device and attach return; the fixture does
  // not delete them.
  Device* olt_ = nullptr;
  PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OltPonPortModel> port_;
  std::unique_ptr<OltObjectModel> objects_;
  std::unique_ptr<OltLinkModel> links_;
  std::unique_ptr<OmciOlt> omci_;
  std::unique_ptr<EmulatedPon> pon_;
};

// The host's first Information PDU, tunnelled to LLID 1 by hand from the
// layout: outer header to the OLT, subtype 236, channel header (length 6,
// version 1, chan_id 1, chan_info ffff), inner slow-protocol frame from the
// PON port MAC, flags 0x0008, code 0, Local Information (maker OUI, 0x23),
// DPoE TLV (version 0x23), end byte.
TEST_F(EmulatedPonTest, TunnelledInformationPduIsUnwrappedByLlidAndAnsweredDirectly) {
  make(PonMode::Epon);
  const auto links = pon_->add_epon_onu(kEpOnu, {.links = 1});
  ASSERT_EQ(links.size(), 1u);
  // The frame below has channel 00 01 written into it, so the test only makes sense if the first
  // link got LLID 1.
  ASSERT_EQ(links[0].llid, 1);
  const Mac pon_mac = port_->mac();
  Bytes f = ep_cat(Bytes(kEpOlt.begin(), kEpOlt.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  f = ep_cat(f, from_hex("a8 c8 ec 00 06 00 01 00 01 ff ff 01 80 c2 00 00 02"));
  f = ep_cat(f, Bytes(pon_mac.begin(), pon_mac.end()));
  f = ep_cat(f, from_hex("88 09 03 00 08 00"
                         "01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23"
                         "fe 07 00 10 00 00 23 00"));
  emu_.receive(f);

  // No wait is needed: the frame has been unwrapped, logged and answered by the time receive
  // returns.
  const auto got = pon_->frames(kEpOnu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tunnelled);
  // 236 is the ec in the outer header. The log keeps the outer subtype next to the flags and code
  // of the inner PDU.
  EXPECT_EQ(got[0].subtype, 236);
  EXPECT_EQ(got[0].chan_id, 1);
  EXPECT_EQ(got[0].flags, 0x0008);
  EXPECT_EQ(got[0].code, 0);

  // The answer comes straight from the link MAC: local evaluating, its own
  // Local Information (DPoE OUI, 0), the host's echoed, the DPoE TLV.
  const auto out = sent_from(kEpOnu);
  ASSERT_EQ(out.size(), 1u);
  // The destination is the host, although the inner frame named the PON port MAC as its source.
  EXPECT_EQ(ep_slice(out[0], 0, 6), "02 00 00 00 0f 01");
  // The 46 octets are 6 of header and flags, two Information TLVs of 16, the DPoE TLV of 7 and the
  // end octet. The length 10 in an Information TLV counts its type and length octets, which leaves
  // 14 for the value.
  EXPECT_EQ(ep_slice(out[0], 12, 46),
            "a8 c8 03 00 08 00 "
            "01 10 01 00 00 00 1b 04 b0 00 10 00 00 00 00 00 "
            "02 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23 "
            "fe 07 00 10 00 00 23 00");
  // Headers and content come to 12 + 46 = 58 octets, so two of padding follow.
  EXPECT_EQ(out[0].size(), 60u);

  // A direct PDU echoing the link's Local Information makes it stable.
  forget_answers();
  Bytes d = ep_cat(Bytes(kEpOnu.begin(), kEpOnu.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  // Flags 0030 are local stable (0010) with remote evaluating (0020). The second TLV returns
  // exactly the 14 octets the link announced above, and that match is what lets the link call
  // itself stable.
  d = ep_cat(d, from_hex("a8 c8 03 00 30 00"
                         "01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23"
                         "02 10 01 00 00 00 1b 04 b0 00 10 00 00 00 00 00"
                         "fe 07 00 10 00 00 23 00"));
  emu_.receive(d);
  const auto got2 = pon_->frames(kEpOnu);
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_FALSE(got2[1].tunnelled);
  EXPECT_EQ(got2[1].subtype, 3);
  EXPECT_EQ(got2[1].flags, 0x0030);
  const auto out2 = sent_from(kEpOnu);
  ASSERT_EQ(out2.size(), 1u);
  // Octets 15 and 16 hold the flags, after the ethertype and the subtype. They went from 0008,
  // local evaluating, to 0010, local stable.
  EXPECT_EQ(ep_slice(out2[0], 15, 2), "00 10");
}

TEST_F(EmulatedPonTest, TunnelledFrameForAnUnknownLlidIsLeftToOthers) {
  make(PonMode::Epon);
  pon_->add_epon_onu(kEpOnu);
  Bytes f = ep_cat(Bytes(kEpOlt.begin(), kEpOlt.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  // The channel is 00 09, while the only link of this PON has LLID 1. Such a frame must leave no
  // trace in the PON, neither a log entry nor an answer.
  f = ep_cat(f, from_hex("a8 c8 ec 00 06 00 01 00 09 ff ff 01 80 c2 00 00 02 02 00 00 00 50 02 88 09 03 00 08 00 00"));
  emu_.receive(f);
  EXPECT_TRUE(pon_->all_frames().empty());
  EXPECT_TRUE(sent_from(kEpOnu).empty());
}

// The DPoE Get of the D-ONU Device Id, by hand: flags 0x0050, code 254,
// OUI 00:10:00, opcode 1, D-ONU context (D6 0000, width 1, instance 0),
// descriptor D7/0002, end marker, one 0x00.
TEST_F(EmulatedPonTest, EveryLinkAnswersTheDeviceIdGetWithTheOnuMac) {
  make(PonMode::Epon);
  // Three links take the MACs ending in 50, 51 and 52, and each is asked at its own address.
  const auto links = pon_->add_epon_onu(kEpOnu, {.links = 3});
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[1].mac, parse_mac("00:11:22:33:44:51"));
  for (const auto& l : links) {
    SCOPED_TRACE(mac_text(l.mac));
    forget_answers();
    Bytes g = ep_cat(Bytes(l.mac.begin(), l.mac.end()), Bytes(kEpHost.begin(), kEpHost.end()));
    g = ep_cat(g, from_hex("a8 c8 03 00 50 fe 00 10 00 01 d6 00 00 01 00 d7 00 02 00 00 00"));
    // The zero padding behind the end marker must not be taken for more descriptors.
    g.resize(60, 0);
    emu_.receive(g);
    const auto out = sent_from(l.mac);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ep_slice(out[0], 0, 6), "02 00 00 00 0f 01");
    // Opcode 02 answers opcode 01, and the descriptor comes back with length 06 and a MAC. The
    // frame's source is the link that was asked, but the value is the base MAC ending in 50 even
    // for the links 51 and 52, which is how a host can tell that they belong to one ONU.
    EXPECT_EQ(ep_slice(out[0], 12, 25),
              "a8 c8 03 00 50 fe 00 10 00 02 d6 00 00 01 00 d7 00 02 06 00 11 22 33 44 50");
  }
}

TEST_F(EmulatedPonTest, LinkFaultsShapeTheAnswer) {
  struct Case {
    LinkOamFault fault;
    bool answered;
    std::string remote;  // the Remote Information TLV, "" when absent
  };
  // The mismatch case differs from the plain echo in the last octet only, 24 for 23.
  const Case cases[] = {
      {LinkOamFault::None, true, "02 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23"},
      {LinkOamFault::VersionMismatch, true, "02 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 24"},
      {LinkOamFault::MissingTlv, true, ""},
      {LinkOamFault::Silent, false, ""},
  };
  make(PonMode::Epon);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Mac onu = kEpOnu;
    // Each case gets a fresh ONU, with the fifth octet running from 60 to 63. No fault carries
    // over, and the count of one received frame below holds for each of them.
    onu[4] = static_cast<uint8_t>(0x60 + n++);
    pon_->add_epon_onu(onu, {.orvik = true});
    pon_->set_fault(onu, c.fault);
    forget_answers();
    Bytes d = ep_cat(Bytes(onu.begin(), onu.end()), Bytes(kEpHost.begin(), kEpHost.end()));
    d = ep_cat(d, from_hex("a8 c8 03 00 08 00 01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23 00"));
    emu_.receive(d);
    EXPECT_EQ(pon_->frames(onu).size(), 1u);  // recorded even when silent
    const auto out = sent_from(onu);
    ASSERT_EQ(out.size(), c.answered ? 1u : 0u);
    // The D-ONU behind a silent base link does not answer the Device Id Get either.
    forget_answers();
    Bytes g = ep_cat(Bytes(onu.begin(), onu.end()), Bytes(kEpHost.begin(), kEpHost.end()));
    g = ep_cat(g, from_hex("a8 c8 03 00 50 fe 00 10 00 01 d6 00 00 01 00 d7 00 02 00 00 00"));
    emu_.receive(g);
    EXPECT_EQ(sent_from(onu).size(), c.answered ? 1u : 0u);
    // Nothing was sent in the silent case, so out[0] would not exist. In the other cases out is a
    // copy taken before the list was cleared for the Device Id Get, so it still holds the first
    // answer.
    if (!c.answered) continue;
    // Local Information with the maker OUI for an Orvik ONU.
    EXPECT_EQ(ep_slice(out[0], 18, 16), "01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 00");
    // The Local TLV fills octets 18 to 33. What follows is 16 + 7 = 23 octets with the Remote TLV,
    // or 7 without it, in which case the DPoE TLV moves up to octet 34 and no gap is left.
    const std::string rest = ep_slice(out[0], 34, c.remote.empty() ? 7 : 23);
    EXPECT_EQ(rest, c.remote.empty() ? "fe 07 00 10 00 00 23" : c.remote + " fe 07 00 10 00 00 23");
  }
}

TEST_F(EmulatedPonTest, EponLinksCarryTheirMpcpLeavesAndTheBaseLinkTableListsBaseLinksOnly) {
  make(PonMode::Epon);
  const auto a = pon_->add_epon_onu(kEpOnu, {.links = 2, .heartbeated = true});
  Mac other = kEpOnu;
  other[4] = 0x70;
  const auto b = pon_->add_epon_onu(other);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  // Two entries for three links: the secondary of the first ONU is left out here and shows up in
  // its base link's own table, checked next.
  EXPECT_EQ(leaf(paxu::obj::kPonPort, 0, 0x07, 0x0008),
            paxu::ec::record({paxu::ec::oc(paxu::obj::kPonLink, a[0].link), paxu::ec::oc(paxu::obj::kPonLink, b[0].link)}));
  EXPECT_EQ(link_leaf(a[0].link, 0x01, 0x0001), paxu::ec::record({paxu::ec::oc(paxu::obj::kPonLink, a[1].link)}));
  EXPECT_EQ(link_leaf(a[1].link, 0xCC, 0x0008), paxu::ec::mac(a[1].mac));
  EXPECT_EQ(link_leaf(a[1].link, 0xCC, 0x0007), paxu::ec::ui(a[1].llid));
  // LLIDs are handed out per link, not per ONU, so the base link and its secondary differ.
  EXPECT_NE(a[0].llid, a[1].llid);
  EXPECT_EQ(link_leaf(a[0].link, 0x01, 0x0009), paxu::ec::ui(1));  // Registered
  EXPECT_EQ(link_leaf(a[0].link, 0x0A, 0x0001), paxu::ec::ui(1));  // HBTx Enabled
  EXPECT_EQ(link_leaf(b[0].link, 0x0A, 0x0001), paxu::ec::ui(2));
  // The leaf holds a whole TLV, type 02 and length 10 included, and its value is the link's own
  // Local Information as a host would echo it.
  EXPECT_EQ(link_leaf(a[0].link, 0x0A, 0x0004),
            paxu::ec::octets(from_hex("02 10 01 00 00 00 1b 04 b0 00 10 00 00 00 00 00")));
  // Only the presence of these leaves is checked, not what they hold.
  for (uint16_t lf : {0x0002, 0x0003, 0x000D}) EXPECT_TRUE(link_leaf(a[0].link, 0xCC, lf)) << lf;
}

// Read with a PAXU Get, as the host does: a deleted base link drops out.
TEST_F(EmulatedPonTest, BaseLinkTableAnswersTheBaseLinksTheOltStillHas) {
  make(PonMode::Epon);
  const auto a = pon_->add_epon_onu(kEpOnu, {.links = 3});
  Mac other = kEpOnu;
  other[4] = 0x73;
  const auto b = pon_->add_epon_onu(other);
  // Goes over the wire instead of through leaf, so the table is checked as the OLT answers it to a
  // host. Failures come back as text, which then shows up in the failed comparison.
  auto table = [&] {
    forget_answers();
    emu_.receive(request_frame(kEpOlt, kEpHost, from_hex("a8 c8 03 00 50 fe 2a ea 15"), paxu::op::kGet,
                               from_hex("0c 00 07 04 00 00 00 00 07 00 08 00 00")));
    const auto out = sent_from(kEpOlt);
    // The length octet at 33 is read below, so an answer needs at least 34 octets. It consists of
    // 12 octets of MACs, 9 up to the OUI, the opcode at 21, the port's context at 22 to 29, branch
    // and leaf at 30 to 32, the length at 33 and the value from 34 on.
    if (out.size() != 1 || out[0].size() < 34) return std::string("no answer");
    const Bytes& f = out[0];
    if (ep_slice(f, 30, 3) != "07 00 08") return "other leaf " + ep_slice(f, 30, 3);
    return ep_slice(f, 34, f[33]);
  };
  const auto oc = [](uint32_t i) { return paxu::ec::oc(paxu::obj::kPonLink, i); };
  EXPECT_EQ(table(), to_hex(paxu::ec::record({oc(a[0].link), oc(b[0].link)})));
  // Removes the object in the OLT's stores behind the PON's back. The ONU's two secondary links
  // remain, and the next check shows that neither moves up into the table.
  p_->with_stores([&](PaxuHookStores& st) { st.remove_object(paxu::obj::kPonLink, a[0].link); });
  EXPECT_EQ(table(), to_hex(paxu::ec::record({oc(b[0].link)})));
}

TEST_F(EmulatedPonTest, UnprovisionedOnusAreListedOnlyWhileAutoProvisioningIsOff) {
  make(PonMode::Epon);
  // The test depends on this starting value: with provisioning enabled the ONU below would get a
  // link at once.
  ASSERT_EQ(port_->stored_uint(PaxuStore::Ram, 0x07, 0x000B), 2u);  // Disabled at power-on
  EXPECT_TRUE(pon_->add_epon_onu(kEpOnu, {.provisioned = false}).empty());
  EXPECT_EQ(leaf(paxu::obj::kPonPort, 0, 0xCC, 0x000B), paxu::ec::record({paxu::ec::mac(kEpOnu)}));
  EXPECT_EQ(leaf(paxu::obj::kPonPort, 0, 0x07, 0x0008), paxu::ec::record({}));
  // From here on the OLT makes links by itself, so an ONU added as unprovisioned comes back with
  // its one link all the same.
  p_->set(PaxuAttrKey{paxu::obj::kPonPort, 0, 0x07, 0x000B}, paxu::ec::ui(1));
  Mac other = kEpOnu;
  other[4] = 0x71;
  EXPECT_EQ(pon_->add_epon_onu(other, {.provisioned = false}).size(), 1u);
}

TEST_F(EmulatedPonTest, RegistrationChangesSendOneEventPerLinkWithItsContext) {
  make(PonMode::Epon);
  // Builds the 17 octets from the opcode on: ae, the link's context (8), branch 01 with leaf 0009
  // (3), the length 02, the status as an EC (01 and 1 or 2) and two closing zeros. For link 1
  // going down that is ae 0c 00 11 04 00 00 00 01 01 00 09 02 01 02 00 00.
  auto event_of = [](uint32_t link, uint8_t status) {
    Bytes want = from_hex("ae 0c 00 11 04 00 00 00");
    want.push_back(static_cast<uint8_t>(link));
    return to_hex(ep_cat(want, Bytes{0x01, 0x00, 0x09, 0x02, 0x01, status, 0x00, 0x00}));
  };
  const auto links = pon_->add_epon_onu(kEpOnu, {.links = 2});
  // Adding the ONU already counts as a registration change. One event per link is expected, in the
  // order the links were returned, base first.
  const auto reg = sent_from(kEpOlt);
  ASSERT_EQ(reg.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ep_slice(reg[i], 21, 17), event_of(links[i].link, 1));
  forget_answers();
  // No reason is passed, so the default, Host, applies and appears as 2 in the reason leaf.
  ASSERT_TRUE(pon_->set_registered(kEpOnu, false));
  const auto ev = sent_from(kEpOlt);
  ASSERT_EQ(ev.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ep_slice(ev[i], 21, 17), event_of(links[i].link, 2));
  EXPECT_EQ(link_leaf(links[0].link, 0x01, 0x000D), paxu::ec::ui(2));  // Host Triggered
  // A deregistered link answers no OAM.
  forget_answers();
  Bytes d = ep_cat(Bytes(kEpOnu.begin(), kEpOnu.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  d = ep_cat(d, from_hex("a8 c8 03 00 08 00 01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23 00"));
  emu_.receive(d);
  EXPECT_TRUE(sent_from(kEpOnu).empty());
  ASSERT_TRUE(pon_->set_registered(kEpOnu, true));
  EXPECT_EQ(link_leaf(links[1].link, 0x01, 0x0009), paxu::ec::ui(1));
  // Registering clears the reason to 0, so a stale cause does not stay behind on a link that is
  // up.
  EXPECT_EQ(link_leaf(links[1].link, 0x01, 0x000D), paxu::ec::ui(0));
}

TEST_F(EmulatedPonTest, DisallowingABaseLinkDeregistersTheOnuAndAllowingRegistersIt) {
  make(PonMode::Epon);
  const auto links = pon_->add_epon_onu(kEpOnu);
  paxu_set_link(links[0].link, 0x01, 0x000C, paxu::ec::ui(2));
  // The write itself is taken at once, but the deregistration it causes runs on the timer thread,
  // so the status has to be polled.
  ASSERT_TRUE(common::eventually([&] { return link_leaf(links[0].link, 0x01, 0x0009) == paxu::ec::ui(2); },
                                 std::chrono::seconds(5)));
  // The leaf keeps what the host wrote. It records the permission, while the status leaf 0009
  // shows what came of it.
  EXPECT_EQ(link_leaf(links[0].link, 0x01, 0x000C), paxu::ec::ui(2));
  EXPECT_EQ(link_leaf(links[0].link, 0x01, 0x000D), paxu::ec::ui(2));
  // Allowing is enough: nobody calls set_registered, and the ONU registers by itself.
  paxu_set_link(links[0].link, 0x01, 0x000C, paxu::ec::ui(1));
  EXPECT_TRUE(common::eventually([&] { return link_leaf(links[0].link, 0x01, 0x0009) == paxu::ec::ui(1); },
                                 std::chrono::seconds(5)));
}

TEST_F(EmulatedPonTest, DyingOnuSendsDyingGaspAndDeregistersForLinkInactivity) {
  make(PonMode::Epon);
  const auto links = pon_->add_epon_onu(kEpOnu);
  // The gasp is sent unasked and no frame from the host has come in yet, so the PON is told where
  // to send it.
  pon_->set_host(kEpHost);
  forget_answers();
  ASSERT_TRUE(pon_->dying_gasp(kEpOnu));
  const auto out = sent_from(kEpOnu);
  ASSERT_EQ(out.size(), 1u);
  // Flags 0052 are local stable (0010), remote stable (0040) and dying gasp (0002). Code 01 is the
  // Event Notification.
  EXPECT_EQ(ep_slice(out[0], 12, 6), "a8 c8 03 00 52 01");
  EXPECT_EQ(link_leaf(links[0].link, 0x01, 0x0009), paxu::ec::ui(2));
  // Reason 1, where a deregistration by the host leaves 2.
  EXPECT_EQ(link_leaf(links[0].link, 0x01, 0x000D), paxu::ec::ui(1));
}

TEST_F(EmulatedPonTest, HeartbeatedLinksSendStablePdus) {
  make(PonMode::Epon);
  pon_->add_epon_onu(kEpOnu, {.heartbeated = true});
  Mac quiet = kEpOnu;
  // This ONU is registered like the other but not heartbeated, so it must stay out of both the
  // count and the sent frames.
  quiet[4] = 0x72;
  pon_->add_epon_onu(quiet);
  pon_->set_host(kEpHost);
  forget_answers();
  EXPECT_EQ(pon_->heartbeat_once(), 1u);
  const auto out = sent_from(kEpOnu);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ep_slice(out[0], 0, 6), "02 00 00 00 0f 01");
  // Flags 0050 mean that both sides are stable. The host has sent no Information PDU in this test,
  // yet the beat carries a Remote TLV for it, with the maker OUI and 23.
  EXPECT_EQ(ep_slice(out[0], 12, 46),
            "a8 c8 03 00 50 00 "
            "01 10 01 00 00 00 1b 04 b0 00 10 00 00 00 00 00 "
            "02 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23 "
            "fe 07 00 10 00 00 23 00");
  EXPECT_TRUE(sent_from(quiet).empty());
  // On the timer: more than one beat within a bounded wait.
  forget_answers();
  pon_->start_heartbeats(std::chrono::milliseconds(20));
  // One frame would only prove that the job started; the second shows that it repeats.
  EXPECT_TRUE(common::eventually([&] { return sent_from(kEpOnu).size() >= 2; }, std::chrono::seconds(5)));
  pon_->stop_heartbeats();
}

// The timer thread beats while the test thread adds ONUs, changes faults
// and deregisters: every heartbeated, registered, non-silent link beats.
TEST_F(EmulatedPonTest, HeartbeatsRunWhileOnusComeAndChange) {
  make(PonMode::Epon);
  pon_->set_host(kEpHost);
  // A period of 1 ms makes beats fall between and during the changes below, which is the overlap
  // this test wants.
  pon_->start_heartbeats(std::chrono::milliseconds(1));
  std::vector<Mac> onus;
  for (uint8_t i = 0; i < 8; ++i) {
    Mac m = kEpOnu;
    m[4] = static_cast<uint8_t>(0x80 + i);
    pon_->add_epon_onu(m, {.links = 2, .heartbeated = true});
    onus.push_back(m);
    // The odd ONUs 1, 3, 5 and 7 lose the voice of their base link only. ONU 6 is even, so being
    // deregistered and being silent do not mix in one ONU.
    if (i % 2 == 1) pon_->set_fault(m, LinkOamFault::Silent);
    if (i == 6) pon_->set_registered(m, false);
  }
  // Beats sent before the faults were set would hide a mistake, so counting starts over once all
  // changes are made.
  forget_answers();
  for (uint8_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    // Waits on the secondary link, whose MAC ends in 51, because half of the base links are silent
    // by now.
    Mac second = onus[i];
    second[5] = static_cast<uint8_t>(second[5] + 1);
    if (i == 6) continue;  // a silent base link leaves its secondary beating
    EXPECT_TRUE(common::eventually([&] { return !sent_from(second).empty(); }, std::chrono::seconds(5)));
  }
  pon_->stop_heartbeats();
  // The checks for absent frames come after the timer has been stopped, so they look at the one
  // beat called by hand.
  forget_answers();
  EXPECT_EQ(pon_->heartbeat_once(), 10u);  // 7 registered ONUs of 2 links, less 4 silent base links
  EXPECT_TRUE(sent_from(onus[1]).empty());
  EXPECT_TRUE(sent_from(onus[6]).empty());
}

TEST_F(EmulatedPonTest, GponOnuGetsItsPloamLeavesAndOmciFollowsTheLink) {
  make(PonMode::Gpon);
  const Bytes regid = from_hex("41 42 43");
  const auto id = pon_->add_gpon_onu("ABCD", 0x12345678, {.registration_id = regid});
  ASSERT_TRUE(id);
  // The ONU-ID is also the number of the PON Link, so one value serves below as instance and as
  // Alloc ID.
  const uint32_t link = *id;
  // The serial number is the vendor in ASCII and then the number with its highest octet first:
  // ABCD is 41 42 43 44, followed by 12 34 56 78.
  EXPECT_EQ(link_leaf(link, 0x10, 0x0007), paxu::ec::octets(from_hex("41 42 43 44 12 34 56 78")));
  EXPECT_EQ(link_leaf(link, 0x10, 0x0008), paxu::ec::ui(*id));
  // The option gave three octets; the leaf holds the full 36 with NULs behind them.
  Bytes reg36 = regid;
  reg36.resize(36, 0);
  EXPECT_EQ(link_leaf(link, 0x10, 0x000C), paxu::ec::octets(reg36));
  EXPECT_EQ(link_leaf(link, 0x10, 0x000E), paxu::ec::ui(2));
  EXPECT_TRUE(link_leaf(link, 0x10, 0x0012));  // R4.1.0 has the expected id
  EXPECT_TRUE(link_leaf(link, 0x10, 0x00B5));
  EXPECT_EQ(leaf(paxu::obj::kPonPort, 0, 0x07, 0x0008), paxu::ec::record({paxu::ec::oc(paxu::obj::kPonLink, link)}));
  // The same pointer is used through the gasp and the return: losing the registration changes the
  // OmciOnu's state and does not replace the object.
  OmciOnu* onu = pon_->gpon_onu("ABCD", 0x12345678);
  ASSERT_NE(onu, nullptr);
  EXPECT_TRUE(onu->registered());
  ASSERT_TRUE(pon_->gpon_dying_gasp("ABCD", 0x12345678));
  EXPECT_FALSE(onu->registered());
  // This leaf counts the other way round from the status leaf in the next check: off is 1 here and
  // 2 there, registered is 2 here and 1 there.
  EXPECT_EQ(link_leaf(link, 0x10, 0x000E), paxu::ec::ui(1));
  EXPECT_EQ(link_leaf(link, 0x01, 0x0009), paxu::ec::ui(2));
  ASSERT_TRUE(pon_->set_gpon_registered("ABCD", 0x12345678, true));
  EXPECT_TRUE(onu->registered());
  EXPECT_EQ(link_leaf(link, 0x10, 0x000E), paxu::ec::ui(2));

  // No link is made, so there is no ONU-ID to return. The serial number appears in the port's
  // table instead.
  EXPECT_FALSE(pon_->add_gpon_onu("WXYZ", 1, {.provisioned = false}));
  EXPECT_EQ(leaf(paxu::obj::kPonPort, 0, 0x10, 0x000F),
            paxu::ec::record({paxu::ec::octets(from_hex("57 58 59 5a 00 00 00 01"))}));
}

TEST_F(EmulatedPonTest, GponBeforeR230HasNoExpectedRegistrationId) {
  make(PonMode::Gpon, "R2.2.0");
  const auto id = pon_->add_gpon_onu("ABCD", 7);
  ASSERT_TRUE(id);
  // The leaf is missing altogether on this release, not merely empty.
  EXPECT_FALSE(link_leaf(*id, 0x10, 0x0012));
}

// PLOAM writes by hand, each value an EC with its length byte: a 36-byte
// Registration ID (24 ...), a 35-byte one (23 ...), the empty EC (80) and
// a two-byte Equalization Delay (02 01 2c).
TEST_F(EmulatedPonTest, GponPloamWritesFollowTheRelease) {
  make(PonMode::Gpon, "R5.0.0");
  const auto id = pon_->add_gpon_onu("ABCD", 7);
  ASSERT_TRUE(id);
  // 24 is 36 in hex, so the whole value is 37 octets long.
  const Bytes reg = ep_cat(from_hex("24"), Bytes(36, 0x5a));
  paxu_set_link(*id, 0x10, 0x000C, reg);
  EXPECT_EQ(link_leaf(*id, 0x10, 0x000C), reg);
  paxu_set_link(*id, 0x10, 0x000C, ep_cat(from_hex("23"), Bytes(35, 0x11)));
  // A refused write must leave the earlier value whole, neither cut nor overwritten in part.
  EXPECT_EQ(link_leaf(*id, 0x10, 0x000C), reg) << "35 bytes are refused";
  paxu_set_link(*id, 0x10, 0x000C, from_hex("80"));
  // Clearing stores the empty EC itself, not 36 zero octets, so the two states can be told apart.
  EXPECT_EQ(link_leaf(*id, 0x10, 0x000C), from_hex("80")) << "cleared";
  const Bytes expected = ep_cat(from_hex("24"), Bytes(36, 0x41));
  paxu_set_link(*id, 0x10, 0x0012, expected);
  EXPECT_EQ(link_leaf(*id, 0x10, 0x0012), expected);
  paxu_set_link(*id, 0x10, 0x00B5, from_hex("02 01 2c"));
  // 01 2c is 1 * 256 + 44 = 300.
  EXPECT_EQ(pon_->link_uint(*id, 0x10, 0x00B5), 300u);
}

TEST_F(EmulatedPonTest, GponRegistrationIdAndDelayAreReadOnlyBeforeR500) {
  make(PonMode::Gpon, "R4.1.0");
  const auto id = pon_->add_gpon_onu("ABCD", 7);
  ASSERT_TRUE(id);
  paxu_set_link(*id, 0x10, 0x000C, ep_cat(from_hex("24"), Bytes(36, 0x5a)));
  // An ONU added without a Registration ID shows 36 zeros, and the refused write leaves them in
  // place.
  EXPECT_EQ(link_leaf(*id, 0x10, 0x000C), ep_cat(from_hex("24"), Bytes(36, 0x00)));
  paxu_set_link(*id, 0x10, 0x00B5, from_hex("01 05"));
  EXPECT_EQ(pon_->link_uint(*id, 0x10, 0x00B5), 0u);
  paxu_set_link(*id, 0x10, 0x0012, from_hex("80"));
  // Shows that the two refusals above come from those leaves and not from the form of the Set.
  EXPECT_EQ(link_leaf(*id, 0x10, 0x0012), from_hex("80")) << "the expected id is writable from R2.3.0";
}

// 'Base Link' / 'Granting Link' values are object contexts by hand: EC
// length 08, then 0c, type 0011, length 04, the instance.
TEST_F(EmulatedPonTest, DataAndXgemLinksTakeTheirIdsFromTheLinksTheyName) {
  make(PonMode::Gpon, "R4.1.0");
  const auto omcc = pon_->add_gpon_onu("ABCD", 7);
  ASSERT_TRUE(omcc);
  p_->set(PaxuAttrKey{paxu::obj::kPonPort, 0, 0x07, 0x000B}, paxu::ec::ui(1));  // Link Auto Provisioning Enabled
  // The two bare links start without ids. They receive them only through the links they are made
  // to name below.
  const uint32_t data = objects_->add_pon_link();
  const uint32_t xgem = objects_->add_pon_link();
  // Instance 77 does not exist, so the reference must stay unset instead of pointing nowhere.
  paxu_set_link(data, 0x01, 0x0003, from_hex("08 0c 00 11 04 00 00 00 77"));
  EXPECT_FALSE(pon_->link_ref(data, 0x0003)) << "no such link";
  paxu_set_link(data, 0x01, 0x0003, Bytes{0x08, 0x0c, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, static_cast<uint8_t>(*omcc)});
  EXPECT_EQ(pon_->link_ref(data, 0x0003), *omcc);
  // Naming a base link gives the data link an Alloc ID and an XGEM port of its own, both starting
  // at 1024.
  EXPECT_EQ(pon_->link_uint(data, 0x10, 0x0008), 1024u);
  EXPECT_EQ(pon_->link_uint(data, 0x10, 0x0009), 1024u);
  // This link names the data link through the other reference leaf, 0004. It therefore shares
  // Alloc ID 1024 and takes only a new port, the next one after 1024.
  paxu_set_link(xgem, 0x01, 0x0004, Bytes{0x08, 0x0c, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, static_cast<uint8_t>(data)});
  EXPECT_EQ(pon_->link_ref(xgem, 0x0004), data);
  EXPECT_EQ(pon_->link_uint(xgem, 0x10, 0x0008), 1024u) << "the T-CONT of the link it names";
  EXPECT_EQ(pon_->link_uint(xgem, 0x10, 0x0009), 1025u);

  pon_->refuse_alloc_id_writes(paxu::rc::kBadParameters);
  // The same Set is sent twice, first refused and then taken, so the refusal code alone explains
  // the difference. 05 00 is 1280.
  paxu_set_link(data, 0x10, 0x0008, from_hex("02 05 00"));
  EXPECT_EQ(pon_->link_uint(data, 0x10, 0x0008), 1024u);
  pon_->refuse_alloc_id_writes(std::nullopt);
  paxu_set_link(data, 0x10, 0x0008, from_hex("02 05 00"));
  EXPECT_EQ(pon_->link_uint(data, 0x10, 0x0008), 0x500u);
}

// Gets by hand: the link's context, then the VD 01 5001 (clear) or 01 d001
// (bit 15: keep).
TEST_F(EmulatedPonTest, StatCountsAreClearedByAReadWithoutTheKeepFlag) {
  make(PonMode::Gpon, "R4.1.0");
  const auto id = pon_->add_gpon_onu("ABCD", 7);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pon_->set_gpon_counts("ABCD", 7, 4, 6));
  // The body ends after the leaf and the two zeros, since a Get names a variable without a length
  // or value.
  const auto get = [&](const Bytes& vd) {
    Bytes body{0x0c, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, static_cast<uint8_t>(*id)};
    body = ep_cat(ep_cat(body, vd), Bytes{0, 0});
    emu_.receive(request_frame(kEpOlt, kEpHost, from_hex("a8 c8 03 00 50 fe 2a ea 15"), paxu::op::kGet, body));
  };
  get(from_hex("01 d0 01"));
  // d001 is 5001 with bit 15 set (5001 + 8000), so the count of 4 survives this read.
  EXPECT_EQ(pon_->link_uint(*id, 0x01, 0x5001), 4u);
  get(from_hex("01 50 01"));
  EXPECT_EQ(pon_->link_uint(*id, 0x01, 0x5001), 0u);
  EXPECT_EQ(pon_->link_uint(*id, 0x01, 0x5002), 6u) << "the other count stays";
  // An ONU the PON does not hold is reported by the return value.
  EXPECT_FALSE(pon_->set_gpon_counts("WXYZ", 1, 1, 1));
}

TEST(EmulatedPonSpecs, ParsesTheCommandLineForms) {
  const auto e = parse_epon_onu_spec("00:11:22:33:44:55,links=3,orvik,hb");
  EXPECT_EQ(e.mac, parse_mac("00:11:22:33:44:55"));
  EXPECT_EQ(e.options.links, 3);
  EXPECT_TRUE(e.options.orvik);
  EXPECT_TRUE(e.options.heartbeated);
  const auto plain = parse_epon_onu_spec("00:11:22:33:44:55");
  EXPECT_EQ(plain.options.links, 1);
  EXPECT_FALSE(plain.options.orvik);
  // Both the serial number and the registration id are hex: 0000beef is read as one number, 4142
  // as the two octets 41 and 42.
  const auto g = parse_gpon_onu_spec("ABCD:0000beef,unprovisioned,regid=4142");
  EXPECT_EQ(g.vendor, "ABCD");
  EXPECT_EQ(g.vssn, 0xBEEFu);
  EXPECT_FALSE(g.options.provisioned);
  EXPECT_EQ(g.options.registration_id, from_hex("41 42"));
  // Each text breaks one rule: nothing at all, no MAC, fewer than one link, a count that is not a
  // number, an unknown option.
  for (const char* bad : {"", "zz", "00:11:22:33:44:55,links=0", "00:11:22:33:44:55,links=x", "00:11:22:33:44:55,what"})
    EXPECT_THROW(parse_epon_onu_spec(bad), std::invalid_argument) << bad;
  // Here the faults are a vendor of three characters, no serial, nine hex digits where 32 bits
  // hold eight, digits that are not hex, a bad registration id and an unknown option.
  for (const char* bad : {"ABC:1", "ABCD:", "ABCD:123456789", "ABCD:xyz", "ABCD:1,regid=zz", "ABCD:1,other"})
    EXPECT_THROW(parse_gpon_onu_spec(bad), std::invalid_argument) << bad;
}

// A Key Exchange PDU as the DPoE layout gives it: from the link to the
// host, subtype 3, flags, code 0xFE, OUI 00 10 00, opcode 8, index, length,
// key; padded as every frame. The length byte may lie about the key.
TEST_F(EmulatedPonTest, KeyExchangePduFromALinkToTheHost) {
  make(PonMode::Epon);
  pon_->set_host(kEpHost);
  const auto links = pon_->add_epon_onu(kEpOnu, {.links = 2});
  ASSERT_EQ(links.size(), 2u);
  forget_answers();
  Bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_TRUE(pon_->send_key_exchange(links[1].mac, 1, key));
  // Eight octets of key are sent with a length octet of 16, to show that the given length goes out
  // as it is.
  ASSERT_TRUE(pon_->send_key_exchange(links[0].mac, 0, Bytes(8, 0x11), 16));
  EXPECT_FALSE(pon_->send_key_exchange(parse_mac("00:11:22:33:99:99"), 0, key)) << "no such link";
  const auto a = sent_from(links[1].mac);
  ASSERT_EQ(a.size(), 1u);
  // The whole frame is compared: 12 octets of MACs, 12 of header with opcode 08, index 01 and
  // length 10, the 16 octets of key and 20 of padding make 60.
  EXPECT_EQ(to_hex(a[0]), "02 00 00 00 0f 01 00 11 22 33 44 51 a8 c8 03 00 50 fe 00 10 00 08 01 10 "
                          "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af "
                          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  const auto b = sent_from(links[0].mac);
  ASSERT_EQ(b.size(), 1u);
  // Starts at the opcode: 08, index 00, length 10 and then the eight key octets that really
  // follow.
  EXPECT_EQ(ep_slice(b[0], 21, 11), "08 00 10 11 11 11 11 11 11 11 11");
}

// The write logs hold what the OLT took on a link's key and heartbeat
// leaves, not a Set it refused, nor other leaves.
TEST_F(EmulatedPonTest, KeyAndHeartbeatWritesAreLogged) {
  make(PonMode::Epon);
  const auto links = pon_->add_epon_onu(kEpOnu, {.links = 1});
  ASSERT_EQ(links.size(), 1u);
  const uint32_t l = links[0].link;
  const Bytes key_rec = paxu::ec::record({paxu::ec::ui(1), paxu::ec::octets(Bytes(16, 0x42)), paxu::ec::ui(0)});
  paxu_set_link(l, 0x5E, 0x0002, key_rec);
  paxu_set_link(l, 0x5E, 0x0001, paxu::ec::ui(3));
  paxu_set_link(l, 0x0A, 0x0001, paxu::ec::ui(1));
  paxu_set_link(l, 0x0A, 0x0005, paxu::ec::ui(1));
  paxu_set_link(l, 0x5D, 0x0005, paxu::ec::ui(64));  // a layer-2 leaf: not logged
  // Makes the OLT refuse the next Set on this one leaf, so the test can tell a write that arrived
  // from one that was taken.
  p_->set_attr_fault({paxu::obj::kPonLink, l, 0x5E, 0x0001}, PaxuAttrFault{});
  paxu_set_link(l, 0x5E, 0x0001, paxu::ec::ui(0));  // refused
  const auto keys = pon_->key_writes();
  // Three Sets went to the key branch and two are logged, in the order they came.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].link, l);
  EXPECT_EQ(keys[0].leaf, 0x0002);
  EXPECT_EQ(keys[0].value, key_rec);
  EXPECT_EQ(keys[1].leaf, 0x0001);
  EXPECT_EQ(keys[1].value, paxu::ec::ui(3));
  EXPECT_EQ(link_leaf(l, 0x5E, 0x0001), paxu::ec::ui(3)) << "the value is stored as before";
  const auto hb = pon_->hbtx_writes();
  ASSERT_EQ(hb.size(), 2u);
  EXPECT_EQ(hb[0].leaf, 0x0001);
  EXPECT_EQ(hb[1].leaf, 0x0005);
  // One call empties both logs.
  pon_->clear_leaf_writes();
  EXPECT_TRUE(pon_->key_writes().empty());
  EXPECT_TRUE(pon_->hbtx_writes().empty());
}

// ONUs the host provisions: the unprovisioned GPON ONU registers on the
// link that names its OSN and an Alloc ID once the link expects its id (or
// any). Timer jobs run in order, so once the second ONU is in, the first
// link's check has run too.
TEST_F(EmulatedPonTest, HostMadeGponLinkRegistersOnlyTheOnuItExpects) {
  make(PonMode::Gpon, "R4.1.0");
  GponOnuOptions unprov;
  unprov.provisioned = false;
  // Both ONUs announce the same id, so only the links made for them decide which one gets in.
  unprov.registration_id = {'p', 'w'};
  pon_->add_gpon_onu("ABCD", 0x42, unprov);
  pon_->add_gpon_onu("ABCE", 0x43, unprov);
  const uint32_t wrong = objects_->add_pon_link();
  Bytes other(36, 0);
  other[0] = 'x';
  // The expected id and the Alloc ID are written before the serial number, on both links. When a
  // link first names its ONU, it already carries all that registration depends on.
  paxu_set_link(wrong, 0x10, 0x0012, paxu::ec::octets(other));
  paxu_set_link(wrong, 0x10, 0x0008, paxu::ec::ui(5));
  paxu_set_link(wrong, 0x10, 0x0007, paxu::ec::octets({'A', 'B', 'C', 'D', 0, 0, 0, 0x42}));
  const uint32_t any = objects_->add_pon_link();
  // The empty value means that any id will do, unlike the 36 octets on the first link.
  paxu_set_link(any, 0x10, 0x0012, paxu::ec::empty());
  paxu_set_link(any, 0x10, 0x0008, paxu::ec::ui(6));
  paxu_set_link(any, 0x10, 0x0007, paxu::ec::octets({'A', 'B', 'C', 'E', 0, 0, 0, 0x43}));
  ASSERT_TRUE(common::eventually([&] { return link_leaf(any, 0x01, 0x0009) == paxu::ec::ui(1); },
                                 std::chrono::seconds(5)));
  EXPECT_NE(pon_->gpon_onu("ABCE", 0x43), nullptr);
  EXPECT_EQ(pon_->link_uint(any, 0x10, 0x0009), 6u) << "the OMCC XGEM port follows the Alloc ID";
  // An unprovisioned ONU has no OmciOnu until it registers, so null means that this one was kept
  // out.
  EXPECT_EQ(pon_->gpon_onu("ABCD", 0x42), nullptr);
  EXPECT_NE(link_leaf(wrong, 0x01, 0x0009), paxu::ec::ui(1));

  // The same link expecting the ONU's own id, NUL-filled, lets it in.
  Bytes own{'p', 'w'};
  own.resize(36, 0);
  paxu_set_link(wrong, 0x10, 0x0012, paxu::ec::octets(own));
  // The serial number is written again after the corrected id. Alloc ID 5 is still in place from
  // the first round, so all three conditions now hold.
  paxu_set_link(wrong, 0x10, 0x0007, paxu::ec::octets({'A', 'B', 'C', 'D', 0, 0, 0, 0x42}));
  EXPECT_TRUE(common::eventually([&] { return pon_->gpon_onu("ABCD", 0x42) != nullptr; }, std::chrono::seconds(5)));
}

// A PAXU Set of one VC on the PON Port, from the host.
void ep_port_set(Emulator& emu, uint8_t branch, uint16_t lf, const Bytes& value) {
  // Same form as the Set on a link, but with object type 0007 and the fixed instance 0 of the
  // port.
  Bytes body = from_hex("0c 00 07 04 00 00 00 00");
  body = ep_cat(body, Bytes{branch, static_cast<uint8_t>(lf >> 8), static_cast<uint8_t>(lf), static_cast<uint8_t>(value.size())});
  body = ep_cat(body, value);
  body = ep_cat(body, Bytes{0, 0});
  emu.receive(request_frame(kEpOlt, kEpHost, from_hex("a8 c8 03 00 50 fe 2a ea 15"), paxu::op::kSet, body));
}

TEST_F(EmulatedPonTest, PloamActionsAreLoggedAndDeactivateDeregisters) {
  make(PonMode::Gpon, "R4.1.0");
  const auto id = pon_->add_gpon_onu("WXYZ", 9);
  const auto other = pon_->add_gpon_onu("WXYZ", 10);
  ASSERT_TRUE(id && other);
  ep_port_set(emu_, 0x10, 0x7001, paxu::ec::octets({'W', 'X', 'Y', 'Z', 0, 0, 0, 9}));
  ep_port_set(emu_, 0x10, 0x7001, paxu::ec::octets({'W', 'X', 'Y'}));  // no serial number: refused
  ep_port_set(emu_, 0x10, 0x7002, paxu::ec::empty());
  ep_port_set(emu_, 0x10, 0x7003, paxu::ec::ui(*id));
  ASSERT_TRUE(common::eventually([&] { return link_leaf(*id, 0x01, 0x0009) == paxu::ec::ui(2); },
                                 std::chrono::seconds(5)));
  EXPECT_EQ(link_leaf(*id, 0x01, 0x000D), paxu::ec::ui(2)) << "Host Triggered";
  // Deactivate names one ONU-ID, so the neighbour on the same PON stays registered.
  EXPECT_EQ(link_leaf(*other, 0x01, 0x0009), paxu::ec::ui(1));
  const auto log = pon_->ploam_actions();
  // Four Sets were sent; the one with three octets was refused and leaves no entry.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].leaf, 0x7001);
  // The log keeps the bare octets, without the EC length the frame carried.
  EXPECT_EQ(log[0].octets, (Bytes{'W', 'X', 'Y', 'Z', 0, 0, 0, 9}));
  EXPECT_EQ(log[1].leaf, 0x7002);
  EXPECT_TRUE(log[1].octets.empty());
  EXPECT_EQ(log[2].leaf, 0x7003);
  EXPECT_EQ(log[2].number, *id);
}

TEST_F(EmulatedPonTest, DeactivatedOnuReturnsAfterItsQuietTime) {
  make(PonMode::Gpon, "R4.1.0");
  const auto id = pon_->add_gpon_onu("WXYZ", 11);
  ASSERT_TRUE(id);
  // Set before the deactivation it applies to. The 300 ms also give the first wait below time to
  // see the ONU off before it returns.
  pon_->set_reregistration_quiet(std::chrono::milliseconds(300));
  ep_port_set(emu_, 0x10, 0x7003, paxu::ec::ui(*id));
  ASSERT_TRUE(common::eventually([&] { return link_leaf(*id, 0x01, 0x0009) == paxu::ec::ui(2); },
                                 std::chrono::seconds(5)));
  ASSERT_TRUE(common::eventually([&] { return link_leaf(*id, 0x01, 0x0009) == paxu::ec::ui(1); },
                                 std::chrono::seconds(5)));
  EXPECT_EQ(link_leaf(*id, 0x01, 0x000D), paxu::ec::ui(0)) << "registered: no reason";

  // Refused for errors: deregistered with its registration disallowed.
  ASSERT_TRUE(pon_->gpon_excessive_errors("WXYZ", 11));
  // Read without waiting: the call has made its changes by the time it returns. The link now
  // stands as if the host had disallowed it, with 000C at 2.
  EXPECT_EQ(link_leaf(*id, 0x01, 0x0009), paxu::ec::ui(2));
  EXPECT_EQ(link_leaf(*id, 0x01, 0x000C), paxu::ec::ui(2));
  EXPECT_FALSE(pon_->gpon_excessive_errors("WXYZ", 12));
}

// The laser-enable request as the OLT's documentation lays it out: the
// OLT's own channel 0x7ffe, the ONU as inner destination, the PON MAC as
// inner source, a DPoE Set of Laser Tx Power Off = 0 on the Network PON
// Port, padding to 60 bytes.
TEST_F(EmulatedPonTest, LaserEnableFrameIsRecorded) {
  make(PonMode::Epon);
  const Mac pon_mac = port_->mac();
  Bytes f = ep_cat(Bytes(kEpOlt.begin(), kEpOlt.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  f = ep_cat(f, from_hex("a8 c8 ec 00 06 00 01 7f fe ff ff 0a 0b 0c 0d 0e 0f"));
  f = ep_cat(f, Bytes(pon_mac.begin(), pon_mac.end()));
  f = ep_cat(f, from_hex("88 09 03 00 50 fe 00 10 00 03 d6 00 01 01 00 d9 06 05 02 00 00 00 00 00 00"));
  // Guards the hand-made layout: 12 octets of outer MACs, 17 up to the inner destination, 6 of PON
  // MAC and 25 of inner PDU.
  ASSERT_EQ(f.size(), 60u);
  emu_.receive(f);
  const auto got = pon_->laser_enables();
  ASSERT_EQ(got.size(), 1u);
  // No ONU with this MAC was added, so the request is logged for whatever it names, present or
  // not.
  EXPECT_EQ(got[0].onu, parse_mac("0a:0b:0c:0d:0e:0f"));
  EXPECT_EQ(got[0].pon, pon_mac);
  EXPECT_EQ(got[0].frame, f);
}

// ---- Disable Serial Number and the EPON laser ----

TEST_F(EmulatedPonTest, DisabledSerialNumberStaysOffUntilEnabled) {
  make(PonMode::Gpon, "R4.1.0");
  const auto id = pon_->add_gpon_onu("WXYZ", 9);
  const auto other = pon_->add_gpon_onu("WXYZ", 10);
  ASSERT_TRUE(id && other);
  // A second thread keeps trying to register the ONU while it is disabled.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread rival([&] {
    while (!stop) {
      // Counts only the attempts that were turned down.
      if (!pon_->set_gpon_registered("WXYZ", 9, true, PonDeregReason::None)) ++refused;
      std::this_thread::yield();
    }
  });
  ep_port_set(emu_, 0x10, 0x7001, paxu::ec::octets({'W', 'X', 'Y', 'Z', 0, 0, 0, 9}));
  // More than 20 refusals prove that the rival really ran against the disabled serial number. This
  // has to stay an EXPECT: an ASSERT would leave the test with the thread still joinable, and
  // destroying such a std::thread ends the process.
  EXPECT_TRUE(common::eventually([&] { return refused > 20; }, std::chrono::seconds(5)));
  stop = true;
  // Joined before the states are checked, so no further attempt can mix with what follows.
  rival.join();
  EXPECT_TRUE(pon_->serial_disabled("WXYZ", 9));
  EXPECT_TRUE(common::eventually([&] { return link_leaf(*id, 0x01, 0x0009) == paxu::ec::ui(2); },
                                 std::chrono::seconds(5)))
      << "Deregistered";
  EXPECT_EQ(link_leaf(*id, 0x01, 0x000D), paxu::ec::ui(2)) << "Host Triggered";
  EXPECT_EQ(link_leaf(*other, 0x01, 0x0009), paxu::ec::ui(1));
  // The OmciOnu is still there while its serial number is disabled; only its registration is gone.
  EXPECT_FALSE(pon_->gpon_onu("WXYZ", 9)->registered());
  // Registration Allowed written Enabled does not bring it back either.
  paxu_set_link(*id, 0x01, 0x000C, paxu::ec::ui(1));
  // Passing takes the full 200 ms, since the wait ends early only if the ONU does come back.
  EXPECT_FALSE(pon_->wait_gpon_registered("WXYZ", 9, true, std::chrono::milliseconds(200)));

  ep_port_set(emu_, 0x10, 0x7002, paxu::ec::octets({'W', 'X', 'Y', 'Z', 0, 0, 0, 9}));
  ASSERT_TRUE(pon_->wait_gpon_registered("WXYZ", 9, true));
  EXPECT_FALSE(pon_->serial_disabled("WXYZ", 9));
  // Polled on its own, because the wait above asks for the ONU's state in the PON and this is the
  // OLT's leaf.
  EXPECT_TRUE(common::eventually([&] { return link_leaf(*id, 0x01, 0x0009) == paxu::ec::ui(1); },
                                 std::chrono::seconds(5)));
  EXPECT_TRUE(pon_->gpon_onu("WXYZ", 9)->registered());
}

TEST_F(EmulatedPonTest, DisableAllAndEnableAllReachEveryOnu) {
  make(PonMode::Gpon, "R4.1.0");
  const auto a = pon_->add_gpon_onu("WXYZ", 1);
  const auto b = pon_->add_gpon_onu("WXYZ", 2);
  ASSERT_TRUE(a && b);
  // The empty value carries no serial number and so reaches both ONUs.
  ep_port_set(emu_, 0x10, 0x7001, paxu::ec::empty());
  ASSERT_TRUE(pon_->wait_gpon_registered("WXYZ", 1, false));
  ASSERT_TRUE(pon_->wait_gpon_registered("WXYZ", 2, false));
  // Enabling one leaves the other off.
  ep_port_set(emu_, 0x10, 0x7002, paxu::ec::octets({'W', 'X', 'Y', 'Z', 0, 0, 0, 2}));
  ASSERT_TRUE(pon_->wait_gpon_registered("WXYZ", 2, true));
  // ONU 1 keeps its own mark, so enabling is tracked per serial number and not for the PON as a
  // whole.
  EXPECT_TRUE(pon_->serial_disabled("WXYZ", 1));
  ep_port_set(emu_, 0x10, 0x7002, paxu::ec::empty());
  ASSERT_TRUE(pon_->wait_gpon_registered("WXYZ", 1, true));
  EXPECT_TRUE(common::eventually([&] { return link_leaf(*a, 0x01, 0x0009) == paxu::ec::ui(1); },
                                 std::chrono::seconds(5)));
}

TEST_F(EmulatedPonTest, EnabledOnuWhoseLinkWentIsUnprovisionedAgain) {
  make(PonMode::Gpon, "R4.1.0");
  const auto id = pon_->add_gpon_onu("WXYZ", 9);
  ASSERT_TRUE(id);
  ep_port_set(emu_, 0x10, 0x7001, paxu::ec::octets({'W', 'X', 'Y', 'Z', 0, 0, 0, 9}));
  // The link is removed only once the ONU is off, so its deregistration does not run into a
  // missing object.
  ASSERT_TRUE(pon_->wait_gpon_registered("WXYZ", 9, false));
  p_->with_stores([&](PaxuHookStores& st) { st.remove_object(paxu::obj::kPonLink, *id); });
  ep_port_set(emu_, 0x10, 0x7002, paxu::ec::empty());
  const Bytes table = paxu::ec::record({paxu::ec::octets({'W', 'X', 'Y', 'Z', 0, 0, 0, 9})});
  // With its link gone the ONU cannot register in place. It turns up in the port's table of
  // unprovisioned serial numbers.
  EXPECT_TRUE(common::eventually([&] { return leaf(paxu::obj::kPonPort, 0, 0x10, 0x000F) == table; },
                                 std::chrono::seconds(5)));
  EXPECT_FALSE(pon_->serial_disabled("WXYZ", 9));
}

// A DPoE Set of "Laser Tx Power Off" on the Network PON Port, from the host
// straight to the ONU: object context PON Port 0, then D9/0605 with the time.
void ep_laser_off(Emulator& emu, const Mac& onu, uint16_t ms) {
  Bytes g = ep_cat(Bytes(onu.begin(), onu.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  g = ep_cat(g, from_hex("a8 c8 03 00 50 fe 00 10 00 03 d6 00 01 01 00 d9 06 05 02"));
  // The time goes out as two octets, highest first: 100 is 00 64, and ffff stands for no time
  // limit. The two zeros end the list.
  g = ep_cat(g, Bytes{static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms), 0x00, 0x00});
  g.resize(60, 0);
  emu.receive(g);
}

// The OLT's laser-enable request for `onu`, laid out as in LaserEnableFrameIsRecorded.
void ep_laser_enable(Emulator& emu, const Mac& pon_mac, const Mac& onu) {
  Bytes f = ep_cat(Bytes(kEpOlt.begin(), kEpOlt.end()), Bytes(kEpHost.begin(), kEpHost.end()));
  f = ep_cat(f, from_hex("a8 c8 ec 00 06 00 01 7f fe ff ff"));
  f = ep_cat(f, Bytes(onu.begin(), onu.end()));
  f = ep_cat(f, Bytes(pon_mac.begin(), pon_mac.end()));
  // The value after the length 02 is 00 00, laser on. With both MACs filled in the frame is
  // exactly 60 octets, so no padding step is needed.
  f = ep_cat(f, from_hex("88 09 03 00 50 fe 00 10 00 03 d6 00 01 01 00 d9 06 05 02 00 00 00 00 00 00"));
  emu.receive(f);
}

TEST_F(EmulatedPonTest, LaserOffForGoodLastsUntilTheLaserEnableRequest) {
  make(PonMode::Epon);
  const auto links = pon_->add_epon_onu(kEpOnu, {.links = 2});
  const Mac other = parse_mac("00:11:22:33:45:60");
  pon_->add_epon_onu(other);
  ASSERT_EQ(links.size(), 2u);
  ep_laser_off(emu_, kEpOnu, 0xFFFF);
  ASSERT_TRUE(pon_->wait_epon_registered(kEpOnu, false));
  EXPECT_TRUE(pon_->laser_off(kEpOnu));
  // The laser belongs to the ONU, not to one link, so the secondary must go down with the base
  // link.
  for (const auto& l : links)
    EXPECT_TRUE(common::eventually([&] { return link_leaf(l.link, 0x01, 0x0009) == paxu::ec::ui(2); },
                                   std::chrono::seconds(5)))
        << mac_text(l.mac);
  EXPECT_FALSE(pon_->laser_off(other));
  EXPECT_FALSE(pon_->set_registered(kEpOnu, true, PonDeregReason::None)) << "a dark ONU does not register";
  // Another ONU's laser-enable request leaves it dark.
  ep_laser_enable(emu_, port_->mac(), other);
  // The request for the other ONU was valid, so this shows that it is matched by MAC and does not
  // light every dark ONU.
  EXPECT_FALSE(pon_->wait_epon_registered(kEpOnu, true, std::chrono::milliseconds(200)));

  ep_laser_enable(emu_, port_->mac(), kEpOnu);
  ASSERT_TRUE(pon_->wait_epon_registered(kEpOnu, true));
  EXPECT_FALSE(pon_->laser_off(kEpOnu));
  // Both links return after the one request, which named only the ONU's base MAC.
  for (const auto& l : links)
    EXPECT_TRUE(common::eventually([&] { return link_leaf(l.link, 0x01, 0x0009) == paxu::ec::ui(1); },
                                   std::chrono::seconds(5)))
        << mac_text(l.mac);
}

TEST_F(EmulatedPonTest, TimedLaserOffComesBackByItself) {
  make(PonMode::Epon);
  pon_->add_epon_onu(kEpOnu);
  // 100 ms leaves the first wait a moment to see the ONU off, and no laser-enable request is sent,
  // so only the elapsed time can bring it back.
  ep_laser_off(emu_, kEpOnu, 100);
  ASSERT_TRUE(pon_->wait_epon_registered(kEpOnu, false));
  ASSERT_TRUE(pon_->wait_epon_registered(kEpOnu, true));
  EXPECT_FALSE(pon_->laser_off(kEpOnu));
}

}  // namespace emulated_pon_test
}  // namespace testkit::emu
