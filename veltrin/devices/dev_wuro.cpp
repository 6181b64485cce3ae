/*
 * Adapts the wuro library's API, OLT, port, flooding link and cascading objects to the Dev
 * interfaces. Callers enter through wrap_wuro_api or wrap_wuro_olt and reach the smaller objects
 * from the OLT wrapper, which builds a new wrapper for each request. A wrapper shares ownership of
 * its library object and forwards calls to it, caching no readings. On the way back, the library's
 * different signs for a missing value (empty optional, null JSON, PON ID 0, Unknown mode) become
 * one ReadResult without an answer. ONUs pass through as library objects, and unwrap_wuro_olt
 * recovers the library OLT when the API needs it.
 */
#include "veltrin/devices/dev_wuro.h"

#include <string>
#include <utility>
#include <vector>

#include "veltrin/utils/network.h"
#include "wuro/wuro3/burst_overhead_profile.h"
#include "wuro/wuro3/dpoe/dpoe_onu_pon_port.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt_cascading.h"
#include "wuro/wuro3/nni_port.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_events.h"
#include "wuro/wuro3/olt_onu.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/onu.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/pon_mode.h"
#include "wuro/wuro3/software_upgrade.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

// The library's default for a timed laser-off; a permanent one ignores it.
constexpr long long kOnuLaserOffMs = 30;

// Only an empty optional counts as no answer. A value that merely looks false is still an answer:
// an optional holding 0 or false becomes a result holding 0 or false. T has to be convertible to
// JSON.
template <class T>
common::ReadResult dev_wuro_read(const std::optional<T>& v) {
  return v ? common::ReadResult::of(json(*v)) : common::ReadResult::no_answer();
}

class WuroDevPonPort final : public DevPonPort {
 public:
  // The pointer must not be null, since the methods dereference it without a check;
  // WuroDevOlt::getPonPort tests it before building the wrapper.
  explicit WuroDevPonPort(std::shared_ptr<wuro::OltPonPort> p) : p_(std::move(p)) {}

  // Handed over as plain JSON, so a caller gets no separate sign for a missing answer here, unlike
  // the ReadResult getters.
  json getInfo() override { return p_->getInfo(); }
  common::ReadResult getMtu(bool force) override { return dev_wuro_read(p_->getMtu(force)); }
  bool setMtu(int mtu) override { return p_->setMtu(mtu); }
  common::ReadResult getSpeeds(bool force) override { return dev_wuro_read(p_->getSpeeds(force)); }
  common::ReadResult getSupportedSpeeds(bool force) override { return dev_wuro_read(p_->getSupportedSpeeds(force)); }
  bool setSpeeds(const std::vector<std::string>& speeds) override { return p_->setSpeeds(speeds); }
  common::ReadResult getState(bool force) override { return dev_wuro_read(p_->getState(force)); }
  common::ReadResult getProtectionState(bool force) override { return dev_wuro_read(p_->getProtectionState(force)); }
  common::ReadResult getProtectionMode(bool force) override { return dev_wuro_read(p_->getProtectionMode(force)); }
  common::ReadResult getProtectionTrigger() override { return dev_wuro_read(p_->getProtectionTrigger()); }
  bool setProtectionTrigger(const json& state) override { return p_->setProtectionTrigger(state); }
  common::ReadResult getProtectionInactivityAlarm() override {
    return dev_wuro_read(p_->getProtectionInactivityAlarm());
  }
  json getAllCounters(bool suppress_zeroes, bool clear_on_read) override {
    return p_->getAllCounters(suppress_zeroes, clear_on_read);
  }

