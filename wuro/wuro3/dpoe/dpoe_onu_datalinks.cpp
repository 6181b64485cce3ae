// A DPoE ONU's secondary ("Data") links: adding them by extending the LLID
// configuration and waiting for the OLT's registration events, re-adding
// them after a new default configuration, and removing them.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_events.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Strips a MAC to its bare lower-case hex digits, so that "02:00:00:00:6B:50" and "020000006b50"
// compare equal. It does not check the length; a caller that needs a full MAC has to test for 12
// digits itself.
std::string digits_of(const std::string& mac) {
  std::string h;
  for (char c : mac)
    if (std::isxdigit(static_cast<unsigned char>(c))) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Pause between two polls of the registration event table, and between two rounds of
// discoverNewLinks.
constexpr common::Clock::duration kRoundPause = 100ms;

common::Clock::duration secs(long long s) { return std::chrono::seconds(s); }

}  // namespace

// Derives the MACs of n links by adding base, base + 1 and so on to the last three hex digits of
// the ONU MAC. For an ONU ending in 6b:50, n = 2 and base = 1 give 6b:51 and 6b:52. The strings
// are in the form that keys the registration entries, so the results can be looked up there
// directly.
std::optional<std::vector<std::string>> DpoeOnu::expectedLinkMacs(int n, int base) const {
  const std::string d = digits_of(address);
  if (d.size() != 12) {
    ERROR("{} Invalid ONU MAC Address - Unable to build Link Addresses", log_ctxt);
    return std::nullopt;
  }
  // The last 12 bits as a number. With 0xffe and base 1, one link still fits (0xfff), while two
  // would reach 0x1000 and are refused.
  const int last = std::stoi(d.substr(9), nullptr, 16);
  // Link MACs share the first 36 bits with the ONU: a carry would give
  // another ONU's MAC.
  if (n > 0 && last + base + n - 1 > 0xFFF) {
    ERROR("{} Link offsets up to {} carry beyond the last 12 bits of the ONU MAC - not supported", log_ctxt,
          base + n - 1);
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(mac_ascii_str_to_hex_str(d.substr(0, 9) + fmt::format("{:03x}", last + base + i)));
  return out;
}

// Polls the OLT's event table until each MAC has an entry or the limit passes, and returns
// whatever was found, keyed by MAC. A short map is therefore a normal result that the caller must
// compare with what it asked for. Without an OLT or its event handler the map comes back empty at
// once.
std::map<std::string, json> DpoeOnu::waitForLinkRegistrations(const std::vector<std::string>& macs,
                                                               common::Clock::duration limit, bool clear) {
  std::map<std::string, json> found;
  INFO("{} Start looking for Link Reg events...", log_ctxt);
  auto o = getOlt();
  auto events = o ? OltEvents::of(*o) : nullptr;
  if (events) {
    // Drops entries left from earlier registrations, which would otherwise be taken for new ones.
    // A caller that has already triggered the registrations must pass clear as false, or it would
    // throw away the events it is waiting for.
    if (clear) events->clearRegEventTable(json(macs));
    const auto end = clock().now() + limit;
    while (true) {
      events->processEvents();
      for (const auto& mac : macs) {
        if (found.count(mac)) continue;
        json e = events->getRegEventTableEntry(mac);
        if (!e.is_null()) found[mac] = std::move(e);
      }
      // The deadline is tested after a full pass over the MACs, so the table is read at least once
      // however short the limit is.
      if (found.size() == macs.size() || clock().now() >= end) break;
      clock().sleep_for(kRoundPause);
    }
  }
  INFO("{} Done looking for Link Reg events - found {}", log_ctxt, found.size());
  return found;
}

// Adds a link to the ONU's list. With held set it edits `links` directly instead of going through
// addLink, refuses a link equal to one already listed, and keeps the list ordered by link index.
bool DpoeOnu::addLinkHeld(const std::shared_ptr<DpoeLink>& link, bool held) {
  if (!held) return addLink(link);
  if (std::any_of(links.begin(), links.end(), [&](const auto& l) { return *l == *link; })) return false;
  // Finds the first DPoE link with a higher index: a link with index 2 goes between 1 and 3. If
  // there is none, the search ends at the end of the list and the link is appended. Entries that
  // are not DPoE links are passed over.
  auto at = std::find_if(links.begin(), links.end(), [&](const auto& l) {
    auto d = std::dynamic_pointer_cast<DpoeLink>(l);
    return d && d->getLidx() > link->getLidx();
  });
  links.insert(at, link);
  return true;
}

// Turns registration entries into links listed on both the ONU and the OLT. With skip_discovery
// each entry becomes a link as it stands; otherwise a link must first answer over OAM with this
// ONU's device id. Entries that fail this are returned as undiscovered with their link ids, so
// that the caller can delete them on the OLT.
DpoeOnu::LinkDiscovery DpoeOnu::takeLinksIntoUse(const std::map<std::string, json>& entries,
                                                 common::Clock::duration limit, bool skip_discovery, bool held) {
  LinkDiscovery out;
  auto o = getOlt();
  if (!o) return out;
  auto self = std::static_pointer_cast<DpoeOnu>(shared_from_this());
  auto make = [&](const json& e) {
    const auto id = e.value("link_id", std::uint32_t{0});
    // An LLID that is absent or not an unsigned number leaves the link without one, rather than
    // with a made-up value.
    auto llid = e.contains("llid") && e["llid"].is_number_unsigned() ? std::optional<std::uint32_t>(e["llid"].get<std::uint32_t>())
                                                                      : std::nullopt;
    const std::string mac = e.value("mac_address", std::string());
    auto link = std::make_shared<DpoeLink>(id, o, self, o->getOptions(), digits_of(mac), llid, link_type::Data);
    addLinkHeld(link, held);
    INFO("{} Adding Link Address: {} for Link Id: {:#x}", log_ctxt, mac, id);
    o->addLink(link);
    return link;
  };
  if (skip_discovery) {
    for (const auto& [mac, e] : entries) out.links.push_back(make(e));
    out.count = static_cast<int>(out.links.size());
    return out;
  }
  // The two lists run in parallel: the LLID at an index belongs to the MAC at the same index.
  std::vector<std::string> macs;
  std::vector<std::uint16_t> llids;
  for (const auto& [mac, e] : entries) {
    macs.push_back(mac);
    llids.push_back(static_cast<std::uint16_t>(e.value("llid", 0u)));
  }
  // The device id is asked of each link itself (no ONU address given), so
  // that a link answering for another ONU cannot join this one.
  const auto answers = o->discoverLinksViaOam(
      macs, llids, static_cast<std::uint8_t>(oam_version.value_or(WURO_DPOE_OAM_VERSION)), limit, false);
  std::set<std::string> done;
  for (const auto& a : answers) {
    // Brought into the same form as the keys of entries, since the lookup below compares strings.
    // Through the done set, a second answer for a MAC already accepted is ignored and not counted
    // twice.
    const std::string mac = mac_ascii_str_to_hex_str(digits_of(a.mac));
    auto it = entries.find(mac);
    if (it == entries.end() || done.count(mac)) {
      WARNING("{} Discovery answer of unexpected Link {} ignored", log_ctxt, a.mac);
      continue;
    }
    // For an ONU ending in 6b:50, its link 6b:51 must report the device id ending in 6b:50. A link
    // that reports its own MAC, or any other address, is left out of done and so ends up in
    // undiscovered.
    const std::string dev = digits_of(a.device_id);
    if (dev == digits_of(mac) || dev != digits_of(address)) {
      ERROR("{} Link {} reports Device ID {} - not a link of this ONU; ignored", log_ctxt, mac, a.device_id);
      continue;
    }
    std::shared_ptr<DpoeLink> link;
    // A link object the ONU already lists for this MAC is used again, so a re-added link does not
    // get a second object.
    for (auto& l : linksHeld(held))
      if (digits_of(l->address) == digits_of(mac)) link = l;
    if (!link) link = make(it->second);
    if (!a.remote_info.empty()) o->enableLinkHeartbeating(it->second.value("link_id", std::uint32_t{0}), a.remote_info);
    done.insert(mac);
    out.links.push_back(link);
  }
  for (const auto& [mac, e] : entries)
    if (!done.count(mac)) out.undiscovered.emplace_back(mac, e.value("link_id", std::uint32_t{0}));
  out.count = static_cast<int>(out.links.size());
  return out;
}

// Repeats waiting and taking into use until the wanted number of links is reached, a registered
// link fails discovery, or the time is up. The result can hold fewer links than asked for; undoing
// that is left to the caller.
DpoeOnu::LinkDiscovery DpoeOnu::discoverNewLinks(std::vector<std::string> macs, bool skip_discovery,
                                                 bool clear_events, bool held) {
  LinkDiscovery out;
  auto o = getOlt();
  auto port = o ? o->ponPort() : nullptr;
  // Whole seconds per link, from a period in milliseconds. A period below one second, such as the
  // 100 ms set by readdDataLinks, divides to 0 and falls back to 3. Two links then wait max(10, 2
  // * 3 + 2) = 10 seconds, four links 14.
  long long per_link = (port ? port->getDiscoveryPeriod().value_or(3000) : 3000) / 1000;
  if (per_link <= 0) per_link = 3;
  // Tested only at the start of a round, so a round begun just before the end still runs to its
  // own limits.
  const auto end = clock().now() + (skip_discovery ? 30s : 60s);
  const int wanted = static_cast<int>(macs.size());
  bool first = true;
  while (clock().now() < end) {
    const long long missing = static_cast<long long>(macs.size());
    // Entries are cleared in the first round at most; later rounds must keep registrations that
    // arrived in between.
    auto found = waitForLinkRegistrations(macs, secs(std::max(10LL, missing * per_link + 2)), first && clear_events);
    first = false;
    if (!found.empty()) {
      auto got = takeLinksIntoUse(found, secs(std::max<long long>(10, 3 * static_cast<long long>(found.size()))),
                                  skip_discovery, held);
      for (auto& l : got.links) {
        l->updateReportThreshold(std::nullopt, true);
        out.links.push_back(l);
        ++out.count;
        const std::string d = digits_of(l->address);
        // The next round waits only for the MACs still missing, while wanted keeps the original
        // number for the final comparison.
        macs.erase(std::remove_if(macs.begin(), macs.end(), [&](const auto& m) { return digits_of(m) == d; }),
                   macs.end());
      }
      out.undiscovered.insert(out.undiscovered.end(), got.undiscovered.begin(), got.undiscovered.end());
    }
    // A link that registered but was not accepted ends the rounds at once, even if time is left.
    if (!out.undiscovered.empty() || out.count >= wanted) break;
    clock().sleep_for(kRoundPause);
  }
  return out;
}

// Adds the links as one step: it checks the arguments, extends the ONU's LLID configuration,
// creates the links on the OLT if LLIDs are assigned by hand, and then waits for them to register.
// If fewer links than requested come into use, it tries to undo the work on the ONU, in the
// library and on the OLT, and returns nullopt.
std::optional<std::vector<std::shared_ptr<DpoeLink>>> DpoeOnu::addDataLinks(
    int num_new_links, const std::optional<QueueLists>& queues, bool skip_discovery,
    const std::optional<std::vector<std::uint32_t>>& llids) {
  if (num_new_links < 1) {
    ERROR("{} Invalid number of links ({}) specified - Unable to add Data Links", log_ctxt, num_new_links);
    return std::nullopt;
  }
  auto o = getOlt();
  auto port = o ? o->ponPort() : nullptr;
  // Without a port, or when its setting cannot be read, assignment counts as automatic, so given
  // LLIDs are refused.
  const bool auto_llid = !port || port->getAutoLlidAssignment().value_or(true);
  if (auto_llid && llids) {
    ERROR("{} No LLIDs can be specified when Auto LLID Assignment is enabled - Unable to add Data Links", log_ctxt);
    return std::nullopt;
  }
  if (!auto_llid && (!llids || static_cast<int>(llids->size()) != num_new_links)) {
    ERROR("{} All LLIDs must be specified when Auto LLID Assignment is disabled - Unable to add Data Links", log_ctxt);
    return std::nullopt;
  }
  // There must be one queue list per new link, and none of them may be empty.
  if (queues && (static_cast<int>(queues->size()) != num_new_links ||
                 std::any_of(queues->begin(), queues->end(), [](const auto& q) { return q.empty(); }))) {
    ERROR("{} Invalid queues specified - Unable to add Data Links ", log_ctxt);
    return std::nullopt;
  }
  // The count includes the ONU's first link at offset 0, so it is also the offset of the first new
  // one: an ONU with one link gets its next MAC at offset 1.
  const int current = static_cast<int>(getDpoeLinks().size());
  auto macs = expectedLinkMacs(num_new_links, current);
  if (!macs) return std::nullopt;
  INFO("ONU {}  Adding data links", address);
  if (!getOamTransport()) return std::nullopt;

  auto cur = getLlidQueueConfig();
  if (!cur) {
    ERROR("{} Unable to get current LLID Queue configuration - Unable to add Data Links", log_ctxt);
    return std::nullopt;
  }
  DpoeLlidQueueConfig cfg = *cur;
  // LLIDs the ONU has beyond its links are stale whatever their number: left
  // in place they would shift the new links' entries.
  if (cfg.getNumLlids() > current) {
    INFO("ONU {}  Removing extra links from the ONU", address);
    bool dropped = true;
    // At least one LLID is kept, even if the library lists no link. With one link and two LLIDs,
    // one is removed, so the new entries start in second place.
    while (cfg.getNumLlids() > std::max(current, 1))
      if (!cfg.removeLlidQueues()) {
        ERROR("{} Unable to remove LLID queues - Unable to remove Data Links", log_ctxt);
        dropped = false;
        break;
      }
    if (dropped && !setLlidQueueConfig(cfg))
      ERROR("{} Unable to modify LLID Queue configuration - Unable to remove Data Links", log_ctxt);
  }
  // Taken after the stale LLIDs were trimmed, so a rollback does not bring them back.
  const int before = cfg.getNumLlids();
  for (int i = 0; i < num_new_links; ++i)
    if (!cfg.addLlidQueues(queues ? (*queues)[static_cast<std::size_t>(i)]
                                  : DpoeLlidQueueConfig::Queues{kDefaultQueueSize})) {
      ERROR("{} Unable to add new LLID queues - Unable to add Data Links", log_ctxt);
      return std::nullopt;
    }
  // Has to come before the write, because the write itself sets off the registrations. This is
  // also why discoverNewLinks is told below not to clear.
  if (auto events = o ? OltEvents::of(*o) : nullptr) events->clearRegEventTable(json(*macs));
  // The write drops the ONU's port rules (put back by setLlidQueueConfig)
  // and makes the ONU register its next links.
  if (!setLlidQueueConfig(cfg)) {
    ERROR("{} Unable to modify LLID Queue configuration - Unable to add Data Link", log_ctxt);
    return std::nullopt;
  }
  // A failure after the write takes the ONU back to the LLIDs it had.
  const auto shrink_config = [&] {
    bool dropped = true;
    // cfg still holds the configuration with the new entries, so taking entries off its end is
    // enough: with one LLID before and two added, it goes from three back to one.
    while (cfg.getNumLlids() > before)
      if (!cfg.removeLlidQueues()) {
        ERROR("{} Unable to remove LLID queues - Unable to remove Data Link", log_ctxt);
        dropped = false;
        break;
      }
    if (dropped && !setLlidQueueConfig(cfg))
      ERROR("{} Unable to modify LLID Queue configuration - Unable to remove Data Link", log_ctxt);
  };
  // With assignment by hand, the OLT has to be told the MAC and LLID of each link before it can
  // register.
  if (!auto_llid) {
    std::vector<std::uint32_t> made;
    for (int i = 0; i < num_new_links; ++i) {
      auto id = o->_createEponLink((*macs)[static_cast<std::size_t>(i)], (*llids)[static_cast<std::size_t>(i)]);
      if (id) {
        made.push_back(*id);
        continue;
      }
      // Only links made earlier in this call are deleted here. They exist on the OLT alone so far,
      // with no link object in the library. One failed deletion is logged and the rest are still
      // tried.
      auto m = o->getOamTransport();
      for (auto mid : made) {
        const DeviceReply d = m ? o->paxu().paxu_set_w_rc_list("addDataLinks", [&] { return m->delete_pon_link(mid); })
                                : DeviceReply::no_answer();
        if (!d.ok()) ERROR("{}  Failed to cleanup Link: {:#x} - {}", log_ctxt, mid, paxu_response_name(d.codes()));
      }
      shrink_config();
      return std::nullopt;
    }
  }
  auto got = discoverNewLinks(*macs, skip_discovery, false);
  if (got.count < num_new_links) {
    ERROR("{} Unable to create all PON Links", log_ctxt);
    // The LLIDs leave the ONU's configuration first, then the links leave the library and the OLT.
    shrink_config();
    for (auto it = got.links.rbegin(); it != got.links.rend(); ++it) {
      removeLink(*it);
      (*it)->cleanup();
      if (!o || !o->removeLink(*it)) ERROR("{} Unable to remove PON Link", log_ctxt);
    }
    auto m = o ? o->getOamTransport() : nullptr;
    // These links never got a link object, so they are deleted on the OLT directly by id.
    for (const auto& [mac, link_id] : got.undiscovered) {
      const std::uint32_t id = link_id;  // captured below: older clang cannot capture a binding
      const DeviceReply d = m ? o->paxu().paxu_set_w_rc_list("addDataLinks", [&] { return m->delete_pon_link(id); })
                              : DeviceReply::no_answer();
      if (d.ok())
        INFO("{} Removing Link ID: {:#x} Address: {} from the OLT", log_ctxt, id, mac);
      else
        WARNING("{} Unable to Remove Link ID: {:#x} Address: {} from the OLT", log_ctxt, id, mac);
    }
    return std::nullopt;
  }
  INFO("{} Added {} data links", log_ctxt, got.count);
  return got.links;
}

// Single-link form of addDataLinks; any failure there becomes a null pointer here.
std::shared_ptr<DpoeLink> DpoeOnu::addDataLink(const DpoeLlidQueueConfig::Queues& queues, bool skip_discovery,
                                               std::optional<std::uint32_t> llid) {
  auto r = addDataLinks(1, QueueLists{queues}, skip_discovery,
                        llid ? std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{*llid})
                             : std::nullopt);
  if (!r || r->empty()) return nullptr;
  return r->front();
}

