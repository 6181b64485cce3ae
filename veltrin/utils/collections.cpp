/*
 * Carries out the controller's document operations on one DbMongo, and lays stored configuration
 * and state over built-in defaults or skeletons before handing them out. A configuration read
 * starts from the application default, merges the stored document (or the collection's "Default")
 * over it, and then has the result repaired against its schema. Reads hinge on the two outcomes of
 * db_.find, nullopt for a failed read and an empty document for a missing one, and most methods
 * answer the two differently. The version, validator and local-copy settings taken over in
 * db_start feed the later calls, so they have to be in place before documents are read or written.
 */
#include "veltrin/utils/collections.h"

#include <fmt/format.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/default_docs.h"
#include "veltrin/utils/dict.h"
#include "veltrin/utils/schema_validation.h"

namespace veltrin {

namespace {

using json = nlohmann::ordered_json;
using common::Fraction;
using common::mongo::IndexMap;

// Goes with every insert made by db_put_config, and with those base documents for which
// is_config_collection holds. The indexed field is the one prepare_new_config fills from the id.
const IndexMap kConfigIndexes = {{"NETCONF.Name", true}};

// app_default is the name handed to the defaults lookup, while collection and id say where the
// result is stored. The spelling of app_default matters beyond the lookup: db_create_defaults
// reads its ending and its first part to place "Create Date".
struct BaseDocument {
  const char* app_default;
  const char* collection;
  const char* id;
};
constexpr BaseDocument kBaseDocuments[] = {
    {"SWI-Default-CFG", "SWI-CFG", "Default"},
    {"CNTL-Default-CFG", "CNTL-CFG", "Default"},
    {"OLT-Default-CFG", "OLT-CFG", "Default"},
    {"ONU-Default-CFG", "ONU-CFG", "Default"},
    {"SLA-Max-CFG", "SLA-CFG", "Max"},
    {"SLA-Min-CFG", "SLA-CFG", "Min"},
    {"CASC-Default-CFG", "CASC-CFG", "Default"},
    {"DS-MAP-Default-CFG", "DS-MAP-CFG", "Default"},
    {"CNTL-Default-ALARM-CFG", "CNTL-ALARM-CFG", "Default"},
    {"OLT-Default-ALARM-CFG", "OLT-ALARM-CFG", "Default"},
    {"ONU-Default-ALARM-CFG", "ONU-ALARM-CFG", "Default"},
};

// Decides which base documents are inserted with kConfigIndexes. The others, such as SLA-CFG or
// the alarm collections, get an empty index map.
bool is_config_collection(std::string_view coll) {
  return coll == "CNTL-CFG" || coll == "OLT-CFG" || coll == "ONU-CFG" || coll == "SWI-CFG";
}

// Strings are logged without JSON quotes, anything else as JSON text: "abc" becomes abc, and
// {"a":1} stays {"a":1}.
std::string value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A type outside these four gets an empty object, so a merge over it yields just the stored
// document.
json state_skeleton(std::string_view type) {
  if (type == "CNTL") return get_dflt_cntl_state();
  if (type == "OLT") return get_dflt_olt_state();
  if (type == "ONU") return get_dflt_onu_state();
  if (type == "SWI") return json{{"SWI", json::object()}};
  return json::object();
}

using common::section;

// Accepts a null state or one that is not an object and then does nothing, which lets
// db_get_config call it without checking its optional argument.
void set_read_failed(json* state, std::string_view type, bool failed) {
  if (state && state->is_object()) section(*state, type)["CFG Read Failed"] = failed;
}

std::string mib_collection(bool reset) { return reset ? "ONU-MIB-RST-STATE" : "ONU-MIB-CUR-STATE"; }

}  // namespace

// clock_ is a reference, so a clock passed in opts must outlive this object.
Collections::Collections(common::mongo::DbMongoOptions opts)
    : clock_(opts.clock ? *opts.clock : common::default_clock()), db_(opts) {}

const common::mongo::Connection* Collections::db_start(const std::string& program_dir, const json& init,
                                                       const std::string& controller_version,
                                                       const JsonSchemaValidator* validator) {
  // The validator travels in a std::any that holds exactly a const JsonSchemaValidator*; an
  // any_cast on the other side has to name that same pointer type.
  const common::mongo::Connection* handle =
      common::mongo::db_start(db_, start_, program_dir, init, controller_version, std::any(validator));
  // Copied whether or not the handle is null, so the defaults and the local copy work with the
  // start-up settings even without a connection.
  version_ = start_.controller_version;
  validator_ = validator;
  local_copy_ = start_.local_copy;
  local_copy_dir_ = start_.local_copy_dir;
  return handle;
}

// Built anew on each call from the current version and directory, so callers may change the result
// freely.
json Collections::app_default(std::string_view name) const {
  return get_default_config(name, version_, local_copy_dir_);
}

std::string Collections::now_text(Fraction f) const { return common::utc_text(clock_.wall_now(), f); }

// ---- Configuration ----

void Collections::check_config(std::string_view type, std::string_view id, const std::string& coll, json& cfg,
                               const json* state) const {
  // Without a validator the merged document is used unchecked.
  if (!validator_ || cfg.empty()) return;
  // cfg already has stored values merged in, so the untouched defaults are fetched again as the
  // source for repairs.
  const json fresh = app_default(std::string(type) + "-Default-CFG");
  const SchemaRepairOutcome out = validator_->repair(coll, cfg, state && state->is_object() ? state : nullptr, fresh);
  // Values of secret keys are masked; the rest is shown as found.
  auto where = [&](const SchemaViolation& v) {
    const json details = violation_details(coll, cfg, v);
    return fmt::format("Collection: {} Field: {} Value: {} ({})", coll, v.path,
                       value_text(mask_secret_values(v.value, v.keys)), details.value("message", v.message));
  };
  for (const auto& r : out.repairs) {
    const std::string text = fmt::format("{} {}  Invalid configuration in {}", type, id, where(r.violation));
    // With State, the value comes from the state document and the configured one has no effect,
    // hence "ignored". With None there was no replacement to announce, so the violation is logged
    // alone.
    switch (r.source) {
      case RepairSource::State:
        LOG_ERROR("{} - Configuration will be ignored", text);
        break;
      case RepairSource::Default:
        LOG_ERROR("{} - Default will be used", text);
        break;
      case RepairSource::None:
        LOG_ERROR("{}", text);
        break;
    }
  }
  // Used as it stands: a failing path with nothing to take its place keeps
  // its value, and the readers of the document take what they can.
  for (const auto& v : out.remaining)
    LOG_ERROR("{} {}  Configuration still invalid after repair in {}", type, id, where(v));
}

// Three paths: a failed read returns empty with the flag set; a missing document is built from
// defaults plus "Default" and inserted; a found one is merged over the defaults. With a default of
// {a:1, b:2} and a stored {b:3}, the caller gets {a:1, b:3}. Both successful paths end in
// check_config.
json Collections::db_get_config(std::string_view type, std::string_view id, json* state, bool use_default) {
  const std::string coll = collection_name(type, "CFG");
  const std::string sid(id);
  json cfg = app_default(std::string(type) + "-Default-CFG");
  // Cleared first, so a flag left by an earlier failed read does not outlast a good one.
  set_read_failed(state, type, false);

  std::optional<json> found = db_.find(coll, sid);
  if (!found) {
    std::string text = fmt::format("{}, {} can't be read", coll, id);
    LOG_ERROR("{}", text);
    log_update(type, "0-EMERG", id, text);
    set_read_failed(state, type, true);
    return json::object();
  }
  if (found->empty()) {
    // Returns empty with the flag still false. That flag is how a caller with a state tells an
    // absent ONU document from a failed read.
    if (type == "ONU" && !use_default) return json::object();
    // This second read can fail by itself. It then counts as a read failure, because going on
    // would insert a document made of application defaults while a "Default" may well exist.
    std::optional<json> dflt = db_.find(coll, "Default");
    if (!dflt) {
      LOG_ALERT("Unable to read Default from Collection {}", coll);
      set_read_failed(state, type, true);
      return json::object();
    }
    if (dflt->empty()) {
      LOG_NOTICE("Document {} and Default not found in Collection {}, will use application defaults", id, coll);
    } else {
      LOG_NOTICE("Document {} not found in Collection {}, will create from Collection Default", id, coll);
      // This "_id" names the "Default" document, not the one being created.
      dflt->erase("_id");
      merge(cfg, *dflt);
    }
    // Set after the merge, so it replaces a date carried over from "Default".
    section(cfg, type)["Create Date"] = now_text(Fraction::IfNonZero);
    // The caller gets what was inserted, "_id" included.
    prepare_new_config(type, id, cfg);
    // Receives its own copy, so removing "_id" there does not touch cfg. The outcome of the insert
    // is not reported, so the caller gets a usable configuration even when nothing was stored.
    db_put_config(type, id, cfg);
    cfg["_id"] = sid;
    // A new configuration starts with a fresh state: whatever the caller's state held is
    // discarded, and check_config below sees the skeleton as its repair source.
    if (state) *state = state_skeleton(type);
  } else {
    // A stored "Switch" replaces the default one whole instead of being merged into it. With a
    // default of {a, b} and a stored {a}, the result has only a; a plain merge would bring b back.
    if (type == "OLT" && found->contains("Switch")) cfg.erase("Switch");
    merge(cfg, *found);
  }

  // Runs after the insert, so repairs live in the returned document and are not written back to
  // the database.
  check_config(type, id, coll, cfg, state);
  return cfg;
}

// Overwrites a name copied from "Default" with the device's own id. It runs twice when
// db_get_config creates a document, which is harmless because the same id gives the same values.
void Collections::prepare_new_config(std::string_view type, std::string_view id, json& cfg) {
  if (is_device_type(type)) section(cfg, "NETCONF")["Name"] = std::string(id);
  // An EPON ONU (its id is a MAC address) has its first service on from the start.
  if (type == "ONU" && id.find(':') != std::string_view::npos) section(cfg, "OLT-Service 0")["Enable"] = true;
}

void Collections::db_put_config(std::string_view type, std::string_view id, json cfg) {
  if (!cfg.is_object() || cfg.empty()) return;
  prepare_new_config(type, id, cfg);
  // The id is passed to the insert separately, so an "_id" copied from another document must not
  // compete with it.
  cfg.erase("_id");
  db_.insert(collection_name(type, "CFG"), std::string(id), cfg, 0, kConfigIndexes);
}

// Documents already present are left untouched, so repeated calls are fine. A single failure makes
// the result false but the loop goes on to the remaining entries, unless the program is stopping
// or the server is unreachable.
bool Collections::db_create_defaults() {
  bool all = true;
  for (const auto& b : kBaseDocuments) {
    if (db_.layer().shutting_down()) return false;  // the program is stopping
    std::optional<json> found = db_.find(b.collection, b.id);
    if (!found) {
      LOG_ERROR("Unable to get default from database for document {} in collection {}", b.id, b.collection);
      // The server cannot be reached: each further step would only wait out
      // its own time-out.
      if (db_.layer().unreachable()) return false;
      all = false;
      continue;
    }
    if (!found->empty()) continue;
    json doc = app_default(b.app_default);
    if (!doc.is_object() || doc.empty()) {
      LOG_ERROR("Unable to get default config for document {} in collection {}", b.id, b.collection);
      all = false;
      continue;
    }
    std::string_view name = b.app_default;
    // "CNTL-Default-CFG" ends this way and gives section "CNTL", which gets the date.
    // "SLA-Max-CFG" and "OLT-Default-ALARM-CFG" do not match and stay undated. The section is
    // looked up, not created, so a default without it gains nothing.
    if (name.ends_with("-Default-CFG")) {
      std::string sect(name.substr(0, name.find('-')));
      if (auto it = doc.find(sect); it != doc.end() && it->is_object())
        (*it)["Create Date"] = now_text(Fraction::IfNonZero);
    }
    LOG_NOTICE("Base File Missing: Creating document {} in collection {}", b.id, b.collection);
    IndexMap indexes = is_config_collection(b.collection) ? kConfigIndexes : IndexMap{};
    if (!db_.insert(b.collection, std::string(b.id), doc, 0, indexes)) {
      if (db_.layer().unreachable()) return false;
      // Another controller may have created it meanwhile; only a document
      // that is still missing is a failure.
      if (db_.doc_exists(b.collection, b.id) != true) all = false;
    }
  }
  return all;
}

SrvCfgLookup Collections::db_get_srv_cfg(std::string_view onu_id, std::string_view reference) {
  SrvCfgLookup out;
  out.id = srv_cfg_document_id(reference);
  std::optional<json> found = db_.find("SRV-CFG", out.id);
  if (!found || found->empty()) {
    LOG_ALERT("ONU {}  Service Configuration of {} is not found in SRV-CFG", onu_id, out.id);
    // Only a missing document leaves an event record; after a failed read the record would have to
    // go to the same database.
    if (found) log_update("ONU", "1-ALERT", onu_id, "Can't load service configuration from " + out.id + " in SRV-CFG");
  }
  out.document = found ? std::move(*found) : json();
  return out;
}

// Unlike check_config, this changes nothing in the document and reports only the first violation.
// what_prefix goes straight before "configuration", so it must bring its own trailing space, as
// "alarm " does.
bool Collections::validate_template(const std::string& coll, std::string_view what_prefix, std::string_view name,
                                    const json& doc) const {
  if (!validator_) return true;
  const std::optional<SchemaViolation> v = validator_->first_violation(coll, doc);
  if (!v) return true;
  const json details = violation_details(coll, doc, *v);
  LOG_WARN("{} {}  Invalid {}configuration in Field: {} Value: {} ({})", coll, name, what_prefix, v->path,
           value_text(mask_secret_values(v->value, v->keys)), details.value("message", v->message));
  return false;
}

// A failed read gives a null document that is neither missing nor valid. A missing one is replaced
// by the application default, which counts as valid without a schema check. A found one is
// returned even when invalid, so callers must look at valid.
TemplateLookup Collections::db_get_sla(std::string_view name) {
  std::optional<json> found = db_.find("SLA-CFG", std::string(name));
  if (!found) return {false, false, json()};
  // Every missing name other than "Max" falls back to the minimum: a missing "Gold" gets
  // SLA-Min-CFG.
  if (found->empty()) return {true, true, app_default(name == "Max" ? "SLA-Max-CFG" : "SLA-Min-CFG")};
  // Checked before the return statement moves the document out.
  bool valid = validate_template("SLA-CFG", "", name, *found);
  return {false, valid, std::move(*found)};
}

TemplateLookup Collections::db_get_casc_cfg(std::string_view name) {
  std::optional<json> found = db_.find("CASC-CFG", std::string(name));
  if (!found) return {false, false, json()};
  if (found->empty()) return {true, true, app_default("CASC-Default-CFG")};
  bool valid = validate_template("CASC-CFG", "", name, *found);
  return {false, valid, std::move(*found)};
}

// No application default steps in here. valid is false for a failed read, a missing map and a map
// that breaks its schema; the document being null, empty or filled tells them apart.
DsMapLookup Collections::db_get_ds_map(std::string_view name) {
  std::optional<json> found = db_.find("DS-MAP-CFG", std::string(name));
  if (!found) return {false, json()};
  if (found->empty()) return {false, json::object()};
  bool valid = validate_template("DS-MAP-CFG", "", name, *found);
  return {valid, std::move(*found)};
}

json Collections::db_get_alarm_cfg(std::string_view type, std::string_view name, json& state) {
  const std::string coll = collection_name(type, "ALARM-CFG");
  std::optional<json> found = db_.find(coll, std::string(name));
  // Done before either branch writes its section, so a null state passed by the caller also ends
  // up with the entry.
  if (!state.is_object()) state = json::object();
  if (!found || found->empty()) {
    LOG_ERROR("{} Alarm Config Missing: Collection {}, Document {}", type, coll, name);
    // The state text is the same for a failed read and a missing document; only the return value,
    // null or empty, separates them.
    section(state, type)[coll] = "Document Not Found";
    return found ? *found : json();
  }
  section(state, type)[coll] = std::string(name);
  // The result is deliberately unused: an invalid alarm configuration is logged and still
  // returned, with its name already recorded in the state.
  validate_template(coll, "alarm ", name, *found);
  return std::move(*found);
}

// ---- State ----

std::optional<json> Collections::db_get_state(std::string_view type, std::string_view id) {
  std::optional<json> found = db_.find(collection_name(type, "STATE"), std::string(id));
  if (!found) return std::nullopt;
  // A missing document merges as empty and leaves the bare skeleton, so this result does not show
  // whether anything was stored; db_exists answers that.
  json state = state_skeleton(type);
  merge(state, *found);
  return state;
}

void Collections::drop_refused_keys(const std::string& coll, std::string_view id, json& doc) const {
  drop_invalid_keys(doc, [&](const std::string& path) {
    LOG_ERROR("{} {}  Key {} refused: a document key must not contain \".\" or start with \"$\"", coll, id, path);
  });
}

// Works on its own copy, so neither the time stamp nor the dropped keys show up in the caller's
// state.
bool Collections::db_put_state(std::string_view type, std::string_view id, json state) {
  const std::string coll = collection_name(type, "STATE");
  if (!state.is_object()) return false;
  state["Time"] = now_text(Fraction::Always);
  drop_refused_keys(coll, id, state);
  bool ok = db_.replace(coll, std::string(id), state);
  // Written even when the replace failed. The return value speaks for the database alone.
  if (local_copy_on(type)) write_local_copy(type, id, state);
  return ok;
}

bool Collections::db_update_state(std::string_view type, std::string_view id, json fields,
                                  const json* complete_state) {
  const std::string coll = collection_name(type, "STATE");
  if (!fields.is_object() || fields.empty()) return false;
  // Top-level keys are dotted paths; only their parts are checked.
  for (auto it = fields.begin(); it != fields.end();) {
    bool bad = false;
    std::string_view key = it.key();
    // Walks the key part by part. "CNTL.Version" gives "CNTL" (dot at 4), then start moves to 5
    // and "Version" is the last part. In "A.$b" the second part starts with "$", so the whole key
    // is refused.
    for (size_t start = 0;;) {
      size_t dot = key.find('.', start);
      std::string_view part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!is_valid_document_key(part)) bad = true;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (bad) {
      LOG_ERROR("{} {}  Key {} refused: a document key must not contain \".\" or start with \"$\"", coll, id,
                it.key());
      // erase returns the element after the removed one, so the loop must not advance again; the
      // continue skips the increment below.
      it = fields.erase(it);
      continue;
    }
    json& v = it.value();
    // Inside a value a key is literal, not a path. A dot is therefore refused here, although it
    // separates parts at the top level.
    drop_invalid_keys(v, [&](const std::string& path) {
      LOG_ERROR("{} {}  Key {}/{} refused: a document key must not contain \".\" or start with \"$\"", coll, id,
                it.key(), path);
    });
    ++it;
  }
  // Checked again because every field may have been refused; in that case the local copy is not
  // written either.
  if (fields.empty()) return false;
  bool ok = db_.set_fields(coll, std::string(id), fields, true);
  // complete_state is written as the caller gave it, without the key checks or a time stamp added
  // here.
  if (complete_state && local_copy_on(type)) write_local_copy(type, id, *complete_state);
  return ok;
}

std::optional<bool> Collections::db_exists(std::string_view type, std::string_view kind, std::string_view id) {
  return db_.doc_exists(collection_name(type, kind), std::string(id));
}

bool Collections::local_copy_on(std::string_view type) const {
  if (!local_copy_.is_object()) return false;
  auto it = local_copy_.find(collection_name(type, "STATE"));
  // Only a JSON true switches the copy on; an absent entry, 1 or "true" leaves it off.
  return it != local_copy_.end() && it->is_boolean() && it->get<bool>();
}

// Every failure in here is logged and goes no further, so a bad file name or a full disk does not
// change the result of the database write.
void Collections::write_local_copy(std::string_view type, std::string_view id, const json& state) const {
  std::optional<std::string> name = local_copy_file_name(type, id);
  if (!name) {
    LOG_ERROR("Unable to write state to File: {} - {}", id, "not a safe file name");
    return;
  }
  std::string path = (std::filesystem::path(local_copy_dir_) / *name).string();
  std::string text;
  // dump throws on strings that are not valid UTF-8. Catching it here keeps a strange value in a
  // state from escaping to the caller.
  try {
    // nlohmann::json keeps its members sorted by key.
    nlohmann::json sorted = nlohmann::json::parse(state.dump());
    text = sorted.dump(4, ' ', false) + "\n";
  } catch (const std::exception& e) {
    LOG_ERROR("Unable to write state to File: {} - {}", *name, e.what());
    return;
  }
  // Not a secret: readable like the database it mirrors.
  if (common::WErr w = common::write_file_atomic(path, text, 0644); !w)
    LOG_ERROR("Unable to write state to File: {} - {}", *name, w.error);
}

// ---- Records ----

void Collections::db_put_stats(std::string_view type, std::string_view id, json stats) {
  // The size is read at each call, so a value set by another thread applies from the next record
  // on.
  db_.put_capped_collection(collection_name("STATS", type), std::string(id), stats_size_.load(), std::move(stats));
}

void Collections::db_put_debug(std::string_view type, std::string_view id, json debug) {
  db_.put_capped_collection(collection_name("DEBUG", type), std::string(id), db_get_max_debug_size(),
                            std::move(debug));
}

// Both the severity and the device type must be recognised before anything is stored. A refusal is
// logged locally and returns false, the same result as a failed insert.
bool Collections::log_update(std::string_view type, std::string_view severity, std::string_view id,
                             std::string_view message) {
  std::optional<std::string> sev = normalize_severity(severity);
  if (!sev) {
    LOG_ERROR("Log severity of {} is not supported", severity);
    return false;
  }
  if (!is_device_type(type)) {
    LOG_ERROR("Log device of {} is not supported", type);
    return false;
  }
  json rec = {{"time", now_text(Fraction::IfNonZero)},
              {"device ID", std::string(id)},
              {"severity", *sev},
              {"message", std::string(message)},
              {"valid", true}};
  // No document id is given, because one device has many records. The device is found through the
  // "device ID" field, which is indexed along with the time.
  return db_.insert(collection_name("SYSLOG", type), std::nullopt, rec, syslog_size_.load(),
                    {{"device ID", false}, {"time", false}});
}

// ---- Alarm history ----

std::optional<json> Collections::db_get_alarm_history(std::string_view type, std::string_view id,
                                                      const std::optional<std::string>& cntl_version) {
  const std::string coll = collection_name(type, "ALARM-HIST-STATE");
  json history = {{"CNTL", {{"Version", cntl_version.value_or("")}}}, {"Alarms", json::array()}};
  std::optional<json> found = db_.find(coll, std::string(id));
  if (!found) return std::nullopt;
  // A device without a history gets the empty one in memory; nothing is stored until
  // db_put_alarm_history is called.
  if (found->empty()) return history;
  // The stored document is replaced by the empty history, so its former contents are gone. The
  // empty history is returned even if that replace fails.
  if (!found->contains("Alarms")) {
    LOG_WARN("{} {}  Old Alarm History document detected - reinitializing database contents", type, id);
    db_.replace(coll, std::string(id), history);
    return history;
  }
  // Stored values win, so a "Version" already in the document takes precedence over cntl_version.
  merge(history, *found);
  return history;
}

bool Collections::db_put_alarm_history(std::string_view type, std::string_view id, json history) {
  const std::string coll = collection_name(type, "ALARM-HIST-STATE");
  if (!history.is_object()) return false;
  drop_refused_keys(coll, id, history);
  return db_.replace(coll, std::string(id), history);
}

std::optional<std::vector<json>> Collections::db_get_old_historical_alarms(const std::string& collection,
                                                                           const std::string& time_text) {
  // Selects whole documents, not single alarms. MongoDB lets different elements of "Alarms"
  // satisfy the two conditions, so one inactive alarm and another old one are enough for a match.
  // "$lt" compares text here, so time_text must have the same format as the stored times.
  json query = {{"Alarms.Active State", false}, {"Alarms.Time First Raised", {{"$lt", time_text}}}};
  return db_.get_documents(collection, query);
}

// ---- MIB copies ----

std::optional<json> Collections::db_get_onu_mib_state(std::string_view onu_id, bool reset) {
  return db_.find(mib_collection(reset), std::string(onu_id));
}

bool Collections::db_put_onu_mib_state(std::string_view onu_id, json mib, bool reset) {
  if (!mib.is_object() || mib.empty()) return false;
  mib["Time"] = now_text(Fraction::Always);
  // Uses the same collection choice as the write below, so the log names the place the document
  // was meant for.
  drop_refused_keys(mib_collection(reset), onu_id, mib);
  return db_.replace(mib_collection(reset), std::string(onu_id), mib);
}

bool Collections::db_update_onu_mib_state(std::string_view onu_id, const json& fields, bool reset) {
  if (!fields.is_object() || fields.empty()) return false;
  // The last argument is false, where db_update_state passes true for its upsert: a MIB copy that
  // does not exist is not created by a field update.
  return db_.set_fields(mib_collection(reset), std::string(onu_id), fields, false);
}

// ---- Firmware ----

FwFileLookup Collections::db_get_fw_filename(std::string_view type, std::string_view id,
                                             std::string_view file_name) {
  // The id goes into the local name so that files fetched for different devices stay apart: id
  // "aa:bb" and file "fw.bin" give "aabb_fw.bin". The database is still asked for the original
  // file_name.
  std::optional<std::string> local = local_fw_file_name(id, file_name);
  if (!local) {
    std::string err = fmt::format("Firmware file name {} of {} is not a safe file name", file_name, id);
    LOG_ERROR("{}", err);
    return {false, "", err};
  }
  auto [ok, err] = db_.get_file(collection_name(type, "FIRMWARE"), std::string(file_name), *local);
  if (!ok) return {false, "", err};
  return {true, *local, ""};
}

}  // namespace veltrin
