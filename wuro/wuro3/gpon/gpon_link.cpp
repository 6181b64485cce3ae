/*
 * Implements the GPON side of an ONU link, with most behaviour chosen by linkType. A Data link is
 * the parent of its Xgem links: addXgemLink creates one on the OLT and enters it in the ONU's and
 * the OLT's lists, and getXgemLinks finds it again there by its dataLinkId. Priority maps tie the
 * two together, since a map needs consecutive XGEM port ids and a link that a map uses cannot be
 * removed before the map is. SLA, counter and clean-up calls add checks or data around those of
 * the base Link. Data and Xgem links also own a GponService, to which the short methods at the end
 * forward.
 */
#include "wuro/wuro3/gpon/gpon_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/priority_map.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// The value of a field that points at another PON link: the object type's number and the link's
// id. The type falls back to 0 when the table has no such name.
json pon_link_ref(std::uint32_t id) {
  return json{{"leaf", paxu::paxu_object_types_enum_key_to_val.find("PON Link").value_or(0)}, {"value", id}};
}

// A failed read and a value that is not an integer both come back empty, so callers cannot tell
// the two apart.
std::optional<int> link_int(const common::ReadResult& r) {
  if (!r.has_value()) return std::nullopt;
  const json& v = r.value();
  if (v.is_number_integer()) return v.get<int>();
  return std::nullopt;
}

// The per-leaf failures of a link create-and-set, as the OLT named them.
void log_field_failures(const DeviceReply& r, const json& fields, const std::string& ctxt, const char* create_text,
                        std::optional<std::uint32_t> id) {
  // The create action itself has a result code, so it leads the key list, followed by the fields
  // in the order they were put in.
  json keys = json::array({"Action Create"});
  for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
  const auto codes = paxu::codes_by_key(r, keys);
  bool any = false;
  for (const auto& [key, code] : codes) {
    if (code == paxu::kRcNoError) continue;
    any = true;
    const std::string leaf = key.is_string() ? key.get<std::string>() : key.dump();
    if (leaf == "Action Create")
      ERROR("{} {}", ctxt, create_text);
    else
      ERROR("{} Failed to set {} to {} on Link {} - {}", ctxt, leaf, fields.value(leaf, json()).dump(),
            id ? fmt::format("{:#x}", *id) : std::string("None"), paxu_response_name({code}));
  }
  // A reply can fail without a code for any single key; this line makes sure that the failure is
  // still logged.
  if (!any)
    ERROR("{} Failed to set attributes on Link {}", ctxt, id ? fmt::format("{:#x}", *id) : std::string("None"));
}

// The service's T-CONT once provisioned.
std::optional<int> tcont_of(const GponService* s) {
  // A T-CONT id of 0 means not provisioned yet and is shown as "None" or null rather than as a
  // number.
  if (!s || s->getTcontId() == 0) return std::nullopt;
  return s->getTcontId();
}

}  // namespace

GponLink::GponLink(std::uint32_t id, std::shared_ptr<Olt> o, std::shared_ptr<GponOnu> u,
                   std::shared_ptr<const Options> opts, std::optional<int> type, std::optional<int> alloc,
                   std::optional<int> xgem, std::optional<std::uint32_t> data_link)
    : Link(id, o, u, std::move(opts), type) {
  // These two checks log and do not stop the construction, so the caller still gets an object.
  if (linkType == link_type::Both) ERROR("Invalid Link Type: {}", "Both");
  if (linkType == link_type::Xgem && !data_link) ERROR("An XGEM Link must reference a Data Link");
  if (u) {
    vendorId = u->vendorId;
    vssn = u->vssn;
  }
  // An OMCC link gets neither ids nor a service, even when the caller passed ids.
  if (linkType == link_type::Data || linkType == link_type::Xgem) {
    allocId = alloc;
    xgemPortId = xgem;
    if (linkType == link_type::Xgem) dataLinkId = data_link;
    setLogCtxt();
    // The service receives a reference to this link, so the ids and the log context are set before
    // it is made.
    gpon_service = std::make_unique<GponService>(*this);
    // Callers may leave the port id out, as addXgemLink does; it is then read from the OLT and
    // stays empty if that read fails.
    if (!xgemPortId) readXgemPortId();
  } else {
    setLogCtxt();
  }
}

