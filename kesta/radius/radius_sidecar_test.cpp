// The session manager's sidecar messages as the "RADIUS" start builds the
// side (monitor, running configuration and manager bound by
// make_radius_side), with real server sessions on loopback, against the
// test database server on the test clock; a UDP listener stands for the
// sidecar peer and decodes each datagram with the generated classes.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <vector>

#include "kesta/db/tmongo_auth.h"
#include "kesta/proto/zovero_proto_buf.h"
#include "kesta/radius/radius_startup.h"
#include "sidecar.pb.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/server_session_fakes.h"
#include "testing/support/kesta/udp_listener.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;
namespace mt = common::mongo::testing;

// Runs the RADIUS side against a test database and checks which changes put a protobuf datagram on
// the wire. start() stores the configuration documents, builds the side and launches its main
// task, after which the manager and sessions run on the driven loop with a thread pool beside it.
// Tests make a change through a session or the database, run the loop, and read the outcome from
// peer_, the log and the current configuration. pump() is limited by real time and until() by test
// time, so the helper has to match what is being waited for.
constexpr const char* kScDev = "02:aa:bb:cc:dd:0c";
constexpr const char* kScSecret = "sidecar-s3cret-bytes";
// Has to match the monitor's log prefix exactly, since passes() recognises a configuration pass by
// this text.
const std::string kScPrefix = std::string("Authenticator ") + kScDev + ": RadiusConfigMonitor: ";

json sc_server(const std::string& ip, int port, int priority) {
  return json{{"IP Address", ip}, {"Port", port}, {"Priority", priority}};
}

json sc_radius(std::vector<json> servers) {
  return json{{"Shared Secret", kScSecret},
              {"Servers", servers},
              {"User Access Monitoring", {{"Enable", false}}},
              {"Failure Threshold", 4}};
}

class RadiusSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    // One second instead of a long default, so a database that cannot be reached fails the test
    // quickly.
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<TMongoAuth>(kScDev, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
  }
  void TearDown() override {
    // The lambda holds its own reference to the manager, so the manager lives until the close has
    // run on its loop.
    if (side_.manager) asio::post(loop_.loop(), [m = side_.manager] { m->close(); });
    loop_.settle();
    // Dropping the side may leave more work on the loop, hence the second settle. The pool is
    // joined last, when nothing here will hand it new work.
    side_ = {};
    loop_.settle();
    pool_.join();
  }

  json init(bool enable) const {
    return json{{"interface", "eth-test"},
                {"CNTL", {{"UMT interface", "vethS"}}},
                {"Protobuf", {{"enable", enable}, {"server_address", "127.0.0.1"}, {"server_port", peer_.port()}}}};
  }
  void start(json app_config, const json& section) {
    // Both documents are stored before the side is built, so they are there for its first read.
    ASSERT_TRUE(db_->insert("CNTL-CFG", kScDev, json{{"RADIUS", section}}, true));
    ASSERT_TRUE(db_->insert("CNTL-ENGINE-STATE", kScDev, json{{"Relay", {{"Version", "relay"}}}}, true));
    RadiusSideOptions o;
    o.device_id = kScDev;
    o.app_config = std::move(app_config);
    o.loop = &loop_.loop();
    o.pool = &pool_;
    o.database = db_.get();
    o.out = out_.f;
    o.debug = true;
    // Real sessions and endpoints; the monitors only record.
    o.monitor_factory = [](RadiusServerSession&) { return std::make_unique<tk::RecordingMonitor>(); };
    side_ = make_radius_side(std::move(o));
    asio::co_spawn(loop_.loop(), radius_manager_main_task(side_), asio::detached);
  }
  // Counts passes since the log was created, so a test that waits for a new pass takes the count
  // first and compares against it.
  size_t passes() const { return log_.count(Level::Info, kScPrefix + "Checking RADIUS configuration"); }
  // Runs the loop in real time, the test clock 1 ms a step.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds real_limit = 8s) {
    // The deadline uses the steady clock because database replies arrive in real time, however far
    // the test clock has been advanced. The predicate is tried once more after the deadline.
    const auto end = std::chrono::steady_clock::now() + real_limit;
    while (std::chrono::steady_clock::now() < end) {
      clock_.advance(1ms);
      loop_.settle();
      if (pred()) return true;
    }
    return pred();
  }
  bool until(const std::function<bool()>& pred, common::Clock::duration limit) {
    // Suits waits on periods of the test clock, such as the next configuration pass, and takes 50
    // ms steps to cross them quickly.
    return loop_.run_until(pred, limit, 50ms);
  }
  // The next datagram (the loop runs meanwhile), decoded; every one is
  // scanned for the secret's bytes.
  std::optional<SideCarMessage> next_message(std::chrono::milliseconds limit = 3s) {
    std::optional<tk::UdpListener::Received> got;
    // A zero wait on the listener keeps the loop turning, which the sender needs in order to send
    // anything at all.
    pump([&] { return (got = peer_.next(0ms)).has_value(); }, limit);
    // Running out of time is a valid result: tests use a short limit and expect nullopt to show
    // that nothing was sent.
    if (!got) return std::nullopt;
    EXPECT_EQ(got->bytes.find(kScSecret), std::string::npos) << "the shared secret left the process";
    SideCarMessage m;
    EXPECT_TRUE(m.ParseFromString(got->bytes));
    return m;
  }
  std::shared_ptr<RadiusServerSession> session(const std::string& ip, uint16_t port) {
    return side_.manager->get_session(ServerKey{ip, port});
  }
  // Fire down and up on a session, on its loop.
  void take_down(const std::shared_ptr<RadiusServerSession>& s) {
    // The session's state belongs to its own loop, so the event is posted there. The captured
    // pointer keeps the session alive until it runs.
    asio::post(s->event_loop(), [s] { s->down(ServerEvent{false, false, "test"}); });
  }
  void bring_up(const std::shared_ptr<RadiusServerSession>& s) {
    asio::post(s->event_loop(), [s] { s->up(ServerEvent{false, false, "test"}); });
  }
  static void expect_servers(const CntlAuthStateGetResponse& r, const std::vector<std::string>& ips) {
    // A wrong count returns here, before the loop below could index past the end of the message.
    ASSERT_EQ(static_cast<size_t>(r.serversstate_size()), ips.size());
    for (size_t i = 0; i < ips.size(); ++i) EXPECT_EQ(r.serversstate(static_cast<int>(i)).ipaddress(), ips[i]) << i;
  }

  tk::CapturedAuthLog log_;
  common::logging::Stream out_;
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  tk::UdpListener peer_;
  testkit::mongo::TestServer server_{mt::server_options()};
  std::unique_ptr<TMongoAuth> db_;
  asio::thread_pool pool_{2};
  RadiusSide side_;
};

