// Networks: the multipoint switching domains with their NNI inlet.

#include "wuro/wuro3/network.h"

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/protocol_filter.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {
constexpr CodeName kNetworkTypes[] = {{0, "L2Switched"}};
}  // namespace

const NameToCode NetworkTypeEnum{kNetworkTypes};

Network::Network() = default;

// The network has no id yet, so the log prefix starts with 0x0. setNetworkId rewrites it once the
// id is known, and id 26 then appears as "Network 0x1A".
Network::Network(Olt& olt, std::string networkType, TagMatch tagMatch, std::optional<TagOps> tagOps)
    : SwitchDomain(olt), network_type_(std::move(networkType)), tag_match_(std::move(tagMatch)), tag_ops_(std::move(tagOps)) {
  setLogCtxt(fmt::format("OLT {} Network 0x{:X} ", olt_mac_, 0));
}

Network::~Network() = default;

void Network::setNetworkId(std::uint32_t id) {
  // TryHold can fail to get the lock, so each user of my_lock_ tests it and picks a fallback. Here
  // the id stays as it was and the failure is logged. One hold covers both the id and the log
  // prefix, which keeps them in step.
  TryHold g(my_lock_);
  if (!g) {
    ERROR("{}  Unable to set Network Id: {}", log_ctxt(), id);
    return;
  }
  SwitchDomain::setNetworkId(id);
  setLogCtxt(fmt::format("OLT {} Network 0x{:X} ", olt_mac_, id));
}

// Returns a copy taken under the lock, or a default-constructed match when the lock is not
// obtained.
TagMatch Network::tagMatch() const {
  TryHold g(my_lock_);
  return g ? tag_match_ : TagMatch{};
}
std::optional<TagOps> Network::tagOps() const {
  TryHold g(my_lock_);
  return g ? tag_ops_ : std::nullopt;
}
// Match and operations are replaced under one hold. cleanup passes both to the OLT to name the NNI
// inlet it removes, so they have to describe what the OLT really holds.
void Network::setNniSide(TagMatch tagMatch, std::optional<TagOps> tagOps) {
  TryHold g(my_lock_);
  if (!g) return;
  tag_match_ = std::move(tagMatch);
  tag_ops_ = std::move(tagOps);
}

namespace {

// Builds the reference by which the OLT names a PON link, used for static MAC entries and for the
// default outlet. The value is the OLT link id, not the LLID or XGEM port id: link 7 gives branch
// 0x0C, leaf 0x0011, value 7.
json pon_link_ref(std::uint32_t linkId) { return json{{"branch", 0x0C}, {"leaf", 0x0011}, {"value", linkId}}; }

// The (MAC, OLT link id) rows of a decoded MAC table that carry both.
std::vector<MacEntry> mac_rows(const json& v) {
  std::vector<MacEntry> out;
  // A value that is not an array, such as null, yields no rows instead of an error.
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // json::value() throws on anything but an object, so other elements are skipped before their
    // keys are looked up. The null defaults below then turn a missing key into a skipped row.
    if (!e.is_object()) continue;
    const json link = e.value("Link", json());
    const json mac = e.value("MAC Address", json());
    std::optional<std::uint32_t> id;
    // The link comes either as a reference object, {"value": 7}, or as the bare number 7. Both
    // give link id 7.
    if (link.is_object() && link.value("value", json()).is_number_unsigned()) id = link["value"].get<std::uint32_t>();
    else if (link.is_number_unsigned()) id = link.get<std::uint32_t>();
    if (id && mac.is_string()) out.emplace_back(mac.get<std::string>(), *id);
  }
  return out;
}

}  // namespace

std::shared_ptr<NetworkInlet> Network::addPonInlet(const std::shared_ptr<InletLink>& link, const TagMatch& tagMatch,
                                                   const std::optional<TagOps>& tagOps) {
  // The base does the real work. The link is told only when an inlet came back, so a failed add
  // leaves no back reference on it.
  auto inlet = SwitchDomain::addPonInlet(link, tagMatch, tagOps);
  if (inlet)
    if (auto self = std::dynamic_pointer_cast<Network>(weak_from_this().lock())) link->addNetwork(self);
  return inlet;
}

