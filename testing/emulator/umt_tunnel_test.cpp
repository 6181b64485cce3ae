/*
 * Checks the Encap frame helpers and port flag parsers byte by byte, then drives a whole tunnel
 * inside an emulator. Frames enter through subscriber_input, nni_input or the emulator's receive
 * path; those sent to the host turn up in answers(), and those handed to a port turn up in vectors
 * filled by the port callbacks. The callbacks may run on several threads, so these vectors are
 * guarded by m_. The tests then read the tunnel's records and counters to see what it decided
 * about a frame, including frames that were never delivered.
 */
#include "testing/emulator/umt_tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/emulator/paxu_test_wire.h"
#include "testing/emulator/umt_test_frames.h"

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;
using namespace umt_frames;
using umt::c_tag;
using umt::s_tag;

// All four are unicast, the low bit of the first byte being clear. The first two appear in the
// outer header of an Encap frame, the last two mostly in the frame carried inside.
const Mac kTunnelOlt = parse_mac("aa:bb:cc:00:00:01");
const Mac kTunnelHost = parse_mac("02:00:00:00:00:aa");
const Mac kCpe = parse_mac("02:00:00:00:10:01");
const Mac kServer = parse_mac("02:00:00:00:20:01");

// Nothing is clamped here: the caller must keep from <= to <= b.size(), or the iterators run past
// the end.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The expected bytes are written out by hand, so an encoder and a decoder that agree with each
// other on a wrong layout still fail.
TEST(UmtGolden, HeaderBytesFromTheDocumentedLayout) {
  // Subtype 236, length 6, version 1, channel id, channel info.
  EXPECT_EQ(to_hex(umt::header_bytes({236, 6, 1, 1025, 0xFFFF})), "ec 00 06 00 01 04 01 ff ff");
  // Fields go out high byte first: channel 1025 is 04 01 above, and 0x8000, the network channel,
  // is 80 00.
  EXPECT_EQ(to_hex(umt::header_bytes({236, 6, 1, 0x8000, 0xFFFF})), "ec 00 06 00 01 80 00 ff ff");

  const Bytes inner = from_hex("02 00 00 00 10 01 02 00 00 00 10 02 81 00 00 64 08 00 45");
  // The outer Ethernet header takes 14 bytes and the tunnel header 9, so the inner frame starts at
  // offset 23. With 19 inner bytes the whole is 42 long.
  const Bytes golden = from_hex(
      "02 00 00 00 00 aa aa bb cc 00 00 01 a8 c8 ec 00 06 00 01 04 01 00 07"
      "02 00 00 00 10 01 02 00 00 00 10 02 81 00 00 64 08 00 45");
  Bytes built = umt::encap(kTunnelHost, kTunnelOlt, {236, 6, 1, 1025, 7}, inner);
  ASSERT_EQ(built.size(), 60u) << "padded to the Ethernet minimum";
  // Only the first 42 bytes are compared; the 18 bytes of padding after them may hold anything.
  EXPECT_EQ(slice(built, 0, golden.size()), golden);

  // Decoding the unpadded 42 bytes lets the inner frame be compared exactly, since padding would
  // otherwise be counted as part of it.
  auto d = umt::decode(golden);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.channel, 1025);
  EXPECT_EQ(d->header.info, 7);
  EXPECT_EQ(d->header.length, 6);
  EXPECT_EQ(d->header.version, 1);
  EXPECT_EQ(d->inner, inner);
  EXPECT_EQ(umt::tags_of(d->inner), std::vector{c_tag(100)});
  // The headers end at byte 23, so 22 bytes is the longest frame that must still be refused.
  EXPECT_FALSE(umt::decode(slice(golden, 0, 22))) << "header cut short";
  Bytes paxu = golden;
  // Offset 14 is the subtype, right after the EtherType. The EtherType stays valid, so the refusal
  // can only come from the subtype.
  paxu[14] = 0x03;
  EXPECT_FALSE(umt::decode(paxu)) << "another subtype";
}

