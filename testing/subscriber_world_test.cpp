/*
 * Runs the world builders and the driver calls against a MongoDB test server. Each test gets its
 * own fixture and server, writes documents, reads them back and compares them with the spec, the
 * compiled-in defaults or the controller's schemas. channel_lookup joins three of the collections
 * in one aggregation, which checks that the ids and service keys agree between them.
 */
#include "testing/subscriber_world.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include "common/bson_json.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"
#include "testing/support/common/mongo_test_support.h"
#include "veltrin/defaults/embedded_defaults.h"
#include "veltrin/utils/schema_validation.h"

namespace testkit::world {
namespace {

using json = nlohmann::ordered_json;
namespace mt = common::mongo::testing;

constexpr const char* kDb = "halvo";

// Two ONUs on one OLT: the first disabled and holding channel 1026 as well,
// so a look-up that ignores "Disable" finds the wrong ONU.
WorldSpec two_onu_world() {
  WorldSpec w;
  WorldOnu off;
  off.id = "ALPHe00000ff";
  off.disabled = true;
  off.state = "Deregistered";
  off.services = {WorldService{}};
  // The enabled ONU holds 1026 in service 3 and this one in service 0, so a look-up that picks the
  // wrong ONU also finds the wrong service.
  off.services[0].unicast_id = 1026;
  WorldOnu on;
  on.id = "ALPHe0000002";
  WorldService s0, s3;
  s0.unicast_id = 1025;
  // Leaves services 1 and 2 out, so the tests can see that unlisted ones keep their defaults.
  s3.index = 3;
  s3.unicast_id = 1026;
  s3.pon_network = {"s0.c200.c0"};
  s3.nni_network = {"s0.c400.c0"};
  s3.us_cos_treatment = "set";
  s3.us_cos_value = 5;
  s3.filter.pppoe = "pass";
  s3.user_name_override = "OVERRIDE";
  on.services = {s0, s3};
  // Three different counts in the order auth, dhcp, pppoe, so swapped fields would show.
  on.cpes["02:00:00:00:00:11"] = {1, 2, 3};
  on.cpe_delete_count = 4;
  on.cpe_delete_macs = {"02:00:00:00:00:12"};
  // The order matters: tests reach the enabled ONU as onus[1].
  w.olts[0].onus = {off, on};
  w.max_services = 4;
  return w;
}

class SubscriberWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an empty
    // uri_.
    ASSERT_TRUE(server_.start());
    uri_ = server_.uri_for(mt::kUser, mt::kPassword);
  }
  json read(const std::string& coll, const std::string& id) { return read_document(uri_, kDb, coll, id); }

  testkit::mongo::TestServer server_{mt::server_options()};
  std::string uri_;
};

