/*
 * Drives a Dhcpv6Sidecar with whole frames and checks what comes out: the frame it returns, the
 * fields of the CPE's forwarding-table entry, the log lines, the counters and the CPE state
 * document. v6_client and v6_server build the two directions, and both pass through v6_reparse so
 * the sidecar gets a packet parsed from bytes. The fixture supplies table, database, statistics
 * and a test clock, and gives the service PON tag 100 and NNI tag 300 before the sidecar is made.
 * A server message is judged by what earlier client messages left in the entry, so the tests send
 * client messages first and the order of calls within a test matters.
 */
#include "zendrik/umtio/dhcpv6_sidecar.h"

#include <gtest/gtest.h>

#include "testing/support/zendrik/sidecar_fixture.h"
#include "zendrik/parser/packet_test_frames.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using common::mongo::testing::dump;
using testing_sidecar::kFixCpe;
using testing_sidecar::kFixHost;
using testing_sidecar::kFixOlt;
using testing_sidecar::kFixOnu;
using V6T = Dhcpv6MessageType;
using Lv = common::logging::Level;

// Inner source MAC of the server's frames. It must survive unwrapping, and it is the "from server"
// address in the log line for a reply without an entry.
constexpr const char* kV6Router = "00:00:5e:00:01:02";
// fe80::2aa:bbff:fecc:ddee, the link-local address formed from MAC 00:aa:bb:cc:dd:ee: ff:fe goes
// into the middle and the first byte 00 becomes 02.
const std::array<uint8_t, 16> kV6ClientLl{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xaa, 0xbb, 0xff, 0xfe, 0xcc, 0xdd, 0xee};
const std::array<uint8_t, 16> kV6ServerLl{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Two servers' DUID-LLT.
const wuro::Bytes kV6DuidA = golden::hex("0001 0001 12345678 0200000000aa");
// Differs from server A only in the last byte of the link-layer address, so a check that ignored
// that part would take the two for one server.
const wuro::Bytes kV6DuidB = golden::hex("0001 0001 12345678 0200000000bb");

// Takes the value by copy and moves it into the entry, so callers can pass temporaries as well as
// the shared DUID constants.
Dhcpv6OptionEntry v6_opt(Dhcpv6Option code, wuro::Bytes v) { return {static_cast<uint16_t>(code), std::move(v)}; }

// Big-endian, as DHCPv6 carries its numbers: 3600 is 0x0e10 and gives 00 00 0e 10.
wuro::Bytes v6_u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// IA_NA, IAID 1, T1 1800, T2 2880, one IA_ADDR with the valid lifetime given.
Dhcpv6OptionEntry v6_ia_na(const std::string& addr_hex, uint32_t valid) {
  // After the IA_NA's IAID, T1 and T2 comes the nested option: code 5 with length 0x18, which is
  // 24 bytes, 16 of address and 4 for each of the two lifetimes. An address of another length
  // would make the nested length wrong.
  wuro::Bytes v = golden::hex("00000001 00000708 00000b40 0005 0018" + addr_hex);
  // The preferred lifetime comes first on the wire and is half the valid one, so it never exceeds
  // it: 3600 gives 1800, and 0 gives 0.
  for (uint8_t b : v6_u32(valid / 2)) v.push_back(b);
  for (uint8_t b : v6_u32(valid)) v.push_back(b);
  return v6_opt(Dhcpv6Option::IA_NA, v);
}

const std::string kV6Leased = "20010db8000100000000000000000150";  // 2001:db8:1::150

// Builds the packet to bytes and parses them again, so lengths and checksums are those of a real
// frame and not leftovers of the edited layers. A failure is recorded with EXPECT and an empty
// Packet returned, because ASSERT cannot be used in a function that returns a value.
Packet v6_reparse(const Packet& p) {
  Built b = p.build();
  EXPECT_TRUE(b.ok()) << b.error;
  auto back = Packet::parse(b.bytes);
  EXPECT_TRUE(back.ok());
  return back.ok() ? back.value() : Packet{};
}

// The golden SOLICIT turned into a message of that type with more options,
// from the CPE given.
Packet v6_client(V6T type, std::vector<Dhcpv6OptionEntry> extra = {}, const std::string& cpe = kFixCpe) {
  Packet p = Packet::parse(golden::solicit()).value();
  Dhcpv6* d = p.get_layer<Dhcpv6>();
  d->msg_type = static_cast<uint8_t>(type);
  // The options are appended behind those of the golden SOLICIT, which stay in place whatever the
  // message type. The list is the function's own copy, so its entries can be moved out.
  for (auto& o : extra) d->options.push_back(std::move(o));
  // Index 1 is the subscriber's Ethernet header inside the UMT tunnel; index 0 is the OLT's. Only
  // the MAC changes here: the client DUID and IPv6 address remain those of the golden frame.
  p.get_layers<Ethernet>()[1]->src_mac = cpe;
  return v6_reparse(p);
}

// What a test can vary in a server frame. The defaults describe a reply that is accepted: server
// A, a lease of an hour, sent by the CPE's own OLT with NNI tag 300. A test changes just the field
// whose effect it is after.
struct V6Answer {
  V6T type = V6T::REPLY;
  wuro::Bytes server_duid = kV6DuidA;
  uint32_t valid = 3600;
  std::optional<uint16_t> status{};
  std::string outer_src = kFixOlt;
  uint16_t vid = 300;
  bool with_relay_msg = true;
  std::optional<uint8_t> inner_type{};  // instead of `type`, for a bare relay message inside
  uint16_t udp_dst = 547;
  bool with_address = true;  // the IA_NA's IA_ADDR
};

// A RELAY-REPL from the server as the OLT tunnels it up from the network side.
Packet v6_server(const V6Answer& a) {
  // The inner message is put together first, since the relay message carries it as the finished
  // bytes of one option.
  Dhcpv6 m;
  m.msg_type = static_cast<uint8_t>(a.type);
  m.transaction_id = 0xabcdef;
  m.options.push_back(v6_opt(Dhcpv6Option::CLIENT_ID, golden::hex("0003 0001 00aabbccddee")));
  m.options.push_back(v6_opt(Dhcpv6Option::SERVER_ID, a.server_duid));
  if (a.with_address)
    m.options.push_back(v6_ia_na(kV6Leased, a.valid));
  else
    m.options.push_back(v6_opt(Dhcpv6Option::IA_NA, golden::hex("00000001 00000000 00000000")));
  if (a.status) {
    // The status option is a two-byte code, high byte first, followed by its text: 2 becomes 00 02
    // and then "no addrs".
    wuro::Bytes st{static_cast<uint8_t>(*a.status >> 8), static_cast<uint8_t>(*a.status)};
    for (char c : std::string("no addrs")) st.push_back(static_cast<uint8_t>(c));
    m.options.push_back(v6_opt(Dhcpv6Option::STATUS_CODE, st));
  }
  if (a.inner_type) {
    // Starting afresh drops the options and transaction id set above, so the message inside is
    // nothing but a header of the type asked for.
    m = Dhcpv6{};
    m.msg_type = *a.inner_type;
  }
  Dhcpv6 relay;
  relay.msg_type = static_cast<uint8_t>(V6T::RELAY_REPL);
  // The relay's peer address is the client's, the same as the IPv6 destination set below.
  relay.peer_address = kV6ClientLl;
  relay.options.push_back(v6_opt(Dhcpv6Option::INTERFACE_ID, golden::hex("6f6c74312f312f31")));
  // Without this option the relay message is well formed but has nothing to unwrap.
  if (a.with_relay_msg) {
    wuro::Bytes inner;
    m.write(inner);
    relay.options.push_back(v6_opt(Dhcpv6Option::RELAY_MSG, inner));
  }
  Packet p;
  p.add_layer(Ethernet{kFixHost, a.outer_src, kEtherTypeUmt, {}});
  Umt u;
  u.channel_id = 0x8000;
  u.channel_info = 0xFFFF;
  p.add_layer(u);
  // This tag is on the network side of the translation, so it has to fit the service's NNI
  // pattern; the CPE's own tag 100 appears only in the frame that the sidecar returns.
  p.add_layer(Ethernet{kFixCpe, kV6Router, kEtherTypeIpv6, {VlanTag{kCTagTpid, 0, false, a.vid}}});
  Ipv6 ip;
  ip.src = kV6ServerLl;
  ip.dst = kV6ClientLl;
  p.add_layer(ip);
  Udp udp;
  udp.src_port = kDhcpv6ServerPort;
  udp.dst_port = a.udp_dst;
  p.add_layer(udp);
  p.add_layer(relay);
  return v6_reparse(p);
}

class Dhcpv6SidecarTest : public testing_sidecar::SidecarFixture {
 protected:
  Dhcpv6SidecarTest() : SidecarFixture(FdbFlags{false, false, true, false}) {}
  void SetUp() override {
    SidecarFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // lines below would use fixture members that may not have been created.
    if (HasFatalFailure()) return;
    service(json{{"Circuit ID", "olt1/1/1"}, {"Remote ID", "r1"}, {"Enterprise Number", 3561}});
    sidecar_ = std::make_unique<Dhcpv6Sidecar>(*poll_, *db_, *fdb_, *stats_, kFixHost, clock_);
  }
  // The tag patterns are fixed and only the DHCP section varies: tag 100 on the PON side pairs
  // with tag 300 on the network side.
  void service(const json& dhcp) {
    set_service(json{{"PON Network", {"s0.c100.c0"}}, {"NNI Network", {"s0.c300.c0"}}, {"DHCP", dhcp}});
  }
  // The CPE state document after the writer's pass.
  json written(const std::string& mac = kFixCpe) {
    // The sidecar only asks for a write; the document appears when the table's write pass runs.
    // With no document the result is a null json.
    fdb_->write_pass();
    auto doc = db_->find("CPE-STATE", mac);
    return doc ? *doc : json();
  }
  // SOLICIT, then a REQUEST naming server A.
  void solicit_and_request() {
    // An ASSERT here ends only this helper, and the calling test goes on, so a failure at this
    // point can bring further ones after it.
    ASSERT_TRUE(sidecar_->process_client_message(v6_client(V6T::SOLICIT))) << dump(log_);
    ASSERT_TRUE(sidecar_->process_client_message(
        v6_client(V6T::REQUEST, {v6_opt(Dhcpv6Option::SERVER_ID, kV6DuidA), v6_ia_na(kV6Leased, 0)})));
  }

  std::unique_ptr<Dhcpv6Sidecar> sidecar_;
};

// The options of a relay message, by code, in order.
std::vector<uint16_t> v6_codes(const Dhcpv6& m) {
  std::vector<uint16_t> out;
  for (const auto& o : m.options) out.push_back(o.code);
  return out;
}

// Follows one SOLICIT through the upstream path: the bytes of the tunnel header, the relay message
// inside, the fields kept in the entry, and the log and counters.
TEST_F(Dhcpv6SidecarTest, SolicitLeavesWrappedInARelayForwWithTheServicesIds) {
  // Serializes the client's DHCPv6 message on its own, before the sidecar sees it, to compare with
  // the RELAY_MSG option byte for byte.
  const wuro::Bytes client_bytes = [] {
    Packet p = Packet::parse(golden::solicit()).value();
    wuro::Bytes b;
    p.get_layer<Dhcpv6>()->write(b);
    return b;
  }();
  auto up = sidecar_->process_client_message(Packet::parse(golden::solicit()).value());
  ASSERT_TRUE(up) << dump(log_);
  const wuro::Bytes bytes = up->build().bytes;
  const wuro::Bytes head = golden::hex(
      "020000000001 001122334455 a8c8"  // to the OLT, from the controller
      "ec 0006 0001 8000 ffff"          // network channel, channel info 0xFFFF
      "333300010002 00aabbccddee 8100 012c 86dd"  // C-tag 300, the client's priority 0
      "6000 0000");
  // Guards the range below, which would run past the end of a shorter frame.
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(wuro::Bytes(bytes.begin(), bytes.begin() + head.size()), head);
  // The IPv6 addresses and the ports stay as the client sent them; the
  // rebuilt frame parses again, so its lengths and checksum are right.
  auto back = Packet::parse(bytes);
  ASSERT_TRUE(back.ok());
  const Ipv6* ip = back.value().get_layer<Ipv6>();
  EXPECT_EQ(ip->src, kV6ClientLl);
  EXPECT_EQ(ipv6_text(ip->dst), "ff02::1:2");
  EXPECT_EQ(back.value().get_layer<Udp>()->src_port, 546);
  EXPECT_EQ(back.value().get_layer<Udp>()->dst_port, 547);
  const Dhcpv6* forw = back.value().get_layer<Dhcpv6>();
  ASSERT_TRUE(forw);
  // 12 is RELAY-FORW. The hop count is 0 because the message came straight from a client and not
  // from another relay, and the peer address is the client's IPv6 source.
  EXPECT_EQ(forw->msg_type, 12);
  EXPECT_EQ(forw->hop_count, 0);
  EXPECT_EQ(forw->link_address_text(), "::");
  EXPECT_EQ(forw->peer_address_text(), "fe80::2aa:bbff:fecc:ddee");
  // The option codes are 9 for the relayed message, 18 for the Interface-Id and 37 for the
  // Remote-Id. The order is checked too, and the indexes below depend on it.
  EXPECT_EQ(v6_codes(*forw), (std::vector<uint16_t>{9, 18, 37}));
  EXPECT_EQ(forw->options[0].value, client_bytes);
  EXPECT_EQ(forw->options[1].value, golden::hex("6f6c74312f312f31"));  // "olt1/1/1"
  // The Remote-Id starts with the enterprise number in four bytes: 3561 is 0x0de9. The id's text
  // follows with no length or terminator.
  EXPECT_EQ(forw->options[2].value, golden::hex("00000de9 7231"));     // 3561, "r1"

  const json f = fields();
  EXPECT_EQ(f["dhcpv6_state"], "Solicit");
  EXPECT_EQ(f["dhcpv6_client_id"], "0003000100aabbccddee");
  EXPECT_EQ(f["dhcpv6_client_id_decoded"], "Type: 3 HW: 1 LLA: 00aabbccddee");
  // Only the link-layer part of the DUID, without the type and hardware words that the full client
  // id above keeps.
  EXPECT_EQ(f["dhcpv6_client_msg_client_id"], "00aabbccddee");
  EXPECT_EQ(f["dhcpv6_elapsed_time"], 0);
  // The requested option codes as the hex text of two-byte numbers: 0x0017 is 23 and 0x0018 is 24.
  EXPECT_EQ(f["dhcpv6_oro"], "00170018");
  // Each tag is a pair of TPID and tag control word. With priority 0 the control word equals the
  // VLAN id: 0x0064 is 100 on the PON side, 0x012c is 300 on the network side.
  EXPECT_EQ(f["dhcpv6_pon_tag_list"], json::array({json::array({0x8100, 0x0064})}));
  EXPECT_EQ(f["dhcpv6_nni_tag_list"], json::array({json::array({0x8100, 0x012c})}));
  EXPECT_TRUE(log_.has(Lv::Info, "CPE: 00:aa:bb:cc:dd:ee Rx Solicit, requested IPv6 Address: ")) << dump(log_);
  // The loop checks only lines it finds; the expectation above makes sure there is at least one.
  for (const auto& l : log_.lines())
    if (l.message.find("Rx Solicit") != std::string::npos) {
      EXPECT_EQ(l.logger, "Dhcpv6Sidecar");
    }
  EXPECT_EQ(written()["DHCPV6"]["State"], "Solicit");

  const json cpe = counters({{"cpe", kFixCpe}});
  // One frame in and one frame out: a relayed message counts as received and as sent, both for the
  // CPE.
  EXPECT_EQ(cpe["dhcpv6rxpkts"], 1) << cpe.dump();
  EXPECT_EQ(cpe["dhcpv6txpkts"], 1);
  EXPECT_EQ(counters({{"olt", kFixOlt}})["dhcpv6txpkts"], 1);
}

// What the service's ids make of INTERFACE_ID and REMOTE_ID; each case is
// a new CPE, which takes the configuration when its entry is made.
TEST_F(Dhcpv6SidecarTest, InterfaceAndRemoteIdFollowTheServiceAndNonAsciiIdsAreLeftOut) {
  struct Case {
    json dhcp;
    std::vector<uint16_t> codes;
    wuro::Bytes remote;  // REMOTE_ID's value when there is one
    const char* debug;   // a DEBUG line that must be there, or ""
  };
  // An enterprise number of 0, or none at all as in the last case, leaves just the id's text in
  // REMOTE_ID: "r1" is 72 31. An empty Remote ID removes the option, and a non-ASCII id removes
  // only its own option. In the last case the escaped text stands for the bytes 00 20 00 01 7a,
  // which is option 32 with length 1 and value "z".
  const std::vector<Case> cases = {
      {{{"Circuit ID", "c1"}, {"Remote ID", "r1"}, {"Enterprise Number", 0}}, {9, 18, 37}, golden::hex("7231"), ""},
      {{{"Circuit ID", "c1"}, {"Remote ID", ""}, {"Enterprise Number", 3561}}, {9, 18}, {}, ""},
      {{{"Circuit ID", "c\xc3\xa9"}, {"Remote ID", "r1"}, {"Enterprise Number", 3561}},
       {9, 37},
       golden::hex("00000de9 7231"),
       "Circuit ID c\xc3\xa9 is not ASCII, INTERFACE_ID left out"},
      {{{"Circuit ID", "c1"}, {"Remote ID", "r\xc3\xa9"}, {"Enterprise Number", 3561}},
       {9, 18},
       {},
       "Remote ID r\xc3\xa9 is not ASCII, REMOTE_ID left out"},
      {{{"Circuit ID", "c1"}, {"Remote ID", "r1"}, {"Sub Options", "\\x00\\x20\\x00\\x01z"}},
       {9, 18, 37, 32},  // the extra option bytes behind the relay's options
       golden::hex("7231"),
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.dhcp.dump());
    // Has to come before the CPE's first message, since that message makes the entry and the entry
    // takes the configuration in force then.
    service(c.dhcp);
    const std::string cpe = fmt::format("00:aa:bb:cc:dd:{:02x}", i);
    auto up = sidecar_->process_client_message(v6_client(V6T::SOLICIT, {}, cpe));
    ASSERT_TRUE(up) << dump(log_);
    auto back = Packet::parse(up->build().bytes);
    ASSERT_TRUE(back.ok());
    const Dhcpv6* forw = back.value().get_layer<Dhcpv6>();
    ASSERT_TRUE(forw);
    EXPECT_EQ(v6_codes(*forw), c.codes);
    // A missing option does not pass unnoticed here: the comparison of the codes above has already
    // failed in that case.
    if (const auto* r = forw->find_option(37)) {
      EXPECT_EQ(r->value, c.remote);
    }
    if (const auto* x = forw->find_option(32)) {
      EXPECT_EQ(x->value, golden::hex("7a"));
    }
    if (*c.debug) {
      EXPECT_TRUE(log_.has(Lv::Debug, "CPE: " + cpe + " " + c.debug)) << dump(log_);
    }
  }
}

// The downstream path of an accepted reply: the relay wrapping is gone, the server's message is
// unchanged inside, and the entry moves from Request to Bound with the lease.
TEST_F(Dhcpv6SidecarTest, ReplyToARequestBindsAndIsUnwrappedTowardsTheCpe) {
  solicit_and_request();
  json f = fields();
  EXPECT_EQ(f["dhcpv6_state"], "Request");
  EXPECT_EQ(f["dhcpv6_client_msg_server_id"], "0200000000aa");
  EXPECT_EQ(f["dhcpv6_requested_addr"], "2001:db8:1::150");

  // Moves the clock away from the time of the request, so a success time or lifetime counted from
  // the request would not match the values expected below.
  clock_.advance(std::chrono::seconds(5));
  // Whatever port the server used, the reply leaves 547 to 546.
  V6Answer a;
  a.udp_dst = 547;
  Packet in = v6_server(a);
  // The server's message as it lies in the RELAY_MSG option; the CPE must get these very bytes.
  const wuro::Bytes inner_reply = in.get_layer<Dhcpv6>()->find_option(9)->value;
  auto down = sidecar_->process_server_message(in);
  ASSERT_TRUE(down) << dump(log_);
  const wuro::Bytes bytes = down->build().bytes;
  const wuro::Bytes head = golden::hex(
      "020000000001 001122334455 a8c8"
      "ec 0006 0001 0401 ffff"                      // the CPE's channel 1025
      "00aabbccddee 00005e000102 8100 0064 86dd");  // the CPE's own C-tag 100
  EXPECT_EQ(wuro::Bytes(bytes.begin(), bytes.begin() + head.size()), head);
  auto back = Packet::parse(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().get_layer<Ipv6>()->src, kV6ServerLl);
  EXPECT_EQ(back.value().get_layer<Ipv6>()->dst, kV6ClientLl);
  EXPECT_EQ(back.value().get_layer<Udp>()->src_port, 547);
  EXPECT_EQ(back.value().get_layer<Udp>()->dst_port, 546);
  wuro::Bytes reply;
  back.value().get_layer<Dhcpv6>()->write(reply);
  EXPECT_EQ(reply, inner_reply);

  f = fields();
  EXPECT_EQ(f["dhcpv6_state"], "Bound");
  EXPECT_EQ(f["dhcpv6_ipv6_addr"], "2001:db8:1::150");
  EXPECT_EQ(f["dhcpv6_last_success_time"], common::utc_now_text(clock_));
  // The entry keeps the end of the lease as a point in time, not the 3600 seconds from the
  // message.
  EXPECT_EQ(f["dhcpv6_valid_lifetime"], common::utc_text(clock_.wall_now() + std::chrono::seconds(3600)));
  EXPECT_EQ(f["dhcpv6_server_id_decoded"], "Type: 1 HW: 1 Time: 12345678 LLA: 0200000000aa");
  EXPECT_TRUE(log_.has(Lv::Info, "CPE: 00:aa:bb:cc:dd:ee Rx Relay Reply, state changed from Request to Bound, "
                                 "assigned IP Address 2001:db8:1::150"))
      << dump(log_);
  const json doc = written();
  EXPECT_EQ(doc["DHCPV6"]["State"], "Bound") << doc.dump();
  EXPECT_EQ(doc["DHCPV6"]["Client IP Addr"], "2001:db8:1::150");
  EXPECT_EQ(doc["DHCPV6"]["Server ID Decoded"], "Type: 1 HW: 1 Time: 12345678 LLA: 0200000000aa");
  const json cpe = counters({{"cpe", kFixCpe}});
  // SOLICIT, REQUEST and the reply: three received and three sent, with both directions in the
  // same counters.
  EXPECT_EQ(cpe["dhcpv6rxpkts"], 3) << cpe.dump();
  EXPECT_EQ(cpe["dhcpv6txpkts"], 3);
}

// The state a REPLY leaves after each client message, and whether it is relayed.
TEST_F(Dhcpv6SidecarTest, ReplyStatesFollowTheClientsLastMessage) {
  struct Case {
    V6T client;
    V6Answer answer;
    const char* state;
  };
  V6Answer failed;
  failed.status = 2;
  V6Answer expired;
  expired.valid = 0;
  V6Answer advertise;
  advertise.type = V6T::ADVERTISE;
  V6Answer reconfigure;
  reconfigure.type = V6T::RECONFIGURE;
  V6Answer no_address;
  no_address.with_address = false;
  // Order counts for the RENEW with no address: the RENEW before it bound a lease whose lifetime
  // still lies ahead, and the state must stay at Renew all the same. A failed status or a lifetime
  // of 0 likewise leaves the client's state as it was.
  const std::vector<Case> cases = {
      {V6T::RENEW, {}, "Bound"},
      {V6T::REBIND, {}, "Bound"},
      {V6T::CONFIRM, {}, "Bound"},
      {V6T::INFORMATION_REQUEST, {}, "Bound"},
      {V6T::RELEASE, {}, "Released"},
      {V6T::DECLINE, {}, "Declined"},
      {V6T::REQUEST, failed, "Request"},   // relayed, the state stays
      {V6T::REQUEST, expired, "Request"},  // a lifetime that does not lie ahead binds nothing
      {V6T::RENEW, {}, "Bound"},
      {V6T::RENEW, no_address, "Renew"},   // nor does the last lease's lifetime
      {V6T::SOLICIT, {}, "Solicit"},       // a REPLY after SOLICIT: unchanged
      {V6T::SOLICIT, advertise, "Advertise"},
      {V6T::RENEW, reconfigure, "Reconfigure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dhcpv6_type_name(static_cast<uint8_t>(c.client))) + " / " +
                 std::string(dhcpv6_type_name(static_cast<uint8_t>(c.answer.type))));
    ASSERT_TRUE(sidecar_->process_client_message(v6_client(c.client))) << dump(log_);
    // The reply must be relayed in each case, also where it binds nothing: the client has to see a
    // refusal as much as a lease.
    EXPECT_TRUE(sidecar_->process_server_message(v6_server(c.answer))) << dump(log_);
    EXPECT_EQ(fields()["dhcpv6_state"], c.state);
  }
  EXPECT_TRUE(log_.has(Lv::Debug, "CPE: 00:aa:bb:cc:dd:ee Rx REPLY with failed status, code: 2, message: no addrs"));
  // The last case's reply carries no status, so the code 2 from the failed one must be gone by
  // now.
  EXPECT_EQ(fields()["dhcpv6_option_code"], 0) << "the RELAY-REPL clears the last status before its own";
}

// Which states ask for a state write at once, and which start the watch
// that writes an unfinished exchange 30 seconds later.
TEST_F(Dhcpv6SidecarTest, WriteAndWatchRules) {
  struct Case {
    V6T type;
    bool write, watch;
  };
  const std::vector<Case> cases = {
      {V6T::SOLICIT, true, true},  {V6T::RENEW, true, true},    {V6T::REBIND, true, true},
      {V6T::REQUEST, false, false}, {V6T::CONFIRM, false, false}, {V6T::INFORMATION_REQUEST, false, false},
      {V6T::RELEASE, false, false}, {V6T::DECLINE, false, false},
  };
  // A CONFIRM first (neither rule) gives each CPE its entry: a RELEASE needs one.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string cpe = fmt::format("00:aa:bb:cc:de:{:02x}", i);
    ASSERT_TRUE(sidecar_->process_client_message(v6_client(V6T::CONFIRM, {}, cpe))) << dump(log_);
    ASSERT_TRUE(sidecar_->process_client_message(v6_client(cases[i].type, {}, cpe))) << dump(log_);
  }
  // The first pass writes just the entries that asked for it. Each document's time is kept in
  // order to recognise a later rewrite.
  fdb_->write_pass();
  std::vector<std::string> first(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto doc = db_->find("CPE-STATE", fmt::format("00:aa:bb:cc:de:{:02x}", i));
    SCOPED_TRACE(dhcpv6_type_name(static_cast<uint8_t>(cases[i].type)));
    EXPECT_EQ(doc.has_value(), cases[i].write);
    if (doc) first[i] = (*doc)["Time"].get<std::string>();
  }
  // After the full watch time a second pass rewrites the documents still under watch, with a newer
  // time. An unwatched CPE has either no document or the same time as before.
  clock_.advance(FDB::kForceStateWriteTime);
  fdb_->write_pass();
  for (size_t i = 0; i < cases.size(); ++i) {
    auto doc = db_->find("CPE-STATE", fmt::format("00:aa:bb:cc:de:{:02x}", i));
    SCOPED_TRACE(dhcpv6_type_name(static_cast<uint8_t>(cases[i].type)));
    EXPECT_EQ(doc.has_value() && (*doc)["Time"].get<std::string>() != first[i], cases[i].watch);
  }
  // A REPLY's Bound, Released and Declined ask for a write too.
  for (V6T t : {V6T::REQUEST, V6T::RELEASE, V6T::DECLINE}) {
    // The message type serves as the last byte of the MAC, which gives the three CPEs different
    // addresses: REQUEST is 3 and gives 00:aa:bb:cc:df:03.
    const std::string cpe = fmt::format("00:aa:bb:cc:df:{:02x}", static_cast<int>(t));
    ASSERT_TRUE(sidecar_->process_client_message(v6_client(V6T::CONFIRM, {}, cpe)));
    ASSERT_TRUE(sidecar_->process_client_message(v6_client(t, {}, cpe)));
    V6Answer a;
    Packet p = v6_server(a);
    // The reply is found by the inner destination MAC, and v6_server addresses it to the fixture's
    // CPE, so it is redirected here and built again.
    p.get_layers<Ethernet>()[1]->dst_mac = cpe;
    ASSERT_TRUE(sidecar_->process_server_message(v6_reparse(p))) << dump(log_);
    const json doc = written(cpe);
    EXPECT_EQ(doc["DHCPV6"]["State"], t == V6T::REQUEST ? "Bound" : t == V6T::RELEASE ? "Released" : "Declined");
  }
}

