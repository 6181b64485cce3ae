/*
 * Relays EAPOL between subscribers on the PON and an authenticator that sees plain, untagged
 * frames. Upstream, a frame loses its UMT framing and tags and gains a RelayData block built from
 * the CPE's table entry; downstream, the answer is wrapped for the CPE's channel with the tags
 * kept from upstream. Both directions run through update_state, which records the exchange in the
 * entry, and a failure there can start a held or quiet period that blocks both directions until
 * the periodic task ends it. The last EAPOL-Start is kept in the entry so that re_auth, called
 * through the table's hook, can replay it.
 */
#include "zendrik/umtio/eapol_sidecar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/time_text.h"
#include "zendrik/parser/layers.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/relay_steps.h"
#include "zendrik/umtio/vlan_translation.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace eapol_sidecar_impl {

using json = nlohmann::ordered_json;
using Lvl = common::logging::Level;
namespace rs = relay_steps;

constexpr const char* kEapolPrefix = "eapol_";

// Brings MACs to the one spelling used for table lookups. The cast matters because tolower is
// undefined for a negative char.
std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Indexed by the EAPOL packet type, so the order of the names is fixed by the protocol.
constexpr std::array<const char*, 9> kEapolTypeNames = {
    "EAP_PACKET",   "EAPOL_START",
    "EAPOL_LOGOFF", "EAPOL_KEY",
    "EAPOL_ENCAPSULATED_ASF_ALERT", "EAPOL_MKA",
    "EAPOL_ANNOUNCEMENT_GENERIC",   "EAPOL_ANNOUNCEMENT_SPECIFIC",
    "EAPOL_ANNOUNCEMENT_REQ"};
constexpr std::array<const char*, 6> kEapCodeNames = {"REQUEST", "RESPONSE", "SUCCESS",
                                                      "FAILURE", "INITIALIZE", "FINISH"};

std::string eap_code_name(uint8_t code) {
  // EAP codes start at 1, hence the shift: 3 gives "SUCCESS", while 0 or 7 has no name here and
  // comes back as its digits.
  return code >= 1 && code <= kEapCodeNames.size() ? kEapCodeNames[code - 1] : std::to_string(code);
}

// "SUCCESS" -> "Success"; a number stays as it is.
std::string state_name(std::string name) {
  for (size_t i = 1; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

// The seven items from the entry: the texts empty and the flag 1 while unset.
RelayData relay_data_of(const json& f) {
  // Anything but a boolean becomes nullopt, which keeps "not set" apart from an explicit false.
  const json dni = f.value("default_nas_identifier", json());
  return RelayData(rs::text_field(f, "user_name_override"),
                   dni.is_boolean() ? std::optional<bool>(dni.get<bool>()) : std::nullopt,
                   rs::text_field(f, "nas_identifier"), rs::text_field(f, "nas_port_id"),
                   rs::text_field(f, "eapol_service_name"), rs::text_field(f, "onu_id"),
                   rs::text_field(f, "olt_mac_address"));
}

bool held_or_quiet(const json& f) {
  const json s = f.value("eapol_state", json());
  return s == json("Held") || s == json("Quiet");
}

}  // namespace eapol_sidecar_impl

EapolSidecar::EapolSidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats,
                           std::string eap_interface, std::string controller_id, EapolAuthPort auth,
                           common::Clock& clock)
    : log_(log_poll, kFeatureEapol),
      log_poll_(log_poll),
      db_(db),
      fdb_(fdb),
      stats_(stats),
      eap_interface_(std::move(eap_interface)),
      controller_id_(std::move(controller_id)),
      auth_(std::move(auth)),
      clock_(clock),
      periodic_(log_poll, fdb, clock) {
  periodic_.start();
  // The hook captures this object, so it has to be taken back before the object goes away; close()
  // does that.
  fdb_.set_re_auth([this](FdbEntry& e) { return re_auth(e); });
}

EapolSidecar::~EapolSidecar() { close(); }

void EapolSidecar::close() {
  // Makes a second call harmless, as when the destructor runs after an explicit close.
  if (closed_) return;
  closed_ = true;
  fdb_.set_re_auth(nullptr);
  periodic_.stop();
}

