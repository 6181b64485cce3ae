#pragma once
// One EPON logical link of a DPoE ONU: the base link ("Both") or a data link
// ("Data"). The OLT side (SLAs, counters, networks) is the Link base's; the
// ONU side goes over the ONU's DPoE transport: the link index, user traffic,
// report thresholds kept in step with the upstream SLA, queues and their
// rate limits, loopback and encryption on both ends.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wuro/wuro3/dpoe/dpoe_queue_config.h"
#include "wuro/wuro3/encrypted_link.h"
#include "wuro/wuro3/link.h"

namespace wuro {

class DpoeOnu;
namespace dpoe {
class Wuro_Dpoe_Messages;
}

// DPoE encryption modes on the ONU.
namespace dpoe_enc {
inline constexpr int None = 0, OneGDown = 1, TenGDown = 2, TenGBidirectional = 3;
}
// OLT encryption modes.
namespace olt_enc {
inline constexpr int Disabled = 0, Bidirectional = 1, Broadcast = 2, Downstream = 3, Integrity = 4;
}
const char* olt_encryption_mode_name(int mode);  // null outside the table
std::optional<int> olt_encryption_mode_code(const std::string& name);

inline constexpr int KEY_LIFE_DEFAULT = 3600;  // seconds
inline constexpr int KEY_LIFE_MIN = 10;
inline constexpr int KEY_LIFE_MAX = 65535;

// The link index of a link MAC on an ONU: the difference of their last
// three hex digits modulo 4096 (so an ONU near 0xFFF still gives small
// positive indices). Nothing for text that is not a MAC.
std::optional<int> dpoe_lidx(const std::string& onu_mac, const std::string& link_mac);

// Owner thread only (the controller's ONU worker), as Link, except the OLT
// encryption caches: the OLT's key switching sets the transmit key and the
// mode from its own thread, so those caches sit under `olt_cache_m`. No lock
// is held across a request.
class DpoeLink : public Link, public EncryptedLink {
 public:
  DpoeLink(std::uint32_t linkId, std::shared_ptr<Olt> olt, std::shared_ptr<DpoeOnu> onu,
           std::shared_ptr<const Options> options, std::string address, std::optional<std::uint32_t> llid,
           int linkType = link_type::Both);

  void clear_cache();
  void setRegistered(bool state, bool flapped = false, bool reacquire_onu = false) override;
  void dump() override;
  nlohmann::ordered_json getInfo() override;
  std::optional<std::uint32_t> getPonId() const override { return ponLlid; }

  std::optional<std::uint32_t> getLlid(bool forceUpdate = false);
  // True when the OLT holds `llid` afterwards (also when it already did).
  bool setLlid(std::uint32_t llid);
  int getLidx() const { return lidx; }

  bool setUpstreamSla(const Sla& sla) override { return setUpstreamSlaWErr(sla).first; }
  std::pair<bool, std::string> setUpstreamSlaWErr(const Sla& sla) override;

  bool usingDefaultRules() const { return useDefaultRules; }
  // The link's default rules on the ONU's PON port (downstream, to the
  // first configured user port) and on each configured user port (upstream).
  bool addDefaultDataPassingRules();
  bool clearDefaultDataPassingRules();
  bool enableUserTraffic(bool addDefaultRule = true);
  bool disableUserTraffic(bool removeDefaultRule = true);

  // thresh_KB: a service limit in kB instead of the SLA's.
  bool updateReportThreshold(std::optional<int> thresh_KB = std::nullopt, bool forceUpdate = false);
  std::optional<DpoeSimpleReportThresholds> getReportThresholds(bool forceUpdate = false);
  bool setReportThresholds(const DpoeSimpleReportThresholds& repThresh);

  std::optional<bool> getForwardingState(bool forceUpdate = true);
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                        bool passthru = false) override;
  bool enableLoopback();
  bool disableLoopback();

  // raw: the OLT mode number; else its name.
  std::optional<std::variant<int, std::string>> getEncryptionModeOnu(bool raw = true, bool forceUpdate = true);
  // A number (0..3) or an OLT mode name.
  bool setEncryptionModeOnu(const std::variant<int, std::string>& mode = 0);
  std::optional<int> getKeyExpiryTimeOnu(bool forceUpdate = true);
  bool setKeyExpiryTimeOnu(int timeout = KEY_LIFE_DEFAULT);

  // Any thread (OLT key switching and the ONU worker).
  std::optional<std::string> getEncryptionModeOlt(bool forceUpdate = true);
  bool setEncryptionModeOlt(int mode = olt_enc::Disabled) override;
  std::optional<std::pair<int, std::string>> getEncryptionTransmitKeyOlt(bool forceUpdate = false);
  bool setEncryptionTransmitKeyOlt(int keyIndex, const std::string& keyValue) override;
  // Key exchange (dpoe_link_encryption.cpp), any thread.
  std::string linkAddress() const override { return address; }
  bool encryptionConfigured() override;

  // raw: the code as stored; else its name ("Unknown" when unset).
  nlohmann::ordered_json getLastReturnCode(bool raw = true) const;

  bool setQueues(const DpoeLlidQueueConfig::Queues& queues);
  std::optional<DpoeLlidQueueConfig::Queues> getQueues(bool forceUpdate = true);
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getQueueCIR(int q_num = 0);
  bool setQueueCIR(int q_num = 0, std::int64_t burst_size = 0, std::int64_t cir = 0);
  std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> getQueueEIR(int q_num = 0);
  bool setQueueEIR(int q_num = 0, std::int64_t burst_size = 0, std::int64_t eir = 0);

  bool setPriorityMap(const std::shared_ptr<PriorityMap>& priority_map = nullptr) override;

  std::shared_ptr<DpoeOnu> getDpoeOnu() const;

  std::string address;  // 12 hex digits, no colons
  std::optional<std::uint32_t> ponLlid;
  bool isDereg = false;
  int lidx = 0;
  bool useDefaultRules = false;
  // A code, or nothing before the first request.
  std::optional<int> dev_rc = 0x80;
  std::optional<DpoeSimpleReportThresholds> thresholds;
  std::optional<bool> forwarding_state;
  // As an OLT mode number; a known-unmappable ONU mode caches nullopt in
  // the inner optional.
  std::optional<std::optional<int>> enc_mode_onu;
  std::optional<int> key_expiry_time;
  // The ONU's OAM message statistics as accumulated on the Both link.
  std::map<std::string, long long> oamCtrs;

 private:
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> onuTransport() const;
  bool action(const char* leaf, const nlohmann::ordered_json& value, const char* error);
  std::optional<DpoeQueue> queue(int q_num);
  bool validQueue(int q_num);
  void setLogCtxt();

  // The OLT caches, reached from two threads. The number is cached, never
  // the name, so getter and setter compare the same thing.
  // A read keeps what it got only when no write or clear came meanwhile;
  // a late answer must not hide a newer write from the setter's skip.
  mutable std::mutex olt_cache_m;
  std::uint64_t olt_cache_gen = 0;
  std::optional<int> enc_mode_olt;
  std::optional<std::pair<int, std::string>> tx_key_olt;
  // Whether the ONU's mode, as last read or set, is not None: what the key
  // exchange listener's thread may see of the ONU cache.
  std::optional<bool> onu_encrypts;
};

}  // namespace wuro
