#pragma once
// An XGS-PON ONU behind an OLT: its serial-number identity, its OMCI engine
// on the OLT's OMCI transport, its registration state and transaction ids,
// the PLOAM values the OLT keeps for its OMCC link (registration ids,
// equalization delay, counts, admission) and its Data links.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/wuro3/gpon/gpon_constants.h"
#include "wuro/wuro3/gpon/gpon_omci_image.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

namespace omci {
class OmciCommon_1904_2;
class Wuro_Omci_Messages;
}  // namespace omci

class GponLink;


// The time an ONU is given to come back from an OMCI Reboot.
inline constexpr common::Clock::duration kGponOnuResetWait = std::chrono::seconds(5);

// Up to the first non-ASCII byte, else up to the first NUL, else all of it.
std::string regIdPrintable(std::string_view value);

// One event-table entry made from an autonomous OMCI message.
struct OmciEventEntry {
  int type = 0;  // the OMCI message type: 16 alarm, 27 test result
  std::string text;
  nlohmann::ordered_json detail;
};
// What one message (from the vendor id on, as the event store hands it)
// gives. Never reads past its end and never throws.
struct OmciEventDecode {
  bool malformed = false;  // too short for a field it must carry
  std::vector<OmciEventEntry> entries;
  std::optional<int> unsupported_test_class;  // a test result of another class
};
OmciEventDecode decodeOmciEvent(ByteView msg);

// Class name to alarm names, for the controller's alarm configuration.
const nlohmann::ordered_json& getOmciAlarmNames();
// The alarm names of a 64-bit alarm mask of that class.
std::vector<std::string> convertAlarmBitmapToAlarms(int me_class, std::uint64_t bit_mask);

// Owner thread only (the OLT worker), except the transaction-id operations
// (any thread: the counter is atomic) and the base's link-list operations
// (under `lock`). Owned by shared_ptr, as every ONU.
class GponOnu : public Onu {
 public:
  // vssn: hex text ("0x" optional). sleeper: the waits this object makes
  // itself, such as the one after a reset (null: the OLT's clock, else the
  // process clock); the OMCI engine keeps the OLT's. Builds the OMCI engine
  // at once.
  GponOnu(std::string_view address, std::shared_ptr<const Options> options, const std::shared_ptr<Olt>& olt = nullptr,
          std::optional<std::uint32_t> linkId = std::nullopt, std::optional<std::string> vendorId = std::nullopt,
          std::optional<std::string> vssn = std::nullopt, std::optional<int> onuId = std::nullopt,
          common::Clock* sleeper = nullptr);
  ~GponOnu() override;

  bool sameOnu(const Onu& o) const override;

  // ---- the ONU interface ----
  void cleanup() override;
  void dump() override;
  nlohmann::ordered_json getInfo() override;
  void setRegistered(const OnuRegisteredArgs& args) override;
  void setRegistered(bool state, bool flapped = false, bool reacquire_onu = false) {
    setRegistered(OnuRegisteredArgs{state, flapped, reacquire_onu});
  }
  bool isRegistered() override;
  bool reset(const OnuResetArgs& args) override;
  bool adopt_device() override;
  bool enableUserTraffic(const OnuTrafficArgs& args) override;
  bool disableUserTraffic(const OnuDisableTrafficArgs& args) override;
  bool disableUserTraffic() { return disableUserTraffic(OnuDisableTrafficArgs{}); }
  std::string getPonMode(bool forceUpdate = false) override;
  bool setPonMode(const std::string& mode) override;
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> getOamTransport() override { return nullptr; }
  std::vector<std::shared_ptr<UniPort>> getUniPorts(bool forceUpdate = false) override;
  bool allowTraffic(const OnuTrafficArgs& args) override;
  std::vector<std::shared_ptr<Link>> getDataLinks() override;
  std::shared_ptr<Link> addDataLink(const OnuAddDataLinkArgs& args) override;
  std::shared_ptr<Link> addDataLink(std::optional<int> allocId) {
    OnuAddDataLinkArgs a;
    a.allocId = allocId;
    return addDataLink(a);
  }
  bool removeDataLink(const std::shared_ptr<Link>& link) override;
  std::pair<bool, int> downloadFirmware(const OnuFirmwareArgs& args) override;
  nlohmann::ordered_json sendMibUpload(const OnuMibUploadArgs& args) override;
  std::optional<int> getDeregistrationCount(bool clear_on_read = false) override;
  std::optional<int> getRegistrationCount(bool clear_on_read = false) override;
  bool setAdmissionControl(bool disallowed = false) override;
  // True when the ONU may not register. The interface gives a bool: an
  // unreadable setting answers false here; getAdmissionControlValue keeps
  // the three outcomes.
  bool getAdmissionControl() override { return getAdmissionControlValue().value_or(false); }
  std::optional<bool> getAdmissionControlValue();
  std::optional<std::string> getLastDeregReason() override;
  void processEvents() override;
  std::shared_ptr<Link> getMgmtLink() const override;

