#include "kesta/client/auth_state_machine.h"

#include <fmt/format.h>

#include <random>

#include "common/daemon_logging.h"

namespace kesta {

using namespace common::daemon_log;
using D = common::Clock::duration;
using S = AuthState;
using P = PacketType;

std::string auth_state_text(AuthState s) {
  switch (s) {
    case S::IDLE: return "idle";
    case S::STARTED: return "started";
    case S::IDENT_REQUESTED: return "ident requested";
    case S::ACCESS_REQUESTED: return "access requested";
    case S::AUTH_REQUESTED: return "auth requested";
    case S::AUTH_AUTHORIZED: return "authorized";
    case S::AUTH_UNAUTHORIZED: return "unauthorized";
    case S::SHUTDOWN: return "shutdown";
  }
  return "?";
}

namespace {

std::string machine_waits_text(const std::deque<D>& w) {
  std::string s = "[";
  for (size_t i = 0; i < w.size(); ++i) s += fmt::format("{}{:.3f}", i ? ", " : "", common::Clock::in_seconds(w[i]));
  return s + "]";
}

std::function<double()> machine_default_uniform() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

}  // namespace

AuthStateMachine::AuthStateMachine(AuthSessionLink& session, asio::io_context& loop, std::string mac,
                                   AuthStateMachineOptions opts)
    : session_(&session),
      loop_(loop),
      mac_(std::move(mac)),
      opts_(std::move(opts)),
      uniform_(opts_.uniform ? opts_.uniform : machine_default_uniform()),
      fsm_(S::IDLE, auth_state_text),
      timer_(opts_.timer_executor ? opts_.timer_executor : asio::any_io_executor(loop.get_executor())) {
  if (opts_.message_id) {
    message_id_ = *opts_.message_id;
  } else {
    std::random_device rd;
    message_id_ = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rd));
  }
  schedule_ = make_retransmit_schedule(opts_.retransmit, uniform_);
  build_table();
}

AuthStateMachine::~AuthStateMachine() {
  *alive_ = false;
  timer_.cancel();
}

std::string AuthStateMachine::log_prefix() const {
  return (session_ ? session_->log_prefix() : std::string("Session: ") + mac_) + ": State Machine";
}

void AuthStateMachine::info(const std::string& message) const {
  LOG_INFO("{}: {}: {}", log_prefix(), state_text(), message);
}

std::string AuthStateMachine::describe() const {
  return fmt::format("AuthStateMachine: CPE: {}, State: {}, Last Rx Valid: {}, Retries: {}", mac_, state_text(),
                     last_rx_valid_, machine_waits_text(waits_));
}

