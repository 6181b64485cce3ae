/*
 * Checks that a state in memory and its database document change by the same rules. OnuState is
 * tested alone first, then OnuStateCache against a test server that can be stopped or told to fail
 * commands. The cache tests read the stored document directly and compare it with what get()
 * returns, and they use captured log lines to tell which path a call took. The fixture builds a
 * new cache for each test, so the first access in a test is a miss.
 */
#include "veltrin/devices/onu_state_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "testing/support/common/mongo_test_support.h"
#include "veltrin/devices/onu_state.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kOnu = "ALPH00000001";

// ---- OnuState alone ----

TEST(OnuStateTest, TopLevelKeysReplaceSectionsAndDottedKeysSetFields) {
  OnuState st(kOnu, {{"GPON", {{"OMCI Trans Corr ID", 1}, {"Vendor", "ALPH"}}},
                     {"OLT-Service 3", {{"Enable", true}, {"UNICAST ID", 1200}}},
                     {"STATS", {{"RX", 1}}}});
  // One update mixes the cases: a whole section, a dotted key into an existing section, a dotted
  // key that creates two levels, two refused keys, and a section whose nested "a.b" is dropped
  // while "TX" stays.
  json after = st.update({{"OLT-Service 3", {{"Enable", false}}},
                          {"GPON.OMCI Trans Corr ID", 7},
                          {"New.Deep.Field", "x"},
                          {"Bad..Key", 1},
                          {"$inc", 1},
                          {"STATS", {{"TX", 2}, {"a.b", 3}}}});
  // Comparing ordered_json values takes key order into account: replaced sections keep their
  // places and "New" comes last.
  EXPECT_EQ(after, json({{"GPON", {{"OMCI Trans Corr ID", 7}, {"Vendor", "ALPH"}}},
                         {"OLT-Service 3", {{"Enable", false}}},
                         {"STATS", {{"TX", 2}}},
                         {"New", {{"Deep", {{"Field", "x"}}}}}}))
      << "the keys the database refuses are left out in memory too";
  EXPECT_EQ(st.get_dict(), after);
  EXPECT_EQ(st.update(json::object()), after);
  st.clear();
  EXPECT_EQ(st.get_dict(), json::object());
}

// ---- The cache on the test server ----

class OnuStateCacheTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function alone, so without this check
    // the next line could use a db_ that was not set up.
    if (HasFatalFailure()) return;
    cache_ = std::make_unique<OnuStateCache>(*db_);
  }
  // A stored ONU state with sections a test can watch.
  void store_onu() {
    // The "Other", "Old" and "Name" fields are there to show whether neighbours survive: "Other"
    // must outlive a dotted update, the other two must go when their sections are replaced.
    json s = get_dflt_onu_state();
    s["GPON"]["OMCI Trans Corr ID"] = 1;
    s["GPON"]["Other"] = 2;
    s["STATS"] = {{"Old", 1}};
    s["OLT-Service 3"] = {{"Enable", true}, {"UNICAST ID", 1200}, {"Name", "data"}};
    ASSERT_TRUE(db_->db_put_state("ONU", kOnu, s));
  }
  std::unique_ptr<OnuStateCache> cache_;
};

