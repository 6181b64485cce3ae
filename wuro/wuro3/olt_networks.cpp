// The OLT's networks and cross-connects: the registries that follow the
// Device "L2 Switching Domain Table", creation, removal and look-ups.

#include <fmt/format.h>

#include <algorithm>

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
std::optional<std::vector<std::uint32_t>> Olt::readDomainTable(paxu::Wuro_Paxu_Messages&) { return std::nullopt; }
std::shared_ptr<Network> Olt::buildNetwork(paxu::Wuro_Paxu_Messages&, std::uint32_t) { return nullptr; }
bool Olt::nniInletPresent(paxu::Wuro_Paxu_Messages&, std::uint32_t, const TagMatch&) { return false; }
void Olt::updateNetworkList() {}
std::shared_ptr<Network> Olt::addNetwork(const std::string&, const TagMatch&, const std::optional<TagOps>&, bool) {
  return nullptr;
}
bool Olt::removeNetwork(const std::shared_ptr<Network>&, bool) { return false; }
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
void Olt::updateCrossConnectList() {}
std::shared_ptr<CrossConnect> Olt::addCrossConnect(const std::string&) { return nullptr; }
bool Olt::removeCrossConnect(const std::shared_ptr<CrossConnect>&, bool) { return false; }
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
