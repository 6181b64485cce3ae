/*
 * Relays DHCPv4 messages between the PON side and the network, with one method for each direction.
 * Both pick out the frame's layers, find the CPE's forwarding-table entry, match the VLAN tags
 * against the service's patterns, derive the new DHCP state from the message type, and rewrite the
 * packet in place. The table entry links the directions: the client path stores the tags and the
 * server ID that the server path needs for its checks and its way back. Both work on a copy of the
 * entry's fields and store their changes together before asking for a database write. An empty
 * result means the frame is dropped.
 */
#include "zendrik/umtio/dhcpv4_sidecar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "common/time_text.h"
#include "zendrik/parser/layers.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/relay_steps.h"
#include "zendrik/umtio/vlan_translation.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace {

using json = nlohmann::ordered_json;
using Lvl = common::logging::Level;
using MsgType = Dhcpv4MessageType;
namespace rs = relay_steps;

constexpr const char* kV4Prefix = "dhcp_";
// Stored as the server ID when a REQUEST names no server; process_server_message() then accepts an
// ACK or NAK from whichever server answers.
constexpr const char* kNoAddress = "0.0.0.0";

// Gives empty text both for an absent option and for one whose value is not text. Callers that
// must tell absence apart also look at opts.count().
std::string option_text(const std::map<uint8_t, Dhcpv4Value>& opts, Dhcpv4Options code) {
  auto it = opts.find(static_cast<uint8_t>(code));
  if (it == opts.end()) return {};
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

std::optional<uint64_t> option_number(const std::map<uint8_t, Dhcpv4Value>& opts, Dhcpv4Options code) {
  auto it = opts.find(static_cast<uint8_t>(code));
  if (it == opts.end()) return std::nullopt;
  if (auto* n = std::get_if<uint64_t>(&it->second)) return *n;
  return std::nullopt;
}

std::string xid_text(uint32_t xid) { return fmt::format("{:#x}", xid); }

// For example, "2023-11-14 22:13:20.000000" and 3600 seconds give "2023-11-14 23:13:20.000000".
// Text that does not parse gives an empty string, which the caller stores as null.
std::string expiry_after(const std::string& time_text, std::chrono::seconds s) {
  auto t = common::parse_utc_text(time_text);
  return t ? common::utc_text(*t + s) : std::string();
}

// The layers a relayed DHCPv4 frame must have: outer and inner Ethernet, UMT, the message.
struct Frame {
  // The pointers lead into the packet given to frame_of(), so a change made through them changes
  // the frame that is sent, and they must not outlive that packet.
  Ethernet* outer = nullptr;
  Ethernet* inner = nullptr;
  Umt* umt = nullptr;
  Dhcpv4* dhcp = nullptr;
};

std::optional<Frame> frame_of(Packet& p) {
  auto eths = p.get_layers<Ethernet>();
  Frame f{nullptr, nullptr, p.get_layer<Umt>(), p.get_layer<Dhcpv4>()};
  // The first Ethernet layer is the outer one and the second the inner one. A frame that lacks a
  // layer is dropped before anything is logged or counted.
  if (eths.size() < 2 || !f.umt || !f.dhcp) return std::nullopt;
  f.outer = eths[0];
  f.inner = eths[1];
  return f;
}

}  // namespace

Dhcpv4Sidecar::Dhcpv4Sidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats,
                             std::string controller_id, common::Clock& clock)
    : log_(log_poll, kFeatureDhcpv4),
      db_(db),
      fdb_(fdb),
      stats_(stats),
      controller_id_(std::move(controller_id)),
      clock_(clock) {}

