// The server session on a loop the test drives on the test clock: the
// state machine and its stored status, the status writes, the connect
// time-out and retry paths, the no-endpoint paths (bad address, bad
// namespace name), the identifiers held up to 256, and the reports from
// client threads.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <set>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesta/radius/radius_client_session.h"
#include "kesta/radius/radius_server.h"
#include "kesta/radius/radius_server_session.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/loop_thread.h"
#include "testing/support/kesta/radius_side_fakes.h"
#include "testing/support/kesta/server_session_fakes.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;

// Fixture in which time moves only through clock_ and code runs only when a test drives loop_.
// Member order matters: clock_ comes before use_ and loop_, and config_ before ctx_, because the
// later members are built from the earlier ones and are destroyed first.
class ServerSessionTest : public ::testing::Test {
 protected:
  // Builds a session without running it, so a test can still set hooks on ctx_. When no connector
  // is passed, the session opens its endpoint itself, which is why such tests give server_.port()
  // as the port. Each call appends to the same config_, so a test that makes several sessions
  // leaves several entries there.
  std::shared_ptr<RadiusServerSession> make(json entry, RadiusConnector connector = nullptr) {
    {
      std::lock_guard lk(config_->lock());
      // Copies the entry, because it is moved into the options below. The session's entry must
      // also be in the shared list, since a status change is checked there as well as in the
      // recorded writes.
      config_->server_ref_list().push_back(entry);
    }
    RadiusServerSessionOptions o;
    o.server = std::move(entry);
    o.loop = &loop_.loop();
    o.debug = true;
    o.connector = std::move(connector);
    return std::make_shared<RadiusServerSession>(ctx_, std::move(o));
  }
  void start(const std::shared_ptr<RadiusServerSession>& s) {
    s->run();
    loop_.settle();
  }
  // Runs `fn` on the session's loop (the test thread drives it).
  template <class F>
  void on_loop(F fn) {
    // `fn` may capture the caller's locals by reference, because settle() runs it before on_loop
    // returns. Calls such as send() must go through here: with debug on they throw when made off
    // the loop.
    asio::post(loop_.loop(), fn);
    loop_.settle();
  }
  // Tests use the count in two ways: compared with 1u it demands exactly one line, while inside
  // EXPECT_TRUE any non-zero count passes.
  size_t lines(Level l, std::string_view text) const { return log_.count(l, text); }

  tk::CapturedAuthLog log_;
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  std::shared_ptr<RadiusServerConfig> config_ =
      std::make_shared<RadiusServerConfig>(json::array(), SharedSecret(std::string(tk::kFakeSecret)));
  std::shared_ptr<tk::FakeSessionContext> ctx_ = std::make_shared<tk::FakeSessionContext>(config_);
  tk::LoopbackServer server_;
};

// One start of a session. `stored` is the status already in its entry, or nothing, and `writes` is
// how many status writes that start alone must cause.
struct StoredStatusCase {
  std::optional<std::string> stored;
  ServerState state;
  Level level;
  std::string line;
  size_t writes;
};

// A write is expected exactly when the stored text differs from the name of the state entered. No
// status against UP gives 1, "UP" against UP gives 0, and "down" against DOWN gives 1, although
// the start already treats it as DOWN.
TEST_F(ServerSessionTest, StartGoesUpOrDownByTheStoredStatus) {
  const StoredStatusCase cases[] = {
      {std::nullopt, ServerState::UP, Level::Notice, "State Machine: entering UP - Initial startup", 1},
      {"UP", ServerState::UP, Level::Notice, "State Machine: entering UP - Initial startup", 0},
      {"DOWN", ServerState::DOWN, Level::Notice, "State Machine: entering DOWN - Initial startup", 0},
      // Compared upper-cased, so it starts DOWN; the entry is then rewritten.
      {"down", ServerState::DOWN, Level::Notice, "State Machine: entering DOWN - Initial startup", 1},
  };
  // Pre-incremented for each case, so the four entries use ports 1001 to 1004 and never share a
  // server key in the one configuration.
  int port = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("none"));
    log_.capture.clear();
    // ctx_ outlives the cases and keeps its writes, so only the growth since this point belongs to
    // the current case.
    const size_t before = ctx_->writes().size();
    // The connector returns an empty connection at once, so the state machine is tested with no
    // server behind these ports.
    auto s = make(tk::server_entry("127.0.0.1", ++port, "", c.stored), [](RadiusServerSession&, AddressFamily) -> asio::awaitable<RadiusConnection> {
      co_return RadiusConnection{};
    });
    start(s);
    EXPECT_EQ(s->state(), c.state);
    EXPECT_TRUE(lines(Level::Notice, "State Machine: Starting"));
    EXPECT_EQ(lines(c.level, c.line), 1u);
    EXPECT_EQ(ctx_->writes().size() - before, c.writes);
    ASSERT_NE(ctx_->monitor, nullptr);
    // The expected count is 1 in each pass although ctx_ is shared, so it has to be a count for
    // this session and not a running total.
    EXPECT_EQ(ctx_->monitor->starts.load(), 1);
    s->close();
    loop_.settle();
  }
}

