/*
 * Drives real sessions and their manager with prepared frames and RADIUS answers, and checks what
 * leaves on either side. Frames go in through from_cpe and the manager, server answers through
 * answer and the scripted proxy; both settle the loop, so the assertions that follow see the
 * finished effect. Output is read from tx_->sent, proxy().sent, the session's statistics and the
 * captured log. Time comes from a manual clock, which lets the tests check waits of up to a minute
 * exactly.
 */
#include "kesta/client/client_session.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "kesta/client/client_session_manager.h"
#include "kesta/codec/eap.h"
#include "kesta/runtime/kesta_time.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/radius_answers.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using D = common::Clock::duration;
namespace tk = testkit::kesta;

const tk::Mac kCpe = tk::cpe_mac(1);
// The text of kCpe in the lower-case form that the manager uses as its map key.
const std::string kCpeKey = "02:00:00:00:00:01";

double secs(D d) { return common::Clock::in_seconds(d); }

// One manager, its sessions on the same loop (as with one thread), the
// RADIUS side scripted, the EAPOL interface recording what it is handed.
// The schedule's random part is 0 and the first identifier fixed, so times
// and identifiers are exact.
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { make_manager(); }
  void TearDown() override {
    // Closing a session leaves steps posted on its loop; settle runs them while the fixture's
    // members still exist.
    manager_->shutdown();
    loop_.settle();
  }

  // Replaces manager_ and tx_. A test that wants other options shuts the manager from SetUp down
  // and settles the loop before calling this again.
  void make_manager(bool debug = false, bool timed = false, PacketStatsMonitor* monitor = nullptr) {
    ClientManagerOptions o;
    o.log_prefix = "Authenticator 02:aa:bb:cc:dd:ee: Client Manager";
    o.controller_id = "02:aa:bb:cc:dd:ee";
    o.interface = "lo";
    // No client_loop is set, so get_client falls back to this loop for the sessions too.
    o.manager_loop = &loop_.loop();
    o.radius = &radius_;
    o.uniform = [] { return 0.0; };
    // Keeps the process exit flag out of the tests; with a null function the manager would ask
    // is_running().
    o.exiting = [] { return false; };
    o.debug = debug;
    o.timed = timed;
    o.statistics_monitor = monitor;
    manager_ = ClientSessionManager::create(o);
    auto tx = std::make_unique<tk::RecordingTransmitter>(loop_);
    // Taken before the move below. The manager owns the transmitter and keeps it through shutdown,
    // so tx_ stays valid until manager_ is replaced.
    tx_ = tx.get();
    manager_->startup(std::move(tx));
  }

  // A frame as the EAPOL interface hands it on: sessions are made for Starts only.
  bool from_cpe(const tk::Bytes& frame, bool start = false, const tk::Mac& cpe = kCpe) {
    // The result says only that a session was there to take the frame; a frame the session later
    // discards still gives true.
    const bool ok = manager_->deliver_to_client(tk::mac_text(cpe), start, frame, get_time_ns());
    loop_.settle();
    return ok;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void start(const tk::Mac& cpe = kCpe) { ASSERT_TRUE(from_cpe(tk::start_frame(cpe), true, cpe)); }
  // Looks up without creating, so it gives null once the session is released; machine() may be
  // used only while the session lives.
  std::shared_ptr<ClientSession> session() { return manager_->get_client(kCpeKey, false); }
  AuthStateMachine& machine() { return *session()->state_machine(); }
  tk::ScriptedProxy& proxy() { return radius_.proxy(kCpeKey); }
  void answer(std::shared_ptr<const ServerMessage> m) {
    proxy().answer(std::move(m));
    loop_.settle();
  }
  EapPtr last_to_cpe() const { return tx_->sent.empty() ? nullptr : tx_->sent.back().request.packet; }
  // The identifier of the last request to the subscriber, which its
  // response echoes (the first one is drawn at random).
  uint8_t request_id() const { return last_to_cpe()->identifier(); }
  // Start and the identity exchange: the machine then waits for the server.
  void to_access_requested() {
    start();
    // Kept because later tests check identifiers as offsets from the first one, when last_to_cpe()
    // already holds another packet.
    id0_ = request_id();
    from_cpe(tk::identity_response(kCpe, id0_, "alice"));
    ASSERT_EQ(machine().state(), AuthState::ACCESS_REQUESTED);
  }
  size_t sent_to_cpe() const { return tx_->sent.size(); }
  bool said(Level l, std::string_view text) const { return log_.has(l, text); }

  // Members are destroyed in reverse order, so manager_ lets go of its sessions before the
  // radius_, loop_ and clock_ they use are gone.
  tk::CapturedAuthLog log_;
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  tk::ScriptedRadius radius_{loop_};
  tk::RecordingTransmitter* tx_ = nullptr;
  std::shared_ptr<ClientSessionManager> manager_;
  uint8_t id0_ = 0;
};

