/*
 * Checks the per-CPE state documents that FDB writes, when its writer writes them, and how a new
 * table is restored from them. The fixture holds a hand-driven clock and a fake store; a test
 * builds its FDB over both, fills an entry, asks for a write or starts a watch, then runs passes
 * and looks at what reached the store. Passes run in one of two ways: on the writer thread after
 * start(), stepped with next_pass(), or directly on the test's thread with write_pass(). The last
 * tests need no more than the Base64 helpers and the final-state functions.
 */
#include "zendrik/umtio/cpe_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zendrik/parser/layers.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/fdb_fake_store.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kStateOlt = "00:11:22:33:44:55";
constexpr const char* kStateCpe = "aa:bb:cc:00:00:01";

// The channel 1025 has to equal the one the fixture registers its ONU under, or the frame finds no
// ONU. The channel info 7 comes back as "UMT RX Channel Info" in the documents.
Umt state_umt() {
  Umt u;
  u.channel_id = 1025;
  u.channel_info = 7;
  return u;
}

// Real-time bound for the writer to finish pass n.
bool await_pass(const FDB& fdb, uint64_t n) {
  // The steady clock is used because the test clock stands still while the writer works; the bound
  // turns a stuck writer into a failed test instead of a hang.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (fdb.passes() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class CpeStateTest : public ::testing::Test {
 protected:
  CpeStateTest() { store.add_onu(kStateOlt, 1025, fake_onu("ABCD00000001", "OLT-Service 2")); }

  // Creates the entry through a DHCPv4 frame, so the DHCP section has a create time, channel and
  // client MAC, while the 802.1X and PPPoE fields stay empty. DocumentsKeyByKey relies on that
  // difference.
  std::shared_ptr<FdbEntry> cpe(FDB& fdb) {
    auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kStateOlt, kStateCpe, state_umt());
    EXPECT_TRUE(e);
    return e;
  }
  // Runs the writer's next pass on the test clock.
  void next_pass(FDB& fdb) {
    // The count is read before the clock moves. Read afterwards, it could already include the new
    // pass, and the wait for n + 1 would be for a pass that nothing triggers.
    uint64_t n = fdb.passes();
    // The writer must already be waiting on the clock, otherwise the advance could come before its
    // wait begins and wake nobody. A failed ASSERT here leaves just this helper; the calling test
    // runs on.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(FDB::kStateWriteTime);
    ASSERT_TRUE(await_pass(fdb, n + 1));
  }

  // The clock and the store belong to the fixture, so they outlive the FDB objects that the tests
  // create as locals.
  common::ManualClock clock;
  FakeFdbStore store;
};

TEST_F(CpeStateTest, UnansweredDiscoverIsWrittenAtThirtySecondsNotEarlier) {
  FDB fdb("cntl", store, FdbFlags{true, true, true, false}, clock);
  auto e = cpe(fdb);
  fdb.lock_and_update_fdb_field(*e, "dhcp_state", "Discover");
  fdb.monitor_cpe_dhcpv4(kStateCpe);
  fdb.start();
  // Runs 29 passes, which must write nothing although the Discover has been watched from the
  // start; the 30th pass below makes the forced write.
  for (int i = 1; i < 30; ++i) next_pass(fdb);
  EXPECT_EQ(store.write_count(), 0u);
  next_pass(fdb);
  auto w = store.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].onu_id, "ABCD00000001");
  EXPECT_EQ(w[0].cpe_mac, kStateCpe);
  // One write carries two documents: the CPE's own, and the ONU's, which holds the same section
  // under "CPEs" and the CPE's MAC.
  EXPECT_EQ(w[0].cpe_state["DHCP"]["State"], "Discover");
  EXPECT_EQ(w[0].onu_cpe_state["CPEs"][kStateCpe]["DHCP"]["State"], "Discover");
  // The forced write ends the watch.
  next_pass(fdb);
  EXPECT_EQ(store.write_count(), 1u);
  fdb.stop();
}