TEST_F(OnuStateCacheTest, AnUpdateWritesExactlyItsFieldsAndMemoryFollowsTheSameRule) {
  store_onu();
  json before = stored("ONU-STATE", kOnu);
  ASSERT_FALSE(cache_->get(kOnu, "test").empty());
  // Taken after the first get(), so that the difference below covers the update alone.
  uint64_t sent = updates_sent();

  json fields = {{"STATS", {{"RX Frames", 10}}}, {"Time", "2023-11-14 22:13:21.000001"},
                 {"GPON.OMCI Trans Corr ID", 5}};
  ASSERT_TRUE(cache_->update(kOnu, fields, "stats"));
  EXPECT_EQ(updates_sent(), sent + 1) << "one field update";

  // The expected document is the stored one plus the three changes, so a change to any other field
  // fails the comparison.
  json expected = before;
  expected["STATS"] = {{"RX Frames", 10}};
  expected["Time"] = "2023-11-14 22:13:21.000001";
  expected["GPON"]["OMCI Trans Corr ID"] = 5;
  EXPECT_EQ(testing::unordered(stored("ONU-STATE", kOnu)), testing::unordered(expected))
      << "nothing else changed in the database";

  json mem = cache_->get(kOnu, "test");
  EXPECT_EQ(mem["GPON"], json({{"OMCI Trans Corr ID", 5}, {"Other", 2}})) << "a dotted key sets one field";
  EXPECT_EQ(mem["STATS"], json({{"RX Frames", 10}})) << "a section is replaced whole";

  // A smaller section replaces the stored one and the one in memory alike:
  // the keys the database drops do not linger in memory.
  ASSERT_TRUE(cache_->update(kOnu, {{"OLT-Service 3", {{"Enable", false}}}}, "cfg"));
  // The new section has one field, so "UNICAST ID" and "Name" must be gone from the database as
  // well as from memory.
  json doc = stored("ONU-STATE", kOnu);
  mem = cache_->get(kOnu, "test");
  EXPECT_EQ(doc["OLT-Service 3"], json({{"Enable", false}}));
  for (const char* section : {"OLT-Service 3", "STATS", "GPON", "Time"})
    EXPECT_EQ(mem[section], doc[section]) << section;
  EXPECT_EQ(mem["Time"], "2023-11-14 22:13:21.000001") << "the cache does not stamp Time";
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "ONU: ALPH00000001  ====> Updated ONU-STATE dB [cfg]"));

  // Reloaded from the database after a delete, the values are the same.
  ASSERT_TRUE(cache_->remove(kOnu, "reset"));
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "ONU: ALPH00000001  <=== Removed ONU-STATE object [reset]"), 1u);
  // With the object removed this is a miss, so the values below come from the document and not
  // from the earlier object.
  json reloaded = cache_->get(kOnu, "");
  EXPECT_FALSE(reloaded["OLT-Service 3"].contains("Name"));
  EXPECT_EQ(reloaded["OLT-Service 3"]["Enable"], false);
  EXPECT_EQ(reloaded["GPON"], mem["GPON"]);
  EXPECT_EQ(reloaded["STATS"]["RX Frames"], 10);
}

TEST_F(OnuStateCacheTest, AMissingDocumentIsCreatedByTheFirstUpdate) {
  // Nothing is stored yet, but the load still yields the default skeleton, so update() has an
  // object to work on. The write then creates a document with just the given fields, not the
  // skeleton.
  ASSERT_TRUE(cache_->update(kOnu, {{"ONU.Vendor", "ALPH"}, {"Time", "t"}}, ""));
  EXPECT_EQ(testing::unordered(stored("ONU-STATE", kOnu)),
            testing::unordered({{"ONU", {{"Vendor", "ALPH"}}}, {"Time", "t"}}));
  json mem = cache_->get(kOnu, "");
  EXPECT_EQ(mem["ONU"]["Vendor"], "ALPH");
  EXPECT_EQ(mem["ONU"]["FW Version"], get_dflt_onu_state()["ONU"]["FW Version"]) << "loaded over the skeleton";
  EXPECT_FALSE(fs::exists(local_copy("ONU-ALPH00000001-STATE.json"))) << "no complete state given";

  // A state with "CNTL" is complete: the merged state is the local copy.
  ASSERT_TRUE(cache_->update(kOnu, {{"CNTL", {{"Version", "R5.1.0"}}}}, ""));
  // The call gave "CNTL" alone. Finding the vendor from the earlier update in the file shows that
  // the merged state was copied, not the fields.
  json copy = json::parse(lg::slurp(local_copy("ONU-ALPH00000001-STATE.json")));
  EXPECT_EQ(copy["ONU"]["Vendor"], "ALPH");
  EXPECT_EQ(copy["CNTL"]["Version"], "R5.1.0");
}

