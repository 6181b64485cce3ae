/*
 * Models one PON link of an OLT: it reads and writes the link's settings over the OLT's OAM
 * transport and remembers the last known values. The OLT is held weakly and locked per call, so a
 * call made after it has gone fails or falls back on what is cached. SLAs hang on a chain: the
 * link's reference table leads to a traffic control, the control to a traffic profile, and the
 * profile yields the SLA. Setting writers touch their cache only after the device accepted the
 * write. Counter reads usually clear the device, so linkCtrs carries the running values between
 * them.
 */
#include "wuro/wuro3/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/protocol_filter.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// One table feeds both lookup directions below, code to name and name to code, so a new type needs
// a single entry here.
constexpr CodeName kLinkTypeEntries[] = {
    {link_type::Unknown, "Unknown"}, {link_type::Mgmt, "Mgmt"}, {link_type::Data, "Data"},
    {link_type::Both, "Both"},       {link_type::Xgem, "Xgem"},
};

// The learning-limit range of a network.
constexpr int kMinLearningLimit = 0, kMaxLearningLimit = 2046;
// Three attempts with a gap before the second and third, so findSlaControls sleeps at most twice,
// 2 ms in all.
constexpr int kSlaAttempts = 3;
constexpr auto kSlaRetryGap = std::chrono::milliseconds(1);

// Shared by the learning and enable/disable attributes, so their reads and writes name the same
// branch.
const char* const kL2 = "L2 Switching Domain";

// A name missing from the enum table gives 0 rather than an error, so a misspelt type shows up
// only in what the device makes of the reference.
std::uint32_t object_type(const char* name) { return paxu::paxu_object_types_enum_key_to_val.find(name).value_or(0); }

// Builds the form in which one object points at another: the type code under "leaf", the id under
// "value". ref_id takes the same "value" back out.
json object_ref(const char* type, std::uint32_t id) { return json{{"leaf", object_type(type)}, {"value", id}}; }

// A reference or a bare id as the OLT gives it.
std::optional<std::uint32_t> ref_id(const json& v) {
  // Both {"value": 7} and a bare 7 lead to 7. An object without "value" becomes a null json, which
  // fails both number tests. The conditional yields a temporary, and binding it to a const
  // reference keeps it alive to the end of the function.
  const json& x = v.is_object() ? v.value("value", json()) : v;
  if (x.is_number_unsigned()) return x.get<std::uint32_t>();
  // Signed numbers are taken when not negative, so 5 passes and -1 falls through to nullopt
  // instead of wrapping to a huge id.
  if (x.is_number_integer() && x.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(x.get<std::int64_t>());
  return std::nullopt;
}

// These names must also be in linkCounterNames(), because getPktCounters stores and fetches them
// through linkCtrs, which is built from that list.
const std::vector<std::string>& pkt_counter_names() {
  static const std::vector<std::string> v{
      "TX Frames 64",        "TX Frames 65-127",    "TX Frames 128-255", "TX Frames 256-511",  "TX Frames 512-1023",
      "TX Frames 1024-1518", "TX Frames 1519-Plus", "RX Frames 64",      "RX Frames 65-127",   "RX Frames 128-255",
      "RX Frames 256-511",   "RX Frames 512-1023",  "RX Frames 1024-1518", "RX Frames 1519-Plus"};
  return v;
}

// Each total is derived from its unicast and multi/broadcast parts, not read from the device, so
// it has to run on a finished counter set.
void add_totals(json& out, bool suppress_zeroes) {
  CounterAccumulator::add_total(out, "RX Total Octets", {"RX Unicast Octets", "RX Multi/Broadcast Octets"},
                                suppress_zeroes);
  CounterAccumulator::add_total(out, "TX Total Octets", {"TX Unicast Octets", "TX Multi/Broadcast Octets"},
                                suppress_zeroes);
}

}  // namespace

// constinit forces initialisation at compile time, so both tables are ready before any dynamic
// initialiser in another translation unit could use them.
constinit const CodeToName LinkTypeEnum{kLinkTypeEntries};
constinit const NameToCode LinkTypes{kLinkTypeEntries};