// The entry is created or refreshed before the tags are checked, so a CPE whose tags match no
// pattern still has an entry and receive counts, but its DHCP state and stored tags stay as they
// were.
std::optional<Packet> Dhcpv4Sidecar::process_client_message(Packet packet) {
  auto frame = frame_of(packet);
  if (!frame) return std::nullopt;
  Dhcpv4& dhcp = *frame->dhcp;
  // The client path finds the entry by the inner source MAC, the server path by the message's
  // hardware address, so an answer reaches the CPE when the two agree.
  const std::string mac = frame->inner->src_mac;

  // 1.
  log_.cpe(Lvl::Debug, mac, "Processing client message");
  stats_.increment_cntl_stats(Protocol::DHCP, StatsDirection::received);

  // 2. The entry; a create time set now starts the first lease expiry.
  bool had_create_time = false;
  // Has to be read before update_from_pon_frame(), which can set the create time. Afterwards the
  // first DHCPv4 frame would look like a later one, and the first expiry, one hour after creation,
  // would not be set.
  if (auto before = fdb_.find_entry(mac)) had_create_time = fdb_.fields(*before).value("dhcp_create_time", json()).is_string();
  const std::string olt_mac = frame->outer->src_mac;
  auto entry = fdb_.update_from_pon_frame(FdbProtocol::dhcpv4, olt_mac, mac, *frame->umt);
  // The OLT is stored whenever the CPE's MAC is a MAC, also when no ONU is found.
  if (mac_from_text(mac)) stats_.increment_olt_stats(olt_mac, Protocol::DHCP, StatsDirection::received);
  // There is no entry when the MAC is unusable or no ONU serves the channel; the frame then counts
  // for the controller and perhaps the OLT, but for no ONU or CPE.
  if (!entry) return std::nullopt;
  // A copy taken after the update. Fields stored later in this method do not show up in it.
  json f = fdb_.fields(*entry);
  if (!had_create_time && f.value("dhcp_create_time", json()).is_string()) {
    std::string expiry = expiry_after(f["dhcp_create_time"].get<std::string>(), std::chrono::seconds(kDhcpFdbTime));
    fdb_.lock_and_update_fdb_field(*entry, "dhcp_expire_time", expiry.empty() ? json() : json(expiry));
  }
  const rs::Who who = rs::who_of(f, entry->mac, "dhcp_service_name");

  // 3.
  stats_.increment_onu_stats(who.onu, who.olt, Protocol::DHCP, StatsDirection::received);
  stats_.increment_cpe_stats(who.cpe, who.onu, who.olt, who.service, Protocol::DHCP, StatsDirection::received);

  // 4. The first PON pattern that matches and translates.
  const json frame_tags = rs::tag_pairs(frame->inner->tags);
  // With PON pattern s0.c100.c0 and NNI pattern s0.c300.c0, a C-tag 100 of priority 5, pair
  // [33024, 41060], becomes [33024, 41260]: VLAN 300 with the priority kept.
  auto translation = rs::translate_upstream(f, kV4Prefix, frame->inner->tags);
  if (!translation) {
    stats_.increment_all_rx_pon_drop_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac,
             "Client message dropped, tags: {} does not match  tag config: {} or translate to NNI tag config: {}",
             frame_tags.dump(), rs::list_field(f, "dhcp_pon_tag_config").dump(),
             rs::list_field(f, "dhcp_nni_tag_config").dump());
    return std::nullopt;
  }
  log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches PON tag config: {}", frame_tags.dump(), translation->pon);
  log_.cpe(Lvl::Debug, mac, "Packet tags translated to: {} using NNI tag config: {}",
           rs::tag_pairs(translation->tags).dump(), translation->nni);

  // 5. The state from the message.
  const auto opts = dhcp.parsed_options();
  // Both lists are stored for the way back: the server path restores the CPE's own tags, priority
  // included, which the server's answer need not carry.
  json update = {{"dhcp_pon_tag_list", frame_tags}, {"dhcp_nni_tag_list", rs::tag_pairs(translation->tags)}};
  // Tested by presence, so a message without option 61 keeps the client ID stored earlier.
  if (std::string id = option_text(opts, Dhcpv4Options::CLIENT_ID); opts.count(61)) update["dhcp_client_id"] = id;
  const std::string requested = option_text(opts, Dhcpv4Options::REQUESTED_IP);
  const std::string xid = xid_text(dhcp.xid);
  // The first flag asks for a database write in the writer's next pass; the second starts the
  // watch that forces a write if the exchange stays unanswered. DISCOVER alone sets both, while
  // REQUEST and INFORM set neither.
  bool write = false;
  bool watch = false;
  // A message without a type counts as 0 and reaches the default case: the state stays, but the
  // tags are stored and the frame is still relayed.
  switch (static_cast<MsgType>(dhcp.message_type().value_or(0))) {
    case MsgType::DHCPDISCOVER:
      if (opts.count(50)) update["dhcp_requested_addr"] = requested;
      log_.cpe(Lvl::Info, mac, "Rx DHCP Discover, requested IP Address: {}, transaction_id: {}", requested, xid);
      update["dhcp_state"] = "Discover";
      write = watch = true;
      break;
    case MsgType::DHCPREQUEST: {
      if (opts.count(50)) update["dhcp_requested_addr"] = requested;
      log_.cpe(Lvl::Debug, mac, "Rx DHCP Request, requested IP Address: {}, transaction_id: {}", requested, xid);
      update["dhcp_state"] = "Request";
      const std::string server = option_text(opts, Dhcpv4Options::SERVER_ID);
      update["dhcp_server_id"] = opts.count(54) ? server : std::string(kNoAddress);
      break;
    }
    case MsgType::DHCPDECLINE:
      log_.cpe(Lvl::Info, mac, "Rx DHCP Decline, transaction_id: {}", xid);
      update["dhcp_state"] = "Decline";
      write = true;
      break;
    case MsgType::DHCPRELEASE:
      log_.cpe(Lvl::Info, mac, "Rx DHCP Release, transaction_id: {}", xid);
      update["dhcp_state"] = "Release";
      // Null empties the lease fields. The expiry time and the server ID are left as they are.
      update["dhcp_ip_addr"] = nullptr;
      update["dhcp_requested_addr"] = nullptr;
      update["dhcp_lease_time"] = nullptr;
      write = true;
      break;
    case MsgType::DHCPINFORM:
      log_.cpe(Lvl::Debug, mac, "Rx DHCP Inform, transaction_id: {}", xid);
      update["dhcp_state"] = "Inform";
      break;
    default: break;
  }
  // The fields are stored before the write request and the watch, because the writer runs on its
  // own thread and could otherwise write the previous state.
  fdb_.lock_and_update_fdb_fields(*entry, update);
  if (write) fdb_.mark_fdb_entry_mongo_write(entry->mac);
  if (watch) fdb_.monitor_cpe_dhcpv4(entry->mac);

  // 6. Towards the network: the relay's option 82 only.
  dhcp.remove_opt_82();
  // An option 82 that the client sent has just been removed, so what leaves is the relay's own or
  // none. If it does not fit, the message is still sent.
  if (!dhcp.add_opt_82(rs::text_field(f, "dhcp_circuit_id"), rs::text_field(f, "dhcp_remote_id"),
                       rs::text_field(f, "dhcp_options")))
    log_.cpe(Lvl::Debug, mac, "Relay agent information too long, sent without it");
  // Done last, since it replaces the addresses and tags that the steps above read. The frame then
  // goes to the CPE's OLT, from the controller, on the network channel.
  rs::rewrite_upstream(who.olt, controller_id_, translation->tags, *frame->outer, *frame->umt, *frame->inner);

  // 7.
  stats_.increment_all_tx_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