  // ---- configuration sequence ----
  bool enablePort() override { return p_->enablePort(); }
  bool setProtectionState(const std::string& state) override { return p_->setProtectionState(state); }
  bool setProtectionMode(const std::string& mode) override { return p_->setProtectionMode(mode); }
  common::ReadResult getPonId(bool force) override {
    // The library answers 0 for no PON ID.
    const std::int64_t id = p_->getPonId(force);
    // The library returns a bare integer here, so dev_wuro_read cannot tell a missing ID from a
    // real one. An ID of 5 becomes an answer of 5, while 0 becomes no answer.
    return id != 0 ? common::ReadResult::of(json(id)) : common::ReadResult::no_answer();
  }
  bool setPonId(std::int64_t pon_id) override { return p_->setPonId(pon_id); }
  common::ReadResult getGponEncryptionMode(bool force) override {
    return dev_wuro_read(p_->getGponEncryptionMode(force));
  }
  bool setGponEncryptionMode(const std::string& mode) override { return p_->setGponEncryptionMode(mode); }
  common::ReadResult getKeyLifetime(bool force) override { return dev_wuro_read(p_->getKeyLifetime(force)); }
  bool setKeyLifetime(int seconds) override { return p_->setKeyLifetime(seconds); }
  common::ReadResult getEponZeroOverheadEncryption(bool force) override {
    return dev_wuro_read(p_->getEponZeroOverheadEncryption(force));
  }
  bool setEponZeroOverheadEncryption(bool on) override { return p_->setEponZeroOverheadEncryption(on); }
  common::ReadResult getSharedDownstreamPolicer(bool force) override {
    return dev_wuro_read(p_->getSharedDownstreamPolicer(force));
  }
  bool setSharedDownstreamPolicer(const std::string& state) override { return p_->setSharedDownstreamPolicer(state); }

  // ---- PON PHY settings ----
  bool setDsFec(bool on) override { return p_->setDsFec(on); }
  common::ReadResult getGrantSpacing(bool force) override { return dev_wuro_read(p_->getGrantSpacing(force)); }
  bool setGrantSpacing(int spacing) override { return p_->setGrantSpacing(spacing); }
  common::ReadResult getDiscoveryState(bool force) override { return dev_wuro_read(p_->getDiscoveryState(force)); }
  common::ReadResult getDiscoveryPeriod(bool force) override { return dev_wuro_read(p_->getDiscoveryPeriod(force)); }
  bool setDiscoveryPeriod(int period) override { return p_->setDiscoveryPeriod(period); }
  common::ReadResult getDegradedOnuThresholdValues() override {
    json t = p_->getDegradedOnuThresholdValues();
    // A null, any other non-object and an empty object all count as no answer, so a caller that
    // gets an answer can rely on at least one key being there.
    return t.is_object() && !t.empty() ? common::ReadResult::of(std::move(t)) : common::ReadResult::no_answer();
  }
  bool setDegradedOnuMinSamples(int samples) override { return p_->setDegradedOnuMinSamples(samples); }
  bool setDegradedOnuErrorRatio(int ratio) override { return p_->setDegradedOnuErrorRatio(ratio); }
  bool setDegradedOnuMinHecSamples(int samples) override { return p_->setDegradedOnuMinHecSamples(samples); }
  bool setDegradedOnuHecErrorRatio(int ratio) override { return p_->setDegradedOnuHecErrorRatio(ratio); }
  common::ReadResult getAutoOnuIdAssignment(bool force) override {
    return dev_wuro_read(p_->getAutoOnuIdAssignment(force));
  }
  bool setAutoOnuIdAssignment(bool on) override { return p_->setAutoOnuIdAssignment(on); }
  common::ReadResult getAutoAllocIdAssignment(bool force) override {
    return dev_wuro_read(p_->getAutoAllocIdAssignment(force));
  }
  bool setAutoAllocIdAssignment(bool on) override { return p_->setAutoAllocIdAssignment(on); }
  common::ReadResult getAutoLlidAssignment(bool force) override { return dev_wuro_read(p_->getAutoLlidAssignment(force)); }
  bool setAutoLlidAssignment(bool on) override { return p_->setAutoLlidAssignment(on); }
  // Uses the same six keys that setBurstOverheadProfiles reads, so a table read here can be edited
  // and written back. A missing preamble length is written as null, which the setter turns back
  // into an empty optional. A table without profiles is reported as no answer, not as an empty
  // array.
  common::ReadResult getBurstOverheadProfiles() override {
    json out = json::array();
    for (const wuro::BurstOverheadProfile& b : p_->getBurstOverheadProfiles())
      out.push_back(json{{"profNum", b.profNum},
                         {"state", b.state},
                         {"preambleLen", b.preambleLen ? json(*b.preambleLen) : json()},
                         {"usFec", b.usFec},
                         {"preamble", b.preamble},
                         {"delim", b.delim}});
    return out.empty() ? common::ReadResult::no_answer() : common::ReadResult::of(std::move(out));
  }
  // Builds the whole list before calling the library, so one entry that is not an object rejects
  // the table and nothing is written. An empty array is accepted and passes on an empty list. Keys
  // may be left out, but a key that is present must hold a convertible type, because value()
  // throws otherwise.
  bool setBurstOverheadProfiles(const json& profiles) override {
    std::vector<wuro::BurstOverheadProfile> v;
    if (!profiles.is_array()) return false;
    for (const json& p : profiles) {
      if (!p.is_object()) return false;
      wuro::BurstOverheadProfile b;
      // An entry of {} therefore becomes profile 0 with state and usFec true, no preamble length
      // and empty preamble and delimiter texts.
      b.profNum = p.value("profNum", 0);
      b.state = p.value("state", true);
      // Fetched as JSON first because null is a legal value here, and value() with an integer
      // default would throw on it. The number 24 gives a length of 24; null, a missing key, the
      // text "24" and the float 24.0 all give no length.
      const json len = p.value("preambleLen", json());
      b.preambleLen = len.is_number_integer() ? std::optional<int>(len.get<int>()) : std::nullopt;
      b.usFec = p.value("usFec", true);
      b.preamble = p.value("preamble", "");
      b.delim = p.value("delim", "");
      v.push_back(std::move(b));
    }
    return p_->setBurstOverheadProfiles(v);
  }
  common::ReadResult getMaxRoundTripTime(bool force) override { return dev_wuro_read(p_->getMaxRoundTripTime(force)); }
  bool setMaxRoundTripTime(int max_rtt) override { return p_->setMaxRoundTripTime(max_rtt); }
  common::ReadResult getPonTag(bool force) override { return dev_wuro_read(p_->getPonTag(force)); }
  bool setPonTag(const std::string& tag) override { return p_->setPonTag(tag); }
  common::ReadResult getEponSyncTime(bool force) override { return dev_wuro_read(p_->getEponSyncTime(force)); }
  bool setEponSyncTime(int time) override { return p_->setEponSyncTime(time); }
  common::ReadResult getEponLaserOffTime(bool force) override { return dev_wuro_read(p_->getEponLaserOffTime(force)); }
  bool setEponLaserOffTime(int time) override { return p_->setEponLaserOffTime(time); }
  common::ReadResult getEponLaserOnTime(bool force) override { return dev_wuro_read(p_->getEponLaserOnTime(force)); }
  bool setEponLaserOnTime(int time) override { return p_->setEponLaserOnTime(time); }

