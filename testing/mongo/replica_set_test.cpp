// The emulated replica set seen through the driver's topology discovery.

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/mongo/replica_set.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using Ids = std::vector<std::string>;

// What each topology change left: the primary's host, "" for none, and the
// number of servers the driver knew as members. Owner thread only (the
// single-threaded client calls back on its own thread).
struct Seen {
  std::vector<std::string> primaries;
  std::vector<size_t> known;
};

// Adds one entry per event to both lists, so primaries.back() and known.back() describe the same
// topology change. The context pointer is the fixture's seen_.
void on_topology_changed(const mongoc_apm_topology_changed_t* event) {
  auto* seen = static_cast<Seen*>(mongoc_apm_topology_changed_get_context(event));
  // The copy and the server array belong to this function and are freed below; the host is copied
  // into a std::string first, so it outlives them.
  mongoc_topology_description_t* td = mongoc_topology_description_new_copy(
      mongoc_apm_topology_changed_get_new_description(event));
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_topology_description_get_servers(td, &n);
  std::string primary;
  size_t known = 0;
  for (size_t k = 0; k < n; ++k) {
    std::string type = mongoc_server_description_type(sds[k]);
    if (type == "RSPrimary") primary = mongoc_server_description_host(sds[k])->host_and_port;
    // With member 0 offline and member 2 as primary, one RSPrimary and one RSSecondary are
    // counted, so known is 2.
    if (type == "RSPrimary" || type == "RSSecondary") ++known;
  }
  mongoc_server_descriptions_destroy_all(sds, n);
  mongoc_topology_description_destroy(td);
  seen->primaries.push_back(primary);
  seen->known.push_back(known);
}

class MongoReplicaSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_.start());
    client_ = client(set_.uri("serverSelectionTimeoutMS=2000&heartbeatFrequencyMS=500"));
    mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
    // The callbacks go in before the first operation, which is when a single-threaded client
    // starts discovery, so the first scan is recorded too.
    mongoc_apm_set_topology_changed_cb(cbs, on_topology_changed);
    mongoc_client_set_apm_callbacks(client_.get(), cbs, &seen_);
    mongoc_apm_callbacks_destroy(cbs);
    coll_ = collection(client_.get(), "halvo", "OLT-STATE");
  }

  bool insert(const std::string& doc, std::string* error = nullptr) {
    BsonPtr d = json(doc);
    bson_error_t err;
    bool ok = mongoc_collection_insert_one(coll_.get(), d.get(), nullptr, nullptr, &err);
    if (!ok && error) *error = err.message;
    return ok;
  }

  // stats() returns a copy, so operator[] may add a zero entry for a command not yet seen without
  // touching the server's counters.
  uint64_t inserts_on(size_t member) { return set_.member(member).stats().commands["insert"]; }

  bool saw_primary(const std::string& host) const {
    return std::find(seen_.primaries.begin(), seen_.primaries.end(), host) != seen_.primaries.end();
  }

  // Declared in this order because destruction runs backwards: the collection goes before its
  // client, and the client before seen_, which its callbacks write to, and before the servers.
  ReplicaSet set_;
  Seen seen_;
  ClientPtr client_;
  CollectionPtr coll_;
};

TEST_F(MongoReplicaSet, MovingThePrimaryIsSeenAndWritesFollowIt) {
  ASSERT_TRUE(insert(R"({"_id": 1})"));
  EXPECT_EQ(inserts_on(0), 1u);
  EXPECT_TRUE(saw_primary(set_.hosts()[0]));
  ASSERT_FALSE(seen_.known.empty());
  EXPECT_EQ(seen_.known.back(), 3u);

  // The driver may still take member 0 for the primary here. That member then refuses the write
  // with a retryable error, and the driver looks for the new primary and retries, so insert()
  // still succeeds. A refused attempt is counted on member 0 as well, so only member 1's count is
  // checked.
  set_.set_primary(1);
  std::string err;
  ASSERT_TRUE(insert(R"({"_id": 2})", &err)) << err;
  EXPECT_EQ(inserts_on(1), 1u);
  EXPECT_TRUE(saw_primary(set_.hosts()[1]));
  EXPECT_EQ(seen_.primaries.back(), set_.hosts()[1]);
  // The members share one data set: what either primary took is there.
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (Ids{"1", "2"}));
}