// The text contains the ids, so it has to be built again whenever xgemPortId changes. Port id 2000
// with Alloc-ID 1030 gives "XGEM/Alloc ID 0x7d0/0x406 " after the ONU's own prefix; a missing
// Alloc-ID is shown as 0x0.
void GponLink::setLogCtxt() {
  auto u = getGponOnu();
  if (linkType == link_type::Data || linkType == link_type::Xgem) {
    const std::string base = u ? u->log_ctxt : std::string();
    log_ctxt = xgemPortId ? fmt::format("{}XGEM/Alloc ID {:#x}/{:#x} ", base, *xgemPortId, allocId.value_or(0))
                          : fmt::format("{}Alloc ID {:#x} ", base, allocId.value_or(0));
  } else {
    log_ctxt = (u ? u->full_log_ctxt : std::string()) + "OMCC Link ";
  }
}

// When the OLT, its transport or the answer is missing, xgemPortId and the log context stay as
// they were.
void GponLink::readXgemPortId() {
  auto o = getOlt();
  if (!o) return;
  auto m = o->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return;
  }
  const auto r = o->paxu().paxu_get("readXgemPortId",
                                    [&] { return m->get_attribute("PLOAM", "XGEM Port ID", "PON Link", linkId); });
  if (auto v = link_int(r)) {
    xgemPortId = *v;
    setLogCtxt();
  }
}

std::shared_ptr<GponOnu> GponLink::getGponOnu() const { return std::dynamic_pointer_cast<GponOnu>(getOnu()); }

std::optional<std::uint32_t> GponLink::getPonId() const {
  if (!xgemPortId) return std::nullopt;
  return static_cast<std::uint32_t>(*xgemPortId);
}

bool GponLink::cleanup(bool update_olt) {
  // The service keeps no OLT state of its own yet: the link's clean-up is all.
  return Link::cleanup(update_olt);
}

void GponLink::dump() {
  Link::dump();
  // Generic because it formats both the optional int ids and the unsigned dataLinkId.
  const auto hex = [](const auto& v) { return v ? fmt::format("{:#x}", *v) : std::string("None"); };
  std::string s = fmt::format("Vendor ID:      {}\nVSSN:           {:08x}\n", vendorId, vssn);
  if (linkType == link_type::Data || linkType == link_type::Xgem) {
    s += "Alloc ID:       " + hex(allocId) + "\n";
    s += "TCONT ID:       " + (gpon_service ? hex(tcont_of(gpon_service.get())) : std::string("None")) + "\n";
    s += "XGEM Port ID:   " + hex(xgemPortId) + "\n";
  }
  if (linkType == link_type::Xgem) s += "DATA Link ID:   " + hex(dataLinkId) + "\n";
  s += "\n";
  std::fputs(s.c_str(), stdout);
}

json GponLink::getInfo() {
  json info = Link::getInfo();
  info["Vendor ID"] = vendorId;
  info["VSSN"] = vssn;
  // An unknown id becomes null instead of being left out, so the keys present depend on the link
  // type alone.
  const auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  if (linkType == link_type::Data || linkType == link_type::Xgem) {
    info["Alloc ID"] = opt(allocId);
    info["TCONT ID"] = gpon_service ? opt(tcont_of(gpon_service.get())) : json(nullptr);
    info["XGEM Port ID"] = opt(xgemPortId);
  }
  if (linkType == link_type::Xgem) info["DATA Link ID"] = opt(dataLinkId);
  return info;
}

// The state is recorded for every link type but logged for Data links alone, which keeps the OMCC
// and Xgem links of the same ONU from repeating the message.
void GponLink::setRegistered(bool state, bool, bool) {
  isDereg = !state;
  if (linkType == link_type::Data) INFO("{} {}", full_log_ctxt, state ? "registered" : "deregistered");
}

