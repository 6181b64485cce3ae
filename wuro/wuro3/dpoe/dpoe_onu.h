#pragma once
// A 10G-EPON ONU managed over DPoE OAM: its transport, adoption (critical
// OAM, inventory, PON port, default LLID and queue configuration, report
// thresholds), registration and re-acquisition, reset, UNI ports, events,
// the OLT-side reads about it and its sorted link list.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/dpoe/dpoe_engine.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/wuro3/dpoe/dpoe_onu_pon_port.h"
#include "wuro/wuro3/dpoe/dpoe_queue_config.h"
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

class DpoeLink;

inline constexpr common::Clock::duration kDpoeTransportTimeout = std::chrono::seconds(10);
inline constexpr common::Clock::duration kDpoeResetWait = std::chrono::seconds(7);
inline constexpr common::Clock::duration kDpoeResetPoll = std::chrono::seconds(5);
inline constexpr common::Clock::duration kDpoeRediscovery = std::chrono::seconds(15);
inline constexpr int kDefaultQueueSize = DFLT_LLID_QUEUE_SIZE;
inline constexpr int kMaxOneLlidQueue = 160;

// The one-LLID queue size for a packet buffer record (null: unknown):
// B - 50 with B = 512 or a quarter of "total_packet_buffer", at most 160
// and at least 1 (a WARNING with `log_ctxt` when it had to be raised).
int dpoe_one_llid_queue_size(const nlohmann::ordered_json& pkt_buffer, const std::string& log_ctxt);

// One DPoE event of an Event Notification frame (whole 802.3 OAM frame).
struct DpoeEvent {
  int type = 0;
  std::string text;
  nlohmann::ordered_json detail;
};
// Every organisation-specific TLV from byte 18 on; stops at a foreign or
// unknown TLV or one cut short. Outside input: never throws or over-reads.
std::vector<DpoeEvent> parse_dpoe_events(ByteView frame);

// Owner thread only (the controller's worker of the OLT), except that the
// transport asks isAvailable from the thread making a request and the OLT's
// key switching reaches the links' OLT encryption (see DpoeLink). `lock`
// guards the link list; it is also held across adoption, so the helpers
// adoption runs are the *Locked forms that expect it held.
class DpoeOnu : public Onu, public dpoe::DpoeOnuState {
 public:
  // Seam for tests: builds the transport from the options the ONU chose
  // (they may add a frame source and transmit function). Empty: built as is.
  using TransportFactory =
      std::function<std::shared_ptr<dpoe::Wuro_Dpoe_Messages>(dpoe::DPoE_Messages::Options)>;

  // The ONU is owned by shared_ptr (its links and ports reach it weakly);
  // create() builds it and makes its transport. `clock`: what reset and the
  // ONU's locks wait on (null: the process clock).
  static std::shared_ptr<DpoeOnu> create(std::string_view address, std::shared_ptr<const Options> options,
                                         const std::shared_ptr<Olt>& olt = nullptr,
                                         std::optional<int> oam_version = std::nullopt,
                                         TransportFactory factory = {}, common::Clock* clock = nullptr);
  DpoeOnu(std::string_view address, std::shared_ptr<const Options> options, const std::shared_ptr<Olt>& olt,
          std::optional<int> oam_version, TransportFactory factory, common::Clock* clock);
  ~DpoeOnu() override;

  void clear_cache();

  // ---- the ONU interface ----
  void cleanup() override;
  void dump() override;
  nlohmann::ordered_json getInfo() override;
  void setRegistered(const OnuRegisteredArgs& args) override;
  void setRegistered(bool state = true, bool flapped = false, bool reacquire_onu = true) {
    setRegistered(OnuRegisteredArgs{state, flapped, reacquire_onu});
  }
  bool isRegistered() override;
  bool reset(const OnuResetArgs& args) override;
  bool adopt_device() override;
  // Data links come with the ONU's data-link operations; until then they
  // do nothing (false).
  std::string getPonMode(bool = false) override { return "EPON"; }
  bool setPonMode(const std::string& mode) override;
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> getOamTransport() override;
  std::vector<std::shared_ptr<UniPort>> getUniPorts(bool forceUpdate = false) override;
  std::vector<std::shared_ptr<Link>> getDataLinks() override;
  std::shared_ptr<Link> addDataLink(const OnuAddDataLinkArgs& args) override;
  // Null (or the last link): the last secondary link; any other is refused.
  bool removeDataLink(const std::shared_ptr<Link>& link) override;
  std::optional<int> getDeregistrationCount(bool clear_on_read = false) override;
  std::optional<int> getRegistrationCount(bool clear_on_read = false) override;
  bool setAdmissionControl(bool disallowed = false) override;
  bool getAdmissionControl() override { return getAdmissionControlValue().value_or(false); }
  std::optional<bool> getAdmissionControlValue();
  std::optional<std::string> getLastDeregReason() override;
  void processEvents() override;
  std::shared_ptr<Link> getMgmtLink() const override;

