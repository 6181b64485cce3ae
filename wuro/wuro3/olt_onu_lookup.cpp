// ONUs by their identifier (EPON MAC, GPON serial number or registration
// id), also when no ONU object exists: the ONU's base link is then found on
// the OLT, and its links are removed there.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/text.h"
#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/table_instances.h"

namespace wuro {

namespace {

using json = nlohmann::ordered_json;

// Guards the pointer alone; calls into the object it points to are made without this lock.
std::mutex default_kinds_m;
std::shared_ptr<OnuKinds> default_kinds;  // under default_kinds_m

std::optional<std::uint64_t> lookup_uint(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// "ABCD-1234ABCD" -> "ABCD1234abcd"; other ids unchanged.
std::string normalised_serial(const std::string& id) {
  // For "ABCD-1234ABCD" the first four characters are put in upper case and the part after the
  // dash in lower case. An id without a dash, or of five characters or fewer, is returned as
  // given, so it must already be in the form findBaseLinkId compares with.
  const auto dash = id.find('-');
  if (id.size() <= 5 || dash == std::string::npos) return id;
  std::string out = id.substr(0, 4);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string rest = id.substr(dash + 1);
  std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::tolower(c); });
  return out + rest;
}

}  // namespace

void setDefaultOnuKinds(std::shared_ptr<OnuKinds> kinds) {
  std::lock_guard g(default_kinds_m);
  default_kinds = std::move(kinds);
}

// Returns a shared reference, so a caller can go on using the object after another one has been
// set. Null until one is set.
std::shared_ptr<OnuKinds> defaultOnuKinds() {
  std::lock_guard g(default_kinds_m);
  return default_kinds;
}

void Olt::setUndiscAddrList(std::vector<std::string> macs) {
  // The wait for the lock is bounded. If it runs out, the earlier list stays in place and the new
  // one is lost.
  if (!my_lock_.tryLock(kRegistryLockWait)) {
    ERROR("OLT {}  Unable to record the undiscovered links - list is busy", address);
    return;
  }
  undiscAddrList_ = std::move(macs);
  my_lock_.unlock();
}

// The wait is for the whole batch of links and has two steps: the longer list, from
// kManyPendingLinks on, gets its own value.
common::Clock::duration Olt::pendingLinksWait(std::size_t pending) {
  return pending >= kManyPendingLinks ? kManyPendingLinksWait : kPendingLinksWait;
}

std::shared_ptr<OltOnu> Olt::getOnuByAddress(const std::string& mac) {
  const auto want = mac_key(mac);
  // Needed because two nullopt values compare equal: without this return, unparsable text would
  // match an ONU whose own address does not parse.
  if (!want) return nullptr;
  for (const auto& onu : getOnus())
    if (auto o = std::dynamic_pointer_cast<Onu>(onu); o && mac_key(o->address) == want) return onu;
  return nullptr;
}

std::shared_ptr<OltOnu> Olt::getOnuById(const std::string& onu_id) {
  if (onu_id.empty()) return nullptr;
  // On EPON the id is a MAC and is compared as a parsed key; in the other modes each ONU decides
  // for itself whether the id is its own.
  if (mode() == PonMode::EPON) return getOnuByAddress(onu_id);
  for (const auto& onu : getOnus())
    if (onu && onu->matchesOnuId(onu_id)) return onu;
  return nullptr;
}

