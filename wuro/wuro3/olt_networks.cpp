// The OLT's networks and cross-connects: the registries that follow the
// Device "L2 Switching Domain Table", creation, removal and look-ups.

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

std::vector<std::shared_ptr<Network>> Olt::listedNetworks() const {
  if (!my_lock_.tryLock()) return {};
  auto copy = lists_.networkList;
  my_lock_.unlock();
  return copy;
}
std::vector<std::shared_ptr<CrossConnect>> Olt::listedCrossConnects() const {
  if (!my_lock_.tryLock()) return {};
  auto copy = lists_.xConnectList;
  my_lock_.unlock();
  return copy;
}
int Olt::getFloodingLinkUsage(const std::shared_ptr<FloodingLink>& linkObj) {
  return linkObj ? getFloodingLinkUsage(linkObj->getLinkId()) : 0;
}
int Olt::getFloodingLinkUsage(std::uint32_t linkId) {
  int n = 0;
  for (const auto& net : listedNetworks())
    if (net->defaultOutlet() == linkId) ++n;
  return n;
}
namespace {

constexpr std::uint16_t kEthChannelType = 0x0ECA;

json lnk_ref(std::uint32_t linkId) { return json{{"branch", 0x0C}, {"leaf", 0x0011}, {"value", linkId}}; }

// A read-back tag record list ({"TagMatch": {"Tpid", "Vid"}} each) to a
// PAXU tag list.
json tag_list_from_inlet(const json& records) {
  json out = json::array();
  if (!records.is_array()) return out;
  for (const auto& rec : records) {
    const json tm = rec.is_object() ? rec.value("TagMatch", json()) : json();
    const json tpid = tm.is_object() ? tm.value("Tpid", json()) : json();
    const json vid = tm.is_object() ? tm.value("Vid", json()) : json();
    if (vid.is_number_unsigned() && vid.get<std::uint64_t>() == 0) {
      if (out.empty()) {
        if (tpid.is_null() && records.size() == 1) out = json::array({0, 0});
        else if (tpid.is_null() && records.size() == 2) out = json::array({0});
        else ERROR("Invalid combination of Tpid {}, Vid {}", tpid.dump(), vid.dump());
      } else {
        out.push_back(0);
      }
      break;
    }
    if (vid.is_null() && tpid.is_null()) {
      if (out.empty()) out.push_back(nullptr);
      break;
    }
    if (vid.is_number_unsigned() && tpid.is_number_unsigned()) {
      out.push_back((tpid.get<std::uint32_t>() << 16) | (vid.get<std::uint32_t>() & VID_MASK));
      continue;
    }
    ERROR("Invalid combination of Tpid {}, Vid {}", tpid.dump(), vid.dump());
    break;
  }
  return out;
}

// One decoded inlet-table entry.
struct ReadInlet {
  std::uint16_t source_type = 0;
  std::uint32_t source = 0;
  TagMatch match;
  std::optional<TagOps> ops;
};

// The entries with a source; nullopt when the value is no inlet table at all.
std::optional<std::vector<ReadInlet>> read_inlets(const json& table) {
  if (!table.is_object()) return std::nullopt;
  std::vector<ReadInlet> out;
  const json list = table.value("L2SdInletTable", json::array());
  if (!list.is_array()) return out;
  for (const auto& row : list) {
    const json e = row.is_object() ? row.value("L2SdInletTableEntry", json()) : json();
    if (!e.is_object()) continue;
    const json src = e.value("Source", json());
    if (!src.is_object() || !src.value("leaf", json()).is_number_unsigned() ||
        !src.value("value", json()).is_number_unsigned())
      continue;
    ReadInlet in;
    in.source_type = src["leaf"].get<std::uint16_t>();
    in.source = src["value"].get<std::uint32_t>();
    in.match = parseMatchTags(tag_list_from_inlet(e.value("TagMatchList", json())));
    TagOps ops;
    const json pop = e.value("TagOpPop", json());
    ops.pop = pop.is_number_unsigned() ? pop.get<std::int64_t>() : 0;
    ops.set = parseOpTags(tag_list_from_inlet(e.value("TagOpSetList", json())));
    ops.push = parseOpTags(tag_list_from_inlet(e.value("TagOpPushList", json())));
    if (ops.pop != 0 || !ops.set.empty() || !ops.push.empty()) in.ops = ops;
    out.push_back(std::move(in));
  }
  return out;
}

bool table_lists(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<int> mode_number(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string())
    if (auto n = SwitchingModeEnum.find(v.get<std::string>())) return static_cast<int>(*n);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> Olt::readDomainTable(paxu::Wuro_Paxu_Messages& m) {
  const common::ReadResult r = paxu().paxu_get("readDomainTable", [&] {
    return m.get_attribute("Device", "L2 Switching Domain Table", "Device");
  });
  std::vector<std::uint32_t> ids;
  if (r.is_empty()) return ids;
  if (!r.has_value() || !r.value().is_array()) return std::nullopt;
  for (const auto& id : r.value())
    if (id.is_number_unsigned()) ids.push_back(id.get<std::uint32_t>());
  return ids;
}

bool Olt::nniInletPresent(paxu::Wuro_Paxu_Messages& m, std::uint32_t id, const TagMatch& tagMatch) {
  const common::ReadResult r = paxu().paxu_get("doesL2sdExist", [&] {
    return m.get_attribute("L2 Switching Domain", "Inlet Table", "L2 Switching Domain", id);
  });
  if (!r.has_value()) return false;
  const auto inlets = read_inlets(r.value());
  if (!inlets) return false;
  return std::any_of(inlets->begin(), inlets->end(),
                     [&](const ReadInlet& i) { return i.source_type == kEthChannelType && i.match == tagMatch; });
}

std::shared_ptr<Network> Olt::buildNetwork(paxu::Wuro_Paxu_Messages& m, std::uint32_t id) {
  const bool modes = chkFwVersion("R2.1.0");
  std::vector<std::string> names{"Learning Limit", "Default Outlet", "Inlet Table", "Protocol Filter"};
  if (modes) names.push_back("Switching Mode");
  const json vals = m.get_l2dom_vals(id, names);
  if (!vals.is_object() || vals.empty()) {
    ERROR("OLT {} Network 0x{:X}  Unable to retrieve attributes", address, id);
    return nullptr;
  }
  if (modes) {
    const auto mode = mode_number(vals.value("Switching Mode", json()));
    if (!mode || *mode == 2) return nullptr;  // a cross-connect, or not known yet
  }
  if (!vals.contains("Inlet Table")) {
    // A partial answer says nothing about the inlets: ask again next time.
    WARNING("OLT {} Network 0x{:X}  Inlet Table not read - skipped until the next refresh", address, id);
    return nullptr;
  }
  const auto inlets = read_inlets(vals["Inlet Table"]);
  if (!inlets) {
    WARNING("OLT {} Network 0x{:X}  Inlet Table not read - skipped until the next refresh", address, id);
    return nullptr;
  }
  if (inlets->empty()) {
    ERROR("OLT {} Network 0x{:X}  Deleting network with no Inlets", address, id);
    paxu().paxu_set_w_rc_list("updateNetworkList", [&] { return m.delete_l2sd(id, true); });
    return nullptr;
  }
  auto net = std::make_shared<Network>(*this, "L2Switched", TagMatch{});
  net->setNetworkId(id);
  const json limit = vals.value("Learning Limit", json());
  if (limit.is_number_integer()) net->cacheLearningLimit(limit.get<int>());
  const json outlet = vals.value("Default Outlet", json());
  if (outlet.is_number_unsigned()) net->cacheDefaultOutlet(outlet.get<std::uint32_t>());
  else ERROR("OLT {} Network 0x{:X}  Unable to retrieve Default Outlet", address, id);
  bool nni = false;
  for (const auto& in : *inlets) {
    if (in.source_type == kEthChannelType) {
      net->setNniSide(in.match, in.ops);
      nni = true;
    } else {
      net->listPonInlet(std::make_shared<NetworkInlet>(*net, in.source, in.match, in.ops));
    }
  }
  if (!nni) return nullptr;
  const json filter = vals.value("Protocol Filter", json());
  if (filter.is_number_unsigned()) net->cacheDownstreamProtocolFilter(getProtocolFilter(filter.get<std::uint32_t>()));
  if (chkFwVersion("R2.2.0")) net->getStaticMacTable(std::nullopt, true);
  return net;
}

void Olt::updateNetworkList() {
  getFloodingLinks(true);
  auto m = getOamTransport();
  if (!m) return;
  const auto ids = readDomainTable(*m);
  if (!ids) return;
  // Objects of domains the OLT no longer has would fail every later call.
  std::vector<std::shared_ptr<Network>> known;
  if (my_lock_.tryLock()) {
    auto& l = lists_.networkList;
    l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& n) { return !table_lists(*ids, n->getNetworkId()); }),
            l.end());
    known = l;
    my_lock_.unlock();
  } else {
    ERROR("OLT {}  Unable to update the Network list - lock busy", address);
    return;
  }
  const auto xcs = listedCrossConnects();
  std::vector<std::shared_ptr<Network>> added;
  for (std::uint32_t id : *ids) {
    const auto same_id = [&](const auto& d) { return d->getNetworkId() == id; };
    if (std::any_of(known.begin(), known.end(), same_id) || std::any_of(xcs.begin(), xcs.end(), same_id)) continue;
    if (auto net = buildNetwork(*m, id)) added.push_back(std::move(net));
  }
  if (added.empty()) return;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Network list - lock busy", address);
    return;
  }
  auto& l = lists_.networkList;
  for (auto& n : added)
    if (std::none_of(l.begin(), l.end(), [&](const auto& o) { return *o == *n; })) l.push_back(std::move(n));
  my_lock_.unlock();
}

