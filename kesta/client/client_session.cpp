/*
 * Runs one subscriber's authentication session on the loop it is given: raw EAPOL frames and
 * RADIUS replies go through one bounded queue, are sorted by type and counted, and become triggers
 * for the state machine. rx_packet() holds items until run() has started main_task(), which moves
 * them to the queue and feeds each to process(). The machine calls back into the session to send
 * frames, count, log the duration and ask for release. close() only sets a flag and posts
 * close_steps(), which detaches the machine and the proxy and ends the task.
 */
#include "kesta/client/client_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/daemon_logging.h"
#include "kesta/client/client_session_manager.h"
#include "kesta/runtime/exception_text.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {

using namespace common::daemon_log;
using json = nlohmann::ordered_json;
using P = PacketType;

std::string_view SessionItem::kind() const {
  return std::holds_alternative<Bytes>(item) ? "ClientMessage" : "ServerMessage";
}

namespace {

std::string session_hex(ByteView b) { return hex_text(b); }

// The machine's time-outs are steps of the session's task.
AuthStateMachineOptions machine_options(AuthStateMachineOptions o, asio::io_context& loop,
                                        const std::shared_ptr<TaskTiming>& timing) {
  o.timer_executor = task_executor(loop, timing);
  return o;
}

template <class L>
std::shared_ptr<const L> session_layer(const ClientMessage& m) {
  return m.get_layer<L>();
}

}  // namespace

ClientSession::ClientSession(std::weak_ptr<ClientSessionManager> manager, std::string key, asio::io_context& loop,
                             ClientSessionOptions opts)
    : manager_(std::move(manager)),
      key_(std::move(key)),
      prefix_(fmt::format("{}: Session: {}", opts.manager_prefix, key_)),
      loop_(loop),
      opts_(std::move(opts)),
      bound_("ClientSession", loop, opts_.debug),
      machine_(std::make_shared<AuthStateMachine>(*this, loop, key_, machine_options(opts_.machine, loop, timing_))),
      wake_(std::make_unique<Timer>(loop.get_executor())) {}

ClientSession::~ClientSession() = default;

void ClientSession::set_radius_interface(std::shared_ptr<RadiusProxy> proxy) { proxy_ = std::move(proxy); }

void ClientSession::run() {
  // The task begins at the loop's next turn: what was handed to the session
  // before it waits in the holding queue until then.
  asio::post(loop_, [self = shared_from_this()] {
    asio::co_spawn(task_executor(self->loop_, self->timing_), self->main_task(), asio::detached);
  });
}

asio::awaitable<void> ClientSession::main_task() {
  auto self = shared_from_this();  // the task keeps the session until it ends
  // rx_packet() takes a non-null queue_ as the sign that the task runs, so the held items are
  // moved in before the first wait and keep their place ahead of newer ones.
  queue_ = std::make_shared<LoopQueue<SessionItem>>(loop_.get_executor(), kSessionQueueSize);
  {
    std::lock_guard lk(holding_m_);
    for (auto& it : holding_) {
      if (!queue_->try_put(std::move(it))) break;
      stats_.record_queue_depth(queue_->size());
    }
    holding_.clear();
    holding_open_ = false;
  }
  while (!shutdown_ && !closed()) {
    ++receive_task_starts_;
    // A local reference keeps this queue alive across the wait, since recover() may replace queue_
    // meanwhile.
    auto q = queue_;
    std::optional<SessionItem> item = co_await LoopQueue<SessionItem>::take(q);
    // Checked before the item: close_steps() sets the flag before it wakes the task, so an item
    // taken by then is not processed.
    if (shutdown_) break;
    if (!item) continue;  // cancelled: a new receive task starts
    try {
      process(*item);
    } catch (...) {
      LOG_INFO("{}: Exception occurred during receive task {} : {}", prefix_, receive_task_starts_,
               exception_text(std::current_exception()));
    }
  }
  LOG_INFO("{}: Shutdown signalled", prefix_);
  LOG_INFO("{}: Receive task complete", prefix_);
  task_done_ = true;
}

// Must be called on the session's loop. Before the task runs, a full holding queue gives up its
// oldest item; afterwards a full queue refuses the new one and triggers recover(). Once the task
// runs, items arriving after close() are dropped without a log line.
void ClientSession::rx_packet(SessionItem item) {
  bound_.check_loop();
  if (!queue_) {
    std::lock_guard lk(holding_m_);
    if (holding_open_) {
      if (holding_.size() >= kSessionHoldingSize) {
        LOG_DEBUG("{}: Threading queue full, discarded oldest to make room for newly received packet", prefix_);
        holding_.pop_front();
      }
      holding_.push_back(std::move(item));
      return;
    }
  }
  if (closed() || !queue_) return;
  const std::string_view kind = item.kind();
  LOG_INFO("{}: {} Received", prefix_, kind);
  if (queue_->try_put(std::move(item))) {
    stats_.record_queue_depth(queue_->size());
    return;
  }
  stats_.count_queue_full();
  stats_.record_queue_depth(kSessionQueueSize);
  LOG_ERROR("{}: Rx Queue FULL", prefix_);
  recover();
}

