#pragma once
// One OLT managed over PAXU: adoption and refresh (inventory, firmware
// release, which selects the PAXU codecs), the management lock that makes
// this host the OLT's manager, reset detection, OLT reset, PON-mode change,
// clean-up, and the transports through which the OLT and its ONUs are
// reached.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/epon_link_discovery.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/lib/paxu/paxu_transport.h"
#include "wuro/wuro3/device.h"
#include "wuro/wuro3/olt_discovery.h"
#include "wuro/wuro3/olt_event_sink.h"
#include "wuro/wuro3/olt_nni_port.h"
#include "wuro/wuro3/olt_object.h"
#include "wuro/wuro3/olt_onu.h"
#include "wuro/wuro3/olt_onu_kinds.h"
#include "wuro/wuro3/olt_parts.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/pon_mode.h"
#include "wuro/wuro3/switch_domain.h"

namespace wuro {

class Coroner;
class CrossConnect;
class FloodingLink;
class Network;
class GlobalSniffers;
class Onu;
class Global_Dpoe_Sniffer_Thread;
class OltCascading;
class PriorityMap;
class ProtocolFilter;
class SoftwareUpgrade;
class TrafficProfile;
class TransmitSocket;
namespace paxu {
class Wuro_Paxu_Messages;
}
namespace omci {
class Wuro_Omci_Messages;
}

inline constexpr int DEFAULT_HOST_TIMEOUT = 600;      // seconds
inline constexpr int MAX_MANAGEMENT_TIMEOUT = 3600;   // seconds
// The marker an adoption leaves on the OLT; a reset of the OLT wipes it.
inline constexpr std::string_view WURO_COOKIE_KEY = "wuro-managed";
inline constexpr std::string_view WURO_COOKIE_VALUE = "R5.0.0-WURO";
// Firmware below R1.3.0 has no cookies: the marker goes to a scratch register.
inline constexpr std::uint32_t WURO_RESET_REGISTER = 0x501;
inline constexpr std::uint32_t WURO_RESET_MARKER = 0x00A5C3;  // 24 bits
// {"key": WURO_COOKIE_KEY, "value": WURO_COOKIE_VALUE}
nlohmann::ordered_json WURO_COOKIE();

// Laser shutdown reasons: code to name, and name to code.
extern const CodeToName LaserShutReasonCodeEnum;
extern const NameToCode LaserShutReasonCodes;

// ONU states of the getOnuStates rows: code to name, and name to code.
extern const CodeToName OnuStateEnum;
extern const NameToCode OnuStates;

// Raised by the constructor when no PAXU transport can be built.
class OltConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where an Olt reaches what lies outside it. Null members take the defaults
// named beside them. Immutable after construction.
struct OltServices {
  common::Clock* clock = nullptr;  // null: common::default_clock()
  // Null: discovery over the shared sniffers.
  std::shared_ptr<OltDiscovery> discovery;
  // Null: the process default (setDefaultOltParts; OrvikApi installs
  // WuroOltParts there); none there: refresh builds no ports and no lists.
  std::shared_ptr<OltParts> parts;
  // Null: the transport is built on the shared socket and PAXU sniffer.
  std::function<std::shared_ptr<paxu::Wuro_Paxu_Messages>(const std::string& olt_mac)> make_paxu;
  // The ONU classes discovery builds. Null: the process default
  // (setDefaultOnuKinds); none there: discovery builds no ONUs.
  std::shared_ptr<OnuKinds> onu_kinds;
};

// The parts every Olt gets whose services name none. Any thread.
void setDefaultOltParts(std::shared_ptr<OltParts> parts);
std::shared_ptr<OltParts> defaultOltParts();
// The ONU classes every Olt gets whose services name none. Any thread.
void setDefaultOnuKinds(std::shared_ptr<OnuKinds> kinds);
std::shared_ptr<OnuKinds> defaultOnuKinds();

// What refresh and the settings reads learn of an OLT beyond the Device
// inventory. A value: copied whole.
struct OltInventory : DeviceInventory {
  // The running release, a blank and the build id in parentheses.
  std::string firmware_version;
  std::string build_date;
  std::optional<std::string> model_number;
  std::optional<std::string> system_model_number;
  std::optional<std::string> manu_serial_number;
  std::optional<std::string> production_code;
  std::optional<std::string> vend_hw_version;
  // Caches of the settings reads.
  std::optional<int> learningAge;
  std::optional<int> mgmtTpid;
  std::optional<int> mgmtVlan;
  nlohmann::ordered_json timing = nullptr;
  nlohmann::ordered_json campus_mode = nullptr;
};

// The layer-2 and QoS objects of an OLT, each list of its own class; all of
// them are OltObjects, which is what reset and clean-up use. Shared: the
// application holds the objects it asked the OLT for.
struct OltObjectLists {
  std::vector<std::shared_ptr<Network>> networkList;
  std::vector<std::shared_ptr<CrossConnect>> xConnectList;
  std::vector<std::shared_ptr<TrafficProfile>> profList;
  std::vector<std::shared_ptr<FloodingLink>> floodingLinks;
  std::vector<std::shared_ptr<ProtocolFilter>> protocolFilterList;
  std::vector<std::shared_ptr<PriorityMap>> priorityMapList;
};

// One OLT's thread rules.
//  - Owner thread only (the application's OLT worker, the one that adopted
//    the OLT): adopt_device, refresh, reset, setPonMode, the management-lock
//    writes, clearOltReset, hasOltReset, the settings reads that fill the
//    caches (getMacLearningAge, getMgmtTpid, getMgmtVlan, getPonMode with
//    forceUpdate), getSoftwareUpgrade and cleanup.
//  - Any thread, taking my_lock (try-lock, 1 s; busy gives empty results
//    and refused writes): the ONU list (getOnus, addOnu, removeOnu), the
//    object lists, cascading, undiscAddrList and getInfo's counts.
//    keyTableLock guards the key table the same way.
//  - Any thread, under a short internal lock that is never held across a
//    request: inventory(), mode(), chkFwVersion, the ports, getPaxuVersion,
//    the transports, getInfo, the coroner and the event sink. One call
//    gives one consistent copy; a refresh running meanwhile may show a
//    field it has already read beside one it has not.
//  - Immutable after construction: address, id, options, mgmt_interface,
//    paxu, global_sniffers.
// adopt_device, refresh, reset, setPonMode and cleanup also take the OLT's
// turn lock, so a removal or reboot asked for by another worker waits for
// the refresh in progress instead of tearing the transports from under it.
// It is taken before my_lock and never while my_lock is held. After cleanup
// the OLT builds no transports again: what still holds the object gets
// nulls and failures.
// Nothing is sent to the OLT under my_lock or the internal locks.
// Owned by shared_ptr: its ports and other device objects reach it through
// weak references.
class Olt : public Device, public std::enable_shared_from_this<Olt> {
 public:
  // `paxu_version` with fewer than two members is ignored (WARNING).
  // Throws OltConnectionError when no PAXU transport can be built.
  Olt(std::string_view address, std::shared_ptr<const Options> options,
      std::optional<std::vector<unsigned>> paxu_version = std::nullopt, bool skip_umt_discovery = false,
      bool takeover_olt = false, std::shared_ptr<GlobalSniffers> global_sniffers = nullptr,
      std::shared_ptr<Coroner> coroner = nullptr, std::shared_ptr<const MgmtInterface> mgmt_interface = nullptr,
      OltServices services = {});
  ~Olt() override;

