#pragma once
// The controller's seam to the device library: the passes reach the API and
// the OLT objects only through these interfaces, so their logic runs on
// fakes in unit tests and on the real library (dev_wuro.h) in the program.
//
// Sub-objects are the library's own abstract classes. A read keeps the three
// outcomes of common::ReadResult; "no answer or unreadable" is NoAnswer.
// Thread: as the object behind the adapter (the library's objects are
// any-thread); the interfaces add no state.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
class OltOnu;
}  // namespace wuro

namespace veltrin {

// The OLT's PON port. Gets with forceUpdate false answer from the library's
// cache of the port's settings.
class DevPonPort {
 public:
  virtual ~DevPonPort() = default;

  // "Mode" ("GPON"/"EPON", null before the first read), "PON MacAddr", ...
  virtual nlohmann::ordered_json getInfo() = 0;
  virtual common::ReadResult getMtu(bool forceUpdate = false) = 0;
  virtual bool setMtu(int mtu) = 0;
  // Lists of "down/up" texts such as "10Gbps/10Gbps".
  virtual common::ReadResult getSpeeds(bool forceUpdate = false) = 0;
  virtual common::ReadResult getSupportedSpeeds(bool forceUpdate = false) = 0;
  virtual bool setSpeeds(const std::vector<std::string>& speeds) = 0;
  // 1 enabled, 0 disabled.
  virtual common::ReadResult getState(bool forceUpdate = false) = 0;
  virtual common::ReadResult getProtectionState(bool forceUpdate = false) = 0;
  virtual common::ReadResult getProtectionMode(bool forceUpdate = false) = 0;
  virtual common::ReadResult getProtectionTrigger() = 0;
  // "Enabled"/"Disabled" or a boolean.
  virtual bool setProtectionTrigger(const nlohmann::ordered_json& state) = 0;
  virtual common::ReadResult getProtectionInactivityAlarm() = 0;
  // Counter name -> value under the OLT's names; empty when unreadable.
  virtual nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false) = 0;

  // ---- configuration sequence ----
  virtual bool enablePort() = 0;
  virtual bool setProtectionState(const std::string& state) = 0;
  virtual bool setProtectionMode(const std::string& mode) = 0;
  // The 32-bit PON ID as an unsigned number; no answer also when the port
  // holds none (0).
  virtual common::ReadResult getPonId(bool forceUpdate = false) = 0;
  virtual bool setPonId(std::int64_t pon_id) = 0;
  // "Disabled", "Downstream" or "Bidirectional".
  virtual common::ReadResult getGponEncryptionMode(bool forceUpdate = false) = 0;
  virtual bool setGponEncryptionMode(const std::string& mode) = 0;
  // Seconds.
  virtual common::ReadResult getKeyLifetime(bool forceUpdate = false) = 0;
  virtual bool setKeyLifetime(int seconds) = 0;
  virtual common::ReadResult getEponZeroOverheadEncryption(bool forceUpdate = false) = 0;
  virtual bool setEponZeroOverheadEncryption(bool on) = 0;
  // "Enabled"/"Disabled".
  virtual common::ReadResult getSharedDownstreamPolicer(bool forceUpdate = false) = 0;
  virtual bool setSharedDownstreamPolicer(const std::string& state) = 0;

