#pragma once
// Cascading of OLTs over their network ports (firmware R3.0.0 and later):
// the cached "Cascading" attributes of the OLT's ETH Port, the master's
// slave table and fault reports, and best-effort shaping of the cascading
// traffic through the OLT's cascading Traffic Control and its profile.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wuro/lib/code_map.h"
#include "wuro/lib/orvik_lock.h"

namespace wuro {

class Olt;

inline constexpr int GROUP_ID_MIN = 0, GROUP_ID_MAX = 127, GROUP_ID_DEFAULT = 0;
inline constexpr int PORT_ID_MIN = 0, PORT_ID_MAX = 63, PORT_ID_DEFAULT = 0;
// The times are the OLT's own values, in nanoseconds.
inline constexpr std::int64_t RESP_TIMEOUT_NANOSEC_MIN = 15000, RESP_TIMEOUT_NANOSEC_MAX = 50000;
inline constexpr std::int64_t INACT_TIMEOUT_NANOSEC_DISABLED = 0, INACT_TIMEOUT_NANOSEC_MIN = 30000;
inline constexpr std::int64_t INACT_TIMEOUT_NANOSEC_MAX = 1000000, INACT_TIMEOUT_NANOSEC_DEFAULT = 384000;
inline constexpr std::int64_t RQST_PERIOD_NANOSEC_MIN = 15000, RQST_PERIOD_NANOSEC_MAX = 1000000;
inline constexpr std::int64_t BE_RATE_KBPS_MIN = 976, BE_RATE_KBPS_MAX = 63962160, BE_RATE_KBPS_DEFAULT = 10000000;
inline constexpr std::int64_t BE_BURST_BYTES_MIN = 16384, BE_BURST_BYTES_MAX = 1073725440;
inline constexpr std::int64_t BE_BURST_BYTES_DEFAULT = 256000;
inline constexpr int VID_MIN = 0, VID_MAX = 4094, COS_MIN = 0, COS_MAX = 7;

// What the attributes of one OltCascading share; it outlives them.
struct CascShared {
  CascShared(std::string log_ctxt_, std::weak_ptr<Olt> olt_, common::Clock* clock)
      : log_ctxt(std::move(log_ctxt_)), olt(std::move(olt_)), lock(false, clock) {}
  const std::string log_ctxt;  // "OLT <mac> Cascading "
  // Non-owning: the OLT owns its cascading object.
  const std::weak_ptr<Olt> olt;
  // Guards only the cached values, for the moment of a copy.
  mutable OrvikLock lock;
};

// One cached "Cascading" attribute of ETH Port 0. Any thread; the value is
// guarded by the shared lock, which is never held across a request.
class CascAttribute {
 public:
  CascAttribute(const CascShared& shared, std::string leaf, const CodeToName* get_enum = nullptr,
                const NameToCode* set_enum = nullptr, std::string display_name = "");

  // The cached value unless unknown or forced; then read (3 tries). Null on
  // failure, and below R3.0.0 (nothing is read there).
  nlohmann::ordered_json get_attr_val(bool forceUpdate = false);
  // Writes unless the current value equals it (always_write: written
  // anyway); RAM, one Set. The cache follows an accepted write; when the
  // lock is busy then, the value becomes unknown instead.
  bool set_attr_val(const nlohmann::ordered_json& value, bool always_write = false);
  // Null when unknown or while the lock is busy.
  nlohmann::ordered_json cached() const;

  const std::string& leaf() const { return leaf_; }
  const std::string& display_name() const { return display_; }

 private:
  // Caches a value read when no write came in since `gen` was taken.
  void store_read(const nlohmann::ordered_json& v, std::uint64_t gen);
  void store_written(const nlohmann::ordered_json& v);

  const CascShared& shared_;
  const std::string leaf_;
  const CodeToName* get_enum_;
  const NameToCode* set_enum_;
  const std::string display_;
  // Moves on every write; a cached value of an older generation is unknown.
  std::atomic<std::uint64_t> gen_{0};
  nlohmann::ordered_json value_;  // under the lock
  std::uint64_t value_gen_ = 0;   // under the lock
};

// Called from the application's OLT configuration step; the cached values
// may be read from any thread. Built by Olt::getCascading.
class OltCascading {
 public:
  // Finds the cascading Traffic Control and its profile (from R3.0.0). The
  // OLT is held by weak reference.
  explicit OltCascading(Olt& olt);
  OltCascading(const OltCascading&) = delete;
  OltCascading& operator=(const OltCascading&) = delete;