  // Refresh with defaults, then arm reset detection on success.
  bool adopt_device();
  // `timeout` bounds the retries of the two discovery steps; zero means one
  // attempt each.
  bool refresh(common::Clock::duration timeout = {}, bool oam_discovery = false);
  bool reset();
  // Administrative disable and enable of the PON port; a null time-out is
  // the options' enableTimeout. False (ERROR) without a PON port.
  bool disable() override;
  bool enable(std::optional<common::Clock::duration> timeout) override;

  // The cached mode; with forceUpdate read from the OLT first (nullopt when
  // that read fails).
  std::optional<PonMode> getPonMode(bool forceUpdate = false);
  // EPON or GPON; Unknown is refused (ERROR).
  bool setPonMode(PonMode mode);
  // True when the running firmware is at least `release` ("R2.3.0").
  bool chkFwVersion(const std::string& release) const;

  // Management lock.
  bool setManagementTimeout(int timeout = 0);
  bool releaseOlt();
  bool takeExclusiveControl(int timeout = DEFAULT_HOST_TIMEOUT);

  // Reset detection: clearOltReset leaves the marker, hasOltReset checks it
  // survived (a reset marks the OLT gone). No answer is no verdict.
  bool hasOltReset();
  void clearOltReset();

  bool getIsGone() const { return gone_.load(); }
  void setIsGone(bool gone) { gone_ = gone; }
  std::optional<std::vector<unsigned>> getPaxuVersion() const;

  // Transports; null (with an ERROR) when they cannot be had.
  std::shared_ptr<paxu::Wuro_Paxu_Messages> getOamTransport();
  std::shared_ptr<omci::Wuro_Omci_Messages> getOmciTransport();
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> getDpoeMsgListener();
  std::shared_ptr<GlobalSniffers> getOnuEventService();
  std::shared_ptr<TransmitSocket> getTransportSocket();
  // The transport's request statistics; empty without transport.
  nlohmann::ordered_json getPaxuStats(bool clear_on_read = true);

  // Creates the upgrade object again when it is missing.
  SoftwareUpgrade* getSoftwareUpgrade();
  void setCoroner(std::shared_ptr<Coroner> c);
  std::shared_ptr<Coroner> getCoroner() const;
  void setEventSink(std::shared_ptr<OltEventSink> sink);
  std::shared_ptr<OltEventSink> getEventSink() const;

  // Inventory, keys in their fixed order.
  nlohmann::ordered_json getInfo();
  // One labelled line per getInfo item, TPID and VLAN in hexadecimal.
  std::string dumpText();
  void dump();

  // Gives up the management lock and every transport; with a gone OLT
  // nothing is sent to it.
  void cleanup(bool update_olt = true);

  // Cached settings refresh reads. A failed TPID or VLAN read answers the
  // OLT's factory 0x88A8 or 4090 and caches nothing; without transport 0.
  std::optional<int> getMacLearningAge(bool forceUpdate = false);
  int getMgmtTpid(bool forceUpdate = false);
  int getMgmtVlan(bool forceUpdate = false);

  // --- Settings, readings and hardware access (olt_settings.cpp) ---
  // Optical readings in dBm: a record with "decidBm" gives it / 10, else
  // "nW100" (100 nW units) gives 10*log10(uW/1000) truncated to 3
  // decimals, and no light (0 or less) -40.0.
  static double convertPower(const nlohmann::ordered_json& record);
  std::optional<double> getReceivePowerIdle();
  // The ONU's management (EPON) or OMCC (GPON) link; nullopt when the ONU
  // is not on this OLT or has no such link.
  std::optional<double> getReceivePowerOnu(const std::shared_ptr<OltOnu>& onu);
  std::optional<double> getTransmitPower();
  // {"rx power idle", "tx power"} in dBm.
  std::optional<nlohmann::ordered_json> getPowerLevels();
  std::optional<std::int64_t> getVcc();
  std::optional<std::int64_t> getTransmitBias();
  std::optional<std::int64_t> getTecCurrent();
  std::optional<std::int64_t> getAsicTemperature();
  std::optional<std::int64_t> getTransceiverTemperature();
  std::optional<std::int64_t> getLaserTemperature();
  std::optional<nlohmann::ordered_json> getTemperatures();
  std::optional<std::int64_t> getUptime();  // ms
  std::optional<nlohmann::ordered_json> getPersonalityData();
  std::optional<nlohmann::ordered_json> getThresholdData();

