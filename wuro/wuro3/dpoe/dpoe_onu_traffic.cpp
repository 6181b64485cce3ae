// DpoeOnu: user traffic on its data links, multicast LLIDs, MAC learning
// and flooding settings, capability reads, bulk and raw reads, counters and
// firmware download.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_fw_download.h"
#include "wuro/lib/dpoe/dpoe_mcast.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/dpoe/dpoe_port_rules.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Both ends are included, which makes 128 LLIDs; the flood LLID 32766 lies outside the range and
// is accepted separately.
constexpr int kMcastLlidMin = 6014;
constexpr int kMcastLlidMax = 6141;
constexpr int kDefaultFloodLlid = 32766;
// setMulticastLlid checks an action against the first and last of these, so the values must stay
// consecutive.
constexpr int kMcastAdd = 0, kMcastDelete = 1, kMcastDeleteAll = 2;
constexpr long long kU16Max = 65535;
constexpr int kRcTimedOut = dpoe::RC_TIMED_OUT;
constexpr int kRcNoError = dpoe::RC_NO_ERROR;

// The largest untagged Ethernet frame without its FCS; the DPoE header
// (addresses, type, subtype, flags, code, OUI, opcode) and the end marker
// leave the rest for the TLVs, and a raw OAM message has subtype, flags
// and one trailing byte around it.
constexpr std::size_t kMaxOamFrame = 1514;
// That leaves 1514 - 24 = 1490 bytes for TLVs.
constexpr std::size_t kMaxPassthruTlvs = kMaxOamFrame - 22 - 2;
// A raw message loses the 14-byte Ethernet header, subtype, two flag bytes and the trailing byte:
// 1514 - 18 = 1496 bytes.
constexpr std::size_t kMaxPassthruOamMsg = kMaxOamFrame - 14 - 1 - 2 - 1;

// The object names of raw and object reads, in the order they are listed.
constexpr std::array<std::pair<const char*, const char*>, 7> kDpoeObjectTypes{{
    {"D-ONU", "D6/0000"},
    {"Network Port", "D6/0001"},
    {"Unicast Logical Link", "D6/0002"},
    {"User Port", "D6/0003"},
    {"Link Queue", "D6/0004"},
    {"Port Queue", "D6/0004"},
    {"Multicast Logical Link", "D6/0006"},
}};

// The match is exact, including case, and looks at the name only; "Link Queue" and "Port Queue"
// are both known although they share one type code.
bool known_object(const std::string& name) {
  return std::any_of(kDpoeObjectTypes.begin(), kDpoeObjectTypes.end(), [&](const auto& e) { return name == e.first; });
}

// -1 fails both tests, which is how setMulticastLlid turns away a missing LLID.
bool valid_mcast_llid(long long v) { return (v >= kMcastLlidMin && v <= kMcastLlidMax) || v == kDefaultFloodLlid; }

// The code a Set reply stands for: the first refused attribute's, else the
// first code, else No Error; Timed Out when nothing came.
int rc_of(const DeviceReply& r) {
  if (!r.answered()) return r.code().value_or(kRcTimedOut);
  if (!r.failed().empty()) return r.failed().front().code;
  return r.code().value_or(kRcNoError);
}

// A missing value and one of the wrong type both become nullopt, so callers cannot tell them apart
// by the result.
std::optional<long long> int_of(const common::ReadResult& v) {
  if (!v.has_value() || !v.value().is_number_integer()) return std::nullopt;
  return v.value().get<long long>();
}

}  // namespace

// Makes the next unforced read of these three settings ask the ONU again. The multicast list and
// the traffic state are not part of this cache.
void DpoeOnu::clearTrafficCache() {
  dyn_lrn_tbl_size.reset();
  dyn_age_limit.reset();
  flood_unknown.reset();
}

// ---- traffic ----