TEST_F(CpeStateTest, FinalStateEndsTheWatchWithoutAWrite) {
  FDB fdb("cntl", store, FdbFlags{true, true, true, true}, clock);
  auto e = cpe(fdb);
  // ACK and SUCCESS are final states and PADI is not, so of the three watches started below only
  // the PPPoE one is still open when its time runs out.
  fdb.lock_and_update_fdb_fields(*e, {{"dhcp_state", "ACK"}, {"eapol_state", "SUCCESS"}, {"pppoe_state", "PADI"}});
  fdb.monitor_cpe_dhcpv4(kStateCpe);
  fdb.monitor_cpe_auth(kStateCpe);
  fdb.monitor_cpe_pppoe(kStateCpe);
  // The time must pass after the watches start, as it is their age that counts; 31 seconds is just
  // beyond the limit. No thread was started, so write_pass() does its work before it returns.
  clock.advance(31s);
  fdb.write_pass();
  // Only PPPoE's open exchange is written.
  ASSERT_EQ(store.write_count(), 1u);
  fdb.write_pass();
  EXPECT_EQ(store.write_count(), 1u);
}

// The rows fix how letter case is treated: EAPOL and DHCPv6 states match in either case, PPPoE and
// DHCPv4 states exactly. The DHCPv4 texts are those Dhcpv4Sidecar stores, so a changed spelling
// there would leave the watch open after a finished exchange.
TEST(CpeStateFinal, FinalStatesPerProtocol) {
  struct Case {
    bool (*fn)(std::string_view);
    const char* state;
    bool final;
  } cases[] = {
      {is_final_eapol_state, "success", true},  {is_final_eapol_state, "FAILURE", true},
      {is_final_eapol_state, "Start", false},   {is_final_pppoe_state, "PADS", true},
      {is_final_pppoe_state, "PADT", true},     {is_final_pppoe_state, "pads", false},
      {is_final_pppoe_state, "PADR", false},    {is_final_dhcpv4_state, "ACK", true},
      {is_final_dhcpv4_state, "NAK", true},     {is_final_dhcpv4_state, "Release", true},
      {is_final_dhcpv4_state, "Decline", true}, {is_final_dhcpv4_state, "ack", false},
      {is_final_dhcpv4_state, "Discover", false}, {is_final_dhcpv6_state, "Bound", true},
      {is_final_dhcpv6_state, "RELEASED", true}, {is_final_dhcpv6_state, "declined", true},
      {is_final_dhcpv6_state, "Solicit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.state), c.final) << c.state;
}

TEST_F(CpeStateTest, TwoRequestsBeforeAPassGiveOneWrite) {
  FDB fdb("cntl", store, FdbFlags{false, true, false, false}, clock);
  cpe(fdb);
  fdb.mark_fdb_entry_mongo_write(kStateCpe);
  // The same MAC in upper case must not lead to a second write.
  fdb.mark_fdb_entry_mongo_write("AA:BB:CC:00:00:01");
  fdb.start();
  next_pass(fdb);
  EXPECT_EQ(store.write_count(), 1u);
  // A further pass shows that the successful write used up the request.
  next_pass(fdb);
  EXPECT_EQ(store.write_count(), 1u);
  fdb.stop();
}

// A relay asks for a write while the writer is in the middle of that CPE's write.
TEST_F(CpeStateTest, RequestDuringAWriteGivesASecondWriteNextPass) {
  FDB fdb("cntl", store, FdbFlags{false, true, false, false}, clock);
  cpe(fdb);
  std::mutex m;
  std::condition_variable cv;
  bool in_write = false, marked = false;
  // Runs inside the store's write. The first call reports that the write has begun and waits until
  // the relay thread has made its request; later calls return at once because marked stays true.
  // Waiting releases the mutex, which the relay thread needs. The ten-second limits keep a failure
  // from blocking the test forever.
  store.during_write = [&] {
    std::unique_lock lk(m);
    if (marked) return;
    in_write = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return marked; });
  };
  std::thread relay([&] {
    std::unique_lock lk(m);
    cv.wait_for(lk, 10s, [&] { return in_write; });
    fdb.mark_fdb_entry_mongo_write(kStateCpe);
    marked = true;
    cv.notify_all();
  });
  fdb.mark_fdb_entry_mongo_write(kStateCpe);
  fdb.start();
  next_pass(fdb);
  relay.join();
  // The request made during the write must not be merged into it, since that document may already
  // lack the newest state. It has to survive until the next pass, which brings the count to 2, and
  // the third pass then finds nothing to do.
  EXPECT_EQ(store.write_count(), 1u);
  next_pass(fdb);
  EXPECT_EQ(store.write_count(), 2u);
  next_pass(fdb);
  EXPECT_EQ(store.write_count(), 2u);
  // The stop matters here: fdb is declared before the mutex and flags that the hook captures, so
  // it is destroyed after them.
  fdb.stop();
}