  // ---- PON PHY settings ----
  // Grant spacing, EPON sync and laser times: the port must be disabled for
  // a set. Sets of the reset-bound values (FEC, burst profiles, maximum
  // round-trip time, PON-TAG) reach the running OLT only after a reset.
  // EPON: sets the upstream FEC too.
  virtual bool setDsFec(bool on) = 0;
  virtual common::ReadResult getGrantSpacing(bool forceUpdate = false) = 0;
  virtual bool setGrantSpacing(int spacing) = 0;
  // "Enabled"/"Disabled".
  virtual common::ReadResult getDiscoveryState(bool forceUpdate = false) = 0;
  // Milliseconds.
  virtual common::ReadResult getDiscoveryPeriod(bool forceUpdate = false) = 0;
  virtual bool setDiscoveryPeriod(int period) = 0;
  // {"min_bip_sample", "bip_error_ratio"[, "min_hec_sample",
  // "hec_error_ratio"]}; no answer when unreadable or empty.
  virtual common::ReadResult getDegradedOnuThresholdValues() = 0;
  virtual bool setDegradedOnuMinSamples(int samples) = 0;
  virtual bool setDegradedOnuErrorRatio(int ratio) = 0;
  virtual bool setDegradedOnuMinHecSamples(int samples) = 0;
  virtual bool setDegradedOnuHecErrorRatio(int ratio) = 0;
  // Booleans; no answer also in the other PON mode.
  virtual common::ReadResult getAutoOnuIdAssignment(bool forceUpdate = false) = 0;
  virtual bool setAutoOnuIdAssignment(bool on) = 0;
  virtual common::ReadResult getAutoAllocIdAssignment(bool forceUpdate = false) = 0;
  virtual bool setAutoAllocIdAssignment(bool on) = 0;
  virtual common::ReadResult getAutoLlidAssignment(bool forceUpdate = false) = 0;
  virtual bool setAutoLlidAssignment(bool on) = 0;
  // A list of {"profNum", "state", "preambleLen", "usFec", "preamble",
  // "delim"} (patterns as 16 lower-case hex digits, "" for none) read from
  // the OLT; no answer when it gave none. A set writes every profile given;
  // an empty pattern restores the OLT's default.
  virtual common::ReadResult getBurstOverheadProfiles() = 0;
  virtual bool setBurstOverheadProfiles(const nlohmann::ordered_json& profiles) = 0;
  virtual common::ReadResult getMaxRoundTripTime(bool forceUpdate = false) = 0;
  virtual bool setMaxRoundTripTime(int max_rtt) = 0;
  // 16 lower-case hex digits; a set of "" restores the device default.
  virtual common::ReadResult getPonTag(bool forceUpdate = false) = 0;
  virtual bool setPonTag(const std::string& tag) = 0;
  virtual common::ReadResult getEponSyncTime(bool forceUpdate = false) = 0;
  virtual bool setEponSyncTime(int time) = 0;
  virtual common::ReadResult getEponLaserOffTime(bool forceUpdate = false) = 0;
  virtual bool setEponLaserOffTime(int time) = 0;
  virtual common::ReadResult getEponLaserOnTime(bool forceUpdate = false) = 0;
  virtual bool setEponLaserOnTime(int time) = 0;
};

// The OLT's NNI port.
class DevNniPort {
 public:
  virtual ~DevNniPort() = default;

  virtual common::ReadResult getMtu(bool forceUpdate = false) = 0;
  virtual bool setMtu(int mtu) = 0;
  // Speed text; "" for one the library does not know.
  virtual common::ReadResult getSpeed(bool forceUpdate = false) = 0;
  virtual common::ReadResult getSupportedSpeeds(bool forceUpdate = false) = 0;
  virtual common::ReadResult getLinkMacCaptureTpid(bool forceUpdate = false) = 0;
  virtual common::ReadResult getLinkMacCaptureVid(bool forceUpdate = false) = 0;
  virtual bool setLinkMacCaptureTpid(int tpid) = 0;
  virtual bool setLinkMacCaptureVid(int vid) = 0;
  virtual common::ReadResult getLldpCaptureState(bool forceUpdate = false) = 0;
  virtual bool setLldpCaptureState(bool state) = 0;
  virtual common::ReadResult getLldpNotificationState(bool forceUpdate = false) = 0;
  virtual bool setLldpNotificationState(bool state) = 0;
  // The host switch's LLDP TLVs by TLV name; an empty object when none was
  // heard, no answer when unreadable.
  virtual common::ReadResult getHostSwitchInfo(bool forceUpdate = false) = 0;
  virtual nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false) = 0;
};

// A multicast flooding link of the OLT, as the statistics see it.
class DevFloodingLink {
 public:
  virtual ~DevFloodingLink() = default;

  // The XGEM port id (GPON) or LLID (EPON) that names it in records.
  virtual common::ReadResult floodId() = 0;
  virtual nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false) = 0;
  // {"Guaranteed", "Best Effort"} in kbit/s; a member is null when unknown.
  virtual common::ReadResult getDownstreamSla() = 0;
};

// ---- cascading ----
// The OLT's cascading settings (firmware R3.0.0 and later). Getters with
// forceUpdate false answer from the library's cache of the last value read
// or written.
class DevCascading {
 public:
  virtual ~DevCascading() = default;

