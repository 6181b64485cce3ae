/*
 * Drives Collections through whole database round trips and compares what the caller gets with
 * what is stored and what is logged. A typical test seeds documents through c_->db(), calls a db_
 * method and reads the collection back with the fixture's helpers. Commands made to fail on the
 * server separate "not there" from "could not be read", two outcomes the methods must not mix up.
 * Exact time stamps can be expected because time moves only when a test advances the clock.
 */
#include "veltrin/utils/collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <filesystem>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"
#include "veltrin/defaults/embedded_defaults.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "veltrin/utils/default_docs.h"
#include "veltrin/utils/dict.h"
#include "veltrin/utils/schema_validation.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr const char* kOlt = "e8:b4:70:00:00:01";
constexpr const char* kEponOnu = "e8:b4:70:10:00:07";
constexpr const char* kGponOnu = "ALPH00000001";

// One controller database on a fresh test server, reached through the real
// driver; the test clock stands still at 2023-11-14 22:13:20 UTC.
class CollectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache of default documents is reached through free functions and so outlives a fixture.
    // It is emptied before and after each test, or a default that one test placed in its own
    // database directory could show up in the next.
    clear_default_config_cache();
    ASSERT_TRUE(server_.start());
    validator_ = std::make_unique<JsonSchemaValidator>(std::string(built_schema_dir()));
    common::mongo::DbMongoOptions o;
    o.clock = &clock_;
    o.server_selection_timeout_ms = 5000;
    c_ = std::make_unique<Collections>(o);
    // init() reads the server's URI, so the server has to be started first. The ASSERT ends the
    // set-up on failure, and the test body then does not run with an unusable c_.
    ASSERT_NE(c_->db_start(dir_.path(), init(), "R5.1.0", validator_.get()), nullptr);
  }
  void TearDown() override { clear_default_config_cache(); }

  virtual json init() const {
    return {{"databaseType", "mongodb"},
            {"MongoDB", {{"db_uri", server_.uri()}, {"name", "halvo"}}},
            {"JSON", {{"databaseDir", "database/"}}},
            {"Local Copy", {{"CNTL-STATE", false}, {"OLT-STATE", true}, {"ONU-STATE", true}}}};
  }

  // A failed read is recorded and then turned into an empty list, so the test goes on. Callers
  // that index the result therefore assert its size first.
  std::vector<json> all(const std::string& coll) {
    auto docs = c_->db().get_documents(coll, json::object());
    EXPECT_TRUE(docs.has_value()) << coll;
    return docs.value_or(std::vector<json>{});
  }
  json stored(const std::string& coll, const std::string& id) {
    auto d = c_->db().find(coll, id);
    EXPECT_TRUE(d.has_value()) << coll << " " << id;
    return d.value_or(json());
  }
  // listCollections entry and index keys of one collection.
  json collection_info(const std::string& coll) {
    // The name filter leaves at most one entry, so the first batch is the whole answer. A
    // collection that does not exist gives a null json, which tests use to prove that nothing was
    // created.
    auto r = c_->db().layer().command({{"listCollections", 1}, {"filter", {{"name", coll}}}});
    EXPECT_TRUE(r.doc.has_value());
    if (!r.doc) return json();
    const json& batch = (*r.doc)["cursor"]["firstBatch"];
    return batch.empty() ? json() : batch[0];
  }
  // Flattens the indexes to strings: a unique index on NETCONF.Name becomes "NETCONF.Name!", a
  // plain one on time becomes "time". The "_id" key is left out because MongoDB adds that index by
  // itself. An index over several fields would give one string per field.
  std::vector<std::string> index_keys(const std::string& coll) {
    std::vector<std::string> out;
    auto r = c_->db().layer().command({{"listIndexes", coll}});
    if (!r.doc) return out;
    for (const auto& ix : (*r.doc)["cursor"]["firstBatch"])
      for (const auto& [k, v] : ix["key"].items())
        if (k != "_id") out.push_back(k + (ix.value("unique", false) ? "!" : ""));
    return out;
  }

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  lg::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<JsonSchemaValidator> validator_;
  // Declared last and so destroyed first: the clock, directory, server and validator that were
  // handed to it are still alive while it shuts down.
  std::unique_ptr<Collections> c_;
};

TEST_F(CollectionsTest, ANewOltIsCreatedFromTheApplicationDefaultWithFreshState) {
  // None of this belongs to a fresh state, so the later comparison with get_dflt_olt_state() shows
  // that the whole object is replaced. A mere merge would leave "Junk" behind.
  json state = {{"OLT", {{"Reset Count", 9}, {"CFG Read Failed", true}}}, {"Junk", 1}};
  json cfg = c_->db_get_config("OLT", kOlt, &state);
  ASSERT_FALSE(cfg.empty());
  EXPECT_EQ(cfg["OLT"]["Create Date"], "2023-11-14 22:13:20");
  EXPECT_EQ(cfg["OLT"]["CFG Version"], "R5.1.0");
  EXPECT_EQ(state, get_dflt_olt_state()) << "the new device starts with fresh state";
  EXPECT_EQ(cap_.count_exact(lg::Level::Notice,
                             "Document e8:b4:70:00:00:01 and Default not found in Collection OLT-CFG, will use "
                             "application defaults"),
            1u);

  json doc = stored("OLT-CFG", kOlt);
  EXPECT_EQ(doc["NETCONF"]["Name"], kOlt);
  EXPECT_EQ(doc["OLT"]["Create Date"], "2023-11-14 22:13:20");
  EXPECT_THAT(index_keys("OLT-CFG"), ElementsAre("NETCONF.Name!"));

  // Read again: found, merged, not created a second time; the state stays.
  clock_.advance(std::chrono::seconds(5));
  state["OLT"]["Reset Count"] = 3;
  json again = c_->db_get_config("OLT", kOlt, &state);
  // The clock now reads 22:13:25, so a document created a second time would show by its date. The
  // reset count of 3 shows that an existing device keeps the state it came with.
  EXPECT_EQ(again["OLT"]["Create Date"], "2023-11-14 22:13:20");
  EXPECT_EQ(state["OLT"]["Reset Count"], 3);
  EXPECT_EQ(state["OLT"]["CFG Read Failed"], false);
  EXPECT_EQ(all("OLT-CFG").size(), 1u);
}