void AuthStateMachine::build_table() {
  const Fsm<S, Event>::Condition active = [this] { return this->active(); };
  const Fsm<S, Event>::Condition not_inactive = [this] { return !inactive(); };
  const Fsm<S, Event>::Condition valid = [this] { return last_rx_valid_; };
  const std::vector<S> any;
  fsm_.add_trigger("rx_eapol_start", [this](const Event& e) { check(P::EAPOL_START, e); });
  fsm_.add_trigger("started");
  fsm_.add_trigger("ident_requested");
  fsm_.add_trigger("rx_eap_identity_resp", [this](const Event& e) { check(P::EAP_IDENT_RESPONSE, e); });
  fsm_.add_trigger("access_requested");
  fsm_.add_trigger("rx_radius_access_challenge", [this](const Event& e) { check(P::RADIUS_CHALLENGE, e); });
  fsm_.add_trigger("auth_requested");
  fsm_.add_trigger("rx_radius_access_accept", [this](const Event& e) { check(P::RADIUS_ACCEPT, e); });
  fsm_.add_trigger("rx_radius_access_reject", [this](const Event& e) { check(P::RADIUS_REJECT, e); });
  fsm_.add_trigger("rx_eap_auth_response", [this](const Event& e) { check(P::EAP_AUTH_RESPONSE, e); });
  fsm_.add_trigger("logoff");
  fsm_.add_trigger("shutdown");
  fsm_.add_trigger("timeout", [this](const Event& e) { check_timeout(e); });

  fsm_.add_transition({"rx_eapol_start", any, S::IDLE, {}});
  fsm_.add_transition({"started", {S::IDLE}, S::STARTED, {}});
  fsm_.add_transition({"ident_requested", {S::STARTED}, S::IDENT_REQUESTED, {}});
  fsm_.add_transition({"rx_eap_identity_resp", {S::IDENT_REQUESTED}, std::nullopt, {active}});
  fsm_.add_transition({"access_requested", {S::IDENT_REQUESTED, S::AUTH_REQUESTED}, S::ACCESS_REQUESTED, {}});
  fsm_.add_transition({"rx_radius_access_challenge", {S::ACCESS_REQUESTED}, std::nullopt, {active}});
  fsm_.add_transition({"auth_requested", {S::ACCESS_REQUESTED}, S::AUTH_REQUESTED, {active}});
  // An answer that fails its check stays in ACCESS_REQUESTED, discarded,
  // with the request's timer running: moving on would leave the
  // subscriber authorized (or held) with no Success or Failure sent.
  fsm_.add_transition({"rx_radius_access_accept", {S::ACCESS_REQUESTED}, S::AUTH_AUTHORIZED, {active, valid}});
  fsm_.add_transition({"rx_radius_access_accept", {S::ACCESS_REQUESTED}, std::nullopt, {active}});
  fsm_.add_transition({"rx_radius_access_reject", {S::ACCESS_REQUESTED}, S::AUTH_UNAUTHORIZED, {active, valid}});
  fsm_.add_transition({"rx_radius_access_reject", {S::ACCESS_REQUESTED}, std::nullopt, {active}});
  fsm_.add_transition({"rx_eap_auth_response", {S::AUTH_REQUESTED}, std::nullopt, {active}});
  fsm_.add_transition({"logoff", any, S::SHUTDOWN, {active}});
  fsm_.add_transition({"shutdown", any, S::SHUTDOWN, {not_inactive}});
  fsm_.add_transition({"timeout", any, std::nullopt, {active}});

  fsm_.on_enter(S::IDLE, [this](const Event& e) { enter_idle(e); });
  fsm_.on_enter(S::STARTED, [this](const Event& e) { enter_started(e); });
  fsm_.on_enter(S::IDENT_REQUESTED, [this](const Event& e) { enter_ident_requested(e); });
  fsm_.on_enter(S::ACCESS_REQUESTED, [this](const Event& e) { enter_access_requested(e); });
  fsm_.on_enter(S::AUTH_REQUESTED, [this](const Event& e) { enter_auth_requested(e); });
  fsm_.on_enter(S::AUTH_AUTHORIZED, [this](const Event& e) { enter_authorized(e); });
  fsm_.on_enter(S::AUTH_UNAUTHORIZED, [this](const Event& e) { enter_unauthorized(e); });
  fsm_.on_enter(S::SHUTDOWN, [this](const Event& e) { enter_shutdown(e); });
  fsm_.on_queued_refusal([this](const std::string& error) { LOG_DEBUG("{}: Invalid State Transition: {}", log_prefix(), error); });
}

FireResult AuthStateMachine::fire(const std::string& trigger, AuthPacket packet) {
  return fsm_.fire(trigger, Event{trigger, std::move(packet), {}});
}

void AuthStateMachine::queue(const std::string& trigger, std::string reason) {
  fsm_.fire(trigger, Event{trigger, {}, std::move(reason)});
}

void AuthStateMachine::close(const std::string& reason) {
  if (state() == S::SHUTDOWN) return;
  fsm_.fire("shutdown", Event{"shutdown", {}, reason});
}

void AuthStateMachine::increment_message_id() {
  last_id_ = message_id_;
  message_id_ = static_cast<uint8_t>(message_id_ + 1);
}

// ---- Checks before a transition ----

void AuthStateMachine::check(PacketType type, const Event& e) {
  const Validation v = validator_.validate(e.packet, last_id_, type, state_text());
  last_rx_valid_ = v.valid;
  if (!v.valid) info(fmt::format("Invalid Packet: {}", v.reason));
}

void AuthStateMachine::check_timeout(const Event&) {
  if (!active()) return;
  if (expected_) {
    if (session_) session_->increment_timeout(*expected_);
  }
  const bool from_server = expected_ == P::RADIUS_CHALLENGE || expected_ == P::RADIUS_ACCEPT_OR_REJECT;
  if (from_server)
    info(fmt::format("Timeout occurred: Server Key: {}: {} retries left", server_key_ ? server_key_->text() : "None",
                     waits_.size()));
  else
    info(fmt::format("Timeout occurred: {} retries left", waits_.size()));
}