  // Timing (R3.0.0): the state name; below the gate false (oper) or
  // "Disabled" (admin); null on failure.
  nlohmann::ordered_json getTimingOperState();
  std::optional<std::string> getTimingAdminState(bool forceUpdate = false);
  bool setTimingAdminState(const std::string& state);
  // MAC move (R1.3.0): true/false, another state name as read, null on
  // failure; false below the gate.
  nlohmann::ordered_json getMacMoveState();
  bool setMacMoveState(bool macMvOn);
  // Failed-boot log (R1.3.0, SAVE): "" below the gate and when the OLT
  // answers "Not Found" or "Unsupported"; nullopt without an answer.
  std::optional<std::string> getFailedBootLog();
  bool clearFailedBootLog();
  // Campus switching (R4.1.0, PERS, effective after a reset).
  std::optional<bool> getCampusMode(bool forceUpdate = false);
  bool setCampusMode(bool mode);
  // {"status": "Unknown"} below R3.0.0; renamed keys from it on.
  std::optional<nlohmann::ordered_json> getWarrantySeal();

  bool setMacLearningAge(int age);
  std::optional<bool> getRemoteCliState();
  // False also when the current state cannot be read.
  bool setRemoteCliState(bool state, paxu::PaxuStore config = paxu::PaxuStore::save);
  // PERS; effective after an OLT reset.
  bool setMgmtTpid(int tpid = 0x88A8);
  bool setMgmtVlan(int vlan = 4090);

  // "Hardware Failure" and the laser-shutdown reasons.
  std::optional<bool> isLaserShutdown();
  // The reason name (code when raw); null when not read.
  nlohmann::ordered_json lastShutReason(bool raw = false);
  std::optional<nlohmann::ordered_json> getHardwareFailure(bool raw = false);
  // A failure name or code to its laser-shutdown reason name (code when
  // raw); "No Previous Shutdown" reads "Admin Disabled" on a disabled port.
  nlohmann::ordered_json hWFailureToLaserShutdownCode(const nlohmann::ordered_json& failure, bool raw = false);
  // {"AlarmFlags", "AlarmStrings", "WarningFlags", "WarningStrings"}.
  nlohmann::ordered_json getAlertData();

  // PON port delegations; false (nullopt) without a PON port.
  std::optional<bool> getDsFec(bool forceUpdate = false);
  bool setDsFec(const nlohmann::ordered_json& dsFec = true);
  std::optional<std::vector<BurstOverheadProfile>> getBurstOverheadProfiles();
  bool setBurstOverheadProfiles(const std::vector<BurstOverheadProfile>& profiles);
  std::optional<std::string> getGponEncryptionMode();
  // Deprecated here (WARNING): the port's own operations.
  nlohmann::ordered_json getDegradedOnuThresholdValues();
  bool setDegradedOnuErrorRatio(int ratio = 10);
  bool setDegradedOnuMinSamples(int samples = 100);
  std::shared_ptr<OltPonPort> getPonPort() const { return ponPort(); }

  // OAM discovery of a batch of this OLT's EPON links (parallel lists); the
  // links that complete are remembered as this OLT's. Caller's thread.
  std::vector<EponLinkResult> discoverLinksViaOam(const std::vector<std::string>& links,
                                                  const std::vector<std::uint16_t>& llids,
                                                  std::uint8_t version = WURO_DPOE_OAM_VERSION,
                                                  common::Clock::duration timeout = std::chrono::seconds(15),
                                                  bool pre_disc = true, const std::string& onu_addr = "");
  // True when a link with this MAC completed discovery on this OLT. Any thread.
  bool hasEponLink(const std::string& mac) const;
  std::shared_ptr<NniPort> getNniPort() const { return nniPort(); }
  // From R3.0.0: built and initialised on the first call; null below the
  // gate, and on the call whose initialisation failed (the object is kept
  // for later calls).
  std::shared_ptr<OltCascading> getCascading();

  // Hardware access for diagnosis (library API only): empty / false
  // without transport.
  std::vector<std::uint32_t> readReg(std::uint32_t addr, std::uint32_t num = 1);
  bool writeReg(std::uint32_t addr, std::uint32_t val);
  std::vector<std::uint32_t> readMem(std::uint32_t addr, std::uint32_t num = 1);
  bool writeMem(std::uint32_t addr, std::uint32_t val);
  std::vector<std::vector<std::uint32_t>> readDpram(std::uint32_t ctrl_reg, std::uint32_t slct, std::uint32_t addr,
                                                    std::uint32_t width = 4, std::uint32_t num = 1);
  std::vector<std::vector<std::uint32_t>> readDpramSelect(std::string_view dpram, std::string_view slct,
                                                          std::uint32_t addr, std::uint32_t num = 1);
  bool writeDpram(std::uint32_t ctrl_reg, std::uint32_t slct, std::uint32_t addr,
                  const std::vector<std::uint32_t>& values);