json GponLink::getTrafficDescriptorParams() {
  // Called for its effect on the cached usSla; the return value is not needed. If the cache is
  // still empty afterwards, the result is an empty object.
  if (!usSla) getUpstreamSla();
  if (!usSla) return json::object();
  const UpstreamSla& s = *usSla;
  // kbps to bytes per second. The peak rate counts the fixed share too, so
  // that it never falls below the committed rate.
  const std::int64_t committed = static_cast<std::int64_t>(s.fixedRate) + s.guarRate;
  // One kbps is 125 bytes per second. With fixed 1000, guaranteed 4000 and best effort 5000 kbps,
  // cir is 5000 * 125 = 625000 and pir is 10000 * 125 = 1250000. The 64-bit sum matters: 20000000
  // kbps is 2500000000 bytes per second, more than a 32-bit int holds.
  return json{{"cir", committed * 125},
              {"pir", (committed + s.bestEffortRate) * 125},
              {"cbs", s.maxBurstSize},
              {"pbs", s.bestEffortBurstSize}};
}

// The upstream SLA belongs to the T-CONT, which an Xgem link borrows from its Data link; ask the
// Data link instead.
std::optional<UpstreamSla> GponLink::getUpstreamSla(bool forceUpdate) {
  if (isLinkTypeXgem()) {
    ERROR("{} XGEM links do not have an Upstream SLA", full_log_ctxt);
    return std::nullopt;
  }
  return Link::getUpstreamSla(forceUpdate);
}

// Refused before anything is sent, and the reason goes to the caller as well as to the log.
std::pair<bool, std::string> GponLink::setUpstreamSlaWErr(const Sla& sla) {
  if (isLinkTypeXgem()) {
    ERROR("{} XGEM links do not have an Upstream SLA", full_log_ctxt);
    return {false, "XGEM links do not have an Upstream SLA"};
  }
  return Link::setUpstreamSlaWErr(sla);
}

json GponLink::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  // The base clears nothing accumulated: that is done here, after the OMCI
  // statistics have been added.
  json out = Link::getAllCounters(suppress_zeroes, clear_on_read, passthru);
  static const std::pair<const char*, const char*> kRenames[] = {
      {"TX Encrypted Frames", "TX Encrypted Segments"},
      {"RX Encrypted Frames", "RX Encrypted Segments"},
      {"TX Plain Frames", "TX Plain Segments"},
      {"RX Plain Frames", "RX Plain Segments"},
  };
  // On GPON these counters are reported as segments. The value is copied out before the erase,
  // which invalidates the iterator, and a renamed counter moves to the end of the object.
  for (const auto& [from, to] : kRenames) {
    if (auto it = out.find(from); it != out.end()) {
      json v = *it;
      out.erase(from);
      out[to] = std::move(v);
    }
  }
  // OMCI runs over the OMCC link, so the ONU's OMCI statistics are added to that link's counters
  // alone.
  if (linkType == link_type::Mgmt) {
    if (auto u = getGponOnu()) {
      const json stats = u->getOmciStats(clear_on_read);
      // Pass-through reports the values just read and leaves the accumulator untouched. With
      // zeroes suppressed, entries that are not numbers are dropped too.
      if (passthru) {
        for (auto it = stats.begin(); it != stats.end(); ++it)
          if (!suppress_zeroes || (it.value().is_number() && it.value().get<double>() > 0)) out[it.key()] = it.value();
      } else {
        // Only names the accumulator knows are added, and the totals reported are read back from
        // it, not from this one reading.
        json known = json::object();
        for (auto it = stats.begin(); it != stats.end(); ++it)
          if (linkCtrs.has(it.key())) known[it.key()] = it.value();
        linkCtrs.add(known);
        for (auto it = known.begin(); it != known.end(); ++it) {
          const std::uint64_t v = linkCtrs.value(it.key());
          if (!suppress_zeroes || v != 0) out[it.key()] = v;
        }
      }
    }
  }
  // Must stay last: the totals above are read from linkCtrs, and clearing earlier would lose them
  // from this result.
  if (clear_on_read) linkCtrs.clear();
  return out;
}

// Empty for other link types, whatever the public field holds.
std::optional<std::uint32_t> GponLink::getDataLinkId() const {
  return isLinkTypeXgem() ? dataLinkId : std::nullopt;
}

// Looks the link up in the ONU's current list on each call, so a Data link that has been removed
// gives nullptr rather than a stale object.
std::shared_ptr<GponLink> GponLink::getDataLink() {
  if (!isLinkTypeXgem() || !dataLinkId) return nullptr;
  auto u = getOnu();
  if (!u) return nullptr;
  for (const auto& l : u->getLinks())
    if (l && l->linkId == *dataLinkId) return std::dynamic_pointer_cast<GponLink>(l);
  return nullptr;
}

