#include "common/mongo_db.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "common/atomic_file.h"
#include "common/mongo_test_support.h"
#include "common/time_text.h"
#include "testing/mongo/test_pki.h"

namespace common::mongo {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using logging::Level;
using logging::LogCapture;
using testing::eventually;
using testing::init_for;
using testing::server_options;
using testkit::mongo::TestServer;

constexpr const char* kLog = "DbMongoTest";

class DbMongoTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::get_logger(kLog).set_propagate(false); }

  DbMongoOptions options(Clock* clock = nullptr) {
    DbMongoOptions o;
    o.logger = &logging::get_logger(kLog);
    o.clock = clock;
    o.server_selection_timeout_ms = 300;
    return o;
  }

  // Runs connect on its own thread: it blocks until connected.
  std::future<bool> connect_async(DbMongo& db, const json& init) {
    return std::async(std::launch::async, [&db, init] { return db.connect(init); });
  }

  LogCapture log_{kLog};
};

TEST_F(DbMongoTest, ConnectsAndKeepsValueTypesApart) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  DbMongo db(options());
  ASSERT_TRUE(db.connect(init_for(server)));
  ASSERT_NE(db.get_connection(), nullptr);
  EXPECT_EQ(db.get_connection()->db_name(), "halvo");
  // The logged URI hides both credentials; the password appears nowhere.
  EXPECT_TRUE(log_.has(Level::Info, "Mongo Database URI 'mongodb://*:*@127.0.0.1:"));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("s3%20cr"), std::string::npos) << l.message;
  EXPECT_TRUE(log_.has(Level::Notice, "Configured database halvo does not exist in the configured mongo instance at 127.0.0.1"));
  EXPECT_TRUE(log_.has(Level::Notice, "Need to Create Mongo Database halvo"));

  json doc = {{"int", 3}, {"double", 3.0}, {"big", int64_t{1} << 40}, {"flag", false}, {"none", nullptr},
              {"list", {1, "a", 2.5}}, {"nested", {{"counter", uint64_t{1} << 63}, {"deep", {{"x", UINT64_MAX}}}}}};
  ASSERT_TRUE(db.replace("OLT-STATE", "00:11:22:33:44:55", doc));
  auto got = db.find("OLT-STATE", "00:11:22:33:44:55");
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["int"].is_number_integer());
  EXPECT_TRUE((*got)["double"].is_number_float());
  EXPECT_EQ((*got)["double"].dump(), "3.0");
  EXPECT_EQ((*got)["big"], int64_t{1} << 40);
  EXPECT_TRUE((*got)["flag"].is_boolean());
  EXPECT_TRUE((*got)["none"].is_null());
  EXPECT_EQ((*got)["list"], json({1, "a", 2.5}));
  // Counters beyond the signed range wrap at any depth.
  EXPECT_EQ((*got)["nested"]["counter"], INT64_MIN);
  EXPECT_EQ((*got)["nested"]["deep"]["x"], -1);
  EXPECT_EQ((*got)["_id"], "00:11:22:33:44:55");

  // Missing, existing, and the query form.
  EXPECT_EQ(db.find("OLT-STATE", "nope"), json::object());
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
  EXPECT_FALSE(db.set_fields("OLT-STATE", std::nullopt, json{{"a", 1}}, true));
}

TEST_F(DbMongoTest, FailedReadsAreNullAndCounted) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  DbMongo db(options());
  ASSERT_TRUE(db.connect(init_for(server)));
  ASSERT_TRUE(db.replace("CNTL-STATE", "c", json{{"a", 1}}));
  server.fail_command("find", 2, 3, "no finds today");
  EXPECT_EQ(db.find("CNTL-STATE", "c"), std::nullopt);
  EXPECT_EQ(db.doc_exists("CNTL-STATE", "c"), std::nullopt);
  EXPECT_EQ(db.get_documents("CNTL-STATE", json::object()), std::nullopt);
  EXPECT_TRUE(log_.has(Level::Error, "Collection CNTL-STATE find of document c in MongoDB failed with no finds today"));
  server.fail_command("update", 2, 1, "no writes");
  EXPECT_FALSE(db.replace("CNTL-STATE", "c", json{{"a", 2}}));

  json t = db.msg_timings().get();
  EXPECT_EQ(t["find"]["Errored"], 2);
  EXPECT_EQ(t["find_one"]["Errored"], 1);
  EXPECT_EQ(t["replace"]["Worked"], 1);
  EXPECT_EQ(t["replace"]["Errored"], 1);
  json totals = db.msg_timings().get_totals();
  EXPECT_EQ(totals["Mongo Worked"], 1);
  EXPECT_EQ(totals["Mongo Errored"], 4);
}

TEST_F(DbMongoTest, StartedBeforeTheServerConnectsOnceItRuns) {
  ManualClock clock;
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  json init = init_for(server);
  server.stop();
  DbMongo db(options(&clock));
  auto done = connect_async(db, init);
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_TRUE(log_.has(Level::Error, "Server Selection Timeout connecting to MongoDB: "));
  EXPECT_EQ(log_.count_exact(Level::Error, "Database not connected. Retrying."), 1u);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  // Nothing happens before the 10 seconds are up.
  clock.advance(9s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(log_.count_exact(Level::Error, "Database not connected. Retrying."), 1u);
  ASSERT_TRUE(server.start());
  clock.advance(1s);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(db.replace("CNTL-STATE", "c", json{{"a", 1}}));
}

TEST_F(DbMongoTest, AuthenticationFailuresRetryWithTheirTexts) {
  ManualClock clock;
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  {
    DbMongo db(options(&clock));
    auto done = connect_async(db, init_for(server, "wrong"));
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_TRUE(log_.has(Level::Error,
                         "Failed to Authenticate to the database. Check the database configuration and the "
                         "credentials in configuration file."));
    EXPECT_TRUE(log_.has(Level::Error,
                         "Failed to authenticate or unauthorized while connecting to database. Retrying."));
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
  server.set_secondary(true);
  DbMongo db(options(&clock));
  auto done = connect_async(db, init_for(server));
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(10s);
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
  auto stats = server.stats();
  EXPECT_GT(stats.tls_connections, 0u);
  EXPECT_GT(stats.compressed_requests["snappy"], 0u);
}

TEST_F(DbMongoTest, ConfigurationErrorsEndConnect) {
  TestServer server(server_options());
  ASSERT_TRUE(server.start());
  json init = init_for(server);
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
  init["MongoDB"]["db_uri"] = "mongodb://u:secret@/x";
  DbMongo bad(options());
  EXPECT_FALSE(bad.connect(init));
  EXPECT_TRUE(log_.has(Level::Error, "Mongo Database URI Parsing Error - "));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;

  // Another database type: nothing to connect.
  DbMongo none(options());
  EXPECT_FALSE(none.connect(json{{"databaseType", "EMPTY"}}));
}

}  // namespace
}  // namespace common::mongo
