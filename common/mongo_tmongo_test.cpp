/*
 * Runs TMongo against a TestServer and checks both what each call returns and what it logs. The
 * fixtures share one manual clock and one captured logger, which reach a TMongo through its
 * options, so retry waits and record times move only when a test says so. The first tests build
 * their own TMongo to look at starting and failing to start. Later ones work on an object that has
 * already connected, without relay for single-document work and with relay for batches and write
 * concerns. Many log checks search everything captured so far, so a test clears the log where
 * earlier lines could match.
 */
#include "common/mongo_tmongo.h"

#include <gtest/gtest.h>

#include <future>

#include "common/mongo_log_source.h"
#include "testing/support/common/mongo_test_support.h"
#include "common/time_text.h"

namespace common::mongo {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using logging::Level;
using logging::LogCapture;
using testing::dump;
using testing::eventually;
using testing::init_for;
using testing::server_options;
using testkit::mongo::TestServer;

constexpr const char* kTmongoLog = "TMongoTest";

class TMongoTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::get_logger(kTmongoLog).set_propagate(false); }

  // The result points at the fixture's clock and the named logger, so a TMongo built from it must
  // not outlive the fixture. The selection timeout of 1000 ms keeps an attempt against a stopped
  // server to about a second.
  TMongoOptions options(bool relay = false) {
    TMongoOptions o;
    o.logger = &logging::get_logger(kTmongoLog);
    o.clock = &clock_;
    o.server_selection_timeout_ms = 1000;
    o.relay = relay;
    return o;
  }

  ManualClock clock_;
  LogCapture log_{kTmongoLog};
};

TEST_F(TMongoTest, RetriesUntilClosedAndGivesUpWithoutARetryDelay) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  // The settings are built while the server runs and used after it has stopped, so they name an
  // address where nothing answers.
  json init = init_for(server);
  server.stop();
  {
    TMongo db(10, "Auth", false, options());
    // start does not return while it keeps retrying, so it runs on its own thread and the test
    // watches from outside.
    auto done = std::async(std::launch::async, [&] { return db.start(init); });
    // Returns once start is waiting on the clock for its next try, so the first attempt has logged
    // everything by now. The clock is not advanced, so a second attempt cannot begin and the count
    // of exactly one below holds.
    ASSERT_TRUE(clock_.await_waiters(1));
    EXPECT_TRUE(log_.has(Level::Error, "Auth: Server Selection Timeout connecting to mongodb: ")) << dump(log_);
    EXPECT_TRUE(log_.has(Level::Error, "Server URI: mongodb://*:*@127.0.0.1:"));
    EXPECT_EQ(log_.count_exact(Level::Error, "Auth: Database not connected. Retrying..."), 1u);
    // With the clock standing still, close is what ends the wait. The 20 s below is real time and
    // only bounds a hang.
    db.close();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), nullptr);
  }
  // A first argument of 0 means no retry delay: one failed attempt ends start with nullptr, so it
  // can run on the test's own thread.
  TMongo once(0, "Auth", false, options());
  EXPECT_EQ(once.start(init), nullptr);
  EXPECT_TRUE(log_.has(Level::Error, "Auth: Database not connected."));
  // Goes through the lines of both objects, and searches for the percent-encoded form because that
  // is how a password stands inside a URI.
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("s3%20cr"), std::string::npos) << l.message;
}

TEST_F(TMongoTest, StartConnectsAndReportsAMissingDatabase) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  // With a retry delay of 10 a missing database is logged but start still returns a database, as
  // the server itself answered.
  TMongo db(10, "UmtMongo", false, options());
  ASSERT_NE(db.start(init_for(server)), nullptr);
  EXPECT_TRUE(db.authenticated());
  // The credentials appear as *:*, the form mask_uri gives to a user name and password.
  EXPECT_TRUE(log_.has(Level::Info, "UmtMongo: Mongo Database URI 'mongodb://*:*@127.0.0.1:"));
  EXPECT_TRUE(log_.has(Level::Error,
                       "UmtMongo: Configured database halvo does not exist in the configured mongo instance at 127.0.0.1"));
  EXPECT_TRUE(log_.has(Level::Notice, "UmtMongo: Need to Create Mongo Database halvo"));

  // Without a retry delay the missing database ends the start.
  TMongo strict(0, "", false, options());
  EXPECT_EQ(strict.start(init_for(server)), nullptr);
  // Create-if-missing does not complain.
  log_.clear();
  TMongo lenient(0, "", true, options());
  EXPECT_NE(lenient.start(init_for(server)), nullptr);
  EXPECT_FALSE(log_.has(Level::Error, "does not exist"));
}

