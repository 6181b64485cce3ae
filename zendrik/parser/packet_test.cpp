/*
 * Checks the packet codec by parsing frames given as hex, editing layers and comparing the rebuilt
 * bytes. Most offsets follow from one layout: 14 bytes of outer Ethernet and 9 of UMT put the
 * subscriber's frame at 23, and its Ethernet header with one VLAN tag takes 18 more, so the IP or
 * PPPoE header starts at 41. Refused frames are checked through the failed result and, where a
 * case names one, the debug line or console text. The last test covers the VLAN tag rules of
 * Ethernet alone.
 */
#include "zendrik/parser/packet.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "zendrik/parser/packet_test_frames.h"

namespace zendrik {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using golden::hex;

// Puts the golden outer Ethernet and UMT headers in front of an inner frame given as hex.
Bytes umt_frame(std::string_view inner_hex) { return hex(std::string(golden::kOuter) + std::string(inner_hex)); }

TEST(Packet, GoldenDiscoverParsesIntoItsLayersAndRebuildsByteForByte) {
  const Bytes frame = golden::discover();
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok()) << to_text(p.error());
  std::vector<std::string_view> names;
  for (const Layer& l : p->layers()) names.push_back(layer_name(l));
  // The names are the kName strings, so the IPv4 layer shows up as "IP".
  EXPECT_EQ(names, (std::vector<std::string_view>{"Ethernet", "UMT", "Ethernet", "IP", "UDP", "DHCPv4"}));

  auto eths = p->get_layers<Ethernet>();
  ASSERT_EQ(eths.size(), 2u);
  EXPECT_EQ(eths[0]->src_mac, "02:00:00:00:00:01");
  EXPECT_EQ(eths[0]->ether_type, kEtherTypeUmt);
  EXPECT_TRUE(eths[0]->tags.empty());
  EXPECT_EQ(eths[1]->src_mac, "00:aa:bb:cc:dd:ee");
  ASSERT_EQ(eths[1]->tags.size(), 1u);
  EXPECT_EQ(eths[1]->tags[0], (VlanTag{kCTagTpid, 0, false, 100}));
  const Umt* umt = p->get_layer<Umt>();
  EXPECT_EQ(umt->channel_id, 1025);
  // 1025 is 0x0401, so the direction bit 0x8000 is clear.
  EXPECT_FALSE(umt->is_direction_nni());
  const Ipv4* ip = p->get_layer<Ipv4>();
  // 20 bytes of IP header, 8 of UDP and 259 of DHCP.
  EXPECT_EQ(ip->total_length, 287);
  EXPECT_EQ(ipv4_text(ip->dst), "255.255.255.255");
  EXPECT_EQ(p->get_layer<Udp>()->dst_port, 67);
  const Dhcpv4* d = p->get_layer<Dhcpv4>();
  EXPECT_EQ(d->xid, 0x12345678u);
  EXPECT_EQ(d->chaddr_text(), "00:aa:bb:cc:dd:ee");
  EXPECT_EQ(d->message_type(), 1);
  EXPECT_EQ(p->protocol_type(), "DHCPv4");
  // The 18 is the inner Ethernet header: 14 bytes and one 4-byte tag.
  EXPECT_EQ(p->length(), 14 + 9 + 18 + 20 + 8 + 259u);

  const Built b = p->build();
  ASSERT_TRUE(b.ok()) << b.error;
  // Lengths and checksums are computed anew by build, so equality also shows that they come out as
  // received.
  EXPECT_EQ(b.bytes, frame);
}

TEST(Packet, Option82RewriteGivesTheDocumentedBytesAndFreshChecksums) {
  // The client had put an option 82 of its own in front of END.
  Bytes frame = golden::discover();
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok());
  Dhcpv4* d = p->get_layer<Dhcpv4>();
  // END has to stay the last option, hence the insert one place before end().
  d->options.insert(d->options.end() - 1, Dhcpv4Option{82, {1, 3, 'x', 'y', 'z'}});
  d->remove_opt_82();
  // The doubled backslashes hand over the escapes as text, to be decoded into the bytes 09 03 61
  // 62 63. The empty second argument adds no sub-option.
  ASSERT_TRUE(d->add_opt_82("olt1", "", "\\x09\\x03abc"));
  // Options 53, 61 and 55 from the client, the new 82, then END.
  ASSERT_EQ(d->options.size(), 5u);
  EXPECT_EQ(d->options[3].code, 82);
  // Sub-option 1 with length 4 and "olt1", followed by the configured sub-option 9 with length 3
  // and "abc".
  EXPECT_EQ(d->options[3].value, hex("01046f6c7431 0903616263"));
  EXPECT_EQ(d->options[4].code, 255);
  const Built b = p->build();
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.bytes, golden::discover_with_82());
}

