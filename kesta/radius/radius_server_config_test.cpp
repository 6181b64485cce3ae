// Validation of the "RADIUS" section (each case with its text and level),
// the monitors' snapshot, the counter copy and the "CNTL-AUTH-STATE"
// document built from a configuration.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kesta/radius/radius_server_config.h"
#include "testing/support/kesta/client_fakes.h"

namespace kesta {
namespace {

using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;

constexpr const char* kCfgDev = "02:aa:bb:cc:dd:ee";
// Must match the prefix that validate builds, since the tests compare whole messages. The first
// literal is made a string because two character pointers cannot be added.
const std::string kCfgPrefix = std::string("Authenticator ") + kCfgDev + ": RadiusConfigMonitor: ";

// A section in which every value is valid, so that a single edit brings out the one complaint
// under test. The timers, thresholds and user name all differ from their defaults, so a value that
// was dropped on the way shows up as a wrong number.
json full_section() {
  return json{{"Shared Secret", "s3cr3t-value"},
              {"Servers", json::array({json{{"IP Address", "10.0.0.1"}, {"Port", 1812}, {"Priority", 2}},
                                       json{{"IP Address", "10.0.0.2"}, {"Port", 1645}, {"Priority", 1}}})},
              {"User Access Monitoring",
               {{"Enable", true}, {"Username", "probe"}, {"Check Interval", 30}, {"Recover Threshold", 3}}},
              {"Revive Interval", 20},
              {"Max Retry", 7},
              {"Held Period", 1},
              {"Quiet Period", 2},
              {"Failure Period", 3},
              {"Failure Threshold", 5},
              {"Auth Retransmit Num", 2},
              {"Auth Retransmit Timeout", 4},
              {"Auth Retransmit Backoff Time", 6}};
}

// Filled by position: device, version, interface, EAP interface, and the flag for a failed read.
// The last four come back in the "CNTL" part of the stored document.
RadiusConfigOrigin origin() { return {kCfgDev, "1.2.3", "eth9", "orvikvirteap", false}; }

// One row of the table: a change to the full section and what must follow from it. level belongs
// to the message in text and not to the outcome; a row can expect a warning and still be valid.
struct ValidationCase {
  const char* name;
  // Changes a copy made for this case, so the rows do not affect one another and can stand in any
  // order.
  std::function<void(json&)> edit;
  bool valid;
  Level level;
  std::string text;  // exact message, the prefix added unless it starts with "!"
  // May be null when the verdict and the message say enough.
  std::function<void(const RadiusServerConfig&)> check;
};

TEST(RadiusServerConfigTest, ValidationCasesTakeDefaultsOrInvalidateWithTheirTexts) {
  // The rows fall into three groups: servers and their fields, single values that take a default,
  // and problems that make the whole configuration invalid. Limits are tested one step outside
  // where possible, for example 65536 for a port or 4 for the check interval.
  const std::vector<ValidationCase> cases = {
      {"no IP skipped",
       [](json& s) { s["Servers"][0].erase("IP Address"); },
       true, Level::Warning,
       "Radius server no IP Address configured for controller: 02:aa:bb:cc:dd:ee, server: 0",
       [](const RadiusServerConfig& c) {
         // server_list() expects the caller to hold the lock. Within this scope valid() and
         // values() must not be called, as they would lock the same mutex again.
         std::lock_guard lk(c.lock());
         // ASSERT leaves the check here if the size is wrong, so the index below is not applied to
         // an empty list. The message speaks of server 0, the position in the document, while the
         // surviving server has moved up to index 0 of the stored list.
         ASSERT_EQ(c.server_list().size(), 1u);
         EXPECT_EQ(c.server_list()[0]["IP Address"], "10.0.0.2");
       }},
      {"multicast invalidates",
       [](json& s) { s["Servers"][1]["IP Address"] = "224.0.0.5"; },
       false, Level::Error, "Server 1: Invalid IP Address: '224.0.0.5': Multicast IP Address",
       [](const RadiusServerConfig& c) {
         // Server 0 was good, yet the list is empty: one unusable address discards all entries.
         std::lock_guard lk(c.lock());
         EXPECT_TRUE(c.server_list().empty());
       }},
      {"IPv6 multicast invalidates",
       [](json& s) { s["Servers"][0]["IP Address"] = "ff02::1"; },
       false, Level::Error, "Server 0: Invalid IP Address: 'ff02::1': Multicast IP Address", nullptr},
      {"unspecified invalidates",
       [](json& s) { s["Servers"][0]["IP Address"] = "0.0.0.0"; },
       false, Level::Error, "Server 0: Invalid IP Address: '0.0.0.0': Reserved Unspecified/'This Host' IP Address",
       nullptr},
      {"unparsable invalidates",
       [](json& s) { s["Servers"][0]["IP Address"] = "10.0.0"; },
       false, Level::Error, "Server 0: Invalid IP Address: '10.0.0' is not an IPv4 or IPv6 address", nullptr},
      {"port 0",
       [](json& s) { s["Servers"][0]["Port"] = 0; },
       true, Level::Notice,
       "Radius server no port configured for controller: 02:aa:bb:cc:dd:ee, server: 0, using default: 1812",
       [](const RadiusServerConfig& c) {
         // 0 counts as not configured, so the message is the one for a missing port and not the
         // one for an invalid port.
         std::lock_guard lk(c.lock());
         EXPECT_EQ(c.server_list()[0]["Port"], 1812);
       }},
      {"port missing",
       [](json& s) { s["Servers"][1].erase("Port"); },
       true, Level::Notice,
       "Radius server no port configured for controller: 02:aa:bb:cc:dd:ee, server: 1, using default: 1812",
       [](const RadiusServerConfig& c) {
         // Same message as for port 0, but for the second server, which shows that the logged
         // number follows the entry.
         std::lock_guard lk(c.lock());
         EXPECT_EQ(c.server_list()[1]["Port"], 1812);
       }},
      {"port 65536",
       [](json& s) { s["Servers"][1]["Port"] = 65536; },
       true, Level::Notice,
       "Radius server invalid port configured for controller: 02:aa:bb:cc:dd:ee,  server: 1, using default: 1812",
       [](const RadiusServerConfig& c) {
         // 65536 is the first number above the valid range. It must give the default and not 0,
         // which is what a cut to 16 bits would leave.
         std::lock_guard lk(c.lock());
         EXPECT_EQ(c.server_list()[1]["Port"], 1812);
       }},
      {"priority 7",
       [](json& s) { s["Servers"][0]["Priority"] = 7; },
       true, Level::Notice,
       "Radius server invalid priority configured for controller: 02:aa:bb:cc:dd:ee,  server: 0, using default: 3",
       [](const RadiusServerConfig& c) {
         // 7 lies above the highest priority, 3. The server stays in the list with the default.
         std::lock_guard lk(c.lock());
         EXPECT_EQ(c.server_list()[0]["Priority"], 3);
       }},
      {"priority missing",
       [](json& s) { s["Servers"][0].erase("Priority"); },
       true, Level::Info,
       "Radius server no priority configured for controller: 02:aa:bb:cc:dd:ee, server: 0, using default: 3",
       [](const RadiusServerConfig& c) {
         // A missing priority is reported at Info, one step quieter than the missing port, which
         // is reported at Notice.
         std::lock_guard lk(c.lock());
         EXPECT_EQ(c.server_list()[0]["Priority"], 3);
       }},
      {"failure threshold 1",
       [](json& s) { s["Failure Threshold"] = 1; },
       true, Level::Notice,
       "Radius Failure Threshold is 0 for controller: 02:aa:bb:cc:dd:ee, using default value: 4",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().failure_threshold, 4); }},
      {"revive 3",
       [](json& s) { s["Revive Interval"] = 3; },
       true, Level::Notice,
       "Radius revive interval is out of range for controller: 02:aa:bb:cc:dd:ee, using default value: 0",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().revive_interval, 0); }},
      {"max retry 65536",
       [](json& s) { s["Max Retry"] = 65536; },
       true, Level::Notice,
       "Radius max retry is out of range for controller: 02:aa:bb:cc:dd:ee, using default value: 0",
       [](const RadiusServerConfig& c) {
         // The second expectation shows that one bad value does not disturb its neighbours: the
         // revive interval keeps the 20 of the full section.
         EXPECT_EQ(c.values().max_retry, 0);
         EXPECT_EQ(c.values().revive_interval, 20);
       }},
      {"retransmit num -1",
       [](json& s) { s["Auth Retransmit Num"] = -1; },
       true, Level::Notice,
       "Auth retransmit num is out of range for controller: 02:aa:bb:cc:dd:ee, using default value: 3",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().retransmit_num, 3); }},
      {"retransmit timeout 3.0 is not whole",
       [](json& s) { s["Auth Retransmit Timeout"] = 3.0; },
       true, Level::Notice,
       "Auth retransmit timeout is out of range for controller: 02:aa:bb:cc:dd:ee, using default value: 5",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().retransmit_timeout, 5); }},
      {"check interval 4, monitoring on",
       [](json& s) { s["User Access Monitoring"]["Check Interval"] = 4; },
       true, Level::Notice,
       "Radius check interval is out of range for controller: 02:aa:bb:cc:dd:ee, using default value: 60",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().check_interval, 60); }},
      {"blank user, monitoring off",
       [](json& s) {
         // Turning monitoring off lowers the message about the blank name to Debug. The row before
         // this one has monitoring on and expects Notice for the check interval.
         s["User Access Monitoring"]["Enable"] = false;
         s["User Access Monitoring"]["Username"] = "";
       },
       true, Level::Debug,
       "Radius user access id is blank for controller: 02:aa:bb:cc:dd:ee, using default value: OrvikTestServer",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().username, DEFAULT_TEST_USERNAME); }},
      {"recover threshold missing",
       [](json& s) { s["User Access Monitoring"].erase("Recover Threshold"); },
       true, Level::Info,
       "No radius recover threshold entry for controller: 02:aa:bb:cc:dd:ee, using default value: 2",
       [](const RadiusServerConfig& c) { EXPECT_EQ(c.values().recover_threshold, 2); }},
      {"no Servers",
       [](json& s) { s.erase("Servers"); },
       false, Level::Error, "No servers configured for controller 02:aa:bb:cc:dd:ee", nullptr},
      {"missing secret",
       [](json& s) { s.erase("Shared Secret"); },
       false, Level::Warning, "!No radius shared Secret entry for controller: 02:aa:bb:cc:dd:ee, must be configured",
       nullptr},
      {"empty secret refused",
       [](json& s) { s["Shared Secret"] = ""; },
       false, Level::Error,
       "Radius \"Shared Secret\" is empty or not text for controller: 02:aa:bb:cc:dd:ee, must be configured",
       nullptr},
      {"fourth server ignored",
       [](json& s) {
         // The full section has two servers, so these become numbers 2 and 3. Number 2 fills the
         // third and last place, number 3 is ignored, and the configuration remains valid.
         s["Servers"].push_back(json{{"IP Address", "10.0.0.3"}});
         s["Servers"].push_back(json{{"IP Address", "10.0.0.4"}});
       },
       true, Level::Warning,
       "Radius server 3 ignored for controller: 02:aa:bb:cc:dd:ee, at most 3 servers are used",
       [](const RadiusServerConfig& c) {
         std::lock_guard lk(c.lock());
         ASSERT_EQ(c.server_list().size(), 3u);
         EXPECT_EQ(c.server_list()[2]["IP Address"], "10.0.0.3");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the counts below cover the messages of this case alone.
    tk::CapturedAuthLog log;
    json section = full_section();
    c.edit(section);
    RadiusServerConfig cfg(origin(), section);
    EXPECT_EQ(cfg.valid(), c.valid);
    // A leading "!" marks a message that is logged without the prefix, which is so for the missing
    // secret. The mark itself is cut off before comparing.
    const std::string text = c.text[0] == '!' ? c.text.substr(1) : kCfgPrefix + c.text;
    // Exactly one hit is required: a message at another level, with other wording or logged twice
    // fails the case.
    EXPECT_EQ(log.capture.count_exact(c.level, text), 1u) << text;
    // The closing verdict is logged at Debug when valid and at Info when invalid, so both the text
    // and the level depend on the outcome.
    EXPECT_EQ(log.capture.count_exact(c.valid ? Level::Debug : Level::Info,
                                      kCfgPrefix + (c.valid ? "RADIUS Server configuration: valid"
                                                         : "RADIUS Server configuration: invalid")),
              1u);
    if (c.check) c.check(cfg);
    // Whatever the case, the secret must not turn up in any captured line, including lines the
    // case does not otherwise look at.
    for (const auto& line : log.capture.lines()) EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos);
  }
}