// Follows one session through up, down, down and up. The number of writes goes 0, 1, 1, 2:
// entering the state it is already in repeats the entry action but writes nothing and asks for no
// new configuration pass.
TEST_F(ServerSessionTest, UpAndDownReEnterAndOnlyAChangeIsWrittenAndAsksForAPass) {
  auto s = make(tk::server_entry("127.0.0.1", server_.port(), "", "UP"));
  start(s);
  ASSERT_EQ(s->state(), ServerState::UP);
  ASSERT_TRUE(ctx_->writes().empty());
  // Taken after the start, so passes requested during startup do not count against the steps
  // below.
  const int passes = ctx_->passes.load();

  on_loop([&] { s->up({}); });
  EXPECT_EQ(s->state(), ServerState::UP);
  // Counts Debug lines only. The entry at startup is logged at Notice, so it is not included and
  // exactly one line is left for the re-entry.
  EXPECT_EQ(lines(Level::Debug, "State Machine: entering UP"), 1u);  // the re-entry ran the action again
  EXPECT_TRUE(ctx_->writes().empty());
  EXPECT_EQ(ctx_->passes.load(), passes);

  on_loop([&] { s->down({true, false, "Client Rx timeout threshold (4) reached"}); });
  EXPECT_EQ(s->state(), ServerState::DOWN);
  EXPECT_TRUE(lines(Level::Notice, "State Machine: entering DOWN - Client Rx timeout threshold (4) reached"));
  EXPECT_TRUE(lines(Level::Notice, "Changing server 0 from UP to DOWN"));
  ASSERT_EQ(ctx_->writes().size(), 1u);
  EXPECT_EQ(ctx_->writes()[0].position, 0);
  EXPECT_EQ(ctx_->writes()[0].status, "DOWN");
  EXPECT_EQ(ctx_->passes.load(), passes + 1);
  {
    // The change must land in two places: the write handed to the context and the entry in the
    // shared configuration. Both must carry the same time text, and the list is read under its
    // lock.
    std::lock_guard lk(config_->lock());
    EXPECT_EQ(config_->server_ref_list()[0]["Status"], "DOWN");
    EXPECT_EQ(config_->server_ref_list()[0]["Last State Change"], ctx_->writes()[0].time);
    EXPECT_FALSE(ctx_->writes()[0].time.empty());
  }

  on_loop([&] { s->down({}); });
  EXPECT_EQ(s->state(), ServerState::DOWN);
  EXPECT_EQ(ctx_->writes().size(), 1u);

  on_loop([&] { s->up({false, true, "Revive interval triggered"}); });
  EXPECT_TRUE(lines(Level::Notice, "State Machine: entering UP - Revive interval triggered"));
  EXPECT_EQ(ctx_->writes().size(), 2u);

  // The second close must do nothing, which the single "Closing session" line below proves.
  s->close();
  s->close();
  loop_.settle();
  EXPECT_EQ(lines(Level::Notice, "Closing session"), 1u);
  EXPECT_EQ(s->state(), ServerState::SHUTDOWN);
  EXPECT_TRUE(lines(Level::Notice, "State Machine: entering Shutdown: Reason: 'Session close requested'"));
  EXPECT_TRUE(lines(Level::Notice, "Main exiting"));
  EXPECT_TRUE(ctx_->monitor->closed.load());
  // SHUTDOWN is final: up is refused in the caller.
  bool refused = false;
  // The exception is thrown straight out of up(), so it has to be caught inside the posted
  // function; otherwise it would escape into the code that drives the loop.
  on_loop([&] {
    try {
      s->up({});
    } catch (const std::logic_error& e) {
      refused = std::string(e.what()) == "Can't trigger event up from state SHUTDOWN!";
    }
  });
  EXPECT_TRUE(refused);
}

