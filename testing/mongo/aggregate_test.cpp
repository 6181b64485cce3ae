// Aggregation pipelines through the real driver.

#include <gtest/gtest.h>

#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace testkit::mongo {
namespace {

using namespace testkit::mongo::testing;
using Docs = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so every test starts its own server and inserts
// its own documents.
class MongoAggregate : public ::testing::Test {
 protected:
  // The fatal assertion leaves SetUp at once if the server does not start, so no client is made
  // from its URI.
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    client_ = client(server_.uri());
  }

  // The documents the pipeline returns as relaxed JSON, or {"error <code>"}.
  Docs aggregate(const char* coll, const std::string& pipeline, const std::string& opts = "{}") {
    auto c = collection(client_.get(), "t", coll);
    BsonPtr p = json(pipeline);
    BsonPtr o = json(opts);
    // Creating the cursor reports no failure here. A refused pipeline shows up only through
    // mongoc_cursor_error once iteration has stopped.
    mongoc_cursor_t* cur = mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, p.get(), o.get(), nullptr);
    Docs out;
    // The driver owns this document and may reuse it on the next step of the cursor, so the loop
    // turns it into text straight away.
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) out.push_back(relaxed(doc));
    bson_error_t err;
    // An error replaces documents already collected, so a failure in a later batch can't pass for
    // a short result.
    if (mongoc_cursor_error(cur, &err)) out = {"error " + std::to_string(err.code)};
    mongoc_cursor_destroy(cur);
    return out;
  }

  void insert(const char* coll, const Docs& docs) { insert_all(collection(client_.get(), "t", coll).get(), docs); }

  // Declared before client_, so the client is destroyed first, while the server object still
  // exists.
  TestServer server_;
  ClientPtr client_;
};

// Only ALPH0001 may survive the filter. ALPH0002 has 1025 on a service but no Disable field, and a
// missing field does not equal false; ALPH0003 is disabled; ALPH0004 carries 1026; ALPH0005
// belongs to the other OLT document.
TEST_F(MongoAggregate, OnuLookupJoinsStateAndConfigurationOfTheOnuOnTheChannel) {
  insert("OLT-STATE",
         {R"({"_id": "aa:bb:cc:00:00:01", "ONUs": {
               "ALPH0001": {"OLT-Service 0": 1025, "OLT-Service 1": 1030, "Disable": false},
               "ALPH0002": {"OLT-Service 1": 1025},
               "ALPH0003": {"OLT-Service 0": 1025, "Disable": true},
               "ALPH0004": {"OLT-Service 3": 1026, "Disable": false}}})",
          R"({"_id": "aa:bb:cc:00:00:02", "ONUs": {"ALPH0005": {"OLT-Service 0": 1025, "Disable": false}}})"});
  // The "ONU" subdocument here and in ONU-CFG is there to be dropped: neither joined projection
  // names it, so it must not appear in the result.
  insert("ONU-STATE",
         {R"({"_id": "ALPH0001", "OLT-Service 0": {"UNICAST ID": 1030}, "OLT-Service 1": {"UNICAST ID": 1025},
              "CNTL": {"MAC Address": "00:11:22:33:44:55"}, "ONU": {"Status": "Registered"}})",
          R"({"_id": "ALPH0002", "OLT-Service 1": {"UNICAST ID": 1025}})"});
  insert("ONU-CFG", {R"({"_id": "ALPH0001", "OLT-Service 1": {"Enable": true}, "CPEs": 4, "ONU": {"Name": "x"}})",
                     R"({"_id": "ALPH0005", "CPEs": 1})"});
  // Builds eight alternatives, for services 0 to 7. Each holds the service test and the Disable
  // test together, so both must be true of the same unwound ONU.
  std::string any_service = "[";
  for (int n = 0; n < 8; ++n) {
    if (n) any_service += ",";
    any_service += R"({"ONUs.v.OLT-Service )" + std::to_string(n) + R"(": 1025, "ONUs.v.Disable": false})";
  }
  any_service += "]";
  // Both lists start with an entry, so each addition in the loop can begin with a comma. "CPE"
  // exists in no document and must simply be absent from the output.
  std::string keep_state = R"("CNTL": 1)", keep_cfg = R"("CPEs": 1, "CPE": 1)";
  for (int n = 0; n < 8; ++n) {
    keep_state += ", \"OLT-Service " + std::to_string(n) + "\": 1";
    keep_cfg += ", \"OLT-Service " + std::to_string(n) + "\": 1";
  }
  // #objectToArray turns the ONUs object into k/v pairs, so #unwind yields one document per ONU
  // with its name in ONUs.k. The two joins use different forms on purpose: localField and
  // foreignField combined with a sub-pipeline, then a "let" variable compared inside #expr. Each
  // gives an array of at most one document here, unpacked once by #arrayElemAt and once by #first.
  std::string pipeline = R"({"pipeline": [
      {"#match": {"_id": "aa:bb:cc:00:00:01"}},
      {"#project": {"_id": 0, "ONUs": {"#objectToArray": "$ONUs"}}},
      {"#unwind": "$ONUs"},
      {"#match": {"#or": )" + any_service + R"(}},
      {"#lookup": {"from": "ONU-STATE", "localField": "ONUs.k", "foreignField": "_id",
                   "pipeline": [{"#project": {)" + keep_state + R"(}}], "as": "ONU-STATE"}},
      {"#lookup": {"from": "ONU-CFG", "let": {"onu": "$ONUs.k"},
                   "pipeline": [{"#match": {"#expr": {"#eq": ["$_id", "$$onu"]}}}, {"#project": {)" + keep_cfg + R"(}}],
                   "as": "ONU-CFG"}},
      {"#project": {"ONU": "$ONUs.k", "ONU-STATE": {"#arrayElemAt": ["$ONU-STATE", 0]},
                    "ONU-CFG": {"#first": "$ONU-CFG"}}}]})";
  // Fields come in the order of the stored document, not of the projection: "CNTL" is named first
  // in keep_state but follows the services here. The joined documents keep their _id because an
  // inclusion projection drops it only when told to, as the outer one was.
  EXPECT_EQ(aggregate("OLT-STATE", pipeline),
            (Docs{R"({ "ONU" : "ALPH0001", "ONU-STATE" : { "_id" : "ALPH0001", "OLT-Service 0" : { "UNICAST ID" : 1030 }, )"
                  R"("OLT-Service 1" : { "UNICAST ID" : 1025 }, "CNTL" : { "MAC Address" : "00:11:22:33:44:55" } }, )"
                  R"("ONU-CFG" : { "_id" : "ALPH0001", "OLT-Service 1" : { "Enable" : true }, "CPEs" : 4 } })"}));
}

