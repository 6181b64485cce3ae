/*
 * Pins down the rules of the forwarding table against the in-memory store: when a frame creates an
 * entry or refreshes its configuration, what ONU and controller documents change, and how deletes,
 * the hook and threads work together. The usual path is a frame that creates the entry through a
 * store look-up, then a changed field or document, then a comparison of the entry's fields and the
 * calls the store recorded. The look-up count tells whether a frame led to a refresh.
 */
#include "zendrik/umtio/fdb.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <atomic>

#include "zendrik/parser/layers.h"
#include "testing/support/common/wait_testing.h"
#include "zendrik/umtio/fdb_fake_store.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kOltX = "00:11:22:33:44:55";
constexpr const char* kCpeA = "aa:bb:cc:00:00:01";

// The channel, together with the OLT, picks the ONU in the store; the channel info of 7 comes back
// as ec_rx_chan_info.
Umt umt_on(uint16_t channel) {
  Umt u;
  u.length = 6;
  u.version = 1;
  u.channel_id = channel;
  u.channel_info = 7;
  return u;
}

FdbFlags all_on() { return FdbFlags{true, true, true, true}; }

// Serves one ONU, on kOltX and channel 1025; other pairs are unknown until a test adds them. The
// clock and the store belong to the fixture, so they outlive the FDB that a test body builds on
// them.
class FdbTest : public ::testing::Test {
 protected:
  FdbTest() { store.add_onu(kOltX, 1025, fake_onu("ABCD00000001", "OLT-Service 2")); }
  common::ManualClock clock;
  FakeFdbStore store;
};

TEST_F(FdbTest, NewCpeOnKnownChannelGetsOnuAndServiceConfigForEveryProtocol) {
  FDB fdb("cntl", store, all_on(), clock);
  // The CPE's MAC is given in upper case on purpose of the check below: the entry holds it in
  // lower case.
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, "00:11:22:33:44:55", "AA:BB:CC:00:00:01", umt_on(1025));
  ASSERT_TRUE(e);
  json f = fdb.fields(*e);
  EXPECT_EQ(f["onu_id"], "ABCD00000001");
  EXPECT_EQ(f["client_mac_addr"], kCpeA);
  EXPECT_EQ(f["cntl_version"], "3.1");
  EXPECT_EQ(f["ec_tx_chan_info"], 0xFFFF);
  EXPECT_EQ(f["ec_rx_chan_info"], 7);
  EXPECT_EQ(f["dhcp_ec_chan_id"], 1025);
  EXPECT_TRUE(f["eapol_ec_chan_id"].is_null());  // only the frame's protocol takes the channel
  EXPECT_FALSE(f["dhcp_create_time"].is_null());
  EXPECT_TRUE(f["pppoe_create_time"].is_null());
  for (const char* p : {"eapol", "dhcp", "dhcpv6", "pppoe"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(f[std::string(p) + "_service_name"], "OLT-Service 2");
    EXPECT_EQ(f[std::string(p) + "_pon_tag_config"], json::array({"s0.c100.c0"}));
    EXPECT_EQ(f[std::string(p) + "_nni_tag_config"], json::array({"s200.c100.c0"}));
    // The counts come from fake_onu: eapol, the name starting with 'e', takes the AUTH count of 4,
    // both DHCP versions share the DHCP count of 2, and PPPoE has none and gets 0.
    EXPECT_EQ(f[std::string(p) + "_reset_count"], p == std::string("pppoe") ? 0 : (p[0] == 'e' ? 4 : 2));
  }
  EXPECT_EQ(f["dhcp_circuit_id"], "circ-v4");
  EXPECT_EQ(f["dhcp_remote_id"], "rem");
  // There is no DHCPv6 block in the configuration; its values come from "DHCP".
  EXPECT_EQ(f["dhcpv6_circuit_id"], "circ-v4");
  EXPECT_EQ(f["dhcpv6_enterprise_number"], 3561);
  EXPECT_EQ(f["pppoe_circuit_id"], "ppp-circ");
  // A setting missing from the configuration becomes an empty text, not null. RefreshRules depends
  // on this: a null would count as missing and lead to another look-up.
  EXPECT_EQ(f["pppoe_remote_id"], "");
  EXPECT_EQ(f["dhcp_cos_treatment"], "copy");  // default
  EXPECT_EQ(f["dhcp_cos_value"], 5);
  EXPECT_EQ(f["nas_identifier"], "nas-1");
  EXPECT_EQ(f["default_nas_identifier"], false);
  EXPECT_EQ(f["user_name_override"], "");
  EXPECT_EQ(f["failure_count"], 0);
  // The first look-up also remembers the ONU's delete count, which later ONU-CFG documents are
  // compared with.
  EXPECT_EQ(fdb.delete_count("ABCD00000001"), 3);
  // A single look-up has filled all four protocols.
  EXPECT_EQ(store.lookups(), 1);
}

