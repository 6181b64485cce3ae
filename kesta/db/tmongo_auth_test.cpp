/*
 * Runs the controller's database object against a test server that the fixture starts anew for
 * each test, and checks return values, stored documents and log records together. A second client,
 * reached through seed(), writes the documents and reads them back, so the object under test is
 * exercised only through its own operations. Fixture tests follow one path: seed a document, call
 * the operation, then compare what came back or what is now stored. The CPE tests add a chain of
 * linked documents on top of the same fixture. Constructor checks and the two free functions on
 * server lists need no server.
 */
#include "kesta/db/tmongo_auth.h"

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "testing/support/common/mongo_test_support.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
using common::mongo::testing::dump;
using common::mongo::testing::init_for;
using common::mongo::testing::server_options;
using testkit::mongo::TestServer;

// One logger name serves the object under test, the seeding client and the capture, so log_ also
// holds whatever the seeding client logs.
constexpr const char* kAuthDbLog = "TMongoAuthTest";
constexpr const char* kCntl = "cntl-1";

// Member order matters: members are destroyed in reverse, so db_ and seed_ go before the server
// they talk to, and db_ goes before clock_, which it was given by pointer.
class TMongoAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logging::get_logger(kAuthDbLog).set_propagate(false);
    // Many refusals and failed reads are recorded at DEBUG only, and the tests look for those
    // records; a higher level would hide them.
    common::logging::get_logger(kAuthDbLog).set_level(static_cast<int>(Level::Debug));
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &common::logging::get_logger(kAuthDbLog);
    o.clock = &clock_;
    // Bounds the wait of an operation that finds no server. ControllerReadsAndTheirRecords stops
    // the server and then makes several calls, each of which may wait this long.
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<TMongoAuth>(kCntl, o);
    // The test server starts without the database; the writes below make it.
    json init = init_for(server_);
    // The id is "other", not kCntl, so the collection exists while the controller's own document
    // is still absent. ControllerReadsAndTheirRecords starts from that state.
    ASSERT_TRUE(seed().replace("CNTL-CFG", "other", json{{"x", 1}}));
    ASSERT_NE(db_->start(init), nullptr) << dump(log_);
  }

  // A second writer for fixtures, so the object under test only reads.
  common::mongo::TMongo& seed() {
    // Built on first use, because the client can start only once the server runs; SetUp therefore
    // starts server_ before its first seed() call.
    if (!seed_) {
      common::mongo::TMongoOptions o;
      o.logger = &common::logging::get_logger(kAuthDbLog);
      o.server_selection_timeout_ms = 1000;
      seed_ = std::make_unique<common::mongo::TMongo>(0, "seed", true, o);
      // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not
      // compile in a function that returns a reference.
      EXPECT_NE(seed_->start(init_for(server_)), nullptr);
    }
    return *seed_;
  }

  // Counts the find commands the server has seen from either client. To measure one operation,
  // take the difference around it and keep seed() reads out of that span.
  uint64_t finds() { return server_.stats().commands["find"]; }

  // A manual clock, so the time text a test computes before a write equals the "Time" that the
  // write stores.
  common::ManualClock clock_;
  LogCapture log_{kAuthDbLog};
  TestServer server_{server_options()};
  std::unique_ptr<common::mongo::TMongo> seed_;
  std::unique_ptr<TMongoAuth> db_;
};

TEST(TMongoAuthConstruct, NeedsAControllerId) {
  try {
    TMongoAuth db("");
    // Reached only when the constructor returns normally. The try block is used instead of a plain
    // throw check so that the message text can be compared too.
    FAIL() << "constructed without an id";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No Controller Device ID provided");
  }
  // Never started, so these are the values in force before anything is read: 8 services, and the
  // statistics size limit inherited from the base class.
  TMongoAuth db("c1");
  EXPECT_EQ(db.max_services(), 8);
  EXPECT_EQ(db.max_stats_size(), 10'000'000);
}