// The order matters twice: getAllCounters cuts the list in two by position, and in passthru mode
// it lays out its input in this order. Names containing "OMCI" are left out of requests to older
// firmware, so that substring must stay in the names it applies to.
const std::vector<std::string>& linkCounterNames() {
  static const std::vector<std::string> v{
      "TX Frames Green", "RX Frames Green", "TX Frames 64", "RX Frames 64", "TX Frames 65-127", "RX Frames 65-127",
      "TX Frames 128-255", "RX Frames 128-255", "TX Frames 256-511", "RX Frames 256-511", "TX Frames 512-1023",
      "RX Frames 512-1023", "TX Frames 1024-1518", "RX Frames 1024-1518", "RX Frames 1519-Plus",
      "TX Frames 1519-Plus", "TX Unicast Octets", "TX Multi/Broadcast Octets", "TX Control Octets",
      "TX Plain Octets", "TX Encrypted Octets", "TX MPCP Octets", "TX Frames Unicast", "TX Frames Multicast",
      "TX Frames Broadcast", "TX MPCP/PLOAM", "TX OAM", "TX Grant UPS Tq", "TX Bandwidth Reqs",
      "TX Upstream Slots", "TX Plain Frames", "TX Encrypted Frames", "TX PLOAM DS Ranging Time",
      "RX Control Octets", "RX Security Drop Octets", "RX Unicast Octets", "RX Multi/Broadcast Octets",
      "RX Plain Octets", "RX Encrypted Octets", "RX Overflow Octets", "RX Idle Octets", "RX Key Mismatch Octets",
      "RX MPCP Octets", "RX Overflow Drops", "RX Too Short Drops", "RX Too Long Drops", "RX Bad ICV Drops",
      "RX CRC8 Errors", "RX CRC32 Drops", "RX HEC Errors", "RX Errored BIP Bits", "RX PLOAM MIC Errors",
      "RX MPCP/PLOAM", "RX OAM", "RX OMCI", "RX Empty Slots", "RX All Bandwidth Reqs", "RX Bandwidth Reqs",
      "RX Good BIP Blocks", "RX Errored BIP Blocks", "RX FEC Good Blocks", "RX FEC Corrected Blocks",
      "RX FEC Uncorrectable Blocks", "RX FEC Corrections", "RX Plain Frames", "RX Encrypted Frames",
      "RX Filtered Frames", "Good Key Exchanges", "Bad Key Exchanges", "OMCI/OAM Requests", "OMCI/OAM Responses",
      "OMCI/OAM Resp Time Avg", "OMCI/OAM Resp Time Max", "OMCI/OAM Resp Time Min", "OMCI/OAM Time to Send Avg",
      "OMCI/OAM Time to Send Max", "OMCI/OAM Time to Send Min", "OMCI/OAM Timeouts", "PLOAM Timeouts"};
  return v;
}

// A subset of linkCounterNames(), FEC block counts included. A name added here must be in the full
// list too, since the values pass through linkCtrs.
const std::vector<std::string>& linkOctetCounterNames() {
  static const std::vector<std::string> v{
      "TX Multi/Broadcast Octets", "TX Plain Octets",         "TX Encrypted Octets",
      "TX Unicast Octets",         "RX Unicast Octets",       "RX Multi/Broadcast Octets",
      "RX Plain Octets",           "RX Encrypted Octets",     "RX FEC Good Blocks",
      "RX FEC Corrected Blocks",   "RX FEC Uncorrectable Blocks", "RX FEC Corrections"};
  return v;
}

// Fills the caches straight away by calling the getters, so construction talks to the device. A
// link made without an OLT stops early with empty lists and unset caches.
Link::Link(std::uint32_t id, std::shared_ptr<Olt> o, std::shared_ptr<Onu> u, std::shared_ptr<const Options> opts,
           std::optional<int> type)
    : linkId(id), onu(u), olt(o), linkCtrs(linkCounterNames()) {
  // Explicit options win, then those of the OLT. The default object on the next line means options
  // is never null afterwards.
  options = opts ? std::move(opts) : (o ? o->getOptions() : nullptr);
  if (!options) options = std::make_shared<const Options>();
  // A missing or Unknown type is logged but does not stop construction; the link then carries
  // link_type::Unknown.
  if (!type || *type == link_type::Unknown)
    ERROR("Invalid Link Type: {}", type ? std::string(LinkTypeEnum.find(*type).value_or("Unknown")) : "None");
  linkType = type.value_or(link_type::Unknown);
  if (u) log_ctxt = u->log_ctxt;
  if (!o) return;
  // Set before the getters below run, because their error messages start with it.
  full_log_ctxt = fmt::format("{}Link {:#x}", u ? u->full_log_ctxt : fmt::format("OLT {} ", o->address), linkId);
  networkList = o->findNetworks(linkId);
  xConnectList = o->findCrossConnects(linkId);
  getUpstreamProtocolFilter();
  getDropUnknownSourceMac();
  getRetainOuterCos();
  getLearningLimit();
  getPriorityMap();
  if (o->getOamTransport()) findSlaControls();
}

Link::~Link() = default;

// Compares against the OLT's firmware. With the OLT gone the answer is false, so features gated on
// a release count as unsupported.
bool Link::fw(const char* release) const {
  auto o = olt.lock();
  return o && o->chkFwVersion(release);
}

bool Link::isEpon() const {
  auto o = olt.lock();
  return o && o->mode() == PonMode::EPON;
}

