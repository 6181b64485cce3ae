// The session manager's maps: sessions by server, proxies by server and
// subscriber, the moves to a new active server, the namespace the init file
// imposes, and the close order. The loop runs on the test thread, except in
// the thread test, where client threads and the manager's loop compete.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesta/radius/radius_session_manager.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/radius_side_fakes.h"
#include "testing/support/kesta/server_session_fakes.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;

// A connector that finishes at once with a default-constructed connection, so sessions run through
// their normal start without opening a real endpoint.
asio::awaitable<RadiusConnection> no_connection(RadiusServerSession&, AddressFamily) { co_return RadiusConnection{}; }

// Runs the manager on a loop and a manual clock that the test drives itself. No database, pool or
// monitor factory is set, so status writes are skipped and sessions run without a monitor, leaving
// just the maps and the active session to check.
class SessionManagerTest : public ::testing::Test {
 protected:
  // Can be called more than once in a test: each call replaces manager_, so the previous manager
  // should be closed and settled first. The servers in config_ get no session from this; a test
  // adds those it needs with create_new_session.
  void make(std::optional<std::string> interface_namespace = std::nullopt) {
    RadiusSessionManagerOptions o;
    o.device_id = "02:aa:bb:cc:dd:ee";
    o.loop = &loop_.loop();
    o.config = config_;
    o.interface_namespace = std::move(interface_namespace);
    o.run_check_config_task = [this] { ++passes_; };
    o.close_config_monitor = [this] { order_.push_back("config monitor"); };
    o.connector = no_connection;
    manager_ = RadiusServerSessionManager::create(std::move(o));
  }
  // Closing again is harmless for a test that has already closed its manager, because close acts
  // once. Settling afterwards runs the work that closing queued while the fixture's loop, clock
  // and log still exist.
  void TearDown() override {
    if (manager_) manager_->close();
    loop_.settle();
  }
  // clients_ holds on to the subscriber sessions for the whole test. The cast down is valid
  // because the manager's proxies are RadiusClientSession objects, as its map type shows.
  std::shared_ptr<RadiusClientSession> proxy_for(const std::string& mac) {
    clients_.push_back(tk::idle_session(loop_.loop(), mac));
    return std::static_pointer_cast<RadiusClientSession>(manager_->get_new_session(clients_.back()));
  }
  // Collapses the proxies to the distinct servers they are registered under, so a one-element
  // result means that they all sit on the same server. It can't show a lost proxy; tests compare
  // proxy_keys().size() for that.
  std::set<std::string> proxy_servers() const {
    std::set<std::string> out;
    for (const auto& [server, client] : manager_->proxy_keys()) out.insert(server.text());
    return out;
  }

  tk::CapturedAuthLog log_;
  common::ManualClock clock_;
  // Declared after clock_, which it refers to, and so destroyed before it. The loop, and the
  // manager that runs on it, follow for the same reason: members are destroyed in reverse order.
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  std::shared_ptr<RadiusServerConfig> config_ = std::make_shared<RadiusServerConfig>(
      json::array({tk::server_entry("10.0.0.1", 1812, "ns-a"), tk::server_entry("10.0.0.2", 1645, "")}),
      SharedSecret("s"));
  std::shared_ptr<RadiusServerSessionManager> manager_;
  std::vector<std::shared_ptr<ClientSession>> clients_;
  std::vector<std::string> order_;
  int passes_ = 0;
};

// A ServerKey is matched exactly as spelled, while the lookup by separate address and port
// lower-cases the address first. The two spellings of one address below therefore make two
// sessions.
TEST_F(SessionManagerTest, SessionsAreKeptOncePerServerAndFoundByLowerCasedAddress) {
  make();
  manager_->create_new_session(tk::server_entry("fd00::A", 1812));
  manager_->create_new_session(tk::server_entry("fd00::A", 1812, "other"));  // the same key: nothing happens
  manager_->create_new_session(tk::server_entry("fd00::a", 1812));
  loop_.settle();
  EXPECT_EQ(manager_->session_count(), 2u);
  // Three calls but one such line for the upper-case key: the repeated entry is dropped before a
  // session is made.
  EXPECT_EQ(log_.count(Level::Notice, "Created RADIUS Server Session: RadiusServerSession: fd00::A:1812"), 1u);
  auto exact = manager_->get_session(ServerKey{"fd00::A", 1812});
  ASSERT_TRUE(exact);
  // Still the namespace of the first entry; the "other" in the duplicate didn't replace it.
  EXPECT_EQ(exact->ns(), "");
  // With the address given apart, it is lower-cased first.
  EXPECT_EQ(manager_->get_session("FD00::A", 1812), manager_->get_session(ServerKey{"fd00::a", 1812}));
  // The lower-casing lookup can't reach a session stored under an upper-case key; that one is
  // found by its exact ServerKey alone.
  EXPECT_NE(exact, manager_->get_session("FD00::A", 1812));
  EXPECT_FALSE(manager_->get_session("fd00::a", 1813));
  EXPECT_EQ(exact->state(), ServerState::UP);  // run was scheduled

  // Releasing takes the session out of the map and hands it to the caller; a second release of the
  // same key finds nothing and returns null.
  EXPECT_EQ(manager_->release_session(ServerKey{"fd00::A", 1812}), exact);
  EXPECT_TRUE(log_.has(Level::Info, "Release fd00::A:1812 requested"));
  EXPECT_FALSE(manager_->release_session(ServerKey{"fd00::A", 1812}));
  EXPECT_EQ(manager_->session_count(), 1u);
  // The released session is no longer in the manager's map, so the close in TearDown won't reach
  // it and the test has to close it.
  exact->close();
}

