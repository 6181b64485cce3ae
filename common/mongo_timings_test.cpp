/*
 * Checks call timings, topology logging and JSON to BSON conversion with fixed inputs whose
 * results can be worked out by hand. The timing tests feed seconds and read back milliseconds. The
 * topology test hands one logger pairs of before and after views and looks for the lines captured
 * from it. The conversion tests go from JSON to BSON and back, and check how dotted names and
 * names with a dollar sign are treated.
 */
#include "common/mongo_timings.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/bson_json.h"
#include "testing/support/common/logging_testing.h"
#include "common/mongo_topology.h"

namespace common::mongo {
namespace {

using json = nlohmann::ordered_json;
using logging::Level;

TEST(MsgTimings, CountsSuccessesAndFailuresPerOperation) {
  MsgTimings t;
  EXPECT_EQ(t.get_totals()["Avg Mongo Time"], 0.0);
  // The successes take 2, 1 and 4.5 ms, so the sum is 7.5 and the average over three calls 2.5.
  // The 9 second failure changes neither these nor the maximum.
  EXPECT_TRUE(t.add("find", 0.002, false));
  EXPECT_FALSE(t.add("find", 0.001, false));  // not a new maximum
  EXPECT_TRUE(t.add("find", 0.0045, false));
  EXPECT_FALSE(t.add("find", 9.0, true));  // a failure counts, its time does not
  EXPECT_TRUE(t.add("replace", 0.010, false));
  json m = t.get();
  EXPECT_EQ(m["find"]["Min"], 1.0);
  EXPECT_EQ(m["find"]["Max"], 4.5);
  EXPECT_EQ(m["find"]["Worked"], 3);
  EXPECT_EQ(m["find"]["Errored"], 1);
  EXPECT_EQ(m["find"]["Sum"], 7.5);
  EXPECT_EQ(m["find"]["Avg"], 2.5);
  EXPECT_EQ(t.success(), 4);
  EXPECT_EQ(t.errors(), 1);

  // The 10 ms replace call brings the sum to 17.5 ms, and over 4 calls that gives 4.375.
  json totals = t.get_totals();
  EXPECT_EQ(totals, (json{{"Min Mongo Time", 1.0}, {"Max Mongo Time", 10.0}, {"Avg Mongo Time", 4.375},
                          {"Mongo Worked", 4}, {"Mongo Errored", 1}}));
  json list = t.get_list();
  ASSERT_EQ(list.size(), 2u);
  // The ordered JSON type keeps insertion order, so the operation added second is at index 1.
  EXPECT_EQ(list[1]["Operation"], "replace");
  EXPECT_FALSE(list[1].contains("Sum"));

  json old = t.clear();
  EXPECT_EQ(old["replace"]["Worked"], 1);
  EXPECT_EQ(t.get(), json::object());
  EXPECT_EQ(t.get_totals()["Avg Mongo Time"], 0.0);
}

// The failure creates the entry but leaves its minimum null. The totals skip a null minimum, so
// theirs stays at 0.
TEST(MsgTimings, OnlyFailuresLeaveMinUnsetAndTotalsZero) {
  MsgTimings t;
  t.add("insert ", 0.5, true);
  EXPECT_TRUE(t.get()["insert "]["Min"].is_null());
  json totals = t.get_totals();
  EXPECT_EQ(totals["Min Mongo Time"], 0.0);
  EXPECT_EQ(totals["Avg Mongo Time"], 0.0);
  EXPECT_EQ(totals["Mongo Errored"], 1);
}

TEST(DbgTimings, DumpPadsTheTextAndClears) {
  DbgTimings d;
  d.add("  find()ONU-STATE:n1", 0.25);
  EXPECT_EQ(d.get().at("  find()ONU-STATE:n1"), 250.0);
  char buf[512] = {};
  // The buffer is compared only after fclose, which flushes the stream into it.
  std::FILE* f = fmemopen(buf, sizeof buf, "w");
  d.dump(f);
  std::fclose(f);
  // The text has 20 characters, so 50 spaces fill the 70 columns.
  EXPECT_EQ(std::string(buf), std::string("  find()ONU-STATE:n1") + std::string(50, ' ') + ":  250\n");
  EXPECT_TRUE(d.get().empty());
}

class TopologyLog : public ::testing::Test {
 protected:
  void SetUp() override { logging::get_logger("TopologyTest").set_propagate(false); }
  logging::LogCapture log_{"TopologyTest"};
  CustomTopologyLogger logger_{logging::get_logger("TopologyTest"), ""};
};

TEST_F(TopologyLog, LogsTypeNameAndServerChanges) {
  TopologyView none{"Unknown", "", "", {{"h1:1", ""}, {"h2:2", ""}}};
  TopologyView with_primary{"ReplicaSetWithPrimary", "rs0", "h1:1", {{"h1:1", ""}, {"h2:2", ""}, {"h3:3", ""}}};
  logger_.description_changed(none, with_primary);
  EXPECT_TRUE(log_.has(Level::Info, "MongoDB replica set status changed from Unknown to ReplicaSetWithPrimary. Primary: h1:1"));
  EXPECT_TRUE(log_.has(Level::Info, "MongoDB replica sett name changed from  to rs0"));
  // h3:3 is only in the second view and gives the single online line; h1:1 and h2:2 are in both
  // and give none.
  EXPECT_EQ(log_.count_exact(Level::Info, "MongoDB server h3:3 online"), 1u);
  EXPECT_EQ(log_.count(Level::Info, "online"), 1u);
  EXPECT_EQ(logger_.type_name(), "ReplicaSetWithPrimary");
  EXPECT_EQ(logger_.set_name(), "rs0");

  log_.clear();
  // h1:1 is still listed but now carries an error, while h3:3 is gone from the list, which gives
  // two different warnings. The set name is the same in both views, so no name line is expected.
  TopologyView lost{"ReplicaSetNoPrimary", "rs0", "", {{"h1:1", "connection refused"}, {"h2:2", ""}}};
  logger_.description_changed(with_primary, lost);
  EXPECT_TRUE(log_.has(Level::Info,
                       "MongoDB replica set status changed from ReplicaSetWithPrimary to ReplicaSetNoPrimary. Former primary: h1:1"));
  EXPECT_TRUE(log_.has(Level::Warning, "MongoDB server h1:1, error: connection refused"));
  EXPECT_TRUE(log_.has(Level::Warning, "MongoDB server h3:3 offline"));
  EXPECT_FALSE(log_.has(Level::Info, "replica sett name"));

  log_.clear();
  TopologyView back{"ReplicaSetNoPrimary", "rs0", "", {{"h2:2", ""}}};
  TopologyView again{"ReplicaSetNoPrimary", "rs0", "", {{"h1:1", ""}, {"h2:2", ""}}};
  // Both calls start from the view where h1:1 has an error. If the server returns without one, the
  // error is reported as resolved; if it drops out of the list, the old error is added to the
  // offline line. The type does not change, so no status line appears.
  logger_.description_changed(lost, again);
  EXPECT_TRUE(log_.has(Level::Info, "MongoDB server h1:1, resolved error: connection refused"));
  EXPECT_FALSE(log_.has(Level::Info, "status changed"));
  logger_.description_changed(lost, back);
  EXPECT_TRUE(log_.has(Level::Warning, "MongoDB server h1:1 offline, error: connection refused"));
}

// The value decides the integer width, not the C++ type: unsigned 5 becomes a 32-bit integer and
// INT32_MAX + 1 a 64-bit one. Unsigned values beyond the signed range wrap, so 1 << 63 comes back
// as INT64_MIN and UINT64_MAX as -1.
TEST(BsonJson, KeepsNumberKindsApartBothWays) {
  json doc = {{"i32max", INT32_MAX}, {"i32min", INT32_MIN}, {"i64", int64_t{INT32_MAX} + 1}, {"neg64", INT64_MIN},
              {"u", uint64_t{5}}, {"wrapped", uint64_t{1} << 63}, {"d", 3.0}, {"b", true}, {"s", "x"},
              {"n", nullptr}, {"l", {1, {{"deep", UINT64_MAX}}}}};
  auto b = bson_json::to_bson(doc);
  ASSERT_TRUE(b);
  bson_iter_t it;
  const struct {
    const char* key;
    bson_type_t type;
  } kinds[] = {{"i32max", BSON_TYPE_INT32}, {"i32min", BSON_TYPE_INT32}, {"i64", BSON_TYPE_INT64},
               {"neg64", BSON_TYPE_INT64},  {"u", BSON_TYPE_INT32},      {"wrapped", BSON_TYPE_INT64},
               {"d", BSON_TYPE_DOUBLE},     {"b", BSON_TYPE_BOOL},       {"n", BSON_TYPE_NULL}};
  for (const auto& k : kinds) {
    ASSERT_TRUE(bson_iter_init_find(&it, b->get(), k.key)) << k.key;
    EXPECT_EQ(bson_iter_type(&it), k.type) << k.key;
  }
  json back = bson_json::to_json(b->get());
  EXPECT_EQ(back["wrapped"], INT64_MIN);
  EXPECT_EQ(back["l"][1]["deep"], -1);
  // Compares the text because 3 and 3.0 are equal as numbers; only the printed form shows that the
  // value is still a double.
  EXPECT_EQ(back["d"].dump(), "3.0");
  EXPECT_EQ(back["i64"], int64_t{INT32_MAX} + 1);
  EXPECT_TRUE(back["b"].is_boolean());
  // An array at the top level gives no BSON document.
  EXPECT_FALSE(bson_json::to_bson(json::array()));
}

TEST(BsonJson, OtherTypesAndDottedKeys) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1d7a3b2c4e6f8091a2b3c4");
  // Owned by this test and released by bson_destroy once the JSON made from it has been checked.
  bson_t* c = bson_new();
  BSON_APPEND_OID(c, "oid", &oid);
  BSON_APPEND_DATE_TIME(c, "when", 1700000000123);
  BSON_APPEND_BINARY(c, "bin", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("ab"), 2);
  json j = bson_json::to_json(c);
  // An object id comes back as its 24 hex digits, a date as plain milliseconds and binary data as
  // base64, where the bytes "ab" give "YWI=".
  EXPECT_EQ(j["oid"], "5f1d7a3b2c4e6f8091a2b3c4");
  EXPECT_EQ(j["when"], 1700000000123);
  EXPECT_EQ(j["bin"]["$binary"]["base64"], "YWI=");
  bson_destroy(c);

  // A reported path joins nested names and array positions with dots, as in l.0.e.f. Removal takes
  // out just the dotted members: "ok" stays beside the removed "c.d", and the list keeps its
  // emptied object, so positions do not shift.
  json d = {{"a.b", 1}, {"x", {{"y", {{"c.d", 2}, {"ok", 3}}}}}, {"l", {{{"e.f", 1}}}}};
  EXPECT_EQ(bson_json::dotted_keys(d), (std::vector<std::string>{"a.b", "x.y.c.d", "l.0.e.f"}));
  EXPECT_EQ(bson_json::without_dotted_keys(d), (json{{"x", {{"y", {{"ok", 3}}}}}, {"l", {json::object()}}}));
  // A leading dollar sign is refused even inside a list element, but one at the end of a name is
  // accepted.
  EXPECT_TRUE(bson_json::has_refused_keys(json{{"l", {{{"$x", 1}}}}}));
  EXPECT_FALSE(bson_json::has_refused_keys(json{{"a$", 1}}));
}

}  // namespace
}  // namespace common::mongo