bool DpoeOnu::enableUserTraffic(const OnuTrafficArgs& args) {
  // The transport is only tested here, before the port list or a link is touched; the links do the
  // work below.
  if (!getOamTransport()) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  // Without default rules the configured port list is left as it was.
  if (args.addDefaultRule) cfg_uni_port_list = getCfgUniPortsFromList(args.uniPorts);
  const auto data = getDataLinks();
  // Having no data links counts as a failure here, whereas disableUserTraffic succeeds in that
  // case.
  if (data.empty()) return false;
  for (const auto& l : data) {
    auto d = std::dynamic_pointer_cast<DpoeLink>(l);
    if (!d) continue;
    // The first link that fails ends the loop. Links before it are not rolled back and
    // trafficEnabled keeps its former value; the link's code is copied so that the ONU reports the
    // cause.
    if (!d->enableUserTraffic(args.addDefaultRule)) {
      dev_rc = d->dev_rc;
      return false;
    }
  }
  trafficEnabled = true;
  return true;
}

// The flag and the port list are cleared only after the loop has finished without a refusal, so a
// failed attempt can be repeated with the same ports.
bool DpoeOnu::disableUserTraffic(const OnuDisableTrafficArgs& args) {
  for (const auto& l : getDataLinks()) {
    auto d = std::dynamic_pointer_cast<DpoeLink>(l);
    if (!d) continue;
    if (!d->disableUserTraffic(args.removeDefaultRule)) {
      dev_rc = d->dev_rc;
      return false;
    }
  }
  trafficEnabled = false;
  cfg_uni_port_list.clear();
  return true;
}

bool DpoeOnu::allowTraffic(const OnuTrafficArgs& args) {
  // A copy is needed because the request may be continued with addDefaultRule switched off.
  OnuTrafficArgs a = args;
  // Only the clearing's own code may say the ONU has no rules.
  if (a.addDefaultRule) dev_rc = kRcNoError;
  // Old port rules are cleared before the links add their defaults. Only "unsupported" drops the
  // default rules; after another clearing failure the traffic is still enabled with them. Without
  // addDefaultRule the clearing is not even tried.
  if (a.addDefaultRule && !clearOnuPortRules() && dev_rc == kDpoeRcUnsupported) {
    INFO("{} Port ingress rules are not supported: enabling traffic without default rules", log_ctxt);
    a.addDefaultRule = false;
  }
  return enableUserTraffic(a);
}

std::optional<bool> DpoeOnu::getForwardingState() {
  auto mgmt = getMgmtDpoeLink();
  if (!mgmt) {
    ERROR("{} Unable to get management link", log_ctxt);
    return std::nullopt;
  }
  auto s = mgmt->getForwardingState();
  // The link's code is taken over only when the read failed; a good read leaves the ONU's dev_rc
  // alone.
  if (!s) dev_rc = mgmt->dev_rc;
  return s;
}

// ---- multicast LLIDs ----

std::optional<std::vector<int>> DpoeOnu::getMulticastLlids(bool forceUpdate) {
  // Only an ONU known to speak OAM 2.0 has the attribute.
  const bool readable = oam_version && *oam_version >= 0x20;
  // An ONU that cannot be asked gets the stored list even with forceUpdate, and nullopt if nothing
  // has been stored yet.
  if (!readable || (cfg_mllid_list && !forceUpdate)) return cfg_mllid_list;
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return std::nullopt;
  }
  auto r = t->get_attribute("DPoE Attributes", "Multicast LLID", "D-ONU", 0);
  // A zero code is stored as No Error, so that later comparisons need to know just one success
  // value.
  dev_rc = r.rc == 0 ? kRcNoError : r.rc;
  // An empty answer is stored as an empty list, which means "known to have none". It differs from
  // nullopt and spares the next unforced call a request.
  if (r.value.is_empty()) {
    cfg_mllid_list = std::vector<int>{};
    return cfg_mllid_list;
  }
  // An unusable answer returns nullopt but leaves the former list in place.
  if (!r.value.has_value() || !r.value.value().is_array()) return std::nullopt;
  std::vector<int> out;
  for (const json& e : r.value.value()) {
    // An entry may be a record such as {"mllid": 6014} or the bare number 6014; both give 6014,
    // and entries without an integer are skipped.
    const json v = e.is_object() && e.contains("mllid") ? e["mllid"] : e;
    if (v.is_number_integer()) out.push_back(v.get<int>());
  }
  cfg_mllid_list = out;
  return cfg_mllid_list;
}

