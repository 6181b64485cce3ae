// Query operators, projections, sort order across types, cursors, count and
// distinct, through the real driver, as MongoDB documents them.

#include <gtest/gtest.h>

#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using Ids = std::vector<std::string>;

class MongoQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
    coll_ = collection(client_.get(), "t", "q");
  }

  BsonPtr run(const std::string& db, const std::string& cmd, bson_error_t* err) {
    bson_t reply;
    command(client_.get(), db.c_str(), cmd, &reply, err);
    BsonPtr out(bson_copy(&reply));
    bson_destroy(&reply);
    return out;
  }

  TestServer server_;
  ClientPtr client_;
  CollectionPtr coll_;
};

// One set of documents for every filter case below.
const std::vector<std::string> kDocs = {
    R"({"_id": 1, "a": 1, "s": "abc", "t": [1, 2, 3]})",
    R"({"_id": 2, "a": 2.5, "s": "ABD", "t": [], "n": null})",
    R"({"_id": 3, "a": "1", "s": "x\nabc", "t": [[1, 2], 3], "sub": {"x": 1, "y": [1, 2]}})",
    R"({"_id": 4, "a": {"$numberLong": "5"}, "arr": [{"b": 1, "c": "x"}, {"b": 2, "c": "y"}], "t": [5]})",
    R"({"_id": 5, "arr": [{"b": 3}, {"c": 1}], "s": null})",
    R"({"_id": 6, "a": [1, 5], "arr": [1, 2]})",
    R"({"_id": 7, "a": {"b": 1}})",
    R"({"_id": 8, "a": true, "dec": {"$numberDecimal": "1.0"}})",
    R"({"_id": 9, "a": {"$numberDouble": "NaN"}})",
    R"({"_id": 10, "a": {"$minKey": 1}})",
};

