// Updates, upserts, findAndModify, deletes and unique keys through the real
// driver. Expected documents are compared byte for byte, so field order and
// number types count: JSON 1 is an int32, 1.0 a double.

#include <gtest/gtest.h>

#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;

// Drives the update code end to end: a test sends updates through the C driver to a server the
// fixture starts, then reads the stored documents back. The table-driven update tests loop over
// reset() to seed the collection, one driver call, and only() against canon() for the result.
// Other tests insert their own documents and check ids or relaxed JSON, and in some of them later
// steps build on what earlier ones stored. Each test gets a new fixture object and so its own
// server, which means nothing carries over between tests. The members are destroyed in reverse
// order: collection, then client, then server, as the driver needs the collection gone before its
// client.
class MongoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against a null client.
    // The server has to be started before uri() is asked for its address.
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
    // The raw commands below spell out database "t" and collection "u", and one expected
    // duplicate-key message contains "t.u", so these names must change together with those
    // strings.
    coll_ = collection(client_.get(), "t", "u");
  }

  // Empties the collection with a match-all delete, then inserts `doc`, or nothing when it is the
  // empty string. It sends no index command. The result of the delete is not looked at here;
  // leftover documents would show up as a count mismatch in only().
  void reset(const std::string& doc) {
    bson_error_t err;
    BsonPtr all = json("{}");
    mongoc_collection_delete_many(coll_.get(), all.get(), nullptr, nullptr, &err);
    if (!doc.empty()) insert_all(coll_.get(), {doc});
  }

  // The only document, in canonical extended JSON.
  std::string only() {
    // The count check is not fatal, so an empty collection goes on to return "", which no expected
    // document equals.
    auto docs = find_all(coll_.get(), "{}");
    EXPECT_EQ(docs.size(), 1u);
    BsonPtr filter = json("{}");
    // The document is fetched a second time as raw BSON because canonical JSON spells out number
    // types, for example {"$numberInt": "1"}, whereas the strings from find_all are relaxed and
    // show an int32 and a small int64 alike.
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll_.get(), filter.get(), nullptr, nullptr);
    const bson_t* doc;
    // `doc` is borrowed from the cursor, so the string has to be built before the cursor is
    // destroyed.
    std::string out = mongoc_cursor_next(cur, &doc) ? canonical(doc) : "";
    mongoc_cursor_destroy(cur);
    return out;
  }

  // Expected text takes the same parse and print route as the stored document, so spacing in the
  // test tables does not matter while field order and number types do. The temporary from json()
  // lives until the full expression ends, which keeps the pointer valid during canonical().
  static std::string canon(const std::string& j) { return canonical(json(j).get()); }

  TestServer server_;
  ClientPtr client_;
  CollectionPtr coll_;
};

