#pragma once
// A network: a multipoint switching domain fed from the NNI side by
// Ethernet channel 0 with one tag match, plus PON-link inlets, with its
// default outlet (normally a flooding link), learning limit, learnt and
// static MAC tables and downstream protocol filter.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuro/wuro3/olt_object.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/switch_domain.h"

namespace wuro {

class FloodingLink;
class ProtocolFilter;

// MIN_LEARNING_LIMIT 0 and MAX_LEARNING_LIMIT 2046 come with the PON port.
inline constexpr std::uint32_t MIN_XGS_FLOOD_ID = 1919;  // XGEM port ids of XGS-PON flooding links
inline constexpr std::uint32_t MAX_XGS_FLOOD_ID = 2046;
inline constexpr std::uint32_t MIN_EPON_UNICAST_ID = 5121;  // EPON unicast LLIDs
inline constexpr std::uint32_t MAX_EPON_UNICAST_ID = 6013;

// Only "L2Switched" 0.
extern const NameToCode NetworkTypeEnum;

// (MAC text, OLT link id or LLID/XGEM port id by context).
using MacEntry = std::pair<std::string, std::uint32_t>;

// Any thread, under the base's rules.
class Network : public SwitchDomain, public OltObject {
 public:
  Network(Olt& olt, std::string networkType, TagMatch tagMatch, std::optional<TagOps> tagOps = std::nullopt);
  ~Network() override;

  void setNetworkId(std::uint32_t id) override;
  const std::string& networkType() const { return network_type_; }
  TagMatch tagMatch() const;
  std::optional<TagOps> tagOps() const;
  // The NNI-side match and operations, as a refresh reads them back.
  void setNniSide(TagMatch tagMatch, std::optional<TagOps> tagOps);
  // Equal tag matches.
  bool operator==(const Network& o) const { return tagMatch() == o.tagMatch(); }

  // The base operation; the link records the network / forgets it once no
  // inlet of it is left.
  std::shared_ptr<NetworkInlet> addPonInlet(const std::shared_ptr<InletLink>& link, const TagMatch& tagMatch,
                                            const std::optional<TagOps>& tagOps = std::nullopt) override;
  bool removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt = true) override;

  // (MAC, LLID/XGEM port id), sorted; nullopt only with falseOnFailure and
  // no answer.
  std::optional<std::vector<MacEntry>> getLearningTable(bool falseOnFailure = false);
  std::map<std::string, std::uint32_t> getLearningDict();
  bool clearLearningTable();
  std::optional<int> getLearningLimit(bool forceUpdate = false);
  void cacheLearningLimit(std::optional<int> limit);
  bool setLearningLimit(int val);

  std::vector<MacEntry> getStaticMacTable(std::optional<std::uint32_t> llid_or_xgem_id = std::nullopt,
                                          bool forceUpdate = false);
  std::map<std::string, std::uint32_t> getStaticMacDict(std::optional<std::uint32_t> llid_or_xgem_id = std::nullopt,
                                                        bool forceUpdate = false);
  bool clearStaticMacTable();
  bool addStaticMacAddress(std::uint32_t llid_or_xgem_id, const std::string& cpe_mac);
  bool removeStaticMacAddress(std::uint32_t llid_or_xgem_id, const std::string& cpe_mac);
  bool removeStaticMacAddressByLinkId(std::uint32_t linkId, const std::string& cpe_mac);
  bool clearStaticMacAddresses(std::uint32_t llid_or_xgem_id, bool update_olt = true);
  bool clearStaticMacAddressesByLinkId(std::uint32_t linkId, bool update_olt = true);

  // The default outlet's OLT link id (nullopt: none).
  std::optional<std::uint32_t> defaultOutlet() const;
  void cacheDefaultOutlet(std::optional<std::uint32_t> linkId);
  // The OLT's flooding link that is the default outlet; null when the
  // outlet is none or an ordinary link.
  std::shared_ptr<FloodingLink> getFloodingLinkObject();
  // Its LLID (EPON) or XGEM port id (GPON).
  std::optional<std::uint32_t> getFloodingLink();
  bool setFloodingLinkObject(const std::shared_ptr<FloodingLink>& linkObj);
  bool setFloodingLinkObject(const std::shared_ptr<InletLink>& linkObj);
  bool setFloodingLink(const nlohmann::ordered_json& val);
  bool clearFloodingLink();
  bool setAutoCreatedFloodingLinkObject(std::shared_ptr<FloodingLink> flooding_link = nullptr);
  std::shared_ptr<FloodingLink> getAutoCreatedFloodingLinkObject() const;

  bool setDownstreamProtocolFilter(const std::shared_ptr<ProtocolFilter>& proto_filter = nullptr);
  std::shared_ptr<ProtocolFilter> getDownstreamProtocolFilter(bool forceUpdate = false);
  void cacheDownstreamProtocolFilter(std::shared_ptr<ProtocolFilter> f);

  // PON inlets, the downstream filter, the static MACs and the NNI inlet.
  bool cleanup(bool update_olt = true) override;
  bool removeFromOlt(bool update_olt) override { return cleanup(update_olt); }
  void clearPonInlets() override;
  std::string dumpText();

 protected:
  // For stand-ins that record what the OLT's reset and clean-up ask of them.
  Network();

 private:
  bool setOutlet(std::uint32_t linkId, const std::string& idText);
  bool removeStaticOnOlt(std::uint32_t linkId, const std::string& mac);

  const std::string network_type_;
  // Under my_lock_.
  TagMatch tag_match_;
  std::optional<TagOps> tag_ops_;
  std::optional<int> learning_limit_;
  std::optional<std::uint32_t> default_outlet_;
  std::shared_ptr<FloodingLink> auto_flooding_link_;
  std::optional<std::vector<MacEntry>> static_macs_;  // nullopt: never read
  bool filter_read_ = false;
  std::shared_ptr<ProtocolFilter> ds_filter_;
};

}  // namespace wuro