// Each control of the link's reference table names its policy and its
// profile; an empty table right after the link was made may still fill.
void Link::findSlaControls() {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return;
  // Only an empty, malformed or refused table leads to another attempt. The first table with
  // entries is worked through once and ends the method, even if some of its controls were skipped.
  for (int attempt = 0; attempt < kSlaAttempts; ++attempt) {
    // Sleeps on the OLT's clock rather than the system's, and not before the first attempt.
    if (attempt > 0) o->clock().sleep_for(kSlaRetryGap);
    const common::ReadResult refs = o->paxu().paxu_get("findSlaControls", [&] {
      return m->get_attribute("PON Link", "Traffic Control Reference Table", "PON Link", linkId);
    });
    // No answer at all ends the search at once; retries are meant for a device that replies but
    // has nothing to list yet.
    if (refs.is_no_answer()) {
      ERROR("{} Failed to get Traffic Control Reference Table", full_log_ctxt);
      return;
    }
    if (!refs.has_value() || !refs.value().is_array() || refs.value().empty()) continue;
    for (const auto& c : refs.value()) {
      const auto ctrl = ref_id(c);
      if (!ctrl) continue;
      // Policy and profile are fetched in one request. The results are read by position, so got[0]
      // is the policy and got[1] the profile.
      const auto got = m->get_attributes({{"Traffic Control", "Scheduling Policy", &paxu::PaxuSchedulingPolicyEnum, {}},
                                          {"Traffic Control", "Traffic Profile", nullptr, {}}},
                                         "Traffic Control", *ctrl);
      if (got.size() < 2) {
        ERROR("{} Failed to get Traffic Control attributes", full_log_ctxt);
        continue;
      }
      // Reports the single return code if the item has one, otherwise the codes held in its read
      // result.
      const auto missing = [&](const paxu::PaxuGetItemResult& r, const char* leaf) {
        ERROR("{} Failed to get {} - {}", full_log_ctxt, leaf,
              r.rc ? paxu_response_name({*r.rc}) : paxu_response_name(r.value.codes()));
      };
      if (!got[0].value.has_value()) {
        missing(got[0], "Scheduling Policy");
        continue;
      }
      // The enum passed with the request makes the policy readable as text here. Controls with a
      // policy other than the two SLA ones are passed over.
      const json& policy = got[0].value.value();
      const bool us = policy == "Upstream SLA", ds = policy == "Downstream SLA";
      if (!us && !ds) continue;
      (us ? usSlaCtrlId : dsSlaCtrlId) = *ctrl;
      // The control id is already stored at this point, so a control without a readable profile
      // can still be given one later through setSlaProfile.
      if (!got[1].value.has_value()) {
        missing(got[1], "Traffic Profile");
        continue;
      }
      const auto prof_id = ref_id(got[1].value.value());
      auto prof = prof_id ? o->getTrafficProfile(*prof_id) : nullptr;
      if (!prof) continue;
      // The SLA is derived before the move, since prof is null afterwards. If two controls share a
      // policy, the later one with a usable profile replaces the earlier.
      if (us) {
        usSla = prof->toUsSla();
        usSlaProfile = std::move(prof);
      } else {
        dsSla = prof->toDsSla();
        dsSlaProfile = std::move(prof);
      }
    }
    return;
  }
}

// Gives an empty object both when there is no transport and when the reply is not an object, so
// callers can iterate over the result without checking. The clear flag asks the device to reset
// what it reports.
json Link::readStats(const std::vector<std::string>& names, bool clear) {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return json::object();
  json r = m->get_pon_link_stats(linkId, names, clear, isEpon() ? "EPON" : "GPON");
  return r.is_object() ? r : json::object();
}

// Codes without a name in the table come out as "Unknown", the same text as link_type::Unknown.
std::string Link::getLinkType() const { return std::string(LinkTypeEnum.find(linkType).value_or("Unknown")); }

json Link::getInfo() { return json{{"Id", linkId}, {"Type", getLinkType()}}; }

void Link::dump() {
  std::fputs(fmt::format("Id:   0x{:08x}\nType: {} ({})\n", linkId, getLinkType(), linkType).c_str(), stdout);
}

// ---- SLAs ----

std::optional<UpstreamSla> Link::getUpstreamSla(bool forceUpdate) {
  // A stored SLA is returned without touching the OLT, so this works even after the OLT has gone.
  if (usSla && !forceUpdate) return usSla;
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return usSla;
  }
  // Dropped only after the transport check, so an unreachable OLT leaves the old value in place.
  // From here on a failed lookup means no SLA rather than a stale one.
  usSla.reset();
  if (auto p = getUsSlaTrafficProfile()) usSla = p->toUsSla();
  if (!usSla) ERROR("{} Unable to retrieve US SLA", full_log_ctxt);
  return usSla;
}

// The downstream twin of getUpstreamSla, with the same order: cache, transport check, reset, then
// the SLA derived from the profile.
std::optional<DownstreamSla> Link::getDownstreamSla(bool forceUpdate) {
  if (dsSla && !forceUpdate) return dsSla;
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return dsSla;
  }
  dsSla.reset();
  if (auto p = getDsSlaTrafficProfile()) dsSla = p->toDsSla();
  if (!dsSla) ERROR("{} Unable to retrieve DS SLA", full_log_ctxt);
  return dsSla;
}

std::pair<bool, std::string> Link::setUpstreamSlaWErr(const Sla& sla) {
  // The variant must hold the matching direction. A wrong one is refused with an empty message and
  // without a log entry, before the OLT is involved.
  if (!std::holds_alternative<UpstreamSla>(sla)) return {false, ""};
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return {false, "Unable to acquire OLT OAM Transport"};
  }
  // SlaSetter does the actual change and gets this link to work on; the checks above only make
  // sure that it has a reachable OLT.
  return SlaSetter(*o).setSlaWErr(*this, sla);
}

std::pair<bool, std::string> Link::setDownstreamSlaWErr(const Sla& sla) {
  // A DownstreamSla is required here; an UpstreamSla gives false with an empty message.
  if (!std::holds_alternative<DownstreamSla>(sla)) return {false, ""};
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return {false, "Unable to acquire OLT OAM Transport"};
  }
  return SlaSetter(*o).setSlaWErr(*this, sla);
}

// Walks the link's reference table and reads the policy of each control until one matches. That
// costs one read for the table plus one per control tried, so a match in third place takes four
// reads.
std::optional<std::uint32_t> Link::findControl(const char* policy) {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return std::nullopt;
  }
  const common::ReadResult refs = o->paxu().paxu_get("findControl", [&] {
    return m->get_attribute("PON Link", "Traffic Control Reference Table", "PON Link", linkId);
  });
  if (refs.has_value() && refs.value().is_array()) {
    for (const auto& c : refs.value()) {
      const auto id = ref_id(c);
      // Entries that carry no usable id are skipped, not treated as a failure of the whole search.
      if (!id) continue;
      const common::ReadResult p = o->paxu().paxu_get("findControl", [&] {
        return m->get_attribute("Traffic Control", "Scheduling Policy", "Traffic Control", *id, paxu::PaxuStore::ram,
                                &paxu::PaxuSchedulingPolicyEnum);
      });
      // A failed policy read just moves on to the next control. The first match wins.
      if (p.has_value() && p.value() == policy) return id;
    }
  }
  return std::nullopt;
}

