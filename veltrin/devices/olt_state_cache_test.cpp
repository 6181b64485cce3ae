/*
 * Runs OltStateCache against the database that the base fixture supplies and checks what memory
 * holds, what is stored, how many updates went out and what was logged. Each test gets a new
 * cache, so its first request for kOlt has to load the state. The clock is advanced by hand, which
 * lets "Time" be compared as exact text. Failing "find" and "update" commands are injected at the
 * server to reach the error paths of loading and writing.
 */
#include "veltrin/devices/olt_state_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <vector>

#include "testing/support/common/mongo_test_support.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kOlt = "e8:b4:70:00:00:01";

class OltStateCacheTest : public testing::StateCacheTest {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it is checked here
  // before db_ is dereferenced.
  void SetUp() override {
    StateCacheTest::SetUp();
    if (HasFatalFailure()) return;
    cache_ = std::make_unique<OltStateCache>(*db_, &clock_);
  }
  // Holds references to the base fixture's database and clock. As a member of the derived class it
  // is destroyed before the base's members.
  std::unique_ptr<OltStateCache> cache_;
};

TEST_F(OltStateCacheTest, AMissIsLoadedOnceAndTheObjectIsShared) {
  json s = get_dflt_olt_state();
  s["OLT"]["PON Mode"] = "EPON";
  ASSERT_TRUE(db_->db_put_state("OLT", kOlt, s));

  std::shared_ptr<OltState> a = cache_->get(kOlt, "pass");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->get_pon_mode(), "EPON");
  // Compares pointers, not contents: passes that held two equal objects would not see each other's
  // changes.
  EXPECT_EQ(cache_->get(kOlt, "onu"), a);
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "OLT: e8:b4:70:00:00:01  ====> OltState object was not present [pass]"),
            1u);
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "OLT: e8:b4:70:00:00:01  ====> oltStateInfo from database [pass]"), 1u);

  json copy = cache_->get_dict(kOlt, "read");
  EXPECT_EQ(copy["OLT"]["PON Mode"], "EPON");
  copy["OLT"]["PON Mode"] = "GPON";
  EXPECT_EQ(a->get_pon_mode(), "EPON") << "a copy";

  // Deleted: an object still held keeps working; the next get reads again.
  ASSERT_TRUE(cache_->remove(kOlt, "reset"));
  EXPECT_FALSE(cache_->remove(kOlt, "reset"));
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "OLT: e8:b4:70:00:00:01  <=== Removed OLT-STATE object [reset]"), 1u);
  EXPECT_EQ(a->get_pon_mode(), "EPON");
  std::shared_ptr<OltState> b = cache_->get(kOlt, "pass");
  ASSERT_NE(b, nullptr);
  // The test still holds a, so its address cannot be reused and a different pointer proves a new
  // object.
  EXPECT_NE(b, a);
}