// ---- Sending ----

void AuthStateMachine::fresh_schedule() {
  waits_.assign(schedule_.begin(), schedule_.end());
  first_packet_ = true;
}

bool AuthStateMachine::send_counted(EapPtr packet, bool to_server, PacketType counted) {
  if (!send(std::move(packet), to_server)) {
    queue("shutdown");
    return false;
  }
  if (session_) session_->statistics().count_tx(counted);
  return true;
}

bool AuthStateMachine::send(EapPtr packet, bool to_server) {
  if (waits_.empty() && !first_packet_) {
    info("No more retries");
    return false;
  }
  last_sent_ = packet;
  if (first_packet_ && waits_.empty()) waits_.push_back(std::max(opts_.retransmit.backoff, kMinRetransmitWait));
  const D wait = waits_.front();
  waits_.pop_front();
  first_packet_ = false;
  bool ok = false;
  try {
    if (!session_) {
      ok = false;
    } else if (!to_server) {
      ok = session_->send_message_to_client(packet);
    } else if (RadiusProxy* proxy = session_->radius_interface()) {
      if (auto key = proxy->send(RadiusMessage{packet, identity_, radius_state_, session_->radius_config()})) {
        session_->increment_packet_stats("radius", "tx");
        server_key_ = std::move(key);
        ok = true;
      }
    }
  } catch (const std::exception& ex) {
    info(fmt::format("Exception during Tx: {}", ex.what()));
    throw;
  }
  if (wait != D::zero()) start_timer(wait);
  info(fmt::format("sent packet: status: {}, pkt: {}", ok, packet ? packet->to_text() : "None"));
  return ok;
}

void AuthStateMachine::start_timer(D wait) {
  const uint64_t gen = ++timer_gen_;
  timer_pending_ = true;
  timer_.expires_after(wait);
  std::weak_ptr<bool> alive = alive_;
  timer_.async_wait([this, alive, gen](std::error_code ec) {
    if (alive.expired() || ec || gen != timer_gen_) return;
    timer_pending_ = false;
    fire("timeout");
  });
}

void AuthStateMachine::cancel_timer() {
  ++timer_gen_;
  timer_pending_ = false;
  timer_.cancel();
}

void AuthStateMachine::report_success() {
  if (!server_key_) return;
  if (session_)
    if (RadiusProxy* p = session_->radius_interface()) p->process_radius_response_success(server_key_);
  server_key_.reset();
}

void AuthStateMachine::report_timeout() {
  if (!server_key_) return;
  if (session_)
    if (RadiusProxy* p = session_->radius_interface()) p->process_radius_response_timeout(server_key_);
  server_key_.reset();
}

// ---- Entry actions ----

void AuthStateMachine::enter_idle(const Event& e) {
  cancel_timer();
  expected_.reset();
  last_sent_.reset();
  last_rx_ = e.packet;
  queue(last_rx_valid_ ? "started" : "shutdown");
}

void AuthStateMachine::enter_started(const Event&) {
  auto request = std::make_shared<const EapIdentity>(EapCode::REQUEST, message_id_, std::string());
  increment_message_id();
  fresh_schedule();
  info(" Sending Identity request");
  if (send_counted(request, false, P::EAP_IDENTITY)) {
    expected_ = P::EAP_IDENT_RESPONSE;
    queue("ident_requested");
  }
}

void AuthStateMachine::enter_ident_requested(const Event& e) {
  if (e.trigger == "ident_requested") {
    info("Identity request sent");
    last_rx_ = {};
    return;
  }
  if (e.trigger == "timeout") {
    info("Retransmit identify request");
    send_counted(last_sent_, false, P::EAP_IDENTITY);
    return;
  }
  if (!last_rx_valid_) {
    info("Discarded rx packet");
    return;
  }
  info("Identity response received");
  cancel_timer();
  last_rx_ = e.packet;
  fresh_schedule();
  identity_ = std::static_pointer_cast<const EapIdentity>(e.packet.layer)->identity();
  if (send_counted(std::static_pointer_cast<const Eap>(e.packet.layer), true, P::RADIUS_ACCESS_REQUEST)) {
    expected_ = P::RADIUS_CHALLENGE;
    queue("access_requested");
  }
}