// Later OAM versions take one action on the ONU object, while OAM 1.0 needs a registration message
// for each link. In both cases cfg_mllid_list changes only after success, so it follows what the
// ONU accepted.
bool DpoeOnu::setMulticastLlid(int llid_action, std::optional<int> llid_value) {
  if (llid_action < kMcastAdd || llid_action > kMcastDeleteAll) {
    ERROR("{} Action for Set Multicast LLID ({}) must be between {}-{}", log_ctxt, llid_action, kMcastAdd,
          kMcastDeleteAll);
    return false;
  }
  // -1 stands for a missing LLID and fails the check below. Delete-all skips that check because it
  // needs no LLID.
  const int value = llid_value.value_or(-1);
  if (llid_action != kMcastDeleteAll && !valid_mcast_llid(value)) {
    ERROR("ONU {}  LLID for Set Multicast LLID ({}) must be in range {}-{} or {}", address,
          llid_value ? std::to_string(*llid_value) : std::string("None"), kMcastLlidMin, kMcastLlidMax,
          kDefaultFloodLlid);
    return false;
  }
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  bool ok = false;
  if (!isOam1()) {
    json v = {{"action", llid_action}};
    // Delete-all names no LLID; the record still has its field.
    v["llid"] = llid_action == kMcastDeleteAll ? 0 : value;
    const DeviceReply r = t->set_attribute("DPoE Actions", "Config Multicast LLID", v, "D-ONU", 0);
    ok = r.ok();
    // dev_rc is written only on a refusal; after success it still holds an earlier code.
    if (!ok) dev_rc = rc_of(r);
  } else if (llid_action == kMcastDeleteAll) {
    ok = mcastDeleteAllOam1(*t);
  } else {
    std::optional<int> old;
    // Adding on OAM 1.0 is a swap, so the LLID to give up is needed: the stored one, or the flood
    // LLID 32766 when none is stored. With {6014} stored, adding 6015 deregisters 6014 and
    // registers 6015 on each link, and the list becomes {6015}.
    if (llid_action == kMcastAdd)
      old = cfg_mllid_list && !cfg_mllid_list->empty() ? cfg_mllid_list->front() : kDefaultFloodLlid;
    ok = mcastRegisterEachLink(*t, llid_action, value, old);
  }
  if (!ok) return false;
  // The list may still be unread at this point; it then starts empty and holds only what is added
  // here.
  if (!cfg_mllid_list) cfg_mllid_list = std::vector<int>{};
  auto& list = *cfg_mllid_list;
  if (llid_action == kMcastAdd) {
    // An OAM 1.0 ONU holds one multicast LLID: the one replaced leaves
    // the list only now that every link took the new one.
    if (isOam1() && !list.empty()) list.erase(list.begin());
    list.push_back(value);
    INFO("{} Programmed Multicast LLID {:#x}", log_ctxt, value);
  } else if (llid_action == kMcastDelete) {
    // An accepted delete of an LLID that was not listed is still a success; only the log line is
    // left out.
    if (auto it = std::find(list.begin(), list.end(), value); it != list.end()) {
      list.erase(it);
      INFO("{} Removed Multicast LLID {:#x}", log_ctxt, value);
    }
  } else {
    // This also completes the OAM 1.0 path, since mcastDeleteAllOam1 does not touch the list when
    // it succeeds.
    list.clear();
    INFO("{} Removed all Multicast LLIDs", log_ctxt);
  }
  return true;
}