TEST_F(ServerSessionTest, TriggersFiredDuringStartingRunAfterItInOrder) {
  // Declared ahead of the hook that captures it by reference. make() fills it before start() calls
  // run(), so the hook finds a valid session when the monitor starts.
  std::shared_ptr<RadiusServerSession> s;
  // The monitor's start fires down while STARTING is still being entered.
  ctx_->monitor_start = [&] { s->down({true, false, "from the monitor"}); };
  s = make(tk::server_entry("127.0.0.1", server_.port(), "", "UP"));
  start(s);
  const auto all = log_.capture.lines();
  // Positions are stored as i + 1, so 0 still means "not found" and the assertion below can test
  // all three at once.
  size_t starting = 0, down = 0, up = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].message.find("State Machine: Starting") != std::string::npos) starting = i + 1;
    if (all[i].message.find("entering DOWN - from the monitor") != std::string::npos) down = i + 1;
    if (all[i].message.find("entering UP - Initial startup") != std::string::npos) up = i + 1;
  }
  ASSERT_TRUE(starting && down && up);
  // The down from the monitor is queued first and the start's own up second, so the session passes
  // through DOWN and finishes in UP. Run at once or in the other order, the triggers would break
  // one of these checks.
  EXPECT_LT(starting, down);
  EXPECT_LT(down, up);
  EXPECT_EQ(s->state(), ServerState::UP);
  s->close();
  loop_.settle();
}

// A connector that fails once, then never finishes, then connects to the
// loopback server; the test clock shows the 3-s pause and the 20-s time-out.
TEST_F(ServerSessionTest, ConnectErrorPausesThreeSecondsAndATimeOutRetriesAtOnce) {
  // Holds the test-clock time of each connection attempt, measured from t0, so the pauses can be
  // read as differences between neighbours.
  std::vector<common::Clock::duration> attempts;
  const auto t0 = clock_.now();
  auto connector = [&](RadiusServerSession& s, AddressFamily) -> asio::awaitable<RadiusConnection> {
    attempts.push_back(clock_.now() - t0);
    if (attempts.size() == 1) throw std::runtime_error("no route to host");
    if (attempts.size() == 2) {
      // An hour is far longer than the 20 s allowed for connecting, so the second attempt can end
      // only through the session's own time-out.
      asio::steady_timer forever(s.event_loop(), std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return RadiusConnection{open_remote_endpoint(s.event_loop().get_executor(), "127.0.0.1", server_.port()),
                               std::string("127.0.0.1")};
  };
  auto s = make(tk::server_entry("127.0.0.1", server_.port()), connector);
  start(s);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(lines(Level::Warning, "Unexpected exception during RADIUS Server connection startup: no route to host"));
  // The clock advances in 10-ms steps, so the retry may be noticed a little after the 3 s are
  // over. That is why the upper bound below allows 20 ms more.
  loop_.run_until([&] { return attempts.size() == 2; }, 4s, 10ms);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1], 3s);
  EXPECT_LE(attempts[1], 3s + 20ms);

  // Requested while no endpoint exists: dropped when the next start begins.
  on_loop([&] {
    // Sending succeeds without an endpoint because it only queues the packet. These two packets
    // account for the two "Drained packet" lines expected later.
    EXPECT_TRUE(s->send(Bytes{1, 2, 3}));
    EXPECT_TRUE(s->send(Bytes{4, 5, 6}));
  });
  loop_.run_until([&] { return attempts.size() == 3; }, 21s, 50ms);
  ASSERT_EQ(attempts.size(), 3u);
  // Tells a retry at once from a retry after the error pause: with the 3-s pause added the gap
  // would be about 23 s, beyond both the upper bound and the 21 s the loop is driven.
  EXPECT_GE(attempts[2] - attempts[1], 20s);
  EXPECT_LE(attempts[2] - attempts[1], 20s + 50ms);
  EXPECT_EQ(lines(Level::Warning, "Remote endpoint connect timeout, retrying"), 1u);
  EXPECT_EQ(lines(Level::Info, "Drained packet from Tx Queue found before server connection established"), 2u);
  EXPECT_TRUE(lines(Level::Info, "Remote endpoint ready"));
  EXPECT_EQ(s->source_address(), "127.0.0.1");

  on_loop([&] { EXPECT_TRUE(s->send(Bytes{7, 8, 9})); });
  std::vector<std::vector<uint8_t>> got;
  loop_.run_until([&] {
    for (auto& d : server_.drain()) got.push_back(d);
    return !got.empty();
  }, 1s, 1ms);
  // Exactly one datagram, holding 7, 8, 9, shows that the two packets queued earlier were really
  // discarded and not merely delayed.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<uint8_t>{7, 8, 9}));
  s->close();
  loop_.settle();
  EXPECT_TRUE(lines(Level::Notice, "Shutdown signalled"));
  EXPECT_TRUE(lines(Level::Notice, "Main exiting"));
}