TEST_F(CollectionsTest, TheStoredDefaultIsMergedIntoANewDocument) {
  json dflt = get_default_config("OLT-Default-CFG", "R5.1.0", "");
  dflt["OLT"]["Max Round Trip Time"] = 400;
  // Prepares the last check of this test: an OLT document that has a "Switch" section of its own
  // must not pick up "Chassis ID" from the default.
  dflt["Switch"] = {{"Chassis ID", "default-switch"}};
  ASSERT_TRUE(c_->db().insert("OLT-CFG", std::string("Default"), dflt));
  json cfg = c_->db_get_config("OLT", kOlt);
  EXPECT_EQ(cfg["OLT"]["Max Round Trip Time"], 400);
  // The notice differs from the one logged when there is no stored default either, so it tells
  // which of the two sources the new document came from.
  EXPECT_TRUE(cap_.has(lg::Level::Notice, "Document e8:b4:70:00:00:01 not found in Collection OLT-CFG, will create "
                                          "from Collection Default"));
  EXPECT_EQ(stored("OLT-CFG", kOlt)["OLT"]["Max Round Trip Time"], 400);

  // A stored OLT document with its own "Switch" section keeps only its keys there.
  json own = {{"Switch", {{"Port ID", "p7"}}}};
  ASSERT_TRUE(c_->db().insert("OLT-CFG", std::string("e8:b4:70:00:00:02"), own));
  json mine = c_->db_get_config("OLT", "e8:b4:70:00:00:02");
  EXPECT_EQ(mine["Switch"], json({{"Port ID", "p7"}}));
}

TEST_F(CollectionsTest, OnuDocumentsFollowTheUseDefaultFlagAndTheirIdKind) {
  json state = get_dflt_onu_state();
  // With the flag false, a missing ONU document is an ordinary answer: an empty object, no insert
  // and no failure mark in the state. Only the calls with true below create documents.
  EXPECT_EQ(c_->db_get_config("ONU", kGponOnu, &state, false), json::object());
  EXPECT_EQ(c_->db_exists("ONU", "CFG", kGponOnu), false) << "nothing created";
  EXPECT_EQ(state["ONU"]["CFG Read Failed"], false);

  json epon = c_->db_get_config("ONU", kEponOnu, nullptr, true);
  json gpon = c_->db_get_config("ONU", kGponOnu, nullptr, true);
  // Both ids went through the same call, so the form of the id alone decides: the colon-separated
  // one gets OLT-Service 0 enabled, the other gets it disabled.
  EXPECT_EQ(stored("ONU-CFG", kEponOnu)["OLT-Service 0"]["Enable"], true);
  EXPECT_EQ(stored("ONU-CFG", kGponOnu)["OLT-Service 0"]["Enable"], false);
  EXPECT_EQ(gpon["ONU"]["Create Date"], "2023-11-14 22:13:20");
  EXPECT_EQ(epon["OLT-Service 0"]["Enable"], true) << "the caller gets what was inserted";
  EXPECT_EQ(epon["NETCONF"]["Name"], kEponOnu);
}

TEST_F(CollectionsTest, TwoThreadsCreatingOneDocumentBothGoOn) {
  // Each thread writes only its own json, and both are read after the joins, so no lock is needed.
  // Nothing forces an order: both calls may find no document and then try to insert one. Whichever
  // comes second must still return a complete configuration, not an empty object.
  json a, b;
  std::thread t1([&] { a = c_->db_get_config("ONU", kEponOnu, nullptr, true); });
  std::thread t2([&] { b = c_->db_get_config("ONU", kEponOnu, nullptr, true); });
  t1.join();
  t2.join();
  EXPECT_EQ(a["OLT-Service 0"]["Enable"], true);
  EXPECT_EQ(b["OLT-Service 0"]["Enable"], true);
  EXPECT_EQ(all("ONU-CFG").size(), 1u);
}

TEST_F(CollectionsTest, AFailedReadCreatesNothingAndMarksTheState) {
  json state = get_dflt_olt_state();
  // Only "find" is made to fail. Inserts still work, which is why the SYSLOG-OLT record checked
  // below can be written while the configuration can't be read.
  server_.fail_command("find", 2, -1, "injected");
  EXPECT_EQ(c_->db_get_config("OLT", kOlt, &state), json::object());
  // The failure has to be lifted before the checks, because they read the database too; db_exists
  // would otherwise answer nullopt instead of false.
  server_.clear_failures();
  EXPECT_EQ(state["OLT"]["CFG Read Failed"], true);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT-CFG, e8:b4:70:00:00:01 can't be read"));
  EXPECT_EQ(c_->db_exists("OLT", "CFG", kOlt), false);
  std::vector<json> log = all("SYSLOG-OLT");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["severity"], "0-EMERG");
  EXPECT_EQ(log[0]["message"], "OLT-CFG, e8:b4:70:00:00:01 can't be read");

  // The next good read clears the mark.
  EXPECT_FALSE(c_->db_get_config("OLT", kOlt, &state).empty());
  EXPECT_EQ(state["OLT"]["CFG Read Failed"], false);
}