// Every link is asked, also after a failure, so that one link's refusal
// does not leave the others half-way; the result is true only when every
// registration of every link counted.
bool DpoeOnu::mcastRegisterEachLink(dpoe::Wuro_Dpoe_Messages& t, int action, int llid, std::optional<int> old_llid) {
  // Holds the code of the first failure. That it is set, not its value, marks the failure: a
  // refused status that arrives with rc No Error counts too.
  std::optional<int> first_fail;
  auto reg = [&](std::uint8_t flags, int mllid, std::uint32_t ucast) {
    const auto r = t.multicast_register(flags, static_cast<std::uint16_t>(mllid), static_cast<std::uint16_t>(ucast));
    // Both levels must agree: the exchange itself and the status inside the answer.
    const bool counted = r.rc == kRcNoError && r.status == dpoe::mcast::SUCCESS;
    if (!counted && !first_fail) first_fail = r.rc;
    return counted;
  };
  // Guards against an ONU without links, where nothing fails but nothing was registered either.
  bool any = false;
  for (const auto& l : getDpoeLinks()) {
    auto ucast = l->getLlid();
    if (!ucast) {
      ERROR("{} Unable to get Link {} LLID", log_ctxt, l->linkId);
      // A link without an LLID cannot be addressed. It is recorded as Timed Out, so the whole call
      // fails even if the other links succeed.
      if (!first_fail) first_fail = kRcTimedOut;
      continue;
    }
    any = true;
    if (action == kMcastAdd) {
      // The old LLID is given up before the new one is registered. The registration is sent even
      // if the deregistration failed, but the failure still makes the result false.
      reg(dpoe::mcast::DEREGISTER, old_llid.value_or(kDefaultFloodLlid), *ucast);
      reg(dpoe::mcast::REGISTER, llid, *ucast);
    } else {
      reg(dpoe::mcast::DEREGISTER, llid, *ucast);
    }
  }
  if (first_fail) dev_rc = *first_fail;
  return any && !first_fail;
}

// Each stored LLID was registered on every link: each is deregistered on
// every link before the list forgets it. An LLID some link refused stays
// listed.
bool DpoeOnu::mcastDeleteAllOam1(dpoe::Wuro_Dpoe_Messages& t) {
  // With nothing stored there is nothing to deregister, and the call succeeds without sending a
  // message.
  if (!cfg_mllid_list || cfg_mllid_list->empty()) return true;
  const auto links = getDpoeLinks();
  std::optional<int> first_fail;
  std::vector<int> kept;
  for (int m : *cfg_mllid_list) {
    bool all = true;
    for (const auto& l : links) {
      auto ucast = l->getLlid();
      if (!ucast) {
        ERROR("{} Unable to get Link {} LLID", log_ctxt, l->linkId);
        all = false;
        if (!first_fail) first_fail = kRcTimedOut;
        continue;
      }
      const auto r = t.multicast_register(dpoe::mcast::DEREGISTER, static_cast<std::uint16_t>(m),
                                          static_cast<std::uint16_t>(*ucast));
      // Only the status FAILURE counts as a refusal here, while mcastRegisterEachLink insists on
      // SUCCESS.
      if (r.rc != kRcNoError || r.status == dpoe::mcast::FAILURE) {
        all = false;
        if (!first_fail) first_fail = r.rc;
      }
    }
    // If {6014, 6015} is stored and one link refuses 6015, the list becomes {6015}, the other
    // links having already dropped it.
    if (!all) kept.push_back(m);
  }
  // On success the stored list is left for setMulticastLlid to clear.
  if (!first_fail) return true;
  *cfg_mllid_list = kept;
  dev_rc = *first_fail;
  return false;
}

// Works out which multicast LLIDs the links should have, without asking the ONU: from each network
// of a link to its default outlet, then to the OLT's flooding link with that id and its LLID. A
// null link means all data links. A step that yields nothing skips that network.
std::vector<int> DpoeOnu::getMulticastLlidConfig(const std::shared_ptr<DpoeLink>& link) {
  std::vector<int> out;
  auto o = getOlt();
  if (!o) return out;
  std::vector<std::shared_ptr<DpoeLink>> links;
  if (link)
    links.push_back(link);
  else
    for (const auto& l : getDataLinks())
      if (auto d = std::dynamic_pointer_cast<DpoeLink>(l)) links.push_back(d);
  for (const auto& l : links)
    for (const auto& n : l->networkList) {
      auto outlet = n ? n->defaultOutlet() : std::nullopt;
      if (!outlet) continue;
      auto fl = o->getFloodingLinkByLinkId(*outlet);
      auto llid = fl ? fl->getLlid() : std::nullopt;
      if (!llid) continue;
      const int v = static_cast<int>(*llid);
      // Several links or networks may lead to the same flooding link; its LLID is listed once, in
      // the order first met.
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  return out;
}

// Adds the LLIDs that are not stored yet and stops at the first failure; those added before it
// stay programmed. An empty request returns false. LLIDs that are stored but not in the request
// are not removed here, apart from the OAM 1.0 swap.
bool DpoeOnu::setMulticastLlidConfig(const std::vector<int>& mllids) {
  if (mllids.empty()) return false;
  // The count is checked before anything is sent because each add on OAM 1.0 would replace the one
  // before.
  if (isOam1() && mllids.size() > 1) {
    ERROR("{} Only one Multicast LLID can be set on a DPoE OAM 1.0 ONU", log_ctxt);
    return false;
  }
  for (int m : mllids) {
    if (cfg_mllid_list && std::find(cfg_mllid_list->begin(), cfg_mllid_list->end(), m) != cfg_mllid_list->end())
      continue;
    if (!setMulticastLlid(kMcastAdd, m)) {
      ERROR("{} Failure to Set Multicast LLID {}", log_ctxt, m);
      return false;
    }
  }
  return true;
}

// ---- MAC learning and flooding ----

bool DpoeOnu::onuAction(const char* fn, const char* leaf, const json& value, const char* transport_msg) {
  // fn appears only in the debug text, and transport_msg lets each caller choose its wording for a
  // missing transport.
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} {}", log_ctxt, transport_msg);
    return false;
  }
  const DeviceReply r = t->set_attribute("DPoE Actions", leaf, value, "D-ONU", 0);
  // Written on success as well, so the dereference in the debug line always finds a value.
  dev_rc = rc_of(r);
  if (!r.ok()) DEBUG("{} {} refused: {:#x}", log_ctxt, fn, *dev_rc);
  return r.ok();
}

