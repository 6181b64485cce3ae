// The authenticator with the daemon's own tables against real FreeRADIUS
// servers in one namespace (127.0.0.1 and 127.0.0.2), its documents in the
// test database server and scripted EAP-MD5 supplicants behind the relay's
// end of the veth: the choice of the active server, fail-over when the
// active server stops answering (SIGSTOP), recovery by heartbeats that a
// Reject answers (SIGCONT), the state kept over a restart, and what a
// reordered or re-prioritised list writes. Real time throughout: the
// thresholds, periods and retransmission waits are kept small.

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kesta/authenticator.h"
#include "kesta/radius_subsystem.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_suite.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/app_runner.h"
#include "testing/support/kesta/eapol_end.h"
#include "testing/support/kesta/md5_supplicants.h"
#include "testing/support/kesta/relay_end.h"
#include "testing/support/kesta/udp_listener.h"
#include "sidecar.pb.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
namespace mt = common::mongo::testing;
namespace tk = testkit::kesta;

constexpr const char* kSecret = "failover-s3cret";
constexpr const char* kDev = "00:00:00:00:00:00";  // "lo" in the servers' namespace
const std::array<std::string, 2> kServerIps = {"127.0.0.1", "127.0.0.2"};

struct FailoverWorld {
  // Declared before the servers so that it is destroyed after them, since they run in its
  // namespace.
  testkit::NetnsFixture fx;
  std::string ns_srv;
  std::vector<std::unique_ptr<testkit::peers::FreeRadiusServer>> radius;
};

// Keeps the RADIUS servers in a world shared by the suite, while the database, supplicants and
// daemon are new for each test. A test stores its documents, calls start_app, and then waits
// through serve_until or logged, which also drive the supplicants. Whatever a test does to a
// shared server's process has to be undone in TearDown.
class KestaFailoverPeer : public testkit::peers::SharedPeerSuite<KestaFailoverPeer, FailoverWorld> {
 public:
  static constexpr const char* kProgram = "freeradius";
  static void build(FailoverWorld& w) {
    w.ns_srv = w.fx.add_namespace();
    for (const auto& ip : kServerIps) {
      testkit::peers::FreeRadiusOptions o;
      o.netns = w.ns_srv;
      o.listen_address = ip;
      o.clients = {{"kesta", "127.0.0.0/8", kSecret}};
      o.users = {{"alice", "alice-pw"}};
      w.radius.push_back(std::make_unique<testkit::peers::FreeRadiusServer>(o));
    }
  }
  static bool ready(const FailoverWorld& w) { return w.radius.size() == kServerIps.size(); }