TEST_F(CpeStateTest, FailedWriteStaysRequestedAndVanishedEntryDropsIt) {
  FDB fdb("cntl", store, FdbFlags{false, true, false, false}, clock);
  cpe(fdb);
  store.fail_writes = true;
  fdb.mark_fdb_entry_mongo_write(kStateCpe);
  fdb.write_pass();
  fdb.write_pass();
  // The fake store counts attempts, failed ones included: two failing passes give 2, the
  // successful retry makes 3, and the fourth pass adds none because the request is then done.
  EXPECT_EQ(store.write_count(), 2u);
  store.fail_writes = false;
  fdb.write_pass();
  fdb.write_pass();
  EXPECT_EQ(store.write_count(), 3u);

  fdb.mark_fdb_entry_mongo_write(kStateCpe);
  fdb.del_entry(kStateCpe);
  // This pass meets the request while its entry is gone. The entry created afterwards under the
  // same MAC must not inherit the old request, so the count stays at 3.
  fdb.write_pass();
  fdb.create_entry(kStateCpe);
  fdb.write_pass();
  EXPECT_EQ(store.write_count(), 3u);
}

TEST_F(CpeStateTest, DocumentsKeyByKey) {
  FDB fdb("cntl", store, FdbFlags{false, true, true, false}, clock);
  auto e = cpe(fdb);
  // The values differ in kind on purpose: text, numbers, a zero and a tag list. A tag is a pair of
  // TPID and tag value, so [33024, 100] is 0x8100 with VLAN 100 and priority 0.
  fdb.lock_and_update_fdb_fields(*e, {{"dhcp_state", "ACK"},
                                      {"dhcp_ip_addr", "10.0.0.9"},
                                      {"dhcp_lease_time", 3600},
                                      {"dhcpv6_elapsed_time", 12},
                                      {"dhcpv6_option_code", 0},
                                      {"dhcp_pon_tag_list", json::array({json::array({33024, 100})})}});
  json c = fdb.fdb_entry_to_cpe_state_doc(*e);
  std::vector<std::string> top;
  for (auto& [k, v] : c.items()) top.push_back(k);
  // The JSON type keeps insertion order, so this comparison checks the order of the sections as
  // well as their names.
  EXPECT_EQ(top, (std::vector<std::string>{"CNTL", "OLT", "ONU", "RADIUS", "802-1X", "DHCP", "DHCPV6", "PPPoE", "_id", "Time"}));
  EXPECT_EQ(c["_id"], kStateCpe);
  // The clock has not moved since the entry was made, so the document time equals the DHCP create
  // time checked further down.
  EXPECT_EQ(c["Time"], "2023-11-14 22:13:20.000000");
  EXPECT_EQ(c["ONU"], json({{"ID", "ABCD00000001"}}));
  EXPECT_EQ(c["OLT"], json({{"MAC Address", kStateOlt}, {"Header Length", 6}, {"Version", 1},
                            {"UMT RX Channel Info", 7}, {"UMT TX Channel Info", 65535}}));
  EXPECT_EQ(c["CNTL"], json({{"Version", "3.1"}, {"MAC Address", "e8:b4:70:00:00:01"}}));
  // Auth off: RADIUS falls back, the 802-1X section comes from empty fields.
  EXPECT_EQ(c["RADIUS"], json({{"User Name Override", ""}, {"NAS Identifier", ""}, {"Default NAS Identifier", true},
                               {"NAS Port ID", ""}}));
  std::vector<std::string> auth_keys;
  for (auto& [k, v] : c["802-1X"].items()) auth_keys.push_back(k);
  EXPECT_EQ(auth_keys, (std::vector<std::string>{"State", "EAPOL Start", "Stored PON Tag List", "Stored NNI Tag List",
                                                 "PON Network Config", "NNI Network Config", "Create Time",
                                                 "Last Success Time", "Last Failure Time", "Held Period Start Time",
                                                 "Quiet Period Start Time", "Failure Count", "OLT Service ID",
                                                 "UNICAST ID", "Reset Count", "Client MAC"}));
  // Empty fields have a different form by kind: a state becomes "Unknown", text becomes "", a
  // number 0, a list [], and the EAPOL start frame null.
  EXPECT_EQ(c["802-1X"]["State"], "Unknown");
  EXPECT_TRUE(c["802-1X"]["EAPOL Start"].is_null());
  EXPECT_EQ(c["802-1X"]["Client MAC"], "");
  EXPECT_EQ(c["PPPoE"]["State"], "Unknown");
  EXPECT_EQ(c["PPPoE"]["Client MAC"], "");
  EXPECT_EQ(c["PPPoE"]["Session ID"], 0);
  EXPECT_EQ(c["DHCP"]["Client MAC"], kStateCpe);
  EXPECT_EQ(c["DHCP"]["Client IP Addr"], "10.0.0.9");
  EXPECT_EQ(c["DHCP"]["Lease Time"], 3600);
  EXPECT_EQ(c["DHCP"]["Remove Time"], "");
  EXPECT_EQ(c["DHCP"]["UNICAST ID"], 1025);
  EXPECT_EQ(c["DHCP"]["Stored PON Tag List"], json::array({json::array({33024, 100})}));
  EXPECT_EQ(c["DHCP"]["Stored NNI Tag List"], json::array());
  EXPECT_EQ(c["DHCP"]["Create Time"], "2023-11-14 22:13:20.000000");
  // The elapsed time is set as the number 12 but written as text, unlike the DHCPv4 lease time,
  // which stays a number.
  EXPECT_EQ(c["DHCPV6"]["Elapsed Time"], "12");
  EXPECT_EQ(c["DHCPV6"]["Server Status Code"], "");
  EXPECT_EQ(c["DHCPV6"]["UNICAST ID"], 0);
  EXPECT_EQ(c["DHCPV6"]["Enterprise Number"], 3561);

  json o = fdb.fdb_entry_to_onu_cpe_state_doc(*e);
  std::vector<std::string> otop;
  for (auto& [k, v] : o.items()) otop.push_back(k);
  EXPECT_EQ(otop, (std::vector<std::string>{"CNTL", "OLT", "CPEs", "CPE", "_id", "Time"}));
  EXPECT_EQ(o["CPE"]["Delete Count"], 3);
  EXPECT_EQ(o["_id"], "ABCD00000001");
  const json& sub = o["CPEs"][kStateCpe];
  EXPECT_EQ(sub["RADIUS"], c["RADIUS"]);
  // The sub-document is already keyed by the CPE's MAC, so its DHCP section leaves the client MAC
  // out.
  EXPECT_FALSE(sub["DHCP"].contains("Client MAC"));
  EXPECT_EQ(sub["DHCP"]["State"], "ACK");
}

