/*
 * Replaces the device API, the OLTs behind it and their ports, cascading object and flooding links
 * with in-memory objects that answer from a script keyed by operation name. A caller goes from
 * FakeDevApi to a FakeDevOlt and on to its ports and cascading object, which use that OLT's script
 * and record; the API object and a flooding link keep their own. Getters pass through read() and
 * actions through act(). A setter does not feed the matching getter, but a successful removal
 * shortens its list, a queued read advances, and a clearing read empties the event table.
 */
#pragma once
// Scriptable fakes of the device seam. A getter returns what the test
// scripted (a value, empty, or no answer: the default), a setter records the
// call and returns its scripted result (default true), and calls() lists
// every call in order with its arguments, so a test states "no Set was sent"
// directly. Any thread: one mutex guards the script and the record.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "veltrin/devices/dev_api.h"
#include "wuro/wuro3/olt_onu.h"

namespace veltrin::dev_fakes {

// One recorded call. Equality takes the name and the arguments together, and JSON types count: a
// call recorded with [true] does not equal one written with [1]. Objects inside the arguments
// compare in key order, because ordered_json keeps its members as a sequence.
struct DevCall {
  std::string op;
  // Starts as an empty list, not null, so a DevCall built from a name alone equals the record of a
  // call without arguments.
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  bool operator==(const DevCall&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows a call as, for
// example, pon.setMtu[1500].
inline void PrintTo(const DevCall& c, std::ostream* os) { *os << c.op << c.args.dump(); }

// The script and the record that both fakes share.
class FakeScript {
 public:
  // Replaces the standing answer for `op`, which holds for any number of reads. It does not show
  // while script_reads has queued something for the same name, because read() looks at the queue
  // first.
  void script_read(const std::string& op, common::ReadResult r) {
    std::lock_guard g(m_);
    reads_[op] = std::move(r);
  }
  // A read of `op` with exactly these arguments answers `r`; other
  // arguments keep the script above.
  void script_read_with(const std::string& op, const nlohmann::ordered_json& args, common::ReadResult r) {
    // The argument dump is part of the key: getMtu(true) on the PON port looks up
    // pon.getMtu[true]. Matching is by text, so 1 and 1.0 are different arguments, and an object
    // argument must have its keys in the same order as the caller's.
    std::lock_guard g(m_);
    reads_with_[op + args.dump()] = std::move(r);
  }
  // Reads of `op` answer these in turn; the last one stays.
  void script_reads(const std::string& op, std::vector<common::ReadResult> rs) {
    // Replaces an earlier queue, however far it had been read. With {a, b} the first read gives a
    // and later ones give b. An empty vector switches the queue off, and read() falls through to
    // the answer from script_read.
    std::lock_guard g(m_);
    queued_[op] = std::move(rs);
  }
  // Keyed by the name alone, so the result applies whatever the arguments are, until it is
  // scripted again. Operations that go through read() do not look at it.
  void script_result(const std::string& op, bool ok) {
    std::lock_guard g(m_);
    results_[op] = ok;
  }
  // Returns a copy, so a test can walk the list while other threads go on recording.
  std::vector<DevCall> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  // The calls of one operation, in order.
  std::vector<DevCall> calls_of(const std::string& op) const {
    // The name must match whole, prefix included: asking for setMtu finds nothing when the port
    // recorded pon.setMtu.
    std::lock_guard g(m_);
    std::vector<DevCall> out;
    for (const auto& c : calls_)
      if (c.op == op) out.push_back(c);
    return out;
  }
  // Forgets the record only. Scripted answers and results stay, and a queue goes on from where it
  // stood, so a test can drop the calls of its setup and check just what follows.
  void clear_calls() {
    std::lock_guard g(m_);
    calls_.clear();
  }

 // The fakes' own entry points; tests script and inspect through the
 // public calls above.
  common::ReadResult read(const std::string& op, nlohmann::ordered_json args = nlohmann::ordered_json::array()) {
    // The lookup runs from the most to the least specific: exact arguments, the queue, the
    // standing answer, then no answer. The call is recorded on each of these paths. One lock
    // covers the record and the lookup, so two threads cannot both take a queue entry that is
    // about to be dropped.
    std::lock_guard g(m_);
    // The key has to be built before args is moved into the record, since the move takes its
    // content. An answer found here leaves the queue where it is.
    if (auto w = reads_with_.find(op + args.dump()); w != reads_with_.end()) {
      calls_.push_back({op, std::move(args)});
      return w->second;
    }
    calls_.push_back({op, std::move(args)});
    if (auto q = queued_.find(op); q != queued_.end() && !q->second.empty()) {
      // Copied before the erase, because a reference to the front would not survive it. The size
      // check keeps the last entry: a queue of two shrinks to one and then stays at one.
      common::ReadResult r = q->second.front();
      if (q->second.size() > 1) q->second.erase(q->second.begin());
      return r;
    }
    auto it = reads_.find(op);
    return it == reads_.end() ? common::ReadResult::no_answer() : it->second;
  }
  // A json-valued getter: the scripted value, else null.
  nlohmann::ordered_json read_json(const std::string& op,
                                   nlohmann::ordered_json args = nlohmann::ordered_json::array()) {
    // read() takes the lock itself, so this must be called without holding it. A null result can
    // also be a null that the test scripted as the value.
    common::ReadResult r = read(op, std::move(args));
    return r.has_value() ? r.value() : nlohmann::ordered_json();
  }
  // The call is recorded before the result is looked up, so an action scripted to fail still
  // appears in calls(). The result is not used up; the next call gets the same one.
  bool act(const std::string& op, nlohmann::ordered_json args = nlohmann::ordered_json::array()) {
    std::lock_guard g(m_);
    calls_.push_back({op, std::move(args)});
    auto it = results_.find(op);
    return it == results_.end() ? true : it->second;
  }

 protected:
  // Protected because derived fakes guard their own fields with it as well. std::mutex is not
  // recursive, so they must call read(), act() or a script method before taking the lock, never
  // while holding it, or the thread blocks on itself. It is mutable so that const readers can
  // lock.
  mutable std::mutex m_;

 private:
  std::map<std::string, common::ReadResult> reads_;
  std::map<std::string, common::ReadResult> reads_with_;  // by op + arguments
  // Reading does not empty a list, since read() leaves the last entry in place; only script_reads
  // with an empty vector does.
  std::map<std::string, std::vector<common::ReadResult>> queued_;
  std::map<std::string, bool> results_;
  std::vector<DevCall> calls_;
};

// Port fakes: reads and results are scripted under the operation's name,
// prefixed "pon." or "nni." so one record lists the OLT's calls in order.
class FakeDevPonPort final : public DevPonPort {
 public:
  // Holds a reference and owns nothing, so the script must outlive the port. For a port taken from
  // a FakeDevOlt that means the OLT itself, and keeping the port's shared_ptr does not keep the
  // OLT alive.
  explicit FakeDevPonPort(FakeScript& s) : s_(s) {}
  nlohmann::ordered_json getInfo() override { return s_.read_json("pon.getInfo"); }
  // There is no cache behind `force`; the flag only goes into the arguments. Both values therefore
  // get the same answer, unless script_read_with scripts [true] and [false] apart.
  common::ReadResult getMtu(bool force) override { return s_.read("pon.getMtu", {force}); }
  // After setMtu(9000) a getMtu still gives what the test scripted. A test of a write followed by
  // a read back queues the old and the new value with script_reads.
  bool setMtu(int mtu) override { return s_.act("pon.setMtu", {mtu}); }
  common::ReadResult getSpeeds(bool force) override { return s_.read("pon.getSpeeds", {force}); }
  common::ReadResult getSupportedSpeeds(bool force) override { return s_.read("pon.getSupportedSpeeds", {force}); }
  bool setSpeeds(const std::vector<std::string>& speeds) override { return s_.act("pon.setSpeeds", {speeds}); }
  common::ReadResult getState(bool force) override { return s_.read("pon.getState", {force}); }
  common::ReadResult getProtectionState(bool force) override { return s_.read("pon.getProtectionState", {force}); }
  common::ReadResult getProtectionMode(bool force) override { return s_.read("pon.getProtectionMode", {force}); }
  common::ReadResult getProtectionTrigger() override { return s_.read("pon.getProtectionTrigger"); }
  bool setProtectionTrigger(const nlohmann::ordered_json& state) override {
    // array() makes the state the single argument whatever its shape. In a plain brace list
    // nlohmann would take a two-element array that starts with a string for a key and its value,
    // and build an object.
    return s_.act("pon.setProtectionTrigger", nlohmann::ordered_json::array({state}));
  }
  common::ReadResult getProtectionInactivityAlarm() override { return s_.read("pon.getProtectionInactivityAlarm"); }
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes, bool clear_on_read) override {
    // The flags are recorded in parameter order, so getAllCounters(true, false) gives
    // [true,false]. Nothing is cleared by clear_on_read: the same scripted counters come back on
    // the next read unless a queue supplies others.
    return s_.read_json("pon.getAllCounters", {suppress_zeroes, clear_on_read});
  }

  // ---- configuration sequence ----
  bool enablePort() override { return s_.act("pon.enablePort"); }
  bool setProtectionState(const std::string& state) override { return s_.act("pon.setProtectionState", {state}); }
  bool setProtectionMode(const std::string& mode) override { return s_.act("pon.setProtectionMode", {mode}); }
  common::ReadResult getPonId(bool force) override { return s_.read("pon.getPonId", {force}); }
  bool setPonId(std::int64_t pon_id) override { return s_.act("pon.setPonId", {pon_id}); }
  common::ReadResult getGponEncryptionMode(bool force) override {
    return s_.read("pon.getGponEncryptionMode", {force});
  }
  bool setGponEncryptionMode(const std::string& mode) override { return s_.act("pon.setGponEncryptionMode", {mode}); }
  common::ReadResult getKeyLifetime(bool force) override { return s_.read("pon.getKeyLifetime", {force}); }
  bool setKeyLifetime(int seconds) override { return s_.act("pon.setKeyLifetime", {seconds}); }
  common::ReadResult getEponZeroOverheadEncryption(bool force) override {
    return s_.read("pon.getEponZeroOverheadEncryption", {force});
  }
  bool setEponZeroOverheadEncryption(bool on) override { return s_.act("pon.setEponZeroOverheadEncryption", {on}); }
  common::ReadResult getSharedDownstreamPolicer(bool force) override {
    return s_.read("pon.getSharedDownstreamPolicer", {force});
  }
  bool setSharedDownstreamPolicer(const std::string& state) override {
    return s_.act("pon.setSharedDownstreamPolicer", {state});
  }

  // ---- PON PHY settings ----
  bool setDsFec(bool on) override { return s_.act("pon.setDsFec", {on}); }
  common::ReadResult getGrantSpacing(bool force) override { return s_.read("pon.getGrantSpacing", {force}); }
  bool setGrantSpacing(int spacing) override { return s_.act("pon.setGrantSpacing", {spacing}); }
  common::ReadResult getDiscoveryState(bool force) override { return s_.read("pon.getDiscoveryState", {force}); }
  common::ReadResult getDiscoveryPeriod(bool force) override { return s_.read("pon.getDiscoveryPeriod", {force}); }
  bool setDiscoveryPeriod(int period) override { return s_.act("pon.setDiscoveryPeriod", {period}); }
  common::ReadResult getDegradedOnuThresholdValues() override { return s_.read("pon.getDegradedOnuThresholdValues"); }
  bool setDegradedOnuMinSamples(int samples) override { return s_.act("pon.setDegradedOnuMinSamples", {samples}); }
  bool setDegradedOnuErrorRatio(int ratio) override { return s_.act("pon.setDegradedOnuErrorRatio", {ratio}); }
  bool setDegradedOnuMinHecSamples(int samples) override {
    return s_.act("pon.setDegradedOnuMinHecSamples", {samples});
  }
  bool setDegradedOnuHecErrorRatio(int ratio) override { return s_.act("pon.setDegradedOnuHecErrorRatio", {ratio}); }
  common::ReadResult getAutoOnuIdAssignment(bool force) override {
    return s_.read("pon.getAutoOnuIdAssignment", {force});
  }
  bool setAutoOnuIdAssignment(bool on) override { return s_.act("pon.setAutoOnuIdAssignment", {on}); }
  common::ReadResult getAutoAllocIdAssignment(bool force) override {
    return s_.read("pon.getAutoAllocIdAssignment", {force});
  }
  bool setAutoAllocIdAssignment(bool on) override { return s_.act("pon.setAutoAllocIdAssignment", {on}); }
  common::ReadResult getAutoLlidAssignment(bool force) override { return s_.read("pon.getAutoLlidAssignment", {force}); }
  bool setAutoLlidAssignment(bool on) override { return s_.act("pon.setAutoLlidAssignment", {on}); }
  common::ReadResult getBurstOverheadProfiles() override { return s_.read("pon.getBurstOverheadProfiles"); }
  bool setBurstOverheadProfiles(const nlohmann::ordered_json& profiles) override {
    // Wrapped like the protection trigger, so a list of profiles is recorded as one argument and a
    // test finds the value passed in at args[0].
    return s_.act("pon.setBurstOverheadProfiles", nlohmann::ordered_json::array({profiles}));
  }
  common::ReadResult getMaxRoundTripTime(bool force) override { return s_.read("pon.getMaxRoundTripTime", {force}); }
  bool setMaxRoundTripTime(int max_rtt) override { return s_.act("pon.setMaxRoundTripTime", {max_rtt}); }
  common::ReadResult getPonTag(bool force) override { return s_.read("pon.getPonTag", {force}); }
  bool setPonTag(const std::string& tag) override { return s_.act("pon.setPonTag", {tag}); }
  common::ReadResult getEponSyncTime(bool force) override { return s_.read("pon.getEponSyncTime", {force}); }
  bool setEponSyncTime(int time) override { return s_.act("pon.setEponSyncTime", {time}); }
  common::ReadResult getEponLaserOffTime(bool force) override { return s_.read("pon.getEponLaserOffTime", {force}); }
  bool setEponLaserOffTime(int time) override { return s_.act("pon.setEponLaserOffTime", {time}); }
  common::ReadResult getEponLaserOnTime(bool force) override { return s_.read("pon.getEponLaserOnTime", {force}); }
  bool setEponLaserOnTime(int time) override { return s_.act("pon.setEponLaserOnTime", {time}); }

 private:
  FakeScript& s_;
};

// Works like the PON port, with a prefix that keeps equal names apart in the shared record:
// pon.getMtu and nni.getMtu are scripted and listed separately.
class FakeDevNniPort final : public DevNniPort {
 public:
  // The script must outlive this object, as for the PON port.
  explicit FakeDevNniPort(FakeScript& s) : s_(s) {}
  common::ReadResult getMtu(bool force) override { return s_.read("nni.getMtu", {force}); }
  bool setMtu(int mtu) override { return s_.act("nni.setMtu", {mtu}); }
  common::ReadResult getSpeed(bool force) override { return s_.read("nni.getSpeed", {force}); }
  common::ReadResult getSupportedSpeeds(bool force) override { return s_.read("nni.getSupportedSpeeds", {force}); }
  common::ReadResult getLinkMacCaptureTpid(bool force) override {
    return s_.read("nni.getLinkMacCaptureTpid", {force});
  }
  common::ReadResult getLinkMacCaptureVid(bool force) override { return s_.read("nni.getLinkMacCaptureVid", {force}); }
  // Recorded as a plain JSON number, so a TPID of 0x8100 shows up as 33024 in a printed call.
  bool setLinkMacCaptureTpid(int tpid) override { return s_.act("nni.setLinkMacCaptureTpid", {tpid}); }
  bool setLinkMacCaptureVid(int vid) override { return s_.act("nni.setLinkMacCaptureVid", {vid}); }
  common::ReadResult getLldpCaptureState(bool force) override { return s_.read("nni.getLldpCaptureState", {force}); }
  bool setLldpCaptureState(bool state) override { return s_.act("nni.setLldpCaptureState", {state}); }
  common::ReadResult getLldpNotificationState(bool force) override {
    return s_.read("nni.getLldpNotificationState", {force});
  }
  bool setLldpNotificationState(bool state) override { return s_.act("nni.setLldpNotificationState", {state}); }
  common::ReadResult getHostSwitchInfo(bool force) override { return s_.read("nni.getHostSwitchInfo", {force}); }
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes, bool clear_on_read) override {
    return s_.read_json("nni.getAllCounters", {suppress_zeroes, clear_on_read});
  }