TEST(UmtGolden, TagsPushPopAndText) {
  const Bytes plain = eth(kBroadcast, kCpe, 0x0800, {1, 2});
  // The first tag in the list ends up outermost. Priority 5 sits in the top three bits of the tag:
  // 5 << 13 | 200 is 0xA0C8.
  const Bytes two = umt::push_tags(plain, {s_tag(200, 5), c_tag(100)});
  EXPECT_EQ(to_hex(slice(two, 12, 22)), "88 a8 a0 c8 81 00 00 64 08 00");
  EXPECT_EQ(umt::pop_tags(two, 2), plain);
  // Popping takes the outermost tag first, which leaves the C-tag in place.
  EXPECT_EQ(umt::pop_tags(two, 1), umt::push_tags(plain, {c_tag(100)}));
  EXPECT_EQ(umt::pop_tags(two, 9), plain) << "never into the payload";

  struct Case {
    const char* text;
    std::vector<umt::VlanTag> tags;
  };
  // Each text must survive both directions, so tags_text has to leave out a zero priority: c100
  // may not come back as c100p0. 4095 and 7 are the largest values that 12 and 3 bits hold.
  for (const Case& c : {Case{"c100", {c_tag(100)}}, Case{"c100p3", {c_tag(100, 3)}},
                        Case{"s200.c100", {s_tag(200), c_tag(100)}}, Case{"c4095p7", {c_tag(4095, 7)}}}) {
    EXPECT_EQ(umt::parse_tags(c.text), c.tags) << c.text;
    EXPECT_EQ(umt::tags_text(c.tags), c.text);
  }
  // c4096 and c100p8 are one past those limits; the others lack a number, have a stray character
  // or end in an empty tag.
  for (const char* bad : {"x100", "c", "c4096", "c100p8", "c100.", "c100q3", "c-1", "cp3"})
    EXPECT_THROW(umt::parse_tags(bad), std::invalid_argument) << bad;
}

// Each frame goes through both classifiers, because the same protocol counts as control traffic
// only when it travels in the right direction for that side.
TEST(UmtGolden, ClassifierOfBothSides) {
  using P = umt::Protocol;
  struct Case {
    const char* what;
    Bytes frame;
    P up, network;
  };
  const Bytes none;
  // The sides differ in strictness. Upstream takes every PPPoE discovery code tried here, while
  // the network side takes only the codes a server sends: 0x07, 0x65 and 0xA7. DHCPv6 from 547 to
  // 547 is accepted from the network but DHCPv4 from 67 to 67 is not. Tags are skipped before
  // classifying, and frames too short to read come out as Other.
  const std::vector<Case> cases = {
      {"EAPOL", eth(kTunnelOlt, kCpe, 0x888E, {1, 1, 0, 0}), P::Eapol, P::Other},
      {"PADI", eth(kBroadcast, kCpe, 0x8863, pppoe(0x09)), P::Pppoe, P::Other},
      {"PADO", eth(kCpe, kServer, 0x8863, pppoe(0x07)), P::Pppoe, P::Pppoe},
      {"PADR", eth(kServer, kCpe, 0x8863, pppoe(0x19)), P::Pppoe, P::Other},
      {"PADS", eth(kCpe, kServer, 0x8863, pppoe(0x65)), P::Pppoe, P::Pppoe},
      {"PADT", eth(kCpe, kServer, 0x8863, pppoe(0xA7)), P::Pppoe, P::Pppoe},
      {"PPPoE session", eth(kCpe, kServer, 0x8864, pppoe(0x00)), P::Other, P::Other},
      {"DHCPv4 68 to 67", eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, {1})), P::Dhcp4, P::Other},
      {"DHCPv4 67 to 68", eth(kCpe, kServer, 0x0800, ipv4_udp(67, 68, {2})), P::Other, P::Dhcp4},
      {"DHCPv4 67 to 67", eth(kCpe, kServer, 0x0800, ipv4_udp(67, 67, {2})), P::Other, P::Other},
      {"TCP 68 to 67", eth(kCpe, kServer, 0x0800, ipv4_udp(68, 67, {}, 6)), P::Other, P::Other},
      {"DHCPv6 546 to 547", eth(kBroadcast, kCpe, 0x86DD, ipv6_udp(546, 547, {1})), P::Dhcp6, P::Other},
      {"DHCPv6 547 to 546", eth(kCpe, kServer, 0x86DD, ipv6_udp(547, 546, {7})), P::Other, P::Dhcp6},
      {"DHCPv6 relay reply 547 to 547", eth(kCpe, kServer, 0x86DD, ipv6_udp(547, 547, {13})), P::Other, P::Dhcp6},
      {"ARP", eth(kBroadcast, kCpe, 0x0806, Bytes(28, 0)), P::Other, P::Other},
      {"tagged DHCPv4", umt::push_tags(eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, {1})), {c_tag(9)}), P::Dhcp4,
       P::Other},
      {"IPv4 cut short", eth(kBroadcast, kCpe, 0x0800, {0x45, 0}), P::Other, P::Other},
      {"runt", Bytes{1, 2, 3}, P::Other, P::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(umt::classify_upstream(c.frame), c.up) << c.what;
    EXPECT_EQ(umt::classify_network(c.frame), c.network) << c.what;
  }
}