void EapolSidecar::update_state(FdbEntry& entry, const Packet& p) {
  using namespace eapol_sidecar_impl;
  const Eapol* eapol = p.get_layer<Eapol>();
  if (!eapol) return;
  const Eap* eap = p.get_layer<Eap>();
  const uint8_t type = eapol->type;
  const bool known = type < kEapolTypeNames.size();
  const std::string type_name = known ? kEapolTypeNames[type] : std::to_string(type);
  // Only Start and Logoff name a state by themselves. An EAP layer overrides this with its code's
  // name below; any other type leaves the text empty, and that is what gets stored.
  std::string state = type == static_cast<uint8_t>(EapolType::EAPOL_START)    ? "Start"
                      : type == static_cast<uint8_t>(EapolType::EAPOL_LOGOFF) ? "Logoff"
                                                                              : "";
  if (eap) {
    const std::string code = eap_code_name(eap->code);
    state = state_name(code);
    const bool final = eap->code == static_cast<uint8_t>(EapCode::SUCCESS) ||
                       eap->code == static_cast<uint8_t>(EapCode::FAILURE);
    log_.cpe(final ? Lvl::Info : Lvl::Debug, entry.mac, "Rx {}, eap code: {}", type_name, code);
  } else {
    log_.cpe(type == static_cast<uint8_t>(EapolType::EAPOL_START) ? Lvl::Info : Lvl::Debug, entry.mac, "Rx {}",
             type_name);
  }
  // Stored before the branches below, because handle_failure may replace "Failure" with "Held" or
  // "Quiet" and that later value has to stay.
  fdb_.lock_and_update_fdb_field(entry, "eapol_state", state);
  const std::string s = lowered(state);
  if (s == "start") {
    fdb_.mark_fdb_entry_mongo_write(entry.mac);
    fdb_.monitor_cpe_auth(entry.mac);
  } else if (s == "success") {
    fdb_.mark_fdb_entry_mongo_write(entry.mac);
    fdb_.lock_and_update_fdb_fields(entry, {{"failure_count", 0},
                                            {"eapol_last_failure_time", nullptr},
                                            {"eapol_last_success_time", common::utc_text(clock_.wall_now())}});
  } else if (s == "failure") {
    fdb_.mark_fdb_entry_mongo_write(entry.mac);
    handle_failure(entry);
  } else if (s == "logoff") {
    fdb_.mark_fdb_entry_mongo_write(entry.mac);
  }
}

void EapolSidecar::handle_failure(FdbEntry& entry) {
  using namespace eapol_sidecar_impl;
  const json f = fdb_.fields(entry);
  // Counts this failure on top of the stored ones. With max_retry 3 and both periods set, the
  // first two failures lead to Quiet and the third to Held.
  const int64_t failures = rs::int_field(f, "failure_count", 0) + 1;
  const std::string now = common::utc_text(clock_.wall_now());
  fdb_.lock_and_update_fdb_fields(entry, {{"failure_count", failures}, {"eapol_last_failure_time", now}});
  const FdbAuthFailureCfg cfg = fdb_.auth_failure_cfg();
  const auto zero = common::Clock::duration::zero();
  // With both periods off the count and time are still recorded, but the state stays "Failure" and
  // the CPE is not blocked.
  if (cfg.held_period <= zero && cfg.quiet_period <= zero) return;
  if (held_or_quiet(f)) return;
  json update = json::object();
  if (cfg.max_retry > 0 && failures >= cfg.max_retry && cfg.held_period > zero) {
    update = {{"eapol_state", "Held"}, {"held_period_start_time", now}};
  } else if (cfg.quiet_period > zero) {
    // Also taken when the retry limit is reached but the held period is zero.
    update = {{"eapol_state", "Quiet"}, {"quiet_period_start_time", now}};
  } else {
    return;
  }
  // Listed before the state is written, so a CPE shown as held or quiet is already on the list of
  // the task that will release it.
  periodic_.add_held_quiet_cpe(entry.mac);
  fdb_.lock_and_update_fdb_fields(entry, update);
  fdb_.mark_fdb_entry_mongo_write(entry.mac);
}