TEST_F(CpeStateTest, AuthOnWritesRadiusFieldsAndEapolStartAsBase64) {
  FDB fdb("cntl", store, FdbFlags{true, false, false, false}, clock);
  // An EAPOL frame is used instead of cpe(), because the 802.1X client MAC is filled in for an
  // entry that spoke that protocol.
  auto e = fdb.update_from_pon_frame(FdbProtocol::eapol, kStateOlt, kStateCpe, state_umt());
  ASSERT_TRUE(e);
  fdb.lock_and_update_fdb_field(*e, "eapol_start", json::binary({0x01, 0x01, 0x00, 0x00}));
  json c = fdb.fdb_entry_to_cpe_state_doc(*e);
  // Four bytes give eight characters: 01 01 00 becomes "AQEA", and the single 00 left over becomes
  // "AA==".
  EXPECT_EQ(c["802-1X"]["EAPOL Start"], "AQEAAA==");
  EXPECT_EQ(c["802-1X"]["Client MAC"], kStateCpe);
  EXPECT_EQ(c["802-1X"]["Reset Count"], 4);
  EXPECT_EQ(c["RADIUS"]["NAS Identifier"], "nas-1");
  EXPECT_EQ(c["RADIUS"]["Default NAS Identifier"], false);
  json o = fdb.fdb_entry_to_onu_cpe_state_doc(*e);
  EXPECT_EQ(o["CPEs"][kStateCpe]["RADIUS"]["NAS Identifier"], "nas-1");
}