TEST_F(FdbTest, UnknownChannelLeavesNoEntryAndIsLookedUpAgain) {
  FDB fdb("cntl", store, all_on(), clock);
  EXPECT_FALSE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(999)));
  EXPECT_FALSE(fdb.find_entry(kCpeA));
  EXPECT_EQ(fdb.size(), 0u);
  // A failed look-up is not remembered. The same frame asks the store again, so an ONU that is
  // configured later can still be found.
  EXPECT_FALSE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(999)));
  EXPECT_EQ(store.lookups(), 2);
}

TEST_F(FdbTest, KnownEntryKeptWhenItsNewChannelIsUnknown) {
  FDB fdb("cntl", store, all_on(), clock);
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
  // The empty result concerns this frame alone; the entry made by the first frame stays in the
  // table.
  EXPECT_FALSE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(999)));
  EXPECT_TRUE(fdb.find_entry(kCpeA));
}

// Which frames refresh the configuration, and for which protocols.
TEST_F(FdbTest, RefreshRules) {
  // The same channel on another OLT leads to another ONU, while channel 1026 on kOltX leads to the
  // same one. This lets the test change the OLT and the channel separately.
  store.add_onu("00:11:22:33:44:66", 1025, fake_onu("ABCD00000002", "OLT-Service 2"));
  store.add_onu(kOltX, 1026, fake_onu("ABCD00000001", "OLT-Service 2"));
  FDB fdb("cntl", store, all_on(), clock);
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025));
  ASSERT_TRUE(e);
  EXPECT_EQ(store.lookups(), 1);

  // Same OLT and channel, everything needed set: no look-up. An empty text
  // is a value; an empty list is not.
  fdb.lock_and_update_fdb_field(*e, "dhcp_remote_id", "");
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
  EXPECT_EQ(store.lookups(), 1);

  // A missing needed value refreshes that protocol alone.
  fdb.lock_and_update_fdb_fields(*e, {{"pppoe_pon_tag_config", json::array()}, {"dhcp_nni_tag_config", json::array()},
                                      {"dhcp_service_name", nullptr}});
  // Two of the emptied fields belong to DHCPv4, the protocol of this frame, so it asks the store
  // again.
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
  EXPECT_EQ(store.lookups(), 2);
  json f = fdb.fields(*e);
  EXPECT_EQ(f["dhcp_service_name"], "OLT-Service 2");
  EXPECT_EQ(f["dhcp_nni_tag_config"], json::array({"s200.c100.c0"}));
  // Still empty, as the frame was not a PPPoE one. The OLT change at the end fills this gap.
  EXPECT_EQ(f["pppoe_pon_tag_config"], json::array());

  // DHCPv6 also needs remote and circuit id.
  fdb.lock_and_update_fdb_field(*e, "dhcpv6_circuit_id", nullptr);
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv6, kOltX, kCpeA, umt_on(1025)));
  EXPECT_EQ(store.lookups(), 3);
  // ... but the same gap does not refresh DHCPv4.
  fdb.lock_and_update_fdb_field(*e, "dhcpv6_circuit_id", nullptr);
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
  EXPECT_EQ(store.lookups(), 3);

  // A channel change refreshes the protocol alone, without touching reset counts.
  fdb.lock_and_update_fdb_field(*e, "dhcp_reset_count", 9);
  // The configuration says 2, so the 9 set above works as a marker: if it survives, the refresh
  // has not taken the count again.
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1026)));
  EXPECT_EQ(store.lookups(), 4);
  EXPECT_EQ(store.last_lookup(), std::make_pair(std::string(kOltX), 1026));
  EXPECT_EQ(fdb.fields(*e)["dhcp_reset_count"], 9);

  // An OLT change refreshes all protocols (pppoe's emptied list comes back).
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, "00:11:22:33:44:66", kCpeA, umt_on(1025)));
  // The fifth look-up, though the channel is back at 1025, where the first frame was: the OLT is
  // part of the comparison.
  EXPECT_EQ(store.lookups(), 5);
  f = fdb.fields(*e);
  EXPECT_EQ(f["onu_id"], "ABCD00000002");
  EXPECT_EQ(f["pppoe_pon_tag_config"], json::array({"s0.c100.c0"}));
  // Even a refresh of all protocols for a new ONU leaves the reset count alone.
  EXPECT_EQ(f["dhcp_reset_count"], 9);
}