TEST_F(MongoAggregate, StagesShapeDocumentsAsTheServerDoes) {
  // The documents differ where stages have edge cases: "n" is an int, a double, a 64-bit integer
  // and a string, while "tags" is a filled array, an empty one, missing and a plain string.
  insert("c", {R"({"_id": 1, "g": "a", "n": 2, "tags": ["x", "y"], "sub": {"p": 1, "q": 2}})",
               R"({"_id": 2, "g": "b", "n": 3.5, "tags": []})",
               R"({"_id": 3, "g": "a", "n": {"$numberLong": "4"}})",
               R"({"_id": 4, "g": "a", "n": "not a number", "tags": "solo"})"});
  // Some results worth tracing: group "a" sums 2 + 4 = 6, since #sum skips the string, yet its
  // count is 3. A plain #unwind gives 2 documents from _id 1, none from 2 and 3, and 1 from the
  // scalar in 4, so #count says 3. With preserveNullAndEmptyArrays all four survive as five rows,
  // with a null index where there was no array element. #count over no input returns no document
  // rather than a zero. #addFields merges "r" into "sub" instead of replacing it.
  struct Case {
    const char* pipeline;
    Docs want;
  } cases[] = {
      {R"([{"#group": {"_id": "$g", "total": {"#sum": "$n"}, "count": {"#sum": 1}, "first": {"#first": "$_id"},
                       "ids": {"#push": "$_id"}}}, {"#sort": {"_id": 1}}])",
       {R"({ "_id" : "a", "total" : 6, "count" : 3, "first" : 1, "ids" : [ 1, 3, 4 ] })",
        R"({ "_id" : "b", "total" : 3.5, "count" : 1, "first" : 2, "ids" : [ 2 ] })"}},
      {R"([{"#unwind": {"path": "$tags", "includeArrayIndex": "i", "preserveNullAndEmptyArrays": true}},
           {"#project": {"tags": 1, "i": 1}}])",
       {R"({ "_id" : 1, "tags" : "x", "i" : 0 })", R"({ "_id" : 1, "tags" : "y", "i" : 1 })", R"({ "_id" : 2, "i" : null })",
        R"({ "_id" : 3, "i" : null })", R"({ "_id" : 4, "tags" : "solo", "i" : null })"}},
      {R"([{"#unwind": "$tags"}, {"#count": "n"}])", {R"({ "n" : 3 })"}},
      {R"([{"#match": {"_id": 99}}, {"#count": "n"}])", {}},
      {R"([{"#sort": {"_id": -1}}, {"#skip": 1}, {"#limit": 2}, {"#project": {"_id": 1}}])",
       {R"({ "_id" : 3 })", R"({ "_id" : 2 })"}},
      {R"([{"#match": {"_id": 1}}, {"#addFields": {"sub": {"r": "$n"}, "two": {"#literal": "$x"}}}, {"#project": {"tags": 0}}])",
       {R"({ "_id" : 1, "g" : "a", "n" : 2, "sub" : { "p" : 1, "q" : 2, "r" : 2 }, "two" : "$x" })"}},
      {R"([{"#match": {"_id": 1}}, {"#project": {"sub.q": 1, "kv": {"#objectToArray": "$sub"}, "_id": 0}}])",
       {R"({ "sub" : { "q" : 2 }, "kv" : [ { "k" : "p", "v" : 1 }, { "k" : "q", "v" : 2 } ] })"}},
      {R"([{"#match": {"_id": 1}}, {"#replaceRoot": {"newRoot": "$sub"}}])", {R"({ "p" : 1, "q" : 2 })"}},
      {R"([{"#match": {"#expr": {"#and": [{"#gt": ["$_id", 1]}, {"#in": ["$g", ["a", "c"]]}]}}}, {"#project": {"_id": 1}}])",
       {R"({ "_id" : 3 })", R"({ "_id" : 4 })"}},
      // A field that is missing is not null for an expression.
      {R"([{"#match": {"#expr": {"#eq": ["$sub", null]}}}])", {}},
      {R"([{"#lookup": {"from": "none", "localField": "g", "foreignField": "g", "as": "j"}}, {"#match": {"j": {"#size": 0}}},
           {"#count": "n"}])",
       {R"({ "n" : 4 })"}},
  };
  // The comparison covers order as well as content. The pipeline text is printed on failure,
  // because the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(aggregate("c", std::string("{\"pipeline\": ") + c.pipeline + "}"), c.want) << c.pipeline;
}

