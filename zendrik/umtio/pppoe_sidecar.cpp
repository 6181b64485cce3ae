/*
 * Relays PPPoE discovery frames between the CPEs behind an OLT and the network side. Both
 * directions take the packet by value, edit its layers in place and return it, or return nothing
 * when the frame is dropped. Upstream frames refresh the CPE's forwarding table entry, and a
 * server frame is relayed only if the table already holds PPPoE history for its CPE. The tag check
 * comes before the PPPoE state is stored, so a frame with the wrong tags leaves that state as it
 * was.
 */
#include "zendrik/umtio/pppoe_sidecar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
namespace rs = relay_steps;

constexpr const char* kPppoePrefix = "pppoe_";

// The layers a relayed PPPoE discovery frame must have.
struct PppoeFrame {
  // These point into the packet the frame was taken from and own nothing, so they are good only
  // while that packet lives and keeps its layers.
  Ethernet* outer = nullptr;
  Ethernet* inner = nullptr;
  Umt* umt = nullptr;
  Pppoe* pppoe = nullptr;
};

// Takes the first two Ethernet layers as outer and inner. With fewer than two, or without a UMT or
// PPPoE layer, the result is empty and both callers return before they log or count anything.
std::optional<PppoeFrame> pppoe_frame_of(Packet& p) {
  auto eths = p.get_layers<Ethernet>();
  PppoeFrame f{nullptr, nullptr, p.get_layer<Umt>(), p.get_layer<Pppoe>()};
  if (eths.size() < 2 || !f.umt || !f.pppoe) return std::nullopt;
  f.outer = eths[0];
  f.inner = eths[1];
  return f;
}