TEST_F(FdbTest, EntryHasOnlyTheFieldsOfEnabledProtocols) {
  // DHCPv4 alone is on. The fields of the other protocols must be absent, not null, hence the
  // checks with contains.
  FDB fdb("cntl", store, FdbFlags{false, true, false, false}, clock);
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025));
  ASSERT_TRUE(e);
  json f = fdb.fields(*e);
  EXPECT_TRUE(f.contains("dhcp_state"));
  EXPECT_FALSE(f.contains("eapol_state"));
  EXPECT_FALSE(f.contains("failure_count"));
  EXPECT_FALSE(f.contains("pppoe_service_name"));
  EXPECT_FALSE(f.contains("dhcpv6_state"));
}

TEST_F(FdbTest, CreateFindDelete) {
  FDB fdb("cntl", store, all_on(), clock);
  auto a = fdb.create_entry("AA:BB:CC:00:00:01");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mac, kCpeA);
  // Creating an entry that exists returns the same object, so pointers held elsewhere stay tied to
  // the table.
  EXPECT_EQ(fdb.create_entry(kCpeA), a);
  EXPECT_EQ(fdb.find_entry("aA:bb:CC:00:00:01"), a);
  // Not a MAC: it would end up in a document's field path.
  for (const char* bad : {"", "aa:bb:cc:00:00", "aa.bb.cc.00.00.01", "aa:bb:cc:00:00:0$", "aa:bb:cc:00:00:01x"})
    EXPECT_FALSE(fdb.create_entry(bad)) << bad;
  // An empty or unknown MAC is ignored; the one entry is still there.
  fdb.del_entry("");
  fdb.del_entry("aa:bb:cc:00:00:02");
  EXPECT_EQ(fdb.size(), 1u);
  fdb.del_entry("AA:BB:CC:00:00:01");
  EXPECT_FALSE(fdb.find_entry(kCpeA));
}

// The relays update fields while the writer builds documents from them.
TEST_F(FdbTest, FieldUpdatesRaceFreeWithDocumentBuilds) {
  FDB fdb("cntl", store, all_on(), clock);
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025));
  ASSERT_TRUE(e);
  // Written here and read by the writer thread, hence atomic.
  std::atomic<bool> go{true};
  std::thread writer([&] {
    int i = 0;
    // Changes the entry in both ways open to a relay, by a direct field update and by a frame,
    // until the main thread has built its documents.
    while (go) {
      fdb.lock_and_update_fdb_fields(*e, {{"dhcp_state", "REQUEST" + std::to_string(i)}, {"dhcp_ip_addr", "10.0.0.1"}});
      fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025));
      ++i;
    }
  });
  for (int i = 0; i < 300; ++i) {
    json d = fdb.fdb_entry_to_cpe_state_doc(*e);
    // The writer does not set the client MAC, so this holds however the threads interleave. A data
    // race itself is for a thread sanitizer to report.
    ASSERT_EQ(d["DHCP"]["Client MAC"], kCpeA);
  }
  go = false;
  writer.join();
}