// Prefers the id stored by findSlaControls. An id found by the search is returned but not stored,
// so without a stored one each call searches again.
std::optional<std::uint32_t> Link::getUsSlaTrafficControlId(bool forceUpdate) {
  if (usSlaCtrlId && !forceUpdate) return usSlaCtrlId;
  return findControl("Upstream SLA");
}

std::optional<std::uint32_t> Link::getDsSlaTrafficControlId(bool forceUpdate) {
  if (dsSlaCtrlId && !forceUpdate) return dsSlaCtrlId;
  return findControl("Downstream SLA");
}

// Last step from control to profile: reads the reference and lets the OLT turn the id into a
// profile object. No transport, a failed read and a value that is no id all give null.
std::shared_ptr<TrafficProfile> Link::readControlProfile(std::uint32_t control) {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return nullptr;
  const common::ReadResult r = o->paxu().paxu_get("readControlProfile", [&] {
    return m->get_attribute("Traffic Control", "Traffic Profile", "Traffic Control", control);
  });
  if (!r.has_value()) return nullptr;
  const auto id = ref_id(r.value());
  return id ? o->getTrafficProfile(*id) : nullptr;
}

// A profile read here is handed back without being cached; cacheProfile and findSlaControls do the
// caching. With forceUpdate the control is searched for again as well.
std::shared_ptr<TrafficProfile> Link::getUsSlaTrafficProfile(bool forceUpdate) {
  if (usSlaProfile && !forceUpdate) return usSlaProfile;
  const auto ctrl = getUsSlaTrafficControlId(forceUpdate);
  if (!ctrl) {
    ERROR("{} No Traffic Control found for {} Policy", full_log_ctxt, "Upstream SLA");
    return nullptr;
  }
  return readControlProfile(*ctrl);
}

std::shared_ptr<TrafficProfile> Link::getDsSlaTrafficProfile(bool forceUpdate) {
  if (dsSlaProfile && !forceUpdate) return dsSlaProfile;
  const auto ctrl = getDsSlaTrafficControlId(forceUpdate);
  if (!ctrl) {
    ERROR("{} No Traffic Control found for {} Policy", full_log_ctxt, "Downstream SLA");
    return nullptr;
  }
  return readControlProfile(*ctrl);
}

// Points an existing traffic control at another profile. It does not create a control, so a link
// without one for that direction gets false.
bool Link::setSlaProfile(bool upstream, const std::shared_ptr<TrafficProfile>& profile) {
  if (!profile) return false;
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  const auto ctrl = upstream ? getUsSlaTrafficControlId() : getDsSlaTrafficControlId();
  if (!ctrl) {
    ERROR("{} Unable to find {} SLA Traffic Control", full_log_ctxt, upstream ? "US" : "DS");
    return false;
  }
  const DeviceReply r = writeControl(*ctrl, profile->id());
  if (!r.ok()) {
    ERROR("{} Failed to set {} SLA Traffic Profile: {} - {}", full_log_ctxt, upstream ? "US" : "DS", profile->id(),
          paxu_response_name(r.codes()));
    return false;
  }
  // Reached only after the device took the write, so after a failure the cache still names the
  // previous profile.
  cacheProfile(upstream, profile);
  return true;
}

bool Link::setUsSlaTrafficProfile(const std::shared_ptr<TrafficProfile>& p) { return setSlaProfile(true, p); }
bool Link::setDsSlaTrafficProfile(const std::shared_ptr<TrafficProfile>& p) { return setSlaProfile(false, p); }

// Forgets the profile of one direction and deletes it from the OLT if nothing uses it any more.
// False means that no profile was found or that it could not be deleted.
bool Link::clearTrafficProfile(bool upstream) {
  // A reference to the member, so the reset at the end clears the chosen direction and not a local
  // copy.
  auto& cached = upstream ? usSlaProfile : dsSlaProfile;
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // p is a pointer of its own and keeps the profile alive through the deletion and the reset
  // below.
  auto p = cached ? cached : (upstream ? getUsSlaTrafficProfile() : getDsSlaTrafficProfile());
  if (!p) return false;
  // A profile still in use stays on the OLT. The link then merely drops its cached pointer, and
  // the call still succeeds.
  if (!o->isTrafficProfileInUse(p->id())) {
    if (!o->deleteTrafficProfile(p)) {
      ERROR("{} Unable to delete Traffic Profile: {}", full_log_ctxt, p->id());
      return false;
    }
    INFO("{} Delete unused Traffic Profile: {}", full_log_ctxt, p->id());
  }
  cached.reset();
  return true;
}

bool Link::clearUsTrafficProfile() { return clearTrafficProfile(true); }
bool Link::clearDsTrafficProfile() { return clearTrafficProfile(false); }

