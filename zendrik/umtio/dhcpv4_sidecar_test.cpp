#include "zendrik/umtio/dhcpv4_sidecar.h"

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
using MT = Dhcpv4MessageType;

constexpr const char* kSideRouter = "00:00:5e:00:01:01";

Dhcpv4Option opt(uint8_t code, wuro::Bytes v) { return Dhcpv4Option{code, std::move(v)}; }
Dhcpv4Option addr_opt(uint8_t code, std::array<uint8_t, 4> a) { return opt(code, wuro::Bytes(a.begin(), a.end())); }

// Through bytes and back: the sidecar gets what the receive path parses.
Packet reparse(const Packet& p) {
  Built b = p.build();
  EXPECT_TRUE(b.ok()) << b.error;
  auto back = Packet::parse(b.bytes);
  EXPECT_TRUE(back.ok());
  return back.value();
}

// The golden DISCOVER with other options; its C-tag 100 gets priority pcp.
Packet client_msg(MT type, std::vector<Dhcpv4Option> extra = {}, uint8_t pcp = 5, uint16_t vid = 100) {
  auto parsed = Packet::parse(golden::discover());
  EXPECT_TRUE(parsed.ok());
  Packet p = parsed.value();
  Dhcpv4* d = p.get_layer<Dhcpv4>();
  d->options = {opt(53, {static_cast<uint8_t>(type)})};
  for (auto& o : extra) d->options.push_back(o);
  d->options.push_back(opt(255, {}));
  Ethernet* inner = p.get_layers<Ethernet>()[1];
  inner->tags[0].pcp = pcp;
  inner->tags[0].vid = vid;
  return reparse(p);
}

struct ServerMsg {
  MT type = MT::DHCPOFFER;
  std::vector<Dhcpv4Option> options;
  std::array<uint8_t, 4> yiaddr{10, 0, 0, 50};
  std::array<uint8_t, 4> ciaddr{};
  std::string outer_src = kFixOlt;
  uint16_t vid = 300;
  uint8_t htype = 1;
};

// A server answer as the OLT hands it up from the network side.
Packet server_msg(const ServerMsg& m) {
  Packet p;
  p.add_layer(Ethernet{kFixHost, m.outer_src, kEtherTypeUmt, {}});
  Umt u;
  u.channel_id = 0x8000;
  u.channel_info = 0xFFFF;
  p.add_layer(u);
  p.add_layer(Ethernet{kFixCpe, kSideRouter, kEtherTypeIpv4, {VlanTag{kCTagTpid, 0, false, m.vid}}});
  Ipv4 ip;
  ip.src = {10, 0, 0, 1};
  ip.dst = m.yiaddr;
  p.add_layer(ip);
  Udp udp;
  udp.src_port = kDhcpv4ServerPort;
  udp.dst_port = kDhcpv4ClientPort;
  p.add_layer(udp);
  Dhcpv4 d;
  d.op = 2;
  d.htype = m.htype;
  d.xid = 0x12345678;
  d.yiaddr = m.yiaddr;
  d.ciaddr = m.ciaddr;
  d.chaddr = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  d.magic = {0x63, 0x82, 0x53, 0x63};
  d.options = {opt(53, {static_cast<uint8_t>(m.type)})};
  for (const auto& o : m.options) d.options.push_back(o);
  d.options.push_back(opt(255, {}));
  p.add_layer(d);
  return reparse(p);
}

const std::array<uint8_t, 4> kSideServer1{10, 0, 0, 1};
const std::array<uint8_t, 4> kSideServer2{10, 0, 0, 2};

Dhcpv4Option lease_opt(uint32_t s) {
  return opt(51, {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                  static_cast<uint8_t>(s)});
}

class Dhcpv4SidecarTest : public testing_sidecar::SidecarFixture {
 protected:
  Dhcpv4SidecarTest() : SidecarFixture(FdbFlags{false, true, false, false}) {}
  void SetUp() override {
    SidecarFixture::SetUp();
    if (HasFatalFailure()) return;
    set_service(json{{"Circuit ID", "olt1/1/1"}, {"Remote ID", "r1"}});
    sidecar_ = std::make_unique<Dhcpv4Sidecar>(*poll_, *db_, *fdb_, *stats_, kFixHost, clock_);
  }