 private:
  std::shared_ptr<wuro::OltPonPort> p_;
};

// The uplink counterpart of WuroDevPonPort, with the same conversions: optionals go through
// dev_wuro_read, and setters return the library's own success flag.
class WuroDevNniPort final : public DevNniPort {
 public:
  // Must not be null; WuroDevOlt::getNniPort checks before it constructs the wrapper.
  explicit WuroDevNniPort(std::shared_ptr<wuro::NniPort> p) : p_(std::move(p)) {}

  common::ReadResult getMtu(bool force) override { return dev_wuro_read(p_->getMtu(force)); }
  bool setMtu(int mtu) override { return p_->setMtu(mtu); }
  common::ReadResult getSpeed(bool force) override { return dev_wuro_read(p_->getSpeed(force)); }
  common::ReadResult getSupportedSpeeds(bool force) override { return dev_wuro_read(p_->getSupportedSpeeds(force)); }
  common::ReadResult getLinkMacCaptureTpid(bool force) override {
    return dev_wuro_read(p_->getLinkMacCaptureTpid(force));
  }
  common::ReadResult getLinkMacCaptureVid(bool force) override { return dev_wuro_read(p_->getLinkMacCaptureVid(force)); }
  bool setLinkMacCaptureTpid(int tpid) override { return p_->setLinkMacCaptureTpid(tpid); }
  bool setLinkMacCaptureVid(int vid) override { return p_->setLinkMacCaptureVid(vid); }
  common::ReadResult getLldpCaptureState(bool force) override { return dev_wuro_read(p_->getLldpCaptureState(force)); }
  bool setLldpCaptureState(bool state) override { return p_->setLldpCaptureState(state); }
  common::ReadResult getLldpNotificationState(bool force) override {
    return dev_wuro_read(p_->getLldpNotificationState(force));
  }
  bool setLldpNotificationState(bool state) override { return p_->setLldpNotificationState(state); }
  common::ReadResult getHostSwitchInfo(bool force) override {
    json t = p_->getHostSwitchInfo(force);
    // Any object is an answer here, even an empty one, which differs from the PON port's threshold
    // getter, where an empty object means no answer.
    return t.is_object() ? common::ReadResult::of(std::move(t)) : common::ReadResult::no_answer();
  }
  json getAllCounters(bool suppress_zeroes, bool clear_on_read) override {
    return p_->getAllCounters(suppress_zeroes, clear_on_read);
  }

