/*
 * Carries the forwarding table's storage calls to UmtMongo: look-ups and state writes are passed
 * on, while CPE deletes are put together here as changes to ONU-CPE-STATE and CPE-STATE. It also
 * ties the table to the change listener, so that changed ONU and controller configurations reach
 * it.
 */
#include "zendrik/umtio/fdb_mongo_store.h"

#include "zendrik/db/umt_mongo.h"

namespace zendrik {

std::optional<FdbOnuLookup> UmtMongoFdbStore::get_onu_and_service_fields(const std::string& olt_mac, int channel) {
  auto f = db_.get_onu_and_service_fields(olt_mac, channel);
  if (!f) return std::nullopt;
  // Filled by position: two swapped members of the same type would still compile.
  return FdbOnuLookup{std::move(f->onu_id), std::move(f->service_name), std::move(f->onu_state), std::move(f->onu_cfg)};
}

bool UmtMongoFdbStore::write_client_state(const std::string& onu_id, const std::string& cpe_mac,
                                          const nlohmann::ordered_json& onu_cpe_state,
                                          const nlohmann::ordered_json& cpe_state) {
  return db_.write_client_state(onu_id, cpe_mac, onu_cpe_state, cpe_state);
}

bool UmtMongoFdbStore::delete_cpes(const std::string& onu_id, int64_t count, const std::vector<std::string>& macs) {
  nlohmann::ordered_json unset = nlohmann::ordered_json::object();
  // Each MAC becomes part of a field path such as CPEs.aa:bb:cc:00:00:01. A dot in it would
  // address a nested field, so callers pass well-formed MACs.
  for (const auto& m : macs) unset["CPEs." + m] = "";
  nlohmann::ordered_json update = {{"$set", {{"CPE.Delete Count", count}}}};
  // With no MACs the update sets just the count.
  if (!unset.empty()) update["$unset"] = unset;
  return db_.update_default_concern("ONU-CPE-STATE", {{"_id", onu_id}}, update);
}

void UmtMongoFdbStore::delete_cpe_state(const std::string& mac, const std::string& onu_id) {
  auto doc = db_.find("CPE-STATE", mac);
  if (!doc || !doc->is_object()) return;
  auto onu = doc->find("ONU");
  // The CPE may have moved to another ONU, whose state must stay. A document without an ID reads
  // as null here and is kept as well.
  if (onu == doc->end() || !onu->is_object() || onu->value("ID", nlohmann::ordered_json()) != nlohmann::ordered_json(onu_id))
    return;
  db_.remove("CPE-STATE", mac, false);
}

void UmtMongoFdbStore::update_capped_collection_sizes() { db_.update_capped_collection_sizes(); }

std::optional<std::vector<nlohmann::ordered_json>> UmtMongoFdbStore::read_onu_cpe_states() {
  nlohmann::ordered_json all = db_.query("ONU-CPE-STATE", nlohmann::ordered_json::object(), {}, 0);
  // Anything but an array counts as a failed read; an empty array is a good answer with no
  // documents.
  if (!all.is_array()) return std::nullopt;
  return std::vector<nlohmann::ordered_json>(all.begin(), all.end());
}

void add_fdb_callbacks(MongoChangeListener& listener, FDB& fdb) {
  using Names = MongoChangeListener::CallbackNames;
  // The callbacks hold the table by reference, so it must outlive their last call.
  listener.add_callback(Names::FDB_ONU_CFG,
                        [&fdb](const std::string&, const nlohmann::ordered_json& doc) { fdb.on_onu_cfg(doc); });
  listener.add_callback(Names::FDB_CNTL_CFG,
                        [&fdb](const std::string&, const nlohmann::ordered_json& doc) { fdb.on_cntl_cfg(doc); });
}

}  // namespace zendrik