// The $push modifiers combine in a fixed order: add, sort, then slice. Pushing 3 onto [5, 1] with
// $sort 1 and $slice 2 gives [5, 1, 3], then [1, 3, 5], then [1, 3]. A negative slice keeps the
// tail: [1, 2] plus 9 with $slice -2 gives [2, 9].
TEST_F(MongoUpdate, OperatorsChangeDocumentsAsMongoDBDocumentsThem) {
  // The loop filters on _id 1, so `before` must have that _id or the update would match nothing.
  struct Case {
    const char* before;
    const char* update;
    const char* after;
  } cases[] = {
      // $set with dotted paths creates missing levels and keeps siblings.
      {R"({"_id": 1})", R"({"$set": {"a.b.c": 5}})", R"({"_id": 1, "a": {"b": {"c": 5}}})"},
      {R"({"_id": 1, "a": {"x": 1}})", R"({"$set": {"a.y": 2}})", R"({"_id": 1, "a": {"x": 1, "y": 2}})"},
      // Array indexes: replace, pad with nulls beyond the end, reach into element documents.
      {R"({"_id": 1, "arr": [1, 2, 3]})", R"({"$set": {"arr.1": 9}})", R"({"_id": 1, "arr": [1, 9, 3]})"},
      {R"({"_id": 1, "arr": [1]})", R"({"$set": {"arr.3": 4}})", R"({"_id": 1, "arr": [1, null, null, 4]})"},
      {R"({"_id": 1, "arr": [{"b": 1}, {"b": 2}]})", R"({"$set": {"arr.1.b": 5}})",
       R"({"_id": 1, "arr": [{"b": 1}, {"b": 5}]})"},
      {R"({"_id": 1, "arr": []})", R"({"$set": {"arr.0.x": 1}})", R"({"_id": 1, "arr": [{"x": 1}]})"},
      // A numeric component under a missing parent names a field.
      {R"({"_id": 1})", R"({"$set": {"m.0": 1}})", R"({"_id": 1, "m": {"0": 1}})"},
      // New fields go in name order (numeric names numerically); existing ones stay put.
      {R"({"_id": 1})", R"({"$set": {"z": 1, "a": 1, "m": 1}})", R"({"_id": 1, "a": 1, "m": 1, "z": 1})"},
      {R"({"_id": 1, "z": 0})", R"({"$set": {"a": 1, "z": 2}})", R"({"_id": 1, "z": 2, "a": 1})"},
      {R"({"_id": 1})", R"({"$set": {"a.10": 1, "a.9": 2}})", R"({"_id": 1, "a": {"9": 2, "10": 1}})"},
      {R"({"_id": 1, "a": 1})", R"({"$set": {"_id": 1}})", R"({"_id": 1, "a": 1})"},
      // $unset removes fields, nulls array elements, ignores what is absent.
      {R"({"_id": 1, "a": 1, "b": 2, "arr": [1, 2]})", R"({"$unset": {"a": "", "arr.0": "", "nope.x": ""}})",
       R"({"_id": 1, "b": 2, "arr": [null, 2]})"},
      // $inc keeps int32 until it overflows, then long; mixing in a double gives a double.
      {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 2, "m": 1.5, "o.p": 1}})",
       R"({"_id": 1, "n": 3, "m": 1.5, "o": {"p": 1}})"},
      {R"({"_id": 1, "n": 2147483647})", R"({"$inc": {"n": 1}})", R"({"_id": 1, "n": {"$numberLong": "2147483648"}})"},
      {R"({"_id": 1, "n": {"$numberLong": "1"}})", R"({"$inc": {"n": 1}})",
       R"({"_id": 1, "n": {"$numberLong": "2"}})"},
      {R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 0.5}})", R"({"_id": 1, "n": 1.5})"},
      // $push and its modifiers.
      {R"({"_id": 1, "arr": [1]})", R"({"$push": {"arr": 2, "new": "x"}})",
       R"({"_id": 1, "arr": [1, 2], "new": ["x"]})"},
      {R"({"_id": 1, "arr": [3]})", R"({"$push": {"arr": {"$each": [1, 2], "$position": 0}}})",
       R"({"_id": 1, "arr": [1, 2, 3]})"},
      {R"({"_id": 1, "arr": [5, 1]})", R"({"$push": {"arr": {"$each": [3], "$sort": 1, "$slice": 2}}})",
       R"({"_id": 1, "arr": [1, 3]})"},
      {R"({"_id": 1, "arr": [1, 2]})", R"({"$push": {"arr": {"$each": [9], "$slice": -2}}})",
       R"({"_id": 1, "arr": [2, 9]})"},
      {R"({"_id": 1, "arr": [{"k": 2}, {"k": 1}]})", R"({"$push": {"arr": {"$each": [{"k": 0}], "$sort": {"k": -1}}}})",
       R"({"_id": 1, "arr": [{"k": 2}, {"k": 1}, {"k": 0}]})"},
      // $setOnInsert does nothing to an existing document.
      {R"({"_id": 1, "a": 1})", R"({"$set": {"b": 1}, "$setOnInsert": {"c": 1}})", R"({"_id": 1, "a": 1, "b": 1})"},
  };
  for (const auto& c : cases) {
    reset(c.before);
    BsonPtr filter = json(R"({"_id": 1})");
    BsonPtr update = json(c.update);
    bson_error_t err;
    // The driver also reports success when the filter matches no document, so this proves only
    // that the server accepted the update; the comparison after it proves the effect.
    EXPECT_TRUE(mongoc_collection_update_one(coll_.get(), filter.get(), update.get(), nullptr, nullptr, &err))
        << c.update << ": " << err.message;
    EXPECT_EQ(only(), canon(c.after)) << c.before << " + " << c.update;
  }
}

