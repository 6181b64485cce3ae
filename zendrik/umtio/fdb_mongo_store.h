#pragma once
// The forwarding table's database, served by UmtMongo. Any thread (UmtMongo's
// operations are).

#include "zendrik/umtio/fdb.h"

namespace zendrik {

class UmtMongo;
class MongoChangeListener;

// Registers the table's FDB_ONU_CFG and FDB_CNTL_CFG callbacks.
void add_fdb_callbacks(MongoChangeListener& listener, FDB& fdb);

class UmtMongoFdbStore final : public FdbStore {
 public:
  // The database must outlive the store.
  explicit UmtMongoFdbStore(UmtMongo& db) : db_(db) {}
  std::optional<FdbOnuLookup> get_onu_and_service_fields(const std::string& olt_mac, int channel) override;
  bool write_client_state(const std::string& onu_id, const std::string& cpe_mac,
                          const nlohmann::ordered_json& onu_cpe_state,
                          const nlohmann::ordered_json& cpe_state) override;
  bool delete_cpes(const std::string& onu_id, int64_t count, const std::vector<std::string>& macs) override;
  void delete_cpe_state(const std::string& mac, const std::string& onu_id) override;
  void update_capped_collection_sizes() override;
  std::optional<std::vector<nlohmann::ordered_json>> read_onu_cpe_states() override;

 private:
  UmtMongo& db_;
};

}  // namespace zendrik