// Options not named keep their defaults: dhcp4 stays redirected to the tunnel and the channel info
// stays 0xFFFF.
TEST(UmtPortSpec, FlagsParse) {
  auto s = parse_sub_port("esub1,chan=1025,tags=c100p3,info=0x0001,ns=emu1,dhcp6=drop,eapol=pass");
  EXPECT_EQ(s.ifname, "esub1");
  EXPECT_EQ(s.channel, 1025);
  EXPECT_EQ(s.channel_info, 1);
  EXPECT_EQ(s.tags, std::vector{c_tag(100, 3)});
  EXPECT_EQ(s.netns, "emu1");
  EXPECT_EQ(s.dhcp6, Redirect::Drop);
  EXPECT_EQ(s.eapol, Redirect::Pass);
  EXPECT_EQ(s.dhcp4, Redirect::Umt);
  EXPECT_EQ(parse_sub_port("esub2").channel_info, 0xFFFF);
  auto n = parse_nni_port("enni,tags=s10.c300");
  EXPECT_EQ(n.ifname, "enni");
  EXPECT_EQ(n.tags, (std::vector{s_tag(10), c_tag(300)}));
  // Subscriber channels end at 32767, because 32768 is 0x8000, the network channel. 70000 must be
  // refused rather than wrapped to 16 bits. The last name has 19 characters, where Linux allows 15
  // for an interface.
  for (const char* bad : {"esub,chan=32768", "esub,chan=70000", "esub,chan=", "esub,colour=red", "esub,tags=q1",
                          "esub,dhcp4=maybe", "e/../x,chan=1", "esub,chan", "a_very_long_ifname0"})
    EXPECT_THROW(parse_sub_port(bad), std::invalid_argument) << bad;
  // A channel is an option of subscriber ports only.
  EXPECT_THROW(parse_nni_port("enni,chan=1"), std::invalid_argument);
}

// An OLT with the tunnel, fed through the emulator's own receive path; what
// it sends to the host is caught by the send tap; virtual ports record what
// they are handed.
class TunnelTest : public TappedEmuFixture {
 protected:
  // The last config value bounds how many records are kept, so a test that looks back further than
  // 100 records needs a larger one.
  TunnelTest() {
    tunnel_ = &UmtTunnel::attach(emu_.add_device(mac_text(kTunnelOlt)), TunnelConfig{kTunnelHost, true, 100});
  }
  // Returns the tunnel's port number, which the tests also use as the index for at_sub. The two
  // agree only while every port of this tunnel is added through here. Add all ports before other
  // threads feed frames, as sub_out_ grows here without the lock.
  size_t add_sub(uint16_t channel, std::vector<umt::VlanTag> tags, SubPortConfig c = {}) {
    c.channel = channel;
    c.tags = std::move(tags);
    const size_t i = sub_out_.size();
    sub_out_.emplace_back();
    // The callback captures the index and not a reference, because adding another port may
    // reallocate sub_out_ and move its elements.
    return tunnel_->add_sub_port(c, [this, i](const Bytes& f) {
      std::lock_guard g(m_);
      sub_out_[i].push_back(f);
    });
  }
  // The interface and namespace names are empty: frames for the NNI go to the callback.
  void add_nni(std::vector<umt::VlanTag> tags) {
    tunnel_->set_nni_port({"", "", std::move(tags)}, [this](const Bytes& f) {
      std::lock_guard g(m_);
      nni_out_.push_back(f);
    });
  }
  // Returns a copy made under the lock, so the caller can inspect it while callbacks go on
  // appending.
  std::vector<Bytes> at_sub(size_t i) {
    std::lock_guard g(m_);
    return sub_out_[i];
  }
  std::vector<Bytes> at_nni() {
    std::lock_guard g(m_);
    return nni_out_;
  }
  // An Encap frame from the host to the OLT.
  void from_host(uint16_t channel, const Bytes& inner, uint16_t version = 1) {
    // The outer addresses run from host to OLT, the reverse of what answers() holds. The version
    // can be changed to provoke a BadHeader outcome.
    emu_.receive(umt::encap(kTunnelOlt, kTunnelHost, {236, 6, version, channel, 0xFFFF}, inner));
  }
  // Needs at least one record, since back() on an empty container is undefined.
  TunnelRecord last_record() { return tunnel_->records().back(); }