  // DpoeOnuState: the OLT heartbeats the management link.
  bool isAvailable() const override;

  bool refresh();
  void clearOamTransport();
  // Sorted by lidx (a DpoeLink; others go last); a listed link gives false.
  bool addLink(const std::shared_ptr<Link>& link) override;
  std::shared_ptr<DpoeLink> getMgmtDpoeLink() const;
  std::vector<std::shared_ptr<DpoeLink>> getDpoeLinks() const;
  bool isLinkSecondary(const std::string& lnkMac) const override;
  // An EPON ONU is named by its MAC (either letter case, colons or not).
  bool matchesOnuId(const std::string& onu_id) const override;

  std::optional<DpoeLlidQueueConfig> getLlidQueueConfig(bool forceUpdate = false);
  bool setLlidQueueConfig(const DpoeLlidQueueConfig& llidQueueConfig);
  bool setDefaultLlidQueueConfig(std::optional<int> num_llids = std::nullopt);

  std::optional<int> getDpoeVersion() const { return oam_version; }
  bool setDpoeVersion(const std::variant<int, std::string>& version);
  nlohmann::ordered_json getLastReturnCode(bool raw = true) const;
  const std::string& getMacAddress() const { return address; }

  std::optional<long long> getEponLaserOnTime();
  std::optional<long long> getEponLaserOffTime();
  std::optional<long long> getRoundTripTime(bool forceUpdate = false);

  // The UNI ports chosen for service (numbers zero-based).
  std::vector<std::shared_ptr<DpoeUniPort>> getCfgUniPortsFromList(const std::vector<int>& uniPortIds = {});

  // OAM 2.0 only (null otherwise, with no request): the S interface types
  // as codes (raw) or names ("Unknown" for codes without one).
  nlohmann::ordered_json getInterfaceTypes(bool forceUpdate = true, bool raw = false);
  // The transport's message statistics; empty without a transport.
  nlohmann::ordered_json getOamStats(bool clear_on_read = true);

  // ---- data links ----
  using QueueLists = std::vector<DpoeLlidQueueConfig::Queues>;
  // Extends the LLID configuration by `num_new_links` LLIDs (one queue of
  // 50 each unless `queues` has one non-empty list per link), waits for the
  // new links to register and adds them to the ONU and the OLT. `llids`:
  // one per link, exactly when automatic LLID assignment is off. Null on
  // failure, with what was made rolled back.
  virtual std::optional<std::vector<std::shared_ptr<DpoeLink>>> addDataLinks(
      int num_new_links = 1, const std::optional<QueueLists>& queues = std::nullopt, bool skip_discovery = true,
      const std::optional<std::vector<std::uint32_t>>& llids = std::nullopt);
  std::shared_ptr<DpoeLink> addDataLink(const DpoeLlidQueueConfig::Queues& queues = {kDefaultQueueSize},
                                        bool skip_discovery = true, std::optional<std::uint32_t> llid = std::nullopt);
  // After a new configuration that already holds the links' LLIDs: waits
  // for their registrations (with discovery sped up) and discovers them over
  // OAM. Empty when not all came back; null when it could not start.
  std::optional<std::vector<std::shared_ptr<DpoeLink>>> readdDataLinks(int num_new_links = 1);
  // The last secondary link, from the ONU's configuration (when the ONU is
  // available), the library and the OLT.
  bool removeDataLink();
  // A secondary link from the library and the OLT only.
  bool removeDataLinkById(std::uint32_t link_id);

 protected:
  // Steps the maker's ONU shares.
  struct LinkDiscovery {
    std::vector<std::shared_ptr<DpoeLink>> links;
    int count = 0;
    std::vector<std::pair<std::string, std::uint32_t>> undiscovered;  // (MAC, link id)
  };
  // Colon-form MACs of n links from offset `base`; nullopt (ERROR) when an
  // offset would carry out of the MAC's last 12 bits.
  std::optional<std::vector<std::string>> expectedLinkMacs(int n, int base) const;
  // MAC -> registration entry ("mac_address", "llid", "link_id").
  std::map<std::string, nlohmann::ordered_json> waitForLinkRegistrations(const std::vector<std::string>& macs,
                                                                         common::Clock::duration limit, bool clear);
  // `held`: `lock` is held by this thread (adoption).
  LinkDiscovery takeLinksIntoUse(const std::map<std::string, nlohmann::ordered_json>& entries,
                                 common::Clock::duration limit, bool skip_discovery, bool held = false);
  virtual LinkDiscovery discoverNewLinks(std::vector<std::string> macs, bool skip_discovery, bool clear_events,
                                         bool held = false);
  std::optional<std::vector<std::shared_ptr<DpoeLink>>> readdDataLinks(int num_new_links, bool held);

