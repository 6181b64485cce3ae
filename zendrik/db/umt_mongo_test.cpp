/*
 * Runs UmtMongo and its change listener against a test server, with a manual clock so that time
 * texts can be predicted exactly. Most cases store documents through the same database object,
 * call one operation, then read back the collection or inspect the captured log. The statistics
 * cases share a fixture that builds a known controller status and counter maps with known values.
 * The listener case depends on event order and uses marker documents to know when earlier events
 * have been handled.
 */
#include "zendrik/db/umt_mongo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/time_text.h"
#include "testing/support/common/mongo_test_support.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
using common::mongo::testing::dump;
using common::mongo::testing::init_for;
using testkit::mongo::TestServer;

constexpr const char* kUmtLog = "UmtMongoTest";
constexpr const char* kUmtCntl = "cntl-1";

testkit::mongo::ServerOptions umt_server_options() {
  auto o = common::mongo::testing::server_options();
  o.replica_set = "rs0";  // the listener's change stream needs one
  return o;
}

class UmtMongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logging::get_logger(kUmtLog).set_propagate(false);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // started database.
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &common::logging::get_logger(kUmtLog);
    o.clock = &clock_;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<UmtMongo>(kUmtCntl, o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr) << dump(log_);
  }

  // The time text the code under test should produce for an offset from now. It holds only while
  // the clock has not been advanced in between.
  std::string at_us(int us) { return common::utc_text(clock_.wall_now() + std::chrono::microseconds(us)); }

  // Members are destroyed in reverse order, so db_ goes first, while the log capture, server and
  // clock it was given still exist.
  common::ManualClock clock_;
  TestServer server_{umt_server_options()};
  LogCapture log_{kUmtLog};
  std::unique_ptr<UmtMongo> db_;
};

TEST(UmtMongoConstruct, RefusesAnEmptyControllerId) {
  try {
    UmtMongo db("");
    FAIL() << "constructed without a controller id";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No Controller Device ID provided");
  }
  // Construction alone needs no server; only start() is given one.
  EXPECT_EQ(UmtMongo("c").controller_id(), "c");
}