// The seeded status covers three kinds of OLT entry: one with a state, one without "OLT State"
// (…:05), and one that is not there at all (…:09).
TEST_F(TMongoAuthTest, ActivityChecksReadSystemStatusEachTime) {
  json status = {{"aa:00:00:00:00:01", {{"OLT State", "Primary"},
                                        {"ONUs", {{"onu-reg", "Registered"},
                                                  {"onu-uns", "Unspecified"},
                                                  {"onu-adm", "Disallowed Admin"},
                                                  {"onu-dg", "Dying Gasp"},
                                                  {"onu-err", "Disallowed Error"}}}}},
                 {"aa:00:00:00:00:02", {{"OLT State", "Secondary"}}},
                 {"aa:00:00:00:00:03", {{"OLT State", "Unspecified"}}},
                 {"aa:00:00:00:00:04", {{"OLT State", "Offline"}}},
                 {"aa:00:00:00:00:05", {{"ONUs", json::object()}}}};
  ASSERT_TRUE(seed().replace("CNTL-STATE", kCntl, json{{"System Status", status}}));

  // "Primary", "Secondary" and "Unspecified" count as active. "Offline", a missing state and an
  // unknown OLT all give false.
  struct OltCase {
    const char* mac;
    bool active;
  } olts[] = {{"aa:00:00:00:00:01", true},  {"aa:00:00:00:00:02", true},  {"aa:00:00:00:00:03", true},
              {"aa:00:00:00:00:04", false}, {"aa:00:00:00:00:05", false}, {"aa:00:00:00:00:09", false}};
  for (const auto& c : olts) EXPECT_EQ(db_->_db_get_cntl_state_is_olt_status_active(c.mac), c.active) << c.mac;

  // An ONU is looked up under the OLT named in the call: onu-reg is active under …:01 but not
  // under …:02, which lists no ONUs. "Disallowed Admin" counts as active while "Disallowed Error"
  // does not.
  struct OnuCase {
    const char* onu;
    const char* olt;
    bool active;
  } onus[] = {{"onu-reg", "aa:00:00:00:00:01", true},   {"onu-uns", "aa:00:00:00:00:01", true},
              {"onu-adm", "aa:00:00:00:00:01", true},   {"onu-dg", "aa:00:00:00:00:01", false},
              {"onu-err", "aa:00:00:00:00:01", false},  {"onu-none", "aa:00:00:00:00:01", false},
              {"onu-reg", "aa:00:00:00:00:02", false},  {"onu-reg", "aa:00:00:00:00:09", false}};
  for (const auto& c : onus)
    EXPECT_EQ(db_->_db_get_cntl_state_is_onu_status_active(c.onu, c.olt), c.active) << c.onu << " " << c.olt;

  // Read afresh: a change of state shows at the next check.
  status["aa:00:00:00:00:01"]["OLT State"] = "Offline";
  // The two edits go in opposite directions, so neither a cached true nor a cached false could
  // pass. The ONU then reads as active although its OLT is "Offline": the ONU check does not
  // depend on the OLT's state.
  status["aa:00:00:00:00:01"]["ONUs"]["onu-dg"] = "Registered";
  ASSERT_TRUE(seed().replace("CNTL-STATE", kCntl, json{{"System Status", status}}));
  EXPECT_FALSE(db_->_db_get_cntl_state_is_olt_status_active("aa:00:00:00:00:01"));
  EXPECT_TRUE(db_->_db_get_cntl_state_is_onu_status_active("onu-dg", "aa:00:00:00:00:01"));

  // No "System Status" at all: every check is false, with a DEBUG record.
  ASSERT_TRUE(seed().replace("CNTL-STATE", kCntl, json{{"CNTL", {{"Max Services", 4}}}}));
  // Cleared so that the count below is exactly one record for each of the two calls.
  log_.clear();
  EXPECT_FALSE(db_->_db_get_cntl_state_is_olt_status_active("aa:00:00:00:00:02"));
  EXPECT_FALSE(db_->_db_get_cntl_state_is_onu_status_active("onu-reg", "aa:00:00:00:00:01"));
  EXPECT_EQ(log_.count(Level::Debug, "System Status not found"), 2u) << dump(log_);
}

