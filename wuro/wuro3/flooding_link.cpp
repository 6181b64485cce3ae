/*
 * Manages one flooding PON link of an OLT: its downstream SLA, its LLID or XGEM port id, and its
 * frame and octet counters. Building a link already searches the OLT for the traffic control with
 * the "Downstream SLA" policy and for that control's profile; later calls use these cached values
 * unless an update is forced. The OLT is held weakly, so methods lock it for each use and must
 * cope with its absence. Counter reads normally clear the OLT's own counts and add them to totals
 * kept here. The methods at the end give an SLA setter access to the link's control, profile and
 * caches, for the downstream direction only.
 */
#include "wuro/wuro3/flooding_link.h"

#include <fmt/format.h>

#include <cstdio>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Sent as the "leaf" of a target table entry, next to the link id as its "value", when the link is
// taken out of a traffic control.
constexpr std::uint32_t kFloodPonLinkObject = 0x0011;

// The part of initLinkCtrs() that getPktCounters() reads, totals and clears. The names must match
// that list exactly, since both are used on the same accumulator.
const std::vector<std::string>& flood_size_counters() {
  static const std::vector<std::string> v{"TX Frames 64",        "TX Frames 65-127",   "TX Frames 128-255",
                                          "TX Frames 256-511",   "TX Frames 512-1023", "TX Frames 1024-1518",
                                          "TX Frames 1519-Plus"};
  return v;
}

}  // namespace

// "TX Frames Green" must stay first: it is a computed sum, and getAllCounters() leaves it out of
// the request by skipping the first entry.
const std::vector<std::string>& initLinkCtrs() {
  static const std::vector<std::string> v{
      "TX Frames Green",   "TX Frames 64",         "TX Frames 65-127",          "TX Frames 128-255",
      "TX Frames 256-511", "TX Frames 512-1023",   "TX Frames 1024-1518",       "TX Frames 1519-Plus",
      "TX Unicast Octets", "TX Multi/Broadcast Octets", "TX Control Octets",    "TX Plain Octets",
      "TX Encrypted Octets", "TX Frames Unicast",  "TX Frames Multicast",       "TX Frames Broadcast"};
  return v;
}

// Such a link has no OLT: olt() gives null, so methods that need one take their failure path.
FloodingLink::FloodingLink() : ctrs_(initLinkCtrs()) {}

// The OLT must already be owned by a shared_ptr, otherwise weak_from_this() gives an empty
// reference. Construction sends requests, so it takes as long as the OLT needs to answer them.
FloodingLink::FloodingLink(std::uint32_t linkId, Olt& olt)
    : link_id_(linkId), olt_mac_(olt.address), olt_(olt.weak_from_this()),
      log_ctxt_(fmt::format("OLT {} Flooding Link {} ", olt.address, linkId)), ctrs_(initLinkCtrs()) {
  ds_sla_ctrl_id_ = find_ds_control();
  if (ds_sla_ctrl_id_) ds_sla_profile_ = read_ds_profile(ds_sla_ctrl_id_);
}

FloodingLink::~FloodingLink() = default;

std::shared_ptr<Olt> FloodingLink::olt() const { return olt_.lock(); }

// Also false when the OLT is gone, so such a link is treated like one in XGS-PON mode.
bool FloodingLink::is_epon() const {
  auto o = olt();
  return o && o->mode() == PonMode::EPON;
}

// False without an OLT, which makes a release-gated operation report "not supported" in that case.
bool FloodingLink::fw(const char* release) const {
  auto o = olt();
  return o && o->chkFwVersion(release);
}

// Reads the link's list of traffic controls, then the policy of each until one is "Downstream
// SLA". With controls 3 and 5, where 5 matches, that is three reads. Entries that are not unsigned
// numbers and controls whose policy cannot be read are passed over.
std::optional<std::uint32_t> FloodingLink::find_ds_control() {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return std::nullopt;
  const common::ReadResult refs = o->paxu().paxu_get("getDsSlaTrafficControlId", [&] {
    return m->get_attribute("PON Link", "Traffic Control Reference Table", "PON Link", link_id_);
  });
  if (refs.has_value() && refs.value().is_array()) {
    for (const auto& c : refs.value()) {
      if (!c.is_number_unsigned()) continue;
      const std::uint32_t id = c.get<std::uint32_t>();
      const common::ReadResult p = o->paxu().paxu_get("getDsSlaTrafficControlId", [&] {
        return m->get_attribute("Traffic Control", "Scheduling Policy", "Traffic Control", id, paxu::PaxuStore::ram,
                                &paxu::PaxuSchedulingPolicyEnum);
      });
      if (p.has_value() && p.value() == "Downstream SLA") return id;
    }
  }
  ERROR("{} No Traffic Control found for {} Policy", log_ctxt_, "Downstream SLA");
  return std::nullopt;
}