// If the queues are not an array, the link gets one queue of the default size. From an array only
// the integers are kept, so [50, "x", 80] gives 50 and 80. An array without integers gives an
// empty list, which addDataLinks refuses.
std::shared_ptr<Link> DpoeOnu::addDataLink(const OnuAddDataLinkArgs& args) {
  DpoeLlidQueueConfig::Queues q{kDefaultQueueSize};
  if (args.queues.is_array()) {
    q.clear();
    for (const auto& v : args.queues)
      if (v.is_number_integer()) q.push_back(v.get<int>());
  }
  return addDataLink(q, args.skip_discovery, args.llid);
}

std::optional<std::vector<std::shared_ptr<DpoeLink>>> DpoeOnu::readdDataLinks(int num_new_links) {
  return readdDataLinks(num_new_links, false);
}

// Takes links back into use after the configuration was already written, so it sends no LLID
// configuration itself. It shortens the port's discovery period and enables discovery for the
// wait, then puts both back. Callers must tell two failures apart: nullopt means the wait never
// started, an empty list that not all links came back.
std::optional<std::vector<std::shared_ptr<DpoeLink>>> DpoeOnu::readdDataLinks(int num_new_links, bool held) {
  if (num_new_links < 1) {
    ERROR("{} Invalid number of links ({}) specified - Unable to re-add Data Links", log_ctxt, num_new_links);
    return std::nullopt;
  }
  auto o = getOlt();
  auto port = o ? o->ponPort() : nullptr;
  if (!port) {
    ERROR("{} OLT PON Port has not been instantiated - Unable to re-add Data Links", log_ctxt);
    return std::nullopt;
  }
  // The port's lowest period: 100 ms is refused on older firmware.
  const int fast = o->chkFwVersion("R2.3.0") ? 100 : 1000;
  // The old values are read before anything is changed, since they decide both what must be
  // written and what is restored. If either cannot be read, the re-add is refused.
  const auto period = port->getDiscoveryPeriod();
  const auto state = port->getDiscoveryState();
  const bool was_disabled = state && *state == "Disabled";
  // Only values that differ are written: a period of 1000 goes to 100 and later back, but where
  // the lowest period is 1000 too, no period is written at all.
  if (!period || !state || (*period != fast && !port->setDiscoveryPeriod(fast)) ||
      (was_disabled && !port->setDiscoveryState(true))) {
    ERROR("{} Can't adjust Discovery Parameters - Unable to re-add Data Links", log_ctxt);
    return std::nullopt;
  }
  INFO("ONU {}  Re-adding data links", address);
  std::vector<std::shared_ptr<DpoeLink>> result;
  if (getOamTransport()) {
    // The offset is fixed at 1, unlike the link count used in addDataLinks, because the ONU may
    // still list its earlier links. Those count as wanted here, and takeLinksIntoUse finds their
    // objects by MAC.
    if (auto macs = expectedLinkMacs(num_new_links, 1)) {
      // The configuration write came first: its registrations may already wait.
      auto got = discoverNewLinks(*macs, false, false, held);
      if (got.count < num_new_links)
        ERROR("{} Unable to re-add all PON Links", log_ctxt);
      else
        result = got.links;
    }
  }
  // Reached whether or not the links came back, so that a failed re-add also puts the port's
  // settings back.
  const bool restored_state = !was_disabled || port->setDiscoveryState(false);
  if (restored_state && *period != fast && !port->setDiscoveryPeriod(*period))
    ERROR("{} Unable to restore Discovery Period to {}", log_ctxt, *period);
  if (!result.empty()) INFO("{} Re-added {} data links", log_ctxt, result.size());
  return result;
}

