/*
 * Relays DHCPv6 between CPEs and a server, rewriting each UMT-encapsulated frame in place and
 * tracking the lease state of the CPE in the forwarding database. Client messages are matched
 * against the tag config, stored in the entry and wrapped in a RELAY-FORW; server messages are
 * checked against that entry, unwrapped and sent back. The client path has to run first, because
 * the server path drops a message for a CPE without a DHCPv6 entry and judges a REPLY by the state
 * and server id the client path stored. Both return the changed packet, or nullopt when it is
 * dropped.
 */
#include "zendrik/umtio/dhcpv6_sidecar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "zendrik/parser/layers.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/relay_steps.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace {

using json = nlohmann::ordered_json;
using Lvl = common::logging::Level;
using V6Type = Dhcpv6MessageType;
namespace rs = relay_steps;

// Handed to the relay_steps helpers together with the entry's fields, so that the tag steps shared
// with this relay work on the fields with this prefix.
constexpr const char* kV6Prefix = "dhcpv6_";
constexpr uint16_t kV6RelayMsg = static_cast<uint16_t>(Dhcpv6Option::RELAY_MSG);

// The layers a relayed DHCPv6 frame must have.
struct V6Frame {
  // The pointers refer to layers inside the Packet, so they are usable only while that packet
  // lives, and writing through them edits the frame that gets returned.
  Ethernet* outer = nullptr;
  Ethernet* inner = nullptr;
  Umt* umt = nullptr;
  Ipv6* ip = nullptr;
  Udp* udp = nullptr;
  Dhcpv6* dhcp = nullptr;
};

std::optional<V6Frame> v6_frame_of(Packet& p) {
  auto eths = p.get_layers<Ethernet>();
  V6Frame f;
  f.umt = p.get_layer<Umt>();
  f.ip = p.get_layer<Ipv6>();
  f.udp = p.get_layer<Udp>();
  f.dhcp = p.get_layer<Dhcpv6>();
  // Two Ethernet layers are required because the CPE's own frame travels inside the UMT one: the
  // first is the outer header, the second the CPE's. Past this check no pointer in the frame is
  // null.
  if (eths.size() < 2 || !f.umt || !f.ip || !f.udp || !f.dhcp) return std::nullopt;
  f.outer = eths[0];
  f.inner = eths[1];
  return f;
}

// A client message's state: its type name with only the first letter upper case.
std::string v6_client_state(uint8_t type) {
  // These strings are stored as dhcpv6_state and compared literally in v6_writes, v6_watches and
  // process_server_message, so a changed spelling must be changed there too. Unknown matches none
  // of those tests, yet the message is still relayed.
  switch (static_cast<V6Type>(type)) {
    case V6Type::SOLICIT: return "Solicit";
    case V6Type::REQUEST: return "Request";
    case V6Type::CONFIRM: return "Confirm";
    case V6Type::RENEW: return "Renew";
    case V6Type::REBIND: return "Rebind";
    case V6Type::RELEASE: return "Release";
    case V6Type::DECLINE: return "Decline";
    case V6Type::INFORMATION_REQUEST: return "Information_request";
    default: return "Unknown";
  }
}

bool v6_writes(const std::string& state) {
  // States that make the entry due for a database write. Request and Confirm are not among them:
  // that exchange is written once its REPLY turns the state into Bound.
  return state == "Solicit" || state == "Renew" || state == "Rebind" || state == "Bound" || state == "Released" ||
         state == "Declined";
}
bool v6_watches(const std::string& state) { return state == "Solicit" || state == "Renew" || state == "Rebind"; }