 private:
  std::shared_ptr<wuro::NniPort> p_;
};

// ---- Flooding links ----

class WuroDevFloodingLink final : public DevFloodingLink {
 public:
  // The EPON flag is taken once, at construction. getNetworkFloodingLink builds a new wrapper per
  // lookup, so a changed PON mode shows up with the next lookup, not in a wrapper already handed
  // out.
  WuroDevFloodingLink(std::shared_ptr<wuro::FloodingLink> l, bool epon) : l_(std::move(l)), epon_(epon) {}

  // EPON links are identified by an LLID, links in the other modes by an XGEM port ID. Only the
  // one that fits the mode is read, so the caller gets a single number and must know the mode to
  // interpret it.
  common::ReadResult floodId() override { return dev_wuro_read(epon_ ? l_->getLlid() : l_->getXGemPortId()); }
  json getAllCounters(bool suppress_zeroes, bool clear_on_read) override {
    return l_->getAllCounters(suppress_zeroes, clear_on_read);
  }
  common::ReadResult getDownstreamSla() override {
    const auto sla = l_->getDownstreamSla();
    if (!sla) return common::ReadResult::no_answer();
    // Only these two rates are passed on, in the library's own units. The keys are part of the
    // contract with callers, including the space in "Best Effort".
    return common::ReadResult::of(json{{"Guaranteed", sla->guarRate}, {"Best Effort", sla->bestEffortRate}});
  }

 private:
  std::shared_ptr<wuro::FloodingLink> l_;
  const bool epon_;
};

// The OLT's network of an "NNI Networks" entry: its "TAG MATCH" text, "sx.cx.cx"
// when the entry has none; positions the text leaves out match anything.
std::shared_ptr<wuro::Network> dev_wuro_state_network(wuro::Olt& olt, const json& entry) {
  // This default also applies when the entry is not an object or its "TAG MATCH" is not a string.
  // The type is checked before the text is taken because get<std::string>() throws on other types.
  std::string text = "sx.cx.cx";
  if (entry.is_object())
    if (auto t = entry.find("TAG MATCH"); t != entry.end() && t->is_string()) text = t->get<std::string>();
  auto parsed = network_int(text);
  // Text that cannot be parsed ends the lookup here, rather than being padded below into a match
  // on ANY_TAG alone, which could pick an unrelated network.
  if (!parsed || parsed->empty()) return nullptr;
  // The lookup gets at least three positions. Two parsed values are followed by one ANY_TAG, a
  // single value by two, and three or more stay as they are.
  wuro::TagMatch match(parsed->begin(), parsed->end());
  while (match.size() < 3) match.push_back(ANY_TAG);
  // The search covers "L2Switched" networks only. Its result goes straight to
  // getNetworkFloodingLink, which handles the case of no match.
  return olt.getNetworkByDetails("L2Switched", match);
}

// ---- cascading ----

class WuroDevCascading final : public DevCascading {
 public:
  // Must not be null; getCascading returns a null pointer instead of wrapping a missing object.
  explicit WuroDevCascading(std::shared_ptr<wuro::OltCascading> c) : c_(std::move(c)) {}

