/*
 * Ties each command name to its handler and to the rules on who may run it and where, and gives
 * the handlers common tools for reading arguments and building cursor replies. A handler first has
 * its fields checked, then pulls typed arguments out of the command document; a bad argument ends
 * the run through fail(), so later steps can rely on the values they get. Replies that list
 * documents go the other way: encoded documents are cut into a batch, the rest is parked in the
 * store as a cursor, and the batch is written straight into raw BSON. The tables are constant, so
 * lookups need no lock.
 */
#include "testing/mongo/commands.h"

#include <fmt/format.h>

#include "testing/mongo/errors.h"
#include "testing/mongo/wire.h"

namespace testkit::mongo {

namespace {

// Dispatch by name; aliases are separate rows.
constexpr CommandSpec kCommands[] = {
    {"hello", Access::Open, OnSecondary::Always, cmd_hello},
    {"isMaster", Access::Open, OnSecondary::Always, cmd_hello},
    {"ismaster", Access::Open, OnSecondary::Always, cmd_hello},
    {"ping", Access::Open, OnSecondary::Always, cmd_ping},
    {"buildInfo", Access::Open, OnSecondary::Always, cmd_build_info},
    {"buildinfo", Access::Open, OnSecondary::Always, cmd_build_info},
    {"endSessions", Access::Open, OnSecondary::Always, cmd_end_sessions},
    {"saslStart", Access::Open, OnSecondary::Always, cmd_sasl_start},
    {"saslContinue", Access::Open, OnSecondary::Always, cmd_sasl_continue},
    {"listDatabases", Access::Authenticated, OnSecondary::Always, cmd_list_databases},
    {"listCollections", Access::Read, OnSecondary::OptIn, cmd_list_collections},
    {"create", Access::Write, OnSecondary::Never, cmd_create},
    {"drop", Access::Write, OnSecondary::Never, cmd_drop},
    {"dropDatabase", Access::Write, OnSecondary::Never, cmd_drop_database},
    // Checks write access on both databases itself: it runs on admin.
    {"renameCollection", Access::Authenticated, OnSecondary::Never, cmd_rename_collection},
    {"createIndexes", Access::Write, OnSecondary::Never, cmd_create_indexes},
    {"listIndexes", Access::Read, OnSecondary::OptIn, cmd_list_indexes},
    {"dropIndexes", Access::Write, OnSecondary::Never, cmd_drop_indexes},
    {"deleteIndexes", Access::Write, OnSecondary::Never, cmd_drop_indexes},
    {"collStats", Access::Read, OnSecondary::OptIn, cmd_coll_stats},
    {"insert", Access::Write, OnSecondary::Never, cmd_insert},
    {"update", Access::Write, OnSecondary::Never, cmd_update},
    {"delete", Access::Write, OnSecondary::Never, cmd_delete},
    {"findAndModify", Access::Write, OnSecondary::Never, cmd_find_and_modify},
    {"findandmodify", Access::Write, OnSecondary::Never, cmd_find_and_modify},
    {"find", Access::Read, OnSecondary::OptIn, cmd_find},
    // A cursor continues where its find was allowed to run.
    {"getMore", Access::Read, OnSecondary::Always, cmd_get_more},
    {"killCursors", Access::Read, OnSecondary::Always, cmd_kill_cursors},
    {"count", Access::Read, OnSecondary::OptIn, cmd_count},
    {"distinct", Access::Read, OnSecondary::OptIn, cmd_distinct},
    {"aggregate", Access::Read, OnSecondary::OptIn, cmd_aggregate},
};

// These names let a caller tell a real command that is left out here from a misspelt one. A
// command that gains a handler needs a row in kCommands and no longer belongs in this list.
constexpr std::string_view kUnimplemented[] = {
    "mapReduce",       "geoNear",        "getLastError",    "serverStatus",
    "dbStats",       "collMod",       "createUser",      "dropUser",
    "updateUser",    "usersInfo",       "createRole",     "connectionStatus", "logout",
    "getnonce",      "authenticate",    "commitTransaction", "abortTransaction", "killAllSessions",
    "killSessions",  "refreshSessions", "startSession",   "validate",        "compact",
    "currentOp",     "killOp",          "getParameter",   "setParameter",    "getCmdLineOpts",
    "hostInfo",      "whatsmyuri",      "replSetGetStatus", "replSetInitiate", "listCommands",
    "explain",       "convertToCapped", "cloneCollectionAsCapped", "shutdown", "fsync",
    "bulkWrite",     "clearJumboFlag",  "reIndex",        "profile",         "getLog",
};

// Fields any command may carry; sessions, concerns and routing are accepted
// and have no effect on a single in-memory server.
constexpr std::string_view kGeneric[] = {
    "$db",         "lsid",     "txnNumber", "$clusterTime", "$readPreference", "readConcern",
    "writeConcern", "comment", "maxTimeMS", "apiVersion",   "apiStrict",       "apiDeprecationErrors",
    "$audit",      "$client",  "mayBypassWriteBlocking",
};

bool in(std::string_view x, std::initializer_list<std::string_view> list) {
  for (auto y : list)
    if (x == y) return true;
  return false;
}

}  // namespace

// The match is exact and case-sensitive, which is why "ismaster" and "isMaster" have rows of their
// own. The returned pointer leads into the constant table, so it stays valid for the life of the
// program; an unknown name gives nullptr.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool known_unimplemented(std::string_view name) {
  for (auto n : kUnimplemented)
    if (n == name) return true;
  return false;
}