std::shared_ptr<TrafficProfile> FloodingLink::read_ds_profile(std::optional<std::uint32_t> control) {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m || !control) return nullptr;
  const common::ReadResult r = o->paxu().paxu_get("getDsSlaTrafficProfile", [&] {
    return m->get_attribute("Traffic Control", "Traffic Profile", "Traffic Control", *control);
  });
  if (!r.has_value()) return nullptr;
  json v = r.value();
  // The reference comes either as a bare number or as an object holding it under "value". An
  // object without that member becomes null and fails the number check below.
  if (v.is_object()) v = v.value("value", json());
  if (!v.is_number_unsigned()) return nullptr;
  return o->getTrafficProfile(v.get<std::uint32_t>());
}

// A forced call searches again and returns what it finds, but leaves the stored id alone.
std::optional<std::uint32_t> FloodingLink::getDsSlaTrafficControlId(bool forceUpdate) {
  if (ds_sla_ctrl_id_ && !forceUpdate) return ds_sla_ctrl_id_;
  return find_ds_control();
}

// Forcing applies to both steps: the control is searched for again and its profile reference is
// read again. The result is returned without being cached here.
std::shared_ptr<TrafficProfile> FloodingLink::getDsSlaTrafficProfile(bool forceUpdate) {
  if (ds_sla_profile_ && !forceUpdate) return ds_sla_profile_;
  return read_ds_profile(getDsSlaTrafficControlId(forceUpdate));
}

// True means the link may be dropped from the list: the OLT no longer has it, is gone, or was not
// to be touched.
bool FloodingLink::cleanup(bool update_olt) {
  auto o = olt();
  if (!o || o->getIsGone() || !update_olt) return true;
  auto m = o->getOamTransport();
  if (!m) {
    // The link is still on the OLT: it must stay listed.
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  const DeviceReply d = o->paxu().paxu_set_w_rc_list("cleanup", [&] { return m->delete_pon_link(link_id_, true); });
  if (!d.ok()) {
    ERROR("{} Failed to cleanup - {}", log_ctxt_, paxu_response_name(d.codes()));
    return false;
  }
  // Runs after the link is deleted, because the profile can go only once nothing uses it. The link
  // is gone by now, so the outcome here does not change the result.
  if (ds_sla_profile_) clearDsTrafficProfile();
  return true;
}

json FloodingLink::getInfo() {
  // Shows cached ids only and sends no request; an id not yet read appears as null.
  if (is_epon()) return json{{"Id", link_id_}, {"LLID", llid_ ? json(*llid_) : json()}};
  return json{{"Id", link_id_}, {"XGEM Port-ID", xgem_id_ ? json(*xgem_id_) : json()}};
}

std::string FloodingLink::dumpText() {
  std::string out = fmt::format("Flooding Link Id: 0x{:04X}\n", link_id_);
  const auto id = is_epon() ? llid_ : xgem_id_;
  out += fmt::format("  {}: {}\n", is_epon() ? "LLID" : "XGEM Port-ID",
                     id ? fmt::format("0x{:04X}", *id) : std::string("None"));
  return out;
}

void FloodingLink::dump() { std::fputs(dumpText().c_str(), stdout); }

// The OLT picks the LLID. The action's reply carries only a return code here, so the id is fetched
// with a forced read, and true means that it is also cached.
bool FloodingLink::allocateLlid() {
  if (!fw("R1.2.1")) {
    ERROR("{} Automatic LLID Assignment is not supported on this OLT version", log_ctxt_);
    return false;
  }
  if (!is_epon()) {
    ERROR("{} Unable to allocate MPCP LLID when running in XGS-PON mode", log_ctxt_);
    return false;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  const DeviceReply r = m->set_attribute("MPCP", "Action Auto Assign LLID", nullptr, "PON Link", link_id_);
  if (!r.ok()) {
    ERROR("{} Failed to allocate LLID - {}", log_ctxt_, paxu_response_name(r.codes()));
    return false;
  }
  return getLlid(true).has_value();
}

// The XGS-PON counterpart of allocateLlid(), with the same order of checks: release, mode, then
// transport.
bool FloodingLink::allocateXGemPortId() {
  if (!fw("R1.2.1")) {
    ERROR("{} Automatic XGEM Port-ID Assignment is not supported on this OLT version", log_ctxt_);
    return false;
  }
  if (is_epon()) {
    ERROR("{} Unable to allocate XGEM Port-ID when running in 10GEPON mode", log_ctxt_);
    return false;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  const DeviceReply r = m->set_attribute("PLOAM", "Action Auto Assign XGEM Port", nullptr, "PON Link", link_id_);
  if (!r.ok()) {
    ERROR("{} Failed to allocate XGEM Port-ID - {}", log_ctxt_, paxu_response_name(r.codes()));
    return false;
  }
  return getXGemPortId(true).has_value();
}

std::optional<std::uint32_t> FloodingLink::read_id(const char* branch, const char* leaf, const char* what) {
  // Cleared first, so that leaving early without a transport counts as unanswered. Afterwards it
  // separates silence from an answer without a usable id: a reply of 0 gives nullopt but leaves
  // this true.
  id_answered_ = false;
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return std::nullopt;
  }
  const common::ReadResult r =
      o->paxu().paxu_get(leaf, [&] { return m->get_attribute(branch, leaf, "PON Link", link_id_); });
  id_answered_ = r.has_value();
  if (r.has_value() && r.value().is_number_unsigned() && r.value().get<std::uint32_t>() != 0)
    return r.value().get<std::uint32_t>();
  ERROR("{} Unable to retrieve {}", log_ctxt_, what);
  return std::nullopt;
}

std::optional<std::uint32_t> FloodingLink::getLlid(bool forceUpdate) {
  // A refusal for the wrong mode, like a cached answer, returns before read_id() and so leaves
  // id_answered_ as the previous read set it.
  if (!is_epon()) {
    ERROR("{} Unable to retrieve MPCP LLID when running in XGS-PON mode", log_ctxt_);
    return std::nullopt;
  }
  if (llid_ && !forceUpdate) return llid_;
  auto v = read_id("MPCP", "LLID", "MPCP LLID");
  // Only a good value replaces the cache. After a failed forced read the caller gets nullopt,
  // while a later unforced call still returns the old LLID.
  if (v) llid_ = v;
  return v;
}

std::optional<std::uint32_t> FloodingLink::getXGemPortId(bool forceUpdate) {
  if (is_epon()) {
    ERROR("{} Unable to retrieve XGEM Port-ID when running in 10GEPON mode", log_ctxt_);
    return std::nullopt;
  }
  if (xgem_id_ && !forceUpdate) return xgem_id_;
  auto v = read_id("PLOAM", "XGEM Port ID", "XGEM Port-ID");
  if (v) xgem_id_ = v;
  return v;
}

std::optional<DownstreamSla> FloodingLink::getDownstreamSla(bool forceUpdate) {
  if (ds_sla_ && !forceUpdate) return ds_sla_;
  auto o = olt();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    // Without a transport even a forced call returns the cached SLA, which may be empty.
    return ds_sla_;
  }
  // Dropped before reading, so a failed read leaves no SLA cached instead of an outdated one.
  ds_sla_.reset();
  if (auto p = getDsSlaTrafficProfile(forceUpdate)) ds_sla_ = p->toDsSla();
  if (!ds_sla_) ERROR("{} Unable to retrieve DS SLA", log_ctxt_);
  return ds_sla_;
}

std::pair<bool, std::string> FloodingLink::setDownstreamSlaWErr(const DownstreamSla& dsSla) {
  auto o = olt();
  if (!o) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return {false, "Unable to acquire OLT OAM Transport"};
  }
  return SlaSetter(*o).setSlaWErr(*this, Sla(dsSla));
}