TEST(Packet, FramesTheRelayDoesNotHandleGiveNoPacket) {
  // A valid header for the 287-byte (0x011f) datagram: 0x4500 + 0x011f + 0x4011 = 0x8630, the
  // all-ones destination does not change the sum, and the complement is 0x79cf.
  const std::string disc_ip = "4500 011f 0000 0000 4011 79cf 00000000 ffffffff";
  const std::string dhcp = golden::kDhcpFixed + std::string(golden::kDhcpOptions);
  // A case should fail for the reason it names. With total length 0x0120 the checksum is therefore
  // 79ce, which is right for that header, so only the length is wrong; the same 79ce with length
  // 0x011f is the bad checksum case.
  struct Case {
    const char* name;
    Bytes frame;
    const char* debug_line;  // nullptr: no line expected
  } cases[] = {
      {"ARP inside UMT", umt_frame("ffffffffffff 00aabbccddee 0806 0001080006040001"),
       "Zendrik Parser: Unsupported Ethertype"},
      {"IPv4 outside UMT", hex(std::string(golden::kInner) + disc_ip), "Zendrik Parser: Ethertype is not UMT"},
      {"outer header cut short", hex("001122334455 0200000000"), "Zendrik Parser: Ethertype is not UMT"},
      {"UMT header cut short", hex("001122334455 020000000001 a8c8 ec0006"), nullptr},
      {"UMT subtype other than Encap Channel", hex("001122334455 020000000001 a8c8 ed 0006 0001 0401 0000" +
                                                   std::string(golden::kInner) + disc_ip + "0044 0043 010b a79c" + dhcp),
       nullptr},
      {"EAPOL-Start with length 4", hex("0180c2000003 00aabbccddee 888e 0101 0004 00000000"),
       "Zendrik Parser: Dropping EAPOL_START, invalid length: 4"},
      {"EAPOL-Logoff with length 1", hex("0180c2000003 00aabbccddee 888e 0102 0001 00"),
       "Zendrik Parser: Dropping EAPOL_LOGOFF, invalid length: 1"},
      {"EAPOL header cut short", hex("0180c2000003 00aabbccddee 888e 0100"), nullptr},
      {"wrong IPv4 header checksum",
       umt_frame(std::string(golden::kInner) + "4500 011f 0000 0000 4011 79ce 00000000 ffffffff 0044 0043 010b a79c" +
                 dhcp),
       "Zendrik Parser: IP header has invalid checksum"},
      {"UDP 68 to 68",
       umt_frame(std::string(golden::kInner) + disc_ip + "0044 0044 010b 0000" + dhcp),
       "Zendrik Parser: UDP header has invalid port sport: 68 dport: 68"},
      {"wrong UDP checksum",
       umt_frame(std::string(golden::kInner) + disc_ip + "0044 0043 010b a79d" + dhcp),
       "Zendrik Parser: UDP header has invalid checksum: 42909"},
      {"IPv4 total length past the frame",
       umt_frame(std::string(golden::kInner) + "4500 0120 0000 0000 4011 79ce 00000000 ffffffff 0044 0043 010b a79c" +
                 dhcp),
       nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a line logged by one cannot satisfy the next.
    LogCapture log("Zendrik");
    // Umt::validate can print to the console; the text is not of interest here and is dropped.
    // GoogleTest allows one stdout capture at a time, so it has to be ended in each round.
    testing::internal::CaptureStdout();
    auto p = Packet::parse(c.frame);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(p.ok()) << c.name;
    // Without an expected line only the refusal itself is checked.
    if (c.debug_line) {
      EXPECT_TRUE(log.has(Level::Debug, c.debug_line)) << c.name;
    }
  }
}

TEST(Packet, UmtLengthAndVersionAreRefusedOnTheConsole) {
  struct Case {
    const char* umt;
    const char* console;
  } cases[] = {
      {"ec 0007 0001 0401 0000", "UMT header has an invalid length: 7\n"},
      {"ec 0006 0002 0401 0000", "UMT header has an invalid version: 2\n"},
  };
  for (const Case& c : cases) {
    // The fields after subtype ec are length, version, channel id and channel info. The length
    // counts the last three, 2 bytes each, so 6 is the accepted value and 7 is not.
    const Bytes frame = hex(std::string("001122334455 020000000001 a8c8") + c.umt + std::string(golden::kInner));
    testing::internal::CaptureStdout();
    auto p = Packet::parse(frame);
    // The capture ends before the checks, so the compared text is just what parse printed.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(out, c.console);
  }
}

TEST(Packet, UdpChecksumZeroIsAccepted) {
  // The golden discover with its UDP checksum field set to 0, which over IPv4 means that none was
  // sent.
  const Bytes frame = umt_frame(std::string(golden::kInner) +
                                "4500 011f 0000 0000 4011 79cf 00000000 ffffffff 0044 0043 010b 0000" +
                                golden::kDhcpFixed + std::string(golden::kDhcpOptions));
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok());
  // The rebuilt datagram carries a computed checksum.
  EXPECT_EQ(p->build().bytes, golden::discover());
}

