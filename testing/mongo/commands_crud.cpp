// Document commands: insert, update, delete, findAndModify, find with
// getMore and killCursors, count and distinct.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <set>

#include "testing/mongo/commands.h"
#include "testing/mongo/errors.h"
#include "testing/mongo/projection.h"
#include "testing/mongo/update.h"

namespace testkit::mongo {

namespace {

const std::vector<Value>& array_field(const CommandContext& c, std::string_view field) {
  const Value* v = c.cmd.get(field);
  if (!v) fail(code::MissingField, fmt::format("BSON field '{}.{}' is missing but a required field", c.name, field));
  if (!v->is_array())
    fail(code::TypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type 'array'", c.name,
                                         field, type_alias(v->type)));
  return v->arr;
}

// Turns a failure of one statement into an entry of writeErrors, so the command as a whole still
// succeeds. The index is the statement's place in the request, which lets the client match errors
// to statements.
Value write_error(size_t index, const CmdError& e) {
  Document d;
  d.set("index", number_value(static_cast<int64_t>(index)));
  d.set("code", Value::int32(e.code()));
  for (const auto& f : e.extra().fields) d.set(f.name, f.value);
  d.set("errmsg", Value::string(e.what()));
  return Value::document(std::move(d));
}

void check_id(const Value& id) {
  if (id.is_array()) fail(code::InvalidIdField, "The '_id' value cannot be of type array");
  if (id.type == BsonType::Regex) fail(code::InvalidIdField, "The '_id' value cannot be of type regex");
  if (id.type == BsonType::Undefined) fail(code::InvalidIdField, "The '_id' value cannot be of type undefined");
}

// _id first, generated when missing, as mongod stores documents.
Document prepare_insert(Document doc) {
  bool found = false;
  for (size_t k = 0; k < doc.fields.size(); ++k) {
    if (doc.fields[k].name != "_id") continue;
    check_id(doc.fields[k].value);
    // An _id further back is taken out and put first, the other fields keeping their order: {a: 1,
    // _id: 7, b: 2} becomes {_id: 7, a: 1, b: 2}. It has to be moved out before the erase, which
    // destroys the slot.
    if (k != 0) {
      Field id = std::move(doc.fields[k]);
      doc.fields.erase(doc.fields.begin() + static_cast<std::ptrdiff_t>(k));
      doc.fields.insert(doc.fields.begin(), std::move(id));
    }
    found = true;
    break;
  }
  // An inserted document thus has an _id in all cases, and record_insert counts on it when it
  // reads the field without a check.
  if (!found) doc.push_front("_id", Value::new_object_id());
  return doc;
}

// The two lists give two different errors: a name in the unsupported list is NotImplemented, while
// one in neither list is UnknownField. Either way the statement is refused rather than run with an
// option ignored.
void statement_fields(const Document& stmt, std::string_view what, std::initializer_list<std::string_view> allowed,
                      std::initializer_list<std::string_view> unsupported) {
  for (const auto& f : stmt.fields) {
    if (std::find(allowed.begin(), allowed.end(), f.name) != allowed.end()) continue;
    if (std::find(unsupported.begin(), unsupported.end(), f.name) != unsupported.end())
      fail(code::NotImplemented, fmt::format("BSON field '{}.{}' is not supported by the test server", what, f.name));
    fail(code::UnknownField, fmt::format("BSON field '{}.{}' is an unknown field.", what, f.name));
  }
}

// Matching documents in natural order, or sorted (stable) when a sort is given.
std::vector<uint64_t> matching(const Collection& coll, const Matcher& m, const SortSpec& sort, size_t limit) {
  // A limit of 0 means no limit. Without a sort it goes straight to match; with one, all matches
  // are needed before the first few are known, and the limit is applied at the end.
  if (sort.empty()) return coll.match(m, limit);
  std::vector<uint64_t> rids = coll.match(m);
  std::vector<std::vector<Value>> keys;
  keys.reserve(rids.size());
  // Each key is taken once per document, as the comparison would otherwise fetch documents again
  // and again. The sort then works on indexes into keys and rids, which stay parallel.
  for (uint64_t rid : rids) keys.push_back(sort.key_of(coll.document(rid)));
  std::vector<size_t> order(rids.size());
  std::iota(order.begin(), order.end(), 0);
  // Ties keep insertion order, except under an all-descending sort: there they
  // come newest first, as a real server's backward scan of an index on those
  // keys gives them (GridFS finds the newest revision of a name this way).
  bool newest_first = sort.all_descending();
  // With rids 3, 5, 8 and keys 2, 1, 2, an ascending sort gives 5, 3, 8. A descending one gives 8,
  // 3, 5: the tie between 3 and 8 goes to the higher rid, the later insert.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = sort.compare(keys[a], keys[b]);
    if (c == 0 && newest_first) return rids[a] > rids[b];
    return c < 0;
  });
  std::vector<uint64_t> out;
  for (size_t k = 0; k < order.size() && (!limit || out.size() < limit); ++k) out.push_back(rids[order[k]]);
  return out;
}

