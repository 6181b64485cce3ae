#pragma once
// One Ethernet UNI of a GPON ONU, backed by the ONU's PptpEthernetUni ME
// 256 + number: frame size, speed and duplex (the auto-detection code), link
// status (the configuration indication), administrative and operational
// state. Values are cached; a read goes to the ONU when the value is unknown
// or forced, a write only when the value differs, and the cache follows only
// what the ONU accepted.
//
// Owner thread only (the ONU's).

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

class GponOmciImage;

// Configuration indication code to port status text; nullopt outside the table.
std::optional<std::string> configuration_ind_enum(int code);
// Port status text to code; nullopt outside the table.
std::optional<int> port_status_enum(const std::string& status);
// Auto-detection code to (speed, duplex); ("Unknown", "Unknown") outside the table.
std::pair<std::string, std::string> convert_from_auto_detect(int code);
// (speed, duplex) to the auto-detection code; 255 for a pair not in the table.
int convert_to_auto_detect(const std::string& speed, const std::string& duplex);

class GponUniPort : public UniPort {
 public:
  // Reads the ME once.
  GponUniPort(int number, std::weak_ptr<Onu> onu, std::weak_ptr<GponOmciImage> omci);

  void dump() override;
  nlohmann::ordered_json getInfo() override;

  std::optional<int> getMtu(bool forceUpdate = false);
  bool setMtu(int mtu);
  std::optional<std::string> getPortStatus(bool forceUpdate = false);
  int getPortStatusValue(bool forceUpdate = false);
  std::optional<std::string> getSpeed(bool forceUpdate = false);
  std::optional<std::string> getDuplex(bool forceUpdate = false);
  bool setSpeed(const std::string& speed);
  bool setDuplex(const std::string& duplex);
  std::optional<bool> getAdminState(bool forceUpdate = false);
  bool setAdminState(bool state);
  std::optional<bool> getOperState();

  int meId() const;

  std::optional<int> mtu;
  std::optional<std::string> speed;
  std::optional<std::string> duplex;
  std::optional<std::string> portStatus;
  std::optional<bool> adminState;
  std::string log_ctxt;

 private:
  common::ReadResult read();
  bool write(const nlohmann::ordered_json& attrs);
  bool readSpeedDuplex();

  // Weak: the ONU owns both its OMCI component and its ports.
  std::weak_ptr<GponOmciImage> omci_;
  std::string onu_serial_;
};

}  // namespace wuro
