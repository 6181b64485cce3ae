// XGS-PON ONU discovery: the PLOAM values of each base link name the ONU;
// an ONU is known by its serial number, its pseudo MAC is only for display.

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/table_instances.h"

namespace wuro {

namespace {

using json = nlohmann::ordered_json;

constexpr std::uint64_t kGponRegistered = 1;

std::optional<std::uint64_t> gd_uint(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The link a 'Granting Link' value names.
std::optional<std::uint32_t> gd_ref(const json& v, const char* key) {
  // The single value is wrapped in an array so that table_instances can parse it like a table; a
  // result of zero or several ids is not taken as a reference.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  auto ids = table_instances(json::array({*it}));
  if (!ids || ids->size() != 1) return std::nullopt;
  return ids->front();
}

// Answered: nothing failed, or something failed with a code of the OLT's.
bool gd_answered(const paxu::PaxuValuesCodes& r) {
  // Without codes, an empty value set means that no answer came. A non-zero code is an answer too,
  // since asking again would not change it; codes that are all zero or not numeric lead to another
  // try.
  if (r.codes.empty()) return !r.values.empty();
  for (const auto& [k, c] : r.codes.items())
    if (c.is_number_integer() && c.get<int>() != 0) return true;
  return false;
}

struct FoundLink {
  std::uint32_t id = 0;
  std::string mac;  // pseudo MAC, display only
  std::string vendor;
  std::string serial;  // 8 hex digits
  // Read from the base link's Alloc ID and handed on as the ONU-ID when the ONU object is built.
  std::optional<int> alloc_id;
  std::optional<int> xgem_id;
  bool registered = false;
};

}  // namespace

std::optional<std::vector<std::shared_ptr<OltOnu>>> Olt::gponDiscovery(paxu::Wuro_Paxu_Messages& m, OnuKinds& kinds,
                                                                       bool remove_unreg_onus) {
  const bool verbose = options && options->verbose;
  const auto ids = table_instances(
      paxu().paxu_get("getRegisteredOnus", [&] { return m.get_attribute("PON Port", "Base Link Table", "PON Port"); }));
  if (!ids) {
    ERROR("OLT {}  Unable to read the Base Link Table", address);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Onu>> kept;
  const auto keep = [&](const std::shared_ptr<Onu>& onu) {
    if (onu && std::find(kept.begin(), kept.end(), onu) == kept.end()) kept.push_back(onu);
  };
  // Matches the vendor id followed by lower-case hex digits. osnOf gives nullopt for an ONU
  // without a serial number, and that equals no string.
  const auto by_osn = [&](const std::string& osn) -> std::shared_ptr<Onu> {
    for (const auto& o : getOnus())
      if (auto u = std::dynamic_pointer_cast<Onu>(o); u && kinds.osnOf(*u) == osn) return u;
    return nullptr;
  };
  // A failed delete is only logged; the pass goes on with the next link.
  const auto delete_link = [&](std::uint32_t id) {
    const DeviceReply d = paxu().paxu_set_w_rc_list("getRegisteredOnus", [&] { return m.delete_pon_link(id); });
    if (!d.ok()) ERROR("OLT {}  Failed to cleanup incomplete Link {} - {}", address, id, paxu_response_name(d.codes()));
  };

  // The links are read first and turned into objects in a second loop, so no ONU is built or
  // adopted before the last base link has been read.
  std::vector<FoundLink> found;
  const std::vector<std::string> names{"Registration Status", "ONU Serial Number", "Alloc ID", "XGEM Port ID"};
  for (std::uint32_t id : *ids) {
    paxu::PaxuValuesCodes r;
    bool answered = false;
    // Stops at the first answer and gives up after kTries attempts.
    for (int i = 0; i < paxu::PaxuWrapper::kTries && !answered; ++i) {
      r = m.get_base_link_ploam_vals(id, names);
      answered = gd_answered(r);
    }
    if (!answered) {
      ERROR("OLT {} Link {}  Unable to retrieve PLOAM Link attributes", address, id);
      // Not read is not gone: the ONU stays until a pass that reads it.
      keep(std::dynamic_pointer_cast<Onu>(getOnuByLinkId(id)));
      continue;
    }
    const json& v = r.values;
    // Without a status the link counts as not registered.
    const bool registered = gd_uint(v, "Registration Status") == kGponRegistered;
    // Skipped without keep(), so an ONU that has no other link in `found` falls to the removal at
    // the end. Without the flag an unregistered link goes on and may become a pre-provisioned ONU.
    if (!registered && remove_unreg_onus) {
      DEBUG("OLT {}  Dropping OLT Link {} - not registered", address, id);
      continue;
    }
    const auto serial = gd_uint(v, "ONU Serial Number");
    // A link without a serial number is deleted on the OLT, while one whose vendor bytes are not
    // printable is merely left out of this pass.
    if (!serial) {
      ERROR("OLT {}  Dropping OLT Link {} - no OSN", address, id);
      delete_link(id);
      continue;
    }
    std::string vendor;
    // The upper four bytes are the vendor id, the lower four the serial. For 0x4142434412345678
    // the shifts 56, 48, 40 and 32 give "ABCD", and the low 32 bits give "12345678".
    for (int s = 56; s >= 32; s -= 8) vendor.push_back(static_cast<char>((*serial >> s) & 0xFF));
    if (!std::all_of(vendor.begin(), vendor.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
      ERROR("OLT {}  Dropping OLT Link {} - Invalid ONU OSN ({:016x})", address, id, *serial);
      continue;
    }
    FoundLink f;
    f.id = id;
    f.vendor = vendor;
    f.serial = fmt::format("{:08x}", static_cast<std::uint32_t>(*serial & 0xFFFFFFFFu));
    const std::string digits = fmt::format("{:016x}", *serial);
    // Keeps the first two vendor bytes and the serial to get 12 digits: "4142434412345678" becomes
    // "4142" + "12345678". The other two vendor bytes are lost, so this address cannot identify an
    // ONU.
    f.mac = mac_ascii_str_to_hex_str(digits.substr(0, 4) + digits.substr(8));
    if (auto a = gd_uint(v, "Alloc ID")) f.alloc_id = static_cast<int>(*a);
    if (auto x = gd_uint(v, "XGEM Port ID")) f.xgem_id = static_cast<int>(*x);
    f.registered = registered;
    if (verbose) INFO("OLT {}  Adding Link {}  LinkId: {}", address, f.mac, id);
    found.push_back(std::move(f));
  }
  if (ids->empty()) INFO("OLT {}  No Links found", address);

  for (const auto& f : found) {
    const std::string osn = f.vendor + f.serial;
    auto onu = by_osn(osn);
    if (onu) {
      // A known ONU is adopted again while it is registered; a failure here does not drop it.
      if (f.registered) onu->adopt_device();
      const auto own = onu->getLinks();
      // The ONU is known by its serial number but has no object for this base link yet, as when it
      // shows up on another link id.
      if (std::none_of(own.begin(), own.end(), [&](const auto& l) { return l->linkId == f.id; })) {
        auto mgmt = kinds.makeGponLink(*this, onu, f.id, link_type::Mgmt, std::nullopt, std::nullopt, std::nullopt);
        INFO("OLT {}  Adding Link {} to existing ONU {}", address, f.id, osn);
        if (mgmt && onu->addLink(mgmt)) addLink(mgmt);
      }
    } else if (!f.registered && chkFwVersion("R2.2.0")) {
      // An unregistered ONU cannot be adopted, so it is only entered with its management link,
      // provided that the firmware check passes.
      onu = addPreProvisionedXgsPonOnu(f.id, osn, f.alloc_id);
    } else {
      onu = kinds.makeGponOnu(*this, f.mac, f.id, f.vendor, f.serial, f.alloc_id);
      // The adoption reads the ONU's values over its OMCC link: the link
      // comes first.
      auto mgmt = onu ? kinds.makeGponLink(*this, onu, f.id, link_type::Mgmt, std::nullopt, std::nullopt, std::nullopt)
                      : nullptr;
      // The ONU enters the OLT's list only after its adoption succeeded; before that it is known
      // to its link alone.
      if (mgmt && onu->addLink(mgmt) && onu->adopt_device()) {
        INFO("OLT {}  Adding ONU {} to OLT's ONU List", address, osn);
        addOnu(onu);
        INFO("OLT {}  Adding Link {} to new ONU {}", address, f.id, osn);
        addLink(mgmt);
      } else {
        if (onu) {
          for (const auto& l : onu->getLinks()) {
            removeLink(l);
            l->cleanup(false);
          }
          onu->cleanup();
        }
        ERROR("OLT {}  Unable to add ONU {} to OLT's ONU List", address, osn);
        // The empty pointer makes the check below skip this link, so the failed ONU is neither
        // kept nor given data links.
        onu.reset();
      }
    }
    if (!onu) continue;
    // Marked before the granted links are read, so a failure there cannot cost the ONU its place.
    keep(onu);
    const auto granted = table_instances(paxu().paxu_get(
        "getRegisteredOnus", [&] { return m.get_attribute("PON Link", "Granted Link Table", "PON Link", f.id); }));
    if (!granted) continue;
    for (std::uint32_t lid : *granted) {
      // Fetched anew for each id because the loop itself adds links; an id listed twice is
      // therefore added once.
      const auto own = onu->getLinks();
      if (std::any_of(own.begin(), own.end(), [&](const auto& l) { return l->linkId == lid; })) continue;
      const json lv = m.get_link_ploam_vals(lid, std::vector<std::string>{"Alloc ID", "XGEM Port ID", "Granting Link"});
      if (!lv.is_object() || lv.empty()) {
        ERROR("OLT {}  Unable to add Link {} to ONU {} - Missing Alloc or XGEM Port IDs", address, lid, osn);
        continue;
      }
      const auto alloc = gd_uint(lv, "Alloc ID");
      const auto xgem = gd_uint(lv, "XGEM Port ID");
      const auto granting = gd_ref(lv, "Granting Link");
      // The link answered but lacks an id it needs, so it is deleted on the OLT. A link that gave
      // no values at all was skipped above and stays there.
      if (!alloc || !xgem) {
        WARNING("OLT {}  Removing incomplete Link {} from ONU {} - Missing Alloc or XGEM Port IDs", address, lid, osn);
        delete_link(lid);
        continue;
      }
      // A link granted by another link is an Xgem link of that one. With granting link 300, link
      // 301 becomes Xgem on data link 300, while link 300 itself, or a link without this value,
      // becomes a Data link.
      const bool xgem_link = granting && *granting != lid;
      auto link = kinds.makeGponLink(*this, onu, lid, xgem_link ? link_type::Xgem : link_type::Data,
                                     static_cast<int>(*alloc), static_cast<int>(*xgem),
                                     xgem_link ? granting : std::nullopt);
      if (link && onu->addLink(link)) addLink(link);
    }
  }

  if (remove_unreg_onus) {
    for (const auto& o : getOnus()) {
      auto u = std::dynamic_pointer_cast<Onu>(o);
      // Objects that are not an Onu are passed over here, as they could never have been marked as
      // kept.
      if (!u || std::find(kept.begin(), kept.end(), u) != kept.end()) continue;
      removeOnu(o, true);
    }
  }
  return getOnus();
}

}  // namespace wuro