// The cache lock is not held during the database read, so several threads may load at once.
// Whichever object reaches the map first must be the one that all eight callers get.
TEST_F(OltStateCacheTest, ConcurrentFirstRequestsShareOneObject) {
  constexpr int kThreads = 8;
  std::vector<std::future<std::shared_ptr<OltState>>> got;
  for (int i = 0; i < kThreads; ++i)
    got.push_back(std::async(std::launch::async, [&] { return cache_->get(kOlt, "onu"); }));
  std::vector<std::shared_ptr<OltState>> objs;
  for (auto& g : got) {
    ASSERT_EQ(g.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // A future gives its result once, so the pointers are collected here for the comparison below.
    objs.push_back(g.get());
  }
  ASSERT_NE(objs.front(), nullptr);
  for (const auto& o : objs) EXPECT_EQ(o, objs.front());
}

// Each top-level section is one field of one upserted update: a written
// section replaces the stored one whole, unwritten sections stay.
TEST_F(OltStateCacheTest, UpdatesReplaceWrittenSectionsWholeInTheDatabase) {
  // "Reset Count" and the "OLD" ONU must vanish when their sections are replaced, while "Kept"
  // must survive being absent from the written state.
  ASSERT_TRUE(db_->db().set_fields("OLT-STATE", std::string(kOlt),
                                   {{"ONUs", {{"OLD", {{"OLT-Service 0", 1154}}}}},
                                    {"OLT", {{"PON Mode", "GPON"}, {"Reset Count", 3}}},
                                    {"Kept", {{"x", 1}}}},
                                   true));
  json state = cache_->get_dict(kOlt, "pass");
  ASSERT_FALSE(state.empty());
  state["ONUs"] = {{"NEW", {{"OLT-Service 0", 1155}, {"Disable", false}}}};
  state["OLT"] = {{"PON Mode", "GPON"}};
  state.erase("Kept");

  // Handed to the ONU passes only: memory changes, nothing is sent.
  uint64_t sent = updates_sent();
  clock_.advance(std::chrono::microseconds(250));
  ASSERT_TRUE(cache_->update(kOlt, state, false, "onus"));
  // Counting the updates sent also rules out a write that would have left the stored document
  // looking the same.
  EXPECT_EQ(updates_sent(), sent);
  EXPECT_EQ(stored("OLT-STATE", kOlt)["ONUs"], json({{"OLD", {{"OLT-Service 0", 1154}}}}));
  EXPECT_EQ(cache_->get(kOlt, "")->get_dict()["Time"], "2023-11-14 22:13:20.000250");

  // 250 + 999'750 microseconds make exactly one second, which gives the stamp without a fraction
  // that is checked below.
  clock_.advance(std::chrono::microseconds(999'750));
  ASSERT_TRUE(cache_->update(kOlt, state, true, "end"));
  EXPECT_EQ(updates_sent(), sent + 1) << "one update for all sections";
  json doc = stored("OLT-STATE", kOlt);
  EXPECT_EQ(doc["ONUs"], state["ONUs"]);
  EXPECT_EQ(doc["OLT"], json({{"PON Mode", "GPON"}})) << "section replaced, not merged";
  EXPECT_EQ(doc["Kept"], json({{"x", 1}})) << "a section not written stays";
  EXPECT_EQ(doc["Time"], "2023-11-14 22:13:21") << "no fraction at zero microseconds";
  // update takes the state by value and stamps its own copy, so the "Time" in this local state
  // need not match the stored one.
  for (auto it = state.begin(); it != state.end(); ++it)
    if (it.key() != "_id" && it.key() != "Time") {
      EXPECT_EQ(doc[it.key()], it.value()) << it.key();
    }
  EXPECT_EQ(cap_.count_exact(lg::Level::Debug, "OLT: e8:b4:70:00:00:01  ====> Updated OLT-STATE dB [end]"), 1u);
  EXPECT_EQ(cache_->get_dict(kOlt, "")["Time"], "2023-11-14 22:13:21");
}

TEST_F(OltStateCacheTest, ANewOltIsCreatedByUpsertAndACompleteStateIsCopiedLocally) {
  json state = cache_->get_dict(kOlt, "pass");
  ASSERT_EQ(testing::unordered(state), testing::unordered(get_dflt_olt_state())) << "the skeleton for a new OLT";
  EXPECT_EQ(stored("OLT-STATE", kOlt), json::object()) << "reading creates nothing";
  state["NNI"]["MAC Address"] = "e8:b4:70:00:00:a1";
  // Without "CNTL" the state is incomplete: the database still takes the sections, but no local
  // file is written until the section is back.
  state.erase("CNTL");
  ASSERT_TRUE(cache_->update(kOlt, state, true, ""));
  EXPECT_EQ(stored("OLT-STATE", kOlt)["NNI"]["MAC Address"], "e8:b4:70:00:00:a1");
  EXPECT_FALSE(fs::exists(local_copy("OLT-e8b470000001-STATE.json")));

  state["CNTL"] = {{"Version", "R5.1.0"}};
  ASSERT_TRUE(cache_->update(kOlt, state, true, ""));
  json copy = json::parse(lg::slurp(local_copy("OLT-e8b470000001-STATE.json")));
  EXPECT_EQ(copy["NNI"]["MAC Address"], "e8:b4:70:00:00:a1");
  EXPECT_EQ(copy["Time"], "2023-11-14 22:13:20");
}

TEST_F(OltStateCacheTest, WithTheDatabaseDownNothingIsAddedAndTheNextRequestRetries) {
  server_.fail_command("find", 2, -1, "injected");
  EXPECT_EQ(cache_->get(kOlt, "pass"), nullptr);
  EXPECT_EQ(cache_->get_dict(kOlt, "pass"), json::object());
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT: e8:b4:70:00:00:01  ====> oltStateInfo was not present on OltState "
                                               "object"),
            1u);
  EXPECT_FALSE(cache_->update(kOlt, get_dflt_olt_state(), true, "pass"));
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT: e8:b4:70:00:00:01  No OLT-STATE object found [pass]"), 1u);
  // One failed load each for get, get_dict and update: a failure is not remembered, so each call
  // asks the database again.
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT: e8:b4:70:00:00:01  Unable to retrieve OLT-STATE from the database"),
            3u);
  EXPECT_FALSE(cache_->remove(kOlt, "")) << "nothing was added";

  server_.clear_failures();
  EXPECT_NE(cache_->get(kOlt, "pass"), nullptr);

  // A write the database refuses is reported, and the memory has the state.
  server_.fail_command("update", 2, -1, "injected");
  json state = get_dflt_olt_state();
  state["OLT"]["PON Mode"] = "EPON";
  // Memory is replaced even though the write fails, so it can be ahead of the database until a
  // later update succeeds.
  EXPECT_FALSE(cache_->update(kOlt, state, true, "end"));
  EXPECT_EQ(cache_->get(kOlt, "")->get_pon_mode(), "EPON");
  EXPECT_FALSE(cap_.has(lg::Level::Debug, "Updated OLT-STATE dB"));
  EXPECT_FALSE(cache_->update(kOlt, json::object(), true, "end"));
}

}  // namespace
}  // namespace veltrin