template <class L>
std::shared_ptr<const L> as(const EapPtr& p) {
  // Gives null for a packet of another type as well as for no packet, so an ASSERT_TRUE on the
  // result checks the type.
  return std::dynamic_pointer_cast<const L>(p);
}

TEST_F(ClientSessionTest, UnansweredIdentityRequestIsResentOnScheduleAndTheSessionReleasedAfterTheLastWait) {
  start();
  ASSERT_EQ(sent_to_cpe(), 1u);
  auto first = as<EapIdentity>(last_to_cpe());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), EapCode::REQUEST);
  EXPECT_EQ(tx_->sent[0].request.key, kCpeKey);
  // Zero stands for not yet released. The condition is polled in 50 ms steps, which is why the
  // upper bounds below allow 0.05 s.
  D released_at{};
  ASSERT_TRUE(loop_.run_until(
      [&] {
        if (manager_->session_count() == 0 && released_at == D{}) released_at = loop_.elapsed();
        return released_at != D{};
      },
      60s, 50ms));
  ASSERT_EQ(sent_to_cpe(), 4u);
  // The waits are 4.9, 9.9, 14.9 and 19.9 s. The sends therefore fall at 0, 4.9, 4.9 + 9.9 = 14.8
  // and 14.8 + 14.9 = 29.7 s, and the last wait ends at 29.7 + 19.9 = 49.6 s, when the session is
  // released.
  const double expected[] = {0.0, 4.9, 14.8, 29.7};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GE(secs(tx_->sent[i].at), expected[i] - 1e-9) << "send " << i;
    EXPECT_LE(secs(tx_->sent[i].at), expected[i] + 0.05) << "send " << i;
    // A resend is the same request, identifier and all.
    EXPECT_EQ(tx_->sent[i].request.packet, tx_->sent[0].request.packet);
  }
  EXPECT_GE(secs(released_at), 49.6 - 1e-9);
  EXPECT_LE(secs(released_at), 49.65);
  EXPECT_TRUE(said(Level::Info, "ident requested: Timeout occurred: 3 retries left"));
  EXPECT_TRUE(said(Level::Info, "ident requested: Timeout occurred: 0 retries left"));
  EXPECT_TRUE(said(Level::Info, "ident requested: No more retries"));
  EXPECT_TRUE(said(Level::Info, "Session: 02:00:00:00:00:01: Released"));
  EXPECT_TRUE(proxy().closed);
  // No identity ever arrived, so nothing was sent to the RADIUS side.
  EXPECT_TRUE(proxy().sent.empty());
}