bool Link::clearSlaTrafficControl(bool upstream) {
  const auto ctrl = upstream ? getUsSlaTrafficControlId() : getDsSlaTrafficControlId();
  // No control means there is nothing to remove, which counts as success. This comes before the
  // transport check.
  if (!ctrl) return true;
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // The link is taken out of the control's target table first. If that fails the control is left
  // alone and its stored id is kept, so the call can be repeated.
  const DeviceReply r = m->set_attribute("Traffic Control", "Action Remove Target Table Entry",
                                         object_ref("PON Link", linkId), "Traffic Control", *ctrl);
  if (!r.ok()) {
    ERROR("{} Failed to clear target from Traffic Control: {} - {}", full_log_ctxt, *ctrl,
          paxu_response_name(r.codes()));
    return false;
  }
  // The stored id is reset only after this succeeds; until then it still names a control that
  // exists on the OLT.
  const DeviceReply d = m->delete_traffic_control(*ctrl, true);
  if (!d.ok()) {
    ERROR("{} Failed to delete Traffic Control: {} - {}", full_log_ctxt, *ctrl, paxu_response_name(d.codes()));
    return false;
  }
  INFO("{} Deleted Traffic Control: {}", full_log_ctxt, *ctrl);
  (upstream ? usSlaCtrlId : dsSlaCtrlId).reset();
  return true;
}

bool Link::clearUsSlaTrafficControl() { return clearSlaTrafficControl(true); }
bool Link::clearDsSlaTrafficControl() { return clearSlaTrafficControl(false); }

std::shared_ptr<TrafficProfile> Link::currentProfile(bool upstream) {
  return upstream ? getUsSlaTrafficProfile() : getDsSlaTrafficProfile();
}

std::optional<std::uint32_t> Link::controlId(bool upstream) {
  return upstream ? getUsSlaTrafficControlId() : getDsSlaTrafficControlId();
}

// A vanished OLT is reported as a reply without an answer, so callers handle it through the same
// ok() test as a device failure.
DeviceReply Link::writeControl(std::uint32_t control_id, std::uint32_t profile_id) {
  auto o = olt.lock();
  if (!o) return DeviceReply::no_answer();
  return writeTrafficControlProfile(*o, control_id, profile_id);
}

// Looks only at the stored value and never reads the device, unlike getUpstreamSla and
// getDownstreamSla.
std::optional<Sla> Link::cachedSla(bool upstream) const {
  if (upstream) return usSla ? std::optional<Sla>(Sla(*usSla)) : std::nullopt;
  return dsSla ? std::optional<Sla>(Sla(*dsSla)) : std::nullopt;
}

// The variant holds one direction at a time, so at most one of the two assignments runs and the
// other direction is untouched.
void Link::cacheSla(const Sla& sla) {
  if (const auto* us = std::get_if<UpstreamSla>(&sla)) usSla = *us;
  if (const auto* ds = std::get_if<DownstreamSla>(&sla)) dsSla = *ds;
}

void Link::cacheProfile(bool upstream, std::shared_ptr<TrafficProfile> profile) {
  (upstream ? usSlaProfile : dsSlaProfile) = std::move(profile);
}

// ---- counters ----

bool Link::clearCounters() {
  // With passthru off, keep is false in getAllCounters, so this read makes the device clear its
  // counters. The result is dropped, and clearing linkCtrs next removes what the read has just
  // added.
  getAllCounters(true, false, false);
  linkCtrs.clear();
  return true;
}

json Link::getPktCounters(bool clear_on_read, bool passthru) {
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return json::object();
  }
  // The device counters are left running only for a passthru read without clear on firmware from
  // R2.3.0. For example passthru=true and clear_on_read=false on an older release gives
  // keep=false, and the device is cleared anyway.
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  json read = readStats(pkt_counter_names(), !keep);
  json out;
  if (passthru) {
    out = std::move(read);
  } else {
    // The read has cleared the device, so its values must go into linkCtrs or they would be lost.
    // The reply is then taken from there and not from the raw read.
    linkCtrs.add(read);
    out = linkCtrs.values_of(pkt_counter_names());
  }
  CounterAccumulator::add_green_sums(out);
  // Comes after the values were copied to out, and restarts only the packet counters, leaving the
  // rest of linkCtrs as it was.
  if (clear_on_read) linkCtrs.clear(pkt_counter_names());
  return out;
}

// Reads the full list in two requests, merges the replies and lets linkCtrs.collect form the
// result.
json Link::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return json::object();
  }
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  const bool omci = fw("R3.1.0");
  // The list has 79 names, so the first request carries 39 and the second the other 40. Without
  // the 10 OMCI names the second carries 30.
  const std::size_t split = linkCounterNames().size() / 2;
  json read = json::object();
  std::vector<std::string> batch;
  // Works on batch and read by reference: it sends the names gathered so far, merges the reply and
  // empties batch for the next round.
  const auto send = [&] {
    const json part = readStats(batch, !keep);
    for (const auto& [k, v] : part.items()) read[k] = v;
    batch.clear();
  };
  bool first_sent = false;
  for (const auto& n : linkCounterNames()) {
    if (!omci && n.find("OMCI") != std::string::npos) continue;
    batch.push_back(n);
    // first_sent makes this cut happen once; without it, a second batch reaching 39 names would be
    // sent early and leave a third request.
    if (!first_sent && batch.size() == split) {
      send();
      first_sent = true;
    }
  }
  // Sends whatever followed the cut. The check avoids a request with no names.
  if (!batch.empty()) send();
  json input = read;
  // In passthru mode each listed name starts at 0 and is overwritten by what was read, so counters
  // the device did not report, such as OMCI ones on older firmware, still appear.
  if (passthru) {
    input = json::object();
    for (const auto& n : linkCounterNames()) input[n] = 0;
    for (const auto& [k, v] : read.items()) input[k] = v;
  }
  CounterAccumulator::ReadOptions ro;
  ro.passthru = passthru;
  ro.suppress_zeroes = suppress_zeroes;
  json out = linkCtrs.collect(std::move(input), ro, [](json& set) { CounterAccumulator::add_green_sums(set); });
  // Added last, because the totals are sums over counters that collect has already put into out.
  add_totals(out, suppress_zeroes);
  return out;
}

