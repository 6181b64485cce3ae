#pragma once
// The OMCI face of a GPON ONU toward the controller: MEs read, set, created
// and deleted by class name, instance and attribute names; table attributes
// as row lists; the MIB as an image (class name to instance to attributes);
// desired configurations applied against a known image under a policy;
// T-CONT look-ups; and the discovery of the ONU's UNI ports.
//
// Images and configurations are JSON tables, so their instance ids are text
// ("257"). An image whose ids are decimal numerals has integer keys: ids
// handed in are compared with it as numbers ("0257" finds "257").
//
// Owner thread only: the ONU's OMCI engine serves one request at a time, and
// this object keeps no state of its own beyond its construction facts.
// Owned by shared_ptr: the UNI port objects reach it by weak reference.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/wuro3/gpon/gpon_constants.h"
#include "wuro/wuro3/gpon/update_policy.h"

namespace wuro {

class Onu;
class UniPort;

inline constexpr int DEFAULT_TCONT_ME_ID = 32768;
inline constexpr int BASE_PPTP_ETHERNET_UNI_ID = 256;
inline constexpr int UNI_CIRCUIT_PACK_ME_ID = 257;

class GponOmciImage : public std::enable_shared_from_this<GponOmciImage> {
 public:
  // The ONU's current engine, or null when it has none (no OLT transport).
  // The pointer is used for one operation and never kept.
  using EngineSource = std::function<omci::OmciCommon_1904_2*()>;

  // What the ONU object knows about itself.
  struct Facts {
    std::string vendorId;  // 4 characters, from the serial number
    std::string osn;       // the serial, for the UNI ports' "ONU" texts
    std::string log_ctxt;  // prefix of every log line ("ONU ... ")
  };

  GponOmciImage(EngineSource engine, Facts facts);

  const Facts& facts() const { return facts_; }

  // ---- single MEs ----
  // attrs: null (every attribute of the class), one name as text, or a list
  // of names. No answer: no_answer (also for an unknown class); an answer
  // without values and no table wanted: empty; else the dictionary, table
  // attributes as row lists.
  common::ReadResult getOmciObject(const std::string& name, int entity_id = 0, bool use_current = false,
                                   const nlohmann::ordered_json& attrs = nullptr, bool dump = false);
  // The rows of one table attribute; empty when unreadable or not a table.
  nlohmann::ordered_json getOmciTableAttribute(const std::string& class_name, int entity_id,
                                               const std::string& attr_name);
  // Both work on a copy of omciDict. Table attributes are lists of rows,
  // each row written with a Set of its own.
  bool setOmciObject(const std::string& name, int entity_id, const nlohmann::ordered_json& omciDict);
  bool createOmciObject(const std::string& name, int entity_id, const nlohmann::ordered_json& omciDict);
  bool deleteOmciObject(const std::string& name, int entity_id = 0);
  std::vector<std::string> getReadOnlyAttrNames(const std::string& name) const;

  // ---- the MIB ----
  // Class name to class id of the MEs the ONU reports; empty when unreadable.
  nlohmann::ordered_json getSupportedOmciMEs();
  bool sendMibReset();
  // Empty when the upload, a GAL profile probe or a VLAN filter read found
  // no answer.
  nlohmann::ordered_json sendMibUpload(bool useStringForKeys = false, bool addOmciMe = true, bool dump = false);

  // config: a list of entries, each class name to instance id to attributes.
  // supported_mes null or empty: read from the ONU; a table that cannot be
  // read makes the answer false. Unsupported names are appended to
  // unsupported_mes when it is a list.
  bool isConfigSupported(const nlohmann::ordered_json& config, const nlohmann::ordered_json* supported_mes = nullptr,
                         nlohmann::ordered_json* unsupported_mes = nullptr, bool suppress_logs = false);
  // True when the update FAILED. currentConfig null: the MIB is uploaded
  // first; otherwise it is updated in place as the update proceeds.
  bool updateConfig(nlohmann::ordered_json* currentConfig, const nlohmann::ordered_json& newConfig,
                    bool checkOnu = false, UpdatePolicy updatePolicy = UpdatePolicy::NoCheck,
                    const nlohmann::ordered_json* supportedMes = nullptr,
                    nlohmann::ordered_json* unsupportedMes = nullptr);

  // ---- T-CONTs ----
  // 0 when unreadable.
  int getTContAllocId(int tcont_id = DEFAULT_TCONT_ME_ID);
  // Null when unreadable or 0.
  std::optional<int> getTotalNumberTconts(int entity_id = ANI_G_ME_ID);
  static int getBasePptpEthernetUniId() { return BASE_PPTP_ETHERNET_UNI_ID; }
  static int baseTcontIdFor(const std::string& vendor_id);
  int getBaseTcontId() const { return baseTcontIdFor(facts_.vendorId); }
  // The first T-CONT from the base whose Alloc-ID is outside the unicast
  // range 1153..4095; null when none.
  std::optional<int> getFreeTcont(int ani_g_entity_id = ANI_G_ME_ID);
  std::optional<int> getTcontByAllocId(int allocId, int ani_g_entity_id = ANI_G_ME_ID);

  // ---- UNI ports ----
  // ports: the ONU's port list, to which new ports are added; onu: the ONU
  // the port objects refer to (may be empty). Returns a copy of the list.
  std::vector<std::shared_ptr<UniPort>> getUniPorts(std::vector<std::shared_ptr<UniPort>>& ports,
                                                    const std::weak_ptr<Onu>& onu, bool forceUpdate = false);

  // The engine's last result; "Send Failed" without an engine.
  omci::OmciStatus getLastReason();
  std::string getLastReasonStr();

 private:
  omci::OmciCommon_1904_2* engine() const { return engine_ ? engine_() : nullptr; }
  // Sets the table rows of dict (removed from it); false when any failed.
  bool setTableRows(const std::string& name, int entity_id, nlohmann::ordered_json& dict);
  nlohmann::ordered_json fullGet(const std::string& name, int entity_id, bool& answered);

  EngineSource engine_;
  Facts facts_;
};

// Text ids of a configuration, compared against an image with integer keys
// as numbers; the canonical form (decimal, no leading zeros) or the id as it
// stands when it is no number.
std::string omciInstanceKey(const std::string& id, bool integer_keys);

}  // namespace wuro
