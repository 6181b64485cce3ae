/*
 * Collects packet counters per controller, OLT, ONU and CPE, writes them to the database
 * periodically and answers requests for them. The increment calls only append events to a queue;
 * the worker started by start() takes the whole queue on each pass, applies it to the maps, and
 * writes the maps when the sample period is over. queue_m_ guards the queue and maps_m_ the maps,
 * and the two are not held together, so packet paths do not wait for a database write. A request
 * reads the maps directly and therefore does not see events still queued.
 */
#include "zendrik/stats/stats_thread.h"

#include <fmt/format.h>

#include "common/daemon_logging.h"
#include "common/logging.h"
#include "common/time_text.h"

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using common::Clock;

namespace {

// Swallows exceptions because it is noexcept: a failure to format or log would otherwise end the
// process. The level is checked first, so disabled messages cost no formatting.
template <class... A>
void stats_log(lg::Level level, fmt::format_string<A...> f, A&&... a) noexcept {
  static lg::Logger& l = lg::get_logger("Zendrik");
  if (!l.is_enabled_for(lg::to_int(level))) return;
  try {
    l.log(level, "Stats: " + fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}

// Counter positions in PacketStatsEntry, by protocol: received, sent, PON drop, NNI drop.
struct Slots {
  size_t rx, tx, pon, nni;
};
Slots slots_of(Protocol p) {
  switch (p) {
    case Protocol::DHCP: return {0, 1, 8, 12};
    case Protocol::DHCPV6: return {2, 3, 9, 13};
    case Protocol::EAPOL: return {4, 5, 10, 14};
    case Protocol::PPPoE: return {6, 7, 11, 15};
  }
  // Reached for a value the switch does not list, which then counts as DHCP.
  return {0, 1, 8, 12};
}

// Direction and drop are independent, and none matches no branch. A PPPoE packet with direction
// none and drop pon raises only counter 11, shown as rxpppoepondrops.
void count(PacketStatsEntry& e, Protocol p, StatsDirection d, StatsDrop drop) {
  const Slots s = slots_of(p);
  if (d == StatsDirection::received) ++e.counters[s.rx];
  if (d == StatsDirection::sent) ++e.counters[s.tx];
  if (drop == StatsDrop::pon) ++e.counters[s.pon];
  if (drop == StatsDrop::nni) ++e.counters[s.nni];
}

// The request's output keys and the counter each one shows.
struct OutputKey {
  const char* key;
  size_t slot;
};
// The slot numbers must agree with slots_of(): EAPOL's NNI drop is 14 there and rxeapolnnidrops
// reads 14 here. A change in one table needs the same change in the other.
constexpr OutputKey kOutputKeys[] = {
    {"dhcprxpkts", 0},        {"dhcptxpkts", 1},        {"dhcpv6rxpkts", 2},      {"dhcpv6txpkts", 3},
    {"eapolrxpkts", 4},       {"eapoltxpkts", 5},       {"pppoerxpkts", 6},       {"pppoetxpkts", 7},
    {"rxdhcpnnidrops", 12},   {"rxdhcppondrops", 8},    {"rxdhcpv6nnidrops", 13}, {"rxdhcpv6pondrops", 9},
    {"rxeapolnnidrops", 14},  {"rxeapolpondrops", 10},  {"rxpppoennidrops", 15},  {"rxpppoepondrops", 11},
};

// The JSON type is ordered, so the keys come out in table order.
json output_of(const PacketStatsEntry& e) {
  json o = json::object();
  for (const auto& k : kOutputKeys) o[k.key] = e.counters[k.slot];
  return o;
}

// A string is taken without the quotes dump() would add; the number 7 becomes "7". This lets a
// request name its key in either form.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

StatsThread::StatsThread(UmtMongo& db, MongoChangeListener& listener, std::string controller_id, Clock& clock)
    : db_(db), controller_id_(std::move(controller_id)), clock_(clock) {
  // The callback keeps a bare this, so the listener must not run it after this object is gone.
  listener.add_callback(MongoChangeListener::CallbackNames::STATS,
                        [this](const std::string&, const json& doc) { callback_stats(doc); });
}

StatsThread::~StatsThread() { stop(); }

void StatsThread::start() {
  // A second start while running must not touch period_ or last_rate_check_, which the worker uses
  // without a lock.
  if (thread_.running()) return;
  // The first write comes one sample period after the start.
  period_.reset();
  // With no last check, the first pass reads the sample rate at once.
  last_rate_check_.reset();
  thread_ = common::OwnedThread("Stats", common::with_exception_hook([this](std::stop_token st) { run(st); }));
}

void StatsThread::stop() {
  thread_.request_stop();
  {
    // Notifying under the queue lock closes the gap between the worker's stop check and its sleep;
    // without it the wake-up could be lost and the join would last until the wait times out.
    std::lock_guard g(queue_m_);
    queue_cv_.notify_all();
  }
  thread_.join();
}

// Does not wake the worker: the event is applied on its next pass.
void StatsThread::post(Event e) {
  std::lock_guard g(queue_m_);
  queue_.push_back(std::move(e));
}

void StatsThread::increment_cntl_stats(Protocol p, StatsDirection d, StatsDrop drop) {
  post({Level::cntl, p, d, drop, {}, {}, {}, {}});
}

void StatsThread::increment_olt_stats(const std::string& olt_mac, Protocol p, StatsDirection d, StatsDrop drop) {
  post({Level::olt, p, d, drop, olt_mac, {}, {}, {}});
}

void StatsThread::increment_onu_stats(const std::string& onu_id, const std::string& olt_mac, Protocol p,
                                      StatsDirection d, StatsDrop drop) {
  post({Level::onu, p, d, drop, olt_mac, onu_id, {}, {}});
}

// The arguments run from CPE up to OLT, but Event stores the OLT MAC first. They are all strings,
// so the compiler would not notice a swap.
void StatsThread::increment_cpe_stats(const std::string& cpe_mac, const std::string& onu_id,
                                      const std::string& olt_mac, const std::string& service_name, Protocol p,
                                      StatsDirection d, StatsDrop drop) {
  post({Level::cpe, p, d, drop, olt_mac, onu_id, cpe_mac, service_name});
}

// Pushes directly instead of calling post(), which would take and release the lock for each event.
void StatsThread::post_all(Protocol p, StatsDirection d, StatsDrop drop, const std::string& olt_mac,
                           const std::string& onu_id, const std::string& cpe_mac, const std::string& service_name) {
  // One lock for the four: another thread's events never fall between them.
  std::lock_guard g(queue_m_);
  queue_.push_back({Level::cntl, p, d, drop, {}, {}, {}, {}});
  queue_.push_back({Level::olt, p, d, drop, olt_mac, {}, {}, {}});
  queue_.push_back({Level::onu, p, d, drop, olt_mac, onu_id, {}, {}});
  queue_.push_back({Level::cpe, p, d, drop, olt_mac, onu_id, cpe_mac, service_name});
}

void StatsThread::increment_all_rx_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                                         const std::string& cpe_mac, const std::string& service_name) {
  post_all(p, StatsDirection::received, StatsDrop::none, olt_mac, onu_id, cpe_mac, service_name);
}

void StatsThread::increment_all_tx_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                                         const std::string& cpe_mac, const std::string& service_name) {
  post_all(p, StatsDirection::sent, StatsDrop::none, olt_mac, onu_id, cpe_mac, service_name);
}

void StatsThread::increment_all_rx_pon_drop_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                                                  const std::string& cpe_mac, const std::string& service_name) {
  post_all(p, StatsDirection::none, StatsDrop::pon, olt_mac, onu_id, cpe_mac, service_name);
}