  void set_service(const json& dhcp, const json& pon = json::array({"s0.c100.c0"}),
                   const json& nni = json::array({"s0.c300.c0"})) {
    SidecarFixture::set_service(json{{"PON Network", pon}, {"NNI Network", nni}, {"DHCP", dhcp}});
  }

  // DISCOVER, OFFER, REQUEST (server 1), ACK: a bound CPE.
  void dora(uint32_t lease = 600) {
    ASSERT_TRUE(sidecar_->process_client_message(client_msg(MT::DHCPDISCOVER)));
    ASSERT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPOFFER, {addr_opt(54, kSideServer1)}})));
    ASSERT_TRUE(sidecar_->process_client_message(
        client_msg(MT::DHCPREQUEST, {addr_opt(50, {10, 0, 0, 50}), addr_opt(54, kSideServer1)})));
    ASSERT_TRUE(sidecar_->process_server_message(
        server_msg({MT::DHCPACK, {addr_opt(54, kSideServer1), lease_opt(lease)}})));
  }

  common::logging::Stream console_;
  std::unique_ptr<Dhcpv4Sidecar> sidecar_;
};

TEST_F(Dhcpv4SidecarTest, DoraIsRelayedBothWaysWithTheRewrittenHeadersAndOption82) {
  // Upstream: translated tag (priority kept), the relay's option 82, towards the OLT on the network channel.
  auto up = sidecar_->process_client_message(
      client_msg(MT::DHCPDISCOVER, {opt(61, {1, 0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}), opt(82, {1, 1, 'x'})}));
  ASSERT_TRUE(up) << dump(log_);
  const wuro::Bytes bytes = up->build().bytes;
  const wuro::Bytes head = golden::hex(
      "020000000001 001122334455 a8c8"  // to the OLT, from the controller
      "ec 0006 0001 8000 ffff"          // network channel, channel info 0xFFFF
      "ffffffffffff 00aabbccddee 8100 a12c 0800");  // C-tag 300 with priority 5
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(wuro::Bytes(bytes.begin(), bytes.begin() + head.size()), head);
  const Dhcpv4* d = up->get_layer<Dhcpv4>();
  ASSERT_TRUE(d);
  const Dhcpv4Option* o82 = d->find_option(82);
  ASSERT_TRUE(o82);
  EXPECT_EQ(o82->value, golden::hex("01 08 6f6c74312f312f31 02 02 7231"));  // "olt1/1/1", "r1"
  // The rebuilt frame parses again with a valid checksum.
  EXPECT_TRUE(Packet::parse(bytes).ok());

  json f = fields();
  EXPECT_EQ(f["dhcp_state"], "Discover");
  EXPECT_EQ(f["dhcp_pon_tag_list"], json::array({json::array({0x8100, 0xa064})}));
  EXPECT_EQ(f["dhcp_nni_tag_list"], json::array({json::array({0x8100, 0xa12c})}));
  EXPECT_EQ(f["dhcp_client_id"], kFixCpe);
  auto created = common::parse_utc_text(f["dhcp_create_time"].get<std::string>());
  auto expires = common::parse_utc_text(f["dhcp_expire_time"].get<std::string>());
  ASSERT_TRUE(created && expires);
  EXPECT_EQ(*expires - *created, std::chrono::seconds(3600));
  // DISCOVER asks for a state write.
  fdb_->write_pass();
  auto doc = db_->find("CPE-STATE", kFixCpe);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["DHCP"]["State"], "Discover");

  // Downstream: option 82 removed, the CPE's own tags, its channel.
  auto offer = server_msg({MT::DHCPOFFER, {addr_opt(54, kSideServer1), opt(82, {1, 1, 'x'})}});
  auto down = sidecar_->process_server_message(offer);
  ASSERT_TRUE(down) << dump(log_);
  const wuro::Bytes dbytes = down->build().bytes;
  const wuro::Bytes dhead = golden::hex(
      "020000000001 001122334455 a8c8"
      "ec 0006 0001 0401 ffff"                        // channel 1025
      "00aabbccddee 00005e000101 8100 a064 0800");    // the CPE's C-tag 100, priority 5
  EXPECT_EQ(wuro::Bytes(dbytes.begin(), dbytes.begin() + dhead.size()), dhead);
  EXPECT_FALSE(down->get_layer<Dhcpv4>()->find_option(82));
  EXPECT_EQ(fields()["dhcp_state"], "Offer");

  ASSERT_TRUE(sidecar_->process_client_message(
      client_msg(MT::DHCPREQUEST, {addr_opt(50, {10, 0, 0, 50}), addr_opt(54, kSideServer1)})));
  f = fields();
  EXPECT_EQ(f["dhcp_state"], "Request");
  EXPECT_EQ(f["dhcp_server_id"], "10.0.0.1");
  EXPECT_EQ(f["dhcp_requested_addr"], "10.0.0.50");

  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPACK, {addr_opt(54, kSideServer1), lease_opt(600)}})));
  f = fields();
  EXPECT_EQ(f["dhcp_state"], "ACK");
  EXPECT_EQ(f["dhcp_ip_addr"], "10.0.0.50");
  EXPECT_EQ(f["dhcp_lease_time"], 600);
  EXPECT_EQ(f["dhcp_last_success_time"], common::utc_now_text(clock_));
  EXPECT_EQ(f["dhcp_expire_time"], common::utc_text(clock_.wall_now() + std::chrono::seconds(600)));
  EXPECT_TRUE(log_.has(common::logging::Level::Info, "CPE: 00:aa:bb:cc:dd:ee Rx DHCP Ack, IP Address: 10.0.0.50, "
                                                     "lease time: 600 sec, transaction_id: 0x12345678"))
      << dump(log_);
  // The feature's name in the lines' name column.
  for (const auto& l : log_.lines()) {
    if (l.message.find("Rx DHCP") != std::string::npos) {
      EXPECT_EQ(l.logger, "Dhcpv4Sidecar");
    }
  }

  // Two client and two server frames, each received and sent, at every level.
  const json cpe = counters({{"cpe", kFixCpe}});
  EXPECT_EQ(cpe["dhcprxpkts"], 4) << cpe.dump();
  EXPECT_EQ(cpe["dhcptxpkts"], 4);
  EXPECT_EQ(cpe.size(), 16u);
  EXPECT_EQ(counters({{"onu", kFixOnu}})["dhcprxpkts"], 4);
  EXPECT_EQ(counters({{"olt", kFixOlt}})["dhcptxpkts"], 4);
}

