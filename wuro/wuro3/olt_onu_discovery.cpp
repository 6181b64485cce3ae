// ONU discovery: the OLT's base links become ONU and link objects, and ONU
// objects whose ONUs are gone are dropped. EPON links the OLT does not
// heartbeat yet first complete OAM discovery, all of them in one batch.

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/paxu/paxu_ec.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/coroner.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/table_instances.h"

namespace wuro {

namespace {

using json = nlohmann::ordered_json;

constexpr std::uint64_t kRegistered = 1;
constexpr std::uint64_t kEnabled = 1, kDisabled = 2;
// The maker's OUI in a Remote Information TLV (type, length, 7 bytes of
// state, then the OUI).
constexpr std::uint8_t kMakerOui[3] = {0x2A, 0xEA, 0x15};
// One byte of type, one of length and seven of state give offset 9, so the OUI takes bytes 9 to 11
// and a TLV needs at least 12 bytes to hold it.
constexpr std::size_t kTlvOuiAt = 9;

// Unknown marks a link whose device id is not its own MAC; create_or_reuse refuses to build an ONU
// from it.
enum class EponOnuType { Dpoe, Orvik, Unknown };

const char* type_name(EponOnuType t) {
  switch (t) {
    case EponOnuType::Dpoe: return "DPoE ONU";
    case EponOnuType::Orvik: return "Orvik ONU";
    default: return "Unknown";
  }
}

// A missing key and a value of another type both give nullopt, so comparing the result with a
// constant is simply false for an unread field.
std::optional<std::uint64_t> disc_uint(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Returns the MAC in one canonical form. Missing, non-text, unparsable and all-zero addresses come
// back empty, so callers need a single empty() test.
std::string disc_mac(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  auto k = mac_key(it->get<std::string>());
  return k && *k != 0 ? mac_from_key(*k) : std::string();
}

// The value may arrive as binary or as text that still has to be converted; whatever cannot be
// converted ends up as empty octets.
Bytes disc_octets(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return {};
  if (it->is_binary()) return Bytes(it->get_binary().begin(), it->get_binary().end());
  if (!it->is_string()) return {};
  return paxu::text_to_octets(it->get_ref<const std::string&>()).value_or(Bytes{});
}

// An unreadable table counts as empty here. That suits the granted links, where nothing listed
// means nothing to do; the Base Link Table is read separately because there the difference
// matters.
std::vector<std::uint32_t> disc_table(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return {};
  return table_instances(*it).value_or(std::vector<std::uint32_t>{});
}

// The size test comes first so that the comparison cannot run past the end; a TLV shorter than 12
// bytes is not the maker's.
bool maker_tlv(const Bytes& tlv) {
  return tlv.size() >= kTlvOuiAt + 3 && std::equal(std::begin(kMakerOui), std::end(kMakerOui), tlv.begin() + kTlvOuiAt);
}

std::string no_colons(const std::string& mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out.push_back(c);
  return out;
}

// Compares parsed keys, so notation does not matter. Two addresses that both fail to parse are not
// equal.
bool same_mac(const std::string& a, const std::string& b) {
  auto ka = mac_key(a), kb = mac_key(b);
  return ka && kb && *ka == *kb;
}

// One EPON link waiting for OAM discovery.
struct PendingLink {
  std::uint32_t link_id = 0;
  std::string mac;  // colon form
  // 0 when neither source gave an LLID; the link still goes through OAM discovery.
  std::uint16_t llid = 0;
  EponOnuType type = EponOnuType::Dpoe;
  // Grows while the discovery results are sorted: secondary links that name this ONU are appended
  // behind its own link.
  std::vector<std::uint32_t> link_ids;  // the ONU's links, its own first
  Bytes tlv;
  // Starts as the link's own MAC and is replaced by the id from the OAM result. Equal to the MAC,
  // it marks the ONU's base link.
  std::string device_id;
  std::optional<int> version;
};

bool contains(const std::vector<std::shared_ptr<Onu>>& v, const std::shared_ptr<Onu>& o) {
  return std::find(v.begin(), v.end(), o) != v.end();
}

}  // namespace

// nullopt means that discovery could not run or could not read the base links; an OLT without ONUs
// gives an empty list instead. The refresh is needed only while no PON port object exists.
std::optional<std::vector<std::shared_ptr<OltOnu>>> Olt::discoverOnus(bool remove_unreg_onus) {
  if (!ponPort() && !refresh()) {
    ERROR("OLT {}  Unable to refresh latest information", address);
    return std::nullopt;
  }
  auto kinds = onuKinds();
  if (!kinds) {
    ERROR("OLT {}  No ONU classes to build discovered ONUs with", address);
    return std::nullopt;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return std::nullopt;
  }
  switch (mode()) {
    case PonMode::EPON: return eponDiscovery(*m, *kinds, remove_unreg_onus);
    case PonMode::GPON: return gponDiscovery(*m, *kinds, remove_unreg_onus);
    default:
      ERROR("OLT {}  Unable to discover ONUs - unknown PON mode", address);
      return std::nullopt;
  }
}

std::vector<std::shared_ptr<OltOnu>> Olt::getRegisteredOnus(bool remove_unreg_onus) {
  if (!ponPort() && !refresh()) {
    ERROR("OLT {}  Unable to refresh latest information", address);
    return {};
  }
  // The result is not used: when discovery fails, the caller still gets the ONUs the OLT object
  // holds at that moment.
  discoverOnus(remove_unreg_onus);
  return getOnus();
}

std::optional<std::vector<std::shared_ptr<OltOnu>>> Olt::eponDiscovery(paxu::Wuro_Paxu_Messages& m, OnuKinds& kinds,
                                                                       bool remove_unreg_onus) {
  // Taken before the pass changes the list. The clean-up at the end compares this snapshot with
  // `seen`, and objects that are not an Onu stay out of it.
  std::vector<std::shared_ptr<Onu>> previous;
  for (const auto& o : getOnus())
    if (auto u = std::dynamic_pointer_cast<Onu>(o)) previous.push_back(u);
  // `seen` holds the ONUs that survive this pass, `forced` those whose adoption failed and which
  // are dropped whatever remove_unreg_onus says.
  std::vector<std::shared_ptr<Onu>> seen, forced;
  std::vector<PendingLink> pending;
  std::vector<std::string> undiscovered;
  const bool verbose = options && options->verbose;

  const auto ids = table_instances(
      paxu().paxu_get("getRegisteredOnus", [&] { return m.get_attribute("PON Port", "Base Link Table", "PON Port"); }));
  // Without the table every ONU would look gone.
  if (!ids) {
    ERROR("OLT {}  Unable to read the Base Link Table", address);
    return std::nullopt;
  }
  if (ids->empty()) {
    DEBUG("OLT {}  No Base Links found ", address);
  } else if (auto port = ponPort(); port && !port->hbtxTemplateSent()) {
    port->init_hbtx();
  }

  const auto see = [&](const std::shared_ptr<Onu>& onu) {
    if (onu && !contains(seen, onu)) seen.push_back(onu);
  };
  // The ONU managed over this link, if any.
  const auto onu_of_link = [&](std::uint32_t id) { return std::dynamic_pointer_cast<Onu>(getOnuByLinkId(id)); };

  // Queues a link for the OAM batch. If the base link values lack the MAC or the LLID, both are
  // taken from the MPCP fields instead. True means that an entry was appended, which is what lets
  // a caller use pending.back().
  const auto add_pending = [&](std::uint32_t id, const json& v) -> bool {
    std::string mac = disc_mac(v, "MAC Address");
    auto llid = disc_uint(v, "LLID");
    if (mac.empty() || !llid) {
      const json f = m.get_mpcp_link_fields(id);
      if (!f.is_object() || f.empty()) {
        ERROR("OLT {}  Unable to get MAC Address and LLID for Link {}", address, id);
        return false;
      }
      mac = disc_mac(f, "mac_address");
      llid = disc_uint(f, "llid");
    }
    if (mac.empty()) {
      ERROR("OLT {}  Unable to get MAC Address for Link {}", address, id);
      ERROR("OLT {}  Dropping OLT Link {} - no address", address, id);
      return false;
    }
    PendingLink p;
    p.link_id = id;
    p.mac = mac;
    p.llid = static_cast<std::uint16_t>(llid.value_or(0));
    p.link_ids = {id};
    p.device_id = mac;
    pending.push_back(std::move(p));
    if (verbose) INFO("OLT {}  Adding Link {} LinkAddr {} LinkId {:08x}", address, id, mac, id);
    return true;
  };

  // An ONU is reused only if this pass has already marked it as seen, as happens when its
  // heartbeat was lost; otherwise a new object is built and listed. An ONU the coroner holds as
  // dead is reported alive first, before the type is checked.
  const auto create_or_reuse = [&](std::uint32_t id, const std::string& mac, EponOnuType type,
                                   std::optional<int> version) -> std::shared_ptr<Onu> {
    if (auto c = getCoroner(); c && c->is_onu_dead(mac)) c->onu_is_alive(mac);
    if (type == EponOnuType::Unknown) {
      ERROR("OLT {}  Unknown ONU Type: {} for Link ID: {} Address: {}", address, type_name(type), id, mac);
      return nullptr;
    }
    if (auto known = onu_of_link(id); known && contains(seen, known)) return known;
    auto onu = kinds.makeEponOnu(*this, mac, type == EponOnuType::Orvik, version);
    if (!onu) return nullptr;
    INFO("OLT {}  Adding {} {} to OLT's ONU List", address, type_name(type), mac);
    addOnu(onu);
    see(onu);
    return onu;
  };

  // Gives the link to its ONU first and to the OLT second, so a link that the ONU refuses never
  // reaches the OLT's list.
  const auto add_link = [&](const std::shared_ptr<Onu>& onu, std::uint32_t id, const std::string& mac,
                            std::optional<std::uint32_t> llid) -> bool {
    if (!onu || mac.empty() || !llid) {
      ERROR("OLT {} ONU {}  Unable to add Link: {} Address: {} - missing arguments", address,
            onu ? onu->address : std::string(), id, mac);
      return false;
    }
    INFO("OLT {} ONU {}  Adding Link: {} Address: {}", address, onu->address, id, mac);
    // The link whose MAC is the ONU's own address carries management and data; a link with a
    // different MAC carries data only.
    const int type = same_mac(mac, onu->address) ? link_type::Both : link_type::Data;
    auto link = kinds.makeEponLink(*this, onu, id, no_colons(mac), *llid, type);
    if (!link || !onu->addLink(link)) return false;
    INFO("OLT {} ONU {}  Adding OLT Link: {}  Address: {}", address, onu->address, id, mac);
    return addLink(link);
  };

  // Runs after the links are in place. On false the ONU has lost its links, and the caller puts it
  // in `forced` so that it leaves the OLT's list at the end.
  const auto initialise = [&](const std::shared_ptr<Onu>& onu) -> bool {
    if (onu->adopt_device()) {
      kinds.adopted(*onu);
      return true;
    }
    // Rolled back in the library only: the OLT keeps the ONU's links, so a
    // later pass can take the ONU up again.
    auto own = onu->getLinks();
    // Works on the copy in `own`, last link first, because the ONU's own list shrinks with each
    // removal.
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
      (*it)->cleanup(false);
      removeLink(*it);
      onu->removeLink(*it);
    }
    onu->cleanup();
    return false;
  };