  // Configured and operational role: "Disabled", "Master" or "Slave"; the
  // operational one is always read.
  virtual common::ReadResult getConfigState(bool forceUpdate = false) = 0;
  virtual bool setConfigState(const std::string& state) = 0;
  virtual common::ReadResult getOperState() = 0;
  // {"group", "port"}.
  virtual common::ReadResult getId(bool forceUpdate = false) = 0;
  virtual bool setId(int group, int port) = 0;
  // Nanoseconds. The two master times are written in the order that never
  // leaves the time-out above the period.
  virtual common::ReadResult getResponseTimeout(bool forceUpdate = false) = 0;
  virtual common::ReadResult getRequestPeriod(bool forceUpdate = false) = 0;
  virtual bool setMasterTimes(std::int64_t response_timeout, std::int64_t request_period) = 0;
  virtual common::ReadResult getInactivityTimeout(bool forceUpdate = false) = 0;
  virtual bool setInactivityTimeout(std::int64_t timeout) = 0;
  // Shaping of the cascading traffic: kbit/s and bytes.
  virtual common::ReadResult getMaxRate() = 0;
  virtual bool setMaxRate(std::int64_t rate) = 0;
  virtual common::ReadResult getMaxBurst() = 0;
  virtual bool setMaxBurst(std::int64_t burst) = 0;
  // MAC text with colons.
  virtual common::ReadResult getMcastMacAddress(bool forceUpdate = false) = 0;
  virtual bool setMcastMacAddress(const std::string& mac) = 0;
  // {"tpid", "cos", "vid"}.
  virtual common::ReadResult getVlan(bool forceUpdate = false) = 0;
  virtual bool setVlan(const nlohmann::ordered_json& vlan) = 0;
  // A list of port ids, [] when there is none.
  virtual common::ReadResult getSlavePortIdTable(bool forceUpdate = false) = 0;
  virtual bool setSlavePortIdTable(const std::vector<int>& ids) = 0;
  // The master's fault reports, each cleared by the OLT as it is read:
  // a boolean; {"missed", "late", "unexpected"}; a list of
  // {"slave_port_id", "response_delay", "network_delay"}.
  virtual common::ReadResult getDuplicateMasterDetect() = 0;
  virtual common::ReadResult getErroredSlaves() = 0;
  virtual common::ReadResult getSlaveResponseDelays() = 0;
};

class DevOlt {
 public:
  virtual ~DevOlt() = default;

  // Canonical MAC text with colons; the OLT's identifier.
  virtual std::string address() const = 0;
  virtual bool refresh(bool oam_discovery = false) = 0;
  virtual void cleanup(bool update_olt = true) = 0;
  virtual bool setManagementTimeout(int timeout) = 0;
  virtual bool releaseOlt() = 0;
  virtual void removeAllOnus(bool update_olt = true) = 0;
  virtual bool hasOltReset() = 0;
  virtual void clearOltReset() = 0;
  virtual bool chkFwVersion(const std::string& release) const = 0;

  // Values read at the last refresh; no request.
  virtual wuro::OltInventory inventory() const = 0;
  virtual nlohmann::ordered_json getInfo() = 0;
  // "GPON" or "EPON".
  virtual common::ReadResult getPonMode() = 0;

  // dBm.
  virtual common::ReadResult getTransmitPower() = 0;
  // Milliseconds.
  virtual common::ReadResult getUptime() = 0;
  virtual common::ReadResult getHardwareFailure() = 0;
  virtual nlohmann::ordered_json hWFailureToLaserShutdownCode(const nlohmann::ordered_json& failure) = 0;
  virtual nlohmann::ordered_json getOltDebugInformation(const std::vector<std::string>& debug_commands,
                                                        bool cmds_only) = 0;
  virtual common::ReadResult getOnuStates() = 0;

  // Management VLAN of the OLT (cached).
  virtual int getMgmtTpid() = 0;
  virtual int getMgmtVlan() = 0;
  virtual common::ReadResult getWarrantySeal() = 0;
  // Readings: degrees Celsius; mV; uA; dBm.
  virtual common::ReadResult getAsicTemperature() = 0;
  virtual common::ReadResult getTransceiverTemperature() = 0;
  virtual common::ReadResult getLaserTemperature() = 0;
  virtual common::ReadResult getVcc() = 0;
  virtual common::ReadResult getTransmitBias() = 0;
  virtual common::ReadResult getTecCurrent() = 0;
  virtual common::ReadResult getReceivePowerIdle() = 0;

  // Events the OLT sent since the last call, into the event table; then the
  // table itself (a list of {"type", "timestamp", "text", "detail"}).
  virtual void processEvents() = 0;
  virtual nlohmann::ordered_json getEventTable(bool clear = true) = 0;

  // Null until a refresh built them.
  virtual std::shared_ptr<DevPonPort> getPonPort() const = 0;
  virtual std::shared_ptr<DevNniPort> getNniPort() const = 0;
  virtual std::vector<std::shared_ptr<wuro::OltOnu>> getOnus() = 0;
  // The flooding link that carries the network of an "NNI Networks" state
  // entry, when the OLT has both the network and that flooding link.
  virtual std::shared_ptr<DevFloodingLink> getNetworkFloodingLink(const nlohmann::ordered_json& network) = 0;