 private:
  FakeScript& s_;
};

// ---- Flooding links ----

// A flooding link with a script and record of its own: "floodId",
// "getAllCounters" ([suppress_zeroes, clear_on_read]) and
// "getDownstreamSla".
class FakeDevFloodingLink final : public DevFloodingLink, public FakeScript {
 public:
  // The names carry no prefix because this link is its own script. Its calls do not appear in the
  // OLT's calls(), so a test has to inspect the link itself.
  common::ReadResult floodId() override { return read("floodId"); }
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes, bool clear_on_read) override {
    return read_json("getAllCounters", {suppress_zeroes, clear_on_read});
  }
  common::ReadResult getDownstreamSla() override { return read("getDownstreamSla"); }
};

// ---- cascading ----

// Cascading fake: reads and results scripted under "casc." names on the
// OLT's script, so one record lists the OLT's calls in order.
class FakeDevCascading final : public DevCascading {
 public:
  // Bound by reference like the ports, so this object must not be used once the OLT that made it
  // is gone.
  explicit FakeDevCascading(FakeScript& s) : s_(s) {}
  common::ReadResult getConfigState(bool force) override { return s_.read("casc.getConfigState", {force}); }
  bool setConfigState(const std::string& state) override { return s_.act("casc.setConfigState", {state}); }
  common::ReadResult getOperState() override { return s_.read("casc.getOperState"); }
  common::ReadResult getId(bool force) override { return s_.read("casc.getId", {force}); }
  bool setId(int group, int port) override { return s_.act("casc.setId", {group, port}); }
  common::ReadResult getResponseTimeout(bool force) override { return s_.read("casc.getResponseTimeout", {force}); }
  common::ReadResult getRequestPeriod(bool force) override { return s_.read("casc.getRequestPeriod", {force}); }
  bool setMasterTimes(std::int64_t response_timeout, std::int64_t request_period) override {
    // Both times go into one call with the response timeout first: setMasterTimes(500, 100) is
    // recorded as [500,100]. getResponseTimeout and getRequestPeriod are scripted on their own and
    // do not follow it.
    return s_.act("casc.setMasterTimes", {response_timeout, request_period});
  }
  common::ReadResult getInactivityTimeout(bool force) override {
    return s_.read("casc.getInactivityTimeout", {force});
  }
  bool setInactivityTimeout(std::int64_t timeout) override { return s_.act("casc.setInactivityTimeout", {timeout}); }
  common::ReadResult getMaxRate() override { return s_.read("casc.getMaxRate"); }
  bool setMaxRate(std::int64_t rate) override { return s_.act("casc.setMaxRate", {rate}); }
  common::ReadResult getMaxBurst() override { return s_.read("casc.getMaxBurst"); }
  bool setMaxBurst(std::int64_t burst) override { return s_.act("casc.setMaxBurst", {burst}); }
  common::ReadResult getMcastMacAddress(bool force) override { return s_.read("casc.getMcastMacAddress", {force}); }
  bool setMcastMacAddress(const std::string& mac) override { return s_.act("casc.setMcastMacAddress", {mac}); }
  common::ReadResult getVlan(bool force) override { return s_.read("casc.getVlan", {force}); }
  bool setVlan(const nlohmann::ordered_json& vlan) override {
    // The outer array keeps the VLAN value as one argument even when it is itself a list or an
    // object.
    return s_.act("casc.setVlan", nlohmann::ordered_json::array({vlan}));
  }
  common::ReadResult getSlavePortIdTable(bool force) override { return s_.read("casc.getSlavePortIdTable", {force}); }
  bool setSlavePortIdTable(const std::vector<int>& ids) override {
    // The ids stay together as one argument: {1, 2, 3} is recorded as [[1,2,3]]. An empty table
    // gives [[]], which a test can tell from a call without arguments, [].
    return s_.act("casc.setSlavePortIdTable", nlohmann::ordered_json::array({ids}));
  }
  common::ReadResult getDuplicateMasterDetect() override { return s_.read("casc.getDuplicateMasterDetect"); }
  common::ReadResult getErroredSlaves() override { return s_.read("casc.getErroredSlaves"); }
  common::ReadResult getSlaveResponseDelays() override { return s_.read("casc.getSlaveResponseDelays"); }