json Link::getOctetCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  auto o = olt.lock();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return json::object();
  }
  // The same rule as in the other counter reads: only a passthru read without clear on new enough
  // firmware leaves the device running.
  const bool keep = passthru && !clear_on_read && fw("R2.3.0");
  const auto& names = linkOctetCounterNames();
  json read = readStats(names, !keep);
  json out;
  if (passthru) {
    out = json::object();
    // Unlike getAllCounters, names the device did not report are left out here instead of being
    // shown as 0.
    for (const auto& n : names)
      if (read.contains(n)) out[n] = read[n];
  } else {
    linkCtrs.add(read);
    out = linkCtrs.values_of(names);
  }
  if (suppress_zeroes) CounterAccumulator::drop_zeroes(out);
  add_totals(out, suppress_zeroes);
  // Only what this read reported restarts: the other counters are still
  // owed to the next full read.
  if (clear_on_read) linkCtrs.clear(names);
  return out;
}

// ---- filter, learning, L2 settings ----

bool Link::setUpstreamProtocolFilter(const std::shared_ptr<ProtocolFilter>& f) {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // A filter is checked before anything is sent: it needs a direction, and that direction must be
  // "upstream". A null filter takes the other path and clears the setting.
  if (f) {
    const auto dir = f->getDirection();
    if (!dir) {
      ERROR("{} Filter's direction must be set before assigning to a Link", full_log_ctxt);
      return false;
    }
    if (*dir != "upstream") {
      ERROR("{} Only upstream Protocol Filters can be assigned to a Link", full_log_ctxt);
      return false;
    }
    const auto id = f->getId().value_or(0);
    // On failure the method returns before usProtocolFilter is changed, so the cache goes on
    // naming the filter last accepted.
    const DeviceReply r = o->paxu().paxu_set_w_rc_list("setUpstreamProtocolFilter", [&] {
      return m->set_attribute("Control Frame Redirect", "Filter", object_ref("Protocol Filter", id), "PON Link",
                              linkId);
    });
    if (!r.ok()) {
      ERROR("{} Failed to set US Protocol Filter: {} - {}", full_log_ctxt, id, paxu_response_name(r.codes()));
      return false;
    }
    usProtocolFilter = f;
    return true;
  }
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("setUpstreamProtocolFilter", [&] {
    return m->set_attribute("Control Frame Redirect", "Filter", nullptr, "PON Link", linkId);
  });
  if (!r.ok()) {
    ERROR("{} Failed to clear the US Protocol Filter - {}", full_log_ctxt, paxu_response_name(r.codes()));
    return false;
  }
  INFO("{} Cleared US Protocol Filter", full_log_ctxt);
  // Stores a null pointer inside a filled optional, which means the link is known to have no
  // filter. An empty optional would mean not read yet and make the next getter call ask the
  // device.
  usProtocolFilter = std::shared_ptr<ProtocolFilter>();
  return true;
}

std::shared_ptr<ProtocolFilter> Link::getUpstreamProtocolFilter(bool forceUpdate) {
  // Tests whether the optional is filled, not whether the pointer is set, so a known absence of a
  // filter is answered from the cache too.
  if (usProtocolFilter && !forceUpdate) return *usProtocolFilter;
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return nullptr;
  }
  const common::ReadResult r = o->paxu().paxu_get("getUpstreamProtocolFilter", [&] {
    return m->get_attribute("Control Frame Redirect", "Filter", "PON Link", linkId);
  });
  // Without an answer nothing has been learned, so the cache stays as it was. Other failures and
  // values that are no id are recorded below as no filter.
  if (r.is_no_answer()) return nullptr;
  const auto id = r.has_value() ? ref_id(r.value()) : std::nullopt;
  usProtocolFilter = id ? o->getProtocolFilter(*id) : nullptr;
  return *usProtocolFilter;
}

std::optional<int> Link::getLearningLimit(bool forceUpdate) {
  if (learningLimit && !forceUpdate) return learningLimit;
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return std::nullopt;
  }
  const common::ReadResult r = o->paxu().paxu_get("getLearningLimit", [&] {
    return m->get_attribute(kL2, "Learning Limit", "PON Link", linkId);
  });
  // A failed read or a value that is no integer returns nullopt but leaves an earlier cached limit
  // in place.
  if (!r.has_value() || !r.value().is_number_integer()) return std::nullopt;
  learningLimit = r.value().get<int>();
  return learningLimit;
}

bool Link::setLearningLimit(int val) {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  if (!learningLimit) getLearningLimit();
  // Both ends are allowed: 0 and 2046 pass, while -1 and 2047 are refused before anything is
  // written.
  if (val < kMinLearningLimit || val > kMaxLearningLimit) {
    ERROR("{} Learning Limit value of ({}) out of range.  Valid range is ({} - {})", full_log_ctxt, val,
          kMinLearningLimit, kMaxLearningLimit);
    return false;
  }
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("setLearningLimit", [&] {
    return m->set_attribute(kL2, "Learning Limit", val, "PON Link", linkId);
  });
  if (!r.ok()) {
    ERROR("{} Failed to set Learning Limit to {} - {}", full_log_ctxt, val, paxu_response_name(r.codes()));
    return false;
  }
  learningLimit = val;
  return true;
}