TEST_F(TMongoAuthTest, PresenceChecksLookAtTheStateDocuments) {
  ASSERT_TRUE(seed().replace("OLT-STATE", "aa:00:00:00:00:01", json{{"x", 1}}));
  ASSERT_TRUE(seed().replace("ONU-STATE", "onu-a", json{{"x", 1}}));
  // An ONU gone from ONU-STATE that still has subscribers.
  ASSERT_TRUE(seed().replace("ONU-CPE-STATE", "onu-b", json{{"CPEs", json::object()}}));
  EXPECT_TRUE(db_->_db_get_olt_state_present("aa:00:00:00:00:01"));
  EXPECT_FALSE(db_->_db_get_olt_state_present("aa:00:00:00:00:02"));
  EXPECT_TRUE(db_->_db_get_onu_state_present("onu-a"));
  EXPECT_TRUE(db_->_db_get_onu_state_present("onu-b"));
  // False needs a miss in both collections: onu-a is found through ONU-STATE alone and onu-b
  // through ONU-CPE-STATE alone.
  EXPECT_FALSE(db_->_db_get_onu_state_present("onu-c"));
}

// Builds a fresh document on each call, so a test can also use it as the untouched original to
// compare against. The counters hold different values, 5 to 10, so a reset or swapped field shows.
// Position i has address 10.0.0.(i+1): position 1 is 10.0.0.2.
json three_servers() {
  json servers = json::array();
  for (int i = 0; i < 3; ++i)
    servers.push_back({{"IP Address", fmt::format("10.0.0.{}", i + 1)},
                       {"Port", 1812},
                       {"Priority", i + 1},
                       {"Status", "DOWN"},
                       {"Last State Change", "old"},
                       {"Monitoring Auth Complete", 5},
                       {"Monitoring Auth Timeout", 6},
                       {"Current Auth Complete", 7},
                       {"Current Auth Timeout", 8},
                       {"Total Auth Complete", 9},
                       {"Total Auth Timeout", 10}});
  return json{{"Servers", servers}, {"Active Server", 0}};
}

// Going "UP" starts the server's monitoring and current counters again from zero; going "DOWN"
// keeps them.
TEST_F(TMongoAuthTest, ServerStateChangeSetsStatusCountersAndTimes) {
  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, three_servers()));
  const std::string now = common::utc_now_text(clock_);

  // The state is given in lower case and must be stored in upper case.
  ASSERT_TRUE(db_->db_cntl_auth_state_change_server_state(1, "up", "2026-01-02 03:04:05.000006")) << dump(log_);
  json doc = *seed().find("CNTL-AUTH-STATE", kCntl);
  const json& s1 = doc["Servers"][1];
  EXPECT_EQ(s1["Status"], "UP");
  for (const char* k : {"Monitoring Auth Complete", "Monitoring Auth Timeout", "Current Auth Complete",
                        "Current Auth Timeout"})
    EXPECT_EQ(s1[k], 0) << k;
  // Totals run across state changes, so 9 survives the reset that zeroes the four counters above.
  EXPECT_EQ(s1["Total Auth Complete"], 9);
  EXPECT_EQ(s1["Last State Change"], "2026-01-02 03:04:05.000006");
  EXPECT_EQ(doc["Time"], now);
  // Whole entries are compared, so a write that strayed into a neighbouring position would show in
  // whichever field it touched.
  EXPECT_EQ(doc["Servers"][0], three_servers()["Servers"][0]);
  EXPECT_EQ(doc["Servers"][2], three_servers()["Servers"][2]);

  // "DOWN" touches only the status; no time text leaves the change time.
  ASSERT_TRUE(db_->db_cntl_auth_state_change_server_state(2, "Down", ""));
  doc = *seed().find("CNTL-AUTH-STATE", kCntl);
  EXPECT_EQ(doc["Servers"][2]["Status"], "DOWN");
  // Still the seeded 7, where the change to "UP" above gave 0.
  EXPECT_EQ(doc["Servers"][2]["Current Auth Complete"], 7);
  EXPECT_EQ(doc["Servers"][2]["Last State Change"], "old");
}