 private:
  FakeScript& s_;
};

// An ONU object of a fake OLT's list that answers to one id.
class FakeOltOnu final : public wuro::OltOnu {
 public:
  explicit FakeOltOnu(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // Reports no number, so code under test can recognise this object only through matchesOnuId.
  std::optional<int> getOnuId() const override { return std::nullopt; }
  // Does nothing and records nothing. The lists that hold the object change through
  // FakeDevOlt::removeOnu and FakeDevApi::delete_device.
  void removeFromOlt(bool) override {}
  // An exact string comparison, so a different letter case does not match.
  bool matchesOnuId(const std::string& onu_id) const override { return onu_id == id_; }

 private:
  std::string id_;
};

// One OLT that is itself the script for its ports and cascading object: they hold it as a
// FakeScript reference, so their calls and its own fall into one ordered record. The fields that
// change after construction are guarded by the base class's mutex.
class FakeDevOlt final : public DevOlt, public FakeScript {
 public:
  explicit FakeDevOlt(std::string address) : address_(std::move(address)) {}

  // The inventory changes only here. refresh() leaves it alone, so a test that expects new content
  // after a refresh has to set it.
  void set_inventory(wuro::OltInventory inv) {
    std::lock_guard g(m_);
    inventory_ = std::move(inv);
  }
  // Without ports getPonPort and getNniPort give null, as before a refresh.
  void set_ports(bool present) {
    // Only the flag changes. The port objects stay, so when the ports come back callers get the
    // same pointers as before and the pon. and nni. scripts still apply.
    std::lock_guard g(m_);
    ports_ = present;
  }
  // Flooding links by the "NNI Networks" entry that names them (compared
  // whole).
  void set_flooding_link(const nlohmann::ordered_json& network, std::shared_ptr<DevFloodingLink> link) {
    std::lock_guard g(m_);
    // Appends without looking for an earlier entry. The lookup takes the first match, so a second
    // link for the same network stays hidden behind the first.
    flood_.emplace_back(network, std::move(link));
  }
  void set_onus(std::vector<std::shared_ptr<wuro::OltOnu>> onus) {
    // getOnus and getRegisteredOnus both answer from this one list, and setting it replaces the
    // list whole.
    std::lock_guard g(m_);
    onus_ = std::move(onus);
  }

