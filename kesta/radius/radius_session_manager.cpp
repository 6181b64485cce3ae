/*
 * Keeps one session per RADIUS server and one proxy per pair of server and client, and moves the
 * proxies when the active server changes. create_new_session fills the session map,
 * update_radius_client_proxies picks the active session or falls back to a default one, and
 * get_new_session binds new proxies to it. The maps, the active session, the sidecar sender and
 * the database pointer are guarded by m_; sessions are run and closed only after it is released.
 * Database writes go to the pool, while configuration passes are posted to the manager's loop.
 * Closing is final.
 */
#include "kesta/radius/radius_session_manager.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/daemon_logging.h"
#include "kesta/client/client_session.h"
#include "kesta/db/tmongo_auth.h"
#include "kesta/proto/unsolicited.h"
#include "kesta/proto/zovero_proto_buf.h"

namespace kesta {

using namespace common::daemon_log;
using json = nlohmann::ordered_json;

namespace {

ServerKey key_of(const json& entry) {
  ServerKey k{"0.0.0.0", 0};
  if (!entry.is_object()) return k;
  if (auto a = entry.find("IP Address"); a != entry.end() && a->is_string()) k.address = a->get<std::string>();
  if (auto p = entry.find("Port"); p != entry.end() && p->is_number_integer())
    k.port = static_cast<uint16_t>(p->get<int64_t>());
  return k;
}

std::string pair_text(const ServerKey& server, const std::string& client) {
  return fmt::format("({}, {})", server.text(), client);
}

// Builds on the pool, then sends from a task of its own on the loop.
asio::awaitable<void> build_and_send_auth_state(SidecarSource source, std::string device_id,
                                                std::shared_ptr<ZoveroProtoBuf> sender,
                                                std::weak_ptr<RadiusServerSessionManager> manager) {
  // The coroutine's parameters are taken by value because its frame outlives the call that spawned
  // it.
  auto build = build_unsolicited(std::move(source), device_id);
  std::shared_ptr<SideCarMessage> message = co_await std::move(build);
  // A null message means there is nothing to send, which is not treated as an error.
  if (!message) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [message, device_id, sender, manager] {
    // Close runs on this loop too: a closed manager sends nothing more.
    if (auto m = manager.lock(); !m || m->closed()) return;
    sender->send_unsolicited(device_id, *message);
  });
}

}  // namespace

// The manager must be owned by a shared_ptr from the start, since its methods hand out
// shared_from_this() and weak_from_this().
std::shared_ptr<RadiusServerSessionManager> RadiusServerSessionManager::create(RadiusSessionManagerOptions opts) {
  return std::shared_ptr<RadiusServerSessionManager>(new RadiusServerSessionManager(std::move(opts)));
}

// The initialisers read from opts_, because the parameter has already been moved from. `loop` must
// not be null, as it is dereferenced here. active_ starts as the default session and is never null
// afterwards, so its users need no check.
RadiusServerSessionManager::RadiusServerSessionManager(RadiusSessionManagerOptions opts)
    : opts_(std::move(opts)),
      bound_("RadiusSessionManager", *opts_.loop, opts_.debug),
      prefix_(fmt::format("Authenticator {}: Server Manager", opts_.device_id)),
      default_(std::make_shared<DefaultRadiusServerSession>(*opts_.loop, opts_.device_id)),
      active_(default_),
      config_(opts_.config),
      database_(opts_.database) {}

RadiusServerSessionManager::~RadiusServerSessionManager() = default;

std::shared_ptr<RadiusServerConfig> RadiusServerSessionManager::current_config() const {
  if (closed()) return nullptr;
  std::lock_guard lk(m_);
  return config_;
}

std::shared_ptr<RadiusServerLink> RadiusServerSessionManager::active_session() const {
  std::lock_guard lk(m_);
  return active_;
}

size_t RadiusServerSessionManager::session_count() const {
  std::lock_guard lk(m_);
  return sessions_.size();
}

std::vector<std::pair<ServerKey, std::string>> RadiusServerSessionManager::proxy_keys() const {
  std::lock_guard lk(m_);
  std::vector<std::pair<ServerKey, std::string>> out;
  for (const auto& [k, p] : proxies_) out.emplace_back(ServerKey{k.first.first, k.first.second}, k.second);
  return out;
}

// Binds the client to whichever session is active now, possibly the default one. A second proxy
// for the same server and client throws; a closed manager or null client gives null.
std::shared_ptr<RadiusProxy> RadiusServerSessionManager::get_new_session(const std::shared_ptr<ClientSession>& session) {
  if (closed() || !session) return nullptr;
  std::lock_guard lk(m_);
  // Checked again under the mutex. close() sets the flag before it takes m_ to empty the maps, so
  // a proxy added while the flag is still clear is certain to be found and closed there.
  if (closed()) return nullptr;
  const ServerKey server = active_->server_key();
  const ProxyKey key{raw(server), session->key()};
  if (proxies_.count(key))
    throw std::runtime_error(fmt::format("Client proxy {} already exists in proxy map", pair_text(server, session->key())));
  auto proxy = std::make_shared<RadiusClientSession>(weak_from_this(), active_, session, session->event_loop(), opts_.debug);
  proxies_[key] = proxy;
  return proxy;
}