TEST(Packet, Ipv4OptionsCountInTheChecksumAndAreWrittenBack) {
  // IHL 6 with a router-alert option (94 04 00 00): the checksum covers all
  // 24 header bytes. The UDP checksum is 0 (not sent).
  const std::string ip = "4600 0123 0000 0000 4011 0000 00000000 ffffffff 94040000";
  const std::string rest = "0044 0043 010b 0000" + golden::kDhcpFixed + std::string(golden::kDhcpOptions);
  Bytes frame = umt_frame(std::string(golden::kInner) + ip + rest);
  // RFC 1071 sum of the 24 bytes: 0x4600+0x0123+0x4011+0xffff+0xffff+0x9404
  // folds to 0x1b39, complemented 0xe4c6. (Over 20 bytes it would be 0x78c5.)
  frame[41 + 10] = 0xe4;
  // Bytes 10 and 11 of the IPv4 header, which starts at 41, hold the checksum.
  frame[41 + 11] = 0xc6;
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->get_layer<Ipv4>()->options, hex("94040000"));
  const Built b = p->build();
  ASSERT_TRUE(b.ok());
  // Makes sure the 24-byte IP header and the 8-byte UDP header are there before the ranges below
  // are formed.
  ASSERT_GE(b.bytes.size(), 41u + 32);
  // Header bytes as received; the UDP checksum is now filled in.
  EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 41 + 24), Bytes(frame.begin(), frame.begin() + 41 + 24));
  // The same size shows that the 4 option bytes are written once and the message is complete.
  EXPECT_EQ(b.bytes.size(), frame.size());
}

TEST(Packet, DhcpMessageCutShortIsLeftOutAndTheRestStays) {
  // UDP says 8 + 20 bytes of a message whose fixed part needs 240.
  const Bytes frame = umt_frame(std::string(golden::kInner) +
                                "4500 0030 0000 0000 4011 7abe 00000000 ffffffff 0044 0043 001c 0000" +
                                golden::zeros(20));
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok()) << to_text(p.error());
  EXPECT_TRUE(p->has_layer<Udp>());
  EXPECT_FALSE(p->has_layer<Dhcpv4>());
  EXPECT_EQ(p->protocol_type(), "");
  // Without its message the IP layer is not written: Ethernet, UMT, Ethernet
  // only.
  EXPECT_EQ(p->build().bytes.size(), 14u + 9 + 18);
}

TEST(Packet, AuthenticatorFramesAndEapolLayers) {
  // EAPOL-Start with length 0 from the authenticator socket: 18 bytes,
  // padded to 20 on the way out.
  const Bytes start = hex("0180c2000003 00aabbccddee 888e 0201 0000");
  auto p = Packet::parse(start);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->get_layers<Ethernet>().size(), 1u);
  EXPECT_TRUE(p->get_layers<Umt>().empty());
  EXPECT_FALSE(p->has_layer<Eap>());
  EXPECT_EQ(p->protocol_type(), "EAPOL");
  EXPECT_EQ(p->build().bytes, hex("0180c2000003 00aabbccddee 888e 0201 0000 0000"));

  // EAP-Response/Identity "bob" inside UMT, with Ethernet padding behind it.
  const Bytes eap = umt_frame("0180c2000003 00aabbccddee 8100 0064 888e 0100 0008 0201 0008 01626f62 00000000");
  auto q = Packet::parse(eap);
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(q->has_layer<Eap>());
  // The data starts behind the 4-byte EAP header, so the type byte 01 is part of it.
  EXPECT_EQ(q->get_layer<Eap>()->data, hex("01626f62"));
  EXPECT_EQ(q->get_layer<Eap>()->code, static_cast<uint8_t>(EapCode::RESPONSE));
  const Bytes expected(eap.begin(), eap.end() - 4);  // padding not kept
  EXPECT_EQ(q->build().bytes, expected);

  // An EAP length past the EAPOL body keeps the body in EAPOL.
  const Bytes bad = hex("0180c2000003 00aabbccddee 888e 0100 0006 0201 0009 0162");
  auto r = Packet::parse(bad);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_layer<Eap>());
  // The body comes back from the Eapol layer, wrong EAP length included; at 24 bytes nothing is
  // padded.
  EXPECT_EQ(r->build().bytes, bad);
}