// A relay restart: the new table, restored from what the old one wrote, has
// the same entries.
TEST_F(CpeStateTest, RestoredTableEqualsTheWrittenOne) {
  // Both tables get the same flags, so a difference in the result comes from writing and
  // restoring, not from configuration.
  const FdbFlags flags{true, true, true, true};
  FDB old_fdb("cntl", store, flags, clock);
  auto e = cpe(old_fdb);
  old_fdb.lock_and_update_fdb_fields(
      *e, {{"eapol_state", "success"},
           {"eapol_start", json::binary({0x01, 0x01, 0x00, 0x00, 0xff})},
           {"eapol_pon_tag_list", json::array({json::array({33024, 100})})},
           {"failure_count", 2},
           {"held_period_start_time", "2023-11-14 22:00:00.000001"},
           {"dhcp_state", "ACK"},
           {"dhcp_ip_addr", "10.0.0.9"},
           {"dhcp_lease_time", 3600},
           {"dhcp_expire_time", "2023-11-15 22:13:20.000000"},
           {"dhcp_pon_tag_list", json::array({json::array({33024, 100}), json::array({33024, 7})})},
           {"dhcp_nni_tag_list", json::array({json::array({34984, 200})})},
           {"dhcpv6_state", "bound"},
           {"dhcpv6_ipv6_addr", "2001:db8::9"},
           {"dhcpv6_option_code", 3},
           {"dhcpv6_option_message", "no binding"},
           {"pppoe_state", "PADS"},
           {"pppoe_session_id", 17},
           {"pppoe_last_time", "2023-11-14 22:13:21.000000"}});
  old_fdb.mark_fdb_entry_mongo_write(kStateCpe);
  old_fdb.write_pass();
  ASSERT_EQ(store.write_count(), 1u);

  FDB new_fdb("cntl", store, flags, clock);
  ASSERT_TRUE(new_fdb.populate_fdb());
  auto r = new_fdb.find_entry(kStateCpe);
  ASSERT_TRUE(r);
  json before = old_fdb.fields(*e);
  json after = new_fdb.fields(*r);
  // Not kept across a restart.
  for (const char* k : {"dhcpv6_client_msg_client_id", "dhcpv6_client_msg_server_id", "dhcpv6_server_msg_client_id",
                        "dhcpv6_server_msg_server_id"})
    before[k] = nullptr;
  // What was set comes back as it was; an empty field comes back empty or as
  // the value the document writes for empty.
  for (const auto& [k, v] : before.items()) {
    // The document cannot tell an unset field from an empty one, so a null may return as "", 0 or
    // an empty list. A field that had a value must match exactly.
    if (v.is_null()) {
      const json& a = after[k];
      EXPECT_TRUE(a.is_null() || a == json("") || a == json(0) || a == json::array()) << k << " " << a;
    } else {
      EXPECT_EQ(after[k], v) << k;
    }
  }
  EXPECT_EQ(after["dhcp_ec_chan_id"], 1025);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(new_fdb.delete_count("ABCD00000001"), 3);
}