// A namespace in the options wins even over an entry that names its own: "vrf-ns" with entry
// "ns-a" gives "vrf-ns". Without one the entry decides, and an empty entry stays empty.
TEST_F(SessionManagerTest, InterfaceNamespaceOverridesEveryEntrysNamespace) {
  struct Case {
    std::optional<std::string> interface_namespace;
    std::string entry_ns;
    std::string session_ns;
  };
  const Case cases[] = {{"vrf-ns", "ns-a", "vrf-ns"}, {"vrf-ns", "", "vrf-ns"}, {std::nullopt, "ns-a", "ns-a"},
                        {std::nullopt, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interface_namespace.value_or("none") + "/" + c.entry_ns);
    make(c.interface_namespace);
    manager_->create_new_session(tk::server_entry("10.0.0.1", 1812, c.entry_ns));
    loop_.settle();
    auto s = manager_->get_session(ServerKey{"10.0.0.1", 1812});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ns(), c.session_ns);
    // Each round builds a new manager, so this one is closed and its queued work run before make
    // replaces it.
    manager_->close();
    loop_.settle();
  }
}

TEST_F(SessionManagerTest, ProxiesStartOnTheNoServerSessionAndAllMoveToTheNewActiveServer) {
  make();
  auto a = proxy_for("0a:00:00:00:00:01");
  auto b = proxy_for("0a:00:00:00:00:02");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->server_session(), manager_->default_session());
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"0.0.0.0:0"}));
  // The same subscriber under the same server twice is an error.
  try {
    manager_->get_new_session(clients_[0]);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Client proxy (0.0.0.0:0, 0a:00:00:00:00:01) already exists in proxy map");
  }

  // These calls only fill the session map; a server becomes active, and takes over the proxies,
  // through update_radius_client_proxies.
  manager_->create_new_session(tk::server_entry("10.0.0.1", 1812));
  manager_->create_new_session(tk::server_entry("10.0.0.2", 1645));
  loop_.settle();
  const auto one = manager_->get_session(ServerKey{"10.0.0.1", 1812});
  const auto two = manager_->get_session(ServerKey{"10.0.0.2", 1645});
  manager_->update_radius_client_proxies(ServerKey{"10.0.0.1", 1812});
  EXPECT_EQ(a->server_session(), one);
  EXPECT_EQ(b->server_session(), one);
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.1:1812"}));
  // Moving re-keys the entries: there are still two, so neither proxy was lost, which the set of
  // servers above could not show.
  EXPECT_EQ(manager_->proxy_keys().size(), 2u);
  EXPECT_TRUE(log_.has(Level::Notice, "Updating RADIUS Client proxies to new server: RadiusServerSession: 10.0.0.1:1812"));
  EXPECT_EQ(log_.count(Level::Debug, "Client proxy same address, just new active server number"), 1u);

  // A new proxy binds to the active one; a move to the same server moves nothing.
  auto c = proxy_for("0a:00:00:00:00:03");
  EXPECT_EQ(c->server_session(), one);
  manager_->update_radius_client_proxies(ServerKey{"10.0.0.1", 1812});
  EXPECT_EQ(log_.count(Level::Debug, "Client proxy same address, just new active server number"), 1u);

  manager_->update_radius_client_proxies(ServerKey{"10.0.0.2", 1645});
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.2:1645"}));
  EXPECT_EQ(c->server_session(), two);

  // An unknown server: the no-server session takes over.
  manager_->update_radius_client_proxies(ServerKey{"10.0.0.9", 1812});
  EXPECT_TRUE(log_.has(Level::Notice, "session was not found for: 10.0.0.9:1812"));
  EXPECT_EQ(manager_->active_session(), manager_->default_session());
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"0.0.0.0:0"}));

  // Released proxies leave the map, each under the server it points at.
  manager_->release_client_proxy(*b);
  // b has already left the map, and closing a proxy releases it again, so this also shows that
  // releasing an absent proxy does no harm. Of three proxies two remain; a's own close then leaves
  // only c.
  b->close();
  loop_.settle();
  EXPECT_EQ(manager_->proxy_keys().size(), 2u);
  a->close();
  loop_.settle();
  ASSERT_EQ(manager_->proxy_keys().size(), 1u);
  EXPECT_EQ(manager_->proxy_keys()[0].second, "0a:00:00:00:00:03");
}