// An Xgem link without a dataLinkId never matches, because an empty optional is unequal to any id.
std::vector<std::shared_ptr<GponLink>> GponLink::getXgemLinks() {
  std::vector<std::shared_ptr<GponLink>> out;
  auto u = getOnu();
  if (!u) return out;
  for (const auto& l : u->getLinks()) {
    auto g = std::dynamic_pointer_cast<GponLink>(l);
    if (g && g->isLinkTypeXgem() && g->dataLinkId == linkId) out.push_back(g);
  }
  return out;
}

// Every check comes before the first write, so a refused call leaves the OLT as it was. From the
// create on, any failure leads to the deletion at the end, and the new link enters the lists only
// once all steps have succeeded.
std::shared_ptr<GponLink> GponLink::addXgemLink(std::optional<int> given) {
  auto o = getOlt();
  auto u = getGponOnu();
  if (!o || !u) return nullptr;
  if (!o->chkFwVersion("R3.0.0")) {
    ERROR("OLT {}  XGEM Links are not supported on this OLT version", o->address);
    return nullptr;
  }
  auto port = o->ponPort();
  if (!port) {
    ERROR("OLT {}  No PON Port has been instantiated", o->address);
    return nullptr;
  }
  // An unknown assignment mode counts as manual, so the caller must then supply an id.
  const bool automatic = port->getAutoOnuIdAssignment().value_or(false);
  if (linkType != link_type::Data) {
    ERROR("{} Failed to create XGEM Link, as referenced Link {:#x} is not a Data Link", full_log_ctxt, linkId);
    return nullptr;
  }
  if (!automatic && !given) {
    ERROR("{} The Alloc-ID must be specified when creating an XGEM Link when Auto Alloc-ID Assignment is disabled",
          full_log_ctxt);
    return nullptr;
  }
  if (automatic && given)
    WARNING("{} Ignoring Alloc-ID {:#x} when creating XGEM Link as Auto Alloc-ID Assignment is enabled", full_log_ctxt,
            *given);
  auto m = o->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return nullptr;
  }
  const json fields{{"Granting Link", pon_link_ref(linkId)}};
  // No instance is passed because the OLT chooses the id of the new link and returns it in the
  // reply.
  const DeviceReply made = o->paxu().paxu_set_w_rc_list("addXgemLink", [&] { return m->set_gpon_link_fields(std::nullopt, fields); });
  const std::optional<std::uint32_t> new_id = made.instance();
  // The reply may fail as a whole and still carry an id, for instance when the link was created
  // but its field was refused. new_id is therefore kept apart from the verdict and decides later
  // whether there is something to delete.
  bool well = made.ok() && new_id;
  if (!made.ok()) log_field_failures(made, fields, full_log_ctxt, "Failed to create XGEM Link", new_id);
  // An Xgem link rides on its Data link's T-CONT: with manual assignment
  // the id given is the new XGEM port's, the Alloc-ID is the Data link's.
  std::optional<int> alloc = allocId;
  if (well && !automatic) {
    INFO("{} Assigning XGEM Port ID {:#x} to Link {:#x}", full_log_ctxt, *given, *new_id);
    const DeviceReply w = o->paxu().paxu_set_w_rc_list("addXgemLink", [&] {
      return m->set_attribute("PLOAM", "XGEM Port ID", *given, "PON Link", *new_id);
    });
    if (!w.ok()) {
      ERROR("{} Failed to set XGEM Port ID {:#x} on PON Link {:#x} - {}", full_log_ctxt, *given, *new_id,
            paxu_response_name(w.codes()));
      well = false;
    }
  } else if (well) {
    // With automatic assignment the Alloc-ID is read back from the new link itself; without an
    // answer the link is given up.
    alloc = link_int(o->paxu().paxu_get("addXgemLink", [&] { return m->get_attribute("PLOAM", "Alloc ID", "PON Link", *new_id); }));
    if (!alloc) {
      ERROR("{} Failed to get Alloc-ID for PON Link {:#x} on OLT", full_log_ctxt, *new_id);
      well = false;
    }
  }
  if (well) {
    // No port id is handed over, so the constructor reads it from the OLT in both modes, even when
    // it was written just above.
    auto link = std::make_shared<GponLink>(*new_id, o, u, options, link_type::Xgem, alloc, std::nullopt, linkId);
    u->addLink(link);
    o->addLink(link);
    return link;
  }
  // Takes the half-made link off the OLT again. A failure here is logged, and the caller gets
  // nullptr either way.
  if (new_id) {
    const DeviceReply d = o->paxu().paxu_set_w_rc_list("addXgemLink", [&] { return m->delete_pon_link(*new_id, true); });
    if (!d.ok())
      ERROR("{} Failed to cleanup XGEM Link {:#x} - {}", full_log_ctxt, *new_id, paxu_response_name(d.codes()));
  }
  return nullptr;
}