TEST_F(MongoQuery, OperatorsMatchAsMongoDBDocumentsThem) {
  insert_all(coll_.get(), kDocs);
  struct Case {
    const char* filter;
    Ids ids;
  } cases[] = {
      // Equality is numeric across int, long, double and decimal; strings are another type.
      {R"({"a": 1})", {"1", "6"}},
      {R"({"a": 1.0})", {"1", "6"}},
      {R"({"a": {"$numberLong": "5"}})", {"4", "6"}},
      {R"({"a": "1"})", {"3"}},
      {R"({"dec": 1})", {"8"}},
      {R"({"_id": 3.0})", {"3"}},
      // Comparisons stay within a type; NaN is only equal to NaN.
      {R"({"a": {"$gt": 1}})", {"2", "4", "6"}},
      {R"({"a": {"$lt": "2"}})", {"3"}},
      {R"({"a": {"$gte": 1, "$lte": 2}})", {"1", "6"}},
      {R"({"a": {"$eq": {"$numberDouble": "NaN"}}})", {"9"}},
      {R"({"a": {"$gt": {"$minKey": 1}}})", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      // Each condition may be met by a different array element; $elemMatch needs one element.
      {R"({"a": {"$gt": 1, "$lt": 5}})", {"2", "6"}},
      {R"({"a": {"$elemMatch": {"$gt": 1, "$lt": 5}}})", {}},
      {R"({"t": {"$elemMatch": {"$gt": 1, "$lt": 3}}})", {"1"}},
      // null matches missing and null; $ne and $nin are the negations.
      {R"({"s": null})", {"4", "5", "6", "7", "8", "9", "10"}},
      {R"({"a": null})", {"5"}},
      {R"({"a": {"$ne": 1}})", {"2", "3", "4", "5", "7", "8", "9", "10"}},
      {R"({"a": {"$in": [1, "1"]}})", {"1", "3", "6"}},
      {R"({"a": {"$in": [null, true]}})", {"5", "8"}},
      {R"({"a": {"$in": [{"$regularExpression": {"pattern": "^1", "options": ""}}]}})", {"3"}},
      {R"({"a": {"$in": []}})", {}},
      {R"({"a": {"$nin": [1, null, true]}})", {"2", "3", "4", "7", "9", "10"}},
      {R"({"a": {"$exists": false}})", {"5"}},
      {R"({"n": {"$exists": true}})", {"2"}},
      {R"({"a": {"#type": "array"}})", {"6"}},
      {R"({"a": {"#type": 18}})", {"4"}},
      {R"({"a": {"#type": ["string", "bool"]}})", {"3", "8"}},
      {R"({"a": {"#type": "number"}})", {"1", "2", "4", "6", "9"}},
      // Regular expressions, their options, and $not.
      {R"({"s": {"#regex": "^ab"}})", {"1"}},
      {R"({"s": {"#regex": "^ab", "#options": "i"}})", {"1", "2"}},
      {R"({"s": {"$regularExpression": {"pattern": "^abc", "options": "m"}}})", {"1", "3"}},
      {R"({"s": {"#regex": "x.abc"}})", {}},
      {R"({"s": {"#regex": "x.abc", "#options": "s"}})", {"3"}},
      {R"({"s": {"#regex": "^ x \\n a # the rest\n", "#options": "x"}})", {"3"}},
      {R"({"s": {"$not": {"$regularExpression": {"pattern": "^a", "options": ""}}}})", {"2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {R"({"a": {"$not": {"$gt": 1}}})", {"1", "3", "5", "7", "8", "9", "10"}},
      // $size counts the array itself, not nested ones.
      {R"({"t": {"$size": 0}})", {"2"}},
      {R"({"t": {"$size": 2}})", {"3"}},
      // A leaf array matches by element (one level) or whole.
      {R"({"t": 2})", {"1"}},
      {R"({"t": [1, 2]})", {"3"}},
      {R"({"t": [1, 2, 3]})", {"1"}},
      {R"({"t.0": 1})", {"1", "3"}},
      // Dotted paths reach into arrays of subdocuments.
      {R"({"arr.b": 2})", {"4"}},
      {R"({"arr.b": {"$gt": 1}})", {"4", "5"}},
      {R"({"arr.1.b": 2})", {"4"}},
      {R"({"arr.c": null})", {"1", "2", "3", "5", "7", "8", "9", "10"}},
      {R"({"arr.c": {"$exists": false}})", {"1", "2", "3", "6", "7", "8", "9", "10"}},
      {R"({"arr": {"$elemMatch": {"b": 1, "c": "x"}}})", {"4"}},
      {R"({"arr": {"$elemMatch": {"b": 1, "c": "y"}}})", {}},
      {R"({"arr.b": 1, "arr.c": "y"})", {"4"}},
      {R"({"a.b": 1})", {"7"}},
      {R"({"sub.y": 2})", {"3"}},
      // A document value matches exactly, field order included.
      {R"({"sub": {"x": 1, "y": [1, 2]}})", {"3"}},
      {R"({"sub": {"y": [1, 2], "x": 1}})", {}},
      // Logical operators.
      {R"({"$or": [{"a": 1}, {"s": "ABD"}]})", {"1", "2", "6"}},
      {R"({"$and": [{"a": {"$gt": 0}}, {"a": {"$lt": 2}}]})", {"1", "6"}},
      {R"({"$nor": [{"a": {"#type": "number"}}, {"a": {"$exists": false}}]})", {"3", "7", "8", "10"}},
      {R"({"_id": {"$in": [1, 3, 99]}})", {"1", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_ids(coll_.get(), c.filter), c.ids) << c.filter;
}

TEST_F(MongoQuery, BadOrUnsupportedFiltersAreRefused) {
  insert_all(coll_.get(), {R"({"_id": 1})"});
  struct Case {
    const char* filter;
    uint32_t code;
  } cases[] = {
      {R"({"a": {"$foo": 1}})", 2},
      {R"({"$foo": 1})", 2},
      {R"({"a": {"$gt": 1, "b": 2}})", 2},
      {R"({"a": {"$size": -1}})", 2},
      {R"({"a": {"$size": 1.5}})", 2},
      {R"({"a": {"$in": 5}})", 2},
      {R"({"$and": []})", 2},
      {R"({"a": {"$not": {}}})", 2},
      {R"({"a": {"#options": "i"}})", 2},
      {R"({"a": {"#type": "nope"}})", 2},
      {R"({"a": {"#regex": "("}})", 51091},
      {R"({"a": {"#regex": "a", "#options": "q"}})", 51108},
      {R"({"a": {"$all": [1]}})", 238},
      {R"({"$where": "true"})", 238},
      {R"({"$expr": {"$eq": ["$a", 1]}})", 238},
  };
  for (const auto& c : cases) {
    BsonPtr filter = json(c.filter);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll_.get(), filter.get(), nullptr, nullptr);
    const bson_t* doc;
    EXPECT_FALSE(mongoc_cursor_next(cur, &doc)) << c.filter;
    bson_error_t err;
    EXPECT_TRUE(mongoc_cursor_error(cur, &err)) << c.filter;
    EXPECT_EQ(err.code, c.code) << c.filter << ": " << err.message;
    mongoc_cursor_destroy(cur);
  }
}

TEST_F(MongoQuery, SortFollowsMongoDBsOrderAcrossTypes) {
  auto coll = collection(client_.get(), "t", "order");
  insert_all(coll.get(), {
                             R"({"_id": "maxkey", "v": {"$maxKey": 1}})",
                             R"({"_id": "regex", "v": {"$regularExpression": {"pattern": "a", "options": ""}}})",
                             R"({"_id": "timestamp", "v": {"$timestamp": {"t": 5, "i": 1}}})",
                             R"({"_id": "date", "v": {"$date": {"$numberLong": "0"}}})",
                             R"({"_id": "true", "v": true})",
                             R"({"_id": "false", "v": false})",
                             R"({"_id": "oid", "v": {"$oid": "5f1e2d3c4b5a69788796a5b4"}})",
                             R"({"_id": "binary", "v": {"$binary": {"base64": "AA==", "subType": "00"}}})",
                             R"({"_id": "object", "v": {"x": 1}})",
                             R"({"_id": "b", "v": "b"})",
                             R"({"_id": "a", "v": "a"})",
                             R"({"_id": "2.5", "v": 2.5})",
                             R"({"_id": "long2", "v": {"$numberLong": "2"}})",
                             R"({"_id": "1", "v": 1})",
                             R"({"_id": "[3,0.5]", "v": [3, 0.5]})",
                             R"({"_id": "null", "v": null})",
                             R"({"_id": "missing"})",
                             R"({"_id": "[]", "v": []})",
                             R"({"_id": "minkey", "v": {"$minKey": 1}})",
                         });
  // Arrays sort by their smallest element ascending, largest descending; an
  // empty array before null; null and missing tie and keep insertion order.
  EXPECT_EQ(find_ids(coll.get(), "{}", R"({"sort": {"v": 1}})"),
            (Ids{R"("minkey")", R"("[]")", R"("null")", R"("missing")", R"("[3,0.5]")", R"("1")", R"("long2")",
                 R"("2.5")", R"("a")", R"("b")", R"("object")", R"("binary")", R"("oid")", R"("false")", R"("true")",
                 R"("date")", R"("timestamp")", R"("regex")", R"("maxkey")"}));
  EXPECT_EQ(find_ids(coll.get(), R"({"v": {"#type": "number"}})", R"({"sort": {"v": -1}})"),
            (Ids{R"("[3,0.5]")", R"("2.5")", R"("long2")", R"("1")"}));
}

TEST_F(MongoQuery, SortSkipLimitAndProjection) {
  insert_all(coll_.get(), {
                              R"({"_id": 1, "g": 2, "k": "c", "sub": {"x": 1, "y": 2}, "arr": [{"b": 1, "c": 2}, 7]})",
                              R"({"_id": 2, "g": 1, "k": "b", "sub": {"x": 3}})",
                              R"({"_id": 3, "g": 2, "k": "a"})",
                              R"({"_id": 4, "g": 1, "k": "d"})",
                          });
  EXPECT_EQ(find_ids(coll_.get(), "{}", R"({"sort": {"g": 1, "k": -1}})"), (Ids{"4", "2", "1", "3"}));
  EXPECT_EQ(find_ids(coll_.get(), "{}", R"({"sort": {"k": 1}, "skip": 1, "limit": 2})"), (Ids{"2", "1"}));
  EXPECT_EQ(find_ids(coll_.get(), "{}", R"({"skip": 10})"), Ids{});
  struct Case {
    const char* projection;
    const char* doc1;
  } cases[] = {
      {R"({"k": 1})", R"({ "_id" : 1, "k" : "c" })"},
      {R"({"k": 1, "_id": 0})", R"({ "k" : "c" })"},
      {R"({"_id": 1})", R"({ "_id" : 1 })"},
      {R"({"sub.y": 1})", R"({ "_id" : 1, "sub" : { "y" : 2 } })"},
      {R"({"arr.c": 1})", R"({ "_id" : 1, "arr" : [ { "c" : 2 } ] })"},
      {R"({"sub.x": 0, "arr": 0, "g": 0})", R"({ "_id" : 1, "k" : "c", "sub" : { "y" : 2 } })"},
      {R"({"arr.b": 0, "_id": 0, "sub": 0, "k": 0})", R"({ "g" : 2, "arr" : [ { "c" : 2 }, 7 ] })"},
  };
  for (const auto& c : cases) {
    auto docs = find_all(coll_.get(), R"({"_id": 1})", std::string(R"({"projection": )") + c.projection + "}");
    ASSERT_EQ(docs.size(), 1u) << c.projection;
    EXPECT_EQ(docs[0], c.doc1) << c.projection;
  }
  bson_error_t err;
  run("t", R"({"find": "q", "projection": {"k": 1, "g": 0}})", &err);
  EXPECT_EQ(err.code, 31254u) << err.message;
  run("t", R"({"find": "q", "projection": {"k": {"$slice": 1}}})", &err);
  EXPECT_EQ(err.code, 238u) << err.message;
  run("t", R"({"find": "q", "sort": {"k": 2}})", &err);
  EXPECT_EQ(err.code, 15975u) << err.message;
  run("t", R"({"find": "q", "skip": -1})", &err);
  EXPECT_EQ(err.code, 51024u) << err.message;
}

TEST_F(MongoQuery, CursorsDeliverEveryDocumentInBatches) {
  std::vector<std::string> docs;
  for (int k = 0; k < 250; ++k) docs.push_back("{\"_id\": " + std::to_string(k) + "}");
  insert_all(coll_.get(), docs);
  Ids want;
  for (int k = 0; k < 250; ++k) want.push_back(std::to_string(k));
  EXPECT_EQ(find_ids(coll_.get(), "{}", R"({"batchSize": 7})"), want);
  EXPECT_GE(server_.stats().commands["getMore"], 35u);
  // The default first batch is 101; the rest comes in one getMore.
  EXPECT_EQ(find_ids(coll_.get(), "{}"), want);
  // A cursor left early is killed by the driver and gone on the server.
  BsonPtr filter = json("{}");
  BsonPtr opts = json(R"({"batchSize": 2})");
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll_.get(), filter.get(), opts.get(), nullptr);
  const bson_t* doc;
  ASSERT_TRUE(mongoc_cursor_next(cur, &doc));
  int64_t id = mongoc_cursor_get_id(cur);
  EXPECT_NE(id, 0);
  mongoc_cursor_destroy(cur);
  EXPECT_EQ(server_.stats().commands["killCursors"], 1u);
  bson_error_t err;
  run("t", R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "q"})", &err);
  EXPECT_EQ(err.code, 43u) << err.message;
  // A limit caps the total across batches; singleBatch closes the cursor at once.
  EXPECT_EQ(find_ids(coll_.get(), "{}", R"({"batchSize": 3, "limit": 8})").size(), 8u);
  BsonPtr reply = run("t", R"({"find": "q", "batchSize": 5, "singleBatch": true})", &err);
  bson_iter_t it, id_it;
  ASSERT_TRUE(bson_iter_init(&it, reply.get()) && bson_iter_find_descendant(&it, "cursor.id", &id_it));
  EXPECT_EQ(bson_iter_int64(&id_it), 0);
}

TEST_F(MongoQuery, CountAndDistinct) {
  insert_all(coll_.get(), {
                              R"({"_id": 1, "v": 1, "tag": "x"})",
                              R"({"_id": 2, "v": 1.0, "tag": "x"})",
                              R"({"_id": 3, "v": [2, 3, 1], "tag": "y"})",
                              R"({"_id": 4, "v": "a", "tag": "y"})",
                              R"({"_id": 5, "v": {"w": 2}, "tag": "y"})",
                              R"({"_id": 6, "v": [], "tag": "z"})",
                              R"({"_id": 7, "tag": "z"})",
                          });
  bson_error_t err;
  EXPECT_EQ(mongoc_collection_estimated_document_count(coll_.get(), nullptr, nullptr, nullptr, &err), 7);
  auto count = [&](const std::string& cmd) {
    BsonPtr r = run("t", cmd, &err);
    bson_iter_t it;
    return bson_iter_init_find(&it, r.get(), "n") ? bson_iter_as_int64(&it) : -1;
  };
  EXPECT_EQ(count(R"({"count": "q", "query": {"tag": "y"}})"), 3);
  EXPECT_EQ(count(R"({"count": "q", "skip": 5})"), 2);
  EXPECT_EQ(count(R"({"count": "q", "limit": -2})"), 2);
  EXPECT_EQ(count(R"({"count": "missing"})"), 0);
  // Arrays contribute their elements; equal numbers count once; missing and [] add nothing.
  BsonPtr r = run("t", R"({"distinct": "q", "key": "v"})", &err);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, r.get(), "values"));
  uint32_t len;
  const uint8_t* data;
  bson_iter_array(&it, &len, &data);
  bson_t values;
  bson_init_static(&values, data, len);
  EXPECT_EQ(relaxed(&values), R"({ "0" : 1, "1" : 2, "2" : 3, "3" : "a", "4" : { "w" : 2 } })");
  r = run("t", R"({"distinct": "q", "key": "v.w", "query": {"tag": "y"}})", &err);
  ASSERT_TRUE(bson_iter_init_find(&it, r.get(), "values"));
  bson_iter_array(&it, &len, &data);
  bson_init_static(&values, data, len);
  EXPECT_EQ(relaxed(&values), R"({ "0" : 2 })");
}

TEST_F(MongoQuery, UnknownCommandsAndFieldsAreRefusedNotIgnored) {
  bson_error_t err;
  run("t", R"({"mapReduce": "q", "map": "function() {}", "reduce": "function() {}", "out": {"inline": 1}})", &err);
  EXPECT_EQ(err.code, 59u);
  EXPECT_NE(std::string(err.message).find("not implemented by the test server"), std::string::npos) << err.message;
  run("t", R"({"frobnicate": 1})", &err);
  EXPECT_EQ(err.code, 59u);
  run("t", R"({"find": "q", "colation": {}})", &err);
  EXPECT_EQ(err.code, 40415u) << err.message;
  run("t", R"({"find": "q", "collation": {"locale": "fr"}})", &err);
  EXPECT_EQ(err.code, 238u) << err.message;
  run("t", R"({"insert": "q", "documents": [{}], "startTransaction": true, "autocommit": false})", &err);
  EXPECT_EQ(err.code, 238u) << err.message;
}

}  // namespace
}  // namespace testkit::mongo