  std::string address() const override { return address_; }
  // Recorded and answered, nothing more: ports, inventory and ONU list stay as the test set them,
  // whatever the result.
  bool refresh(bool oam_discovery) override { return act("refresh", {oam_discovery}); }
  // The result of act() is dropped because the interface returns nothing here; the call matters
  // only as an entry in the record.
  void cleanup(bool update_olt) override { act("cleanup", {update_olt}); }
  bool setManagementTimeout(int timeout) override { return act("setManagementTimeout", {timeout}); }
  bool releaseOlt() override { return act("releaseOlt"); }
  void removeAllOnus(bool update_olt) override { act("removeAllOnus", {update_olt}); }
  // Scripted with script_result; no reset unless told.
  bool hasOltReset() override { return scripted_flag("hasOltReset", nlohmann::ordered_json::array(), false); }
  // Does not touch what hasOltReset answers. A test that wants the reset to go away queues true
  // and then false with script_reads.
  void clearOltReset() override { act("clearOltReset"); }
  bool chkFwVersion(const std::string& release) const override {
    // The interface makes this method const, but recording a call changes the object, hence the
    // cast. It is valid as long as the FakeDevOlt was not itself created const. Without a script
    // every release passes the check.
    return const_cast<FakeDevOlt*>(this)->scripted_flag("chkFwVersion", {release}, true);
  }
  wuro::OltInventory inventory() const override {
    std::lock_guard g(m_);
    return inventory_;
  }
  nlohmann::ordered_json getInfo() override { return read_json("getInfo"); }
  common::ReadResult getPonMode() override { return read("getPonMode"); }
  common::ReadResult getTransmitPower() override { return read("getTransmitPower"); }
  common::ReadResult getUptime() override { return read("getUptime"); }
  common::ReadResult getHardwareFailure() override { return read("getHardwareFailure"); }
  nlohmann::ordered_json hWFailureToLaserShutdownCode(const nlohmann::ordered_json& failure) override {
    return read_json("hWFailureToLaserShutdownCode", {failure});
  }
  nlohmann::ordered_json getOltDebugInformation(const std::vector<std::string>& debug_commands,
                                                bool cmds_only) override {
    return read_json("getOltDebugInformation", {debug_commands, cmds_only});
  }
  common::ReadResult getOnuStates() override { return read("getOnuStates"); }
  int getMgmtTpid() override { return scripted_int("getMgmtTpid"); }
  int getMgmtVlan() override { return scripted_int("getMgmtVlan"); }
  common::ReadResult getWarrantySeal() override { return read("getWarrantySeal"); }
  common::ReadResult getAsicTemperature() override { return read("getAsicTemperature"); }
  common::ReadResult getTransceiverTemperature() override { return read("getTransceiverTemperature"); }
  common::ReadResult getLaserTemperature() override { return read("getLaserTemperature"); }
  common::ReadResult getVcc() override { return read("getVcc"); }
  common::ReadResult getTransmitBias() override { return read("getTransmitBias"); }
  common::ReadResult getTecCurrent() override { return read("getTecCurrent"); }
  common::ReadResult getReceivePowerIdle() override { return read("getReceivePowerIdle"); }
  void processEvents() override { act("processEvents"); }
  // The scripted table is handed out once, as the library's read clears it.
  nlohmann::ordered_json getEventTable(bool clear) override {
    // The read comes before the script is emptied, so the caller still gets the scripted events.
    // With [e1] scripted, getEventTable(true) gives [e1] and the next call gives an empty list,
    // while getEventTable(false) leaves [e1] in place.
    nlohmann::ordered_json t = read_json("getEventTable", {clear});
    // This replaces only the standing answer. Tables scripted with script_reads or
    // script_read_with come first in read() and are not emptied by it.
    if (clear) script_read("getEventTable", common::ReadResult::of(nlohmann::ordered_json::array()));
    // Callers get a list even when nothing was scripted, so they can iterate without checking for
    // null.
    return t.is_null() ? nlohmann::ordered_json::array() : t;
  }
  std::shared_ptr<DevPonPort> getPonPort() const override {
    // Not recorded, unlike getCascading, so fetching a port leaves no entry in calls().
    std::lock_guard g(m_);
    return ports_ ? pon_ : nullptr;
  }
  std::shared_ptr<DevNniPort> getNniPort() const override {
    std::lock_guard g(m_);
    return ports_ ? nni_ : nullptr;
  }
  std::vector<std::shared_ptr<wuro::OltOnu>> getOnus() override {
    std::lock_guard g(m_);
    return onus_;
  }
  std::shared_ptr<DevFloodingLink> getNetworkFloodingLink(const nlohmann::ordered_json& network) override {
    // Called only for the record; its answer is ignored, so scripting this name does not change
    // which link comes back. It has to run before the lock below, because read() takes the same
    // mutex.
    read("getNetworkFloodingLink", {network});
    std::lock_guard g(m_);
    // An unknown network falls out of the loop and gives null.
    for (const auto& [n, l] : flood_)
      if (n == network) return l;
    return nullptr;
  }