TEST_F(UmtMongoTest, OnuLookUpMatchesAnEnabledServiceOfTheChannel) {
  // Each ONU covers one case: the first serves two channels, the second lacks Disable, the third
  // is disabled, and the fourth is enabled but gets no state or configuration document.
  ASSERT_TRUE(db_->replace("OLT-STATE", "olt-x",
                           json{{"ONUs",
                                 {{"ABCD00000001", {{"OLT-Service 0", 1024}, {"OLT-Service 2", 1025}, {"Disable", false}}},
                                  {"ABCD00000002", {{"OLT-Service 0", 1030}}},  // no "Disable": never matches
                                  {"ABCD00000003", {{"OLT-Service 7", 1040}, {"Disable", true}}},
                                  {"ABCD00000004", {{"OLT-Service 7", 1050}, {"Disable", false}}}}}}));
  // A second OLT serves the same channel, so a look-up that ignored the OLT could return the wrong
  // ONU.
  ASSERT_TRUE(db_->replace("OLT-STATE", "olt-y", json{{"ONUs", {{"ABCD00000009", {{"OLT-Service 0", 1025}, {"Disable", false}}}}}}));
  // Services 2 and 3 share 1025, so the scan order decides the name. "Unrelated" is there to show
  // that the projection drops fields nobody asked for.
  ASSERT_TRUE(db_->replace("ONU-STATE", "ABCD00000001",
                           json{{"OLT-Service 0", {{"UNICAST ID", 1024}}},
                                {"OLT-Service 2", {{"UNICAST ID", 1025}}},
                                {"OLT-Service 3", {{"UNICAST ID", 1025}}},
                                {"CNTL", {{"MAC Address", "aa"}}},
                                {"Unrelated", 1}}));
  ASSERT_TRUE(db_->replace("ONU-CFG", "ABCD00000001",
                           json{{"OLT-Service 2", {{"PON Network Config", "s-tag"}}},
                                {"CPEs", {{"00:11:22:33:44:55", {{"DHCP", {{"Reset Count", 1}}}}}}},
                                {"CPE", {{"Delete Count", 2}}},
                                {"Unrelated", 1}}));

  auto f = db_->get_onu_and_service_fields("olt-x", 1025);
  ASSERT_TRUE(f) << dump(log_);
  EXPECT_EQ(f->onu_id, "ABCD00000001");
  EXPECT_EQ(f->service_name, "OLT-Service 2");  // the first of the two with that UNICAST ID
  EXPECT_EQ(f->onu_state["CNTL"]["MAC Address"], "aa");
  EXPECT_FALSE(f->onu_state.contains("Unrelated"));
  EXPECT_EQ(f->onu_cfg["OLT-Service 2"]["PON Network Config"], "s-tag");
  EXPECT_EQ(f->onu_cfg["CPE"]["Delete Count"], 2);
  EXPECT_TRUE(f->onu_cfg["CPEs"].contains("00:11:22:33:44:55"));
  EXPECT_FALSE(f->onu_cfg.contains("Unrelated"));

  // The other service channel of the same ONU.
  auto g = db_->get_onu_and_service_fields("olt-x", 1024);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->service_name, "OLT-Service 0");

  // Found in OLT-STATE but with no state or configuration documents.
  auto h = db_->get_onu_and_service_fields("olt-x", 1050);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->onu_id, "ABCD00000004");
  EXPECT_EQ(h->service_name, "");
  EXPECT_TRUE(h->onu_state.is_null());
  EXPECT_TRUE(h->onu_cfg.is_null());

  struct Miss {
    const char* olt;
    int channel;
    const char* why;
  } misses[] = {
      {"olt-x", 1030, "entry without Disable"},
      {"olt-x", 1040, "disabled entry"},
      {"olt-x", 4000, "unknown channel"},
      {"olt-z", 1025, "unknown OLT"},
      {"$ONUs", 1025, "an OLT MAC that is a field path"},
  };
  // The last row passes a text that would be a field path inside an expression. In $match it is
  // compared as a plain string, and no OLT has that id.
  for (const auto& m : misses) EXPECT_FALSE(db_->get_onu_and_service_fields(m.olt, m.channel)) << m.why;
}

class UmtStatsTest : public UmtMongoTest {
 protected:
  // Gives each counter its own value, base to base + 15, so a count written under the wrong key is
  // noticed.
  static PacketStatsEntry counted(uint64_t base) {
    PacketStatsEntry e;
    for (size_t i = 0; i < PacketStatsEntry::kCount; ++i) e.counters[i] = base + i;
    return e;
  }
  // Assigning through the base reference replaces only the counters; derived fields such as
  // olt_mac keep their values.
  template <class E>
  static E with_counts(E e, uint64_t base) {
    static_cast<PacketStatsEntry&>(e) = counted(base);
    return e;
  }

  // Covers the three OLT states that count as active and one, Offline, that does not. Under olt-a
  // one ONU is active and one is not, so olt-d and onu-2 are the entries that get dropped.
  void put_status() {
    ASSERT_TRUE(db_->replace("CNTL-STATE", kUmtCntl,
                             json{{"System Status",
                                   {{"olt-a", {{"OLT State", "Primary"}, {"ONUs", {{"onu-1", "Registered"}, {"onu-2", "Deregistered"}}}}},
                                    {"olt-b", {{"OLT State", "Secondary"}}},
                                    {"olt-c", {{"OLT State", "Unspecified"}}},
                                    {"olt-d", {{"OLT State", "Offline"}}}}}}));
  }

  // Each level starts from its own base (1, 10, 20, 30), so counts that end up at the wrong level
  // stand out. Both ONUs share olt-a, which leaves their own state as the only difference.
  StatsMaps maps() {
    StatsMaps m;
    m.cntl[kUmtCntl] = counted(1);
    for (const char* olt : {"olt-a", "olt-b", "olt-c", "olt-d"}) {
      OltPacketStatsEntry e;
      e.olt_mac = olt;
      m.olt[olt] = with_counts(e, 10);
    }
    OnuPacketStatsEntry onu;
    onu.olt_mac = "olt-a";
    m.onu["onu-1"] = with_counts(onu, 20);
    m.onu["onu-2"] = with_counts(onu, 20);
    CpePacketStatsEntry cpe;
    cpe.onu_id = "onu-1";
    cpe.service_name = "OLT-Service 2";
    m.cpe["00:11:22:33:44:55"] = with_counts(cpe, 30);
    return m;
  }