TEST(Packet, LayerListOperationsAndPrecedence) {
  auto p = Packet::parse(golden::discover());
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->has_layer("UMT"));
  EXPECT_FALSE(p->has_layer("EAPOL"));
  // Dropping the outer Ethernet and UMT headers leaves the subscriber's frame.
  ASSERT_TRUE(p->pop_layer());
  // The first call removed index 0, so UMT has moved to the front and the same default index
  // removes it.
  ASSERT_TRUE(p->pop_layer());
  // Four layers are left, so position 9 does not exist and nothing is removed.
  EXPECT_FALSE(p->pop_layer(9));
  EXPECT_EQ(p->get_layers<Ethernet>().size(), 1u);
  const Bytes inner = p->build().bytes;
  const Bytes full = golden::discover();
  EXPECT_EQ(inner, Bytes(full.begin() + 23, full.end()));

  // EAPOL wins over DHCPv4 whatever the order.
  p->insert_layer(1, Eapol{});
  EXPECT_EQ(p->protocol_type(), "EAPOL");
  EXPECT_EQ(layer_name(p->layers()[1]), "EAPOL");
}

TEST(Packet, BuildRefusesWhatCannotBeWritten) {
  auto p = Packet::parse(golden::discover());
  ASSERT_TRUE(p.ok());
  // Index 1 is the inner Ethernet layer; its address now has five groups.
  p->get_layers<Ethernet>()[1]->src_mac = "00:aa:bb:cc:dd";
  Built b = p->build();
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error, "'00:aa:bb:cc:dd' does not appear to be a MAC address");
  // The outer Ethernet and UMT headers were already written when the inner one failed, so this
  // checks that build discards them.
  EXPECT_TRUE(b.bytes.empty());

  // Short groups and upper case are MACs.
  p->get_layers<Ethernet>()[1]->src_mac = "0:AA:b:cc:dd:E";
  b = p->build();
  ASSERT_TRUE(b.ok()) << b.error;
  // The inner frame starts at 23 and its source address follows the 6-byte destination, so it lies
  // at 29 to 34. One-digit groups are written as full bytes.
  EXPECT_EQ(Bytes(b.bytes.begin() + 29, b.bytes.begin() + 35), hex("00aa0bccdd0e"));

  // An option's length is a single byte, so a value of 256 bytes is one too long.
  p->get_layer<Dhcpv4>()->options.insert(p->get_layer<Dhcpv4>()->options.begin(), Dhcpv4Option{12, Bytes(256, 'a')});
  b = p->build();
  EXPECT_FALSE(b.ok());
}

TEST(Packet, GoldenSolicitParsesAndRebuildsByteForByte) {
  const Bytes frame = golden::solicit();
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok()) << to_text(p.error());
  std::vector<std::string_view> names;
  for (const Layer& l : p->layers()) names.push_back(layer_name(l));
  EXPECT_EQ(names, (std::vector<std::string_view>{"Ethernet", "UMT", "Ethernet", "IPv6", "UDP", "DHCPv6"}));
  EXPECT_EQ(ipv6_text(p->get_layer<Ipv6>()->src), "fe80::2aa:bbff:fecc:ddee");
  EXPECT_EQ(p->get_layer<Dhcpv6>()->message_type(), 1);
  EXPECT_EQ(p->protocol_type(), "DHCPv6");
  const Built b = p->build();
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.bytes, frame);

  // A wrong checksum is refused like over IPv4.
  Bytes bad = frame;
  // Flips the lowest bit of the UDP checksum, bytes 6 and 7 of the header behind the 40-byte IPv6
  // header.
  bad[41 + 40 + 7] ^= 1;
  EXPECT_FALSE(Packet::parse(bad).ok());
}