TEST_F(TMongoAuthTest, ServerStateChangeRefusals) {
  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, three_servers()));
  // Positions are 0 to 2: a fourth would be a partial entry appended to the list.
  for (int n : {3, 4, -1}) {
    EXPECT_FALSE(db_->db_cntl_auth_state_change_server_state(n, "UP", "t")) << n;
    // An int converts to an optional that holds it, so -1 is a bad position here and not the "no
    // server" case, which is nullopt alone.
    EXPECT_FALSE(db_->db_cntl_auth_state_change_active_server(n)) << n;
  }
  EXPECT_TRUE(log_.has(Level::Debug, "db_cntl_auth_state_change_server_state called with an invalid server"));
  // The position is valid, so it is the state word that causes the refusal; the record quotes the
  // word as it was given.
  EXPECT_FALSE(db_->db_cntl_auth_state_change_server_state(0, "sideways", "t"));
  EXPECT_TRUE(log_.has(Level::Debug, "Invalid State specified, Controller: cntl-1, State: sideways, must be Up or Down"));
  json doc = *seed().find("CNTL-AUTH-STATE", kCntl);
  // Checked in the database as well as by return value: after eight refused calls the list has
  // neither grown nor changed.
  EXPECT_EQ(doc["Servers"].size(), 3u);
  EXPECT_EQ(doc["Servers"], three_servers()["Servers"]);

  // No document: refused, and none is made by the update's upsert.
  ASSERT_TRUE(seed().remove("CNTL-AUTH-STATE", kCntl));
  EXPECT_FALSE(db_->db_cntl_auth_state_change_server_state(0, "UP", "t"));
  // The existence check may yield no answer; value_or(true) turns that into a test failure instead
  // of letting it pass as "absent".
  EXPECT_FALSE(seed().exists("CNTL-AUTH-STATE", kCntl).value_or(true));
}

// Making a server active zeroes only its current counters: position 2 goes from 7 and 8 to 0 and 0
// while its monitoring count stays 5.
TEST_F(TMongoAuthTest, ActiveServerChange) {
  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, three_servers()));
  ASSERT_TRUE(db_->db_cntl_auth_state_change_active_server(2));
  json doc = *seed().find("CNTL-AUTH-STATE", kCntl);
  EXPECT_EQ(doc["Active Server"], 2);
  EXPECT_EQ(doc["Servers"][2]["Current Auth Complete"], 0);
  EXPECT_EQ(doc["Servers"][2]["Current Auth Timeout"], 0);
  EXPECT_EQ(doc["Servers"][2]["Monitoring Auth Complete"], 5);
  EXPECT_EQ(doc["Time"], common::utc_now_text(clock_));
  ASSERT_TRUE(db_->db_cntl_auth_state_change_active_server(std::nullopt));
  doc = *seed().find("CNTL-AUTH-STATE", kCntl);
  // Must come before the null check: operator[] on a non-const json object inserts a null for a
  // missing key, so the next line alone would also pass if the field had been removed.
  EXPECT_TRUE(doc.contains("Active Server"));
  EXPECT_TRUE(doc["Active Server"].is_null());
}