// Asks the ONU object first, which needs no message to the OLT. Without an object, or if it has no
// management link, the base links on the OLT are searched one by one.
std::optional<std::uint32_t> Olt::findBaseLinkId(const std::string& onu_id) {
  if (auto onu = getOnuById(onu_id)) {
    if (auto id = onu->mgmtLinkId()) return id;
  }
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const auto ids = table_instances(
      paxu().paxu_get("findBaseLinkId", [&] { return m->get_attribute("PON Port", "Base Link Table", "PON Port"); }));
  if (!ids) return std::nullopt;
  if (mode() == PonMode::EPON) {
    const auto want = mac_key(onu_id);
    if (!want) return std::nullopt;
    for (std::uint32_t id : *ids) {
      // A link whose fields cannot be read is passed over, so nullopt can also mean that the ONU's
      // own link did not answer.
      const json f = m->get_mpcp_link_fields(id);
      if (auto it = f.find("mac_address"); it != f.end() && it->is_string() && mac_key(it->get<std::string>()) == want)
        return id;
    }
    return std::nullopt;
  }
  const std::string want = normalised_serial(onu_id);
  for (std::uint32_t id : *ids) {
    const json v = m->get_base_link_ploam_vals(id, std::vector<std::string>{"ONU Serial Number"}).values;
    const auto serial = lookup_uint(v, "ONU Serial Number");
    if (!serial) continue;
    std::string vendor;
    for (int s = 56; s >= 32; s -= 8) vendor.push_back(static_cast<char>((*serial >> s) & 0xFF));
    // Vendor bytes that are no text name no ONU.
    if (!std::all_of(vendor.begin(), vendor.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) continue;
    // Builds the same text as discovery does: for 0x41424344000000FF the padding to eight digits
    // gives "ABCD000000ff". Without the padding, serials with leading zeros would not match.
    if (vendor + fmt::format("{:08x}", static_cast<std::uint32_t>(*serial & 0xFFFFFFFFu)) == want) return id;
  }
  return std::nullopt;
}

// Removes one link with what refers to it: first the entries in the networks and cross connects,
// then the redirect filter, then the link itself. Only the delete decides the result, so the
// references may be gone even when this returns false.
bool Olt::clearOnuLink(std::uint32_t link_id) {
  // Copies under my_lock; while it is busy the domains are left as they are.
  if (auto lists = objectLists()) {
    for (const auto& n : lists->networkList) {
      if (!n) continue;
      n->clearStaticMacAddressesByLinkId(link_id);
      n->removePonInletsByLinkId(link_id);
      // Flooding is cleared only where this link is the default outlet; networks that flood
      // elsewhere keep their setting.
      if (n->defaultOutlet() == link_id) n->clearFloodingLink();
    }
    for (const auto& x : lists->xConnectList)
      if (x) x->removePonInletsByLinkId(link_id);
  }
  auto m = getOamTransport();
  if (!m) return false;
  // The link goes next; a filter left behind goes with it.
  m->set_attribute("Control Frame Redirect", "Filter", nullptr, "PON Link", link_id);
  const DeviceReply d = paxu().paxu_set_w_rc_list("clearOnuLink", [&] { return m->delete_pon_link(link_id); });
  if (!d.ok()) ERROR("OLT {}  Failed to cleanup Data Link {} - {}", address, link_id, paxu_response_name(d.codes()));
  return d.ok();
}

namespace {

// The granted links of a base link as the OLT lists them; nullopt when not read.
std::optional<std::vector<std::uint32_t>> granted_links(const Olt& olt, paxu::Wuro_Paxu_Messages& m,
                                                        std::uint32_t base) {
  return table_instances(olt.paxu().paxu_get(
      "grantedLinks", [&] { return m.get_attribute("PON Link", "Granted Link Table", "PON Link", base); }));
}

}  // namespace

// Two ways to the same end: through the ONU object if there is one, so that its own link list
// stays in step, otherwise directly on the OLT by way of the base link's granted links. The base
// link itself is not deleted here.
bool Olt::clearDataLinksByOsn(const std::string& onu_id) {
  if (auto known = std::dynamic_pointer_cast<Onu>(getOnuById(onu_id))) {
    bool ok = true;
    const auto data = known->getDataLinks();
    if (mode() == PonMode::EPON) {
      // The DPoE ONU drops its last secondary link per call.
      for (std::size_t i = 1; i < data.size(); ++i) ok = known->removeDataLink(nullptr) && ok;
    } else {
      for (const auto& l : data) ok = known->removeDataLink(l) && ok;
    }
    return ok;
  }
  const auto base = findBaseLinkId(onu_id);
  if (!base) {
    ERROR("OLT {}  Unable to find ONU {}", address, onu_id);
    return false;
  }
  auto m = getOamTransport();
  if (!m) return false;
  const auto granted = granted_links(*this, *m, *base);
  // An unread table is a failure, whereas an empty one means there is nothing to clear and gives
  // true.
  if (!granted) {
    ERROR("OLT {}  Unable to read the Granted Link Table of Link {}", address, *base);
    return false;
  }
  // Stops at the first link that cannot be deleted; the links after it stay on the OLT.
  for (std::uint32_t id : *granted)
    if (!clearOnuLink(id)) return false;
  return true;
}

// The same work under a MAC name: the lookups behind it choose between MAC and serial number by
// the PON mode.
bool Olt::clearDataLinksByOnuMac(const std::string& onu_id) { return clearDataLinksByOsn(onu_id); }

bool Olt::deleteOnuById(const std::string& onu_id) {
  if (auto known = getOnuById(onu_id)) {
    // removeOnu reports on the links through this pointer; the deletion counts as done only if
    // both results are true.
    bool links = true;
    const bool removed = removeOnu(known, true, &links);
    return removed && links;
  }
  const auto base = findBaseLinkId(onu_id);
  if (!base) {
    ERROR("OLT {}  Unable to find ONU {}", address, onu_id);
    return false;
  }
  // The data links go first, and the base link only if that succeeded. If it fails, the base link
  // is still there, so a later call can find the ONU again and finish.
  return clearDataLinksByOsn(onu_id) && clearOnuLink(*base);
}

std::optional<std::string> Olt::getLastDeregReasonById(const std::string& onu_id) {
  if (auto known = std::dynamic_pointer_cast<Onu>(getOnuById(onu_id))) return known->getLastDeregReason();
  const auto base = findBaseLinkId(onu_id);
  // Set only when the base link was found, which is what makes the use of *base below valid.
  auto m = base ? getOamTransport() : nullptr;
  if (m) {
    const auto r = paxu().paxu_get("getLastDeregReasonById", [&] {
      return m->get_attribute("PON Link", "Deregistration Reason", "PON Link", *base);
    });
    if (r.has_value() && r.value().is_number_unsigned())
      if (auto name = paxu::PaxuDeregistrationReasonEnum.find(r.value().get<std::uint32_t>()))
        return std::string(*name);
  }
  ERROR("OLT {}  Unable to find ONU {}", address, onu_id);
  return std::nullopt;
}

std::vector<std::uint32_t> Olt::getAllocIdsByOsn(const std::string& osn) {
  if (mode() == PonMode::EPON) {
    ERROR("OLT {}  Clearing data links is only supported in XGS-PON mode", address);
    return {};
  }
  std::vector<std::uint32_t> ids;
  if (auto known = std::dynamic_pointer_cast<Onu>(getOnuById(osn))) {
    // These are link ids, not Alloc IDs yet; the loop at the end reads the Alloc ID of each from
    // the OLT, whichever way the ids were found.
    for (const auto& l : known->getDataLinks()) ids.push_back(l->linkId);
  } else if (const auto base = findBaseLinkId(osn)) {
    auto m = getOamTransport();
    if (!m) return {};
    if (auto granted = granted_links(*this, *m, *base)) ids = *granted;
  } else {
    ERROR("OLT {}  Unable to find ONU {}", address, osn);
    return {};
  }
  auto m = getOamTransport();
  if (!m) return {};
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids) {
    const auto r = paxu().paxu_get("getAllocIdsByOsn", [&] { return m->get_attribute("PLOAM", "Alloc ID", "PON Link", id); });
    // Links that give no number or an Alloc ID of 0 are left out, so the result can be shorter
    // than the list of links and does not line up with it by position.
    if (r.has_value() && r.value().is_number_unsigned() && r.value().get<std::uint64_t>() != 0)
      out.push_back(r.value().get<std::uint32_t>());
  }
  return out;
}

