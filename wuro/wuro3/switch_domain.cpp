// The tag model, the switching-domain base and its PON-link inlets.

#include "wuro/wuro3/switch_domain.h"

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr CodeName kSwitchingModes[] = {{0, "None"}, {1, "Multipoint"}, {2, "PointToPoint"}};

std::optional<std::uint32_t> tag_at(const json& tags, std::size_t i) {
  if (i >= tags.size() || !tags[i].is_number_unsigned()) return std::nullopt;
  return tags[i].get<std::uint32_t>();
}

std::int64_t vid_of(std::uint32_t t) { return t & VID_MASK; }
std::uint32_t tpid_of(std::uint32_t t) { return (t & TPID_MASK) >> 16; }

std::vector<std::uint32_t> as_u32(const json& list) {
  std::vector<std::uint32_t> out;
  for (const auto& e : list) out.push_back(e.get<std::uint32_t>());
  return out;
}

}  // namespace

const NameToCode SwitchingModeEnum{kSwitchingModes};
const CodeToName SwitchingModes{kSwitchingModes};

TagMatch parseMatchTags(const json& tags) {
  if (!tags.is_array() || tags.empty() || (tags.size() == 1 && tags[0].is_null())) return {ANY_TAG, ANY_TAG, ANY_TAG};
  const auto first = tag_at(tags, 0);
  if (!first) {
    ERROR("Unsupported tag specification {}", tags.dump());
    return {};
  }
  const std::size_t n = tags.size();
  if (*first == 0) {
    if (n == 1) return {NO_TAG, ANY_TAG, ANY_TAG};
    if (tag_at(tags, 1) == 0u) return {NO_TAG, NO_TAG, NO_TAG};
    ERROR("Unsupported tag specification {}", tags.dump());
    return {};
  }
  const std::uint32_t tpid = tpid_of(*first);
  const std::int64_t v1 = vid_of(*first);
  if (tpid == CTAG_TPID) {
    if (n == 1) return {NO_TAG, v1, ANY_TAG};
    const std::int64_t v2 = vid_of(tag_at(tags, 1).value_or(0));
    return {NO_TAG, v1, v2 == 0 ? NO_TAG : v2};
  }
  if (tpid == STAG_TPID) {
    if (n == 2) {
      const std::int64_t v2 = vid_of(tag_at(tags, 1).value_or(0));
      return v2 != 0 ? TagMatch{v1, v2, ANY_TAG} : TagMatch{v1, NO_TAG, NO_TAG};
    }
    if (n == 3) {
      const std::int64_t v2 = vid_of(tag_at(tags, 1).value_or(0));
      const std::int64_t v3 = vid_of(tag_at(tags, 2).value_or(0));
      return {v1, v2, v3 == 0 ? NO_TAG : v3};
    }
    return {v1, ANY_TAG, ANY_TAG};
  }
  ERROR("Unsupported VLAN TPID: 0x{:X}", tpid);
  return {};
}

TagMatch parseOpTags(const json& tags) {
  if (!tags.is_array() || tags.empty() || tags[0].is_null()) return {};
  const auto first = tag_at(tags, 0);
  if (!first) return {};
  const std::uint32_t tpid = tpid_of(*first);
  if (tpid == CTAG_TPID) return {0, vid_of(*first), 0};
  if (tpid == STAG_TPID) return {vid_of(*first), 0, 0};
  ERROR("Unsupported VLAN TPID: 0x{:X}", tpid);
  return {};
}

std::string tagText(const TagMatch& t) { return json(t).dump(); }

std::string tagOpsText(const std::optional<TagOps>& ops) {
  if (!ops) return "None";
  return fmt::format("[{}, {}, {}]", ops->pop, json(ops->set).dump(), json(ops->push).dump());
}

std::optional<PaxuInletTags> inletTags(const TagMatch& match, const std::optional<TagOps>& ops, bool allowPCP) {
  const auto r = paxu::buildInlet(json::object(), json(match), ops, allowPCP);
  if (!r) return std::nullopt;
  PaxuInletTags t;
  t.match = as_u32((*r)["tag_match"]);
  t.pop = (*r)["tag_op_pop"].get<std::uint32_t>();
  t.set = as_u32((*r)["tag_op_set"]);
  t.push = as_u32((*r)["tag_op_push"]);
  return t;
}

// ---- NetworkInlet

NetworkInlet::NetworkInlet(SwitchDomain& network, std::uint32_t inletId, TagMatch tagMatch, std::optional<TagOps> tagOps)
    : network_(&network),
      inlet_id_(inletId),
      tag_match_(std::move(tagMatch)),
      tag_ops_(std::move(tagOps)),
      log_ctxt_(fmt::format("{}Inlet 0x{:X} ", network.log_ctxt(), inletId)) {}

