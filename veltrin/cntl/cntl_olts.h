#pragma once
// OLT discovery and claiming. Every main-loop pass runs a UMT topology
// discovery, learns which controller holds each OLT on the management LAN,
// and claims, keeps or releases OLTs from the "OLTs" lists of "CNTL-CFG".
// The outcome goes to the "OLTs" lists of "CNTL-STATE", to SystemStatus and
// to the syslog collections.
//
// Everything here runs on the main-loop thread.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrin/devices/system_status.h"

namespace wuro {
class Olt;
class OrvikApi;
}  // namespace wuro

namespace veltrin {

class Collections;
class ControllerAttrs;

// The Primary OLTs this controller took over from another controller, kept
// from one pass to the next so that two controllers that both list an OLT as
// Primary, and so take it from each other every pass, are reported. The main
// loop holds one across its passes and ends each of its passes in it, also
// the passes that claim nothing (paused, or without a configuration), so that
// only consecutive passes are compared. Owner thread only.
class PrimaryTakeovers {
 public:
  // The controller the OLT was taken from in the previous pass.
  std::optional<std::string> previous(const std::string& olt_mac) const;
  // Taken from other_cntl in the pass under way.
  void record(const std::string& olt_mac, const std::string& other_cntl);
  // The pass under way becomes the previous one.
  void end_pass();

 private:
  std::map<std::string, std::string> previous_;
  std::map<std::string, std::string> current_;
};

// One discovery and claiming pass. cfg is the controller's "CNTL-CFG", state
// its "CNTL-STATE" (its "CNTL", "MGMT LAN", "MGMT LAN Devices" and "OLTs"
// sections are written). active_system_last is the "System" table of the
// last pass (OLT MAC -> ONU ids). Newly claimed free OLTs are appended to
// new_olt_addrs. db is the Collections the ControllerAttrs was built with
// (ControllerAttrs offers no getter for it): the syslog records go there.
// With takeovers, a Primary OLT taken over again in the pass after the one
// that took it over raises an ALERT; the take-overs of this pass are recorded
// there and the caller ends the pass in it. Returns the OLTs managed in this
// pass, in the order they were claimed.
std::vector<std::string> cntl_get_olts(wuro::OrvikApi& api, const std::string& cntl_mac,
                                       const nlohmann::ordered_json& cfg, nlohmann::ordered_json& state,
                                       const nlohmann::ordered_json& active_system_last,
                                       std::vector<std::string>& new_olt_addrs, ControllerAttrs& attrs,
                                       Collections& db, PrimaryTakeovers* takeovers = nullptr);

// The OLT's object: the one the API already has, else a new one adopted with
// UMT discovery skipped (the pass just ran it) and, with take_over, taken
// from the controller that holds it. Null when adoption fails.
std::shared_ptr<wuro::Olt> _cntl_get_olt_object(wuro::OrvikApi& api, const std::string& mac,
                                                bool take_over = false);

// Makes the OLT managed in this pass as cls ("Disallowed" instead when it is
// in prev_disallowed): sets its management timeout (seconds), lists it in
// the state's "OLTs" list of the class, in SystemStatus and in managed; with
// new_olt_addrs (may be null) a first claim is appended there and the OLT
// prioritised. False, with nothing listed, when the OLT did not take the
// management timeout (another host holds its lock, or no answer).
bool _cntl_control_olt(wuro::Olt& olt, CntlOltState cls, int mgmt_timeout, nlohmann::ordered_json& state,
                       ControllerAttrs& attrs, std::vector<std::string>& managed,
                       std::vector<std::string>* new_olt_addrs, const std::vector<std::string>& prev_disallowed);

}  // namespace veltrin
