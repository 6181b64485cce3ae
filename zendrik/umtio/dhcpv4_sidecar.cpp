#include "zendrik/umtio/dhcpv4_sidecar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "common/time_text.h"
#include "zendrik/parser/layers.h"
#include "zendrik/stats/stats_thread.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/vlan_translation.h"
#include "zendrik/util/zendrik_logging.h"

namespace zendrik {

namespace {

using json = nlohmann::ordered_json;
using Lvl = common::logging::Level;
using MsgType = Dhcpv4MessageType;

constexpr uint16_t kNetworkChannelId = 0x8000;
constexpr uint16_t kTxChannelInfo = 0xFFFF;
constexpr const char* kNoAddress = "0.0.0.0";

std::string text_field(const json& f, const char* key) {
  auto it = f.find(key);
  return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json list_field(const json& f, const char* key) {
  auto it = f.find(key);
  return it != f.end() && it->is_array() ? *it : json::array();
}

template <class T>
T number_field(const json& f, const char* key, T dflt) {
  auto it = f.find(key);
  return it != f.end() && it->is_number_integer() ? it->get<T>() : dflt;
}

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

// Tag pairs [type, TCI] as the table stores them.
json tag_pairs(const std::vector<VlanTag>& tags) {
  json out = json::array();
  for (const VlanTag& t : tags) out.push_back(json::array({t.tpid, t.tci()}));
  return out;
}

std::vector<std::pair<uint16_t, uint16_t>> pairs_of(const json& list) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const auto& p : list)
    if (p.is_array() && p.size() == 2 && p[0].is_number_integer() && p[1].is_number_integer())
      out.emplace_back(p[0].get<uint16_t>(), p[1].get<uint16_t>());
  return out;
}

std::string xid_text(uint32_t xid) { return fmt::format("{:#x}", xid); }

std::string expiry_after(const std::string& time_text, std::chrono::seconds s) {
  auto t = common::parse_utc_text(time_text);
  return t ? common::utc_text(*t + s) : std::string();
}

// The layers a relayed DHCPv4 frame must have: outer and inner Ethernet, UMT, the message.
struct Frame {
  Ethernet* outer = nullptr;
  Ethernet* inner = nullptr;
  Umt* umt = nullptr;
  Dhcpv4* dhcp = nullptr;
};

std::optional<Frame> frame_of(Packet& p) {
  auto eths = p.get_layers<Ethernet>();
  Frame f{nullptr, nullptr, p.get_layer<Umt>(), p.get_layer<Dhcpv4>()};
  if (eths.size() < 2 || !f.umt || !f.dhcp) return std::nullopt;
  f.outer = eths[0];
  f.inner = eths[1];
  return f;
}

// The identity the counters of a CPE are kept under.
struct Who {
  std::string olt, onu, cpe, service;
};

Who who_of(const json& f, const std::string& mac) {
  return {text_field(f, "olt_mac_address"), text_field(f, "onu_id"), mac, text_field(f, "dhcp_service_name")};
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

std::optional<Packet> Dhcpv4Sidecar::process_client_message(Packet packet) {
  auto frame = frame_of(packet);
  if (!frame) return std::nullopt;
  Dhcpv4& dhcp = *frame->dhcp;
  const std::string mac = frame->inner->src_mac;

  // 1.
  log_.cpe(Lvl::Debug, mac, "Processing client message");
  stats_.increment_cntl_stats(Protocol::DHCP, StatsDirection::received);

  // 2. The entry; a create time set now starts the first lease expiry.
  bool had_create_time = false;
  if (auto before = fdb_.find_entry(mac)) had_create_time = fdb_.fields(*before).value("dhcp_create_time", json()).is_string();
  const std::string olt_mac = frame->outer->src_mac;
  auto entry = fdb_.update_from_pon_frame(FdbProtocol::dhcpv4, olt_mac, mac, *frame->umt);
  // The OLT is stored whenever the CPE's MAC is a MAC, also when no ONU is found.
  if (mac_from_text(mac)) stats_.increment_olt_stats(olt_mac, Protocol::DHCP, StatsDirection::received);
  if (!entry) return std::nullopt;
  json f = fdb_.fields(*entry);
  if (!had_create_time && f.value("dhcp_create_time", json()).is_string()) {
    std::string expiry = expiry_after(f["dhcp_create_time"].get<std::string>(), std::chrono::seconds(kDhcpFdbTime));
    fdb_.lock_and_update_fdb_field(*entry, "dhcp_expire_time", expiry.empty() ? json() : json(expiry));
  }
  const Who who = who_of(f, entry->mac);

  // 3.
  stats_.increment_onu_stats(who.onu, who.olt, Protocol::DHCP, StatsDirection::received);
  stats_.increment_cpe_stats(who.cpe, who.onu, who.olt, who.service, Protocol::DHCP, StatsDirection::received);

  // 4. The first PON pattern that matches and translates.
  const json pon_cfg = list_field(f, "dhcp_pon_tag_config");
  const json nni_cfg = list_field(f, "dhcp_nni_tag_config");
  const CosTreatment treatment = cos_treatment_from_text(text_field(f, "dhcp_cos_treatment"));
  const uint8_t cos = static_cast<uint8_t>(number_field<int>(f, "dhcp_cos_value", 0) & 7);
  const json frame_tags = tag_pairs(frame->inner->tags);
  std::optional<std::vector<VlanTag>> translated;
  for (size_t i = 0; i < pon_cfg.size() && !translated; ++i) {
    if (!pon_cfg[i].is_string()) continue;
    const std::string pon = pon_cfg[i].get<std::string>();
    auto matched = check_tag_match(frame->inner->tags, pon);
    if (!matched || i >= nni_cfg.size() || !nni_cfg[i].is_string()) continue;
    const std::string nni = nni_cfg[i].get<std::string>();
    auto out = translate_tags(*matched, pon, nni, treatment, cos);
    if (!out) continue;
    translated = present_tags(*out);
    log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches PON tag config: {}", frame_tags.dump(), pon);
    log_.cpe(Lvl::Debug, mac, "Packet tags translated to: {} using NNI tag config: {}", tag_pairs(*translated).dump(),
             nni);
  }
  if (!translated) {
    stats_.increment_all_rx_pon_drop_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac,
             "Client message dropped, tags: {} does not match  tag config: {} or translate to NNI tag config: {}",
             frame_tags.dump(), pon_cfg.dump(), nni_cfg.dump());
    return std::nullopt;
  }

  // 5. The state from the message.
  const auto opts = dhcp.parsed_options();
  json update = {{"dhcp_pon_tag_list", frame_tags}, {"dhcp_nni_tag_list", tag_pairs(*translated)}};
  if (std::string id = option_text(opts, Dhcpv4Options::CLIENT_ID); opts.count(61)) update["dhcp_client_id"] = id;
  const std::string requested = option_text(opts, Dhcpv4Options::REQUESTED_IP);
  const std::string xid = xid_text(dhcp.xid);
  bool write = false;
  bool watch = false;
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
  fdb_.lock_and_update_fdb_fields(*entry, update);
  if (write) fdb_.mark_fdb_entry_mongo_write(entry->mac);
  if (watch) fdb_.monitor_cpe_dhcpv4(entry->mac);

  // 6. Towards the network: the relay's option 82 only.
  dhcp.remove_opt_82();
  if (!dhcp.add_opt_82(text_field(f, "dhcp_circuit_id"), text_field(f, "dhcp_remote_id"), text_field(f, "dhcp_options")))
    log_.cpe(Lvl::Debug, mac, "Relay agent information too long, sent without it");
  frame->outer->dst_mac = who.olt;
  frame->outer->src_mac = controller_id_;
  frame->umt->channel_id = kNetworkChannelId;
  frame->umt->channel_info = kTxChannelInfo;
  frame->inner->tags = *translated;

  // 7.
  stats_.increment_all_tx_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

std::optional<Packet> Dhcpv4Sidecar::process_server_message(Packet packet) {
  auto frame = frame_of(packet);
  if (!frame) return std::nullopt;
  Dhcpv4& dhcp = *frame->dhcp;
  const std::string xid = xid_text(dhcp.xid);

  // 1.
  if (dhcp.htype != 1) {
    log_.plain(Lvl::Debug, "Server message processing failed due to non Ethernet hardware address: {}. Transaction ID: {}",
               dhcp.chaddr_text(), xid);
    return std::nullopt;
  }
  const std::string mac = dhcp.chaddr_text();
  log_.cpe(Lvl::Debug, mac, "Processing server message");

  // 2. A CPE that spoke DHCPv4 through this relay.
  auto entry = fdb_.find_entry(mac);
  json f = entry ? fdb_.fields(*entry) : json::object();
  if (!entry || !f.value("dhcp_create_time", json()).is_string()) {
    log_.plain(Lvl::Debug, "A matching forwarding database entry could not be found for client: {},from server {}", mac,
               frame->inner->src_mac);
    stats_.increment_cntl_stats(Protocol::DHCP, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }
  const Who who = who_of(f, entry->mac);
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
  const json nni_cfg = list_field(f, "dhcp_nni_tag_config");
  bool matched = false;
  for (const auto& p : nni_cfg) {
    if (!p.is_string() || !check_tag_match(frame->inner->tags, p.get<std::string>())) continue;
    log_.plain(Lvl::Debug, "Packet tags: {} matches NNI tag config: {}", tag_pairs(frame->inner->tags).dump(),
               p.get<std::string>());
    matched = true;
    break;
  }
  if (!matched) {
    stats_.increment_all_rx_nni_drop_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac, "Server message dropped, tags: {} does not match NNI tag config: {}",
             tag_pairs(frame->inner->tags).dump(), nni_cfg.dump());
    return std::nullopt;
  }

  // 5. The state; a server other than the one the client named is refused.
  const auto opts = dhcp.parsed_options();
  const std::string server = option_text(opts, Dhcpv4Options::SERVER_ID);
  const std::string client_server = text_field(f, "dhcp_server_id");
  const bool server_ok = client_server.empty() || client_server == kNoAddress || client_server == server;
  json update = json::object();
  bool write = false;
  auto refuse = [&] { stats_.increment_all_rx_nni_drop_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service); };
  switch (static_cast<MsgType>(dhcp.message_type().value_or(0))) {
    case MsgType::DHCPOFFER:
      log_.cpe(Lvl::Debug, mac, "Rx DHCP Offer IP Address: {}, transaction_id: {}", ipv4_text(dhcp.yiaddr), xid);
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
      if (dhcp.yiaddr != std::array<uint8_t, 4>{}) {
        address = ipv4_text(dhcp.yiaddr);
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
                   text_field(f, "dhcp_expire_time"));
        }
      } else {
        address = ipv4_text(dhcp.ciaddr);
        lease_text = f.value("dhcp_lease_time", json()).is_number() ? f["dhcp_lease_time"].dump() : "";
      }
      log_.cpe(Lvl::Info, mac, "Rx DHCP Ack, IP Address: {}, lease time: {} sec, transaction_id: {}", address,
               lease_text, xid);
      update["dhcp_ip_addr"] = address;
      update["dhcp_server_id"] = opts.count(54) ? json(server) : json();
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
      const std::string state = text_field(f, "dhcp_state");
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
  if (!update.empty()) fdb_.lock_and_update_fdb_fields(*entry, update);
  if (write) fdb_.mark_fdb_entry_mongo_write(entry->mac);

  // 6. Back to the CPE on its own channel with the tags it used.
  dhcp.remove_opt_82();
  frame->inner->update_tags(pairs_of(list_field(f, "dhcp_pon_tag_list")));
  frame->outer->dst_mac = who.olt;
  frame->outer->src_mac = controller_id_;
  frame->outer->ether_type = kEtherTypeUmt;
  frame->outer->tags.clear();
  frame->umt->subtype = Umt::kSubtypeEncapChannel;
  frame->umt->length = number_field<uint16_t>(f, "ec_tlv_length", 6);
  frame->umt->version = number_field<uint16_t>(f, "ec_version", 1);
  frame->umt->channel_id = number_field<uint16_t>(f, "dhcp_ec_chan_id", 0);
  frame->umt->channel_info = number_field<uint16_t>(f, "ec_tx_chan_info", kTxChannelInfo);

  // 7.
  stats_.increment_all_tx_stats(Protocol::DHCP, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

}  // namespace zendrik
