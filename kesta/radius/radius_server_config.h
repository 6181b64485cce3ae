#pragma once
// The running RADIUS configuration: the validated "RADIUS" section of the
// controller's "CNTL-CFG" document together with each server's state and
// counters, so one object is both the configuration and the cache of the
// authentication state that "CNTL-AUTH-STATE" shows.
//
// Any thread: the list and every value are read and changed under lock();
// the accessors that do not say otherwise take the lock themselves.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "kesta/client/radius_proxy.h"
#include "kesta/codec/codec_types.h"
#include "kesta/db/tmongo_auth.h"

namespace kesta {

class RadiusServerSessionManager;

inline constexpr uint16_t DEFAULT_PORT_NUMBER = 1812;
inline constexpr int DEFAULT_PRIORITY = 3;
inline constexpr const char* DEFAULT_TEST_USERNAME = "OrvikTestServer";

// What the configuration monitor hands every instance it validates.
// Plain value type.
struct RadiusConfigOrigin {
  std::string device_id;
  std::string version;
  std::string interface;      // the init file's "interface"
  std::string eap_interface;  // the EAP interface name
  bool cfg_read_failed = false;
};

// The validated values; times in whole seconds as configured. Plain value type.
struct RadiusValues {
  bool monitoring = false;
  std::string username = DEFAULT_TEST_USERNAME;
  int check_interval = 60;
  int recover_threshold = 2;
  int revive_interval = 0;
  int max_retry = 0;
  int held_period = 0;
  int quiet_period = 0;
  int failure_period = 0;
  int failure_threshold = 4;
  int retransmit_num = 3;
  int retransmit_timeout = 5;
  int retransmit_backoff = 5;
  // "Enable" was present: without it the monitors neither probe nor revive.
  bool monitoring_set = false;
  bool operator==(const RadiusValues&) const = default;

  common::Clock::duration check_interval_time() const { return std::chrono::seconds(check_interval); }
  common::Clock::duration revive_interval_time() const { return std::chrono::seconds(revive_interval); }
};

// The canonical text of an IPv4 or IPv6 address (inet_pton then inet_ntop),
// so that "FD00::A" and "fd00::a" name one server; nullopt when it does not parse.
std::optional<std::string> canonical_address(const std::string& text);

class RadiusServerConfig {
 public:
  // The empty start-up configuration: no servers, all defaults, invalid.
  RadiusServerConfig() = default;
  // A valid configuration of these entries as they stand (no checks, no log).
  RadiusServerConfig(nlohmann::ordered_json servers, SharedSecret secret);
  // Validates `section` (the "RADIUS" section), logging as the monitor does.
  RadiusServerConfig(const RadiusConfigOrigin& origin, const nlohmann::ordered_json& section);
  RadiusServerConfig(const RadiusServerConfig&) = delete;
  RadiusServerConfig& operator=(const RadiusServerConfig&) = delete;

  std::mutex& lock() const { return m_; }
  // The live list; the caller holds lock().
  nlohmann::ordered_json& server_ref_list() { return servers_; }
  // A copy; the caller holds lock().
  nlohmann::ordered_json server_list() const { return servers_; }

  bool valid() const;
  RadiusValues values() const;
  SharedSecret shared_secret() const;
  std::optional<size_t> active_index() const;
  std::optional<ServerKey> active_server_address() const;
  // Sets the index and, from its entry, the active address (both cleared
  // when the index is null or outside the list).
  void set_active_index(std::optional<size_t> index);
  void set_active_server_address(std::optional<ServerKey> key);

  // The monitors' consistent view; without a key "Server Number" is null
  // and "Server Data" empty.
  nlohmann::ordered_json get_config_ts(const std::optional<ServerKey>& key = std::nullopt) const;
  // Copies the six counters of `counters` into the entry of `key`.
  void modify_stats(const ServerKey& key, const nlohmann::ordered_json& counters);
  // The "CNTL-AUTH-STATE" document (without the secret); `now_text` goes to
  // "Time" and "CNTL"."Start Time".
  nlohmann::ordered_json current_auth_state(const std::string& now_text) const;

  // The manager's loop. Takes over `fresh` (values, secret, active index,
  // server list), reconciles the manager's sessions with the new list and
  // writes "CNTL-AUTH-STATE". Throws std::logic_error for an invalid `fresh`.
  void merge_config(RadiusServerSessionManager* manager, RadiusServerConfig& fresh);
  // Writes "CNTL-AUTH-STATE": whole with `save_all` or when it is missing,
  // else the values, the active server and "Time". Blocks for the existence
  // check (and an insert) in the manager's database pool.
  bool db_update_cntl_auth_state(RadiusServerSessionManager* manager, bool save_all);

 private:
  std::optional<size_t> position_locked(const ServerKey& key) const;
  void validate(const RadiusConfigOrigin& origin, const nlohmann::ordered_json& section);

  mutable std::mutex m_;
  RadiusConfigOrigin origin_;
  nlohmann::ordered_json servers_ = nlohmann::ordered_json::array();
  SharedSecret secret_;
  RadiusValues values_;
  bool valid_ = false;
  std::optional<size_t> active_index_;
  std::optional<ServerKey> active_;
};

}  // namespace kesta
