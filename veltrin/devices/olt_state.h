#pragma once
// One OLT's "OLT-STATE" dictionary behind a lock, shared by the OLT's pass
// and the ONU passes of its ONUs, with the section-level operations they
// need, plus run-time data that is never stored: reserved unicast ids,
// upstream protocol filters being created, the active-ONU list and the OLT's
// transmit power.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace veltrin {

inline constexpr int64_t NO_UNICAST_ID = 65535;
inline constexpr int64_t DFLT_OLT_MAX_RTT = 250;
inline constexpr int64_t NEW_NNI_LEARNING_LIMIT = 2046;

// Unicast id -> (ONU id, service name). Plain value type.
using AllocIdMap = std::map<int64_t, std::pair<std::string, std::string>>;

// Any thread. Lock order: the filter lock may be held while the state lock
// is taken, never the reverse. Reads return copies; nothing hands out a
// reference into the locked dictionary.
//
// A read-only object is made by the OLT pass only to compute values; its
// owner must not call the changing operations on it.
class OltState {
 public:
  using json = nlohmann::ordered_json;

  // clock: times the waits for pending filters; null is the process
  // default. Not owned; outlives this object.
  explicit OltState(std::string olt_addr, const json& initial = json::object(), bool read_only = false,
                    common::Clock* clock = nullptr);
  OltState(const OltState&) = delete;
  OltState& operator=(const OltState&) = delete;

  const std::string& olt_addr() const { return olt_addr_; }
  bool read_only() const { return read_only_; }

  // ---- Whole dictionary ----
  json get_dict() const;
  // An empty or non-document new state changes nothing. Returns a copy.
  json update(const json& new_state);
  void clear();

  // ---- "ONUs" entries and their services ----
  bool onus_init_entry(const std::string& onu_id);
  // Fails, keeping the id's reservation, when the ONU has no entry.
  bool add_onu_service(const std::string& onu_id, const std::string& service, int64_t unicast_id);
  bool remove_onu_service(const std::string& onu_id, const std::string& service);
  bool clear_onu_services(const std::string& onu_id, int num_services);
  // Distinct non-zero service ids of every entry, ascending.
  std::vector<int64_t> get_llids(int num_services) const;
  // Every service id but 65535.
  AllocIdMap get_allocIds_dict(int num_services) const;
  std::optional<int64_t> get_service_llid(const std::string& onu_id, const std::string& service) const;
  int64_t get_omcc_allocId(const std::string& onu_id) const;

  // ---- Unicast id reservations (memory only) ----
  bool reserve_llid(int64_t id);
  void unreserve_llids(const std::vector<int64_t>& ids);
  std::vector<int64_t> get_reserved_llids() const;
  // The lowest free id of the PON mode's range, reserved; nullopt when none
  // is free. olt_cfg: the OLT's "OLT-CFG", whose "ONUs" services count as
  // in use. Gathering, picking and reserving happen in one hold of the state
  // lock, so two callers never get the same id.
  std::optional<int64_t> get_next_avail_llid(const json& olt_cfg, int num_services);

  // ---- "_internal" upstream CoS ----
  // ("copy", 0) when the ONU or service has none.
  std::pair<std::string, int64_t> get_service_us_cos(const std::string& onu_id, const std::string& service) const;
  bool set_service_us_cos(const std::string& onu_id, const std::string& service, const std::string& treatment,
                          int64_t value);

  // ---- Networks and maps in use ----
  // tag_match: the network's text form; found ignoring letter case.
  bool add_nni_network(const std::string& tag_match, int64_t unicast_id);
  bool add_flood_id_to_nni_networks(const std::string& tag_match, int64_t flood_id);
  // The entry whose "TAG MATCH" equals the text exactly; empty when none.
  json get_nni_network(const std::string& tag_match) const;
  bool add_internal_network(const std::string& name);
  bool add_ds_mapping(const json& ds_map);

  // ---- Upstream protocol filters ----
  // Action maps are equal when they hold the same keys and values, in
  // whatever order.
  bool create_pending_pon_filter(const json& actions);
  // Wakes every waiter of the filter.
  bool remove_pending_pon_filter(const json& actions);
  bool pon_filter_being_created(const json& actions) const;
  // nullopt for an empty map; true when not pending or released within the
  // timeout, false on timeout. Waits with no lock held.
  std::optional<bool> wait_for_pending_pon_filter(const json& actions, common::Clock::duration timeout);
  bool add_pon_filter(const json& actions);

  // ---- Values read from the state ----
  std::string get_pon_mode() const;
  bool get_olt_pon_enable() const;
  int64_t get_olt_max_rtt() const;
  std::string get_protection_peer() const;
  std::string get_olt_mac_addr() const;

  // ---- Firmware upgrades ----
  // A null value changes nothing and fails.
  bool update_fw_upgrades(const json& upgrades);
  std::vector<std::string> get_fw_upgrades() const;
  bool onu_being_upgraded(const std::string& onu_id) const;

  // ---- Levels ----
  void update_minmax_onu_rx_level(const std::string& onu_id, double level);
  void set_tx_level(double level);
  double get_tx_level() const;

  // ---- "ONU States" ----
  // state: a key of "ONU States"; the ONU leaves the first list that held it.
  bool update_onu_states(const std::string& onu_id, const std::string& state);

  // ---- Active ONUs of the current pass (memory only) ----
  void set_active_onus(std::vector<std::string> onus);
  std::vector<std::string> get_active_onus() const;
  // Takes the ONU off the list in one hold, as ONU passes of the OLT run at
  // once; false when it was not listed.
  bool remove_active_onu(const std::string& onu_id);

 private:
  // A wake-up event of one pending filter; shared by the pending list and
  // the waiters, which may outlive its removal from the list.
  struct FilterEvent {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  struct PendingFilter {
    json actions;
    std::shared_ptr<FilterEvent> event;
  };

  // All below: state lock held.
  std::string mac_locked() const;
  json* onu_entry_locked(const std::string& onu_id);
  void release_locked(int64_t id);
  std::vector<int64_t> llids_locked(int num_services) const;
  // Filter lock held.
  std::vector<PendingFilter>::iterator find_pending_locked(const json& actions);

  const std::string olt_addr_;
  const bool read_only_;
  common::Clock& clock_;

  mutable std::mutex state_mu_;  // guards dict_, reserved_, active_onus_, tx_level_
  json dict_;
  std::vector<int64_t> reserved_;
  std::vector<std::string> active_onus_;
  double tx_level_ = 0.0;

  mutable std::mutex filter_mu_;  // guards pending_
  std::vector<PendingFilter> pending_;
};

}  // namespace veltrin
