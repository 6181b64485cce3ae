/*
 * Picks which entry of a JSON server list is to be used, and copies run-time state from an old
 * list into a new one. Both jobs recognise a server by address and port through key_of_entry, so a
 * reordered list still matches. select_active_server first finds the stored choice in the new
 * list, then lets UP entries compete with it, and considers the other entries only when none is
 * UP. Its result is an index into the list it was given, which server_key_at turns into a key. No
 * state is kept between calls.
 */
#include "kesta/radius/radius_server_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/daemon_logging.h"
#include "kesta/radius/radius_server_config.h"
#include "kesta/radius/radius_server_session.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

// One past the worst valid priority, so 4 here: an entry with a missing or out-of-range priority
// loses to 1, 2 and 3 but can still be chosen.
constexpr int kNoPriority = MAX_PRIORITY + 1;

std::string to_upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Gives nullopt when the address is not a string or the port is not an integer. An address that
// has no canonical form is kept as written and then matches only the same text.
std::optional<ServerKey> key_of_entry(const json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto a = e.find("IP Address");
  const auto p = e.find("Port");
  if (a == e.end() || !a->is_string() || p == e.end() || !p->is_number_integer()) return std::nullopt;
  // Canonical text, so "FD00::A" and "fd00::a" are one server.
  return ServerKey{canonical_address(a->get<std::string>()).value_or(a->get<std::string>()),
                   static_cast<uint16_t>(p->get<int64_t>())};
}

// The first match wins, so a duplicated server resolves to its earliest position. An entry without
// a key never equals a real key.
std::optional<size_t> find(const json& servers, const ServerKey& key) {
  for (size_t i = 0; i < servers.size(); ++i)
    if (key_of_entry(servers[i]) == key) return i;
  return std::nullopt;
}

// The range test is done on the 64-bit value, before narrowing, so a huge number cannot wrap into
// 1 to 3.
int priority_of(const json& e) {
  const auto it = e.find("Priority");
  if (it == e.end() || !it->is_number_integer()) return kNoPriority;
  const int64_t q = it->get<int64_t>();
  return q >= MIN_PRIORITY && q <= MAX_PRIORITY ? static_cast<int>(q) : kNoPriority;
}

// Folding the case makes "up" count as UP; a missing status becomes empty text, which is not UP.
std::string status_of(const json& e) {
  const auto it = e.find("Status");
  return it != e.end() && it->is_string() ? to_upper(it->get<std::string>()) : std::string();
}

std::string index_text(std::optional<size_t> i) { return i ? std::to_string(*i) : "None"; }

}  // namespace

ServerKey server_key_at(const json& servers, std::optional<size_t> index) {
  if (!index || !servers.is_array() || *index >= servers.size()) return kNoServerKey;
  return key_of_entry(servers[*index]).value_or(kNoServerKey);
}

