/*
 * Counts authentication packets in four maps on one event loop and moves the counts out to the
 * database or the sidecar. Packets fill the maps; the periodic task copies each map, hands the
 * copy to a blocking call on the pool and, back on the loop, applies the outcome to the live map.
 * Server counts take another path: a queue drained by one coroutine at a time. Requests are
 * answered from the live maps. Closing sets a flag that these paths check before they begin and,
 * for the longer ones, between writes.
 */
#include "kesta/stats/statistics_monitor.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/dispatch.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "kesta/db/tmongo_auth.h"
#include "kesta/runtime/event_loop.h"
#include "kesta/runtime/exception_text.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

// Only `a` is lowered, so `b` has to be given in lower case. "Tx" matches "tx", but a capital in
// `b` would never match. The length check comes first and keeps std::equal within both texts.
bool same_text(const std::string& a, const char* b) {
  const std::string_view v(b);
  return a.size() == v.size() &&
         std::equal(a.begin(), a.end(), v.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// An unknown protocol or direction changes nothing here, yet the caller has already made the entry
// passed in. "EAPoL" with "RX" adds 1 to eapol_rx.
void count_packet(AuthPacketStatsEntry& e, const std::string& protocol, const std::string& direction) {
  const bool rx = same_text(direction, "rx"), tx = same_text(direction, "tx");
  if (same_text(protocol, "radius")) {
    if (rx) ++e.radius_rx;
    if (tx) ++e.radius_tx;
  } else if (same_text(protocol, "eapol")) {
    if (rx) ++e.eapol_rx;
    if (tx) ++e.eapol_tx;
  }
}

// A string comes back without its JSON quotes; other values come back as JSON text, so a missing
// member reads as "null".
std::string id_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Returns a reference into `doc`, or to a shared null when the key is absent or `doc` is no
// object. Lookups can therefore be chained: without "Protobuf", the search for "enable" in the
// null result gives null again. The result must not outlive `doc`.
const json& member(const json& doc, const char* key) {
  static const json none;
  if (!doc.is_object()) return none;
  auto it = doc.find(key);
  return it == doc.end() ? none : *it;
}

json counters_output(const AuthPacketStatsEntry& e) {
  return json{{"radiusrxpkts", e.radius_rx},
              {"radiustxpkts", e.radius_tx},
              {"eapolrxpkts", e.eapol_rx},
              {"eapoltxpkts", e.eapol_tx}};
}

// A key that is not a string is treated like an unknown one. The pointer goes into the map, so use
// it before the entry can be erased.
template <class Entry>
const Entry* find_entry(const std::map<std::string, Entry>& m, const json& key) {
  if (!key.is_string()) return nullptr;
  auto it = m.find(key.get<std::string>());
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Works in two steps, because the periodic callback needs a weak pointer to a monitor that a
// shared pointer already owns. The constructor has checked the loop by the time the task is made
// from it.
std::shared_ptr<StatisticsMonitor> StatisticsMonitor::create(StatisticsMonitorOptions opts) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<StatisticsMonitor> m(new StatisticsMonitor(std::move(opts)));
  // The task holds the monitor only while a run is under way, so the last
  // owner's release still frees it.
  auto run = [weak = std::weak_ptr<StatisticsMonitor>(m)]() -> asio::awaitable<void> {
    // This strong reference lives in the coroutine across the await below and keeps the monitor
    // alive until the run ends.
    auto self = weak.lock();
    if (!self) co_return;
    // Out of reach of the task's cancellation on close: it would be passed on
    // to the pool call under way, whose thread reads it unguarded. The run
    // looks at closed() between its writes instead.
    co_await asio::co_spawn(self->event_loop(), self->update_database_stats(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  };
  m->task_ = std::make_unique<PeriodicTask>(run, DEFAULT_STATS_MONITOR_LOOP_DELAY, *m->opts_.loop, "StatisticsMonitor",
                                            DEFAULT_STATS_MONITOR_SKEW, false);
  return m;
}

StatisticsMonitor::StatisticsMonitor(StatisticsMonitorOptions opts)
    : opts_(std::move(opts)), prefix_(fmt::format("Authenticator {}: Statistics", opts_.device_id)) {
  // prefix_ is built from opts_ and not from the parameter, which has been moved from. This
  // depends on opts_ being declared before prefix_.
  if (!opts_.loop) throw std::invalid_argument("StatisticsMonitor needs a loop");
  const json& pb = member(opts_.app_config, "Protobuf");
  const json& enable = member(pb, "enable");
  // Only a JSON true switches the sender on; the text "true" or the number 1 leaves it off.
  if (enable.is_boolean() && enable.get<bool>()) {
    if (member(pb, "server_address").is_null() || member(pb, "server_port").is_null())
      throw std::runtime_error("Protobuf is enabled without \"server_address\" and \"server_port\"");
    set_protobuf_enabled(true);
  }
}

StatisticsMonitor::~StatisticsMonitor() {
  close();
  // The last owner may be a run of the task, on the task's own loop.
  PeriodicTask::retire(std::move(task_));
}

void StatisticsMonitor::start() {
  if (closed() || !task_) return;
  task_->start();
}

void StatisticsMonitor::close() {
  // The exchange lets one caller through. The flag is set before the lock is taken:
  // set_protobuf_enabled tests it under the same lock, so a sender is either made earlier and
  // dropped here, or not made at all.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(sidecar_m_);
    sidecar_.reset();
  }
  if (task_) task_->close();
}

bool StatisticsMonitor::protobuf_enabled() const { return sidecar() != nullptr; }

// The factory runs with sidecar_m_ held, so two callers cannot both make a sender. For the same
// reason the factory must not call back into protobuf_enabled or this method, as the mutex is not
// recursive. A factory that returns null leaves the sender off.
void StatisticsMonitor::set_protobuf_enabled(bool on) {
  std::lock_guard lk(sidecar_m_);
  if (!on) {
    sidecar_.reset();
    return;
  }
  if (sidecar_ || closed() || !opts_.sidecar_factory) return;
  sidecar_ = opts_.sidecar_factory(opts_.device_id, opts_.app_config);
}

// Hands out a shared copy, so the lock is held for the copy alone and not while a message is sent.
std::shared_ptr<StatsSidecar> StatisticsMonitor::sidecar() const {
  std::lock_guard lk(sidecar_m_);
  return sidecar_;
}

void StatisticsMonitor::set_stats_sample_rate(const json& seconds) {
  if (!seconds.is_number()) return;
  const double s = seconds.get<double>();
  // Written as a negation so that NaN is refused along with 0 and negative numbers.
  if (!(s > 0)) return;
  const auto period = std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(s));
  // A positive value smaller than one clock tick is cut to zero by the cast and must not become
  // the period.
  if (period <= common::Clock::duration::zero()) return;
  asio::dispatch(*opts_.loop, [self = shared_from_this(), period] {
    // The same period again leaves the current wait alone; restarting it on each repeated setting
    // would keep pushing the next write back.
    if (self->closed() || period == self->task_->delay()) return;
    self->task_->set_delay(period, false, true);
  });
}

common::Clock::duration StatisticsMonitor::sample_period() const { return task_->delay(); }

// One packet can count in four places. With a session and complete relay fields, a "radius" "rx"
// packet adds 1 to radius_rx of the controller, the subscriber, the ONU and the OLT.
void StatisticsMonitor::increment_packets_counter_stats(const std::string& key, const std::string& protocol,
                                                        const std::string& direction,
                                                        const RelayDataFields& settings) {
  if (closed() || !opts_.client_session_exists) return;
  const std::optional<bool> session = opts_.client_session_exists(key);
  // No value stops all counting, while false still lets the controller's count through below.
  if (!session) return;
  count_packet(cntl_[opts_.device_id], protocol, direction);
  if (!*session || settings.olt_mac.empty() || settings.onu_id.empty() || settings.service_name.empty()) return;
  // The ONU and OLT are stored when the entry is made; the service name is replaced on each later
  // count.
  auto [cpe, new_cpe] = cpe_.try_emplace(key);
  if (new_cpe) {
    cpe->second.onu_id = settings.onu_id;
    cpe->second.olt_mac = settings.olt_mac;
  }
  cpe->second.service_name = settings.service_name;
  count_packet(cpe->second, protocol, direction);
  auto [onu, new_onu] = onu_.try_emplace(settings.onu_id);
  if (new_onu) onu->second.olt_mac = settings.olt_mac;
  count_packet(onu->second, protocol, direction);
  count_packet(olt_[settings.olt_mac], protocol, direction);
}

// Runs the writes one after another: controller, servers, OLTs, ONUs, subscribers. The loop goes
// on counting during each await, so each map is copied just before its own write and may hold
// later packets than the one before.
asio::awaitable<void> StatisticsMonitor::update_database_stats() {
  TMongoAuth* db = opts_.database;
  if (closed() || !db || !opts_.pool) co_return;
  asio::thread_pool& pool = *opts_.pool;
  // Taken once, so one run uses the same sender throughout even if it is switched off meanwhile.
  std::shared_ptr<StatsSidecar> side = sidecar();

  if (auto it = cntl_.find(opts_.device_id); it != cntl_.end()) {
    // Taken out: the controller's counts start again from 0 whatever the write does.
    const AuthPacketStatsEntry entry = it->second;
    // The entry was copied first because erasing it ends the life of what `it` refers to.
    cntl_.erase(it);
    auto write = [db, side, entry] { return db_write_auth_packet_count_cntl_stats(*db, side.get(), entry); };
    const bool ok = co_await run_blocking(pool, std::move(write));
    // The servers' totals go out only after the controller's counts were written.
    if (ok) {
      auto servers = [db, side] { return db->db_cntl_auth_state_write_stats(side.get()); };
      co_await run_blocking(pool, std::move(servers));
    }
  }
  if (closed()) co_return;

  {
    // The pool thread must not read olt_ while the loop changes it, so the call captures its own
    // copy. This one stays here to be compared with the live map: 4 packets written and 3 more
    // counted meanwhile leave 3.
    auto snapshot = olt_;
    auto write = [db, side, snapshot] { return db_write_auth_packet_count_olt_stats(*db, side.get(), snapshot); };
    const StatsWriteOutcome out = co_await run_blocking(pool, std::move(write));
    apply_stats_write(out, snapshot, olt_);
  }
  if (closed()) co_return;
  {
    auto snapshot = onu_;
    auto write = [db, side, snapshot] { return db_write_auth_packet_count_onu_stats(*db, side.get(), snapshot); };
    const StatsWriteOutcome out = co_await run_blocking(pool, std::move(write));
    apply_stats_write(out, snapshot, onu_);
  }
  if (closed()) co_return;
  {
    auto snapshot = cpe_;
    auto write = [db, side, snapshot] { return db_write_auth_packet_count_cpe_stats(*db, side.get(), snapshot); };
    const StatsWriteOutcome out = co_await run_blocking(pool, std::move(write));
    apply_stats_write(out, snapshot, cpe_);
    // Has to follow apply_stats_write, since it looks for counters that are back at 0.
    drop_departed_cpes(out);
  }
}

void StatisticsMonitor::drop_departed_cpes(const StatsWriteOutcome& outcome) {
  // Without this every subscriber ever seen would stay, and be written, for good.
  for (const auto& k : outcome.written) {
    auto it = cpe_.find(k);
    // The cast compares the counters alone, leaving out the ids and service name a subscriber's
    // entry carries. Packets counted during the write make them nonzero and keep the entry for the
    // next period.
    if (it == cpe_.end() || !(static_cast<const AuthPacketStatsEntry&>(it->second) == AuthPacketStatsEntry{})) continue;
    // No session manager counts as no session.
    const std::optional<bool> session = opts_.client_session_exists ? opts_.client_session_exists(k) : std::nullopt;
    if (!session.value_or(false)) cpe_.erase(it);
  }
}

void StatisticsMonitor::db_update_cntl_auth_state_counts(int position, const json& entry) {
  if (closed() || !opts_.database || !opts_.pool) return;
  // The entry is copied, as the caller's reference may be gone when the loop gets to it.
  asio::dispatch(*opts_.loop, [self = shared_from_this(), position, entry] {
    self->pending_counts_.emplace_back(position, entry);
    if (self->counts_writing_) return;
    // Set before the coroutine is spawned, so the next call only queues its count and no second
    // writer starts.
    self->counts_writing_ = true;
    asio::co_spawn(*self->opts_.loop, self->write_pending_counts(), [self](std::exception_ptr e) {
      if (e) {
        // An exception that leaves the writer skips its own reset of the flag; without this no
        // later count would be written.
        self->counts_writing_ = false;
        LOG_WARN("{}: Exception during state count update: {}", self->prefix_, exception_text(e));
      }
    });
  });
}

asio::awaitable<void> StatisticsMonitor::write_pending_counts() {
  auto self = shared_from_this();
  while (!pending_counts_.empty() && !closed()) {
    auto [position, entry] = std::move(pending_counts_.front());
    pending_counts_.pop_front();
    // Caught for each count, so one failed write does not hold up those queued behind it.
    try {
      co_await update_cntl_auth_state_counts(position, std::move(entry));
    } catch (const std::exception& e) {
      LOG_WARN("{}: Exception during state count update: {}", prefix_, e.what());
    }
  }
  // No suspension between the last look at the queue and this: a count
  // queued from now on starts the next writer.
  pending_counts_.clear();
  counts_writing_ = false;
}

asio::awaitable<void> StatisticsMonitor::update_cntl_auth_state_counts(int position, json entry) {
  auto self = shared_from_this();
  TMongoAuth* db = opts_.database;
  if (closed() || !db) co_return;
  const std::string id = opts_.device_id;
  // A dotted path reaches into the array: position 1 gives "Servers.1.Total Auth Complete". With
  // "$set" the server's other members stay as they are.
  const std::string p = fmt::format("Servers.{}.", position);
  json set = json::object();
  for (const char* k : {"Total Auth Timeout", "Monitoring Auth Timeout", "Current Auth Timeout", "Total Auth Complete",
                        "Monitoring Auth Complete", "Current Auth Complete"}) {
    const json& v = member(entry, k);
    // A counter missing from the entry is written as 0, and keys outside the list are ignored.
    set[p + k] = v.is_null() ? json(0) : v;
  }
  enum class Result { missing, failed, updated };
  auto write = [db, id, set]() mutable {
    // A lookup that yields no value is reported as missing too, and no update is tried.
    if (!db->exists("CNTL-AUTH-STATE", id).value_or(false)) return Result::missing;
    set["Time"] = common::utc_now_text(common::default_clock());
    return db->update("CNTL-AUTH-STATE", json{{"_id", id}}, json{{"$set", set}}) ? Result::updated : Result::failed;
  };
  const Result r = co_await run_blocking(*opts_.pool, std::move(write));
  if (r == Result::missing)
    LOG_DEBUG("{}: db_update_cntl_auth_state_counts - Collection CNTL-AUTH-STATE, not found for controller: {}", prefix_,
              id);
  else if (r == Result::failed)
    LOG_DEBUG("{}: db_update_cntl_auth_state_counts - MongoDB failure updating CNTL-AUTH-STATE counts", prefix_);
  else
    LOG_DEBUG("{}: CNTL-AUTH-STATE counts updated", prefix_);
}

// The first non-null member decides, in the order cpe, service, onu, olt; the rest are ignored. An
// input with both "onu" and "cpe" gets the subscriber's counters. The numbers are the live ones,
// so they start again after a successful periodic write.
json StatisticsMonitor::stats_output(const json& input) const {
  auto not_found = [this](const char* reason) {
    LOG_DEBUG("{}: {}: {}", prefix_, kStatsRequestType, reason);
    return json{{"result", reason}};
  };
  if (const json& cpe = member(input, "cpe"); !cpe.is_null()) {
    const auto* e = find_entry(cpe_, cpe);
    return e ? counters_output(*e) : not_found("CPE not found");
  }
  if (!member(input, "service").is_null()) {
    LOG_DEBUG("{}: {} not supported for datalink", prefix_, kStatsRequestType);
    return json::object();
  }
  if (const json& onu = member(input, "onu"); !onu.is_null()) {
    const auto* e = find_entry(onu_, onu);
    return e ? counters_output(*e) : not_found("ONU not found");
  }
  if (const json& olt = member(input, "olt"); !olt.is_null()) {
    const auto* e = find_entry(olt_, olt);
    return e ? counters_output(*e) : not_found("OLT not found");
  }
  return json::object();
}

asio::awaitable<void> StatisticsMonitor::write_current_stats(json request) {
  auto self = shared_from_this();
  TMongoAuth* db = opts_.database;
  if (closed() || !db || !opts_.pool || !request.is_object() || request.empty()) co_return;
  const json& type = member(request, "type");
  if (!(type.is_string() && type.get<std::string>() == kStatsRequestType)) {
    LOG_DEBUG("{}: {} invalid action type: {}", prefix_, kStatsRequestType, id_text(type));
    co_return;
  }
  // Starts from the whole request, so its "_id" and any extra members come back in the answer.
  json response = request;
  response["time"] = common::utc_now_text(common::default_clock());
  // Read on the loop before the await, so the answer shows the counts as the request found them.
  response["output"] = stats_output(member(request, "input"));
  const std::string id = id_text(member(request, "_id"));
  // No overwrite: a later change event of the same request leaves the first answer.
  auto insert = [db, response] { return db->insert(kStatsResponseCollection, std::nullopt, response, false); };
  const bool ok = co_await run_blocking(*opts_.pool, std::move(insert));
  if (!ok) LOG_DEBUG("{}: {} Failed to create AUTH-STATS-RSP Document: {}", prefix_, kStatsRequestType, id);
}

}  // namespace kesta