  common::ReadResult getConfigState(bool force) override { return dev_wuro_read(c_->getConfigState(force)); }
  bool setConfigState(const std::string& state) override { return c_->setConfigState(state); }
  common::ReadResult getOperState() override { return dev_wuro_read(c_->getOperState()); }
  common::ReadResult getId(bool force) override { return dev_wuro_read(c_->getId(force)); }
  // Group and port are set together, while getId reports the identity as one JSON value in the
  // form the library uses.
  bool setId(int group, int port) override { return c_->setId(group, port); }
  common::ReadResult getResponseTimeout(bool force) override { return dev_wuro_read(c_->getResponseTimeout(force)); }
  common::ReadResult getRequestPeriod(bool force) override { return dev_wuro_read(c_->getRequestPeriod(force)); }
  // Both times are written in one call although they are read by separate getters. To change one
  // of them, read the other first and pass it along, since this class has no setter for a single
  // one.
  bool setMasterTimes(std::int64_t response_timeout, std::int64_t request_period) override {
    return c_->setMasterTimes(response_timeout, request_period);
  }
  common::ReadResult getInactivityTimeout(bool force) override {
    return dev_wuro_read(c_->getInactivityTimeout(force));
  }
  bool setInactivityTimeout(std::int64_t timeout) override { return c_->setInactivityTimeout(timeout); }
  common::ReadResult getMaxRate() override { return dev_wuro_read(c_->getMaxRate()); }
  bool setMaxRate(std::int64_t rate) override { return c_->setMaxRate(rate); }
  common::ReadResult getMaxBurst() override { return dev_wuro_read(c_->getMaxBurst()); }
  bool setMaxBurst(std::int64_t burst) override { return c_->setMaxBurst(burst); }
  common::ReadResult getMcastMacAddress(bool force) override { return dev_wuro_read(c_->getMcastMacAddress(force)); }
  bool setMcastMacAddress(const std::string& mac) override { return c_->setMcastMacAddress(mac); }
  common::ReadResult getVlan(bool force) override { return dev_wuro_read(c_->getVlan(force)); }
  // The VLAN is passed on as raw JSON; this layer neither checks nor converts its shape, so the
  // library decides what it accepts.
  bool setVlan(const json& vlan) override { return c_->setVlan(vlan); }
  common::ReadResult getSlavePortIdTable(bool force) override {
    return dev_wuro_read(c_->getSlavePortIdTable(force));
  }
  bool setSlavePortIdTable(const std::vector<int>& ids) override { return c_->setSlavePortIdTable(ids); }
  common::ReadResult getDuplicateMasterDetect() override { return dev_wuro_read(c_->getDuplicateMasterDetect()); }
  common::ReadResult getErroredSlaves() override { return dev_wuro_read(c_->getErroredSlaves()); }
  common::ReadResult getSlaveResponseDelays() override { return dev_wuro_read(c_->getSlaveResponseDelays()); }

 private:
  std::shared_ptr<wuro::OltCascading> c_;
};

// ---- OLT ----

class WuroDevOlt final : public DevOlt {
 public:
  // The methods use the pointer unchecked, so it must not be null. wrap_wuro_olt guarantees this
  // for the wrappers it builds.
  explicit WuroDevOlt(std::shared_ptr<wuro::Olt> olt) : olt_(std::move(olt)) {}
  // Offered by this concrete class and not through an override, so callers holding a DevOlt reach
  // the library object through unwrap_wuro_olt.
  const std::shared_ptr<wuro::Olt>& olt() const { return olt_; }