TEST_F(ClientSessionTest, Md5ExchangeEndsWithSuccessToTheSubscriberAndAnAuthTime) {
  start();
  const uint8_t id = request_id();
  // These 200 ms and the 300 ms before the accept are the time between Start and Success, which
  // gives the 0.500 s expected at the end.
  clock_.advance(200ms);
  from_cpe(tk::identity_response(kCpe, id, "alice"));
  ASSERT_EQ(proxy().sent.size(), 1u);
  const RadiusMessage& request = proxy().sent[0].message;
  EXPECT_EQ(request.identity, "alice");
  // The first request follows no challenge and so carries no state; the second must return the
  // state bytes that the challenge brought.
  EXPECT_FALSE(request.state);
  ASSERT_TRUE(as<EapIdentity>(request.packet));
  ASSERT_TRUE(request.radius_config);
  EXPECT_EQ(request.radius_config->nas_id(), "nas-1");

  // The challenge's RADIUS identifier is not compared; its EAP identifier
  // is the one the response must carry.
  answer(tk::md5_challenge(9, 77));
  auto challenge = as<EapMd5Challenge>(last_to_cpe());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->code(), EapCode::REQUEST);
  EXPECT_EQ(challenge->identifier(), 77);
  EXPECT_EQ(machine().state(), AuthState::AUTH_REQUESTED);
  // A challenge is already reported to the proxy as a success, so the accept later brings the list
  // to two.
  ASSERT_EQ(proxy().successes.size(), 1u);

  from_cpe(tk::md5_response(kCpe, 77));
  ASSERT_EQ(proxy().sent.size(), 2u);
  ASSERT_TRUE(proxy().sent[1].message.state);
  EXPECT_EQ(proxy().sent[1].message.state->bytes(), (Bytes{'s', 't', '1'}));
  EXPECT_EQ(as<EapMd5Challenge>(proxy().sent[1].message.packet)->identifier(), 77);
  // Having relayed the response, the machine waits for the server again, in the same state as
  // after the identity.
  EXPECT_EQ(machine().state(), AuthState::ACCESS_REQUESTED);

  clock_.advance(300ms);
  answer(tk::accept(10, 77));
  auto success = as<EapSuccess>(last_to_cpe());
  ASSERT_TRUE(success);
  EXPECT_EQ(success->identifier(), 77);
  EXPECT_EQ(machine().state(), AuthState::AUTH_AUTHORIZED);
  EXPECT_FALSE(machine().timer_pending());
  EXPECT_EQ(proxy().successes.size(), 2u);
  const auto stats = session()->get_statistics(false, true);
  EXPECT_NEAR(stats.value("Last Auth Wall Clock", 0.0), 0.5, 1e-6) << stats.dump();
  EXPECT_EQ(stats["Tx Counters"]["EAP Success"], 1);
  EXPECT_EQ(stats["Tx Counters"]["RADIUS AUTH Request"], 2);
  EXPECT_TRUE(said(Level::Notice, "Authentication complete: success: Duration (secs): 0.500"));
  // Authorized: nothing more is sent, however long it waits.
  loop_.run_for(60s, 1s);
  EXPECT_EQ(machine().state(), AuthState::AUTH_AUTHORIZED);
  // The three frames are the Identity request, the MD5 challenge and the Success.
  EXPECT_EQ(sent_to_cpe(), 3u);
}

TEST_F(ClientSessionTest, RejectWithoutEapMessageSendsFailureWithTheNextIdentifierAndHoldsThirtySeconds) {
  to_access_requested();
  answer(tk::reject(4, std::nullopt));
  auto failure = as<EapFailure>(last_to_cpe());
  ASSERT_TRUE(failure);
  // The sum is an int, so the cast is needed to wrap as the identifier does: after 255 comes 0,
  // not 256.
  EXPECT_EQ(failure->identifier(), static_cast<uint8_t>(id0_ + 1));
  EXPECT_EQ(machine().state(), AuthState::AUTH_UNAUTHORIZED);
  D released_at{};
  ASSERT_TRUE(loop_.run_until(
      [&] {
        if (manager_->session_count() == 0) released_at = loop_.elapsed();
        return manager_->session_count() == 0;
      },
      40s, 100ms));
  // The hold lasts 30 s and is polled in 100 ms steps, so the release is seen at most 0.1 s late.
  EXPECT_GE(secs(released_at), 30.0 - 1e-9);
  EXPECT_LE(secs(released_at), 30.1 + 1e-9);
  // Only the Identity request and the Failure went out; the hold itself sends nothing.
  EXPECT_EQ(sent_to_cpe(), 2u);
}