std::shared_ptr<Network> Olt::addNetwork(const std::string& networkType, const TagMatch& tagMatch,
                                         const std::optional<TagOps>& tagOps, bool createFloodingLink) {
  if (!NetworkTypeEnum.find(networkType)) {
    ERROR("OLT {}  Unable to add Network - Invalid Network Type: {}", address, networkType);
    return nullptr;
  }
  if (!paxu::isTagListValid("tagMatch", json(tagMatch))) {
    ERROR("OLT {}  Unable to add Network - Invalid Tag Match: {}", address, tagText(tagMatch));
    return nullptr;
  }
  if (tagOps && !paxu::isTagOpsValid(*tagOps, false)) {
    ERROR("OLT {}  Unable to add Network - Invalid Tag Operations: {}", address, tagOpsText(tagOps));
    return nullptr;
  }
  if (getNetworkByDetails(networkType, tagMatch)) {
    ERROR("OLT {}  Unable to add Network - A Network with tagMatch {} already exists on the OLT", address,
          tagText(tagMatch));
    return nullptr;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return nullptr;
  }
  auto net = std::make_shared<Network>(*this, networkType, tagMatch, tagOps);
  std::optional<std::uint32_t> id;
  bool ok = false;
  if (const auto before = readDomainTable(*m)) {
    for (int tries = 0; tries < 3 && !id;) {
      const DeviceReply c = m->create_l2sd();
      if (c.instance()) {
        id = c.instance();
        break;
      }
      if (c.code()) {
        const auto name = paxu::paxu_rsp_code_enum_val_to_key.find(static_cast<std::uint32_t>(*c.code()));
        ERROR("OLT {}  Failed to create Network - {}", address, name ? std::string(*name) : std::to_string(*c.code()));
        return nullptr;
      }
      // The answer was lost: a domain that appeared meanwhile is ours.
      const auto after = readDomainTable(*m);
      if (!after) break;
      for (std::uint32_t d : *after)
        if (!table_lists(*before, d)) id = d;
      if (!id) ++tries;
    }
  }
  if (id) {
    net->setNetworkId(*id);
    ok = true;
    if (createFloodingLink) {
      auto flood = this->createFloodingLink();
      if (!flood) {
        ok = false;
      } else {
        net->setAutoCreatedFloodingLinkObject(flood);
        const DeviceReply w = paxu().paxu_set_w_rc_list("addNetwork", [&] {
          return m->set_attribute("L2 Switching Domain", "Default Outlet", lnk_ref(flood->getLinkId()),
                                  "L2 Switching Domain", *id);
        });
        if (!w.ok()) {
          ERROR("OLT {} Network 0x{:X}  Failed to set Default Outlet {} - {}", address, *id, flood->getLinkId(),
                paxu_response_name(w.codes()));
          ok = false;
        }
      }
    }
    if (ok) {
      ok = false;
      const auto t = inletTags(tagMatch, tagOps, false);
      for (int tries = 0; t && tries < 3; ++tries) {
        const DeviceReply r = m->add_l2sd_inlet_table_entry_eth_chan(*id, 0, t->match, t->pop, t->set, t->push);
        if (r.ok()) {
          ok = true;
          break;
        }
        // A lost answer or bad_state may still have added it.
        if ((!r.code() || r.code() == kRcL2BadState) && nniInletPresent(*m, *id, tagMatch)) {
          ok = true;
          break;
        }
        if (r.code()) {
          ERROR("OLT {} Network 0x{:X}  Failed to add Inlet 0x{:X} - {}", address, *id, 0, paxu_response_name(r.codes()));
          break;
        }
      }
    }
    if (!ok) {
      const DeviceReply d = paxu().paxu_set_w_rc_list("addNetwork", [&] { return m->delete_l2sd(*id, true); });
      if (!d.ok() && d.code() == kRcL2BadState && nniInletPresent(*m, *id, tagMatch)) ok = true;
    }
  }
  if (!ok) {
    if (auto flood = net->getAutoCreatedFloodingLinkObject()) deleteFloodingLink(flood);
    ERROR("OLT {}  Unable to add Network", address);
    return nullptr;
  }
  const common::ReadResult o = m->get_attribute("L2 Switching Domain", "Default Outlet", "L2 Switching Domain", *id).value();
  if (o.has_value() && o.value().is_number_unsigned()) net->cacheDefaultOutlet(o.value().get<std::uint32_t>());
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to list Network 0x{:X} - lock busy", address, *id);
    return nullptr;
  }
  lists_.networkList.push_back(net);
  my_lock_.unlock();
  return net;
}