// Server answers that do not fit the client's exchange.
TEST_F(Dhcpv4SidecarTest, ServerStateRulesAndTheDropsTheyCount) {
  dora();
  // An ACK from another server than the one the REQUEST named.
  ASSERT_TRUE(sidecar_->process_client_message(client_msg(MT::DHCPREQUEST, {addr_opt(54, kSideServer1)})));
  EXPECT_FALSE(sidecar_->process_server_message(server_msg({MT::DHCPACK, {addr_opt(54, kSideServer2), lease_opt(60)}})));
  EXPECT_EQ(fields()["dhcp_state"], "Request");
  EXPECT_TRUE(log_.has(common::logging::Level::Info, "server 10.0.0.2 does not match client specified server id 10.0.0.1"));
  // The ACK of server 1 then binds; a NAK after it is relayed but the state stays.
  ASSERT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPACK, {addr_opt(54, kSideServer1), lease_opt(60)}})));
  EXPECT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPNAK, {addr_opt(54, kSideServer1)}})));
  json f = fields();
  EXPECT_EQ(f["dhcp_state"], "ACK");
  EXPECT_EQ(f["dhcp_ip_addr"], "10.0.0.50");
  EXPECT_TRUE(log_.has(common::logging::Level::Debug, "DHCP state: ACK not changed"));
  // A NAK from the wrong server is dropped too.
  EXPECT_FALSE(sidecar_->process_server_message(server_msg({MT::DHCPNAK, {addr_opt(54, kSideServer2)}})));
  // An OFFER on tags that match no NNI pattern.
  EXPECT_FALSE(sidecar_->process_server_message(server_msg({MT::DHCPOFFER, {addr_opt(54, kSideServer1)}, {10, 0, 0, 50},
                                                            {}, kFixOlt, 301})));
  const json cpe = counters({{"cpe", kFixCpe}});
  EXPECT_EQ(cpe["rxdhcpnnidrops"], 3) << cpe.dump();
  EXPECT_EQ(counters({{"olt", kFixOlt}})["rxdhcpnnidrops"], 3);

  // A NAK before any ACK empties the lease.
  ASSERT_TRUE(sidecar_->process_client_message(client_msg(MT::DHCPRELEASE)));
  f = fields();
  EXPECT_EQ(f["dhcp_state"], "Release");
  EXPECT_TRUE(f["dhcp_ip_addr"].is_null());
  EXPECT_TRUE(f["dhcp_lease_time"].is_null());
  EXPECT_TRUE(f["dhcp_requested_addr"].is_null());
  ASSERT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPNAK, {addr_opt(54, kSideServer1)}})));
  EXPECT_EQ(fields()["dhcp_state"], "NAK");
  ASSERT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCP_FORCED_RENEW, {}})));
  EXPECT_EQ(fields()["dhcp_state"], "Forced Renew");
}