// The reset each "CPEs".MAC.K."Reset Count" runs, against the entry's count
// (AUTH 4, DHCP 2, PPPoE 0 from the first look-up).
TEST_F(FdbTest, OnuCfgResetRules) {
  // One changed CPE block and the resets expected from it. The one DHCP count stands for both
  // versions, so v4 and v6 go together.
  struct Case {
    const char* name;
    json cpe;
    bool v4, v6, pppoe;
  } cases[] = {
      {"dhcp raised", {{"DHCP", {{"Reset Count", 3}}}}, true, true, false},
      {"dhcp equal", {{"DHCP", {{"Reset Count", 2}}}}, false, false, false},
      {"dhcp lower", {{"DHCP", {{"Reset Count", 1}}}}, false, false, false},
      {"pppoe zero", {{"PPPoE", {{"Reset Count", 0}}}}, false, false, false},
      {"pppoe raised", {{"PPPoE", {{"Reset Count", 1}}}}, false, false, true},
      {"auth raised, hook sends nothing", {{"AUTH", {{"Reset Count", 9}}}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store and a table per case, so that the write count starts at zero and no reset carries
    // over.
    FakeFdbStore st;
    st.add_onu(kOltX, 1025, fake_onu("ABCD00000001", "OLT-Service 2"));
    FDB fdb("cntl", st, all_on(), clock);
    auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025));
    ASSERT_TRUE(e);
    // Fills in values that a reset must clear next to values that it must keep. Texts such as "x1"
    // are markers and not times, so a rewritten value would show.
    fdb.lock_and_update_fdb_fields(*e, {{"dhcp_state", "ACK"},
                                        {"dhcp_ip_addr", "10.0.0.2"},
                                        {"dhcp_expire_time", "x1"},
                                        {"dhcp_last_success_time", "x2"},
                                        {"dhcpv6_state", "bound"},
                                        {"dhcpv6_option_code", 2},
                                        {"dhcpv6_client_msg_client_id", "c1"},
                                        {"dhcpv6_t1_time", 10},
                                        {"pppoe_state", "PADS"},
                                        {"pppoe_session_id", 7},
                                        {"pppoe_last_time", "x3"},
                                        {"eapol_state", "success"}});
    json doc = fake_onu("ABCD00000001", "OLT-Service 2").onu_cfg;
    // Replaces the CPE's whole block: the counts that a case does not name are missing from the
    // document, and a missing count resets nothing.
    doc["CPEs"][kCpeA] = c.cpe;
    fdb.on_onu_cfg(doc);
    json f = fdb.fields(*e);
    // Compared as a truth value, so a case fails on an unwanted reset as well as on a missing one.
    EXPECT_EQ(f["dhcp_state"] == "Reset", c.v4);
    EXPECT_EQ(f["dhcpv6_state"] == "Reset", c.v6);
    EXPECT_EQ(f["pppoe_state"] == "Reset", c.pppoe);
    EXPECT_EQ(f["eapol_state"], "success");
    // A DHCP reset empties the address, the service and the tags but keeps the times of the lease.
    // The new count is remembered, so the same document would not reset again.
    if (c.v4) {
      EXPECT_TRUE(f["dhcp_ip_addr"].is_null());
      EXPECT_TRUE(f["dhcp_service_name"].is_null());
      EXPECT_TRUE(f["dhcp_pon_tag_config"].is_null());
      EXPECT_EQ(f["dhcp_expire_time"], "x1");
      EXPECT_EQ(f["dhcp_last_success_time"], "x2");
      EXPECT_EQ(f["dhcp_reset_count"], 3);
      // For DHCPv6 the option code and the client's ID outlast the reset, while the timer value
      // does not.
      EXPECT_EQ(f["dhcpv6_option_code"], 2);
      EXPECT_EQ(f["dhcpv6_client_msg_client_id"], "c1");
      EXPECT_TRUE(f["dhcpv6_t1_time"].is_null());
    }
    if (c.pppoe) {
      // PPPoE follows the same pattern: the session goes, the last time stays, and the count moves
      // from 0 to 1.
      EXPECT_TRUE(f["pppoe_session_id"].is_null());
      EXPECT_EQ(f["pppoe_last_time"], "x3");
      EXPECT_EQ(f["pppoe_reset_count"], 1);
    }
    // A reset asks for a state write.
    fdb.write_pass();
    // A DHCP reset touches two protocols but one entry, so it gives one write.
    EXPECT_EQ(st.write_count(), (c.v4 || c.pppoe) ? 1u : 0u);
    // The next frame refreshes what the reset emptied.
    ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
    // The reset left the service name null, which counts as a missing needed value, so the frame
    // led to a look-up. In the cases without a reset the name was there all along.
    EXPECT_EQ(fdb.fields(*e)["dhcp_service_name"], "OLT-Service 2");
  }
}