bool Olt::removeNetwork(const std::shared_ptr<Network>& network, bool update_olt) {
  if (!network) return false;
  const auto drop = [&] {
    if (!my_lock_.tryLock()) {
      ERROR("OLT {}  Unable to remove Network 0x{:X} from the list - lock busy", address, network->getNetworkId());
      return false;
    }
    auto& l = lists_.networkList;
    l.erase(std::remove(l.begin(), l.end(), network), l.end());
    my_lock_.unlock();
    return true;
  };
  if (getIsGone()) return drop() || true;
  const auto listed = listedNetworks();
  if (std::find(listed.begin(), listed.end(), network) == listed.end()) {
    INFO("OLT {}  Request to delete unknown Network object", address);
    return false;
  }
  const std::uint32_t id = network->getNetworkId();
  if (!network->cleanup(update_olt)) {
    ERROR("OLT {} Network 0x{:X}  Cleanup failed", address, id);
    return false;
  }
  if (update_olt) {
    auto m = getOamTransport();
    if (!m) {
      ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
      return false;
    }
    const DeviceReply d = m->delete_l2sd(id, true);
    if (!d.ok()) return false;
    if (auto flood = network->getAutoCreatedFloodingLinkObject()) {
      if (getFloodingLinkUsage(flood) <= 1) deleteFloodingLink(flood);
      network->setAutoCreatedFloodingLinkObject(nullptr);
    }
  }
  return drop();
}