// Returns the MAC addresses learned on this link, sorted. An empty list can mean an empty table, a
// failed read or no transport.
std::vector<std::string> Link::getLearningTable() {
  std::vector<std::string> out;
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return out;
  }
  const common::ReadResult r = o->paxu().paxu_get("getLearningTable", [&] {
    return m->get_attribute(kL2, "Learning MAC Table", "PON Link", linkId);
  });
  if (!r.has_value() || !r.value().is_array()) return out;
  for (const auto& e : r.value()) {
    // Rows lacking either field are skipped, which also keeps the lookups below from indexing a
    // missing key in a const json.
    if (!e.is_object() || !e.contains("Link") || !e.contains("MAC Address")) continue;
    // Rows that name another link are filtered out. ref_id accepts a reference or a bare id, and
    // an empty result never equals linkId.
    if (ref_id(e["Link"]) == linkId && e["MAC Address"].is_string()) out.push_back(e["MAC Address"].get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Link::clearLearningTable() {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("clearLearningTable", [&] {
    // This is an action rather than a value, so null is written. Nothing is cached for the table,
    // and the next getLearningTable reads it afresh.
    return m->set_attribute(kL2, "Action Clear Learned MAC Table", nullptr, "PON Link", linkId);
  });
  if (!r.ok()) {
    ERROR("{} Unable to clear Learning Table - {}", full_log_ctxt, paxu_response_name(r.codes()));
    return false;
  }
  return true;
}

std::optional<bool> Link::readEnabled(const char* leaf, const char* gate, std::optional<bool>& cache,
                                      bool forceUpdate) {
  // Below the gate release the setting counts as off. The answer comes without a read and without
  // changing the cache.
  if (!fw(gate)) return false;
  if (cache && !forceUpdate) return cache;
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return std::nullopt;
  }
  // The attribute name doubles as the label of the call, so one helper serves all settings of this
  // kind.
  const common::ReadResult r = o->paxu().paxu_get(leaf, [&] {
    return m->get_attribute(kL2, leaf, "PON Link", linkId, paxu::PaxuStore::ram, &paxu::PaxuEnabledDisabledEnum);
  });
  // cache refers to the caller's member. Anything but the two known texts, a failed read included,
  // empties it, so the caller gets nullopt and the next call reads again.
  if (r.has_value() && r.value() == "Enabled")
    cache = true;
  else if (r.has_value() && r.value() == "Disabled")
    cache = false;
  else
    cache.reset();
  return cache;
}

bool Link::writeEnabled(const char* leaf, const char* gate, const char* what, bool state,
                        std::optional<bool>& cache) {
  if (!fw(gate)) {
    ERROR("{} Setting {} is not supported on this OLT version", full_log_ctxt, what);
    return false;
  }
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // Fetches the current state first so that a needless write can be skipped.
  if (!cache) readEnabled(leaf, gate, cache, true);
  // An empty cache equals neither true nor false, so after a failed read the write goes ahead.
  // With true cached and true requested the method returns true and sends nothing.
  if (cache == state) {
    INFO("{} Skipping change of {} ({}) - value is the same", full_log_ctxt, what, state);
    return true;
  }
  const DeviceReply r = o->paxu().paxu_set_w_rc_list(leaf, [&] {
    return m->set_attribute(kL2, leaf, paxu::PaxuEnabledDisabled.find(state ? "Enabled" : "Disabled").value_or(0),
                            "PON Link", linkId);
  });
  if (!r.ok()) {
    ERROR("{} Failed to set {} to {} - {}", full_log_ctxt, what, state, paxu_response_name(r.codes()));
    return false;
  }
  cache = state;
  return true;
}

// Requires firmware R2.2.0. The setter must use the same attribute name and release, otherwise the
// two would disagree about support.
std::optional<bool> Link::getDropUnknownSourceMac(bool forceUpdate) {
  return readEnabled("Drop Upstream Unknown Source Addresses", "R2.2.0", dropUnknownMacs, forceUpdate);
}

bool Link::setDropUnknownSourceMac(bool dropState) {
  return writeEnabled("Drop Upstream Unknown Source Addresses", "R2.2.0", "Drop Upstream Unknown Source MAC",
                      dropState, dropUnknownMacs);
}

// Gated on R2.3.0, one step later than the unknown-source setting, so an OLT on R2.2.0 reports
// false here without a read.
std::optional<bool> Link::getRetainOuterCos(bool forceUpdate) {
  return readEnabled("Retain Outer CoS", "R2.3.0", retainOuterCos, forceUpdate);
}

bool Link::setRetainOuterCos(bool retainState) {
  return writeEnabled("Retain Outer CoS", "R2.3.0", "Retain Outer CoS", retainState, retainOuterCos);
}

// Asks the device on each call and caches nothing, since registration can change at any time. No
// transport or a failed read counts as not registered.
bool Link::isRegistered() {
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return false;
  const common::ReadResult r = o->paxu().paxu_get("isRegistered", [&] {
    return m->get_attribute("PON Link", "Registration Status", "PON Link", linkId, paxu::PaxuStore::ram,
                            &paxu::PaxuPonLinkRegistrationStatusEnum);
  });
  if (!r.has_value() || !r.value().is_string()) return false;
  // Every status text without "Deregistered" in it counts as registered. The search is case
  // sensitive, so "Registered" does not match.
  return r.value().get<std::string>().find("Deregistered") == std::string::npos;
}

bool Link::setPriorityMap(const std::shared_ptr<PriorityMap>& map) {
  if (!fw("R3.1.0")) {
    ERROR("{} Priority Maps are not supported in this OLT version", full_log_ctxt);
    return false;
  }
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // A null map turns into a json null, which is the value that clears the setting.
  const json value = map ? object_ref("Priority Map", map->getId()) : json(nullptr);
  const DeviceReply r = o->paxu().paxu_set_w_rc_list("setPriorityMap", [&] {
    return m->set_attribute("Priority Map", "Priority Map", value, "PON Link", linkId);
  });
  if (!r.ok()) {
    if (map)
      ERROR("{} Failed to set Priority Map: {} - {}", full_log_ctxt, map->getId(), paxu_response_name(r.codes()));
    else
      ERROR("{} Failed to clear the Priority Map - {}", full_log_ctxt, paxu_response_name(r.codes()));
    return false;
  }
  if (!map) INFO("{} Cleared Priority Map", full_log_ctxt);
  // Also stores a null map after a clear. The optional is then filled, and getPriorityMap answers
  // null without asking the device.
  priorityMap = map;
  return true;
}

std::shared_ptr<PriorityMap> Link::getPriorityMap(bool forceUpdate) {
  if (!fw("R3.1.0")) return nullptr;
  if (priorityMap && !forceUpdate) return *priorityMap;
  auto o = olt.lock();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return nullptr;
  }
  const common::ReadResult r = o->paxu().paxu_get("getPriorityMap", [&] {
    return m->get_attribute("Priority Map", "Priority Map", "PON Link", linkId);
  });
  const auto id = r.has_value() ? ref_id(r.value()) : std::nullopt;
  // Id 0 is taken as no map and is not looked up. If nothing was cached before, the optional stays
  // empty and the next call reads again.
  if (id && *id != 0) priorityMap = o->getPriorityMap(*id);
  return priorityMap ? *priorityMap : nullptr;
}

