#pragma once
// The 802.1X authenticator of one subscriber: answers an EAPOL-Start with
// an Identity request, relays the subscriber's responses to the RADIUS
// server and the server's challenges back, ends with the Success or Failure
// of the Accept or Reject, retransmits on its schedule and holds a rejected
// subscriber for 30 seconds.
//
// Owner thread only: the session's loop; the timer fires there too.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesta/client/auth_packet_validator.h"
#include "kesta/client/client_session_stats.h"
#include "kesta/client/fsm.h"
#include "kesta/client/packet_type.h"
#include "kesta/client/radius_proxy.h"
#include "kesta/client/retransmit_schedule.h"
#include "kesta/codec/eap.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {

enum class AuthState {
  IDLE,
  STARTED,
  IDENT_REQUESTED,
  ACCESS_REQUESTED,
  AUTH_REQUESTED,
  AUTH_AUTHORIZED,
  AUTH_UNAUTHORIZED,
  SHUTDOWN,
};

// "idle", "started", "ident requested", ...
std::string auth_state_text(AuthState s);

// What the machine needs of its session. The session's loop.
class AuthSessionLink {
 public:
  virtual ~AuthSessionLink() = default;
  virtual bool send_message_to_client(EapPtr eap) = 0;
  // Null when the session has none.
  virtual RadiusProxy* radius_interface() = 0;
  virtual std::shared_ptr<const RelayData> radius_config() const = 0;
  virtual ClientSessionStats& statistics() = 0;
  virtual void increment_packet_stats(std::string_view protocol, std::string_view direction) = 0;
  virtual void increment_timeout(PacketType awaited) = 0;
  virtual void log_session_delta(std::string_view status) = 0;
  // The session is done: its manager releases and closes it (later, on the loop).
  virtual void release_session() = 0;
  virtual std::string log_prefix() const = 0;
};

// Read once at construction. Plain value type.
struct AuthStateMachineOptions {
  RetransmitSettings retransmit;
  // Draws in [0, 1) for the schedule; null: a generator of the machine's own.
  std::function<double()> uniform;
  // The first message identifier; nullopt: drawn from 0 to 255.
  std::optional<uint8_t> message_id;
  // Where the time-out runs (the session's timed executor with "-T"); empty: the loop's.
  asio::any_io_executor timer_executor;
};

class AuthStateMachine {
 public:
  static constexpr common::Clock::duration kRejectHold = std::chrono::seconds(30);

  AuthStateMachine(AuthSessionLink& session, asio::io_context& loop, std::string mac, AuthStateMachineOptions opts = {});
  ~AuthStateMachine();
  AuthStateMachine(const AuthStateMachine&) = delete;
  AuthStateMachine& operator=(const AuthStateMachine&) = delete;

  // Fires a trigger with the packet it carries. Refused: the state does
  // not take it (the caller counts it); the text says why.
  FireResult fire(const std::string& trigger, AuthPacket packet = {});
  std::string refusal_text(const std::string& trigger) const { return fsm_.refusal_text(trigger); }
  // Shuts the machine down with the reason; in SHUTDOWN nothing changes.
  void close(const std::string& reason = {});

  AuthState state() const { return fsm_.state(); }
  std::string state_text() const { return fsm_.state_text(); }
  bool active() const { return state() != AuthState::SHUTDOWN; }
  bool inactive() const { return !active(); }
  const std::deque<common::Clock::duration>& retries() const { return waits_; }
  const std::vector<common::Clock::duration>& schedule() const { return schedule_; }
  uint8_t message_id() const { return message_id_; }
  uint8_t last_identifier() const { return last_id_; }
  void increment_message_id();
  const std::string& identity() const { return identity_; }
  bool last_rx_valid() const { return last_rx_valid_; }
  const std::optional<ServerKey>& last_server_key() const { return server_key_; }
  bool timer_pending() const { return timer_pending_; }
  std::string log_prefix() const;
  // "AuthStateMachine: CPE: {MAC}, State: {state}, Last Rx Valid: {v}, Retries: {waits}".
  std::string describe() const;

 private:
  struct Event {
    std::string trigger;
    AuthPacket packet;
    std::string reason;
  };
  void build_table();
  void check(PacketType type, const Event& e);
  void check_timeout(const Event& e);
  void enter_idle(const Event& e);
  void enter_started(const Event& e);
  void enter_ident_requested(const Event& e);
  void enter_access_requested(const Event& e);
  void enter_auth_requested(const Event& e);
  void enter_authorized(const Event& e);
  void enter_unauthorized(const Event& e);
  void enter_shutdown(const Event& e);

  bool send(EapPtr packet, bool to_server);
  // send, counting what went out; a refused send shuts the machine down.
  bool send_counted(EapPtr packet, bool to_server, PacketType counted);
  void fresh_schedule();
  void start_timer(common::Clock::duration wait);
  void cancel_timer();
  void report_success();
  void report_timeout();
  void queue(const std::string& trigger, std::string reason = {});
  void info(const std::string& message) const;

  AuthSessionLink* session_;  // null after shutdown
  asio::io_context& loop_;
  const std::string mac_;
  AuthStateMachineOptions opts_;
  std::function<double()> uniform_;
  Fsm<AuthState, Event> fsm_;
  AuthPacketValidator validator_;
  AuthPacket last_rx_;
  EapPtr last_sent_;
  std::optional<ServerKey> server_key_;
  bool last_rx_valid_ = false;
  uint8_t last_id_ = 0;
  uint8_t message_id_ = 0;
  std::string identity_;
  std::shared_ptr<const State> radius_state_;
  std::optional<PacketType> expected_;
  std::vector<common::Clock::duration> schedule_;
  std::deque<common::Clock::duration> waits_;
  bool first_packet_ = false;
  Timer timer_;
  uint64_t timer_gen_ = 0;
  bool timer_pending_ = false;
  // Lets a timer callback that outlives the machine see that it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kesta