TEST_F(Dhcpv4SidecarTest, AckWithoutAnAddressOrLeaseKeepsTheExpiry) {
  dora(600);
  const json bound = fields();
  // ACK to an INFORM: no yiaddr, the client's ciaddr is recorded.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(sidecar_->process_client_message(client_msg(MT::DHCPINFORM)));
  EXPECT_EQ(fields()["dhcp_state"], "Inform");
  ASSERT_TRUE(sidecar_->process_server_message(
      server_msg({MT::DHCPACK, {addr_opt(54, kSideServer1)}, {0, 0, 0, 0}, {10, 0, 0, 77}})));
  json f = fields();
  EXPECT_EQ(f["dhcp_ip_addr"], "10.0.0.77");
  EXPECT_EQ(f["dhcp_expire_time"], bound["dhcp_expire_time"]);
  EXPECT_EQ(f["dhcp_last_success_time"], bound["dhcp_last_success_time"]);
  // An address without option 51: relayed, the expiry in force stays.
  ASSERT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPACK, {addr_opt(54, kSideServer1)}, {10, 0, 0, 51}})));
  f = fields();
  EXPECT_EQ(f["dhcp_ip_addr"], "10.0.0.51");
  EXPECT_EQ(f["dhcp_expire_time"], bound["dhcp_expire_time"]);
  EXPECT_EQ(f["dhcp_lease_time"], 600);
  EXPECT_TRUE(log_.has(common::logging::Level::Debug, "Rx DHCP Ack without lease time, lease expiry kept"));
}

// A host on the OLT-facing segment other than the CPE's OLT must not reach
// the CPE with forged answers.
TEST_F(Dhcpv4SidecarTest, ServerMessageFromAnotherOltMacIsNotRelayed) {
  ASSERT_TRUE(sidecar_->process_client_message(
      client_msg(MT::DHCPREQUEST, {addr_opt(50, {10, 0, 0, 50}), addr_opt(54, kSideServer1)})));
  ServerMsg forged{MT::DHCPACK, {addr_opt(54, kSideServer1), lease_opt(600)}};
  forged.outer_src = "02:00:00:00:00:99";
  EXPECT_FALSE(sidecar_->process_server_message(server_msg(forged))) << dump(log_);
  EXPECT_EQ(fields()["dhcp_state"], "Request");
  EXPECT_TRUE(log_.has(common::logging::Level::Debug, "outer source MAC 02:00:00:00:00:99 is not the CPE's OLT"));
  // Counted at the controller only: the frame is not the CPE's. The
  // controller's counters show in its record after one sample period.
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(StatsThread::kDefaultSamplePeriod);
  ASSERT_TRUE(common::eventually([&] { return stats_->writes() == 1; }));
  const json cntl = db_->query("STATS-CNTL", {{"device ID", kFixHost}});
  const json cpe = db_->query("STATS-CPE", {{"device ID", kFixCpe}});
  ASSERT_TRUE(cntl.is_object() && cpe.is_object()) << dump(log_);
  EXPECT_EQ(cntl["Zendrik"]["DHCP RX NNI Dropped Packets"], 1) << cntl.dump();
  EXPECT_EQ(cpe["Zendrik"]["DHCP RX NNI Dropped Packets"], 0) << cpe.dump();
  EXPECT_EQ(cpe["Zendrik"]["DHCP RX Packets"], 1);
  // The same answer from the CPE's OLT goes through.
  EXPECT_TRUE(sidecar_->process_server_message(server_msg({MT::DHCPACK, {addr_opt(54, kSideServer1), lease_opt(600)}})));
}