TEST_F(MongoAggregate, LookupByFieldsMatchesArrayElementsAndMissingAsNull) {
  insert("orders", {R"({"_id": 1, "items": ["a", "b"]})", R"({"_id": 2})"});
  // "c" holds an explicit null sku and the others have none, so the second join can show that both
  // count as null.
  insert("items", {R"({"_id": "a"})", R"({"_id": "b"})", R"({"_id": "c", "sku": null})", R"({"_id": "d"})"});
  // An array in the local field matches through each of its elements. Order 2 has no items, which
  // joins as null, and no _id is null, so its result is an empty array and the order itself stays.
  EXPECT_EQ(aggregate("orders", R"({"pipeline": [{"#lookup": {"from": "items", "localField": "items",
                                     "foreignField": "_id", "as": "found"}}]})"),
            (Docs{R"({ "_id" : 1, "items" : [ "a", "b" ], "found" : [ { "_id" : "a" }, { "_id" : "b" } ] })",
                  R"({ "_id" : 2, "found" : [  ] })"}));
  // Null on the local side meets null or missing on the foreign side, so all four items match.
  EXPECT_EQ(aggregate("orders", R"({"pipeline": [{"#match": {"_id": 2}}, {"#lookup": {"from": "items",
                                     "localField": "nothing", "foreignField": "sku", "as": "found"}}]})"),
            (Docs{R"({ "_id" : 2, "found" : [ { "_id" : "a" }, { "_id" : "b" }, { "_id" : "c", "sku" : null }, { "_id" : "d" } ] })"}));
  // Joined on _id through its index: keys in any order or repeated, and
  // numbers of another type, find each document once, in collection order.
  insert("refs", {R"({"_id": 3, "to": ["d", "a", "d"]})", R"({"_id": 4, "to": 7.0})"});
  // Stored as the integer 7 while the reference above holds the double 7.0; the join must compare
  // them by value.
  insert("nums", {R"({"_id": 7, "n": 1})"});
  EXPECT_EQ(aggregate("refs", R"({"pipeline": [{"#match": {"_id": 3}}, {"#lookup": {"from": "items",
                                     "localField": "to", "foreignField": "_id", "as": "found"}}]})"),
            (Docs{R"({ "_id" : 3, "to" : [ "d", "a", "d" ], "found" : [ { "_id" : "a" }, { "_id" : "d" } ] })"}));
  EXPECT_EQ(aggregate("refs", R"({"pipeline": [{"#match": {"_id": 4}}, {"#lookup": {"from": "nums",
                                     "localField": "to", "foreignField": "_id", "as": "found"}}]})"),
            (Docs{R"({ "_id" : 4, "to" : 7.0, "found" : [ { "_id" : 7, "n" : 1 } ] })"}));
}