  // ---- reset and firmware banks ----
  // ONU discovery of the PON port on or off; false without a PON port.
  virtual bool setDiscoveryState(bool discoveryState) = 0;
  // PLOAM Deactivate ONU-ID (GPON).
  virtual bool deactivateOnuId(int onu_id) = 0;
  // Administrative disable of the PON port.
  virtual bool disablePonPort() = 0;
  // The upgrade object's reads: bank numbers, the bank table (rows with
  // "bank" and "release_ver"), the running firmware's version object.
  virtual common::ReadResult getActiveBank() = 0;
  virtual common::ReadResult getNextActiveBank() = 0;
  virtual bool setNextActiveBank(int bank) = 0;
  virtual common::ReadResult getFirmwareInfoTable() = 0;
  virtual common::ReadResult getFirmwareVersion() = 0;
  // (ok, the transfer code the OLT returned, if any). The image is checked
  // before anything is sent.
  virtual std::pair<bool, std::optional<int>> downloadFirmware(const std::string& file, int bank) = 0;

  // ---- configuration sequence ----
  // Whether the OLT sends its log messages as events (bool), and the
  // library's log level for this OLT (text); no answer without event state.
  virtual common::ReadResult getLogEvents() = 0;
  virtual common::ReadResult getLogLevel() = 0;
  virtual bool enableLogEvents(bool enable) = 0;
  virtual bool setLogLevel(const std::string& level) = 0;
  // "GPON" or "EPON"; a change resets the OLT.
  virtual bool setPonMode(const std::string& mode) = 0;
  // Seconds.
  virtual common::ReadResult getMacLearningAge(bool forceUpdate = false) = 0;
  virtual bool setMacLearningAge(int seconds) = 0;
  // Boolean (false below the firmware gate); no answer on failure.
  virtual common::ReadResult getMacMoveState() = 0;
  virtual bool setMacMoveState(bool on) = 0;

  // ---- PON PHY settings ----
  // Downstream FEC of the PON port (boolean); no answer without a port.
  virtual common::ReadResult getDsFec(bool forceUpdate = false) = 0;
  // Campus switching mode (boolean; false below its firmware gate); a set
  // reaches the running OLT only after a reset.
  virtual common::ReadResult getCampusMode(bool forceUpdate = false) = 0;
  virtual bool setCampusMode(bool on) = 0;

  // ---- cascading ----
  // Null before firmware R3.0.0 or when the OLT's cascading attributes
  // could not be read.
  virtual std::shared_ptr<DevCascading> getCascading() = 0;

  // ---- ONUs on the OLT ----
  // The ONU object and its links, or without an object its links on the OLT.
  virtual bool deleteOnuById(const std::string& onu_id) = 0;

  // ---- ONU commands ----
  // PLOAM Disable (disable true) or Enable Serial Number (GPON): to the ONU
  // with these 4 vendor characters and 32-bit VSSN, or without both to all.
  virtual bool disableSerialNumber(bool disable, const std::optional<std::string>& vendor_id = std::nullopt,
                                   std::optional<std::int64_t> vssn = std::nullopt) = 0;
  // The EPON ONU's laser off through its PON port, for good with permanent
  // (until enableEponOnuLaser); false for an ONU that has no such port.
  virtual bool disableLaser(const std::shared_ptr<wuro::OltOnu>& onu, bool permanent) = 0;
  // The raw laser-enable request from the PON port to the ONU of that MAC.
  virtual bool enableEponOnuLaser(const std::string& onu_mac) = 0;
  // Drops the ONU object; with update_olt its objects on the OLT go too.
  virtual bool removeOnu(const std::shared_ptr<wuro::OltOnu>& onu, bool update_olt = true) = 0;

  // ---- ONU pass ----
};

class DevApi {
 public:
  virtual ~DevApi() = default;

  // Null when no managed or discovered OLT has that address.
  virtual std::shared_ptr<DevOlt> getOltByAddress(const std::string& address) = 0;
  // Null for an empty id or no match on any managed OLT.
  virtual std::shared_ptr<wuro::OltOnu> getOnuById(const std::string& onu_id) = 0;
  virtual std::vector<std::shared_ptr<DevOlt>> getOlts() = 0;
  // With update false nothing is sent to the device. False when the object
  // is not one this API handed out.
  virtual bool delete_device(const std::shared_ptr<DevOlt>& olt, bool update = true) = 0;
  virtual bool delete_device(const std::shared_ptr<wuro::OltOnu>& onu, bool update = true) = 0;
  virtual bool reboot_device(const std::shared_ptr<DevOlt>& olt, bool noDelay = false) = 0;
  virtual bool reboot_device(const std::shared_ptr<wuro::OltOnu>& onu, bool noDelay = false) = 0;
};

}  // namespace veltrin