 protected:
  void SetUp() override {
    SharedPeerSuite::SetUp();
    // The base can skip or fail the test; returning here leaves app_ and runner_ empty, a state
    // TearDown accepts.
    if (HasFatalFailure() || IsSkipped()) return;
    clear_exit_flag();
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<common::mongo::TMongo>(0, "fixture", true, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
    ns_cli_ = fx_.add_namespace();
    // The EAPOL end carries the name the init file gives it: the monitor's
    // port identity is its MAC.
    const tk::EapolEnd end = tk::add_named_eapol_end(fx_, ns_cli_);
    umt_ = end.umt_interface;
    relay_ = std::make_unique<tk::RelayEnd>(end.relay, ns_cli_);
    subs_ = std::make_unique<tk::Md5Supplicants>(*relay_);
  }
  // The order matters. Paused servers are resumed first because later tests share them; the app is
  // closed while the loop still runs, as its main task has to finish there; then the loop is
  // stopped and its thread joined, and app_ is destroyed once that thread is gone. A main task
  // that misses the 20 s is reported, but the cleanup goes on.
  void TearDown() override {
    for (size_t i = 0; world_ && i < world_->radius.size(); ++i) resume(i);
    if (app_) {
      app_->close();
      if (done_.valid()) {
        EXPECT_EQ(done_.wait_for(20s), std::future_status::ready);
      }
    }
    work_.reset();
    if (runner_.joinable()) {
      loop_.stop();
      runner_.join();
    }
    app_.reset();
    clear_exit_flag();
  }

  static json server(size_t i, int priority) {
    return json{{"IP Address", kServerIps[i]}, {"Port", 1812}, {"Priority", priority}};
  }
  // A failure threshold of 4 under 6 retransmissions lets one unanswered client take a server down
  // before its own attempts run out, so it can still finish at the other server. The log texts the
  // tests expect quote the thresholds 4 and 2 and have to change with them.
  static json radius(json servers, int retransmit_timeout = 1, bool monitoring = true) {
    return json{{"Shared Secret", kSecret},
                {"Servers", std::move(servers)},
                {"User Access Monitoring",
                 {{"Enable", monitoring}, {"Check Interval", 5}, {"Recover Threshold", 2}, {"Username", "OrvikTestServer"}}},
                {"Failure Threshold", 4},
                {"Auth Retransmit Num", 6},
                {"Auth Retransmit Timeout", retransmit_timeout},
                {"Auth Retransmit Backoff Time", 0}};
  }
  void put(const char* coll, const json& doc) { ASSERT_TRUE(db_->insert(coll, std::string(kDev), doc, true)); }
  void put_cfg(const json& section) {
    put("CNTL-CFG", json{{"RADIUS", section}, {"Logging", {{"Auth", {{"Console", "INFO"}}}}}});
  }
  void put_engine() { put("CNTL-ENGINE-STATE", json{{"Relay", {{"Version", "relay"}}}}); }
  json stored(const char* coll) { return db_->find(coll, std::string(kDev)).value_or(json()); }
  // Null until the document holds an active server, and null does not equal an index, so a poll
  // for active_server() == 1 stays false before the first write.
  json active_server() {
    const json doc = stored("CNTL-AUTH-STATE");
    return doc.is_object() ? doc.value("Active Server", json()) : json();
  }

  void start_app() {
    json c = mt::init_for(server_);
    c["interface"] = "lo";
    c["interface_namespace"] = world_->ns_srv;
    c["CNTL"] = {{"Auth", true}, {"UMT interface", umt_}};
    c["Logging"] = {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}};
    c["Authenticator"] = {{"Debug", true}, {"Leaks", 0}, {"Threading", 3}, {"Timed", false}, {"Database Threading", 4}};
    // Copied last, so an entry in extra_init_ replaces a default of the same name; it has to be
    // filled before start_app is called.
    for (const auto& [k, v] : extra_init_.items()) c[k] = v;
    AuthenticatorOptions o;
    o.out = out_.f;
    o.dump_directory = dir_.path();
    app_ = std::make_unique<Authenticator>(c, loop_, SubsystemTables::standard(), o);
    done_ = tk::run_main_task(loop_, *app_, runner_);
  }
  // Answers the supplicants until pred holds (real time, bounded).
  bool serve_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      subs_->answer();
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  bool logged(Level l, const std::string& text, std::chrono::seconds limit) {
    return serve_until([&] { return log_.has(l, text); }, limit);
  }
  std::shared_ptr<RadiusServerSessionManager> manager() const { return radius_manager_of(*app_); }
  // Every proxy registered under the session of server i.
  bool proxies_at(size_t i) {
    auto m = manager();
    if (!m) return false;
    const auto keys = m->proxy_keys();
    // No proxies counts as not moved; otherwise the loop below would pass on an empty list.
    if (keys.empty()) return false;
    for (const auto& [server, client] : keys)
      if (!(server == ServerKey{kServerIps[i], 1812})) return false;
    return true;
  }
  // Matches the User-Name exactly, so heartbeats sent under the monitoring user do not count as
  // requests for a subscriber.
  bool asked(size_t i, const std::string& user) {
    for (const auto& r : world_->radius[i]->detail())
      for (const auto& [k, v] : r)
        if (k == "User-Name" && v == user) return true;
    return false;
  }
  // A stopped process keeps its socket, so requests to it go unanswered instead of being refused,
  // which makes the client count timeouts.
  void pause(size_t i) { ASSERT_EQ(::kill(world_->radius[i]->process().pid(), SIGSTOP), 0); }
  void resume(size_t i) { ::kill(world_->radius[i]->process().pid(), SIGCONT); }
  std::string dump() const { return mt::dump(log_); }
  // Tests take this count before a change and wait for it to grow, which shows that another pass
  // was logged.
  size_t passes() const { return log_.count(Level::Info, prefix_ + "RadiusConfigMonitor: Checking RADIUS configuration"); }
  // The operation types of the CNTL-AUTH-STATE changes seen within `limit`.
  static std::vector<std::string> changes(common::mongo::ChangeStream& s, std::chrono::seconds limit) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Listens for the whole limit instead of stopping at the first event, so that an unexpected
    // second write appears in the result too. A stream error ends it early with what was seen so
    // far.
    while (std::chrono::steady_clock::now() < end) {
      auto n = s.try_next();
      if (n.status == common::mongo::ChangeStream::Status::Error) break;
      if (n.status == common::mongo::ChangeStream::Status::Event) out.push_back(n.event.operation_type);
    }
    return out;
  }

  const std::string prefix_ = std::string("Authenticator ") + kDev + ": ";
  json extra_init_ = json::object();  // keys added to the init file
  common::logging::LogCapture log_{"Auth"};
  common::logging::TempDir dir_;
  common::logging::Stream out_;
  testkit::NetnsFixture fx_;
  std::string ns_cli_;
  std::string umt_;
  // A replica set member: the statistics request listener needs change streams.
  static testkit::mongo::ServerOptions replica_member() {
    auto o = mt::server_options();
    o.replica_set = "rs0";
    return o;
  }
  testkit::mongo::TestServer server_{replica_member()};
  std::unique_ptr<common::mongo::TMongo> db_;
  std::unique_ptr<tk::RelayEnd> relay_;
  std::unique_ptr<tk::Md5Supplicants> subs_;
  // Declared before the work guard and app_, which both refer to it and so are destroyed first.
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
  std::unique_ptr<Authenticator> app_;
  std::future<void> done_;
};