TEST(RadiusServerConfigTest, FullSectionKeepsEveryValueAndGivesEntriesTheirStartState) {
  tk::CapturedAuthLog log;
  json section = full_section();
  // Just the first server gets a namespace, so one test covers both the given and the missing one.
  section["Servers"][0]["Namespace"] = "ns-a";
  RadiusServerConfig cfg(origin(), section);
  ASSERT_TRUE(cfg.valid());
  // Filled in the order of the struct's members: the two sevenths of the way values 30 and 3 are
  // check interval and recover threshold, then come revive 20, retry 7, the periods 1, 2 and 3,
  // the failure threshold 5 and the retransmit values 2, 4 and 6. The last true records that
  // "Enable" was present. A member inserted in the middle of the struct shifts this list.
  const RadiusValues want{true, "probe", 30, 3, 20, 7, 1, 2, 3, 5, 2, 4, 6, true};
  EXPECT_EQ(cfg.values(), want);
  EXPECT_EQ(cfg.values().check_interval_time(), std::chrono::seconds(30));
  EXPECT_EQ(cfg.shared_secret(), SharedSecret("s3cr3t-value"));
  // Taken after the calls to values() and shared_secret(), which lock the same mutex themselves.
  std::lock_guard lk(cfg.lock());
  // ordered_json compares objects with their order, so this also fixes the sequence in which
  // validate writes the keys.
  const json expected0 = {{"IP Address", "10.0.0.1"},  {"Port", 1812},
                          {"Priority", 2},             {"Namespace", "ns-a"},
                          {"Status", "UP"},            {"Last State Change", ""},
                          {"Total Auth Complete", 0},  {"Total Auth Timeout", 0},
                          {"Monitoring Auth Complete", 0}, {"Monitoring Auth Timeout", 0},
                          {"Current Auth Complete", 0}, {"Current Auth Timeout", 0},
                          {"Revive Num", 0}};
  EXPECT_EQ(cfg.server_list()[0], expected0);
  EXPECT_EQ(cfg.server_list()[1]["Namespace"], "");
  // Nothing below INFO-level complaints when every value is present.
  EXPECT_EQ(log.capture.count(Level::Notice, "using default"), 0u);
  EXPECT_EQ(log.capture.count(Level::Info, "using default"), 0u);
}

