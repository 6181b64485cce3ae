// What the database layer adds to a find by _id and to a "$set" update:
// DbMongo's calls (client from the pool, JSON to BSON and back, timings)
// beside the same requests made with raw libmongoc calls on a client held
// for the whole run, against one in-process test server on loopback.

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "common/bson_json.h"
#include "common/logging.h"
#include "common/mongo_db.h"
#include "testing/mongo/test_server.h"

namespace {

using json = nlohmann::ordered_json;
using testkit::mongo::TestServer;

constexpr int kDocs = 100;

// A state document of the size the controller writes for an ONU.
json state_doc(int i) {
  json d = {{"ONU", {{"Status", "Registered"}, {"Serial", "ABCD" + std::to_string(i)}, {"Count", i}}}};
  for (int s = 0; s < 8; ++s)
    d["OLT-Service " + std::to_string(s)] = {{"UNICAST ID", 1000 + s}, {"Enabled", s % 2 == 0}, {"Rate", 1.5 * s}};
  return d;
}

// One server, one DbMongo and one raw client for the whole run.
struct Target {
  Target() {
    mongoc_init();
    server = std::make_unique<TestServer>();
    if (!server->start()) std::abort();
    common::mongo::DbMongoOptions o;
    o.logger = &common::logging::get_logger("bench");
    db = std::make_unique<common::mongo::DbMongo>(o);
    json init = {{"databaseType", "mongodb"},
                 {"MongoDB", {{"name", "halvo"}, {"host", "127.0.0.1"}, {"port", std::to_string(server->port())}}}};
    if (!db->connect(init)) std::abort();
    for (int i = 0; i < kDocs; ++i)
      if (!db->replace("ONU-STATE", "onu" + std::to_string(i), state_doc(i))) std::abort();
    mongoc_uri_t* uri = mongoc_uri_new(server->uri().c_str());
    client = mongoc_client_new_from_uri(uri);
    mongoc_uri_destroy(uri);
    coll = mongoc_client_get_collection(client, "halvo", "ONU-STATE");
  }
  ~Target() {
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    db.reset();
    server.reset();
  }
  std::unique_ptr<TestServer> server;
  std::unique_ptr<common::mongo::DbMongo> db;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;
};

Target& target() {
  static Target t;
  return t;
}

void BM_FindRaw(benchmark::State& state) {
  Target& t = target();
  int i = 0;
  for (auto _ : state) {
    std::string id = "onu" + std::to_string(i++ % kDocs);
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    mongoc_cursor_t* c = mongoc_collection_find_with_opts(t.coll, filter, opts, nullptr);
    const bson_t* doc = nullptr;
    bool found = mongoc_cursor_next(c, &doc);
    benchmark::DoNotOptimize(found);
    mongoc_cursor_destroy(c);
    bson_destroy(opts);
    bson_destroy(filter);
  }
}
BENCHMARK(BM_FindRaw);

void BM_FindLayer(benchmark::State& state) {
  Target& t = target();
  int i = 0;
  for (auto _ : state) {
    auto doc = t.db->find("ONU-STATE", "onu" + std::to_string(i++ % kDocs));
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_FindLayer);

void BM_SetRaw(benchmark::State& state) {
  Target& t = target();
  int i = 0;
  for (auto _ : state) {
    std::string id = "onu" + std::to_string(i % kDocs);
    bson_t* filter = BCON_NEW("_id", BCON_UTF8(id.c_str()));
    bson_t* update = BCON_NEW("$set", "{", "ONU.Count", BCON_INT32(i), "ONU.Status", BCON_UTF8("Registered"), "}");
    bson_error_t err;
    bool ok = mongoc_collection_update_one(t.coll, filter, update, nullptr, nullptr, &err);
    benchmark::DoNotOptimize(ok);
    bson_destroy(update);
    bson_destroy(filter);
    ++i;
  }
}
BENCHMARK(BM_SetRaw);

void BM_SetLayer(benchmark::State& state) {
  Target& t = target();
  int i = 0;
  for (auto _ : state) {
    bool ok = t.db->set_fields("ONU-STATE", "onu" + std::to_string(i % kDocs),
                               json{{"ONU.Count", i}, {"ONU.Status", "Registered"}});
    benchmark::DoNotOptimize(ok);
    ++i;
  }
}
BENCHMARK(BM_SetLayer);

// The conversion alone, the part of the overhead that grows with the document.
void BM_ConvertStateDoc(benchmark::State& state) {
  json d = state_doc(7);
  for (auto _ : state) {
    auto b = common::bson_json::to_bson(d);
    json back = common::bson_json::to_json(b->get());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ConvertStateDoc);

}  // namespace