// The lower priority number wins: server 1 has priority 1 and server 0 has priority 2, so the
// expected active index is 1, then 0 after the pause, and 1 again after the recovery.
TEST_F(KestaFailoverPeer, TheActiveServerFailsOverOnRetransmissionsAndTakesOverAgainOnAnsweredHeartbeats) {
  put_cfg(radius(json::array({server(0, 2), server(1, 1)})));
  put_engine();
  start_app();
  ASSERT_TRUE(serve_until([&] { return active_server() == 1; }, 15s)) << dump();

  // Server 1 (priority 1) serves the first subscriber end to end.
  const tk::Mac a = tk::cpe_mac(1);
  subs_->add(a);
  subs_->start(a);
  ASSERT_TRUE(serve_until([&] { return subs_->at(a).success; }, 10s)) << dump();
  EXPECT_TRUE(asked(1, "alice"));
  EXPECT_FALSE(asked(0, "alice"));

  // Server 1 stops answering; the next subscriber's retransmissions count against it.
  pause(1);
  const tk::Mac b = tk::cpe_mac(2);
  subs_->add(b);
  subs_->start(b);
  const std::string down = "Server 127.0.0.2:1812: DOWN: State Machine: entering DOWN - Client Rx timeout threshold (4) reached";
  ASSERT_TRUE(logged(Level::Notice, down, 15s)) << dump();
  ASSERT_TRUE(serve_until([&] { return active_server() == 0 && proxies_at(0); }, 5s)) << dump();
  EXPECT_TRUE(log_.has(Level::Notice,
                       prefix_ + "RadiusConfigMonitor: Changing server key from 127.0.0.2:1812 to 127.0.0.1:1812 w/ index: 0"));
  // Its authentication goes on at server 0.
  EXPECT_TRUE(serve_until([&] { return subs_->at(b).success; }, 10s)) << dump();
  EXPECT_TRUE(asked(0, "alice"));
  EXPECT_EQ(stored("CNTL-AUTH-STATE")["Servers"][1]["Status"], "DOWN");

  // Answered again (a Reject for the test user counts), two heartbeats bring it back.
  resume(1);
  ASSERT_TRUE(logged(Level::Notice, "Server 127.0.0.2:1812: UP: State Machine: entering UP - User Access Monitoring recover threshold (2) reached",
                     20s))
      << dump();
  // Server 0 is still running here; the recovered server takes over because of its better
  // priority.
  ASSERT_TRUE(serve_until([&] { return active_server() == 1 && proxies_at(1); }, 5s)) << dump();
  EXPECT_EQ(stored("CNTL-AUTH-STATE")["Servers"][1]["Status"], "UP");
}