TEST(RadiusServerConfigTest, MissingValuesTakeDefaultsAtInfoOrMonitoringLevel) {
  tk::CapturedAuthLog log;
  // An empty server list is valid; it is the missing "Servers" key that is an error. The secret
  // has to be present for the configuration to count as valid.
  RadiusServerConfig cfg(origin(), json{{"Shared Secret", "x"}, {"Servers", json::array()}});
  ASSERT_TRUE(cfg.valid());
  // The defaults stand in two places, in the calls in validate and in the member initialisers of
  // RadiusValues. This comparison fails if one of them is changed without the other.
  EXPECT_EQ(cfg.values(), RadiusValues{});
  // Monitoring off: its two keys complain at DEBUG, the rest at INFO.
  EXPECT_EQ(log.capture.count_exact(Level::Debug, kCfgPrefix + "No radius check interval entry for controller: " +
                                                       kCfgDev + ", using default value: 60"),
            1u);
  EXPECT_EQ(log.capture.count_exact(Level::Info, kCfgPrefix + "No auth retransmit backoff time for controller: " +
                                                      kCfgDev + ", using default value: 5"),
            1u);
  EXPECT_EQ(log.capture.count_exact(Level::Info, kCfgPrefix + "No radius Failure Threshold entry for controller: " +
                                                      kCfgDev + ", using default value: 4"),
            1u);
}