// The ERROR lines that begin with `head` and end with `tail`.
size_t errors(const lg::LogCapture& cap, const std::string& head, const std::string& tail) {
  // Comparing only both ends leaves out the validator's explanation in the brackets between them,
  // so the tests do not depend on its wording.
  size_t n = 0;
  for (const auto& l : cap.lines())
    if (l.level == lg::to_int(lg::Level::Error) && l.message.starts_with(head) && l.message.ends_with(tail)) ++n;
  return n;
}

TEST_F(CollectionsTest, OnlyTheFailingValueIsRepairedAndTheMessageSaysFromWhere) {
  const json dflt = get_default_config("OLT-Default-CFG", "R5.1.0", "");
  const std::string head = std::string("OLT ") + kOlt + "  Invalid configuration in Collection: OLT-CFG Field: ";
  struct Case {
    const char* name;
    json stored;
    bool with_state;
    std::vector<std::pair<std::vector<std::string>, json>> want;  // key path -> value
    std::string line_head;
    std::string line_tail;
  };
  // In the first two cases 5000 is the rejected value. With a state, its 777 takes over and the
  // line ends in "Configuration will be ignored"; without one, the default's value does and the
  // line ends in "Default will be used". The valid Reset Count of 2 survives both times, so the
  // repair works on single values and not on sections.
  const std::vector<Case> cases = {
      {"the state's value, the one in force",
       {{"OLT", {{"Max Round Trip Time", 5000}, {"Reset Count", 2}}}},
       true,
       {{{"OLT", "Max Round Trip Time"}, 777}, {{"OLT", "Reset Count"}, 2}},
       head + "OLT.Max Round Trip Time Value: 5000 (",
       " - Configuration will be ignored"},
      {"the default's without a state",
       {{"OLT", {{"Max Round Trip Time", 5000}, {"Reset Count", 2}}}},
       false,
       {{{"OLT", "Max Round Trip Time"}, dflt["OLT"]["Max Round Trip Time"]}, {{"OLT", "Reset Count"}, 2}},
       head + "OLT.Max Round Trip Time Value: 5000 (",
       " - Default will be used"},
      {"one bad key of a section leaves the operator's other keys",
       {{"GPON", {{"Guard Time", "wide"}, {"Discovery Period", 500}, {"Max Frame Size", 2000}}}},
       false,
       {{{"GPON", "Guard Time"}, dflt["GPON"]["Guard Time"]},
        {{"GPON", "Discovery Period"}, 500},
        {{"GPON", "Max Frame Size"}, 2000}},
       head + "GPON.Guard Time Value: wide (",
       " - Default will be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // replace is used because the cases share one id; for the first case it also creates the
    // document. Clearing the captured log afterwards lets the line counts below apply to one case
    // alone.
    ASSERT_TRUE(c_->db().replace(std::string("OLT-CFG"), std::string(kOlt), c.stored));
    cap_.clear();
    json state = get_dflt_olt_state();
    // 777 occurs nowhere in the stored documents, so finding it in the result proves that it came
    // from the state.
    state["OLT"]["Max Round Trip Time"] = 777;
    json cfg = c_->db_get_config("OLT", kOlt, c.with_state ? &state : nullptr);
    ASSERT_FALSE(cfg.empty());
    for (const auto& [path, value] : c.want) EXPECT_EQ(lookup_indices_value_in_dict(cfg, path), value) << path[1];
    EXPECT_EQ(errors(cap_, c.line_head, c.line_tail), 1u) << c.line_head;
    EXPECT_EQ(cap_.count(lg::Level::Error, ""), 1u) << "one line per repair, none for the rest";
    if (c.with_state) {
      EXPECT_EQ(state["OLT"]["CFG Read Failed"], false);
    }
    // Each case stores a single section, so its first key names the part to compare. The repair
    // lives only in the returned copy, and the operator's wrong value stays visible in the
    // database.
    const std::string sect = c.stored.begin().key();
    EXPECT_EQ(stored("OLT-CFG", kOlt)[sect], c.stored[sect]) << "the stored document is not rewritten";
  }
}

TEST_F(CollectionsTest, ABadListEntryWithNothingToTakeItsPlaceIsKeptAndReported) {
  // The middle entry is a number among strings. Neither the default nor the state offers a value
  // for position 1, so the repair has nothing to put there.
  const json primary = {"02:00:00:00:00:01", 5, "02:00:00:00:00:03"};
  ASSERT_TRUE(c_->db().insert("CNTL-CFG", std::string("e8:b4:70:00:00:aa"), json{{"OLTs", {{"Primary", primary}}}}));
  json state = get_dflt_cntl_state();
  json cfg = c_->db_get_config("CNTL", "e8:b4:70:00:00:aa", &state);
  ASSERT_FALSE(cfg.empty()) << "a document that still fails is still the operator's";
  EXPECT_EQ(cfg["OLTs"]["Primary"], primary) << "the other entries stay";
  EXPECT_EQ(state["CNTL"]["CFG Read Failed"], false);
  const std::string where = "Collection: CNTL-CFG Field: OLTs.Primary.1 Value: 5 (";
  // Two lines are due for the same value: one when the document is first checked and one when it
  // fails again after the repair. Both end at the closing bracket, as no replacement is announced.
  // The "1" in OLTs.Primary.1 is the list index counted from zero.
  EXPECT_EQ(errors(cap_, "CNTL e8:b4:70:00:00:aa  Invalid configuration in " + where, ")"), 1u);
  EXPECT_EQ(errors(cap_, "CNTL e8:b4:70:00:00:aa  Configuration still invalid after repair in " + where, ")"), 1u);
}

TEST_F(CollectionsTest, AReplacementThatFailsTooIsReportedWithItsPath) {
  // A default in the database directory hides the shipped one, and breaks
  // the same rule, so the repaired value fails a second time.
  json dflt = get_default_config("OLT-Default-CFG", "R5.1.0", "");
  // 3000 has to break the same limit as 5000 and still differ from it, so the log shows which of
  // the two values failed in which check.
  dflt["OLT"]["Max Round Trip Time"] = 3000;
  fs::create_directories(c_->db_get_dir());
  lg::spit((fs::path(c_->db_get_dir()) / "OLT-Default-CFG.json").string(), dflt.dump());
  // The get_default_config call above may have left the shipped default in the cache. Emptying it
  // after the file is written makes the next lookup go to the database directory.
  clear_default_config_cache();

  ASSERT_TRUE(c_->db().insert("OLT-CFG", std::string(kOlt), json{{"OLT", {{"Max Round Trip Time", 5000}}}}));
  json cfg = c_->db_get_config("OLT", kOlt);
  // The replacement is returned although it fails as well. A second failure is only reported, so a
  // broken default can't make the repair go round again.
  EXPECT_EQ(cfg["OLT"]["Max Round Trip Time"], 3000);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Field: OLT.Max Round Trip Time Value: 5000 ("));
  EXPECT_EQ(errors(cap_,
                   std::string("OLT ") + kOlt +
                       "  Configuration still invalid after repair in Collection: OLT-CFG Field: OLT.Max Round Trip "
                       "Time Value: 3000 (",
                   ")"),
            1u);
}

TEST_F(CollectionsTest, SchemaViolationLinesMaskSecretValues) {
  const std::string cntl = "e8:b4:70:00:00:aa";
  struct Case {
    const char* name;
    json radius;
    std::string shown;  // the "Field: ... Value: ..." part of the line
  };
  // A secret that is itself the failing value is replaced as a whole, here a number shown as ***.
  // When the failing value is an object, only the secret member inside it is masked, and "Max
  // Retry" stays readable for whoever has to find the mistake.
  const std::vector<Case> cases = {
      {"a secret of the wrong type", {{"Shared Secret", 271828}}, "Field: RADIUS.Shared Secret Value: *** ("},
      {"a failing value that holds a secret",
       {{"User Access Monitoring", {{"Username", {{"Shared Secret", "s3cr3t-271828"}, {"Max Retry", 3}}}}}},
       R"(Field: RADIUS.User Access Monitoring.Username Value: {"Shared Secret":"***","Max Retry":3} ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c_->db().replace(std::string("CNTL-CFG"), cntl, json{{"RADIUS", c.radius}}));
    cap_.clear();
    c_->db_get_config("CNTL", cntl);
    EXPECT_TRUE(cap_.has(lg::Level::Error, c.shown)) << c.shown;
  }
  for (const auto& l : cap_.lines()) EXPECT_EQ(l.message.find("271828"), std::string::npos) << l.message;
}

TEST_F(CollectionsTest, BaseDocumentsAreCreatedOnceWithTheirDatesAndIndexes) {
  EXPECT_TRUE(c_->db_create_defaults());
  for (const char* coll : {"SWI-CFG", "CNTL-CFG", "OLT-CFG", "ONU-CFG", "CASC-CFG", "DS-MAP-CFG", "CNTL-ALARM-CFG",
                           "OLT-ALARM-CFG", "ONU-ALARM-CFG"})
    EXPECT_EQ(c_->db().doc_exists(coll, "Default"), true) << coll;
  EXPECT_EQ(c_->db().doc_exists("SLA-CFG", "Max"), true);
  EXPECT_EQ(c_->db().doc_exists("SLA-CFG", "Min"), true);
  EXPECT_EQ(stored("OLT-CFG", "Default")["OLT"]["Create Date"], "2023-11-14 22:13:20");
  EXPECT_EQ(stored("CNTL-CFG", "Default")["CNTL"]["CFG Version"], "R5.1.0");
  // The SLA templates are created without the date that the OLT default receives, so the stamping
  // depends on the kind of document.
  EXPECT_FALSE(stored("SLA-CFG", "Max").contains("Create Date"));
  EXPECT_THAT(index_keys("ONU-CFG"), ElementsAre("NETCONF.Name!"));
  // Eleven is the nine collections with a "Default" document plus "Max" and "Min" in SLA-CFG. A
  // base document added to the sequence changes this count and the one at the end of the test.
  EXPECT_EQ(cap_.count(lg::Level::Notice, "Base File Missing: Creating document"), 11u);

  // A deleted base document comes back on the next pass; the others are left alone.
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(c_->db().layer().delete_one("CASC-CFG", {{"_id", "Default"}}).ok);
  cap_.clear();
  EXPECT_TRUE(c_->db_create_defaults());
  EXPECT_EQ(cap_.count_exact(lg::Level::Notice, "Base File Missing: Creating document Default in collection CASC-CFG"),
            1u);
  EXPECT_EQ(cap_.count(lg::Level::Notice, "Base File Missing"), 1u);
  // The second pass ran a minute later; rewriting this document would have moved its date to
  // 22:14:20.
  EXPECT_EQ(stored("OLT-CFG", "Default")["OLT"]["Create Date"], "2023-11-14 22:13:20");

  server_.fail_command("find", 2, -1, "injected");
  EXPECT_FALSE(c_->db_create_defaults());
  server_.clear_failures();
  // The server still answers here, though with errors, so the sequence goes through all eleven
  // documents and logs one line for each. An unreachable server ends it at the first, as the next
  // test shows.
  EXPECT_EQ(cap_.count(lg::Level::Error, "Unable to get default from database for document"), 11u);
}

// The sequence ends at a stop request, and at the first step that cannot
// reach the server: eleven server selections would hold a stopping program.
TEST_F(CollectionsTest, BaseDocumentsStopAtAStopAndAtTheFirstUnreachableStep) {
  // Builds a separate connection for each half of the test, so that c_ stays usable for looking at
  // the database. The 300 ms limit keeps the wait short once the server is gone.
  auto connected = [&] {
    common::mongo::DbMongoOptions o;
    o.clock = &clock_;
    o.server_selection_timeout_ms = 300;
    auto c = std::make_unique<Collections>(o);
    EXPECT_NE(c->db_start(dir_.path(), init(), "R5.1.0", validator_.get()), nullptr);
    return c;
  };
  std::unique_ptr<Collections> stopping = connected();
  stopping->db().shutdown();
  EXPECT_FALSE(stopping->db_create_defaults());
  EXPECT_EQ(cap_.count(lg::Level::Notice, "Base File Missing"), 0u);
  // Asked through c_, since the other object has been shut down. The first document of the
  // sequence is missing, so the stop took effect before any insert.
  EXPECT_EQ(c_->db().doc_exists("SWI-CFG", "Default"), false);

  // It has to connect while the server still runs, because the helper expects db_start to succeed;
  // the server is stopped only afterwards.
  std::unique_ptr<Collections> cut_off = connected();
  server_.stop();
  cap_.clear();
  EXPECT_FALSE(cut_off->db_create_defaults());
  // One line instead of eleven: after the first failed step the remaining ten are not tried, so
  // the server selection limit is waited out once and not for each document.
  EXPECT_EQ(cap_.count(lg::Level::Error, "Unable to get default from database for document"), 1u);
  EXPECT_TRUE(cut_off->db().layer().unreachable());
}

TEST_F(CollectionsTest, TheFirstEventLogInsertCreatesACappedCollectionWithIndexes) {
  EXPECT_TRUE(c_->log_update("ONU", "6-info", kGponOnu, "Registered"));
  // 1500 microseconds are 0.001500 s. The first record falls on a whole second and is stored
  // without a fraction, while the second carries all six digits.
  clock_.advance(std::chrono::microseconds(1500));
  EXPECT_TRUE(c_->log_update("ONU", "1-ALERT", kGponOnu, "Lost"));
  json info = collection_info("SYSLOG-ONU");
  EXPECT_EQ(info["options"]["capped"], true);
  EXPECT_EQ(info["options"]["size"], DFLT_MAX_COLLECTION_SIZE);
  EXPECT_THAT(index_keys("SYSLOG-ONU"), UnorderedElementsAre("device ID", "time"));
  std::vector<json> recs = all("SYSLOG-ONU");
  ASSERT_EQ(recs.size(), 2u);
  // The id is generated at insert and can't be predicted, so it is removed before the whole record
  // is compared.
  recs[0].erase("_id");
  EXPECT_EQ(recs[0], json({{"time", "2023-11-14 22:13:20"},
                           {"device ID", kGponOnu},
                           {"severity", "6-INFO"},
                           {"message", "Registered"},
                           {"valid", true}}));
  EXPECT_EQ(recs[1]["time"], "2023-11-14 22:13:20.001500");

  // An unknown severity and an unknown device type are both refused before anything is written:
  // the record count stays at two, and no SYSLOG-SLA collection appears.
  EXPECT_FALSE(c_->log_update("ONU", "9-LOUD", kGponOnu, "x"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Log severity of 9-LOUD is not supported"));
  EXPECT_FALSE(c_->log_update("SLA", "6-INFO", kGponOnu, "x"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Log device of SLA is not supported"));
  EXPECT_EQ(all("SYSLOG-ONU").size(), 2u);
  EXPECT_TRUE(collection_info("SYSLOG-SLA").is_null());
}

TEST_F(CollectionsTest, StatisticsOfOneMicrosecondBothLandWithWrappedCounters) {
  c_->db_set_max_stats_size(MIN_MAX_COLLECTION_SIZE);
  // BSON has no unsigned 64-bit integer, so counters above INT64_MAX are stored with their bits
  // read as signed. 18446744073709551615 is 2^64 - 1 and becomes -1; 9223372036854775808 is 2^63
  // and becomes INT64_MIN. The nested "Per Port" value shows that the conversion reaches inner
  // objects.
  json stats = {{"OLT-PON", {{"RX Frames", 18446744073709551615ull}, {"Per Port", {{"0", 9223372036854775808ull}}}}}};
  c_->db_put_stats("OLT", kOlt, stats);
  c_->db_put_stats("OLT", kOlt, stats);  // same clock reading
  std::vector<json> recs = all("STATS-OLT");
  ASSERT_EQ(recs.size(), 2u);
  // The clock did not move between the two inserts, so equal ids would have cost one record.
  // "Time" equals "_id" in both, which means that the id and the time are kept distinct together.
  EXPECT_NE(recs[0]["_id"], recs[1]["_id"]);
  for (const auto& r : recs) {
    EXPECT_EQ(r["Time"], r["_id"]);
    EXPECT_EQ(r["device ID"], kOlt);
    EXPECT_EQ(r["valid"], true);
    EXPECT_EQ(r["OLT-PON"]["RX Frames"], -1);
    EXPECT_EQ(r["OLT-PON"]["Per Port"]["0"].get<int64_t>(), INT64_MIN);
  }
  json info = collection_info("STATS-OLT");
  EXPECT_EQ(info["options"]["capped"], true);
  EXPECT_EQ(info["options"]["size"], MIN_MAX_COLLECTION_SIZE);
  EXPECT_THAT(index_keys("STATS-OLT"), ElementsAre("device ID"));

  c_->db_put_debug("OLT", kOlt, {{"Dump", "x"}});
  EXPECT_EQ(all("DEBUG-OLT").size(), 1u);
  // The size set at the start of the test applies to statistics only; the debug collection is
  // still created with the default.
  EXPECT_EQ(collection_info("DEBUG-OLT")["options"]["size"], DFLT_MAX_COLLECTION_SIZE);
}

TEST_F(CollectionsTest, StateDocumentsMergeOverTheirSkeletonAndKeepALocalCopy) {
  EXPECT_EQ(c_->db_get_state("ONU", kGponOnu), get_dflt_onu_state());
  // Without a stored document the caller gets the skeleton for that type. An unsupported type
  // gives an empty object, and nullopt is kept for a read that failed, as the end of this test
  // checks.
  EXPECT_EQ(c_->db_get_state("SWI", "e8:b4:70:00:00:09"), json({{"SWI", json::object()}}));
  EXPECT_EQ(c_->db_get_state("SLA", "x"), json::object());

  json state = get_dflt_onu_state();
  state["ONU"]["Vendor"] = "ALPH";
  state["ONU"]["Bad.Key"] = 1;  // refused alone; the rest lands
  state["Ünïcode"] = "wert";
  EXPECT_TRUE(c_->db_put_state("ONU", kEponOnu, state));
  json doc = stored("ONU-STATE", kEponOnu);
  // State documents are stamped with six decimals even on a whole second, unlike the event-log
  // records.
  EXPECT_EQ(doc["Time"], "2023-11-14 22:13:20.000000");
  EXPECT_EQ(doc["ONU"]["Vendor"], "ALPH");
  EXPECT_FALSE(doc["ONU"].contains("Bad.Key"));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU-STATE e8:b4:70:10:00:07  Key ONU/Bad.Key refused"));

  // The name drops the colons of the id, and "database/" is the databaseDir from init(), taken
  // below the temporary directory.
  std::string copy = lg::slurp(dir_.file("database/ONU-e8b470100007-STATE.json"));
  json parsed = json::parse(copy);
  EXPECT_EQ(parsed["ONU"]["Vendor"], "ALPH");
  EXPECT_THAT(copy, HasSubstr("\"Ünïcode\": \"wert\"")) << "non-ASCII written as it is";
  EXPECT_THAT(copy, HasSubstr("\n    \"Alarm\": {")) << "indented by 4";
  EXPECT_LT(copy.find("\"Alarm\""), copy.find("\"CNTL\"")) << "keys sorted";

  json merged = *c_->db_get_state("ONU", kEponOnu);
  EXPECT_EQ(merged["ONU"]["Vendor"], "ALPH");
  EXPECT_EQ(merged["ONU"]["FW Version"], "UNKNOWN");

  // Field updates: dotted paths, upsert, a refused key dropped alone.
  EXPECT_TRUE(c_->db_update_state("OLT", kOlt, {{"OLT.Reset Count", 4}, {"ONUs", {{"bad.id", 1}, {"GOOD", 2}}},
                                                 {"$set", 1}}));
  // A top-level "OLT.Reset Count" is a field path and reaches into the OLT section. Dots are
  // refused only further down, where "bad.id" would be a real key; its neighbour "GOOD" is still
  // written, and the top-level "$set" is dropped.
  json olt = stored("OLT-STATE", kOlt);
  EXPECT_EQ(olt["OLT"]["Reset Count"], 4);
  EXPECT_EQ(olt["ONUs"], json({{"GOOD", 2}}));
  EXPECT_FALSE(fs::exists(dir_.file("database/OLT-e8b470000001-STATE.json"))) << "no complete state given";
  // An update carries only some fields, so the local copy can't be built from it. It is written
  // when the caller passes the complete state along.
  json complete = get_dflt_olt_state();
  EXPECT_TRUE(c_->db_update_state("OLT", kOlt, {{"Time", "t"}}, &complete));
  EXPECT_TRUE(fs::exists(dir_.file("database/OLT-e8b470000001-STATE.json")));

  // An id that is no safe file name still has its document, but no file.
  EXPECT_TRUE(c_->db_put_state("ONU", "../../ALPH1", get_dflt_onu_state()));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "Unable to write state to File: ../../ALPH1 - not a safe file name"));
  EXPECT_FALSE(fs::exists(dir_.file("ALPH1-STATE.json"))) << "nothing written outside its directory";

  // init() turns the copy off for CNTL-STATE and on for the OLT and ONU states, which is why the
  // same kind of call leaves no file here.
  c_->db_put_state("CNTL", kOlt, get_dflt_cntl_state());
  EXPECT_FALSE(fs::exists(dir_.file("database/CNTL-e8b470000001-STATE.json"))) << "local copy off for CNTL-STATE";

  server_.fail_command("find", 2, -1, "injected");
  EXPECT_EQ(c_->db_get_state("OLT", kOlt), std::nullopt);
  EXPECT_EQ(c_->db_exists("OLT", "STATE", kOlt), std::nullopt) << "a failed read is no answer";
  server_.clear_failures();
  EXPECT_EQ(c_->db_exists("OLT", "STATE", kOlt), true);
}

TEST_F(CollectionsTest, TemplatesFallBackToTheirApplicationDefaults) {
  auto gold = c_->db_get_sla("Gold");
  // The two flags are independent: a missing template is still valid when a shipped default takes
  // its place. "Gold" has none of its own and gets the one for "Min", while "Max" gets its own.
  EXPECT_TRUE(gold.missing);
  EXPECT_TRUE(gold.valid);
  EXPECT_EQ(gold.document, get_default_config("SLA-Min-CFG", "R5.1.0", ""));
  EXPECT_EQ(c_->db_get_sla("Max").document, get_default_config("SLA-Max-CFG", "R5.1.0", ""));
  EXPECT_EQ(c_->db_get_casc_cfg("Any").document, get_default_config("CASC-Default-CFG", "R5.1.0", ""));

  json sla = get_default_config("SLA-Min-CFG", "R5.1.0", "");
  sla["Up Best Effort Rate"] = "fast";
  ASSERT_TRUE(c_->db().insert("SLA-CFG", std::string("Odd"), sla));
  auto odd = c_->db_get_sla("Odd");
  EXPECT_FALSE(odd.missing);
  // A stored template that breaks the schema is reported but not repaired, unlike a device
  // configuration. The caller receives it as stored and has to look at valid before using it.
  EXPECT_FALSE(odd.valid);
  EXPECT_EQ(odd.document["Up Best Effort Rate"], "fast") << "still returned";
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "SLA-CFG Odd  Invalid configuration in Field: Up Best Effort Rate Value: fast ("));

  // This collection has no fallback for a missing document, so the result is an empty object
  // marked invalid.
  auto none = c_->db_get_ds_map("None");
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.document, json::object());

  server_.fail_command("find", 2, -1, "injected");
  auto failed = c_->db_get_sla("Gold");
  // A failed read must not pass for a missing template, or the default would be used in place of
  // one that may exist. The null document tells it apart from the empty object returned when
  // nothing was found.
  EXPECT_FALSE(failed.missing);
  EXPECT_FALSE(failed.valid);
  EXPECT_TRUE(failed.document.is_null());
  EXPECT_TRUE(c_->db_get_ds_map("None").document.is_null());
  server_.clear_failures();
}

TEST_F(CollectionsTest, ServiceAndAlarmConfigurationsReportWhatIsMissing) {
  auto srv = c_->db_get_srv_cfg(kGponOnu, "SRV-Gold-CFG.json");
  // The reference may carry the "SRV-", "-CFG" and ".json" parts of a file name; they are stripped
  // before the lookup, so the document is searched for as "Gold".
  EXPECT_EQ(srv.id, "Gold");
  EXPECT_EQ(srv.document, json::object());
  EXPECT_TRUE(cap_.has(lg::Level::Alert, "ONU ALPH00000001  Service Configuration of Gold is not found in SRV-CFG"));
  std::vector<json> log = all("SYSLOG-ONU");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["message"], "Can't load service configuration from Gold in SRV-CFG");
  EXPECT_EQ(log[0]["severity"], "1-ALERT");

  json state = get_dflt_olt_state();
  EXPECT_EQ(c_->db_get_alarm_cfg("OLT", "Default", state), json::object());
  // The state records the outcome under the collection's name: the id of the document in use, or
  // this text when there is none. The later successful read overwrites it, so no old failure text
  // remains.
  EXPECT_EQ(state["OLT"]["OLT-ALARM-CFG"], "Document Not Found");
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT Alarm Config Missing: Collection OLT-ALARM-CFG, Document Default"));
  ASSERT_TRUE(c_->db_create_defaults());
  EXPECT_EQ(c_->db_get_alarm_cfg("OLT", "Default", state)["_id"], "Default");
  EXPECT_EQ(state["OLT"]["OLT-ALARM-CFG"], "Default");
}

TEST_F(CollectionsTest, AnOldAlarmHistoryIsReinitialised) {
  // This document has neither the "CNTL" version nor the "Alarms" list that a current one holds,
  // and so counts as old. Its content is discarded, and the empty history is both returned and
  // stored.
  ASSERT_TRUE(c_->db().replace("ONU-ALARM-HIST-STATE", kGponOnu, {{"Old", 1}}));
  json h = c_->db_get_alarm_history("ONU", kGponOnu, std::string("R5.1.0")).value();
  json expect = {{"CNTL", {{"Version", "R5.1.0"}}}, {"Alarms", json::array()}};
  EXPECT_EQ(h, expect);
  json doc = stored("ONU-ALARM-HIST-STATE", kGponOnu);
  doc.erase("_id");
  EXPECT_EQ(doc, expect);
  EXPECT_TRUE(cap_.has(lg::Level::Warning,
                       "ONU ALPH00000001  Old Alarm History document detected - reinitializing database contents"));
  // With no version given, the version field is still present but empty, so readers need not test
  // for the key.
  EXPECT_EQ(c_->db_get_alarm_history("ONU", "other", std::nullopt)->at("CNTL")["Version"], "");

  // Old cleared alarms: one entry inactive and one raised before the limit,
  // possibly different entries.
  auto put = [&](const char* id, json alarms) {
    ASSERT_TRUE(c_->db_put_alarm_history("ONU", id, {{"Alarms", alarms}}));
  };
  // Limit 2023-06-01: the first entry is inactive but raised later, the second was raised earlier
  // but is still active. The two conditions are met by different entries, and that is enough for a
  // match. "active" and "recent" below each meet only one of them and stay out. The year-first
  // format makes text order equal time order.
  put("split", json::array({{{"Active State", false}, {"Time First Raised", "2023-12-01 00:00:00"}},
                            {{"Active State", true}, {"Time First Raised", "2023-01-01 00:00:00"}}}));
  put("active", json::array({{{"Active State", true}, {"Time First Raised", "2023-01-01 00:00:00"}}}));
  put("recent", json::array({{{"Active State", false}, {"Time First Raised", "2023-12-01 00:00:00"}}}));
  auto old = c_->db_get_old_historical_alarms("ONU-ALARM-HIST-STATE", "2023-06-01 00:00:00");
  ASSERT_TRUE(old.has_value());
  std::vector<std::string> ids;
  for (const auto& d : *old) ids.push_back(d["_id"]);
  EXPECT_THAT(ids, ElementsAre("split"));
}

TEST_F(CollectionsTest, MibCopiesAreReplacedAndUpdatedWithoutUpsert) {
  // An empty MIB is refused, so a failed upload from the ONU can't wipe a stored copy.
  EXPECT_FALSE(c_->db_put_onu_mib_state(kGponOnu, json::object(), true));
  EXPECT_TRUE(c_->db_put_onu_mib_state(kGponOnu, {{"ONT-G", {{"0", {{"vendor_id", "ALPH"}}}}}}, true));
  EXPECT_EQ(c_->db_get_onu_mib_state(kGponOnu, true)->at("Time"), "2023-11-14 22:13:20.000000");
  // The last argument picks the copy: true stands for MIB-RST-STATE and false for MIB-CUR-STATE,
  // which does not exist yet.
  EXPECT_EQ(c_->db_exists("ONU", "MIB-RST-STATE", kGponOnu), true);
  EXPECT_FALSE(c_->db_update_onu_mib_state(kGponOnu, {{"ONT-G.0.vendor_id", "X"}}, false)) << "no current copy";
  // The refused update must not have created a document holding just the one changed field, since
  // that would look like a complete MIB copy.
  EXPECT_EQ(c_->db_exists("ONU", "MIB-CUR-STATE", kGponOnu), false);
  EXPECT_TRUE(c_->db_update_onu_mib_state(kGponOnu, {{"ONT-G.0.vendor_id", "X"}}, true));
  EXPECT_EQ(c_->db_get_onu_mib_state(kGponOnu, true)->at("ONT-G")["0"]["vendor_id"], "X");
}

TEST_F(CollectionsTest, FirmwareIsCopiedUnderASafeLocalName) {
  // Upload through the driver's own GridFS bucket.
  {
    testkit::mongo::testing::ClientPtr client(mongoc_client_new(server_.uri().c_str()));
    ASSERT_TRUE(client);
    mongoc_database_t* db = mongoc_client_get_database(client.get(), "halvo");
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&opts, "bucketName", "ONU-FIRMWARE");
    bson_error_t err;
    mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(db, &opts, nullptr, &err);
    ASSERT_NE(bucket, nullptr) << err.message;
    mongoc_stream_t* up = mongoc_gridfs_bucket_open_upload_stream(bucket, "fw-1.2.bin", nullptr, nullptr, &err);
    ASSERT_NE(up, nullptr) << err.message;
    const char data[] = "firmware image";
    // The size without the terminating zero is 14 bytes. The cast is there because the driver's
    // write function takes a non-const buffer, though it only reads from it.
    ASSERT_EQ(mongoc_stream_write(up, const_cast<char*>(data), sizeof data - 1, 0), ssize_t(sizeof data - 1));
    // Closing the upload stream is what completes the file: GridFS then writes the last chunk and
    // the file's own record. The handles are released afterwards, the database before the client
    // that it belongs to.
    mongoc_stream_close(up);
    mongoc_stream_destroy(up);
    mongoc_gridfs_bucket_destroy(bucket);
    bson_destroy(&opts);
    mongoc_database_destroy(db);
  }
  fs::path cwd = fs::current_path();
  // The local copy is written relative to the working directory, so the test moves into its
  // temporary directory for the three calls. It moves back before the first ASSERT, as a failure
  // there would leave the whole process in a directory that is about to be removed.
  fs::current_path(dir_.path());
  auto got = c_->db_get_fw_filename("ONU", kEponOnu, "fw-1.2.bin");
  auto unsafe = c_->db_get_fw_filename("ONU", kEponOnu, "fw 1.2;.bin");
  auto missing = c_->db_get_fw_filename("ONU", kEponOnu, "none.bin");
  fs::current_path(cwd);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.local_name, "e8b470100007_fw-1.2.bin");
  EXPECT_EQ(lg::slurp(dir_.file(got.local_name)), "firmware image");
  // The prefix in the local name has lost its colons, so the id must be passed in that form to get
  // the original name back.
  EXPECT_EQ(db_get_real_fw_filename("e8b470100007", got.local_name), "fw-1.2.bin");
  EXPECT_FALSE(unsafe.ok);
  EXPECT_FALSE(missing.ok);
  // Only the beginning of the message is compared, because the driver's own error text follows the
  // dash.
  EXPECT_THAT(missing.error, HasSubstr("File none.bin not found in the database - "));
}

}  // namespace
}  // namespace veltrin