  // Points at the tunnel attach returned; the fixture does not delete it.
  UmtTunnel* tunnel_;
  std::vector<std::vector<Bytes>> sub_out_;  // under m_
  std::vector<Bytes> nni_out_;               // under m_
};

TEST_F(TunnelTest, SubscriberControlFramesAreWrappedOnTheirChannelWithThePonTags) {
  const size_t p = add_sub(1025, {c_tag(100, 3)});
  add_nni({c_tag(300)});
  // The 240 payload bytes lift the frame over the Ethernet minimum, so no padding is added and the
  // inner frame can be compared to its very end below.
  const Bytes discover = eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, Bytes(240, 0x11)));
  tunnel_->subscriber_input(p, discover);
  ASSERT_EQ(answers().size(), 1u);
  const Bytes f = answers()[0];
  EXPECT_EQ(to_hex(slice(f, 0, 23)), "02 00 00 00 00 aa aa bb cc 00 00 01 a8 c8 ec 00 06 00 01 04 01 ff ff");
  // The tag follows the two inner MAC addresses. Priority 3 and VID 100 give 3 << 13 | 100, which
  // is 0x6064.
  EXPECT_EQ(to_hex(slice(f, 23 + 12, 23 + 18)), "81 00 60 64 08 00") << "C-tag VID 100 PCP 3 in front of IPv4";
  EXPECT_EQ(Bytes(f.begin() + 23, f.end()), umt::push_tags(discover, {c_tag(100, 3)}));
  const TunnelRecord r = last_record();
  EXPECT_EQ(r.direction, TunnelDirection::Up);
  EXPECT_EQ(r.outcome, TunnelOutcome::Sent);
  EXPECT_EQ(r.channel, 1025);
  EXPECT_EQ(r.port, static_cast<int>(p));
  EXPECT_EQ(r.tags, std::vector{c_tag(100, 3)});
  EXPECT_EQ(r.frame, f);

  // Each protocol the OLT redirects; what the filter passes takes the data path.
  forget_answers();
  // EAPOL, a PADI and a DHCPv6 request make three more tunnelled frames, none of which may also be
  // bridged to the NNI.
  for (const Bytes& up : {eth(kTunnelOlt, kCpe, 0x888E, {1, 1, 0, 0}), eth(kBroadcast, kCpe, 0x8863, pppoe(0x09)),
                          eth(kBroadcast, kCpe, 0x86DD, ipv6_udp(546, 547, {1, 2, 3}))})
    tunnel_->subscriber_input(p, up);
  EXPECT_EQ(answers().size(), 3u);
  EXPECT_TRUE(at_nni().empty());
  tunnel_->subscriber_input(p, eth(kBroadcast, kCpe, 0x0806, Bytes(28, 0)));
  EXPECT_EQ(answers().size(), 3u) << "ARP is not tunnelled";
  ASSERT_EQ(at_nni().size(), 1u);
  // The NNI's C-tag 300 belongs to tunnelled frames only; bridged ones carry neither it nor the
  // subscriber's tag.
  EXPECT_EQ(umt::tags_of(at_nni()[0]).size(), 0u) << "bridged untagged";
}