bool v6_ascii(std::string_view s) {
  // The cast matters where char is signed: byte 0xC3 would be -61, which is below 0x80 and would
  // pass as ASCII. An empty string passes.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What a message's options set in the entry. With RELAY_MSG they are the
// inner message's (and the last server status is cleared first), otherwise
// the message's own (and the message server ids are cleared first).
struct V6Read {
  json update = json::object();
  Dhcpv6ParsedOptions opts;
  // Empty when there is no RELAY_MSG or its content could not be parsed; process_server_message
  // drops the message in both cases.
  std::optional<Dhcpv6> inner;
};

V6Read v6_read_options(const Dhcpv6& layer, bool client, common::Clock::wall_time now) {
  V6Read r;
  const Dhcpv6* src = &layer;
  if (layer.find_option(kV6RelayMsg)) {
    r.inner = layer.relay_message();
    // If the inner message cannot be parsed, src stays on the outer layer and the options are read
    // from there.
    if (r.inner) src = &*r.inner;
    // These defaults go in before the options are read, so a status found below replaces them, and
    // a message without one does not keep the status of an earlier reply.
    r.update["dhcpv6_option_code"] = 0;
    r.update["dhcpv6_option_message"] = "";
  } else {
    // A client message that names no server thus leaves an empty id in the entry, and the server
    // id check in process_server_message then accepts an answer from any server.
    r.update["dhcpv6_client_msg_server_id"] = "";
    r.update["dhcpv6_server_msg_server_id"] = "";
  }
  r.opts = src->parsed_options(now);
  const Dhcpv6ParsedOptions& o = r.opts;
  if (o.client_id) {
    r.update["dhcpv6_client_id"] = o.client_id->hex;
    r.update["dhcpv6_client_id_decoded"] = o.client_id->decoded_text();
    // The hex and decoded ids are shared by both directions, while the unique id is kept per
    // direction, so the server path can compare what the client asked for with what was answered.
    r.update[client ? "dhcpv6_client_msg_client_id" : "dhcpv6_server_msg_client_id"] = o.client_id->unique_id;
  }
  if (o.server_id) {
    r.update["dhcpv6_server_id"] = o.server_id->hex;
    r.update["dhcpv6_server_id_decoded"] = o.server_id->decoded_text();
    r.update[client ? "dhcpv6_client_msg_server_id" : "dhcpv6_server_msg_server_id"] = o.server_id->unique_id;
  }
  if (o.oro) r.update["dhcpv6_oro"] = *o.oro;
  if (o.elapsed_time) r.update["dhcpv6_elapsed_time"] = *o.elapsed_time;
  if (o.ia_na) {
    r.update["dhcpv6_t1_time"] = o.ia_na->t1;
    r.update["dhcpv6_t2_time"] = o.ia_na->t2;
    // Without an IA_ADDR these are "": an earlier lease's lifetime must not
    // make a reply without an address look bound.
    r.update["dhcpv6_preferred_lifetime"] = o.ia_na->preferred_lifetime;
    r.update["dhcpv6_valid_lifetime"] = o.ia_na->valid_lifetime;
    // The same option means a wish when the client sends it and an assignment when the server
    // does, so the two addresses never overwrite each other.
    r.update[client ? "dhcpv6_requested_addr" : "dhcpv6_ipv6_addr"] = o.ia_na->address;
  }
  if (o.status) {
    r.update["dhcpv6_option_code"] = o.status->code;
    r.update["dhcpv6_option_message"] = o.status->message;
  }
  return r;
}

// The entry's field as it will be once the update is stored.
std::string v6_merged_text(const json& f, const json& update, const std::string& key) {
  // Tests for presence, not for content: a field the update clears to "" must win over the older
  // stored value.
  return update.contains(key) ? rs::text_field(update, key) : rs::text_field(f, key);
}

}  // namespace

Dhcpv6Sidecar::Dhcpv6Sidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats,
                             std::string controller_id, common::Clock& clock)
    : log_(log_poll, kFeatureDhcpv6),
      db_(db),
      fdb_(fdb),
      stats_(stats),
      controller_id_(std::move(controller_id)),
      clock_(clock) {}