bool GponLink::removeXgemLink(const std::shared_ptr<Link>& link) {
  auto o = getOlt();
  auto u = getOnu();
  if (!o || !u) return false;
  if (!o->chkFwVersion("R3.0.0")) {
    ERROR("OLT {}  XGEM Links are not supported on this OLT version", o->address);
    return false;
  }
  if (!link) {
    ERROR("{} No link specified", full_log_ctxt);
    return false;
  }
  // Matches by pointer: the caller must pass the very object the ONU lists, not another one with
  // the same link id.
  const auto listed = u->getLinks();
  if (std::none_of(listed.begin(), listed.end(), [&](const auto& l) { return l == link; })) {
    ERROR("{} Link does not exist", full_log_ctxt);
    return false;
  }
  auto xgem = std::dynamic_pointer_cast<GponLink>(link);
  if (!xgem || !xgem->isLinkTypeXgem()) {
    ERROR("{} Links with type {} cannot be deleted by this method", full_log_ctxt, link->getLinkType());
    return false;
  }
  // A Data link may remove its own Xgem links, not those of another Data link.
  if (xgem->dataLinkId != linkId) {
    ERROR("{} XGEM Link {:#x} does not reference Data Link {:#x}", full_log_ctxt, xgem->linkId, linkId);
    return false;
  }
  if (priorityMap && *priorityMap) {
    // Offsets count XGEM ports from the Data link's: the Xgem links share
    // its T-CONT, so their Alloc-IDs say nothing about their place.
    const auto offsets = (*priorityMap)->getLinkOffsets();
    // With the Data link on port 2000, an Xgem link on port 2002 has offset 2 and must stay while
    // the map uses 2. If a port id or the map's offsets are unknown, the removal is refused too,
    // since use by the map cannot be ruled out.
    const bool placed = xgem->xgemPortId && xgemPortId;
    const int offset = placed ? *xgem->xgemPortId - *xgemPortId : 0;
    if (!offsets || !placed || std::find(offsets->begin(), offsets->end(), offset) != offsets->end()) {
      ERROR("{} XGEM Link {:#x} cannot be deleted until the Priority Map is removed from Data Link {:#x}",
            full_log_ctxt, xgem->linkId, linkId);
      return false;
    }
  }
  if (!o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  // The OLT comes first and the lists after it, so a refused deletion leaves the link known here
  // and the call can be repeated.
  if (!xgem->cleanup()) return false;  // the clean-up logged the refusal; the link stays listed
  u->removeLink(xgem);
  o->removeLink(xgem);
  return true;
}

// The setting flag changes nothing but the wording of the log. The Xgem links are checked along
// with the Data link because a map spreads traffic over all their ports.
bool GponLink::inletsClear(bool setting) {
  const char* verb = setting ? "assign Priority Map to" : "remove Priority Map from";
  if (!networkList.empty() || !xConnectList.empty()) {
    ERROR("{} Unable to {} this link until all L2SD PON Inlets related to this Link are removed", full_log_ctxt, verb);
    return false;
  }
  for (const auto& x : getXgemLinks()) {
    if (!x->networkList.empty() || !x->xConnectList.empty()) {
      ERROR("{} Unable to {} this link until all L2SD PON Inlets related to XGEM Port Link {:#x} are removed",
            full_log_ctxt, verb, x->linkId);
      return false;
    }
  }
  return true;
}

// A null map means removal; it skips the checks on offsets and port ids but not the one on inlets.
// The base class gets the map only after every check has passed.
bool GponLink::setPriorityMap(const std::shared_ptr<PriorityMap>& map) {
  if (!fw("R3.1.0")) {
    ERROR("{} Priority Maps are not supported in this OLT version", full_log_ctxt);
    return false;
  }
  if (linkType != link_type::Data) {
    ERROR("{} Priority Maps can only be set on Data Links", full_log_ctxt);
    return false;
  }
  if (map) {
    if (map->isDefault()) {
      ERROR("{} Unable to assign a Priority Map containing only zero-valued Link Offsets", full_log_ctxt);
      return false;
    }
    const auto xgems = getXgemLinks();
    // Offset 0 is the Data link itself, so the highest offset may equal the number of Xgem links:
    // with three of them, offsets 0 to 3 are valid and 4 is refused.
    const int highest = map->getHighestOffset();
    if (highest > static_cast<int>(xgems.size())) {
      ERROR("{} Priority Map has a maximum Link Offset ({}) that is greater than the number of XGEM Links ({}) on "
            "this Data link",
            full_log_ctxt, highest, xgems.size());
      return false;
    }
    if (!inletsClear(true)) return false;
    // Walks the Xgem links in the ONU's order, each expected one above the last. With the Data
    // link on 2000, ports 2001 and 2002 pass, while 2002 followed by 2001 fails, as does a missing
    // id.
    std::optional<int> expected = xgemPortId;
    for (const auto& x : xgems) {
      if (!expected || !x->xgemPortId || *x->xgemPortId != *expected + 1) {
        ERROR("{} To assign a Priority Map to this link, XGEM Port Ids must be in consecutive order", full_log_ctxt);
        return false;
      }
      expected = x->xgemPortId;
    }
  } else if (!inletsClear(false)) {
    return false;
  }
  return Link::setPriorityMap(map);
}

}  // namespace wuro