  static bool zero(const PacketStatsEntry& e) {
    for (auto c : e.counters)
      if (c) return false;
    return true;
  }

  // With a limit of 0 the tests read the result as an array of the collection's documents.
  json all(const std::string& coll) { return db_->query(coll, {}, {}, 0); }
};

TEST_F(UmtStatsTest, ActiveOltsGoInOneBatchSpacedByAMicrosecond) {
  put_status();
  StatsMaps m = maps();
  db_->insert_zendrik_stats(m);

  json olts = all("STATS-OLT");
  ASSERT_EQ(olts.size(), 3u) << olts.dump();
  const char* order[] = {"olt-a", "olt-b", "olt-c"};
  // The map iterates in key order, so olt-a, olt-b and olt-c take offsets 0, 1 and 2 µs.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(olts[i]["_id"], at_us(i));
    EXPECT_EQ(olts[i]["Time"], at_us(i));
    EXPECT_EQ(olts[i]["device ID"], order[i]);
    EXPECT_EQ(olts[i]["valid"], true);
    const json& z = olts[i]["Zendrik"];
    ASSERT_EQ(z.size(), 16u);
    size_t k = 0;
    // Checks names and order together: the value at position k must be 10 + k, ending with 25 at
    // position 15.
    for (const auto& [key, v] : z.items()) {
      EXPECT_EQ(key, PacketStatsEntry::keys()[k]);
      EXPECT_EQ(v, 10 + k);
      ++k;
    }
  }
  EXPECT_EQ(PacketStatsEntry::keys()[0], std::string("DHCP RX Packets"));
  EXPECT_EQ(PacketStatsEntry::keys()[15], std::string("PPPOE RX NNI Dropped Packets"));

  // The inactive OLT and ONU are dropped; the rest start again from zero.
  EXPECT_EQ(m.olt.count("olt-d"), 0u);
  // Three entries remain, not zero: reporting clears the counts but keeps active OLTs in the map.
  ASSERT_EQ(m.olt.size(), 3u);
  for (const auto& [k, e] : m.olt) EXPECT_TRUE(zero(e)) << k;
  EXPECT_TRUE(log_.has(Level::Debug, "UmtMongo: OLT: olt-d no longer active, removed from stats reporting"));
  ASSERT_EQ(m.onu.size(), 1u);
  EXPECT_TRUE(zero(m.onu.at("onu-1")));
  EXPECT_TRUE(log_.has(Level::Debug, "ONU: onu-2 no longer active, removed from stats reporting"));

  json onus = all("STATS-ONU");
  ASSERT_EQ(onus.size(), 1u);
  EXPECT_EQ(onus[0]["device ID"], "onu-1");
  json cpes = all("STATS-CPE");
  ASSERT_EQ(cpes.size(), 1u);
  EXPECT_EQ(cpes[0]["ONU ID"], "onu-1");
  EXPECT_EQ(cpes[0]["OLT-Service Name"], "OLT-Service 2");
  EXPECT_TRUE(zero(m.cpe.begin()->second));
  json cntl = all("STATS-CNTL");
  ASSERT_EQ(cntl.size(), 1u);
  EXPECT_EQ(cntl[0]["device ID"], kUmtCntl);
  EXPECT_TRUE(zero(m.cntl.at(kUmtCntl)));
}

