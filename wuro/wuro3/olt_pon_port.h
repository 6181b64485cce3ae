#pragma once
// The OLT's PON port (number 1): a cache of the port's PAXU settings on
// object type "PON Port", so that ordinary reads do not reach the OLT and
// repeated writes of the same value send nothing; its administrative state;
// the EPON link heartbeat; protection switching, burst overhead profiles,
// degraded-ONU thresholds, speeds, PON tag, unprovisioned tables and the
// accumulated counters.
//
// Operations never throw: they log on the "WURO" logger and return false or
// nullopt. Range and mode checks come before any traffic.

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/epon_link_discovery.h"  // WURO_DPOE_OAM_VERSION
#include "wuro/lib/bytes.h"
#include "wuro/wuro3/burst_overhead_profile.h"
#include "wuro/wuro3/counter_accumulator.h"
#include "wuro/wuro3/port_attribute.h"

namespace wuro {

class Olt;
struct Options;

inline constexpr int HBTX_PERIOD = 1000;
inline constexpr int MIN_LEARNING_LIMIT = 0;
inline constexpr int MAX_LEARNING_LIMIT = 2046;
inline constexpr int DFLT_ONU_FAIL_LIMIT_TIMEFRAME_MSEC = 500;

// The 70 PON port counter names in display order.
const std::vector<std::string>& initPonPortCtrs();

// The port has no thread of its own: the OLT's worker and the OLT object
// call it. The cached values are guarded by the port's lock (any thread);
// state, mode, the heartbeat fields and the counters belong to the caller's
// thread, except hbtxTemplateSent, which an OLT reset clears from the
// OLT's worker.
class OltPonPort {
 public:
  // Nothing is read here. The port reaches its OLT through a weak
  // reference: an Olt not owned by a shared_ptr leaves it without transport.
  OltPonPort(Olt& olt, int number = 1);
  // Virtual: refresh tests stand in for the port's reads.
  virtual ~OltPonPort();
  OltPonPort(const OltPonPort&) = delete;
  OltPonPort& operator=(const OltPonPort&) = delete;

  // Reads every setting the port needs, once; false at the first one that
  // cannot be had.
  virtual bool initAttributes();
  // EPON link heartbeat: the period, then the template built from the port
  // MAC. The result is the template write's (the period's without a MAC).
  bool init_hbtx();
  bool hbtxTemplateSent() const { return hbtx_sent_.load(); }
  // An OLT reset clears it; the next link listing sends the template again.
  void setHbtxTemplateSent(bool sent) { hbtx_sent_ = sent; }
  Bytes hbtxTemplate() const;

  int number() const { return number_; }
  int getPortNumber() const { return number_; }
  std::string getOltAddress() const { return olt_address_; }
  std::string getPortMacAddress() const;
  const std::string& log_ctxt() const { return owner_.log_ctxt; }
  std::optional<std::string> mode() const;
  bool operator==(const OltPonPort& o) const { return number_ == o.number_; }

  nlohmann::ordered_json getInfo();
  std::string dumpText();
  void dump();

  // The attribute table: the 42 entries by key, and the cached values by
  // the 21 named properties ("dsFec" is dsFec_epon or dsFec_gpon by the
  // cached mode). Null for a name that resolves to no entry.
  PortAttribute* attribute(std::string_view key);
  PortAttribute* modeAttribute(std::string_view name);
  static const std::vector<std::string>& propertyNames();
  nlohmann::ordered_json cachedValue(std::string_view name);
  // False (nothing set) when the name resolves to no entry.
  bool setCachedValue(std::string_view name, nlohmann::ordered_json value);

  // Administrative state: 1 enabled, 0 disabled; nullopt while the OLT
  // gives none.
  std::optional<int> getState(bool forceUpdate = false);
  std::optional<bool> getOperState();
  bool disablePort();
  // Without a time-out: the options' enableTimeout.
  bool enablePort(std::optional<common::Clock::duration> timeout = std::nullopt);