TEST_F(Dhcpv4SidecarTest, UnknownCpesWrongTagsAndOtherHardwareAreDropped) {
  // No DHCPv4 seen from the CPE yet.
  EXPECT_FALSE(sidecar_->process_server_message(server_msg({MT::DHCPOFFER, {addr_opt(54, kSideServer1)}})));
  EXPECT_TRUE(log_.has(common::logging::Level::Debug,
                       "A matching forwarding database entry could not be found for client: 00:aa:bb:cc:dd:ee,from "
                       "server 00:00:5e:00:01:01"));
  // An entry made by another protocol has no DHCPv4 create time.
  auto e = fdb_->create_entry(kFixCpe);
  fdb_->lock_and_update_fdb_field(*e, "olt_mac_address", kFixOlt);
  EXPECT_FALSE(sidecar_->process_server_message(server_msg({MT::DHCPOFFER, {addr_opt(54, kSideServer1)}})));
  ServerMsg other;
  other.htype = 6;
  EXPECT_FALSE(sidecar_->process_server_message(server_msg(other)));
  EXPECT_TRUE(log_.has(common::logging::Level::Debug, "non Ethernet hardware address"));
  // A client tag that no PON pattern takes.
  EXPECT_FALSE(sidecar_->process_client_message(client_msg(MT::DHCPDISCOVER, {}, 0, 101)));
  EXPECT_TRUE(log_.has(common::logging::Level::Debug, "Client message dropped, tags: [[33024,101]] does not match  tag "
                                                      "config: [\"s0.c100.c0\"] or translate to NNI tag config: "
                                                      "[\"s0.c300.c0\"]"))
      << dump(log_);
  // Unknown CPE and no create time: controller only; the PON drop at every level.
  const json cpe = counters({{"cpe", kFixCpe}});
  EXPECT_EQ(cpe["rxdhcppondrops"], 1) << cpe.dump();
  EXPECT_EQ(cpe["rxdhcpnnidrops"], 0);
  EXPECT_EQ(counters({{"onu", kFixOnu}})["rxdhcppondrops"], 1);
}

TEST_F(Dhcpv4SidecarTest, EmptyRelayAgentFieldsSendNoOption82) {
  set_service(json::object());
  auto up = sidecar_->process_client_message(client_msg(MT::DHCPDISCOVER, {opt(82, {1, 1, 'x'})}));
  ASSERT_TRUE(up) << dump(log_);
  EXPECT_FALSE(up->get_layer<Dhcpv4>()->find_option(82));
  // A CPE whose channel no ONU serves is dropped.
  ASSERT_TRUE(db_->replace("OLT-STATE", kFixOlt, json{{"ONUs", json::object()}}));
  auto parsed = Packet::parse(golden::discover());
  Packet p = parsed.value();
  p.get_layers<Ethernet>()[1]->src_mac = "00:aa:bb:cc:dd:01";
  EXPECT_FALSE(sidecar_->process_client_message(reparse(p)));
  EXPECT_FALSE(fdb_->find_entry("00:aa:bb:cc:dd:01"));
}