  // ---- reset and firmware banks ----
  // Actions are scripted with script_result, reads with script_read; a
  // download answers "downloadFirmware" as {ok, code or null} (default
  // {true, 0}).
  bool setDiscoveryState(bool discoveryState) override { return act("setDiscoveryState", {discoveryState}); }
  bool deactivateOnuId(int onu_id) override { return act("deactivateOnuId", {onu_id}); }
  bool disablePonPort() override { return act("disablePonPort"); }
  bool deleteOnuById(const std::string& onu_id) override { return act("deleteOnuById", {onu_id}); }
  common::ReadResult getActiveBank() override { return read("getActiveBank"); }
  common::ReadResult getNextActiveBank() override { return read("getNextActiveBank"); }
  bool setNextActiveBank(int bank) override { return act("setNextActiveBank", {bank}); }
  common::ReadResult getFirmwareInfoTable() override { return read("getFirmwareInfoTable"); }
  common::ReadResult getFirmwareVersion() override { return read("getFirmwareVersion"); }
  std::pair<bool, std::optional<int>> downloadFirmware(const std::string& file, int bank) override {
    // The bank is part of the arguments, so script_read_with can let the download to one bank fail
    // and the other succeed.
    const nlohmann::ordered_json r = read_json("downloadFirmware", {file, bank});
    // Anything but a list of two counts as unscripted and reports success. A scripted [false,null]
    // gives false with no code, and [false,7] gives false with code 7.
    if (!r.is_array() || r.size() != 2) return {true, 0};
    return {r[0].get<bool>(), r[1].is_null() ? std::nullopt : std::optional<int>(r[1].get<int>())};
  }