// The view borrows the string's bytes, so the string must stay alive and unchanged while the view
// is in use.
ByteView pppoe_bytes(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

PppoeSidecar::PppoeSidecar(const LogPollThread& log_poll, UmtMongo& db, FDB& fdb, StatsThread& stats,
                           std::string controller_id, common::Clock& clock)
    : log_(log_poll, kFeaturePppoe),
      db_(db),
      fdb_(fdb),
      stats_(stats),
      controller_id_(std::move(controller_id)),
      clock_(clock) {}

std::optional<Packet> PppoeSidecar::process_client_message(Packet packet) {
  auto frame = pppoe_frame_of(packet);
  if (!frame) return std::nullopt;
  Pppoe& pppoe = *frame->pppoe;
  // A copy, as is olt_mac below: rewrite_upstream later changes addresses in this same packet.
  const std::string mac = frame->inner->src_mac;
  const std::string olt_mac = frame->outer->src_mac;

  // 1.
  log_.plain(Lvl::Debug, "PPPoE Frame of length {} received", packet.length());
  stats_.increment_cntl_stats(Protocol::PPPoE, StatsDirection::received);

  // 2.
  auto entry = fdb_.update_from_pon_frame(FdbProtocol::pppoe, olt_mac, mac, *frame->umt);
  // Counted before the entry check, so a frame that gets no entry still shows up at its OLT,
  // provided its source MAC text can be parsed.
  if (mac_from_text(mac)) stats_.increment_olt_stats(olt_mac, Protocol::PPPoE, StatsDirection::received);
  if (!entry) return std::nullopt;
  // Written ahead of the tag match, so even a frame dropped further down moves the last-seen time.
  fdb_.lock_and_update_fdb_field(*entry, "pppoe_last_time", common::utc_now_text(clock_));
  const Umt& u = *frame->umt;
  log_.cpe(Lvl::Debug, mac,
           "PPPoE frame received with UMT EC header : TLV Length = {}, Version = {}, Chan ID = {}, Chan Info = {}",
           u.length, u.version, u.channel_id, u.channel_info);
  // A snapshot taken after the time update. State stored later in this call does not appear in it.
  const json f = fdb_.fields(*entry);
  const rs::Who who = rs::who_of(f, entry->mac, "pppoe_service_name");

  // 3.
  stats_.increment_onu_stats(who.onu, who.olt, Protocol::PPPoE, StatsDirection::received);
  stats_.increment_cpe_stats(who.cpe, who.onu, who.olt, who.service, Protocol::PPPoE, StatsDirection::received);
  const json pon_cfg = rs::list_field(f, "pppoe_pon_tag_config");
  const json nni_cfg = rs::list_field(f, "pppoe_nni_tag_config");
  log_.cpe(Lvl::Debug, mac, "Trying to tag match/translate from: {} to: {}", pon_cfg.dump(), nni_cfg.dump());

  // 4.
  const json frame_tags = rs::tag_pairs(frame->inner->tags);
  auto translation = rs::translate_upstream(f, kPppoePrefix, frame->inner->tags);
  // With PON pattern s0.c100.c0 and NNI pattern s0.c300.c0, a frame with C-tag 100 gets C-tag 300,
  // while C-tag 101 matches nothing and ends here. The new tags stay in translation until the
  // rewrite, so the frame still carries the received ones.
  if (!translation) {
    stats_.increment_all_rx_pon_drop_stats(Protocol::PPPoE, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac,
             "Client message dropped, tags: {} does not match PON tag config: {} or translate to NNI tag config: {}",
             frame_tags.dump(), pon_cfg.dump(), nni_cfg.dump());
    return std::nullopt;
  }
  log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches PON tag config: {}", frame_tags.dump(), translation->pon);
  log_.cpe(Lvl::Debug, mac, "Packet tags translated to: {} using NNI tag config: {}",
           rs::tag_pairs(translation->tags).dump(), translation->nni);

  // 6 before 5: a frame whose tag cannot be built is not sent, so it leaves
  // the state alone. Only ids past 255 bytes do that; the relay never
  // passes on the subscriber's own line ids instead of the service's.
  const std::string circuit = rs::text_field(f, "pppoe_circuit_id");
  const std::string remote = rs::text_field(f, "pppoe_remote_id");
  // Each id sits in a sub-tag with a one-byte length. Ids of 8 and 2 bytes give a value of 4
  // (vendor id) + 10 + 4 = 18 bytes; an id of 256 bytes fails and drops the frame.
  if (!pppoe.modify_vendor_tags(pppoe_bytes(circuit), pppoe_bytes(remote), false)) {
    log_.cpe(Lvl::Debug, mac, "Client message dropped, circuit id or remote id too long for the vendor-specific tag");
    return std::nullopt;
  }

  // 5.
  std::string state = "Unknown";
  // Codes not listed here are stored as "Unknown", and their frames are still relayed.
  switch (static_cast<PppoeCode>(pppoe.code)) {
    case PppoeCode::PADI:
      log_.cpe(Lvl::Info, mac, "Rx PPPoE Discover");
      state = "PADI";
      break;
    case PppoeCode::PADR:
      log_.cpe(Lvl::Debug, mac, "Rx PPPoE Request");
      state = "PADR";
      break;
    case PppoeCode::PADT:
      log_.cpe(Lvl::Info, mac, "Rx PPPoE Client Termination");
      state = "PADT";
      break;
    default: break;
  }
  fdb_.lock_and_update_fdb_fields(*entry, json{{"pppoe_state", state},
                                               {"pppoe_session_id", pppoe.session_id},
                                               {"pppoe_pon_tag_list", frame_tags},
                                               {"pppoe_nni_tag_list", rs::tag_pairs(translation->tags)}});
  // A PADR changes the table but requests no database write here.
  if (state == "PADI" || state == "PADT") fdb_.mark_fdb_entry_mongo_write(entry->mac);
  // Watches an exchange that may stall after the PADI, so that its state is written again even if
  // no answer comes.
  if (state == "PADI") fdb_.monitor_cpe_pppoe(entry->mac);

  // 7.
  rs::rewrite_upstream(who.olt, controller_id_, translation->tags, *frame->outer, *frame->umt, *frame->inner);

  // 8.
  stats_.increment_all_tx_stats(Protocol::PPPoE, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

// A server frame must pass three checks in order: a CPE with PPPoE history, that CPE's own OLT,
// and the NNI tag patterns. The first two failures count at the controller alone, without charging
// the drop to the CPE.
std::optional<Packet> PppoeSidecar::process_server_message(Packet packet) {
  auto frame = pppoe_frame_of(packet);
  if (!frame) return std::nullopt;
  Pppoe& pppoe = *frame->pppoe;

  // 1.
  log_.plain(Lvl::Debug, "PPPoE Frame of length {} received", packet.length());
  const std::string mac = frame->inner->dst_mac;
  const std::string server_mac = frame->inner->src_mac;

  // 2. A CPE that spoke PPPoE through this relay, behind the OLT that sent the answer.
  auto entry = fdb_.find_entry(mac);
  const json f = entry ? fdb_.fields(*entry) : json::object();
  // A missing create time becomes a null JSON value, which is not a string, so an entry without
  // PPPoE history is treated like no entry at all.
  if (!entry || !f.value("pppoe_create_time", json()).is_string()) {
    log_.plain(Lvl::Debug, "A matching forwarding database entry could not be found for client: {},from server {}",
               mac, server_mac);
    stats_.increment_cntl_stats(Protocol::PPPoE, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }
  const rs::Who who = rs::who_of(f, entry->mac, "pppoe_service_name");
  // Only the CPE's own OLT may hand it server frames: any other host on the
  // OLT-facing segment could otherwise forge offers or terminations.
  if (frame->outer->src_mac != who.olt) {
    log_.cpe(Lvl::Debug, mac, "Server message dropped, outer source MAC {} is not the CPE's OLT {}",
             frame->outer->src_mac, who.olt);
    stats_.increment_cntl_stats(Protocol::PPPoE, StatsDirection::none, StatsDrop::nni);
    return std::nullopt;
  }

  // 3.
  stats_.increment_all_rx_stats(Protocol::PPPoE, who.olt, who.onu, who.cpe, who.service);

  // 4.
  auto nni = rs::match_downstream(f, kPppoePrefix, frame->inner->tags);
  // The frame was already counted as received above, so a tag mismatch shows up both as received
  // and as dropped.
  if (!nni) {
    stats_.increment_all_rx_nni_drop_stats(Protocol::PPPoE, who.olt, who.onu, who.cpe, who.service);
    log_.cpe(Lvl::Debug, mac, "Server message dropped, tags: {} does not match NNI tag config: {}",
             rs::tag_pairs(frame->inner->tags).dump(), rs::list_field(f, "pppoe_nni_tag_config").dump());
    return std::nullopt;
  }
  log_.cpe(Lvl::Debug, mac, "Packet tags: {} matches NNI tag config: {}", rs::tag_pairs(frame->inner->tags).dump(),
           *nni);

  // 5.
  std::string state = "Unknown";
  switch (static_cast<PppoeCode>(pppoe.code)) {
    case PppoeCode::PADO:
      log_.cpe(Lvl::Debug, mac, "Rx PPPoE Offer");
      state = "PADO";
      break;
    case PppoeCode::PADS:
      log_.cpe(Lvl::Debug, mac, "Rx PPPoE Session");
      state = "PADS";
      break;
    case PppoeCode::PADT:
      log_.cpe(Lvl::Debug, mac, "Rx PPPoE Server Termination");
      state = "PADT";
      break;
    default: break;
  }

  // 6. The bare vendor id always fits.
  pppoe.modify_vendor_tags({}, {}, true);
  // Leaves the tag lists stored by the upstream path alone. The rewrite below works from f, which
  // was read before this update.
  fdb_.lock_and_update_fdb_fields(*entry, json{{"pppoe_state", state}, {"pppoe_session_id", pppoe.session_id}});
  // A PADO is an interim step and requests no write; a session's start and end do.
  if (state == "PADS" || state == "PADT") fdb_.mark_fdb_entry_mongo_write(entry->mac);

  // 7.
  rs::rewrite_downstream(f, kPppoePrefix, controller_id_, *frame->outer, *frame->umt, *frame->inner);

  // 8.
  stats_.increment_all_tx_stats(Protocol::PPPoE, who.olt, who.onu, who.cpe, who.service);
  return packet;
}

}  // namespace zendrik
