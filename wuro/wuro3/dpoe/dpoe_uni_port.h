#pragma once
// A customer-facing port of a DPoE ONU: every request goes to the ONU's
// 'User Port' object whose instance is the port number, over the ONU's
// DPoE transport. It covers the port's state, auto-negotiation (speeds and
// duplex), MAC tables and learning limits, port settings, counters,
// loopback and the port's downstream queues. Values are cached; getters
// with forceUpdate read when the cache is empty or when forced, setters
// keep what the ONU accepted, clear_cache forgets them all.
//
// Owner thread only (the ONU's).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wuro/lib/code_map.h"
#include "wuro/lib/device_reply.h"
#include "wuro/wuro3/dpoe/dpoe_queue_config.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

class DpoeOnu;
namespace dpoe {
class Wuro_Dpoe_Messages;
}

// PHY type codes to names; codes not listed read as "Undefined".
extern const CodeToName PhyTypeEnum;

// 'Interface Port Auto Negotiation': what the port can do and what it
// advertises now (capability words).
struct DpoeAutoNeg {
  int max_capab = 0;
  int curr_capab = 0;
  bool operator==(const DpoeAutoNeg&) const = default;
};

// Bits of an auto-negotiation capability word.
namespace dpoe_capab {
inline constexpr int k5G = 512, k2_5G = 256, kMdi = 128, kFlowControl = 64, k10G = 32, k1G = 16, k100M = 8,
                     k10M = 4, kFullDuplex = 2, kHalfDuplex = 1;
}

// Speed names with their bits, fastest first. Immutable.
struct DpoeSpeedBit {
  const char* name;
  int bit;
};
inline constexpr DpoeSpeedBit kDpoeSpeeds[] = {{"10Gbps", dpoe_capab::k10G},  {"5Gbps", dpoe_capab::k5G},
                                               {"2.5Gbps", dpoe_capab::k2_5G}, {"1Gbps", dpoe_capab::k1G},
                                               {"100Mbps", dpoe_capab::k100M}, {"10Mbps", dpoe_capab::k10M}};

class DpoeUniPort : public UniPort {
 public:
  // `index`: the port's position among the ONU's UNI ports.
  DpoeUniPort(int number, std::weak_ptr<Onu> onu, int index);

  void clear_cache();
  void dump() override;
  nlohmann::ordered_json getInfo() override;

  std::shared_ptr<DpoeOnu> getDpoeOnu() const;

  // ---- state and auto-negotiation ----
  std::optional<int> getMauMediaAvailable();
  // Operational state: 1 when media is available.
  std::optional<int> getState();
  std::optional<int> getMacEnableStatus(bool forceRefresh = false);
  std::optional<int> getAdminState(bool forceRefresh = false) { return getMacEnableStatus(forceRefresh); }
  bool setAdminState(int state = 1);
  // {"max_capab", "curr_capab"}; empty when not obtained.
  nlohmann::ordered_json getPortAutoNegotiation(bool forceUpdate = true);
  std::optional<std::vector<std::string>> getSupportedSpeedList();
  std::optional<std::vector<std::string>> getAdvertisedSpeedList();
  bool setAdvertisedSpeedList(const nlohmann::ordered_json& speed_list);
  std::optional<std::string> getSpeed(bool forceUpdate = false);
  bool setSpeed(const std::string& speed);
  std::optional<std::vector<std::string>> getSupportedDuplexList();
  std::optional<std::vector<std::string>> getAdvertisedDuplexList();
  bool setAdvertisedDuplexList(const nlohmann::ordered_json& duplex_list);
  std::optional<std::string> getDuplex(bool forceUpdate = false);
  bool setDuplex(const std::string& duplex);
  std::optional<std::string> getCurrentDuplex();
  std::optional<std::string> getPhyType();
  std::optional<int> getPhyTypeRaw();

  // ---- MAC tables and learning ----
  bool clearDynamicMacAddrTable();
  bool addDynamicMacAddresses(const std::vector<std::string>& macAddresses);
  bool removeDynamicMacAddresses(const std::vector<std::string>& macAddresses);
  std::optional<std::vector<std::string>> getDynamicMacAddressTable();
  bool clearStaticMacAddrTable();
  bool addStaticMacAddresses(const std::vector<std::string>& macAddresses);
  bool removeStaticMacAddresses(const std::vector<std::string>& macAddresses);
  std::optional<std::vector<std::string>> getStaticMacAddressTable();
  std::optional<int> getMacLearningMaxAllowed(bool forceUpdate = true);
  bool setMacLearningMaxAllowed(std::int64_t max_allowed = 100);
  std::optional<int> getMacLearningMinGuaranteed(bool forceUpdate = true);
  bool setMacLearningMinGuaranteed(std::int64_t min_guaranteed = 40);
  std::optional<bool> getSourceAddressAdmissionControl();
  bool setSourceAddressAdmissionControl(bool admin_control = true);
  std::optional<std::string> getMacAddress();