// The cases show which refusal gets which code: 28 for stepping into a number or naming a
// non-index in an array, 40 for two paths that are equal or where one is a prefix of the other, 66
// for changing _id, even just from 1 to 1.0, and 14 for $inc with a string on either side. 238
// marks features this server lacks, while an unknown operator gets 9.
TEST_F(MongoUpdate, RefusedUpdatesLeaveTheDocumentAlone) {
  // Holds a number, an array and a string so that the cases have a wrong type to run into.
  const char* before = R"({"_id": 1, "a": 5, "arr": [1, 2], "s": "x"})";
  struct Case {
    const char* update;
    uint32_t code;
  } cases[] = {
      {R"({"$set": {"a.b": 1}})", 28},
      {R"({"$set": {"arr.x": 1}})", 28},
      {R"({"$set": {"a": 1}, "$inc": {"a": 1}})", 40},
      {R"({"$set": {"x": 1, "x.y": 2}})", 40},
      {R"({"$set": {"_id": 2}})", 66},
      {R"({"$set": {"_id": 1.0}})", 66},
      {R"({"$inc": {"s": 1}})", 14},
      {R"({"$inc": {"a": "x"}})", 14},
      {R"({"$push": {"a": 1}})", 2},
      {R"({"$set": {"arr.2000000": 1}})", 2},
      {R"({"$set": {"a..b": 1}})", 56},
      {R"({"$bogus": {"a": 1}})", 9},
      {R"({"$set": 5})", 9},
      {R"({"$rename": {"a": "b"}})", 238},
      {R"({"$set": {"arr.$": 1}})", 238},
  };
  for (const auto& c : cases) {
    // Seeding again for each case keeps a wrongly applied update from affecting the cases after
    // it.
    reset(before);
    BsonPtr filter = json(R"({"_id": 1})");
    BsonPtr update = json(c.update);
    bson_error_t err;
    EXPECT_FALSE(mongoc_collection_update_one(coll_.get(), filter.get(), update.get(), nullptr, nullptr, &err))
        << c.update;
    EXPECT_EQ(err.code, c.code) << c.update << ": " << err.message;
    // Update::apply may throw with its document partly changed, so this checks that no such
    // half-done result reached the collection.
    EXPECT_EQ(only(), canon(before)) << c.update;
  }
  // A replacement may carry an _id only if it equals the stored one; here 2 against 1 is refused
  // with the same code as a $set of _id.
  reset(before);
  BsonPtr filter = json(R"({"_id": 1})");
  BsonPtr replacement = json(R"({"_id": 2, "b": 1})");
  bson_error_t err;
  EXPECT_FALSE(mongoc_collection_replace_one(coll_.get(), filter.get(), replacement.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 66u) << err.message;
}

TEST_F(MongoUpdate, ReplacementKeepsTheIdAndDropsEverythingElse) {
  reset(R"({"_id": 1, "a": 1, "b": 2})");
  // The match is on a field the replacement drops, and neither document names _id, so the 1 in the
  // result can come only from the stored document.
  BsonPtr filter = json(R"({"a": 1})");
  BsonPtr replacement = json(R"({"c": 3})");
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_replace_one(coll_.get(), filter.get(), replacement.get(), nullptr, nullptr, &err))
      << err.message;
  EXPECT_EQ(only(), canon(R"({"_id": 1, "c": 3})"));
}

