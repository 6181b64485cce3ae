#pragma once
// The choice of the active RADIUS server and the carry-over of each server's
// state from one configuration to the next. Pure functions of documents;
// any thread.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "kesta/client/radius_proxy.h"

namespace kesta {

inline constexpr int MIN_PRIORITY = 1;
inline constexpr int MAX_PRIORITY = 3;

// The UP server with the lowest priority number (earlier on a tie) among
// `servers`; when none is UP, the lowest priority number overall. The
// previous choice comes from `auth_state` ("Active Server" into its
// "Servers"). Logs each step with `prefix` ("... RadiusConfigMonitor: ").
// nullopt only for an empty list.
std::optional<size_t> select_active_server(const nlohmann::ordered_json& servers,
                                           const nlohmann::ordered_json& auth_state, const std::string& prefix);

// The key of entry `index` of `servers` (canonical address); kNoServerKey
// without one.
ServerKey server_key_at(const nlohmann::ordered_json& servers, std::optional<size_t> index);

// For each entry of `servers`, the state of the entry of `previous` with the
// same address and port: "Status", "Last State Change" and the seven
// counters. An entry without one keeps "UP" and zero counters; with
// `now_text` given, an empty "Last State Change" becomes it.
void carry_over_server_state(nlohmann::ordered_json& servers, const nlohmann::ordered_json& previous,
                             const std::optional<std::string>& now_text);

}  // namespace kesta