  std::string address() const override { return olt_->address; }
  // The library's first argument is left at its empty default; callers of this interface can
  // choose only the OAM discovery flag.
  bool refresh(bool oam_discovery) override { return olt_->refresh({}, oam_discovery); }
  void cleanup(bool update_olt) override { olt_->cleanup(update_olt); }
  bool setManagementTimeout(int timeout) override { return olt_->setManagementTimeout(timeout); }
  bool releaseOlt() override { return olt_->releaseOlt(); }
  void removeAllOnus(bool update_olt) override { olt_->removeAllOnus(update_olt); }
  bool hasOltReset() override { return olt_->hasOltReset(); }
  void clearOltReset() override { olt_->clearOltReset(); }
  bool chkFwVersion(const std::string& release) const override { return olt_->chkFwVersion(release); }
  wuro::OltInventory inventory() const override { return olt_->inventory(); }
  json getInfo() override { return olt_->getInfo(); }
  // Both a missing mode and Unknown become no answer, so a returned text names an actual mode.
  // setPonMode does the reverse conversion.
  common::ReadResult getPonMode() override {
    const auto m = olt_->getPonMode();
    if (!m || *m == wuro::PonMode::Unknown) return common::ReadResult::no_answer();
    return common::ReadResult::of(std::string(wuro::pon_mode_text(*m)));
  }
  common::ReadResult getTransmitPower() override { return dev_wuro_read(olt_->getTransmitPower()); }
  common::ReadResult getUptime() override { return dev_wuro_read(olt_->getUptime()); }
  common::ReadResult getHardwareFailure() override { return dev_wuro_read(olt_->getHardwareFailure()); }
  json hWFailureToLaserShutdownCode(const json& failure) override {
    return olt_->hWFailureToLaserShutdownCode(failure);
  }
  json getOltDebugInformation(const std::vector<std::string>& debug_commands, bool cmds_only) override {
    // The first two switches of the library call are fixed to false. Callers control only the
    // command list and whether the output is limited to it.
    return olt_->getOltDebugInformation(false, false, debug_commands, cmds_only);
  }
  common::ReadResult getOnuStates() override { return dev_wuro_read(olt_->getOnuStates()); }
  int getMgmtTpid() override { return olt_->getMgmtTpid(); }
  int getMgmtVlan() override { return olt_->getMgmtVlan(); }
  common::ReadResult getWarrantySeal() override { return dev_wuro_read(olt_->getWarrantySeal()); }
  common::ReadResult getAsicTemperature() override { return dev_wuro_read(olt_->getAsicTemperature()); }
  common::ReadResult getTransceiverTemperature() override {
    return dev_wuro_read(olt_->getTransceiverTemperature());
  }
  common::ReadResult getLaserTemperature() override { return dev_wuro_read(olt_->getLaserTemperature()); }
  common::ReadResult getVcc() override { return dev_wuro_read(olt_->getVcc()); }
  common::ReadResult getTransmitBias() override { return dev_wuro_read(olt_->getTransmitBias()); }
  common::ReadResult getTecCurrent() override { return dev_wuro_read(olt_->getTecCurrent()); }
  common::ReadResult getReceivePowerIdle() override { return dev_wuro_read(olt_->getReceivePowerIdle()); }
  void processEvents() override {
    // The events object is looked up anew on each call and may be absent, in which case there is
    // nothing to process and the call does nothing.
    if (auto ev = wuro::OltEvents::of(*olt_)) ev->processEvents();
  }
  json getEventTable(bool clear) override {
    auto ev = wuro::OltEvents::of(*olt_);
    // Without an events object the result is an empty array rather than null, so callers can
    // iterate over it or ask for its size without a special case.
    return ev ? ev->getEventTable(clear) : json::array();
  }
  // Returns a different wrapper on each call, so compare results with nullptr only, not with each
  // other. The wrappers share the library's port, so a setting made through one is made on the
  // same port object as through another.
  std::shared_ptr<DevPonPort> getPonPort() const override {
    auto p = olt_->getPonPort();
    return p ? std::make_shared<WuroDevPonPort>(std::move(p)) : nullptr;
  }
  std::shared_ptr<DevNniPort> getNniPort() const override {
    auto p = olt_->getNniPort();
    return p ? std::make_shared<WuroDevNniPort>(std::move(p)) : nullptr;
  }
  std::vector<std::shared_ptr<wuro::OltOnu>> getOnus() override { return olt_->getOnus(); }
  // Returns null when the entry matches no network, when the network has no flooding link object,
  // or when the OLT does not have that link. A wrapper therefore stands for a link that was on the
  // OLT at the time of the lookup; a later change on the OLT does not turn it into null.
  std::shared_ptr<DevFloodingLink> getNetworkFloodingLink(const json& network) override {
    auto net = dev_wuro_state_network(*olt_, network);
    if (!net) return nullptr;
    auto link = net->getFloodingLinkObject();
    // A network flooding on a unicast link has no flooding link object.
    if (!link || !olt_->doesFloodingLinkExist(link)) return nullptr;
    return std::make_shared<WuroDevFloodingLink>(std::move(link), olt_->mode() == wuro::PonMode::EPON);
  }

  // ---- reset and firmware banks ----
  bool setDiscoveryState(bool discoveryState) override {
    // Discovery is set on the PON port although it is offered on the OLT, so an OLT without a port
    // answers false.
    auto p = olt_->getPonPort();
    return p && p->setDiscoveryState(discoveryState);
  }
  bool deactivateOnuId(int onu_id) override { return wuro::WuroOltParts{}.deactivateOnuId(*olt_, onu_id); }
  // Uses the OLT's own disable() instead of the port object, so no check for a missing port is
  // needed here, unlike in setDiscoveryState.
  bool disablePonPort() override { return olt_->disable(); }
  bool deleteOnuById(const std::string& onu_id) override { return olt_->deleteOnuById(onu_id); }
  common::ReadResult getActiveBank() override { return dev_wuro_read(upgrade().getActiveBank()); }
  common::ReadResult getNextActiveBank() override { return dev_wuro_read(upgrade().getNextActiveBank()); }
  bool setNextActiveBank(int bank) override { return upgrade().setNextActiveBank(bank); }
  // The two firmware getters return plain JSON in which null means nothing was read, hence
  // json_read instead of the optional-based dev_wuro_read.
  common::ReadResult getFirmwareInfoTable() override { return json_read(upgrade().getFirmwareInfoTable()); }
  common::ReadResult getFirmwareVersion() override { return json_read(upgrade().getFirmwareVersion()); }
  std::pair<bool, std::optional<int>> downloadFirmware(const std::string& file, int bank) override {
    return upgrade().downloadFirmware(file, bank);
  }