 private:
  bool addLinkHeld(const std::shared_ptr<DpoeLink>& link, bool held);
  std::vector<std::shared_ptr<DpoeLink>> linksHeld(bool held) const { return held ? linksLocked() : getDpoeLinks(); }

 public:
  // ---- port ingress rules ----
  std::shared_ptr<DpoeOnuPonPort> getDpoePonPort() const;
  // Clears the rules of the PON port and of every UNI port that has any;
  // false without a PON port, after an Unsupported PON port, or when a
  // port refused.
  bool clearOnuPortRules();


  // ---- traffic, multicast, settings and management access ----
  // Each data link in order; the first failure stops and leaves its code.
  bool enableUserTraffic(const OnuTrafficArgs& args) override;
  bool disableUserTraffic(const OnuDisableTrafficArgs& args) override;
  // Clears the ONU's port rules first; an ONU that does not support rules
  // gets traffic without default rules.
  bool allowTraffic(const OnuTrafficArgs& args) override;
  std::optional<bool> getForwardingState();

  std::optional<std::vector<int>> getMulticastLlids(bool forceUpdate = false);
  // llid_action: 0 add, 1 delete, 2 delete all (the value is then ignored).
  bool setMulticastLlid(int llid_action, std::optional<int> llid_value = std::nullopt);
  std::vector<int> getMulticastLlidConfig(const std::shared_ptr<DpoeLink>& link = nullptr);
  bool setMulticastLlidConfig(const std::vector<int>& mllids = {});

  bool clearDynamicMacAddrTable();
  bool clearStaticMacAddrTable();
  std::optional<long long> getDynamicLearningTableSize(bool forceUpdate = true);
  // In 10 ms units.
  std::optional<int> getDynamicAddressAgeLimit(bool forceUpdate = true);
  bool setDynamicAddressAgeLimit(long long age_limit = 2000);
  std::optional<int> getMacLearningAggregateLimit();
  // 0 turns learning off.
  bool setMacLearningAggregateLimit(long long limit = 0);
  std::optional<bool> getFloodUnknown(bool forceUpdate = true);
  bool setFloodUnknown(bool enable = true);

  std::optional<int> getMaxFrameSizeCapability();
  nlohmann::ordered_json getQueueRateLimiterCapabilities();  // null when not obtained
  nlohmann::ordered_json getFirmwareInfo();