// Says where the learning settings live: on the whole ONU, or with OAM 1.0 on the first User Port.
// Readers and setters must both go through it, or they would address different objects. Without
// ports the number falls back to 0.
std::pair<const char*, std::uint32_t> DpoeOnu::learningObject() {
  if (!isOam1()) return {"D-ONU", 0};
  const auto unis = getUniPorts();
  return {"User Port", unis.empty() ? 0u : static_cast<std::uint32_t>(unis.front()->getPortNumber())};
}

// Common path of the integer reads. nullopt may mean no transport, no answer or a value that is
// not an integer; without a transport dev_rc keeps its former code.
std::optional<long long> DpoeOnu::readOnuInt(const char* leaf, const char* oc_type, std::uint32_t oc_id) {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire OAM Transport", log_ctxt);
    return std::nullopt;
  }
  auto r = t->get_attribute("DPoE Attributes", leaf, oc_type, oc_id);
  dev_rc = r.rc == 0 ? kRcNoError : r.rc;
  return int_of(r.value);
}

// Does not update the cached settings; a setter that has a cached value stores it after this
// returns true.
bool DpoeOnu::writeOnuInt(const char* leaf, long long v, const char* oc_type, std::uint32_t oc_id) {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire OAM Transport", log_ctxt);
    return false;
  }
  const DeviceReply r = t->set_attribute("DPoE Attributes", leaf, v, oc_type, oc_id);
  dev_rc = rc_of(r);
  return r.ok();
}

bool DpoeOnu::clearDynamicMacAddrTable() {
  // The action carries no value, which the null stands for.
  return onuAction("clearDynamicMacAddrTable", "Clear Dynamic MAC Table", nullptr, "Unable to acquire OAM Transport");
}

bool DpoeOnu::clearStaticMacAddrTable() {
  return onuAction("clearStaticMacAddrTable", "Clear Static MAC Table", nullptr, "Unable to acquire OAM Transport");
}

std::optional<long long> DpoeOnu::getDynamicLearningTableSize(bool forceUpdate) {
  if (dyn_lrn_tbl_size && !forceUpdate) return dyn_lrn_tbl_size;
  const auto [oc, id] = learningObject();
  // A failed read returns nullopt although an older size may be cached; that size is kept and a
  // later unforced call can still return it.
  if (auto v = readOnuInt("Dynamic Learning Table Size", oc, id)) dyn_lrn_tbl_size = v;
  else return std::nullopt;
  return dyn_lrn_tbl_size;
}

std::optional<int> DpoeOnu::getDynamicAddressAgeLimit(bool forceUpdate) {
  if (dyn_age_limit && !forceUpdate) return dyn_age_limit;
  const auto [oc, id] = learningObject();
  auto v = readOnuInt("Dynamic Address Age Limit", oc, id);
  if (!v) return std::nullopt;
  dyn_age_limit = static_cast<int>(*v);
  return dyn_age_limit;
}

