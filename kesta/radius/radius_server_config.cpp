/*
 * Turns the "RADIUS" section into checked settings and a list of server entries, and keeps that
 * list current while the program runs. validate fills a new object under its own rules, and
 * merge_config then moves the result into the running one and brings the manager's sessions into
 * line with the new list. Servers are identified by address and port, with addresses held in
 * canonical text so that lookups agree. One mutex guards the state shared by the monitors'
 * snapshots, the counter updates and the stored document. Database work runs in the manager's pool
 * while the caller waits for it.
 */
#include "kesta/radius/radius_server_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include <asio/post.hpp>

#include <future>
#include <set>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "kesta/radius/radius_session_manager.h"

namespace kesta {

using json = nlohmann::ordered_json;
using common::logging::Level;
using namespace common::daemon_log;

namespace {

// These keys serve twice: validate sets each to 0 in a new entry, and modify_stats copies just
// these from its input. A key added here therefore appears in every validated entry and becomes
// writable by the monitors.
constexpr std::array kCounterKeys = {"Total Auth Complete",      "Total Auth Timeout",    "Monitoring Auth Complete",
                                     "Monitoring Auth Timeout",  "Current Auth Complete", "Current Auth Timeout"};

// A whole number in the document: 3.0 is not one.
std::optional<int64_t> whole(const json& v) {
  // The JSON library types 3.0 as a float and "3" as a string, so both give nullopt, and callers
  // treat them like an out-of-range number.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

bool multicast(int family, const unsigned char* b) { return family == AF_INET ? (b[0] & 0xF0) == 0xE0 : b[0] == 0xFF; }

bool unspecified(int family, const unsigned char* b) {
  const size_t n = family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// An address in network byte order. An IPv4 address fills the first four bytes and leaves the rest
// zero, so family has to be consulted before the bytes are read.
struct AddressBytes {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// Tries IPv4 first, then IPv6, and reports the family that matched. inet_pton wants all four
// decimal parts, so "10.0.0" fails both attempts and gives nullopt; host names fail as well.
std::optional<AddressBytes> parse(const std::string& text) {
  AddressBytes p;
  if (inet_pton(AF_INET, text.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET6;
    return p;
  }
  return std::nullopt;
}

std::string text_of(const AddressBytes& p) {
  // INET6_ADDRSTRLEN holds the longest text of either family with its terminator, so the buffer is
  // large enough for both.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.family, p.bytes.data(), buf, sizeof buf);
  return buf;
}

// Reads one value of the table: missing and out of range take the default
// and log at their level.
struct ValueReader {
  // The three members are references, so the section, prefix and device text must outlive the
  // reader. validate keeps them all as locals or parameters for that reason.
  const json& section;
  const std::string& prefix;
  const std::string& device;

  // Both texts are patterns with one placeholder for the device. lo and hi are inclusive, and
  // zero_allowed admits 0 in addition to that range. A bad value is replaced by def and does not
  // make the configuration invalid.
  int read(const char* key, int lo, int hi, int def, const char* missing, const char* bad, Level missing_level,
           Level bad_level, bool zero_allowed = false) const {
    const auto it = section.find(key);
    if (it == section.end()) {
      // The pattern arrives as a run-time argument, hence fmt::runtime. It is formatted first and
      // then handed over as an argument, so the finished text is not parsed as a pattern a second
      // time.
      log_at(missing_level, "{}{}", prefix, fmt::format(fmt::runtime(missing), device));
      return def;
    }
    const auto v = whole(*it);
    // The comparison is made in 64 bits before the cast, so a large number such as 4294967301 is
    // rejected rather than cut down to 5.
    if (v && ((*v >= lo && *v <= hi) || (zero_allowed && *v == 0))) return static_cast<int>(*v);
    log_at(bad_level, "{}{}", prefix, fmt::format(fmt::runtime(bad), device));
    return def;
  }
};

}  // namespace

std::optional<std::string> canonical_address(const std::string& text) {
  auto p = parse(text);
  if (!p) return std::nullopt;
  return text_of(*p);
}

RadiusServerConfig::RadiusServerConfig(json servers, SharedSecret secret)
    : servers_(std::move(servers)), secret_(std::move(secret)), valid_(true) {}

RadiusServerConfig::RadiusServerConfig(const RadiusConfigOrigin& origin, const json& section) : origin_(origin) {
  validate(origin, section);
}

// Two kinds of problem are told apart. A missing section, a missing server list, an unusable
// address or an unusable secret makes the configuration invalid, while a bad port, priority or
// timer is logged and replaced by its default. After the first check the work goes on even when
// something has failed, so one pass reports the problems of the later keys too.
void RadiusServerConfig::validate(const RadiusConfigOrigin& origin, const json& section) {
  const std::string prefix = fmt::format("Authenticator {}: RadiusConfigMonitor: ", origin.device_id);
  const std::string& dev = origin.device_id;
  LOG_DEBUG("{}Validating RADIUS Server configuration", prefix);
  bool ok = true;
  json servers = json::array();
  // Leaving here keeps the members at their initial values: no servers, default settings and
  // valid_ false.
  if (!section.is_object() || section.empty()) {
    LOG_ERROR("{}Radius configuration not found for controller {}", prefix, dev);
    LOG_INFO("{}RADIUS Server configuration: invalid", prefix);
    return;
  }
  const auto list = section.find("Servers");
  if (list == section.end()) {
    LOG_ERROR("{}No servers configured for controller {}", prefix, dev);
    ok = false;
  } else if (list->is_array()) {
    // n is the position in the document and is what the logs show. It can run ahead of the
    // position in servers, because entries without an address are skipped: if entry 0 has none,
    // entry 1 is stored at index 0.
    for (size_t n = 0; n < list->size() && ok; ++n) {
      const json& in = (*list)[n];
      const auto ip = in.is_object() ? in.find("IP Address") : in.end();
      // A missing address costs just this entry, whereas an address that is present but unusable,
      // further down, rejects the whole list.
      if (!in.is_object() || ip == in.end()) {
        LOG_WARN("{}Radius server no IP Address configured for controller: {}, server: {}", prefix, dev, n);
        continue;
      }
      // dump gives a value that is not a string some text for the error message, so an address of
      // 42 is reported as '42'.
      const std::string address = ip->is_string() ? ip->get<std::string>() : ip->dump();
      const auto parsed = ip->is_string() ? parse(address) : std::nullopt;
      // The address checks come before the limit on the number of servers, so a fourth entry with
      // an unusable address still invalidates the configuration although it would not have been
      // stored.
      if (!parsed) {
        LOG_ERROR("{}Server {}: Invalid IP Address: '{}' is not an IPv4 or IPv6 address", prefix, n, address);
        ok = false;
        break;
      }
      if (multicast(parsed->family, parsed->bytes.data())) {
        LOG_ERROR("{}Server {}: Invalid IP Address: '{}': Multicast IP Address", prefix, n, address);
        ok = false;
        break;
      }
      if (unspecified(parsed->family, parsed->bytes.data())) {
        LOG_ERROR("{}Server {}: Invalid IP Address: '{}': Reserved Unspecified/'This Host' IP Address", prefix, n,
                  address);
        ok = false;
        break;
      }
      // The stored document and its per-server writes know three positions only.
      if (servers.size() == static_cast<size_t>(kMaxRadiusServers)) {
        LOG_WARN("{}Radius server {} ignored for controller: {}, at most {} servers are used", prefix, n, dev,
                 kMaxRadiusServers);
        continue;
      }
      int64_t port = DEFAULT_PORT_NUMBER;
      const auto p = in.find("Port");
      // A missing port is read as 0, so absent and 0 share one message and take the default. A
      // port of the wrong type, such as "1812" in quotes, gives nullopt and falls into the branch
      // for invalid ports.
      const auto pv = p == in.end() ? std::optional<int64_t>(0) : whole(*p);
      if (pv && *pv == 0) {
        LOG_NOTICE("{}Radius server no port configured for controller: {}, server: {}, using default: 1812", prefix,
                   dev, n);
      } else if (!pv || *pv < 0 || *pv > 65535) {
        LOG_NOTICE("{}Radius server invalid port configured for controller: {},  server: {}, using default: 1812",
                   prefix, dev, n);
      } else {
        port = *pv;
      }
      int64_t priority = DEFAULT_PRIORITY;
      const auto q = in.find("Priority");
      // Handled like the port: absent and 0 both mean not configured, 1 to 3 are kept, and
      // anything else, such as 7, becomes 3 with a notice.
      const auto qv = q == in.end() ? std::optional<int64_t>(0) : whole(*q);
      if (qv && *qv == 0) {
        LOG_INFO("{}Radius server no priority configured for controller: {}, server: {}, using default: 3", prefix,
                 dev, n);
      } else if (!qv || *qv < 1 || *qv > 3) {
        LOG_NOTICE("{}Radius server invalid priority configured for controller: {},  server: {}, using default: 3",
                   prefix, dev, n);
      } else {
        priority = *qv;
      }
      const auto ns = in.find("Namespace");
      json out;
      // The canonical text, so that every later comparison of keys agrees.
      out["IP Address"] = text_of(*parsed);
      out["Port"] = port;
      out["Priority"] = priority;
      // A namespace that is missing or not a string is stored as empty text, so the key is present
      // in every validated entry.
      out["Namespace"] = ns != in.end() && ns->is_string() ? ns->get<std::string>() : std::string();
      out["Status"] = "UP";
      out["Last State Change"] = "";
      for (const char* k : kCounterKeys) out[k] = 0;
      out["Revive Num"] = 0;
      servers.push_back(std::move(out));
    }
  }
  // One unusable address discards the good entries as well, so a partly checked list is not kept.
  // The secret is checked after this point, and a problem there leaves the list filled, so callers
  // have to go by valid() and not by the size of the list.
  if (!ok) servers = json::array();

  const auto secret = section.find("Shared Secret");
  if (secret == section.end()) {
    LOG_WARN("No radius shared Secret entry for controller: {}, must be configured", dev);
    ok = false;
  } else if (!secret->is_string() || secret->get<std::string>().empty()) {
    // An empty secret keys every authenticator with nothing: anyone can forge them.
    LOG_ERROR("{}Radius \"Shared Secret\" is empty or not text for controller: {}, must be configured", prefix, dev);
    ok = false;
  } else {
    secret_ = SharedSecret(secret->get<std::string>());
  }

  RadiusValues v;
  const json none = json::object();
  const auto uam_it = section.find("User Access Monitoring");
  // When the subsection is missing or not an object, the empty object takes its place, and every
  // lookup below then follows the path for missing keys. uam and um_reader refer to it, so none
  // must stay in scope as long as they do.
  const json& uam = uam_it != section.end() && uam_it->is_object() ? *uam_it : none;
  if (const auto e = uam.find("Enable"); e != uam.end()) {
    v.monitoring_set = true;
    // A boolean is taken as it is, and null and the number 0 mean off. Any other value means on,
    // including 1 and a string of any content.
    v.monitoring = e->is_boolean() ? e->get<bool>() : !(e->is_null() || (e->is_number() && e->get<double>() == 0));
  }
  // Settings that matter just for monitoring are reported at Notice when it is on and at Debug
  // when it is off. "Enable" must therefore be read before the user name and the check interval.
  const Level um = v.monitoring ? Level::Notice : Level::Debug;
  if (const auto u = uam.find("Username"); u == uam.end()) {
    log_at(um, "{}No radius user access id entry for controller: {}, using default value: OrvikTestServer", prefix,
           dev);
  } else if (!u->is_string() || u->get<std::string>().empty()) {
    log_at(um, "{}Radius user access id is blank for controller: {}, using default value: OrvikTestServer", prefix,
           dev);
  } else {
    v.username = u->get<std::string>();
  }
  const ValueReader um_reader{uam, prefix, dev};
  const ValueReader reader{section, prefix, dev};
  v.check_interval = um_reader.read("Check Interval", 5, 65535, 60,
                                    "No radius check interval entry for controller: {}, using default value: 60",
                                    "Radius check interval is out of range for controller: {}, using default value: 60",
                                    um, um);
  v.recover_threshold = um_reader.read(
      "Recover Threshold", 2, 65535, 2, "No radius recover threshold entry for controller: {}, using default value: 2",
      "Radius recover threshold is out of range for controller: {}, using default value: 2", Level::Info, Level::Notice);
  // 0 is accepted although the range starts at 5: 0 passes without a message, 20 is kept, and 3 is
  // reported and becomes 0.
  v.revive_interval = reader.read(
      "Revive Interval", 5, 65535, 0, "No revive interval for controller: {}, using default value: 0",
      "Radius revive interval is out of range for controller: {}, using default value: 0", Level::Info, Level::Notice,
      true);
  v.max_retry = reader.read("Max Retry", 0, 65535, 0, "No max retry for controller: {}, using default value: 0",
                            "Radius max retry is out of range for controller: {}, using default value: 0", Level::Info,
                            Level::Notice);
  v.held_period = reader.read("Held Period", 0, 65535, 0, "No held period for controller: {}, using default value: 0",
                              "Radius held period is out of range for controller: {}, using default value: 0",
                              Level::Info, Level::Notice);
  v.quiet_period = reader.read("Quiet Period", 0, 65535, 0,
                               "No quiet period for controller: {}, using default value: 0",
                               "Radius quiet period is out of range for controller: {}, using default value: 0",
                               Level::Info, Level::Notice);
  v.failure_period = reader.read("Failure Period", 0, 65535, 0,
                                 "No failure period for controller: {}, using default value: 0",
                                 "Radius failure period is out of range for controller: {}, using default value: 0",
                                 Level::Info, Level::Notice);
  // The lower limit is 2, so 0 and 1 are both replaced by 4.
  v.failure_threshold = reader.read(
      "Failure Threshold", 2, 65535, 4, "No radius Failure Threshold entry for controller: {}, using default value: 4",
      "Radius Failure Threshold is 0 for controller: {}, using default value: 4", Level::Info, Level::Notice);
  v.retransmit_num = reader.read("Auth Retransmit Num", 0, 65535, 3,
                                 "No auth retransmit num for controller: {}, using default value: 3",
                                 "Auth retransmit num is out of range for controller: {}, using default value: 3",
                                 Level::Info, Level::Notice);
  v.retransmit_timeout = reader.read(
      "Auth Retransmit Timeout", 0, 65535, 5, "No auth retransmit timeout for controller: {}, using default value: 5",
      "Auth retransmit timeout is out of range for controller: {}, using default value: 5", Level::Info, Level::Notice);
  v.retransmit_backoff = reader.read(
      "Auth Retransmit Backoff Time", 0, 65535, 5,
      "No auth retransmit backoff time for controller: {}, using default value: 5",
      "Auth retransmit backoff time is out of range for controller: {}, using default value: 5", Level::Info,
      Level::Notice);

  // The list, the values and the verdict are published together under the lock, after all parsing
  // is done on locals.
  std::lock_guard lk(m_);
  servers_ = std::move(servers);
  values_ = v;
  valid_ = ok;
  if (valid_ && active_index_ && *active_index_ >= servers_.size()) active_index_.reset();
  if (valid_) {
    LOG_DEBUG("{}RADIUS Server configuration: valid", prefix);
  } else {
    LOG_INFO("{}RADIUS Server configuration: invalid", prefix);
  }
}

bool RadiusServerConfig::valid() const {
  std::lock_guard lk(m_);
  return valid_;
}

// Returns a copy that stays usable after the lock is released. Two accessor calls in a row can
// fall on either side of a merge; get_config_ts gives values and servers from one moment.
RadiusValues RadiusServerConfig::values() const {
  std::lock_guard lk(m_);
  return values_;
}

SharedSecret RadiusServerConfig::shared_secret() const {
  std::lock_guard lk(m_);
  return secret_;
}

std::optional<size_t> RadiusServerConfig::active_index() const {
  std::lock_guard lk(m_);
  return active_index_;
}

std::optional<ServerKey> RadiusServerConfig::active_server_address() const {
  std::lock_guard lk(m_);
  return active_;
}

void RadiusServerConfig::set_active_index(std::optional<size_t> index) {
  std::lock_guard lk(m_);
  // The comparison with the size keeps active_index_ inside the list at the time it is set. For an
  // empty list every index is outside, so both members are cleared.
  if (!index || *index >= servers_.size()) {
    active_index_.reset();
    active_.reset();
    return;
  }
  active_index_ = index;
  const json& e = servers_[*index];
  active_ = ServerKey{e.value("IP Address", std::string()), static_cast<uint16_t>(e.value("Port", 0))};
}

// Changes the address alone and leaves active_index_ as it was, so after this call the two need
// not name the same server.
void RadiusServerConfig::set_active_server_address(std::optional<ServerKey> key) {
  std::lock_guard lk(m_);
  active_ = std::move(key);
}

// The caller must hold m_. The mutex is not recursive, so nothing called from here may use an
// accessor that locks.
std::optional<size_t> RadiusServerConfig::position_locked(const ServerKey& key) const {
  // Both sides are brought to canonical form before comparing, since a list given to the
  // two-argument constructor is stored unchecked. Text that does not parse as an address is
  // compared as it stands.
  const std::string want = canonical_address(key.address).value_or(key.address);
  for (size_t i = 0; i < servers_.size(); ++i) {
    const json& e = servers_[i];
    const auto a = e.find("IP Address");
    const auto p = e.find("Port");
    if (a == e.end() || !a->is_string() || p == e.end() || !p->is_number_integer()) continue;
    // Address and port must both match, so fd00::a with 1812 and with 1813 are different servers.
    // The first match wins if an entry occurs twice.
    if (p->get<int64_t>() == key.port && canonical_address(a->get<std::string>()).value_or(a->get<std::string>()) == want) return i;
  }
  return std::nullopt;
}

// Everything is copied under one lock, so the values, the active entry and the requested server
// belong together. Changes to the returned document do not reach the configuration.
json RadiusServerConfig::get_config_ts(const std::optional<ServerKey>& key) const {
  std::lock_guard lk(m_);
  json out;
  // null tells the monitors that "Enable" was absent, which false would not show. The stored
  // document built by current_auth_state has a plain boolean there.
  out["Enable"] = values_.monitoring_set ? json(values_.monitoring) : json(nullptr);
  out["Check Interval"] = values_.check_interval;
  out["Revive Interval"] = values_.revive_interval;
  out["Max Retry"] = values_.max_retry;
  out["Held Period"] = values_.held_period;
  out["Quiet Period"] = values_.quiet_period;
  out["Failure Period"] = values_.failure_period;
  out["Recover Threshold"] = values_.recover_threshold;
  out["Auth Retransmit Num"] = values_.retransmit_num;
  out["Auth Retransmit Timeout"] = values_.retransmit_timeout;
  out["Auth Retransmit Backoff Time"] = values_.retransmit_backoff;
  const bool active_ok = active_index_ && *active_index_ < servers_.size();
  out["Active Server"] = active_ok ? json(*active_index_) : json(nullptr);
  out["Active Server Data"] = active_ok ? servers_[*active_index_] : json(nullptr);
  out["Failure Threshold"] = values_.failure_threshold;
  out["Username"] = values_.username;
  out["Server Number"] = nullptr;
  out["Server Data"] = json::object();
  if (key) {
    // An unknown server is not an error: the number stays null and the data an empty object, just
    // as without a key.
    if (const auto pos = position_locked(*key)) {
      out["Server Number"] = *pos;
      out["Server Data"] = servers_[*pos];
    }
  }
  return out;
}

// All counters of one call are written under a single lock, so a snapshot sees them either all old
// or all new. A server that has left the list in the meantime is ignored.
void RadiusServerConfig::modify_stats(const ServerKey& key, const json& counters) {
  std::lock_guard lk(m_);
  const auto pos = position_locked(key);
  if (!pos) return;
  json& e = servers_[*pos];
  for (const char* k : kCounterKeys) {
    const auto it = counters.find(k);
    // A counter that is missing or not an integer leaves the stored one as it was. Other keys of
    // the input, such as "Status", are not copied.
    if (it != counters.end() && it->is_number_integer()) e[k] = *it;
  }
}

// Built wholly under the lock from copies. The secret is deliberately absent from the fields
// listed here, and a new field must keep it so.
json RadiusServerConfig::current_auth_state(const std::string& now_text) const {
  std::lock_guard lk(m_);
  json doc;
  doc["CNTL"] = {{"Version", origin_.version},
                 {"Start Time", now_text},
                 {"CFG Read Failed", origin_.cfg_read_failed},
                 {"Interface", origin_.interface},
                 {"UMT Interface", origin_.eap_interface}};
  doc["Servers"] = servers_;
  doc["Active Server"] = active_index_ ? json(*active_index_) : json(nullptr);
  doc["RADIUS"] = {{"Failure Threshold", values_.failure_threshold},
                   {"Revive Interval", values_.revive_interval},
                   {"Max Retry", values_.max_retry},
                   {"Held Period", values_.held_period},
                   {"Quiet Period", values_.quiet_period},
                   {"Failure Period", values_.failure_period},
                   {"Auth Retransmit Num", values_.retransmit_num},
                   {"Auth Retransmit Timeout", values_.retransmit_timeout},
                   {"Auth Retransmit Backoff Time", values_.retransmit_backoff}};
  doc["User Access Monitoring"] = {{"Enable", values_.monitoring},
                                   {"Username", values_.username},
                                   {"Check Interval", values_.check_interval},
                                   {"Recover Threshold", values_.recover_threshold}};
  doc["Time"] = now_text;
  return doc;
}

namespace {

constexpr const char* kAuthState = "CNTL-AUTH-STATE";

using KeyPair = std::pair<std::string, uint16_t>;

// Identifies an entry for comparing the old and new lists. The text is used as stored, without
// another canonical pass, so it relies on validated entries being canonical already.
KeyPair key_pair(const json& e) {
  return {e.value("IP Address", std::string("0.0.0.0")), static_cast<uint16_t>(e.value("Port", 0))};
}

// Compares what requires a rewrite of the whole stored document. Counters and "Revive Num" are
// left out, so a difference in them alone does not count as a changed list. A missing key compares
// equal to null.
bool same_entry(const json& a, const json& b) {
  for (const char* k : {"Status", "Last State Change", "IP Address", "Port", "Priority", "Namespace"}) {
    if (a.value(k, json()) != b.value(k, json())) return false;
  }
  return true;
}

std::string keys_text(const std::vector<KeyPair>& keys) {
  std::string out = "[";
  for (const auto& [a, p] : keys) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("('{}', {})", a, p);
  }
  return out + "]";
}

// Runs f in the pool and blocks until it has finished, returning its result; an exception thrown
// by f comes out of get() in the calling thread. Do not call it from a thread of that same pool:
// if no other thread is free, the wait cannot end.
template <class F>
auto in_pool(asio::thread_pool& pool, F f) -> decltype(f()) {
  // A packaged_task can be moved but not copied. Holding it through a shared pointer gives post a
  // handler that can be copied.
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  asio::post(pool, [task] { (*task)(); });
  return result.get();
}

}  // namespace

// Works in two stages. The new state is taken over under both locks, with the old list kept aside;
// then, without a lock, sessions are dropped, created and informed from the two local lists. fresh
// keeps its contents, as its members are copied.
void RadiusServerConfig::merge_config(RadiusServerSessionManager* manager, RadiusServerConfig& fresh) {
  // With one object on both sides, the lock below would be asked for the same mutex twice.
  if (&fresh == this) throw std::logic_error("merge_config: a configuration merged into itself");
  // valid() takes the lock of fresh itself, so it has to be called before both mutexes are held.
  if (!fresh.valid()) throw std::logic_error("merge_config: invalid configuration");
  bool list_changed = false;
  bool monitoring_changed = false;
  json old_list;
  json new_list;
  RadiusValues v;
  {
    // scoped_lock acquires the two mutexes without risk of deadlock, in whatever order another
    // thread takes them.
    std::scoped_lock lk(m_, fresh.m_);
    // These are the three values that set_monitor_values receives below. They are compared before
    // values_ is overwritten, as afterwards the two sides would be equal.
    monitoring_changed = values_.monitoring != fresh.values_.monitoring ||
                         values_.check_interval != fresh.values_.check_interval ||
                         values_.revive_interval != fresh.values_.revive_interval;
    origin_ = fresh.origin_;
    values_ = fresh.values_;
    secret_ = fresh.secret_;
    active_index_ = fresh.active_index_;
    valid_ = true;
    list_changed = servers_.size() != fresh.servers_.size();
    for (size_t i = 0; !list_changed && i < servers_.size(); ++i) list_changed = !same_entry(servers_[i], fresh.servers_[i]);
    // The move empties servers_, so the comparison above has to come first. The old list is needed
    // below to find the sessions that have no server any more.
    old_list = std::move(servers_);
    servers_ = fresh.servers_;
    new_list = servers_;
    // The address is derived again from the new list, because the same index may now stand for
    // another server.
    if (active_index_ && *active_index_ < servers_.size()) {
      const auto [a, p] = key_pair(servers_[*active_index_]);
      active_ = ServerKey{a, p};
    } else {
      active_.reset();
    }
    v = values_;
  }
  // The new configuration is in force even when there is no open manager; just the sessions and
  // the database are left alone. The lock is released by now, which matters because
  // db_update_cntl_auth_state takes it again through current_auth_state.
  if (!manager || manager->closed()) return;

  const std::string prefix = fmt::format("Authenticator {}: RadiusConfigMonitor: ", origin_.device_id);
  std::set<KeyPair> old_keys;
  std::set<KeyPair> new_keys;
  for (const auto& e : old_list) old_keys.insert(key_pair(e));
  for (const auto& e : new_list) new_keys.insert(key_pair(e));
  std::vector<KeyPair> stale;
  std::vector<json> fresh_entries;
  for (const auto& e : old_list)
    if (!new_keys.count(key_pair(e))) stale.push_back(key_pair(e));
  for (const auto& e : new_list)
    if (!old_keys.count(key_pair(e))) fresh_entries.push_back(e);
  std::vector<KeyPair> fresh_keys;
  for (const auto& e : fresh_entries) fresh_keys.push_back(key_pair(e));
  LOG_INFO("{}Stale Servers: {}", prefix, keys_text(stale));
  LOG_INFO("{}New Servers: {}", prefix, keys_text(fresh_keys));
  for (const auto& e : new_list) {
    const auto [a, p] = key_pair(e);
    auto s = manager->get_session(ServerKey{a, p});
    if (!s || !s->tx_fifo_full()) continue;
    // A queue that never drains means a dead socket: a new session reconnects.
    LOG_NOTICE("{}{}: Server session Tx hung, bouncing session to force reconnection attempt", prefix,
               s->describe());
    // Being in both lists makes the server go through release and then creation below. Its old
    // session must be gone before the new one is made for the same key, so the two loops cannot
    // change places.
    stale.push_back({a, p});
    fresh_entries.push_back(e);
  }
  for (const auto& [a, p] : stale) {
    if (auto s = manager->release_session(ServerKey{a, p})) {
      s->close();
      LOG_NOTICE("{}Dropped stale server session {}", prefix, s->describe());
    }
  }
  for (const auto& e : fresh_entries) {
    const auto [a, p] = key_pair(e);
    LOG_NOTICE("{}Creating server session for ('{}', {})", prefix, a, p);
    manager->create_new_session(e);
  }
  // Sessions are looked up again after the creation, so this reaches both the kept and the new
  // ones.
  for (const auto& e : new_list) {
    const auto [a, p] = key_pair(e);
    auto s = manager->get_session(ServerKey{a, p});
    if (!s || s->closed()) continue;
    // The monitor is touched on its session's own loop. The values travel as a copy, so the
    // handler needs no lock on the configuration, and it checks closed() again because the session
    // may close before the handler runs.
    asio::post(s->event_loop(), [s, monitoring_changed, v] {
      RadiusSessionMonitor* m = s->session_monitor();
      if (!m || s->closed()) return;
      if (!m->running()) m->start();
      if (monitoring_changed) m->set_monitor_values(v.monitoring, v.revive_interval_time(), v.check_interval_time());
    });
  }
  db_update_cntl_auth_state(manager, list_changed);
}

// A true result for an existing document means that the write was carried out or tried; its
// failure is logged and not returned. For a missing document the result of the insert is returned.
bool RadiusServerConfig::db_update_cntl_auth_state(RadiusServerSessionManager* manager, bool save_all) {
  if (!manager || manager->closed()) return false;
  TMongoAuth* db = manager->database();
  asio::thread_pool* pool = manager->thread_pool();
  if (!db || !pool) return false;
  const std::string id = db->controller_id();
  const auto exists = in_pool(*pool, [db, id] { return db->exists(kAuthState, id); });
  // An empty result means that the existence check gave no answer, so nothing is written. It
  // differs from a contained false, which leads to the insert.
  if (!exists) return false;
  json doc = current_auth_state(common::utc_now_text(common::default_clock(), common::Fraction::IfNonZero));
  if (!*exists) {
    return in_pool(*pool, [db, id, doc = std::move(doc)] { return db->insert(kAuthState, id, doc); });
  }
  json update;
  if (!save_all) {
    json set = json::object();
    set["Active Server"] = doc["Active Server"];
    // Dotted names such as "RADIUS.Max Retry" make $set replace single fields. "Servers" and
    // "CNTL" are not in the update and stay as stored, so a change in the list needs save_all.
    for (const char* section : {"RADIUS", "User Access Monitoring"})
      for (const auto& [k, val] : doc[section].items()) set[std::string(section) + "." + k] = val;
    set["Time"] = doc["Time"];
    update = json{{"$set", std::move(set)}};
  }
  // The task holds the manager weakly and thus does not extend its life; the pointer is locked
  // again only for deciding whether to log.
  std::weak_ptr<RadiusServerSessionManager> weak = manager->weak_from_this();
  auto write = [db, id, save_all, doc = std::move(doc), update = std::move(update), weak] {
    std::string error;
    // Both ways to fail, a false result and an exception, end up in one text. Catching here keeps
    // the exception from coming out of in_pool in the caller.
    try {
      const bool ok = save_all ? db->replace(kAuthState, id, doc) : db->update(kAuthState, json{{"_id", id}}, update);
      if (!ok) error = "write refused";
    } catch (const std::exception& e) {
      error = e.what();
    }
    auto m = weak.lock();
    if (!error.empty() && m && !m->closed())
      LOG_WARN("db_update_cntl_auth_state: Update of CNTL-AUTH-STATE failed: {}", error);
  };
  // Awaited, as the existence check is: the sidecar's message after a
  // change of the active server reads this document next and must find
  // the change in it.
  in_pool(*pool, std::move(write));
  return true;
}

}  // namespace kesta