// The REQUEST named server A, and that name is what a later reply is measured against.
TEST_F(Dhcpv6SidecarTest, AReplyFromAnotherServerThanTheRequestNamedIsDropped) {
  solicit_and_request();
  V6Answer other;
  other.server_duid = kV6DuidB;
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(other)));
  EXPECT_TRUE(log_.has(Lv::Debug, "CPE: 00:aa:bb:cc:dd:ee Server message processing discarded Relay Reply. Server ID: "
                                  "0200000000bb, did not match server from original client request: 0200000000aa"))
      << dump(log_);
  // The refused reply changed nothing: neither the state nor what the
  // next reply is checked against.
  json f = fields();
  EXPECT_EQ(f["dhcpv6_state"], "Request");
  EXPECT_EQ(f["dhcpv6_server_id"], "0001000112345678" "0200000000aa");
  EXPECT_TRUE(f["dhcpv6_ipv6_addr"].is_null());
  // The second attempt would get through if the first had put server B's id in the entry.
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(other)));
  // The named server's reply binds.
  EXPECT_TRUE(sidecar_->process_server_message(v6_server({})));
  EXPECT_EQ(fields()["dhcpv6_state"], "Bound");
}

// Three replies that pass the table checks but hold nothing fit for a client: a nested relay
// message, a message type that only clients send, and no inner message at all.
TEST_F(Dhcpv6SidecarTest, RelayRepliesWithoutAServerMessageInsideAreDropped) {
  ASSERT_TRUE(sidecar_->process_client_message(v6_client(V6T::SOLICIT)));
  V6Answer forw;
  forw.inner_type = static_cast<uint8_t>(V6T::RELAY_FORW);
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(forw)));
  EXPECT_TRUE(log_.has(Lv::Debug, "CPE: 00:aa:bb:cc:dd:ee Rx Relay Reply containing message type: RELAY_FORW "
                                  "discarded per RFC"))
      << dump(log_);
  V6Answer solicit;
  solicit.inner_type = static_cast<uint8_t>(V6T::SOLICIT);
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(solicit)));
  V6Answer bare;
  bare.with_relay_msg = false;
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(bare)));
  EXPECT_TRUE(log_.has(Lv::Debug, "CPE: 00:aa:bb:cc:dd:ee Rx Relay Reply does not contain RELAY_MSG: "));
  EXPECT_EQ(fields()["dhcpv6_state"], "Solicit");
  // Dropped in the checks, counted only as received.
  const json cpe = counters({{"cpe", kFixCpe}});
  // One SOLICIT and three replies were received, and only the SOLICIT was sent on. The drop
  // counter stays at 0.
  EXPECT_EQ(cpe["dhcpv6rxpkts"], 4) << cpe.dump();
  EXPECT_EQ(cpe["dhcpv6txpkts"], 1);
  EXPECT_EQ(cpe["rxdhcpv6nnidrops"], 0);
}