TEST_F(RadiusSidecarTest, EachChangeOfTheActiveServerSendsOneAuthStateMessageAndNothingElseDoes) {
  ASSERT_NO_FATAL_FAILURE(
      start(init(true), sc_radius({sc_server("127.0.0.1", 18121, 2), sc_server("127.0.0.2", 18122, 1)})));
  // Waits in real time, because the configuration is read from the database before it can become
  // valid.
  ASSERT_TRUE(pump([&] { return side_.monitor->valid_config(); })) << mt::dump(log_.capture);
  EXPECT_TRUE(side_.manager->protobuf_enabled());

  // The first choice after start-up (server 1, priority 1) sends one.
  ASSERT_TRUE(until([&] { return passes() >= 1; }, 8s)) << mt::dump(log_.capture);
  std::optional<SideCarMessage> m = next_message();
  ASSERT_TRUE(m) << mt::dump(log_.capture);
  EXPECT_EQ(m->header().recordtype(), CNTL_AUTH_STATE);
  EXPECT_EQ(m->header().recordsubtype(), CNTL_RADIUS_CFG);
  EXPECT_EQ(m->header().messagetype(), UNSOLICITED);
  EXPECT_EQ(m->header().messageprocessingtype(), UNKNOWN_MESSAGE_PROCESSING_TYPE);
  // The sequence starts at 1, which also shows that no earlier message was sent.
  EXPECT_EQ(m->header().sequencenumber(), 1u);
  ASSERT_TRUE(m->has_cntlauthstategetresponse());
  EXPECT_EQ(m->cntlauthstategetresponse().rspcode(), SUCCESS);
  EXPECT_EQ(m->cntlauthstategetresponse().controllermacaddress(), kScDev);
  // Servers are listed in configuration order, not by priority: the active one, with the lower
  // priority number, is second.
  expect_servers(m->cntlauthstategetresponse(), {"127.0.0.1", "127.0.0.2"});
  // Read after the document was written for this choice, not before.
  EXPECT_EQ(m->cntlauthstategetresponse().cntlstate().activeserver(), 1u);
  EXPECT_FALSE(m->cntlauthstategetresponse().radiusstate().has_sharedsecret());
  EXPECT_TRUE(log_.has(Level::Debug, std::string("Unsolicited protobuf message sent: Record Type: CNTL_AUTH_STATE, "
                                                 "Record Sub Type: CNTL_RADIUS_CFG, Device: ") + kScDev + "."));

  auto a = session("127.0.0.1", 18121);
  auto b = session("127.0.0.2", 18122);
  ASSERT_TRUE(a && b);
  // Both sessions must be up before the quiet phase, or their own start-up changes would blur what
  // is being tested.
  ASSERT_TRUE(pump([&] { return a->state() == ServerState::UP && b->state() == ServerState::UP; }))
      << mt::dump(log_.capture);

  // A pass that changes nothing, and state changes of the server that is
  // not active, send nothing.
  size_t n = passes();
  ASSERT_TRUE(until([&] { return passes() > n; }, 12s));
  n = passes();
  take_down(a);
  // Waiting for a further pass as well as the state change gives the monitor a chance to react, so
  // the silence checked later means something.
  ASSERT_TRUE(pump([&] { return a->state() == ServerState::DOWN && passes() > n; })) << mt::dump(log_.capture);
  n = passes();
  bring_up(a);
  ASSERT_TRUE(pump([&] { return a->state() == ServerState::UP && passes() > n; })) << mt::dump(log_.capture);
  EXPECT_FALSE(next_message(300ms)) << "the active server did not change";
  // Server 1 stayed active although server 0 went down and came back.
  EXPECT_EQ(side_.monitor->current_config()->active_index(), 1u);

  // The active server goes down: the up server 0 takes over, and one
  // message follows.
  take_down(b);
  ASSERT_TRUE(pump([&] { return side_.monitor->current_config()->active_index() == 0u; })) << mt::dump(log_.capture);
  m = next_message();
  ASSERT_TRUE(m) << mt::dump(log_.capture);
  EXPECT_EQ(m->cntlauthstategetresponse().rspcode(), SUCCESS);
  expect_servers(m->cntlauthstategetresponse(), {"127.0.0.1", "127.0.0.2"});
  EXPECT_EQ(m->cntlauthstategetresponse().cntlstate().activeserver(), 0u);
  // The second read shows that one switch does not produce a duplicate.
  EXPECT_FALSE(next_message(300ms)) << "one message a change";
}

