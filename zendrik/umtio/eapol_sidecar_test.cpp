/*
 * Checks the EAPOL relay byte for byte and state by state, with frames assembled by hand instead
 * of by the code under test. A test feeds a CPE frame to process_client_message and an
 * authenticator frame to process_server_message, then compares the returned frame, the table
 * entry, the log lines and the counters. Time is a test clock: held, quiet and re-authentication
 * periods end only when a test moves it, and waits for the background threads keep the steps in
 * order. Re-authentication frames come out through a send callback that stores them under a mutex
 * or returns a chosen errno. A CPE's Start has to come before the authenticator's frames, because
 * those are dropped without an EAPOL entry for the CPE.
 */
#include "zendrik/umtio/eapol_sidecar.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "testing/support/zendrik/relay_frames.h"
#include "testing/support/zendrik/sidecar_fixture.h"

namespace zendrik {
namespace eapol_sidecar_test {
namespace {

using json = nlohmann::ordered_json;
using common::mongo::testing::dump;
using testing_sidecar::kFixChannel;
using testing_sidecar::kFixCpe;
using testing_sidecar::kFixHost;
using testing_sidecar::kFixOlt;
using testing_sidecar::kFixOnu;
using Lvl = common::logging::Level;
namespace rf = testkit::relay;
using namespace std::chrono_literals;

// Has to be the address that kFixHost spells as text: the sidecar gets the text as its controller
// id, and the downstream test expects these bytes as the outer source.
const rf::Mac6 kHostMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};  // the controller id
const rf::Mac6 kOltMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Has to match kFixCpe, since frames are built from these bytes while entries, counters and
// documents are looked up by the text.
const rf::Mac6 kCpeMac{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const rf::Mac6 kAuthMac{0x02, 0x00, 0x00, 0x00, 0x0e, 0x0a};  // the authenticator's veth end
const rf::Mac6 kPaeGroup{0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

// Takes the first argument by value, so the caller's bytes stay as they were and nested calls can
// build a frame from left to right.
rf::Bytes cat(rf::Bytes a, const rf::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
rf::Bytes text_bytes(const std::string& s) { return rf::Bytes(s.begin(), s.end()); }

// EAPOL headers (version 2) and EAP packets, laid out by hand.
rf::Bytes eapol_hdr(uint8_t type, const rf::Bytes& body = {}) {
  // The length is big-endian and counts the body only, so eapol_hdr(1) gives 02 01 00 00.
  rf::Bytes b{2, type, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  return cat(b, body);
}
rf::Bytes eap(uint8_t code, uint8_t id, const rf::Bytes& data = {}) {
  // Unlike the EAPOL length, the EAP length includes its own four header bytes: eap(1, 1, {1}) has
  // n = 5 and gives 01 01 00 05 01.
  const size_t n = 4 + data.size();
  return cat({code, id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, data);
}

// A parse error is recorded as a test failure and an empty Packet is returned, so the test runs on
// and usually fails again further down.
Packet parsed(const rf::Bytes& b) {
  auto p = Packet::parse(b);
  EXPECT_TRUE(p.ok());
  return p.ok() ? p.value() : Packet{};
}

// A CPE's EAPOL frame as the OLT tunnels it.
Packet client_frame(const rf::Bytes& eapol, uint16_t vid = 100, const rf::Mac6& cpe = kCpeMac,
                    uint16_t channel = kFixChannel) {
  // vid fills the whole 16-bit tag field, not just the VLAN number, so a caller can put priority
  // bits in it. The outer Ethernet header goes from the OLT to the controller; the inner one goes
  // from the CPE to the PAE group address.
  return parsed(rf::umt(kHostMac, kOltMac, channel, cat(rf::ethernet(kPaeGroup, cpe, {{0x8100, vid}}, 0x888E), eapol)));
}
// The authenticator's answer on the veth: plain EAPOL to the CPE.
Packet server_frame(const rf::Bytes& eapol, const rf::Mac6& cpe = kCpeMac) {
  return parsed(cat(rf::ethernet(cpe, kAuthMac, {}, 0x888E), eapol));
}

// The length is a single byte and counts the value without the two bytes in front, so a value may
// have at most 255 bytes.
rf::Bytes item(uint8_t type, const rf::Bytes& v) { return cat({type, static_cast<uint8_t>(v.size())}, v); }

// The seven items as the authenticator reads them, behind their 4-byte length.
rf::Bytes relay_block(const std::string& uname, uint8_t flag, const std::string& nas, const std::string& port,
                      const std::string& service, const std::string& onu, const std::string& olt) {
  // The items go out in the order of their type numbers, which is not the order of the parameters:
  // flag is the second argument but item 4.
  rf::Bytes items;
  for (const auto& i : {item(1, text_bytes(uname)), item(2, text_bytes(nas)), item(3, text_bytes(port)),
                        item(4, {flag}), item(5, text_bytes(service)), item(6, text_bytes(onu)), item(7, text_bytes(olt))})
    items = cat(items, i);
  rf::Bytes b;
  // The length counts its own four bytes as well as the items.
  rf::put32(b, static_cast<uint32_t>(4 + items.size()));
  return cat(b, items);
}

// Sets up one sidecar on the shared fixture, with a service whose RADIUS values are known, and
// gives the tests helpers to change the settings, move the clock and read back state and sent
// frames.
class EapolSidecarTest : public testing_sidecar::SidecarFixture {
 protected:
  EapolSidecarTest() : SidecarFixture(FdbFlags{true, false, false, false}) {
    idle_waiters_ = 2;  // the periodic task waits on the test clock too
  }
  void SetUp() override {
    SidecarFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with members that may not be set.
    if (HasFatalFailure()) return;
    // These values reappear in relay_block's arguments: the override "default" is expected in
    // upper case as "DEFAULT", and false as flag 0.
    set_radius(json{{"User Name Override", "default"},
                    {"NAS Identifier", "nas-1"},
                    {"NAS Port ID", "port-7"},
                    {"Default NAS Identifier", false}});
    // Feature selections of earlier tests in this process stay on the shared logger.
    auto& feature = common::logging::get_logger("Zendrik.EapolSidecar");
    // Many of the expected lines are logged at Debug and would be missing at a higher level.
    feature.set_level(common::logging::to_int(Lvl::Debug));
    feature.set_propagate(true);
    EapolAuthPort port;
    port.interface = "orvikvirtumt";
    // The table's thread can call this while the test thread reads sent_, hence the lock. With an
    // error set, the frame is not recorded, so sent_ holds successful sends only.
    port.send = [this](std::span<const uint8_t> f) {
      std::lock_guard lk(sent_mu_);
      if (send_error_ != 0) return send_error_;
      sent_.emplace_back(f.begin(), f.end());
      return 0;
    };
    // The two interface names differ on purpose: "orvikvirteap" must show up in the line about
    // invalid received frames, "orvikvirtumt" in those about failed sends.
    sidecar_ = std::make_unique<EapolSidecar>(*poll_, *db_, *fdb_, *stats_, "orvikvirteap", kFixHost, std::move(port),
                                              clock_);
  }
  void TearDown() override {
    // The sidecar closes first, as it has to take its re_auth back while the table still exists.
    // Both pointers are tested because SetUp may have stopped early.
    if (sidecar_) sidecar_->close();
    if (fdb_) fdb_->stop();
    SidecarFixture::TearDown();
  }

  void set_radius(const json& radius, const json& pon = json::array({"s0.c100.c0"})) {
    // Replaces the whole service configuration, not just its RADIUS part. The default PON pattern
    // accepts client_frame's default VLAN 100; a frame with VLAN 101 does not match it.
    set_service(json{{"PON Network", pon}, {"NNI Network", {"s0.c300.c0"}}, {"RADIUS", radius}});
  }
  // The RADIUS failure settings through the table's CNTL-CFG callback.
  void set_failure_cfg(int retry, int held, int quiet, int failure = 0, int reauth_minutes = 0) {
    // Held, quiet and failure periods are in seconds, the re-authentication period in minutes; 0
    // switches a period off.
    fdb_->on_cntl_cfg({{"_id", kFixHost},
                       {"RADIUS",
                        {{"Max Retry", retry},
                         {"Held Period", held},
                         {"Quiet Period", quiet},
                         {"Failure Period", failure},
                         {"Reauthentication Period", reauth_minutes}}}});
  }

  std::string state() {
    const json f = fields();
    return f.is_object() && f["eapol_state"].is_string() ? f["eapol_state"].get<std::string>() : "<none>";
  }
  std::vector<rf::Bytes> sent() {
    // Returns a copy, so the caller can look at the frames after the lock is gone.
    std::lock_guard lk(sent_mu_);
    return sent_;
  }

  // Moves the test clock on in steps of the periodic task's tick, each step
  // after the task and the statistics thread wait again, so every tick runs.
  void run_ticks(int ticks) {
    // A failed assertion in here ends only this helper; the calling test carries on with its next
    // line.
    auto& task = sidecar_->periodic_task();
    for (int i = 0; i < ticks; ++i) {
      ASSERT_TRUE(clock_.await_waiters(2));
      // Has to be read before the clock moves. Read afterwards, it could already include the new
      // pass, and the wait below would look for one more that does not come.
      const uint64_t before = task.passes();
      clock_.advance(EapolPeriodicTask::kHeldQuietCheckTime);
      ASSERT_TRUE(common::eventually([&] { return task.passes() > before; }));
    }
  }

  void fail_once() {
    // The Start creates or refreshes the EAPOL entry that the failure needs. It is dropped in
    // Quiet or Held, so this helper can only be used once such a period is over.
    ASSERT_TRUE(sidecar_->process_client_message(client_frame(eapol_hdr(1)))) << dump(log_);
    ASSERT_TRUE(sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(4, 7))))) << "the failure reaches the CPE";
  }

  std::mutex sent_mu_;
  std::vector<rf::Bytes> sent_;
  // The errno that the send callback returns; 0 lets the frame through. Guarded by sent_mu_, like
  // sent_.
  int send_error_ = 0;
  std::unique_ptr<EapolSidecar> sidecar_;
};

TEST_F(EapolSidecarTest, ClientStartLeavesAsATaglessRelayDataFrameAndIsStoredPadded) {
  auto out = sidecar_->process_client_message(client_frame(eapol_hdr(1)));
  ASSERT_TRUE(out) << dump(log_);
  Built b = out->build();
  ASSERT_TRUE(b.ok()) << b.error;
  // The outgoing header keeps the CPE's addresses, but the VLAN tag is gone and the type is 0x1738
  // instead of 0x888E.
  const rf::Bytes head = rf::ethernet(kPaeGroup, kCpeMac, {}, 0x1738);
  const rf::Bytes block = relay_block("DEFAULT", 0, "nas-1", "port-7", "OLT-Service 0", kFixOnu, kFixOlt);
  EXPECT_EQ(b.bytes, cat(cat(head, block), {0x02, 0x01, 0x00, 0x00})) << "no tag, the seven items, the EAPOL-Start";
  // Each item is its text plus two bytes: "DEFAULT" gives 9, "nas-1" 7, "port-7" 8, the flag 3.
  // With the 4 length bytes the sum is 78, which fits in the lowest length byte, block[3].
  EXPECT_EQ(block[3], 4 + 9 + 7 + 8 + 3 + 15 + 13 + 19);

  const json f = fields();
  EXPECT_EQ(f["eapol_state"], "Start");
  EXPECT_EQ(f["eapol_ec_chan_id"], kFixChannel);
  EXPECT_EQ(f["eapol_service_name"], "OLT-Service 0");
  EXPECT_EQ(f["eapol_pon_tag_list"], json::array({json::array({0x8100, 100})}));
  ASSERT_TRUE(f["eapol_start"].is_binary());
  // The stored copy has no RelayData block, as a replay puts in a fresh one. 14 Ethernet bytes, 4
  // EAPOL bytes and 2 zeros make the 20.
  EXPECT_EQ(rf::Bytes(f["eapol_start"].get_binary()), cat(head, {0x02, 0x01, 0x00, 0x00, 0x00, 0x00}))
      << "Ethernet and EAPOL-Start headers, padded to 20 bytes";
  EXPECT_TRUE(log_.has(Lvl::Info, "CPE: 00:aa:bb:cc:dd:ee Rx EAPOL_START"));

  // "Start" asks for a state write.
  fdb_->write_pass();
  auto doc = db_->find("CPE-STATE", kFixCpe);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["802-1X"]["State"], "Start");
  EXPECT_EQ((*doc)["802-1X"]["EAPOL Start"], "AYDCAAADAKq7zN3uFzgCAQAAAAA=");

  // Unset RADIUS values: empty texts, flag 1.
  set_radius(json::object());
  auto e = fdb_->find_entry(kFixCpe);
  // The entry already exists, so the changed service is applied to it explicitly before the next
  // frame is relayed.
  ASSERT_TRUE(fdb_->update_configuration(*e, kFixChannel, false, FdbProtocol::eapol));
  fdb_->lock_and_update_fdb_field(*e, "default_nas_identifier", nullptr);
  out = sidecar_->process_client_message(client_frame(eapol_hdr(0, eap(2, 1, {1, 'a'}))));
  ASSERT_TRUE(out);
  b = out->build();
  EXPECT_EQ(b.bytes, cat(cat(head, relay_block("", 1, "", "", "OLT-Service 0", kFixOnu, kFixOlt)),
                         eapol_hdr(0, eap(2, 1, {1, 'a'}))));
}

TEST_F(EapolSidecarTest, AuthenticatorAnswerGoesBackOnTheCpeChannelWithItsTags) {
  // 0x6064 is priority 3 in the top three bits (0x6000) plus VLAN 100 (0x64). The pattern for VLAN
  // 100 still matches, and the answer below must carry the full value, priority included.
  ASSERT_TRUE(sidecar_->process_client_message(client_frame(eapol_hdr(1), 0x6064)));  // priority 3, VID 100
  auto down = sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(1, 1, {1}))));
  ASSERT_TRUE(down) << dump(log_);
  Built b = down->build();
  ASSERT_TRUE(b.ok()) << b.error;
  rf::Bytes want = rf::ethernet(kOltMac, kHostMac, {}, 0xA8C8);
  want = cat(want, {236, 0x00, 0x06, 0x00, 0x01, 0x04, 0x01, 0xff, 0xff});
  want = cat(want, rf::ethernet(kCpeMac, kAuthMac, {{0x8100, 0x6064}}, 0x888E));
  EXPECT_EQ(b.bytes, cat(want, eapol_hdr(0, eap(1, 1, {1}))));
  EXPECT_EQ(state(), "Request");
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Rx EAP_PACKET, eap code: REQUEST"));

