#pragma once
// The embedded data service of one GPON Data or Xgem link, provisioned on
// the ONU over OMCI: a fixed recipe of MEs that bridges the link's GEM port
// to the ONU's UNI ports (or its VEIP), either passing frames unchanged
// ("Unmodified") or adding a C-tag upstream ("Add C-Tag"); its read-back,
// its removal, and the network's broadcast GEM port after it.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuro/wuro3/gpon/update_policy.h"

namespace wuro {

class GponLink;
class GponOmciImage;
class GponOnu;

enum class TrafficTypeEnum : int {
  Disabled = 0,
  Unmodified = 1,
  AddCTag = 2,
};

// "Disabled", "Unmodified", "Add C-Tag"; nullopt for another text.
std::optional<TrafficTypeEnum> trafficTypeFromName(std::string_view name);
std::string trafficTypeName(TrafficTypeEnum t);

inline constexpr int MAX_VLAN_ID = 4094;
inline constexpr int MAX_PCP = 15;  // the "not set" PCP
inline constexpr int MAX_PRIORITY = 7;
inline constexpr int SERVICE_TPID = 0x8100;
inline constexpr int NO_NETWORK_BCAST_ID = 32766;
inline constexpr int RELEASED_ALLOC_ID = 65535;

// Applies a list of ME entries (class name to instance id to attributes) to
// the ONU in order: an ME whose class has Create counts as present only when
// its Get returned a non-zero integer attribute, and is created otherwise;
// a present ME (or one of a class without Create) gets a Set of the
// attributes that differ. True on success. applied: when given, every ME
// created or set is merged into it as it is done, also when a later one
// fails, so a caller can remove what was left behind.
bool serviceConfig(const std::string& log_ctxt, GponOmciImage& onu, const nlohmann::ordered_json& newConfig,
                   UpdatePolicy updatePolicy = UpdatePolicy::NoCheck, nlohmann::ordered_json* applied = nullptr);

// The broadcast GEM port MEs (GEM CTP 266, GEM interworking TP 6, bridge
// port 9000) on bridge 513 + the T-CONT offset of datalinkAllocId, or on
// the default bridge. Applied MEs are merged into meChanges, also on failure.
bool setupBcastTraffic(GponOmciImage& onu, int bcastXgemPortId, nlohmann::ordered_json* meChanges = nullptr,
                       bool useDefaultBridge = false, std::optional<int> datalinkAllocId = std::nullopt,
                       int basePortNum = 8);
// Deletes them, bridge port first; stops at the first failure.
bool disableBcastTraffic(GponOmciImage& onu, std::optional<int> bcastXgemPortId = std::nullopt);

// What a provisioning asks for. Port numbers (n at most the ONU's last UNI
// number and below 256) and ME ids mix freely in uniPorts; empty: the last
// UNI port. meChanges: filled with the MEs created or changed.
struct ServiceTrafficArgs {
  std::string traffic_type = "Unmodified";
  std::optional<int> ctag;
  std::vector<int> uniPorts;
  std::optional<int> tcontId;
  nlohmann::ordered_json* meChanges = nullptr;
  bool createBcast = true;
  bool resetMib = true;
};

// Owner thread only, as its link; owned by the link, which outlives it.
class GponService {
 public:
  explicit GponService(GponLink& link);

  bool enableUserTraffic(const ServiceTrafficArgs& args);
  bool setUntaggedTraffic(std::vector<int> uniPorts = {}, nlohmann::ordered_json* meChanges = nullptr,
                          bool createBcast = true);
  bool setCtaggedTraffic(std::optional<int> ctag = std::nullopt, std::vector<int> uniPorts = {},
                         nlohmann::ordered_json* meChanges = nullptr, bool createBcast = true);
  bool disableUserTraffic();
  bool cleanupUserTraffic(const nlohmann::ordered_json& meChanges);

  // Stored for the next provisioning; the ONU is not touched.
  bool setCtag(std::optional<int> ctag);
  int getCtag(bool forceUpdate = false);
  // 0..7, or 15 for "not set".
  bool setCtagPcp(std::optional<int> ctag_pcp);
  int getCtagPcp(bool forceUpdate = false, std::optional<int> uniPort = std::nullopt);
  // A list of VLAN ids, or one integer.
  bool setEvplVids(const nlohmann::ordered_json& vids);
  std::optional<std::vector<int>> getEvplVids(bool forceUpdate = false) const;
  bool setVeipMeId(std::optional<int> id);
  std::optional<int> getVeipMeId() const { return veip_me_id; }
  bool setUsPriorityQueueId(std::optional<int> id);
  std::optional<int> getUsPriorityQueueId() const { return upstream_priority_queue_id; }
  bool setTrafficSchedulerId(std::optional<int> id);
  std::optional<int> getTrafficSchedulerId() const { return traffic_scheduler_id; }
  // Read from the ONU when unknown or forced. uniPort: a port number or UNI
  // ME id; its extended VLAN ME is found by its place in the provisioned
  // list.
  TrafficTypeEnum getTrafficType(bool forceUpdate = false, std::optional<int> uniPort = std::nullopt);

  int getTcontId() const { return tcontId; }
  const std::vector<int>& getUniPortMeIds() const { return uniPorts; }

 private:
  std::optional<nlohmann::ordered_json> recipe(int allocId, int tcont, int queue, int scheduler,
                                               const std::vector<int>& unis) const;
  nlohmann::ordered_json ruleTable() const;
  int extVlanInstance(std::optional<int> uniPort) const;
  std::vector<int> resolveUnis(const std::vector<int>& given, GponOnu& onu);
  bool provisionBcast(int allocId, nlohmann::ordered_json* meChanges);

  GponLink& link_;  // logs with its log_ctxt, which follows its XGEM port id
  std::optional<TrafficTypeEnum> trafficType;
  int allocId = 0;
  int tcontId = 0;
  std::optional<int> veip_me_id;
  std::optional<int> upstream_priority_queue_id;
  std::optional<int> traffic_scheduler_id;
  int keyRing = 0;
  std::vector<int> uniPorts;  // PptpEthernetUni (or VEIP) ME ids served, in provisioning order
  int tpid = 0;
  std::optional<int> ctag;
  int ctag_pcp = MAX_PCP;
  std::optional<std::vector<int>> evpl_vids;
};

}  // namespace wuro