TEST_F(UmtStatsTest, AnOlderRecordUnderTheSameTimeIsRetriedUnderAFreshOne) {
  put_status();
  // Takes the id that olt-b, second in the batch, is about to use.
  ASSERT_TRUE(db_->insert("STATS-OLT", at_us(1), json{{"device ID", "older"}}));
  StatsMaps m = maps();
  db_->insert_zendrik_stats(m);
  json olts = all("STATS-OLT");
  // The older record plus three new ones: the collision neither overwrites the old record nor
  // loses olt-b's.
  ASSERT_EQ(olts.size(), 4u) << olts.dump();
  int b_records = 0;
  for (const auto& r : olts)
    if (r["device ID"] == "olt-b") {
      ++b_records;
      EXPECT_NE(r["_id"], at_us(1));
      // The retried record still carries the original count, so only its time changed.
      EXPECT_EQ(r["Zendrik"]["DHCP RX Packets"], 10);
    }
  EXPECT_EQ(b_records, 1);
  for (const auto& [k, e] : m.olt) EXPECT_TRUE(zero(e)) << k;
}

// No status is stored here, so the OLT and ONU part is skipped as a whole, erasing included. That
// is why even olt-d and onu-2 remain.
TEST_F(UmtStatsTest, WithoutControllerStateOltsAndOnusKeepCounting) {
  StatsMaps m = maps();
  db_->insert_zendrik_stats(m);
  EXPECT_EQ(all("STATS-OLT").size(), 0u);
  EXPECT_EQ(all("STATS-ONU").size(), 0u);
  ASSERT_EQ(m.olt.size(), 4u);
  ASSERT_EQ(m.onu.size(), 2u);
  for (const auto& [k, e] : m.olt) EXPECT_EQ(e.counters[0], 10u) << k;
  for (const auto& [k, e] : m.onu) EXPECT_EQ(e.counters[0], 20u) << k;
  // Controller and CPE records do not depend on the controller's state.
  EXPECT_EQ(all("STATS-CNTL").size(), 1u);
  EXPECT_EQ(all("STATS-CPE").size(), 1u);
}

TEST_F(UmtStatsTest, RefusedWritesKeepTheirCounters) {
  put_status();
  // Make the collections first so that only the record writes fail.
  for (const char* c : {"STATS-CNTL", "STATS-OLT", "STATS-ONU", "STATS-CPE"}) ASSERT_TRUE(db_->create(c, 100000));
  // Set only after the status and collections are in place, so the activity check still works and
  // the record writes are what fails.
  server_.fail_command("insert", 2, -1, "no inserts");
  StatsMaps m = maps();
  db_->insert_zendrik_stats(m);
  server_.clear_failures();
  // The counts must equal their starting bases, which shows that a reset follows only a stored
  // record.
  EXPECT_EQ(m.cntl.at(kUmtCntl).counters[0], 1u);
  EXPECT_EQ(m.olt.at("olt-a").counters[0], 10u);
  EXPECT_EQ(m.onu.at("onu-1").counters[0], 20u);
  EXPECT_EQ(m.cpe.begin()->second.counters[0], 30u);
  EXPECT_EQ(m.olt.count("olt-d"), 0u);  // inactive ones go all the same
  EXPECT_TRUE(log_.has(Level::Debug, "Failed to report Zendrik RX/TX Packet Stats for OLT: olt-b")) << dump(log_);
  EXPECT_TRUE(log_.has(Level::Debug, "Failed to report Zendrik RX/TX Packet Stats for Controller: cntl-1"));
}