// The change event of an insert, and the wake-up of the cursors that tail a
// capped collection.
void record_insert(Store& st, const Collection& coll, uint64_t rid) {
  // Comes before the test of the change log, because tailing cursors wait on the same condition
  // whether or not changes are logged.
  if (coll.capped) st.changed.notify_all();
  if (!st.change_log_enabled()) return;  // saves the decode
  const StoredDoc* sd = coll.get(rid);
  if (!sd) return;  // a capped collection evicted it at once
  Document d = sd->decode();
  st.record_change(coll.db, coll.name, "insert", *d.get("_id"), &sd->raw);
}

// Call it after the replace, as a replacement is logged with the bytes now stored. An operator
// update is logged as the difference between before and after instead, with no full document.
void record_write(Store& st, const Collection& coll, uint64_t rid, const Update& u, const Document& before,
                  const Document& after) {
  if (!st.change_log_enabled()) return;
  const Value& id = *after.get("_id");
  if (u.is_replacement()) {
    const StoredDoc* sd = coll.get(rid);
    st.record_change(coll.db, coll.name, "replace", id, sd ? &sd->raw : nullptr);
  } else {
    st.record_change(coll.db, coll.name, "update", id, nullptr, u.describe(before, after));
  }
}

// The caller must have read before ahead of the removal, as the event needs the _id of a document
// that is gone. A document without one logs nothing.
void record_delete(Store& st, const Collection& coll, const Document& before) {
  if (const Value* id = before.get("_id")) st.record_change(coll.db, coll.name, "delete", *id);
}

// Lets the caller bind a reference to a query that was not given, without making a copy of one
// that was.
const Document& empty_document() {
  static const Document d;
  return d;
}

}  // namespace

// A failed document does not fail the command: it lands in writeErrors and the others count in n.
// If the second of three fails, an ordered insert stops with n 1, and an unordered one goes on to
// n 2.
Reply cmd_insert(CommandContext& c) {
  check_fields(c, {"documents", "ordered", "bypassDocumentValidation"});
  std::string name = collection_arg(c);
  const auto& docs = array_field(c, "documents");
  bool ordered = bool_arg(c, "ordered", true);
  std::vector<Value> errors;
  int64_t n = 0;
  {
    std::lock_guard lk(c.core.store().mu);
    Store& st = c.core.store();
    // Created ahead of the loop, so the collection exists afterwards even when no document could
    // be inserted.
    Collection& coll = st.get_or_create(c.db, name);
    for (size_t k = 0; k < docs.size(); ++k) {
      try {
        if (!docs[k].is_doc()) fail(code::TypeMismatch, "insert documents must be documents");
        uint64_t rid = coll.insert(prepare_insert(docs[k].doc));
        record_insert(st, coll, rid);
        ++n;
      } catch (const CmdError& e) {
        errors.push_back(write_error(k, e));
        if (ordered) break;
      }
    }
  }
  Document r;
  r.set("n", number_value(n));
  if (!errors.empty()) r.set("writeErrors", Value::array(std::move(errors)));
  return r;
}