  // (added, removed)
  const auto secondary_links = [&](const std::shared_ptr<Onu>& onu,
                                   const std::vector<std::uint32_t>& granted) -> std::pair<int, int> {
    // Brings the ONU's link objects in line with the granted links. A link whose MAC, LLID or
    // status cannot be read is skipped, neither added nor removed. The caller uses the removed
    // count to decide whether the ONU must be read again.
    int added = 0, removed = 0;
    for (std::uint32_t lid : granted) {
      const json f = m.get_mpcp_link_fields(lid);
      if (!f.is_object() || f.empty()) {
        ERROR("OLT {} Link {}  Unable to retrieve MPCP Link attributes", address, lid);
        continue;
      }
      const std::string mac = disc_mac(f, "mac_address");
      const auto llid = disc_uint(f, "llid");
      const auto status = disc_uint(f, "reg_status");
      if (mac.empty()) {
        ERROR("OLT {} Link {}  Unable to get MAC Address", address, lid);
        continue;
      }
      if (!llid) {
        ERROR("OLT {} Link {}  Unable to get LLID", address, lid);
        continue;
      }
      if (!status) {
        ERROR("OLT {} Link {}  Unable to get Registration Status", address, lid);
        continue;
      }
      const bool registered = *status == kRegistered;
      const auto obj = getLinkByLinkId(lid);
      if (registered && !obj) {
        if (add_link(onu, lid, mac, static_cast<std::uint32_t>(*llid))) ++added;
      } else if (obj && !registered && remove_unreg_onus) {
        for (std::uint32_t gone : granted)
          if (kinds.removeDataLinkById(*onu, gone)) ++removed;
        break;
      }
    }
    return {added, removed};
  };

