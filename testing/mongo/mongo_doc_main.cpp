// mongo_doc: prints one stored document through the real MongoDB C driver,
// for scripts that watch what a daemon wrote (the demo reads CNTL-STATE with
// it). Whole as indented JSON, or only the named fields, one "path: value"
// line each (a path is keys joined by dots; a missing key prints null).
// Exit status: 0 printed, 2 no such document, 1 no answer or a bad call.

#include <CLI/CLI.hpp>
#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "common/bson_json.h"

namespace {

using json = nlohmann::ordered_json;

const json* at_path(const json& doc, const std::string& path) {
  const json* at = &doc;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints one document of a MongoDB collection as JSON"};
  std::string uri_text, db_name, collection, id;
  std::vector<std::string> fields;
  int timeout_ms = 2000;
  app.add_option("--uri", uri_text, "connection URI")->required();
  app.add_option("--db", db_name, "database name")->required();
  app.add_option("--collection", collection, "collection name")->required();
  app.add_option("--id", id, "the document's _id; without it, the collection's first document");
  app.add_option("--field", fields, "print only this dotted path (repeatable)");
  app.add_option("--timeout-ms", timeout_ms, "server selection time-out")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  mongoc_init();
  int status = 1;
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (!uri) {
    std::fprintf(stderr, "mongo_doc: %s\n", err.message);
    mongoc_cleanup();
    return 1;
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout_ms);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &err);
  if (!client) {
    std::fprintf(stderr, "mongo_doc: %s\n", err.message);
  } else {
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db_name.c_str(), collection.c_str());
    bson_t* filter = bson_new();
    if (!id.empty()) BSON_APPEND_UTF8(filter, "_id", id.c_str());
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* found = nullptr;
    if (mongoc_cursor_next(cursor, &found)) {
      json doc = common::bson_json::to_json(found);
      if (fields.empty()) {
        std::printf("%s\n", doc.dump(4).c_str());
      } else {
        for (const auto& f : fields) {
          const json* v = at_path(doc, f);
          std::printf("%s: %s\n", f.c_str(), v ? v->dump().c_str() : "null");
        }
      }
      status = 0;
    } else if (mongoc_cursor_error(cursor, &err)) {
      std::fprintf(stderr, "mongo_doc: %s\n", err.message);
    } else {
      status = 2;
    }
    std::fflush(stdout);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
  }
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return status;
}