  // Bulk attribute read plus, when given and the options allow data
  // streams, debug commands on the OLT's remote command line (each one
  // line of at most kMaxDebugCommandLength characters, at most
  // kMaxDebugCommands) under "Debug Commands".
  static constexpr std::size_t kMaxDebugCommands = 32;
  static constexpr std::size_t kMaxDebugCommandLength = 256;
  nlohmann::ordered_json getOltDebugInformation(bool useStringForKeys = false, bool dump = false,
                                                const std::vector<std::string>& debug_commands = {},
                                                bool cmds_only = false);
  // --- end of settings ---

  // ONUs of this OLT; empty while my_lock is busy.
  std::vector<std::shared_ptr<OltOnu>> getOnus();
  // False when my_lock cannot be had.
  bool addOnu(std::shared_ptr<OltOnu> onu);

  // --- ONU and link registry (olt_link_registry.cpp) ---
  // Look-ups give empty results while my_lock is busy. Additions and
  // removals wait for it up to kRegistryLockWait (it is held only for list
  // copies), and failing that log an ERROR and report false.
  static constexpr common::Clock::duration kRegistryLockWait = std::chrono::seconds(5);
  std::vector<std::shared_ptr<OltOnu>> getOnuList() { return getOnus(); }
  // The ONU whose management (EPON) or OMCC (GPON) link has this id.
  std::shared_ptr<OltOnu> getOnuByLinkId(std::uint32_t link_id);
  std::shared_ptr<Link> getLinkByLinkId(std::uint32_t link_id);
  bool doesLinkExist(const std::shared_ptr<Link>& link);
  std::vector<std::shared_ptr<Link>> getLinks();
  // The links whose type is not Mgmt.
  std::vector<std::shared_ptr<Link>> getDataLinks();
  // False for a null or listed link (INFO) and when my_lock cannot be had.
  bool addLink(std::shared_ptr<Link> link);
  // False when my_lock cannot be had or the link is not listed.
  bool removeLink(const std::shared_ptr<Link>& link);
  // Cleans up and drops the ONU's links in the safe order (EPON: the base
  // link last; GPON: XGEM links, then data links, newest first, then the
  // OMCC link), drops the ONU from onuList and runs the ONU's own clean-up,
  // the latter also for an ONU this OLT does not list. Throws
  // std::invalid_argument for a null ONU. False when the ONU is not listed
  // or my_lock cannot be had. `links_removed`, when given: false when the
  // clean-up of one of the links failed.
  bool removeOnu(const std::shared_ptr<OltOnu>& onu, bool update_olt = true, bool* links_removed = nullptr);
  void removeAllOnus(bool update_olt = true);
  // The ONU states as the OLT reports them (olt_onu_states.cpp), one row per
  // base link and per unprovisioned ONU the OLT has seen: EPON rows keyed
  // by the ONU MAC, GPON rows by vendor id and 8 hex digits of the serial.
  // Nullopt without transport and when the Base Link Table cannot be read
  // (an empty table is no ONUs, not a failure). Caller's thread; nothing is
  // held across the OLT requests.
  std::optional<nlohmann::ordered_json> getOnuStates();

  // --- ONU discovery and ONUs by id (olt_onu_discovery*.cpp, olt_onu_lookup.cpp) ---
  // Builds, refreshes and drops the ONU objects so that they match what the
  // OLT registers. EPON: links the OLT does not heartbeat yet complete OAM
  // discovery first, all at once. With remove_unreg_onus the ONUs that are
  // not registered are dropped; an ONU whose links could not be read this
  // pass is kept. Nullopt when the OLT could not be read at all (then
  // nothing is dropped). Owner thread only; nothing is held across a request.
  std::optional<std::vector<std::shared_ptr<OltOnu>>> discoverOnus(bool remove_unreg_onus = true);
  // The ONU list after discovery (as it stands when discovery failed).
  std::vector<std::shared_ptr<OltOnu>> getRegisteredOnus(bool remove_unreg_onus = true);
  // MACs of the EPON links that did not complete OAM discovery in the last pass.
  std::vector<std::string> getUndiscoveredOnus() const { return undiscAddrList(); }
  // The OAM discovery wait of one pass: long from this many pending links on.
  static constexpr std::size_t kManyPendingLinks = 100;
  static constexpr common::Clock::duration kPendingLinksWait = std::chrono::seconds(15);
  static constexpr common::Clock::duration kManyPendingLinksWait = std::chrono::seconds(60);
  static common::Clock::duration pendingLinksWait(std::size_t pending);
  // Null while my_lock is busy or none matches.
  std::shared_ptr<OltOnu> getOnuByAddress(const std::string& mac);
  // EPON: by MAC; GPON: by serial number (a dash allowed) or registration id.
  std::shared_ptr<OltOnu> getOnuById(const std::string& onu_id);
  // The ONU's base link: its management (OMCC) link when the ONU is known,
  // else the OLT's base link whose serial (GPON) or MAC (EPON) matches.
  std::optional<std::uint32_t> findBaseLinkId(const std::string& onu_id);
  // Removes one link of an ONU from the OLT: its static MACs, inlets and
  // flooding outlets, its protocol filter, then the link. The deletion's result.
  bool clearOnuLink(std::uint32_t link_id);
  // The ONU's data links, through its object when known, else on the OLT.
  // True only when every removal succeeded.
  bool clearDataLinksByOsn(const std::string& onu_id);
  bool clearDataLinksByOnuMac(const std::string& onu_id);
  // The ONU object and its links, or without an object its links on the OLT.
  bool deleteOnuById(const std::string& onu_id);
  // The reason name; nullopt when neither ONU nor base link is found.
  std::optional<std::string> getLastDeregReasonById(const std::string& onu_id);
  // GPON: the non-zero Alloc IDs of the ONU's data links.
  std::vector<std::uint32_t> getAllocIdsByOsn(const std::string& osn);
  // From R2.2.0: a base link for the serial number (createXgsPonBaseLink,
  // with its checks) and a GponOnu on it; the link is deleted again when the
  // ONU cannot be built.
  std::shared_ptr<Onu> preProvisionXgsPonOnt(const std::string& osn, int onu_id, const std::string& reg_id = "ANY");
  // A GponOnu with its Mgmt link on an existing base link, listed; null on
  // failure. `osn` without a dash.
  std::shared_ptr<Onu> addPreProvisionedXgsPonOnu(std::uint32_t base_link, const std::string& osn,
                                                 std::optional<int> onu_id);
  std::shared_ptr<OnuKinds> onuKinds() const { return onu_kinds_ ? onu_kinds_ : defaultOnuKinds(); }