TEST_F(ClientSessionTest, StartDuringTheRejectHoldRestartsAtOnce) {
  to_access_requested();
  answer(tk::reject(4, std::nullopt));
  loop_.run_for(10s, 100ms);
  ASSERT_EQ(machine().state(), AuthState::AUTH_UNAUTHORIZED);
  const size_t before = sent_to_cpe();
  from_cpe(tk::start_frame(kCpe), true);
  ASSERT_EQ(sent_to_cpe(), before + 1);
  auto again = as<EapIdentity>(last_to_cpe());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code(), EapCode::REQUEST);
  // The Failure used id0_ + 1, so the new Identity request takes the one after it.
  EXPECT_EQ(again->identifier(), static_cast<uint8_t>(id0_ + 2));
  EXPECT_EQ(machine().state(), AuthState::IDENT_REQUESTED);
  // The hold's timer is gone: the session outlives the 30 s.
  loop_.run_for(25s, 100ms);
  // By now 35 s have passed since the reject, more than the hold. The new Identity request is
  // still within its own schedule, which runs 49.6 s before it gives up.
  EXPECT_EQ(manager_->session_count(), 1u);
}

TEST_F(ClientSessionTest, AnswersThatFailTheirCheckAreDiscardedAndTheRequestRetransmits) {
  struct Case {
    const char* name;
    // A function rather than a ready message, because the identifier to match or miss is known
    // only once the case's session has sent its request.
    std::function<std::shared_ptr<const ServerMessage>(uint8_t id)> answer;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"accept, other EAP id", [](uint8_t id) { return tk::accept(1, static_cast<uint8_t>(id + 5)); },
       "RADIUS Accept: ID mismatch"},
      {"reject, other EAP id", [](uint8_t id) { return tk::reject(1, static_cast<uint8_t>(id + 5)); },
       "RADIUS Reject: ID mismatch"},
      {"accept without EAP-Message",
       [](uint8_t) { return tk::answer_message({2, 1, std::nullopt, std::nullopt}); }, "RADIUS Accept: Missing EapMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh manager and an emptied log, so that text and packets of the case
    // before cannot satisfy its checks.
    manager_->shutdown();
    loop_.settle();
    log_.capture.clear();
    make_manager();
    // The clock runs on from case to case, so send times are measured from here.
    const D t0 = loop_.elapsed();
    to_access_requested();
    answer(c.answer(id0_));
    EXPECT_EQ(machine().state(), AuthState::ACCESS_REQUESTED);
    EXPECT_TRUE(said(Level::Info, c.reason));
    EXPECT_TRUE(said(Level::Info, "access requested: Discarded rx packet"));
    EXPECT_EQ(sent_to_cpe(), 1u);  // the Identity request only
    EXPECT_TRUE(machine().timer_pending());
    ASSERT_TRUE(loop_.run_until([&] { return proxy().sent.size() == 2; }, 10s, 50ms));
    // The first wait is 4.9 s from the original request: the discarded answer neither stopped nor
    // restarted it. The tolerance covers one 50 ms step.
    EXPECT_NEAR(secs(proxy().sent[1].at - t0), 4.9, 0.051);
    // Compares pointers, so the retransmission must carry the very same packet object and not a
    // rebuilt one.
    EXPECT_EQ(proxy().sent[1].message.packet, proxy().sent[0].message.packet);
    EXPECT_EQ(proxy().timeouts.size(), 1u);
    EXPECT_EQ(machine().state(), AuthState::ACCESS_REQUESTED);
  }
}