bool Network::removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt) {
  if (!SwitchDomain::removePonInlet(inlet, update_olt)) return false;
  // A link can have several inlets here with different tags. If link 7 has two and one is removed,
  // the other still needs the back reference, so the link is told only when the last one goes.
  if (!getPonInletsByLinkId(inlet->inletId()).empty()) return true;
  auto dir = links();
  // The link may already have left the directory. There is then no back reference to drop, and the
  // removal still counts as done.
  auto link = dir ? dir->linkByLinkId(inlet->inletId()) : nullptr;
  auto self = std::dynamic_pointer_cast<Network>(weak_from_this().lock());
  if (link && self) link->removeNetwork(self);
  return true;
}

// Learned addresses are not cached, so each call reads the OLT. The rows arrive with OLT link ids
// and leave with LLIDs or XGEM port ids: a MAC on link 7 whose PON id is 5121 is returned with
// 5121.
std::optional<std::vector<MacEntry>> Network::getLearningTable(bool falseOnFailure) {
  auto m = transport();
  const std::string ctx = log_ctxt();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", ctx);
    if (falseOnFailure) return std::nullopt;
    return std::vector<MacEntry>{};
  }
  auto o = olt();
  const common::ReadResult r = o->paxu().paxu_get("getLearningTable", [&] {
    return m->get_attribute("L2 Switching Domain", "Learning MAC Table", "L2 Switching Domain", getNetworkId());
  });
  // An empty answer is a success and means that nothing has been learned. Only a read that is
  // neither a value nor empty takes the failure path.
  if (!r.has_value() && !r.is_empty()) {
    if (falseOnFailure) return std::nullopt;
    return std::vector<MacEntry>{};
  }
  std::vector<MacEntry> out;
  auto dir = links();
  for (const auto& [mac, linkId] : mac_rows(r.value())) {
    auto link = dir ? dir->linkByLinkId(linkId) : nullptr;
    // A row for a link that is not in the directory is dropped without a log line, whereas a known
    // link without a PON id is dropped with a warning.
    if (!link) continue;
    const auto id = link->getPonId();
    if (!id) {
      WARNING("{} Unable to lookup LLID/Alloc-ID for Link {} for learned MAC Address {}", ctx, linkId, mac);
      continue;
    }
    out.emplace_back(mac, *id);
  }
  // Pairs sort by MAC text and then by id, so the result does not depend on the order in which the
  // OLT lists its rows.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::uint32_t> Network::getLearningDict() {
  std::map<std::string, std::uint32_t> out;
  // A MAC listed twice keeps its last id, and because the table is sorted that is the highest one:
  // 5121 and 5130 leave 5130. A failed read gives an empty map, the same as an empty table.
  for (const auto& [mac, id] : getLearningTable().value_or(std::vector<MacEntry>{})) out[mac] = id;
  return out;
}

bool Network::clearLearningTable() {
  const DeviceReply r = setDomain("L2 Switching Domain", "Action Clear Learned MAC Table", nullptr);
  if (!r.ok()) ERROR("{} Unable to clear Learning Table - {}", log_ctxt(), paxu_response_name(r.codes()));
  return r.ok();
}

std::optional<int> Network::getLearningLimit(bool forceUpdate) {
  if (!forceUpdate) {
    TryHold g(my_lock_);
    // Without the lock or a cached value the code goes on to ask the OLT, so a busy lock costs a
    // request but not the answer.
    if (g && learning_limit_) return learning_limit_;
  }
  auto m = transport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return std::nullopt;
  }
  const common::ReadResult r = olt()->paxu().paxu_get("getLearningLimit", [&] {
    return m->get_attribute("L2 Switching Domain", "Learning Limit", "L2 Switching Domain", getNetworkId());
  });
  // An answer that is not an integer is reported as nullopt and leaves the cached limit as it was.
  if (!r.has_value() || !r.value().is_number_integer()) return std::nullopt;
  cacheLearningLimit(r.value().get<int>());
  return r.value().get<int>();
}