// Escalates with each refusal since process() last took an item: the first cancels the waiting
// take, the second also swaps in an empty queue, and from the third on nothing more is tried. A
// single processed item resets the count to zero.
void ClientSession::recover() {
  ++queue_failures_;
  if (queue_failures_ > 2) return;
  LOG_ERROR("{}: RX Queue Failure: {}", prefix_, queue_failures_);
  LOG_ERROR("{}: RX Queue INFO: {}/{}", prefix_, queue_->size(), queue_->capacity());
  LOG_ERROR("{}: RX Task INFO: receive task {}, waiting: {}", prefix_, receive_task_starts_, queue_->taker_waiting());
  if (queue_failures_ == 1) {
    LOG_ERROR("{}: Attempting to recover receive task failure by canceling and restarting the task", prefix_);
    queue_->cancel_taker();
    return;
  }
  LOG_ERROR("{}: Attempting to recover receive task failure by replacing the RX Queue and then canceling and "
            "restarting the receive",
            prefix_);
  // The new queue is in place before the wake-up, so the task's next pass waits on it. Items in
  // the old one are not carried over.
  auto old = std::move(queue_);
  queue_ = std::make_shared<LoopQueue<SessionItem>>(loop_.get_executor(), kSessionQueueSize);
  old->cancel_taker();
}

void ClientSession::process(SessionItem& it) {
  // Reset before parsing: even a malformed packet proves that the task takes items again.
  queue_failures_ = 0;
  if (auto* frame = std::get_if<Bytes>(&it.item)) {
    Parsed<ClientMessage> m = ClientMessage::parse(*frame, it.rx_time_ns, CodecLog{nullptr, prefix_});
    if (m.is_error()) throw std::runtime_error(fmt::format("Parsing failed: {}", m.error().message));
    if (!m.has_value()) {
      LOG_ERROR("{}: ClientSession: Parsing failed", prefix_);
      return;
    }
    // Frames without relay data keep the settings of an earlier one. Stored before classifying,
    // since increment_packet_stats() needs the settings for this very frame.
    if (auto rd = m->relay_data()) radius_config_ = rd;
    classify_client(m.value(), it);
    return;
  }
  classify_server(std::get<std::shared_ptr<const ServerMessage>>(it.item));
}

void ClientSession::fire(const std::string& trigger, AuthPacket packet) {
  // Held here: the trigger may end in a close that detaches the machine.
  std::shared_ptr<AuthStateMachine> m = machine_;
  if (!m) return;
  if (m->fire(trigger, std::move(packet)) == FireResult::Refused) {
    stats_.count_invalid_transition();
    LOG_DEBUG("{}: Invalid State Transition: {}", prefix_, m->refusal_text(trigger));
  }
}

void ClientSession::classify_server(const std::shared_ptr<const ServerMessage>& m) {
  increment_packet_stats("radius", "rx");
  switch (m->code()) {
    case RadiusType::ACCESS_CHALLENGE:
      stats_.count_rx(P::RADIUS_CHALLENGE);
      fire("rx_radius_access_challenge", AuthPacket{nullptr, m});
      return;
    case RadiusType::ACCESS_ACCEPT:
    case RadiusType::ACCESS_REJECT: {
      const bool accept = m->code() == RadiusType::ACCESS_ACCEPT;
      // Keeps the first stamp of the exchange, and sets it before the trigger so that
      // log_session_delta(), if called from there, finds a non-zero time.
      if (stats_.completion_time == 0) stats_.completion_time = get_time_ns();
      stats_.count_rx(accept ? P::RADIUS_ACCEPT : P::RADIUS_REJECT);
      fire(accept ? "rx_radius_access_accept" : "rx_radius_access_reject", AuthPacket{nullptr, m});
      if (opts_.debug) LOG_INFO("{}: Client Statistics: {}", prefix_, stats_.to_dict(false, false).dump());
      return;
    }
    default:
      return;
  }
}

