/*
 * Drives the PPPoE relay with whole frames and checks the bytes it returns, the forwarding table
 * fields, the stored CPE document, the log lines and the counters. Upstream frames are variants of
 * one golden PADI, and downstream frames are built as the OLT would tunnel them. The fixture's
 * service maps C-tag 100 on the PON side to C-tag 300 on the network side, and the expected
 * results rest on that pair. Order matters within a test, since a server frame is accepted only
 * after the CPE has sent one.
 */
#include "zendrik/umtio/pppoe_sidecar.h"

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
using Code = PppoeCode;
using Lvl6 = common::logging::Level;

constexpr const char* kPoAc = "00:00:5e:00:01:03";  // the access concentrator
constexpr uint16_t kPoSession = 0x1234;

// Passes the packet through its wire form and back, so the relay gets what the parser would
// produce after a field was edited. If parsing fails, the expectation records it and an empty
// packet comes back, which the relay drops for want of layers.
Packet po_reparse(const Packet& p) {
  Built b = p.build();
  EXPECT_TRUE(b.ok()) << b.error;
  auto back = Packet::parse(b.bytes);
  EXPECT_TRUE(back.ok());
  return back.ok() ? back.value() : Packet{};
}

// The golden PADI as another upstream code.
Packet po_client(Code code, uint16_t session = 0, uint16_t vid = 100) {
  Packet p = Packet::parse(golden::padi()).value();
  p.get_layer<Pppoe>()->code = static_cast<uint8_t>(code);
  p.get_layer<Pppoe>()->session_id = session;
  // Index 1 is the inner Ethernet header, whose first tag is the CPE's C-tag. The default of 100
  // fits the PON pattern; 101 does not.
  p.get_layers<Ethernet>()[1]->tags[0].vid = vid;
  return po_reparse(p);
}

// The defaults describe an answer the relay accepts once the CPE has sent a PADI: a PADO from the
// CPE's own OLT with C-tag 300. A test changes just the fields it is about.
struct PoAnswer {
  Code code = Code::PADO;
  uint16_t session = 0;
  std::string outer_src = kFixOlt;
  std::string cpe = kFixCpe;
  uint16_t vid = 300;
};

// The concentrator's answer as the OLT tunnels it up from the network side:
// AC-Name, the relay's vendor tag echoed, Host-Uniq.
Packet po_server(const PoAnswer& a) {
  Packet p;
  p.add_layer(Ethernet{kFixHost, a.outer_src, kEtherTypeUmt, {}});
  Umt u;
  // The same channel that upstream frames leave on, as the expected PADI bytes show.
  u.channel_id = 0x8000;
  u.channel_info = 0xFFFF;
  p.add_layer(u);
  p.add_layer(Ethernet{a.cpe, kPoAc, kEtherTypePppoeDiscovery, {VlanTag{kCTagTpid, 0, false, a.vid}}});
  Pppoe m;
  m.code = static_cast<uint8_t>(a.code);
  m.session_id = a.session;
  // The echoed vendor tag is second here and 12 bytes long: 4 for the vendor id and 4 for each
  // sub-tag. The relay should move it to the front and cut it to 4 bytes.
  m.tags = {{0x0102, golden::hex("61632d31")},
            {0x0105, golden::hex("00000de9 0102 6331 0202 7231")},
            {0x0103, golden::hex("01020304")}};
  p.add_layer(m);
  return po_reparse(p);
}

class PppoeSidecarTest : public testing_sidecar::SidecarFixture {
 protected:
  PppoeSidecarTest() : SidecarFixture(FdbFlags{false, false, false, true}) {}
  void SetUp() override {
    SidecarFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the pointers below could be dereferenced while unset.
    if (HasFatalFailure()) return;
    service(json{{"Circuit ID", "olt1/1/1"}, {"Remote ID", "r1"}});
    sidecar_ = std::make_unique<PppoeSidecar>(*poll_, *db_, *fdb_, *stats_, kFixHost, clock_);
  }
  void service(const json& pppoe) {
    set_service(json{{"PON Network", {"s0.c100.c0"}}, {"NNI Network", {"s0.c300.c0"}}, {"PPPoE", pppoe}});
  }
  // Runs the write pass directly, so a test sees the stored document without waiting. Gives a null
  // JSON value when the CPE has no document.
  json written() {
    fdb_->write_pass();
    auto doc = db_->find("CPE-STATE", kFixCpe);
    return doc ? *doc : json();
  }

  // Holds references to the fixture's objects. As a member of the derived class it is destroyed
  // before the members of the base.
  std::unique_ptr<PppoeSidecar> sidecar_;
};