TEST_F(TMongoTest, NoUriIsAnErrorAndOtherDatabaseTypesAreEmpty) {
  TMongo db(10, "", false, options());
  // Only the name is given, so build_uri stops at the missing host and port, and start turns its
  // error text into an exception instead of retrying.
  EXPECT_THROW(db.start(json{{"databaseType", "mongodb"}, {"MongoDB", {{"name", "x"}}}}), std::runtime_error);
  EXPECT_TRUE(log_.has(Level::Error, "Database initialization failed - MongoDB parameters name, host or port not set"));
  TMongo other(10, "", false, options());
  EXPECT_EQ(other.start(json{{"databaseType", "EMPTY"}}), nullptr);
  // An operator's URI: the password is hidden in the log, found by parsing.
  TMongo bad(10, "", false, options());
  // build_uri hands a db_uri through unread, so this one, which has credentials but no host, fails
  // only when the driver parses it.
  EXPECT_THROW(bad.start(json{{"databaseType", "mongodb"}, {"MongoDB", {{"db_uri", "mongodb://u:topsecret@/x"}}}}),
               std::runtime_error);
  EXPECT_TRUE(log_.has(Level::Warning, "Mongo Database URI Parsing Error - "));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("topsecret"), std::string::npos) << l.message;
}

// Gives each test a running server and a connected TMongo without relay. Create-if-missing is on,
// so the absent database on a new server is no error. db_ is declared after server_ and is
// therefore destroyed first, while the server and the base fixture's clock still exist.
class TMongoServerTest : public TMongoTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the logger setup has to be called by hand.
    TMongoTest::SetUp();
    ASSERT_TRUE(server_.start());
    db_ = std::make_unique<TMongo>(10, "Auth", true, options());
    ASSERT_NE(db_->start(init_for(server_)), nullptr);
  }
  TestServer server_{server_options()};
  std::unique_ptr<TMongo> db_;
};