bool NetworkInlet::cleanup(bool update_olt) {
  auto olt = network_->olt();
  if (!olt || olt->getIsGone() || !update_olt) return true;
  auto m = olt->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt_);
    return false;
  }
  const auto t = inletTags(tag_match_, tag_ops_, olt->chkFwVersion("R2.3.0"));
  if (!t) return false;
  const DeviceReply r =
      m->remove_l2sd_inlet_table_entry_pon_link(network_->getNetworkId(), inlet_id_, t->match, t->pop, t->set, t->push);
  if (r.ok() || r.code() == kRcL2NotFound) return true;
  ERROR("{} Failed to cleanup - {}", log_ctxt_, paxu_response_name(r.codes()));
  return false;
}

std::string NetworkInlet::dumpText() const {
  return fmt::format("Inlet 0x{:X} tagMatch {} tagOps {}", inlet_id_, tagText(tag_match_), tagOpsText(tag_ops_));
}

// ---- SwitchDomain

SwitchDomain::SwitchDomain() = default;

SwitchDomain::SwitchDomain(Olt& olt) : olt_(olt.weak_from_this()), olt_mac_(olt.address), my_lock_(false, &olt.clock()) {}

SwitchDomain::~SwitchDomain() = default;

std::uint32_t SwitchDomain::getNetworkId() const { return network_id_.load(); }

void SwitchDomain::setNetworkId(std::uint32_t id) { network_id_ = id; }

std::string SwitchDomain::log_ctxt() const {
  std::lock_guard g(ctxt_m_);
  return log_ctxt_;
}

void SwitchDomain::setLogCtxt(std::string s) {
  std::lock_guard g(ctxt_m_);
  log_ctxt_ = std::move(s);
}

std::shared_ptr<paxu::Wuro_Paxu_Messages> SwitchDomain::transport() const {
  auto o = olt();
  return o ? o->getOamTransport() : nullptr;
}

bool SwitchDomain::fw(const char* release) const {
  auto o = olt();
  return o && o->chkFwVersion(release);
}

std::shared_ptr<LinkDirectory> SwitchDomain::links() const {
  auto o = olt();
  return o ? o->linkDirectory() : nullptr;
}

DeviceReply SwitchDomain::setDomain(const char* branch, const char* leaf, const json& value) {
  auto m = transport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return DeviceReply::no_answer();
  }
  return m->set_attribute(branch, leaf, value, "L2 Switching Domain", getNetworkId());
}

std::shared_ptr<NetworkInlet> SwitchDomain::getPonInlet(const InletLink& link, const TagMatch& tagMatch) {
  for (const auto& i : getAllPonInlets())
    if (i->inletId() == link.getLinkId() && i->tagMatch() == tagMatch) return i;
  return nullptr;
}

std::vector<std::shared_ptr<NetworkInlet>> SwitchDomain::getPonInlets(const InletLink& link) {
  return getPonInletsByLinkId(link.getLinkId());
}

std::vector<std::shared_ptr<NetworkInlet>> SwitchDomain::getPonInletsByLinkId(std::uint32_t linkId) {
  std::vector<std::shared_ptr<NetworkInlet>> out;
  for (const auto& i : getAllPonInlets())
    if (i->inletId() == linkId) out.push_back(i);
  return out;
}

bool SwitchDomain::doesPonInletExist(const NetworkInlet& inlet) {
  for (const auto& i : getAllPonInlets())
    if (*i == inlet) return true;
  return false;
}

std::vector<std::shared_ptr<NetworkInlet>> SwitchDomain::getAllPonInlets() {
  if (!my_lock_.tryLock()) return {};
  auto copy = pon_inlets_;
  my_lock_.unlock();
  return copy;
}

void SwitchDomain::listPonInlet(std::shared_ptr<NetworkInlet> inlet) {
  TryHold g(my_lock_);
  if (!g) return;
  for (const auto& i : pon_inlets_)
    if (*i == *inlet) return;
  pon_inlets_.push_back(std::move(inlet));
}