  // Every attribute and the slave table, read once; false at the first
  // that cannot be had.
  bool initAttributes();

  // "Disabled", "Master" or "Slave"; the setter always writes (the
  // operational state may differ from the configured one).
  std::optional<std::string> getConfigState(bool forceUpdate = false);
  bool setConfigState(const std::string& state = "Disabled");
  // Always read.
  std::optional<std::string> getOperState();
  // {"group", "port"}.
  std::optional<nlohmann::ordered_json> getId(bool forceUpdate = false);
  bool setId(int group = GROUP_ID_DEFAULT, int port = PORT_ID_DEFAULT);
  std::optional<std::int64_t> getResponseTimeout(bool forceUpdate = false);
  std::optional<std::int64_t> getRequestPeriod(bool forceUpdate = false);
  std::optional<std::int64_t> getInactivityTimeout(bool forceUpdate = false);
  // A missing value keeps the current one. The two writes go in the order
  // that never leaves the OLT with a response time-out above its period.
  bool setMasterTimes(std::optional<std::int64_t> respTimeout = std::nullopt,
                      std::optional<std::int64_t> reqPeriod = std::nullopt);
  // 0 switches it off.
  bool setInactivityTimeout(std::int64_t inactTimeout = INACT_TIMEOUT_NANOSEC_DEFAULT);
  std::optional<std::string> getMcastMacAddress(bool forceUpdate = false);
  // Colon, dash or no separators.
  bool setMcastMacAddress(const std::string& mac);
  // {"tpid", "cos", "vid"}.
  std::optional<nlohmann::ordered_json> getVlan(bool forceUpdate = false);
  // Keys missing from `vlan` keep their current values.
  bool setVlan(const nlohmann::ordered_json& vlan);
  // [] when the OLT reports none; nullopt when unreadable.
  std::optional<std::vector<int>> getSlavePortIdTable(bool forceUpdate = false);
  // Written sorted; ids outside PORT_ID_MIN..PORT_ID_MAX send nothing.
  bool setSlavePortIdTable(std::vector<int> ids);

  // The master's fault reports; the OLT clears each one by the reading.
  std::optional<bool> getDuplicateMasterDetect();
  std::optional<nlohmann::ordered_json> getErroredSlaves();
  std::optional<nlohmann::ordered_json> getSlaveResponseDelays();

  // Best-effort shaping of the cascading traffic (kbit/s, bytes); nullopt
  // below R3.0.0.
  std::optional<std::int64_t> getMaxRate();
  bool setMaxRate(std::int64_t rate = BE_RATE_KBPS_DEFAULT);
  std::optional<std::int64_t> getMaxBurst();
  bool setMaxBurst(std::int64_t burst = BE_BURST_BYTES_DEFAULT);
  std::optional<std::uint32_t> trafCtrlId() const;
  std::optional<std::uint32_t> trafProfId() const;

  // The cached getters' values, labelled.
  nlohmann::ordered_json getInfo();
  std::string dumpText();
  void dump();

  const std::string& log_ctxt() const { return shared_.log_ctxt; }
  OrvikLock& my_lock() const { return shared_.lock; }

 private:
  std::shared_ptr<Olt> olt() const;
  bool fw_ok() const;
  std::optional<std::int64_t> read_int(CascAttribute& a, bool forceUpdate);
  // A one-shot read of a fault report (cleared by the OLT as it answers).
  std::optional<nlohmann::ordered_json> read_report(const char* leaf, const char* what, bool empty_is_failure);
  void findTrafficControl();
  // Moves the cascading control to a profile holding rate and burst.
  bool shape(std::int64_t rate, std::int64_t burst);

  const std::string olt_address_;
  CascShared shared_;
  CascAttribute configState_;
  CascAttribute operState_;
  CascAttribute id_;
  CascAttribute respTimeout_;
  CascAttribute inactTimeout_;
  CascAttribute reqPeriod_;
  CascAttribute mcastMacAddress_;
  CascAttribute vlan_;

  mutable std::mutex m_;  // the fields below
  std::optional<std::vector<int>> slavePortIdTable_;
  std::optional<std::uint32_t> trafCtrlId_;
  std::optional<std::uint32_t> trafProfId_;
  std::int64_t maxRate_ = BE_RATE_KBPS_DEFAULT;
  std::int64_t maxBurst_ = BE_BURST_BYTES_DEFAULT;
};

}  // namespace wuro