std::shared_ptr<Onu> Olt::addPreProvisionedXgsPonOnu(std::uint32_t base_link, const std::string& osn,
                                                     std::optional<int> onu_id) {
  auto kinds = onuKinds();
  // Five characters are the least that leave one for the serial after the four of the vendor id;
  // the substr and index calls below rely on this.
  if (!kinds || osn.size() < 5) {
    ERROR("OLT {}  Failed to add Pre-Provisioned ONU {}", address, osn);
    return nullptr;
  }
  const std::string vendor = osn.substr(0, 4);
  const std::string serial = osn.substr(4);
  // The display address only (two vendor characters and the serial): two
  // ONUs may share it, their serial numbers tell them apart.
  std::string digits = fmt::format("{:02x}{:02x}", static_cast<unsigned char>(vendor[0]),
                                   static_cast<unsigned char>(vendor[1])) +
                       serial;
  // Brings the text to exactly 12 digits. "ABCD12345678" gives "4142" + "12345678" and fits;
  // "ABCD123" gives "4142123" and is filled up to "414212300000"; a longer serial is cut.
  digits.resize(12, '0');
  const std::string pseudo_mac = mac_ascii_str_to_hex_str(common::lower(digits));
  auto onu = kinds->makeGponOnu(*this, pseudo_mac, base_link, vendor, serial, onu_id);
  auto mgmt = onu ? kinds->makeGponLink(*this, onu, base_link, link_type::Mgmt, std::nullopt, std::nullopt,
                                        std::nullopt)
                  : nullptr;
  // The steps run from left to right and stop at the first failure. There is no adoption here,
  // since the ONU need not be present; a later discovery pass adopts it once it is registered.
  if (!onu || !mgmt || !onu->addLink(mgmt) || !addLink(mgmt) || !addOnu(onu)) {
    // Undoes the library side only. The base link on the OLT is left to the caller, which knows
    // whether it created it.
    if (mgmt) removeLink(mgmt);
    if (onu) onu->cleanup();
    ERROR("OLT {}  Failed to add Pre-Provisioned ONU {}", address, osn);
    return nullptr;
  }
  INFO("OLT {}  Added Pre-Provisioned ONU {}", address, osn);
  return onu;
}

