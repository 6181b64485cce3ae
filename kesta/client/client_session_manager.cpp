/*
 * Keeps the live sessions in a map keyed by lower-cased MAC text and moves work between the
 * threads that touch them. A frame enters through deliver_to_client, which finds or makes the
 * session and posts the frame to that session's loop. The map is used only under lock_; the report
 * timer and its generation belong to the manager's loop, so other threads post there. A release
 * takes the entry out of the map first, then hands back the proxy and closes the session.
 */
#include "kesta/client/client_session_manager.h"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "common/daemon_logging.h"
#include "common/net/mac_address.h"
#include "kesta/runtime/exit_flag.h"

namespace kesta {

using namespace common::daemon_log;

namespace {
std::string manager_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The constructor is private, so make_shared cannot reach it. The manager must be owned by a
// shared_ptr, since get_client and the timer code call weak_from_this and shared_from_this.
std::shared_ptr<ClientSessionManager> ClientSessionManager::create(ClientManagerOptions opts) {
  return std::shared_ptr<ClientSessionManager>(new ClientSessionManager(std::move(opts)));
}

ClientSessionManager::ClientSessionManager(ClientManagerOptions opts)
    : opts_(std::move(opts)), report_timer_(std::make_unique<Timer>(opts_.manager_loop->get_executor())) {}

ClientSessionManager::~ClientSessionManager() = default;

bool ClientSessionManager::startup(std::unique_ptr<EapolTransmitter> iface) {
  if (!iface) {
    EapolInterfaceOptions io = opts_.interface_options;
    if (io.log_prefix.empty()) io.log_prefix = opts_.log_prefix;
    iface = std::make_unique<EapolInterface>(*this, *opts_.manager_loop, opts_.interface, opts_.controller_id,
                                             opts_.on_interface_down, std::move(io));
  }
  interface_ = std::move(iface);
  interface_->run();
  return true;
}

void ClientSessionManager::shutdown() {
  LOG_INFO("{}: Shutting down client interface", opts_.log_prefix);
  if (interface_) interface_->close();
  // The keys are copied because release_client takes lock_ itself and erases from the map; calling
  // it from a loop over sessions_ would deadlock and invalidate the iterator.
  std::vector<std::string> keys;
  {
    std::lock_guard lk(lock_);
    for (const auto& [k, e] : sessions_) keys.push_back(k);
  }
  for (const auto& k : keys) {
    LOG_INFO("{}: Shutting down client session: {}", opts_.log_prefix, k);
    release_client(k);
  }
}

EapolTransmitter* ClientSessionManager::client_interface() const { return interface_.get(); }

std::shared_ptr<ClientSession> ClientSessionManager::get_client(const std::string& key_in, bool create) {
  const std::string key = manager_lower(key_in);
  // Declared outside the locked block so that a session that got no proxy is closed after lock_ is
  // free.
  std::shared_ptr<ClientSession> without_proxy;
  {
    std::lock_guard lk(lock_);
    // A known session is returned even while exiting; the exit check below stops only new ones.
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second.session;
    const bool exiting = opts_.exiting ? opts_.exiting() : !is_running();
    if (!create || exiting) return nullptr;
    asio::io_context* loop = opts_.client_loop ? opts_.client_loop() : nullptr;
    if (!loop) loop = opts_.manager_loop;
    ClientSessionOptions so;
    so.manager_prefix = opts_.log_prefix;
    if (auto mac = common::net::interface_mac(opts_.interface)) so.port_id = mac->text();
    so.debug = opts_.debug;
    so.timed = opts_.timed;
    so.statistics_monitor = opts_.statistics_monitor;
    so.machine.retransmit = opts_.retransmit_settings ? opts_.retransmit_settings() : RetransmitSettings{};
    so.machine.uniform = opts_.uniform;
    auto session = std::make_shared<ClientSession>(weak_from_this(), key, *loop, std::move(so));
    LOG_INFO("{}: Session: {}: Created", opts_.log_prefix, key);
    std::shared_ptr<RadiusProxy> proxy = opts_.radius ? opts_.radius->get_new_session(session) : nullptr;
    if (proxy) {
      session->set_radius_interface(proxy);
      sessions_[key] = Entry{session, proxy};
      // Posted with lock_ still held, so run is queued before any frame that deliver_to_client
      // posts for this session.
      asio::post(*loop, [session] { session->run(); });
      if (opts_.timed) asio::post(*opts_.manager_loop, [self = shared_from_this()] { self->restart_report_timer(); });
      return session;
    }
    without_proxy = std::move(session);
  }
  // The RADIUS side is closed.
  without_proxy->close();
  return nullptr;
}

std::shared_ptr<ClientSession> ClientSessionManager::release_client(const std::string& key_in) {
  const std::string key = manager_lower(key_in);
  Entry e;
  {
    std::lock_guard lk(lock_);
    LOG_INFO("{}: Session: {}: Released", opts_.log_prefix, key);
    auto it = sessions_.find(key);
    // A second release of the same key ends here, so each entry's proxy is handed back and its
    // session closed once.
    if (it == sessions_.end()) return nullptr;
    e = std::move(it->second);
    sessions_.erase(it);
    // Posted under lock_, like the restart in get_client, so the manager's loop gets both in the
    // order of the map changes and a late cancel cannot stop a newer session's timer.
    if (opts_.timed && sessions_.empty())
      asio::post(*opts_.manager_loop, [self = shared_from_this()] { self->cancel_report_timer(); });
  }
  if (opts_.radius && e.proxy) opts_.radius->release_client_proxy(*e.proxy);
  e.session->close();
  return e.session;
}

bool ClientSessionManager::deliver_to_client(const std::string& key, bool create, std::vector<uint8_t> frame,
                                             int64_t rx_time_ns) {
  std::shared_ptr<ClientSession> s = get_client(key, create);
  if (!s) return false;
  // The handler holds the session by shared_ptr, so it stays valid even if it is released before
  // the frame's turn comes.
  asio::post(s->event_loop(), [s, frame = std::move(frame), rx_time_ns]() mutable {
    s->rx_packet(SessionItem{std::move(frame), rx_time_ns});
  });
  return true;
}

void ClientSessionManager::restart_report_timer() {
  // Resetting the timer cannot recall a handler already queued with success. Such a handler
  // carries the old generation, say 1 when report_gen_ is now 2, and returns without reporting.
  const uint64_t gen = ++report_gen_;
  report_timer_->expires_after(std::chrono::seconds(30));
  report_timer_->async_wait([self = shared_from_this(), gen](std::error_code ec) {
    if (ec || gen != self->report_gen_) return;
    self->report_statistics();
  });
}

void ClientSessionManager::cancel_report_timer() {
  ++report_gen_;
  report_timer_->cancel();
}

namespace {
// The reports of the sessions, gathered on the manager's loop.
struct ManagerReport {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  size_t left = 0;
};
}  // namespace

// Goes out to each session's loop and back. With three sessions left starts at 3, and the answer
// that brings it to 0 writes the single log line. Only the manager's loop changes the report once
// the posts are out, so it needs no lock.
void ClientSessionManager::report_statistics() {
  std::vector<std::shared_ptr<ClientSession>> list;
  {
    std::lock_guard lk(lock_);
    for (const auto& [k, e] : sessions_) list.push_back(e.session);
  }
  if (list.empty()) return;
  auto report = std::make_shared<ManagerReport>();
  report->left = list.size();
  auto self = shared_from_this();
  // Each session reads its own statistics on its loop.
  for (auto& s : list)
    asio::post(s->event_loop(), [s, report, self] {
      auto stats = s->get_statistics(true, true);
      asio::post(self->event_loop(), [s, report, self, stats = std::move(stats)]() mutable {
        if (!stats.empty()) report->sessions[s->key()] = std::move(stats);
        // The decrement stands first so that a session with nothing to report still counts as
        // answered.
        if (--report->left == 0 && !report->sessions.empty())
          LOG_NOTICE("{}: Periodic Client Statistics: {} sessions: {}", self->opts_.log_prefix, report->sessions.size(),
                     report->sessions.dump());
      });
    });
}

size_t ClientSessionManager::session_count() const {
  std::lock_guard lk(lock_);
  return sessions_.size();
}

std::string ClientSessionManager::describe() const { return fmt::format("ClientSessionManager: {} Clients", session_count()); }

std::vector<std::string> ClientSessionManager::core_dump() const {
  std::vector<std::string> out = {std::string(31, '-'),
                                  "ClientSessionManager: Worker Thread: Main", "  Event Loop: main event loop"};
  // Held for the whole dump, so the count printed first agrees with the sessions listed after it.
  std::lock_guard lk(lock_);
  out.push_back(fmt::format("  # Client Sessions: {}", sessions_.size()));
  for (const auto& [k, e] : sessions_)
    for (auto& l : e.session->core_dump(1)) out.push_back(std::move(l));
  return out;
}

}  // namespace kesta