  // One frame went each way, so both counters must be 1; the default of -1 makes a missing counter
  // fail.
  const json cpe = counters({{"cpe", kFixCpe}});
  EXPECT_EQ(cpe.value("eapolrxpkts", -1), 1) << cpe.dump();
  EXPECT_EQ(cpe.value("eapoltxpkts", -1), 1) << cpe.dump();
}

TEST_F(EapolSidecarTest, ServerFramesThatAreNotForAKnownEapolCpeAreDropped) {
  // Never seen.
  EXPECT_FALSE(sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(1, 1, {1})))));
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee No FDB Entry found for frame: "));
  // An entry without an EAPOL create time (another protocol's CPE).
  ASSERT_TRUE(fdb_->create_entry(kFixCpe));
  // The first drop logged the same text, which would satisfy the check below even if this second
  // drop logged nothing.
  log_.clear();
  EXPECT_FALSE(sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(1, 1, {1})))));
  EXPECT_TRUE(log_.has(Lvl::Debug, "No FDB Entry found for frame"));
  // A UMT frame on the authenticator's side: two Ethernet headers.
  ASSERT_TRUE(sidecar_->process_client_message(client_frame(eapol_hdr(1))));
  EXPECT_FALSE(sidecar_->process_server_message(client_frame(eapol_hdr(1))));
  EXPECT_TRUE(log_.has(Lvl::Debug, "Invalid frame received on orvikvirteap, "));
  EXPECT_EQ(state(), "Start") << "the invalid frame changed nothing";
}