// Takes the first layer that matches, with one trigger at most per frame. The plain EAPOL test
// comes last, so it sees only frames in which none of the EAP methods above it was found. Rejected
// frames are counted as invalid and logged in hex, and leave the machine as it was.
void ClientSession::classify_client(const ClientMessage& m, const SessionItem& raw) {
  increment_packet_stats("eapol", "rx");
  const std::string frame = session_hex(std::get<Bytes>(raw.item));
  if (auto l = session_layer<EapIdentity>(m)) {
    stats_.count_rx(P::EAP_IDENT_RESPONSE);
    fire("rx_eap_identity_resp", AuthPacket{l, nullptr});
  } else if (auto l = session_layer<EapMd5Challenge>(m)) {
    stats_.count_rx(P::EAP_AUTH_RESPONSE);
    fire("rx_eap_auth_response", AuthPacket{l, nullptr});
  } else if (auto l = session_layer<EapTLS>(m)) {
    if (l->code() == EapCode::RESPONSE) {
      stats_.count_rx(P::EAP_AUTH_RESPONSE);
      fire("rx_eap_auth_response", AuthPacket{l, nullptr});
    } else {
      stats_.count_invalid_packet();
      LOG_ERROR("{}: Unsupported EAPOL EAP-TLS packet received: {}", prefix_, frame);
    }
  } else if (auto l = session_layer<EapLegacyNak>(m)) {
    LOG_NOTICE("{}: EAP-LegacyNAK received: desired auth type: 0x{}", prefix_, hex_text(l->desired_types()));
    stats_.count_rx(P::EAP_AUTH_RESPONSE);
    fire("rx_eap_auth_response", AuthPacket{l, nullptr});
  } else if (session_layer<EapTTLS>(m)) {
    stats_.count_invalid_packet();
    LOG_ERROR("{}: Unsupported EAPOL EAP-TTLS packet received: {}", prefix_, frame);
  } else if (session_layer<EapPEAP>(m)) {
    stats_.count_invalid_packet();
    LOG_ERROR("{}: Unsupported EAPOL EAP-PEAP packet received: {}", prefix_, frame);
  } else if (auto e = m.eapol()) {
    if (e->packet_type() == static_cast<uint8_t>(EapolType::EAPOL_START)) {
      stats_.count_rx(P::EAPOL_START);
      // The receive time, when known, makes the duration include the wait in the queue.
      stats_.start_time = raw.rx_time_ns ? raw.rx_time_ns : get_time_ns();
      // Without this, a second login would keep the old completion stamp in classify_server(),
      // which writes only over zero.
      stats_.completion_time = 0;
      fire("rx_eapol_start", AuthPacket{e, nullptr});
    } else if (e->packet_type() == static_cast<uint8_t>(EapolType::EAPOL_LOGOFF)) {
      LOG_INFO("{}: Client: {} Logoff", prefix_, key_);
      fire("logoff", AuthPacket{e, nullptr});
    } else {
      stats_.count_invalid_packet();
      LOG_ERROR("{}: Unexpected EAPOL packet received: {}", prefix_, frame);
    }
  } else {
    stats_.count_invalid_packet();
    LOG_ERROR("{}: Unexpected packet received: {}", prefix_, frame);
  }
}

// False means nothing was handed over: the manager is gone or detached, the interface is missing
// or closed, or it refused the frame. From a thread other than the interface's, the request is
// posted and true is returned before its outcome is known.
bool ClientSession::send_message_to_client(EapPtr eap) {
  bound_.check_loop();
  auto manager = manager_.lock();
  EapolTransmitter* iface = manager ? manager->client_interface() : nullptr;
  if (!iface || iface->closed()) return false;
  bool handed = true;
  EapolTxRequest request{eap, key_};
  if (iface->event_loop().get_executor().running_in_this_thread()) {
    handed = iface->tx_packet(std::move(request));
  } else {
    // The captured manager stays alive until the post runs; the interface is looked up again
    // because it may be gone by then.
    asio::post(iface->event_loop(), [manager, request = std::move(request)]() mutable {
      if (EapolTransmitter* i = manager->client_interface()) i->tx_packet(std::move(request));
    });
  }
  if (!handed) return false;
  // A sent Success or Failure moves the completion stamp from the server's answer to this moment.
  if (eap && (eap->code() == EapCode::SUCCESS || eap->code() == EapCode::FAILURE))
    stats_.completion_time = get_time_ns();
  increment_packet_stats("eapol", "tx");
  return true;
}

void ClientSession::increment_packet_stats(std::string_view protocol, std::string_view direction) {
  PacketStatsMonitor* monitor = opts_.statistics_monitor;
  if (!monitor || !radius_config_) return;
  // Runs later on the monitor's loop, so the views become owned strings and the fields are copied.
  // The monitor is held by raw pointer and must outlive the posted work.
  asio::post(monitor->event_loop(), [monitor, key = key_, protocol = std::string(protocol),
                                     direction = std::string(direction), settings = radius_config_->fields(),
                                     prefix = prefix_] {
    try {
      monitor->increment_packets_counter_stats(key, protocol, direction, settings);
    } catch (const std::exception& e) {
      LOG_WARN("{}: Failed to increment {} {} packet statistics: {}", prefix, protocol, direction, e.what());
    }
  });
}