// An empty server list still validates, so the daemon starts with no session to send through. The
// retransmit timeout of 3 instead of 1 gives the waiting client more time to see the new list
// before its 6 retransmissions are used up.
TEST_F(KestaFailoverPeer, WithoutServersProxiesWaitOnTheNoServerSessionAndMoveOnceOneIsConfigured) {
  put_cfg(radius(json::array(), 3));
  put_engine();
  start_app();
  ASSERT_TRUE(logged(Level::Notice, prefix_ + "RadiusConfigMonitor: Configuration is valid", 15s)) << dump();
  const tk::Mac c = tk::cpe_mac(3);
  subs_->add(c);
  subs_->start(c);
  ASSERT_TRUE(serve_until(
      [&] {
        auto m = manager();
        return m && m->proxy_keys().size() == 1 && m->proxy_keys()[0].first == kNoServerKey;
      },
      10s))
      << dump();
  // The place where proxies wait under kNoServerKey is not counted as a session.
  EXPECT_EQ(manager()->session_count(), 0u);

  put_cfg(radius(json::array({server(0, 1)}), 3));
  ASSERT_TRUE(serve_until([&] { return proxies_at(0); }, 15s)) << dump();
  EXPECT_TRUE(log_.has(Level::Notice,
                       prefix_ + "RadiusConfigMonitor: Changing server key from 0.0.0.0:0 to 127.0.0.1:1812 w/ index: 0"));
  // The retransmission after the move reaches the server.
  EXPECT_TRUE(serve_until([&] { return subs_->at(c).success; }, 20s)) << dump();
  EXPECT_EQ(active_server(), 0);
}

// Stores the configuration without the engine state document, so validation has to wait; once
// put_engine supplies it, the daemon adds its own sections to that document.
TEST_F(KestaFailoverPeer, BeforeTheRelayValidationWaitsForTheEngineStateDocument) {
  put_cfg(radius(json::array({server(0, 1)})));
  start_app();
  const std::string missing =
      std::string("db_init_cntl_engine_state - Collection CNTL-ENGINE-STATE not found for controller: ") + kDev;
  ASSERT_TRUE(logged(Level::Warning, missing, 10s)) << dump();
  // Checked after the warning was logged, so the daemon has already looked for the document and is
  // not merely slow to start.
  EXPECT_FALSE(log_.has(Level::Notice, "Configuration is valid"));
  EXPECT_TRUE(stored("CNTL-AUTH-STATE").is_null());
  put_engine();
  ASSERT_TRUE(logged(Level::Notice, prefix_ + "RadiusConfigMonitor: Configuration is valid", 15s)) << dump();
  const json engine = stored("CNTL-ENGINE-STATE");
  // The Relay section was written by the test, so finding it again shows that the daemon's write
  // kept what was there.
  EXPECT_EQ(engine["Relay"]["Version"], "relay");
  EXPECT_EQ(engine["Auth"]["UMT Interface"], umt_ + "eap");
  EXPECT_EQ(engine["Logging"]["Auth"]["Console"], "INFO");
  // put_cfg sets a Console level and no MongoDB level, so DISABLE is a value the daemon filled in.
  EXPECT_EQ(engine["Logging"]["Auth"]["MongoDB"], "DISABLE");
  EXPECT_TRUE(serve_until([&] { return active_server() == 0; }, 10s)) << dump();
}

