#pragma once
// The relay's logging poll ("LogCfgPoll") and the log operation of the
// protocol relays, which filters by CPE and raises a relay's lines past the
// handler levels while an operator asks for it in CNTL-CFG.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/daemon_logging.h"
#include "common/logging.h"

namespace zendrik {

class UmtMongo;
class ZendrikLogging;

// CNTL-CFG "Logging"."Zendrik" as the relays read it. Immutable after
// construction.
struct RelayLogSection {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  std::set<std::string> cpes;  // lower case
  bool has_features = false;   // a non-empty "Features" list

  static RelayLogSection from_entry(const nlohmann::ordered_json& entry);
  // The per-record override: a CPE or feature selection is in force.
  bool override_levels() const { return !cpes.empty() || has_features; }
  // False when a CPE list is set and does not hold the MAC (any case).
  bool shows_cpe(std::string_view mac) const;
};

// Owner thread only for start/stop; relay_section() from any thread. The
// database and the logging outlive it.
class LogPollThread {
 public:
  static constexpr common::Clock::duration kLoopTime = std::chrono::seconds(10);

  LogPollThread(std::string controller_id, UmtMongo& db, ZendrikLogging& logging,
                common::Clock& clock = common::default_clock());
  ~LogPollThread();
  LogPollThread(const LogPollThread&) = delete;
  LogPollThread& operator=(const LogPollThread&) = delete;

  // First pass at once, then one each kLoopTime. stop() returns once the
  // thread has ended.
  void start();
  void stop();

  // The section of the last pass that found the document; empty at first.
  std::shared_ptr<const RelayLogSection> relay_section() const;
  // Passes done; wait_passes blocks (real time, bounded) for n of them.
  uint64_t passes() const;
  bool wait_passes(uint64_t n, std::chrono::milliseconds real_limit) const;

 private:
  class Source;

  const std::string controller_id_;
  UmtMongo& db_;
  ZendrikLogging& logging_;
  common::Clock& clock_;
  mutable std::mutex m_;
  std::shared_ptr<const RelayLogSection> section_;  // shared: relays hold it while they log
  std::unique_ptr<Source> source_;
  std::unique_ptr<common::LogLevelPoll> poll_;
};

// The log operation of one relay. Lines naming a CPE read
// "CPE: <mac> <text>". Immutable after construction: any thread.
class RelayLog {
 public:
  // The poll thread outlives the relay.
  RelayLog(const LogPollThread& poll, std::string_view feature);

  const std::string& feature() const { return feature_; }

  // A line about one CPE; dropped when the CPE list leaves it out.
  template <class... A>
  void cpe(common::logging::Level level, std::string_view mac, fmt::format_string<A...> f, A&&... a) const noexcept {
    auto s = poll_.relay_section();
    if (!s->shows_cpe(mac) || !enabled()) return;
    try {
      write(level, fmt::format("CPE: {} {}", mac, fmt::format(f, std::forward<A>(a)...)), s->override_levels());
    } catch (...) {
    }
  }
  // A line about no CPE in particular.
  template <class... A>
  void plain(common::logging::Level level, fmt::format_string<A...> f, A&&... a) const noexcept {
    auto s = poll_.relay_section();
    if (!enabled()) return;
    try {
      write(level, fmt::format(f, std::forward<A>(a)...), s->override_levels());
    } catch (...) {
    }
  }

 private:
  bool enabled() const;
  void write(common::logging::Level level, std::string_view message, bool override_levels) const noexcept;

  const LogPollThread& poll_;
  const std::string feature_;
  common::logging::Logger& logger_;
};

}  // namespace zendrik