  for (std::uint32_t id : *ids) {
    const json v = m.get_base_link_mpcp_vals(id);
    if (!v.is_object() || v.empty()) {
      ERROR("OLT {} Link {}  Unable to retrieve MPCP Link attributes", address, id);
      // Not read is not gone: the ONU stays until a pass that reads it.
      see(onu_of_link(id));
      continue;
    }
    // An unreadable status compares as not registered.
    const bool registered = disc_uint(v, "Registration Status") == kRegistered;
    const auto hbtx = disc_uint(v, "HBTx State");
    const auto granted = disc_table(v, "Granted Table");
    // Without a link object the base link is new to the library. It needs OAM discovery if its
    // heartbeat is disabled; otherwise the values already read are enough to build the ONU.
    if (!getLinkByLinkId(id)) {
      if (!registered) continue;
      if (!hbtx) {
        ERROR("OLT {} Link {}  Unable to get HBTX State", address, id);
        continue;
      }
      if (*hbtx == kDisabled) {
        // Granted links of an ONU that must be discovered anew are cleared first. They are found
        // by MAC, which also works when no ONU object exists; pending.back() is the entry
        // add_pending has just appended.
        if (add_pending(id, v) && !granted.empty()) clearDataLinksByOnuMac(pending.back().mac);
        continue;
      }
      const std::string mac = disc_mac(v, "MAC Address");
      const auto llid = disc_uint(v, "LLID");
      const Bytes tlv = disc_octets(v, "Remote Info TLV");
      if (mac.empty()) {
        ERROR("OLT {} Link {}  Unable to get MAC Address", address, id);
        continue;
      }
      if (!llid || *llid == 0) {
        ERROR("OLT {} Link {}  Unable to get LLID", address, id);
        continue;
      }
      if (tlv.empty()) {
        ERROR("OLT {} Link {}  Unable to get Remote Info TLV", address, id);
        continue;
      }
      // No OAM discovery ran for this link, so the type comes from the TLV stored on the OLT and
      // the OAM version stays unknown.
      auto onu = create_or_reuse(id, mac, maker_tlv(tlv) ? EponOnuType::Orvik : EponOnuType::Dpoe, std::nullopt);
      if (!onu) continue;
      // The base link goes in before the secondary links and before the adoption, which
      // initialise() starts.
      add_link(onu, id, mac, static_cast<std::uint32_t>(*llid));
      secondary_links(onu, granted);
      if (!initialise(onu)) forced.push_back(onu);
      continue;
    }
    auto onu = onu_of_link(id);
    if (!onu) continue;
    // With remove_unreg_onus the ONU is left unmarked, and that alone makes the clean-up at the
    // end remove it.
    if (!registered) {
      if (!remove_unreg_onus) see(onu);
      continue;
    }
    if (!hbtx) {
      ERROR("OLT {} Link {}  Unable to retrieve Heartbeat State", address, id);
      see(onu);
      continue;
    }
    if (*hbtx == kDisabled) {
      // The OLT lost the heartbeat: discovered again, the same object is reused.
      see(onu);
      // see() above has marked the ONU, which is why create_or_reuse later returns this object and
      // not a second one for the same link.
      if (add_pending(id, v)) {
        if (remove_unreg_onus) clearDataLinksByOnuMac(onu->address);
        kinds.clearCaches(*onu);
      }
      continue;
    }
    see(onu);
    if (!granted.empty() && secondary_links(onu, granted).second > 0) kinds.refresh(*onu);
  }

