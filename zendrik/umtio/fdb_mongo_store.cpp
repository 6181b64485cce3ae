#include "zendrik/umtio/fdb_mongo_store.h"

#include "zendrik/db/umt_mongo.h"

namespace zendrik {

std::optional<FdbOnuLookup> UmtMongoFdbStore::get_onu_and_service_fields(const std::string& olt_mac, int channel) {
  auto f = db_.get_onu_and_service_fields(olt_mac, channel);
  if (!f) return std::nullopt;
  return FdbOnuLookup{std::move(f->onu_id), std::move(f->service_name), std::move(f->onu_state), std::move(f->onu_cfg)};
}

bool UmtMongoFdbStore::write_client_state(const std::string& onu_id, const std::string& cpe_mac,
                                          const nlohmann::ordered_json& onu_cpe_state,
                                          const nlohmann::ordered_json& cpe_state) {
  return db_.write_client_state(onu_id, cpe_mac, onu_cpe_state, cpe_state);
}

}  // namespace zendrik