// The restart is played by storing an earlier run's state before the daemon starts. Server 1 would
// win on priority, 1 against 2, and is stored as active, but its DOWN status makes server 0 the
// choice.
TEST_F(KestaFailoverPeer, AStoredDownServerStaysDownAfterARestartAndReorderingKeepsTheActiveKey) {
  json old = json::array();
  old.push_back(json{{"IP Address", kServerIps[0]}, {"Port", 1812}, {"Status", "UP"}, {"Total Auth Complete", 3}});
  old.push_back(json{{"IP Address", kServerIps[1]}, {"Port", 1812}, {"Status", "DOWN"}, {"Total Auth Timeout", 7},
                     {"Last State Change", "2026-01-01 00:00:00"}});
  put("CNTL-AUTH-STATE", json{{"Servers", old}, {"Active Server", 1}});
  // Without monitoring nothing brings server 1 back.
  put_cfg(radius(json::array({server(0, 2), server(1, 1)}), 1, false));
  put_engine();
  start_app();
  ASSERT_TRUE(serve_until([&] { return active_server() == 0; }, 15s)) << dump();
  auto s1 = manager()->get_session(ServerKey{kServerIps[1], 1812});
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->state(), ServerState::DOWN);
  json doc = stored("CNTL-AUTH-STATE");
  EXPECT_EQ(doc["Servers"][1]["Status"], "DOWN");
  // The counters and the time of the last change match the stored document, which shows that the
  // start carried them over instead of resetting them.
  EXPECT_EQ(doc["Servers"][1]["Total Auth Timeout"], 7);
  EXPECT_EQ(doc["Servers"][1]["Last State Change"], "2026-01-01 00:00:00");
  EXPECT_EQ(doc["Servers"][0]["Total Auth Complete"], 3);

  // Opened after the first choice has been written, so that write is not part of the sequences
  // checked below.
  auto watch = db_->watch(common::mongo::WatchScope::of("CNTL-AUTH-STATE"), json::array());
  ASSERT_TRUE(watch.stream) << watch.error.message;
  const std::string changing = prefix_ + "RadiusConfigMonitor: Changing server key";
  const size_t moves = log_.count(Level::Notice, changing);
  const size_t proxy_moves = log_.count(Level::Notice, "Updating RADIUS Client proxies");

  // Reordered: the same key at another index, told at NOTICE; the list
  // changed, so the document is replaced whole.
  size_t n = passes();
  put_cfg(radius(json::array({server(1, 1), server(0, 2)}), 1, false));
  ASSERT_TRUE(serve_until([&] { return passes() > n && active_server() == 1; }, 15s)) << dump();
  EXPECT_TRUE(log_.has(Level::Notice, prefix_ + "RadiusConfigMonitor: Selecting active server: Next -> Index: 1, Key: 127.0.0.1:1812"));
  EXPECT_EQ(log_.count(Level::Notice, changing), moves);
  EXPECT_EQ(log_.count(Level::Notice, "Updating RADIUS Client proxies"), proxy_moves);
  // The whole sequence is compared, so one replace and no further write within the 2 s is
  // required.
  EXPECT_EQ(changes(*watch.stream, 2s), std::vector<std::string>{"replace"});

  // A pass that changes nothing writes the values with "$set".
  n = passes();
  ASSERT_TRUE(serve_until([&] { return passes() > n; }, 12s));
  EXPECT_EQ(changes(*watch.stream, 2s), std::vector<std::string>{"update"});

  // A new priority for server 1 is a changed list: replaced whole again.
  n = passes();
  put_cfg(radius(json::array({server(1, 3), server(0, 2)}), 1, false));
  ASSERT_TRUE(serve_until([&] { return passes() > n; }, 12s));
  EXPECT_EQ(changes(*watch.stream, 2s), std::vector<std::string>{"replace"});
  EXPECT_TRUE(common::eventually([&] { return stored("CNTL-AUTH-STATE")["Servers"][0]["Priority"] == 3; }));
  EXPECT_EQ(active_server(), 1);
}