TEST_F(FdbTest, OnuCfgAppliesToTheOnusEntriesAndMatchesKeysAsWritten) {
  FDB fdb("cntl", store, all_on(), clock);
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025));
  ASSERT_TRUE(e);
  json doc = fake_onu("ABCD00000001", "OLT-Service 2").onu_cfg;
  doc["OLT-Service 2"]["DHCP"]["Circuit ID"] = "new-circ";
  // The count of 50 is far above the entry's 2, so the spelling of the key is all that stands in
  // the way of a reset.
  doc["CPEs"] = {{"AA:BB:CC:00:00:01", {{"DHCP", {{"Reset Count", 50}}}}}};
  fdb.on_onu_cfg(doc);
  // The changed setting arrives with the document itself; no frame and no reset is needed.
  EXPECT_EQ(fdb.fields(*e)["dhcp_circuit_id"], "new-circ");
  EXPECT_NE(fdb.fields(*e)["dhcp_state"], "Reset");  // upper-case key: no entry
  // The same document under another ONU's ID must leave this entry as it is.
  doc["_id"] = "OTHER";
  doc["OLT-Service 2"]["DHCP"]["Circuit ID"] = "other";
  fdb.on_onu_cfg(doc);
  EXPECT_EQ(fdb.fields(*e)["dhcp_circuit_id"], "new-circ");
}

TEST_F(FdbTest, DeleteCountRules) {
  // Gives the second CPE an ONU of its own, to show what happens when an ONU's delete list names a
  // CPE that belongs to another.
  store.add_onu(kOltX, 1026, fake_onu("ABCD00000002", "OLT-Service 2"));
  FDB fdb("cntl", store, all_on(), clock);
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, "aa:bb:cc:00:00:02", umt_on(1026)));
  json doc = fake_onu("ABCD00000001", "OLT-Service 2").onu_cfg;
  doc["CPEs"] = json::object();
  // The list holds the ONU's own CPE, another ONU's CPE and a text that is not a MAC.
  doc["CPE"] = {{"Delete Count", 3}, {"Delete Mac Addresses", {kCpeA, "aa:bb:cc:00:00:02", "x.$y"}}};
  fdb.on_onu_cfg(doc);  // equal to the remembered 3
  EXPECT_TRUE(store.deletes().empty());
  EXPECT_EQ(fdb.size(), 2u);

  // When the database refuses, the table must keep both the entry and the old count. Had it
  // remembered the 4, the next document would look equal and the delete would never be tried
  // again.
  store.fail_deletes = true;
  doc["CPE"]["Delete Count"] = 4;
  fdb.on_onu_cfg(doc);
  EXPECT_EQ(fdb.size(), 2u);
  EXPECT_EQ(fdb.delete_count("ABCD00000001"), 3);  // tried again on the next change

  store.fail_deletes = false;
  // The same document once more: 4 is still above the remembered 3, so the delete runs again.
  fdb.on_onu_cfg(doc);
  auto d = store.deletes();
  // The store records the refused call too, so the one that worked is the second.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].onu_id, "ABCD00000001");
  EXPECT_EQ(d[1].count, 4);
  // The invalid MAC never reaches the database's field paths.
  EXPECT_EQ(d[1].macs, (std::vector<std::string>{kCpeA, "aa:bb:cc:00:00:02"}));
  EXPECT_EQ(fdb.delete_count("ABCD00000001"), 4);
  // Only the entry of this ONU goes.
  EXPECT_FALSE(fdb.find_entry(kCpeA));
  // Its MAC was in the list and went to the store, but in the table it belongs to ABCD00000002 and
  // stays.
  EXPECT_TRUE(fdb.find_entry("aa:bb:cc:00:00:02"));
  auto sd = store.state_deletes();
  // One call for each valid MAC, each with the ID of the ONU that asked. The database store
  // compares that ID, so a state document of another ONU is kept.
  ASSERT_EQ(sd.size(), 2u);
  EXPECT_EQ(sd[0], std::make_pair(std::string(kCpeA), std::string("ABCD00000001")));
}