TEST_F(PppoeSidecarTest, PadiLeavesWithTheAgentTagFirstAndAStuckExchangeIsWrittenLater) {
  auto up = sidecar_->process_client_message(Packet::parse(golden::padi()).value());
  ASSERT_TRUE(up) << dump(log_);
  // The agent tag's value is 4 + 10 + 4 = 18 bytes (0012). With its 4-byte header that makes 22,
  // and the client's own tags add 12, so the PPPoE length is 34 (0022).
  EXPECT_EQ(up->build().bytes,
            golden::hex("020000000001 001122334455 a8c8"               // to the OLT, from the controller
                        "ec 0006 0001 8000 ffff"                       // network channel
                        "ffffffffffff 00aabbccddee 8100 012c 8863"     // C-tag 300
                        "11 09 0000 0022"                              // payload 12 + 22
                        "0105 0012 00000de9 0108 6f6c74312f312f31 0202 7231"  // 3561, "olt1/1/1", "r1"
                        "0101 0000 0103 0004 01020304"                 // the client's own tags
                        "000000000000"));                              // its padding
  json f = fields();
  EXPECT_EQ(f["pppoe_state"], "PADI");
  EXPECT_EQ(f["pppoe_session_id"], 0);
  EXPECT_EQ(f["pppoe_last_time"], common::utc_now_text(clock_));
  // The received tag as a pair of TPID and VLAN id; the NNI list below holds the translated one.
  EXPECT_EQ(f["pppoe_pon_tag_list"], json::array({json::array({0x8100, 0x0064})}));
  EXPECT_EQ(f["pppoe_nni_tag_list"], json::array({json::array({0x8100, 0x012c})}));
  EXPECT_TRUE(log_.has(Lvl6::Info, "CPE: 00:aa:bb:cc:dd:ee Rx PPPoE Discover")) << dump(log_);
  EXPECT_TRUE(log_.has(Lvl6::Debug, "CPE: 00:aa:bb:cc:dd:ee PPPoE frame received with UMT EC header : TLV Length = 6, "
                                    "Version = 1, Chan ID = 1025, Chan Info = 0"));
  for (const auto& l : log_.lines())
    if (l.message.find("Rx PPPoE") != std::string::npos) {
      EXPECT_EQ(l.logger, "PppoeSidecar");
    }
  const json doc = written();
  EXPECT_EQ(doc["PPPoE"]["State"], "PADI") << doc.dump();
  // No answer: 30 seconds on the exchange is written again by the watch.
  const std::string first = doc["Time"];
  // The clock is moved by hand, so the forced rewrite is tested without a real wait. A changed
  // Time shows that the document was written again with no new frame.
  clock_.advance(FDB::kForceStateWriteTime);
  fdb_->write_pass();
  EXPECT_NE((*db_->find("CPE-STATE", kFixCpe))["Time"], first);
  const json cpe = counters({{"cpe", kFixCpe}});
  EXPECT_EQ(cpe["pppoerxpkts"], 1) << cpe.dump();
  EXPECT_EQ(cpe["pppoetxpkts"], 1);
}

TEST_F(PppoeSidecarTest, TheDiscoveryGoesBothWaysAndTheSessionIdIsKept) {
  ASSERT_TRUE(sidecar_->process_client_message(po_client(Code::PADI)));
  // PADO: back on the CPE's channel with its tag and a bare vendor tag first.
  auto pado = sidecar_->process_server_message(po_server({Code::PADO}));
  ASSERT_TRUE(pado) << dump(log_);
  // The vendor tag, now first, takes 4 + 4 bytes, and the two server tags take 8 each, which gives
  // the length 24 (0018). Channel 1025 is the one the CPE's PADI arrived on.
  EXPECT_EQ(pado->build().bytes,
            golden::hex("020000000001 001122334455 a8c8"
                        "ec 0006 0001 0401 ffff"                       // channel 1025
                        "00aabbccddee 00005e000103 8100 0064 8863"     // the CPE's C-tag 100
                        "11 07 0000 0018"
                        "0105 0004 00000de9"
                        "0102 0004 61632d31 0103 0004 01020304"));
  EXPECT_EQ(fields()["pppoe_state"], "PADO");

  // PADR upstream carries the agent tag too.
  auto padr = sidecar_->process_client_message(po_client(Code::PADR));
  ASSERT_TRUE(padr);
  const Pppoe* r = padr->get_layer<Pppoe>();
  ASSERT_FALSE(r->tags.empty());
  // The value is the same as in the PADI, since both are built from the service's ids.
  EXPECT_EQ(r->tags[0].value, golden::hex("00000de9 0108 6f6c74312f312f31 0202 7231"));
  EXPECT_EQ(fields()["pppoe_state"], "PADR");

  // PADS: the session id is stored and written.
  ASSERT_TRUE(sidecar_->process_server_message(po_server({Code::PADS, kPoSession})));
  EXPECT_EQ(fields()["pppoe_session_id"], kPoSession);
  json doc = written();
  EXPECT_EQ(doc["PPPoE"]["State"], "PADS") << doc.dump();
  EXPECT_EQ(doc["PPPoE"]["Session ID"], kPoSession);

  // The server's PADT reaches the CPE; then the CPE's PADT goes up.
  auto padt = sidecar_->process_server_message(po_server({Code::PADT, kPoSession}));
  ASSERT_TRUE(padt);
  EXPECT_EQ(padt->get_layer<Pppoe>()->tags[0].value, golden::hex("00000de9"));
  EXPECT_EQ(written()["PPPoE"]["State"], "PADT");
  EXPECT_TRUE(log_.has(Lvl6::Debug, "CPE: 00:aa:bb:cc:dd:ee Rx PPPoE Server Termination"));
  // The entry outlives the server's termination, so the CPE's own PADT is still relayed and stores
  // the same session id again.
  auto client_padt = sidecar_->process_client_message(po_client(Code::PADT, kPoSession));
  ASSERT_TRUE(client_padt);
  EXPECT_EQ(client_padt->get_layer<Umt>()->channel_id, 0x8000);
  EXPECT_TRUE(log_.has(Lvl6::Info, "CPE: 00:aa:bb:cc:dd:ee Rx PPPoE Client Termination"));
  doc = written();
  EXPECT_EQ(doc["PPPoE"]["State"], "PADT");
  EXPECT_EQ(doc["PPPoE"]["Session ID"], kPoSession);

  const json onu = counters({{"onu", testing_sidecar::kFixOnu}});
  // Six frames passed: PADI, PADO, PADR, PADS and a PADT from each side. The ONU's counters add
  // both directions together.
  EXPECT_EQ(onu["pppoerxpkts"], 6) << onu.dump();
  EXPECT_EQ(onu["pppoetxpkts"], 6);
}