// Takes the same reads through three situations: document absent, document present, server
// stopped. Absent and unreachable both return null, and the log records tell them apart.
TEST_F(TMongoAuthTest, ControllerReadsAndTheirRecords) {
  CntlConfAndState none = db_->db_get_cntl_logger_conf_and_state();
  EXPECT_TRUE(none.cfg.is_null());
  EXPECT_TRUE(none.state.is_null());
  EXPECT_TRUE(log_.has(Level::Warning,
                       "Authenticator cntl-1: Could not lookup Controller configuration - could not find entry for "
                       "controller: cntl-1"))
      << dump(log_);
  EXPECT_TRUE(log_.has(Level::Warning, "Could not lookup Controller State - could not find entry for controller: cntl-1"));
  EXPECT_TRUE(db_->db_find_radius_conf().is_null());
  EXPECT_TRUE(log_.has(Level::Debug,
                       "Could not determine RADIUS configuration - could not find entry for controller: cntl-1"));
  EXPECT_TRUE(db_->db_find_auth_state().is_null());
  EngineStateRead es = db_->db_find_cntl_engine_state();
  // Nothing has been written to this collection, yet the read counts as successful: the flag
  // reports that the query worked, and the null document reports that nothing matched.
  EXPECT_TRUE(es.collection);
  EXPECT_TRUE(es.doc.is_null());

  json radius = {{"Servers", json::array({{{"IP Address", "10.0.0.1"}}})}};
  ASSERT_TRUE(seed().replace("CNTL-CFG", kCntl, json{{"CNTL", {{"Auth", true}}}, {"RADIUS", radius}}));
  ASSERT_TRUE(seed().replace("CNTL-STATE", kCntl, json{{"CNTL", {{"Max Services", 4}}}}));
  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, three_servers()));
  ASSERT_TRUE(seed().replace("CNTL-ENGINE-STATE", kCntl, json{{"Auth", {{"x", 1}}}}));
  CntlConfAndState both = db_->db_get_cntl_logger_conf_and_state();
  EXPECT_EQ(both.cfg["CNTL"]["Auth"], true);
  EXPECT_EQ(both.state["CNTL"]["Max Services"], 4);
  // The limit moved from 8 to 4 as a side effect of the combined read above; seeding CNTL-STATE
  // does not change it by itself.
  EXPECT_EQ(db_->max_services(), 4);
  EXPECT_EQ(db_->db_find_radius_conf(), radius);
  EXPECT_EQ(db_->db_find_auth_state()["Servers"], three_servers()["Servers"]);
  EXPECT_EQ(db_->db_find_cntl_engine_state().doc["Auth"]["x"], 1);

  // An unreachable server: every read gives empty with its records.
  server_.stop();
  // Drops the records of the earlier reads, so those found below come from the stopped server.
  log_.clear();
  EXPECT_TRUE(db_->db_find_auth_state().is_null());
  EXPECT_TRUE(log_.has(Level::Debug, "Could not retrieve Auth State from MongoDB")) << dump(log_);
  EXPECT_TRUE(db_->db_find_radius_conf().is_null());
  EXPECT_TRUE(log_.has(Level::Debug, "Could not retrieve RADIUS configuration from MongoDB"));
  // With the server gone the flag is false, in contrast to the true with a null document seen at
  // the start.
  EXPECT_FALSE(db_->db_find_cntl_engine_state().collection);
  EXPECT_TRUE(log_.has(Level::Warning, "Could not determine Engine State - could not find CNTL-ENGINE-STATE Collection"));
  EXPECT_TRUE(log_.has(Level::Error, "failed with"));
  // A status that cannot be read counts as inactive, so callers get false and not an error.
  EXPECT_FALSE(db_->_db_get_cntl_state_is_olt_status_active("aa:00:00:00:00:01"));
}

// Both functions work on a document already read, and give 0 or null for a wrong shape instead of
// throwing.
TEST(TMongoAuthServers, CountAndLookup) {
  json four = {{"Servers", json::array({{{"Port", 1}}, {{"Port", 2}}, {{"Port", 3}}, {{"Port", 4}}})}};
  struct Case {
    json doc;
    int count;
  } cases[] = {{four, 3},
               {json{{"Servers", json::array({{{"Port", 1}}})}}, 1},
               {json{{"Servers", "x"}}, 0},
               {json::object(), 0},
               {json(), 0},
               {json::array(), 0}};
  // Four listed servers count as 3. A "Servers" that is not a list, an empty object, null and an
  // array each count as 0.
  for (const auto& c : cases) EXPECT_EQ(get_server_count(c.doc), c.count) << c.doc.dump();
  // Position 2 is the third entry, whose "Port" is 3.
  EXPECT_EQ(lookup_radius_server_value(four, 2, "Port"), 3);
  EXPECT_TRUE(lookup_radius_server_value(four, 3, "Port").is_null());  // beyond the three counted
  EXPECT_TRUE(lookup_radius_server_value(four, -1, "Port").is_null());
  // The position is valid but the entry lacks the field, which also gives null.
  EXPECT_TRUE(lookup_radius_server_value(four, 0, "Status").is_null());
  EXPECT_TRUE(lookup_radius_server_value(json("x"), 0, "Port").is_null());
}