// Accepts only the last link, because shortening the configuration takes the last LLID away. With
// links 0, 1 and 2, only 2 can be given. A null link means the last one.
bool DpoeOnu::removeDataLink(const std::shared_ptr<Link>& link) {
  if (link) {
    auto all = getDpoeLinks();
    if (all.size() < 2 || all.back() != link) {
      ERROR("{} Only the last Data Link can be removed", log_ctxt);
      return false;
    }
  }
  return removeDataLink();
}

// Removes the last link: out of the ONU's list first, then out of the ONU's configuration, and
// from the OLT only once the ONU has accepted that. If the configuration step fails, the link is
// put back in the list and stays on the OLT.
bool DpoeOnu::removeDataLink() {
  auto all = getDpoeLinks();
  if (all.size() < 2) {
    ERROR("{} Primary link cannot be deleted", log_ctxt);
    return false;
  }
  auto link = all.back();
  removeLink(link);
  auto o = getOlt();
  auto drop_from_olt = [&] {
    INFO("{} Removing Data Link ID: {:#x} from the OLT", log_ctxt, link->linkId);
    link->cleanup();
    if (o) o->removeLink(link);
  };
  // An ONU that cannot be reached keeps its LLID, and removal still succeeds. A later addDataLinks
  // finds more LLIDs than links and trims the extra one.
  if (!isAvailable()) {
    drop_from_olt();
    return true;
  }
  bool ok = false;
  if (auto cur = getLlidQueueConfig(); !cur) {
    ERROR("{} Unable to get current LLID Queue configuration - Unable to remove Data Link from the ONU", log_ctxt);
  } else {
    DpoeLlidQueueConfig cfg = *cur;
    // The ONU must keep one LLID for its primary link, so a configuration with a single entry is
    // never shortened.
    if (cfg.getNumLlids() < 2 || !cfg.removeLlidQueues())
      ERROR("{} Unable to remove LLID queues - Unable to remove Data Link from the ONU", log_ctxt);
    else if (!setLlidQueueConfig(cfg))
      ERROR("{} Unable to modify LLID Queue configuration - Unable to remove Data Link from the ONU", log_ctxt);
    else
      ok = true;
  }
  if (ok) {
    INFO("{} Removed Data Link LLID: {:#x}", log_ctxt, link->getPonId().value_or(0));
    drop_from_olt();
  } else {
    addLink(link);
  }
  return ok;
}

// Removes a link at any position from the OLT and the library, except the management link. Unlike
// removeDataLink, it does not touch the ONU's LLID configuration.
bool DpoeOnu::removeDataLinkById(std::uint32_t link_id) {
  auto mgmt = getMgmtDpoeLink();
  if (mgmt && mgmt->linkId == link_id) {
    ERROR("{} Unable to remove Mgmt Link ID: {:#x} from the OLT", log_ctxt, link_id);
    return false;
  }
  std::shared_ptr<DpoeLink> link;
  for (auto& l : getDpoeLinks())
    if (l->linkId == link_id) link = l;
  if (!link) {
    ERROR("{} Unable to remove unknown Link ID: {:#x} from the OLT", log_ctxt, link_id);
    return false;
  }
  INFO("{} Removing Data Link ID: {:#x} from the OLT", log_ctxt, link_id);
  link->cleanup();
  if (auto o = getOlt()) o->removeLink(link);
  removeLink(link);
  return true;
}

}  // namespace wuro
