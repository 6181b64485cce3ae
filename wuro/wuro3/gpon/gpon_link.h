#pragma once
// A logical link of an XGS-PON ONU in one of three roles: the OMCC link
// ("Mgmt"), a Data link with its own T-CONT and upstream SLA, or an Xgem
// link, an extra XGEM port sharing the T-CONT of one Data link.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuro/wuro3/gpon/gpon_service.h"
#include "wuro/wuro3/link.h"

namespace wuro {

class GponOnu;

// Owner thread only, as Link.
class GponLink : public Link {
 public:
  GponLink(std::uint32_t linkId, std::shared_ptr<Olt> olt = nullptr, std::shared_ptr<GponOnu> onu = nullptr,
           std::shared_ptr<const Options> options = nullptr, std::optional<int> linkType = std::nullopt,
           std::optional<int> allocId = std::nullopt, std::optional<int> xgemId = std::nullopt,
           std::optional<std::uint32_t> dataLinkId = std::nullopt);

  bool cleanup(bool update_olt = true) override;
  void dump() override;
  nlohmann::ordered_json getInfo() override;
  void setRegistered(bool state, bool flapped = false, bool reacquire_onu = false) override;
  std::optional<std::uint32_t> getPonId() const override;

  // {"cir", "pir", "cbs", "pbs"} in bytes per second and bytes; empty
  // without an upstream SLA.
  nlohmann::ordered_json getTrafficDescriptorParams();
  std::optional<UpstreamSla> getUpstreamSla(bool forceUpdate = false) override;
  std::pair<bool, std::string> setUpstreamSlaWErr(const Sla& sla) override;
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                        bool passthru = false) override;

  std::optional<int> getAllocId() const { return allocId; }
  std::optional<int> getXGemPortId() const { return xgemPortId; }
  std::optional<std::uint32_t> getDataLinkId() const;
  std::shared_ptr<GponLink> getDataLink();
  bool isLinkTypeXgem() const { return linkType == link_type::Xgem; }
  // This Data link's Xgem links, in the ONU's link order.
  std::vector<std::shared_ptr<GponLink>> getXgemLinks();
  std::shared_ptr<GponLink> addXgemLink(std::optional<int> allocId = std::nullopt);
  // False also when the OLT refused the deletion; the link then stays listed.
  bool removeXgemLink(const std::shared_ptr<Link>& link);
  bool setPriorityMap(const std::shared_ptr<PriorityMap>& priority_map = nullptr) override;

  std::shared_ptr<GponOnu> getGponOnu() const;

  // ---- the embedded service (Data and Xgem links; false or empty on others) ----
  bool enableUserTraffic(const ServiceTrafficArgs& args);
  bool setUntaggedTraffic(std::vector<int> uniPorts = {}, nlohmann::ordered_json* meChanges = nullptr);
  bool setCtaggedTraffic(std::optional<int> ctag, std::vector<int> uniPorts = {},
                         nlohmann::ordered_json* meChanges = nullptr);
  bool setCtag(std::optional<int> ctag);
  int getCtag(bool forceUpdate = false);
  bool setVeipMeId(std::optional<int> id);
  std::optional<int> getVeipMeId() const;
  bool setUsPriorityQueueId(std::optional<int> id);
  std::optional<int> getUsPriorityQueueId() const;
  bool setTrafficSchedulerId(std::optional<int> id);
  std::optional<int> getTrafficSchedulerId() const;
  std::optional<TrafficTypeEnum> getTrafficType(bool forceUpdate = false, std::optional<int> uniPort = std::nullopt);
  bool cleanupUserTraffic(const nlohmann::ordered_json& meChanges);

  std::optional<int> allocId;
  std::optional<int> xgemPortId;
  std::optional<std::uint32_t> dataLinkId;
  std::string vendorId;
  std::uint32_t vssn = 0;
  bool isDereg = false;
  // Data and Xgem links only.
  std::unique_ptr<GponService> gpon_service;

 private:
  void readXgemPortId();
  void setLogCtxt();
  // The inlet rules a map change must keep; false (logged) when broken.
  bool inletsClear(bool setting);
};

}  // namespace wuro