// Seeds the chain a RADIUS look-up follows. For CPE …:01, CPE-STATE gives unicast id 1025 on OLT
// …:01; OLT-STATE has 1025 under onu-1 as "OLT-Service 1"; that section of onu-1's ONU-CFG holds
// the settings, such as "nas-1".
class TMongoAuthCpeTest : public TMongoAuthTest {
 protected:
  void SetUp() override {
    // Goes first, since the writes below need the running server.
    TMongoAuthTest::SetUp();
    // Two ONUs on one OLT map the same unicast id; the disabled one must not win.
    ASSERT_TRUE(seed().replace(
        "OLT-STATE", "aa:00:00:00:00:01",
        json{{"ONUs",
              {{"onu-off", {{"Disable", true}, {"OLT-Service 0", 1025}}},
               {"onu-1", {{"Disable", false}, {"OLT-Service 0", 1024}, {"OLT-Service 1", 1025}}},
               {"onu-2", {{"Disable", false}, {"OLT-Service 0", 1030}}}}}}));
    // The override is stored in lower case here and expected in upper case by the test. Only
    // "OLT-Service 1" is configured, which leaves CPE …:03, on service 0 with id 1024, without
    // settings.
    ASSERT_TRUE(seed().replace("ONU-CFG", "onu-1",
                               json{{"OLT-Service 1",
                                     {{"RADIUS",
                                       {{"User Name Override", "calling-station-id"},
                                        {"NAS Identifier", "nas-1"},
                                        {"NAS Port ID", "port-1"},
                                        {"Default NAS Identifier", false}}}}}}));
    // A service without a "RADIUS" section takes the defaults.
    ASSERT_TRUE(seed().replace("ONU-CFG", "onu-2", json{{"OLT-Service 0", json::object()}}));
    ASSERT_TRUE(seed().replace("CPE-STATE", "cc:00:00:00:00:01", cpe("aa:00:00:00:00:01", 1025, "onu-1")));
    ASSERT_TRUE(seed().replace("CPE-STATE", "cc:00:00:00:00:02", cpe("aa:00:00:00:00:01", 1030, "onu-2")));
    // Its ONU has no configuration for the service.
    ASSERT_TRUE(seed().replace("CPE-STATE", "cc:00:00:00:00:03", cpe("aa:00:00:00:00:01", 1024, "onu-1")));
  }
  // The unicast id is stored as a number, while the look-up returns it as text: 1025 becomes
  // "1025".
  static json cpe(const char* olt, int unicast, const char* onu) {
    return json{{"802-1X", {{"UNICAST ID", unicast}}}, {"OLT", {{"MAC Address", olt}}}, {"ONU", {{"ID", onu}}}};
  }
};

TEST_F(TMongoAuthCpeTest, OneAndManyGiveTheServiceRadiusSettings) {
  CpeRadiusConfig want1;
  want1.unicast_id = "1025";
  want1.olt_mac = "aa:00:00:00:00:01";
  want1.onu_id = "onu-1";
  want1.service_name = "OLT-Service 1";
  want1.user_name_override = "CALLING-STATION-ID";
  want1.nas_identifier = "nas-1";
  want1.nas_port_id = "port-1";
  want1.default_nas_identifier = false;
  // The override and NAS fields stay at the struct's defaults: empty texts, and true for
  // default_nas_identifier. That is what a service without a "RADIUS" section must yield.
  CpeRadiusConfig want2;
  want2.unicast_id = "1030";
  want2.olt_mac = "aa:00:00:00:00:01";
  want2.onu_id = "onu-2";
  want2.service_name = "OLT-Service 0";

  EXPECT_EQ(db_->get_cpe_state_radius_config("cc:00:00:00:00:01"), want1) << dump(log_);
  EXPECT_EQ(db_->get_cpe_state_radius_config("cc:00:00:00:00:09"), std::nullopt);

  const uint64_t before = finds();
  auto many = db_->get_cpe_state_radius_configs(
      {"cc:00:00:00:00:01", "cc:00:00:00:00:02", "cc:00:00:00:00:03", "cc:00:00:00:00:09"});
  // Four CPEs cost three finds: the number of queries does not grow with the number of CPEs.
  EXPECT_EQ(finds() - before, 3u);
  // Two of the four are left out of the map: …:03, whose service has no configuration, and …:09,
  // which has no CPE-STATE. The size is checked before the lookups below because operator[] on a
  // map adds missing keys.
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many["cc:00:00:00:00:01"], want1);
  EXPECT_EQ(many["cc:00:00:00:00:02"], want2);
  EXPECT_TRUE(log_.has(Level::Warning, "Could not lookup RADIUS Configuration for CPE: cc:00:00:00:00:03"));

  auto ids = db_->get_cpe_state_olt_and_onu("cc:00:00:00:00:02");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, "aa:00:00:00:00:01");
  EXPECT_EQ(ids->second, "onu-2");
  EXPECT_EQ(db_->get_cpe_state_olt_and_onu("cc:00:00:00:00:09"), std::nullopt);
}