// The proxies have to close while their sessions still exist, so the order is read back from the
// positions of the log lines. The rest checks that a closed manager answers with null or does
// nothing instead of throwing.
TEST_F(SessionManagerTest, CloseTakesTheMonitorThenTheProxiesThenTheSessionsAndLeavesNothingToHandOut) {
  make();
  manager_->create_new_session(tk::server_entry("10.0.0.1", 1812));
  loop_.settle();
  manager_->update_radius_client_proxies(ServerKey{"10.0.0.1", 1812});
  auto p = proxy_for("0a:00:00:00:00:01");
  auto s = manager_->get_session(ServerKey{"10.0.0.1", 1812});
  // Drops the lines from the setup, so the positions found below belong to the close alone.
  log_.capture.clear();
  manager_->close();
  // The second call must add nothing: one monitor entry in order_ and one closing line in the log.
  manager_->close();
  loop_.settle();
  ASSERT_EQ(order_, (std::vector<std::string>{"config monitor"}));
  EXPECT_EQ(log_.count(Level::Notice, "Closing RADIUS session manager"), 1u);
  // Positions count from one, so zero means that no such line was logged. The loop keeps the last
  // match of each kind, and the assertion after it rules out zeros before they are compared.
  size_t closing = 0, proxy_closing = 0, session_closing = 0;
  const auto all = log_.capture.lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].message.find("Closing RADIUS session manager") != std::string::npos) closing = i + 1;
    if (all[i].message.find("RadiusClientSession: ") != std::string::npos &&
        all[i].message.find(": Closing") != std::string::npos)
      proxy_closing = i + 1;
    if (all[i].message.find("Closing session") != std::string::npos) session_closing = i + 1;
  }
  ASSERT_TRUE(closing && proxy_closing && session_closing);
  EXPECT_LT(closing, proxy_closing);
  EXPECT_LT(proxy_closing, session_closing);
  EXPECT_TRUE(p->closed());
  // Readable after the manager has dropped its sessions because the test holds its own reference.
  EXPECT_EQ(s->state(), ServerState::SHUTDOWN);
  EXPECT_EQ(manager_->active_session(), manager_->default_session());
  EXPECT_FALSE(manager_->get_new_session(tk::idle_session(loop_.loop(), "0a:00:00:00:00:09")));
  EXPECT_FALSE(manager_->get_session(ServerKey{"10.0.0.1", 1812}));
  EXPECT_FALSE(manager_->current_config());
  // After close a new entry is ignored, so no session can start that nothing would close later.
  manager_->create_new_session(tk::server_entry("10.0.0.3", 1812));
  EXPECT_EQ(manager_->session_count(), 0u);
}

TEST_F(SessionManagerTest, NoServerSessionDiscardsWithOneLineAndNothingIsSent) {
  make();
  auto p = proxy_for("0a:00:00:00:00:01");
  RelayDataFields f;
  const auto cfg = std::make_shared<const RelayData>(f);
  std::optional<ServerKey> key;
  // The send runs as a task on the loop, and settle completes it before key is read. The
  // references captured here stay valid because settle returns within this scope.
  asio::post(loop_.loop(), [&] {
    key = p->send(RadiusMessage{std::make_shared<const EapIdentity>(EapCode::RESPONSE, 1, "u"), "u", nullptr, cfg});
  });
  loop_.settle();
  // send reports the key of the session it went through, here the no-server key, although the
  // packet was discarded.
  EXPECT_EQ(key, kNoServerKey);
  EXPECT_EQ(log_.count(Level::Debug, "DefaultRadiusServerSession: 0.0.0.0:0: RadiusClientSession: Server: 0.0.0.0:0, "
                                     "Client: 0a:00:00:00:00:01, Closed: false: No active RADIUS server, discarding packet"),
            1u);
}

