#pragma once
// One configuration pass's RADIUS update: the section validated with the
// running servers' state carried over, the active server chosen, the result
// merged, and the proxies moved when the active key changed.
// The manager's loop only.

#include <nlohmann/json.hpp>

#include "kesta/radius/radius_server_config.h"

namespace kesta {

class RadiusServerSessionManager;

// False when the section is invalid: then nothing changed.
bool apply_radius_section(RadiusServerSessionManager& manager, RadiusServerConfig& running,
                          const RadiusConfigOrigin& origin, const nlohmann::ordered_json& section);

}  // namespace kesta
