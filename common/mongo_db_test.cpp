/*
 * Runs DbMongo against an in-process mongo server or replica set and checks returned values, log
 * texts, timing counters and what the server ends up storing. A test that needs connect to retry
 * runs it on a second thread with a ManualClock: it waits until connect sleeps on that clock,
 * changes the server, then advances the clock. Server faults are scripted with fail_command, so
 * error paths go through the real driver. The captured log is part of the contract here, so
 * rewording a message in the database code breaks these tests.
 */
#include "common/mongo_db.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "common/atomic_file.h"
#include "testing/support/common/mongo_test_support.h"
#include "common/time_text.h"
#include "testing/mongo/replica_set.h"
#include "testing/mongo/test_pki.h"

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

// The DbMongo under test and the LogCapture must use this same logger name, or the log checks see
// nothing.
constexpr const char* kDbLog = "DbMongoTest";

// Base fixture: a captured logger plus helpers, with no server of its own, so each test decides
// when a server starts, stops or changes role. GoogleTest builds a new fixture for each test, so
// captured lines do not carry over.
class DbMongoTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::get_logger(kDbLog).set_propagate(false); }

  // A null clock leaves DbMongo on the process default. The selection timeout of 1000 ms keeps a
  // failed attempt short in real time, because the driver's own waiting does not follow a
  // ManualClock.
  DbMongoOptions options(Clock* clock = nullptr) {
    DbMongoOptions o;
    o.logger = &logging::get_logger(kDbLog);
    o.clock = clock;
    o.server_selection_timeout_ms = 1000;
    o.heartbeat_frequency_ms = 500;
    return o;
  }

  // Runs connect on its own thread: it blocks until connected.
  std::future<bool> connect_async(DbMongo& db, const json& init) {
    // init is copied into the task, as callers pass temporaries that are gone before connect reads
    // them; db is held by reference and must outlive the future. A future from std::async blocks
    // in its destructor until connect returns, so declare it after the DbMongo and bring connect
    // to an end before the scope closes.
    return std::async(std::launch::async, [&db, init] { return db.connect(init); });
  }

  LogCapture log_{kDbLog};
};

// Covers the plain path on an empty server: connect, the first write, reads by id and by query,
// then field updates.
TEST_F(DbMongoTest, ConnectsAndKeepsValueTypesApart) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  DbMongo db(options());
  ASSERT_TRUE(db.connect(init_for(server)));
  ASSERT_NE(db.get_connection(), nullptr);
  EXPECT_EQ(db.get_connection()->db_name(), "halvo");
  // The logged URI hides both credentials; the password appears nowhere.
  EXPECT_TRUE(log_.has(Level::Info, "Mongo Database URI 'mongodb://*:*@127.0.0.1:"));
  // The text searched for is percent-encoded, the form a password takes inside a URI.
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("s3%20cr"), std::string::npos) << l.message;
  EXPECT_TRUE(log_.has(Level::Notice, "Configured database halvo does not exist in the configured mongo instance at 127.0.0.1"));
  EXPECT_TRUE(log_.has(Level::Notice, "Need to Create Mongo Database halvo"));

  // The integers sit at the edges of the conversion: 1 << 40 needs more than 32 bits, 1 << 63 is
  // one above INT64_MAX and comes back as INT64_MIN, and UINT64_MAX has all bits set and comes
  // back as -1.
  json doc = {{"int", 3}, {"double", 3.0}, {"big", int64_t{1} << 40}, {"flag", false}, {"none", nullptr},
              {"list", {1, "a", 2.5}}, {"nested", {{"counter", uint64_t{1} << 63}, {"deep", {{"x", UINT64_MAX}}}}}};
  // The collection is still empty here, so replace must also create a document that does not exist
  // yet.
  ASSERT_TRUE(db.replace("OLT-STATE", "00:11:22:33:44:55", doc));
  auto got = db.find("OLT-STATE", "00:11:22:33:44:55");
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["int"].is_number_integer());
  EXPECT_TRUE((*got)["double"].is_number_float());
  // The dumped text is compared because the json library treats 3 and 3.0 as equal, so a value
  // comparison would not notice a double that became an integer.
  EXPECT_EQ((*got)["double"].dump(), "3.0");
  EXPECT_EQ((*got)["big"], int64_t{1} << 40);
  EXPECT_TRUE((*got)["flag"].is_boolean());
  EXPECT_TRUE((*got)["none"].is_null());
  EXPECT_EQ((*got)["list"], json({1, "a", 2.5}));
  // Counters beyond the signed range wrap at any depth.
  EXPECT_EQ((*got)["nested"]["counter"], INT64_MIN);
  EXPECT_EQ((*got)["nested"]["deep"]["x"], -1);
  // doc has no "_id"; the id argument supplies it, and find returns it with the other fields.
  EXPECT_EQ((*got)["_id"], "00:11:22:33:44:55");

  // Missing, existing, and the query form.
  EXPECT_EQ(db.find("OLT-STATE", "nope"), json::object());
  // Comparing with a filled optional keeps "not there" (false) apart from "could not ask"
  // (nullopt); a plain truth test on the optional would mix them up.
  EXPECT_EQ(db.doc_exists("OLT-STATE", "00:11:22:33:44:55"), std::optional<bool>(true));
  EXPECT_EQ(db.doc_exists("OLT-STATE", "nope"), std::optional<bool>(false));
  auto docs = db.get_documents("OLT-STATE", json{{"int", 3}});
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->size(), 1u);

  // Field update with dotted paths; without upsert a missing id is not done.
  EXPECT_TRUE(db.set_fields("OLT-STATE", std::string("00:11:22:33:44:55"), json{{"nested.deep.x", 7}}));
  EXPECT_EQ((*db.find("OLT-STATE", "00:11:22:33:44:55"))["nested"]["deep"]["x"], 7);
  EXPECT_FALSE(db.set_fields("OLT-STATE", std::string("other"), json{{"a", 1}}));
  EXPECT_TRUE(db.set_fields("OLT-STATE", std::string("other"), json{{"a", 1}}, true));
  // Upsert does not help without an id: the call has no document to address and gives false.
  EXPECT_FALSE(db.set_fields("OLT-STATE", std::nullopt, json{{"a", 1}}, true));
}