// Only conditions that pin a field to one value seed the new document. From {"a": 1, "x.y": 2,
// "c": {"$gt": 5}} come a and the nested x: {y: 2}, while c is left out. $and is looked into, but
// an $or with two alternatives adds nothing. The update runs afterwards, so $set a: 2 wins over a:
// 1 in the filter, and an _id set by the update still ends up first.
TEST_F(MongoUpdate, UpsertInsertsTheQueryEqualitiesThenTheUpdate) {
  struct Case {
    const char* filter;
    const char* update;
    const char* inserted;  // without _id when the server generates one
    // Selects the driver call, since update_one takes operator documents and replace_one takes
    // plain ones.
    bool replace;
  } cases[] = {
      {R"({"_id": 7, "a": 1})", R"({"$set": {"b": 2}})", R"({"_id": 7, "a": 1, "b": 2})", false},
      {R"({"a": 1, "x.y": 2, "c": {"$gt": 5}})", R"({"$setOnInsert": {"d": 1}})", R"({"a": 1, "x": {"y": 2}, "d": 1})",
       false},
      {R"({"$and": [{"a": 1}, {"b": {"$eq": 2}}], "$or": [{"z": 1}, {"z": 2}]})", R"({"$inc": {"n": 1}})",
       R"({"a": 1, "b": 2, "n": 1})", false},
      {R"({"a": 1})", R"({"$set": {"a": 2}})", R"({"a": 2})", false},
      {R"({})", R"({"$set": {"v": 1, "_id": 9}})", R"({"_id": 9, "v": 1})", false},
      // A replacement takes only _id from the query.
      {R"({"_id": 3, "a": 1})", R"({"z": 1})", R"({"_id": 3, "z": 1})", true},
      {R"({"a": 1})", R"({"z": 1})", R"({"z": 1})", true},
  };
  for (const auto& c : cases) {
    // The collection must be empty, or a document from the previous case could match the filter
    // and turn the upsert into an ordinary update.
    reset("");
    BsonPtr filter = json(c.filter);
    BsonPtr update = json(c.update);
    BsonPtr opts = json(R"({"upsert": true})");
    bson_t reply;
    bson_error_t err;
    bool ok = c.replace ? mongoc_collection_replace_one(coll_.get(), filter.get(), update.get(), opts.get(), &reply, &err)
                        : mongoc_collection_update_one(coll_.get(), filter.get(), update.get(), opts.get(), &reply, &err);
    ASSERT_TRUE(ok) << c.filter << ": " << err.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "upsertedId")) << relaxed(&reply);
    // The _id values given in the table are integers, so an ObjectId here means the server made
    // one. The type is read before `it` is moved on to upsertedCount.
    bool generated = BSON_ITER_HOLDS_OID(&it);
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "upsertedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), 1);
    bson_destroy(&reply);
    std::string got = only();
    if (generated) {
      // {"_id" : {"$oid" : "..."}, rest} -> compare the rest, _id first.
      ASSERT_EQ(got.rfind(R"({ "_id" : { "$oid" : ")", 0), 0u) << got;
      // A generated _id differs on each run, so it is cut off before comparing. For {"z": 1} the
      // stored text starts { "_id" : { "$oid" : "..." }, "z" and the first "}, " ends the _id,
      // leaving the text from "z" on. substr(2) drops the opening "{ " from the expected text to
      // match. This relies on _id coming first, as just asserted, and on at least one more field
      // following it.
      std::string rest = got.substr(got.find("}, ") + 3);
      std::string want = canon(c.inserted);
      EXPECT_EQ(rest, want.substr(2)) << c.filter << " + " << c.update;
    } else {
      EXPECT_EQ(got, canon(c.inserted)) << c.filter << " + " << c.update;
    }
  }
}