 private:
  std::optional<std::vector<std::shared_ptr<OltOnu>>> eponDiscovery(paxu::Wuro_Paxu_Messages& m, OnuKinds& kinds,
                                                                    bool remove_unreg_onus);
  std::optional<std::vector<std::shared_ptr<OltOnu>>> gponDiscovery(paxu::Wuro_Paxu_Messages& m, OnuKinds& kinds,
                                                                    bool remove_unreg_onus);
  void setUndiscAddrList(std::vector<std::string> macs);

 public:
  // --- end of ONU discovery ---
  // A link-registration event: the ONU managed over the link, else the
  // link, learns its state. False when no link has this id.
  bool linkRegistration(std::uint32_t link_id, bool registered);
  // --- end of registry ---

  // --- EPON links made by the controller (olt_epon_link.cpp) ---
  // A PON link with this MPCP MAC and LLID (automatic LLID assignment must
  // be off); its id, or nullopt with the link deleted again.
  std::optional<std::uint32_t> _createEponLink(const std::string& mac, std::optional<std::uint32_t> llid);
  // Heartbeats a discovered link with the Remote Information TLV it answered.
  bool enableLinkHeartbeating(std::optional<std::uint32_t> link_id, const Bytes& remote_tlv);
  // --- end of EPON links ---

  // The inventory and the settings caches, in one copy.
  OltInventory inventory() const;
  std::string firmware_version() const;
  // The ports refresh built; null before and while a refresh rebuilds them.
  // Shared: the application may hold a port across a refresh that
  // replaces it.
  std::shared_ptr<OltPonPort> ponPort() const;
  std::shared_ptr<NniPort> nniPort() const;
  // Null before it is built, after a reset and while my_lock is busy.
  std::shared_ptr<OltCascading> cascading() const;
  // A copy; nullopt while my_lock is busy.
  std::optional<OltObjectLists> objectLists() const;
  // Replaces the object lists (the parts' loadObjectLists); false while
  // my_lock is busy.
  bool setObjectLists(OltObjectLists lists);
  // Protocol filters. The list is rebuilt from the Device "Filter Table";
  // filters the OLT no longer lists are forgotten without traffic.
  void updateProtocolFilterList();
  // Updated first when forced or empty.
  std::vector<std::shared_ptr<ProtocolFilter>> getProtocolFilterList(bool forceUpdate = false);
  // A deep copy of the listed filter; null when none is listed.
  std::shared_ptr<ProtocolFilter> getProtocolFilter(std::uint32_t filter_id);
  bool doesProtocolFilterExist(std::uint32_t filter_id);
  // The listed filter itself whose direction and actions equal these.
  std::shared_ptr<ProtocolFilter> getProtocolFilterByActions(const std::string& direction,
                                                             const nlohmann::ordered_json& protocol_actions);
  // Null when the filter cannot be created.
  std::shared_ptr<ProtocolFilter> createProtocolFilter(const std::string& direction,
                                                       const nlohmann::ordered_json& protocol_actions);
  // False for a null or unlisted filter and when the OLT refuses; a refused
  // filter stays listed. Without update_olt it is only forgotten.
  bool deleteProtocolFilter(const std::shared_ptr<ProtocolFilter>& frame_filter, bool update_olt = true);

  // Priority maps, from R3.1.0 (before it: empty, null or false, with no
  // traffic). Maps are never removed from the list.
  void updatePriorityMapList();
  std::vector<std::shared_ptr<PriorityMap>> getPriorityMapList(bool forceUpdate = false);
  // The listed map itself.
  std::shared_ptr<PriorityMap> getPriorityMap(std::uint32_t map_id);
  bool doesPriorityMapExist(std::uint32_t map_id);
  // The first listed map with these offsets; the classifier is not compared.
  std::shared_ptr<PriorityMap> getPriorityMapByOffsets(const std::optional<std::vector<int>>& link_offsets,
                                                       const std::string& classifier = "CoS");
  // The first listed map whose offsets are known to be all zero; maps never
  // read are read first, and one that cannot be read is not free.
  std::shared_ptr<PriorityMap> getNextAvailPriorityMap();

  // Flooding links. The list follows the PON port's Multicast Link Table:
  // read when forced or empty.
  std::vector<std::shared_ptr<FloodingLink>> getFloodingLinks(bool forceUpdate = false);
  // With an id: that LLID (EPON) or XGEM port id (GPON); without: the OLT
  // assigns one where it can. Null on failure, with the created link
  // deleted again.
  std::shared_ptr<FloodingLink> createFloodingLink(std::optional<std::uint32_t> llid_or_xgem_id = std::nullopt);
  // Deletes it on the OLT; on success it leaves the list.
  bool deleteFloodingLink(const std::shared_ptr<FloodingLink>& linkObj);
  bool doesFloodingLinkExist(const std::shared_ptr<FloodingLink>& link);
  std::shared_ptr<FloodingLink> getFloodingLinkByLinkId(std::uint32_t linkId);
  std::shared_ptr<FloodingLink> getFloodingLinkByLlid(std::uint32_t llid);
  std::shared_ptr<FloodingLink> getFloodingLinkByXGemPortId(std::uint32_t xgemId);