std::shared_ptr<NetworkInlet> SwitchDomain::addPonInlet(const std::shared_ptr<InletLink>& link, const TagMatch& tagMatch,
                                                        const std::optional<TagOps>& tagOps) {
  const std::string ctx = log_ctxt();
  if (!link) {
    ERROR("{} Link passed to addPonInlet() is not valid", ctx);
    return nullptr;
  }
  auto inlet = std::make_shared<NetworkInlet>(*this, link->getLinkId(), tagMatch, tagOps);
  if (doesPonInletExist(*inlet)) {
    ERROR("{} Inlet 0x{:X} already exists", ctx, link->getLinkId());
    return nullptr;
  }
  const auto t = inletTags(tagMatch, tagOps, fw("R2.3.0"));
  if (!t) return nullptr;
  auto m = transport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", ctx);
    return nullptr;
  }
  const DeviceReply r =
      m->add_l2sd_inlet_table_entry_pon_link(getNetworkId(), link->getLinkId(), t->match, t->pop, t->set, t->push);
  if (!r.ok()) {
    ERROR("{} Failed to add Inlet 0x{:X} - {}", ctx, link->getLinkId(), paxu_response_name(r.codes()));
    return nullptr;
  }
  if (!my_lock_.tryLock()) {
    // Unlisted, the inlet would outlive the domain's clean-up: take it off.
    ERROR("{} Unable to list Inlet 0x{:X} - lock busy", ctx, link->getLinkId());
    inlet->cleanup(true);
    return nullptr;
  }
  pon_inlets_.push_back(inlet);
  my_lock_.unlock();
  return inlet;
}

bool SwitchDomain::removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt) {
  if (!inlet) {
    ERROR("{} Inlet passed to removePonInlet() was not valid", log_ctxt());
    return false;
  }
  if (!doesPonInletExist(*inlet)) return false;
  if (!inlet->cleanup(update_olt)) return false;
  if (!my_lock_.tryLock()) {
    ERROR("{} Unable to drop Inlet 0x{:X} from the list - lock busy", log_ctxt(), inlet->inletId());
    return false;
  }
  pon_inlets_.erase(std::remove_if(pon_inlets_.begin(), pon_inlets_.end(), [&](const auto& i) { return *i == *inlet; }),
                    pon_inlets_.end());
  my_lock_.unlock();
  return true;
}

void SwitchDomain::removePonInletsByLinkId(std::uint32_t linkId, bool update_olt) {
  for (const auto& i : getPonInletsByLinkId(linkId)) removePonInlet(i, update_olt);
}

void SwitchDomain::removePonInlets(const std::shared_ptr<InletLink>& link, bool update_olt) {
  if (!link) {
    ERROR("{} Link passed to removePonInlets() is not valid", log_ctxt());
    return;
  }
  removePonInletsByLinkId(link->getLinkId(), update_olt);
}

bool SwitchDomain::cleanup(bool update_olt) {
  for (;;) {
    auto all = getAllPonInlets();
    if (all.empty()) return true;
    if (!removePonInlet(all.front(), update_olt)) {
      ERROR("{} Cleanup failed for Inlet 0x{:X}", log_ctxt(), all.front()->inletId());
      return true;
    }
  }
}

std::optional<std::string> SwitchDomain::getSwitchingMode(bool forceUpdate) {
  if (!fw("R2.1.0")) return std::string("Multipoint");
  if (!forceUpdate) {
    TryHold g(my_lock_);
    if (!g) return std::nullopt;
    if (switching_mode_) return switching_mode_;
  }
  auto m = transport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return std::nullopt;
  }
  auto o = olt();
  const common::ReadResult r = o->paxu().paxu_get("getSwitchingMode", [&] {
    return m->get_attribute("L2 Switching Domain", "Switching Mode", "L2 Switching Domain", getNetworkId());
  });
  if (!r.has_value()) return std::nullopt;
  std::optional<std::string> name;
  if (r.value().is_string()) name = r.value().get<std::string>();
  else if (r.value().is_number_integer()) {
    if (auto n = SwitchingModes.find(r.value().get<int>())) name = std::string(*n);
  }
  if (!name) return std::nullopt;
  TryHold g(my_lock_);
  if (g) switching_mode_ = name;
  return name;
}

bool SwitchDomain::isPointToPoint() {
  TryHold g(my_lock_);
  return g && switching_mode_ == "PointToPoint";
}

bool SwitchDomain::setSwitchingMode(const json& val) {
  const std::string ctx = log_ctxt();
  if (!fw("R2.1.0")) {
    ERROR("{} Setting of Switching Mode is not supported on this OLT version", ctx);
    return false;
  }
  std::optional<int> num;
  if (val.is_number_integer()) num = val.get<int>();
  else if (val.is_string()) {
    if (auto n = SwitchingModeEnum.find(val.get<std::string>())) num = *n;
  }
  if (!num || (*num != 1 && *num != 2)) {
    ERROR("{} Unrecognized Switching Mode value: {}", ctx, val.is_string() ? val.get<std::string>() : val.dump());
    return false;
  }
  const std::string name(*SwitchingModes.find(*num));
  if (getSwitchingMode() == name) return true;
  const DeviceReply r = setDomain("L2 Switching Domain", "Switching Mode", *num);
  if (!r.ok()) {
    ERROR("{} Failed to set Switching Mode to {} - {}", ctx, name, paxu_response_name(r.codes()));
    return false;
  }
  TryHold g(my_lock_);
  if (g) switching_mode_ = name;
  return true;
}

}  // namespace wuro