TEST_F(MongoUpdate, UpsertOfAMatchUpdatesAndMultiCountsMatchedAndModified) {
  insert_all(coll_.get(), {R"({"_id": 1, "g": 1, "v": 0})", R"({"_id": 2, "g": 1, "v": 5})",
                           R"({"_id": 3, "g": 1, "v": 0})", R"({"_id": 4, "g": 2, "v": 0})"});
  BsonPtr filter = json(R"({"g": 1})");
  // Document 2 already has v 5, so it counts as matched but not modified: three matches for g 1,
  // two changes.
  BsonPtr update = json(R"({"$set": {"v": 5}})");
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_update_many(coll_.get(), filter.get(), update.get(), nullptr, &reply, &err));
  EXPECT_EQ(relaxed(&reply), R"({ "modifiedCount" : 2, "matchedCount" : 3, "upsertedCount" : 0 })");
  bson_destroy(&reply);
  BsonPtr one = json(R"({"_id": 4})");
  // With upsert set but a document found, this must act as a plain update, leaving upsertedCount
  // at 0 and adding no document.
  BsonPtr opts = json(R"({"upsert": true})");
  ASSERT_TRUE(mongoc_collection_update_one(coll_.get(), one.get(), update.get(), opts.get(), &reply, &err));
  EXPECT_EQ(relaxed(&reply), R"({ "modifiedCount" : 1, "matchedCount" : 1, "upsertedCount" : 0 })");
  bson_destroy(&reply);
  EXPECT_EQ(find_ids(coll_.get(), R"({"v": 5})"), (std::vector<std::string>{"1", "2", "3", "4"}));
  // A replacement cannot apply to many documents.
  ASSERT_TRUE(command(client_.get(), "t", R"({"update": "u", "updates": [{"q": {}, "u": {"x": 1}, "multi": true}]})",
                      &reply, &err));
  // A failing statement inside an update command does not fail the command: the call succeeds and
  // the error sits in writeErrors under the statement's index. The raw command is used because
  // update_many in the driver refuses a replacement before sending it.
  EXPECT_NE(relaxed(&reply).find(R"("writeErrors" : [ { "index" : 0, "code" : 9, "errmsg" : "multi update is not )"),
            std::string::npos)
      << relaxed(&reply);
  bson_destroy(&reply);
}