TEST_F(TunnelTest, RedirectFilterPassesOrDropsAProtocol) {
  SubPortConfig c;
  // Pass hands the frame to the data path as if it were ordinary traffic, whereas Drop discards it
  // and counts it as filtered. Neither sends anything to the host.
  c.dhcp4 = Redirect::Pass;
  c.eapol = Redirect::Drop;
  const size_t p = add_sub(1025, {c_tag(100)}, c);
  add_nni({});
  tunnel_->subscriber_input(p, eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, {1})));
  tunnel_->subscriber_input(p, eth(kTunnelOlt, kCpe, 0x888E, {1, 1, 0, 0}));
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(at_nni().size(), 1u) << "DHCPv4 passed onto the NNI";
  EXPECT_EQ(tunnel_->counters().filtered, 1u) << "EAPOL dropped";
}

TEST_F(TunnelTest, DownstreamFramesAreCheckedAgainstThePortsTagsAndDeliveredUntagged) {
  const size_t p = add_sub(1025, {s_tag(20), c_tag(100)});
  const Bytes offer = eth(kCpe, kServer, 0x0800, ipv4_udp(67, 68, Bytes(40, 2)));
  // The port is set up with priority 0 and the frame carries 4: only tag type and VID have to
  // match. The record keeps the tags as they arrived.
  from_host(1025, umt::push_tags(offer, {s_tag(20, 4), c_tag(100)}));
  ASSERT_EQ(at_sub(p).size(), 1u);
  EXPECT_EQ(at_sub(p)[0], offer) << "both tags popped, priority not matched";
  EXPECT_EQ(last_record().direction, TunnelDirection::Down);
  EXPECT_EQ(last_record().tags, (std::vector{s_tag(20, 4), c_tag(100)}));

  struct Case {
    const char* what;
    uint16_t channel;
    Bytes inner;
    uint16_t version;
    TunnelOutcome outcome;
  };
  // Each case breaks one thing, so its outcome names the check that refused it. The second has the
  // right VIDs but the wrong outer tag type, and the last uses the network channel while no NNI
  // port is set.
  for (const Case& c : {
           Case{"wrong C-tag", 1025, umt::push_tags(offer, {s_tag(20), c_tag(101)}), 1, TunnelOutcome::TagMismatch},
           Case{"C-tag for S-tag", 1025, umt::push_tags(offer, {c_tag(20), c_tag(100)}), 1, TunnelOutcome::TagMismatch},
           Case{"one tag short", 1025, umt::push_tags(offer, {s_tag(20)}), 1, TunnelOutcome::TagMismatch},
           Case{"unknown channel", 1026, umt::push_tags(offer, {s_tag(20), c_tag(100)}), 1, TunnelOutcome::UnknownChannel},
           Case{"version 2", 1025, umt::push_tags(offer, {s_tag(20), c_tag(100)}), 2, TunnelOutcome::BadHeader},
           Case{"network channel, no NNI", 0x8000, offer, 1, TunnelOutcome::NoNniPort},
       }) {
    from_host(c.channel, c.inner, c.version);
    EXPECT_EQ(last_record().outcome, c.outcome) << c.what;
    // The channel is recorded even when the header or the channel itself is refused.
    EXPECT_EQ(last_record().channel, c.channel) << c.what;
  }
  EXPECT_EQ(at_sub(p).size(), 1u) << "none of them delivered";
  // One rejection for each of the six cases; the accepted frame above adds none.
  EXPECT_EQ(tunnel_->counters().rejected, 6u);
}