  // ---- configuration sequence ----
  common::ReadResult getLogEvents() override { return read("getLogEvents"); }
  common::ReadResult getLogLevel() override { return read("getLogLevel"); }
  bool enableLogEvents(bool enable) override { return act("enableLogEvents", {enable}); }
  bool setLogLevel(const std::string& level) override { return act("setLogLevel", {level}); }
  bool setPonMode(const std::string& mode) override { return act("setPonMode", {mode}); }
  common::ReadResult getMacLearningAge(bool force) override { return read("getMacLearningAge", {force}); }
  bool setMacLearningAge(int seconds) override { return act("setMacLearningAge", {seconds}); }
  common::ReadResult getMacMoveState() override { return read("getMacMoveState"); }
  bool setMacMoveState(bool on) override { return act("setMacMoveState", {on}); }

  // ---- PON PHY settings ----
  common::ReadResult getDsFec(bool force) override { return read("getDsFec", {force}); }
  common::ReadResult getCampusMode(bool force) override { return read("getCampusMode", {force}); }
  bool setCampusMode(bool on) override { return act("setCampusMode", {on}); }

  // ---- cascading ----
  // Without one (set_cascading(false)) getCascading gives null, as before
  // R3.0.0.
  void set_cascading(bool present) {
    std::lock_guard g(m_);
    cascading_present_ = present;
  }
  std::shared_ptr<DevCascading> getCascading() override {
    // Recorded even when the answer is null, so a test can see that the caller asked. The read
    // must finish before the lock is taken.
    read("getCascading");
    std::lock_guard g(m_);
    return cascading_present_ ? cascading_ : nullptr;
  }