// In the reply, n counts matched documents and upserts, nModified only documents that changed. A
// multi update that matches three, one of which already has the new value, reports n 3 and
// nModified 2.
Reply cmd_update(CommandContext& c) {
  check_fields(c, {"updates", "ordered", "bypassDocumentValidation"}, {"let"});
  std::string name = collection_arg(c);
  const auto& stmts = array_field(c, "updates");
  bool ordered = bool_arg(c, "ordered", true);
  // Statements are checked for shape before any runs, as the server's command parser does.
  for (const auto& stmt : stmts) {
    if (!stmt.is_doc()) fail(code::TypeMismatch, "update statements must be documents");
    statement_fields(stmt.doc, "update.updates", {"q", "u", "upsert", "multi", "hint"},
                     {"arrayFilters", "collation", "c", "sampleId"});
    if (!doc_of(stmt.doc, "q", "update.updates"))
      fail(code::MissingField, "BSON field 'update.updates.q' is missing but a required field");
    if (!stmt.doc.get("u")) fail(code::MissingField, "BSON field 'update.updates.u' is missing but a required field");
  }
  std::vector<Value> errors, upserted;
  int64_t matched = 0, modified = 0;
  std::lock_guard lk(c.core.store().mu);
  Store& st = c.core.store();
  for (size_t k = 0; k < stmts.size(); ++k) {
    try {
      const Document& s = stmts[k].doc;
      const Document* q = doc_of(s, "q", "update.updates");
      const Value* u = s.get("u");
      const Value* up = s.get("upsert");
      const Value* mu = s.get("multi");
      bool upsert = up && up->truthy();
      bool multi = mu && mu->truthy();
      // Built inside the try, so a bad filter or update becomes a write error of this statement
      // and leaves the earlier ones in effect.
      Matcher m(*q);
      Update update(*u);
      if (multi && update.is_replacement())
        fail(code::FailedToParse, "multi update is not supported for replacement-style update");
      Collection* coll = st.find(c.db, name);
      std::vector<uint64_t> rids;
      // All ids are collected before the first write, so a document whose new content still
      // matches is not updated twice.
      if (coll) rids = coll->match(m, multi ? 0 : 1);
      // Covers a missing collection too, which only an upsert goes on to create.
      if (rids.empty()) {
        if (!upsert) continue;
        Document doc = update.upsert_document(*q);
        check_id(*doc.get("_id"));
        Value id = *doc.get("_id");
        Collection& target = st.get_or_create(c.db, name);
        uint64_t rid = target.insert(std::move(doc));
        record_insert(st, target, rid);
        ++matched;
        Document e;
        e.set("index", number_value(static_cast<int64_t>(k)));
        e.set("_id", std::move(id));
        upserted.push_back(Value::document(std::move(e)));
        continue;
      }
      for (uint64_t rid : rids) {
        const Document before = coll->document(rid);
        // The update works on a copy, so a failure halfway through leaves the stored document as
        // it was. In a multi update, documents already replaced stay replaced.
        Document next = before;
        update.apply(next, false);
        ++matched;
        // A write that changes nothing leaves the store alone and logs no event, so change streams
        // stay silent about it.
        if (identical(next, before)) continue;
        coll->replace(rid, next);
        record_write(st, *coll, rid, update, before, next);
        ++modified;
      }
    } catch (const CmdError& e) {
      errors.push_back(write_error(k, e));
      if (ordered) break;
    }
  }
  Document r;
  r.set("n", number_value(matched));
  r.set("nModified", number_value(modified));
  if (!upserted.empty()) r.set("upserted", Value::array(std::move(upserted)));
  if (!errors.empty()) r.set("writeErrors", Value::array(std::move(errors)));
  return r;
}