TEST_F(EapolSidecarTest, ClientFramesOffThePatternsOrWithoutAnOnuAreDropped) {
  // VLAN 101 does not match the pattern s0.c100.c0. The log prints the tag type in decimal, so
  // 0x8100 appears as 33024.
  EXPECT_FALSE(sidecar_->process_client_message(client_frame(eapol_hdr(1), 101)));
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Packet dropped, tags: [[33024,101]] does not match PON tag "
                                   "config: [\"s0.c100.c0\"]"))
      << dump(log_);
  // The entry itself exists by now, unlike in the unknown-channel case below; only the EAPOL data
  // is missing.
  EXPECT_TRUE(fields()["eapol_start"].is_null()) << "nothing stored from a dropped frame";
  const json cpe = counters({{"cpe", kFixCpe}});
  EXPECT_EQ(cpe.value("rxeapolpondrops", -1), 1) << cpe.dump();

  const rf::Mac6 other{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
  EXPECT_FALSE(sidecar_->process_client_message(client_frame(eapol_hdr(1), 100, other, 2000)));
  EXPECT_FALSE(fdb_->find_entry("00:aa:bb:cc:dd:01")) << "an unknown channel leaves no entry";
}

TEST_F(EapolSidecarTest, StateUpdateRules) {
  struct Step {
    bool from_server;
    rf::Bytes eapol;
    const char* state;
    Lvl level;
    const char* line;
  };
  // The steps run in order on one CPE, so the Start has to stay first. An EAP packet sets the
  // state to the name of its code, or to the number if it has no name, as with 9. Key frames and
  // unknown EAPOL types such as 12 still pass but leave the state empty.
  const std::vector<Step> steps = {
      {false, eapol_hdr(1), "Start", Lvl::Info, "Rx EAPOL_START"},
      {true, eapol_hdr(0, eap(1, 1, {1})), "Request", Lvl::Debug, "Rx EAP_PACKET, eap code: REQUEST"},
      {false, eapol_hdr(0, eap(2, 1, {1, 'a'})), "Response", Lvl::Debug, "Rx EAP_PACKET, eap code: RESPONSE"},
      {true, eapol_hdr(0, eap(5, 2)), "Initialize", Lvl::Debug, "Rx EAP_PACKET, eap code: INITIALIZE"},
      {true, eapol_hdr(0, eap(9, 2)), "9", Lvl::Debug, "Rx EAP_PACKET, eap code: 9"},
      {false, eapol_hdr(3), "", Lvl::Debug, "Rx EAPOL_KEY"},
      {false, eapol_hdr(12), "", Lvl::Debug, "Rx 12"},
      {true, eapol_hdr(0, eap(4, 3)), "Failure", Lvl::Info, "Rx EAP_PACKET, eap code: FAILURE"},
      {true, eapol_hdr(0, eap(3, 4)), "Success", Lvl::Info, "Rx EAP_PACKET, eap code: SUCCESS"},
      {false, eapol_hdr(2), "Logoff", Lvl::Debug, "Rx EAPOL_LOGOFF"},
  };
  for (const Step& s : steps) {
    log_.clear();
    if (s.from_server)
      EXPECT_TRUE(sidecar_->process_server_message(server_frame(s.eapol))) << s.line;
    else
      EXPECT_TRUE(sidecar_->process_client_message(client_frame(s.eapol))) << s.line;
    EXPECT_EQ(state(), s.state) << s.line;
    EXPECT_TRUE(log_.has(s.level, std::string("CPE: 00:aa:bb:cc:dd:ee ") + s.line)) << s.line << "\n" << dump(log_);
  }
  // Held and quiet periods 0: the failure was only counted; the success then reset it.
  const json f = fields();
  EXPECT_EQ(f["failure_count"], 0);
  EXPECT_TRUE(f["eapol_last_failure_time"].is_null());
  EXPECT_EQ(f["eapol_last_success_time"], common::utc_text(clock_.wall_now()));
}