std::shared_ptr<Onu> Olt::preProvisionXgsPonOnt(const std::string& osn, int onu_id, const std::string& reg_id) {
  if (!chkFwVersion("R2.2.0")) {
    ERROR("OLT {}  Cannot pre-provision ONU {} - Not supported in this OLT version", address, osn);
    return nullptr;
  }
  // The normal form is used where there is one; an empty result means that the text is looked up
  // and stored as given.
  const std::string normal = is_valid_osn(osn, false);
  // Checked before the link is created, so a duplicate leaves nothing to undo on the OLT.
  if (getOnuById(normal.empty() ? osn : normal)) {
    ERROR("OLT {}  ONU with ONU-ID {} already exists on OLT", address, onu_id);
    return nullptr;
  }
  const auto link = createXgsPonBaseLink(osn, onu_id, reg_id);
  if (!link) {
    ERROR("OLT {}  Failed to create Link for Pre-Provisioned ONU {}", address, osn);
    return nullptr;
  }
  auto onu = addPreProvisionedXgsPonOnu(*link, normal.empty() ? osn : normal, onu_id);
  // The link was created just above for this ONU alone, so it is deleted again when the object
  // cannot be added. Without a transport this counts as no answer and is logged as a failed
  // clean-up.
  if (!onu) {
    auto m = getOamTransport();
    const DeviceReply d = m ? paxu().paxu_set_w_rc_list("preProvisionXgsPonOnt", [&] { return m->delete_pon_link(*link); })
                            : DeviceReply::no_answer();
    if (!d.ok()) ERROR("OLT {}  Failed to cleanup Link {} - {}", address, *link, paxu_response_name(d.codes()));
  }
  return onu;
}

}  // namespace wuro