// Client threads take and release proxies while the manager's loop moves
// them between two servers: every live proxy ends registered once, under
// the active server, pointing at it.
TEST(SessionManagerThreads, ProxiesTakenAndReleasedOnClientThreadsWhileTheManagerMovesThem) {
  tk::CapturedAuthLog log;
  asio::io_context manager_loop, client_loop;
  // The work guards keep run() from returning while a loop is idle. Without them a loop thread
  // could end before the first post, and on_manager would then wait forever.
  auto w1 = asio::make_work_guard(manager_loop);
  auto w2 = asio::make_work_guard(client_loop);
  std::thread mt([&] { manager_loop.run(); });
  std::thread ct([&] { client_loop.run(); });
  auto config = std::make_shared<RadiusServerConfig>(json::array(), SharedSecret("s"));
  RadiusSessionManagerOptions o;
  o.device_id = "02:aa:bb:cc:dd:ee";
  o.loop = &manager_loop;
  o.config = config;
  o.connector = no_connection;
  // Debug mode turns on the check of the calling thread that the end of this test relies on.
  o.debug = true;
  auto manager = RadiusServerSessionManager::create(o);
  // Runs fn on the manager's loop and blocks until it is done, which is what makes the captures by
  // reference valid. Calling it from that loop would deadlock, since the loop could never reach
  // the posted task.
  auto on_manager = [&](auto fn) {
    std::promise<void> done;
    asio::post(manager_loop, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  on_manager([&] {
    manager->create_new_session(tk::server_entry("10.0.0.1", 1812));
    manager->create_new_session(tk::server_entry("10.0.0.2", 1812));
  });
  const ServerKey keys[] = {{"10.0.0.1", 1812}, {"10.0.0.2", 1812}};

  std::atomic<bool> stop{false};
  // Alternates between the two servers and waits for each move before posting the next, so moves
  // never pile up on the loop and at most one is outstanding when stop is set.
  std::thread mover([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::promise<void> done;
      asio::post(manager_loop, [&] {
        manager->update_radius_client_proxies(keys[i % 2]);
        done.set_value();
      });
      done.get_future().wait();
    }
  });
  constexpr int kThreads = 4, kEach = 150;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::shared_ptr<RadiusClientSession>>> kept(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives every session its own address: with 150 per thread and a stride of 1000, thread 1
        // uses 1000 to 1149 and never meets thread 2. A repeated subscriber could make
        // get_new_session throw on a client thread.
        auto session = tk::idle_session(client_loop, tk::nth_mac(static_cast<size_t>(t * 1000 + i)));
        auto p = std::static_pointer_cast<RadiusClientSession>(manager->get_new_session(session));
        if (!p) continue;
        // Closes 50 of each thread's 150 proxies, so up to 400 stay live across the four threads
        // while the moves go on.
        if (i % 3 == 0) {
          p->close();  // releases itself
        } else {
          kept[t].push_back(p);
        }
      }
    });
  // The clients finish first and the mover after them, so from here on neither the map nor the
  // active server changes and the checks see a settled state.
  for (auto& c : clients) c.join();
  stop = true;
  mover.join();

  const auto active = manager->active_session();
  const auto registered = manager->proxy_keys();
  size_t live = 0;
  for (const auto& v : kept) live += v.size();
  EXPECT_EQ(registered.size(), live);
  std::set<std::string> subscribers;
  for (const auto& [server, client] : registered) {
    EXPECT_EQ(server, active->server_key());
    subscribers.insert(client);
  }
  // Together with the size check above this proves one entry per live proxy: a duplicate would
  // make the set smaller than the list, and a lost one would make the list too short.
  EXPECT_EQ(subscribers.size(), live);
  for (const auto& v : kept)
    for (const auto& p : v) EXPECT_EQ(p->server_session(), active);

  // The manager's loop-bound operations refuse another thread while that loop runs.
  try {
    manager->create_new_session(tk::server_entry("10.0.0.3", 1812));
    ADD_FAILURE() << "create_new_session ran off the manager's loop";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "RadiusSessionManager: Non-thread-safe operation invoked on an event loop other than the current one");
  }
  // Closing needs the manager's loop still running. Only then are the guards dropped, which lets
  // both run() calls return once their work is done, and the threads joined.
  on_manager([&] { manager->close(); });
  w1.reset();
  w2.reset();
  mt.join();
  ct.join();
}

}  // namespace
}  // namespace kesta