  // ---- OltOnu ----
  std::optional<int> getOnuId() const override { return onuId; }
  bool matchesOnuId(const std::string& onu_id) const override;
  std::optional<std::uint32_t> mgmtLinkId() const override { return linkId; }
  bool sendMibReset() override;

  // ---- identity and engine ----
  const std::optional<std::string>& getOsn() const { return osn; }
  // The engine, built again when the OLT's OMCI transport has been
  // replaced; null without transport. Owner thread only.
  omci::OmciCommon_1904_2* _getOmciCommon();
  bool getDyingGasp();

  // ---- transaction ids (any thread) ----
  // The next id, 1..32767 (32767 is followed by 1). Never blocks and never
  // gives two callers the same id.
  int getNextTransCorrelationId();
  // SAFE_TRANS_ID when `lock` cannot be had.
  int getTransCorrelationId();
  // 1..32767; false for other values and when `lock` cannot be had.
  bool setTransCorrelationId(int tx_id);

  // ---- the OMCI face, kept by the ONU's GponOmciImage ----
  GponOmciImage& omciImage() const { return *omci_image; }
  common::ReadResult getOmciObject(const std::string& name, int entity_id = 0, bool use_current = false,
                                   const nlohmann::ordered_json& attrs = nullptr, bool dump = false) {
    return omci_image->getOmciObject(name, entity_id, use_current, attrs, dump);
  }
  nlohmann::ordered_json getOmciTableAttribute(const std::string& class_name, int entity_id,
                                               const std::string& attr_name) {
    return omci_image->getOmciTableAttribute(class_name, entity_id, attr_name);
  }
  bool setOmciObject(const std::string& name, int entity_id, const nlohmann::ordered_json& omciDict) {
    return omci_image->setOmciObject(name, entity_id, omciDict);
  }
  bool createOmciObject(const std::string& name, int entity_id, const nlohmann::ordered_json& omciDict) {
    return omci_image->createOmciObject(name, entity_id, omciDict);
  }
  bool deleteOmciObject(const std::string& name, int entity_id = 0) {
    return omci_image->deleteOmciObject(name, entity_id);
  }
  nlohmann::ordered_json getSupportedOmciMEs() { return omci_image->getSupportedOmciMEs(); }
  bool isConfigSupported(const nlohmann::ordered_json& config, const nlohmann::ordered_json* supported_mes = nullptr,
                         nlohmann::ordered_json* unsupported_mes = nullptr, bool suppress_logs = false) {
    return omci_image->isConfigSupported(config, supported_mes, unsupported_mes, suppress_logs);
  }
  // True when the update failed.
  bool updateConfig(nlohmann::ordered_json* currentConfig, const nlohmann::ordered_json& newConfig,
                    bool checkOnu = false, UpdatePolicy updatePolicy = UpdatePolicy::NoCheck,
                    const nlohmann::ordered_json* supportedMes = nullptr,
                    nlohmann::ordered_json* unsupportedMes = nullptr) {
    return omci_image->updateConfig(currentConfig, newConfig, checkOnu, updatePolicy, supportedMes, unsupportedMes);
  }
  int getBaseTcontId() const { return omci_image->getBaseTcontId(); }
  std::optional<int> getFreeTcont(int ani_g_entity_id = ANI_G_ME_ID) { return omci_image->getFreeTcont(ani_g_entity_id); }
  std::optional<int> getTcontByAllocId(int allocId, int ani_g_entity_id = ANI_G_ME_ID) {
    return omci_image->getTcontByAllocId(allocId, ani_g_entity_id);
  }

  // ---- the first Data link's service ----
  bool setUntaggedTraffic(std::vector<int> uniPorts = {}, nlohmann::ordered_json* meChanges = nullptr);
  bool setCtaggedTraffic(std::optional<int> ctag, std::vector<int> uniPorts = {},
                         nlohmann::ordered_json* meChanges = nullptr);
  bool setCtag(std::optional<int> ctag);
  int getCtag();
  bool setVeipMeId(std::optional<int> veip_me_id);
  std::optional<int> getVeipMeId();
  bool setUsPriorityQueueId(std::optional<int> id);
  std::optional<int> getUsPriorityQueueId();
  bool setTrafficSchedulerId(std::optional<int> id);
  std::optional<int> getTrafficSchedulerId();
  // The broadcast GEM port MEs of a network (see gpon_service.h).
  bool setupBcastTraffic(int bcastXgemPortId, nlohmann::ordered_json* meChanges = nullptr,
                         bool useDefaultBridge = false, std::optional<int> datalinkAllocId = std::nullopt,
                         int basePortNum = 8);
  bool disableBcastTraffic(std::optional<int> bcastXgemPortId = std::nullopt);