TEST_F(UmtMongoTest, ClientStateReplacesOnlyThisCpeOfTheOnu) {
  // "Stale" must disappear with m1's old entry, while m2 and "Other" must survive.
  ASSERT_TRUE(db_->replace("ONU-CPE-STATE", "onu-1",
                           json{{"CPEs", {{"m1", {{"AUTH", {{"State", "old"}}}, {"Stale", 1}}}, {"m2", {{"AUTH", 2}}}}},
                                {"CPE", {{"Delete Count", 1}, {"Other", 5}}}}));
  // Carries an _id on purpose: the write has to leave it out of the $set.
  json onu_doc = {{"_id", "onu-1"},
                  {"CNTL", {{"Version", "1"}}},
                  {"CPEs", {{"m1", {{"AUTH", {{"State", "new"}}}}}}},
                  {"CPE", {{"Delete Count", 2}}},
                  {"Time", "t"}};
  json cpe_doc = {{"_id", "m1"}, {"ONU", {{"ID", "onu-1"}}}, {"Time", "t"}};
  ASSERT_TRUE(db_->write_client_state("onu-1", "m1", onu_doc, cpe_doc)) << dump(log_);
  auto onu = db_->find("ONU-CPE-STATE", "onu-1");
  ASSERT_TRUE(onu);
  EXPECT_EQ((*onu)["CPEs"]["m1"], json({{"AUTH", {{"State", "new"}}}}));  // replaced whole
  EXPECT_EQ((*onu)["CPEs"]["m2"]["AUTH"], 2);
  EXPECT_EQ((*onu)["CPE"]["Delete Count"], 2);
  // "CPE" is merged key by key, so a key absent from the new document keeps its value.
  EXPECT_EQ((*onu)["CPE"]["Other"], 5);
  EXPECT_EQ((*onu)["CNTL"]["Version"], "1");
  auto cpe = db_->find("CPE-STATE", "m1");
  ASSERT_TRUE(cpe);
  EXPECT_EQ((*cpe)["ONU"]["ID"], "onu-1");

  // A MAC or key that would be read as a path or an operator is refused whole.
  json bad_onu = {{"CPEs", {{"m.x", json::object()}}}};
  EXPECT_FALSE(db_->write_client_state("onu-1", "m.x", bad_onu, cpe_doc));
  EXPECT_FALSE(db_->write_client_state("onu-1", "$m", bad_onu, cpe_doc));
  // The ONU document is valid here and only the CPE document is bad, so this passes only if both
  // are checked before the first write.
  EXPECT_FALSE(db_->write_client_state("onu-1", "m1", onu_doc, json{{"$inc", 1}}));
  // The bad key sits one level down, inside "CPE", where it would become part of a dotted path.
  EXPECT_FALSE(db_->write_client_state("onu-1", "m1", json{{"CPE", {{"a.b", 1}}}}, cpe_doc));
  EXPECT_FALSE(db_->find("CPE-STATE", "m.x"));
  // Compares the whole document with the copy read earlier, so a partial write by any refused call
  // would show.
  EXPECT_EQ(db_->find("ONU-CPE-STATE", "onu-1"), onu);
}

TEST_F(UmtMongoTest, ConfigurationReadsGiveZeroForWhatIsMissing) {
  // The database holds no configuration yet, so this covers the missing document; the second half
  // covers missing keys.
  AuthFailureCfg none = db_->get_auth_failure_cfg();
  EXPECT_EQ(none.max_retry, 0);
  EXPECT_EQ(none.reauthentication_period, common::Clock::duration{});
  // The sample rate reports nullopt where the other settings report zero.
  EXPECT_FALSE(db_->get_cntl_stats_sample_rate(kUmtCntl));

  // Quiet Period, Failure Period and Max SYSLOG Size are left out to test single missing values.
  // The 1.5 checks that fractions of a second survive.
  ASSERT_TRUE(db_->replace("CNTL-CFG", kUmtCntl,
                           json{{"RADIUS", {{"Max Retry", 3}, {"Held Period", 60}, {"Reauthentication Period", 3600}}},
                                {"Zendrik", {{"Maximum CPEs Allowed", 4}, {"Maximum CPE Time", 1.5}}},
                                {"CNTL", {{"Statistic Sample", 60}, {"Max STATS Size", 5000}}}}));
  AuthFailureCfg c = db_->get_auth_failure_cfg();
  EXPECT_EQ(c.max_retry, 3);
  EXPECT_EQ(c.held_period, 60s);
  EXPECT_EQ(c.quiet_period, 0s);
  EXPECT_EQ(c.failure_period, 0s);
  EXPECT_EQ(c.reauthentication_period, 3600s);
  RateLimitingParams r = db_->get_rate_limiting_params();
  EXPECT_EQ(r.max_cpes_allowed, 4);
  EXPECT_EQ(r.max_cpe_time, 1500ms);
  EXPECT_EQ(db_->get_cntl_stats_sample_rate(kUmtCntl), std::optional<common::Clock::duration>(60s));

  db_->update_capped_collection_sizes();
  EXPECT_EQ(db_->max_stats_size(), 5000);
  EXPECT_EQ(db_->max_syslog_size(), common::mongo::kDefaultCappedSize);  // missing keeps the current
}

