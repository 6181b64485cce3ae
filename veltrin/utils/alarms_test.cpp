/*
 * Runs the alarm functions against hand-built dictionaries and compares the resulting lists,
 * entries, texts and log lines with literal values. The path goes from a rule through alarm_check
 * to a severity map, from there through alarm_update into the state's lists, the event log and a
 * history entry, and then on to acknowledgement, ageing and reset. Plain tests and the history
 * fixture work in memory, while the database fixture goes through a real driver to a test server.
 * Time comes from a manual clock that moves only when a test advances it, so time texts can be
 * compared exactly. Within one test the state and history carry over from step to step, so the
 * steps can't be reordered freely.
 */
#include "veltrin/utils/alarms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

namespace alg = common::logging;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Many expected log lines spell these ids out as literal text instead of using the constants, so a
// changed value here must be changed in those strings too.
constexpr const char* kAlmOlt = "e8:b4:70:00:00:01";
constexpr const char* kAlmOnu = "ALPH00000001";
constexpr const char* kAlmCntl = "02:00:00:00:00:aa";
// 2023-11-14 22:13:20 UTC.
const common::Clock::wall_time kAlmStart{std::chrono::seconds(1'700'000'000)};

// The arguments are json, not strings, so a rule's value keeps its kind. That matters because the
// kind shows in the alarm text: 0 ends as "= 0", 0.0 as "= 0.0" and false as "= False".
json alm_rule(json severity, json sect, json field, json comp, json value) {
  return {{"Severity", severity}, {"Section", sect}, {"Field", field}, {"Comp", comp}, {"Value", value}};
}

// The strings of one severity of an alarm_check result.
std::vector<std::string> alm_list(const json& result, const std::string& sev) {
  std::vector<std::string> out;
  // at() throws when the severity is missing and get() throws when an element is no text, so a
  // malformed result fails the test instead of passing as an empty list.
  for (const auto& s : result.at(sev)) out.push_back(s.get<std::string>());
  return out;
}

TEST(AlarmValues, SeveritiesAreTheEightLevelsInAnyCase) {
  for (const char* ok : {"0-EMERG", "1-alert", "2-Crit", "3-ERROR", "4-WARNING", "5-notice", "6-INFO", "7-DEBUG"})
    EXPECT_TRUE(is_valid_alarm_severity(ok)) << ok;
  // "1-ALERT " with its trailing space, and "1" and "ALERT" alone, show that the whole text has to
  // match, with no trimming and no match on a part. "EMPTY" is the word alarm_check logs for a
  // rule without a severity, so it must not count as a level itself.
  for (const char* bad : {"", "EMPTY", "8-TRACE", "ALERT", "1-ALERT ", "1"})
    EXPECT_FALSE(is_valid_alarm_severity(bad)) << bad;
}

TEST(AlarmValues, RuleValuesAreWrittenAsText) {
  // Alarm strings are compared as text to tell whether an alarm is already raised, so a change of
  // number format would make standing alarms look cleared and raised anew. The pairs sit at the
  // edges of the format: 1e15 is still written out with ".0" while 1e16 takes an exponent, 0.0001
  // stays positional while 0.00001 becomes "1e-05", exponents have at least two digits, and
  // negative zero keeps its sign.
  const std::vector<std::pair<json, std::string>> cases = {
      {-28, "-28"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {3.0, "3.0"},
      {-28.0, "-28.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {1.25e22, "1.25e+22"},
      {true, "True"},
      {false, "False"},
      {"Low", "Low"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(alarm_value_text(v), text) << v.dump();
}

TEST(AlarmValues, QueueEntriesCarryTheCommonFieldsAndTheirOwn) {
  common::ManualClock clock(kAlmStart);
  // A quarter of a second is exact in binary, so the entry's time can be compared with
  // 1700000000.25 without a tolerance. It also shows that the fraction is kept and not cut to
  // whole seconds.
  clock.advance(std::chrono::milliseconds(250));
  const json alarms = {{"1-ALERT", {"STATE:ONU:x = 1"}}};
  const json e = alarm_entry_update_state(clock, "ONU", kAlmOnu, alarms, "STATE");
  // Objects of this json type are kept as a sequence of pairs and compared in that order, so this
  // equality covers the order of the fields as well as their values.
  EXPECT_EQ(e, json({{"deviceType", "ONU"},
                     {"deviceId", kAlmOnu},
                     {"operation", 1},
                     {"time", 1'700'000'000.25},
                     {"alarms", alarms},
                     {"alarmType", "STATE"}}));
  EXPECT_TRUE(e["time"].is_number_float());

  const json entry = alarm_create_hist_entry("LOS", "AniG", "1", "2-CRIT");
  // One built entry, its operation number, and the names of the fields expected after the four
  // common ones.
  struct Case {
    json got;
    int op;
    std::vector<std::string> extra;
  };
  // The checks after the loop pick entries by position (1 the acknowledgement, 3 the purge of old
  // alarms, 6 the DPoE entry), so a new case belongs at the end or those indexes must move with
  // it.
  const std::vector<Case> cases = {
      {alarm_entry_update_history(clock, "ONU", kAlmOnu, entry, true), 2, {"alarm", "raised"}},
      {alarm_entry_ack(clock, "ONU", kAlmOnu, {5, 7}, "op", 2), 3, {"alarmIDs", "operator", "count"}},
      {alarm_entry_purge(clock, "ONU", kAlmOnu, {5}, 1), 4, {"alarmIDs", "count"}},
      {alarm_entry_purge_old(clock, "ONU"), 5, {}},
      {alarm_entry_clear_on_reset(clock, "ONU", kAlmOnu), 6, {}},
      {alarm_entry_gpon_state(clock, "ONU", kAlmOnu, alarms, " (AniG 1)"), 7, {"alarms", "object_name"}},
      {alarm_entry_dpoe_state(clock, "ONU", kAlmOnu, "EPON:LOS (Port 1)", "1-ALERT", false), 8,
       {"alarm", "severity", "raised"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (auto it = c.got.begin(); it != c.got.end(); ++it) keys.push_back(it.key());
    // Comparing the complete key list catches a missing field, an additional one and a changed
    // order alike. The common four come first for each operation.
    std::vector<std::string> want = {"deviceType", "deviceId", "operation", "time"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(keys, want) << c.op;
    EXPECT_EQ(c.got["operation"], c.op);
    // The integer written by a builder must read back as the same enumerator, which ties the
    // numbers in the queue to the enumeration.
    EXPECT_EQ(alarm_operation_of(c.got["operation"]), static_cast<AlarmOperation>(c.op));
  }
  EXPECT_EQ(cases[3].got["deviceId"], "") << "a purge of old alarms names no device";
  EXPECT_EQ(cases[1].got["alarmIDs"], json({5, 7}));
  EXPECT_EQ(cases[6].got["raised"], false);

  EXPECT_EQ(alarm_operation_name(AlarmOperation::UpdateGponOnuAlarmState), "UpdateGponOnuAlarmState");
  // 9 and -1 lie just outside the range. The text "1" and the real 1.0 are refused although their
  // value would fit, because only a json integer is an operation.
  for (const json& bad : {json(9), json(-1), json("1"), json(1.0), json()})
    EXPECT_EQ(alarm_operation_of(bad), std::nullopt) << bad.dump();
  EXPECT_EQ(alarm_operation_of(0), AlarmOperation::NoOperation);
}

TEST(AlarmValues, TheRuleDocumentNameLosesTypeAndSuffixesInOrder) {
  // The order of the cuts decides the result. "OLT-Gold-ALARM-CFG.json" loses "OLT-", then
  // ".json", then "-CFG", then "-ALARM" and leaves "Gold". A step whose ending is absent is simply
  // passed over, as with "OLT-Gold-CFG". The prefix goes only when it is the type asked for, so
  // "ONU-Gold" stays whole for an OLT, and a value that is no text, such as 7, falls back to
  // "Default".
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"OLT", json::object(), "Default"},
      {"OLT", {{"OLT", {{"OLT-ALARM-CFG", "Gold"}}}}, "Gold"},
      {"OLT", {{"OLT", {{"OLT-ALARM-CFG", "OLT-Gold-ALARM-CFG.json"}}}}, "Gold"},
      {"OLT", {{"OLT", {{"OLT-ALARM-CFG", "OLT-Gold-CFG"}}}}, "Gold"},
      // -CFG before -ALARM: a trailing -CFG behind -ALARM is not reached.
      {"OLT", {{"OLT", {{"OLT-ALARM-CFG", "Gold-CFG-ALARM"}}}}, "Gold-CFG"},
      {"OLT", {{"OLT", {{"OLT-ALARM-CFG", "ONU-Gold"}}}}, "ONU-Gold"},
      {"ONU", {{"ONU", {{"ONU-ALARM-CFG", "ONU-Silver.json"}}}}, "Silver"},
      {"CNTL", {{"CNTL", {{"CNTL-ALARM-CFG", 7}}}}, "Default"},
  };
  for (const auto& [type, cfg, name] : cases) EXPECT_EQ(alarm_cfg_name(type, cfg), name) << cfg.dump();
}

TEST(AlarmCheck, RulesCompareLikeKindsAndSkipWhatTheyCannotCompare) {
  testing::ControllerLogFixture log;
  alg::LogCapture cap{"Veltrin"};
  // "Big" is 2 to the power of 53 plus 1, the first whole number a double can't hold. Turned into
  // a double it would become 9007199254740992, equal to the limit in the rule below, and the ">"
  // would fail.
  const json stats = {{"OLT-PON", {{"RX Optical Level", -30}, {"Zero", 0}, {"Flag", true}, {"Off", false},
                                   {"Mode", "GPON"}, {"Empty", ""}, {"Ratio", 0.5}, {"Big", 9007199254740993}}}};
  struct Case {
    json rule;
    const char* sev;  // where it files; null: nothing
    const char* text;
  };
  // The string is built from the rule and not from the reading: a level of -30 gives "RX Optical
  // Level < -28". So the string stays the same while the reading drifts, and an alarm that remains
  // true isn't raised again. The severity is filed in its canonical spelling, so a rule with
  // "4-warning" lands under "4-WARNING".
  const std::vector<Case> cases = {
      {alm_rule("2-CRIT", "OLT-PON", "RX Optical Level", "<", -28), "2-CRIT",
       "STATS:OLT-PON:RX Optical Level < -28"},
      {alm_rule("2-crit", "OLT-PON", "RX Optical Level", ">", -28), nullptr, nullptr},
      // Missing, zero, false and empty count as 0.
      {alm_rule("2-CRIT", "OLT-PON", "Missing", "<", -28), nullptr, nullptr},
      {alm_rule("4-warning", "OLT-PON", "Missing", "=", 0), "4-WARNING", "STATS:OLT-PON:Missing = 0"},
      {alm_rule("4-WARNING", "OLT-PON", "Zero", "=", 0.0), "4-WARNING", "STATS:OLT-PON:Zero = 0.0"},
      {alm_rule("4-WARNING", "OLT-PON", "Off", "=", false), "4-WARNING", "STATS:OLT-PON:Off = False"},
      {alm_rule("4-WARNING", "OLT-PON", "Empty", "=", 0), "4-WARNING", "STATS:OLT-PON:Empty = 0"},
      {alm_rule("4-WARNING", "Nowhere", "X", "!=", 1), "4-WARNING", "STATS:Nowhere:X != 1"},
      // Booleans are numbers 0 and 1.
      {alm_rule("5-NOTICE", "OLT-PON", "Flag", "=", 1), "5-NOTICE", "STATS:OLT-PON:Flag = 1"},
      {alm_rule("5-NOTICE", "OLT-PON", "Flag", "=", true), "5-NOTICE", "STATS:OLT-PON:Flag = True"},
      {alm_rule("5-NOTICE", "OLT-PON", "Ratio", ">", 0), "5-NOTICE", "STATS:OLT-PON:Ratio > 0"},
      {alm_rule("5-NOTICE", "OLT-PON", "Ratio", "<", 0.75), "5-NOTICE", "STATS:OLT-PON:Ratio < 0.75"},
      // Integers compare exactly, past what a double holds.
      {alm_rule("6-INFO", "OLT-PON", "Big", ">", 9007199254740992), "6-INFO",
       "STATS:OLT-PON:Big > 9007199254740992"},
      // Texts with texts.
      {alm_rule("6-INFO", "OLT-PON", "Mode", "=", "GPON"), "6-INFO", "STATS:OLT-PON:Mode = GPON"},
      {alm_rule("6-INFO", "OLT-PON", "Mode", "<", "XGS"), "6-INFO", "STATS:OLT-PON:Mode < XGS"},
      {alm_rule("6-INFO", "OLT-PON", "Mode", "!=", "GPON"), nullptr, nullptr},
      // Unlike kinds: "=" false, "!=" true, order comparisons nothing.
      {alm_rule("3-ERROR", "OLT-PON", "Mode", "=", 5), nullptr, nullptr},
      {alm_rule("3-ERROR", "OLT-PON", "Mode", "!=", 5), "3-ERROR", "STATS:OLT-PON:Mode != 5"},
      {alm_rule("3-ERROR", "OLT-PON", "Flag", "=", "True"), nullptr, nullptr},
      {alm_rule("3-ERROR", "OLT-PON", "RX Optical Level", "<", "Low"), nullptr, nullptr},
      {alm_rule("3-ERROR", "OLT-PON", "Mode", ">", 1), nullptr, nullptr},
      // Invalid severities and comparisons.
      {alm_rule("8-TRACE", "OLT-PON", "Zero", "=", 0), nullptr, nullptr},
      {alm_rule("1-ALERT", "OLT-PON", "Zero", "==", 0), nullptr, nullptr},
      {{{"Section", "OLT-PON"}, {"Field", "Zero"}, {"Comp", "="}, {"Value", 0}}, nullptr, nullptr},
      {{{"Severity", "1-ALERT"}, {"Section", "OLT-PON"}, {"Field", "Zero"}, {"Value", 0}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const json r = alarm_check("OLT", kAlmOlt, stats, "STATS", json::array({c.rule}));
    // All eight lists exist even when the rule was refused, so callers can look up a severity
    // without testing for it first. The loop then inspects each list, which also catches a string
    // filed under a wrong severity.
    ASSERT_EQ(r.size(), 8u);
    for (std::string_view sev : kAlarmSeverities) {
      const std::string s(sev);
      if (c.sev && s == c.sev)
        EXPECT_THAT(alm_list(r, s), ElementsAre(c.text)) << c.rule.dump();
      else
        EXPECT_THAT(alm_list(r, s), IsEmpty()) << c.rule.dump() << " under " << s;
    }
  }
  // The capture spans the whole table, so each count holds for all cases together. Only the two
  // order comparisons between unlike kinds leave a DEBUG line; "=" and "!=" have a defined answer
  // and need none.
  EXPECT_EQ(cap.count_exact(alg::Level::Debug,
                            "OLT e8:b4:70:00:00:01  Alarm comparison of -30 with Low is invalid - '<' not supported "
                            "between int and str"),
            1u);
  EXPECT_EQ(cap.count(alg::Level::Debug, "Alarm comparison of GPON with 1 is invalid"), 1u);
  EXPECT_EQ(cap.count_exact(alg::Level::Error, "OLT e8:b4:70:00:00:01  Alarm level of 8-TRACE is not supported"), 1u);
  // A rule that lacks its severity or its comparison is logged with EMPTY in the place of the
  // value.
  EXPECT_EQ(cap.count_exact(alg::Level::Error, "OLT e8:b4:70:00:00:01  Alarm level of EMPTY is not supported"), 1u);
  EXPECT_EQ(cap.count_exact(alg::Level::Error, "OLT e8:b4:70:00:00:01  Alarm comparison of == is not supported"),
            1u);
  EXPECT_EQ(cap.count_exact(alg::Level::Error, "OLT e8:b4:70:00:00:01  Alarm comparison of EMPTY is not supported"),
            1u);
  // Two refused severities and two refused comparisons make four. The count has to be taken before
  // the next check, because its "bogus" rule logs a further error.
  EXPECT_EQ(cap.count(alg::Level::Error, "Alarm"), 4u) << "unlike kinds are never an error";

  // Several rules: each files in order under its own severity; a bad rule
  // does not stop the rest.
  const json rules = {alm_rule("2-CRIT", "OLT-PON", "RX Optical Level", "<", -28), alm_rule("bogus", "a", "b", "=", 0),
                      alm_rule("2-CRIT", "OLT-PON", "Mode", "=", "GPON"),
                      alm_rule("7-debug", "OLT-PON", "Zero", "=", 0)};
  // The prefix comes from the rule type passed in and not from the subject, so the same statistics
  // document gives "STATE:" strings here.
  const json r = alarm_check("OLT", kAlmOlt, stats, "STATE", rules);
  EXPECT_THAT(alm_list(r, "2-CRIT"),
              ElementsAre("STATE:OLT-PON:RX Optical Level < -28", "STATE:OLT-PON:Mode = GPON"));
  EXPECT_THAT(alm_list(r, "7-DEBUG"), ElementsAre("STATE:OLT-PON:Zero = 0"));
  EXPECT_EQ(alarm_check("OLT", kAlmOlt, stats, "STATE", json()).size(), 8u) << "no rules: eight empty lists";
}

// A controller database on a fresh test server, reached through the real
// driver, with the test clock standing at 2023-11-14 22:13:20 UTC.
class AlarmDbTest : public ::testing::Test {
 protected:
  // The server has to run before the collections are made, since they need its address. A failed
  // ASSERT in SetUp makes the framework skip the test body, so tests may dereference db_ without a
  // check.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    veltrin::testing::TestCollections t;
    t.version = "R5.1.0";
    t.server_selection_timeout_ms = 5000;
    t.heartbeat_frequency_ms = 0;
    db_ = veltrin::testing::start_test_collections(server_.uri(), clock_, dir_.path(), t);
    ASSERT_TRUE(db_);
  }

  // Holds references to the fixture's database and clock, so an environment built before or after
  // an advance sees the same current time. The version is what a newly created history gets, which
  // one of the tests below checks.
  AlarmEnv env() { return AlarmEnv{*db_, clock_, std::string("R5.1.0")}; }

  // Reads all event-log records of a type, as the filter is empty. A failed read is recorded as a
  // test failure and gives an empty list, so the caller goes on without an exception. The read is
  // itself a "find", so injected failures of that command must be lifted before calling this.
  std::vector<json> syslog(const std::string& type) {
    auto docs = db_->db().get_documents("SYSLOG-" + type, json::object());
    EXPECT_TRUE(docs.has_value());
    return docs.value_or(std::vector<json>{});
  }
  std::vector<std::string> syslog_messages(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& d : syslog(type)) out.push_back(d["message"].get<std::string>());
    return out;
  }
  // Goes straight to the collection instead of through db_get_alarm_history, which hands out a new
  // history when none is stored. An absent document therefore shows up here as a failure.
  json stored_history(const std::string& type, const std::string& id) {
    auto d = db_->db().find(type + "-ALARM-HIST-STATE", id);
    EXPECT_TRUE(d.has_value());
    return d.value_or(json());
  }
  // Gives the text the code under test writes for the present moment. It must be taken before the
  // clock is advanced if it is to match a time already recorded.
  std::string now_text() { return common::utc_now_text(clock_); }

  common::ManualClock clock_{kAlmStart};
  testing::ControllerLogFixture log_;
  alg::LogCapture cap_{"Veltrin"};
  alg::TempDir dir_;
  testkit::mongo::TestServer server_;
  // Members are destroyed in reverse order of declaration. Being last, the collections go first,
  // while the server, the temporary directory and the clock they were made with still exist. Keep
  // it last.
  std::unique_ptr<Collections> db_;
};

TEST_F(AlarmDbTest, AMissingOrUnreadableRuleDocumentGivesEmptyRuleSets) {
  json state = get_dflt_olt_state();
  // Nothing is stored yet, so the name resolves to "Gold" and the read finds no document. The
  // result still has each list and section, so rule evaluation can run on it unchanged.
  EXPECT_EQ(alarm_get_config(*db_, "OLT", {{"OLT", {{"OLT-ALARM-CFG", "OLT-Gold-ALARM-CFG.json"}}}}, state),
            json({{"STATS", json::array()}, {"STATE", json::array()}, {"OLT", json::object()}}));
  EXPECT_EQ(state["OLT"]["OLT-ALARM-CFG"], "Document Not Found");
  EXPECT_TRUE(cap_.has(alg::Level::Error, "Collection OLT-ALARM-CFG, Document Gold"));

  json onu_state = get_dflt_onu_state();
  EXPECT_EQ(alarm_get_config(*db_, "ONU", json::object(), onu_state),
            json({{"STATS", json::array()}, {"STATE", json::array()}, {"EPON", json::object()},
                  {"GPON", json::object()}}));
  json cntl_state;
  // A controller has rule lists but no device section, and the call also accepts a state that
  // starts out as null.
  EXPECT_EQ(alarm_get_config(*db_, "CNTL", json::object(), cntl_state),
            json({{"STATS", json::array()}, {"STATE", json::array()}}));

  const json rules = {{"STATE", json::array({alm_rule("1-ALERT", "OLT", "x", "=", 1)})}, {"STATS", json::array()}};
  // Stored under the bare name. The configured "Gold-CFG" below must be reduced to "Gold" to find
  // it, and that reduced name is what the state records.
  ASSERT_TRUE(db_->db().replace("OLT-ALARM-CFG", "Gold", rules));
  json got = alarm_get_config(*db_, "OLT", {{"OLT", {{"OLT-ALARM-CFG", "Gold-CFG"}}}}, state);
  EXPECT_EQ(got["STATE"], rules["STATE"]);
  EXPECT_EQ(state["OLT"]["OLT-ALARM-CFG"], "Gold");

  // The document exists now, so the empty rule sets that follow come from the failed read alone. A
  // read error and a missing document look the same to the caller.
  server_.fail_command("find", 2, -1, "injected");
  got = alarm_get_config(*db_, "OLT", {{"OLT", {{"OLT-ALARM-CFG", "Gold"}}}}, state);
  EXPECT_EQ(got, json({{"STATS", json::array()}, {"STATE", json::array()}, {"OLT", json::object()}}));
}

TEST_F(AlarmDbTest, RaiseClearAndRaiseAgainKeepOneHistoryEntry) {
  json state = get_dflt_cntl_state();
  // Strings of two other kinds are planted beforehand. The kind is told by the first five
  // characters, so neither "STATS" nor "OLT:L" matches "STATE", and both must survive each update
  // below in their places.
  state["Alarm"]["1-ALERT"] = {"STATS:CNTL:CPU > 90", "OLT:LOS"};
  json history = *db_->db_get_alarm_history("CNTL", kAlmCntl, std::string("R5.1.0"));
  const json rules = json::array({alm_rule("1-ALERT", "CNTL", "Loop Count", ">", 2)});
  state["CNTL"]["Loop Count"] = 3;

  // The result is kept and used again further down. That works because the strings hold only the
  // rule, so the same map stands for "alarm on" whatever the counter reads later.
  json raised = alarm_check("CNTL", kAlmCntl, state, "STATE", rules);
  EXPECT_TRUE(alarm_update(env(), "CNTL", kAlmCntl, state, raised, "STATE", history));
  EXPECT_THAT(state["Alarm"]["1-ALERT"],
              ElementsAre("STATS:CNTL:CPU > 90", "OLT:LOS", "STATE:CNTL:Loop Count > 2"))
      << "the other kinds stay in front";
  EXPECT_TRUE(cap_.has(alg::Level::Notice, "CNTL 02:00:00:00:00:aa  1-ALERT ALARM ON: STATE:CNTL:Loop Count > 2"));
  ASSERT_EQ(history["Alarms"].size(), 1u);
  // Taken before the clock moves, as it is compared with the first raise time again after two more
  // updates.
  const std::string first = now_text();
  // Shows how a rule alarm is split for the history: of "STATE:CNTL:Loop Count > 2" the first part
  // becomes the source, the second the object type and the rest the alarm type. The instance stays
  // empty, and the whole string is kept as the text.
  json expect = alarm_create_hist_entry("Loop Count > 2", "CNTL", "", "1-ALERT", "STATE:CNTL:Loop Count > 2",
                                        "STATE");
  expect["Alarm ID"] = 1;
  expect["Time First Raised"] = first;
  expect["Time Last Raised"] = first;
  expect["Raised Count"] = 1;
  EXPECT_EQ(history["Alarms"][0], expect);
  EXPECT_EQ(state["Alarm History"]["Last Alarm ID"], 1);

  // The same alarms again change nothing and write nothing.
  clock_.advance(std::chrono::seconds(5));
  // The string is already in the state's list and its history entry is already active, so there is
  // nothing to log, record or store. The list keeps its three strings, the two planted ones and
  // the raised one.
  EXPECT_FALSE(alarm_update(env(), "CNTL", kAlmCntl, state, raised, "STATE", history));
  EXPECT_EQ(state["Alarm"]["1-ALERT"].size(), 3u);

  // Cleared.
  clock_.advance(std::chrono::seconds(5));
  state["CNTL"]["Loop Count"] = 1;
  // With the counter at 1 the rule "> 2" fails and alarm_check returns eight empty lists. Absence
  // from the new lists is what clears an alarm; there is no separate message for it.
  EXPECT_TRUE(alarm_update(env(), "CNTL", kAlmCntl, state, alarm_check("CNTL", kAlmCntl, state, "STATE", rules),
                           "STATE", history));
  EXPECT_THAT(state["Alarm"]["1-ALERT"], ElementsAre("STATS:CNTL:CPU > 90", "OLT:LOS"));
  EXPECT_EQ(history["Alarms"][0]["Active State"], false);
  EXPECT_EQ(history["Alarms"][0]["Time Last Cleared"], now_text());
  EXPECT_TRUE(cap_.has(alg::Level::Notice, "CNTL 02:00:00:00:00:aa  1-ALERT ALARM OFF: STATE:CNTL:Loop Count > 2"));

  // Raised again: the same entry, counted twice.
  clock_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(alarm_update(env(), "CNTL", kAlmCntl, state, raised, "STATE", history));
  // An entry is found by alarm type, object type and object instance, so the second raise reuses
  // the first entry. Its count goes to 2 and its last raise moves, while the time of the first
  // raise stays.
  ASSERT_EQ(history["Alarms"].size(), 1u);
  EXPECT_EQ(history["Alarms"][0]["Raised Count"], 2);
  EXPECT_EQ(history["Alarms"][0]["Time First Raised"], first);
  EXPECT_EQ(history["Alarms"][0]["Time Last Raised"], now_text());
  // The time texts have a fixed width and run from year to fraction, so comparing them as strings
  // is comparing them in time.
  EXPECT_GT(history["Alarms"][0]["Time Last Raised"].get<std::string>(), first);

  // Four updates leave three records, as the repeated one wrote none. In the records "ALARM ON:"
  // is followed by two spaces to line up with "ALARM OFF:", whereas the log lines checked above
  // have one.
  EXPECT_THAT(syslog_messages("CNTL"), ElementsAre("ALARM ON:  STATE:CNTL:Loop Count > 2",
                                                   "ALARM OFF: STATE:CNTL:Loop Count > 2",
                                                   "ALARM ON:  STATE:CNTL:Loop Count > 2"));
  for (const auto& rec : syslog("CNTL")) {
    EXPECT_EQ(rec["severity"], "1-ALERT");
    EXPECT_EQ(rec["device ID"], kAlmCntl);
  }
}

TEST_F(AlarmDbTest, TheHistoryIsReadOnlyWhenNeededAndAFailedReadLeavesTheStateUpdated) {
  // Nothing old, nothing new: no read at all.
  server_.fail_command("find", 2, -1, "injected");
  json state = get_dflt_onu_state();
  json history;
  // An empty map against empty lists gives no raise, no clear and no standing alarm, so the
  // history isn't needed. It stays null and the injected failure goes unnoticed, which shows that
  // no read was tried.
  EXPECT_FALSE(alarm_update(env(), "ONU", kAlmOnu, state, json::object(), "STATE", history));
  EXPECT_TRUE(history.is_null());
  EXPECT_FALSE(cap_.has(alg::Level::Error, "Get Alarm History Failed"));

  // A raise needs it; the read fails once per severity, the lists still move.
  const json alarms = {{"1-ALERT", {"STATE:ONU:a = 1", "STATE:ONU:b = 1"}}, {"3-ERROR", {"STATE:ONU:c = 1"}}};
  // The return value speaks of the history only. It is false here although the state's lists have
  // changed, so it can't be used to decide whether the state needs storing.
  EXPECT_FALSE(alarm_update(env(), "ONU", kAlmOnu, state, alarms, "STATE", history));
  EXPECT_TRUE(history.is_null());
  // Three strings but two errors, because the read is tried once for each severity that needs it.
  // A history that stays null is tried again at the next severity.
  EXPECT_EQ(cap_.count_exact(alg::Level::Error, "ONU ALPH00000001  Get Alarm History Failed"), 2u);
  EXPECT_THAT(state["Alarm"]["1-ALERT"], ElementsAre("STATE:ONU:a = 1", "STATE:ONU:b = 1"));
  EXPECT_THAT(state["Alarm"]["3-ERROR"], ElementsAre("STATE:ONU:c = 1"));
  // Must come before the records are counted, since that count reads the database with the same
  // command that was made to fail.
  server_.clear_failures();
  EXPECT_EQ(syslog("ONU").size(), 3u) << "records are written even without history";

  // Readable again: read lazily, and the still active alarms missing from it
  // get their entries.
  ASSERT_TRUE(db_->db_put_alarm_history(
      "ONU", kAlmOnu,
      {{"CNTL", {{"Version", "R5.0"}}},
       {"Alarms", json::array({alarm_create_hist_entry("a = 1", "ONU", "", "1-ALERT", "STATE:ONU:a = 1", "STATE")})}}));
  // The state already holds all three strings, so nothing is newly raised. The history is still
  // compared with them: the stored entry for "a = 1" is kept, and the entries for b and c, lost
  // through the failed read, are appended. That is why the result is true without any new
  // event-log record.
  EXPECT_TRUE(alarm_update(env(), "ONU", kAlmOnu, state, alarms, "STATE", history));
  ASSERT_TRUE(history.is_object());
  EXPECT_EQ(history["CNTL"]["Version"], "R5.0") << "the stored history, not a fresh one";
  std::vector<std::string> types;
  for (const auto& e : history["Alarms"]) types.push_back(e["Alarm Type"]);
  EXPECT_THAT(types, ElementsAre("a = 1", "b = 1", "c = 1"));
  EXPECT_EQ(history["Alarms"][1]["Active State"], true);
  EXPECT_EQ(history["Alarms"][1]["Raised Count"], 1);
  EXPECT_EQ(syslog("ONU").size(), 3u) << "nothing newly raised";

  // No stored history: a new one with this controller's version.
  json other_state = get_dflt_onu_state();
  json other_history;
  // This device has no stored history, so the first raise creates one in memory, and the null
  // value passed in comes back filled.
  EXPECT_TRUE(alarm_update(env(), "ONU", "ALPH00000002", other_state, alarms, "STATE", other_history));
  EXPECT_EQ(other_history["CNTL"]["Version"], "R5.1.0");
  EXPECT_EQ(other_history["Alarms"].size(), 3u);
}

TEST_F(AlarmDbTest, AnUpdateOfOneKindLeavesTheOtherKindAlone) {
  // No "Alarm History" section yet: the first history update adds it.
  json state = {{"OLT", {{"x", 1}}}, {"Alarm", {{"2-CRIT", {"STATE:OLT:x = 1", "STATS:OLT-PON:y < 3"}}}}};
  // Without a stored document this gives a new, empty history, so the entry checked below can only
  // come from the update.
  json history = *db_->db_get_alarm_history("OLT", kAlmOlt, std::nullopt);
  // An empty map clears all strings of the named kind. Passing "STATS" leaves "STATE:OLT:x = 1"
  // standing, which lets state and statistics rules be evaluated at different times without
  // undoing each other.
  EXPECT_TRUE(alarm_update(env(), "OLT", kAlmOlt, state, json::object(), "STATS", history));
  EXPECT_THAT(state["Alarm"]["2-CRIT"], ElementsAre("STATE:OLT:x = 1"));
  EXPECT_THAT(syslog_messages("OLT"), ElementsAre("ALARM OFF: STATS:OLT-PON:y < 3"));
  ASSERT_EQ(history["Alarms"].size(), 1u) << "a clear of an unknown alarm still records it";
  EXPECT_EQ(history["Alarms"][0]["Object Type"], "OLT-PON");
  EXPECT_EQ(history["Alarms"][0]["Alarm Type"], "y < 3");
  EXPECT_EQ(history["Alarms"][0]["Source"], "STATS");
  EXPECT_EQ(history["Alarms"][0]["Active State"], false);
  // An entry created by a clear uses up an id just like one created by a raise.
  EXPECT_EQ(state["Alarm History"]["Last Alarm ID"], 1);
}

TEST(AlarmUpdateQueue, TheQueueVariantOnlyQueues) {
  common::ManualClock clock(kAlmStart);
  std::vector<json> queued;
  const json alarms = {{"2-CRIT", {"STATS:ONU:x = 1"}}};
  // The callback stands in for the queue and collects the entries. No state or history is passed
  // to this variant, so it has nothing it could change itself.
  alarm_update_enq(clock, "ONU", kAlmOnu, alarms, "STATS", [&](json e) { queued.push_back(std::move(e)); });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["operation"], static_cast<int>(AlarmOperation::UpdateAlarmState));
  EXPECT_EQ(queued[0]["alarms"], alarms);
  EXPECT_EQ(queued[0]["alarmType"], "STATS");

  json state = get_dflt_onu_state();
  json history = {{"Alarms", json::array()}};
  const json entry = alarm_create_hist_entry("LOS", "AniG", "1", "1-ALERT", std::nullopt, "GPON");
  // With a queue the result is false, meaning that the history wasn't changed here, not that the
  // update failed. The list stays empty until the entry is carried out.
  EXPECT_FALSE(update_alarm_history(clock, "ONU", kAlmOnu, state, history, entry, true,
                                    [&](json e) { queued.push_back(std::move(e)); }));
  EXPECT_TRUE(history["Alarms"].empty());
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1]["alarm"], entry);
  EXPECT_EQ(queued[1]["raised"], true);
  // The same call without a queue takes the direct way and changes the history at once. Other than
  // the missing callback the arguments are the same.
  EXPECT_TRUE(update_alarm_history(clock, "ONU", kAlmOnu, state, history, entry, true));
  EXPECT_EQ(history["Alarms"].size(), 1u);
}

// Covers the history functions that need no database: state and history are plain dictionaries
// built in each test, and only the clock and the log capture are shared.
class AlarmHistoryTest : public ::testing::Test {
 protected:
  // All entries made here name the same object, so the alarm type alone sets their identities
  // apart. The raise time lies almost two weeks before the clock's start, and the entry is active
  // as created.
  json entry_with_id(int64_t id, const char* type) {
    json e = alarm_create_hist_entry(type, "AniG", "1", "1-ALERT", std::nullopt, "GPON");
    e["Alarm ID"] = id;
    e["Time First Raised"] = "2023-11-01 00:00:00.000000";
    return e;
  }
  common::ManualClock clock_{kAlmStart};
  testing::ControllerLogFixture log_;
  alg::LogCapture cap_{"Veltrin"};
};

TEST_F(AlarmHistoryTest, ANewEntryHasTheFifteenFieldsInOrder) {
  const json e = alarm_create_hist_entry("LAN-LOS", "PptpEthernetUni", "257", "1-ALERT");
  // The json type keeps insertion order, so walking the object gives the fields in the order in
  // which the entry is built and stored.
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("Alarm ID", "Time First Raised", "Time Last Raised", "Time Last Cleared",
                                "Active State", "Raised Count", "Time Last Ack", "Operator Ack", "Ack State", "Text",
                                "Object Type", "Object Instance", "Alarm Type", "Severity", "Source"));
  EXPECT_EQ(e["Text"], "LAN-LOS");
  EXPECT_EQ(e["Source"], "NONE");
  EXPECT_EQ(e["Active State"], true);
  EXPECT_EQ(e["Ack State"], false);
  EXPECT_EQ(alarm_create_hist_entry("T", "", "", "1-ALERT", std::string("own"), "OLT")["Text"], "own");
}

TEST_F(AlarmHistoryTest, NewIdsCountOnFromTheLastWrapAndSkipUsedOnes) {
  struct Case {
    json last;
    std::vector<int64_t> used;
    int64_t want;
  };
  // The search starts one above the last id and passes over ids in use. From 3 with 4, 5 and 7
  // taken it stops at 6. At the largest 64-bit value it goes on with 1 instead of overflowing:
  // from one below the maximum it tries the maximum, then 1 and 2, all taken, and ends at 3. An
  // absent last id counts as 0.
  const std::vector<Case> cases = {
      {json(), {}, 1},
      {0, {1, 2}, 3},
      {3, {4, 5, 7}, 6},
      {json(std::numeric_limits<int64_t>::max()), {1}, 2},
      {json(std::numeric_limits<int64_t>::max() - 1), {std::numeric_limits<int64_t>::max(), 1, 2}, 3},
  };
  for (const auto& c : cases) {
    json state = json::object();
    if (!c.last.is_null()) state["Alarm History"]["Last Alarm ID"] = c.last;
    json history = {{"Alarms", json::array()}};
    // Each used entry gets a type of its own, none of them "NEW". With a matching type the update
    // would find that entry and hand out no id.
    for (size_t i = 0; i < c.used.size(); ++i)
      history["Alarms"].push_back(entry_with_id(c.used[i], ("used" + std::to_string(i)).c_str()));
    EXPECT_TRUE(alarm_history_update(clock_, state, history, true,
                                     alarm_create_hist_entry("NEW", "AniG", "1", "1-ALERT")));
    EXPECT_EQ(history["Alarms"].back()["Alarm ID"], c.want) << c.last.dump();
    // The state remembers the id actually given, not the first one tried, so the next search
    // starts behind the ids just passed over.
    EXPECT_EQ(state["Alarm History"]["Last Alarm ID"], c.want);
  }
}

TEST_F(AlarmHistoryTest, AnEntryChangesOnlyWhenItsStateChanges) {
  json state = json::object();
  json history = {{"Alarms", json::array()}};
  EXPECT_FALSE(alarm_history_update(clock_, state, history, true, json::object())) << "empty entry";
  json no_history;
  // A null history means it couldn't be read. The call must leave it null, because an empty list
  // put in its place could later be stored over the real one.
  EXPECT_FALSE(alarm_history_update(clock_, state, no_history, true, entry_with_id(0, "X")));
  EXPECT_TRUE(no_history.is_null());

  const json raised = alarm_create_hist_entry("LOS", "AniG", "1", "1-ALERT", std::string("first text"), "GPON");
  EXPECT_TRUE(alarm_history_update(clock_, state, history, true, raised));
  EXPECT_TRUE(cap_.has(alg::Level::Debug, "1: first text - First time alarm raised"));
  // A raise of an active entry changes neither its times nor its count, so repeated reports of a
  // standing alarm cost no database write.
  EXPECT_FALSE(alarm_history_update(clock_, state, history, true, raised)) << "already raised";

  // Acknowledged, cleared, raised again: the acknowledgement goes; text and
  // severity stay those of the creation.
  history["Alarms"][0]["Ack State"] = true;
  history["Alarms"][0]["Operator Ack"] = "ops";
  // One second between the steps gives the clear and the second raise different time texts, so the
  // checks below can tell them apart.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(alarm_history_update(clock_, state, history, false, raised));
  EXPECT_TRUE(cap_.has(alg::Level::Debug, "1: first text - State has changed"));
  EXPECT_EQ(history["Alarms"][0]["Ack State"], true) << "a clear keeps the acknowledgement";
  clock_.advance(std::chrono::seconds(1));
  // The severity and the text aren't part of the identity, so this entry still matches the first
  // one although both differ.
  json again = alarm_create_hist_entry("LOS", "AniG", "1", "0-EMERG", std::string("other"), "GPON");
  EXPECT_TRUE(alarm_history_update(clock_, state, history, true, again));
  ASSERT_EQ(history["Alarms"].size(), 1u);
  // The reference points into the history's list. Appending the next entry below may move the
  // list's elements, so h must not be used after that call.
  const json& h = history["Alarms"][0];
  EXPECT_EQ(h["Ack State"], false);
  EXPECT_EQ(h["Operator Ack"], "");
  EXPECT_EQ(h["Raised Count"], 2);
  EXPECT_EQ(h["Text"], "first text");
  EXPECT_EQ(h["Severity"], "1-ALERT");
  EXPECT_EQ(h["Time Last Raised"], "2023-11-14 22:13:22.000000");
  EXPECT_EQ(h["Time Last Cleared"], "2023-11-14 22:13:21.000000");

  // Another instance is another alarm; a first clear creates it cleared.
  json other = alarm_create_hist_entry("LOS", "AniG", "2", "1-ALERT");
  EXPECT_FALSE(is_entry_in_history(other, history));
  // No entry exists for instance 2, so the clear appends one that is already inactive. It has a
  // raise count of 0 and no last raise time, which tells it apart from an alarm that was seen
  // raised.
  EXPECT_TRUE(alarm_history_update(clock_, state, history, false, other));
  EXPECT_TRUE(is_entry_in_history(other, history));
  EXPECT_EQ(history["Alarms"][1]["Active State"], false);
  EXPECT_EQ(history["Alarms"][1]["Raised Count"], 0);
  EXPECT_EQ(history["Alarms"][1]["Time Last Raised"], "");
  // Stored cleared with no clear time: the first clear is recorded.
  history["Alarms"][1]["Time Last Cleared"] = "";
  // The entry is inactive already, so another clear would normally change nothing. The empty clear
  // time makes the difference: it is filled once, which gives the ageing of old alarms a date to
  // count from.
  EXPECT_TRUE(alarm_history_update(clock_, state, history, false, other));
  EXPECT_TRUE(cap_.has(alg::Level::Debug, "2: LOS - First time alarm cleared"));
}

TEST_F(AlarmHistoryTest, AcknowledgementAndPurgeReportEachId) {
  json state = json::object();
  // Id 7 appears twice on purpose. The search runs from the end, so "C" is the one acknowledged
  // and later purged first, and "A" stays reachable under the same id afterwards.
  json history = {{"Alarms", {entry_with_id(7, "A"), entry_with_id(3, "B"), entry_with_id(7, "C")}}};

  // Id 5 is unknown and logs an error, yet the call returns true because the last id, 7,
  // succeeded. An unknown id doesn't stop the ones after it.
  EXPECT_TRUE(hdl_ack_alarms(clock_, "ONU", kAlmOnu, {5, 7}, "", 1, state, history));
  EXPECT_EQ(history["Alarms"][2]["Ack State"], true) << "searched from the end";
  EXPECT_EQ(history["Alarms"][2]["Time Last Ack"], "2023-11-14 22:13:20.000000");
  EXPECT_EQ(history["Alarms"][0]["Ack State"], false);
  EXPECT_EQ(cap_.count(alg::Level::Error, "Unable to acknowledge"), 1u);
  EXPECT_TRUE(cap_.has(alg::Level::Error, "ONU ALPH00000001  Unable to acknowledge Alarm ID 5"));
  EXPECT_TRUE(cap_.has(alg::Level::Info, "ONU ALPH00000001  Acknowledged Alarm ID 7"));
  EXPECT_EQ(state["Alarm History"]["Ack Count"], 1);

  struct Case {
    json ids;
    bool result;
  };
  // The same two kinds of id in the other order, 7 then 5, give false, since the last outcome
  // counts. Zero and negative ids are refused without a match, and "3" is refused because a text
  // is no id. The empty list is written as json::array() since plain braces would give null.
  const std::vector<Case> cases = {
      {{7, 5}, false}, {{3}, true}, {{0}, false}, {{-3}, false}, {{"3"}, false}, {json::array(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(hdl_ack_alarms(clock_, "ONU", kAlmOnu, c.ids, "ops", 2, state, history),
                                        c.result)
                                  << c.ids.dump();
  // The wording depends on the operator: with a name the line credits the operator, while the
  // empty name used above gives the plain "Acknowledged" line.
  EXPECT_TRUE(cap_.has(alg::Level::Info, "ONU ALPH00000001  Operator ops acknowledged Alarm ID 3"));
  EXPECT_EQ(history["Alarms"][1]["Operator Ack"], "ops");
  EXPECT_TRUE(cap_.has(alg::Level::Error, "ONU: ALPH00000001  Request to acknowledge alarms but no Alarm IDs were "
                                          "configured"));
  EXPECT_EQ(state["Alarm History"]["Ack Count"], 2) << "the count is taken even when ids fail";

  json none;
  // False comes back and the count of 9 isn't taken over. The state therefore still differs from
  // the configured count, and the command isn't marked as done.
  EXPECT_FALSE(hdl_ack_alarms(clock_, "ONU", kAlmOnu, {7}, "", 9, state, none));
  EXPECT_EQ(state["Alarm History"]["Ack Count"], 2) << "without a history nothing happens";

  // Unlike the acknowledgement, one failed id makes the whole result false even though the later
  // id 7 is removed. A false result therefore doesn't mean that the history is unchanged.
  EXPECT_FALSE(hdl_purge_alarms("ONU", kAlmOnu, {5, 7}, 1, state, history));
  std::vector<std::string> left;
  for (const auto& e : history["Alarms"]) left.push_back(e["Alarm Type"]);
  EXPECT_THAT(left, ElementsAre("A", "B")) << "the last entry with id 7 goes";
  EXPECT_TRUE(cap_.has(alg::Level::Error, "ONU ALPH00000001  Unable to purge Alarm ID 5"));
  EXPECT_TRUE(cap_.has(alg::Level::Info, "ONU ALPH00000001  Purged Alarm ID 7"));
  EXPECT_EQ(state["Alarm History"]["Purge Count"], 1);
  // One entry with id 7 is left from the duplicate pair, so both ids are found this time.
  EXPECT_TRUE(hdl_purge_alarms("ONU", kAlmOnu, {3, 7}, 2, state, history));
  EXPECT_TRUE(history["Alarms"].empty());
  EXPECT_TRUE(hdl_purge_alarms("ONU", kAlmOnu, json::array(), 3, state, history));
  EXPECT_TRUE(cap_.has(alg::Level::Error, "ONU: ALPH00000001  Request to purge alarms but no Alarm IDs were "
                                          "configured"));
  EXPECT_EQ(state["Alarm History"]["Purge Count"], 3);
}

TEST_F(AlarmHistoryTest, OperatorCountsAreCommandsActedOnOnce) {
  json state = get_dflt_onu_state();
  json history = {{"Alarms", json::array({entry_with_id(7, "A")})}};
  // A command is given by changing a count, not by the list of ids. The purge count of 0 equals
  // that of the default state, so only the acknowledgement runs although the ids would serve for
  // both.
  json cfg = {{"Alarm History", {{"Alarm IDs", {7}}, {"Ack Operator", "ops"}, {"Ack Count", 1}, {"Purge Count", 0}}}};

  EXPECT_TRUE(chk_alarm_history_cfg(clock_, "ONU", kAlmOnu, cfg, state, history));
  EXPECT_EQ(history["Alarms"][0]["Ack State"], true);
  EXPECT_EQ(history["Alarms"][0]["Operator Ack"], "ops");
  EXPECT_EQ(state["Alarm History"]["Ack Count"], 1);
  // The first call has logged an acknowledgement already. Without clearing the capture, the check
  // that the second call logs none would find that older line.
  cap_.clear();
  EXPECT_TRUE(chk_alarm_history_cfg(clock_, "ONU", kAlmOnu, cfg, state, history));
  EXPECT_FALSE(cap_.has(alg::Level::Info, "acknowledged")) << "the same count again: nothing";

  // With a queue both commands are queued and nothing changes here.
  std::vector<json> queued;
  cfg["Alarm History"]["Ack Count"] = 2;
  cfg["Alarm History"]["Purge Count"] = 1;
  chk_alarm_history_cfg(clock_, "ONU", kAlmOnu, cfg, state, history, [&](json e) { queued.push_back(e); });
  // The acknowledgement is queued ahead of the purge. Both name the same ids, so in the other
  // order the entries would be gone before they could be acknowledged.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["operation"], static_cast<int>(AlarmOperation::AckAlarm));
  EXPECT_EQ(queued[0]["alarmIDs"], json({7}));
  EXPECT_EQ(queued[0]["operator"], "ops");
  EXPECT_EQ(queued[0]["count"], 2);
  EXPECT_EQ(queued[1]["operation"], static_cast<int>(AlarmOperation::PurgeAlarm));
  EXPECT_EQ(queued[1]["count"], 1);
  // The state's count stays at 1 while the configuration says 2. It moves only when the command
  // itself is carried out, as the direct call below does.
  EXPECT_EQ(state["Alarm History"]["Ack Count"], 1);
  EXPECT_EQ(history["Alarms"].size(), 1u);

  // Directly: the purge.
  EXPECT_TRUE(chk_alarm_history_cfg(clock_, "ONU", kAlmOnu, cfg, state, history));
  EXPECT_TRUE(history["Alarms"].empty());
  EXPECT_EQ(state["Alarm History"]["Purge Count"], 1);

  // No ids: logged, and the counts are taken so it is not repeated.
  json no_ids = {{"Alarm History", {{"Ack Count", 5}, {"Purge Count", 6}}}};
  // Both counts changed but there are no ids. Taking the counts over anyway marks the commands as
  // done, so the error isn't logged again at the next look at the same configuration.
  EXPECT_TRUE(chk_alarm_history_cfg(clock_, "ONU", kAlmOnu, no_ids, state, history));
  EXPECT_EQ(state["Alarm History"]["Ack Count"], 5);
  EXPECT_EQ(state["Alarm History"]["Purge Count"], 6);
  EXPECT_TRUE(cap_.has(alg::Level::Error, "ONU: ALPH00000001  Request to acknowledge alarms but no Alarm IDs"));
  EXPECT_TRUE(cap_.has(alg::Level::Error, "ONU: ALPH00000001  Request to purge alarms but no Alarm IDs"));

  // The queue builders alone take the defaults of a bare section.
  queued.clear();
  // The acknowledgement gets an empty section and the purge a configuration with no section at
  // all. Both still produce a complete entry made from the defaults.
  enq_alarm_history_ack(clock_, "OLT", kAlmOlt, {{"Alarm History", json::object()}},
                        [&](json e) { queued.push_back(e); });
  enq_alarm_history_purge(clock_, "OLT", kAlmOlt, json::object(), [&](json e) { queued.push_back(e); });
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["alarmIDs"], json::array());
  EXPECT_EQ(queued[0]["operator"], "");
  EXPECT_EQ(queued[0]["count"], 0);
  EXPECT_EQ(queued[1]["count"], 0);
}

TEST_F(AlarmHistoryTest, OldAlarmsAgeFromTheirLastClear) {
  // Both arguments reach back in time, so at(89, 23) is 89 days and 23 hours ago, one hour short
  // of 90 days.
  auto at = [&](int days_ago, int hours = 0) {
    return common::utc_text(clock_.wall_now() - std::chrono::hours(24 * days_ago + hours));
  };
  auto entry = [&](int64_t id, bool active, const std::string& first, const std::string& cleared) {
    json e = entry_with_id(id, ("T" + std::to_string(id)).c_str());
    e["Active State"] = active;
    e["Time First Raised"] = first;
    e["Time Last Cleared"] = cleared;
    return e;
  };
  json history = {{"Alarms",
                   {entry(1, false, at(120), at(91)),  // cleared 91 days ago: goes
                    entry(2, false, at(200), at(1)),   // long active, cleared yesterday: stays
                    entry(3, true, at(300), at(250)),  // active again: stays
                    entry(4, false, at(95), ""),       // never cleared: counts from its first raise
                    entry(5, false, at(90), at(89, 23))}}};
  // Zero days switches the purge off. It doesn't mean "everything older than now", which would
  // remove all the inactive entries here.
  EXPECT_FALSE(hdl_purge_old_alarms(clock_, "OLT", kAlmOlt, history, 0));
  EXPECT_EQ(history["Alarms"].size(), 5u);

  // At a limit of 90 days entry 1 goes, cleared 91 days ago, and so does entry 4, which was never
  // cleared and was raised 95 days ago. Entry 2 stays, as its clear is a day old although its
  // raise is 200 days back. Entry 3 is active, and entry 5 is an hour too young.
  EXPECT_TRUE(hdl_purge_old_alarms(clock_, "OLT", kAlmOlt, history, 90));
  std::vector<int64_t> left;
  for (const auto& e : history["Alarms"]) left.push_back(e["Alarm ID"]);
  EXPECT_THAT(left, ElementsAre(2, 3, 5));
  EXPECT_TRUE(cap_.has(alg::Level::Info, "OLT e8:b4:70:00:00:01  Purged old alarm ID 1"));
  EXPECT_TRUE(cap_.has(alg::Level::Debug, "OLT e8:b4:70:00:00:01  Alarm ID 2 - Too new"));
  EXPECT_TRUE(cap_.has(alg::Level::Debug, "OLT e8:b4:70:00:00:01  Alarm ID 3 - Still active"));
  EXPECT_FALSE(hdl_purge_old_alarms(clock_, "OLT", kAlmOlt, history, 90)) << "nothing more to go";

  // Exactly the limit is old enough.
  clock_.advance(std::chrono::hours(1));
  EXPECT_TRUE(hdl_purge_old_alarms(clock_, "OLT", kAlmOlt, history, 90));
  left.clear();
  for (const auto& e : history["Alarms"]) left.push_back(e["Alarm ID"]);
  EXPECT_THAT(left, ElementsAre(2, 3));
}

TEST_F(AlarmHistoryTest, AResetClearsTheDeviceReportedAlarms) {
  json history = {{"Alarms", json::array()}};
  json state = get_dflt_onu_state();
  // The first and the last string carry the PON mode as prefix, with the object class and instance
  // in brackets at the end. The rule alarm between them must stay, as a device reset says nothing
  // about the rules.
  state["Alarm"]["1-ALERT"] = {"GPON:X (AniG 32769)", "STATE:ONU:a = 1", "GPON:LAN-LOS (PptpEthernetUni 257)"};
  // Covers the odd shapes: a class name with a space in it, where only the last word is the
  // instance; no brackets at all; a string of the other PON mode; and one with nothing before the
  // brackets.
  state["Alarm"]["2-CRIT"] = {"GPON:Y (Some Class 3)", "GPON:Bare", "EPON:LOS (Port 1)", "GPON: (AniG 1)"};
  // The first is raised beforehand and must end up cleared.
  ASSERT_TRUE(alarm_history_update(clock_, state, history, true,
                                   alarm_create_hist_entry("X", "AniG", "32769", "1-ALERT", std::nullopt, "GPON")));
  // Separates the raise from the reset, so the clear time expected below, 22:13:23, can only come
  // from the reset.
  clock_.advance(std::chrono::seconds(3));

  const AlarmResetResult r = clear_alarms_on_reset(clock_, "ONU", kAlmOnu, state, history);
  EXPECT_TRUE(r.state_changed);
  EXPECT_TRUE(r.history_changed);
  EXPECT_THAT(state["Alarm"]["1-ALERT"], ElementsAre("STATE:ONU:a = 1"));
  EXPECT_THAT(state["Alarm"]["2-CRIT"], ElementsAre("EPON:LOS (Port 1)")) << "another PON mode stays";

  // Looked up by type because the order of the list isn't the point here: "X" stands first only
  // because it was raised beforehand.
  std::map<std::string, json> by_type;
  for (const auto& e : history["Alarms"]) by_type[e["Alarm Type"].get<std::string>()] = e;
  // Five "GPON:" strings leave the state but only four have entries. The one with an empty type is
  // removed from the list without leaving a trace in the history.
  ASSERT_EQ(by_type.size(), 4u) << "an empty alarm type is skipped";
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {"X", "AniG", "32769", "1-ALERT"},
      {"LAN-LOS", "PptpEthernetUni", "257", "1-ALERT"},
      {"Y", "Some Class", "3", "2-CRIT"},
      {"Bare", "", "", "2-CRIT"},
  };
  for (const auto& [type, obj, inst, sev] : want) {
    const json& e = by_type[type];
    EXPECT_EQ(e["Object Type"], obj) << type;
    EXPECT_EQ(e["Object Instance"], inst) << type;
    EXPECT_EQ(e["Severity"], sev) << type;
    EXPECT_EQ(e["Active State"], false) << type;
    EXPECT_EQ(e["Time Last Cleared"], "2023-11-14 22:13:23.000000") << type;
  }
  EXPECT_EQ(by_type["LAN-LOS"]["Source"], "GPON");
  // An entry created by a clear has a raise count of 0, so the 1 proves that the existing entry
  // was updated and not replaced.
  EXPECT_EQ(by_type["X"]["Raised Count"], 1) << "the raised entry itself was cleared";

  const AlarmResetResult again = clear_alarms_on_reset(clock_, "ONU", kAlmOnu, state, history);
  // The first call left no matching string in the lists, so a second reset report has nothing to
  // remove, and neither dictionary needs storing.
  EXPECT_FALSE(again.state_changed);
  EXPECT_FALSE(again.history_changed);

  // An empty PON Mode counts as absent: the rule alarms are no prefix match.
  json blank = get_dflt_onu_state();
  blank["ONU"]["PON Mode"] = "";
  blank["Alarm"]["1-ALERT"] = {"STATE:ONU:a = 1", "GPON:X (AniG 1)"};
  json blank_history = {{"Alarms", json::array()}};
  EXPECT_TRUE(clear_alarms_on_reset(clock_, "ONU", kAlmOnu, blank, blank_history).state_changed);
  EXPECT_THAT(blank["Alarm"]["1-ALERT"], ElementsAre("STATE:ONU:a = 1"));

  // An EPON ONU clears its "EPON:" strings.
  json epon = get_dflt_onu_state();
  epon["ONU"]["PON Mode"] = "EPON";
  epon["Alarm"]["0-EMERG"] = {"EPON:Dying Gasp (ONU 0)", "GPON:X (AniG 1)"};
  json epon_history = {{"Alarms", json::array()}};
  EXPECT_TRUE(clear_alarms_on_reset(clock_, "ONU", kAlmOnu, epon, epon_history).history_changed);
  EXPECT_THAT(epon["Alarm"]["0-EMERG"], ElementsAre("GPON:X (AniG 1)"));
  // The type is everything before the bracket, spaces included. "Dying Gasp (ONU 0)" gives the
  // type "Dying Gasp", the object type "ONU" and the instance "0".
  EXPECT_EQ(epon_history["Alarms"][0]["Alarm Type"], "Dying Gasp");
  EXPECT_EQ(epon_history["Alarms"][0]["Object Type"], "ONU");
  EXPECT_EQ(epon_history["Alarms"][0]["Object Instance"], "0");
  EXPECT_EQ(epon_history["Alarms"][0]["Source"], "EPON");

  // An OLT: the type up to " - ", no object.
  json olt = get_dflt_olt_state();
  olt["Alarm"]["3-ERROR"] = {"OLT:PON LOS - 1 2", "OLT:Fan Fail", "STATS:OLT-PON:x < 1"};
  json olt_history = {{"Alarms", json::array()}};
  // OLT strings name no object. What follows " - " is detail and is left out, so "PON LOS - 1 2"
  // becomes the type "PON LOS", and two reports that differ only in their detail share one entry.
  const AlarmResetResult ro = clear_alarms_on_reset(clock_, "OLT", kAlmOlt, olt, olt_history);
  EXPECT_TRUE(ro.state_changed);
  EXPECT_THAT(olt["Alarm"]["3-ERROR"], ElementsAre("STATS:OLT-PON:x < 1"));
  std::vector<std::string> olt_types;
  for (const auto& e : olt_history["Alarms"]) {
    olt_types.push_back(e["Alarm Type"]);
    EXPECT_EQ(e["Object Type"], "");
    EXPECT_EQ(e["Object Instance"], "");
    EXPECT_EQ(e["Source"], "OLT");
  }
  EXPECT_THAT(olt_types, ElementsAre("PON LOS", "Fan Fail"));

  // A state without "Alarm History" gets it from the first entry.
  json fresh = {{"ONU", {{"PON Mode", "GPON"}}},
                {"Alarm", {{"1-ALERT", {"GPON:A (AniG 1)"}}, {"2-CRIT", {"GPON:B (AniG 2)"}}}}};
  json fresh_history = {{"Alarms", json::array()}};
  EXPECT_TRUE(clear_alarms_on_reset(clock_, "ONU", kAlmOnu, fresh, fresh_history).history_changed);
  // The lists are emptied but their severity keys remain. The two new entries take ids 1 and 2,
  // starting from a state that had no last id at all.
  EXPECT_EQ(fresh["Alarm"], json({{"1-ALERT", json::array()}, {"2-CRIT", json::array()}}));
  EXPECT_EQ(fresh["Alarm History"]["Last Alarm ID"], 2);

  // Without a history the state is still cleaned.
  json bare = get_dflt_olt_state();
  bare["Alarm"]["3-ERROR"] = {"OLT:Fan Fail"};
  json no_history;
  // The two results are separate because they can differ. Here the string is removed from the
  // state although no history is at hand, so only the state has to be stored.
  const AlarmResetResult rb = clear_alarms_on_reset(clock_, "OLT", kAlmOlt, bare, no_history);
  EXPECT_TRUE(rb.state_changed);
  EXPECT_FALSE(rb.history_changed);
  EXPECT_TRUE(bare["Alarm"]["3-ERROR"].empty());
}

TEST(AlarmPurgeCutoff, TheCutoffDropsAZeroFraction) {
  common::ManualClock clock(kAlmStart);
  EXPECT_EQ(alarm_purge_cutoff_text(clock, 1), "2023-11-13 22:13:20");
  // Going back 90 days takes 14 to the end of October, 31 to the end of September, 30 to the end
  // of August and 15 more to the 16th.
  EXPECT_EQ(alarm_purge_cutoff_text(clock, 90), "2023-08-16 22:13:20");
  clock.advance(std::chrono::microseconds(1500));
  // As soon as there is a fraction it is written with all six digits, so 1500 microseconds appear
  // as ".001500".
  EXPECT_EQ(alarm_purge_cutoff_text(clock, 1), "2023-11-13 22:13:20.001500");
}

TEST_F(AlarmDbTest, TheTimedPurgeTouchesOnlyHistoriesOfDevicesHere) {
  auto ago = [&](int days) { return common::utc_text(clock_.wall_now() - std::chrono::hours(24 * days)); };
  auto entry = [&](int64_t id, bool active, int first, int cleared) {
    json e = alarm_create_hist_entry("T" + std::to_string(id), "", "", "1-ALERT");
    e["Alarm ID"] = id;
    e["Active State"] = active;
    e["Time First Raised"] = ago(first);
    e["Time Last Cleared"] = ago(cleared);
    return e;
  };
  // Only entry 1 is due at 90 days: entry 2 was cleared yesterday, and entry 3 is active despite
  // its old clear time. All devices get this same document, so any difference in the outcome comes
  // from who manages the device.
  const json mixed = {{"CNTL", {{"Version", "R5.1.0"}}},
                      {"Alarms", {entry(1, false, 120, 91), entry(2, false, 200, 1), entry(3, true, 150, 100)}}};
  const std::string olt_here = kAlmOlt;
  const std::string olt_away = "e8:b4:70:00:00:02";
  for (const std::string& id : {olt_here, olt_away}) ASSERT_TRUE(db_->db_put_alarm_history("OLT", id, mixed));
  for (const char* id : {"ONU-HERE", "ONU-AWAY", "ONU-UNKNOWN"}) ASSERT_TRUE(db_->db_put_alarm_history("ONU", id, mixed));
  ASSERT_TRUE(db_->db_put_alarm_history("CNTL", kAlmCntl, mixed));

  std::vector<std::string> asked;
  AlarmPurgeScope scope;
  // Notes each question so that the test can check afterwards which devices were looked up, and
  // how often.
  scope.olt_on_controller = [&](const std::string& mac) {
    asked.push_back(mac);
    return mac == olt_here;
  };
  // One ONU sits on the OLT managed here, one on another OLT, and the third is unknown. An unknown
  // ONU must be left alone, because nothing shows which controller it belongs to.
  scope.onu_olt = [&](const std::string& onu) -> std::optional<std::string> {
    if (onu == "ONU-HERE") return olt_here;
    if (onu == "ONU-AWAY") return olt_away;
    return std::nullopt;
  };
  auto ids_of = [&](const std::string& type, const std::string& id) {
    std::vector<int64_t> out;
    // The document is copied into a local variable first; a loop directly over a part of the
    // temporary result would outlive it.
    const json doc = stored_history(type, id);
    for (const auto& e : doc["Alarms"]) out.push_back(e["Alarm ID"]);
    return out;
  };

  for (const char* type : {"OLT", "ONU", "CNTL"}) chk_alarm_history_timed_purge(env(), scope, type, 90);
  EXPECT_THAT(ids_of("OLT", olt_here), ElementsAre(2, 3));
  EXPECT_THAT(ids_of("OLT", olt_away), ElementsAre(1, 2, 3)) << "another controller's OLT is untouched";
  EXPECT_THAT(ids_of("ONU", "ONU-HERE"), ElementsAre(2, 3));
  EXPECT_THAT(ids_of("ONU", "ONU-AWAY"), ElementsAre(1, 2, 3));
  EXPECT_THAT(ids_of("ONU", "ONU-UNKNOWN"), ElementsAre(1, 2, 3));
  EXPECT_THAT(ids_of("CNTL", kAlmCntl), ElementsAre(2, 3));
  // The purge stores the complete document and not just the list, so sections beside "Alarms" must
  // come through unchanged.
  EXPECT_EQ(stored_history("OLT", olt_here)["CNTL"]["Version"], "R5.1.0") << "written back whole";
  // Four questions for six documents: one for each OLT history and one for each ONU whose OLT is
  // known. The unknown ONU is dropped before the question, and the controller's own history needs
  // none. The order is left open, as it follows the database's answer.
  EXPECT_THAT(asked, UnorderedElementsAre(olt_here, olt_away, olt_here, olt_away));

  // A failed query is reported.
  server_.fail_command("find", 2, -1, "injected");
  chk_alarm_history_timed_purge(env(), scope, "ONU", 90);
  EXPECT_TRUE(cap_.has(alg::Level::Error, "Unable to get documents for Collection: ONU-ALARM-HIST-STATE"));
  // Needed before the last check of this test, which reads a stored history with the same command.
  server_.clear_failures();

  // With a queue the purge is only queued, for the alarm worker.
  std::vector<json> queued;
  // With a queue neither the database nor the scope is consulted here. The entry names only the
  // device type, so whoever carries it out has to supply the number of days and the scope again.
  chk_alarm_history_timed_purge(env(), scope, "ONU", 90, [&](json e) { queued.push_back(e); });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["operation"], static_cast<int>(AlarmOperation::PurgeOldAlarms));
  EXPECT_EQ(queued[0]["deviceType"], "ONU");
  EXPECT_EQ(queued[0]["deviceId"], "");
  EXPECT_THAT(ids_of("ONU", "ONU-AWAY"), ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace veltrin