bool DpoeOnu::setDynamicAddressAgeLimit(long long age_limit) {
  // The limit must fit 16 bits. Checking first means that an out-of-range value neither reaches
  // the ONU nor changes dev_rc.
  if (age_limit < 0 || age_limit > kU16Max) {
    ERROR("{} Value for Dynamic Address Age Limit ({}) must be between {}-{}", log_ctxt, age_limit, 0, kU16Max);
    return false;
  }
  const auto [oc, id] = learningObject();
  if (!writeOnuInt("Dynamic Address Age Limit", age_limit, oc, id)) return false;
  // Cached only after the ONU accepted it, so that an unforced read does not report a refused
  // limit.
  dyn_age_limit = static_cast<int>(age_limit);
  return true;
}

// Not cached: each call asks the ONU.
std::optional<int> DpoeOnu::getMacLearningAggregateLimit() {
  auto v = readOnuInt("MAC Learning Aggregate Limit", "D-ONU", 0);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

bool DpoeOnu::setMacLearningAggregateLimit(long long limit) {
  if (limit < 0 || limit > kU16Max) {
    ERROR("{} Value for MAC Learning Aggregate Limit ({}) must be between {}-{}", log_ctxt, limit, 0, kU16Max);
    return false;
  }
  return writeOnuInt("MAC Learning Aggregate Limit", limit, "D-ONU", 0);
}

std::optional<bool> DpoeOnu::getFloodUnknown(bool forceUpdate) {
  if (flood_unknown && !forceUpdate) return flood_unknown;
  auto v = readOnuInt("Flood Unknown", "D-ONU", 0);
  if (!v) return std::nullopt;
  // Only 1 means that flooding is on; another integer is stored as off.
  flood_unknown = *v == 1;
  return flood_unknown;
}

bool DpoeOnu::setFloodUnknown(bool enable) {
  if (!writeOnuInt("Flood Unknown", enable ? 1 : 0, "D-ONU", 0)) return false;
  flood_unknown = enable;
  return true;
}

// ---- capabilities ----

std::optional<int> DpoeOnu::getMaxFrameSizeCapability() {
  auto v = readOnuInt("ONU Max Frame Size Capability", "D-ONU", 0);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

json DpoeOnu::getQueueRateLimiterCapabilities() {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return nullptr;
  }
  auto r = t->get_attribute("DPoE Attributes", "Queue Rate Limiter Capabilities", "D-ONU", 0);
  dev_rc = r.rc == 0 ? kRcNoError : r.rc;
  // Null stands for both a missing transport and an answer that is not a record; dev_rc tells more
  // only in the second case.
  if (!r.value.has_value() || !r.value.value().is_object()) return nullptr;
  return r.value.value();
}

json DpoeOnu::getFirmwareInfo() {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  auto r = t->get_fw_info();
  dev_rc = r.rc;
  // The caller gets an object in either case, empty when no version record came back, unlike the
  // capability read above, which returns null.
  return r.ver.is_object() ? r.ver : json::object();
}

// ---- management access ----

bool DpoeOnu::resendAlarms() {
  // No message is sent for OAM 1.0. Setting the code by hand lets the caller see the same result
  // as from an ONU that refuses the action.
  if (isOam1()) {
    dev_rc = kDpoeRcUnsupported;
    return false;
  }
  return onuAction("resendAlarms", "Retrieve Current Alarm Summary", nullptr, "Unable to acquire OAM Transport");
}

bool DpoeOnu::clearCounters() {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  const DeviceReply r = t->set_attribute("DPoE Actions", "Clear Counters", nullptr, "D-ONU", 0);
  if (r.ok()) return true;
  const int rc = rc_of(r);
  // A timeout is logged but does not replace the stored code, and success leaves it unchanged too.
  if (rc != kRcTimedOut) dev_rc = rc;
  if (rc == kDpoeRcUnsupported)
    WARNING("{} Unable to Clear Counters", log_ctxt);
  else
    ERROR("{} Unable to Clear Counters", log_ctxt);
  return false;
}

// The flag is ignored, so sendMibUpload gets the same keys whatever its argument says.
json DpoeOnu::getBulkInfo(bool) {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return nullptr;
  }
  return t->bulkInfoGet();
}