  // ---- port settings ----
  std::optional<int> getMaxFrameSizeLimit(bool forceUpdate = true);
  bool setMaxFrameSizeLimit(std::int64_t frame_size = 1518);
  std::optional<std::int64_t> getBroadcastRateLimit(bool forceUpdate = true);
  // 0xFFFFFFFF turns the limit off.
  bool setBroadcastRateLimit(std::int64_t bcast_rate_limit = 20000);
  // "Off", "802.1ae", or the code when it has no name. OAM 2.0 only.
  std::optional<std::variant<int, std::string>> getEncryptionMode(bool forceUpdate = true);
  bool setEncryptionMode(const std::string& enc_mode = "Off");
  std::optional<bool> getLocalSwitching(bool forceUpdate = true);
  bool setLocalSwitching(bool enable = false);
  nlohmann::ordered_json getPktCounters();
  nlohmann::ordered_json getXcastCounters();
  // loopback_type: 0 PHY layer, 1 MAC layer.
  bool enableLoopback(int loopback_type = 0);
  bool disableLoopback(int loopback_type = 0);
  // raw: the code as stored; else its name ("Unknown" when unset).
  nlohmann::ordered_json getLastReturnCode(bool raw = true) const;

  // ---- queues ----
  std::optional<DpoeLlidQueueConfig::Queues> getQueues(bool forceUpdate = true);
  bool setQueues(const DpoeLlidQueueConfig::Queues& queues);
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getQueueCIR(int q_num = 0);
  bool setQueueCIR(int q_num = 0, std::int64_t burst_size = 0, std::int64_t cir = 0);
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getQueueEIR(int q_num = 0);
  bool setQueueEIR(int q_num = 0, std::int64_t burst_size = 0, std::int64_t eir = 0);

  int index = 0;
  // A DPoE code, or nothing before the first request.
  std::optional<int> dev_rc = 0x80;
  std::string log_ctxt;

  // Caches, reset by clear_cache.
  std::optional<int> adminState;
  std::optional<std::string> speed;
  std::optional<std::string> duplex;
  std::optional<DpoeAutoNeg> auto_neg;
  std::optional<int> max_frame_size;
  std::optional<int> max_allowed;
  std::optional<int> min_guaranteed;
  std::optional<std::int64_t> bcast_rate_limit;
  std::optional<int> enc_mode;
  std::optional<bool> local_switching;

 private:
  // `fail_text`: how a missing transport is reported (with log_ctxt).
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> transport(const char* fail_text = "Unable to acquire ONU OAM Transport");
  // A leaf of the port: the value, or nothing; dev_rc follows the answer.
  std::optional<nlohmann::ordered_json> read(const char* branch, const char* leaf, bool multi = false);
  std::optional<std::int64_t> readInt(const char* branch, const char* leaf);
  bool write(const char* branch, const char* leaf, const nlohmann::ordered_json& value);
  bool portAction(const char* leaf, const nlohmann::ordered_json& value, int tries = 1);
  bool macList(const char* leaf, const std::vector<std::string>& macAddresses);
  std::optional<std::vector<std::string>> macTable(bool dynamic);
  bool oam2() const;
  // Reads the auto-negotiation when it is not cached.
  const DpoeAutoNeg* autoNeg();
  // Writes an advertised word; on success the cache advertises it.
  bool writeAutoNeg(int curr_capab);
  bool validQueue(int q_num);
  std::optional<DpoeQueue> queue(int q_num);

 public:
  // ---- port ingress rules ----
  bool addRule(const nlohmann::ordered_json& rule);
  bool removeRule(const nlohmann::ordered_json& rule);
  // Everything entering the port goes upstream on link index `lidx`.
  static nlohmann::ordered_json defaultDataPassingRule(int lidx);
  bool setDefaultDataPassingRule(int lidx = 0);
  bool clearDefaultDataPassingRule(int lidx = 0);
  bool clearPortRules();
  // A list of {"precedence", "clauses", "results"}, or null when nothing
  // was answered; cached.
  nlohmann::ordered_json getPortRules(bool forceUpdate = true);
  // Cached rules: null until read; clear_cache forgets them.
  nlohmann::ordered_json rules = nullptr;
};

}  // namespace wuro