  // ---- software images ----
  // The active image's version, read when not cached.
  std::string firmware_version();
  void set_firmware_version(std::string v);
  std::string getSoftwareImageVersion(bool forceUpdate = false);
  // {"entity_id", "version", "is_committed", "is_active", "is_valid"} of
  // image 0, then image 1 (read only when image 0 was).
  nlohmann::ordered_json getSoftwareImageInfo();
  bool activateImage(int entity_id, int flags = 0, bool noDelay = false, bool disableTraffic = false);
  bool commitImage(int entity_id);
  bool sendSynchronizeTime(bool useCurrentTOD = false);

  // ---- optical levels, in dBm ----
  // A raw AniG level: 16-bit two's complement in 0.002 dBm, truncated
  // toward zero to 3 decimals.
  static double convertOpticalLevel(int raw);
  std::optional<std::pair<double, double>> getPowerLevels(int entity_id = ANI_G_ME_ID);
  std::optional<double> getReceivePower(int entity_id = ANI_G_ME_ID);
  std::optional<double> getTransmitPower(int entity_id = ANI_G_ME_ID);

  // ---- performance monitoring, self tests, alarms ----
  // currentConfig: the MIB image with text instance keys, updated in place.
  // Returns (ok, the image was updated).
  std::pair<bool, bool> createPmMesWResult(nlohmann::ordered_json& currentConfig, bool noPmInMibUpload = false);
  bool createPmMes(nlohmann::ordered_json& currentConfig, bool noPmInMibUpload = false) {
    return createPmMesWResult(currentConfig, noPmInMibUpload).first;
  }
  bool initiateAniGSelfTest(int entity_id = ANI_G_ME_ID);
  bool initiateCircuitPackSelfTest(int entity_id = CIRCUIT_PACK_ME_ID);
  bool initiateOnuGSelfTest(int entity_id = 0);
  // {"object_name", "object_type", "object_instance", "alarm_bit_map", "alarms"} each.
  nlohmann::ordered_json getAlarms(int retrieval_mode = 0);
  int getOmciTimeouts(bool clear_on_read = true);

  // ---- PLOAM values of the OMCC link ----
  std::optional<std::string> getRegistrationIdHex(bool forceUpdate = false);
  std::optional<std::string> getRegistrationId(bool forceUpdate = false);
  // reg_id: 72 hex digits, or nullopt to clear.
  bool setRegistrationId(const std::optional<std::string>& reg_id = std::nullopt);
  std::optional<std::string> getExpectedRegistrationId(bool forceUpdate = false);
  bool setExpectedRegistrationId(const std::string& reg_id);
  std::optional<int> getEqualizationDelay(bool forceUpdate = false);
  std::optional<int> getEqualizationDelayNoRetries(bool forceUpdate = false);
  // A JSON integer or null (clear); anything else is refused.
  bool setEqualizationDelay(const nlohmann::ordered_json& delay = nullptr, bool forceUpdate = false);

  std::shared_ptr<GponLink> getOmccLink() const;
  std::vector<std::shared_ptr<GponLink>> getGponLinks();
  // The engine's messaging statistics (empty without an engine).
  nlohmann::ordered_json getOmciStats(bool clear_on_read = true);
  // The reset wait's clock.
  common::Clock& sleeper() const;

  std::optional<std::uint32_t> linkId;
  std::string vendorId;
  std::uint32_t vssn = 0;
  std::optional<std::string> osn;
  std::optional<int> onuId;
  // "" until read; null when the OLT has none.
  std::optional<std::string> registrationId{""};
  std::optional<std::string> registrationIdHex{""};
  std::optional<std::string> expectedRegId;
  bool isDereg = false;
  std::string _fw_version;
  std::optional<int> equal_delay;

 protected:
  std::vector<ClassVariable> classVariables() const override;

 private:
  struct Access;  // the OLT transport and the OMCC link id, or why not
  std::optional<Access> access(bool need_link, const char* no_link_text);
  bool writePloam(const char* leaf, const nlohmann::ordered_json& value, const char* what,
                  const std::string& shown);
  std::optional<std::string> readRegIdHex();
  std::shared_ptr<Link> failDataLink(const std::optional<std::uint32_t>& made);
  std::shared_ptr<GponLink> firstDataLink(const char* no_link_text);
  // One autonomous message (from the vendor id on) into the event table.
  void processEvent(ByteView msg);
  // One PM ME of the image; false ends the run.
  bool createPmMe(nlohmann::ordered_json& image, const std::string& cls, int instance, bool& updated);

  std::atomic<int> tx_id;
  common::Clock* sleeper_ = nullptr;
  // Shared with the OLT, which replaces it; the engine holds a raw pointer
  // to it, so it lives as long as the engine.
  std::shared_ptr<omci::Wuro_Omci_Messages> olt_omci_transport;
  std::unique_ptr<omci::OmciCommon_1904_2> omci_common;
  // Shared: the UNI port objects reach it by weak reference.
  std::shared_ptr<GponOmciImage> omci_image;
};

}  // namespace wuro