void RadiusServerSessionManager::release_client_proxy(RadiusProxy& p) {
  // Proxies of another type were not registered here and are ignored.
  auto* proxy = dynamic_cast<RadiusClientSession*>(&p);
  if (!proxy) return;
  // The proxy keeps its server reference: its close hands its identifier
  // back to that server and then drops it on its own loop.
  // Under the mutex: a move between reading the server and erasing would
  // leave the proxy registered under its new server.
  std::lock_guard lk(m_);
  const auto server = proxy->server_session();
  if (!server) return;
  const ProxyKey key{raw(server->server_key()), proxy->client_key()};
  // Comparing the pointer as well as the key protects a newer proxy registered for the same
  // client: a late release of the old one then removes nothing.
  if (auto it = proxies_.find(key); it != proxies_.end() && it->second.get() == proxy) proxies_.erase(it);
}

std::shared_ptr<RadiusServerSession> RadiusServerSessionManager::get_session(const ServerKey& key) const {
  if (closed()) return nullptr;
  std::lock_guard lk(m_);
  const auto it = sessions_.find(raw(key));
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<RadiusServerSession> RadiusServerSessionManager::get_session(const std::string& address,
                                                                             uint16_t port) const {
  std::string a = address;
  // Works on a copy, so a lookup for 2001:DB8::1 searches for 2001:db8::1.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return get_session(ServerKey{a, port});
}

// Only takes the session out of the map and hands it to the caller, without closing it. Proxies
// and the active session are left as they are; an unknown key gives null.
std::shared_ptr<RadiusServerSession> RadiusServerSessionManager::release_session(const ServerKey& key) {
  LOG_INFO("{}: Release {} requested", prefix_, key.text());
  std::lock_guard lk(m_);
  const auto it = sessions_.find(raw(key));
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

// Must run on the manager's loop. A server that already has a session is skipped, so repeated
// calls with the same entry are harmless.
void RadiusServerSessionManager::create_new_session(json server) {
  bound_.check_loop();
  if (closed()) return;
  std::shared_ptr<RadiusServerSession> session;
  {
    std::lock_guard lk(m_);
    // Computed before the entry is moved into the options, where it could no longer be read.
    const ServerKey key = key_of(server);
    if (sessions_.count(raw(key))) return;
    if (opts_.interface_namespace && server.is_object()) server["Namespace"] = *opts_.interface_namespace;
    RadiusServerSessionOptions so;
    so.server = std::move(server);
    so.loop = opts_.server_loop ? opts_.server_loop() : opts_.loop;
    if (!so.loop) so.loop = opts_.loop;
    so.debug = opts_.debug;
    so.connector = opts_.connector;
    session = std::make_shared<RadiusServerSession>(shared_from_this(), std::move(so));
    // A session inserted after close() has emptied the map would never be closed, so the flag is
    // checked once more before the insert.
    if (closed()) return;
    sessions_[raw(key)] = session;
  }
  // Run after the mutex is released, so a call back into the manager from the new session does not
  // find it held.
  session->run();
  LOG_NOTICE("{}: Created RADIUS Server Session: {}", prefix_, session->describe());
}

// Makes the session for `key` active and re-registers the proxies of other servers under it. With
// proxies (A, c1) and (B, c2), a change to B turns the first into (B, c1) and leaves the second
// alone. An unknown key moves them to the default session.
void RadiusServerSessionManager::update_radius_client_proxies(const ServerKey& key) {
  if (closed()) return;
  // get_session() takes m_ itself, so the lookup comes before the lock below.
  std::shared_ptr<RadiusServerLink> target = get_session(key);
  std::string text;
  if (!target) {
    LOG_NOTICE("{}: session was not found for: {}", prefix_, key.text());
    target = default_;
    text = default_->describe();
  } else {
    text = std::static_pointer_cast<RadiusServerSession>(target)->describe();
  }
  std::unique_lock lk(m_);
  LOG_NOTICE("{}: Updating RADIUS Client proxies to new server: {}", prefix_, text);
  active_ = target;
  const auto to = raw(target->server_key());
  // Collected first and inserted afterwards, so the loop never meets entries it has just added to
  // the map it walks.
  std::vector<std::pair<ProxyKey, std::shared_ptr<RadiusClientSession>>> moving;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    if (it->first.first != to) {
      moving.emplace_back(it->first, std::move(it->second));
      it = proxies_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, proxy] : moving) {
    // The proxy's server and its map key change under the same lock; release_client_proxy relies
    // on the two agreeing.
    proxy->set_server_session(target);
    proxies_[ProxyKey{to, k.second}] = std::move(proxy);
  }
  if (!moving.empty()) LOG_DEBUG("{}: Client proxy same address, just new active server number", prefix_);
  // Unlocked by hand because build_and_send_protobuf() takes the mutex again.
  lk.unlock();
  build_and_send_protobuf();
}

void RadiusServerSessionManager::close() {
  bound_.check_loop();
  // The exchange lets exactly one call do the work; later calls return at once.
  if (closed_.exchange(true)) return;
  LOG_NOTICE("{}: Closing RADIUS session manager", prefix_);
  decltype(sessions_) sessions;
  decltype(proxies_) proxies;
  std::function<void()> close_monitor;
  std::shared_ptr<ZoveroProtoBuf> sidecar;
  {
    std::lock_guard lk(m_);
    // The maps are emptied under the mutex but closed after it, so a release_client_proxy call
    // during the closing can take m_ and simply finds no entry.
    sessions.swap(sessions_);
    proxies.swap(proxies_);
    close_monitor = std::move(opts_.close_config_monitor);
    sidecar = std::move(sidecar_);
    database_ = nullptr;
    active_ = default_;
  }
  if (close_monitor) close_monitor();
  if (sidecar) sidecar->close();
  // Proxies go before sessions, because a closing proxy hands its identifier back to its server.
  for (auto& [k, proxy] : proxies) proxy->close();
  for (auto& [k, session] : sessions) {
    try {
      session->close();
    } catch (...) {
      // A session's close error does not stop the others.
    }
  }
}

bool RadiusServerSessionManager::protobuf_enabled() const {
  std::lock_guard lk(m_);
  return sidecar_ != nullptr;
}

void RadiusServerSessionManager::set_protobuf_enabled(bool on) {
  std::shared_ptr<ZoveroProtoBuf> dropped;  // closes once the mutex is released
  std::lock_guard lk(m_);
  if (!on) {
    dropped = std::move(sidecar_);
    return;
  }
  // Enabling twice keeps the existing sender. If creating one fails, sidecar_ stays null and
  // protobuf_enabled() goes on reporting false.
  if (sidecar_ || closed()) return;
  try {
    sidecar_ = std::make_shared<ZoveroProtoBuf>(opts_.device_id, opts_.app_config);
  } catch (const std::exception& e) {
    LOG_ERROR("{}: Sidecar sender not created: {}", prefix_, e.what());
  }
}

void RadiusServerSessionManager::build_and_send_protobuf() {
  std::shared_ptr<ZoveroProtoBuf> sender;
  TMongoAuth* db = nullptr;
  {
    std::lock_guard lk(m_);
    sender = sidecar_;
    db = database_;
  }
  if (!sender || closed()) return;
  // The check holds the manager weakly, so a running build does not keep it alive; a destroyed
  // manager counts as closed.
  SidecarSource source{opts_.pool, db, [weak = weak_from_this()] {
                         auto self = weak.lock();
                         return !self || self->closed();
                       }};
  asio::co_spawn(*opts_.loop,
                 build_and_send_auth_state(std::move(source), opts_.device_id, std::move(sender), weak_from_this()),
                 [prefix = prefix_](std::exception_ptr e) {
                   if (e) LOG_ERROR("{}: Exception occurred: {}", prefix, common::describe_exception(e).message);
                 });
}

TMongoAuth* RadiusServerSessionManager::database() const {
  std::lock_guard lk(m_);
  return database_;
}

// Without a database or a pool the status is dropped silently. The pointer is copied under the
// mutex because close() resets it.
void RadiusServerSessionManager::submit_server_state(int position, const std::string& status,
                                                     const std::string& time_text) {
  TMongoAuth* db = nullptr;
  {
    std::lock_guard lk(m_);
    db = database_;
  }
  if (!db || !opts_.pool) return;
  asio::post(*opts_.pool, [db, position, status, time_text, weak = weak_from_this()] {
    // The manager owns nothing of the database; a closed manager drops the result.
    if (auto self = weak.lock(); !self || self->closed()) return;
    db->db_cntl_auth_state_change_server_state(position, status, time_text);
  });
}

void RadiusServerSessionManager::request_config_pass() {
  if (closed() || !opts_.run_check_config_task) return;
  // Posted even when the caller is already on the loop, so the pass never runs inside the state
  // change that asked for it.
  asio::post(*opts_.loop, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed()) return;
    try {
      self->opts_.run_check_config_task();
    } catch (const std::exception& e) {
      LOG_ERROR("{}: State Change, Exception during config update occurred: {}", self->prefix_, e.what());
    }
  });
}

// Without a factory the session gets a null monitor.
std::unique_ptr<RadiusSessionMonitor> RadiusServerSessionManager::create_monitor(RadiusServerSession& session) {
  return opts_.monitor_factory ? opts_.monitor_factory(session) : nullptr;
}

}  // namespace kesta