TEST_F(MongoUpdate, DuplicateKeysAreRefusedAtTheirIndex) {
  // Inserts the documents as one batch and passes back the driver's result. The caller owns the
  // filled reply and must destroy it.
  auto insert_many = [&](const std::vector<std::string>& docs, bool ordered, bson_t* reply, bson_error_t* err) {
    // `ptrs` only borrows from these handles, so they have to stay alive until the insert call
    // returns.
    std::vector<BsonPtr> owned;
    const bson_t* ptrs[8];
    EXPECT_LE(docs.size(), std::size(ptrs));
    // The size expectation above does not stop the lambda, so the loop also bounds k to keep from
    // writing past the array. Passing owned.size() keeps the count in step with the pointers
    // actually filled in.
    for (size_t k = 0; k < docs.size() && k < std::size(ptrs); ++k) {
      owned.push_back(json(docs[k]));
      ptrs[k] = owned.back().get();
    }
    BsonPtr opts = json(ordered ? R"({"ordered": true})" : R"({"ordered": false})");
    return mongoc_collection_insert_many(coll_.get(), ptrs, owned.size(), opts.get(), reply, err);
  };
  // Returns the first entry of writeErrors as relaxed JSON, or "none" if there is none. The static
  // bson_t is a view into the reply, so the text must be made while the reply is alive, and the
  // view needs no destroy.
  auto first_write_error = [](const bson_t* reply) {
    bson_iter_t it, e;
    if (bson_iter_init(&it, reply) && bson_iter_find_descendant(&it, "writeErrors.0", &e) && BSON_ITER_HOLDS_DOCUMENT(&e)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&e, &len, &data);
      bson_t doc;
      bson_init_static(&doc, data, len);
      return relaxed(&doc);
    }
    return std::string("none");
  };
  bson_t reply;
  bson_error_t err;
  // The double 1.0 equals the int32 1 as a key, so the third document is the duplicate at index 2.
  // An ordered insert stops there, which is why _id 3 is missing from the ids checked below.
  EXPECT_FALSE(insert_many({R"({"_id": 1})", R"({"_id": 2})", R"({"_id": 1.0})", R"({"_id": 3})"}, true, &reply, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_EQ(first_write_error(&reply),
            R"({ "index" : 2, "code" : 11000, "keyPattern" : { "_id" : 1 }, "keyValue" : { "_id" : 1.0 }, )"
            R"("errmsg" : "E11000 duplicate key error collection: t.u index: _id_ dup key: { _id: 1.0 }" })");
  bson_destroy(&reply);
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (std::vector<std::string>{"1", "2"}));

  // Unordered goes on past the duplicate.
  EXPECT_FALSE(insert_many({R"({"_id": 4})", R"({"_id": 2})", R"({"_id": 5})"}, false, &reply, &err));
  EXPECT_NE(first_write_error(&reply).find(R"("index" : 1, "code" : 11000)"), std::string::npos);
  bson_destroy(&reply);
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (std::vector<std::string>{"1", "2", "4", "5"}));

  // A unique secondary index names itself; missing fields collide as null, arrays by element.
  reset("");
  // The two indexes differ in how they treat a missing field. `name` is not sparse, so a document
  // without it is indexed under null and a second such document collides. `tags` is sparse, so
  // documents without it stay out of the index.
  ASSERT_TRUE(command(client_.get(), "t",
                      R"({"createIndexes": "u", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true},
                                                            {"key": {"tags": 1}, "name": "tags_1", "unique": true,
                                                             "sparse": true}]})",
                      &reply, &err))
      << err.message;
  bson_destroy(&reply);
  struct Case {
    const char* doc;
    // Part of the expected error message, naming the index and the key that collided.
    const char* dup_key;  // nullptr: accepted
  } cases[] = {
      {R"({"_id": 10, "name": "x"})", nullptr},
      {R"({"_id": 11, "name": "x"})", R"(index: name_1 dup key: { name: "x" })"},
      {R"({"_id": 12, "tags": ["a", "b"]})", nullptr},
      {R"({"_id": 13, "tags": ["c"]})", R"(index: name_1 dup key: { name: null })"},
      {R"({"_id": 14, "name": "w"})", nullptr},  // sparse: no tags, no key
      {R"({"_id": 15, "name": "v"})", nullptr},
      {R"({"_id": 16, "name": "z", "tags": ["e", "b"]})", R"(index: tags_1 dup key: { tags: "b" })"},
  };
  // There is no reset between cases, so their order matters. Document 12 takes the null name and
  // the tags a and b; 13 then fails on the null name although its tag is new, and 16 fails on tag
  // b although its name is new.
  for (const auto& c : cases) {
    BsonPtr d = json(c.doc);
    bool ok = mongoc_collection_insert_one(coll_.get(), d.get(), nullptr, nullptr, &err);
    if (!c.dup_key) {
      EXPECT_TRUE(ok) << c.doc << ": " << err.message;
    } else {
      EXPECT_FALSE(ok) << c.doc;
      EXPECT_EQ(err.code, 11000u) << c.doc;
      EXPECT_NE(std::string(err.message).find(c.dup_key), std::string::npos) << err.message;
    }
  }
  // An update that would duplicate is refused and changes nothing.
  insert_all(coll_.get(), {R"({"_id": 17, "name": "y", "tags": ["d"]})"});
  BsonPtr filter = json(R"({"_id": 17})");
  // Document 10 already holds the name "x", so this changes a valid document into a duplicate.
  BsonPtr update = json(R"({"$set": {"name": "x"}})");
  EXPECT_FALSE(mongoc_collection_update_one(coll_.get(), filter.get(), update.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_EQ(find_all(coll_.get(), R"({"_id": 17})"),
            (std::vector<std::string>{R"({ "_id" : 17, "name" : "y", "tags" : [ "d" ] })"}));
  // Building a unique index over duplicates fails and leaves no index.
  EXPECT_FALSE(command(client_.get(), "t",
                       R"({"createIndexes": "u", "indexes": [{"key": {"missing": 1}, "name": "m", "unique": true}]})",
                       &reply, &err));
  // No document has the field "missing", so they share the key null and the build fails. Here the
  // whole command fails, unlike a duplicate met during an insert batch.
  EXPECT_EQ(err.code, 11000u) << err.message;
  bson_destroy(&reply);
  ASSERT_TRUE(command(client_.get(), "t", R"({"listIndexes": "u"})", &reply, &err));
  EXPECT_EQ(relaxed(&reply).find(R"("name" : "m")"), std::string::npos);
  bson_destroy(&reply);
}

// A compound key collides only when both parts are equal: ("a", 1) and ("a", 2) coexist, but ("a",
// 1.0) repeats ("a", 1). Serial "s1" may appear again in document 2, whose active is false, but
// not in document 5, which is active. The pair of document 5 is new, so its refusal can come only
// from the partial index.
TEST_F(MongoUpdate, CompoundAndPartialUniqueIndexes) {
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(command(client_.get(), "t",
                      R"({"createIndexes": "u", "indexes": [
                            {"key": {"olt": 1, "onu": 1}, "name": "pair", "unique": true},
                            {"key": {"serial": 1}, "name": "serial", "unique": true,
                             "partialFilterExpression": {"active": true}}]})",
                      &reply, &err))
      << err.message;
  bson_destroy(&reply);
  struct Case {
    const char* doc;
    bool accepted;
  } cases[] = {
      {R"({"_id": 1, "olt": "a", "onu": 1, "serial": "s1", "active": true})", true},
      {R"({"_id": 2, "olt": "a", "onu": 2, "serial": "s1", "active": false})", true},  // outside the partial filter
      {R"({"_id": 3, "olt": "b", "onu": 1})", true},
      {R"({"_id": 4, "olt": "a", "onu": 1.0})", false},
      {R"({"_id": 5, "olt": "c", "onu": 9, "serial": "s1", "active": true})", false},
  };
  for (const auto& c : cases) {
    BsonPtr d = json(c.doc);
    EXPECT_EQ(mongoc_collection_insert_one(coll_.get(), d.get(), nullptr, nullptr, &err), c.accepted)
        << c.doc << ": " << err.message;
  }
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (std::vector<std::string>{"1", "2", "3"}));
  // Parallel arrays cannot be indexed by one compound key.
  BsonPtr parallel = json(R"({"_id": 6, "olt": ["x", "y"], "onu": [1, 2]})");
  // Neither "x" nor "y" is used as an olt above, so no duplicate is involved, and the separate
  // code 171 confirms the reason.
  EXPECT_FALSE(mongoc_collection_insert_one(coll_.get(), parallel.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 171u) << err.message;
}