TEST_F(MongoReplicaSet, LosingThePrimaryFailsWritesUntilAnotherIsElected) {
  ASSERT_TRUE(insert(R"({"_id": 1})"));
  set_.set_primary(-1);
  std::string err;
  // With no member answering as primary, the driver gives up after the 2000 ms selection timeout
  // set in SetUp.
  EXPECT_FALSE(insert(R"({"_id": 2})", &err));
  EXPECT_EQ(seen_.primaries.back(), "");
  // Secondaries still answer reads that allow them.
  mongoc_read_prefs_t* rp = mongoc_read_prefs_new(MONGOC_READ_SECONDARY);
  mongoc_collection_set_read_prefs(coll_.get(), rp);
  mongoc_read_prefs_destroy(rp);
  // Only document 1 is found: the failed insert was turned away before its handler ran.
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (Ids{"1"}));

  set_.set_primary(2);
  ASSERT_TRUE(insert(R"({"_id": 3})", &err)) << err;
  EXPECT_EQ(inserts_on(2), 1u);
  EXPECT_EQ(seen_.primaries.back(), set_.hosts()[2]);
}

TEST_F(MongoReplicaSet, AMemberTakenOfflineLeavesTheTopologyAndComesBack) {
  ASSERT_TRUE(insert(R"({"_id": 1})"));
  // The primary moves before member 0 stops, so the set has a writable member while it is down.
  set_.set_primary(2);
  set_.take_offline(0);
  std::string err;
  ASSERT_TRUE(insert(R"({"_id": 2})", &err)) << err;
  EXPECT_EQ(inserts_on(2), 1u);
  EXPECT_EQ(seen_.known.back(), 2u);
  ASSERT_TRUE(set_.bring_online(0));
  EXPECT_EQ(set_.member(0).host_port(), set_.hosts()[0]);
  // A secondary again: a write sent to it directly is refused.
  ClientPtr direct = client(set_.member(0).uri());
  auto coll = collection(direct.get(), "halvo", "OLT-STATE");
  BsonPtr d = json(R"({"_id": 3})");
  bson_error_t e;
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), d.get(), nullptr, nullptr, &e));
  EXPECT_EQ(e.code, 10107u) << e.message;
}

// The daemons use a client pool, whose monitoring runs on background threads.
TEST(MongoReplicaSetPool, PooledClientsFollowAMovedPrimary) {
  ReplicaSet set;
  ASSERT_TRUE(set.start());
  mongoc_uri_t* uri = mongoc_uri_new(set.uri("serverSelectionTimeoutMS=5000").c_str());
  ASSERT_NE(uri, nullptr);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_uri_destroy(uri);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // The collection is destroyed before its client returns to the pool, and every client must be
  // back before the pool is destroyed at the end.
  auto write = [&](int id) {
    mongoc_client_t* c = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "halvo", "ONU-STATE");
    BsonPtr d = json("{\"_id\": " + std::to_string(id) + "}");
    bson_error_t err;
    bool ok = mongoc_collection_insert_one(coll, d.get(), nullptr, nullptr, &err);
    EXPECT_TRUE(ok) << err.message;
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, c);
    return ok;
  };
  EXPECT_TRUE(write(1));
  EXPECT_EQ(set.member(0).stats().commands["insert"], 1u);
  set.set_primary(2);
  EXPECT_TRUE(write(2));
  EXPECT_EQ(set.member(2).stats().commands["insert"], 1u);
  mongoc_client_pool_destroy(pool);
}

}  // namespace
}  // namespace testkit::mongo