TEST_F(DbMongoTest, FailedReadsAreNullAndCounted) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  DbMongo db(options());
  ASSERT_TRUE(db.connect(init_for(server)));
  ASSERT_TRUE(db.replace("CNTL-STATE", "c", json{{"a", 1}}));
  // Error code 2 for the next three find commands, one for each of the three reads below. Adding a
  // read here without raising the count would let it succeed.
  server.fail_command("find", 2, 3, "no finds today");
  EXPECT_EQ(db.find("CNTL-STATE", "c"), std::nullopt);
  EXPECT_EQ(db.doc_exists("CNTL-STATE", "c"), std::nullopt);
  EXPECT_EQ(db.get_documents("CNTL-STATE", json::object()), std::nullopt);
  EXPECT_TRUE(log_.has(Level::Error, "Collection CNTL-STATE find of document c in MongoDB failed with no finds today"));
  server.fail_command("update", 2, 1, "no writes");
  EXPECT_FALSE(db.replace("CNTL-STATE", "c", json{{"a", 2}}));

  json t = db.msg_timings().get();
  // The three failed reads are spread over two counters, two under "find" and one under
  // "find_one".
  EXPECT_EQ(t["find"]["Errored"], 2);
  EXPECT_EQ(t["find_one"]["Errored"], 1);
  EXPECT_EQ(t["replace"]["Worked"], 1);
  EXPECT_EQ(t["replace"]["Errored"], 1);
  json totals = db.msg_timings().get_totals();
  EXPECT_EQ(totals["Mongo Worked"], 1);
  // Three failed reads plus one failed replace make 4; the single success is the replace that set
  // up the document.
  EXPECT_EQ(totals["Mongo Errored"], 4);
}

