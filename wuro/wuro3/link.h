#pragma once
// The common part of a logical PON link (GPON and DPoE links derive from
// it). Every attribute lives on the OLT and is reached over PAXU through
// the owning OLT's transport; the ONU is never asked here.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wuro/lib/code_map.h"
#include "wuro/lib/device_reply.h"
#include "wuro/wuro3/counter_accumulator.h"
#include "wuro/wuro3/downstream_sla.h"
#include "wuro/wuro3/options.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/switch_domain.h"
#include "wuro/wuro3/upstream_sla.h"

namespace wuro {

class CrossConnect;
class Network;
class Olt;
class Onu;
class PriorityMap;
class ProtocolFilter;
class TrafficProfile;

namespace link_type {
inline constexpr int Unknown = 0, Mgmt = 1, Data = 2, Both = 3, Xgem = 4;
}  // namespace link_type
extern const CodeToName LinkTypeEnum;  // number -> name
extern const NameToCode LinkTypes;     // name -> number

// The 79 link counter names, in the order getAllCounters requests them.
const std::vector<std::string>& linkCounterNames();
// The 12 octet and FEC counters getOctetCounters reads.
const std::vector<std::string>& linkOctetCounterNames();

// Built and used on the OLT worker (owner thread only): its caches and
// lists are unguarded. Owned by shared_ptr: the ONU lists it and so does the
// OLT's registry.
class Link : public SlaCarrier, public InletLink {
 public:
  // With an OLT the constructor reads what names the link and its settings
  // from it; without one nothing is read. A null or Unknown type is logged
  // and the link is still built.
  Link(std::uint32_t linkId, std::shared_ptr<Olt> olt = nullptr, std::shared_ptr<Onu> onu = nullptr,
       std::shared_ptr<const Options> options = nullptr, std::optional<int> linkType = std::nullopt);
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool operator==(const Link& o) const { return linkId == o.linkId; }

  // Removes the link's inlets, static MACs and outlets, then (with
  // update_olt and a live OLT) its filter, priority map and the PON link
  // itself. True only when the OLT deleted the link.
  virtual bool cleanup(bool update_olt = true);
  virtual void dump();
  virtual nlohmann::ordered_json getInfo();
  std::string getLinkType() const;

  virtual std::optional<UpstreamSla> getUpstreamSla(bool forceUpdate = false);
  std::optional<DownstreamSla> getDownstreamSla(bool forceUpdate = false);
  // An Sla holding the other direction is refused (false, "").
  virtual bool setUpstreamSla(const Sla& sla) { return setUpstreamSlaWErr(sla).first; }
  virtual std::pair<bool, std::string> setUpstreamSlaWErr(const Sla& sla);
  bool setDownstreamSla(const Sla& sla) { return setDownstreamSlaWErr(sla).first; }
  std::pair<bool, std::string> setDownstreamSlaWErr(const Sla& sla);

  // InletLink. Networks and cross-connects are the OLT's objects, listed
  // here as back references (by their own equality).
  std::uint32_t getLinkId() const override { return linkId; }
  // The link types know their LLID or XGEM port id.
  std::optional<std::uint32_t> getPonId() const override { return std::nullopt; }
  void addNetwork(const std::shared_ptr<Network>& network) override;
  void removeNetwork(const std::shared_ptr<Network>& network) override;
  void addCrossConnect(const std::shared_ptr<CrossConnect>& xconnect);
  void removeCrossConnect(const std::shared_ptr<CrossConnect>& xconnect);