// Fills the transmit queue to its limit, then checks how the session answers before and after
// close. A full queue refuses the packet and logs a warning instead of blocking or pushing out an
// older packet.
TEST_F(ServerSessionTest, SendQueuesUntilTheQueueIsFullAndRefusesOnceClosed) {
  // The endpoint never comes: what is sent stays queued.
  auto s = make(tk::server_entry("127.0.0.1", server_.port()), [](RadiusServerSession& self, AddressFamily)
                    -> asio::awaitable<RadiusConnection> {
    asio::steady_timer forever(self.event_loop(), std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return RadiusConnection{};
  });
  start(s);
  on_loop([&] {
    // A failing ASSERT here leaves only the lambda, not the test body, so the checks after on_loop
    // would still run.
    for (size_t i = 0; i < kDefaultTxQueueSize; ++i) ASSERT_TRUE(s->send(Bytes{1}));
    EXPECT_TRUE(s->tx_fifo_full());
    EXPECT_FALSE(s->send(Bytes{2}));
  });
  // The configuration merge asks from the manager's loop.
  std::thread([&] { EXPECT_TRUE(s->tx_fifo_full()); }).join();
  EXPECT_EQ(lines(Level::Warning, "Tx Queue is full"), 1u);
  // The refused Bytes{2} is one byte long too, so a count equal to the queue size shows that a
  // refused packet is not logged as being sent.
  EXPECT_EQ(lines(Level::Debug, "Tx packet: sending 1 bytes"), kDefaultTxQueueSize);
  s->close();
  loop_.settle();
  on_loop([&] {
    // After close both answers change: send() refuses although it is no longer a matter of space,
    // and tx_fifo_full() is false even though none of the queued packets went out.
    EXPECT_FALSE(s->send(Bytes{3}));
    EXPECT_FALSE(s->tx_fifo_full());
  });
  EXPECT_TRUE(lines(Level::Notice, "Session is closed"));
  EXPECT_FALSE(s->secret());
}

// A server entry for which no endpoint can be opened, with the full warning it must log. `ns` is
// the namespace name, empty for none.
struct NoEndpointCase {
  std::string address;
  std::string ns;
  std::string warning;
};

// Checks that a bad entry costs the session its endpoint but not its life: it warns, stays UP,
// keeps accepting packets and still closes in order.
TEST_F(ServerSessionTest, BadAddressOrNamespaceNameLeavesTheSessionWithoutAnEndpoint) {
  const NoEndpointCase cases[] = {
      {"not-an-address", "", "Invalid RADIUS Server IP address 'not-an-address:1812'. Should be a valid IPv4 or IPv6 address"},
      {"127.0.0.1", "../../proc/1/ns/net", "Invalid namespace name '../../proc/1/ns/net'"},
      {"127.0.0.1", "ns with blanks", "Invalid namespace name 'ns with blanks'"},
      {"127.0.0.1", "a/b", "Invalid namespace name 'a/b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.ns);
    log_.capture.clear();
    auto s = make(tk::server_entry(c.address, 1812, c.ns));
    start(s);
    EXPECT_TRUE(lines(Level::Warning, c.warning));
    // The name or address has to be rejected before any connection attempt, so the line that
    // announces an attempt must be missing.
    EXPECT_FALSE(lines(Level::Info, "Establishing remote endpoint to RADIUS Server"));
    EXPECT_FALSE(s->connected());
    // send() returns true because queueing still works. The failure shows only when the
    // transmitter takes the packet, which is why the next check looks in the log and not at a
    // return value.
    on_loop([&] { EXPECT_TRUE(s->send(Bytes{1, 2, 3})); });
    EXPECT_TRUE(lines(Level::Notice, "Exception during server transmit: No remote endpoint to RADIUS Server"));
    // The 20-s pauses in place of the receive go on until the close.
    loop_.run_for(45s, 1s);
    // The 45 s just driven cover two whole 20-s pauses. The state is still UP, so a missing
    // endpoint does not by itself mark the server DOWN.
    EXPECT_EQ(s->state(), ServerState::UP);
    s->close();
    loop_.settle();
    EXPECT_TRUE(lines(Level::Notice, "Main exiting"));
  }
}

TEST(RadiusServerTest, BadNamespaceNamesAreRefusedBeforeAnySwitch) {
  asio::io_context io;
  // One name for each kind of refusal: the parent directory itself, a path leading through it, a
  // blank inside the name, and a name of 300 characters.
  for (const std::string& ns : std::vector<std::string>{"..", "x/../y", "bad name", std::string(300, 'n')}) {
    SCOPED_TRACE(ns);
    // Creating the server with a bad name does not throw; the name is checked by start(). The
    // io_context is never run, so the exception must come directly from that call.
    auto server = RadiusServer::create_ipv4(io.get_executor(), "127.0.0.1", 1812, kDefaultRxQueueSize, ns);
    EXPECT_THROW(server->start(), InvalidNamespaceName);
    EXPECT_THROW(route_source("127.0.0.1", ns), InvalidNamespaceName);
  }
}

TEST(RadiusServerTest, RouteToLoopbackHasItsPreferredSource) {
  const RouteSource r = route_source("127.0.0.1", "");
  EXPECT_TRUE(r.route);
  EXPECT_EQ(r.address, "127.0.0.1");
  // Text that is not an address gives a result without a route, unlike a bad namespace name, which
  // throws.
  EXPECT_FALSE(route_source("not-an-address", "").route);
}

// What the receive dispatch does with an answer, by what it answers and
// whether this server is the active one.
TEST_F(ServerSessionTest, DispatchHandsHeartbeatsToTheMonitorAndDropsWhatIsNotForAnActiveServer) {
  // `active` and `heartbeat` are set up before the answer is sent, and `line` is the log line that
  // proves which branch the answer took.
  struct Case {
    std::string name;
    bool active;
    bool heartbeat;
    bool unknown_id;  // answers an identifier never sent
    Level level;
    std::string line;  // "{id}" stands for the identifier
  };
  const Case cases[] = {
      {"not active", false, false, false, Level::Debug,
       "RADIUS Packet Discard, Packet ID: {id}. Session no longer active server"},
      {"heartbeat while not active", false, true, false, Level::Debug, "RADIUS Packet, Packet ID: {id}"},
      {"unknown identifier", true, false, true, Level::Warning,
       "Cannot validate radius packet. Request authenticator not found for packet_id: {id}"},
  };
  auto s = make(tk::server_entry("127.0.0.1", server_.port(), "", "UP"));
  start(s);
  // The requests below must really reach the loopback server, because the answers are built from
  // the bytes it receives.
  ASSERT_TRUE(loop_.run_until([&] { return s->connected(); }, 1s, 1ms));
  RelayDataFields f;
  const auto cfg = std::make_shared<const RelayData>(f);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.capture.clear();
    // Naming this session's own key makes it the active server; clearing the address makes it
    // inactive while it stays connected.
    config_->set_active_server_address(c.active ? std::optional<ServerKey>(s->key()) : std::nullopt);
    // A new client address for each case, so the three proxies never share a client key.
    auto client = tk::idle_session(loop_.loop(), tk::nth_mac(++n));
    // The empty weak pointer leaves the proxy without an owner to report to, so the test covers
    // only the path between proxy and session.
    auto proxy = std::make_shared<RadiusClientSession>(std::weak_ptr<RadiusProxySource>{}, s, client, loop_.loop(), true);
    on_loop([&] {
      proxy->send(RadiusMessage{std::make_shared<const EapIdentity>(EapCode::RESPONSE, 1, "u"), "u", nullptr, cfg});
    });
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(loop_.run_until([&] { for (auto& d : server_.drain()) got.push_back(d); return !got.empty(); }, 1s, 1ms));
    // Byte 1 of a RADIUS packet is its identifier. Adding 100 and cutting to 8 bits always gives
    // another value, for example 200 becomes 300 and then 44, so the answer cannot match the
    // request just sent.
    const uint8_t id = static_cast<uint8_t>(got[0][1] + (c.unknown_id ? 100 : 0));
    tk::RadiusAuth auth{};
    // Bytes 4 to 19 hold the request's authenticator. The answer is signed over it, so without
    // this copy the answer would not verify against the request.
    std::copy(got[0].begin() + 4, got[0].begin() + 20, auth.begin());
    // The identifier is known only once the request has arrived, so the monitor is told about its
    // heartbeat between request and answer.
    ctx_->monitor->heartbeat_id = c.heartbeat ? std::optional<uint8_t>(id) : std::nullopt;
    const size_t reports = ctx_->monitor->reports().size();
    server_.answer(tk::sign_answer(3, id, auth, {}, tk::kFakeSecret));
    loop_.run_until([&] { return log_.has(Level::Info, "Processing new packet: "); }, 1s, 1ms);
    // The awaited line is logged when processing begins, so the loop gets a few more milliseconds
    // to finish the dispatch before the results are read.
    loop_.run_for(5ms, 1ms);
    std::string line = c.line;
    line.replace(line.find("{id}"), 4, std::to_string(id));
    EXPECT_TRUE(log_.has(c.level, line));
    const auto after = ctx_->monitor->reports();
    if (c.heartbeat) {
      // Only the heartbeat adds a report, and does so even though the server is not active. The
      // other two answers must leave the count unchanged.
      ASSERT_EQ(after.size(), reports + 1);
      EXPECT_TRUE(after.back().heartbeat);
      EXPECT_TRUE(after.back().success);
    } else {
      EXPECT_EQ(after.size(), reports);
    }
    if (c.unknown_id) {
      EXPECT_TRUE(log_.has(Level::Debug, "Not a valid RADIUS packet"));
    }
    // Closed before the next case, so that this request no longer holds its identifier.
    proxy->close();
    loop_.settle();
  }
  s->close();
  loop_.settle();
}

// 257 proxies each send one request: 256 identifiers go out, the last
// request waits in the session until a proxy's identifier is freed.
TEST_F(ServerSessionTest, RequestWaitsWhileAll256IdentifiersAreHeldAndGoesOutWhenOneIsFreed) {
  auto s = make(tk::server_entry("127.0.0.1", server_.port()));
  start(s);
  ASSERT_TRUE(loop_.run_until([&] { return s->connected(); }, 1s, 1ms));
  std::vector<std::shared_ptr<ClientSession>> clients;
  std::vector<std::shared_ptr<RadiusClientSession>> proxies;
  // An identifier is one byte, so 256 requests can be open at once; the 257th proxy is the one
  // that has to wait.
  for (size_t i = 0; i < 257; ++i) {
    clients.push_back(tk::idle_session(loop_.loop(), tk::nth_mac(i)));
    proxies.push_back(std::make_shared<RadiusClientSession>(std::weak_ptr<RadiusProxySource>{}, s, clients.back(),
                                                            loop_.loop(), true));
  }
  RelayDataFields f;
  f.uname_override = "DEFAULT";
  const auto cfg = std::make_shared<const RelayData>(f);
  // All requests are made in a single turn of the loop, so no proxy can give back an identifier
  // between two of them.
  on_loop([&] {
    for (size_t i = 0; i < proxies.size(); ++i) {
      RadiusMessage m{std::make_shared<const EapIdentity>(EapCode::RESPONSE, 1, "user"), "user", nullptr, cfg};
      // True for the last proxy as well: a request without a free identifier is accepted and held,
      // not refused.
      EXPECT_TRUE(proxies[i]->send(m));
    }
  });
  std::vector<std::vector<uint8_t>> got;
  auto collect = [&] {
    for (auto& d : server_.drain()) got.push_back(d);
  };
  loop_.run_until([&] { collect(); return got.size() >= 256; }, 2s, 1ms);
  // Waiting for 256 datagrams does not show that there is no 257th. The extra 50 ms give a wrongly
  // released request time to arrive before the count is checked.
  loop_.run_for(50ms, 1ms);
  collect();
  ASSERT_EQ(got.size(), 256u);
  std::set<uint8_t> ids;
  for (const auto& d : got) ids.insert(d[1]);
  // 256 different values of one byte mean that every identifier from 0 to 255 is in use.
  EXPECT_EQ(ids.size(), 256u);

  // Frees one identifier from the middle of the range. got[17] belongs to this proxy because the
  // datagrams are collected in the order the requests were sent.
  proxies[17]->close();
  loop_.run_until([&] { collect(); return got.size() == 257; }, 1s, 1ms);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got.back()[1], got[17][1]);  // the freed identifier
  s->close();
  loop_.settle();
}