  if (!pending.empty()) {
    INFO("OLT {}  Waiting for links to be discovered", address);
    std::vector<std::string> macs;
    std::vector<std::uint16_t> llids;
    for (const auto& p : pending) {
      macs.push_back(p.mac);
      llids.push_back(p.llid);
    }
    // One call covers the whole batch; the wait depends on how many links are pending.
    const auto results = discoverLinksViaOam(macs, llids, WURO_DPOE_OAM_VERSION, pendingLinksWait(pending.size()));
    // MAC and LLID of every pending link, also of those joined to another.
    std::map<std::uint32_t, std::pair<std::string, std::uint16_t>> link_addr;
    for (const auto& p : pending) link_addr[p.link_id] = {p.mac, p.llid};
    // Claims of secondary links: the device id names their ONU.
    const auto is_pending_primary = [&](const std::string& mac) {
      // An entry whose result has not been looked at yet still has its own MAC as device id, so a
      // secondary link can find its ONU even if it comes earlier in the list than the base link.
      return std::find_if(pending.begin(), pending.end(), [&](const PendingLink& q) {
        return q.type != EponOnuType::Unknown && same_mac(q.mac, mac) && same_mac(q.device_id, q.mac);
      });
    };
    // The index advances only when an entry stays. After an erase the next entry has moved to
    // position i, and a further step would skip it.
    for (std::size_t i = 0; i < pending.size();) {
      PendingLink& p = pending[i];
      auto r = std::find_if(results.begin(), results.end(), [&](const EponLinkResult& x) { return same_mac(x.mac, p.mac); });
      if (r == results.end()) {
        ERROR("OLT {}  Link {} did not complete discovery", address, p.mac);
        undiscovered.push_back(p.mac);
        pending.erase(pending.begin() + static_cast<long>(i));
        continue;
      }
      p.tlv = r->remote_info;
      // The type was preset to DPoE, so a TLV without the maker's OUI, or an empty one, leaves it
      // at that.
      if (maker_tlv(p.tlv)) p.type = EponOnuType::Orvik;
      p.device_id = r->device_id.empty() ? p.mac : canonical_mac_or_zero(r->device_id);
      p.version = r->version;
      // The device id is the link's own MAC: this is a base link, and it stays in the list.
      // Heartbeating needs the TLV and is not enabled without one.
      if (same_mac(p.device_id, p.mac)) {
        if (!p.tlv.empty()) enableLinkHeartbeating(p.link_id, p.tlv);
        ++i;
        continue;
      }
      // A secondary link. Its device id is its own claim: it is taken only
      // for an ONU known here, a pending ONU or one already listed.
      p.type = EponOnuType::Unknown;
      p.link_ids.clear();
      const std::uint32_t lid = p.link_id;
      // Copies, because `p` refers into the vector and is no longer valid once the entry is
      // erased. From here on each branch erases it, so only base links remain after the loop.
      const std::string mac = p.mac, claim = p.device_id;
      // A link that already belongs to an ONU object cannot be moved to another ONU by its claim;
      // the existing assignment stays.
      if (auto held = std::dynamic_pointer_cast<Onu>(getLinkByLinkId(lid) ? getLinkByLinkId(lid)->getOnu() : nullptr);
          held && !same_mac(held->address, claim)) {
        WARNING("OLT {}  Link ID: {} Address: {} claims ONU {} but belongs to ONU {}", address, lid, mac, claim,
                held->address);
        pending.erase(pending.begin() + static_cast<long>(i));
        continue;
      }
      // The ONU is not built yet, so the link id is only noted; the link object follows in the
      // loop below, after the ONU's own link.
      if (auto q = is_pending_primary(claim); q != pending.end()) {
        INFO("OLT {}  Adding Link: {} to ONU: {}", address, lid, claim);
        q->link_ids.push_back(lid);
        pending.erase(pending.begin() + static_cast<long>(i));
        continue;
      }
      if (auto known = std::dynamic_pointer_cast<Onu>(getOnuByAddress(claim))) {
        add_link(known, lid, mac, link_addr[lid].second);
        pending.erase(pending.begin() + static_cast<long>(i));
        continue;
      }
      ERROR("OLT {}  Link ID: {} Address: {} was found for an unknown ONU: {}", address, lid, mac, claim);
      pending.erase(pending.begin() + static_cast<long>(i));
    }
    INFO("OLT {}  Done link discovery", address);
    for (const auto& p : pending) {
      auto onu = create_or_reuse(p.link_id, p.mac, p.type, p.version);
      if (!onu) continue;
      for (std::uint32_t lid : p.link_ids) {
        // A reused ONU may still have this link object; a second one for the same id is not made.
        if (getLinkByLinkId(lid)) continue;
        const auto& [mac, llid] = link_addr[lid];
        add_link(onu, lid, mac, llid);
      }
      if (!initialise(onu)) forced.push_back(onu);
    }
  }

  if (remove_unreg_onus) {
    // A base link that could not be read has marked its ONU as seen, so an ONU is not removed here
    // for a failed read.
    for (const auto& onu : previous) {
      if (contains(seen, onu)) continue;
      INFO("OLT {}  Removing ONU {} from OLT's List", address, onu->address);
      removeOnu(onu, true);
    }
  }
  for (const auto& onu : forced) {
    INFO("OLT {}  Removing ONU {} from OLT's List", address, onu->address);
    removeOnu(onu, true);
  }
  // Replaces the whole list, so a pass in which each pending link answered, or none was pending,
  // leaves it empty.
  setUndiscAddrList(std::move(undiscovered));
  return getOnus();
}

}  // namespace wuro