TEST_F(TMongoServerTest, DocumentOperations) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db_->replace("CPE-STATE", id, json{{"n", id}, {"x", {{"y", 1}}}}));
  EXPECT_EQ(db_->find("CPE-STATE", "b")->at("n"), "b");
  // The last argument turns the id match round: asked for anything but "a", find returns "b".
  EXPECT_EQ(db_->find("CPE-STATE", "a", true)->at("n"), "b");
  EXPECT_EQ(db_->find("CPE-STATE", "zz"), std::nullopt);
  EXPECT_TRUE(log_.has(Level::Warning, "Auth: Could not find zz from CPE-STATE of MongoDB"));

  // A limit of 1 gives the document itself, not a list. With false as the last argument the order
  // is descending, so "c" comes first.
  EXPECT_EQ(db_->query("CPE-STATE", json::object(), json::object(), 1, false)["n"], "c");
  // A limit of 0 means no limit, and true sorts ascending, so "a" leads. The projection names only
  // n, yet _id comes along, as MongoDB includes it unless told otherwise.
  json list = db_->query("CPE-STATE", json::object(), json{{"n", 1}}, 0, true);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (json{{"_id", "a"}, {"n", "a"}}));
  // A limit above 1 gives a list even for a single match. The size tells them apart: the document
  // itself would count three members, _id, n and x.
  EXPECT_EQ(db_->query("CPE-STATE", json{{"n", "b"}}, {}, 2).size(), 1u);
  EXPECT_TRUE(db_->query("CPE-STATE", json{{"n", "none"}}).is_null());

  EXPECT_EQ(db_->exists("CPE-STATE", "a"), std::optional<bool>(true));
  EXPECT_EQ(db_->exists("CPE-STATE", "q"), std::optional<bool>(false));
  EXPECT_TRUE(db_->collection_exists("CPE-STATE"));
  EXPECT_FALSE(db_->collection_exists("NOPE"));
  EXPECT_EQ(db_->count("CPE-STATE"), std::optional<int64_t>(3));
  EXPECT_EQ(db_->count("CPE-STATE", json{{"n", "a"}}), std::optional<int64_t>(1));
  EXPECT_EQ(*db_->get_ids("CPE-STATE"), (std::vector<json>{"a", "b", "c"}));

  // The dotted name reaches into x and sets y to null there, while Time becomes a member of the
  // document itself.
  ASSERT_TRUE(db_->update("CPE-STATE", json{{"_id", "a"}}, json{{"$set", {{"x.y", nullptr}, {"Time", "t"}}}}));
  ASSERT_TRUE(db_->update("CPE-STATE", json{{"_id", "d"}}, json{{"$set", {{"n", "d"}}}}));  // upserts
  // The result is keyed by id, and the last argument adds an "<id> Time" entry for each. Document
  // d has neither x nor Time, so it gets an empty object and an empty text instead of being left
  // out.
  json f = *db_->get_field("CPE-STATE", "x", true);
  EXPECT_EQ(f["a"], (json{{"y", nullptr}}));
  EXPECT_EQ(f["a Time"], "t");
  EXPECT_EQ(f["d"], json::object());
  EXPECT_EQ(f["d Time"], "");
  // Reads x.y for each id and, unlike get_field, leaves out documents without a value: a holds
  // null and d has no x, so b and c remain.
  json f2 = *db_->get_field2("CPE-STATE", "x", "y");
  EXPECT_EQ(f2, (json{{"b", 1}, {"c", 1}}));

  EXPECT_GT(db_->size("CPE-STATE"), 0);
  EXPECT_EQ(db_->size("NOPE"), -1);

  // Deletes: one, a list, all but one, the oldest.
  EXPECT_TRUE(db_->remove("CPE-STATE", "d"));
  // The document is already gone; deleting nothing counts as a failure and is logged as an error.
  EXPECT_FALSE(db_->remove("CPE-STATE", "d"));
  EXPECT_TRUE(log_.has(Level::Error, "Auth: MongoDB-Collection CPE-STATE delete document d in mongodb failed"));
  EXPECT_FALSE(db_->remove("CPE-STATE", "d", false));
  // Of a, b and c, the oldest is a.
  EXPECT_TRUE(db_->delete_oldest("CPE-STATE"));
  EXPECT_EQ(*db_->get_ids("CPE-STATE"), (std::vector<json>{"b", "c"}));
  // The last argument inverts the match as it does in find: b is kept and c goes.
  EXPECT_TRUE(db_->remove("CPE-STATE", "b", true, true));
  EXPECT_EQ(*db_->get_ids("CPE-STATE"), (std::vector<json>{"b"}));
  ASSERT_TRUE(db_->replace("CPE-STATE", "e", json{{"n", 1}}));
  // Two plain strings in braces make a JSON array, not a pair, so this is a list of two ids.
  EXPECT_TRUE(db_->remove("CPE-STATE", json{"b", "e"}));
  EXPECT_EQ(db_->count("CPE-STATE"), std::optional<int64_t>(0));

  EXPECT_TRUE(db_->create("STATS-X", 4096));
  EXPECT_TRUE(db_->create("STATS-X", 4096));  // already there
  EXPECT_TRUE(db_->drop("STATS-X"));
  EXPECT_FALSE(db_->collection_exists("STATS-X"));
}