  // How many listed networks have this link as default outlet.
  int getFloodingLinkUsage(const std::shared_ptr<FloodingLink>& linkObj);
  int getFloodingLinkUsage(std::uint32_t linkId);

  // --- Networks and cross-connects (olt_networks.cpp) ---
  // Follows the Device "L2 Switching Domain Table": flooding links first,
  // then the multipoint domains with an NNI inlet. Listed networks are kept;
  // those whose domain left the table are forgotten without traffic.
  void updateNetworkList();
  // Creates the domain, (with createFloodingLink) a flooding link as its
  // default outlet and the NNI inlet on ETH channel 0; null on failure,
  // with what was made taken off again.
  std::shared_ptr<Network> addNetwork(const std::string& networkType, const TagMatch& tagMatch,
                                      const std::optional<TagOps>& tagOps = std::nullopt,
                                      bool createFloodingLink = true);
  bool removeNetwork(const std::shared_ptr<Network>& network, bool update_olt = true);
  // Networks with a PON inlet of that link id.
  std::vector<std::shared_ptr<Network>> findNetworks(std::uint32_t linkId);
  std::shared_ptr<Network> getNetworkByNetworkId(std::uint32_t networkId);
  // By tag match; the type is not compared.
  std::shared_ptr<Network> getNetworkByDetails(const std::string& networkType, const TagMatch& tagMatch);
  std::vector<std::shared_ptr<Network>> getNetworks();
  // From R2.1.0: the point-to-point domains, kept and dropped as networks are.
  void updateCrossConnectList();
  std::shared_ptr<CrossConnect> addCrossConnect(const std::string& name);
  bool removeCrossConnect(const std::shared_ptr<CrossConnect>& xconnect, bool update_olt = true);
  // From R2.1.0 (else empty): cross-connects with a PON inlet of that link id.
  std::vector<std::shared_ptr<CrossConnect>> findCrossConnects(std::uint32_t linkId);
  std::shared_ptr<CrossConnect> getCrossConnectById(std::uint32_t xconnect_id);
  std::vector<std::shared_ptr<CrossConnect>> getCrossConnects();
  std::shared_ptr<CrossConnect> getCrossConnectByName(const std::string& name);
  // The PON links the domains look up (the ONU layer's link registry);
  // null: none known, so link look-ups find nothing.
  void setLinkDirectory(std::shared_ptr<LinkDirectory> directory);
  std::shared_ptr<LinkDirectory> linkDirectory() const;
  // --- end of networks ---

  std::vector<std::string> undiscAddrList() const;
  // Traffic profiles: the registry (under my_lock, in the order the
  // profiles became known) hands out copies. Look-ups give null or an
  // empty list while my_lock is busy.
  std::shared_ptr<TrafficProfile> getTrafficProfile(std::uint32_t prof_id) const;
  // The first profile, in registry order, holding `prof_fields`.
  std::shared_ptr<TrafficProfile> getTrafficProfileByFields(const nlohmann::ordered_json& prof_fields) const;
  bool doesTrafficProfileExist(std::uint32_t prof_id) const;
  std::vector<std::shared_ptr<TrafficProfile>> getTrafficProfileList() const;
  // Follows the OLT's Traffic Profile Table: reads the profiles it does not
  // know yet, forgets those the OLT no longer lists. False (registry
  // untouched) when the table cannot be read.
  bool updateProfileList();
  // Profiles 0 and 1, and 2 outside EPON: always in use and shared.
  bool isDefaultTrafficProfile(std::uint32_t prof_id) const;
  // Counts the controls naming the profile from the OLT's control table.
  bool isTrafficProfileSharedFromOlt(std::uint32_t prof_id);
  bool isTrafficProfileShared(std::uint32_t prof_id);
  // No answer counts as in use: a profile is deleted only when the OLT
  // says nothing refers to it.
  bool isTrafficProfileInUse(std::uint32_t prof_id);
  // Creates a profile on the OLT and reads its defaults; null on refusal,
  // and also when it cannot be registered (then it is deleted again).
  std::shared_ptr<TrafficProfile> createTrafficProfile();
  // `profile` must be listed (by id); on success it replaces the entry.
  bool modifyTrafficProfile(const std::shared_ptr<TrafficProfile>& profile,
                            const nlohmann::ordered_json& prof_fields);
  // `profile` must be listed (by id); "Not Found" on the OLT counts as
  // deleted. Without update_olt it is only forgotten.
  bool deleteTrafficProfile(const std::shared_ptr<TrafficProfile>& profile = nullptr, bool update_olt = true);