TEST_F(ClientSessionTest, UnsupportedAndMisplacedResponsesChangeNothing) {
  to_access_requested();
  answer(tk::md5_challenge(9, 50));
  ASSERT_EQ(machine().state(), AuthState::AUTH_REQUESTED);
  // The baseline for the check below that none of the three frames leads to another
  // Access-Request.
  const size_t to_server = proxy().sent.size();

  // TTLS: counted invalid, no trigger.
  from_cpe(tk::ttls_response(kCpe, 50));
  EXPECT_TRUE(said(Level::Error, "Unsupported EAPOL EAP-TTLS packet received: "));
  // Legacy-Nak: taken as an auth response, refused by its check.
  from_cpe(tk::legacy_nak(kCpe, 50, 13));
  EXPECT_TRUE(said(Level::Notice, "EAP-LegacyNAK received: desired auth type: 0x0d"));
  EXPECT_TRUE(said(Level::Info, "auth requested: Invalid Packet: auth requested: Invalid Packet type: EapLegacyNak"));
  EXPECT_TRUE(said(Level::Info, "auth requested: Discarded rx packet"));
  // An identity response is not taken in this state.
  from_cpe(tk::identity_response(kCpe, 50, "alice"));
  EXPECT_TRUE(said(Level::Debug, "Invalid State Transition: Can't trigger event rx_eap_identity_resp from state auth requested!"));

  EXPECT_EQ(machine().state(), AuthState::AUTH_REQUESTED);
  EXPECT_EQ(proxy().sent.size(), to_server);
  const auto rx = session()->get_statistics(false, false)["Rx Counters"];
  // The one invalid packet is the TTLS frame; the Nak was counted as the auth response.
  EXPECT_EQ(rx["Invalid Packet"], 1);
  EXPECT_EQ(rx["Invalid Transition"], 1);
  EXPECT_EQ(rx["EAP AUTH Response"], 1);
  // One is from the opening exchange, the other is the misplaced one: a response is counted as
  // received even when the machine refuses its trigger.
  EXPECT_EQ(rx["EAP IDENT Response"], 2);
}

TEST_F(ClientSessionTest, IdentityResponseWithAnotherIdentifierIsDiscardedAndTheRequestResent) {
  start();
  const uint8_t id = request_id();
  from_cpe(tk::identity_response(kCpe, static_cast<uint8_t>(id + 1), "alice"));
  EXPECT_TRUE(said(Level::Info, "ident requested: Invalid Packet: EAPOL Identity Response: ID mismatch"));
  EXPECT_TRUE(proxy().sent.empty());
  ASSERT_TRUE(loop_.run_until([&] { return sent_to_cpe() == 2; }, 10s, 50ms));
  EXPECT_NEAR(secs(tx_->sent[1].at), 4.9, 0.051);
  // The resent request keeps its identifier, so a response with the original id is still the right
  // one.
  from_cpe(tk::identity_response(kCpe, id, "alice"));
  EXPECT_EQ(proxy().sent.size(), 1u);
}

TEST_F(ClientSessionTest, NinthItemBeforeTheReceiveTaskRunsIsRefusedAndTheTaskRestarted) {
  start();
  auto s = session();
  const uint64_t starts = s->receive_task_starts();
  // All in one turn of the loop: the receive task takes nothing meanwhile.
  asio::post(loop_.loop(), [s] {
    // The queue holds kSessionQueueSize = 8 items, so the ninth call is the first to be refused.
    for (int i = 0; i < 9; ++i) s->rx_packet(SessionItem{tk::ttls_response(kCpe, 1), 0});
  });
  loop_.settle();
  EXPECT_EQ(log_.count(Level::Error, "Rx Queue FULL"), 1u);
  // A first failure restarts the task and keeps the queue; the next test shows what a second in a
  // row does.
  EXPECT_TRUE(said(Level::Error, "RX Queue Failure: 1"));
  EXPECT_TRUE(said(Level::Error, "Attempting to recover receive task failure by canceling and restarting the task"));
  EXPECT_GT(s->receive_task_starts(), starts + 1);
  const auto rx = s->get_statistics(false, false)["Rx Counters"];
  EXPECT_EQ(rx["Invalid Packet"], 8);  // the eight queued ones were processed
  EXPECT_EQ(rx["Queue Full"], 1);
  EXPECT_EQ(rx["Max Queue Depth"], 8);
}