void AuthStateMachine::enter_access_requested(const Event& e) {
  if (e.trigger == "access_requested") {
    info("RADIUS Access request sent");
    last_rx_ = {};
    return;
  }
  if (e.trigger == "timeout") {
    info("Retransmit access request");
    report_timeout();
    if (send_counted(last_sent_, true, P::RADIUS_ACCESS_REQUEST)) {
      expected_ = P::RADIUS_ACCEPT_OR_REJECT;
    }
    return;
  }
  // A challenge, or an Accept or Reject that failed its check.
  if (!last_rx_valid_ || e.trigger != "rx_radius_access_challenge") {
    info("Discarded rx packet");
    return;
  }
  info("RADIUS Access Challenge received");
  cancel_timer();
  last_rx_ = e.packet;
  fresh_schedule();
  radius_state_ = e.packet.answer->state();
  EapPtr request = e.packet.answer->eap_message()->eap_message();
  last_id_ = request->identifier();
  message_id_ = static_cast<uint8_t>(last_id_ + 1);
  report_success();
  if (send_counted(request, false, P::EAP_AUTH_REQUEST)) {
    expected_ = P::EAP_AUTH_RESPONSE;
    queue("auth_requested");
  }
}

void AuthStateMachine::enter_auth_requested(const Event& e) {
  if (e.trigger == "auth_requested") {
    info("EAP Auth request sent");
    last_rx_ = {};
    return;
  }
  if (e.trigger == "timeout") {
    info("Retransmit auth request");
    report_timeout();
    send_counted(last_sent_, false, P::EAP_AUTH_REQUEST);
    return;
  }
  if (!last_rx_valid_) {
    info("Discarded rx packet");
    return;
  }
  auto response = std::static_pointer_cast<const EapRequestResponse>(e.packet.layer);
  info(fmt::format("AUTH Response received: {}", static_cast<int>(response->packet_type())));
  cancel_timer();
  last_rx_ = e.packet;
  fresh_schedule();
  report_success();
  if (send_counted(response, true, P::RADIUS_ACCESS_REQUEST)) {
    expected_ = P::RADIUS_ACCEPT_OR_REJECT;
    queue("access_requested");
  }
}

void AuthStateMachine::enter_authorized(const Event& e) {
  if (e.trigger == "timeout") {
    report_timeout();
    return;
  }
  info("RADIUS Access Accept received");
  cancel_timer();
  last_rx_ = e.packet;
  waits_ = {D::zero()};
  first_packet_ = true;
  report_success();
  EapPtr success = e.packet.answer->eap_message()->eap_message();
  last_id_ = success->identifier();
  message_id_ = static_cast<uint8_t>(last_id_ + 1);
  send_counted(success, false, P::EAP_SUCCESS);
  if (session_) session_->log_session_delta("success");
}

void AuthStateMachine::enter_unauthorized(const Event& e) {
  if (e.trigger == "timeout") {
    report_timeout();
    queue("shutdown");
    return;
  }
  info("RADIUS Access Reject received");
  cancel_timer();
  last_rx_ = e.packet;
  waits_ = {kRejectHold};
  first_packet_ = true;
  report_success();
  EapPtr failure;
  if (auto em = e.packet.answer->eap_message(); em && em->eap_message()) {
    failure = em->eap_message();
    last_id_ = failure->identifier();
  } else {
    failure = std::make_shared<const EapFailure>(message_id_);
    increment_message_id();
  }
  send_counted(failure, false, P::EAP_FAILURE);
  if (session_) session_->log_session_delta("failure");
}

void AuthStateMachine::enter_shutdown(const Event& e) {
  std::string reason = e.reason;
  if (e.trigger == "logoff") reason = e.packet.text();
  info(fmt::format("Session Shutdown Requested: Reason: '{}'", reason));
  AuthSessionLink* session = session_;
  cancel_timer();
  last_rx_ = {};
  last_sent_.reset();
  waits_.clear();
  schedule_.clear();
  if (!reason.empty()) info(reason);
  // The prefix names the session until here.
  session_ = nullptr;
  if (session) session->release_session();
}

}  // namespace kesta