std::optional<size_t> select_active_server(const json& servers, const json& auth_state, const std::string& prefix) {
  if (!servers.is_array() || servers.empty()) {
    LOG_DEBUG("{}Select Active Server: No Servers configured", prefix);
    return std::nullopt;
  }
  // stored is a reference and previous below points into it, so this empty array must live as long
  // as they do.
  const json none = json::array();
  const json& stored = auth_state.is_object() && auth_state.contains("Servers") && auth_state["Servers"].is_array()
                           ? auth_state["Servers"]
                           : none;
  std::optional<size_t> p;
  if (auth_state.is_object() && auth_state.contains("Active Server") && auth_state["Active Server"].is_number_integer()) {
    const int64_t v = auth_state["Active Server"].get<int64_t>();
    if (v >= 0) p = static_cast<size_t>(v);
  }
  // The stored index counts positions in the stored list, not in the new one, so it is translated
  // through the key. With a stored index of 1 and the two servers swapped since, c becomes 0.
  const json* previous = p && *p < stored.size() ? &stored[*p] : nullptr;
  std::optional<size_t> c;
  if (p) {
    const auto key = previous ? key_of_entry(*previous) : std::nullopt;
    c = key ? find(servers, *key) : std::nullopt;
    if (!c) {
      LOG_NOTICE("{}Previous active server {}/{} is no longer configured, clearing previous index {}", prefix,
                 key ? key->address : "None", key ? std::to_string(key->port) : "None", *p);
      previous = nullptr;
    }
  }
  std::optional<size_t> cand = c;
  // Status and priority to beat come from the stored entry, the position from the new list.
  // Without a previous server the bar is priority 4 and a status that any UP entry displaces.
  std::string cand_status = previous ? status_of(*previous) : "NOT PRESENT";
  int cand_priority = previous ? priority_of(*previous) : kNoPriority;
  LOG_DEBUG("{}Active server selection: Previous server index or {} is now: {}: priority: {}, status: {}", prefix,
            index_text(p), index_text(c), cand_priority, cand_status);
  // Earlier in the list wins a tie; "no candidate" is later than any position.
  const auto earlier = [&](size_t i) { return !cand || i < *cand; };
  bool replaced = false;
  bool any_up = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (status_of(servers[i]) != "UP") continue;
    any_up = true;
    const int q = priority_of(servers[i]);
    // The first UP entry displaces a candidate that is not UP whatever its priority. With no
    // previous choice and UP entries of priority 2 and 1, index 0 is taken first and then index 1,
    // as 1 < 2.
    if (cand_status != "UP" || q < cand_priority || (q == cand_priority && earlier(i))) {
      LOG_INFO("{}Up Check: Server at index {} is higher priority ({}) or listed earlier than previous selection at "
               "{}/({})",
               prefix, i, q, index_text(cand), cand_priority);
      cand = i;
      cand_status = "UP";
      cand_priority = q;
      replaced = true;
    }
  }
  // With all DOWN, no previous choice and priorities 3, 2, 2, the candidate goes from none to 0 to
  // 1; index 2 ties but is later. An entry of priority 4 also ties with "no candidate", so a
  // non-empty list yields an index.
  if (!replaced && !any_up) {
    for (size_t i = 0; i < servers.size(); ++i) {
      if (c && i == *c) continue;
      const int q = priority_of(servers[i]);
      if (q < cand_priority || (q == cand_priority && earlier(i))) {
        LOG_INFO("{}Down Check: Server at index {} is higher priority ({}) or listed earlier than previous selection "
                 "at {}/({})",
                 prefix, i, q, index_text(cand), cand_priority);
        cand = i;
        cand_priority = q;
      }
    }
  }
  const ServerKey prev_key = previous ? key_of_entry(*previous).value_or(kNoServerKey) : kNoServerKey;
  const ServerKey next_key = server_key_at(servers, cand);
  // Against the stored index: a reorder that keeps the key is still told at NOTICE.
  const bool changed = cand != p || !(prev_key == next_key);
  const auto level = changed ? common::logging::Level::Notice : common::logging::Level::Debug;
  log_at(level, "{}Selecting active server: Prev -> Index: {}, Key: {}", prefix, index_text(p), prev_key.text());
  log_at(level, "{}Selecting active server: Next -> Index: {}, Key: {}", prefix, index_text(cand), next_key.text());
  if (changed) LOG_NOTICE("{}Setting new active server to [{}] -> {}", prefix, index_text(cand), next_key.text());
  return cand;
}

void carry_over_server_state(json& servers, const json& previous, const std::optional<std::string>& now_text) {
  if (!servers.is_array()) return;
  for (json& e : servers) {
    const auto key = key_of_entry(e);
    std::optional<size_t> at = key && previous.is_array() ? find(previous, *key) : std::nullopt;
    if (at) {
      const json& old = previous[*at];
      e["Status"] = old.value("Status", std::string("UP"));
      e["Last State Change"] = old.value("Last State Change", std::string());
      // A counter that is absent or not an integer in the old entry becomes 0.
      for (const char* k : {"Monitoring Auth Complete", "Monitoring Auth Timeout", "Current Auth Complete",
                            "Current Auth Timeout", "Total Auth Complete", "Total Auth Timeout", "Revive Num"}) {
        const auto it = old.find(k);
        e[k] = it != old.end() && it->is_number_integer() ? *it : json(0);
      }
    } else {
      // Only the status is set for an unmatched server; its counters stay as they came in servers.
      e["Status"] = "UP";
    }
    if (now_text && e.value("Last State Change", std::string()).empty()) e["Last State Change"] = *now_text;
  }
}

}  // namespace kesta