TEST_F(TunnelTest, NetworkChannelGoesToTheNniUntaggedAndServerAnswersComeBackTagged) {
  add_sub(1025, {c_tag(100)});
  add_nni({c_tag(300)});
  const Bytes discover = eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, Bytes(240, 1)));
  from_host(0x8000, umt::push_tags(discover, {c_tag(300)}));
  ASSERT_EQ(at_nni().size(), 1u);
  EXPECT_EQ(at_nni()[0], discover);
  EXPECT_EQ(last_record().direction, TunnelDirection::ToNni);
  EXPECT_EQ(last_record().tags, std::vector{c_tag(300)}) << "recorded with the NNI tags";
  // A tag mismatch on the network channel is refused just as on a subscriber channel, so the NNI
  // count stays at one.
  from_host(0x8000, umt::push_tags(discover, {c_tag(301)}));
  EXPECT_EQ(last_record().outcome, TunnelOutcome::TagMismatch);
  EXPECT_EQ(at_nni().size(), 1u);

  const Bytes offer = eth(kCpe, kServer, 0x0800, ipv4_udp(67, 68, Bytes(240, 2)));
  const Bytes reply6 = eth(kCpe, kServer, 0x86DD, ipv6_udp(547, 547, {13, 0}));
  const Bytes pado = eth(kCpe, kServer, 0x8863, pppoe(0x07));
  // One server answer each of DHCPv4, DHCPv6 and PPPoE discovery; all three must leave on channel
  // 0x8000.
  for (const Bytes& answer : {offer, reply6, pado}) tunnel_->nni_input(answer);
  const auto sent = answers();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(to_hex(slice(sent[0], 0, 23)), "02 00 00 00 00 aa aa bb cc 00 00 01 a8 c8 ec 00 06 00 01 80 00 ff ff");
  EXPECT_EQ(Bytes(sent[0].begin() + 23, sent[0].end()), umt::push_tags(offer, {c_tag(300)}));
  // The tagged PADO is 14 + 4 + 6 = 24 bytes. With the 23 in front that makes 47, short of 60, so
  // the comparison stops before the padding.
  EXPECT_EQ(Bytes(sent[2].begin() + 23, sent[2].begin() + 23 + 24), umt::push_tags(pado, {c_tag(300)})) << "then padding";
  EXPECT_EQ(last_record().direction, TunnelDirection::FromNni);
  EXPECT_EQ(last_record().channel, 0x8000);
}

TEST_F(TunnelTest, DataPathBridgesByLearnedMacAndFloodsTheRestUnlessOff) {
  const size_t a = add_sub(1025, {c_tag(100)});
  const size_t b = add_sub(1026, {c_tag(101)});
  add_nni({c_tag(300)});
  const Mac cpe_b = parse_mac("02:00:00:00:10:02");
  // UDP ports 5000 and 5001 belong to no redirected protocol, so the frame is bridged. It goes to
  // the NNI but not to the other subscriber, as the zero count for a below shows.
  tunnel_->subscriber_input(b, eth(kBroadcast, cpe_b, 0x86DD, ipv6_udp(5000, 5001, {1})));  // learns cpe_b on b
  tunnel_->nni_input(eth(cpe_b, kServer, 0x86DD, ipv6_udp(5001, 5000, {2})));
  EXPECT_EQ(at_sub(a).size(), 0u);
  EXPECT_EQ(at_sub(b).size(), 1u);
  // A broadcast from the NNI reaches every subscriber, which brings b to two.
  tunnel_->nni_input(eth(kBroadcast, kServer, 0x0806, Bytes(28, 0)));
  EXPECT_EQ(at_sub(a).size(), 1u);
  EXPECT_EQ(at_sub(b).size(), 2u);
  EXPECT_TRUE(answers().empty()) << "nothing bridged went through the tunnel";

  tunnel_->set_data_path(false);
  tunnel_->nni_input(eth(kBroadcast, kServer, 0x0806, Bytes(28, 0)));
  tunnel_->subscriber_input(a, eth(kBroadcast, kCpe, 0x0806, Bytes(28, 0)));
  EXPECT_EQ(at_sub(a).size(), 1u);
  // This one frame is the broadcast that taught the tunnel cpe_b; the ARP sent with the data path
  // off did not get through.
  EXPECT_EQ(at_nni().size(), 1u);
  // One frame refused in each direction.
  EXPECT_EQ(tunnel_->counters().filtered, 2u);
  tunnel_->subscriber_input(a, eth(kBroadcast, kCpe, 0x0800, ipv4_udp(68, 67, {1})));
  EXPECT_EQ(answers().size(), 1u) << "the tunnel works without the data path";
}

