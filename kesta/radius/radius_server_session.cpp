/*
 * Runs the session with one RADIUS server on one event loop: a state machine for its status, and
 * coroutines that connect and move datagrams. A request enters at send_radius_message, becomes a
 * datagram in the lifecycle and goes through tx_queue_ to tx_loop; an answer goes from rx_loop
 * through dispatch to the monitor or the waiting proxy. run must come first, because on_starting
 * builds the lifecycle, queue and timers. Status changes are written to the shared configuration
 * under its lock. close marks the session closed at once and leaves the teardown to the loop.
 */
#include "kesta/radius/radius_server_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "kesta/net/ip_address.h"
#include "kesta/radius/radius_client_session.h"
#include "wuro/lib/netns.h"

namespace kesta {

using namespace common::daemon_log;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::ordered_json;

namespace {

// The unsigned char parameter matters: std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps at most 30 frames, and falls back to the exception type when the message is empty.
std::string error_and_stack(std::exception_ptr e) {
  const common::EscapedException x = common::describe_exception(e);
  std::string stack;
  for (size_t i = 0; i < x.frames.size() && i < 30; ++i) stack += (i ? "\n" : "") + x.frames[i];
  return fmt::format("{}: {}", x.message.empty() ? x.type : x.message, stack);
}

// The address is compared as exact text, so an entry must be spelled as in the configuration this
// session was built from. The port is compared at full width, so an entry with 67348 does not
// match 1812.
bool same_server(const json& entry, const ServerKey& key) {
  if (!entry.is_object()) return false;
  const auto a = entry.find("IP Address");
  const auto p = entry.find("Port");
  return a != entry.end() && a->is_string() && a->get<std::string>() == key.address && p != entry.end() &&
         p->is_number_integer() && p->get<int64_t>() == key.port;
}

// Cuts the dump to 120 characters so that a large datagram cannot flood the log.
std::string hex_cut(const Datagram& d) {
  std::string hex = hex_text(ByteView(d.data(), d.size()));
  if (hex.size() > 120) hex = hex.substr(0, 120) + "...";
  return hex;
}

// RadiusServer and the route look-up, both in the server's namespace.
asio::awaitable<RadiusConnection> connect_endpoint(RadiusServerSession& s, AddressFamily family) {
  auto ex = s.event_loop().get_executor();
  auto server = family == AddressFamily::IPv6
                    ? RadiusServer::create_ipv6(ex, s.ip_address(), s.port(), kDefaultRxQueueSize, s.ns())
                    : RadiusServer::create_ipv4(ex, s.ip_address(), s.port(), kDefaultRxQueueSize, s.ns());
  RadiusConnection c;
  c.endpoint = server->start();
  const RouteSource r = route_source(s.ip_address(), s.ns());
  // A missing route is only logged: the endpoint is already started and is returned with whatever
  // source address the look-up gave.
  if (!r.route) {
    LOG_DEBUG("{}", s.log_line(fmt::format("process_outbound - Route could not be found for Server IP, {}", s.ip_address())));
  } else if (!r.attributes) {
    LOG_DEBUG("{}", s.log_line(fmt::format(
                        "process_outbound - Route could not be found for Server IP, {}, no attrs returned", s.ip_address())));
  }
  c.source_address = r.address;
  co_return c;
}

}  // namespace

// There is no default case, so a compiler can warn when a state is added without a text.
std::string server_state_text(ServerState s) {
  switch (s) {
    case ServerState::INIT: return "INIT";
    case ServerState::STARTING: return "STARTING";
    case ServerState::UP: return "UP";
    case ServerState::DOWN: return "DOWN";
    case ServerState::SHUTDOWN: return "SHUTDOWN";
  }
  return "?";
}

RadiusServerSession::RadiusServerSession(std::shared_ptr<RadiusSessionContext> context, RadiusServerSessionOptions opts)
    : opts_(std::move(opts)),
      bound_("RadiusServerSession", *opts_.loop, opts_.debug),
      context_(context),
      fsm_(ServerState::INIT, server_state_text) {
  const json& e = opts_.server;
  key_.address = e.is_object() && e.contains("IP Address") && e["IP Address"].is_string()
                     ? e["IP Address"].get<std::string>()
                     : std::string("0.0.0.0");
  key_.port = e.is_object() && e.contains("Port") && e["Port"].is_number_integer()
                  ? static_cast<uint16_t>(e["Port"].get<int64_t>())
                  : 0;
  ns_ = e.is_object() && e.contains("Namespace") && e["Namespace"].is_string() ? e["Namespace"].get<std::string>()
                                                                               : std::string();
  // Copied, because log lines still need the device id after the context has gone.
  device_id_ = context ? context->device_id() : std::string();
  prefix_ = fmt::format("Authenticator {}: Server {}", device_id_, key_.text());

  fsm_.add_trigger("start");
  fsm_.add_trigger("up");
  fsm_.add_trigger("down");
  fsm_.add_trigger("shutdown");
  using S = ServerState;
  fsm_.add_transition({"start", {}, S::STARTING, {}});
  // Neither up nor down is listed for INIT or SHUTDOWN, so start has to come before them and a
  // shut down session does not come back through them.
  fsm_.add_transition({"up", {S::STARTING, S::DOWN}, S::UP, {}});
  fsm_.add_transition({"up", {S::UP}, std::nullopt, {}});
  fsm_.add_transition({"down", {S::STARTING, S::UP}, S::DOWN, {}});
  fsm_.add_transition({"down", {S::DOWN}, std::nullopt, {}});
  fsm_.add_transition({"shutdown", {}, S::SHUTDOWN, {}});
  // Capturing the bare this is enough, since the state machine is a member of the session. A
  // shared pointer could not be taken in the constructor and would make the session own itself.
  fsm_.on_enter(S::STARTING, [this](const ServerEvent& ev) { on_starting(ev); });
  fsm_.on_enter(S::UP, [this](const ServerEvent& ev) { on_up(ev); });
  fsm_.on_enter(S::DOWN, [this](const ServerEvent& ev) { on_down(ev); });
  fsm_.on_enter(S::SHUTDOWN, [this](const ServerEvent& ev) { on_shutdown(ev); });
  // A queued trigger has no caller left to raise to.
  fsm_.on_queued_refusal([this](const std::string& error) { LOG_WARN("{}", log_line(error)); });
}

RadiusServerSession::~RadiusServerSession() = default;

// The lock is needed because the loop resets context_ while other threads may read it. Callers get
// a strong reference, or null once the context is gone or the session has shut down, and must test
// for it.
std::shared_ptr<RadiusSessionContext> RadiusServerSession::context() const {
  std::lock_guard lk(context_m_);
  return context_.lock();
}

// close() sets the first flag on the caller's thread; the second follows on the loop, once the
// shutdown trigger has been fired.
bool RadiusServerSession::closed() const { return closed_.load() || shutdown_event_.load(); }

// state_ is an atomic copy of the machine's state that other threads can read. Each on_ handler
// sets it before logging, so its lines already show the new state.
std::string RadiusServerSession::describe() const {
  return fmt::format("RadiusServerSession: {}: State: {}", key_.text(), server_state_text(state_.load()));
}

std::string RadiusServerSession::log_line(std::string_view message) const {
  return fmt::format("{}: {}: {}", prefix_, server_state_text(state_.load()), message);
}

// The posted handler owns a reference, so the session lives until start has run. fire throws on a
// refused trigger, and an uncaught exception would leave the event loop's run call.
void RadiusServerSession::run() {
  asio::post(*opts_.loop, [self = shared_from_this()] {
    try {
      self->fire("start", {});
    } catch (const std::exception& e) {
      LOG_WARN("{}", self->log_line(e.what()));
    }
  });
}

void RadiusServerSession::close() {
  // The exchange lets only the first caller go on. From here closed() is true for all threads,
  // even though the teardown has not yet run.
  if (closed_.exchange(true)) return;
  LOG_NOTICE("{}", log_line("Closing session"));
  asio::post(*opts_.loop, [self = shared_from_this()] {
    try {
      self->fire("shutdown", {false, false, "Session close requested"});
    } catch (const std::exception& e) {
      LOG_WARN("{}", self->log_line(e.what()));
    }
    // Outside the try block, so the coroutines are woken even when the shutdown trigger is
    // refused.
    self->set_shutdown_event();
  });
}

void RadiusServerSession::fire(const std::string& trigger, ServerEvent e) {
  bound_.check_loop();
  // Only an outright refusal throws. A trigger fired from inside a handler is queued, and if it is
  // refused later, the handler set in the constructor logs it.
  if (fsm_.fire(trigger, std::move(e)) == FireResult::Refused) throw std::logic_error(fsm_.refusal_text(trigger));
}

void RadiusServerSession::up(ServerEvent e) { fire("up", std::move(e)); }
void RadiusServerSession::down(ServerEvent e) { fire("down", std::move(e)); }
void RadiusServerSession::shutdown(ServerEvent e) { fire("shutdown", std::move(e)); }

void RadiusServerSession::on_starting(const ServerEvent&) {
  state_ = ServerState::STARTING;
  LOG_NOTICE("{}", log_line("State Machine: Starting"));
  auto ctx = context();
  // The test on lifecycle_ keeps a second start from building another queue and another set of
  // coroutines. If the session is closed or has no context, nothing is built, which is why later
  // code tests these members for null.
  if (!closed() && ctx && !ctx->closed() && !lifecycle_) {
    auto ex = opts_.loop->get_executor();
    // Timers and queue must exist before service_task is spawned, as it uses them without a null
    // test.
    shutdown_wait_ = std::make_unique<Timer>(ex);
    connect_timer_ = std::make_unique<Timer>(ex);
    pause_timer_ = std::make_unique<Timer>(ex);
    tx_queue_ = std::make_shared<LoopQueue<Bytes>>(ex, kDefaultTxQueueSize);
    RadiusLifecycleOptions lo;
    lo.session_prefix = prefix_;
    lo.server_id = ctx->station_id();
    lo.rfc3580 = ctx->rfc3580_mode();
    if (auto cfg = ctx->current_config()) lo.secret = cfg->shared_secret();
    lo.debug = opts_.debug;
    lifecycle_ = std::make_unique<RadiusLifecycle>(*opts_.loop, std::move(lo));
    lifecycle_->start();
    // Posted: the request side calls this from inside its own operations.
    lifecycle_->set_identifier_freed_handler([weak = weak_from_this(), loop = opts_.loop] {
      asio::post(*loop, [weak] {
        // The lifecycle belongs to the session, so a strong reference in its handler would be a
        // cycle and neither would be freed.
        if (auto self = weak.lock()) self->send_waiting();
      });
    });
    // create_monitor may return null, so each use of monitor_ tests it.
    monitor_ = ctx->create_monitor(*this);
    if (monitor_) monitor_->start();
    task_running_ = true;
    asio::co_spawn(*opts_.loop, service_task(), [weak = weak_from_this()](std::exception_ptr e) {
      auto self = weak.lock();
      if (!e || !self) return;
      auto c = self->context();
      if (c && !c->closed())
        LOG_WARN("{}", self->log_line(fmt::format("Exception during main session task: {}", error_and_stack(e))));
    });
  }
  // A server without an entry or a status starts UP. The first matching entry decides, in any
  // letter case, and any text other than UP leads to DOWN.
  std::string status = "UP";
  if (auto cfg = ctx ? ctx->current_config() : nullptr) {
    std::lock_guard lk(cfg->lock());
    for (const auto& entry : cfg->server_ref_list()) {
      if (!same_server(entry, key_)) continue;
      if (entry.contains("Status") && entry["Status"].is_string()) status = upper(entry["Status"].get<std::string>());
      break;
    }
  }
  // Queued behind this transition.
  if (status == "UP") {
    fire("up", {true, false, "Initial startup"});
  } else {
    fire("down", {false, false, "Initial startup"});
  }
}

void RadiusServerSession::on_up(const ServerEvent& e) {
  state_ = ServerState::UP;
  // The reason is logged at NOTICE only for a threshold crossing or a revival; on_down needs no
  // more than a reason.
  if ((e.threshold_crossing || e.revive) && !e.reason.empty()) {
    LOG_NOTICE("{}", log_line("State Machine: entering UP - " + e.reason));
  } else {
    LOG_DEBUG("{}", log_line("State Machine: entering UP"));
  }
  update_status("UP");
}

void RadiusServerSession::on_down(const ServerEvent& e) {
  state_ = ServerState::DOWN;
  if (!e.reason.empty()) {
    LOG_NOTICE("{}", log_line("State Machine: entering DOWN - " + e.reason));
  } else {
    LOG_DEBUG("{}", log_line("State Machine: entering DOWN"));
  }
  update_status("DOWN");
}

void RadiusServerSession::on_shutdown(const ServerEvent& e) {
  state_ = ServerState::SHUTDOWN;
  LOG_NOTICE("{}", log_line(fmt::format("State Machine: entering Shutdown: Reason: '{}'", e.reason)));
  {
    std::lock_guard lk(context_m_);
    // From here context() returns null, so status updates stop, secret() is empty and this is no
    // longer the active server.
    context_.reset();
  }
  // Posted, so the lifecycle is closed after the current transition has finished. Requests still
  // waiting for an identifier are dropped.
  asio::post(*opts_.loop, [self = shared_from_this()] {
    if (self->lifecycle_) self->lifecycle_->close();
    self->waiting_.clear();
  });
}

// Writes the status into each configuration entry for this server and reports it to the context. A
// configuration pass is requested only if an entry changed.
void RadiusServerSession::update_status(const std::string& status) {
  auto ctx = context();
  if (!ctx || ctx->closed()) return;
  auto cfg = ctx->current_config();
  if (!cfg) return;
  bool changed = false;
  {
    // Held for the whole scan, including submit_server_state, and released before
    // request_config_pass.
    std::lock_guard lk(cfg->lock());
    json& list = cfg->server_ref_list();
    if (!list.is_array()) return;
    for (size_t i = 0; i < list.size(); ++i) {
      json& entry = list[i];
      if (!same_server(entry, key_)) continue;
      const std::string old = entry.contains("Status") && entry["Status"].is_string() ? entry["Status"].get<std::string>()
                                                                                       : std::string();
      // An entry that already has the status keeps its change time. The comparison is exact, so
      // "up" is rewritten as "UP" and gets a new time.
      if (old == status) continue;
      LOG_NOTICE("{}", log_line(fmt::format("Changing server {} from {} to {}", i, old, status)));
      const std::string now = common::utc_now_text(common::default_clock(), common::Fraction::IfNonZero);
      entry["Status"] = status;
      entry["Last State Change"] = now;
      ctx->submit_server_state(static_cast<int>(i), status, now);
      changed = true;
    }
  }
  if (changed && !ctx->closed()) ctx->request_config_pass();
}

void RadiusServerSession::set_shutdown_event() {
  bound_.check_loop();
  // Set before the cancellations, because the coroutines they wake test this flag to decide
  // whether to go on.
  shutdown_event_ = true;
  if (shutdown_wait_) shutdown_wait_->cancel();
  if (connect_timer_) connect_timer_->cancel();
  if (pause_timer_) pause_timer_->cancel();
  if (tx_queue_) tx_queue_->cancel_taker();
  if (endpoint_) endpoint_->close();
}

// A cancelled wait returns normally, since the error goes into ec, so callers must test closed()
// afterwards. The timer is shared by service_task and rx_loop, which never pause at the same time:
// rx_loop is spawned only after connecting is over.
asio::awaitable<void> RadiusServerSession::pause(common::Clock::duration d) {
  pause_timer_->expires_after(d);
  std::error_code ec;
  co_await pause_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<RadiusConnection> RadiusServerSession::connect(AddressFamily family) {
  // A connector given in the options replaces the real endpoint and route look-up.
  if (opts_.connector) co_return co_await opts_.connector(*this, family);
  co_return co_await connect_endpoint(*this, family);
}

asio::awaitable<std::pair<RadiusConnection, std::exception_ptr>> RadiusServerSession::guarded_connect(
    AddressFamily family) {
  // The race with the time-out only ends on a success: an error is a result here.
  try {
    co_return std::make_pair(co_await connect(family), std::exception_ptr{});
  } catch (...) {
    co_return std::make_pair(RadiusConnection{}, std::current_exception());
  }
}

// Connects with retries, starts the two transfer loops, then sleeps until shutdown and releases
// the context, monitor and endpoint. The local self keeps the session alive for as long as this
// coroutine runs.
asio::awaitable<void> RadiusServerSession::service_task() {
  auto self = shared_from_this();
  LOG_INFO("{}", log_line("Starting background task"));
  const DecodedAddress decoded = ip_address_decode(key_.address);
  // An unusable address or namespace skips connecting but does not end the session. Both loops
  // still start without an endpoint: rx_loop idles and tx_loop drops what it is given.
  bool usable = decoded.family != AddressFamily::Unspecified;
  if (!usable) {
    LOG_WARN("{}", log_line(fmt::format(
                       "Invalid RADIUS Server IP address '{}'. Should be a valid IPv4 or IPv6 address", key_.text())));
  } else if (!ns_.empty() && !wuro::isValidNamespaceName(ns_)) {
    // The name becomes a path under /run/netns: nothing is switched to.
    LOG_WARN("{}", log_line(fmt::format("Invalid namespace name '{}': no remote endpoint to RADIUS Server", ns_)));
    usable = false;
  }
  while (usable && !closed()) {
    // Each attempt starts with an empty queue, so requests left from a failed attempt are not sent
    // late. Those queued during the attempt that succeeds are kept.
    for (size_t n = tx_queue_->size(); n > 0; --n)
      LOG_INFO("{}", log_line("Drained packet from Tx Queue found before server connection established"));
    tx_queue_->clear();
    tx_depth_ = 0;
    LOG_INFO("{}", log_line("Establishing remote endpoint to RADIUS Server"));
    bool failed = false;
    try {
      // The timer's error is redirected, so an expiry counts as a success and can win the race;
      // index 0 below is the connection, index 1 the timer.
      connect_timer_->expires_after(kConnectTimeout);
      std::error_code timer_ec;
      auto first = co_await (guarded_connect(decoded.family) ||
                             connect_timer_->async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
      // set_shutdown_event cancels the timer, which ends the race just as an expiry does, so
      // closing is tested before the result.
      if (closed()) break;
      if (first.index() == 0) {
        auto [c, error] = std::get<0>(std::move(first));
        // Rethrown so that a failed connect takes the same path as any other exception in this
        // block.
        if (error) std::rethrow_exception(error);
        endpoint_ = std::move(c.endpoint);
        source_ = std::move(c.source_address);
        if (lifecycle_) lifecycle_->set_source_address(source_);
        if (closed()) {
          endpoint_->close();
          break;
        }
        connected_ = true;
        LOG_INFO("{}", log_line("Remote endpoint ready"));
        break;
      }
      LOG_WARN("{}", log_line("Remote endpoint connect timeout, retrying"));
    } catch (const std::exception& e) {
      if (closed()) break;
      LOG_WARN("{}", log_line(fmt::format("Unexpected exception during RADIUS Server connection startup: {}", e.what())));
      failed = true;
    }
    // A time-out has already used up its wait and retries at once, but an error can come back
    // immediately and would make the loop spin. The pause stands here because co_await is not
    // allowed inside a catch handler.
    if (failed) co_await pause(kConnectErrorPause);
  }

  if (!closed()) {
    // self is passed by value, so each loop's coroutine frame holds its own reference and the
    // session may outlive service_task.
    asio::co_spawn(*opts_.loop, rx_loop(self), asio::detached);
    asio::co_spawn(*opts_.loop, tx_loop(self), asio::detached);
    while (!shutdown_event_.load()) {
      // The wait has no real deadline and ends by cancellation. The flag is tested again after
      // each wake-up, so a cancellation alone does not end the session.
      shutdown_wait_->expires_at(LoopClock::time_point::max());
      std::error_code ec;
      co_await shutdown_wait_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    LOG_NOTICE("{}", log_line("Shutdown signalled"));
    tx_queue_->cancel_taker();
    pause_timer_->cancel();
  }
  LOG_NOTICE("{}", log_line("Main shutting down"));
  {
    std::lock_guard lk(context_m_);
    context_.reset();
  }
  if (monitor_) monitor_->close();
  if (endpoint_) endpoint_->close();
  task_running_ = false;
  LOG_NOTICE("{}", log_line("Main exiting"));
}

asio::awaitable<void> RadiusServerSession::rx_loop(std::shared_ptr<RadiusServerSession> self) {
  while (!closed()) {
    if (!endpoint_) {
      // Reached when service_task gave up on an unusable address or namespace; the pause keeps the
      // loop from spinning.
      co_await pause(kNoEndpointPause);
      continue;
    }
    if (endpoint_->closed()) break;
    try {
      Datagram d = co_await endpoint_->receive();
      LOG_DEBUG("{}", log_line(fmt::format("Rx received from server: {} bytes", d.size())));
      // Called inside the try block, so a datagram that makes it throw is logged and the next one
      // is still read.
      dispatch(d);
    } catch (const EndpointIoError& e) {
      // An error after closing is part of the teardown and is not logged.
      if (closed()) break;
      LOG_NOTICE("{}", log_line(fmt::format("Exception during server receive: {}", e.what())));
    } catch (const std::exception& e) {
      if (closed()) break;
      const common::EscapedException x = common::describe_exception(std::current_exception());
      std::fprintf(stdout, "Authenticator: Runtime Exception Occurred: %s - %s\n", x.type.c_str(), e.what());
      std::fflush(stdout);
      LOG_INFO("{}", log_line(fmt::format("Exception during session wait: {}, Traceback: {}", e.what(),
                                          error_and_stack(std::current_exception()))));
    }
  }
  (void)self;
}

asio::awaitable<void> RadiusServerSession::tx_loop(std::shared_ptr<RadiusServerSession> self) {
  while (!closed()) {
    std::optional<Bytes> item = co_await LoopQueue<Bytes>::take(tx_queue_);
    // Refreshes the copy that tx_fifo_full reads from other threads.
    tx_depth_ = tx_queue_->size();
    // No item means the taker was cancelled, which set_shutdown_event does at close.
    if (!item) break;
    if (!endpoint_) {
      LOG_NOTICE("{}", log_line("Exception during server transmit: No remote endpoint to RADIUS Server"));
      continue;
    }
    LOG_INFO("{}", log_line(fmt::format("Packet ready to send to server: {} bytes", item->size())));
    try {
      // A failed send loses only this datagram; the loop goes on with the next.
      endpoint_->send(*item);
    } catch (const std::exception& e) {
      LOG_WARN("{}", log_line(fmt::format("Exception occurred during Rx/Tx async handler: {}: {}", e.what(),
                                          error_and_stack(std::current_exception()))));
    }
  }
  (void)self;
}

// Checks that the session is open and a secret is available, lets the lifecycle parse the
// datagram, then routes the answer by packet identifier: to the monitor if it belongs to the last
// heartbeat, otherwise to its proxy.
void RadiusServerSession::dispatch(const Datagram& datagram) {
  bound_.check_loop();
  if (closed() || !lifecycle_) {
    LOG_DEBUG("{}", log_line("Application shutting down"));
    return;
  }
  if (!secret()) {
    LOG_DEBUG("{}", log_line("Shared secret not available"));
    return;
  }
  LOG_INFO("{}", log_line(fmt::format("Processing new packet: {} bytes", datagram.size())));
  CodecLog log;
  log.prefix = lifecycle_->log_prefix();
  Parsed<RadiusAnswer> parsed = lifecycle_->receive_answer(ByteView(datagram.data(), datagram.size()), get_time_ns(), log);
  // The result has three outcomes: an error, logged with the start of the datagram, an empty
  // result for something that is not a RADIUS packet, and an answer.
  if (parsed.is_error()) {
    LOG_WARN("{}", log_line("RADIUS message parsing error:"));
    LOG_WARN("{}", log_line(fmt::format(" packed_message: ({} bytes): '{}'.", datagram.size(), hex_cut(datagram))));
    LOG_WARN("{}", log_line(fmt::format(" exception: '{}'", parsed.error().message)));
    return;
  }
  if (!parsed) {
    LOG_DEBUG("{}", log_line("Not a valid RADIUS packet"));
    return;
  }
  RadiusAnswer answer = std::move(parsed.value());
  const uint8_t id = answer.message->packet_id();
  LOG_DEBUG("{}", log_line(fmt::format("RADIUS Packet, Packet ID: {}", id)));
  // Tested before the active-server check, so heartbeats also count for a server that is not the
  // active one, as it must be while it is DOWN and another is in use.
  if (monitor_ && monitor_->last_heartbeat_id() == id) {
    asio::post(*opts_.loop, [self = shared_from_this()] {
      if (self->monitor_) self->monitor_->process_radius_access_success(self->key_, true);
    });
  } else if (is_active_server()) {
    if (!answer.proxy) {
      LOG_DEBUG("{}", log_line(fmt::format("Existing client for packet ID {} not found", id)));
    } else if (!answer.proxy->closed()) {
      // The proxy runs on its own loop, so the message is handed over there. The captured pointers
      // keep both alive until then.
      asio::post(answer.proxy->event_loop(),
                 [proxy = answer.proxy, message = answer.message] { proxy->rx_packet(message); });
    }
  } else {
    // An answer that arrives after another server has become active is dropped here, even if its
    // proxy still exists.
    LOG_DEBUG("{}", log_line(fmt::format("RADIUS Packet Discard, Packet ID: {}. Session no longer active server", id)));
  }
}

// Returns false, and drops the datagram, when the session is closed, not yet started or the queue
// is full. It does not wait for space.
bool RadiusServerSession::send(Bytes datagram) {
  bound_.check_loop();
  if (closed() || !tx_queue_) {
    LOG_NOTICE("{}", log_line("Session is closed"));
    return false;
  }
  // Taken before the move, which may leave the datagram empty.
  const size_t n = datagram.size();
  if (!tx_queue_->try_put(std::move(datagram))) {
    LOG_WARN("{}", log_line("Tx Queue is full"));
    return false;
  }
  tx_depth_ = tx_queue_->size();
  LOG_DEBUG("{}", log_line(fmt::format("Tx packet: sending {} bytes", n)));
  return true;
}

// A closed session is not reported as full, whatever its last depth was.
bool RadiusServerSession::tx_fifo_full() const {
  // The configuration merge asks from the manager's loop: the depth the
  // session's loop last saw, not the queue itself.
  return !closed() && tx_depth_.load() >= kDefaultTxQueueSize;
}

// Reads the current configuration at each call, and is empty as soon as the session or its context
// closes.
std::optional<SharedSecret> RadiusServerSession::secret() const {
  if (closed()) return std::nullopt;
  auto ctx = context();
  if (!ctx || ctx->closed()) return std::nullopt;
  auto cfg = ctx->current_config();
  if (!cfg) return std::nullopt;
  return cfg->shared_secret();
}

bool RadiusServerSession::is_active_server() const {
  auto ctx = context();
  auto cfg = ctx ? ctx->current_config() : nullptr;
  if (!cfg) return false;
  const auto active = cfg->active_server_address();
  // Letter case is ignored, so FD00::A equals fd00::a, but the text is not put into canonical
  // form: fd00:0::a would differ.
  return active && lower(active->address) == lower(key_.address) && active->port == key_.port;
}

void RadiusServerSession::send_radius_message(const RadiusTransmission& tx,
                                              const std::shared_ptr<RadiusClientSession>& proxy) {
  bound_.check_loop();
  if (closed() || !lifecycle_) return;
  Outbound out = lifecycle_->process_outbound(tx, proxy);
  switch (out.status) {
    case OutboundStatus::ready:
      send(std::move(out.datagram));
      break;
    case OutboundStatus::wait:
      // No identifier is free yet, so the request waits for send_waiting. The list is bounded, and
      // a request beyond the limit is dropped. The proxy is held weakly, so a waiting request does
      // not keep it alive.
      if (waiting_.size() >= kDefaultTxQueueSize) {
        LOG_WARN("{}", log_line("Tx Queue is full"));
      } else {
        waiting_.emplace_back(tx, proxy);
      }
      break;
    case OutboundStatus::refused:
      break;
  }
}

// Runs when the lifecycle reports a freed identifier and sends waiting requests in order of
// arrival. Entries whose proxy has closed or gone are skipped, so they use no identifier.
void RadiusServerSession::send_waiting() {
  bound_.check_loop();
  while (!waiting_.empty() && !closed() && lifecycle_) {
    auto proxy = waiting_.front().second.lock();
    if (!proxy || proxy->closed()) {
      waiting_.pop_front();
      continue;
    }
    Outbound out = lifecycle_->process_outbound(waiting_.front().first, proxy);
    // The entry is removed only after this test, so a request that must wait again keeps its place
    // at the front.
    if (out.status == OutboundStatus::wait) return;
    waiting_.pop_front();
    if (out.status == OutboundStatus::ready) send(std::move(out.datagram));
  }
}

void RadiusServerSession::release_radius_client(const std::shared_ptr<RadiusClientSession>& proxy) {
  bound_.check_loop();
  // The proxy's waiting requests go before its identifier is released, so a freed identifier is
  // not spent on a closed proxy. Entries whose proxy no longer exists are removed as well.
  std::erase_if(waiting_, [&](const auto& w) {
    auto p = w.second.lock();
    return !p || p == proxy;
  });
  if (lifecycle_) lifecycle_->release_proxy(proxy);
}

// Callable from any thread: the monitor is touched only on the session's loop. The false tells it
// that this was a subscriber's request, where dispatch passes true for a heartbeat.
void RadiusServerSession::process_radius_response_success(const ServerKey& key) {
  std::lock_guard lk(report_m_);
  if (closed() || !(key == key_)) return;
  asio::post(*opts_.loop, [self = shared_from_this(), key] {
    if (self->monitor_ && !self->closed()) self->monitor_->process_radius_access_success(key, false);
  });
}

void RadiusServerSession::process_radius_response_timeout(const ServerKey& key) {
  std::lock_guard lk(report_m_);
  if (closed() || !(key == key_)) return;
  asio::post(*opts_.loop, [self = shared_from_this(), key] {
    // closed() is tested again because the session may have closed between the post and this call.
    if (self->monitor_ && !self->closed()) self->monitor_->process_radius_access_timeout(key, false);
  });
}

// Stands in when no server is active: the request is logged and dropped, and nothing is reported
// back to the proxy from here.
void DefaultRadiusServerSession::send_radius_message(const RadiusTransmission&,
                                                     const std::shared_ptr<RadiusClientSession>& proxy) {
  LOG_DEBUG("{}: {}: No active RADIUS server, discarding packet", prefix_, proxy ? proxy->describe() : "None");
}

}  // namespace kesta