TEST_F(EapolSidecarTest, WithoutHeldAndQuietPeriodsFailuresAreOnlyCounted) {
  // Max Retry is 3, yet the fourth failure still only counts: without a held period there is no
  // Held state to enter, and the next Start is accepted.
  set_failure_cfg(3, 0, 0);
  for (int i = 1; i <= 4; ++i) {
    fail_once();
    EXPECT_EQ(state(), "Failure");
    EXPECT_EQ(fields()["failure_count"], i);
  }
  EXPECT_FALSE(sidecar_->periodic_task().listed(kFixCpe));
  EXPECT_EQ(fields()["eapol_last_failure_time"], common::utc_text(clock_.wall_now()));
}

TEST_F(EapolSidecarTest, TwoQuietPeriodsThenHeldThenUnknownOnThePeriodicTask) {
  // With Max Retry 3, failures 1 and 2 lead to Quiet for 10 s and failure 3 leads to Held for 60
  // s.
  set_failure_cfg(3, 60, 10);
  for (int round = 1; round <= 2; ++round) {
    fail_once();
    ASSERT_EQ(state(), "Quiet") << round;
    EXPECT_EQ(fields()["failure_count"], round);
    EXPECT_EQ(fields()["quiet_period_start_time"], common::utc_text(clock_.wall_now()));
    // Dropped both ways; the client's frame is counted by the controller only.
    log_.clear();
    EXPECT_FALSE(sidecar_->process_client_message(client_frame(eapol_hdr(1))));
    EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Packet dropped, client is in Quiet state"));
    EXPECT_FALSE(sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(1, 1, {1})))));
    // A tick is 2 s: four make 8 s, inside the quiet period, and the fifth reaches 10 s and ends
    // it.
    run_ticks(4);
    EXPECT_EQ(state(), "Quiet") << "8 s of 10";
    run_ticks(1);
    EXPECT_EQ(state(), "Unknown") << round;
    EXPECT_EQ(fields()["failure_count"], round) << "a quiet period leaves the count";
    EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Quiet Period expired"));
  }
  // The count was left at 2 by the quiet periods, so this failure brings it to 3, the limit.
  fail_once();
  ASSERT_EQ(state(), "Held");
  EXPECT_EQ(fields()["held_period_start_time"], common::utc_text(clock_.wall_now()));
  // Held drops both ways; the CPE's frame is not counted for the CPE (each look advances 1 s).
  const json before = counters({{"cpe", kFixCpe}});
  EXPECT_FALSE(sidecar_->process_client_message(client_frame(eapol_hdr(1))));
  EXPECT_FALSE(sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(1, 1, {1})))));
  const json after = counters({{"cpe", kFixCpe}});
  // The two defaults differ so that a counter missing from both readings fails instead of
  // comparing equal.
  EXPECT_EQ(after.value("eapolrxpkts", -1), before.value("eapolrxpkts", -2)) << after.dump();
  EXPECT_EQ(after.value("eapoltxpkts", -1), before.value("eapoltxpkts", -2)) << after.dump();
  // The two counter readings have already moved the clock 2 s, so 28 ticks of 2 s bring it to 58
  // s, and one more to 60 s.
  run_ticks(28);
  EXPECT_EQ(state(), "Held") << "58 s of 60";
  run_ticks(1);
  EXPECT_EQ(state(), "Unknown");
  const json f = fields();
  EXPECT_EQ(f["failure_count"], 0);
  EXPECT_TRUE(f["held_period_start_time"].is_null());
  EXPECT_TRUE(f["eapol_last_failure_time"].is_null());
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Held Period expired"));
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Resetting Failure Count"));
  EXPECT_FALSE(sidecar_->periodic_task().listed(kFixCpe));
  // The end of the period is written.
  fdb_->write_pass();
  auto doc = db_->find("CPE-STATE", kFixCpe);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["802-1X"]["State"], "Unknown");
  EXPECT_EQ((*doc)["802-1X"]["Failure Count"], 0);
}