TEST_F(ClientSessionTest, SecondFullQueueInARowReplacesTheQueue) {
  start();
  auto s = session();
  asio::post(loop_.loop(), [s] {
    // The first eight fill the queue, the ninth is failure 1 and restarts the task, the tenth is
    // failure 2 and replaces the queue, and the eleventh finds room in the new one.
    for (int i = 0; i < 11; ++i) s->rx_packet(SessionItem{tk::ttls_response(kCpe, 1), 0});
  });
  loop_.settle();
  EXPECT_TRUE(said(Level::Error, "RX Queue Failure: 2"));
  EXPECT_TRUE(said(Level::Error, "by replacing the RX Queue"));
  const auto rx = s->get_statistics(false, false)["Rx Counters"];
  // The eight queued were lost with the queue; the eleventh went into the new one.
  EXPECT_EQ(rx["Invalid Packet"], 1);
  EXPECT_EQ(rx["Queue Full"], 2);
  EXPECT_EQ(s->queue_failures(), 0);  // a processed item resets the count
}

TEST_F(ClientSessionTest, ItemsBeforeTheSessionTaskStartsWaitInTheHoldingQueue) {
  // Three frames reach the new session before its task has made its queue:
  // the holding queue keeps the last two.
  ASSERT_TRUE(manager_->deliver_to_client(kCpeKey, true, tk::start_frame(kCpe), get_time_ns()));
  // These frames go straight to the manager because from_cpe would settle the loop after each one,
  // and the session's task would start in between.
  ASSERT_TRUE(manager_->deliver_to_client(kCpeKey, false, tk::ttls_response(kCpe, 1), get_time_ns()));
  ASSERT_TRUE(manager_->deliver_to_client(kCpeKey, false, tk::ttls_response(kCpe, 2), get_time_ns()));
  loop_.settle();
  EXPECT_TRUE(said(Level::Debug, "Threading queue full, discarded oldest to make room for newly received packet"));
  EXPECT_EQ(session()->get_statistics(false, false)["Rx Counters"]["Invalid Packet"], 2);
  EXPECT_EQ(sent_to_cpe(), 0u);  // the Start was the one dropped
}

TEST_F(ClientSessionTest, SessionsAreMadeForStartsOnlyAndKeyedInLowerCase) {
  EXPECT_FALSE(from_cpe(tk::identity_response(kCpe, 1, "alice"), false));
  EXPECT_EQ(manager_->session_count(), 0u);
  // A closed RADIUS side gives no proxy, so get_client closes the new session without entering it
  // in the map and returns null.
  radius_.open = false;
  EXPECT_FALSE(from_cpe(tk::start_frame(kCpe), true));
  EXPECT_EQ(manager_->session_count(), 0u);
  radius_.open = true;
  start();
  EXPECT_EQ(manager_->get_client("02:00:00:00:00:01", false), manager_->get_client("02:00:00:00:00:01", true));
  auto released = manager_->release_client("02:00:00:00:00:01");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->key(), kCpeKey);
  EXPECT_EQ(manager_->session_count(), 0u);
  loop_.settle();
  EXPECT_TRUE(released->closed());
  // Only the session made by start() had a proxy to hand back; the refused attempts never got one.
  EXPECT_EQ(radius_.released, 1);
  EXPECT_FALSE(manager_->release_client(kCpeKey));
}

TEST_F(ClientSessionTest, UpperCaseKeysFindTheLowerCaseSession) {
  // The address needs hex letters: kCpeKey has digits only, so it could not show a difference in
  // case.
  const tk::Mac cpe{0x02, 0xab, 0xcd, 0x00, 0x00, 0x09};
  start(cpe);
  EXPECT_TRUE(manager_->get_client("02:AB:CD:00:00:09", false));
  EXPECT_TRUE(manager_->release_client("02:AB:CD:00:00:09"));
  EXPECT_EQ(manager_->session_count(), 0u);
}

