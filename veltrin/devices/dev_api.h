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

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
class OltPonPort;
class NniPort;
class OltOnu;
}  // namespace wuro

namespace veltrin {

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

  // Null until a refresh built them.
  virtual std::shared_ptr<wuro::OltPonPort> getPonPort() const = 0;
  virtual std::shared_ptr<wuro::NniPort> getNniPort() const = 0;
  virtual std::vector<std::shared_ptr<wuro::OltOnu>> getOnus() = 0;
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