// Client threads report against the session while its loop runs on its
// own thread: only its own key reaches the monitor, always on the loop.
TEST(ServerSessionThreads, ReportsFromClientThreadsReachTheMonitorOnTheSessionLoop) {
  tk::CapturedAuthLog log;
  auto config = std::make_shared<RadiusServerConfig>(json::array({tk::server_entry("127.0.0.1", 1812, "", "UP")}),
                                                     SharedSecret("x"));
  auto ctx = std::make_shared<tk::FakeSessionContext>(config);
  asio::io_context io;
  // Keeps io.run() from returning while the loop has nothing to do. It must be reset before
  // loop_thread is joined, or the join never ends.
  auto work = asio::make_work_guard(io);
  std::thread loop_thread([&] { io.run(); });
  const std::thread::id loop_id = loop_thread.get_id();
  RadiusServerSessionOptions o;
  o.server = tk::server_entry("127.0.0.1", 1812);
  o.loop = &io;
  o.debug = true;
  o.connector = [](RadiusServerSession&, AddressFamily) -> asio::awaitable<RadiusConnection> {
    co_return RadiusConnection{};
  };
  auto s = std::make_shared<RadiusServerSession>(ctx, o);
  s->run();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // This test runs on real threads, so it polls in real time, with a 5-s limit that turns a hang
  // into a failed assertion.
  while (s->state() != ServerState::UP && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s->state(), ServerState::UP);

  constexpr int kThreads = 4, kEach = 200;
  auto drain = [&] {
    // Posts a marker behind the work already queued. One thread runs this loop in order, so once
    // the marker has run, the reports posted before it have run too.
    std::promise<void> drained;
    asio::post(io, [&] { drained.set_value(); });
    drained.get_future().wait();
  };
  // close_at < 0: nobody closes; else thread 0 closes after that many rounds.
  auto report = [&](int close_at) {
    // The drain after the joins is needed because a finished client thread has only posted its
    // reports; the monitor may not have seen them yet.
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t)
      clients.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          s->process_radius_response_success(ServerKey{"127.0.0.1", 1812});
          s->process_radius_response_timeout(ServerKey{"127.0.0.1", 1812});
          s->process_radius_response_success(ServerKey{"127.0.0.2", 1812});  // another server's
          if (t == 0 && i == close_at) s->close();
        }
      });
    for (auto& c : clients) c.join();
    drain();
  };
  report(-1);
  const auto open_reports = ctx->monitor->reports();
  // Each round makes two reports for this session's key, so 2 * 4 * 200 = 1600 must arrive. The
  // 800 reports for the other server must all be filtered out.
  EXPECT_EQ(open_reports.size(), static_cast<size_t>(2 * kThreads * kEach));
  report(kEach / 2);  // closed while the others report
  const size_t after_close = ctx->monitor->reports().size();
  // Only an upper bound is possible: how many of the second 1600 reports get in before the close
  // depends on thread timing, so the total lies between 1600 and 3200.
  EXPECT_LE(after_close, static_cast<size_t>(4 * kThreads * kEach));
  s->process_radius_response_success(ServerKey{"127.0.0.1", 1812});
  drain();
  EXPECT_EQ(ctx->monitor->reports().size(), after_close);  // nothing once closed
  work.reset();
  loop_thread.join();
  size_t successes = 0;
  for (const auto& r : ctx->monitor->reports()) {
    EXPECT_EQ(r.key, (ServerKey{"127.0.0.1", 1812}));
    EXPECT_FALSE(r.heartbeat);
    EXPECT_EQ(r.thread, loop_id);
    successes += r.success ? 1 : 0;
  }
  // The first pass alone gives 4 * 200 = 800 successes; the second adds however many arrived
  // before the close.
  EXPECT_GE(successes, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(s->state(), ServerState::SHUTDOWN);
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

// Proxies on two client threads send through a session whose loop runs on
// a third, all with the loop checks on: every request crosses by posting,
// and each one reaches the server with an identifier of its own.
TEST(ServerSessionThreads, ProxiesOnClientThreadsSendThroughTheSessionLoop) {
  tk::CapturedAuthLog log;
  tk::LoopbackServer server;
  auto config = std::make_shared<RadiusServerConfig>(
      json::array({tk::server_entry("127.0.0.1", server.port(), "", "UP")}), SharedSecret("x"));
  auto ctx = std::make_shared<tk::FakeSessionContext>(config);
  // One loop for the session and two for the clients, each run by its own thread, so that a
  // request always starts on a different thread from the one that transmits it.
  asio::io_context server_io, client_io[2];
  auto w0 = asio::make_work_guard(server_io);
  auto w1 = asio::make_work_guard(client_io[0]);
  auto w2 = asio::make_work_guard(client_io[1]);
  std::thread ts([&] { server_io.run(); }), t1([&] { client_io[0].run(); }), t2([&] { client_io[1].run(); });
  RadiusServerSessionOptions o;
  o.server = tk::server_entry("127.0.0.1", server.port());
  o.loop = &server_io;
  o.debug = true;
  auto s = std::make_shared<RadiusServerSession>(ctx, o);
  s->run();
  // Tests the predicate once more after the loop, so a condition that becomes true just as the
  // time runs out still counts.
  const auto wait = [](const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(wait([&] { return s->connected(); }));

  // Two threads with 100 requests each make 200, below the 256 identifiers, so no request has to
  // wait for another to finish.
  constexpr size_t kPerThread = 100;
  std::vector<std::shared_ptr<ClientSession>> clients;
  std::vector<std::shared_ptr<RadiusClientSession>> proxies;
  for (size_t i = 0; i < 2 * kPerThread; ++i) {
    // The same i % 2 picks the loop for the client, its proxy and the later post. If they
    // differed, the proxy would be used off its own loop and the checks would throw.
    asio::io_context& io = client_io[i % 2];
    clients.push_back(tk::idle_session(io, tk::nth_mac(i)));
    proxies.push_back(std::make_shared<RadiusClientSession>(std::weak_ptr<RadiusProxySource>{}, s, clients.back(), io, true));
  }
  RelayDataFields f;
  const auto cfg = std::make_shared<const RelayData>(f);
  // Atomic because both client threads increment it.
  std::atomic<size_t> accepted{0};
  // Each task holds its own copy of the proxy pointer; the rest is captured by reference and
  // outlives the tasks, since the threads are joined at the end of this test.
  for (size_t i = 0; i < proxies.size(); ++i)
    asio::post(client_io[i % 2], [&, p = proxies[i]] {
      RadiusMessage m{std::make_shared<const EapIdentity>(EapCode::RESPONSE, 1, "user"), "user", nullptr, cfg};
      if (p->send(m)) ++accepted;
    });
  std::vector<std::vector<uint8_t>> got;
  EXPECT_TRUE(wait([&] {
    for (auto& d : server.drain()) got.push_back(d);
    return got.size() >= proxies.size();
  }));
  EXPECT_EQ(accepted.load(), proxies.size());
  std::set<uint8_t> ids;
  for (const auto& d : got) ids.insert(d[1]);
  EXPECT_EQ(ids.size(), proxies.size());
  // The loop-bound operations refuse a caller on another thread while the loop runs.
  try {
    // The test thread runs none of the loops, so this call must throw; reaching the next line is
    // the failure.
    s->send(Bytes{1});
    ADD_FAILURE() << "send ran off the session's loop";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "RadiusServerSession: Non-thread-safe operation invoked on an event loop other than the current one");
  }

  for (auto& p : proxies) p->close();
  s->close();
  // Waits for the session to finish while its loop is still running; only then are the guards
  // reset, which lets run() return and the joins complete.
  EXPECT_TRUE(wait([&] { return log.has(Level::Notice, "Main exiting"); }));
  w0.reset();
  w1.reset();
  w2.reset();
  ts.join();
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace kesta