TEST_F(CpeStateTest, RestoreTakesTheLaterTimeAndSurvivesBadBase64) {
  // Builds an ONU document with a single CPE. The 802.1X section is called "AUTH" here, not
  // "802-1X" as in the CPE document.
  auto onu_doc = [](const char* onu, const char* time, const char* state, json start) {
    return json{{"_id", onu},
                {"OLT", {{"MAC Address", kStateOlt}}},
                {"CPEs", {{kStateCpe, {{"AUTH", {{"State", state}, {"EAPOL Start", start}}}}}}},
                {"CPE", {{"Delete Count", 5}}},
                {"Time", time}};
  };
  FDB fdb("cntl", store, FdbFlags{true, false, false, false}, clock);
  // ONU-B is newer by one microsecond but comes first, so the later time has to win and not the
  // last document read. ONU-C has neither a time nor a delete count.
  fdb.populate_fdb({onu_doc("ONU-B", "2023-11-14 22:00:00.000002", "success", "AQE="),
                    onu_doc("ONU-A", "2023-11-14 22:00:00.000001", "failure", "AQE="),
                    json{{"_id", "ONU-C"}, {"CPEs", {{"AA:BB:CC:00:00:09", {{"AUTH", {{"State", "x"}}}}}}}}});
  auto e = fdb.find_entry(kStateCpe);
  ASSERT_TRUE(e);
  EXPECT_EQ(fdb.fields(*e)["onu_id"], "ONU-B");
  EXPECT_EQ(fdb.fields(*e)["eapol_state"], "success");
  EXPECT_EQ(fdb.fields(*e)["eapol_start"], json::binary({1, 1}));
  EXPECT_EQ(fdb.size(), 1u);  // an upper-case key restores nothing
  // The delete count belongs to the ONU, so ONU-A's is kept although its copy of the CPE lost to
  // ONU-B's.
  EXPECT_EQ(fdb.delete_count("ONU-A"), 5);
  EXPECT_EQ(fdb.delete_count("ONU-C"), 0);

  // Restoring again into the filled table updates the entry e refers to. Text that is not Base64
  // empties that one field and leaves the rest of the newer document in force.
  fdb.populate_fdb({onu_doc("ONU-D", "2023-11-14 22:00:00.000003", "success", "not base64!")});
  EXPECT_TRUE(fdb.fields(*e)["eapol_start"].is_null());
  EXPECT_EQ(fdb.fields(*e)["onu_id"], "ONU-D");
}

TEST(CpeStateBase64, RoundTripAndRefusals) {
  // The lengths 0, 1, 2, 3 and 7 cover the endings without padding, with two padding characters
  // and with one.
  for (std::vector<uint8_t> v : {std::vector<uint8_t>{}, {0}, {0xff, 0xfe}, {1, 2, 3}, {1, 2, 3, 4, 5, 6, 7}}) {
    auto d = base64_decode(base64_encode(v));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, v);
  }
  EXPECT_EQ(base64_encode({'M', 'a', 'n'}), "TWFu");
  // In turn: two lengths that are no multiple of four, data after padding, three padding
  // characters (six bits, less than a byte), characters outside the alphabet, and padding in the
  // middle.
  for (const char* bad : {"A", "AQE", "AQ=A", "A===", "!!!!", "AQ==AQ=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace zendrik