std::optional<Packet> Dhcpv6Sidecar::process_client_message(Packet packet) {
  auto frame = v6_frame_of(packet);
  if (!frame) return std::nullopt;
  Dhcpv6& dhcp = *frame->dhcp;
  const std::string mac = frame->inner->src_mac;
  const std::string olt_mac = frame->outer->src_mac;

  // 1.
  log_.cpe(Lvl::Debug, mac, "Processing Client Message");
  stats_.increment_cntl_stats(Protocol::DHCPV6, StatsDirection::received);

  // 2. A RELEASE has nothing to release without an entry.
  if (dhcp.message_type() == static_cast<uint8_t>(V6Type::RELEASE) && !fdb_.find_entry(mac)) {
    log_.cpe(Lvl::Debug, mac, "Rx RELEASE with no forwarding database entry");
    log_.plain(Lvl::Debug, "Dropped UMT Frame: {}", packet.to_text());
    return std::nullopt;
  }

  // 3.
  auto entry = fdb_.update_from_pon_frame(FdbProtocol::dhcpv6, olt_mac, mac, *frame->umt);
  // Counted before the entry is checked, since the OLT is known from the outer header alone. The
  // ONU and CPE counters need the entry and follow later.
  if (mac_from_text(mac)) stats_.increment_olt_stats(olt_mac, Protocol::DHCPV6, StatsDirection::received);
  if (!entry) return std::nullopt;
  // A snapshot taken before the options are stored. Later reads of a field that this message may
  // change go through v6_merged_text.
  const json f = fdb_.fields(*entry);
  const rs::Who who = rs::who_of(f, entry->mac, "dhcpv6_service_name");

  // 4.
  stats_.increment_onu_stats(who.onu, who.olt, Protocol::DHCPV6, StatsDirection::received);
  stats_.increment_cpe_stats(who.cpe, who.onu, who.olt, who.service, Protocol::DHCPV6, StatsDirection::received);

  // 5.
  const json frame_tags = rs::tag_pairs(frame->inner->tags);
  // Fails if the tags match no PON config or cannot be turned into an NNI config. The frame itself
  // keeps its tags until rewrite_upstream.
  auto translation = rs::translate_upstream(f, kV6Prefix, frame->inner->tags);
  if (!translation) {
    stats_.increment_all_rx_pon_drop_stats(Protocol::DHCPV6, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac,
             "Client message dropped, tags: {} does not match PON tag config: {} or translate to NNI tag config: {}",
             frame_tags.dump(), rs::list_field(f, "dhcpv6_pon_tag_config").dump(),
             rs::list_field(f, "dhcpv6_nni_tag_config").dump());
    return std::nullopt;
  }
  log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches PON tag config: {}", frame_tags.dump(), translation->pon);
  log_.cpe(Lvl::Debug, mac, "Packet tags translated to: {} using NNI tag config: {}",
           rs::tag_pairs(translation->tags).dump(), translation->nni);

  // 6. Options and state.
  V6Read read = v6_read_options(dhcp, true, clock_.wall_now());
  const std::string state = v6_client_state(dhcp.message_type());
  // The tags as received on the PON side, next to the translated ones that leave on the NNI side.
  read.update["dhcpv6_pon_tag_list"] = frame_tags;
  read.update["dhcpv6_nni_tag_list"] = rs::tag_pairs(translation->tags);
  read.update["dhcpv6_state"] = state;
  // Stored before the entry is marked, so that a write caused by the mark finds the new state.
  fdb_.lock_and_update_fdb_fields(*entry, read.update);
  if (v6_writes(state)) fdb_.mark_fdb_entry_mongo_write(entry->mac);
  if (v6_watches(state)) fdb_.monitor_cpe_dhcpv6(entry->mac);
  log_.cpe(state == "Solicit" ? Lvl::Info : Lvl::Debug, mac, "Rx {}, requested IPv6 Address: {}", state,
           v6_merged_text(f, read.update, "dhcpv6_requested_addr"));

  // 7. The RELAY-FORW around the message as the client sent it. Interface-Id
  // and Remote-Id are ASCII on the wire; an id that is not is left out.
  std::string circuit = rs::text_field(f, "dhcpv6_circuit_id");
  std::string remote = rs::text_field(f, "dhcpv6_remote_id");
  if (!v6_ascii(circuit)) {
    log_.cpe(Lvl::Debug, mac, "Circuit ID {} is not ASCII, INTERFACE_ID left out", circuit);
    circuit.clear();
  }
  if (!v6_ascii(remote)) {
    log_.cpe(Lvl::Debug, mac, "Remote ID {} is not ASCII, REMOTE_ID left out", remote);
    remote.clear();
  }
  // The client's message must be serialized here, while the layer still holds it; the RELAY-FORW
  // later replaces that same layer.
  Bytes client_message;
  dhcp.write(client_message);
  Dhcpv6 forw;
  forw.msg_type = static_cast<uint8_t>(V6Type::RELAY_FORW);
  // Zero because the message comes straight from a client and has passed no other relay.
  forw.hop_count = 0;
  // The client's IPv6 source address, which a server copies into its answer.
  forw.peer_address = frame->ip->src;
  const auto enterprise = static_cast<uint32_t>(rs::int_field(f, "dhcpv6_enterprise_number", 0));
  if (!forw.add_relay_fowd_opts(client_message, circuit, remote, enterprise, rs::text_field(f, "dhcpv6_options"))) {
    log_.cpe(Lvl::Debug, mac, "Client message dropped, the relay options do not fit a RELAY-FORW");
    return std::nullopt;
  }

  // 8.
  rs::rewrite_upstream(who.olt, controller_id_, translation->tags, *frame->outer, *frame->umt, *frame->inner);
  dhcp = std::move(forw);

  // 9.
  stats_.increment_all_tx_stats(Protocol::DHCPV6, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

std::optional<Packet> Dhcpv6Sidecar::process_server_message(Packet packet) {
  auto frame = v6_frame_of(packet);
  if (!frame) return std::nullopt;
  Dhcpv6& dhcp = *frame->dhcp;

  // 1.
  const std::string mac = frame->inner->dst_mac;
  const std::string server_mac = frame->inner->src_mac;
  log_.cpe(Lvl::Debug, mac, "Processing Server Message");

  // 2. A CPE that spoke DHCPv6 through this relay, behind the OLT that sent the answer.
  auto entry = fdb_.find_entry(mac);
  // The empty object only keeps f valid when there is no entry; the test below returns before it
  // is used. A missing create time reads as null, which is not a string, so an entry not yet used
  // for DHCPv6 is refused as well.
  const json f = entry ? fdb_.fields(*entry) : json::object();
  if (!entry || !f.value("dhcpv6_create_time", json()).is_string()) {
    log_.cpe(Lvl::Debug, mac, "A matching forwarding database entry could not be found for client: {}, from server {}",
             mac, server_mac);
    stats_.increment_cntl_stats(Protocol::DHCPV6, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }
  const rs::Who who = rs::who_of(f, entry->mac, "dhcpv6_service_name");
  // Only the CPE's own OLT may hand it server messages: any other host on
  // the OLT-facing segment could otherwise forge replies.
  if (frame->outer->src_mac != who.olt) {
    log_.cpe(Lvl::Debug, mac, "Server message dropped, outer source MAC {} is not the CPE's OLT {}",
             frame->outer->src_mac, who.olt);
    // Only the controller's counters are touched, so a frame from elsewhere does not change the
    // numbers of this CPE or its OLT.
    stats_.increment_cntl_stats(Protocol::DHCPV6, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }

  // 3.
  stats_.increment_all_rx_stats(Protocol::DHCPV6, who.olt, who.onu, who.cpe, who.service);
  log_.plain(Lvl::Debug, "DHCPv6 src: {} dst: {} received {}", server_mac, mac, dhcpv6_type_name(dhcp.message_type()));

  // 4.
  auto nni = rs::match_downstream(f, kV6Prefix, frame->inner->tags);
  if (!nni) {
    stats_.increment_all_rx_nni_drop_stats(Protocol::DHCPV6, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac, "Server message dropped, tags: {} does not match NNI tag config: {}",
             rs::tag_pairs(frame->inner->tags).dump(), rs::list_field(f, "dhcpv6_nni_tag_config").dump());
    return std::nullopt;
  }
  log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches NNI tag config: {}", rs::tag_pairs(frame->inner->tags).dump(),
           *nni);

  // 5. The checks, then the state. What the options say is stored only for
  // a message that is relayed: a refused reply must not change the entry
  // (nor clear the server id the next reply is checked against).
  const auto now = clock_.wall_now();
  V6Read read = v6_read_options(dhcp, false, now);
  // Example: after a REQUEST naming server A this is A's id, and a reply from B is dropped; after
  // a SOLICIT without a server id it is empty and the check is skipped.
  const std::string asked = rs::text_field(f, "dhcpv6_client_msg_server_id");
  const std::string answered = v6_merged_text(f, read.update, "dhcpv6_server_msg_server_id");
  if (!asked.empty() && asked != answered) {  // a.
    log_.cpe(Lvl::Debug, mac,
             "Server message processing discarded Relay Reply. Server ID: {}, did not match server from original "
             "client request: {}",
             answered, asked);
    return std::nullopt;
  }
  if (!read.inner) {  // b.
    log_.cpe(Lvl::Debug, mac, "Rx Relay Reply does not contain RELAY_MSG: {}", dhcp.to_text());
    return std::nullopt;
  }
  const uint8_t inner_type = read.inner->message_type();
  if (!is_dhcpv6_server_type(inner_type)) {  // c.
    const std::string_view name = dhcpv6_type_name(inner_type);
    log_.cpe(Lvl::Debug, mac, "Rx Relay Reply containing message type: {} discarded per RFC",
             name.empty() ? std::to_string(inner_type) : std::string(name));
    return std::nullopt;
  }
  const std::string previous = rs::text_field(f, "dhcpv6_state");
  // Stays empty when the message causes no transition. The entry then keeps its state, but the
  // options are still stored and the message is still relayed.
  std::optional<std::string> state;
  switch (static_cast<V6Type>(inner_type)) {
    case V6Type::ADVERTISE: state = "Advertise"; break;  // d.
    case V6Type::RECONFIGURE: state = "Reconfigure"; break;
    case V6Type::REPLY:
      // A missing status counts as success. With status code 2, for instance, the CPE stays in
      // Request and still receives the reply.
      if (read.opts.status && read.opts.status->code != 0) {  // e.
        log_.cpe(Lvl::Debug, mac, "Rx REPLY with failed status, code: {}, message: {}", read.opts.status->code,
                 read.opts.status->message);
      } else if (previous == "Request" || previous == "Confirm" || previous == "Renew" || previous == "Rebind" ||
                 previous == "Information_request") {  // f.
        // Compared as text, so both sides must use the same sortable time format. An empty
        // lifetime sorts before any time and does not lead to Bound. A reply without IA_NA falls
        // back to the stored lifetime, so a CPE with an unexpired lease becomes Bound again after
        // an INFORMATION-REQUEST.
        if (v6_merged_text(f, read.update, "dhcpv6_valid_lifetime") > common::utc_text(now)) {
          state = "Bound";
          read.update["dhcpv6_last_success_time"] = common::utc_text(now);
        }
      } else if (previous == "Release") {
        // Reached only if the status did not report a failure, as with Declined below; a refused
        // release leaves the state at Release.
        state = "Released";
      } else if (previous == "Decline") {
        state = "Declined";
      }
      break;
    default: break;
  }
  if (state) read.update["dhcpv6_state"] = *state;
  fdb_.lock_and_update_fdb_fields(*entry, read.update);
  if (state && *state != previous)  // g.
    log_.cpe(*state == "Bound" || *state == "Released" || *state == "Declined" ? Lvl::Info : Lvl::Debug, mac,
             "Rx Relay Reply, state changed from {} to {}, assigned IP Address {}", previous, *state,
             v6_merged_text(f, read.update, "dhcpv6_ipv6_addr"));

  // 6.
  if (state && v6_writes(*state)) fdb_.mark_fdb_entry_mongo_write(entry->mac);
  if (state && v6_watches(*state)) fdb_.monitor_cpe_dhcpv6(entry->mac);
  rs::rewrite_downstream(f, kV6Prefix, controller_id_, *frame->outer, *frame->umt, *frame->inner);
  // The answer was addressed to the relay, which listens on the server port; the client listens on
  // its own port, so both are set for the last hop.
  frame->udp->src_port = kDhcpv6ServerPort;
  frame->udp->dst_port = kDhcpv6ClientPort;
  // Replaces the relay message with the one it carried. This empties read.inner, so anything
  // needed from it must be read earlier, as inner_type is.
  dhcp = std::move(*read.inner);

  // 7.
  stats_.increment_all_tx_stats(Protocol::DHCPV6, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

}  // namespace zendrik