TEST_F(TMongoAuthCpeTest, ServiceCountAndExitBoundTheLookUp) {
  // With two services per ONU, "OLT-Service 1" is still looked at; with one it is not.
  ASSERT_TRUE(seed().replace("CNTL-STATE", kCntl, json{{"CNTL", {{"Max Services", 1}}}}));
  // Called for its side effect: this read is what brings the limit of 1 into the object.
  db_->db_get_cntl_logger_conf_and_state();
  // Id 1025 is onu-1's service 1, and a limit of 1 covers service 0 only. The disabled onu-off
  // does have 1025 at service 0 and still must not be returned.
  EXPECT_EQ(db_->get_cpe_state_radius_config("cc:00:00:00:00:01"), std::nullopt);

  // Set before the call. The CPE used has id 1030 at service 0, within the limit of 1, so the
  // empty result is due to the flag and not to the service count.
  std::atomic<bool> exit{true};
  const uint64_t before = finds();
  EXPECT_TRUE(db_->get_cpe_state_radius_configs({"cc:00:00:00:00:02"}, &exit).empty());
  EXPECT_EQ(finds() - before, 1u);  // stopped after the first query
}

// Covers the four outcomes: no document fails, an empty list succeeds, three complete servers give
// one record, and an incomplete server fails.
TEST_F(TMongoAuthTest, ServerTotalsGoToAStatisticsRecord) {
  EXPECT_FALSE(db_->db_cntl_auth_state_write_stats());
  EXPECT_TRUE(log_.has(Level::Debug,
                       "db_cntl_auth_state_write_stats - Collection CNTL-AUTH-STATE, not found for controller: cntl-1"));
  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, json{{"Servers", json::array()}}));
  // No servers is a normal state, not a failure: the call returns true and leaves a DEBUG record.
  EXPECT_TRUE(db_->db_cntl_auth_state_write_stats());
  EXPECT_TRUE(log_.has(Level::Debug, "Called, but no servers currently configured for controller: cntl-1"));

  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, three_servers()));
  ASSERT_TRUE(db_->db_cntl_auth_state_write_stats()) << dump(log_);
  json rec = seed().query("STATS-CNTL", json::object(), json(), 1);
  EXPECT_EQ(rec["device ID"], kCntl);
  ASSERT_EQ(rec["RADIUS"]["Servers"].size(), 3u);
  // The record keeps what identifies a server plus its two totals; status, change time and the
  // monitoring and current counters are left out. The objects are ordered json, so the order of
  // the fields is compared as well.
  EXPECT_EQ(rec["RADIUS"]["Servers"][1],
            (json{{"IP Address", "10.0.0.2"}, {"Port", 1812}, {"Priority", 2}, {"Total Auth Complete", 9},
                  {"Total Auth Timeout", 10}}));

  json missing = three_servers();
  // Two servers are still complete, but one without "Port" is enough to make the whole call return
  // false.
  missing["Servers"][2].erase("Port");
  ASSERT_TRUE(seed().replace("CNTL-AUTH-STATE", kCntl, missing));
  EXPECT_FALSE(db_->db_cntl_auth_state_write_stats());
  EXPECT_TRUE(log_.has(Level::Debug, "Server configuration fields could not be found"));
}

}  // namespace
}  // namespace kesta