// The cases run in order on shared data. The first sorts by v descending, picks document 2 and
// returns it as it was, with v 2, while storing 12. The second raises that to 13 and returns the
// new image, cut down to v and _id. The third finds nothing and creates nothing, the fourth
// inserts document 3, and the last removes it, because its v of 0 sorts before the 1 of document
// 1.
TEST_F(MongoUpdate, FindAndModifyReturnsTheChosenImage) {
  insert_all(coll_.get(), {R"({"_id": 1, "q": 1, "v": 1})", R"({"_id": 2, "q": 1, "v": 2})"});
  struct Case {
    const char* cmd;
    const char* value;       // relaxed JSON of "value"
    const char* last_error;  // relaxed JSON of "lastErrorObject"
  } cases[] = {
      {R"({"findAndModify": "u", "query": {"q": 1}, "sort": {"v": -1}, "update": {"$inc": {"v": 10}}})",
       R"({ "_id" : 2, "q" : 1, "v" : 2 })", R"({ "n" : 1, "updatedExisting" : true })"},
      {R"({"findAndModify": "u", "query": {"_id": 2}, "update": {"$inc": {"v": 1}}, "new": true, "fields": {"v": 1}})",
       R"({ "_id" : 2, "v" : 13 })", R"({ "n" : 1, "updatedExisting" : true })"},
      {R"({"findAndModify": "u", "query": {"_id": 3}, "update": {"$set": {"v": 0}}})", "null",
       R"({ "n" : 0, "updatedExisting" : false })"},
      {R"({"findAndModify": "u", "query": {"_id": 3}, "update": {"$set": {"v": 0}}, "upsert": true, "new": true})",
       R"({ "_id" : 3, "v" : 0 })", R"({ "n" : 1, "updatedExisting" : false, "upserted" : 3 })"},
      {R"({"findAndModify": "u", "query": {"v": {"$lt": 5}}, "sort": {"v": 1}, "remove": true})",
       R"({ "_id" : 3, "v" : 0 })", R"({ "n" : 1 })"},
  };
  for (const auto& c : cases) {
    bson_t reply;
    bson_error_t err;
    ASSERT_TRUE(command(client_.get(), "t", c.cmd, &reply, &err)) << c.cmd << ": " << err.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "value"));
    // Stays "null" when the command returns no document, matching the table entry for a query
    // without a match.
    std::string value = "null";
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_t v;
      bson_init_static(&v, data, len);
      value = relaxed(&v);
    }
    EXPECT_EQ(value, c.value) << c.cmd;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "lastErrorObject"));
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    bson_t le;
    bson_init_static(&le, data, len);
    EXPECT_EQ(relaxed(&le), c.last_error) << c.cmd;
    // `v` and `le` are views into the reply's buffer, so it can be released only after both have
    // been turned into text.
    bson_destroy(&reply);
  }
  EXPECT_EQ(find_all(coll_.get(), "{}"), (std::vector<std::string>{R"({ "_id" : 1, "q" : 1, "v" : 1 })",
                                                                    R"({ "_id" : 2, "q" : 1, "v" : 13 })"}));
  bson_t reply;
  bson_error_t err;
  // A findAndModify must ask for exactly one action: neither update nor remove is refused here,
  // and both together just below.
  EXPECT_FALSE(command(client_.get(), "t", R"({"findAndModify": "u", "query": {}})", &reply, &err));
  EXPECT_EQ(err.code, 9u);
  bson_destroy(&reply);
  EXPECT_FALSE(command(client_.get(), "t", R"({"findAndModify": "u", "remove": true, "update": {"$set": {"a": 1}}})",
                       &reply, &err));
  EXPECT_EQ(err.code, 9u);
  bson_destroy(&reply);
}