  // --- ONU provisioning, admission control, PLOAM actions and the EPON
  // laser (olt_onu_provisioning.cpp, olt_ploam_actions.cpp; the EPON
  // operations that build DPoE objects are defined with the DPoE ONU
  // classes, dpoe/olt_epon_provisioning.cpp, library wuro3_dpoe) ---
  // XGS-PON base link for an ONU that has not registered yet (automatic
  // ONU-ID assignment must be off): OSN and Alloc ID = onu_id, and from
  // R2.3.0 the expected registration id ("ANY": any id; else at most
  // MAX_REG_ID_LENGTH characters, NUL-padded). One request from R2.2.0.
  // The new link id, or nullopt with any link made deleted again.
  std::optional<std::uint32_t> createXgsPonBaseLink(const std::string& osn, std::optional<int> onu_id,
                                                    const std::string& reg_id = "ANY");
  bool provisionXgsPonOnt(const std::string& osn, std::optional<int> onu_id, const std::string& reg_id = "ANY");
  bool provisionEponOnu(const std::string& mac_addr, std::optional<std::uint32_t> llid);
  // The base link, then a DpoeOnu on it listed on this OLT; null (with the
  // link deleted again) on failure. From R2.2.0. Defined in wuro3_dpoe.
  std::shared_ptr<OltOnu> preProvisionEponOnu(const std::string& mac_addr, std::optional<std::uint32_t> llid);
  // One link per LLID, MACs counting up from first_mac as a 48-bit number,
  // each added as a DpoeLink to the ONU (a DpoeOnu) and to this OLT. On
  // failure every link made is removed from the ONU again. Defined in
  // wuro3_dpoe.
  bool createEponLinks(const std::shared_ptr<OltOnu>& onu, const std::string& first_mac,
                       const std::vector<std::uint32_t>& llids);
  // "Registration Allowed" of the link, or of the ONU's base link when only
  // onu_id is given. A disallowed ONU is remembered (by the OSN or MAC its
  // link answers for) and disallowed again by every refresh, as an OLT
  // reboot forgets it; allowing forgets it.
  bool setAdmissionControl(std::optional<std::uint32_t> link_id = std::nullopt,
                           const std::optional<std::string>& onu_id = std::nullopt, bool disallowed = false);
  // PLOAM Disable / Enable Serial Number: without vendor id and VSSN to all
  // ONUs, else to the ONU with these 4 vendor characters and 32-bit VSSN.
  bool disableSerialNumber(bool disable, const std::optional<std::string>& vendor_id = std::nullopt,
                           std::optional<std::int64_t> vssn = std::nullopt);
  // PLOAM Deactivate ONU ID; 0 and a missing id are refused.
  bool deactivateOnuId(std::optional<int> onu_id);
  // Every listed ONU, optionally after an OMCI MIB reset; true only when
  // every step worked (the walk goes on after a failure).
  bool deactivateRegisteredOnus(bool sendMibReset = false);
  // The raw laser-enable request from the PON port's MAC to the ONU; true
  // when it was sent.
  bool enableEponOnuLaser(const std::string& onu_mac);

 private:
  // The base link of an ONU id: a listed ONU's management link, else the
  // Base Link Table entry whose OSN (GPON) or MPCP MAC (EPON) it is.
  std::optional<std::uint32_t> admissionBaseLink(const std::string& onu_id);
  bool writeAdmission(paxu::Wuro_Paxu_Messages& m, std::uint32_t link_id, bool disallowed);
  // Refresh's step: the remembered disallowed links written again.
  void reapplyAdmissionControl();
  mutable std::mutex admission_m_;
  // Disallowed ONUs by ONU id (OSN or MAC), and links whose ONU could not
  // be read by link id; under admission_m_.
  std::set<std::uint32_t> disallowed_links_;
  std::set<std::string> disallowed_onus_;

 public:
  // --- end of provisioning ---

  // Pending downstream keys by link MAC; empty while keyTableLock is busy.
  nlohmann::ordered_json keyTable() const;
  // Records a link's pending key entry; false while keyTableLock is busy.
  bool setKeyTableEntry(const std::string& link_mac, nlohmann::ordered_json entry);

  // --- EPON downstream key switching (olt_key_switching.cpp) ---
  // The keys DPoE ONUs announce wait in the key table (by link MAC, oldest
  // first) until the OLT worker programs them. keyTableLock is held only
  // for copies and changes of the table, so its users wait for it up to
  // kKeyTableLockWait instead of giving up on a busy lock.
  static constexpr std::size_t MAX_KEY_SWITCHES = 100;
  static constexpr common::Clock::duration kKeyTableLockWait = std::chrono::seconds(5);
  // The first link whose address is this MAC (colons allowed, any case);
  // null when none, or while my_lock is busy. Any thread.
  std::shared_ptr<Link> getLinkByAddress(const std::string& mac);
  // The key exchange listener's hand-off: key_index is the DPoE index
  // (below 2), the key 16 bytes; stored as {"key index": key_index + 1,
  // "key value": 32 hex digits}. A newer key for a MAC replaces the older
  // in its place. False (ERROR, the key never logged) for an invalid key
  // and when the lock cannot be had. Any thread.
  bool saveEncryptionTransmitKey(const std::string& link_mac, int key_index, ByteView key);
  // Programs at most MAX_KEY_SWITCHES waiting keys, oldest first, on their
  // links (transmit key, then the Downstream mode); the rest stay queued
  // ahead of keys that arrive meanwhile. Entries of links the OLT does not
  // know are dropped and not counted. OLT worker.
  void performKeySwitches();
  // Programs the waiting keys of this ONU's data links, without a limit.
  // OLT worker.
  void performKeySwitchOnu(const std::shared_ptr<Onu>& onu);
  // --- end of key switching ---

  bool takeover_olt() const { return takeover_olt_.load(); }
  int host_timeout() const { return host_timeout_.load(); }
  bool skip_umt_discovery() const { return skip_umt_discovery_.load(); }

  // Guards the lists above; other objects of the OLT (events, switching
  // domains) guard their tables with it too.
  OrvikLock& my_lock() const { return my_lock_; }
  const paxu::PaxuWrapper& paxu() const { return paxu_; }
  // Shared: one set of receive threads serves every OLT of the interface.
  const std::shared_ptr<GlobalSniffers>& global_sniffers() const { return global_sniffers_; }

  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }
  bool operator==(const Olt& o) const { return address == o.address; }