// The shape of all statements is checked before the lock is taken, so a malformed one fails the
// whole command with nothing deleted. Errors met later, while a statement runs, go to writeErrors.
Reply cmd_delete(CommandContext& c) {
  check_fields(c, {"deletes", "ordered"}, {"let"});
  std::string name = collection_arg(c);
  const auto& stmts = array_field(c, "deletes");
  bool ordered = bool_arg(c, "ordered", true);
  for (const auto& stmt : stmts) {
    if (!stmt.is_doc()) fail(code::TypeMismatch, "delete statements must be documents");
    statement_fields(stmt.doc, "delete.deletes", {"q", "limit", "hint"}, {"collation"});
    if (!doc_of(stmt.doc, "q", "delete.deletes"))
      fail(code::MissingField, "BSON field 'delete.deletes.q' is missing but a required field");
    const Value* lim = stmt.doc.get("limit");
    if (!lim) fail(code::MissingField, "BSON field 'delete.deletes.limit' is missing but a required field");
    if (!lim->is_number() || (lim->as_number() != 0 && lim->as_number() != 1))
      fail(code::FailedToParse, fmt::format("The limit field in delete objects must be 0 or 1. Got {}", to_text(*lim)));
  }
  std::vector<Value> errors;
  int64_t n = 0;
  std::lock_guard lk(c.core.store().mu);
  for (size_t k = 0; k < stmts.size(); ++k) {
    try {
      const Document& s = stmts[k].doc;
      const Document* q = doc_of(s, "q", "delete.deletes");
      const Value* lim = s.get("limit");
      Matcher m(*q);
      Collection* coll = c.core.store().find(c.db, name);
      if (!coll) continue;
      Store& st = c.core.store();
      for (uint64_t rid : coll->match(m, lim->as_number() == 1 ? 1 : 0)) {
        Document before;
        // Read before the removal, and only when an event will be logged, because otherwise
        // nothing needs the copy.
        if (st.change_log_enabled()) before = coll->document(rid);
        coll->remove(rid);
        if (st.change_log_enabled()) record_delete(st, *coll, before);
        ++n;
      }
    } catch (const CmdError& e) {
      errors.push_back(write_error(k, e));
      if (ordered) break;
    }
  }
  Document r;
  r.set("n", number_value(n));
  if (!errors.empty()) r.set("writeErrors", Value::array(std::move(errors)));
  return r;
}

