#pragma once
// Stand-in ONU and link types for the tests of the ONU and link bases: the
// operations the ONU and link types provide, recording what they are told.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"

namespace wuro::onu_testing {

// Owner thread only, as the types it stands in for.
class TestLink : public Link {
 public:
  using Link::Link;
  std::optional<std::uint32_t> getPonId() const override { return pon_id; }
  void setRegistered(bool state, bool flapped = false, bool reacquire_onu = false) override {
    registered_calls.push_back({state, flapped, reacquire_onu});
  }
  bool cleanup(bool update_olt = true) override {
    cleaned.push_back(linkId);
    if (order) order->push_back(linkId);
    return Link::cleanup(update_olt);
  }
  struct Call {
    bool state, flapped, reacquire_onu;
  };
  std::vector<Call> registered_calls;
  std::vector<std::uint32_t> cleaned;
  std::optional<std::uint32_t> pon_id;  // the XGEM port id a GPON link knows
  // Shared with the test: the order links of one ONU were cleaned up in.
  std::shared_ptr<std::vector<std::uint32_t>> order;
};

class TestOnu : public Onu {
 public:
  using Onu::Onu;
  using Onu::appendEvent;
  void setRegistered(const OnuRegisteredArgs& a) override { registered_calls.push_back(a); }
  bool isRegistered() override { return false; }
  bool reset(const OnuResetArgs&) override { return false; }
  bool adopt_device() override { return true; }
  bool enableUserTraffic(const OnuTrafficArgs&) override { return false; }
  bool disableUserTraffic(const OnuDisableTrafficArgs&) override { return false; }
  std::string getPonMode(bool) override { return "GPON"; }
  bool setPonMode(const std::string&) override { return false; }
  std::shared_ptr<dpoe::Wuro_Dpoe_Messages> getOamTransport() override { return nullptr; }
  std::vector<std::shared_ptr<UniPort>> getUniPorts(bool) override { return ports; }
  bool allowTraffic(const OnuTrafficArgs&) override { return false; }
  std::vector<std::shared_ptr<Link>> getDataLinks() override { return {}; }
  std::shared_ptr<Link> addDataLink(const OnuAddDataLinkArgs&) override { return nullptr; }
  bool removeDataLink(const std::shared_ptr<Link>&) override { return false; }
  std::pair<bool, int> downloadFirmware(const OnuFirmwareArgs&) override { return {false, 0}; }
  nlohmann::ordered_json sendMibUpload(const OnuMibUploadArgs&) override { return nullptr; }
  std::optional<int> getDeregistrationCount(bool) override { return std::nullopt; }
  std::optional<int> getRegistrationCount(bool) override { return std::nullopt; }
  bool setAdmissionControl(bool) override { return false; }
  bool getAdmissionControl() override { return false; }
  std::optional<std::string> getLastDeregReason() override { return std::nullopt; }
  void processEvents() override {}
  std::shared_ptr<Link> getMgmtLink() const override { return mgmt; }
  void cleanup() override {
    ++cleanups;
    Onu::cleanup();
  }

  // A field flagged secret, as a GPON ONU's registration id is.
  std::string registration_id;
  std::shared_ptr<Link> mgmt;
  std::vector<OnuRegisteredArgs> registered_calls;
  int cleanups = 0;

 protected:
  std::vector<ClassVariable> classVariables() const override {
    auto v = Onu::classVariables();
    v.push_back({"registrationId", registration_id, true});
    return v;
  }
};

}  // namespace wuro::onu_testing
