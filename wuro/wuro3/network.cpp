// Networks: the multipoint switching domains with their NNI inlet.

#include "wuro/wuro3/network.h"

#include <fmt/format.h>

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

Network::Network(Olt& olt, std::string networkType, TagMatch tagMatch, std::optional<TagOps> tagOps)
    : SwitchDomain(olt), network_type_(std::move(networkType)), tag_match_(std::move(tagMatch)), tag_ops_(std::move(tagOps)) {
  setLogCtxt(fmt::format("OLT {} Network 0x{:X} ", olt_mac_, 0));
}

Network::~Network() = default;

void Network::setNetworkId(std::uint32_t id) {
  TryHold g(my_lock_);
  if (!g) {
    ERROR("{}  Unable to set Network Id: {}", log_ctxt(), id);
    return;
  }
  SwitchDomain::setNetworkId(id);
  setLogCtxt(fmt::format("OLT {} Network 0x{:X} ", olt_mac_, id));
}

TagMatch Network::tagMatch() const {
  TryHold g(my_lock_);
  return g ? tag_match_ : TagMatch{};
}
std::optional<TagOps> Network::tagOps() const {
  TryHold g(my_lock_);
  return g ? tag_ops_ : std::nullopt;
}
void Network::setNniSide(TagMatch tagMatch, std::optional<TagOps> tagOps) {
  TryHold g(my_lock_);
  if (!g) return;
  tag_match_ = std::move(tagMatch);
  tag_ops_ = std::move(tagOps);
}

std::shared_ptr<NetworkInlet> Network::addPonInlet(const std::shared_ptr<InletLink>& link, const TagMatch& tagMatch,
                                                   const std::optional<TagOps>& tagOps) {
  return SwitchDomain::addPonInlet(link, tagMatch, tagOps);
}
bool Network::removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt) {
  return SwitchDomain::removePonInlet(inlet, update_olt);
}
std::optional<std::vector<MacEntry>> Network::getLearningTable(bool) { return std::vector<MacEntry>{}; }
std::map<std::string, std::uint32_t> Network::getLearningDict() { return {}; }
bool Network::clearLearningTable() { return false; }
std::optional<int> Network::getLearningLimit(bool) { return std::nullopt; }
void Network::cacheLearningLimit(std::optional<int>) {}
bool Network::setLearningLimit(int) { return false; }
std::vector<MacEntry> Network::getStaticMacTable(std::optional<std::uint32_t>, bool) { return {}; }
std::map<std::string, std::uint32_t> Network::getStaticMacDict(std::optional<std::uint32_t>, bool) { return {}; }
bool Network::clearStaticMacTable() { return false; }
bool Network::addStaticMacAddress(std::uint32_t, const std::string&) { return false; }
bool Network::removeStaticMacAddress(std::uint32_t, const std::string&) { return false; }
bool Network::removeStaticMacAddressByLinkId(std::uint32_t, const std::string&) { return false; }
bool Network::clearStaticMacAddresses(std::uint32_t, bool) { return false; }
bool Network::clearStaticMacAddressesByLinkId(std::uint32_t, bool) { return false; }
std::optional<std::uint32_t> Network::defaultOutlet() const { return std::nullopt; }
void Network::cacheDefaultOutlet(std::optional<std::uint32_t>) {}
std::shared_ptr<FloodingLink> Network::getFloodingLinkObject() { return nullptr; }
std::optional<std::uint32_t> Network::getFloodingLink() { return std::nullopt; }
bool Network::setFloodingLinkObject(const std::shared_ptr<FloodingLink>&) { return false; }
bool Network::setFloodingLinkObject(const std::shared_ptr<InletLink>&) { return false; }
bool Network::setFloodingLink(const json&) { return false; }
bool Network::clearFloodingLink() { return false; }
bool Network::setAutoCreatedFloodingLinkObject(std::shared_ptr<FloodingLink>) { return false; }
std::shared_ptr<FloodingLink> Network::getAutoCreatedFloodingLinkObject() const { return nullptr; }
bool Network::setDownstreamProtocolFilter(const std::shared_ptr<ProtocolFilter>&) { return false; }
std::shared_ptr<ProtocolFilter> Network::getDownstreamProtocolFilter(bool) { return nullptr; }
void Network::cacheDownstreamProtocolFilter(std::shared_ptr<ProtocolFilter>) {}
bool Network::cleanup(bool update_olt) { return SwitchDomain::cleanup(update_olt); }
void Network::clearPonInlets() {}
std::string Network::dumpText() { return {}; }
bool Network::setOutlet(std::uint32_t, const std::string&) { return false; }
bool Network::removeStaticOnOlt(std::uint32_t, const std::string&) { return false; }

}  // namespace wuro