TEST(RadiusServerConfigTest, EmptySectionIsInvalid) {
  tk::CapturedAuthLog log;
  // The two inputs reach the early return by different conditions: null is not an object, and {}
  // is an object without keys.
  for (const json& s : {json(nullptr), json::object()}) {
    RadiusServerConfig cfg(origin(), s);
    EXPECT_FALSE(cfg.valid());
  }
  // Two, because the capture lives outside the loop and collects one error for each of the two
  // inputs.
  EXPECT_EQ(log.capture.count_exact(Level::Error,
                                    kCfgPrefix + "Radius configuration not found for controller " + std::string(kCfgDev)),
            2u);
  // The default constructor does not run validate; valid_ is false from its initialiser.
  EXPECT_FALSE(RadiusServerConfig().valid());
}

TEST(RadiusServerConfigTest, AddressesAreStoredCanonicallyAndLookedUpInAnyCase) {
  tk::CapturedAuthLog log;
  json section = full_section();
  // Mixed case and written-out zero groups, so the stored form must differ from the input:
  // FD00:0:0::A becomes fd00::a.
  section["Servers"][0]["IP Address"] = "FD00:0:0::A";
  RadiusServerConfig cfg(origin(), section);
  ASSERT_TRUE(cfg.valid());
  {
    // The inner scope releases the lock before get_config_ts below takes it.
    std::lock_guard lk(cfg.lock());
    EXPECT_EQ(cfg.server_list()[0]["IP Address"], "fd00::a");
  }
  // The key is spelled differently from both the configured and the stored text. It is found
  // because the lookup brings the key to canonical form first.
  const json ts = cfg.get_config_ts(ServerKey{"FD00::A", 1812});
  EXPECT_EQ(ts["Server Number"], 0);
  EXPECT_EQ(ts["Server Data"]["IP Address"], "fd00::a");
  // The address matches but the port does not, and that makes it an unknown server: no error, just
  // a null number.
  EXPECT_EQ(cfg.get_config_ts(ServerKey{"fd00::a", 1813})["Server Number"], nullptr);
  // Text that is no address gives an empty result rather than being returned unchanged.
  EXPECT_EQ(canonical_address("not-an-address"), std::nullopt);
}