// Deletes the downstream profile from the OLT unless something else still uses it; then only the
// link's reference is dropped, which also counts as success. If deletion fails the reference
// stays, so the call can be repeated.
bool FloodingLink::clearDsTrafficProfile() {
  auto o = olt();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT Transport", log_ctxt_);
    return false;
  }
  auto p = getDsSlaTrafficProfile();
  if (!p) return false;
  if (o->isTrafficProfileInUse(p->id())) {
    ds_sla_profile_.reset();
    return true;
  }
  if (!o->deleteTrafficProfile(p)) return false;
  ds_sla_profile_.reset();
  return true;
}

bool FloodingLink::clearDsSlaTrafficControl() {
  const auto ctrl = getDsSlaTrafficControlId();
  // Having no downstream control means there is nothing to clear, which is success.
  if (!ctrl) return true;
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  // Takes the link out of the control's targets before deleting the control. For link 5 the entry
  // is {"leaf": 17, "value": 5}. If either step fails, the cached id is kept.
  const DeviceReply r = m->set_attribute("Traffic Control", "Action Remove Target Table Entry",
                                         json{{"leaf", kFloodPonLinkObject}, {"value", link_id_}}, "Traffic Control",
                                         *ctrl);
  if (!r.ok()) {
    ERROR("{} Failed to clear target from Traffic Control: {}  - {}", log_ctxt_, *ctrl, paxu_response_name(r.codes()));
    return false;
  }
  const DeviceReply d = m->delete_traffic_control(*ctrl, true);
  if (!d.ok()) {
    ERROR("{} Failed to delete Traffic Control: {} from OLT - {}", log_ctxt_, *ctrl, paxu_response_name(d.codes()));
    return false;
  }
  INFO("{} Deleted Traffic Control: {} from OLT", log_ctxt_, *ctrl);
  ds_sla_ctrl_id_.reset();
  return true;
}