// Changes at most one document and returns it as it was before, or as it is after when new is set.
// Unlike in the batch commands, any failure here fails the command itself.
Reply cmd_find_and_modify(CommandContext& c) {
  check_fields(c, {"query", "sort", "remove", "update", "new", "fields", "upsert", "bypassDocumentValidation", "hint"},
               {"collation", "arrayFilters", "let"});
  std::string name = collection_arg(c);
  const Document* query = doc_arg(c, "query");
  const Document* sort_doc = doc_arg(c, "sort");
  const Document* fields = doc_arg(c, "fields");
  bool remove = bool_arg(c, "remove", false);
  bool want_new = bool_arg(c, "new", false);
  bool upsert = bool_arg(c, "upsert", false);
  const Value* uv = c.cmd.get("update");
  // Together these checks leave exactly one of remove and update, so further down update holds a
  // value whenever remove is false.
  if (remove && uv) fail(code::FailedToParse, "Cannot specify both an update and remove=true");
  if (!remove && !uv) fail(code::FailedToParse, "Either an update or remove=true must be specified");
  if (remove && upsert) fail(code::FailedToParse, "Cannot specify both upsert=true and remove=true");
  if (remove && want_new)
    fail(code::FailedToParse, "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  const Document& q = query ? *query : empty_document();
  Matcher m(q);
  SortSpec sort = sort_doc ? SortSpec(*sort_doc) : SortSpec();
  Projection proj = fields ? Projection(*fields) : Projection();
  std::optional<Update> update;
  if (uv) update.emplace(*uv);

  std::lock_guard lk(c.core.store().mu);
  Store& st = c.core.store();
  Collection* coll = st.find(c.db, name);
  std::vector<uint64_t> rids;
  if (coll) rids = matching(*coll, m, sort, 1);
  Document last_error;
  Value value = Value::null();
  if (rids.empty()) {
    last_error.set("n", Value::int32(0));
    if (upsert) {
      Document doc = update->upsert_document(q);
      check_id(*doc.get("_id"));
      Value id = *doc.get("_id");
      Collection& target = st.get_or_create(c.db, name);
      uint64_t rid = target.insert(doc);
      record_insert(st, target, rid);
      last_error.set("n", Value::int32(1));
      last_error.set("updatedExisting", Value::boolean(false));
      last_error.set("upserted", id);
      if (want_new) value = Value::document(proj.apply(doc));
    } else if (!remove) {
      last_error.set("updatedExisting", Value::boolean(false));
    }
  } else {
    uint64_t rid = rids.front();
    Document before = coll->document(rid);
    last_error.set("n", Value::int32(1));
    if (remove) {
      coll->remove(rid);
      if (st.change_log_enabled()) record_delete(st, *coll, before);
      value = Value::document(proj.apply(before));
    } else {
      Document next = before;
      update->apply(next, false);
      if (!identical(next, before)) {
        coll->replace(rid, next);
        record_write(st, *coll, rid, *update, before, next);
      }
      last_error.set("updatedExisting", Value::boolean(true));
      value = Value::document(proj.apply(want_new ? next : before));
    }
  }
  Document r;
  r.set("lastErrorObject", Value::document(std::move(last_error)));
  r.set("value", std::move(value));
  return r;
}

namespace {

constexpr int kCappedPositionLost = 136;

// The records after the cursor's position that pass its filter, in insertion
// order; the position moves past every record looked at.
std::deque<Bytes> tail_scan(const Collection& coll, TailCursor& t) {
  Matcher m(t.filter);
  Projection proj(t.projection);
  std::deque<Bytes> out;
  // The search starts strictly after last_rid: with records 3, 4, 5 and 6 and last_rid 4, it looks
  // at 5 and 6.
  for (auto it = coll.docs().upper_bound(t.last_rid); it != coll.docs().end(); ++it) {
    // Moves even when the filter rejects the record. tail_get_more compares this position with the
    // newest record to decide whether to sleep, and would otherwise spin until its deadline on a
    // rejected record.
    t.last_rid = it->first;
    Document d = it->second.decode();
    if (!m.matches(d)) continue;
    out.push_back(proj.empty() ? it->second.raw : encode_bson(proj.apply(d)));
  }
  return out;
}

// A tailing cursor can only read in insertion order, so the sort must be absent, empty or exactly
// {$natural: 1}.
bool natural_order(const Document& sort) {
  if (sort.empty()) return true;
  const Value* v = sort.get("$natural");
  return sort.size() == 1 && v && v->is_number() && v->as_number() == 1;
}

// The cursor is registered even when the first batch already holds all records, since later ones
// are read through it.
Reply tailable_find(CommandContext& c, const std::string& name, const Document* filter, const Document* sort_doc,
                    const Document* proj_doc, int64_t skip, int64_t limit, int64_t batch, bool single, bool await) {
  const std::string ns = c.db + "." + name;
  if (single) fail(code::BadValue, "cannot use tailable option with the 'singleBatch' option");
  if (sort_doc && !natural_order(*sort_doc))
    fail(code::BadValue, "cannot use tailable option with a sort other than {$natural: 1}");
  if (limit > 0) fail(code::NotImplemented, "a limit on a tailable cursor is not supported by the test server");
  auto tail = std::make_unique<TailCursor>();
  tail->db = c.db;
  tail->coll = name;
  if (filter) tail->filter = *filter;
  if (proj_doc) tail->projection = *proj_doc;
  tail->await = await;
  // Refused early, before the lock: a bad filter or projection.
  Matcher check_filter(tail->filter);
  Projection check_projection(tail->projection);

  std::lock_guard lk(c.core.store().mu);
  Store& st = c.core.store();
  const Collection* coll = st.find(c.db, name);
  if (!coll) fail(code::NamespaceNotFound, fmt::format("tailable cursor requested on {}, which does not exist", ns));
  if (!coll->capped)
    fail(code::BadValue, fmt::format("error processing query: ns={} tailable cursor requested on non capped collection",
                                     ns));
  // A real server closes a tailable cursor on an empty collection at once,
  // with no error: a tail that would wait for records that never come.
  if (coll->count() == 0)
    fail(code::BadValue, fmt::format("tailable cursor requested on the empty capped collection {}: a server closes "
                                     "it at once; insert a first record before tailing",
                                     ns));
  // Reads all records present now, which puts last_rid at the newest one. What the first batch
  // does not take stays queued in the cursor for getMore.
  std::deque<Bytes> out = tail_scan(*coll, *tail);
  for (int64_t k = 0; k < skip && !out.empty(); ++k) out.pop_front();
  std::vector<Bytes> first = take_batch(out, batch);
  int64_t id = st.add_tail_cursor(ns, std::move(out), std::move(tail));
  return batch_reply(ns, "firstBatch", first, id);
}

// A getMore on a tailable cursor: what is queued, else the records added
// since; with awaitData it waits up to maxTimeMS (1 second without) on the
// core's clock for one. The cursor stays open until killed or its position
// is lost.
Reply tail_get_more(CommandContext& c, std::unique_lock<std::mutex>& lk, int64_t id, int64_t batch) {
  Store& st = c.core.store();
  // Not checked for null, because cmd_get_more has just found this cursor under the same lock.
  Cursor* cur = st.cursor(id);
  const bool await = cur->tail->await;
  // Without awaitData the wait is zero, so the deadline has already come after the first round and
  // the reply goes out even if empty.
  int64_t wait_ms = await ? int_arg(c, "maxTimeMS", 1000, 0) : 0;
  if (await && wait_ms == 0) wait_ms = 1000;
  common::Clock& clock = c.core.clock();
  const auto deadline = clock.now() + std::chrono::milliseconds(wait_ms);
  const std::atomic<bool>* closing = c.session.closing;
  for (;;) {
    cur = st.cursor(id);
    if (!cur || !cur->tail) fail(code::CursorNotFound, fmt::format("cursor id {} not found", id));
    TailCursor& t = *cur->tail;
    if (cur->docs.empty()) {
      const Collection* coll = st.find(t.db, t.coll);
      // The record last seen must still be there. If it was evicted, others after it may have gone
      // with it, and going on would hide the gap; a dropped collection ends the cursor in the same
      // way.
      if (!coll || !coll->get(t.last_rid)) {
        const auto last_rid = t.last_rid;  // killing the cursor frees `t`
        st.kill_cursor(id);
        fail(kCappedPositionLost, fmt::format("CollectionScan died due to position in capped collection being "
                                              "deleted. Last seen record id: RecordId({})",
                                              last_rid));
      }
      cur->docs = tail_scan(*coll, t);
    }
    std::vector<Bytes> docs = take_batch(cur->docs, batch);
    if (!docs.empty() || clock.now() >= deadline) return batch_reply(cur->ns, "nextBatch", docs, id);
    const uint64_t seen = t.last_rid;
    // Copies, since the cursor and t with it can be freed while the wait has released the lock.
    const std::string db = t.db, coll_name = t.coll;
    // Sleeps until a newer record than the last one seen arrives, or until something ends the wait
    // early: the cursor killed, the collection dropped or emptied, the connection closing. The
    // next round then sorts out which it was, except for closing, which is tested right below.
    clock.wait_until(st.changed, lk, deadline, [&] {
      const Collection* coll = st.find(db, coll_name);
      return !st.cursor(id) || !coll || coll->docs().empty() || coll->docs().rbegin()->first != seen ||
             (closing && closing->load());
    });
    if (closing && closing->load()) fail(11600, "interrupted: the connection is closing");
  }
}

}  // namespace

Reply cmd_find(CommandContext& c) {
  check_fields(c,
               {"filter", "sort", "projection", "skip", "limit", "batchSize", "singleBatch", "hint",
                "noCursorTimeout", "allowPartialResults", "allowDiskUse", "readOnce", "oplogReplay", "tailable",
                "awaitData"},
               {"collation", "let", "min", "max", "returnKey", "showRecordId"});
  std::string name = collection_arg(c);
  const Document* filter = doc_arg(c, "filter");
  const Document* sort_doc = doc_arg(c, "sort");
  const Document* proj_doc = doc_arg(c, "projection");
  int64_t skip = int_arg(c, "skip", 0, 0);
  int64_t limit = int_arg(c, "limit", 0, 0);
  int64_t batch = int_arg(c, "batchSize", kDefaultFirstBatch, 0);
  bool single = bool_arg(c, "singleBatch", false);
  const bool tailable = bool_arg(c, "tailable", false);
  const bool await = bool_arg(c, "awaitData", false);
  if (await && !tailable) fail(code::FailedToParse, "Cannot set 'awaitData' without also setting 'tailable'");
  // Handed over before the lock is taken, because tailable_find locks the same mutex itself and a
  // std::mutex must not be locked twice by one thread.
  if (tailable) return tailable_find(c, name, filter, sort_doc, proj_doc, skip, limit, batch, single, await);
  Matcher m = filter ? Matcher(*filter) : Matcher();
  SortSpec sort = sort_doc ? SortSpec(*sort_doc) : SortSpec();
  Projection proj = proj_doc ? Projection(*proj_doc) : Projection();

  std::lock_guard lk(c.core.store().mu);
  Store& st = c.core.store();
  std::deque<Bytes> out;
  if (const Collection* coll = st.find(c.db, name)) {
    // Enough ids to cover both skip and limit: skip 10 and limit 5 ask for 15, of which the first
    // 10 are passed over. Without a limit, 0 asks for all.
    size_t want = limit > 0 ? static_cast<size_t>(skip + limit) : 0;
    std::vector<uint64_t> rids = matching(*coll, m, sort, want);
    for (size_t k = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(rids.size()))); k < rids.size();
         ++k) {
      const StoredDoc* sd = coll->get(rids[k]);
      out.push_back(proj.empty() ? sd->raw : encode_bson(proj.apply(sd->decode())));
    }
  }
  return cursor_reply(st, c.db + "." + name, std::move(out), batch, single);
}