TEST_F(TunnelTest, FaultsOnFramesTowardsTheHost) {
  const size_t p = add_sub(1025, {c_tag(100)});
  const Bytes eapol = eth(kTunnelOlt, kCpe, 0x888E, {1, 1, 0, 0});
  // Clears the tap first, so the result holds only this run's frames. It does not wait, so a
  // delayed frame is missing from it.
  auto send_n = [&](int n) {
    forget_answers();
    for (int i = 0; i < n; ++i) tunnel_->subscriber_input(p, eapol);
    return answers();
  };
  struct Case {
    const char* what;
    TunnelFaults f;
    size_t sent;  // of 6 frames
    // Offsets in the outer frame: the source MAC is at 6, the length field at 15, the version at
    // 17 and the channel at 19.
    size_t byte;  // where the fault shows
    const char* bytes;
  };
  const Mac other = parse_mac("aa:bb:cc:00:00:09");
  // Any six frames in a row hold two multiples of 3 and three of 2, giving 6 - 2 = 4 when dropping
  // and 6 + 3 = 9 when duplicating. Those two cases check that the channel, 1025 or 04 01, is left
  // alone; the others alter a header field or address, and 4000 shows as 0f a0.
  for (const Case& c : {
           Case{"drop every 3rd", {.drop_every = 3}, 4, 19, "04 01"},
           Case{"duplicate every 2nd", {.duplicate_every = 2}, 9, 19, "04 01"},
           Case{"length 7", {.length = 7}, 6, 15, "00 07"},
           Case{"version 2", {.version = 2}, 6, 17, "00 02"},
           Case{"another OLT MAC", {.olt_mac = other}, 6, 6, "aa bb cc 00 00 09"},
           Case{"unknown channel", {.channel = 4000}, 6, 19, "0f a0"},
       }) {
    tunnel_->set_faults(c.f);
    const auto sent = send_n(6);
    ASSERT_EQ(sent.size(), c.sent) << c.what;
    const Bytes want = from_hex(c.bytes);
    EXPECT_EQ(slice(sent.back(), c.byte, c.byte + want.size()), want) << c.what;
  }
  tunnel_->set_faults({.drop_every = 2});
  send_n(2);
  EXPECT_EQ(last_record().outcome, TunnelOutcome::Dropped) << "a lost frame is recorded";

  tunnel_->set_faults({.delay_every = 2, .delay = std::chrono::milliseconds(100)});
  // The clock starts before the frames go in, so the measured time includes the full delay. Only a
  // lower bound is checked, which a slow machine cannot break.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(send_n(2).size(), 1u) << "the second waits";
  EXPECT_EQ(last_record().outcome, TunnelOutcome::Delayed);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(TunnelTest, RecordsAreABoundedRingAndTheHostIsLearnedWhenNotSet) {
  // A second OLT in the same emulator, with no host address and room for three records.
  auto& t = UmtTunnel::attach(emu_.add_device("aa:bb:cc:00:00:02"), TunnelConfig{std::nullopt, true, 3});
  const size_t p = t.add_sub_port({"", "", 1025, 0xFFFF, {c_tag(100)}}, [](const Bytes&) {});
  const Bytes eapol = eth(kTunnelOlt, kCpe, 0x888E, {1, 1, 0, 0});
  // Without a host address there is nowhere to send the frame, yet the attempt still leaves a
  // record.
  t.subscriber_input(p, eapol);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(t.records().back().outcome, TunnelOutcome::NoHost);
  // Any Encap frame from the host names it.
  emu_.receive(umt::encap(parse_mac("aa:bb:cc:00:00:02"), kTunnelHost, {236, 6, 1, 1025, 0xFFFF},
                          umt::push_tags(eth(kCpe, kServer, 0x888E, {1, 0, 0, 0}), {c_tag(100)})));
  for (int i = 0; i < 3; ++i) t.subscriber_input(p, eapol);
  ASSERT_EQ(answers().size(), 3u);
  EXPECT_EQ((Frame{answers()[0], {}}.dst()), kTunnelHost);
  // One NoHost, one Down and three sent Up make five. The count includes records the ring has
  // already let go.
  EXPECT_EQ(t.record_count(), 5u);
  const auto kept = t.records();
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& r : kept) EXPECT_EQ(r.direction, TunnelDirection::Up) << "the newest three";
  // Record numbers run on from the first one ever made: a position within a ring of three could
  // not reach 4. The newest of the five is number 4.
  EXPECT_GE(t.wait_record([](const TunnelRecord& r) { return r.direction == TunnelDirection::Up; }, 10ms, 4), 4);
  // No match within the time limit gives -1.
  EXPECT_EQ(t.wait_record([](const TunnelRecord& r) { return r.direction == TunnelDirection::Down; }, 10ms), -1)
      << "the Down record has left the ring";
}