// Who is told about removed entries: only the entries that went, and
// clearing the hook waits for a call that is running on another thread.
TEST_F(FdbTest, DeletedEntriesReachTheHookAndClearingWaitsForARunningCall) {
  store.add_onu(kOltX, 1026, fake_onu("ABCD00000002", "OLT-Service 2"));
  FDB fdb("cntl", store, all_on(), clock);
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, kCpeA, umt_on(1025)));
  ASSERT_TRUE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kOltX, "aa:bb:cc:00:00:02", umt_on(1026)));
  std::mutex m;
  std::vector<std::string> told;
  // True at first: the hook runs inside on_onu_cfg on this very thread and would otherwise spin
  // forever.
  std::atomic<bool> release{true};
  std::atomic<bool> inside{false};
  fdb.set_entry_deleted_hook([&](const std::string& mac) {
    // Set before the wait, so that the test can tell when a call is under way.
    inside = true;
    while (!release.load()) std::this_thread::yield();
    std::lock_guard g(m);
    told.push_back(mac);
  });
  json doc = fake_onu("ABCD00000001", "OLT-Service 2").onu_cfg;
  doc["CPEs"] = json::object();
  doc["CPE"] = {{"Delete Count", 4}, {"Delete Mac Addresses", {kCpeA, "aa:bb:cc:00:00:02"}}};
  fdb.on_onu_cfg(doc);
  fdb.del_entry("aa:bb:cc:00:00:09");  // not in the table
  {
    std::lock_guard g(m);
    EXPECT_EQ(told, std::vector<std::string>{kCpeA});  // the other CPE is another ONU's
  }

  // From here on the hook holds its caller. Both flags are set before the remover starts, so no
  // old value of inside can be mistaken for the new call.
  release = false;
  inside = false;
  std::thread remover([&] { fdb.del_entry("AA:BB:CC:00:00:02"); });
  // Clearing may start only once the call is running; otherwise it could win and the hook would
  // not be called at all.
  ASSERT_TRUE(common::eventually([&] { return inside.load(); }));
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    fdb.set_entry_deleted_hook(nullptr);
    cleared = true;
  });
  // Gives a clearing that does not wait the time to finish and be noticed. A slow machine can hide
  // such an error here but cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared.load());  // still inside the call
  // Must come before the joins: the remover spins on this flag, and the clearer waits for the
  // remover's call to end.
  release = true;
  remover.join();
  clearer.join();
  EXPECT_TRUE(cleared.load());
  std::lock_guard g(m);
  // The running call was completed, not dropped, and the hook got the MAC in lower case although
  // del_entry was given upper case.
  EXPECT_EQ(told, (std::vector<std::string>{kCpeA, "aa:bb:cc:00:00:02"}));
}

TEST_F(FdbTest, CntlCfgTakesOnlyTheControllersOwnDocument) {
  FDB fdb("cntl", store, all_on(), clock);
  json doc = {{"_id", "other"}, {"RADIUS", {{"Max Retry", 3}}}};
  fdb.on_cntl_cfg(doc);
  // A document with another controller's ID changes nothing: the retry limit keeps its initial 0,
  // and the store is not asked to resize its collections.
  EXPECT_EQ(fdb.auth_failure_cfg().max_retry, 0);
  EXPECT_EQ(store.capped_updates(), 0);
  doc = {{"_id", "cntl"}, {"RADIUS", {{"Max Retry", 3}, {"Held Period", 60}, {"Reauthentication Period", 2}}}};
  fdb.on_cntl_cfg(doc);
  auto c = fdb.auth_failure_cfg();
  EXPECT_EQ(c.max_retry, 3);
  // The held period is read in seconds but the reauthentication period in minutes: 60 gives one
  // minute, 2 gives two. The quiet period is missing from the document and comes out as zero.
  EXPECT_EQ(c.held_period, std::chrono::seconds(60));
  EXPECT_EQ(c.quiet_period, common::Clock::duration{});
  EXPECT_EQ(c.reauthentication_period, std::chrono::minutes(2));
  // The controller's own document also led to one update of the capped collection sizes.
  EXPECT_EQ(store.capped_updates(), 1);
}

}  // namespace
}  // namespace zendrik