std::optional<Packet> EapolSidecar::process_client_message(Packet packet) {
  using namespace eapol_sidecar_impl;
  auto eths = packet.get_layers<Ethernet>();
  Umt* umt = packet.get_layer<Umt>();
  // Exactly two Ethernet headers are expected, the OLT's tunnel header and the subscriber's own.
  // The references below rely on this.
  if (eths.size() != 2 || !umt || !packet.has_layer<Eapol>()) return std::nullopt;
  Ethernet& outer = *eths[0];
  Ethernet& inner = *eths[1];
  const std::string mac = lowered(inner.src_mac);

  // 1.
  stats_.increment_cntl_stats(Protocol::EAPOL, StatsDirection::received);
  log_.cpe(Lvl::Debug, mac, "Processing client message");

  // 2. Nothing passes in a held or quiet period.
  if (auto known = fdb_.find_entry(mac)) {
    const json f = fdb_.fields(*known);
    if (held_or_quiet(f)) {
      log_.cpe(Lvl::Debug, mac, "Packet dropped, client is in {} state", rs::text_field(f, "eapol_state"));
      return std::nullopt;
    }
  }

  // 3. The entry, its location and configuration; its create time when empty.
  auto entry = fdb_.update_from_pon_frame(FdbProtocol::eapol, outer.src_mac, mac, *umt);
  if (!entry) return std::nullopt;
  // Read after the update, so the identities and tag patterns used below include what this frame
  // has just changed.
  json f = fdb_.fields(*entry);
  const rs::Who who = rs::who_of(f, entry->mac, "eapol_service_name");
  stats_.increment_olt_stats(who.olt, Protocol::EAPOL, StatsDirection::received);
  stats_.increment_onu_stats(who.onu, who.olt, Protocol::EAPOL, StatsDirection::received);
  stats_.increment_cpe_stats(who.cpe, who.onu, who.olt, who.service, Protocol::EAPOL, StatsDirection::received);

  // 4. Match only: the authenticator gets the frame without tags.
  const json frame_tags = rs::tag_pairs(inner.tags);
  auto pon = rs::match_upstream(f, kEapolPrefix, inner.tags);
  if (!pon) {
    stats_.increment_all_rx_pon_drop_stats(Protocol::EAPOL, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac, "Packet dropped, tags: {} does not match PON tag config: {}", frame_tags.dump(),
             rs::list_field(f, "eapol_pon_tag_config").dump());
    return std::nullopt;
  }
  log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches PON tag config: {}", frame_tags.dump(), *pon);
  // Remembered only for a frame that matched.
  fdb_.lock_and_update_fdb_field(*entry, "eapol_pon_tag_list", frame_tags);

  // 5.
  update_state(*entry, packet);

  // 6. The subscriber's frame without UMT framing and tags, behind a RelayData block.
  const bool is_start = packet.get_layer<Eapol>()->type == static_cast<uint8_t>(EapolType::EAPOL_START);
  // The first pop removes the outer Ethernet, which moves the UMT header to index 0 for the
  // second.
  packet.pop_layer(0);
  packet.pop_layer(0);
  Ethernet* eth = packet.get_layer<Ethernet>();
  eth->ether_type = kEtherTypeRelayData;
  eth->tags.clear();
  if (is_start) {
    // Kept as the 20-byte frame re-authentication replays.
    Built stored = packet.build();
    // Stored before the RelayData block goes in, so a replay gets a block built from the entry's
    // values at that time.
    if (stored.ok()) fdb_.lock_and_update_fdb_field(*entry, "eapol_start", json::binary(std::move(stored.bytes)));
  }
  // Read again because update_state has changed the entry since the last copy.
  f = fdb_.fields(*entry);
  RelayData block = relay_data_of(f);
  // An item's length has to fit in one byte. An overlong one drops the frame, though the state and
  // the stored Start have been updated by then.
  if (!block.fits()) {
    log_.cpe(Lvl::Debug, mac, "Packet dropped, RelayData item longer than 255 bytes: {}", block.to_text());
    return std::nullopt;
  }
  packet.insert_layer(1, std::move(block));

  // 7.
  return packet;
}

