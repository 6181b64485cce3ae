// Bulk writes through the driver's bulk API: ordered and unordered, write
// errors with their indexes, and unacknowledged writes.

#include <gtest/gtest.h>

#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using Ids = std::vector<std::string>;

struct BulkDelete {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDelete>;

class MongoBulk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
    coll_ = collection(client_.get(), "t", "STATS-OLT");
  }

  BulkPtr bulk(const std::string& opts) {
    BsonPtr o = json(opts);
    return BulkPtr(mongoc_collection_create_bulk_operation_with_opts(coll_.get(), o.get()));
  }

  // Queues one insert; nothing is sent until execute. A failed ASSERT leaves only this helper, and
  // the test goes on with the failure recorded.
  void insert(mongoc_bulk_operation_t* b, const std::string& doc) {
    BsonPtr d = json(doc);
    bson_error_t err;
    ASSERT_TRUE(mongoc_bulk_operation_insert_with_opts(b, d.get(), nullptr, &err)) << err.message;
  }

  // The "index" of each write error of a bulk reply, in order.
  static std::vector<int> error_indexes(const bson_t* reply) {
    // A reply without writeErrors gives an empty list.
    std::vector<int> out;
    bson_iter_t it, arr;
    if (!bson_iter_init_find(&it, reply, "writeErrors") || !bson_iter_recurse(&it, &arr)) return out;
    while (bson_iter_next(&arr)) {
      bson_iter_t e;
      if (bson_iter_recurse(&arr, &e) && bson_iter_find(&e, "index")) out.push_back(bson_iter_int32(&e));
    }
    return out;
  }

  // Gives -1 for a missing field, so it cannot pass for a count of zero.
  static int64_t count_of(const bson_t* reply, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, reply, key) ? bson_iter_as_int64(&it) : -1;
  }

  // Members are destroyed from the last up: the collection handle goes before its client, and the
  // client before the server.
  TestServer server_;
  ClientPtr client_;
  CollectionPtr coll_;
};

// The queue is t1, t0, t2, t1, t3. Index 1 collides with the stored t0 and index 3 with the t1
// queued at index 0, which leaves three inserts.
TEST_F(MongoBulk, UnorderedInsertReportsExactlyTheDuplicatesAndWritesTheRest) {
  insert_all(coll_.get(), {R"({"_id": "t0"})"});
  BulkPtr b = bulk(R"({"ordered": false})");
  for (const char* d : {R"({"_id": "t1"})", R"({"_id": "t0"})", R"({"_id": "t2"})", R"({"_id": "t1"})",
                        R"({"_id": "t3"})"})
    insert(b.get(), d);
  bson_t reply;
  bson_error_t err;
  // The call returns 0 when a write failed, even though three documents were written; 11000 is the
  // duplicate key code.
  EXPECT_EQ(mongoc_bulk_operation_execute(b.get(), &reply, &err), 0u);
  EXPECT_EQ(err.code, 11000u) << err.message;
  EXPECT_EQ(error_indexes(&reply), (std::vector<int>{1, 3}));
  EXPECT_EQ(count_of(&reply, "nInserted"), 3);
  bson_destroy(&reply);
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (Ids{R"("t0")", R"("t1")", R"("t2")", R"("t3")"}));
}

// Four operations per pass: insert, an update of a text field that fails, an update of a number,
// insert. Ordered stops after index 1, giving one insert and no update; unordered skips only the
// failure, giving two inserts and one update.
TEST_F(MongoBulk, OrderedBulkStopsAtTheFirstErrorAcrossWriteKinds) {
  insert_all(coll_.get(), {R"({"_id": 1, "n": "text"})", R"({"_id": 2, "n": 0})"});
  for (bool ordered : {true, false}) {
    BulkPtr b = bulk(ordered ? R"({"ordered": true})" : R"({"ordered": false})");
    // Gives each pass its own ids, so the second does not collide with the first.
    std::string tag = ordered ? "o" : "u";
    insert(b.get(), R"({"_id": ")" + tag + R"(1"})");
    BsonPtr sel = json(R"({"_id": 1})"), inc = json(R"({"#inc": {"n": 1}})");
    bson_error_t err;
    ASSERT_TRUE(mongoc_bulk_operation_update_one_with_opts(b.get(), sel.get(), inc.get(), nullptr, &err));
    BsonPtr sel2 = json(R"({"_id": 2})");
    ASSERT_TRUE(mongoc_bulk_operation_update_one_with_opts(b.get(), sel2.get(), inc.get(), nullptr, &err));
    insert(b.get(), R"({"_id": ")" + tag + R"(2"})");
    bson_t reply;
    EXPECT_EQ(mongoc_bulk_operation_execute(b.get(), &reply, &err), 0u);
    // The update of a text field fails at index 1 of the whole bulk.
    EXPECT_EQ(error_indexes(&reply), std::vector<int>{1}) << relaxed(&reply);
    EXPECT_EQ(count_of(&reply, "nInserted"), ordered ? 1 : 2);
    EXPECT_EQ(count_of(&reply, "nModified"), ordered ? 0 : 1);
    bson_destroy(&reply);
  }
  // The id o2 is absent because the ordered pass ended before it; u2 is there.
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (Ids{"1", "2", R"("o1")", R"("u1")", R"("u2")"}));
}

// With w 0 the outcome is not reported back, so the repeated _id 0 at index 3 shows up neither as
// an error nor in the reply, only in the three ids found afterwards.
TEST_F(MongoBulk, UnacknowledgedBulkIsWrittenWithoutAReply) {
  BulkPtr b = bulk(R"({"ordered": false, "writeConcern": {"w": 0}})");
  for (int k = 0; k < 3; ++k) insert(b.get(), "{\"_id\": " + std::to_string(k) + "}");
  insert(b.get(), R"({"_id": 0})");
  bson_t reply;
  bson_error_t err;
  EXPECT_NE(mongoc_bulk_operation_execute(b.get(), &reply, &err), 0u) << err.message;
  EXPECT_EQ(error_indexes(&reply), std::vector<int>{});
  bson_destroy(&reply);
  // The same connection reads after the write, so the find sees it.
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (Ids{"0", "1", "2"}));
}

}  // namespace
}  // namespace testkit::mongo