TEST_F(TMongoServerTest, InsertCreatesCappedCollectionsAndHandlesDuplicates) {
  db_->set_max_stats_size(65536);
  // An empty optional leaves the earlier limit in place instead of clearing it.
  db_->set_max_stats_size(std::nullopt);
  EXPECT_EQ(db_->max_stats_size(), 65536);
  // The first insert into this STATS collection also creates it, capped. The last argument lists
  // indexes as field and uniqueness, here a plain index that allows repeated values.
  ASSERT_TRUE(db_->insert("STATS-CPE", std::string("t1"), json{{"a", 1}}, false, {{"device ID", false}}));
  EXPECT_TRUE(log_.has(Level::Info, "Auth: Created Capped Collection STATS-CPE in MongoDB"));
  EXPECT_GT(db_->size("STATS-CPE"), 0);
  auto info = db_->find("STATS-CPE", "t1");
  ASSERT_TRUE(info);

  // Without the overwrite argument a taken id is refused and the stored document stays.
  EXPECT_FALSE(db_->insert("STATS-CPE", std::string("t1"), json{{"a", 2}}));
  EXPECT_TRUE(log_.has(Level::Error, "Auth: Collection STATS-CPE insert document t1 failed. Document already exists"));
  // With overwrite the duplicate replaces (a capped collection keeps the size).
  ASSERT_TRUE(db_->insert("CNTL-ENGINE-STATE", std::string("c"), json{{"Auth", 1}}));
  ASSERT_TRUE(db_->insert("CNTL-ENGINE-STATE", std::string("c"), json{{"Zendrik", 1}}, true));
  // The Auth member is gone, so overwriting replaces the whole document and does not merge the
  // two.
  EXPECT_EQ(*db_->find("CNTL-ENGINE-STATE", "c"), (json{{"_id", "c"}, {"Zendrik", 1}}));

  // The caller's document is left without the _id; a dotted key is stored whole.
  json doc = {{"a.b", 1}, {"list", {{{"c.d", 2}}}}};
  ASSERT_TRUE(db_->insert("ONU-CPE-STATE", std::string("n"), doc));
  EXPECT_FALSE(doc.contains("_id"));
  json stored = *db_->find("ONU-CPE-STATE", "n");
  // The stored copy carries the _id that the caller's document lacks, so it is removed before
  // comparing. ordered_json compares members in sequence, so their order is checked too.
  stored.erase("_id");
  EXPECT_EQ(stored, doc);

  // An existing empty capped collection: the creation meets "already exists".
  ASSERT_TRUE(db_->create("SYSLOG-AUTH", 8192));
  // The "Created" line for STATS-CPE is still in the log and would match the check below.
  log_.clear();
  ASSERT_TRUE(db_->insert("SYSLOG-AUTH", std::nullopt, json{{"m", 1}}));
  EXPECT_FALSE(log_.has(Level::Info, "Created"));
  EXPECT_FALSE(log_.has(Level::Error, "Create Collection"));
}

TEST_F(TMongoServerTest, StatisticsRecordsInOneMicrosecondBothLand) {
  // An empty record is not written, and the empty optional sets that apart from a write that
  // worked or failed. The id list below confirms it, with two entries for three calls.
  EXPECT_EQ(db_->put_capped_collection("STATS-AUTH", "c1", json::object()), std::nullopt);
  EXPECT_EQ(db_->put_capped_collection("STATS-AUTH", "c1", json{{"Auth", {{"ok", 1}}}}), std::optional<bool>(true));
  EXPECT_EQ(db_->put_capped_collection("STATS-AUTH", "c1", json{{"Auth", {{"ok", 2}}}}), std::optional<bool>(true));
  auto ids = db_->get_ids("STATS-AUTH");
  ASSERT_TRUE(ids);
  // The record id is the time as text. The clock stands still between the two writes, so the
  // second meets a taken id and lands one microsecond later.
  EXPECT_EQ(*ids, (std::vector<json>{utc_text(clock_.wall_now(), Fraction::IfNonZero),
                                     utc_text(clock_.wall_now() + 1us, Fraction::IfNonZero)}));
  EXPECT_EQ(db_->lost_records(), 0u);
}

TEST_F(TMongoServerTest, MoveDocumentsToAnotherDatabase) {
  TMongo dest(10, "", true, options());
  // The destination is another database on the same server, reached through its own TMongo.
  json init = init_for(server_);
  init["MongoDB"]["name"] = "archive";
  ASSERT_NE(dest.start(init), nullptr);
  // k is i % 2, so ids 1 and 3 carry k = 1 and ids 0, 2 and 4 carry k = 0. The filter below
  // therefore moves two documents and leaves three.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_->replace("CPE-STATE", std::to_string(i), json{{"k", i % 2}}));
  auto [moved, all] = db_->move_documents("CPE-STATE", dest, json{{"k", 1}}, 1);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(all);
  EXPECT_EQ(*db_->get_ids("CPE-STATE"), (std::vector<json>{"0", "2", "4"}));
  EXPECT_EQ(*dest.get_ids("CPE-STATE"), (std::vector<json>{"1", "3"}));
  // No filter: everything moves and the source goes.
  std::tie(moved, all) = db_->move_documents("CPE-STATE", dest);
  EXPECT_EQ(moved, 3);
  EXPECT_FALSE(db_->collection_exists("CPE-STATE"));
  EXPECT_EQ(dest.count("CPE-STATE"), std::optional<int64_t>(5));

  // A capped source refuses a filter: copied whole, then dropped.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->insert("STATS-CPE", std::to_string(i), json{{"k", i}}));
  // The filter matches one of the three records, but all three move, because documents cannot be
  // picked out of the capped source.
  std::tie(moved, all) = db_->move_documents("STATS-CPE", dest, json{{"k", 1}}, 2);
  EXPECT_TRUE(log_.has(Level::Error, "Auth: Cannot remove only selected items from a capped collection"));
  EXPECT_EQ(moved, 3);
  EXPECT_TRUE(all);
  EXPECT_FALSE(db_->collection_exists("STATS-CPE"));
  EXPECT_EQ(dest.count("STATS-CPE"), std::optional<int64_t>(3));
}