void check_fields(const CommandContext& c, std::initializer_list<std::string_view> allowed,
                  std::initializer_list<std::string_view> unsupported) {
  bool first = true;
  for (const auto& f : c.cmd.fields) {
    // The first field is the command itself, such as {find: "users"}, and not an option, so it is
    // passed over whatever its name is.
    if (first) {
      first = false;
      continue;
    }
    bool generic = false;
    for (auto g : kGeneric)
      if (f.name == g) generic = true;
    // Generic fields are tested first, so one of them passes even if a handler leaves it out of
    // its own list.
    if (generic || in(f.name, allowed)) continue;
    // A field in `unsupported` is reported as a missing feature and not as a typo: create with
    // "validator" fails with NotImplemented, create with "validatr" with UnknownField.
    if (in(f.name, unsupported))
      fail(code::NotImplemented,
           fmt::format("BSON field '{}.{}' is not supported by the test server", c.name, f.name));
    fail(code::UnknownField, fmt::format("BSON field '{}.{}' is an unknown field.", c.name, f.name));
  }
}

std::string collection_arg(const CommandContext& c) {
  // The command document must have at least one field here, since front() on an empty list is
  // undefined. An empty string passes this check.
  const Value& v = c.cmd.fields.front().value;
  if (!v.is_string())
    fail(code::InvalidNamespace,
         fmt::format("collection name has invalid type {}", type_alias(v.type)));
  return v.s;
}

// Numbers are accepted as well as booleans. An explicit null is judged by truthy() and does not
// fall back to `def`, unlike in int_arg.
bool bool_arg(const CommandContext& c, std::string_view field, bool def) {
  const Value* v = c.cmd.get(field);
  if (!v) return def;
  if (v->type == BsonType::Bool || v->is_number() || v->type == BsonType::Null) return v->truthy();
  fail(code::TypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type 'bool'", c.name,
                                       field, type_alias(v->type)));
}

// Null counts as absent here. `def` is returned as it is, without being held against `min`, so a
// caller may use a default outside the permitted range.
int64_t int_arg(const CommandContext& c, std::string_view field, int64_t def, int64_t min) {
  const Value* v = c.cmd.get(field);
  if (!v || v->type == BsonType::Null) return def;
  if (!v->is_number())
    fail(code::TypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected types '[long, int, "
                                         "decimal, double]'",
                                         c.name, field, type_alias(v->type)));
  if (!v->is_integral_number())
    fail(code::BadValue, fmt::format("BSON field '{}.{}' value must be an integer", c.name, field));
  auto n = static_cast<int64_t>(v->as_number());
  if (n < min)
    fail(51024, fmt::format("BSON field '{}' value must be >= {}, actual value '{}'", field, min, n));
  return n;
}