  // ---- ONUs on the OLT ----
  // getRegisteredOnus answers the set_onus list; the undiscovered MACs are
  // scripted as a list under "getUndiscoveredOnus".
  std::vector<std::shared_ptr<wuro::OltOnu>> getRegisteredOnus(bool remove_unreg_onus) override {
    // The flag is recorded but removes nothing, and a scripted result is ignored; the list comes
    // back as it stands.
    act("getRegisteredOnus", {remove_unreg_onus});
    std::lock_guard g(m_);
    return onus_;
  }
  std::vector<std::string> getUndiscoveredOnus() override {
    const nlohmann::ordered_json v = read_json("getUndiscoveredOnus");
    // Without a scripted list there are no undiscovered ONUs. The elements must be strings, or the
    // conversion throws.
    return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  bool setAdmissionControl(const std::string& onu_id, bool disallowed) override {
    return act("setAdmissionControl", {onu_id, disallowed});
  }
  bool provisionXgsPonOnt(const std::string& osn, int onu_id, const std::string& reg_id) override {
    return act("provisionXgsPonOnt", {osn, onu_id, reg_id});
  }
  bool provisionEponOnu(const std::string& mac, std::uint32_t llid) override {
    return act("provisionEponOnu", {mac, llid});
  }
  bool preProvisionXgsPonOnt(const std::string& osn, int onu_id, const std::string& reg_id) override {
    return act("preProvisionXgsPonOnt", {osn, onu_id, reg_id});
  }
  bool clearUnprovisionedOsnTable() override { return act("clearUnprovisionedOsnTable"); }
  bool clearUnprovisionedMacTable() override { return act("clearUnprovisionedMacTable"); }

  // ---- ONU commands ----
  // ONU objects are recorded by the id of a FakeOltOnu, else "".
  bool disableSerialNumber(bool disable, const std::optional<std::string>& vendor_id,
                           std::optional<std::int64_t> vssn) override {
    // Absent values are recorded as null, which keeps the positions fixed: disabling without
    // vendor or number gives [true,null,null], so args[2] is the number in any call.
    return act("disableSerialNumber", {disable, vendor_id ? nlohmann::ordered_json(*vendor_id) : nullptr,
                                       vssn ? nlohmann::ordered_json(*vssn) : nullptr});
  }
  bool disableLaser(const std::shared_ptr<wuro::OltOnu>& onu, bool permanent) override {
    return act("disableLaser", {onu_name(onu), permanent});
  }
  bool enableEponOnuLaser(const std::string& onu_mac) override { return act("enableEponOnuLaser", {onu_mac}); }
  // A successful removal drops the ONU from getOnus, as the library does.
  bool removeOnu(const std::shared_ptr<wuro::OltOnu>& onu, bool update_olt) override {
    // act() locks and unlocks before the list is touched, so the lock below is not taken twice. A
    // removal scripted to fail leaves the ONU in the list.
    const bool ok = act("removeOnu", {onu_name(onu), update_olt});
    if (ok) {
      std::lock_guard g(m_);
      // Compares pointers, not ids: another object with the same id stays, and a pointer that is
      // not in the list removes nothing.
      std::erase(onus_, onu);
    }
    return ok;
  }

  // ---- ONU pass ----
  // Links by the XGEM port id or LLID that names them; the reads are
  // recorded.
  void set_link(std::int64_t unicast_id, std::shared_ptr<wuro::Link> link) {
    // XGEM port ids and LLIDs share one map, so a link set under 5 answers both
    // getLinkByXGemPortId(5) and getLinkByLlid(5). Setting an id again replaces its link.
    std::lock_guard g(m_);
    links_[unicast_id] = std::move(link);
  }
  std::shared_ptr<wuro::Link> getLinkByXGemPortId(std::int64_t xgem_port_id) override {
    // For the record only. The link comes from the map, so a script under this name has no
    // influence on it.
    read("getLinkByXGemPortId", {xgem_port_id});
    return link_of(xgem_port_id);
  }
  std::shared_ptr<wuro::Link> getLinkByLlid(std::int64_t llid) override {
    read("getLinkByLlid", {llid});
    return link_of(llid);
  }

 private:
  // Takes the lock itself, so callers must have finished their read() and must not hold it. An id
  // that was never set gives null.
  std::shared_ptr<wuro::Link> link_of(std::int64_t id) {
    std::lock_guard g(m_);
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second;
  }
  // Only a JSON integer counts. With no script, or with a string such as "0x8100", the answer is
  // 0, so a TPID must be scripted as the number 33024.
  int scripted_int(const std::string& op) {
    const nlohmann::ordered_json v = read_json(op);
    return v.is_number_integer() ? v.get<int>() : 0;
  }
  static std::string onu_name(const std::shared_ptr<wuro::OltOnu>& onu) {
    // The cast gives null both for a null pointer and for another OltOnu type, so either is
    // recorded as "" and does not crash the fake.
    auto* f = dynamic_cast<const FakeOltOnu*>(onu.get());
    return f ? f->id() : std::string();
  }
  // Goes through read(), so the flag comes from script_read, script_read_with or script_reads as a
  // JSON boolean, and script_result does not reach it. A value of another type makes get<bool>()
  // throw.
  bool scripted_flag(const std::string& op, nlohmann::ordered_json args, bool dflt) {
    common::ReadResult r = read(op, std::move(args));
    return r.has_value() ? r.value().get<bool>() : dflt;
  }

  // Never changes after construction, which is why address() reads it without the lock, even when
  // FakeDevApi calls it under its own mutex.
  const std::string address_;
  wuro::OltInventory inventory_;
  bool ports_ = true;
  // The FakeScript base is already built when member initialisers run, so the port can bind to it.
  // The mutex in the base also rules out copying, which would leave the ports of a copy writing
  // into the first OLT.
  std::shared_ptr<DevPonPort> pon_ = std::make_shared<FakeDevPonPort>(*this);
  std::shared_ptr<DevNniPort> nni_ = std::make_shared<FakeDevNniPort>(*this);
  std::vector<std::pair<nlohmann::ordered_json, std::shared_ptr<DevFloodingLink>>> flood_;
  std::vector<std::shared_ptr<wuro::OltOnu>> onus_;
  bool cascading_present_ = true;
  std::shared_ptr<DevCascading> cascading_ = std::make_shared<FakeDevCascading>(*this);
  std::map<std::int64_t, std::shared_ptr<wuro::Link>> links_;
};

// Holds the fake OLTs and ONUs a test adds; deleting a device forgets it, as
// the library does.
class FakeDevApi final : public DevApi, public FakeScript {
 public:
  // The returned object is the one that getOltByAddress hands out, so a test scripts it directly.
  // It has its own script and record, apart from this API object's. With two OLTs at one address
  // the lookup finds the one added first.
  std::shared_ptr<FakeDevOlt> add_olt(const std::string& address) {
    auto o = std::make_shared<FakeDevOlt>(address);
    std::lock_guard g(m_);
    olts_.push_back(o);
    return o;
  }
  // Adding a second ONU under the same id replaces the first.
  void add_onu(const std::string& onu_id, std::shared_ptr<wuro::OltOnu> onu) {
    std::lock_guard g(m_);
    onus_[onu_id] = std::move(onu);
  }