TEST_F(EapolSidecarTest, AFailurePeriodShorterThanQuietEndsItAndResetsTheCount) {
  // The failure period of 4 s runs out after two ticks, long before the quiet period's 10 s, and
  // unlike the end of a quiet period it also clears the count.
  set_failure_cfg(0, 0, 10, 4);
  fail_once();
  ASSERT_EQ(state(), "Quiet");
  run_ticks(1);
  EXPECT_EQ(state(), "Quiet");
  run_ticks(1);
  EXPECT_EQ(state(), "Unknown");
  EXPECT_EQ(fields()["failure_count"], 0);
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee Failure Period expired"));
  // A listed CPE whose entry went leaves the list.
  fail_once();
  // The CPE is in Quiet and therefore listed; deleting its entry leaves the list untouched until
  // the next pass looks the entry up and finds nothing.
  fdb_->del_entry(kFixCpe);
  run_ticks(1);
  EXPECT_FALSE(sidecar_->periodic_task().listed(kFixCpe));
  EXPECT_TRUE(log_.has(Lvl::Debug, "CPE: 00:aa:bb:cc:dd:ee No fdb entry found for held/quiet monitoring"));
}

// A CPE in "Success" and the re-authentication of the "FDB" thread.
class EapolReAuthTest : public EapolSidecarTest {
 protected:
  void authenticate() {
    ASSERT_TRUE(sidecar_->process_client_message(client_frame(eapol_hdr(1))));
    ASSERT_TRUE(sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(3, 9)))));
    ASSERT_EQ(state(), "Success");
  }
  // The expected replay: the fresh block sits between the stored Ethernet header and the stored
  // EAPOL bytes. The two padding zeros of the stored copy go along, which the directly relayed
  // Start does not have.
  rf::Bytes replay() const {
    const rf::Bytes head = rf::ethernet(kPaeGroup, kCpeMac, {}, 0x1738);
    return cat(cat(head, relay_block("DEFAULT", 0, "nas-1", "port-7", "OLT-Service 0", kFixOnu, kFixOlt)),
               {0x02, 0x01, 0x00, 0x00, 0x00, 0x00});
  }
};

