/*
 * Counts one session's packets, timeouts and errors and turns them into an ordered JSON report.
 * The three row tables serve both sides: they decide which packet types are counted at all, and
 * under which label and in what order the report shows them. A map gains an entry at a type's
 * first count, and the report reads a missing one as zero.
 */
#include "kesta/client/client_session_stats.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>
#include <vector>

namespace kesta {

using json = nlohmann::ordered_json;
using P = PacketType;

namespace {

using StatsRow = std::pair<const char*, P>;
// A type without a row here, such as EAPOL_LOGOFF, is silently left uncounted by count_rx.
const std::vector<StatsRow> kRxRows = {
    {"EAPOL Start", P::EAPOL_START},           {"EAP IDENT Response", P::EAP_IDENT_RESPONSE},
    {"EAP AUTH Response", P::EAP_AUTH_RESPONSE}, {"RADIUS Challenge", P::RADIUS_CHALLENGE},
    {"RADIUS Accept", P::RADIUS_ACCEPT},        {"RADIUS Reject", P::RADIUS_REJECT},
};
const std::vector<StatsRow> kTxRows = {
    {"EAP IDENTITY", P::EAP_IDENTITY},   {"EAP AUTH Request", P::EAP_AUTH_REQUEST},
    {"EAP MD5 Challenge", P::EAP_MD5_CHALLENGE}, {"EAP Success", P::EAP_SUCCESS},
    {"EAP Failure", P::EAP_FAILURE},     {"RADIUS AUTH Request", P::RADIUS_ACCESS_REQUEST},
};
const std::vector<StatsRow> kTimeoutRows = {
    {"EAP IDENT Response", P::EAP_IDENT_RESPONSE},
    {"EAP AUTH Response", P::EAP_AUTH_RESPONSE},
    {"RADIUS Challenge", P::RADIUS_CHALLENGE},
    {"RADIUS Accept/Reject", P::RADIUS_ACCEPT_OR_REJECT},
};

bool stats_listed(const std::vector<StatsRow>& rows, P t) {
  for (const auto& r : rows)
    if (r.second == t) return true;
  return false;
}

}  // namespace

std::string_view packet_type_name(PacketType t) {
  switch (t) {
    case P::EAPOL_START: return "EAPOL_START";
    case P::EAPOL_LOGOFF: return "EAPOL_LOGOFF";
    case P::EAP_IDENT_RESPONSE: return "EAP_IDENT_RESPONSE";
    case P::EAP_AUTH_RESPONSE: return "EAP_AUTH_RESPONSE";
    case P::RADIUS_CHALLENGE: return "RADIUS_CHALLENGE";
    case P::RADIUS_ACCEPT: return "RADIUS_ACCEPT";
    case P::RADIUS_REJECT: return "RADIUS_REJECT";
    case P::RADIUS_ACCEPT_OR_REJECT: return "RADIUS_ACCEPT_OR_REJECT";
    case P::EAP_IDENTITY: return "EAP_IDENTITY";
    case P::EAP_AUTH_REQUEST: return "EAP_AUTH_REQUEST";
    case P::EAP_MD5_CHALLENGE: return "EAP_MD5_CHALLENGE";
    case P::EAP_SUCCESS: return "EAP_SUCCESS";
    case P::EAP_FAILURE: return "EAP_FAILURE";
    case P::RADIUS_ACCESS_REQUEST: return "RADIUS_ACCESS_REQUEST";
  }
  // Reached only by a value that matches no enumerator, such as a bad cast.
  return "UNKNOWN";
}

void ClientSessionStats::count_rx(PacketType t) {
  if (stats_listed(kRxRows, t)) ++rx_[t];
}
void ClientSessionStats::count_tx(PacketType t) {
  if (stats_listed(kTxRows, t)) ++tx_[t];
}
void ClientSessionStats::increment_timeout(PacketType t) {
  if (stats_listed(kTimeoutRows, t)) ++timeouts_[t];
}

json ClientSessionStats::to_dict(bool clear_on_read, bool discard_zeros) {
  json out = json::object();
  // Zero entries are dropped before the group is tested for emptiness, so with discard_zeros a
  // group of zeros has no key at all and readers must check for it.
  auto group = [&](const char* name, const std::vector<std::pair<const char*, uint64_t>>& entries) {
    json g = json::object();
    for (const auto& [k, v] : entries)
      if (!discard_zeros || v != 0) g[k] = v;
    if (!discard_zeros || !g.empty()) out[name] = std::move(g);
  };
  std::vector<std::pair<const char*, uint64_t>> rx = {
      {"Invalid Packet", invalid_packets_},
      {"Invalid Transition", invalid_transitions_},
      {"Queue Full", queue_full_},
      {"Max Queue Depth", max_queue_depth_},
  };
  for (const auto& [k, t] : kRxRows) rx.emplace_back(k, get(rx_, t));
  std::vector<std::pair<const char*, uint64_t>> tx, to;
  for (const auto& [k, t] : kTxRows) tx.emplace_back(k, get(tx_, t));
  for (const auto& [k, t] : kTimeoutRows) to.emplace_back(k, get(timeouts_, t));
  group("Rx Counters", rx);
  group("Tx Counters", tx);
  group("Timeouts", to);
  double wall = 0.0;
  // Stays 0 until both times are set. Nanoseconds are rounded to whole microseconds and then given
  // in seconds: 1,234,567,890 ns becomes 1,234,568 us, reported as 1.234568.
  if (start_time != 0 && completion_time != 0)
    wall = std::round(static_cast<double>(completion_time - start_time) / 1e3) / 1e6;
  if (!discard_zeros || wall != 0.0) out["Last Auth Wall Clock"] = wall;
  // Must come last, after the values have been copied into out; it also unsets start_time and
  // completion_time.
  if (clear_on_read) *this = ClientSessionStats{};
  return out;
}

}  // namespace kesta