namespace wuro {

// ---- the embedded service ----

bool GponLink::enableUserTraffic(const ServiceTrafficArgs& args) {
  // The test of gpon_service in this and the following methods covers OMCC links, which have no
  // service: they report failure instead of dereferencing null.
  return gpon_service && gpon_service->enableUserTraffic(args);
}
bool GponLink::setUntaggedTraffic(std::vector<int> uniPorts, json* meChanges) {
  return gpon_service && gpon_service->setUntaggedTraffic(std::move(uniPorts), meChanges);
}
bool GponLink::setCtaggedTraffic(std::optional<int> ctag, std::vector<int> uniPorts, json* meChanges) {
  return gpon_service && gpon_service->setCtaggedTraffic(ctag, std::move(uniPorts), meChanges);
}
bool GponLink::setCtag(std::optional<int> ctag) { return gpon_service && gpon_service->setCtag(ctag); }
// Without a service the answer is 0, so a caller cannot tell that case from a service that returns
// 0.
int GponLink::getCtag(bool forceUpdate) { return gpon_service ? gpon_service->getCtag(forceUpdate) : 0; }
bool GponLink::setVeipMeId(std::optional<int> id) { return gpon_service && gpon_service->setVeipMeId(id); }
std::optional<int> GponLink::getVeipMeId() const {
  return gpon_service ? gpon_service->getVeipMeId() : std::nullopt;
}
bool GponLink::setUsPriorityQueueId(std::optional<int> id) {
  return gpon_service && gpon_service->setUsPriorityQueueId(id);
}
std::optional<int> GponLink::getUsPriorityQueueId() const {
  return gpon_service ? gpon_service->getUsPriorityQueueId() : std::nullopt;
}
bool GponLink::setTrafficSchedulerId(std::optional<int> id) {
  return gpon_service && gpon_service->setTrafficSchedulerId(id);
}
std::optional<int> GponLink::getTrafficSchedulerId() const {
  return gpon_service ? gpon_service->getTrafficSchedulerId() : std::nullopt;
}
// Empty when there is no service; otherwise the service decides, for one UNI port if given.
std::optional<TrafficTypeEnum> GponLink::getTrafficType(bool forceUpdate, std::optional<int> uniPort) {
  if (!gpon_service) return std::nullopt;
  return gpon_service->getTrafficType(forceUpdate, uniPort);
}
bool GponLink::cleanupUserTraffic(const json& meChanges) {
  // meChanges is passed on unchanged; the setters above can fill such an object through their
  // pointer argument.
  return gpon_service && gpon_service->cleanupUserTraffic(meChanges);
}

}  // namespace wuro