json DpoeOnu::getBulkStats(const json& infoDict, bool, bool clear_on_read, const json& objTypes) {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return nullptr;
  }
  // The caller may pass the instances it already knows. Null or empty makes the transport find
  // them first, and without instances there is nothing to ask for.
  json inst = infoDict;
  if (inst.is_null() || inst.empty()) inst = t->getOnuInstanceDict();
  if (inst.is_null() || inst.empty()) {
    ERROR("{} Unable to retrieve ONU instances prior to stats", log_ctxt);
    return nullptr;
  }
  json out = t->bulkStatsGet(inst, objTypes);
  // Clearing must follow the read, or the counters returned would already be reset. Its failure is
  // logged by clearCounters and does not discard what was read.
  if (clear_on_read) clearCounters();
  return out;
}

json DpoeOnu::getBulkConfig(const json& infoDict, bool) {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return nullptr;
  }
  json inst = infoDict;
  // Same fallback as in getBulkStats.
  if (inst.is_null() || inst.empty()) inst = t->getOnuInstanceDict();
  if (inst.is_null() || inst.empty()) {
    ERROR("{} Unable to retrieve ONU instances prior to stats", log_ctxt);
    return nullptr;
  }
  return t->bulkConfigGet(inst);
}

json DpoeOnu::sendMibUpload(const OnuMibUploadArgs& args) {
  json r = getBulkInfo(args.useStringForKeys);
  // Callers of the upload expect an object, so the null of a missing transport becomes an empty
  // one.
  return r.is_null() ? json::object() : r;
}

json DpoeOnu::getTlvs(const std::string& objTypeStr, int inst, const json& reqList, common::Clock::duration timeout) {
  // An unknown name returns null without a log line, while getDpoeObject reports it.
  if (!known_object(objTypeStr)) return nullptr;
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return nullptr;
  }
  json got = t->bulkTlvsGet(objTypeStr, inst, reqList, timeout);
  json out;
  // The answer is wrapped under object name and instance key, even when it is empty.
  out[objTypeStr][dpoe::bulk_instance_key(inst)] = got;
  return out;
}

std::vector<std::string> DpoeOnu::getSupportedDpoeObjects() const {
  std::vector<std::string> out;
  for (const auto& e : kDpoeObjectTypes) out.emplace_back(e.first);
  return out;
}

json DpoeOnu::getDpoeObject(const std::string& name, int obj_inst) {
  if (!known_object(name)) {
    ERROR("{} Unknown DPoE object {} passed to getDpoeObject()", log_ctxt, name);
    return json::object();
  }
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  json got = t->bulkObjGet(name, obj_inst);
  const std::string key = dpoe::bulk_instance_key(obj_inst);
  // The transport's answer is nested by name and instance key. Only the inner part is returned
  // when it is there; otherwise the answer goes out as it came.
  if (got.contains(name) && got[name].contains(key)) return got[name][key];
  return got;
}

bool DpoeOnu::setDpoeObject(const std::string&, int, const json&) {
  WARNING("{} The setDpoeObject() method is not supported in this release.", log_ctxt);
  return false;
}

namespace {

// Hexadecimal text with or without blanks: its byte count, or nullopt.
std::optional<std::size_t> hex_length(std::string_view s) {
  std::size_t digits = 0;
  for (char c : s) {
    if (c == ' ') continue;
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    ++digits;
  }
  // "0A 1b" has four digits and gives 2; an odd last digit is not counted, so "ABC" gives 1.
  return digits / 2;
}

// The pass-throughs carry what a diagnostic tool typed: one frame at most,
// so a request can never run past what the ONU's gate was taken for.
bool fits_one_frame(std::size_t len, std::size_t max, const char* what, const std::string& log_ctxt) {
  if (len <= max) return true;
  ERROR("{} {} of {} bytes does not fit one OAM frame (at most {})", log_ctxt, what, len, max);
  return false;
}

}  // namespace