TEST_F(ClientSessionTest, LogoffEndsTheSessionInAnyActiveState) {
  to_access_requested();
  answer(tk::md5_challenge(9, 60));
  from_cpe(tk::md5_response(kCpe, 60));
  answer(tk::accept(2, 60));
  ASSERT_EQ(machine().state(), AuthState::AUTH_AUTHORIZED);
  // Held here because the logoff takes the session out of the map, after which session() gives
  // null.
  auto s = session();
  from_cpe(tk::logoff_frame(kCpe));
  EXPECT_EQ(manager_->session_count(), 0u);
  EXPECT_TRUE(said(Level::Info, "Client: 02:00:00:00:00:01 Logoff"));
  EXPECT_TRUE(said(Level::Info, "shutdown: Session Shutdown Requested: Reason: 'Eapol"));
  loop_.settle();
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(s->task_done());
}

TEST_F(ClientSessionTest, RefusedSendShutsTheMachineDown) {
  // Set before the Start so that the very first send, the Identity request, is refused. start()
  // itself still passes, since the session did take the frame.
  tx_->refuse = true;
  start();
  EXPECT_EQ(manager_->session_count(), 0u);
  EXPECT_TRUE(said(Level::Info, "started: sent packet: status: false"));
}

TEST_F(ClientSessionTest, ProxyWithoutKeyShutsTheMachineDown) {
  start();
  // Changed only after start(), when the proxy exists; the identity response is then the first
  // thing that needs it for an Access-Request.
  proxy().give_key = false;
  from_cpe(tk::identity_response(kCpe, request_id(), "alice"));
  EXPECT_EQ(manager_->session_count(), 0u);
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

TEST_F(ClientSessionTest, DumpShowsTheManagerAndEachSession) {
  to_access_requested();
  const auto lines = manager_->core_dump();
  // Four lines come from the manager (rule, worker, loop, count) and five from its one session.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], std::string(31, '-'));
  EXPECT_EQ(lines[1], "ClientSessionManager: Worker Thread: Main");
  EXPECT_EQ(lines[3], "  # Client Sessions: 1");
  EXPECT_EQ(lines[4], "  " + std::string(31, '-'));
  // rfind with position 0 tests only for a prefix, so the line may go on after this text. The
  // retries shown are the waits still to come, the 4.9 s one being already in use.
  EXPECT_EQ(lines[5].rfind("  ClientSession: 02:00:00:00:00:01: Rx Queue: 0/8, State: AuthStateMachine: CPE: "
                           "02:00:00:00:00:01, State: access requested, Last Rx Valid: true, Retries: [9.900, 14.900, "
                           "19.900], RADIUS: ScriptedProxy: 10.0.0.1:1812, Closed: false",
                           0),
            0u)
      << lines[5];
  EXPECT_EQ(lines[6], "    Rx Queue Failures: 0");
  EXPECT_EQ(lines[7], "    Rx Queue: 0/8");
  EXPECT_EQ(manager_->describe(), "ClientSessionManager: 1 Clients");
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

TEST_F(ClientSessionTest, TaskTimingReportsEverySessionThirtySecondsAfterTheLastNewOne) {
  // The switch outlives the fixture, so the test turns it off again once the report has been
  // logged.
  set_task_timing(true);
  manager_->shutdown();
  loop_.settle();
  make_manager(false, true);
  start(tk::cpe_mac(1));
  loop_.run_for(10s, 100ms);
  start(tk::cpe_mac(2));
  // The report timer began anew with the second session.
  loop_.run_for(29s, 100ms);
  // The second session came at 10 s, which moved the report from 30 s to 40 s. At 39 s there must
  // be none, and the 2 s that follow pass the mark.
  EXPECT_FALSE(said(Level::Notice, "Periodic Client Statistics"));
  loop_.run_for(2s, 100ms);
  set_task_timing(false);
  const auto lines = log_.capture.lines();
  std::string report;
  for (const auto& l : lines)
    if (l.message.find("Periodic Client Statistics: 2 sessions: ") != std::string::npos) report = l.message;
  ASSERT_FALSE(report.empty());
  // The log prefix and session count hold no brace, so the first one opens the JSON.
  const auto j = nlohmann::ordered_json::parse(report.substr(report.find('{')));
  for (const char* key : {"02:00:00:00:00:01", "02:00:00:00:00:02"}) {
    ASSERT_TRUE(j.contains(key)) << report;
    // Not an exact count, because nobody answers and the Identity request has been resent by the
    // time of the report.
    EXPECT_GE(j.at(key).at("Tx Counters").at("EAP IDENTITY").get<int>(), 1);
    EXPECT_GT(j.at(key).at("Task Statistics").at("Total Idle Time").get<double>(), 0.0);
  }
  // Read with clear-on-read: the sessions now report only what came after.
  EXPECT_FALSE(manager_->get_client("02:00:00:00:00:01", false)->get_statistics(false, true).contains("Tx Counters"));
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

// The statistics monitor's side of the seam: what each count carried.
class RecordingMonitor final : public PacketStatsMonitor {
 public:
  explicit RecordingMonitor(asio::io_context& loop) : loop_(loop) {}
  asio::io_context& event_loop() override { return loop_; }
  void increment_packets_counter_stats(const std::string& key, const std::string& protocol,
                                       const std::string& direction, const RelayDataFields& settings) override {
    // Stands for a monitor that fails; the session must catch this, log it and carry on.
    if (fail) throw std::runtime_error("monitor closed");
    // The ONU id comes from the settings passed in, which shows that the relay data reached the
    // monitor.
    counts.push_back(key + " " + protocol + " " + direction + " " + settings.onu_id);
  }
  bool fail = false;
  std::vector<std::string> counts;

 private:
  asio::io_context& loop_;
};

TEST_F(ClientSessionTest, PacketsAreCountedOnTheMonitorsLoopWithTheRelayDataSettings) {
  RecordingMonitor monitor(loop_.loop());
  manager_->shutdown();
  loop_.settle();
  make_manager(false, false, &monitor);
  start();
  from_cpe(tk::identity_response(kCpe, request_id(), "alice"));
  answer(tk::md5_challenge(1, 33));
  const std::string k = kCpeKey + " ";
  EXPECT_EQ(monitor.counts, (std::vector<std::string>{
                                k + "eapol rx ALPHe0000001", k + "eapol tx ALPHe0000001",  // Start, Identity request
                                k + "eapol rx ALPHe0000001", k + "radius tx ALPHe0000001",  // response, Access-Request
                                k + "radius rx ALPHe0000001", k + "eapol tx ALPHe0000001",  // challenge, relayed
                            }));
  // The response below causes two counts, eapol rx and radius tx, and each failure must be logged
  // by itself.
  monitor.fail = true;
  from_cpe(tk::md5_response(kCpe, 33));
  EXPECT_TRUE(said(Level::Warning, "Failed to increment eapol rx packet statistics: monitor closed"));
  EXPECT_TRUE(said(Level::Warning, "Failed to increment radius tx packet statistics: monitor closed"));
  EXPECT_EQ(machine().state(), AuthState::ACCESS_REQUESTED);  // counting failures change nothing else
}

TEST_F(ClientSessionTest, DebugModeRefusesASessionOperationFromAnotherThread) {
  manager_->shutdown();
  loop_.settle();
  // Debug mode is what turns the thread check on.
  make_manager(true);
  start();
  auto s = session();
  std::string error;
  std::thread other([&] {
    // Caught inside the thread, because an exception leaving a std::thread's function ends the
    // process.
    try {
      s->rx_packet(SessionItem{tk::start_frame(kCpe), 0});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // The join also makes the other thread's write to error visible to the check that follows.
  other.join();
  EXPECT_EQ(error, "ClientSession: Non-thread-safe operation invoked on an event loop other than the current one");
}

}  // namespace
}  // namespace kesta