std::vector<std::shared_ptr<Network>> Olt::findNetworks(std::uint32_t linkId) {
  std::vector<std::shared_ptr<Network>> out;
  for (const auto& n : listedNetworks())
    if (!n->getPonInletsByLinkId(linkId).empty()) out.push_back(n);
  return out;
}
std::shared_ptr<Network> Olt::getNetworkByNetworkId(std::uint32_t networkId) {
  for (const auto& n : listedNetworks())
    if (n->getNetworkId() == networkId) return n;
  return nullptr;
}
std::shared_ptr<Network> Olt::getNetworkByDetails(const std::string&, const TagMatch& tagMatch) {
  for (const auto& n : listedNetworks())
    if (n->tagMatch() == tagMatch) return n;
  return nullptr;
}
std::vector<std::shared_ptr<Network>> Olt::getNetworks() { return listedNetworks(); }
void Olt::updateCrossConnectList() {
  if (!chkFwVersion("R2.1.0")) return;
  auto m = getOamTransport();
  if (!m) return;
  const auto ids = readDomainTable(*m);
  if (!ids) return;
  std::vector<std::shared_ptr<CrossConnect>> known;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Cross Connect list - lock busy", address);
    return;
  }
  auto& l = lists_.xConnectList;
  l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& x) { return !table_lists(*ids, x->getNetworkId()); }),
          l.end());
  known = l;
  my_lock_.unlock();
  auto p = parts();
  std::vector<std::shared_ptr<CrossConnect>> added;
  for (std::uint32_t id : *ids) {
    if (std::any_of(known.begin(), known.end(), [&](const auto& x) { return x->getNetworkId() == id; })) continue;
    const json vals = m->get_l2dom_vals(id, std::vector<std::string>{"Switching Mode", "Name", "Inlet Table"});
    if (!vals.is_object() || vals.empty()) {
      ERROR("OLT {} Network 0x{:X}  Unable to retrieve attributes", address, id);
      continue;
    }
    if (mode_number(vals.value("Switching Mode", json())) != 2) continue;
    const json name = vals.value("Name", json());
    if (!name.is_string() || name.get<std::string>().empty()) {
      ERROR("OLT {} Network 0x{:X}  Found with no name", address, id);
      continue;
    }
    auto x = p ? p->makeCrossConnect(*this, name.get<std::string>())
               : std::make_shared<CrossConnect>(*this, name.get<std::string>());
    x->setNetworkId(id);
    if (const auto inlets = read_inlets(vals.value("Inlet Table", json())))
      for (const auto& in : *inlets) x->listPonInlet(std::make_shared<NetworkInlet>(*x, in.source, in.match, in.ops));
    added.push_back(std::move(x));
  }
  if (added.empty()) return;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Cross Connect list - lock busy", address);
    return;
  }
  for (auto& x : added)
    if (std::none_of(l.begin(), l.end(), [&](const auto& o) { return *o == *x; })) l.push_back(std::move(x));
  my_lock_.unlock();
}