TEST(RadiusServerConfigTest, SnapshotHoldsValuesActiveEntryAndTheServerAsked) {
  tk::CapturedAuthLog log;
  RadiusServerConfig cfg(origin(), full_section());
  // In a default configuration "Enable" was not seen, so the snapshot has null there and not
  // false.
  EXPECT_EQ(RadiusServerConfig().get_config_ts()["Enable"], nullptr);
  json ts = cfg.get_config_ts();
  // Validation does not choose an active server, so both fields are null until set_active_index is
  // called.
  EXPECT_EQ(ts["Active Server"], nullptr);
  EXPECT_EQ(ts["Active Server Data"], nullptr);
  EXPECT_EQ(ts["Server Number"], nullptr);
  EXPECT_EQ(ts["Server Data"], json::object());
  EXPECT_EQ(ts["Enable"], true);
  EXPECT_EQ(ts["Check Interval"], 30);
  EXPECT_EQ(ts["Recover Threshold"], 3);
  EXPECT_EQ(ts["Failure Threshold"], 5);
  EXPECT_EQ(ts["Username"], "probe");
  EXPECT_EQ(ts["Auth Retransmit Backoff Time"], 6);

  // Setting the index also fills in the address, taken from that entry of the list.
  cfg.set_active_index(1);
  EXPECT_EQ(cfg.active_server_address(), (ServerKey{"10.0.0.2", 1645}));
  // Asks for server 0 while server 1 is active, so a mix-up of the two lookups would show in the
  // port or the priority.
  ts = cfg.get_config_ts(ServerKey{"10.0.0.1", 1812});
  EXPECT_EQ(ts["Active Server"], 1);
  EXPECT_EQ(ts["Active Server Data"]["Port"], 1645);
  EXPECT_EQ(ts["Server Number"], 0);
  EXPECT_EQ(ts["Server Data"]["Priority"], 2);

  // An index outside the list clears both.
  cfg.set_active_index(2);
  // The list has two servers, so 2 is the first index outside it, and the earlier choice of 1 must
  // not survive.
  EXPECT_EQ(cfg.active_index(), std::nullopt);
  EXPECT_EQ(cfg.active_server_address(), std::nullopt);
}

TEST(RadiusServerConfigTest, ModifyStatsCopiesOnlyTheSixCountersOfThatServer) {
  tk::CapturedAuthLog log;
  RadiusServerConfig cfg(origin(), full_section());
  // Six different numbers, so a counter copied into the wrong field would not go unnoticed in the
  // fields checked. "Status" and "Revive Num" are sent along to show that they are not taken over.
  cfg.modify_stats(ServerKey{"10.0.0.2", 1645},
                   json{{"Total Auth Complete", 11}, {"Total Auth Timeout", 12}, {"Monitoring Auth Complete", 13},
                        {"Monitoring Auth Timeout", 14}, {"Current Auth Complete", 15}, {"Current Auth Timeout", 16},
                        {"Status", "DOWN"}, {"Revive Num", 9}});
  // The port is that of the second server but the address is in no entry. A match on the port
  // alone would put 99 in place of the 11 expected below.
  cfg.modify_stats(ServerKey{"10.0.0.9", 1645}, json{{"Total Auth Complete", 99}});
  // modify_stats locks for itself, so the lock is taken after the last call to it.
  std::lock_guard lk(cfg.lock());
  const json e = cfg.server_list()[1];
  EXPECT_EQ(e["Total Auth Complete"], 11);
  EXPECT_EQ(e["Current Auth Timeout"], 16);
  EXPECT_EQ(e["Status"], "UP");
  EXPECT_EQ(e["Revive Num"], 0);
  // The other server is untouched; its counter still has the starting value.
  EXPECT_EQ(cfg.server_list()[0]["Total Auth Complete"], 0);
}