// The checks run from the frame to the exchange: hardware type, known CPE, sending OLT, tags, and
// for ACK and NAK the server. The entry is changed after they have passed, so a refused message
// leaves the CPE's state untouched.
std::optional<Packet> Dhcpv4Sidecar::process_server_message(Packet packet) {
  auto frame = frame_of(packet);
  if (!frame) return std::nullopt;
  Dhcpv4& dhcp = *frame->dhcp;
  const std::string xid = xid_text(dhcp.xid);

  // 1.
  if (dhcp.htype != 1) {
    // The hardware address serves as the table key below, which makes sense for type 1, Ethernet.
    // Other types are dropped without a counter.
    log_.plain(Lvl::Debug, "Server message processing failed due to non Ethernet hardware address: {}. Transaction ID: {}",
               dhcp.chaddr_text(), xid);
    return std::nullopt;
  }
  const std::string mac = dhcp.chaddr_text();
  log_.cpe(Lvl::Debug, mac, "Processing server message");

  // 2. A CPE that spoke DHCPv4 through this relay.
  auto entry = fdb_.find_entry(mac);
  json f = entry ? fdb_.fields(*entry) : json::object();
  // An entry made by another protocol has no DHCPv4 create time and is treated like an unknown
  // CPE. The drop counts at the controller alone.
  if (!entry || !f.value("dhcp_create_time", json()).is_string()) {
    log_.plain(Lvl::Debug, "A matching forwarding database entry could not be found for client: {},from server {}", mac,
               frame->inner->src_mac);
    stats_.increment_cntl_stats(Protocol::DHCP, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }
  const rs::Who who = rs::who_of(f, entry->mac, "dhcp_service_name");
  // Only the CPE's own OLT may hand it server messages: any other host on
  // the OLT-facing segment could otherwise forge OFFERs and ACKs.
  if (frame->outer->src_mac != who.olt) {
    log_.cpe(Lvl::Debug, mac, "Server message dropped, outer source MAC {} is not the CPE's OLT {}",
             frame->outer->src_mac, who.olt);
    stats_.increment_cntl_stats(Protocol::DHCP, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }

  // 3.
  stats_.increment_all_rx_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);

  // 4. Any NNI pattern of the CPE's service.
  auto nni = rs::match_downstream(f, kV4Prefix, frame->inner->tags);
  // With NNI pattern s0.c300.c0 a C-tag 300 passes and 301 is dropped. The frame was already
  // counted as received, so it appears in both counters.
  if (!nni) {
    stats_.increment_all_rx_nni_drop_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac, "Server message dropped, tags: {} does not match NNI tag config: {}",
             rs::tag_pairs(frame->inner->tags).dump(), rs::list_field(f, "dhcp_nni_tag_config").dump());
    return std::nullopt;
  }
  log_.plain(Lvl::Debug, "Packet tags: {} matches NNI tag config: {}", rs::tag_pairs(frame->inner->tags).dump(), *nni);

  // 5. The state; a server other than the one the client named is refused.
  const auto opts = dhcp.parsed_options();
  const std::string server = option_text(opts, Dhcpv4Options::SERVER_ID);
  const std::string client_server = rs::text_field(f, "dhcp_server_id");
  const bool server_ok = client_server.empty() || client_server == kNoAddress || client_server == server;
  json update = json::object();
  bool write = false;
  auto refuse = [&] { stats_.increment_all_rx_nni_drop_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service); };
  switch (static_cast<MsgType>(dhcp.message_type().value_or(0))) {
    case MsgType::DHCPOFFER:
      log_.cpe(Lvl::Debug, mac, "Rx DHCP Offer IP Address: {}, transaction_id: {}", ipv4_text(dhcp.yiaddr), xid);
      // An OFFER is taken from whichever server sends it, because the stored server ID may still
      // come from an earlier REQUEST. It asks for no database write.
      update["dhcp_state"] = "Offer";
      break;
    case MsgType::DHCPACK: {
      if (!server_ok) {
        log_.cpe(Lvl::Info, mac, "Rx DHCP Ack: packet dropped, server {} does not match client specified server id {}",
                 server, client_server);
        refuse();
        return std::nullopt;
      }
      std::string address;
      std::string lease_text;
      // An address in yiaddr means a lease. Without one, as in the answer to an INFORM, the
      // client's own ciaddr is recorded and the success time, lease time and expiry stay as they
      // were.
      if (dhcp.yiaddr != std::array<uint8_t, 4>{}) {
        address = ipv4_text(dhcp.yiaddr);
        // One reading of the clock serves both times, so with a lease of 600 seconds the expiry is
        // exactly 600 seconds after the success time.
        const auto now = clock_.wall_now();
        update["dhcp_last_success_time"] = common::utc_text(now);
        if (auto lease = option_number(opts, Dhcpv4Options::LEASE_TIME)) {
          update["dhcp_lease_time"] = *lease;
          update["dhcp_expire_time"] = common::utc_text(now + std::chrono::seconds(*lease));
          lease_text = std::to_string(*lease);
        } else {
          // No lease time: the expiry in force stays.
          lease_text = f.value("dhcp_lease_time", json()).is_number() ? f["dhcp_lease_time"].dump() : "";
          log_.cpe(Lvl::Debug, mac, "Rx DHCP Ack without lease time, lease expiry kept: {}",
                   rs::text_field(f, "dhcp_expire_time"));
        }
      } else {
        address = ipv4_text(dhcp.ciaddr);
        lease_text = f.value("dhcp_lease_time", json()).is_number() ? f["dhcp_lease_time"].dump() : "";
      }
      log_.cpe(Lvl::Info, mac, "Rx DHCP Ack, IP Address: {}, lease time: {} sec, transaction_id: {}", address,
               lease_text, xid);
      update["dhcp_ip_addr"] = address;
      // Later ACKs and NAKs are checked against this server; an ACK without option 54 clears it.
      update["dhcp_server_id"] = opts.count(54) ? json(server) : json();
      // is_final_dhcpv4_state() matches this text exactly, letter case included, to end the watch
      // that the DISCOVER started.
      update["dhcp_state"] = "ACK";
      write = true;
      break;
    }
    case MsgType::DHCPNAK: {
      log_.cpe(Lvl::Info, mac, "Rx DHCP Nak");
      if (!server_ok) {
        log_.cpe(Lvl::Debug, mac, "Rx DHCP Nak: packet dropped, server {} does not match client specified server id {}",
                 server, client_server);
        refuse();
        return std::nullopt;
      }
      const std::string state = rs::text_field(f, "dhcp_state");
      // A NAK that arrives while the CPE is bound is relayed but does not clear the lease. Once
      // the client has sent a new REQUEST the state is "Request", so a NAK then does clear it.
      if (state != "ACK") {
        update["dhcp_state"] = "NAK";
        update["dhcp_ip_addr"] = nullptr;
        update["dhcp_requested_addr"] = nullptr;
        update["dhcp_lease_time"] = nullptr;
        write = true;
      } else {
        log_.cpe(Lvl::Debug, mac, "DHCP state: {} not changed", state);
      }
      break;
    }
    case MsgType::DHCP_FORCED_RENEW:
      log_.cpe(Lvl::Debug, mac, "Rx DHCP Forced Renew");
      update["dhcp_state"] = "Forced Renew";
      break;
    default: break;
  }
  // Stays empty for an unknown message type or a NAK that changes nothing; the frame is relayed
  // all the same.
  if (!update.empty()) fdb_.lock_and_update_fdb_fields(*entry, update);
  if (write) fdb_.mark_fdb_entry_mongo_write(entry->mac);

  // 6. Back to the CPE on its own channel with the tags it used.
  dhcp.remove_opt_82();
  // The copy f is still good here, as nothing above changes the channel or the stored PON tags. In
  // the example an answer on VLAN 300 leaves on the CPE's channel with its pair [33024, 41060].
  rs::rewrite_downstream(f, kV4Prefix, controller_id_, *frame->outer, *frame->umt, *frame->inner);

  // 7.
  stats_.increment_all_tx_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

}  // namespace zendrik