TEST_F(SubscriberWorld, DocumentsReadBackWithTheShapesTheDaemonsRead) {
  const WorldSpec w = two_onu_world();
  write_world(uri_, kDb, w);
  const std::string olt = w.olts[0].mac;

  const json cfg = read("CNTL-CFG", w.controller_id);
  // cntl_cfg sets neither this nor "Failure Threshold" below, so both show that defaults survive
  // the overlay.
  EXPECT_EQ(cfg["CNTL"]["Loop Delay"], 3) << "the compiled-in defaults are the base";
  EXPECT_EQ(cfg["RADIUS"]["Shared Secret"], w.radius_secret);
  EXPECT_EQ(cfg["RADIUS"]["Failure Threshold"], 4);
  ASSERT_EQ(cfg["RADIUS"]["Servers"].size(), 1u);
  // Comparing the whole object also proves that "Namespace" is left out for an empty netns.
  // Equality of ordered_json depends on member order, so the expected keys follow the order of the
  // builder.
  EXPECT_EQ(cfg["RADIUS"]["Servers"][0], (json{{"IP Address", "127.0.0.1"}, {"Port", 1812}, {"Priority", 1}}));
  EXPECT_EQ(cfg["Zendrik"], (json{{"Maximum CPEs Allowed", 0}, {"Maximum CPE Time", 0}}));
  EXPECT_EQ(cfg["Logging"]["Auth"]["Console"], "INFO");
  EXPECT_EQ(cfg["Logging"]["Zendrik"]["MongoDB"], "DISABLE");

  const json st = read("CNTL-STATE", w.controller_id);
  EXPECT_EQ(st["CNTL"]["Max Services"], 4);
  EXPECT_EQ(st["System Status"][olt]["OLT State"], "Primary");
  EXPECT_EQ(st["System Status"][olt]["ONUs"], (json{{"ALPHe00000ff", "Deregistered"}, {"ALPHe0000002", "Registered"}}));

  const json os = read("OLT-STATE", olt);
  EXPECT_EQ(os["ONUs"]["ALPHe0000002"],
            (json{{"Disable", false}, {"Enable Count", 0}, {"Disable Count", 0}, {"OLT-Service 0", 1025},
                  {"OLT-Service 3", 1026}}));
  EXPECT_EQ(os["ONUs"]["ALPHe00000ff"]["Disable"], true);
  // The comparison above would also accept 1026.0, as numbers compare by value; this makes sure
  // the channel comes back as an integer.
  EXPECT_TRUE(os["ONUs"]["ALPHe0000002"]["OLT-Service 3"].is_number_integer());

  const json us = read("ONU-STATE", "ALPHe0000002");
  EXPECT_EQ(us["CNTL"]["MAC Address"], w.controller_id);
  EXPECT_EQ(us["OLT"]["MAC Address"], olt);
  EXPECT_EQ(us["OLT-Service 0"]["UNICAST ID"], 1025);
  EXPECT_EQ(us["OLT-Service 3"]["UNICAST ID"], 1026);
  EXPECT_EQ(us["OLT-Service 1"]["UNICAST ID"], 65535) << "a service without a link keeps the default";

  const json uc = read("ONU-CFG", "ALPHe0000002");
  const json& s3 = uc["OLT-Service 3"];
  EXPECT_EQ(s3["Enable"], true);
  EXPECT_EQ(s3["PON Network"], json::array({"s0.c200.c0"}));
  EXPECT_EQ(s3["NNI Network"], json::array({"s0.c400.c0"}));
  EXPECT_EQ(s3["US CoS Treatment"], "set");
  EXPECT_EQ(s3["US CoS Value"], 5);
  EXPECT_EQ(s3["Filter"]["PPPoE"], "pass");
  EXPECT_EQ(s3["Filter"]["EAPOL"], "UMT");
  EXPECT_EQ(s3["DHCP"]["Remote ID"], "remote-1");
  EXPECT_EQ(s3["PPPoE"]["Circuit ID"], "circuit-1");
  EXPECT_EQ(s3["RADIUS"]["User Name Override"], "OVERRIDE");
  EXPECT_EQ(s3["RADIUS"]["Default NAS Identifier"], true);
  EXPECT_EQ(uc["OLT-Service 1"]["Enable"], false);
  EXPECT_EQ(uc["CPEs"]["02:00:00:00:00:11"],
            (json{{"AUTH", {{"Reset Count", 1}}}, {"DHCP", {{"Reset Count", 2}}}, {"PPPoE", {{"Reset Count", 3}}}}));
  EXPECT_EQ(uc["CPE"], (json{{"Delete Count", 4}, {"Delete Mac Addresses", json::array({"02:00:00:00:00:12"})}}));
  EXPECT_EQ(uc["OLT"]["MAC Address"], json::array({olt}));

  EXPECT_TRUE(read("CNTL-ENGINE-STATE", w.controller_id).empty()) << "only written when a test asks for it";
}

TEST_F(SubscriberWorld, ConfigurationDocumentsPassTheControllersSchemas) {
  const WorldSpec w = two_onu_world();
  write_world(uri_, kDb, w);
  const veltrin::JsonSchemaValidator v{std::filesystem::path(veltrin::built_schema_dir())};
  ASSERT_TRUE(v.has_validator("CNTL-CFG"));
  ASSERT_TRUE(v.has_validator("ONU-CFG"));
  struct Case {
    const char* collection;
    std::string id;
  };
  for (const Case& c : {Case{"CNTL-CFG", w.controller_id}, Case{"ONU-CFG", "ALPHe0000002"}, Case{"ONU-CFG", "ALPHe00000ff"}}) {
    json doc = read(c.collection, c.id);
    // The builders add "_id" for the database; the schema check is done without it.
    doc.erase("_id");
    const auto bad = v.violations(c.collection, doc);
    // googletest evaluates the streamed text only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(bad.empty()) << c.collection << " " << c.id << ": " << bad.front().path << " " << bad.front().message;
  }
  // The check has teeth: what the fixtures could get wrong is refused.
  json cfg = cntl_cfg(w);
  cfg.erase("_id");
  // 70000 is above 65535, the largest port number. The unaltered document passed in the loop, so
  // this one value causes the refusal.
  cfg["RADIUS"]["Servers"][0]["Port"] = 70000;
  EXPECT_FALSE(v.validate("CNTL-CFG", cfg).first);
  json onu = onu_cfg(w, w.olts[0], w.olts[0].onus[1]);
  onu.erase("_id");
  onu["OLT-Service 3"]["US CoS Value"] = 9;
  EXPECT_FALSE(v.validate("ONU-CFG", onu).first);
}