std::shared_ptr<CrossConnect> Olt::addCrossConnect(const std::string& name) {
  if (!chkFwVersion("R2.1.0")) {
    ERROR("OLT {}  Cannot create Cross Connect {} - Not supported in this OLT version", address, name);
    return nullptr;
  }
  if (name.empty()) {
    ERROR("OLT : {} Unable to add Cross-Connect without a valid name ({})", address, name);
    return nullptr;
  }
  if (name.size() > MAX_XCONNECT_NAME_LENGTH) {
    ERROR("OLT : {} Unable to add Cross-Connect - name ({}) length is too long, only {} characters are allowed", address,
          name, MAX_XCONNECT_NAME_LENGTH);
    return nullptr;
  }
  if (getCrossConnectByName(name)) {
    ERROR("OLT {}  Unable to add Cross Connect '{}' - object already exists on the OLT", address, name);
    return nullptr;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return nullptr;
  }
  const DeviceReply c = m->create_l2sd();
  if (!c.instance() && c.code()) {
    ERROR("OLT {}  Failed to create Cross Connect - {}", address, paxu_response_name(c.codes()));
    return nullptr;
  }
  std::shared_ptr<CrossConnect> x;
  bool ok = false;
  if (c.instance()) {
    auto p = parts();
    x = p ? p->makeCrossConnect(*this, name) : std::make_shared<CrossConnect>(*this, name);
    x->setNetworkId(*c.instance());
    if (!x->setSwitchingMode("PointToPoint"))
      ERROR("OLT {} Cross Connect 0x{:X}  Unable to set Switching Mode", address, *c.instance());
    const DeviceReply w = m->set_attribute("Generic", "Name", name, "L2 Switching Domain", *c.instance());
    ok = w.ok();
    if (!ok) ERROR("OLT {} Cross Connect 0x{:X}  Unable to set name", address, *c.instance());
  }
  if (ok && my_lock_.tryLock()) {
    lists_.xConnectList.push_back(x);
    my_lock_.unlock();
    return x;
  }
  ERROR("OLT {}  Unable to add Cross Connect", address);
  if (c.instance()) paxu().paxu_set_w_rc_list("addCrossConnect", [&] { return m->delete_l2sd(*c.instance(), true); });
  return nullptr;
}