TEST_F(UmtMongoTest, EngineStateIsWrittenWholeAndUpdatedOnlyWhenPresent) {
  db_->update_cntl_engine_state_rate_limiting_params({7, 30s});
  EXPECT_FALSE(db_->find("CNTL-ENGINE-STATE", kUmtCntl));  // no document, no upsert

  ASSERT_TRUE(db_->replace("CNTL-CFG", kUmtCntl,
                           json{{"Zendrik", {{"Maximum CPEs Allowed", 4}}},
                                {"Logging", {{"Zendrik", {{"Console", "INFO"}, {"File", "DEBUG"}}}}}}));
  // A document from another writer is already there, and the insert must replace it whole instead
  // of merging.
  ASSERT_TRUE(db_->insert("CNTL-ENGINE-STATE", std::string(kUmtCntl), json{{"Other Writer", 1}}));
  db_->insert_cntl_engine_state("9.1", "eth1", "p0umt");
  auto doc = db_->find("CNTL-ENGINE-STATE", kUmtCntl);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("Other Writer"));
  const json& z = (*doc)["Zendrik"];
  EXPECT_EQ(z["Version"], "9.1");
  EXPECT_EQ(z["Start Time"], at_us(0));
  EXPECT_EQ(z["CFG Read Failed"], false);
  EXPECT_EQ(z["UMT Interface"], "p0umt");
  EXPECT_EQ(z["Maximum CPEs Allowed"], 4);
  // Not configured above, so it falls back to 0.
  EXPECT_EQ(z["Maximum CPE Time"], 0);
  // The two handlers that were not configured appear as null instead of being left out.
  EXPECT_EQ((*doc)["Logging"]["Zendrik"],
            json({{"MongoDB", nullptr}, {"Console", "INFO"}, {"File", "DEBUG"}, {"Syslog", nullptr}}));
  EXPECT_EQ((*doc)["Time"], at_us(0));

  // Moves time on so that the updated "Time" can be told apart from the unchanged "Start Time".
  clock_.advance(2s);
  db_->update_cntl_engine_state_rate_limiting_params({7, 30s});
  db_->update_cntl_engine_state_logging(json{{"Zendrik", {{"Syslog", "WARNING"}}}});
  // An empty section must only log; the Syslog check below would fail if it cleared the handlers.
  db_->update_cntl_engine_state_logging(json::object());
  EXPECT_TRUE(log_.has(Level::Debug, "Cannot update CNTL-ENGINE-STATE no logging configuration provided"));
  doc = db_->find("CNTL-ENGINE-STATE", kUmtCntl);
  EXPECT_EQ((*doc)["Zendrik"]["Maximum CPEs Allowed"], 7);
  EXPECT_EQ((*doc)["Zendrik"]["Maximum CPE Time"], 30);
  EXPECT_EQ((*doc)["Zendrik"]["Version"], "9.1");
  EXPECT_EQ((*doc)["Logging"]["Zendrik"]["Syslog"], "WARNING");
  // Console was INFO before. The update replaces the handler object whole, so a handler missing
  // from the new section becomes null.
  EXPECT_EQ((*doc)["Logging"]["Zendrik"]["Console"], nullptr);
  EXPECT_EQ((*doc)["Time"], at_us(0));  // the time of the updates
  EXPECT_EQ((*doc)["Zendrik"]["Start Time"], common::utc_text(clock_.wall_now() - 2s));
}

// The second response under the same request id must replace the first, not be refused as a
// duplicate.
TEST_F(UmtMongoTest, StatsResponseOverwrites) {
  db_->write_umt_stats_response("req-1", json{{"output", 1}});
  db_->write_umt_stats_response("req-1", json{{"output", 2}});
  auto doc = db_->find("UMT-STATS-RSP", "req-1");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["output"], 2);
}