// A CPE deleted from the table leaves the statistics once its last counts
// are written, so neither memory nor the zero records grow with every CPE
// ever seen.
TEST_F(Dhcpv4SidecarTest, CpeStatisticsGoWithTheEntryAfterTheirLastRecord) {
  fdb_->set_entry_deleted_hook([this](const std::string& mac) { stats_->remove_cpe_stats(mac); });
  ASSERT_TRUE(sidecar_->process_client_message(client_msg(MT::DHCPDISCOVER))) << dump(log_);
  // The ONU configuration's delete request, as the listener hands it over.
  fdb_->on_onu_cfg(
      json{{"_id", kFixOnu}, {"CPE", {{"Delete Count", 1}, {"Delete Mac Addresses", json::array({kFixCpe})}}}});
  ASSERT_FALSE(fdb_->find_entry(kFixCpe));
  // Until the next write its counts are still there.
  EXPECT_EQ(counters({{"cpe", kFixCpe}})["dhcprxpkts"], 1);

  auto period = [&](uint64_t n) {
    ASSERT_TRUE(clock_.await_waiters(1));
    clock_.advance(StatsThread::kDefaultSamplePeriod);
    ASSERT_TRUE(common::eventually([&] { return stats_->writes() == n; }));
  };
  period(1);
  const json rec = db_->query("STATS-CPE", {{"device ID", kFixCpe}});
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["Zendrik"]["DHCP RX Packets"], 1);
  EXPECT_EQ(rec["Zendrik"]["DHCP TX Packets"], 1);
  EXPECT_EQ(counters({{"cpe", kFixCpe}}), json({{"result", "CPE not found"}}));
  period(2);
  EXPECT_EQ(db_->count("STATS-CPE", {{"device ID", kFixCpe}}).value_or(-1), 1);
  fdb_->set_entry_deleted_hook(nullptr);
}

// An operator's selection in CNTL-CFG reaches the relay's own lines within
// one poll: DEBUG lines of the DHCPv4 relay in the file, for the chosen CPE only.
TEST_F(Dhcpv4SidecarTest, LoggingSelectionBringsTheRelaysDebugLinesToTheFile) {
  common::logging::ScopedEnv no_k8s("K8S", nullptr);
  sidecar_.reset();
  poll_.reset();
  logging_.reset();
  common::LoggingOptions lo;
  lo.console = console_.f;
  lo.print = console_.f;
  lo.syslog_socket = dir_.file("no-syslog");
  logging_ = std::make_unique<ZendrikLogging>(lo, dir_.file("zendrik.log"));
  ASSERT_TRUE(logging_->module_init(json{{"Directory", dir_.file("logs")}, {"FileSize", 100000}, {"FileCount", 2}}));
  ASSERT_TRUE(db_->replace("CNTL-CFG", kFixHost,
                           json{{"Logging",
                                 {{"Zendrik",
                                   {{"File", "INFO"},
                                    {"Features", json::array({"dhcpv4"})},
                                    {"CPEs", json::array({kFixCpe})}}}}}}));
  poll_ = std::make_unique<LogPollThread>(kFixHost, *db_, *logging_, clock_);
  sidecar_ = std::make_unique<Dhcpv4Sidecar>(*poll_, *db_, *fdb_, *stats_, kFixHost, clock_);
  poll_->start();
  ASSERT_TRUE(poll_->wait_passes(1, std::chrono::seconds(10)));

  ASSERT_TRUE(sidecar_->process_client_message(client_msg(MT::DHCPDISCOVER)));
  auto other = Packet::parse(golden::discover()).value();
  other.get_layers<Ethernet>()[1]->src_mac = "00:aa:bb:cc:dd:01";
  ASSERT_TRUE(sidecar_->process_client_message(reparse(other)));
  logging_->handler("File")->flush();
  const std::string text = common::logging::slurp(dir_.file("logs/zendrik.log"));
  EXPECT_NE(text.find("DEBUG    Dhcpv4Sidecar   CPE: 00:aa:bb:cc:dd:ee Processing client message"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Dhcpv4Sidecar   CPE: 00:aa:bb:cc:dd:ee Packet tags: [[33024,41060]] matches PON tag config: "
                      "s0.c100.c0"),
            std::string::npos);
  EXPECT_EQ(text.find("00:aa:bb:cc:dd:01 "), std::string::npos);  // another CPE's lines stay out
  // The handlers keep their levels.
  EXPECT_EQ(logging_->handler("File")->level(), common::logging::to_int(common::logging::Level::Info));
}

}  // namespace
}  // namespace zendrik