TEST_F(TMongoServerTest, BatchDelete) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db_->replace("CPE-STATE", id, json{{"n", 1}}));
  // Takes one filter per document, and the log sums up the whole batch. Document b matches neither
  // filter and stays.
  EXPECT_TRUE(db_->batch_delete("CPE-STATE", {json{{"_id", "a"}}, json{{"_id", "c"}}}));
  EXPECT_TRUE(log_.has(Level::Info, "Auth: WriteErrors: 0, Removed: 2"));
  EXPECT_EQ(*db_->get_ids("CPE-STATE"), (std::vector<json>{"b"}));
}

TEST_F(TMongoServerTest, LevelPollReadsTheControllersLoggingSection) {
  logging::TempDir dir;
  // A temporary file stands in for the console, and the syslog socket path lies in the temporary
  // directory, so the test's records stay off the real outputs.
  std::FILE* console = std::tmpfile();
  LoggingOptions lo;
  lo.console = console;
  lo.print = console;
  lo.syslog_socket = dir.file("none.sock");
  {
    Logging logging("Zendrik", dir.file("Zendrik.log"), lo);
    logging.module_init(json::object());
    MongoLogConfigSource source(*db_, "ctl1");
    // The poll has a clock of its own, so a waiter counted on it below can only be the poll.
    ManualClock poll_clock;
    {
      // No document yet: the levels stay.
      LogLevelPoll poll(logging, source, poll_clock);
      // The first pass comes without moving the clock, and finds no document for ctl1.
      ASSERT_TRUE(poll.wait_passes(1, 10s));
      int before = logging.handler("Console")->level();
      ASSERT_TRUE(db_->replace("CNTL-CFG", "ctl1", json{{"Logging", {{"Zendrik", {{"Console", "DEBUG"}}}}}}));
      // Makes sure the poll has gone to sleep before time moves, so that the advance wakes it for
      // the second pass.
      ASSERT_TRUE(poll_clock.await_waiters(1));
      poll_clock.advance(10s);
      ASSERT_TRUE(poll.wait_passes(2, 10s));
      // Had the level been DEBUG from the start, the next check would prove nothing.
      EXPECT_NE(before, logging::to_int(Level::Debug));
      EXPECT_EQ(logging.handler("Console")->level(), logging::to_int(Level::Debug));
    }
    logging.logger().set_handlers({});
  }
  // Closed only after the scope above has ended Logging, which was given this file to write to.
  std::fclose(console);
}

// Connects with relay on, but leaves the call to each test, since the settings must be complete
// before the connection is made. A test calls start first, and db_ is null until then.
class RelayMongoTest : public TMongoTest {
 protected:
  void start(const json& extra = json::object()) {
    ASSERT_TRUE(server_.start());
    db_ = std::make_unique<TMongo>(10, "UmtMongo", true, options(true));
    json init = init_for(server_);
    // Entries in extra are added to the MongoDB section or replace what init_for put there.
    for (auto it = extra.begin(); it != extra.end(); ++it) init["MongoDB"][it.key()] = it.value();
    ASSERT_NE(db_->start(init), nullptr);
  }
  TestServer server_{server_options()};
  std::unique_ptr<TMongo> db_;
};