TEST_F(UmtMongoTest, ListenerCallsTheCallbacksOfEachCollectionInOrder) {
  using Names = MongoChangeListener::CallbackNames;
  // Callbacks run on the listener's thread while the test reads the list, so both sides take this
  // lock.
  std::mutex m;
  std::vector<std::string> seen;  // "name collection _id"
  auto recorder = [&](const char* name) {
    // name is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns. The mutex and list live in the test body, so references to them hold.
    return [&, name](const std::string& coll, const json& doc) {
      std::lock_guard lk(m);
      seen.push_back(std::string(name) + " " + coll + " " + doc.value("_id", ""));
    };
  };
  // Returns a copy made under the lock, so the comparisons run without holding it.
  auto seen_now = [&] {
    std::lock_guard lk(m);
    return seen;
  };
  MongoChangeListener lsnr(*db_, &common::default_clock());
  lsnr.add_callback(Names::FDB_ONU_CFG, recorder("onu"));
  lsnr.add_callback(Names::FDB_ONU_CFG, recorder("second-onu"));  // ignored
  // Registered before the other CNTL-CFG callback, yet expected after it below: the calling order
  // does not follow registration.
  lsnr.add_callback(Names::UMT_RX_CNTL_CFG, recorder("rx"));
  lsnr.add_callback(Names::FDB_CNTL_CFG, recorder("fdb"));
  lsnr.start();
  // A change stream opens with an aggregate command. Writing before it has opened could lose the
  // first events.
  ASSERT_TRUE(common::mongo::testing::eventually([&] { return server_.stats().commands["aggregate"] >= 1; }));

  // Neither another collection nor a delete reaches a callback; nor does a
  // request while STATS has no callback.
  ASSERT_TRUE(db_->replace("OLT-STATE", "olt-x", json{{"ONUs", json::object()}}));
  ASSERT_TRUE(db_->insert("ONU-CFG", std::string("onu-0"), json{{"CPE", 1}}));
  ASSERT_TRUE(db_->remove("ONU-CFG", "onu-0"));
  ASSERT_TRUE(db_->insert("UMT-STATS-REQ", std::string("req-0"), json{{"type", "x"}}));
  // Events come in order: once this one is seen, req-0 has been handled.
  ASSERT_TRUE(db_->insert("ONU-CFG", std::string("onu-sync"), json{{"CPE", 1}}));
  // Exactly two events: onu-0's insert and the marker. The wait must end before STATS is
  // registered, or req-0 could still reach the new callback.
  ASSERT_TRUE(common::mongo::testing::eventually([&] { return seen_now().size() == 2; }));
  lsnr.add_callback(Names::STATS, recorder("stats"));
  // Uses another controller's id: the listener passes on changes to any CNTL-CFG document, so
  // choosing the right one is left to the callbacks.
  ASSERT_TRUE(db_->replace("CNTL-CFG", "other-cntl", json{{"CNTL", 1}}));
  // onu-1 is not in the collection yet, so the expected event relies on update() creating the
  // document.
  ASSERT_TRUE(db_->update("ONU-CFG", {{"_id", "onu-1"}}, {{"$set", {{"CPE.Delete Count", 1}}}}));
  ASSERT_TRUE(db_->insert("UMT-STATS-REQ", std::string("req-1"), json{{"type", "x"}}));

  const std::vector<std::string> want = {
      "onu ONU-CFG onu-0",     "onu ONU-CFG onu-sync",     "fdb CNTL-CFG other-cntl", "rx CNTL-CFG other-cntl",
      "onu ONU-CFG onu-1",     "stats UMT-STATS-REQ req-1",
  };
  // Waits for at least the expected number, then stops the listener before the exact comparison,
  // so a surplus event that was recorded makes the test fail.
  EXPECT_TRUE(common::mongo::testing::eventually([&] { return seen_now().size() >= want.size(); }));
  lsnr.stop();
  EXPECT_EQ(seen_now(), want);
}

}  // namespace
}  // namespace zendrik