TEST_F(EapolReAuthTest, TheFdbThreadReplaysTheStoredStartAfterThePeriod) {
  // One minute, so the replay is due 60 s after the success. That is later than the thread's 30 s
  // start delay, which therefore plays no part here.
  set_failure_cfg(0, 0, 0, 0, 1);
  fdb_->start();
  authenticate();
  run_seconds(59);
  EXPECT_TRUE(sent().empty()) << "59 s after the success";
  run_seconds(1);
  ASSERT_EQ(sent().size(), 1u) << dump(log_);
  EXPECT_EQ(sent()[0], replay()) << "14 bytes, the block, the EAPOL-Start header, 00 00";
  EXPECT_EQ(state(), "Start");
  EXPECT_TRUE(log_.has(Lvl::Info, "FDB: Sending EAPOL-Start to initiate re-authentication for cpe: 00:aa:bb:cc:dd:ee"));
  // The state write follows in the thread's next pass.
  run_seconds(1);
  // The write happens on the table's thread, so the test polls for it instead of reading once.
  ASSERT_TRUE(common::eventually([&] {
    auto doc = db_->find("CPE-STATE", kFixCpe);
    return doc && (*doc)["802-1X"]["State"] == "Start";
  }));
  run_seconds(3);
  EXPECT_EQ(sent().size(), 1u) << "a CPE in Start is not replayed again";
}