// The transport for a pass-through of `len` payload bytes (unknown: left
// to the transport), or null after the ERROR that says why.
std::shared_ptr<dpoe::Wuro_Dpoe_Messages> DpoeOnu::passthruTransport(std::optional<std::size_t> len, std::size_t max,
                                                                    const char* what) {
  // The size is checked before the transport is fetched, so an oversized request ends without
  // involving the ONU. Text that is not hexadecimal has no length and passes this check.
  if (len && !fits_one_frame(*len, max, what, log_ctxt)) return nullptr;
  auto t = getOamTransport();
  if (!t) ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
  return t;
}

// The text form answers in text and the byte form below in bytes. Both share the same 1490-byte
// limit, so a request is judged alike however it was written.
std::optional<std::string> DpoeOnu::sendGetRequest(std::string_view tlvs, common::Clock::duration timeout) {
  auto t = passthruTransport(hex_length(tlvs), kMaxPassthruTlvs, "Get Request");
  if (!t) return std::nullopt;
  return t->sendDpoeRequestPassthru(dpoe::opcode::GET_REQUEST, tlvs, timeout);
}

std::optional<Bytes> DpoeOnu::sendGetRequest(ByteView tlvs, common::Clock::duration timeout) {
  auto t = passthruTransport(tlvs.size(), kMaxPassthruTlvs, "Get Request");
  if (!t) return std::nullopt;
  return t->sendDpoeRequestPassthru(dpoe::opcode::GET_REQUEST, tlvs, timeout);
}

std::optional<std::string> DpoeOnu::sendSetRequest(std::string_view tlvs, common::Clock::duration timeout) {
  auto t = passthruTransport(hex_length(tlvs), kMaxPassthruTlvs, "Set Request");
  if (!t) return std::nullopt;
  return t->sendDpoeRequestPassthru(dpoe::opcode::SET_REQUEST, tlvs, timeout);
}

std::optional<Bytes> DpoeOnu::sendSetRequest(ByteView tlvs, common::Clock::duration timeout) {
  auto t = passthruTransport(tlvs.size(), kMaxPassthruTlvs, "Set Request");
  if (!t) return std::nullopt;
  return t->sendDpoeRequestPassthru(dpoe::opcode::SET_REQUEST, tlvs, timeout);
}

std::optional<std::string> DpoeOnu::sendOamMessage(std::string_view msg, common::Clock::duration timeout) {
  // A raw message has no DPoE header added around it, so it may be 1496 bytes long instead of
  // 1490.
  auto t = passthruTransport(hex_length(msg), kMaxPassthruOamMsg, "OAM message");
  if (!t) return std::nullopt;
  return t->sendOamRequestPassthru(msg, timeout);
}

std::optional<Bytes> DpoeOnu::sendOamMessage(ByteView msg, common::Clock::duration timeout) {
  auto t = passthruTransport(msg.size(), kMaxPassthruOamMsg, "OAM message");
  if (!t) return std::nullopt;
  return t->sendOamRequestPassthru(msg, timeout);
}

// ---- firmware ----

std::pair<bool, int> DpoeOnu::downloadFirmware(const OnuFirmwareArgs& args) {
  INFO("{} Start Upgrade", log_ctxt);
  // The ONU's own transport: its answers arrive through the OLT's shared
  // listener, which a second receiver for the same ONU would compete with.
  auto t = getOamTransport();
  // The options may be null; the interface name is then empty and both switches are off. Upgrade
  // gets a raw pointer to the transport, so t must outlive it, which declaring t first ensures.
  dpoe::Upgrade up(args.file_name, address, options ? options->interface : std::string(),
                   options && options->verbose ? 1 : 0, options && options->ensureMin,
                   std::chrono::seconds(args.final_ack_timeout), t.get());
  INFO("{} Downloading firmware {} ...", log_ctxt, args.file_name);
  const int code = up.send_file_with_ack();
  // Success is decided by the name of the final acknowledgement. A code without a name is a
  // failure and is logged as a number.
  const auto name = dpoe::dpoe_file_ack_name(code);
  const bool ok = name && *name == "OK";
  if (ok)
    INFO("{} Finished Upgrade", log_ctxt);
  else
    ERROR("{} Error downloading firmware - error = {}", log_ctxt, name ? std::string(*name) : std::to_string(code));
  // Reached after success and failure alike, once the result has been taken and logged.
  up.done();
  return {ok, code};
}

}  // namespace wuro