  // Settings.
  std::optional<std::string> getGponEncryptionMode(bool forceUpdate = false);
  bool setGponEncryptionMode(const std::string& encMode = "Disabled");
  std::optional<int> getKeyLifetime(bool forceUpdate = false);
  bool setKeyLifetime(int keyLifetime);
  std::optional<bool> getDsFec(bool forceUpdate = false);
  // true/false or 1/0; anything else is refused.
  bool setDsFec(const nlohmann::ordered_json& dsFec = true);
  std::optional<bool> getUsFec(bool forceUpdate = false);
  std::optional<int> getMtu(bool forceUpdate = false);
  bool setMtu(int mtu);
  std::optional<int> getGrantSpacing(bool forceUpdate = false);
  bool setGrantSpacing(int grantSpacing, bool persist = true);
  std::optional<std::string> getDiscoveryState(bool forceUpdate = false);
  bool setDiscoveryState(bool discoveryState = false);
  std::optional<int> getDiscoveryPeriod(bool forceUpdate = false);
  bool setDiscoveryPeriod(std::optional<int> discoveryPeriod);
  std::optional<int> getEponSyncTime(bool forceUpdate = false);
  bool setEponSyncTime(int synctime, bool persist = true);
  std::optional<int> getEponLaserOnTime(bool forceUpdate = false);
  bool setEponLaserOnTime(int ontime, bool persist = true);
  std::optional<int> getEponLaserOffTime(bool forceUpdate = false);
  bool setEponLaserOffTime(int offtime, bool persist = true);
  // The PON ID is 32 bits unsigned: an int would not hold the upper half.
  std::int64_t getPonId(bool forceUpdate = false);
  bool setPonId(std::int64_t ponId = 0);
  std::optional<int> getLinkLearningLimit();
  bool setLinkLearningLimit(int limit);
  std::optional<std::uint64_t> getGponSuperframeCounter();
  std::optional<bool> getAutoAllocIdAssignment(bool forceUpdate = false);
  bool setAutoAllocIdAssignment(bool autoAlloc = true);
  std::optional<bool> getAutoOnuIdAssignment(bool forceUpdate = false);
  bool setAutoOnuIdAssignment(bool autoOnuIdAssign = false);
  std::optional<bool> getAutoLlidAssignment(bool forceUpdate = false);
  bool setAutoLlidAssignment(bool autoLlidAssign = false);
  std::optional<bool> getEponZeroOverheadEncryption(bool forceUpdate = false);
  bool setEponZeroOverheadEncryption(bool overhead = true);
  std::optional<bool> getSfpTxDisableIgnore(bool forceUpdate = false);
  bool setSfpTxDisableIgnore(bool ignore = true);
  std::optional<int> getMaxRoundTripTime(bool forceUpdate = false);
  bool setMaxRoundTripTime(int max_rtt = 250);
  std::optional<std::string> getSharedDownstreamPolicer(bool forceUpdate = false);
  bool setSharedDownstreamPolicer(const std::string& state);

  // Protection switching.
  std::optional<std::string> getProtectionState(bool forceUpdate = false);
  bool setProtectionState(const std::string& state);
  std::optional<std::string> getProtectionMode(bool forceUpdate = false);
  bool setProtectionMode(const std::string& mode, std::optional<common::Clock::duration> timeout = std::nullopt);
  std::optional<std::string> getProtectionTrigger();
  // "Enabled"/"Disabled" or a boolean.
  bool setProtectionTrigger(const nlohmann::ordered_json& state);
  std::optional<bool> getProtectionHoldoverState(bool forceUpdate = false);
  bool setProtectionHoldoverState(bool state = false);
  std::optional<std::string> getProtectionLogicState();
  // {"active", "standby"} in ms; an empty record below R2.3.0.
  std::optional<nlohmann::ordered_json> getProtectionLogicPeriods(bool forceUpdate = false);
  bool setProtectionLogicActivePeriod(int period);
  bool setProtectionLogicStandbyPeriod(int period);
  std::optional<std::string> getProtectionInactivityAlarm();
  // {"onu_count", "time_window"}; an empty record below R5.0.0.
  std::optional<nlohmann::ordered_json> getProtectionClusterFailure(bool forceUpdate = false);
  bool setProtectionClusterFailureCount(int onu_count = 0);
  bool setProtectionClusterFailureWindow(int time_window = 0);