Reply cmd_get_more(CommandContext& c) {
  check_fields(c, {"collection", "batchSize", "term", "lastKnownCommittedOpTime"});
  const Value& idv = c.cmd.fields.front().value;
  if (idv.type != BsonType::Int64 && idv.type != BsonType::Int32)
    fail(code::TypeMismatch, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  const Value* coll = c.cmd.get("collection");
  if (!coll || !coll->is_string())
    fail(code::MissingField, "BSON field 'getMore.collection' is missing but a required field");
  int64_t batch = int_arg(c, "batchSize", -1, 0);
  // A size of 0 is taken as no limit, like a missing one, and passed on as -1.
  if (batch == 0) batch = -1;
  // A unique_lock rather than a lock_guard, because the two waiting variants have to release it
  // while they sleep.
  std::unique_lock lk(c.core.store().mu);
  Store& st = c.core.store();
  Cursor* cur = st.cursor(idv.i);
  if (!cur) fail(code::CursorNotFound, fmt::format("cursor id {} not found", idv.i));
  // For a stream on a whole database the client sends "$cmd.aggregate" as collection, which gives
  // the same name that open_change_stream registered.
  std::string ns = c.db + "." + coll->s;
  if (cur->ns != ns)
    fail(code::Unauthorized, fmt::format("Requested getMore on namespace '{}', but cursor belongs to a different "
                                         "namespace {}",
                                         ns, cur->ns));
  if (cur->stream) return change_stream_get_more(c, lk, idv.i, batch);
  if (cur->tail) return tail_get_more(c, lk, idv.i, batch);
  std::vector<Bytes> docs = take_batch(cur->docs, batch);
  int64_t id = idv.i;
  // Once the last document is handed out the cursor is removed and id 0 tells the client so,
  // without one more empty round trip. Streams and tailing cursors have returned above, as they
  // outlive an empty queue.
  if (cur->docs.empty()) {
    st.kill_cursor(id);
    id = 0;
  }
  return batch_reply(ns, "nextBatch", docs, id);
}

Reply cmd_kill_cursors(CommandContext& c) {
  check_fields(c, {"cursors"});
  collection_arg(c);
  const auto& ids = array_field(c, "cursors");
  std::vector<Value> killed, not_found;
  std::lock_guard lk(c.core.store().mu);
  for (const auto& id : ids) {
    if (id.type != BsonType::Int64 && id.type != BsonType::Int32)
      fail(code::TypeMismatch, "killCursors cursor ids must be longs");
    (c.core.store().kill_cursor(id.i) ? killed : not_found).push_back(Value::int64(id.i));
  }
  Document r;
  r.set("cursorsKilled", Value::array(std::move(killed)));
  r.set("cursorsNotFound", Value::array(std::move(not_found)));
  r.set("cursorsAlive", Value::array({}));
  r.set("cursorsUnknown", Value::array({}));
  return r;
}

// Counts all matches first and then applies skip and limit by arithmetic. The lower bound for
// limit stops one short of INT64_MIN, whose magnitude does not fit in an int64_t.
Reply cmd_count(CommandContext& c) {
  check_fields(c, {"query", "limit", "skip", "hint", "fields"}, {"collation"});
  std::string name = collection_arg(c);
  const Document* query = doc_arg(c, "query");
  int64_t skip = int_arg(c, "skip", 0, 0);
  // count takes a negative limit as its magnitude.
  int64_t limit = std::llabs(int_arg(c, "limit", 0, INT64_MIN + 1));
  Matcher m = query ? Matcher(*query) : Matcher();
  std::lock_guard lk(c.core.store().mu);
  int64_t n = 0;
  if (const Collection* coll = c.core.store().find(c.db, name)) n = static_cast<int64_t>(coll->match(m).size());
  // With 10 matches, skip 4 and limit 3 the count goes from 10 to 6 to 3. A skip larger than the
  // matches gives 0 rather than a negative count, and a limit of 0 means none.
  n = std::max<int64_t>(0, n - skip);
  if (limit > 0) n = std::min(n, limit);
  Document r;
  r.set("n", number_value(n));
  return r;
}

Reply cmd_distinct(CommandContext& c) {
  check_fields(c, {"key", "query", "hint"}, {"collation"});
  std::string name = collection_arg(c);
  const Value* key = c.cmd.get("key");
  if (!key || !key->is_string()) fail(code::MissingField, "BSON field 'distinct.key' is missing but a required field");
  const Document* query = doc_arg(c, "query");
  Matcher m = query ? Matcher(*query) : Matcher();
  Path path = split_path(key->s);
  // The set both removes duplicates and sorts the reply. Values that ValueLess treats as equal
  // collapse into one, and the first one met is kept.
  std::set<Value, ValueLess> values;
  std::lock_guard lk(c.core.store().mu);
  if (const Collection* coll = c.core.store().find(c.db, name)) {
    for (uint64_t rid : coll->match(m)) {
      walk_path(coll->document(rid), path, LeafArrays::Elements, [&](const Value* v) {
        if (v) values.insert(*v);
        return false;
      });
    }
  }
  Document r;
  r.set("values", Value::array(std::vector<Value>(values.begin(), values.end())));
  return r;
}

}  // namespace testkit::mongo
