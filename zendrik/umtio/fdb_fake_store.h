/*
 * Answers ONU look-ups from a map keyed by OLT MAC and channel, and appends writes and deletes to
 * lists that tests read back as copies. One mutex guards the map, the counters and the lists. The
 * fail flags change what a call returns but not what it records, so a test sees the failed
 * attempts as well. fake_onu builds a look-up result to feed it with.
 */
#pragma once
// For tests: an in-memory FdbStore that serves configured ONUs and records
// the writes. Any thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "zendrik/umtio/fdb.h"

namespace zendrik {

// An ONU with service "OLT-Service 2": tag patterns, DHCP, PPPoE and RADIUS
// settings and reset counts for aa:bb:cc:00:00:01.
inline FdbOnuLookup fake_onu(const std::string& onu_id, const std::string& service) {
  using json = nlohmann::ordered_json;
  FdbOnuLookup l;
  l.onu_id = onu_id;
  l.service_name = service;
  l.onu_state = {{"_id", onu_id}, {"CNTL", {{"Version", "3.1"}, {"MAC Address", "e8:b4:70:00:00:01"}}}};
  // PPPoE has no Remote ID here and the CPE below no PPPoE reset count; the table's tests expect
  // an empty text and 0 in their place. The missing CoS treatment likewise comes out as the
  // default.
  json s = {{"PON Network", json::array({"s0.c100.c0"})},
            {"NNI Network", json::array({"s200.c100.c0"})},
            {"US CoS Value", 5},
            {"DHCP", {{"Remote ID", "rem"}, {"Circuit ID", "circ-v4"}, {"Enterprise Number", 3561}}},
            {"PPPoE", {{"Circuit ID", "ppp-circ"}}},
            {"RADIUS", {{"NAS Identifier", "nas-1"}, {"Default NAS Identifier", false}}}};
  // The service block sits under the same name as l.service_name, which is how a reader finds it.
  l.onu_cfg = {{"_id", onu_id},
               {service, s},
               {"CPEs", {{"aa:bb:cc:00:00:01", {{"AUTH", {{"Reset Count", 4}}}, {"DHCP", {{"Reset Count", 2}}}}}}},
               {"CPE", {{"Delete Count", 3}}}};
  return l;
}

class FakeFdbStore : public FdbStore {
 public:
  struct Write {
    std::string onu_id, cpe_mac;
    nlohmann::ordered_json onu_cpe_state, cpe_state;
  };

  // A second call for the same OLT and channel replaces the first. The MAC is compared as written,
  // so its letter case matters.
  void add_onu(const std::string& olt, int channel, FdbOnuLookup l) {
    std::lock_guard lk(m_);
    onus_[{olt, channel}] = std::move(l);
  }
  std::optional<FdbOnuLookup> get_onu_and_service_fields(const std::string& olt_mac, int channel) override {
    std::lock_guard lk(m_);
    // Counted before the search, so a look-up that finds nothing shows in lookups() and
    // last_lookup() too.
    ++lookups_;
    last_ = {olt_mac, channel};
    auto it = onus_.find(last_);
    if (it == onus_.end()) return std::nullopt;
    return it->second;
  }
  bool write_client_state(const std::string& onu_id, const std::string& cpe_mac,
                          const nlohmann::ordered_json& onu_cpe_state,
                          const nlohmann::ordered_json& cpe_state) override {
    // The hook is copied under the lock but run without it: it may block or call back into this
    // store, which would deadlock on m_ otherwise.
    std::function<void()> hook;
    {
      std::lock_guard lk(m_);
      hook = during_write;
    }
    if (hook) hook();
    std::lock_guard lk(m_);
    writes_.push_back({onu_id, cpe_mac, onu_cpe_state, cpe_state});
    return !fail_writes;
  }

  // Records the call and leaves writes_ as it is, so read_onu_cpe_states() still returns the CPEs
  // named here.
  bool delete_cpes(const std::string& onu_id, int64_t count, const std::vector<std::string>& macs) override {
    std::lock_guard lk(m_);
    deletes_.push_back({onu_id, count, macs});
    return !fail_deletes;
  }
  void delete_cpe_state(const std::string& mac, const std::string& onu_id) override {
    std::lock_guard lk(m_);
    state_deletes_.push_back({mac, onu_id});
  }
  // Builds one document per ONU by replaying the writes in order, later values winning. With no
  // writes the list is empty, not nullopt.
  std::optional<std::vector<nlohmann::ordered_json>> read_onu_cpe_states() override {
    std::lock_guard lk(m_);
    std::map<std::string, nlohmann::ordered_json> by_onu;
    for (const auto& w : writes_) {
      auto& d = by_onu[w.onu_id];
      for (const auto& [k, v] : w.onu_cpe_state.items()) {
        // These two are merged one level down: a write with CPE A followed by one with CPE B gives
        // both, where a plain assignment would leave B alone.
        if (k == "CPEs" || k == "CPE") {
          for (const auto& [sk, sv] : v.items()) d[k][sk] = sv;
        } else {
          d[k] = v;
        }
      }
    }
    std::vector<nlohmann::ordered_json> out;
    for (auto& [id, d] : by_onu) out.push_back(d);
    return out;
  }
  void update_capped_collection_sizes() override {
    std::lock_guard lk(m_);
    ++capped_updates_;
  }
  struct Delete {
    std::string onu_id;
    int64_t count;
    std::vector<std::string> macs;
  };
  // Returned by value, as are the other lists: a reference would be read after the lock is gone.
  std::vector<Delete> deletes() const {
    std::lock_guard lk(m_);
    return deletes_;
  }
  std::vector<std::pair<std::string, std::string>> state_deletes() const {
    std::lock_guard lk(m_);
    return state_deletes_;
  }
  int capped_updates() const {
    std::lock_guard lk(m_);
    return capped_updates_;
  }

  int lookups() const {
    std::lock_guard lk(m_);
    return lookups_;
  }
  std::pair<std::string, int> last_lookup() const {
    std::lock_guard lk(m_);
    return last_;
  }
  std::vector<Write> writes() const {
    std::lock_guard lk(m_);
    return writes_;
  }
  size_t write_count() const {
    std::lock_guard lk(m_);
    return writes_.size();
  }

  // Set before the writer runs.
  std::function<void()> during_write;
  // Read under m_ but set without it, so change it while no other thread is calling the store.
  bool fail_writes = false;
  bool fail_deletes = false;

 private:
  mutable std::mutex m_;
  std::map<std::pair<std::string, int>, FdbOnuLookup> onus_;
  int lookups_ = 0;
  std::pair<std::string, int> last_;
  std::vector<Write> writes_;
  std::vector<Delete> deletes_;
  std::vector<std::pair<std::string, std::string>> state_deletes_;
  int capped_updates_ = 0;
};

}  // namespace zendrik