void ClientSession::log_session_delta(std::string_view status) {
  if (stats_.completion_time == 0) {
    LOG_INFO("{}: Auth Complete stat zero", prefix_);
  } else if (stats_.start_time == 0) {
    LOG_INFO("{}: Auth Start stat zero", prefix_);
  } else {
    // Nanoseconds to seconds: a start at 2,000,000,000 and a completion at 2,350,000,000 print
    // 0.350.
    LOG_NOTICE("{}: Authentication complete: {}: Duration (secs): {:.3f}", prefix_, status,
               static_cast<double>(stats_.completion_time - stats_.start_time) / 1e9);
  }
}

// After close_steps() has dropped the manager this reaches close(), which returns at once because
// the flag is set.
void ClientSession::release_session() {
  if (auto m = manager_.lock())
    m->release_client(key_);
  else
    close();
}

// The exchange lets only the first call through. The steps are posted and not run here, so a close
// from inside a machine callback lets that callback finish first.
void ClientSession::close() {
  if (closed_.exchange(true)) return;
  asio::post(loop_, [self = shared_from_this()] { self->close_steps(); });
}

// The members are emptied before anything is closed, so a call back from the machine finds no
// manager: sends return false and no second release starts.
void ClientSession::close_steps() {
  std::shared_ptr<AuthStateMachine> machine = std::move(machine_);
  std::shared_ptr<RadiusProxy> proxy = std::move(proxy_);
  std::shared_ptr<LoopQueue<SessionItem>> queue = queue_;
  manager_.reset();
  if (opts_.timed) {
    json s = get_statistics(false, true);
    if (!s.empty()) LOG_NOTICE("{}: Session Statistics: {}", prefix_, s.dump());
  }
  shutdown_ = true;
  if (queue) queue->cancel_taker();
  if (machine) machine->close(proxy ? std::string() : std::string("No RADIUS Server Available"));
  if (proxy) proxy->close();
  if (queue) queue->clear();
  if (opts_.debug) LOG_INFO("{}: Client Statistics: {}", prefix_, stats_.to_dict(true, false).dump());
}

// Task times are the growth since the last clearing read: with 5 s run in all and 3 s already
// read, this reports 2.0, and clearing raises the mark to 5 s. discard_zeros drops the section
// only if both times are zero.
json ClientSession::get_statistics(bool clear_on_read, bool discard_zeros) {
  json out = stats_.to_dict(clear_on_read, discard_zeros);
  if (!opts_.timed) return out;
  const int64_t run = timing_->run_ns() - run_read_ns_;
  const int64_t idle = timing_->idle_ns() - idle_read_ns_;
  if (!discard_zeros || run != 0 || idle != 0) {
    const double r = static_cast<double>(run) / 1e9;
    const double i = static_cast<double>(idle) / 1e9;
    out["Task Statistics"] = {{"Total Run Time", r}, {"Total Idle Time", i},
                              {"receive task", {{"Run Time", r}, {"Idle Time", i}}}};
  }
  if (clear_on_read) {
    run_read_ns_ += run;
    idle_read_ns_ += idle;
  }
  return out;
}

std::string ClientSession::describe() const {
  try {
    return fmt::format("ClientSession: {}: Rx Queue: {}, State: {}, RADIUS: {}, Closed: {}", key_,
                       queue_ ? fmt::format("{}/{}", queue_->size(), queue_->capacity()) : "n/a",
                       machine_ ? machine_->describe() : "n/a", proxy_ ? proxy_->describe() : "n/a", closed());
  } catch (...) {
    return "ClientSession: " + key_;
  }
}

std::vector<std::string> ClientSession::core_dump(int level) const {
  // Two spaces per level: level 2 indents the heading by 4 and the details by 6. The level must
  // not be negative, as it is converted to an unsigned size.
  const std::string in(static_cast<size_t>(level) * 2, ' ');
  const std::string in2 = in + "  ";
  std::vector<std::string> out = {in + std::string(31, '-'), in + describe(),
                                  in2 + fmt::format("Rx Queue Failures: {}", queue_failures_)};
  if (queue_) out.push_back(in2 + fmt::format("Rx Queue: {}/{}", queue_->size(), queue_->capacity()));
  if (queue_) out.push_back(in2 + fmt::format("Rx Task: receive task {}", receive_task_starts_));
  return out;
}

}  // namespace kesta