TEST_F(RelayMongoTest, CompressionAndBatchInsert) {
  start(json{{"compression", true}, {"write_concern", "majority"}});
  std::vector<json> recs;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back("t" + std::to_string(i));
    recs.push_back(json{{"_id", ids.back()}, {"n", i}});
  }
  // Returns the ids that were written, here all three.
  EXPECT_EQ(db_->batch_insert("STATS-OLT", recs, ids, false, {{"device ID", false}}), ids);
  EXPECT_TRUE(log_.has(Level::Info, "UmtMongo: Created Capped Collection STATS-OLT in MongoDB"));
  EXPECT_GT(server_.stats().compressed_requests["snappy"], 0u);
  // Duplicates in the batch: only the record that was stored counts as written,
  // whatever the server's overall text says.
  recs.push_back(json{{"_id", "t4"}, {"n", 4}});
  ids.push_back("t4");
  // t0, t1 and t2 are already stored, so only t4 is new and the count goes from 3 to 4.
  EXPECT_EQ(db_->batch_insert("STATS-OLT", recs, ids), std::vector<std::string>{"t4"});
  EXPECT_EQ(db_->count("STATS-OLT"), std::optional<int64_t>(4));
  ASSERT_TRUE(db_->replace("CNTL-ENGINE-STATE", "c", json{{"a", 1}}));
  // Another bulk failure keeps only what was written.
  server_.fail_command("insert", 2, 1, "no inserts");
  EXPECT_EQ(db_->batch_insert("STATS-OLT", {json{{"_id", "t9"}}}, {"t9"}), std::vector<std::string>{});
  EXPECT_TRUE(log_.has(Level::Error, "UmtMongo: Error during bulk write to STATS-OLT: no inserts")) << dump(log_);
}

TEST_F(RelayMongoTest, BatchInsertRetriesADuplicateIdUnderAFreshId) {
  start();
  ASSERT_TRUE(db_->insert("STATS-OLT", "t1", json{{"n", "older"}}));
  std::vector<json> recs;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back("t" + std::to_string(i));
    recs.push_back(json{{"_id", ids.back()}, {"device ID", "olt" + std::to_string(i)}});
  }
  std::vector<size_t> asked;
  // Supplies a new id for a record whose own is taken, and notes which positions were asked for.
  // The index counts within the whole batch, not among the failed records.
  auto fresh = [&](size_t index) {
    asked.push_back(index);
    return "fresh" + std::to_string(index);
  };
  // Only t1 collides, at index 1. Its new id takes its place in the result, so the order still
  // matches the batch.
  EXPECT_EQ(db_->batch_insert("STATS-OLT", recs, ids, false, {}, fresh),
            (std::vector<std::string>{"t0", "fresh1", "t2"}));
  EXPECT_EQ(asked, std::vector<size_t>{1});
  EXPECT_EQ(db_->find("STATS-OLT", "fresh1")->at("device ID"), "olt1");
  EXPECT_EQ(db_->find("STATS-OLT", "t1")->at("n"), "older");  // the stored record stays
  // The older t1 plus t0, fresh1 and t2.
  EXPECT_EQ(db_->count("STATS-OLT"), std::optional<int64_t>(4));

  // The fresh id collides as well: one retry only, and the record is not written.
  ASSERT_TRUE(db_->insert("STATS-OLT", "fresh0", json{{"n", "taken"}}));
  // t0 was stored by the batch above, and its replacement fresh0 has just been taken, so u1 alone
  // is written.
  EXPECT_EQ(db_->batch_insert("STATS-OLT", {json{{"_id", "t0"}}, json{{"_id", "u1"}}}, {"t0", "u1"}, false, {}, fresh),
            std::vector<std::string>{"u1"});

  // A duplicate on another unique index: a new _id would not help, so no retry.
  asked.clear();
  // The true makes the index on mac unique. The next record has the free id b but repeats m1, so
  // the collision is on mac.
  ASSERT_TRUE(db_->insert("CPE-STATS", "a", json{{"mac", "m1"}}, false, {{"mac", true}}));
  EXPECT_EQ(db_->batch_insert("CPE-STATS", {json{{"_id", "b"}, {"mac", "m1"}}}, {"b"}, false, {{"mac", true}}, fresh),
            std::vector<std::string>{});
  EXPECT_TRUE(asked.empty());
}

TEST_F(RelayMongoTest, UnacknowledgedUpdatesReportSuccess) {
  start(json{{"write_concern", "0"}});
  // With write concern 0 the server sends no result to check, so the update counts as done once
  // sent.
  EXPECT_TRUE(db_->update("CNTL-ENGINE-STATE", json{{"_id", "c"}}, json{{"$set", {{"a", 1}}}}));
  // For the same reason the document may appear a little later, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return db_->exists("CNTL-ENGINE-STATE", "c") == std::optional<bool>(true); }));
  // The state writes use the server default and look at the result.
  EXPECT_TRUE(db_->update_default_concern("CPE-STATE", json{{"_id", "m"}}, json{{"$set", {{"a", 1}}}}));
}

}  // namespace
}  // namespace common::mongo