  std::shared_ptr<DevOlt> getOltByAddress(const std::string& address) override {
    // Records the lookup whether or not it succeeds; its answer is ignored. To make an OLT
    // unknown, a test leaves it out or deletes it instead of scripting this name.
    read("getOltByAddress", {address});
    std::lock_guard g(m_);
    for (auto& o : olts_)
      if (o->address() == address) return o;
    return nullptr;
  }
  std::shared_ptr<wuro::OltOnu> getOnuById(const std::string& onu_id) override {
    read("getOnuById", {onu_id});
    std::lock_guard g(m_);
    auto it = onus_.find(onu_id);
    return it == onus_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<DevOlt>> getOlts() override {
    read("getOlts");
    std::lock_guard g(m_);
    // A new vector of base-class pointers in the order of adding. A later delete_device does not
    // alter a list already handed out.
    return {olts_.begin(), olts_.end()};
  }
  bool delete_device(const std::shared_ptr<DevOlt>& olt, bool update) override {
    // Both overloads record under delete_device, so one script_result decides for OLTs and ONUs
    // alike, and the first argument tells them apart by address or id. A null OLT is recorded as
    // "".
    const bool ok = act("delete_device", {olt ? olt->address() : "", update});
    if (ok) {
      std::lock_guard g(m_);
      // Drops only this list's reference; the test's own pointer keeps the OLT alive, so its
      // record can still be checked after the deletion.
      std::erase_if(olts_, [&](const auto& o) { return o == olt; });
    }
    return ok;
  }
  bool delete_device(const std::shared_ptr<wuro::OltOnu>& onu, bool update) override {
    // onu_key locks and unlocks while the arguments are built, before act() locks in turn. The id
    // has to be looked up here, since after the erase the ONU no longer has one.
    const bool ok = act("delete_device", {onu_key(onu), update});
    if (ok) {
      std::lock_guard g(m_);
      // Erases by object, so an ONU added under several ids disappears from all of them.
      std::erase_if(onus_, [&](const auto& e) { return e.second == onu; });
    }
    return ok;
  }
  bool reboot_device(const std::shared_ptr<DevOlt>& olt, bool noDelay) override {
    return act("reboot_device", {olt ? olt->address() : "", noDelay});
  }
  bool reboot_device(const std::shared_ptr<wuro::OltOnu>& onu, bool noDelay) override {
    return act("reboot_device", {onu_key(onu), noDelay});
  }

 private:
  // Finds the id under which the ONU was added, not one the object reports. If it was added under
  // several ids, the first in string order wins. An ONU that was not added, or was already
  // deleted, is recorded as "".
  std::string onu_key(const std::shared_ptr<wuro::OltOnu>& onu) const {
    std::lock_guard g(m_);
    for (const auto& [id, o] : onus_)
      if (o == onu) return id;
    return "";
  }

  std::vector<std::shared_ptr<FakeDevOlt>> olts_;
  std::map<std::string, std::shared_ptr<wuro::OltOnu>> onus_;
};

}  // namespace veltrin::dev_fakes