  // ---- configuration sequence ----
  common::ReadResult getLogEvents() override {
    auto ev = wuro::OltEvents::of(*olt_);
    // No answer has two causes here that callers cannot tell apart: there is no events object, or
    // the object returned an empty optional.
    return ev ? dev_wuro_read(ev->getLogEvents()) : common::ReadResult::no_answer();
  }
  common::ReadResult getLogLevel() override {
    auto ev = wuro::OltEvents::of(*olt_);
    // Unlike the log events, the level is not optional: once the events object exists, its level
    // is reported as an answer.
    return ev ? common::ReadResult::of(json(ev->getLogLevel())) : common::ReadResult::no_answer();
  }
  bool enableLogEvents(bool enable) override {
    auto ev = wuro::OltEvents::of(*olt_);
    // False covers both a missing events object and a request that the library refused.
    return ev && ev->enableLogEvents(enable);
  }
  bool setLogLevel(const std::string& level) override {
    auto ev = wuro::OltEvents::of(*olt_);
    return ev && ev->setLogLevel(level);
  }
  bool setPonMode(const std::string& mode) override {
    // A text that names no mode gives false before the OLT is touched.
    const auto m = wuro::pon_mode_from_text(mode);
    return m && olt_->setPonMode(*m);
  }
  common::ReadResult getMacLearningAge(bool force) override { return dev_wuro_read(olt_->getMacLearningAge(force)); }
  bool setMacLearningAge(int seconds) override { return olt_->setMacLearningAge(seconds); }
  common::ReadResult getMacMoveState() override {
    json v = olt_->getMacMoveState();
    // Only null means no answer; a state of false is still reported as an answer.
    return v.is_null() ? common::ReadResult::no_answer() : common::ReadResult::of(std::move(v));
  }
  bool setMacMoveState(bool on) override { return olt_->setMacMoveState(on); }

  // ---- PON PHY settings ----
  common::ReadResult getDsFec(bool force) override { return dev_wuro_read(olt_->getDsFec(force)); }
  common::ReadResult getCampusMode(bool force) override { return dev_wuro_read(olt_->getCampusMode(force)); }
  bool setCampusMode(bool on) override { return olt_->setCampusMode(on); }

  // ---- cascading ----
  std::shared_ptr<DevCascading> getCascading() override {
    auto c = olt_->getCascading();
    return c ? std::make_shared<WuroDevCascading>(std::move(c)) : nullptr;
  }

  // ---- ONU commands ----
  bool disableSerialNumber(bool disable, const std::optional<std::string>& vendor_id,
                           std::optional<std::int64_t> vssn) override {
    return olt_->disableSerialNumber(disable, vendor_id, vssn);
  }
  bool disableLaser(const std::shared_ptr<wuro::OltOnu>& onu, bool permanent) override {
    // Both casts must succeed: the ONU has to be a wuro::Onu, and its PON port a DpoeOnuPonPort. A
    // null ONU passes through the casts as null, so it ends in false like an ONU of another kind.
    auto device = std::dynamic_pointer_cast<wuro::Onu>(onu);
    auto port = device ? std::dynamic_pointer_cast<wuro::DpoeOnuPonPort>(device->getPonPort()) : nullptr;
    // The 30 ms duration is passed in both cases and takes effect only when permanent is false.
    return port && port->disableLaser(kOnuLaserOffMs, permanent);
  }
  // Takes the MAC address instead of an ONU object, so it can be called without first finding the
  // ONU, as disableLaser requires.
  bool enableEponOnuLaser(const std::string& onu_mac) override { return olt_->enableEponOnuLaser(onu_mac); }
  bool removeOnu(const std::shared_ptr<wuro::OltOnu>& onu, bool update_olt) override {
    // A null ONU is refused here and never reaches the library.
    return onu && olt_->removeOnu(onu, update_olt);
  }