TEST_F(MongoUpdate, UnacknowledgedWritesGetNoReply) {
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  // With w 0 the driver does not wait for an answer, so a server that sent one anyway would leave
  // stray bytes on the connection.
  mongoc_write_concern_set_w(wc, 0);
  bson_t opts = BSON_INITIALIZER;
  ASSERT_TRUE(mongoc_write_concern_append(wc, &opts));
  bson_error_t err;
  for (int k = 1; k <= 3; ++k) {
    BsonPtr d = json("{\"_id\": " + std::to_string(k) + "}");
    EXPECT_TRUE(mongoc_collection_insert_one(coll_.get(), d.get(), &opts, nullptr, &err)) << err.message;
  }
  // A reply to any of them would be read as the answer to this find.
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (std::vector<std::string>{"1", "2", "3"}));
  // The insert calls above return true without hearing from the server, so its own counter is used
  // to show that three separate insert commands arrived.
  EXPECT_EQ(server_.stats().commands["insert"], 3u);
  bson_destroy(&opts);
  mongoc_write_concern_destroy(wc);
}

TEST_F(MongoUpdate, DeleteOneAndMany) {
  insert_all(coll_.get(), {R"({"_id": 1, "g": 1})", R"({"_id": 2, "g": 1})", R"({"_id": 3, "g": 2})",
                           R"({"_id": 4, "g": 1})"});
  BsonPtr g1 = json(R"({"g": 1})");
  bson_t reply;
  bson_error_t err;
  // The filter matches documents 1, 2 and 4, but only the first one goes. That leaves two for
  // delete_many below, and document 3 has another g and must survive both.
  ASSERT_TRUE(mongoc_collection_delete_one(coll_.get(), g1.get(), nullptr, &reply, &err));
  EXPECT_EQ(relaxed(&reply), R"({ "deletedCount" : 1 })");
  bson_destroy(&reply);
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (std::vector<std::string>{"2", "3", "4"}));
  ASSERT_TRUE(mongoc_collection_delete_many(coll_.get(), g1.get(), nullptr, &reply, &err));
  EXPECT_EQ(relaxed(&reply), R"({ "deletedCount" : 2 })");
  bson_destroy(&reply);
  EXPECT_EQ(find_ids(coll_.get(), "{}"), (std::vector<std::string>{"3"}));
  // The _id slot is free again once its document is gone.
  insert_all(coll_.get(), {R"({"_id": 1})"});
  // In the delete command a limit of 0 means all matches and 1 means a single one. Another value
  // such as 5 fails the whole command instead of being reported as a write error.
  EXPECT_FALSE(command(client_.get(), "t", R"({"delete": "u", "deletes": [{"q": {}, "limit": 5}]})", &reply, &err));
  EXPECT_EQ(err.code, 9u) << err.message;
  bson_destroy(&reply);
}

}  // namespace
}  // namespace testkit::mongo
