/*
 * Brings the MongoDB C driver up for a gtest binary and wraps its C handles in owning types, so
 * tests can state documents as JSON text and compare results as strings. A test opens client(),
 * takes a collection() from it, fills it with insert_all() and reads back through find_all() or
 * find_ids(), with document text passing through json(). Bad JSON and failed finds or inserts
 * become gtest failures, while command() hands its error back to the caller. A collection must be
 * released before its client.
 */
#pragma once
// Helpers for tests that reach the test server through the real C driver.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

namespace testkit::mongo::testing {

// gtest runs SetUp before the first test and TearDown after the last, so no driver handle may
// outlive the tests, for example in a global.
class MongocEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    mongoc_init();
    // The driver's debug chatter about expected failures drowns the test output.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          // Lower levels are more severe: errors, criticals and warnings pass, the rest is
          // dropped.
          if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  }
  void TearDown() override { mongoc_cleanup(); }
};
// An inline variable is one object however many sources include this header, so the environment is
// registered once, before main() runs the tests. gtest owns the pointer.
inline const bool kMongocEnvironment = (::testing::AddGlobalTestEnvironment(new MongocEnvironment), true);

// Owns a heap bson_t (unique_ptr<bson_t> trips -Wignored-attributes on its alignment).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b = nullptr) : b_(b) {}
  ~BsonPtr() {
    if (b_) bson_destroy(b_);
  }
  BsonPtr(BsonPtr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  // The swap hands the old document to o, whose destructor frees it.
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

struct ClientDelete {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDelete>;

struct CollectionDelete {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDelete>;

// Copies src into dst with keys "#x" renamed "$x".
inline void rename_hash_keys(const bson_t* src, bson_t* dst) {
  bson_iter_t it;
  if (!bson_iter_init(&it, src)) return;
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (!key.empty() && key[0] == '#') key[0] = '$';
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      uint32_t len;
      const uint8_t* data;
      bool is_doc = BSON_ITER_HOLDS_DOCUMENT(&it);
      if (is_doc)
        bson_iter_document(&it, &len, &data);
      else
        bson_iter_array(&it, &len, &data);
      // inner is a view into src's bytes and needs no destroy. child writes into dst's buffer, so
      // dst must not be appended to until the matching end call.
      bson_t inner, child;
      bson_init_static(&inner, data, len);
      if (is_doc)
        bson_append_document_begin(dst, key.c_str(), -1, &child);
      else
        bson_append_array_begin(dst, key.c_str(), -1, &child);
      rename_hash_keys(&inner, &child);
      if (is_doc)
        bson_append_document_end(dst, &child);
      else
        bson_append_array_end(dst, &child);
    } else {
      bson_append_value(dst, key.c_str(), -1, bson_iter_value(&it));
    }
  }
}

// Relaxed or canonical extended JSON to BSON; fails the test on bad JSON.
// A key written "#type", "#regex" or "#options" becomes the query operator
// "$type", ...: libbson's JSON reader would take those as extended JSON.
inline BsonPtr json(const std::string& text) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
  EXPECT_NE(b, nullptr) << "bad JSON in test: " << text << ": " << err.message;
  // EXPECT_NE does not stop the test, so callers get an empty document instead of a null pointer.
  if (!b) return BsonPtr(bson_new());
  // A string value that starts with # also gets past this check, but only keys are renamed, so it
  // is copied unchanged.
  if (text.find("\"#") == std::string::npos) return BsonPtr(b);
  bson_t* renamed = bson_new();
  rename_hash_keys(b, renamed);
  bson_destroy(b);
  return BsonPtr(renamed);
}

// Canonical form names number types, so a test can tell int32 5 from int64 5.
inline std::string canonical(const bson_t* b) {
  char* s = bson_as_canonical_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// Relaxed form prints int32 5 and int64 5 alike, as 5.
inline std::string relaxed(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// Does not connect yet: the driver does so at the first operation, so an unreachable server shows
// up there.
inline ClientPtr client(const std::string& uri) {
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  EXPECT_NE(u, nullptr) << uri << ": " << err.message;
  if (!u) return nullptr;
  mongoc_client_t* c = mongoc_client_new_from_uri(u);
  mongoc_uri_destroy(u);
  EXPECT_NE(c, nullptr);
  // With version 2, server errors arrive in the MONGOC_ERROR_SERVER domain with the server's own
  // code.
  if (c) mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  return ClientPtr(c);
}

inline CollectionPtr collection(mongoc_client_t* c, const char* db, const char* coll) {
  return CollectionPtr(mongoc_client_get_collection(c, db, coll));
}

// Runs a command on db; the reply (also on failure) goes to `reply`.
inline bool command(mongoc_client_t* c, const char* db, const std::string& cmd_json, bson_t* reply,
                    bson_error_t* err) {
  // The driver initialises reply on success and failure, so the caller must bson_destroy it.
  BsonPtr cmd = json(cmd_json);
  return mongoc_client_command_simple(c, db, cmd.get(), nullptr, reply, err);
}

// Every document a find returns, as relaxed extended JSON.
inline std::vector<std::string> find_all(mongoc_collection_t* coll, const std::string& filter_json,
                                         const std::string& opts_json = "{}") {
  BsonPtr filter = json(filter_json);
  BsonPtr opts = json(opts_json);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
  std::vector<std::string> out;
  // doc belongs to the cursor and lasts until the next call, so it is turned into a string at
  // once.
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) out.push_back(relaxed(doc));
  bson_error_t err;
  // The loop ends alike at the last document and on an error, so the error must be asked for.
  // Documents read before it are still returned.
  if (mongoc_cursor_error(cur, &err)) ADD_FAILURE() << "find " << filter_json << ": " << err.message;
  mongoc_cursor_destroy(cur);
  return out;
}

// The _id of each document a find returns, as relaxed JSON values, in order.
inline std::vector<std::string> find_ids(mongoc_collection_t* coll, const std::string& filter_json,
                                         const std::string& opts_json = "{}") {
  BsonPtr filter = json(filter_json);
  BsonPtr opts = json(opts_json);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) {
    bson_iter_t it;
    // A document without _id, say after a projection, is skipped.
    if (bson_iter_init_find(&it, doc, "_id")) {
      const bson_value_t* v = bson_iter_value(&it);
      bson_t wrap = BSON_INITIALIZER;
      bson_append_value(&wrap, "v", 1, v);
      std::string j = relaxed(&wrap);
      bson_destroy(&wrap);
      // {"v" : X } -> X
      size_t colon = j.find(':');
      // { "v" : 5 } has 11 characters and its colon at 6, so this takes 11 - 6 - 4 = 1 character
      // from position 8.
      out.push_back(j.substr(colon + 2, j.size() - colon - 4));
    }
  }
  bson_error_t err;
  if (mongoc_cursor_error(cur, &err)) ADD_FAILURE() << "find " << filter_json << ": " << err.message;
  mongoc_cursor_destroy(cur);
  return out;
}

// ASSERT_TRUE returns from this function only: later documents are not inserted, but the calling
// test goes on.
inline void insert_all(mongoc_collection_t* coll, const std::vector<std::string>& docs) {
  for (const auto& d : docs) {
    BsonPtr b = json(d);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_one(coll, b.get(), nullptr, nullptr, &err)) << d << ": " << err.message;
  }
}

}  // namespace testkit::mongo::testing