TEST_F(MongoAggregate, LargeResultsComeBackThroughGetMore) {
  Docs docs;
  for (int k = 0; k < 250; ++k) docs.push_back("{\"_id\": " + std::to_string(k) + "}");
  insert("big", docs);
  // The first batch brings 40 of the 250 documents. The other 210 need six more batches, five of
  // 40 and one of 10, which gives the bound on getMore below.
  Docs out = aggregate("big", R"({"pipeline": [{"#sort": {"_id": -1}}]})", R"({"batchSize": 40})");
  ASSERT_EQ(out.size(), 250u);
  EXPECT_EQ(out.front(), R"({ "_id" : 249 })");
  EXPECT_EQ(out.back(), R"({ "_id" : 0 })");
  EXPECT_GE(server_.stats().commands["getMore"], 6u);
}

// The controller asks whether a capped collection exists this way.
TEST_F(MongoAggregate, EstimatedDocumentCountAnswers) {
  insert("STATS-OLT", {R"({"_id": 1})", R"({"_id": 2})"});
  for (const char* name : {"STATS-OLT", "ABSENT"}) {
    auto c = collection(client_.get(), "t", name);
    bson_error_t err;
    // The driver returns -1 on an error, so expecting 0 for ABSENT also requires that a missing
    // collection is answered normally.
    int64_t n = mongoc_collection_estimated_document_count(c.get(), nullptr, nullptr, nullptr, &err);
    EXPECT_EQ(n, std::string(name) == "ABSENT" ? 0 : 2) << name << ": " << err.message;
  }
}

TEST_F(MongoAggregate, RefusesWhatItLacksAndWhatIsMalformed) {
  insert("c", {R"({"_id": 1})"});
  // Code 238 answers stages and operators that MongoDB has but this server lacks, such as #out,
  // #max and #concat. The invented #bogus gets 40324 instead, so a caller can tell a gap in the
  // server from a mistake in the pipeline. The remaining cases are malformed or misplaced stages,
  // each with its own code.
  struct Case {
    const char* pipeline;
    int code;
  } cases[] = {
      {R"([{"#out": "x"}])", 238},
      {R"([{"#group": {"_id": null, "m": {"#max": "$a"}}}])", 238},
      {R"([{"#project": {"x": {"#concat": ["a", "b"]}}}])", 238},
      {R"([{"#bogus": 1}])", 40324},
      {R"([{"#match": {}, "#limit": 1}])", 40323},
      {R"([{"#project": {"a": 1, "b": 0}}])", 31254},
      {R"([{"#limit": 0}])", 15958},
      {R"([{"#skip": -1}])", 15956},
      {R"([{"#group": {"n": {"#sum": 1}}}])", 15955},
      {R"([{"#match": {}}, {"#changeStream": {}}])", 40602},
      {R"([{"#replaceRoot": {"newRoot": "$missing"}}])", 40228},
      {R"([{"#lookup": {"from": "c", "as": "x"}}])", 9},
      {R"([{"#project": {"x": "$$nope"}}])", 17276},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aggregate("c", std::string("{\"pipeline\": ") + c.pipeline + "}"), Docs{"error " + std::to_string(c.code)})
        << c.pipeline;
  // Joins nest at most 20 deep.
  auto nested = [](int depth) {
    // Wraps from the inside out: depth 1 is a single #lookup around an empty pipeline, and each
    // further round puts the text so far inside a new one.
    std::string p = "[]";
    for (int k = 0; k < depth; ++k) p = R"([{"#lookup": {"from": "c", "pipeline": )" + p + R"(, "as": "x"}}])";
    return "{\"pipeline\": " + p + "}";
  };
  // #lookup emits one document per input document, and the collection holds one, so the deepest
  // permitted nesting still returns a single result. One level more is refused as a whole.
  EXPECT_EQ(aggregate("c", nested(20)).size(), 1u);
  EXPECT_EQ(aggregate("c", nested(21)), Docs{"error 2"});
  bson_t reply;
  bson_error_t err;
  // Sent as a raw command because the driver's aggregate helper adds the "cursor" field itself,
  // and its absence is what is tested.
  EXPECT_FALSE(command(client_.get(), "t", R"({"aggregate": "c", "pipeline": []})", &reply, &err));
  EXPECT_EQ(err.code, 9u);
  bson_destroy(&reply);
  // The number 1 in place of a collection name asks for an aggregation on the database, which
  // can't begin with #match because there are no documents to read.
  EXPECT_FALSE(command(client_.get(), "t", R"({"aggregate": 1, "pipeline": [{"#match": {}}], "cursor": {}})", &reply, &err));
  EXPECT_EQ(err.code, 73u);
  bson_destroy(&reply);
}

}  // namespace
}  // namespace testkit::mongo