TEST_F(OnuStateCacheTest, WithTheDatabaseDownReadsAreEmptyAndNothingIsCreated) {
  // Stopped before anything is loaded, so get() cannot answer from memory.
  server_.stop();
  EXPECT_EQ(cache_->get(kOnu, "pass"), json::object());
  // Counted before the update below, whose own miss runs through object() and logs the same line
  // again.
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "ONU: ALPH00000001  Unable to retrieve ONU-STATE from the database"),
            1u);
  EXPECT_FALSE(cache_->update(kOnu, {{"STATS", {{"RX", 1}}}}, "pass"));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "ONU: ALPH00000001  No ONU-STATE object found [pass]"), 1u);
  EXPECT_FALSE(cache_->remove(kOnu, "")) << "no object was added";

  // The next call asks the database again.
  ASSERT_TRUE(server_.start());
  // Polled, as the client may need a moment to reach the restarted server. No document was ever
  // stored, so the answer that ends the wait is the default skeleton.
  EXPECT_TRUE(common::mongo::testing::eventually([&] { return !cache_->get(kOnu, "pass").empty(); }));
  EXPECT_TRUE(cache_->remove(kOnu, ""));
}

TEST_F(OnuStateCacheTest, AFailedWriteIsReported) {
  store_onu();
  // Loading first puts the object in memory, so the update below gets past object() and fails at
  // the write.
  ASSERT_FALSE(cache_->get(kOnu, "").empty());
  server_.fail_command("update", 2, -1, "injected");
  EXPECT_FALSE(cache_->update(kOnu, {{"STATS", {{"RX", 1}}}}, "pass"));
  EXPECT_FALSE(cap_.has(lg::Level::Debug, "Updated ONU-STATE dB"));
  server_.clear_failures();
  // The injected failure is cleared by now, so these two are refused for their fields: an empty
  // object, and a null that is no object at all.
  EXPECT_FALSE(cache_->update(kOnu, json::object(), "pass"));
  EXPECT_FALSE(cache_->update(kOnu, json(), "pass"));
}

TEST_F(OnuStateCacheTest, ConcurrentFirstReadsEndWithOneObject) {
  store_onu();
  constexpr int kReaders = 8;
  std::vector<std::future<json>> readers;
  // std::launch::async gives each reader its own thread; the default policy could run them one
  // after another inside get().
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(std::async(std::launch::async, [&] { return cache_->get(kOnu, "reader"); }));
  std::vector<json> got;
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    got.push_back(r.get());
  }
  // An empty answer means a reader's database read failed (seen once on a
  // heavily loaded machine); the errors logged say why.
  std::string errors;
  for (const auto& l : cap_.lines())
    if (l.level >= static_cast<int>(lg::Level::Error)) errors += l.message + "\n";
  for (const auto& g : got) {
    EXPECT_FALSE(g.empty()) << errors;
    EXPECT_EQ(g, got.front());
  }
  // This line is logged by the thread whose insert succeeded. Readers that lost the race log
  // another one, so a count of 1 means one object was added, however many threads read the
  // database.
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "ONU: ALPH00000001  ====> onuStateInfo from database [reader]"), 1u);

  // Writers of different sections at once: each keeps its own.
  std::vector<std::thread> writers;
  // The index is captured by value because the loop goes on changing it while the threads run.
  // Writer 3, for example, sets the section "Writer 3" and the dotted key "GPON.W3", so all
  // writers also meet inside one shared section.
  for (int i = 0; i < kReaders; ++i)
    writers.emplace_back([&, i] {
      EXPECT_TRUE(cache_->update(kOnu, {{"Writer " + std::to_string(i), {{"n", i}}}, {"GPON.W" + std::to_string(i), i}},
                                 "writer"));
    });
  for (auto& t : writers) t.join();
  // Read after the joins, so every write has ended. A writer that replaced "GPON" whole would have
  // wiped the others' "W" fields, in memory or in the database.
  json mem = cache_->get(kOnu, "");
  json doc = stored("ONU-STATE", kOnu);
  for (int i = 0; i < kReaders; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(mem["Writer " + n]["n"], i);
    EXPECT_EQ(mem["GPON"]["W" + n], i);
    EXPECT_EQ(doc["Writer " + n]["n"], i);
    EXPECT_EQ(doc["GPON"]["W" + n], i);
  }
}

}  // namespace
}  // namespace veltrin