TEST_F(EapolReAuthTest, NothingWhileThePeriodIsZero) {
  fdb_->start();
  authenticate();
  // Success an hour back, period 0: nothing.
  clock_.advance(3600s);
  run_seconds(31);
  EXPECT_TRUE(sent().empty());
  // The success is over an hour old by now, so with a period of one minute the replay is due at
  // the thread's next pass.
  set_failure_cfg(0, 0, 0, 0, 1);
  run_seconds(1);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(EapolReAuthTest, TheThreadWaitsThirtySecondsAfterItsStart) {
  set_failure_cfg(0, 0, 0, 0, 1);
  authenticate();
  // Puts the success 120 s back, past the 60 s period, so that only the delay after the thread's
  // start can hold back the replay.
  clock_.advance(120s);
  fdb_->start();
  run_seconds(29);
  EXPECT_TRUE(sent().empty()) << "29 s after the start";
  run_seconds(1);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(EapolReAuthTest, SendFailuresAreLoggedAndLeaveTheState) {
  authenticate();
  auto e = fdb_->find_entry(kFixCpe);
  for (int err : {ENETDOWN, EMSGSIZE}) {
    {
      // The inner block releases the lock before re_auth runs; the send callback takes the same
      // mutex on this thread and would deadlock otherwise.
      std::lock_guard lk(sent_mu_);
      send_error_ = err;
    }
    // Goes through the table, which calls the sidecar's registered re_auth. The state must stay
    // "Success" because no Start has left.
    EXPECT_FALSE(fdb_->re_auth(*e));
    EXPECT_EQ(state(), "Success");
  }
  EXPECT_TRUE(log_.has(Lvl::Debug, "FDB: Cannot send EAPOL-START for re-authentication on interface orvikvirtumt. "
                                   "Interface is down. Error: "));
  EXPECT_TRUE(log_.has(Lvl::Debug, "FDB: Cannot send EAPOL-START for re-authentication on interface orvikvirtumt, "
                                   "for CPE 00:aa:bb:cc:dd:ee. Error: "));
  // Without a stored EAPOL-Start nothing is sent.
  {
    std::lock_guard lk(sent_mu_);
    send_error_ = 0;
  }
  fdb_->lock_and_update_fdb_field(*e, "eapol_start", nullptr);
  EXPECT_FALSE(fdb_->re_auth(*e));
  EXPECT_TRUE(sent().empty());
  // After close the table has no relay to send with.
  authenticate();
  // The authentication just before stores a Start again, so the false below comes from the closed
  // relay and not from the entry cleared above.
  sidecar_->close();
  EXPECT_FALSE(fdb_->re_auth(*e));
  EXPECT_TRUE(sent().empty());
}

TEST_F(EapolReAuthTest, AnAuthResetInOnuCfgReplaysTheStartAndTakesTheCount) {
  authenticate();
  auto cfg = db_->find("ONU-CFG", kFixOnu);
  ASSERT_TRUE(cfg);
  // Works on a copy of the stored configuration so that only the reset count changes between the
  // calls.
  json doc = *cfg;
  doc["_id"] = kFixOnu;
  doc["CPEs"][kFixCpe]["AUTH"]["Reset Count"] = 2;
  fdb_->on_onu_cfg(doc);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], replay());
  EXPECT_EQ(state(), "Start");
  EXPECT_EQ(fields()["eapol_reset_count"], 2);
  EXPECT_TRUE(log_.has(Lvl::Info, "CPE: 00:aa:bb:cc:dd:ee AUTH Reset"));
  // The same count again resets nothing.
  fdb_->on_onu_cfg(doc);
  EXPECT_EQ(sent().size(), 1u);
  // A reset that cannot send keeps the old count.
  {
    std::lock_guard lk(sent_mu_);
    send_error_ = ENETDOWN;
  }
  doc["CPEs"][kFixCpe]["AUTH"]["Reset Count"] = 3;
  fdb_->on_onu_cfg(doc);
  // The configured 3 still differs from the stored 2, so the failed reset is not recorded as done.
  EXPECT_EQ(fields()["eapol_reset_count"], 2);
}