TEST(RadiusServerConfigTest, AuthStateDocumentHasEverySectionAndNoSecret) {
  tk::CapturedAuthLog log;
  RadiusServerConfig cfg(origin(), full_section());
  cfg.set_active_index(0);
  // The time is passed in as text, so the document can be compared exactly. The same text must
  // appear under "Start Time" and under "Time".
  const json doc = cfg.current_auth_state("2026-12-17 07:00:00.5");
  EXPECT_EQ(doc["CNTL"], (json{{"Version", "1.2.3"},
                               {"Start Time", "2026-12-17 07:00:00.5"},
                               {"CFG Read Failed", false},
                               {"Interface", "eth9"},
                               {"UMT Interface", "orvikvirteap"}}));
  EXPECT_EQ(doc["Servers"].size(), 2u);
  EXPECT_EQ(doc["Active Server"], 0);
  // Compared with its order, as above. The monitoring values are absent here because they have a
  // section of their own.
  EXPECT_EQ(doc["RADIUS"], (json{{"Failure Threshold", 5},
                                 {"Revive Interval", 20},
                                 {"Max Retry", 7},
                                 {"Held Period", 1},
                                 {"Quiet Period", 2},
                                 {"Failure Period", 3},
                                 {"Auth Retransmit Num", 2},
                                 {"Auth Retransmit Timeout", 4},
                                 {"Auth Retransmit Backoff Time", 6}}));
  EXPECT_EQ(doc["User Access Monitoring"],
            (json{{"Enable", true}, {"Username", "probe"}, {"Check Interval", 30}, {"Recover Threshold", 3}}));
  EXPECT_EQ(doc["Time"], "2026-12-17 07:00:00.5");
  // Searches the whole text, so the secret would be found under any key at any depth.
  EXPECT_EQ(doc.dump().find("s3cr3t"), std::string::npos);
}

// The monitors copy counters in while other threads take snapshots and the
// document: each reader sees every counter of one write, never a torn entry.
TEST(RadiusServerConfigTest, CounterWritesAndSnapshotsFromCompetingThreads) {
  tk::CapturedAuthLog log;
  RadiusServerConfig cfg(origin(), full_section());
  const ServerKey key{"10.0.0.1", 1812};
  std::atomic<bool> stop{false};
  // The readers count mismatches, and the test thread checks the sum once after they have ended.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // Captures by reference, which is sound because both threads are joined before the locals go
    // out of scope.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const json d = cfg.get_config_ts(key)["Server Data"];
        // The two keys are the first and the last that modify_stats writes. Since each write gives
        // all six the same number, a difference would mean that the snapshot was taken in the
        // middle of a write.
        if (d["Total Auth Complete"] != d["Current Auth Timeout"]) ++torn;
        const json doc = cfg.current_auth_state("t");
        // The same test on the other reading path, the stored document, with a different pair of
        // counters.
        if (doc["Servers"][0]["Total Auth Complete"] != doc["Servers"][0]["Monitoring Auth Timeout"]) ++torn;
      }
    });
  }
  // Each round writes one number to all six counters. They start at 0, so they are equal before
  // the first write as well.
  for (int i = 1; i <= 2000; ++i) {
    cfg.modify_stats(key, json{{"Total Auth Complete", i}, {"Total Auth Timeout", i}, {"Monitoring Auth Complete", i},
                               {"Monitoring Auth Timeout", i}, {"Current Auth Complete", i},
                               {"Current Auth Timeout", i}});
  }
  // The flag must be set before joining, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The value of the last round, which shows that the writes did arrive while the readers were
  // busy.
  EXPECT_EQ(cfg.get_config_ts(key)["Server Data"]["Total Auth Timeout"], 2000);
}

}  // namespace
}  // namespace kesta