TEST_F(DbMongoTest, StartedBeforeTheServerConnectsOnceItRuns) {
  ManualClock clock;
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  // Taken while the server runs, and used again after the restart, so the server has to come back
  // at the same address.
  json init = init_for(server);
  server.stop();
  DbMongo db(options(&clock));
  auto done = connect_async(db, init);
  // Returns once connect sleeps on the manual clock. By then the first attempt has failed and its
  // messages are written, which makes the log checks below free of races.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(log_.has(Level::Error, "Server Selection Timeout connecting to MongoDB: "));
  EXPECT_EQ(log_.count_exact(Level::Error, "Database not connected. Retrying."), 1u);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  // Nothing happens before the 10 seconds are up.
  clock.advance(9s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(log_.count_exact(Level::Error, "Database not connected. Retrying."), 1u);
  ASSERT_TRUE(server.start());
  // 9 s and 1 s add up to the 10 s of MONGO_CFG_LOOPTIME, which ends the first retry wait.
  clock.advance(1s);
  // On a loaded machine the first attempt after the start may still miss it.
  ASSERT_TRUE(eventually([&] {
    // The clock moves only while connect is sleeping on it; each 10 s jump then releases one more
    // attempt. The 60 s limit is real time.
    if (done.wait_for(0ms) == std::future_status::ready) return true;
    if (clock.waiters() > 0) clock.advance(10s);
    return false;
  }, 60s));
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(db.replace("CNTL-STATE", "c", json{{"a", 1}}));
}

TEST_F(DbMongoTest, AuthenticationFailuresRetryWithTheirTexts) {
  ManualClock clock;
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  {
    // The inner scope destroys this instance before the log is cleared, so none of its late
    // messages can reach the next case.
    DbMongo db(options(&clock));
    auto done = connect_async(db, init_for(server, "wrong"));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_TRUE(log_.has(Level::Error,
                         "Failed to Authenticate to the database. Check the database configuration and the "
                         "credentials in configuration file."));
    EXPECT_TRUE(log_.has(Level::Error,
                         "Failed to authenticate or unauthorized while connecting to database. Retrying."));
    // The clock is not advanced, so only shutdown can end the retry wait; connect then gives false
    // although the configuration is valid.
    db.shutdown();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
  log_.clear();
  // Listing refused once (code 13): the other text, then the retry works.
  server.fail_command("listDatabases", 13, 1);
  DbMongo db(options(&clock));
  auto done = connect_async(db, init_for(server));
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(log_.has(Level::Error,
                       "Not authorized to access the database. Check the database configuration and the "
                       "credentials in configuration file."));
  clock.advance(10s);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  log_.clear();
  // Any other code is named.
  server.fail_command("listDatabases", 8000, 1);
  // A new instance, because db is already connected and its handle is never replaced.
  DbMongo other(options(&clock));
  auto again = connect_async(other, init_for(server));
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(log_.has(Level::Error, "Failed to Authenticate to the database. Mongo Error Code: 8000"));
  clock.advance(10s);
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST_F(DbMongoTest, ASecondaryKeepsTheLayerWaitingForAPrimary) {
  ManualClock clock;
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  // The server still answers but no longer as a primary, so this shows that reaching a host is not
  // enough for connect to succeed.
  server.set_secondary(true);
  DbMongo db(options(&clock));
  auto done = connect_async(db, init_for(server));
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(10s);
  // The second record proves that the 10 s jump led to another full attempt, which failed as well.
  ASSERT_TRUE(eventually([&] { return log_.count_exact(Level::Error, "Database not connected. Retrying.") >= 2; }));
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(db.get_connection(), nullptr);
  server.set_secondary(false);
  // The driver learns of the change at its next heartbeat; attempts go on meanwhile.
  ASSERT_TRUE(eventually([&] {
    if (done.wait_for(0ms) == std::future_status::ready) return true;
    if (clock.waiters() > 0) clock.advance(10s);
    return false;
  }, 30s));
  EXPECT_TRUE(done.get());
}

TEST_F(DbMongoTest, TlsWithCaFileAndSnappyCompressionAreUsed) {
  logging::TempDir dir;
  testkit::mongo::TestPki pki;
  ASSERT_TRUE(testkit::mongo::make_test_pki(dir.path(), pki).ok);
  auto o = server_options();
  // The server presents this certificate, while the client gets only the CA file, through the init
  // dictionary.
  o.tls_cert_file = pki.server_file;
  TestServer server(o);
  ASSERT_TRUE(server.start());
  json init = init_for(server);
  init["MongoDB"]["tls_enable"] = true;
  init["MongoDB"]["ca_cert_path"] = pki.ca_file;
  init["MongoDB"]["compression"] = true;
  DbMongo db(options());
  ASSERT_TRUE(db.connect(init));
  ASSERT_TRUE(db.replace("CNTL-STATE", "c", json{{"a", 1}}));
  ASSERT_TRUE(db.find("CNTL-STATE", "c"));
  // The server's own counters are checked because the write and the read would succeed just as
  // well over a plain, uncompressed connection.
  auto stats = server.stats();
  EXPECT_GT(stats.tls_connections, 0u);
  EXPECT_GT(stats.compressed_requests["snappy"], 0u);
}

// connect runs on the test's own thread here: a configuration error must give false at once, and a
// retry loop would hang the test.
TEST_F(DbMongoTest, ConfigurationErrorsEndConnect) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  json init = init_for(server);
  // The port goes in as a JSON number, whereas the replica set test below passes it as a string.
  init["MongoDB"]["port"] = 27017;
  DbMongo db(options());
  EXPECT_FALSE(db.connect(init));
  EXPECT_TRUE(log_.has(Level::Error, "Illegal value (27017) for 'port' attribute in 'MongoDB' section"));

  init = init_for(server);
  init["MongoDB"]["tls_enable"] = true;
  init["MongoDB"]["ca_cert_path"] = "/nonexistent/ca.pem";
  DbMongo tls(options());
  EXPECT_FALSE(tls.connect(init));
  EXPECT_TRUE(log_.has(Level::Error, "Mongo Database File Not Found Error - "));

  init = init_for(server);
  // This URI has credentials but no host, so parsing fails; the loop below makes sure the error
  // text does not repeat the password.
  init["MongoDB"]["db_uri"] = "mongodb://u:secret@/x";
  DbMongo bad(options());
  EXPECT_FALSE(bad.connect(init));
  EXPECT_TRUE(log_.has(Level::Error, "Mongo Database URI Parsing Error - "));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;

  // Another database type: nothing to connect.
  DbMongo none(options());
  EXPECT_FALSE(none.connect(json{{"databaseType", "EMPTY"}}));
}


// The options and index names of a collection, as the server lists them.
json collection_info(DbMongo& db, const std::string& coll) {
  auto r = db.layer().command(json{{"listCollections", 1}, {"filter", {{"name", coll}}}});
  // A failed command and a collection that does not exist both end as JSON null, so a caller sees
  // no difference between them.
  if (!r.doc) return nullptr;
  const json& batch = (*r.doc)["cursor"]["firstBatch"];
  return batch.empty() ? json() : batch[0];
}

// Names come in the server's order, with "_id_" first in the expectations below. A failed command
// gives an empty list.
std::vector<std::string> index_names(DbMongo& db, const std::string& coll) {
  std::vector<std::string> out;
  auto r = db.layer().command(json{{"listIndexes", coll}});
  if (r.doc)
    for (const auto& i : (*r.doc)["cursor"]["firstBatch"]) out.push_back(i["name"].get<std::string>());
  return out;
}

// Adds a running server and a connected DbMongo that share one manual clock. The member order
// matters: server_ takes the address of clock_, and destruction in reverse order ends db_ first,
// then the server, then the clock both use.
class DbMongoServerTest : public DbMongoTest {
 protected:
  void SetUp() override {
    DbMongoTest::SetUp();
    ASSERT_TRUE(server_.start());
    db_ = std::make_unique<DbMongo>(options(&clock_));
    // Called directly, so the first attempt has to succeed: a retry would sleep on clock_, which
    // nobody advances here.
    ASSERT_TRUE(db_->connect(init_for(server_)));
  }
  ManualClock clock_;
  TestServer server_{server_options(&clock_)};
  std::unique_ptr<DbMongo> db_;
};

TEST_F(DbMongoServerTest, FirstInsertCreatesCappedCollectionsWithTheirIndexes) {
  ASSERT_TRUE(db_->insert("STATS-OLT", std::string("t1"), json{{"device ID", "o1"}}, 100000, {{"device ID", false}}));
  json info = collection_info(*db_, "STATS-OLT");
  EXPECT_EQ(info["options"]["capped"], true);
  EXPECT_EQ(info["options"]["size"], 100000);
  EXPECT_EQ(index_names(*db_, "STATS-OLT"), (std::vector<std::string>{"_id_", "device ID_1"}));
  EXPECT_TRUE(log_.has(Level::Info, "Created Capped Collection STATS-OLT in MongoDB"));

  // Syslog records get a server-assigned id; a unique index is enforced.
  ASSERT_TRUE(db_->insert("SYSLOG-ONU", std::nullopt, json{{"device ID", "n1"}, {"time", "x"}}, 50000,
                          {{"device ID", false}, {"time", false}}));
  // The collection exists by now, so the empty index map changes nothing; the two indexes from the
  // first insert are still listed below.
  ASSERT_TRUE(db_->insert("SYSLOG-ONU", std::nullopt, json{{"device ID", "n1"}, {"time", "y"}}, 50000, {}));
  EXPECT_EQ(collection_info(*db_, "SYSLOG-ONU")["options"]["capped"], true);
  EXPECT_EQ(db_->get_documents("SYSLOG-ONU", json::object())->size(), 2u);
  EXPECT_EQ(index_names(*db_, "SYSLOG-ONU"), (std::vector<std::string>{"_id_", "device ID_1", "time_1"}));

  ASSERT_TRUE(db_->insert("CNTL-CFG", std::string("Default"), json{{"NETCONF", {{"Name", "a"}}}}, 0,
                          {{"NETCONF.Name", true}}));
  // value() supplies false when the server leaves "capped" out of the options, as it may for an
  // ordinary collection.
  EXPECT_TRUE(collection_info(*db_, "CNTL-CFG")["options"].value("capped", false) == false);
  EXPECT_TRUE(log_.has(Level::Info, "Created Collection CNTL-CFG in MongoDB"));
  // The _id is new, but "NETCONF.Name" is again "a", so it is the unique index that refuses this
  // insert.
  EXPECT_FALSE(db_->insert("CNTL-CFG", std::string("other"), json{{"NETCONF", {{"Name", "a"}}}}));
  // A duplicate key is a silent false.
  log_.clear();
  EXPECT_FALSE(db_->insert("CNTL-CFG", std::string("Default"), json{{"x", 1}}));
  EXPECT_FALSE(log_.has(Level::Error, "insert document Default"));
  json t = db_->msg_timings().get();
  // Capped inserts have their own counter: one STATS-OLT and two SYSLOG-ONU records make 3. The
  // trailing space in "insert " is part of the key. Its two errors are the refused CNTL-CFG
  // inserts, so a duplicate key is counted even though it is not logged.
  EXPECT_EQ(t["ins_cap"]["Worked"], 3);
  EXPECT_EQ(t["insert "]["Worked"], 1);
  EXPECT_EQ(t["insert "]["Errored"], 2);
}

TEST_F(DbMongoServerTest, AnExistingEmptyCappedCollectionIsUsedSilently) {
  // create_collection returns something only on failure, hence ASSERT_FALSE. The 4096 here has to
  // survive the 999999 asked for by the insert.
  ASSERT_FALSE(db_->layer().create_collection("STATS-ONU", 4096));
  ASSERT_TRUE(db_->insert("STATS-ONU", std::string("t"), json{{"a", 1}}, 999999, {{"device ID", false}}));
  EXPECT_FALSE(log_.has(Level::Error, "Create Collection"));
  EXPECT_FALSE(log_.has(Level::Info, "Created"));
  // The first creator fixed the size; no indexes were added.
  EXPECT_EQ(collection_info(*db_, "STATS-ONU")["options"]["size"], 4096);
  EXPECT_EQ(index_names(*db_, "STATS-ONU"), std::vector<std::string>{"_id_"});
}

TEST_F(DbMongoServerTest, IndexOrCreationFailuresStopTheInsert) {
  server_.fail_command("createIndexes", 67, 1, "bad index");
  EXPECT_FALSE(db_->insert("STATS-CNTL", std::string("t"), json{{"a", 1}}, 10000, {{"device ID", false}}));
  EXPECT_TRUE(log_.has(Level::Error, "Unable to set index device ID on Collection STATS-CNTL in MongoDB failed with bad index"));
  // The record must not be stored without its index, so a failed createIndexes leaves the
  // collection empty.
  EXPECT_EQ(db_->get_documents("STATS-CNTL", json::object())->size(), 0u);
  server_.fail_command("create", 2, 1, "no room");
  EXPECT_FALSE(db_->insert("STATS-OLT", std::string("t"), json{{"a", 1}}, 10000));
  EXPECT_TRUE(log_.has(Level::Error, "Create Collection STATS-OLT in MongoDB failed with no room"));
}

TEST_F(DbMongoServerTest, TwoRecordsInOneMicrosecondBothLand) {
  // The test clock stands still: both records take the same time.
  db_->put_capped_collection("STATS-OLT", "o1", 100000, json{{"RX", 1}});
  // The first try repeats the _id of the record above and is refused as a duplicate; the retry
  // takes a time one microsecond later and is stored.
  db_->put_capped_collection("STATS-OLT", "o1", 100000, json{{"RX", 2}});
  auto docs = db_->get_documents("STATS-OLT", json::object());
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  std::string t0 = utc_text(clock_.wall_now(), Fraction::IfNonZero);
  EXPECT_EQ((*docs)[0]["_id"], t0);
  EXPECT_EQ((*docs)[0]["Time"], t0);
  EXPECT_EQ((*docs)[0]["device ID"], "o1");
  EXPECT_EQ((*docs)[0]["valid"], true);
  EXPECT_EQ((*docs)[1]["_id"], utc_text(clock_.wall_now() + 1us, Fraction::IfNonZero));
  EXPECT_EQ((*docs)[1]["RX"], 2);
  EXPECT_EQ(db_->lost_records(), 0u);
  // Empty data writes nothing.
  db_->put_capped_collection("STATS-OLT", "o1", 100000, json::object());
  EXPECT_EQ(db_->get_documents("STATS-OLT", json::object())->size(), 2u);
  // A record that fails twice is counted and logged, not dropped in silence.
  server_.fail_command("insert", 2, 2, "disk full");
  db_->put_capped_collection("STATS-OLT", "o2", 100000, json{{"RX", 3}});
  EXPECT_EQ(db_->lost_records(), 1u);
  EXPECT_TRUE(log_.has(Level::Error, "Record of o2 for STATS-OLT not written to MongoDB after its retry"));
}

TEST_F(DbMongoServerTest, DottedKeysAreStoredWholeAndRefusedKeysReportedByName) {
  // Dotted keys are placed both in a nested object and in an object inside a list, to cover both
  // kinds of nesting.
  json dotted = {{"ok", 1}, {"bad", {{"a.b", 1}, {"list", {{{"c.d", 2}}}}}}};
  ASSERT_TRUE(db_->insert("ONU-CFG", std::string("n"), dotted));
  json got = *db_->find("ONU-CFG", "n");
  // find adds the "_id" that dotted lacks; it has to go before the two can be compared.
  got.erase("_id");
  EXPECT_EQ(got, dotted);
  ASSERT_TRUE(db_->replace("ONU-CFG", "n", dotted));

  // A "$" key inside a replacement is refused by the driver: reported with the key, the stored document stays.
  ASSERT_TRUE(db_->insert("ONU-CFG", std::string("m"), json{{"ok", 1}, {"in", {{"$x", 1}}}}));
  EXPECT_FALSE(db_->replace("ONU-CFG", "m", json{{"$x", 1}}));
  EXPECT_TRUE(log_.has(Level::Error, "Collection ONU-CFG replace document m in MongoDB failed with Invalid key '$x'"))
      << dump(log_);
  EXPECT_TRUE(log_.has(Level::Error, "(keys with \".\" or a leading \"$\": $x)")) << dump(log_);
  EXPECT_EQ((*db_->find("ONU-CFG", "m"))["ok"], 1);
}

TEST_F(DbMongoServerTest, GetFileFetchesTheNewestRevision) {
  // The upload uses the driver directly, since DbMongo only reads GridFS files.
  auto client = testkit::mongo::testing::client(server_.uri_for(testing::kUser, testing::kPassword));
  mongoc_database_t* mdb = mongoc_client_get_database(client.get(), "halvo");
  bson_t* opts = BCON_NEW("bucketName", "T-FIRMWARE");
  bson_error_t err;
  mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(mdb, opts, nullptr, &err);
  ASSERT_NE(bucket, nullptr) << err.message;
  // GridFS allows several files of one name, so the second upload adds a revision and does not
  // overwrite the first.
  for (const char* content : {"first revision", "second revision"}) {
    mongoc_stream_t* up = mongoc_gridfs_bucket_open_upload_stream(bucket, "fw.bin", nullptr, nullptr, &err);
    ASSERT_NE(up, nullptr) << err.message;
    ASSERT_EQ(mongoc_stream_write(up, const_cast<char*>(content), strlen(content), 0), ssize_t(strlen(content)));
    // Closing an upload stream writes the remaining data and the file record; until then the
    // revision cannot be found by name.
    mongoc_stream_close(up);
    mongoc_stream_destroy(up);
  }
  mongoc_gridfs_bucket_destroy(bucket);
  bson_destroy(opts);
  mongoc_database_destroy(mdb);

  logging::TempDir dir;
  std::string local = dir.file("fw.bin");
  // An older local file is put in place first, to show that get_file replaces its content and does
  // not append to it.
  ASSERT_TRUE(write_file_atomic(local, "old local copy", 0644).ok);
  auto [ok, error] = db_->get_file("T-FIRMWARE", "fw.bin", local);
  EXPECT_TRUE(ok);
  EXPECT_EQ(error, "");
  std::string content;
  ASSERT_TRUE(read_file(local, content).ok);
  EXPECT_EQ(content, "second revision");

  auto [ok2, error2] = db_->get_file("T-FIRMWARE", "missing.bin", dir.file("missing.bin"));
  EXPECT_FALSE(ok2);
  // rfind with position 0 is a prefix test; what follows the dash is the cause, which is not
  // pinned down here.
  EXPECT_EQ(error2.rfind("File missing.bin not found in the database - ", 0), 0u) << error2;
  EXPECT_NE(::access(dir.file("missing.bin").c_str(), F_OK), 0);
  json t = db_->msg_timings().get();
  EXPECT_EQ(t["open_download_stream_by_name"]["Worked"], 1);
  EXPECT_EQ(t["open_download_stream_by_name"]["Errored"], 1);
}

TEST_F(DbMongoServerTest, TimingsAndSlowCallRecorder) {
  EXPECT_EQ(db_->dbg_msgs(false), std::nullopt);
  EXPECT_EQ(db_->dbg_msgs(true), std::nullopt);
  // Replies held 2 s on the test clock: the call takes 2000 ms on it.
  server_.set_reply_delay(2s);
  // replace blocks until its reply arrives, so it needs another thread while this one moves the
  // clock. The waiter awaited next is the server holding that reply.
  auto call = std::async(std::launch::async, [&] { return db_->replace("CNTL-STATE", "c", json{{"a", 1}}); });
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(2s);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(call.get());
  server_.set_reply_delay(0ms);
  json t = db_->msg_timings().get();
  EXPECT_EQ(t["replace"]["Max"], 2000.0);
  EXPECT_EQ(t["replace"]["Min"], 2000.0);
  EXPECT_EQ(t["replace"]["Worked"], 1);
  // A quicker call sets no new maximum, so the recorder keeps the slow one.
  ASSERT_TRUE(db_->replace("CNTL-STATE", "d", json{{"a", 1}}));
  auto recorded = db_->dbg_msgs(false);
  ASSERT_TRUE(recorded);
  // The key joins the operation, the collection and the id, and its two leading spaces are part of
  // it.
  EXPECT_EQ(*recorded, (std::map<std::string, double>{{"  replace()CNTL-STATE:c", 2000.0}}));
  EXPECT_EQ(db_->dbg_timings(), std::nullopt);
  // The second replace took 0 ms on the standing clock, so the average is (2000 + 0) / 2 = 1000.
  EXPECT_EQ(db_->msg_timings().get()["replace"]["Avg"], 1000.0);
}

TEST_F(DbMongoServerTest, WriterTakesWritesOffTheCallersThread) {
  DbMongoOptions o = options(&clock_);
  o.use_writer = true;
  DbMongo db(o);
  ASSERT_TRUE(db.connect(init_for(server_)));
  EXPECT_TRUE(db.replace("CNTL-STATE", "w", json{{"a", 1}}));
  // Without upsert this update matches only if the replace before it has already been carried out,
  // so the test also relies on the writer keeping the queue's order.
  EXPECT_TRUE(db.set_fields("CNTL-STATE", std::string("w"), json{{"b", 2}}));
  EXPECT_TRUE(db.insert("SYSLOG-CNTL", std::nullopt, json{{"m", "x"}}, 10000));
  // The writes land later on the writer's thread, so the result is polled for. A failed find gives
  // nullopt, which simply counts as not there yet.
  ASSERT_TRUE(eventually([&] {
    auto d = db.find("CNTL-STATE", "w");
    return d && d->value("b", 0) == 2 && db.get_documents("SYSLOG-CNTL", json::object())->size() == 1;
  }));
}

TEST_F(DbMongoTest, ReplicaSetTopologyChangesAreLogged) {
  ManualClock clock;
  testkit::mongo::ReplicaSetOptions ro;
  ro.users = {{testing::kUser, testing::kPassword}};
  testkit::mongo::ReplicaSet set(ro);
  ASSERT_TRUE(set.start());
  auto hosts = set.hosts();
  json init = {{"databaseType", "mongodb"},
               {"MongoDB",
                {{"name", "halvo"}, {"host", "127.0.0.1"}, {"port", "0"}, {"replica_set_enable", true},
                 {"replica_set_name", "rs0"}, {"replica_set_hosts", hosts}, {"auth_enable", true},
                 {"username", testing::kUser}, {"password", testing::kPassword}, {"auth_db", "admin"}}}};
  // No primary: the layer waits for one.
  set.set_primary(-1);
  DbMongo db(options(&clock));
  auto done = connect_async(db, init);
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(log_.has(Level::Error, "Server Selection Timeout connecting to MongoDB: "));
  set.set_primary(0);
  ASSERT_TRUE(eventually([&] {
    if (done.wait_for(0ms) == std::future_status::ready) return true;
    if (clock.waiters() > 0) clock.advance(10s);
    return false;
  }, 30s));
  ASSERT_TRUE(done.get());
  // Topology changes are reported by the driver in the background, possibly after connect has
  // returned, hence the polling.
  ASSERT_TRUE(eventually([&] {
    return log_.has(Level::Info, "MongoDB replica set status changed from ReplicaSetNoPrimary to "
                                 "ReplicaSetWithPrimary. Primary: " + hosts[0]);
  })) << dump(log_);
  // The spelling "sett" and the double space, left by the empty former name, are the exact logged
  // text; the check must change together with the message.
  EXPECT_TRUE(log_.has(Level::Info, "MongoDB replica sett name changed from  to rs0")) << dump(log_);
  EXPECT_EQ(db.topology_logger().set_name(), "rs0");

  // Losing the primary names the former one; a member that goes is offline.
  set.set_primary(-1);
  // A refused write makes the driver look again at once.
  db.replace("CNTL-STATE", "c", json{{"a", 0}});
  ASSERT_TRUE(eventually([&] {
    return log_.has(Level::Info, "MongoDB replica set status changed from ReplicaSetWithPrimary to "
                                 "ReplicaSetNoPrimary. Former primary: " + hosts[0]);
  }, 20s)) << dump(log_);
  set.set_primary(1);
  set.take_offline(2);
  // The result is ignored: during the change of primary this write may fail, and it serves only to
  // make the driver look at the set again.
  db.replace("CNTL-STATE", "c", json{{"a", 0}});
  ASSERT_TRUE(eventually([&] { return log_.has(Level::Warning, "MongoDB server " + hosts[2] + " offline"); }, 20s))
      << dump(log_);
  ASSERT_TRUE(eventually([&] {
    return log_.has(Level::Info, "MongoDB replica set status changed from ReplicaSetNoPrimary to "
                                 "ReplicaSetWithPrimary. Primary: " + hosts[1]);
  }, 20s)) << dump(log_);
  EXPECT_TRUE(db.replace("CNTL-STATE", "c", json{{"a", 1}}));
}

// Uses no fixture, so it sets up the logger and the capture itself. It follows db_start from the
// init dictionary to the stored settings, the connection handle and the directory on disk.
TEST(DbStart, ConnectsAndMakesTheLocalCopyDirectory) {
  logging::get_logger(kDbLog).set_propagate(false);
  LogCapture log(kDbLog);
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  logging::TempDir dir;
  DbMongoOptions o;
  o.logger = &logging::get_logger(kDbLog);
  DbMongo db(o);
  DbStartState state;
  json init = init_for(server);
  // A non-empty "Local Copy" section is what triggers creating the directory. The path "db/copy"
  // has two levels, neither of which exists in the new temporary directory.
  init["Local Copy"] = {{"Enable", true}};
  init["JSON"] = {{"databaseDir", "db/copy"}};
  const Connection* c = db_start(db, state, dir.path(), init, "R4.2.0", std::string("validator"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, db.get_connection());
  EXPECT_EQ(state.controller_version, "R4.2.0");
  EXPECT_EQ(std::any_cast<std::string>(state.schema_validator), "validator");
  EXPECT_EQ(state.local_copy_dir, dir.file("db/copy"));
  EXPECT_EQ(::access(state.local_copy_dir.c_str(), F_OK), 0);

  DbMongo other(o);
  DbStartState s2;
  // An unsupported type gives a null handle and an error record without any connection attempt.
  EXPECT_EQ(db_start(other, s2, dir.path(), json{{"databaseType", "files"}}, "R4.2.0"), nullptr);
  EXPECT_TRUE(log.has(Level::Error, "Unrecognized databaseType value (files) - only MongoDB is supported"));
}

}  // namespace
}  // namespace common::mongo