// The relay's channel look-up: OLT-STATE entries that are not disabled and
// hold the channel, joined with ONU-STATE and ONU-CFG.
json channel_lookup(const std::string& uri, const std::string& olt, int64_t channel) {
  // One alternative for each of the services 0 to 7, since the channel may be in any of them.
  json any = json::array();
  for (int n = 0; n < 8; ++n) any.push_back({{"ONUs.v.OLT-Service " + std::to_string(n), channel}});
  // $objectToArray turns the ONUs object into k/v pairs and $unwind gives each its own document,
  // so the filter sees one ONU at a time. For channel 1026 in two_onu_world two documents reach
  // the second $match, and the disabled one is dropped. The look-ups come last to join only what
  // is left; each yields an array, hence the [0] in the test.
  const json pipeline = json::array({
      {{"$match", {{"_id", olt}}}},
      {{"$project", {{"_id", 0}, {"ONUs", {{"$objectToArray", "$ONUs"}}}}}},
      {{"$unwind", "$ONUs"}},
      {{"$match", {{"ONUs.v.Disable", false}, {"$or", any}}}},
      {{"$lookup", {{"from", "ONU-STATE"}, {"localField", "ONUs.k"}, {"foreignField", "_id"}, {"as", "state"}}}},
      {{"$lookup", {{"from", "ONU-CFG"}, {"localField", "ONUs.k"}, {"foreignField", "_id"}, {"as", "cfg"}}}},
  });
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDb, "OLT-STATE");
  auto p = common::bson_json::to_bson(json{{"pipeline", pipeline}});
  mongoc_cursor_t* cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, p->get(), nullptr, nullptr);
  json out = json::array();
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) out.push_back(common::bson_json::to_json(doc));
  bson_error_t err;
  // An error replaces the result with a non-empty object, so a failed query cannot pass as no
  // match.
  if (mongoc_cursor_error(cur, &err)) out = {{"error", err.message}};
  mongoc_cursor_destroy(cur);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return out;
}

TEST_F(SubscriberWorld, ChannelLookUpFindsOnlyTheEnabledOnusService) {
  const WorldSpec w = two_onu_world();
  write_world(uri_, kDb, w);
  const json found = channel_lookup(uri_, w.olts[0].mac, 1026);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["ONUs"]["k"], "ALPHe0000002");
  ASSERT_EQ(found[0]["state"].size(), 1u);
  ASSERT_EQ(found[0]["cfg"].size(), 1u);
  std::string service;
  // Finds the service by its "UNICAST ID" in the ONU state; 1026 is met at n = 3, which ends the
  // loop. The same key then selects the section in the configuration.
  for (int n = 0; n < 8 && service.empty(); ++n) {
    const std::string key = "OLT-Service " + std::to_string(n);
    if (found[0]["state"][0][key]["UNICAST ID"] == 1026) service = key;
  }
  EXPECT_EQ(service, "OLT-Service 3");
  EXPECT_EQ(found[0]["cfg"][0][service]["NNI Network"], json::array({"s0.c400.c0"}));
  // An unused channel, then a used channel on an unknown OLT: both parts of the filter have to
  // match.
  EXPECT_TRUE(channel_lookup(uri_, w.olts[0].mac, 4242).empty());
  EXPECT_TRUE(channel_lookup(uri_, "aa:bb:cc:00:00:99", 1025).empty());
}

TEST_F(SubscriberWorld, EngineStateHasTheRelaysStartShape) {
  WorldSpec w;
  w.logging["Zendrik"].erase("Syslog");
  w.max_cpes_allowed = 100;
  write_document(uri_, kDb, "CNTL-ENGINE-STATE", cntl_engine_state(w));
  const json e = read("CNTL-ENGINE-STATE", w.controller_id);
  EXPECT_EQ(e["Zendrik"]["UMT Interface"], "orvikvirtumt");
  EXPECT_EQ(e["Zendrik"]["Maximum CPEs Allowed"], 100);
  EXPECT_EQ(e["Zendrik"]["CFG Read Failed"], false);
  // Both come from one reading of the clock in the builder.
  EXPECT_EQ(e["Zendrik"]["Start Time"], e["Time"]);
  EXPECT_EQ(e["Logging"]["Zendrik"]["MongoDB"], "DISABLE");
  EXPECT_TRUE(e["Logging"]["Zendrik"]["Syslog"].is_null()) << "an absent handler is stored as null";
}

TEST_F(SubscriberWorld, RewritingReplacesTheDocumentsWhole) {
  WorldSpec w = two_onu_world();
  write_world(uri_, kDb, w);
  // Drops service 3 from the enabled ONU. A merging update would leave its old key in OLT-STATE; a
  // replacement does not.
  w.olts[0].onus[1].services.pop_back();
  write_world(uri_, kDb, w);
  const json os = read("OLT-STATE", w.olts[0].mac);
  EXPECT_FALSE(os["ONUs"]["ALPHe0000002"].contains("OLT-Service 3"));
  // Refused by the "_id" check before any write is sent.
  EXPECT_THROW(write_document(uri_, kDb, "ONU-CFG", json{{"no id", 1}}), std::runtime_error);
}

}  // namespace
}  // namespace testkit::world