TEST(Packet, SolicitWrappedInRelayForwGetsIpv6AndUdpLengths) {
  auto p = Packet::parse(golden::solicit());
  ASSERT_TRUE(p.ok());
  const Bytes frame = golden::solicit();
  // The client's 32-byte message sits behind the 40-byte IPv6 and 8-byte UDP headers.
  const ByteView client(frame.data() + 41 + 48, 32);
  Dhcpv6 forw;
  forw.msg_type = static_cast<uint8_t>(Dhcpv6MessageType::RELAY_FORW);
  forw.peer_address = p->get_layer<Ipv6>()->src;
  // The empty remote id adds no option, so only RELAY_MSG and INTERFACE_ID are expected.
  ASSERT_TRUE(forw.add_relay_fowd_opts(client, "olt1", "", 0, ""));
  *p->get_layer<Dhcpv6>() = forw;
  p->get_layer<Udp>()->dst_port = 547;
  const Built b = p->build();
  ASSERT_TRUE(b.ok());
  // 34-byte relay header, RELAY_MSG (4 + 32), INTERFACE_ID (4 + 4).
  const size_t msg = 34 + 36 + 8;
  ASSERT_EQ(b.bytes.size(), 41 + 40 + 8 + msg);
  // The payload length is at offset 4 of the IPv6 header and the UDP length at offset 4 of its
  // own; both are 86, as neither counts the IPv6 header.
  EXPECT_EQ(wuro::get_be(ByteView(b.bytes).subspan(41 + 4, 2)), 8 + msg);       // IPv6 payload length
  EXPECT_EQ(wuro::get_be(ByteView(b.bytes).subspan(41 + 40 + 4, 2)), 8 + msg);  // UDP length
  // The frame parses again, checksum included.
  auto again = Packet::parse(b.bytes);
  // Parsing refuses a wrong UDP checksum, so success confirms the one that build computed.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get_layer<Dhcpv6>()->message_type(), 12);
}

TEST(Packet, PppoeDiscoveryKeepsItsPaddingAndShortFramesFollowTheirRules) {
  const Bytes frame = golden::padi();
  auto p = Packet::parse(frame);
  ASSERT_TRUE(p.ok()) << to_text(p.error());
  ASSERT_TRUE(p->has_layer<Pppoe>());
  EXPECT_EQ(p->protocol_type(), "PPPoE");
  EXPECT_EQ(p->get_layer<Pppoe>()->tags.size(), 2u);
  EXPECT_EQ(p->build().bytes, frame);

  // A PPPoE header cut short leaves the message out.
  const Bytes short_header(frame.begin(), frame.begin() + 41 + 5);
  auto q = Packet::parse(short_header);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->has_layer<Pppoe>());
  EXPECT_EQ(q->protocol_type(), "");
  // A payload length past the bytes there drops the frame.
  const Bytes cut(frame.begin(), frame.begin() + 41 + 6 + 10);
  EXPECT_FALSE(Packet::parse(cut).ok());
}

TEST(Ethernet, TagRules) {
  // As tag control values, priority in the top three bits and VLAN id in the low twelve, these are
  // 0x000a and 0xa064 (5 << 13 is 0xa000, and 100 is 0x64).
  const VlanTag s{kSTagTpid, 0, false, 10}, c{kCTagTpid, 5, false, 100};
  struct Case {
    std::vector<VlanTag> tags;
    bool valid;
  } cases[] = {
      {{}, true},         {{s}, true},       {{c}, true},         {{s, c}, true},      {{s, c, c}, true},
      {{c, c, c}, true},  {{c, s}, false},   {{s, s}, false},     {{s, c, c, c}, false},
  };
  for (const Case& k : cases) {
    Ethernet e;
    e.tags = k.tags;
    EXPECT_EQ(e.validate_tags(), k.valid) << k.tags.size();
  }
  Ethernet e;
  // The middle pair has type 0x9100, neither C-tag nor S-tag, so it is skipped and two tags
  // remain.
  e.update_tags({{kSTagTpid, 0x000a}, {0x9100, 0x0001}, {kCTagTpid, 0xa064}});
  EXPECT_EQ(e.tags, (std::vector<VlanTag>{s, c}));
  EXPECT_EQ(e.get_tag_type_pdv_pairs(),
            (std::vector<std::pair<uint16_t, uint16_t>>{{kSTagTpid, 0x000a}, {kCTagTpid, 0xa064}}));
  // The new tag goes in front as the outermost, giving c, s, c; removing position 0 restores s, c.
  e.push_tag(c);
  EXPECT_EQ(e.tags.front(), c);
  EXPECT_TRUE(e.remove_tag(0));
  // With two tags the last position is 1; the failed call leaves the list as it was.
  EXPECT_FALSE(e.remove_tag(2));
  EXPECT_EQ(e.tags, (std::vector<VlanTag>{s, c}));
}

}  // namespace
}  // namespace zendrik