// Goes through the drops in the order of the checks: no entry, an outer source that is not the
// CPE's OLT, then tags that fit no pattern, in either direction. The counters at the end tell
// these apart.
TEST_F(Dhcpv6SidecarTest, UnknownCpesForeignOltsAndWrongTagsAreDropped) {
  // A RELEASE without an entry makes none.
  EXPECT_FALSE(sidecar_->process_client_message(v6_client(V6T::RELEASE)));
  EXPECT_FALSE(fdb_->find_entry(kFixCpe));
  EXPECT_TRUE(log_.has(Lv::Debug, "CPE: 00:aa:bb:cc:dd:ee Rx RELEASE with no forwarding database entry"));
  EXPECT_TRUE(log_.has(Lv::Debug, "Dropped UMT Frame: "));
  // A reply for a CPE that never spoke DHCPv6.
  EXPECT_FALSE(sidecar_->process_server_message(v6_server({})));
  EXPECT_TRUE(log_.has(Lv::Debug, "CPE: 00:aa:bb:cc:dd:ee A matching forwarding database entry could not be found "
                                  "for client: 00:aa:bb:cc:dd:ee, from server 00:00:5e:00:01:02"));
  solicit_and_request();
  // From another OLT MAC on the segment: not the CPE's.
  V6Answer forged;
  // The destination and tags are right and only the outer source differs, so this reply shows the
  // OLT check alone.
  forged.outer_src = "02:00:00:00:00:99";
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(forged)));
  EXPECT_TRUE(log_.has(Lv::Debug, "outer source MAC 02:00:00:00:00:99 is not the CPE's OLT"));
  EXPECT_EQ(fields()["dhcpv6_state"], "Request");
  // Tags no NNI pattern takes, and a client tag no PON pattern takes.
  V6Answer wrong_tag;
  // One above the service's NNI tag 300; the client frame below is likewise one above its PON tag
  // 100.
  wrong_tag.vid = 301;
  EXPECT_FALSE(sidecar_->process_server_message(v6_server(wrong_tag)));
  Packet untranslatable = Packet::parse(golden::solicit()).value();
  untranslatable.get_layers<Ethernet>()[1]->tags[0].vid = 101;
  EXPECT_FALSE(sidecar_->process_client_message(v6_reparse(untranslatable)));
  // The logged pair is in decimal: 33024 is 0x8100, the TPID, and 101 the VLAN id.
  EXPECT_TRUE(log_.has(Lv::Debug, "Client message dropped, tags: [[33024,101]] does not match PON tag config: "
                                  "[\"s0.c100.c0\"] or translate to NNI tag config: [\"s0.c300.c0\"]"))
      << dump(log_);
  const json cpe = counters({{"cpe", kFixCpe}});
  // Of the three refused replies only the one with tag 301 is charged to the CPE, and of the two
  // refused client messages only the one with tag 101.
  EXPECT_EQ(cpe["rxdhcpv6nnidrops"], 1) << cpe.dump();
  EXPECT_EQ(cpe["rxdhcpv6pondrops"], 1);
  // The unknown CPE and the foreign OLT count at the controller only.
  const json cntl = controller_record();
  ASSERT_TRUE(cntl.is_object()) << dump(log_);
  // The reply without an entry, the one from the foreign OLT and the one with tag 301.
  EXPECT_EQ(cntl["Zendrik"]["DHCPV6 RX NNI Dropped Packets"], 3) << cntl.dump();
}

}  // namespace
}  // namespace zendrik