 private:
  bool umtStep(common::Clock::duration& timeout);
  bool oamStep(common::Clock::duration timeout);
  bool readInventory();
  bool takeover(const std::string& other_host = "");
  bool writeManagementLock(int expires_in, int force, bool log_tuple);
  void dropTransports();
  void forgetOmciTransport();
  void forgetDpoeListener();
  void registerEventHandlers(paxu::Wuro_Paxu_Messages& m);
  std::shared_ptr<OltParts> parts() const;
  // Copies of the lists under my_lock; empty while it is busy.
  std::vector<std::shared_ptr<ProtocolFilter>> listedProtocolFilters() const;
  std::vector<std::shared_ptr<PriorityMap>> listedPriorityMaps() const;
  std::vector<std::shared_ptr<FloodingLink>> listedFloodingLinks() const;
  std::vector<std::shared_ptr<Network>> listedNetworks() const;
  std::vector<std::shared_ptr<CrossConnect>> listedCrossConnects() const;
  std::optional<std::vector<std::uint32_t>> readDomainTable(paxu::Wuro_Paxu_Messages& m);
  nlohmann::ordered_json eponOnuStates(paxu::Wuro_Paxu_Messages& m, const std::vector<std::uint32_t>& base_links);
  nlohmann::ordered_json gponOnuStates(paxu::Wuro_Paxu_Messages& m, const std::vector<std::uint32_t>& base_links);
  std::shared_ptr<Network> buildNetwork(paxu::Wuro_Paxu_Messages& m, std::uint32_t id);
  bool nniInletPresent(paxu::Wuro_Paxu_Messages& m, std::uint32_t id, const TagMatch& tagMatch);
  // Deletes a half-made flooding link again.
  void dropNewFloodingLink(paxu::Wuro_Paxu_Messages& m, std::uint32_t link_id);
  // Settings reads without their fallbacks: nullopt when not read.
  std::optional<int> readMgmtTpid(bool forceUpdate);
  std::optional<int> readMgmtVlan(bool forceUpdate);
  std::optional<double> readPower(const char* what, const char* leaf, const char* object, std::uint32_t instance);
  std::optional<std::int64_t> readSensor(const char* what, const char* leaf);
  std::optional<nlohmann::ordered_json> readHardwareFailure();
  std::shared_ptr<OltPonPort> ponPortOrLog() const;
  // Checked, logged debug commands on the remote command line.
  std::optional<nlohmann::ordered_json> runDebugCommands(paxu::Wuro_Paxu_Messages& m,
                                                         const std::vector<std::string>& cmds);
  common::Clock::duration refreshTimeoutAfterReset() const;
  // Changes both parts of the inventory in one hold; `f` must not block.
  template <typename F>
  void editOltInventory(F&& f) {
    editInventory([&](DeviceInventory& d) {
      static_cast<DeviceInventory&>(olt_inv_) = d;
      f(olt_inv_);
      d = olt_inv_;
    });
  }
  void setPorts(std::shared_ptr<NniPort> nni, std::shared_ptr<OltPonPort> pon);
  // Name of the first failing code of a Set answer.
  static std::string responseName(const std::vector<int>& codes);

  common::Clock* clock_;
  std::shared_ptr<OltDiscovery> discovery_;
  std::shared_ptr<OltParts> parts_;
  std::shared_ptr<OnuKinds> onu_kinds_;
  std::function<std::shared_ptr<paxu::Wuro_Paxu_Messages>(const std::string&)> make_paxu_;
  const paxu::PaxuWrapper paxu_{};
  const std::shared_ptr<GlobalSniffers> global_sniffers_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> cleaned_up_{false};
  // The owner operations' turn; recursive as setPonMode resets and refreshes.
  std::recursive_mutex turn_m_;
  std::atomic<bool> takeover_olt_;
  std::atomic<bool> skip_umt_discovery_;
  std::atomic<int> host_timeout_{DEFAULT_HOST_TIMEOUT};
  std::unique_ptr<SoftwareUpgrade> upgrade_;  // owner thread only

  // Under Device's inventory lock; its Device part mirrors the base's.
  OltInventory olt_inv_;

  mutable OrvikLock my_lock_;
  // Under my_lock_.
  // Shared: an ONU object is also held by the application and its links.
  std::vector<std::shared_ptr<OltOnu>> onuList_;
  OltObjectLists lists_;
  // Shared: handed to the application once built.
  std::shared_ptr<OltCascading> cascading_;
  std::vector<std::string> undiscAddrList_;
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> dpoe_oam_sniffer_;
  std::shared_ptr<TransmitSocket> socket_;

  mutable OrvikLock keyTableLock_;
  nlohmann::ordered_json keyTable_ = nlohmann::ordered_json::object();  // under keyTableLock_

  std::mutex create_m_;   // one transport is built at a time
  mutable std::mutex m_;  // the fields below
  std::optional<std::vector<unsigned>> paxu_version_;
  // Shared: other threads may hold the transport across a request while
  // clean-up forgets it here.
  std::shared_ptr<paxu::Wuro_Paxu_Messages> paxu_obj_;
  bool paxu_from_sniffers_ = false;
  std::shared_ptr<omci::Wuro_Omci_Messages> omci_obj_;
  std::shared_ptr<Coroner> coroner_;
  mutable std::mutex epon_links_m_;  // epon_link_macs_ only; the Coroner asks from its thread
  std::set<std::uint64_t> epon_link_macs_;
  std::shared_ptr<OltEventSink> event_sink_;
  // Shared: the application may hold a port across a refresh that replaces it.
  std::shared_ptr<OltPonPort> ponPort_;
  std::shared_ptr<NniPort> nniPort_;
  // Shared: the ONU layer owns it.
  std::shared_ptr<LinkDirectory> link_directory_;
};

}  // namespace wuro