  bool resendAlarms();
  bool clearCounters();
  // JSON object keys are text already: useStringForKeys changes nothing.
  nlohmann::ordered_json getBulkInfo(bool useStringForKeys = false);
  nlohmann::ordered_json getBulkStats(const nlohmann::ordered_json& infoDict = nullptr, bool useStringForKeys = false,
                                      bool clear_on_read = false, const nlohmann::ordered_json& objTypes = nullptr);
  nlohmann::ordered_json getBulkConfig(const nlohmann::ordered_json& infoDict = nullptr, bool useStringForKeys = false);
  nlohmann::ordered_json sendMibUpload(const OnuMibUploadArgs& args) override;
  nlohmann::ordered_json getTlvs(const std::string& objTypeStr = "D-ONU", int inst = 0,
                                 const nlohmann::ordered_json& reqList = nullptr,
                                 common::Clock::duration timeout = std::chrono::seconds(3));
  std::vector<std::string> getSupportedDpoeObjects() const;
  nlohmann::ordered_json getDpoeObject(const std::string& name, int obj_inst = 0);
  bool setDpoeObject(const std::string& name, int obj_inst = 0, const nlohmann::ordered_json& attrDict = nullptr);
  // Diagnostic pass-throughs, library API only: a request that does not fit
  // one OAM frame is refused before anything is sent. A zero timeout sends
  // without waiting (null).
  std::optional<std::string> sendGetRequest(std::string_view tlvs,
                                            common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<Bytes> sendGetRequest(ByteView tlvs, common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<std::string> sendSetRequest(std::string_view tlvs,
                                            common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<Bytes> sendSetRequest(ByteView tlvs, common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<std::string> sendOamMessage(std::string_view msg,
                                            common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<Bytes> sendOamMessage(ByteView msg, common::Clock::duration timeout = std::chrono::seconds(3));
  // Sends the file as it is: the caller checks the image (its stored
  // digest) before handing it here.
  std::pair<bool, int> downloadFirmware(const OnuFirmwareArgs& args) override;

  // Cached learning settings (cleared with the other caches).
  std::optional<long long> dyn_lrn_tbl_size;
  std::optional<int> dyn_age_limit;
  std::optional<bool> flood_unknown;

  common::Clock& clock() const;

  std::string firmware_version, fw_filename, model_number, sw_bundle, chip_model, chip_version, jedec_id,
      vendor_spec_info;
  std::string model, vendor, hw_version, manufacturer, serial_number, boot_version, boot_crc, fw_crc;
  int max_bi_links = 0;
  int max_ds_links = 0;
  // Written by the OLT's event processing while reset() polls it.
  std::atomic<bool> isDereg{false};
  bool trafficEnabled = false;
  std::optional<int> oam_version;
  bool getQSupported = true;
  std::optional<int> dev_rc = 0x80;

  // Caches, cleared by clear_cache.
  std::optional<DpoeLlidQueueConfig> llidQueueConfig;
  std::optional<long long> rtt;
  nlohmann::ordered_json pkt_buffer = nlohmann::ordered_json::object();
  std::vector<std::shared_ptr<DpoeUniPort>> cfg_uni_port_list;
  std::optional<std::vector<int>> cfg_mllid_list;
  nlohmann::ordered_json intfc_types;  // null: unknown
  bool intfc_types_raw = false;        // the form intfc_types is cached in
  int num_uni_ports = 0;

 private:
  // ---- traffic, multicast, settings and management access (helpers) ----
  void clearTrafficCache();
  // The object MAC learning settings live on: the D-ONU, or on an OAM 1.0
  // ONU the first UNI port's User Port.
  std::pair<const char*, std::uint32_t> learningObject();
  bool isOam1() const { return oam_version && *oam_version < 0x20; }
  bool onuAction(const char* fn, const char* leaf, const nlohmann::ordered_json& value, const char* transport_msg);
  std::optional<long long> readOnuInt(const char* leaf, const char* oc_type, std::uint32_t oc_id);
  bool writeOnuInt(const char* leaf, long long v, const char* oc_type, std::uint32_t oc_id);
  bool mcastRegisterEachLink(dpoe::Wuro_Dpoe_Messages& t, int action, int llid, std::optional<int> old_llid);
  bool mcastDeleteAllOam1(dpoe::Wuro_Dpoe_Messages& t);
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> passthruTransport(std::optional<std::size_t> len, std::size_t max,
                                                             const char* what);

 protected:
  // The *Locked helpers run with `lock` held by adoption; the maker's ONU
  // adopts with its own inventory and ports.
  virtual bool adoptLocked();
  // After the inventory: the PON port, the default queue configuration and
  // every link's report thresholds; false when any of them failed.
  bool configureAdoptedLocked(std::shared_ptr<DpoeOnuPonPort> pon);
  bool defaultLlidQueueConfigLocked(std::optional<int> num_llids);
  std::vector<std::shared_ptr<DpoeLink>> linksLocked() const;

 private:
  bool inventoryLocked(dpoe::Wuro_Dpoe_Messages& t);
  bool criticalOamLocked(dpoe::Wuro_Dpoe_Messages& t);
  // The ports' cached rules and the default rules of the links that use
  // them, before a configuration write clears them, and their return
  // afterwards (each rule once).
  struct CachedPortRules {
    std::shared_ptr<DpoeOnuPonPort> pon;
    nlohmann::ordered_json pon_rules;
    std::vector<std::pair<std::shared_ptr<DpoeUniPort>, nlohmann::ordered_json>> uni;
  };
  CachedPortRules cachedPortRules();
  void restorePortRules(const CachedPortRules& before);
  // Reads a management-link leaf of 'PON Link' or 'MPCP' on the OLT.
  common::ReadResult oltLinkRead(const char* fn, const char* branch, const char* leaf, bool log_missing = true);

  TransportFactory factory_;
  common::Clock* clock_ = nullptr;
  // Guards the transport's creation and removal.
  mutable OrvikLock eoam_obj_lock;
  // The thread running adoption (holding `lock`): its reads of the link
  // list, also those the transport makes through isAvailable, must not wait
  // for the lock they already hold.
  std::atomic<std::thread::id> adopting_{};
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> eoam_obj;
};

}  // namespace wuro
