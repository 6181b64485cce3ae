#pragma once
// The relay's frame counters: the relays queue increments from any thread;
// the "Stats" thread applies them, writes the STATS- records once per sample
// period and answers the statistics requests of UMT-STATS-REQ.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "zendrik/db/umt_mongo.h"

namespace zendrik {

enum class Protocol { DHCP = 1, DHCPV6 = 2, EAPOL = 3, PPPoE = 4 };
// Which of the received and sent counters an event adds to, if either.
enum class StatsDirection { none, received, sent };
// Which drop counter an event adds to, if either.
enum class StatsDrop { none, pon, nni };

// Queueing operations and callback_stats: any thread. start/stop: owner
// thread only. The database and the listener outlive it; the listener is
// stopped before it goes (its STATS callback calls in here).
class StatsThread {
 public:
  static constexpr common::Clock::duration kLoopTime = std::chrono::seconds(1);
  static constexpr common::Clock::duration kDefaultSamplePeriod = std::chrono::seconds(300);
  static constexpr common::Clock::duration kRateCheckTime = std::chrono::seconds(30);

  // Registers the STATS callback with the listener.
  StatsThread(UmtMongo& db, MongoChangeListener& listener, std::string controller_id,
              common::Clock& clock = common::default_clock());
  ~StatsThread();
  StatsThread(const StatsThread&) = delete;
  StatsThread& operator=(const StatsThread&) = delete;

  // Thread "Stats"; stop() returns once it has ended.
  void start();
  void stop();

  void increment_cntl_stats(Protocol p, StatsDirection d, StatsDrop drop = StatsDrop::none);
  void increment_olt_stats(const std::string& olt_mac, Protocol p, StatsDirection d, StatsDrop drop = StatsDrop::none);
  void increment_onu_stats(const std::string& onu_id, const std::string& olt_mac, Protocol p, StatsDirection d,
                           StatsDrop drop = StatsDrop::none);
  void increment_cpe_stats(const std::string& cpe_mac, const std::string& onu_id, const std::string& olt_mac,
                           const std::string& service_name, Protocol p, StatsDirection d,
                           StatsDrop drop = StatsDrop::none);
  // One event per level, in the order controller, OLT, ONU, CPE.
  void increment_all_rx_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                              const std::string& cpe_mac, const std::string& service_name);
  void increment_all_tx_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                              const std::string& cpe_mac, const std::string& service_name);
  void increment_all_rx_pon_drop_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                                       const std::string& cpe_mac, const std::string& service_name);
  void increment_all_rx_nni_drop_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                                       const std::string& cpe_mac, const std::string& service_name);

  // The CPE left the forwarding table: its entry goes once its last record
  // has been written (queued like the increments, so earlier counts of it
  // are still reported).
  void remove_cpe_stats(const std::string& cpe_mac);

  // Answers one UMT-STATS-REQ document (the listener's STATS callback).
  void callback_stats(const nlohmann::ordered_json& request);

  // Loop passes and successful period writes so far: lets tests on the
  // test clock wait for them.
  uint64_t passes() const { return passes_.load(); }
  uint64_t writes() const { return writes_.load(); }

 private:
  enum class Level { cntl, olt, onu, cpe, retire };
  struct Event {
    Level level = Level::cntl;
    Protocol protocol = Protocol::DHCP;
    StatsDirection direction = StatsDirection::none;
    StatsDrop drop = StatsDrop::none;
    std::string olt_mac, onu_id, cpe_mac, service_name;
  };

  void post(Event e);
  void post_all(Protocol p, StatsDirection d, StatsDrop drop, const std::string& olt_mac, const std::string& onu_id,
                const std::string& cpe_mac, const std::string& service_name);
  void run(std::stop_token st);
  void pass();
  void apply_locked(const Event& e);
  nlohmann::ordered_json output_for(const nlohmann::ordered_json& input) const;

  UmtMongo& db_;
  const std::string controller_id_;
  common::Clock& clock_;

  std::mutex queue_m_;
  std::condition_variable queue_cv_;  // wakes the thread to stop
  std::vector<Event> queue_;

  mutable std::mutex maps_m_;  // the four maps and the retired CPEs
  StatsMaps maps_;
  std::set<std::string> retired_cpes_;

  // The thread's own.
  std::optional<common::Clock::duration> period_;
  std::optional<common::Clock::time_point> last_rate_check_;
  common::Clock::time_point next_write_{};

  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> writes_{0};
  common::OwnedThread thread_;
};

}  // namespace zendrik
