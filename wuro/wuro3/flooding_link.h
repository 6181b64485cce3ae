#pragma once
// One flooding link of an OLT: a downstream-only multicast PON link
// ("Unicast" 0) that carries a network's traffic to unknown MACs, with its
// multicast LLID (EPON) or XGEM port id (GPON), its downstream SLA (the
// profile of its "Downstream SLA" Traffic Control) and its TX counters.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuro/wuro3/counter_accumulator.h"
#include "wuro/wuro3/downstream_sla.h"
#include "wuro/wuro3/olt_object.h"
#include "wuro/wuro3/sla_setter.h"

namespace wuro {

class Olt;
class TrafficProfile;

// The 16 TX counter names in display order.
const std::vector<std::string>& initLinkCtrs();

// No thread of its own: the OLT's worker calls it; its fields are
// unguarded (owner thread only).
class FloodingLink : public OltObject, public SlaCarrier {
 public:
  // Finds the link's DS SLA control and its profile.
  FloodingLink(std::uint32_t linkId, Olt& olt);
  ~FloodingLink() override;

  std::uint32_t getLinkId() const { return link_id_; }
  const std::string& log_ctxt() const { return log_ctxt_; }
  bool operator==(const FloodingLink& o) const { return link_id_ == o.link_id_; }

  // Deletes the PON link ("Not Found" counts as deleted) and then its DS
  // profile when nothing else uses it. False when the OLT refused or could
  // not be reached: the link is still there.
  bool cleanup(bool update_olt = true);
  bool removeFromOlt(bool update_olt) override { return cleanup(update_olt); }

  nlohmann::ordered_json getInfo();
  std::string dumpText();
  void dump();

  bool allocateLlid();
  bool allocateXGemPortId();
  std::optional<std::uint32_t> getLlid(bool forceUpdate = false);
  std::optional<std::uint32_t> getXGemPortId(bool forceUpdate = false);
  // The cached LLID or XGEM port id by the OLT's mode, without a read.
  std::optional<std::uint32_t> cachedLlid() const { return llid_; }
  std::optional<std::uint32_t> cachedXGemPortId() const { return xgem_id_; }
  // Whether the last id read was answered (a value, 0 included): no answer
  // is no verdict on the link.
  bool lastIdReadAnswered() const { return id_answered_; }

  std::optional<DownstreamSla> getDownstreamSla(bool forceUpdate = false);
  bool setDownstreamSla(const DownstreamSla& dsSla) { return setDownstreamSlaWErr(dsSla).first; }
  std::pair<bool, std::string> setDownstreamSlaWErr(const DownstreamSla& dsSla);
  std::shared_ptr<TrafficProfile> getDsSlaTrafficProfile(bool forceUpdate = false);
  std::optional<std::uint32_t> getDsSlaTrafficControlId(bool forceUpdate = false);
  bool clearDsTrafficProfile();
  bool clearDsSlaTrafficControl();

  nlohmann::ordered_json getPktCounters(bool clear_on_read = false, bool passthru = false);
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true, bool clear_on_read = false,
                                        bool passthru = true);
  // A clearing read, then the accumulated counters restart.
  bool clearCounters();
  const CounterAccumulator& linkCtrs() const { return ctrs_; }

  // SlaCarrier: the downstream direction only.
  std::string slaLogCtxt() const override { return log_ctxt_; }
  std::shared_ptr<TrafficProfile> currentProfile(bool upstream) override;
  std::optional<std::uint32_t> controlId(bool upstream) override;
  DeviceReply writeControl(std::uint32_t control_id, std::uint32_t profile_id) override;
  std::optional<Sla> cachedSla(bool upstream) const override;
  void cacheSla(const Sla& sla) override;
  void cacheProfile(bool upstream, std::shared_ptr<TrafficProfile> profile) override;

 protected:
  // For stand-ins that record what the OLT's reset and clean-up ask of them.
  FloodingLink();

 private:
  std::shared_ptr<Olt> olt() const;
  bool is_epon() const;
  bool fw(const char* release) const;
  std::optional<std::uint32_t> find_ds_control();
  std::shared_ptr<TrafficProfile> read_ds_profile(std::optional<std::uint32_t> control);
  std::optional<std::uint32_t> read_id(const char* branch, const char* leaf, const char* what);
  nlohmann::ordered_json read_stats(const std::vector<std::string>& names, bool clear);

  std::uint32_t link_id_ = 0;
  std::string olt_mac_;
  // Non-owning: the OLT owns its lists; a link kept past the OLT's end
  // finds no transport.
  std::weak_ptr<Olt> olt_;
  std::string log_ctxt_;
  std::optional<std::uint32_t> llid_;
  std::optional<std::uint32_t> xgem_id_;
  bool id_answered_ = false;
  std::optional<DownstreamSla> ds_sla_;
  std::optional<std::uint32_t> ds_sla_ctrl_id_;
  // Shared: a copy of the OLT's registry entry, which may hand out others.
  std::shared_ptr<TrafficProfile> ds_sla_profile_;
  CounterAccumulator ctrs_;
};

}  // namespace wuro