  // Burst overhead profiles (GPON).
  std::vector<BurstOverheadProfile> getBurstOverheadProfiles(bool forceUpdate = true);
  // Every profile is checked before any is written: one invalid profile
  // makes the call false with nothing written.
  bool setBurstOverheadProfiles(const std::vector<BurstOverheadProfile>& profiles);

  // Degraded-ONU thresholds (GPON): lower-case keys.
  nlohmann::ordered_json getDegradedOnuThresholdValues();
  bool setDegradedOnuErrorRatio(int ratio = 20);
  bool setDegradedOnuMinSamples(int samples = 100);
  bool setDegradedOnuHecErrorRatio(int ratio = 20);
  bool setDegradedOnuMinHecSamples(int samples = 100);

  // Speed pairs "down/up" ("10Gbps/25Gbps"); nullopt when unreadable or empty.
  std::optional<std::vector<std::string>> getSupportedSpeeds(bool forceUpdate = false);
  std::optional<std::vector<std::string>> getSpeeds(bool forceUpdate = false);
  bool setSpeeds(const std::vector<std::string>& speeds);

  // 16 lower-case hex digits; "" below R4.1.0.
  std::optional<std::string> getPonTag(bool forceUpdate = false);
  bool setPonTag(const std::string& tag = "");

  std::vector<std::string> getUnprovisionedMacTable();
  bool clearUnprovisionedMacTable(const std::optional<std::vector<std::string>>& mac_list = std::nullopt);
  std::vector<std::string> getUnprovisionedOsnTable();
  bool clearUnprovisionedOsnTable(const std::optional<std::vector<std::string>>& osn_list = std::nullopt);

  // Counters.
  nlohmann::ordered_json getPktCounters(bool clear_on_read = false, bool passthru = false);
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                        bool passthru = false);
  bool clearCounters();
  const CounterAccumulator& ponPortCtrs() const { return ctrs_; }

 private:
  std::shared_ptr<Olt> olt() const;
  const Options& options() const;
  // The mode in lower case ("epon"); "" before initialisation.
  std::string mode_suffix() const;
  bool is_epon() const;
  bool is_gpon() const;
  bool fw(const char* release) const;
  // False (with the message) while the port is enabled, or when its state
  // cannot be read.
  bool disabled_only(const char* what);
  bool in_range(const char* what, int v, int lo, int hi);
  bool transport_or_log();
  nlohmann::ordered_json read(std::string_view key, bool forceUpdate);
  std::optional<int> read_int(std::string_view key, bool forceUpdate);
  std::optional<bool> read_bool(std::string_view key, bool forceUpdate);
  std::optional<std::string> read_text(std::string_view key, bool forceUpdate);
  bool write(std::string_view key, const nlohmann::ordered_json& value,
             paxu::PaxuStore config = paxu::PaxuStore::ram,
             common::Clock::duration timeout = PortAttribute::kSetTimeout);
  // Writes the admin state; `timeout` bounds the Set.
  bool write_admin(bool enable, common::Clock::duration timeout);
  bool update_degraded(const std::string& key, int value);
  std::optional<std::vector<std::string>> speed_list(std::string_view key, bool forceUpdate);
  bool clear_table(const char* key, const char* what, nlohmann::ordered_json remainder);

  const int number_;
  const std::string olt_address_;
  std::shared_ptr<const Options> options_;  // shared: the OLT's options outlive a refresh
  PortAttributeOwner owner_;
  std::map<std::string, PortAttribute, std::less<>> attrs_;
  std::optional<std::string> mode_;
  std::optional<int> state_;
  Bytes hbtx_template_;
  std::atomic<bool> hbtx_sent_{false};
  CounterAccumulator ctrs_;
};

}  // namespace wuro
