/*
 * Watches one RADIUS server session and decides when it goes up or down. A periodic task reads the
 * server's entry from the running configuration on each pass: with monitoring on it sends a test
 * access request, otherwise it revives a server marked DOWN once a revive interval is set. Answers
 * and time-outs, from heartbeats or real clients, meet in handle, which counts them, stores the
 * counts and calls up or down on the session at a threshold. pending_ holds the id of the
 * outstanding heartbeat, or -1. A closed context yields no configuration, which ends the work
 * early.
 */
#include "kesta/radius/radius_session_monitor.h"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/daemon_logging.h"
#include "common/net/mac_address.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;
using Duration = common::Clock::duration;

namespace {

// Falls back to def when the key is missing, null or not an integer, so a number stored as text
// such as "60" also gives the default.
int64_t ts_number(const json& j, const char* key, int64_t def) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}

std::string status_upper(std::string s) {
  // The unsigned char parameter matters: passing toupper a negative char is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// With monitoring off, a revive interval of zero means no reviving, yet the task still needs a
// period, so the default is used.
Duration monitoring_period(bool monitoring, Duration revive, Duration check) {
  if (monitoring) return check;
  return revive > Duration::zero() ? revive : kDefaultMonitorPeriod;
}

PeriodicSessionMonitor::PeriodicSessionMonitor(RadiusServerSession& session, RadiusSessionMonitorOptions opts)
    : session_(session),
      opts_(std::move(opts)),
      key_(session.key()),
      prefix_(session.log_prefix() + ": Monitor") {
  // Stands if the configuration can't be had at construction; later passes adjust the delay from
  // the server's entry.
  Duration period = kDefaultMonitorPeriod;
  if (auto cfg = config()) {
    const RadiusValues v = cfg->values();
    period = monitoring_period(v.monitoring, v.revive_interval_time(), v.check_interval_time());
  }
  // On the session's loop, like the periodic task, so the time-out handler and the passes run on
  // the same loop.
  heartbeat_timer_ = std::make_unique<Timer>(session.event_loop().get_executor());
  task_ = std::make_unique<PeriodicTask>([this]() { return periodic(); }, std::max(period, MIN_CHECK_INTERVAL),
                                         session.event_loop(), "RadiusSessionMonitor " + session.describe());
}

PeriodicSessionMonitor::~PeriodicSessionMonitor() {
  close();
  // The session may go on its own loop, the task's loop.
  PeriodicTask::retire(std::move(task_));
}

// Null tells callers to stop. The other methods use opts_.context only after a non-null result
// here, which also proves that the context is set.
std::shared_ptr<RadiusServerConfig> PeriodicSessionMonitor::config() const {
  if (!opts_.context || opts_.context->closed()) return nullptr;
  return opts_.context->current_config();
}

void PeriodicSessionMonitor::start() {
  // A closed monitor can't be started again, whereas a stopped one can.
  if (closed_.load() || task_->running()) return;
  LOG_INFO("{}: Starting", prefix_);
  task_->start();
}

void PeriodicSessionMonitor::stop() {
  task_->stop();
  // Without this, a heartbeat sent before the stop would still be counted as a time-out.
  heartbeat_timer_->cancel();
}

void PeriodicSessionMonitor::close() {
  // The exchange lets only the first call through. The flag is set before the timer is cancelled
  // because a handler that is already queued no longer sees the cancellation and has to find
  // closed_ set.
  if (closed_.exchange(true)) return;
  task_->close();
  heartbeat_timer_->cancel();
}

bool PeriodicSessionMonitor::running() const { return task_->running(); }

void PeriodicSessionMonitor::set_monitor_values(bool monitoring, Duration revive, Duration check) {
  task_->set_delay(monitoring_period(monitoring, revive, check));
}

std::optional<uint8_t> PeriodicSessionMonitor::last_heartbeat_id() const {
  const int id = pending_.load();
  // Kept as an int so that -1 can mean none, since every value from 0 to 255 is a possible id.
  if (id < 0) return std::nullopt;
  return static_cast<uint8_t>(id);
}

bool PeriodicSessionMonitor::is_active_server() const {
  auto cfg = config();
  if (!cfg) return false;
  const auto active = cfg->active_server_address();
  if (!active || active->port != key_.port) return false;
  // Compared in canonical form, so the spelling of an address doesn't decide. An address without a
  // canonical form never matches, not even itself.
  const auto a = canonical_address(active->address);
  const auto b = canonical_address(key_.address);
  return a && b && *a == *b;
}

asio::awaitable<void> PeriodicSessionMonitor::periodic() {
  LOG_DEBUG("{}: Running periodic task", prefix_);
  auto cfg = config();
  if (!task_->running() || !cfg) co_return;
  const json ts = cfg->get_config_ts(key_);
  // operator[] on a const json requires the key to exist, so get_config_ts has to deliver
  // unreadable values as null and not leave them out.
  if (ts["Enable"].is_null() || ts["Server Number"].is_null()) {
    LOG_DEBUG("{}: RADIUS enable on controller: {}, could not be read by RADIUS session monitor thread", prefix_,
              opts_.context->device_id());
    co_return;
  }
  const bool monitoring = ts["Enable"].get<bool>();
  const int64_t revive = ts_number(ts, "Revive Interval", 0);
  if (monitoring) {
    heartbeat(ts);
  } else if (status_upper(ts["Server Data"].value("Status", std::string())) == "DOWN" && revive != 0) {
    LOG_INFO("{}: Performing revive processing", prefix_);
    if (!session_.closed() && !opts_.context->closed()) {
      // The configured status led here, but the session may already have left DOWN; the reason is
      // given only if it is still down.
      const bool down = session_.state() == ServerState::DOWN;
      try {
        session_.up({false, true, down ? "Revive interval triggered" : ""});
      } catch (const std::exception& e) {
        LOG_DEBUG("{}: {}", prefix_, e.what());
      }
    }
  }
  // Follows changes in the configuration: monitoring with no "Check Interval" gives 60 seconds, a
  // revive interval of 120 without monitoring gives 120, and with neither the delay stays as it
  // is.
  Duration next = task_->delay();
  if (monitoring) {
    next = std::chrono::seconds(ts_number(ts, "Check Interval", 60));
  } else if (revive != 0) {
    next = std::chrono::seconds(revive);
  }
  if (next != task_->delay()) task_->set_delay(next);
}

void PeriodicSessionMonitor::heartbeat(const json& ts) {
  LOG_INFO("{}: Performing User Access request", prefix_);
  // Cleared before the early returns, so a pass that sends nothing doesn't leave an older id
  // looking outstanding.
  pending_ = -1;
  if (ts["Server Number"].is_null()) return;
  if (key_.address.empty() || key_.port == 0) {
    LOG_DEBUG("{}: No Servers configured or Invalid IP/Port specified: {}:{} could not send radius message", prefix_,
              key_.address, key_.port);
    return;
  }
  const std::string user = ts.value("Username", std::string(DEFAULT_TEST_USERNAME));
  const std::string& dev = opts_.context->device_id();
  // The device id serves as the test subscriber's address only if it reads as a MAC address.
  const std::string mac = common::net::valid_mac_text(dev) ? dev : DEFAULT_TEST_MACADDR;
  std::optional<uint8_t> sent;
  if (session_.closed() || !session_.radius_lifecycle()) {
    LOG_DEBUG("{}: Failed to send RADIUS message", prefix_);
    return;
  }
  const std::optional<std::string> port = opts_.port_id ? opts_.port_id() : std::nullopt;
  if (!port) {
    LOG_INFO("{}: PORT ID not available for user access test message", prefix_);
    return;
  }
  auto out = session_.radius_lifecycle()->process_auth_user_testmessage_outbound(user, mac, port);
  if (out && session_.send(std::move(out->second))) {
    LOG_DEBUG("{}: Sent RADIUS message", prefix_);
    sent = out->first;
  } else {
    LOG_DEBUG("{}: Failed to send RADIUS message", prefix_);
    // The outbound call had already assigned an id, which is given back because no answer can come
    // for it.
    if (out && session_.radius_lifecycle()) session_.radius_lifecycle()->release_heartbeat(out->first);
    return;
  }
  pending_ = *sent;
  // Only the newest heartbeat may time out. The wait has a floor of kMinHeartbeatWait.
  heartbeat_timer_->cancel();
  heartbeat_timer_->expires_after(std::max(USER_ACCESS_WAIT_TIME, kMinHeartbeatWait));
  // The id is captured by value because pending_ may have changed by the time the timer fires.
  heartbeat_timer_->async_wait([this, id = *sent](const std::error_code& ec) {
    if (ec || closed_.load()) return;
    LOG_INFO("{}: Heartbeat timeout", prefix_);
    if (auto* l = session_.radius_lifecycle()) l->release_heartbeat(id);
    process_radius_access_timeout(key_, true);
  });
}

void PeriodicSessionMonitor::process_radius_access_success(const ServerKey& key, bool heartbeat) {
  handle(key, heartbeat, true);
}

void PeriodicSessionMonitor::process_radius_access_timeout(const ServerKey& key, bool heartbeat) {
  handle(key, heartbeat, false);
}

void PeriodicSessionMonitor::handle(const ServerKey& key, bool heartbeat, bool success) {
  if (!(key == key_)) {
    LOG_INFO("{}: Received {} for a stale server session: {}", prefix_, success ? "success" : "timeout", key.text());
    return;
  }
  auto cfg = config();
  if (closed_.load() || !cfg) return;
  const json ts = cfg->get_config_ts(key_);
  const int64_t limit = success ? ts_number(ts, "Recover Threshold", 2) : ts_number(ts, "Failure Threshold", 4);
  // Done before the check for a server number, so the heartbeat is settled even if the server has
  // left the configuration. Cancelling the timer keeps an answered heartbeat from counting as a
  // time-out too.
  if (heartbeat) {
    if (success) {
      LOG_INFO("{}: Rx heartbeat from server", prefix_);
      heartbeat_timer_->cancel();
    }
    pending_ = -1;
  }
  if (ts["Server Number"].is_null()) return;
  // A copy: the changes below take effect only when modify_stats stores them.
  json counters = ts["Server Data"];
  const bool up = counters.value("Status", std::string()) == "UP";
  if (!success) {
    LOG_INFO("{}: {} timeout from server: {}:{}, Controller: {}", prefix_, heartbeat ? "Heartbeat" : "Response",
             key_.address, key_.port, opts_.context->device_id());
  }
  // Heartbeats and client traffic have separate counters, and each is compared with the threshold
  // alone: with a limit of 4, three heartbeat time-outs and one client time-out don't take the
  // server down.
  const char* own = success ? (heartbeat ? "Monitoring Auth Complete" : "Current Auth Complete")
                            : (heartbeat ? "Monitoring Auth Timeout" : "Current Auth Timeout");
  const int64_t c = ts_number(counters, own, 0) + 1;
  counters[own] = c;
  std::string reason;
  // A server crosses towards the other state only: up counts time-outs, down counts answers.
  if (success != up && c >= limit) {
    if (success) {
      reason = fmt::format("{} recover threshold ({}) reached", heartbeat ? "User Access Monitoring" : "Client Rx",
                           limit);
      // Heartbeat time-outs count from zero again after a recovery; the other branch does the same
      // for heartbeat answers.
      counters["Monitoring Auth Timeout"] = 0;
    } else {
      reason = fmt::format("{} timeout threshold ({}) reached", heartbeat ? "User Access Monitoring" : "Client Rx",
                           limit);
      counters["Monitoring Auth Complete"] = 0;
    }
  }
  const char* total = success ? "Total Auth Complete" : "Total Auth Timeout";
  counters[total] = ts_number(counters, total, 0) + 1;
  cfg->modify_stats(key_, counters);
  if (opts_.counts) {
    const int position = ts["Server Number"].get<int>();
    asio::io_context& loop = opts_.counts_loop ? *opts_.counts_loop : session_.event_loop();
    // Captures copies and not this, so the update can run after the monitor is gone. An exception
    // is caught here because it would otherwise escape from the loop's run().
    asio::post(loop, [sink = opts_.counts, position, counters, success] {
      try {
        sink->db_update_cntl_auth_state_counts(position, counters);
      } catch (const std::exception& e) {
        LOG_WARN("{}: Exception during state count update: {}",
                 success ? "process_radius_access_success" : "process_radius_access_timeout", e.what());
      }
    });
  }
  if (!reason.empty()) {
    // The first flag marks the exact crossing: with a limit of 4 it is true at a count of 4 and
    // false at 5, if the server still hasn't changed state. The counts were stored above, before
    // the session changes.
    ServerEvent e{c == limit, false, reason};
    try {
      if (success) {
        session_.up(std::move(e));
      } else {
        session_.down(std::move(e));
      }
    } catch (const std::exception& ex) {
      LOG_DEBUG("{}: {}", prefix_, ex.what());
    }
  } else if (success && !up) {
    // Reached only below the limit, since reaching it would have filled reason.
    LOG_DEBUG("{}: Current Auth Complete {} < threshold of {}", prefix_, c, limit);
  } else if (!success && up) {
    LOG_DEBUG("{}: Current Auth Timeout {} < threshold of {}", prefix_, c, limit);
  }
}

}  // namespace kesta