bool Olt::removeCrossConnect(const std::shared_ptr<CrossConnect>& xconnect, bool update_olt) {
  if (!chkFwVersion("R2.1.0")) {
    ERROR("OLT {}  Cannot remove Cross Connect - Not supported in this OLT version", address);
    return true;
  }
  if (!xconnect) return false;
  const auto drop = [&] {
    if (!my_lock_.tryLock()) {
      ERROR("OLT {}  Unable to remove Cross Connect {} from the list - lock busy", address, xconnect->name());
      return false;
    }
    auto& l = lists_.xConnectList;
    l.erase(std::remove(l.begin(), l.end(), xconnect), l.end());
    my_lock_.unlock();
    return true;
  };
  if (getIsGone()) return drop() || true;
  const auto listed = listedCrossConnects();
  if (std::find(listed.begin(), listed.end(), xconnect) == listed.end()) {
    INFO("OLT {}  Request to delete unknown Cross Connect", address);
    return false;
  }
  if (!xconnect->cleanup(update_olt)) {
    ERROR("OLT {} Cross Connect 0x{:X}  Cleanup failed", address, xconnect->getNetworkId());
    return false;
  }
  if (update_olt) {
    auto m = getOamTransport();
    if (!m || !m->delete_l2sd(xconnect->getNetworkId(), true).ok()) return false;
  }
  return drop();
}

std::vector<std::shared_ptr<CrossConnect>> Olt::findCrossConnects(std::uint32_t linkId) {
  std::vector<std::shared_ptr<CrossConnect>> out;
  if (!chkFwVersion("R2.1.0")) return out;
  for (const auto& x : listedCrossConnects())
    if (!x->getPonInletsByLinkId(linkId).empty()) out.push_back(x);
  return out;
}
std::shared_ptr<CrossConnect> Olt::getCrossConnectById(std::uint32_t xconnect_id) {
  if (!chkFwVersion("R2.1.0")) return nullptr;
  for (const auto& x : listedCrossConnects())
    if (x->getNetworkId() == xconnect_id) return x;
  return nullptr;
}
std::vector<std::shared_ptr<CrossConnect>> Olt::getCrossConnects() { return listedCrossConnects(); }
std::shared_ptr<CrossConnect> Olt::getCrossConnectByName(const std::string& name) {
  for (const auto& x : listedCrossConnects())
    if (x->name() == name) return x;
  return nullptr;
}
void Olt::setLinkDirectory(std::shared_ptr<LinkDirectory> directory) {
  std::lock_guard g(m_);
  link_directory_ = std::move(directory);
}
std::shared_ptr<LinkDirectory> Olt::linkDirectory() const {
  std::lock_guard g(m_);
  return link_directory_;
}

}  // namespace wuro