std::optional<Packet> EapolSidecar::process_server_message(Packet packet) {
  using namespace eapol_sidecar_impl;
  // 1. The authenticator answers with plain EAPOL frames.
  auto eths = packet.get_layers<Ethernet>();
  // A second Ethernet header means a tunnelled frame, which has no place on the authenticator's
  // interface.
  if (eths.size() > 1) {
    log_.plain(Lvl::Debug, "Invalid frame received on {}, {}", eap_interface_, packet.to_text());
    return std::nullopt;
  }
  if (eths.empty() || !packet.has_layer<Eapol>()) return std::nullopt;
  Ethernet& eth = *eths[0];
  // The answer is addressed to the subscriber, so its destination is the table key.
  const std::string mac = lowered(eth.dst_mac);
  log_.cpe(Lvl::Debug, mac, "Processing EAPOL Server Message");

  // 2. Only for a CPE whose EAPOL came through this relay.
  auto entry = fdb_.find_entry(mac);
  json f = entry ? fdb_.fields(*entry) : json::object();
  if (!entry || !f.value("eapol_create_time", json()).is_string()) {
    log_.cpe(Lvl::Debug, mac, "No FDB Entry found for frame: {}", packet.to_text());
    return std::nullopt;
  }
  // Checked before update_state, so the failure that starts a held or quiet period still reaches
  // the CPE, and only later answers are dropped.
  if (held_or_quiet(f)) return std::nullopt;

  // 3.
  update_state(*entry, packet);

  // 4. Into the CPE's channel with its own tags.
  f = fdb_.fields(*entry);
  Ethernet outer;
  Umt umt;
  // Fills in the two empty headers and rewrites the subscriber's Ethernet header in place.
  rs::rewrite_downstream(f, kEapolPrefix, controller_id_, outer, umt, eth);
  // Both go in at index 0, so the one inserted last ends up in front: outer Ethernet, UMT, then
  // the subscriber's frame.
  packet.insert_layer(0, std::move(umt));
  packet.insert_layer(0, std::move(outer));

  // 5.
  const rs::Who who = rs::who_of(f, entry->mac, "eapol_service_name");
  stats_.increment_all_tx_stats(Protocol::EAPOL, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

// Returns true only when an EAPOL-Start has gone out. The configuration is refreshed and the
// fields read again first, so the RelayData block carries the service's current values and not
// those of the original Start.
bool EapolSidecar::re_auth(FdbEntry& entry) {
  using namespace eapol_sidecar_impl;
  const json before = fdb_.fields(entry);
  fdb_.update_configuration(entry, static_cast<int>(rs::int_field(before, "eapol_ec_chan_id", 0)), false, FdbProtocol::eapol);
  const json f = fdb_.fields(entry);
  const json stored = f.value("eapol_start", json());
  // A CPE with no stored EAPOL-Start has nothing to replay.
  if (!stored.is_binary() || stored.get_binary().empty()) return false;
  // The messages below use plain and not cpe, so whether this CPE is to be shown is asked here. It
  // affects logging only, not the result.
  const bool shown = log_poll_.relay_section()->shows_cpe(entry.mac);
  const std::vector<uint8_t>& bytes = stored.get_binary();
  auto frame = reauth_frame(ByteView(bytes.data(), bytes.size()), relay_data_of(f));
  if (!frame) {
    if (shown) log_.plain(Lvl::Debug, "FDB: Cannot build the re-authentication EAPOL-Start for cpe: {}", entry.mac);
    return false;
  }
  if (shown) log_.plain(Lvl::Info, "FDB: Sending EAPOL-Start to initiate re-authentication for cpe: {}", entry.mac);
  // The sender returns 0 or an errno value; having no sender at all is treated as not connected.
  const int e = auth_.send ? auth_.send(*frame) : ENOTCONN;
  if (e != 0) {
    if (!shown) return false;
    if (e == ENETDOWN)
      log_.plain(Lvl::Debug,
                 "FDB: Cannot send EAPOL-START for re-authentication on interface {}. Interface is down. Error: {}",
                 auth_.interface, std::strerror(e));
    else
      log_.plain(Lvl::Debug, "FDB: Cannot send EAPOL-START for re-authentication on interface {}, for CPE {}. Error: {}",
                 auth_.interface, entry.mac, std::strerror(e));
    return false;
  }
  // Only after a successful send, so a failed attempt leaves the earlier state in the entry.
  fdb_.lock_and_update_fdb_field(entry, "eapol_state", "Start");
  fdb_.mark_fdb_entry_mongo_write(entry.mac);
  return true;
}

}  // namespace zendrik
