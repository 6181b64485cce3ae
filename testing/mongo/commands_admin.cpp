// Handshake, authentication and the commands on databases, collections and
// indexes.

#include <fmt/format.h>

#include <chrono>

#include "testing/mongo/commands.h"
#include "testing/mongo/errors.h"

namespace testkit::mongo {

namespace {

// The wire version and kVersion describe the same server release, and cmd_build_info spells the
// version out once more as numbers in versionArray. Change all of them together, since drivers
// choose features by the wire version.
constexpr int32_t kMaxWireVersion = 17;  // MongoDB 6.0
constexpr const char* kVersion = "6.0.0";

Value binary_payload(const std::string& s) { return Value::binary(0, s); }

// Both types keep their content in `s`, and it is handed on unchanged: a string payload gets no
// base64 decoding.
std::string payload_arg(const Document& cmd) {
  const Value* p = cmd.get("payload");
  if (!p) fail(code::MissingField, "BSON field 'payload' is missing but a required field");
  if (p->type == BsonType::Binary || p->type == BsonType::String) return p->s;
  fail(code::TypeMismatch, "BSON field 'payload' is the wrong type, expected binData or string");
}

// saslStart on `db`; a refused first message is counted and thrown as code 18.
Document sasl_start(ServerCore& core, Session& s, const std::string& db, const Document& cmd) {
  // Both the saslStart command and the speculative step inside cmd_hello come through here.
  // Requests malformed in mechanism or payload are refused before the conversation starts, so they
  // don't count as authentication attempts.
  const Value* mech = cmd.get("mechanism");
  if (!mech || !mech->is_string()) fail(code::MissingField, "BSON field 'saslStart.mechanism' is missing but a required field");
  if (mech->s != "SCRAM-SHA-1" && mech->s != "SCRAM-SHA-256")
    fail(code::MechanismUnavailable,
         fmt::format("Received authentication for mechanism {} which is unknown or not enabled", mech->s));
  std::string payload = payload_arg(cmd);
  auto conv = std::make_unique<ScramConversation>(core.users(), db, mech->s);
  std::string out;
  // Anything but Continue ends the attempt. The conversation is still owned by `conv` alone, so
  // the throw frees it and the session keeps no trace of it and uses up no id.
  if (conv->start(payload, out) != ScramConversation::Step::Continue) {
    core.count_authentication(mech->s, false);
    fail(code::AuthenticationFailed, "Authentication failed.");
  }
  // Without the option the client expects one more empty round trip after its proof has been
  // accepted; cmd_sasl_continue reads this flag to decide whether to wait for it.
  bool skip = false;
  if (const Document* opts = doc_of(cmd, "options", "saslStart"))
    if (const Value* v = opts->get("skipEmptyExchange")) skip = v->truthy();
  // The session takes the conversation over only once the first step has succeeded. Ids count up
  // within the session, so several conversations can be open side by side, each found by the id
  // returned here.
  int32_t id = s.next_conversation++;
  s.conversations[id] = Session::Conversation{std::move(conv), skip};
  Document r;
  r.set("conversationId", Value::int32(id));
  r.set("done", Value::boolean(false));
  r.set("payload", binary_payload(out));
  return r;
}

Document index_spec_entry(const Index& ix) { return ix.spec; }

// A number of either sign passes, so 1, -1 and 0.5 are fine while 0 is refused because it gives no
// direction. Strings must match one of the index type names exactly.
bool valid_key_value(const Value& v) {
  if (v.is_number()) return v.as_number() != 0;
  if (v.is_string())
    return v.s == "text" || v.s == "2d" || v.s == "2dsphere" || v.s == "hashed" || v.s == "geoHaystack";
  return false;
}

}  // namespace

// Fields are not checked here, so whatever extra fields a driver puts in its handshake are
// ignored. Optional parts of the reply appear only if the client asked for them or the server has
// something to report.
Reply cmd_hello(CommandContext& c) {
  if (const Value* lb = c.cmd.get("loadBalanced"); lb && lb->truthy())
    fail(code::BadValue, "The server is being accessed through a load balancer, but this server does not have load "
                         "balancing enabled");
  ServerCore& core = c.core;
  bool primary = !core.secondary();
  Document r;
  // The reply field follows the name that was sent: "hello" gets isWritablePrimary, while both
  // spellings of the older command get ismaster.
  r.set(c.name == "hello" ? "isWritablePrimary" : "ismaster", Value::boolean(primary));
  if (const Value* ok = c.cmd.get("helloOk"); ok && ok->truthy()) r.set("helloOk", Value::boolean(true));
  std::string set_name = core.replica_set();
  // With no set name the server describes itself as standalone and leaves out every replica set
  // field.
  if (!set_name.empty()) {
    std::string me = core.me();
    r.set("setName", Value::string(set_name));
    r.set("setVersion", Value::int32(1));
    // With a topology, hosts and primary come from it, and `primary` is omitted while it names
    // none. Without one, the server presents itself as the sole host of its set.
    if (const ReplicaSetTopology* t = core.topology()) {
      std::vector<Value> hosts;
      for (auto& h : t->hosts()) hosts.push_back(Value::string(std::move(h)));
      r.set("hosts", Value::array(std::move(hosts)));
      if (std::string p = t->primary_host(); !p.empty()) r.set("primary", Value::string(p));
      r.set("me", Value::string(me));
      r.set("secondary", Value::boolean(!primary));
      if (primary) {
        // Drivers take the primary with the greatest election id as the current one.
        std::string id("\x7f\xff\xff\xff", 4);
        auto e = static_cast<uint64_t>(t->election());
        // The election number is written with its highest byte first after the four fixed bytes,
        // so comparing ids byte by byte gives the same order as comparing the numbers. Election
        // 258 ends in 00 .. 00 01 02, and together that makes the 12 bytes an ObjectId needs.
        for (int k = 7; k >= 0; --k) id += static_cast<char>((e >> (8 * k)) & 0xff);
        r.set("electionId", Value::object_id(id));
      }
    } else {
      r.set("hosts", Value::array({Value::string(me)}));
      r.set("me", Value::string(me));
      r.set("secondary", Value::boolean(!primary));
      if (primary) {
        r.set("primary", Value::string(me));
        // The explicit length is needed because the literal contains zero bytes; without it the
        // string would end after four. The result equals the id that election 1 yields in the
        // branch above.
        r.set("electionId", Value::object_id(std::string("\x7f\xff\xff\xff\0\0\0\0\0\0\0\x01", 12)));
      }
    }
  }
  r.set("maxBsonObjectSize", Value::int32(wire::kMaxBsonObjectSize));
  r.set("maxMessageSizeBytes", Value::int32(wire::kMaxMessageSize));
  r.set("maxWriteBatchSize", Value::int32(wire::kMaxWriteBatchSize));
  auto now = std::chrono::system_clock::now();
  r.set("localTime",
        Value::date(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  // Drivers take the presence of this field as a sign that sessions are supported and then send
  // lsid, which check_fields lets through as a generic field.
  r.set("logicalSessionTimeoutMinutes", Value::int32(30));
  r.set("connectionId", number_value(c.session.connection_id));
  r.set("minWireVersion", Value::int32(0));
  r.set("maxWireVersion", Value::int32(kMaxWireVersion));
  r.set("readOnly", Value::boolean(false));
  if (const Value* asked = c.cmd.get("compression"); asked && asked->is_array()) {
    // The client's order, limited to what this server has enabled.
    std::vector<Value> agreed;
    // The outer loop runs over the client's list, so its preference decides the order. A client
    // offering [zstd, snappy, zlib] to a server with [zlib, snappy] gets [snappy, zlib]. With
    // nothing in common the field is left out of the reply.
    for (const auto& a : asked->arr) {
      if (!a.is_string()) continue;
      for (const auto& mine : core.compressors())
        if (mine == a.s) agreed.push_back(a);
    }
    if (!agreed.empty()) r.set("compression", Value::array(std::move(agreed)));
  }
  if (const Value* who = c.cmd.get("saslSupportedMechs"); who && who->is_string()) {
    // The value has the form "db.user". It is split at the first dot, since a user name may
    // contain dots but a database name may not: "admin.a.b" means user "a.b" on "admin". Without a
    // dot, or when no mechanisms are found, the field is left out.
    size_t dot = who->s.find('.');
    if (dot != std::string::npos) {
      if (auto mechs = core.users().mechanisms(who->s.substr(0, dot), who->s.substr(dot + 1))) {
        std::vector<Value> list;
        for (const auto& m : *mechs) list.push_back(Value::string(m));
        r.set("saslSupportedMechs", Value::array(std::move(list)));
      }
    }
  }
  if (const Value* spec = c.cmd.get("speculativeAuthenticate"); spec && spec->is_doc()) {
    // The first SCRAM step rides on the handshake; a refusal only leaves the field out.
    const Value* db = spec->doc.get("db");
    // The database is taken from the nested document and not from the one hello runs on. A
    // speculative request of another kind, without saslStart, is passed over and the client
    // authenticates in the ordinary way later.
    if (db && db->is_string() && spec->doc.get("saslStart")) {
      // On success the conversation is already stored in the session, and the client goes on with
      // saslContinue using the returned id. A failed first message still counts as a failed
      // authentication, because sasl_start counts it before throwing.
      try {
        r.set("speculativeAuthenticate", Value::document(sasl_start(core, c.session, db->s, spec->doc)));
      } catch (const CmdError&) {
      }
    }
  }
  return r;
}

Reply cmd_ping(CommandContext& c) {
  check_fields(c, {});
  return Document{};
}

// The command is not looked at, so any field in it is accepted.
Reply cmd_build_info(CommandContext&) {
  Document r;
  r.set("version", Value::string(kVersion));
  r.set("gitVersion", Value::string("testkit-mongo"));
  r.set("versionArray", Value::array({Value::int32(6), Value::int32(0), Value::int32(0), Value::int32(0)}));
  r.set("bits", Value::int32(64));
  r.set("debug", Value::boolean(false));
  r.set("maxBsonObjectSize", Value::int32(wire::kMaxBsonObjectSize));
  r.set("storageEngines", Value::array({Value::string("inMemory")}));
  r.set("javascriptEngine", Value::string("none"));
  return r;
}

// Sessions have no effect on this server, so there is nothing to release; the command succeeds so
// that a driver can shut down normally.
Reply cmd_end_sessions(CommandContext&) { return Document{}; }

Reply cmd_sasl_start(CommandContext& c) {
  // autoAuthorize is accepted but has no influence on the conversation.
  check_fields(c, {"mechanism", "payload", "autoAuthorize", "options"});
  return sasl_start(c.core, c.session, c.db, c.cmd);
}

Reply cmd_sasl_continue(CommandContext& c) {
  check_fields(c, {"conversationId", "payload"});
  const Value* idv = c.cmd.get("conversationId");
  if (!idv || !idv->is_integral_number()) fail(code::MissingField, "BSON field 'saslContinue.conversationId' is missing");
  auto id = static_cast<int32_t>(idv->as_number());
  auto it = c.session.conversations.find(id);
  if (it == c.session.conversations.end()) fail(17, "No SASL session state found");
  std::string payload = payload_arg(c.cmd);
  // This refers into the map entry at `it`, so neither may be used once that entry is erased. The
  // branches below therefore count, copy the grant or read the flag first and erase last.
  ScramConversation& conv = *it->second.scram;
  Document r;
  r.set("conversationId", Value::int32(id));
  // Reached when an earlier call accepted the proof but answered done: false. The grant was added
  // then, so only the conversation is left to close. A payload must still be present, though its
  // content is not used.
  if (conv.proven()) {
    // The empty exchange a client sends when it did not ask to skip it.
    c.session.conversations.erase(it);
    r.set("done", Value::boolean(true));
    r.set("payload", binary_payload(""));
    return r;
  }
  std::string out;
  // The conversation has to be finished on the database it was started on; a different one fails
  // without the proof being looked at. Any failure removes the conversation, so each allows one
  // attempt at the proof and the client must begin again with saslStart.
  if (conv.db() != c.db || conv.finish(payload, out) != ScramConversation::Step::Done) {
    c.core.count_authentication(conv.mechanism(), false);
    c.session.conversations.erase(it);
    fail(code::AuthenticationFailed, "Authentication failed.");
  }
  c.core.count_authentication(conv.mechanism(), true);
  auto& grants = c.session.grants;
  // Authenticating again as the same user on the same database replaces the old grant, which
  // refreshes the roles and avoids duplicates. Grants for other users or databases stay in force
  // beside it.
  std::erase_if(grants, [&](const Grant& g) { return g.user == conv.user() && g.db == conv.db(); });
  grants.push_back(Grant{conv.user(), conv.db(), conv.roles()});
  // The grant holds from this point either way. With skipEmptyExchange the client is told it is
  // done and the entry goes; otherwise it is told done: false and the entry waits for the empty
  // exchange.
  bool done = it->second.skip_empty_exchange;
  r.set("done", Value::boolean(done));
  r.set("payload", binary_payload(out));
  if (done) c.session.conversations.erase(it);
  return r;
}

Reply cmd_list_databases(CommandContext& c) {
  check_fields(c, {"nameOnly", "filter", "authorizedDatabases"});
  if (c.db != "admin") fail(code::Unauthorized, "listDatabases may only be run against the admin database.");
  bool name_only = bool_arg(c, "nameOnly", false);
  const Value* asked = c.cmd.get("authorizedDatabases");
  // No users at all means there is no access control, so every database is visible. Otherwise one
  // grant with the right to list them all is enough.
  bool all = c.core.users().empty();
  for (const auto& g : c.session.grants)
    if (g.may_list_all_databases()) all = true;
  // An explicit authorizedDatabases: false demands the full list, which this client may not see,
  // so it is refused. When the field is absent or true, the list is cut down to the databases its
  // grants can read.
  if (!all && asked && !asked->truthy())
    fail(code::Unauthorized, "not authorized on admin to execute command { listDatabases: 1 }");
  Matcher filter;
  if (const Document* f = doc_arg(c, "filter")) filter = Matcher(*f);
  std::vector<Value> list;
  int64_t total = 0;
  {
    // The lock covers only the walk over the store. Arguments are parsed before it, so a bad
    // filter is refused without holding up other connections.
    std::lock_guard lk(c.core.store().mu);
    for (const auto& [name, colls] : c.core.store().databases()) {
      if (!all) {
        bool granted = false;
        for (const auto& g : c.session.grants)
          if (g.may_read(name)) granted = true;
        if (!granted) continue;
      }
      int64_t size = 0;
      for (const auto& [cn, coll] : colls) size += coll->data_size();
      Document d;
      d.set("name", Value::string(name));
      if (!name_only) {
        d.set("sizeOnDisk", Value::int64(size));
        d.set("empty", Value::boolean(false));
      }
      // The filter sees the entry as it will be sent, so under nameOnly it can match on name
      // alone. The size is added after this test, which makes totalSize the sum over the listed
      // databases.
      if (!filter.matches(d)) continue;
      total += size;
      list.push_back(Value::document(std::move(d)));
    }
  }
  Document r;
  r.set("databases", Value::array(std::move(list)));
  if (!name_only) {
    r.set("totalSize", Value::int64(total));
    // Whole megabytes, rounded down: 3000000 bytes give 2.
    r.set("totalSizeMb", Value::int64(total / (1024 * 1024)));
  }
  return r;
}

Reply cmd_list_collections(CommandContext& c) {
  check_fields(c, {"filter", "nameOnly", "authorizedCollections", "cursor", "includePendingDrops"});
  bool name_only = bool_arg(c, "nameOnly", false);
  Matcher filter;
  if (const Document* f = doc_arg(c, "filter")) filter = Matcher(*f);
  // With -1 there is no count limit, and everything goes into the first batch as far as the reply
  // size allows. A batchSize that is missing or not integral leaves it so.
  int64_t batch = -1;
  if (const Document* cur = doc_arg(c, "cursor"))
    if (const Value* b = cur->get("batchSize"); b && b->is_integral_number()) batch = static_cast<int64_t>(b->as_number());
  // Held until the return, because cursor_reply may add a cursor to the store.
  std::lock_guard lk(c.core.store().mu);
  std::deque<Bytes> out;
  const auto& dbs = c.core.store().databases();
  // A database that does not exist gives an empty list and no error.
  if (auto d = dbs.find(c.db); d != dbs.end()) {
    for (const auto& [name, coll] : d->second) {
      Document e;
      e.set("name", Value::string(name));
      e.set("type", Value::string("collection"));
      if (!name_only) {
        e.set("options", Value::document(coll->options));
        Document info;
        info.set("readOnly", Value::boolean(false));
        info.set("uuid", Value::binary(4, coll->uuid));
        e.set("info", Value::document(std::move(info)));
        // This relies on the _id index being at position 0 of every collection, which
        // cmd_drop_indexes preserves by refusing to drop it.
        e.set("idIndex", Value::document(coll->indexes().front().spec));
      }
      // As in cmd_list_databases, the filter is applied to the finished entry, so under nameOnly
      // it can only look at name and type.
      if (filter.matches(e)) out.push_back(encode_bson(e));
    }
  }
  return cursor_reply(c.core.store(), c.db + ".$cmd.listCollections", std::move(out), batch, false);
}

Reply cmd_create(CommandContext& c) {
  // Fields in the first list are allowed, but only capped, size and max are read. Those in the
  // second would change how the collection behaves, so they are refused instead of being silently
  // ignored.
  check_fields(c, {"capped", "size", "max", "autoIndexId", "idIndex", "storageEngine", "indexOptionDefaults", "flags"},
               {"validator", "validationLevel", "validationAction", "viewOn", "pipeline", "collation", "timeseries",
                "clusteredIndex", "expireAfterSeconds", "changeStreamPreAndPostImages", "encryptedFields"});
  std::string name = collection_arg(c);
  bool capped = bool_arg(c, "capped", false);
  Document options;
  std::optional<CappedBounds> bounds;
  // size and max matter only for a capped collection; otherwise they are neither checked nor
  // recorded.
  if (capped) {
    const Value* size = c.cmd.get("size");
    if (!size) fail(code::InvalidOptions, "the 'size' field is required when 'capped' is true");
    if (!size->is_number()) fail(code::TypeMismatch, "BSON field 'create.size' is the wrong type");
    if (size->as_number() < 0) fail(code::BadValue, "size has to be >= 0");
    CappedBounds b;
    // The bound that is enforced uses the rounded size, while `options` keeps the value as the
    // client sent it, so listCollections returns what was asked for.
    b.size = round_capped_size(static_cast<int64_t>(size->as_number()));
    options.set("capped", Value::boolean(true));
    options.set("size", *size);
    if (const Value* max = c.cmd.get("max")) {
      if (!max->is_number()) fail(code::TypeMismatch, "BSON field 'create.max' is the wrong type");
      // Zero or less leaves the bound at its default, though the value sent is still recorded in
      // the options.
      if (max->as_number() > 0) b.max = static_cast<int64_t>(max->as_number());
      options.set("max", *max);
    }
    bounds = b;
  }
  std::lock_guard lk(c.core.store().mu);
  c.core.store().create(c.db, name, std::move(options), bounds);
  return Document{};
}

Reply cmd_drop(CommandContext& c) {
  check_fields(c, {});
  std::string name = collection_arg(c);
  std::lock_guard lk(c.core.store().mu);
  Collection* coll = c.core.store().find(c.db, name);
  if (!coll) fail(code::NamespaceNotFound, "ns not found");
  // The index count and namespace are read before the drop, since `coll` must not be used after
  // it.
  Document r;
  r.set("nIndexesWas", number_value(static_cast<int64_t>(coll->indexes().size())));
  r.set("ns", Value::string(coll->ns()));
  c.core.store().drop(c.db, name);
  return r;
}

Reply cmd_drop_database(CommandContext& c) {
  check_fields(c, {});
  std::lock_guard lk(c.core.store().mu);
  Document r;
  // Dropping a database that does not exist still succeeds; only the "dropped" field is missing
  // from the reply.
  if (c.core.store().drop_database(c.db)) r.set("dropped", Value::string(c.db));
  return r;
}

Reply cmd_rename_collection(CommandContext& c) {
  check_fields(c, {"to", "dropTarget", "stayTemp"});
  if (c.db != "admin") fail(code::Unauthorized, "renameCollection may only be run against the admin database.");
  const Value& from = c.cmd.fields.front().value;
  const Value* to = c.cmd.get("to");
  if (!from.is_string() || !to || !to->is_string())
    fail(code::TypeMismatch, "renameCollection and to must be namespace strings");
  // Splits at the first dot, so "shop.a.b" is collection "a.b" in "shop". A namespace without a
  // dot, or with nothing before or after it, is refused: "shop", ".a" and "shop." all fail.
  auto split = [](const std::string& ns) {
    size_t dot = ns.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size())
      fail(code::InvalidNamespace, fmt::format("Invalid namespace specified '{}'", ns));
    return std::pair{ns.substr(0, dot), ns.substr(dot + 1)};
  };
  auto [db, coll] = split(from.s);
  auto [to_db, to_coll] = split(to->s);
  // As in cmd_list_databases, an empty user list means there is no access control, and the check
  // is left out.
  if (!c.core.users().empty()) {
    bool ok = false;
    for (const auto& g : c.session.grants) ok = ok || (g.may_write(db) && g.may_write(to_db));
    if (!ok) fail(code::Unauthorized, fmt::format("not authorized on admin to execute command {{ renameCollection: \"{}\" }}", from.s));
  }
  std::lock_guard lk(c.core.store().mu);
  c.core.store().rename(db, coll, to_db, to_coll, bool_arg(c, "dropTarget", false));
  return Document{};
}

Reply cmd_create_indexes(CommandContext& c) {
  check_fields(c, {"indexes", "commitQuorum", "ignoreUnknownIndexOptions"});
  std::string name = collection_arg(c);
  const Value* list = c.cmd.get("indexes");
  if (!list) fail(code::MissingField, "BSON field 'createIndexes.indexes' is missing but a required field");
  if (!list->is_array()) fail(code::TypeMismatch, "BSON field 'createIndexes.indexes' is the wrong type");
  if (list->arr.empty()) fail(code::BadValue, "Must specify at least one index to create");
  // Checked before get_or_create, so that a bad name does not leave a new collection behind.
  validate_collection_name(c.db, name);
  std::lock_guard lk(c.core.store().mu);
  Store& st = c.core.store();
  // This must be asked before get_or_create, after which the collection exists in any case.
  bool created = st.find(c.db, name) == nullptr;
  Collection& coll = st.get_or_create(c.db, name);
  // Taken after the collection exists, so the _id index of a newly created one is already counted
  // in numIndexesBefore.
  auto before = static_cast<int64_t>(coll.indexes().size());
  for (const auto& sv : list->arr) {
    if (!sv.is_doc()) fail(code::TypeMismatch, "The createIndexes.indexes field must be an array of documents");
    const Document& spec = sv.doc;
    // A key of the wrong type fails inside doc_of with TypeMismatch, so nullptr here can only mean
    // that it is absent.
    const Document* key = doc_of(spec, "key", "createIndexes.indexes");
    if (!key) fail(code::FailedToParse, "The 'key' field is required in an index description");
    if (key->empty()) fail(code::CannotCreateIndex, "Index keys cannot be empty.");
    for (const auto& k : key->fields) {
      if (k.name.empty()) fail(code::CannotCreateIndex, "Index key field names cannot be empty");
      if (!valid_key_value(k.value))
        fail(code::CannotCreateIndex,
             fmt::format("Values in the index key pattern can only be positive or negative numbers, or a known "
                         "index type name; got {}",
                         to_text(k.value)));
    }
    const Value* nm = spec.get("name");
    if (!nm || !nm->is_string() || nm->s.empty())
      fail(code::FailedToParse, "The 'name' field is required in an index description");
    // Each index is described twice: `spec` is the document listIndexes sends back, while the
    // other members hold the same settings in parsed form. An option that takes effect has to be
    // set in both.
    Index ix;
    ix.name = nm->s;
    ix.key = *key;
    // The paths are in the order of the key fields, one for each, split once here.
    for (const auto& k : key->fields) ix.paths.push_back(split_path(k.name));
    // The version is recorded as 2 whatever the client sent; its own "v", along with "ns" and
    // "background", is skipped in the loop below.
    ix.spec.set("v", Value::int32(2));
    ix.spec.set("key", Value::document(*key));
    ix.spec.set("name", Value::string(ix.name));
    for (const auto& f : spec.fields) {
      if (f.name == "key" || f.name == "name" || f.name == "v" || f.name == "ns" || f.name == "background") continue;
      if (f.name == "unique") {
        // A false value is not recorded, so unique: false is listed just like an index that never
        // mentioned it. The same goes for sparse.
        ix.unique = f.value.truthy();
        if (ix.unique) ix.spec.set("unique", Value::boolean(true));
      } else if (f.name == "sparse") {
        ix.sparse = f.value.truthy();
        if (ix.sparse) ix.spec.set("sparse", Value::boolean(true));
      } else if (f.name == "partialFilterExpression") {
        if (!f.value.is_doc()) fail(code::TypeMismatch, "partialFilterExpression must be a document");
        ix.partial = std::make_unique<Matcher>(f.value.doc);
        ix.spec.set(f.name, f.value);
      } else if (f.name == "expireAfterSeconds" || f.name == "hidden" || f.name == "weights" ||
                 f.name == "default_language" || f.name == "language_override" || f.name == "textIndexVersion" ||
                 f.name == "2dsphereIndexVersion" || f.name == "bits" || f.name == "min" || f.name == "max" ||
                 f.name == "storageEngine") {
        // Recorded as given; this server does not act on them.
        ix.spec.set(f.name, f.value);
      } else if (f.name == "collation" || f.name == "wildcardProjection") {
        fail(code::NotImplemented, fmt::format("index option '{}' is not supported by the test server", f.name));
      } else {
        // Unknown options are refused so that a misspelt one, such as "uniqe", does not quietly
        // produce a different index.
        fail(197, fmt::format("The field '{}' is not valid in an index description: {}", f.name,
                              to_text(spec)));
      }
    }
    bool exists = false;
    // Say {a: 1} exists as "a_1". Asking for the same again is a no-op; "a_1" with key {a: -1} is
    // a spec conflict; "b" with {a: 1} is an options conflict. "b" with {a: 1} and sparse: true is
    // allowed, as is one where either index is partial. Indexes added by earlier entries of this
    // command take part in the comparison too.
    for (const auto& have : coll.indexes()) {
      bool same_key = identical(have.key, ix.key);
      if (have.name == ix.name) {
        if (!same_key || have.unique != ix.unique || have.sparse != ix.sparse)
          fail(code::IndexKeySpecsConflict,
               fmt::format("An existing index has the same name as the requested index. Requested index: {}, "
                           "existing index: {}",
                           to_text(ix.spec), to_text(have.spec)));
        exists = true;
      } else if (same_key && have.unique == ix.unique && have.sparse == ix.sparse && !have.partial && !ix.partial) {
        fail(code::IndexOptionsConflict, fmt::format("Index already exists with a different name: {}", have.name));
      }
    }
    if (!exists) coll.add_index(std::move(ix));
  }
  Document r;
  r.set("numIndexesBefore", number_value(before));
  r.set("numIndexesAfter", number_value(static_cast<int64_t>(coll.indexes().size())));
  // Equal counts mean that every requested index was there already.
  if (static_cast<int64_t>(coll.indexes().size()) == before) r.set("note", Value::string("all indexes already exist"));
  r.set("createdCollectionAutomatically", Value::boolean(created));
  return r;
}

Reply cmd_list_indexes(CommandContext& c) {
  check_fields(c, {"cursor", "includeBuildUUIDs", "includeIndexBuildInfo"});
  std::string name = collection_arg(c);
  int64_t batch = -1;
  if (const Document* cur = doc_arg(c, "cursor"))
    if (const Value* b = cur->get("batchSize"); b && b->is_integral_number()) batch = static_cast<int64_t>(b->as_number());
  // As in cmd_list_collections, held to the end for the cursor that cursor_reply may store.
  std::lock_guard lk(c.core.store().mu);
  Collection* coll = c.core.store().find(c.db, name);
  // Unlike listCollections on a missing database, a missing collection is an error here and not an
  // empty list.
  if (!coll) fail(code::NamespaceNotFound, fmt::format("ns does not exist: {}.{}", c.db, name));
  std::deque<Bytes> out;
  for (const auto& ix : coll->indexes()) out.push_back(encode_bson(index_spec_entry(ix)));
  return cursor_reply(c.core.store(), coll->ns(), std::move(out), batch, false);
}

Reply cmd_drop_indexes(CommandContext& c) {
  check_fields(c, {"index"});
  std::string name = collection_arg(c);
  const Value* which = c.cmd.get("index");
  if (!which) fail(code::MissingField, "BSON field 'dropIndexes.index' is missing but a required field");
  std::lock_guard lk(c.core.store().mu);
  Collection* coll = c.core.store().find(c.db, name);
  if (!coll) fail(code::NamespaceNotFound, "ns not found");
  auto was = static_cast<int64_t>(coll->indexes().size());
  // A reference to the live list: each drop moves later indexes down by one, so a position is good
  // only until the next drop.
  auto& ixs = coll->indexes();
  auto position_of_name = [&](const std::string& n) -> size_t {
    // Refused before the search, so every branch that drops by name protects the _id index.
    if (n == "_id_") fail(code::InvalidOptions, "cannot drop _id index");
    for (size_t k = 0; k < ixs.size(); ++k)
      if (ixs[k].name == n) return k;
    fail(code::IndexNotFound, fmt::format("index not found with name [{}]", n));
  };
  Document r;
  // Dropping from the back keeps the remaining positions steady and stops with the _id index at
  // position 0.
  if (which->is_string() && which->s == "*") {
    while (ixs.size() > 1) coll->drop_index(ixs.size() - 1);
    r.set("msg", Value::string("non-_id indexes dropped for collection"));
  } else if (which->is_string()) {
    coll->drop_index(position_of_name(which->s));
  } else if (which->is_array()) {
    // The first pass checks all names, so an unknown one or "_id_" is refused before anything is
    // dropped. The second looks each name up again because positions shift: with a_1 at 1 and b_1
    // at 2, dropping a_1 moves b_1 to 1.
    std::vector<std::string> names;
    for (const auto& n : which->arr) {
      if (!n.is_string()) fail(code::TypeMismatch, "dropIndexes names must be strings");
      position_of_name(n.s);
      names.push_back(n.s);
    }
    for (const auto& n : names) coll->drop_index(position_of_name(n));
  } else if (which->is_doc()) {
    // Counted from one so that 0 can mean not found: 1 is the _id index, and a match at position 2
    // gives 3, from which one is taken off again for the drop. If several indexes share the key,
    // the last one is dropped.
    size_t pos = 0;
    for (size_t k = 0; k < ixs.size(); ++k)
      if (identical(ixs[k].key, which->doc)) pos = k + 1;
    if (pos == 0) fail(code::IndexNotFound, fmt::format("can't find index with key: {}", to_text(which->doc)));
    if (pos == 1) fail(code::InvalidOptions, "cannot drop _id index");
    coll->drop_index(pos - 1);
  } else {
    fail(code::TypeMismatch, "BSON field 'dropIndexes.index' is the wrong type");
  }
  r.set("nIndexesWas", number_value(was));
  return r;
}

Reply cmd_coll_stats(CommandContext& c) {
  check_fields(c, {"scale", "verbose"});
  std::string name = collection_arg(c);
  // The minimum of 1 also keeps the divisions below from dividing by zero.
  int64_t scale = int_arg(c, "scale", 1, 1);
  std::lock_guard lk(c.core.store().mu);
  Collection* coll = c.core.store().find(c.db, name);
  if (!coll) fail(code::NamespaceNotFound, fmt::format("Collection [{}.{}] not found.", c.db, name));
  // Index sizes are nominal: this server keeps no index pages.
  constexpr int64_t kIndexSize = 4096;
  int64_t size = coll->data_size();
  auto count = static_cast<int64_t>(coll->count());
  auto nindexes = static_cast<int64_t>(coll->indexes().size());
  Document r;
  r.set("ns", Value::string(coll->ns()));
  // Scaled sizes are rounded down: 1500 bytes at scale 1024 are reported as 1.
  r.set("size", number_value(size / scale));
  r.set("count", number_value(count));
  // The average is in bytes whatever the scale, and it is left out for an empty collection, where
  // it would divide by zero.
  if (count > 0) r.set("avgObjSize", number_value(size / count));
  r.set("storageSize", number_value(size / scale));
  r.set("capped", Value::boolean(coll->capped.has_value()));
  if (coll->capped) {
    // max is a number of documents, so only maxSize is scaled.
    r.set("max", number_value(coll->capped->max));
    r.set("maxSize", number_value(coll->capped->size / scale));
  }
  r.set("nindexes", number_value(nindexes));
  r.set("totalIndexSize", number_value(nindexes * kIndexSize / scale));
  // Added up before dividing, so it can exceed the sum of the two rounded figures: 1950 bytes with
  // one index at scale 1000 give 1 and 4, but a total of 6.
  r.set("totalSize", number_value((size + nindexes * kIndexSize) / scale));
  Document sizes;
  // Each index gets the same nominal size, which becomes 0 once the scale is above 4096.
  for (const auto& ix : coll->indexes()) sizes.set(ix.name, number_value(kIndexSize / scale));
  r.set("indexSizes", Value::document(std::move(sizes)));
  r.set("scaleFactor", number_value(scale));
  return r;
}

}  // namespace testkit::mongo