TEST_F(RadiusSidecarTest, ALowerCaseStatusGivesMongoFailureAndNoMessage) {
  ASSERT_NO_FATAL_FAILURE(start(init(true), sc_radius({sc_server("127.0.0.1", 18123, 1)})));
  ASSERT_TRUE(until([&] { return passes() >= 1; }, 12s)) << mt::dump(log_.capture);
  // Takes the start-up message off the listener, so that it cannot be mistaken for one sent after
  // the status is changed.
  ASSERT_TRUE(next_message()) << mt::dump(log_.capture);

  // As the move of the proxies asks for it.
  ASSERT_TRUE(db_->update("CNTL-AUTH-STATE", kScDev, json{{"$set", {{"Servers.0.Status", "up"}}}}));
  // Asks for the message directly on the manager's loop, since changing the document does not
  // change the active server.
  asio::post(loop_.loop(), [m = side_.manager] { m->build_and_send_protobuf(); });
  ASSERT_TRUE(pump([&] {
    return log_.has(Level::Error, std::string("Unsolicited protobuf message creation error for CNTL: ") + kScDev +
                                      "  Error Response Code: MONGO_FAILURE");
  })) << mt::dump(log_.capture);
  // The stored status is compared with its case, so "up" is refused, and the error names the value
  // found.
  EXPECT_TRUE(log_.has(Level::Error, "Error while processing mongodb entries from document: Invalid server status: up"));
  EXPECT_FALSE(next_message(300ms));
}

TEST_F(RadiusSidecarTest, WithTheSidecarOffNoSenderExistsAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(
      start(init(false), sc_radius({sc_server("127.0.0.1", 18124, 2), sc_server("127.0.0.2", 18125, 1)})));
  ASSERT_TRUE(until([&] { return passes() >= 1; }, 12s)) << mt::dump(log_.capture);
  // Choosing the server works without the sidecar: priority 1 still beats priority 2, so server 1
  // is active and a message would have been due.
  EXPECT_EQ(side_.monitor->current_config()->active_index(), 1u);
  EXPECT_FALSE(side_.manager->protobuf_enabled());
  EXPECT_FALSE(next_message(300ms));
  EXPECT_FALSE(log_.has(Level::Debug, "Unsolicited protobuf message sent"));
  // A missing sender is a normal state and must not be logged as a failed send.
  EXPECT_FALSE(log_.has(Level::Error, "Unsolicited protobuf message"));
}

TEST_F(RadiusSidecarTest, TheSwitchTurnsTheSenderOnAndOffAndCloseDropsIt) {
  ASSERT_NO_FATAL_FAILURE(start(init(false), sc_radius({sc_server("127.0.0.1", 18126, 1)})));
  auto& m = *side_.manager;
  EXPECT_FALSE(m.protobuf_enabled());
  m.set_protobuf_enabled(true);
  EXPECT_TRUE(m.protobuf_enabled());
  m.set_protobuf_enabled(false);
  EXPECT_FALSE(m.protobuf_enabled());
  // Turned on again before the close, so that the sender's absence afterwards can only come from
  // closing.
  m.set_protobuf_enabled(true);
  asio::post(loop_.loop(), [s = side_.manager] { s->close(); });
  // The close runs on the loop, so the switch is read only after the manager reports itself
  // closed.
  ASSERT_TRUE(pump([&] { return m.closed(); }));
  EXPECT_FALSE(m.protobuf_enabled()) << "close takes the sender";
  m.set_protobuf_enabled(true);
  EXPECT_FALSE(m.protobuf_enabled()) << "a closed manager makes none";
}

}  // namespace
}  // namespace kesta