TEST_F(TunnelTest, PortsAndHostFeedTheTunnelFromSeveralThreadsAtOnce) {
  constexpr int kPorts = 4, kFrames = 500;
  // Port i gets channel 1025 + i and VID 100 + i, so the host thread can work out a matching pair
  // from k alone. All ports exist before the first thread starts.
  for (int i = 0; i < kPorts; ++i) add_sub(static_cast<uint16_t>(1025 + i), {c_tag(static_cast<uint16_t>(100 + i))});
  add_nni({c_tag(300)});
  std::vector<std::thread> ts;
  for (int i = 0; i < kPorts; ++i)
    ts.emplace_back([&, i] {
      // Each thread has its own source MAC, so no address is learned on two ports.
      Mac cpe = kCpe;
      cpe[5] = static_cast<uint8_t>(i);
      for (int k = 0; k < kFrames; ++k) {
        // Each round sends one DHCP frame for the tunnel and one ARP for the data path, giving
        // 2000 of each over four ports.
        tunnel_->subscriber_input(static_cast<size_t>(i), eth(kBroadcast, cpe, 0x0800, ipv4_udp(68, 67, {1})));
        tunnel_->subscriber_input(static_cast<size_t>(i), eth(kBroadcast, cpe, 0x0806, Bytes(28, 0)));
      }
    });
  ts.emplace_back([&] {
    for (int k = 0; k < kFrames; ++k) {
      tunnel_->nni_input(eth(kCpe, kServer, 0x0800, ipv4_udp(67, 68, {2})));
      // Faults change while frames pass; the period is longer than the run,
      // so no frame is duplicated and the counts below stay exact (1000 hit
      // the 1000th or 2000th host frame now and then).
      tunnel_->set_faults({.duplicate_every = static_cast<unsigned>(k % 2 ? 0 : 1'000'000)});
    }
  });
  ts.emplace_back([&] {
    // k % kPorts picks channel and tag together, so every frame matches its port and none is
    // rejected: 500 frames, 125 per port.
    for (int k = 0; k < kFrames; ++k)
      from_host(static_cast<uint16_t>(1025 + k % kPorts), umt::push_tags(eth(kCpe, kServer, 0x888E, {1, 0, 0, 0}),
                                                                          {c_tag(static_cast<uint16_t>(100 + k % kPorts))}));
  });
  // The totals are only final once every thread has finished.
  for (auto& t : ts) t.join();
  const TunnelCounters c = tunnel_->counters();
  EXPECT_EQ(c.up, static_cast<uint64_t>(kPorts * kFrames));
  EXPECT_EQ(c.from_nni, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(c.down, static_cast<uint64_t>(kFrames));
  EXPECT_EQ(c.bridged_up, static_cast<uint64_t>(kPorts * kFrames));
  // The host gets 2000 subscriber frames and 500 server answers, 2500 in all.
  EXPECT_EQ(answers().size(), static_cast<size_t>(kPorts * kFrames + kFrames));
  EXPECT_EQ(at_nni().size(), static_cast<size_t>(kPorts * kFrames));
  // 2000 up, 500 from the NNI and 500 down make 3000. The 2000 bridged frames leave no record, and
  // the count goes far beyond the 100 that are kept.
  EXPECT_EQ(tunnel_->record_count(), static_cast<size_t>(kPorts * kFrames + 2 * kFrames));
}

}  // namespace
}  // namespace testkit::emu