// With the sidecar on, the first choice and the fail-over each reach a
// UDP listener as one authentication-state message; no datagram carries
// the shared secret.
TEST_F(KestaFailoverPeer, WithTheSidecarOnEachChangeOfTheActiveServerReachesThePeer) {
  tk::UdpListener sidecar;
  extra_init_["Protobuf"] = {{"enable", true}, {"server_address", "127.0.0.1"}, {"server_port", sidecar.port()}};
  std::vector<SideCarMessage> got;
  // Drains the waiting datagrams without blocking and adds them to got, so the returned size is a
  // running total and repeated calls from a poll lose nothing.
  auto take = [&] {
    while (auto d = sidecar.next(std::chrono::milliseconds(0))) {
      // Searches the raw bytes before parsing, so the secret would be found in whatever field
      // carried it as plain text.
      EXPECT_EQ(d->bytes.find(kSecret), std::string::npos) << "the shared secret left the process";
      SideCarMessage m;
      EXPECT_TRUE(m.ParseFromString(d->bytes));
      got.push_back(m);
    }
    return got;
  };
  put_cfg(radius(json::array({server(0, 2), server(1, 1)})));
  put_engine();
  start_app();
  // The && means take runs only once the active index is 1; datagrams that came earlier stay
  // queued until then and still count in the size check below.
  ASSERT_TRUE(serve_until([&] { return active_server() == 1 && !take().empty(); }, 15s)) << dump();
  ASSERT_EQ(got.size(), 1u);
  const SideCarHeader& h = got[0].header();
  EXPECT_EQ(h.recordtype(), CNTL_AUTH_STATE);
  EXPECT_EQ(h.recordsubtype(), CNTL_RADIUS_CFG);
  EXPECT_EQ(h.messagetype(), UNSOLICITED);
  EXPECT_EQ(h.messageprocessingtype(), UNKNOWN_MESSAGE_PROCESSING_TYPE);
  EXPECT_EQ(h.sequencenumber(), 1u);
  const CntlAuthStateGetResponse& first = got[0].cntlauthstategetresponse();
  EXPECT_EQ(first.rspcode(), SUCCESS);
  EXPECT_EQ(first.controllermacaddress(), kDev);
  EXPECT_EQ(first.cntlstate().activeserver(), 1u) << "built from the document as written for this choice";
  ASSERT_EQ(first.serversstate_size(), 2);
  // The servers follow the order of the configured list, so server 0 comes first although server 1
  // is active.
  EXPECT_EQ(first.serversstate(0).ipaddress(), kServerIps[0]);
  EXPECT_EQ(first.serversstate(1).ipaddress(), kServerIps[1]);

  // Server 1 stops answering; a subscriber's retransmissions take it down.
  pause(1);
  const tk::Mac b = tk::cpe_mac(4);
  subs_->add(b);
  subs_->start(b);
  // Waiting for two messages as well as the new index guards the read of got[1], as the stored
  // document and the datagram are seen separately.
  ASSERT_TRUE(serve_until([&] { return active_server() == 0 && take().size() >= 2; }, 20s)) << dump();
  const CntlAuthStateGetResponse& second = got[1].cntlauthstategetresponse();
  EXPECT_EQ(second.rspcode(), SUCCESS);
  EXPECT_EQ(second.cntlstate().activeserver(), 0u);
  ASSERT_EQ(second.serversstate_size(), 2);
  EXPECT_EQ(second.serversstate(0).ipaddress(), kServerIps[0]);
  EXPECT_EQ(second.serversstate(1).ipaddress(), kServerIps[1]);
  // Letting the subscriber finish first gives a surplus message time to arrive before the final
  // count.
  EXPECT_TRUE(serve_until([&] { return subs_->at(b).success; }, 10s)) << dump();
  EXPECT_EQ(take().size(), 2u) << "one message a change of the active server";
}

}  // namespace
}  // namespace kesta