void Network::cacheLearningLimit(std::optional<int> limit) {
  TryHold g(my_lock_);
  if (g) learning_limit_ = limit;
}

bool Network::setLearningLimit(int val) {
  const std::string ctx = log_ctxt();
  // Both ends are allowed: with limits of 0 and 2046, 2046 passes and 2047 is refused before
  // anything is sent.
  if (val < MIN_LEARNING_LIMIT || val > MAX_LEARNING_LIMIT) {
    ERROR("{} Learning Limit value of ({}) out of range.  Valid range is ({} - {})", ctx, val, MIN_LEARNING_LIMIT,
          MAX_LEARNING_LIMIT);
    return false;
  }
  // This may itself read the OLT when no limit is cached. If that read fails, the nullopt compares
  // unequal to val and the write goes ahead.
  if (getLearningLimit() == val) return true;
  const DeviceReply r = setDomain("L2 Switching Domain", "Learning Limit", val);
  if (!r.ok()) {
    ERROR("{} Failed to set Learning Limit to {} - {}", ctx, val, paxu_response_name(r.codes()));
    return false;
  }
  // Cached only after the OLT has accepted the value, so a refused write does not change what
  // later reads return.
  cacheLearningLimit(val);
  return true;
}

// static_macs_ holds OLT link ids, while callers deal in LLIDs or XGEM port ids. The translation
// is done on each call, so the cache stays valid if a link's PON id changes.
std::vector<MacEntry> Network::getStaticMacTable(std::optional<std::uint32_t> llid_or_xgem_id, bool forceUpdate) {
  if (!fw("R2.2.0")) return {};
  std::optional<std::vector<MacEntry>> cached;
  {
    TryHold g(my_lock_);
    // A copy is taken so that the lock is not held during the OLT request and the directory
    // lookups below.
    if (g) cached = static_macs_;
  }
  if (!cached || forceUpdate) {
    if (auto m = transport()) {
      const common::ReadResult r = olt()->paxu().paxu_get("getStaticMacTable", [&] {
        return m->get_attribute("L2 Switching Domain", "Static MAC Table", "L2 Switching Domain", getNetworkId());
      });
      // An empty answer is stored as an empty table, which then counts as read. A failed read
      // leaves the earlier copy in place, so even with forceUpdate the caller gets the last known
      // entries.
      if (r.has_value() || r.is_empty()) {
        cached = mac_rows(r.value());
        TryHold g(my_lock_);
        if (g) static_macs_ = cached;
      }
    } else {
      ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    }
  }
  std::vector<MacEntry> out;
  if (!cached) return out;
  auto dir = links();
  // With an id given, only that link's entries are returned, and an id that matches no link gives
  // an empty list.
  if (llid_or_xgem_id) {
    auto link = dir ? dir->linkByPonId(*llid_or_xgem_id) : nullptr;
    if (link)
      for (const auto& [mac, linkId] : *cached)
        if (linkId == link->getLinkId()) out.emplace_back(mac, *llid_or_xgem_id);
  } else {
    for (const auto& [mac, linkId] : *cached) {
      auto link = dir ? dir->linkByLinkId(linkId) : nullptr;
      const auto id = link ? link->getPonId() : std::nullopt;
      // Entries whose link is unknown or has no PON id are left out of the result but stay in the
      // cache, so removal by link id can still find them.
      if (id) out.emplace_back(mac, *id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::uint32_t> Network::getStaticMacDict(std::optional<std::uint32_t> llid_or_xgem_id,
                                                               bool forceUpdate) {
  std::map<std::string, std::uint32_t> out;
  // As in getLearningDict, a MAC present on two links keeps the higher id.
  for (const auto& [mac, id] : getStaticMacTable(llid_or_xgem_id, forceUpdate)) out[mac] = id;
  return out;
}

bool Network::clearStaticMacTable() {
  const std::string ctx = log_ctxt();
  if (!fw("R2.2.0")) {
    ERROR("{} Clearing Static MAC Table is not supported on this OLT version", ctx);
    return false;
  }
  const DeviceReply r = setDomain("L2 Switching Domain", "Action Clear Static MAC Table", nullptr);
  if (!r.ok()) {
    ERROR("{} Unable to clear Static MAC Table - {}", ctx, paxu_response_name(r.codes()));
    return false;
  }
  TryHold g(my_lock_);
  // Set to an empty table and not to nullopt: the contents are now known, so the next
  // getStaticMacTable needs no request.
  if (g) static_macs_ = std::vector<MacEntry>{};
  return true;
}

bool Network::addStaticMacAddress(std::uint32_t llid_or_xgem_id, const std::string& cpe_mac) {
  const std::string ctx = log_ctxt();
  if (!fw("R2.2.0")) {
    ERROR("{} Adding Static MAC Addresses is not supported on this OLT version", ctx);
    return false;
  }
  auto dir = links();
  auto link = dir ? dir->linkByPonId(llid_or_xgem_id) : nullptr;
  // The PON id has to resolve to a link in the directory, because the OLT entry and the cache both
  // use the link id obtained from it.
  if (!link || cpe_mac.empty() || !is_valid_mac(cpe_mac)) {
    ERROR("{} Either the LLID/XGEM Port-ID {:04X} or Static MAC Address {} is not valid", ctx, llid_or_xgem_id, cpe_mac);
    return false;
  }
  const MacEntry e{cpe_mac, link->getLinkId()};
  {
    TryHold g(my_lock_);
    // An entry already cached counts as added and nothing is sent. The match is on the exact MAC
    // text together with the link id, so the same MAC on another link is still sent.
    if (g && static_macs_ && std::find(static_macs_->begin(), static_macs_->end(), e) != static_macs_->end()) return true;
  }
  const DeviceReply r = setDomain("L2 Switching Domain", "Action Add Static MAC entry",
                                  json{{"Link", pon_link_ref(link->getLinkId())}, {"MAC Address", cpe_mac}});
  if (!r.ok()) {
    ERROR("{} Unable to add CPE {} to LLID/XGEM Port-ID {:04X} in Static MAC Table - {}", ctx, cpe_mac, llid_or_xgem_id,
          paxu_response_name(r.codes()));
    return false;
  }
  TryHold g(my_lock_);
  if (g) {
    if (!static_macs_) static_macs_ = std::vector<MacEntry>{};
    static_macs_->push_back(e);
  }
  return true;
}

bool Network::removeStaticMacAddress(std::uint32_t llid_or_xgem_id, const std::string& cpe_mac) {
  const std::string ctx = log_ctxt();
  if (!fw("R2.2.0")) {
    ERROR("{} Removing Static MAC Addresses is not supported on this OLT version", ctx);
    return false;
  }
  auto dir = links();
  auto link = dir ? dir->linkByPonId(llid_or_xgem_id) : nullptr;
  if (!link || cpe_mac.empty() || !is_valid_mac(cpe_mac)) {
    ERROR("{} Either the LLID/XGEM Port-ID {:04X} or Static MAC Address {} is not valid", ctx, llid_or_xgem_id, cpe_mac);
    return false;
  }
  // The work is done by link id. This wrapper only translates the PON id, checks the MAC and logs
  // the failure in the caller's terms.
  if (!removeStaticMacAddressByLinkId(link->getLinkId(), cpe_mac)) {
    ERROR("{} Unable to remove CPE {} on LLID/XGEM Port-ID {:04X} from Static MAC Table", ctx, cpe_mac, llid_or_xgem_id);
    return false;
  }
  return true;
}

// The removal step shared by the single and the per-link paths. The cache entry goes only after
// the OLT has confirmed, so a refused removal can be tried again.
bool Network::removeStaticOnOlt(std::uint32_t linkId, const std::string& mac) {
  const DeviceReply r = setDomain("L2 Switching Domain", "Action Remove Static MAC entry",
                                  json{{"Link", pon_link_ref(linkId)}, {"MAC Address", mac}});
  if (!r.ok()) {
    ERROR("{} Unable to remove CPE {} on Link {} from Static MAC Table - {}", log_ctxt(), mac, linkId,
          paxu_response_name(r.codes()));
    return false;
  }
  TryHold g(my_lock_);
  // Erases each copy equal to this MAC and link, so a duplicate in the cache does not survive the
  // removal.
  if (g && static_macs_)
    static_macs_->erase(std::remove(static_macs_->begin(), static_macs_->end(), MacEntry{mac, linkId}),
                        static_macs_->end());
  return true;
}

bool Network::removeStaticMacAddressByLinkId(std::uint32_t linkId, const std::string& cpe_mac) {
  // On an OLT version without static MACs there is nothing to remove, so this is a success.
  // clearStaticMacAddressesByLinkId reports false in the same case.
  if (!fw("R2.2.0")) return true;
  bool cached = false;
  {
    TryHold g(my_lock_);
    cached = g && static_macs_ &&
             std::find(static_macs_->begin(), static_macs_->end(), MacEntry{cpe_mac, linkId}) != static_macs_->end();
  }
  if (!cached) return true;
  return removeStaticOnOlt(linkId, cpe_mac);
}

bool Network::clearStaticMacAddresses(std::uint32_t llid_or_xgem_id, bool update_olt) {
  const std::string ctx = log_ctxt();
  if (!fw("R2.2.0")) {
    ERROR("{} Clearing Static MAC Addresses is not supported on this OLT version", ctx);
    return false;
  }
  auto dir = links();
  auto link = dir ? dir->linkByPonId(llid_or_xgem_id) : nullptr;
  if (!link) {
    ERROR("{} The LLID/XGEM Port-ID {:04X} is not valid", ctx, llid_or_xgem_id);
    return false;
  }
  if (!clearStaticMacAddressesByLinkId(link->getLinkId(), update_olt)) {
    ERROR("{} Unable to clear all Static MAC Addresses for LLID/XGEM Port-ID {:04X}", ctx, llid_or_xgem_id);
    return false;
  }
  return true;
}

bool Network::clearStaticMacAddressesByLinkId(std::uint32_t linkId, bool update_olt) {
  if (!fw("R2.2.0")) return false;
  // A table never read may still hold entries of the link on the OLT.
  bool known = false;
  {
    TryHold g(my_lock_);
    known = g && static_macs_.has_value();
  }
  if (!known && update_olt) getStaticMacTable(std::nullopt, true);
  // The link's entries are copied first because the loop below erases from static_macs_, which
  // would invalidate an iterator walking it.
  std::vector<MacEntry> mine;
  {
    TryHold g(my_lock_);
    if (!g) return false;
    if (static_macs_)
      for (const auto& e : *static_macs_)
        if (e.second == linkId) mine.push_back(e);
  }
  for (const auto& [mac, id] : mine) {
    if (update_olt) {
      // Stops at the first refusal. Entries already removed are gone from both the OLT and the
      // cache, so a repeated call goes on with those that are left.
      if (!removeStaticOnOlt(id, mac)) return false;
    } else {
      // Without update_olt only the cached entry is dropped and no removal is sent to the OLT.
      TryHold g(my_lock_);
      if (g && static_macs_)
        static_macs_->erase(std::remove(static_macs_->begin(), static_macs_->end(), MacEntry{mac, id}),
                            static_macs_->end());
    }
  }
  return true;
}

std::optional<std::uint32_t> Network::defaultOutlet() const {
  TryHold g(my_lock_);
  return g ? default_outlet_ : std::nullopt;
}

void Network::cacheDefaultOutlet(std::optional<std::uint32_t> linkId) {
  TryHold g(my_lock_);
  if (g) default_outlet_ = linkId;
}

std::shared_ptr<FloodingLink> Network::getFloodingLinkObject() {
  // Lock order: this lock, then the OLT's.
  TryHold g(my_lock_);
  if (!g || !default_outlet_) return nullptr;
  auto o = olt();
  return o ? o->getFloodingLinkByLinkId(*default_outlet_) : nullptr;
}

// Tries three sources in turn: the OLT object's flooding links, the ordinary links in the
// directory, and last a read of the id from the OLT. Only the last one costs a request.
std::optional<std::uint32_t> Network::getFloodingLink() {
  auto o = olt();
  const auto outlet = defaultOutlet();
  if (!o || !outlet) return std::nullopt;
  const bool epon = o->mode() == PonMode::EPON;
  // When the outlet is a flooding link its own id is final, and the later sources are not tried.
  if (auto f = getFloodingLinkObject()) return epon ? f->getLlid() : f->getXGemPortId();
  if (auto dir = links())
    if (auto l = dir->linkByLinkId(*outlet))
      if (auto id = l->getPonId()) return id;
  auto m = transport();
  if (!m) return std::nullopt;
  const common::ReadResult r = o->paxu().paxu_get("getFloodingLink", [&] {
    return epon ? m->get_attribute("MPCP", "LLID", "PON Link", *outlet)
                : m->get_attribute("PLOAM", "XGEM Port ID", "PON Link", *outlet);
  });
  // An id of 0 is treated as not assigned and reported like a failed read.
  if (!r.has_value() || !r.value().is_number_unsigned() || r.value().get<std::uint32_t>() == 0) {
    ERROR("{} Unable to retrieve {} for Link 0x{:X}", log_ctxt(), epon ? "MPCP LLID" : "XGEM Port-ID", *outlet);
    return std::nullopt;
  }
  return r.value().get<std::uint32_t>();
}

// Both setFloodingLinkObject overloads end here after checking that their link exists. This method
// does not check that, and idText serves only the log.
bool Network::setOutlet(std::uint32_t linkId, const std::string& idText) {
  // Compares with the cached outlet, so setting the same link again sends nothing and leaves the
  // auto-created link alone.
  if (defaultOutlet() == linkId) return true;
  const DeviceReply r = setDomain("L2 Switching Domain", "Default Outlet", pon_link_ref(linkId));
  if (!r.ok()) {
    ERROR("{} Failed to set Flooding Link ID {} - {}", log_ctxt(), idText, paxu_response_name(r.codes()));
    return false;
  }
  std::shared_ptr<FloodingLink> previous;
  {
    TryHold g(my_lock_);
    if (!g) return true;
    default_outlet_ = linkId;
    // The swap empties auto_flooding_link_ under the lock and carries the old link out of the
    // block, so the calls to the OLT object below run after this hold has ended.
    previous.swap(auto_flooding_link_);
  }
  // The auto-created link goes once no network has it as outlet.
  if (previous) {
    auto o = olt();
    // default_outlet_ already names the new link, so this network no longer counts as a user of
    // the old one. If another network still uses it, the count is not zero and the link stays.
    if (o && o->getFloodingLinkUsage(previous) == 0) o->deleteFloodingLink(previous);
  }
  return true;
}

bool Network::setFloodingLinkObject(const std::shared_ptr<FloodingLink>& linkObj) {
  if (!linkObj) return false;
  auto o = olt();
  // Flooding links are checked against the OLT object's own list. The InletLink overload checks
  // the directory instead, since ordinary links are found there.
  if (!o || !o->doesFloodingLinkExist(linkObj)) {
    ERROR("{} Unable to set Flooding Link ID 0x{:X} - Link does not exist ", log_ctxt(), linkObj->getLinkId());
    return false;
  }
  return setOutlet(linkObj->getLinkId(), fmt::format("0x{:X}", linkObj->getLinkId()));
}

bool Network::setFloodingLinkObject(const std::shared_ptr<InletLink>& linkObj) {
  if (!linkObj) return false;
  auto dir = links();
  if (!dir || !dir->linkByLinkId(linkObj->getLinkId())) {
    ERROR("{} Unable to set Flooding Link ID 0x{:X} - Link does not exist ", log_ctxt(), linkObj->getLinkId());
    return false;
  }
  return setOutlet(linkObj->getLinkId(), fmt::format("0x{:X}", linkObj->getLinkId()));
}

bool Network::setFloodingLink(const json& val) {
  const std::string ctx = log_ctxt();
  // nlohmann keeps signed and unsigned numbers apart: json(5) built from an int is refused here,
  // while json(5u) or a 5 parsed from text passes.
  if (!val.is_number_unsigned()) {
    ERROR("{} Unable to set Flooding Link - ID was not valid", ctx);
    return false;
  }
  const auto id = val.get<std::uint32_t>();
  auto o = olt();
  if (!o) return false;
  const bool epon = o->mode() == PonMode::EPON;
  // The id is an LLID on EPON and an XGEM port id otherwise. Flooding links are searched first, so
  // they win if an ordinary link has the same id.
  auto flood = epon ? o->getFloodingLinkByLlid(id) : o->getFloodingLinkByXGemPortId(id);
  std::shared_ptr<InletLink> link;
  if (!flood)
    if (auto dir = links()) link = dir->linkByPonId(id);
  if (!flood && !link) {
    ERROR("{} Unable to set Flooding Link 0x{:X} as the Link does not exist", ctx, id);
    return false;
  }
  const bool ok = flood ? setFloodingLinkObject(flood) : setFloodingLinkObject(link);
  if (!ok) ERROR("{} Unable to set Flooding Link 0x{:X}", ctx, id);
  return ok;
}

bool Network::clearFloodingLink() {
  const DeviceReply r = setDomain("L2 Switching Domain", "Default Outlet", nullptr);
  if (!r.ok()) {
    ERROR("{} Unable to clear Flooding Link - {}", log_ctxt(), paxu_response_name(r.codes()));
    return false;
  }
  // The cached outlet is forgotten only after the OLT has accepted the change, so a refusal leaves
  // it in force.
  cacheDefaultOutlet(std::nullopt);
  return true;
}

// Call this after the link has been made the outlet. setOutlet empties auto_flooding_link_ on each
// successful change, so a link recorded beforehand would be forgotten by that very change.
bool Network::setAutoCreatedFloodingLinkObject(std::shared_ptr<FloodingLink> flooding_link) {
  TryHold g(my_lock_);
  if (!g) return false;
  auto_flooding_link_ = std::move(flooding_link);
  return true;
}

std::shared_ptr<FloodingLink> Network::getAutoCreatedFloodingLinkObject() const {
  TryHold g(my_lock_);
  return g ? auto_flooding_link_ : nullptr;
}

bool Network::setDownstreamProtocolFilter(const std::shared_ptr<ProtocolFilter>& proto_filter) {
  if (proto_filter) {
    const auto dir = proto_filter->getDirection();
    // The direction is optional in the filter. An unset one is refused with its own message, apart
    // from the case of a wrong direction.
    if (!dir) {
      ERROR("OLT {}  Filter's direction must be set before assigning to a Network", olt_mac_);
      return false;
    }
    if (*dir != "downstream") {
      ERROR("OLT {}  Only downstream Protocol Filters can be assigned to a Network", olt_mac_);
      return false;
    }
    const auto id = proto_filter->getId().value_or(0);
    // The filter is named by a reference like that of pon_link_ref, with branch 0x0C but leaf
    // 0x0CFF and the filter id as its value.
    const DeviceReply r = setDomain("Control Frame Redirect", "Filter",
                                    json{{"branch", 0x0C}, {"leaf", 0x0CFF}, {"value", id}});
    if (!r.ok()) {
      ERROR("OLT {}  Unable to set DS Protocol Filter {} on Network {} - {}", olt_mac_, id, getNetworkId(),
            paxu_response_name(r.codes()));
      return false;
    }
    cacheDownstreamProtocolFilter(proto_filter);
    return true;
  }
  const DeviceReply r = setDomain("Control Frame Redirect", "Filter", nullptr);
  if (!r.ok()) {
    ERROR("{} Unable to clear the DS Protocol Filter - {}", log_ctxt(), paxu_response_name(r.codes()));
    return false;
  }
  INFO("{} Cleared DS Protocol Filter", log_ctxt());
  cacheDownstreamProtocolFilter(nullptr);
  return true;
}

std::shared_ptr<ProtocolFilter> Network::getDownstreamProtocolFilter(bool forceUpdate) {
  {
    TryHold g(my_lock_);
    // Only a filter actually held is served from the cache. After a clear, ds_filter_ is null, so
    // the next call asks the OLT again.
    if (g && filter_read_ && ds_filter_ && !forceUpdate) return ds_filter_;
  }
  auto m = transport();
  if (!m) return nullptr;
  auto o = olt();
  const common::ReadResult r = o->paxu().paxu_get("getDownstreamProtocolFilter", [&] {
    return m->get_attribute("Control Frame Redirect", "Filter", "L2 Switching Domain", getNetworkId());
  });
  if (!r.has_value() || !r.value().is_number_unsigned()) return nullptr;
  auto f = o->getProtocolFilter(r.value().get<std::uint32_t>());
  // The OLT answers with an id, which the OLT object turns into a filter. An id it does not know
  // returns null and leaves the cache untouched.
  if (f) cacheDownstreamProtocolFilter(f);
  return f;
}

void Network::cacheDownstreamProtocolFilter(std::shared_ptr<ProtocolFilter> f) {
  TryHold g(my_lock_);
  if (!g) return;
  ds_filter_ = std::move(f);
  filter_read_ = true;
}

// Runs from the outside in: the base's clean-up, then the downstream filter, the static MACs and
// last the NNI inlet. The results of the first three are not checked, so a failure there does not
// keep the NNI inlet from being removed.
bool Network::cleanup(bool update_olt) {
  SwitchDomain::cleanup(update_olt);
  auto o = olt();
  // With no OLT, with one that is gone, or without update_olt, there is nobody to tell, and the
  // work ends successfully after the base's part.
  if (!o || o->getIsGone() || !update_olt) return true;
  bool has_filter = false;
  {
    TryHold g(my_lock_);
    has_filter = g && ds_filter_ != nullptr;
  }
  if (has_filter) setDownstreamProtocolFilter(nullptr);
  // A table never read may still hold entries: read it first.
  if (fw("R2.2.0")) {
    std::optional<std::vector<MacEntry>> macs;
    {
      TryHold g(my_lock_);
      if (g) macs = static_macs_;
    }
    if (!macs) {
      getStaticMacTable(std::nullopt, true);
      TryHold g(my_lock_);
      if (g) macs = static_macs_;
    }
    // The table is cleared in one action, and only when it has entries, so an empty one costs no
    // request.
    if (macs && !macs->empty()) clearStaticMacTable();
  }
  auto m = transport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  const auto t = inletTags(tagMatch(), tagOps(), false);
  if (!t) return false;
  const DeviceReply r =
      m->remove_l2sd_inlet_table_entry_eth_chan(getNetworkId(), 0, t->match, t->pop, t->set, t->push);
  // An inlet the OLT does not find is already gone and counts as removed, so cleanup can be run
  // again after a partial failure.
  if (!r.ok() && r.code() != kRcL2NotFound) {
    ERROR("{} Failed to cleanup Inlet 0x{:X} - {}", log_ctxt(), 0, paxu_response_name(r.codes()));
    return false;
  }
  return true;
}

// Drops only the list in memory. Nothing is sent to the OLT, and the links are not told to forget
// the network as removePonInlet would do.
void Network::clearPonInlets() {
  TryHold g(my_lock_);
  if (g) pon_inlets_.clear();
}

std::string Network::dumpText() {
  std::string out = fmt::format("Network Id: 0x{:X}\n  tagMatch: {}\n  tagOps: {}\n", getNetworkId(), tagText(tagMatch()),
                                tagOpsText(tagOps()));
  out += fmt::format("  Learning Limit: {}\n", getLearningLimit() ? std::to_string(*getLearningLimit()) : "None");
  out += fmt::format("  Switching Mode: {}\n", getSwitchingMode().value_or("None"));
  const auto outlet = defaultOutlet();
  out += fmt::format("  Default Outlet: {}\n", outlet ? fmt::format("0x{:X}", *outlet) : "None");
  for (const auto& i : getAllPonInlets()) out += "  " + i->dumpText() + "\n";
  // Static MACs are printed from the cache only, with OLT link ids. An unread table prints no
  // lines, just like an empty one.
  std::optional<std::vector<MacEntry>> macs;
  {
    TryHold g(my_lock_);
    if (g) macs = static_macs_;
  }
  if (macs)
    for (const auto& [mac, id] : *macs) out += fmt::format("  Static MAC {} Link 0x{:X}\n", mac, id);
  return out;
}

}  // namespace wuro