// The result points into `d`, so it must not be used after `d` is changed or destroyed. `what`
// serves only as the prefix of the field name in the error text.
const Document* doc_of(const Document& d, std::string_view field, std::string_view what) {
  const Value* v = d.get(field);
  if (!v) return nullptr;
  if (!v->is_doc())
    fail(code::TypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type 'object'", what,
                                         field, type_alias(v->type)));
  return &v->doc;
}

const Document* doc_arg(const CommandContext& c, std::string_view field) { return doc_of(c.cmd, field, c.name); }

Value number_value(int64_t n) {
  // 2147483647 still goes out as int32, 2147483648 as int64.
  if (n >= INT32_MIN && n <= INT32_MAX) return Value::int32(static_cast<int32_t>(n));
  return Value::int64(n);
}

std::vector<Bytes> take_batch(std::deque<Bytes>& docs, int64_t batch_size) {
  std::vector<Bytes> out;
  size_t bytes = 0;
  // A negative batch_size skips the count test, so the cast only ever sees zero or more. With 0
  // the loop never runs: the batch is empty and all documents stay in `docs`.
  while (!docs.empty() && (batch_size < 0 || out.size() < static_cast<uint64_t>(batch_size))) {
    // A batch stays within the 16 MB reply limit but always carries one document.
    if (!out.empty() && bytes + docs.front().size() > static_cast<size_t>(wire::kMaxBsonObjectSize)) break;
    // The size has to be read before the move below, which may leave the front element empty.
    bytes += docs.front().size();
    out.push_back(std::move(docs.front()));
    docs.pop_front();
  }
  return out;
}

// Writes {cursor: {<batch_key>: [...], id, ns}, ok: 1.0} with libbson, so documents that are
// already encoded are appended as bytes and need not be decoded first.
Reply batch_reply(const std::string& ns, const char* batch_key, const std::vector<Bytes>& batch, int64_t id) {
  bson_t reply = BSON_INITIALIZER;
  bson_t cursor, arr;
  // While a child document or array is open its parent must not be appended to; the ends below
  // therefore come in reverse order, the array first and then the cursor.
  BSON_APPEND_DOCUMENT_BEGIN(&reply, "cursor", &cursor);
  bson_append_array_begin(&cursor, batch_key, -1, &arr);
  char buf[16];
  for (size_t n = 0; n < batch.size(); ++n) {
    bson_t doc;
    // This is only a view of the batch's bytes; the append below copies them into the reply.
    bson_init_static(&doc, batch[n].data(), batch[n].size());
    const char* key;
    // BSON arrays are documents keyed "0", "1", "2" and so on. The largest 32-bit index has ten
    // digits, so 16 characters are enough. `key` may point into `buf` or at a constant string,
    // hence the separate pointer.
    bson_uint32_to_string(static_cast<uint32_t>(n), &key, buf, sizeof buf);
    bson_append_document(&arr, key, -1, &doc);
  }
  bson_append_array_end(&cursor, &arr);
  BSON_APPEND_INT64(&cursor, "id", id);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  bson_append_document_end(&reply, &cursor);
  BSON_APPEND_DOUBLE(&reply, "ok", 1.0);
  Reply r;
  const uint8_t* p = bson_get_data(&reply);
  // The bytes belong to `reply`, so they are copied out before bson_destroy frees them.
  r.raw.assign(p, p + reply.len);
  bson_destroy(&reply);
  return r;
}

Reply cursor_reply(Store& store, const std::string& ns, std::deque<Bytes> docs, int64_t batch_size,
                   bool single_batch) {
  std::vector<Bytes> batch = take_batch(docs, batch_size);
  int64_t id = 0;
  // Id 0 tells the client that nothing is left to fetch. With 150 small documents and a batch size
  // of 101, 49 go into a new cursor; with exactly 101, none is opened. Under single_batch the
  // leftovers are dropped with `docs`.
  if (!docs.empty() && !single_batch) id = store.add_cursor(ns, std::move(docs));
  return batch_reply(ns, "firstBatch", batch, id);
}

}  // namespace testkit::mongo
