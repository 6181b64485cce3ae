#pragma once
// Routines the ONU pass, the ONU configuration steps and the inactive-ONU
// configuration share: the one way the controller resets an ONU, the
// references to the ONU's own documents inside service-configuration values,
// whether an ONU can be managed now, and the OLT link of one of its services.
// Called on the thread that runs the ONU's pass; they keep no state.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace wuro {
class Link;
class OltOnu;
}  // namespace wuro

namespace veltrin {

class DevApi;
class DevOlt;

// The id the ONU's documents carry: GPON its vendor id and its serial as 8
// lower-case hex digits, otherwise its MAC. Empty for an object of neither
// kind.
std::string onu_id_of(const wuro::OltOnu& onu, const std::string& pon_mode);

// An inventoried ONU is reset in place at once (GPON over OMCI, its traffic
// disabled first unless told not to; EPON through DPoE); any other is
// rebooted through the library, which drops it from its OLT so that it is
// discovered afresh. True on success.
bool onu_reset(DevApi& api, const std::shared_ptr<wuro::OltOnu>& onu, bool inventoried = false,
               bool disable_traffic = true);

// A text value holding "[ONU-CFG]..." or "[ONU-STATE]..." gives the value
// it references (with an optional "N + " in front added to it); null when
// the reference cannot be resolved. Any other value comes back unchanged.
nlohmann::ordered_json onu_download_convert(const nlohmann::ordered_json& value, const nlohmann::ordered_json& onu_cfg,
                                            const nlohmann::ordered_json& onu_state);

// DPoE: answering at the OAM layer; GPON: registered.
bool is_available(wuro::OltOnu& onu);

// The OLT link carrying the service ("OLT-Service N"), by the unicast id the
// ONU state records for it; null when there is none.
std::shared_ptr<wuro::Link> get_datalink_for_service(DevOlt& olt, const nlohmann::ordered_json& onu_state,
                                                     const std::string& service);

}  // namespace veltrin