// The dispatch thread's failures and the periodic task's passes change the
// same entries while the clock runs on.
TEST_F(EapolSidecarTest, FailuresOnTheDispatchThreadRaceThePeriodicTask) {
  set_failure_cfg(0, 0, 2);
  std::atomic<bool> done{false};
  // Moves the clock 1 s about every real millisecond, so quiet periods of 2 s keep ending while
  // the loop below causes new failures.
  std::thread ticker([&] {
    while (!done.load()) {
      clock_.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<rf::Mac6> cpes;
  for (uint8_t i = 0; i < 16; ++i) cpes.push_back({0x00, 0xaa, 0xbb, 0xcc, 0x01, i});
  for (int round = 0; round < 20; ++round) {
    for (const auto& m : cpes) {
      // The results are ignored because timing decides whether a frame is dropped in Quiet or
      // passes. Either way a CPE is in Quiet or already in "Unknown" after its failure frame,
      // which makes the final check independent of the interleaving.
      sidecar_->process_client_message(client_frame(eapol_hdr(1), 100, m));
      sidecar_->process_server_message(server_frame(eapol_hdr(0, eap(4, 1)), m));
    }
  }
  done = true;
  // The ticker has to be gone before the last pass is counted, or its own advances could cause
  // passes in between.
  ticker.join();
  // The clock is far past every quiet period: one more pass ends them all.
  ASSERT_TRUE(clock_.await_waiters(2));
  const uint64_t before = sidecar_->periodic_task().passes();
  clock_.advance(10s);
  ASSERT_TRUE(common::eventually([&] { return sidecar_->periodic_task().passes() > before; }));
  for (const auto& m : cpes) {
    auto e = fdb_->find_entry(rf::mac_str(m));
    ASSERT_TRUE(e);
    const json f = fdb_->fields(*e);
    EXPECT_EQ(f["eapol_state"], "Unknown");
    EXPECT_FALSE(sidecar_->periodic_task().listed(rf::mac_str(m)));
  }
}

}  // namespace
}  // namespace eapol_sidecar_test
}  // namespace zendrik