// ---- life cycle ----

void Link::addNetwork(const std::shared_ptr<Network>& network) {
  // Null is ignored here, which the comparison below relies on when it dereferences both pointers.
  if (!network) return;
  for (const auto& n : networkList)
    if (n == network || *n == *network) return;
  networkList.push_back(network);
}

void Link::removeNetwork(const std::shared_ptr<Network>& network) {
  if (!network) return;
  // Uses the same test as addNetwork, so an equal network held in a different object is removed
  // too.
  std::erase_if(networkList, [&](const auto& n) { return n == network || *n == *network; });
}

// Keeps the list free of duplicates, by pointer or by value, so cleanup handles each cross connect
// once.
void Link::addCrossConnect(const std::shared_ptr<CrossConnect>& xconnect) {
  if (!xconnect) return;
  for (const auto& x : xConnectList)
    if (x == xconnect || *x == *xconnect) return;
  xConnectList.push_back(xconnect);
}

void Link::removeCrossConnect(const std::shared_ptr<CrossConnect>& xconnect) {
  if (!xconnect) return;
  std::erase_if(xConnectList, [&](const auto& x) { return x == xconnect || *x == *xconnect; });
}

bool Link::cleanup(bool update_olt) {
  // Copies: removing an inlet makes the domain take itself off these lists.
  for (const auto& n : std::vector(networkList)) {
    // Static addresses go before the inlets they belong to. The calls run even when update_olt is
    // false, which is passed on to them.
    n->clearStaticMacAddressesByLinkId(linkId, update_olt);
    n->removePonInletsByLinkId(linkId, update_olt);
    // Only a network whose default outlet is this very link loses its flooding link; others keep
    // theirs.
    if (update_olt && n->defaultOutlet() == linkId) n->clearFloodingLink();
  }
  for (const auto& x : std::vector(xConnectList)) x->removePonInletsByLinkId(linkId, update_olt);
  bool deleted = false;
  auto o = olt.lock();
  // The device is touched only if the OLT exists, is not marked as gone and the caller asked for
  // it. Otherwise the method just tidies the objects and returns false.
  if (o && !o->getIsGone() && update_olt) {
    // Filter and priority map are detached before the link is deleted, because both writes address
    // the link by its id. The double test skips an unread cache as well as a known absence.
    if (usProtocolFilter && *usProtocolFilter) setUpstreamProtocolFilter(nullptr);
    if (priorityMap && *priorityMap) setPriorityMap(nullptr);
    auto m = o->getOamTransport();
    // A missing transport is turned into a reply without an answer, so it ends in the same error
    // branch as a refused delete.
    const DeviceReply d = m ? o->paxu().paxu_set_w_rc_list("cleanup", [&] { return m->delete_pon_link(linkId, true); })
                            : DeviceReply::no_answer();
    if (d.ok()) {
      deleted = true;
      // Profiles come after the link itself, since clearTrafficProfile deletes only what is no
      // longer in use. Their outcome does not change the return value.
      if (dsSlaProfile) clearDsTrafficProfile();
      if (usSlaProfile) clearUsTrafficProfile();
    } else {
      ERROR("{} Failed to cleanup - {}", full_log_ctxt, d.codes().empty() ? "" : paxu_response_name(d.codes()));
    }
  }
  // The lists are emptied even if the delete failed, so the return value alone tells whether the
  // link was removed from the OLT.
  networkList.clear();
  xConnectList.clear();
  return deleted;
}

}  // namespace wuro