  bool clearCounters();
  nlohmann::ordered_json getPktCounters(bool clear_on_read = false, bool passthru = false);
  virtual nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                                bool passthru = false);
  nlohmann::ordered_json getOctetCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                          bool passthru = false);

  std::shared_ptr<TrafficProfile> getUsSlaTrafficProfile(bool forceUpdate = false);
  std::shared_ptr<TrafficProfile> getDsSlaTrafficProfile(bool forceUpdate = false);
  std::optional<std::uint32_t> getUsSlaTrafficControlId(bool forceUpdate = false);
  std::optional<std::uint32_t> getDsSlaTrafficControlId(bool forceUpdate = false);
  bool setUsSlaTrafficProfile(const std::shared_ptr<TrafficProfile>& profile = nullptr);
  bool setDsSlaTrafficProfile(const std::shared_ptr<TrafficProfile>& profile = nullptr);
  bool clearUsTrafficProfile();
  bool clearDsTrafficProfile();
  bool clearUsSlaTrafficControl();
  bool clearDsSlaTrafficControl();

  // Null clears the filter.
  bool setUpstreamProtocolFilter(const std::shared_ptr<ProtocolFilter>& proto_filter = nullptr);
  std::shared_ptr<ProtocolFilter> getUpstreamProtocolFilter(bool forceUpdate = false);
  std::optional<int> getLearningLimit(bool forceUpdate = false);
  bool setLearningLimit(int val);
  std::vector<std::string> getLearningTable();
  bool clearLearningTable();
  std::optional<bool> getDropUnknownSourceMac(bool forceUpdate = false);
  bool setDropUnknownSourceMac(bool dropState = false);
  std::optional<bool> getRetainOuterCos(bool forceUpdate = false);
  bool setRetainOuterCos(bool retainState = false);
  bool isRegistered();
  virtual bool setPriorityMap(const std::shared_ptr<PriorityMap>& priority_map = nullptr);
  std::shared_ptr<PriorityMap> getPriorityMap(bool forceUpdate = false);

  // The link types tell the link its registration state.
  virtual void setRegistered(bool state, bool flapped = false, bool reacquire_onu = false) = 0;

  // SlaCarrier.
  std::string slaLogCtxt() const override { return full_log_ctxt; }
  std::shared_ptr<TrafficProfile> currentProfile(bool upstream) override;
  std::optional<std::uint32_t> controlId(bool upstream) override;
  DeviceReply writeControl(std::uint32_t control_id, std::uint32_t profile_id) override;
  std::optional<Sla> cachedSla(bool upstream) const override;
  void cacheSla(const Sla& sla) override;
  void cacheProfile(bool upstream, std::shared_ptr<TrafficProfile> profile) override;

  std::shared_ptr<Olt> getOlt() const { return olt.lock(); }
  std::shared_ptr<Onu> getOnu() const { return onu.lock(); }
  const CounterAccumulator& counters() const { return linkCtrs; }

  std::uint32_t linkId;
  std::shared_ptr<const Options> options;
  // Weak: the ONU and the OLT own their links, not the reverse.
  std::weak_ptr<Onu> onu;
  std::weak_ptr<Olt> olt;
  int linkType = link_type::Unknown;
  std::optional<UpstreamSla> usSla;
  std::optional<DownstreamSla> dsSla;
  std::optional<std::uint32_t> usSlaCtrlId, dsSlaCtrlId;
  std::shared_ptr<TrafficProfile> usSlaProfile, dsSlaProfile;
  // Shared: the OLT's registry owns networks and cross-connects.
  std::vector<std::shared_ptr<Network>> networkList;
  std::vector<std::shared_ptr<CrossConnect>> xConnectList;
  // nullopt: never read; a null pointer: none.
  std::optional<std::shared_ptr<ProtocolFilter>> usProtocolFilter;
  std::optional<bool> dropUnknownMacs;
  std::optional<bool> retainOuterCos;
  std::optional<int> learningLimit;
  std::optional<std::shared_ptr<PriorityMap>> priorityMap;
  std::string log_ctxt;
  std::string full_log_ctxt;

 protected:
  bool fw(const char* release) const;
  bool isEpon() const;
  // Counter reads; an empty object when nothing was read.
  nlohmann::ordered_json readStats(const std::vector<std::string>& names, bool clear);

  CounterAccumulator linkCtrs;

 private:
  void findSlaControls();
  std::optional<std::uint32_t> findControl(const char* policy);
  std::shared_ptr<TrafficProfile> readControlProfile(std::uint32_t control);
  std::optional<bool> readEnabled(const char* leaf, const char* gate, std::optional<bool>& cache, bool forceUpdate);
  bool writeEnabled(const char* leaf, const char* gate, const char* what, bool state, std::optional<bool>& cache);
  bool setSlaProfile(bool upstream, const std::shared_ptr<TrafficProfile>& profile);
  bool clearTrafficProfile(bool upstream);
  bool clearSlaTrafficControl(bool upstream);
};

}  // namespace wuro