 private:
  // The library creates it again when it is missing.
  wuro::SoftwareUpgrade& upgrade() { return *olt_->getSoftwareUpgrade(); }
  // Tests for null alone, so false, 0 and an empty object or array remain answers. The value is
  // taken by copy and then moved into the result.
  static common::ReadResult json_read(json v) {
    return v.is_null() ? common::ReadResult::no_answer() : common::ReadResult::of(std::move(v));
  }

  // Shared ownership keeps the library OLT alive as long as a wrapper exists, even if the API has
  // dropped the device in the meantime.
  std::shared_ptr<wuro::Olt> olt_;
};

// Wraps OLTs on the way out and unwraps them on the way in, while ONUs cross unchanged as library
// objects.
class WuroDevApi final : public DevApi {
 public:
  explicit WuroDevApi(std::shared_ptr<wuro::OrvikApi> api) : api_(std::move(api)) {}

  std::shared_ptr<DevOlt> getOltByAddress(const std::string& address) override {
    // An unknown address needs no check here, because wrap_wuro_olt turns a null OLT into a null
    // wrapper.
    return wrap_wuro_olt(api_->getOltByAddress(address));
  }
  std::shared_ptr<wuro::OltOnu> getOnuById(const std::string& onu_id) override { return api_->getOnuById(onu_id); }
  std::vector<std::shared_ptr<DevOlt>> getOlts() override {
    std::vector<std::shared_ptr<DevOlt>> out;
    // Null entries are left out, so callers may use each element without a check, but the list can
    // be shorter than the library's.
    for (auto& o : api_->getOlts())
      if (auto w = wrap_wuro_olt(o)) out.push_back(std::move(w));
    return out;
  }
  // True means that the OLT was unwrapped and handed to the library. False means that the argument
  // was null or belongs to another DevOlt implementation, such as a fake, and the library was not
  // called.
  bool delete_device(const std::shared_ptr<DevOlt>& olt, bool update) override {
    auto o = unwrap_wuro_olt(olt);
    if (!o) return false;
    api_->delete_device(o, update);
    return true;
  }
  bool delete_device(const std::shared_ptr<wuro::OltOnu>& onu, bool update) override {
    // The API call takes a Device, so the ONU is cast across to that type. A null ONU, or one that
    // is not a Device, gives false.
    auto d = std::dynamic_pointer_cast<wuro::Device>(onu);
    if (!d) return false;
    api_->delete_device(d, update);
    return true;
  }
  bool reboot_device(const std::shared_ptr<DevOlt>& olt, bool noDelay) override {
    auto o = unwrap_wuro_olt(olt);
    // Here the library's own result is passed on, so false can also mean that it declined the
    // reboot, unlike in delete_device.
    return o && api_->reboot_device(o, noDelay);
  }
  bool reboot_device(const std::shared_ptr<wuro::OltOnu>& onu, bool noDelay) override {
    auto d = std::dynamic_pointer_cast<wuro::Device>(onu);
    return d && api_->reboot_device(d, noDelay);
  }

 private:
  std::shared_ptr<wuro::OrvikApi> api_;
};

}  // namespace

// Null in gives null out, so a failed lookup can be passed straight in. Two calls for the same OLT
// return distinct wrappers around one shared object; to see whether they mean the same OLT,
// compare address() and not the pointers.
std::shared_ptr<DevOlt> wrap_wuro_olt(std::shared_ptr<wuro::Olt> olt) {
  if (!olt) return nullptr;
  return std::make_shared<WuroDevOlt>(std::move(olt));
}

// The dynamic cast yields null both for a null argument and for a DevOlt of another class, so
// callers need a single check. The returned pointer shares ownership and stays valid after the
// wrapper is gone.
std::shared_ptr<wuro::Olt> unwrap_wuro_olt(const std::shared_ptr<DevOlt>& olt) {
  auto* w = dynamic_cast<WuroDevOlt*>(olt.get());
  return w ? w->olt() : nullptr;
}

// Follows the same rule as wrap_wuro_olt: a null API stays null, which means that a WuroDevApi
// built here has an object to call.
std::shared_ptr<DevApi> wrap_wuro_api(std::shared_ptr<wuro::OrvikApi> api) {
  if (!api) return nullptr;
  return std::make_shared<WuroDevApi>(std::move(api));
}

}  // namespace veltrin