TEST_F(PppoeSidecarTest, UnknownCpesForeignOltsWrongTagsAndOverlongIdsAreDropped) {
  // A PADO for a MAC without PPPoE history.
  EXPECT_FALSE(sidecar_->process_server_message(po_server({Code::PADO})));
  EXPECT_TRUE(log_.has(Lvl6::Debug, "A matching forwarding database entry could not be found for client: "
                                    "00:aa:bb:cc:dd:ee,from server 00:00:5e:00:01:03"));
  ASSERT_TRUE(sidecar_->process_client_message(po_client(Code::PADI)));
  // From another OLT MAC on the segment.
  PoAnswer forged;
  forged.outer_src = "02:00:00:00:00:99";
  EXPECT_FALSE(sidecar_->process_server_message(po_server(forged)));
  EXPECT_TRUE(log_.has(Lvl6::Debug, "outer source MAC 02:00:00:00:00:99 is not the CPE's OLT"));
  // The forged frame was a PADO, so a state still at PADI shows that it was dropped before the
  // table was touched.
  EXPECT_EQ(fields()["pppoe_state"], "PADI");
  // Tags no pattern takes, either way.
  PoAnswer wrong;
  wrong.vid = 301;
  EXPECT_FALSE(sidecar_->process_server_message(po_server(wrong)));
  EXPECT_FALSE(sidecar_->process_client_message(po_client(Code::PADR, 0, 101)));
  EXPECT_TRUE(log_.has(Lvl6::Debug, "Client message dropped, tags: [[33024,101]] does not match PON tag config: "
                                    "[\"s0.c100.c0\"] or translate to NNI tag config: [\"s0.c300.c0\"]"))
      << dump(log_);
  EXPECT_EQ(fields()["pppoe_state"], "PADI");
  const json cpe = counters({{"cpe", kFixCpe}});
  // Only the frame with C-tag 301 is charged to the CPE. The forged answer counts at the
  // controller alone.
  EXPECT_EQ(cpe["rxpppoennidrops"], 1) << cpe.dump();
  EXPECT_EQ(cpe["rxpppoepondrops"], 1);
  const json cntl = controller_record();
  ASSERT_TRUE(cntl.is_object()) << dump(log_);
  // The three are the answer without history, the one from the foreign OLT and the one with the
  // wrong tag.
  EXPECT_EQ(cntl["Zendrik"]["PPPOE RX NNI Dropped Packets"], 3) << cntl.dump();

  // A circuit id the one-byte sub-tag length cannot carry: not sent with
  // the subscriber's own tag instead, and the state stays.
  service(json{{"Circuit ID", std::string(256, 'c')}, {"Remote ID", "r1"}});
  Packet other = po_client(Code::PADI);
  // A second CPE MAC, so the PADI state left by the first CPE cannot blur the check below.
  other.get_layers<Ethernet>()[1]->src_mac = "00:aa:bb:cc:dd:01";
  EXPECT_FALSE(sidecar_->process_client_message(po_reparse(other)));
  EXPECT_TRUE(log_.has(Lvl6::Debug, "circuit id or remote id too long for the vendor-specific tag"));
  // Null because the drop comes before the state is stored. The id is 256 bytes long, one more
  // than a one-byte length can express.
  EXPECT_TRUE(fields("00:aa:bb:cc:dd:01")["pppoe_state"].is_null());
}

}  // namespace
}  // namespace zendrik