// Gives null without a transport, so callers check for an object before using the result.
json FloodingLink::read_stats(const std::vector<std::string>& names, bool clear) {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return json();
  return m->get_pon_link_stats(link_id_, names, clear, is_epon() ? "EPON" : "GPON");
}

json FloodingLink::getPktCounters(bool clear_on_read, bool passthru) {
  if (!olt() || !olt()->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return json::object();
  }
  // Only a passthru read without clearing, on R2.3.0 or later, leaves the OLT's counts standing.
  // Other reads must clear them because the accumulator adds: counts of 100 and then 130 without a
  // clear would total 230, not 130.
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  json read = read_stats(flood_size_counters(), !keep);
  if (!read.is_object()) read = json::object();
  json out;
  if (passthru) {
    out = std::move(read);
  } else {
    ctrs_.add(read);
    out = ctrs_.values_of(flood_size_counters());
  }
  CounterAccumulator::add_green_sums(out);
  // Comes after the totals were copied to the result, so the caller still sees them. Octet and
  // cast counters are not touched.
  if (clear_on_read) ctrs_.clear(flood_size_counters());
  return out;
}

json FloodingLink::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  if (!olt() || !olt()->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return json::object();
  }
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  std::vector<std::string> names(initLinkCtrs().begin() + 1, initLinkCtrs().end());
  json read = json::object();
  // Asks for at most eight counters at a time: the 15 names go out as 8 and then 7. A batch that
  // gives no object is left out, and the other still counts.
  for (std::size_t at = 0; at < names.size(); at += 8) {
    const std::vector<std::string> batch(names.begin() + at, names.begin() + std::min(names.size(), at + 8));
    const json part = read_stats(batch, !keep);
    if (part.is_object())
      for (const auto& [k, v] : part.items()) read[k] = v;
  }
  json input = read;
  if (passthru) {
    input = json::object();
    // Starts every counter at 0 in display order, so one that was not answered still has its
    // place; the ordered object keeps that order when values are filled in.
    for (const auto& n : initLinkCtrs()) input[n] = 0;
    for (const auto& [k, v] : read.items()) input[k] = v;
  }
  CounterAccumulator::ReadOptions ro;
  ro.passthru = passthru;
  ro.suppress_zeroes = suppress_zeroes;
  ro.clear_on_read = clear_on_read;
  json out = ctrs_.collect(std::move(input), ro, [](json& set) { CounterAccumulator::add_green_sums(set); });
  // Added after collect() because this total is not one of the accumulator's own names; it is
  // computed from the two octet counters in the finished result.
  CounterAccumulator::add_total(out, "TX Total Octets", {"TX Unicast Octets", "TX Multi/Broadcast Octets"},
                                suppress_zeroes);
  return out;
}

bool FloodingLink::clearCounters() {
  // Not passthru: the OLT must clear what it has counted so far.
  getAllCounters(true, false, false);
  // Must follow the read, which adds the OLT's last counts to the totals. In the opposite order
  // those counts would remain after the clear.
  ctrs_.clear();
  return true;
}

// A flooding link has no upstream side, so upstream requests get an empty answer here and in the
// methods below.
std::shared_ptr<TrafficProfile> FloodingLink::currentProfile(bool upstream) {
  if (upstream) return nullptr;
  return getDsSlaTrafficProfile();
}

std::optional<std::uint32_t> FloodingLink::controlId(bool upstream) {
  if (upstream) return std::nullopt;
  return getDsSlaTrafficControlId();
}

DeviceReply FloodingLink::writeControl(std::uint32_t control_id, std::uint32_t profile_id) {
  auto o = olt();
  // Reported as a missing reply, so the caller handles a vanished OLT like one that did not
  // respond.
  if (!o) return DeviceReply::no_answer();
  return writeTrafficControlProfile(*o, control_id, profile_id);
}

// Gives the cache only and never asks the OLT; empty means not known yet, not that the OLT has no
// SLA.
std::optional<Sla> FloodingLink::cachedSla(bool upstream) const {
  if (upstream || !ds_sla_) return std::nullopt;
  return Sla(*ds_sla_);
}

// Any other kind of SLA is ignored and leaves the cached downstream one in place.
void FloodingLink::cacheSla(const Sla& sla) {
  if (const auto* ds = std::get_if<DownstreamSla>(&sla)) ds_sla_ = *ds;
}

void FloodingLink::cacheProfile(bool upstream, std::shared_ptr<TrafficProfile> profile) {
  if (!upstream) ds_sla_profile_ = std::move(profile);
}

}  // namespace wuro