void StatsThread::increment_all_rx_nni_drop_stats(Protocol p, const std::string& olt_mac, const std::string& onu_id,
                                                  const std::string& cpe_mac, const std::string& service_name) {
  post_all(p, StatsDirection::none, StatsDrop::nni, olt_mac, onu_id, cpe_mac, service_name);
}

// Goes through the queue so that it is applied after the counts already posted for this CPE. The
// protocol is only a filler; the retire case does not read it.
void StatsThread::remove_cpe_stats(const std::string& cpe_mac) {
  post({Level::retire, Protocol::DHCP, StatsDirection::none, StatsDrop::none, {}, {}, cpe_mac, {}});
}

// The caller holds maps_m_. Counter entries are created by the first event that names them.
void StatsThread::apply_locked(const Event& e) {
  switch (e.level) {
    case Level::cntl: {
      count(maps_.cntl[controller_id_], e.protocol, e.direction, e.drop);
      break;
    }
    case Level::olt: {
      if (e.olt_mac.empty()) stats_log(lg::Level::Debug, "Cannot increment olt stats, invalid OLT MAC: {}", e.olt_mac);
      auto [it, created] = maps_.olt.try_emplace(e.olt_mac);
      if (created) it->second.olt_mac = e.olt_mac;
      count(it->second, e.protocol, e.direction, e.drop);
      break;
    }
    case Level::onu: {
      if (e.olt_mac.empty() || e.onu_id.empty())
        stats_log(lg::Level::Debug, "Cannot increment onu stats, invalid args: OLT MAC: {}, ONU ID: {}", e.olt_mac,
                  e.onu_id);
      auto [it, created] = maps_.onu.try_emplace(e.onu_id);
      // Set only on creation: later events for this ONU add counts but leave the stored OLT MAC as
      // it is.
      if (created) it->second.olt_mac = e.olt_mac;
      count(it->second, e.protocol, e.direction, e.drop);
      break;
    }
    case Level::cpe: {
      if (e.cpe_mac.empty() || e.onu_id.empty() || e.olt_mac.empty() || e.service_name.empty())
        stats_log(lg::Level::Debug,
                  "Cannot increment cpe stats, invalid args: CPE MAC: {}, ONU ID: {}, OLT MAC: {}, Service Name: {}",
                  e.cpe_mac, e.onu_id, e.olt_mac, e.service_name);
      auto [it, created] = maps_.cpe.try_emplace(e.cpe_mac);
      // The ONU ID and service name likewise come from the event that created the entry.
      if (created) {
        it->second.onu_id = e.onu_id;
        it->second.service_name = e.service_name;
      }
      count(it->second, e.protocol, e.direction, e.drop);
      break;
    }
    case Level::retire: {
      // Only marks the CPE. Erasing it here would lose counts gathered since the last write, so
      // pass() removes it later.
      if (maps_.cpe.count(e.cpe_mac)) retired_cpes_.insert(e.cpe_mac);
      break;
    }
  }
}

void StatsThread::run(std::stop_token st) {
  // The sample period is read at the first pass; the first write follows one period later.
  while (!st.stop_requested()) {
    try {
      pass();
    } catch (const std::exception& e) {
      // A failed pass must not end the thread. If the insert throws, next_write_ has not moved, so
      // the next pass tries the write again.
      stats_log(lg::Level::Error, "statistics pass failed: {}", e.what());
    }
    passes_.fetch_add(1);
    std::unique_lock lk(queue_m_);
    // Only a stop request ends the wait early; new events do not.
    clock_.wait_for(queue_cv_, lk, kLoopTime, [&] { return st.stop_requested(); });
  }
}

// One round of the worker: apply the queued events, refresh the sample period if due, write if
// due. Applying comes first so that a write includes everything queued before the pass.
void StatsThread::pass() {
  std::vector<Event> events;
  {
    std::lock_guard g(queue_m_);
    // The swap keeps the queue lock short; the events are applied after it is released.
    events.swap(queue_);
  }
  if (!events.empty()) {
    std::lock_guard g(maps_m_);
    for (const Event& e : events) apply_locked(e);
  }

  const Clock::time_point now = clock_.now();
  if (!last_rate_check_ || now - *last_rate_check_ >= kRateCheckTime) {
    // Set before the read, so a read that throws is not repeated until kRateCheckTime has passed.
    last_rate_check_ = now;
    auto read = db_.get_cntl_stats_sample_rate(controller_id_);
    // A missing, zero or negative rate falls back to the default; a zero period would make every
    // pass write.
    Clock::duration period = (read && *read > Clock::duration::zero()) ? *read : kDefaultSamplePeriod;
    // An unchanged period leaves next_write_ alone; resetting it at each check could keep pushing
    // the write back. After start() period_ is empty, so the first check always sets the deadline.
    if (!period_ || *period_ != period) {
      period_ = period;
      next_write_ = now + period;
    }
  }

  if (period_ && now >= next_write_) {
    {
      std::lock_guard g(maps_m_);
      db_.insert_zendrik_stats(maps_);
      // A CPE that left the table goes once its last counts are written.
      for (auto it = retired_cpes_.begin(); it != retired_cpes_.end();) {
        auto e = maps_.cpe.find(*it);
        if (e == maps_.cpe.end()) {
          it = retired_cpes_.erase(it);
          continue;
        }
        // Any counter still nonzero after the insert is treated as not yet written. The CPE then
        // stays in both containers and is looked at again after the next write.
        bool written = true;
        for (uint64_t c : e->second.counters) written = written && c == 0;
        if (written) {
          maps_.cpe.erase(e);
          it = retired_cpes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    writes_.fetch_add(1);
    // Counted from now, not from the old deadline: with a period of 60 s, a write due at 60 s but
    // done at 61 s is followed by one at 121 s. A long delay thus causes no burst of catch-up
    // writes.
    next_write_ = now + *period_;
  }
}

// The first key found decides, in the order cpe, service, onu, olt, so input with both onu and olt
// gets the ONU's counters. Input that is not an object, or has none of these keys, gives an empty
// object.
json StatsThread::output_for(const json& input) const {
  if (!input.is_object()) return json::object();
  std::lock_guard g(maps_m_);
  if (auto it = input.find("cpe"); it != input.end()) {
    auto e = maps_.cpe.find(text_of(*it));
    return e == maps_.cpe.end() ? json{{"result", "CPE not found"}} : output_of(e->second);
  }
  if (input.contains("service")) return json{{"result", "Not Supported"}};
  if (auto it = input.find("onu"); it != input.end()) {
    auto e = maps_.onu.find(text_of(*it));
    return e == maps_.onu.end() ? json{{"result", "ONU not found"}} : output_of(e->second);
  }
  if (auto it = input.find("olt"); it != input.end()) {
    auto e = maps_.olt.find(text_of(*it));
    return e == maps_.olt.end() ? json{{"result", "OLT not found"}} : output_of(e->second);
  }
  return json::object();
}

void StatsThread::callback_stats(const json& request) {
  if (!request.is_object()) return;
  auto type = request.find("type");
  // Comparing as JSON means a type that is not a string is simply unequal and does not throw.
  if (type == request.end() || *type != json("VeltrinResidentialStatisticsGet")) return;
  auto id = request.find("_id");
  if (id == request.end()) return;
  // Starts from a copy, so the response keeps the request's own fields beside the time and output.
  json response = request;
  response["time"] = common::utc_now_text(clock_);
  // Indexing a const JSON object requires the key to exist, hence the contains() check; absent
  // input becomes null and yields an empty output. The maps lock is released again before the
  // response is written.
  response["output"] = output_for(request.contains("input") ? request["input"] : json());
  db_.write_umt_stats_response(text_of(*id), response);
}

}  // namespace zendrik
