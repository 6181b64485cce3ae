// Merging a validated section into the running configuration: sessions of
// stale servers dropped, new ones created, monitors started and given new
// values, and "CNTL-AUTH-STATE" written whole, in part, or inserted, checked
// in the documents the test database server holds.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kesta/db/tmongo_auth.h"
#include "kesta/radius/radius_config_update.h"
#include "kesta/radius/radius_session_manager.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/radius_side_fakes.h"
#include "testing/support/kesta/server_session_fakes.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
using common::mongo::testing::init_for;
using common::mongo::testing::server_options;
namespace tk = testkit::kesta;

constexpr const char* kMergeDev = "02:aa:bb:cc:dd:ee";
const std::string kMergePrefix = std::string("Authenticator ") + kMergeDev + ": RadiusConfigMonitor: ";

// Finishes at once with a default-constructed connection, so the tests need no RADIUS server to
// talk to.
asio::awaitable<RadiusConnection> merge_no_connection(RadiusServerSession&, AddressFamily) { co_return RadiusConnection{}; }

// The interval of 30 differs from the start-up value of 60, so a first merge counts as a
// monitoring change even with monitoring off. The secret is a distinctive string that a test can
// search for in documents and logs.
json section(std::vector<json> servers, bool monitoring = false) {
  return json{{"Shared Secret", "merge-s3cret"},
              {"Servers", servers},
              {"User Access Monitoring", {{"Enable", monitoring}, {"Check Interval", 30}}},
              {"Failure Threshold", 4}};
}

// A lower number is preferred: of priorities 2 and 1, the server with 1 becomes active.
json server(const std::string& ip, int port, int priority) {
  return json{{"IP Address", ip}, {"Port", port}, {"Priority", priority}};
}

// Merges run against a RadiusServerSessionManager and a TMongoAuth connected to a test database
// server, with time taken from a manual clock. The member order matters: destruction runs
// backwards, so the manager's reference goes before the pool, database and loop that it was given
// as raw pointers.
class ConfigMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<TMongoAuth>(kMergeDev, o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr);
    RadiusSessionManagerOptions mo;
    mo.device_id = kMergeDev;
    mo.loop = &loop_.loop();
    mo.pool = &pool_;
    mo.database = db_.get();
    mo.config = running_;
    mo.connector = merge_no_connection;
    // Ownership of the monitor goes to the caller; the map keeps a raw pointer under
    // "address:port", good only while that monitor lives.
    mo.monitor_factory = [this](RadiusServerSession& s) {
      auto m = std::make_unique<tk::RecordingMonitor>();
      monitors_[s.key().text()] = m.get();
      return m;
    };
    manager_ = RadiusServerSessionManager::create(std::move(mo));
  }
  // The order matters: closing may leave work on the loop, settling runs it, and join then waits
  // for the pool's remaining tasks before the members they use are destroyed.
  void TearDown() override {
    manager_->close();
    loop_.settle();
    pool_.join();
  }
  // One validated section merged on the manager's loop, as the monitor's pass does.
  void merge(const json& s) {
    RadiusServerConfig fresh(origin_, s);
    ASSERT_TRUE(fresh.valid());
    running_->merge_config(manager_.get(), fresh);
    loop_.settle();
  }
  // Waits only until some document exists, so a test that looks for a later change polls for the
  // changed field around this call. If none appears, it records a failure and returns a null json.
  json stored() {
    json doc;
    EXPECT_TRUE(common::eventually([&] {
      auto d = db_->find("CNTL-AUTH-STATE", kMergeDev);
      if (!d) return false;
      doc = *d;
      return true;
    }));
    return doc;
  }

  tk::CapturedAuthLog log_;
  common::ManualClock clock_;
  common::ScopedDefaultClock use_{clock_};
  tk::DrivenLoop loop_{clock_};
  testkit::mongo::TestServer server_{server_options()};
  std::unique_ptr<TMongoAuth> db_;
  asio::thread_pool pool_{2};
  RadiusConfigOrigin origin_{kMergeDev, "9.8.7", "eth0", "orvikvirteap", false};
  std::shared_ptr<RadiusServerConfig> running_ = std::make_shared<RadiusServerConfig>();
  std::map<std::string, tk::RecordingMonitor*> monitors_;
  std::shared_ptr<RadiusServerSessionManager> manager_;
};

TEST_F(ConfigMergeTest, FirstMergeCreatesSessionsAndInsertsTheDocumentWithoutTheSecret) {
  merge(section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 1)}));
  EXPECT_TRUE(running_->valid());
  EXPECT_EQ(running_->shared_secret(), SharedSecret("merge-s3cret"));
  EXPECT_EQ(manager_->session_count(), 2u);
  EXPECT_TRUE(log_.has(Level::Info, kMergePrefix + "Stale Servers: []"));
  EXPECT_TRUE(log_.has(Level::Info, kMergePrefix + "New Servers: [('10.0.0.1', 1812), ('10.0.0.2', 1813)]"));
  EXPECT_EQ(log_.count(Level::Notice, kMergePrefix + "Creating server session for ('10.0.0.2', 1813)"), 1u);
  const json doc = stored();
  EXPECT_EQ(doc["Servers"].size(), 2u);
  EXPECT_EQ(doc["Servers"][1]["Priority"], 1);
  EXPECT_EQ(doc["CNTL"]["Version"], "9.8.7");
  EXPECT_EQ(doc["RADIUS"]["Failure Threshold"], 4);
  // Searches the whole serialised document, so the secret would be found under any field name.
  EXPECT_EQ(doc.dump().find("merge-s3cret"), std::string::npos);
  for (const auto& l : log_.capture.lines()) EXPECT_EQ(l.message.find("merge-s3cret"), std::string::npos);
}

TEST_F(ConfigMergeTest, UnchangedListWritesInPartAndAPriorityChangeReplacesTheWhole) {
  merge(section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 1)}));
  // Waits for the insert, since the $set below needs a document to act on.
  stored();
  // A field only a whole write would remove.
  ASSERT_TRUE(db_->update("CNTL-AUTH-STATE", json{{"_id", kMergeDev}}, json{{"$set", {{"Marker", 1}}}}));
  const json before = stored();

  // Without this step the manual clock would give the second write the same "Time", and the wait
  // below could not tell it from the first.
  clock_.advance(10s);
  merge(section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 1)}, true));
  json doc;
  ASSERT_TRUE(common::eventually([&] {
    doc = stored();
    return doc["Time"] != before["Time"];
  }));
  EXPECT_EQ(doc["Marker"], 1);
  EXPECT_EQ(doc["User Access Monitoring"]["Enable"], true);
  // A write in part leaves the start time alone; the whole write further down puts in a new one.
  EXPECT_EQ(doc["CNTL"]["Start Time"], before["CNTL"]["Start Time"]);

  clock_.advance(10s);
  // Only the second server's priority changes, from 1 to 3. Addresses and ports match the running
  // list, so no session is stale or new.
  merge(section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 3)}, true));
  ASSERT_TRUE(common::eventually([&] {
    doc = stored();
    return !doc.contains("Marker");
  }));
  EXPECT_EQ(doc["Servers"][1]["Priority"], 3);
  EXPECT_NE(doc["CNTL"]["Start Time"], before["CNTL"]["Start Time"]);
  // Neither change touched the sessions.
  EXPECT_EQ(manager_->session_count(), 2u);
  EXPECT_EQ(log_.count(Level::Notice, "Dropped stale server session"), 0u);
}

TEST_F(ConfigMergeTest, StaleServersLoseTheirSessionsAndNewOnesGetOne) {
  merge(section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 1)}));
  // Holding both sessions here keeps the dropped one alive after the manager lets go, so its
  // closed flag can still be read, and allows the kept one to be compared by pointer.
  auto kept = manager_->get_session(ServerKey{"10.0.0.2", 1813});
  auto gone = manager_->get_session(ServerKey{"10.0.0.1", 1812});
  ASSERT_TRUE(kept && gone);
  merge(section({server("10.0.0.2", 1813, 1), server("10.0.0.3", 1812, 1)}));
  EXPECT_TRUE(log_.has(Level::Info, kMergePrefix + "Stale Servers: [('10.0.0.1', 1812)]"));
  EXPECT_TRUE(log_.has(Level::Info, kMergePrefix + "New Servers: [('10.0.0.3', 1812)]"));
  EXPECT_EQ(log_.count(Level::Notice, kMergePrefix + "Dropped stale server session"), 1u);
  EXPECT_TRUE(gone->closed());
  EXPECT_FALSE(manager_->get_session(ServerKey{"10.0.0.1", 1812}));
  EXPECT_EQ(manager_->get_session(ServerKey{"10.0.0.2", 1813}), kept);
  EXPECT_TRUE(manager_->get_session(ServerKey{"10.0.0.3", 1812}));
  EXPECT_EQ(stored()["Servers"][1]["IP Address"], "10.0.0.3");
}

TEST_F(ConfigMergeTest, MonitorsAreRestartedAndGetNewValuesOnlyWhenMonitoringChanged) {
  merge(section({server("10.0.0.1", 1812, 1)}));
  ASSERT_TRUE(monitors_.count("10.0.0.1:1812"));
  tk::RecordingMonitor* m = monitors_["10.0.0.1:1812"];
  const int starts = m->starts.load();
  // From the start-up defaults the check interval changed (60 to 30).
  ASSERT_EQ(m->monitor_values().size(), 1u);
  EXPECT_FALSE(m->monitor_values()[0].on);
  // Merging the same section starts a stopped monitor again but hands it no values, because
  // nothing about monitoring changed.
  m->stop();
  merge(section({server("10.0.0.1", 1812, 1)}));
  EXPECT_EQ(m->starts.load(), starts + 1);
  EXPECT_EQ(m->monitor_values().size(), 1u);
  merge(section({server("10.0.0.1", 1812, 1)}, true));
  const auto values = m->monitor_values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[1].on);
  EXPECT_EQ(values[1].check, common::Clock::duration(30s));
  // The section gives no revive time, and the monitor is handed zero for it.
  EXPECT_EQ(values[1].revive, common::Clock::duration(0s));
}

TEST_F(ConfigMergeTest, InvalidConfigurationIsRefusedAndChangesNothing) {
  merge(section({server("10.0.0.1", 1812, 1)}));
  RadiusServerConfig bad(origin_, section({server("224.0.0.1", 1812, 1)}));
  ASSERT_FALSE(bad.valid());
  EXPECT_THROW(running_->merge_config(manager_.get(), bad), std::logic_error);
  std::lock_guard lk(running_->lock());
  ASSERT_EQ(running_->server_list().size(), 1u);
  EXPECT_EQ(running_->server_list()[0]["IP Address"], "10.0.0.1");
}

TEST_F(ConfigMergeTest, ClosedManagerWritesNothing) {
  manager_->close();
  EXPECT_FALSE(running_->db_update_cntl_auth_state(manager_.get(), true));
  // Looked up directly, since stored would wait for a document and record a failure when none
  // came.
  EXPECT_FALSE(db_->find("CNTL-AUTH-STATE", kMergeDev));
}

}  // namespace
}  // namespace kesta

namespace kesta {
namespace {

// Goes through apply_radius_section, which returns false for an invalid section where merge_config
// throws, and which also picks the active server. Subscriber proxies are added so that the tests
// can see them follow that choice.
class RadiusUpdateTest : public ConfigMergeTest {
 protected:
  bool update(const json& s) {
    const bool ok = apply_radius_section(*manager_, *running_, origin_, s);
    loop_.settle();
    return ok;
  }
  std::shared_ptr<RadiusClientSession> proxy_for(const std::string& mac) {
    // The proxy holds its subscriber session weakly, so clients_ has to keep it alive for the
    // test. The downcast on the next line is unchecked and relies on the manager making
    // RadiusClientSession objects.
    clients_.push_back(tk::idle_session(loop_.loop(), mac));
    return std::static_pointer_cast<RadiusClientSession>(manager_->get_new_session(clients_.back()));
  }
  // Collects distinct servers, so a single entry means that all proxies point at the same one,
  // however many there are.
  std::set<std::string> proxy_servers() const {
    std::set<std::string> out;
    for (const auto& [server, client] : manager_->proxy_keys()) out.insert(server.text());
    return out;
  }
  // The index is the position in the configured list, not the priority.
  void set_status(size_t i, const std::string& status) {
    std::lock_guard lk(running_->lock());
    running_->server_ref_list()[i]["Status"] = status;
  }
  std::vector<std::shared_ptr<ClientSession>> clients_;
};

TEST_F(RadiusUpdateTest, BestUpServerIsActiveAndProxiesFollowItWhenItGoesDown) {
  auto a = proxy_for(tk::nth_mac(1));
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"0.0.0.0:0"}));
  const json two = section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 1)});
  ASSERT_TRUE(update(two));
  EXPECT_EQ(running_->active_index(), 1u);
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.2:1813"}));
  EXPECT_EQ(stored()["Active Server"], 1);
  EXPECT_EQ(log_.count(Level::Notice, kMergePrefix + "Changing server key from 0.0.0.0:0 to 10.0.0.2:1813 w/ index: 1"),
            1u);
  {
    std::lock_guard lk(running_->lock());
    running_->server_ref_list()[1]["Current Auth Timeout"] = 3;
    running_->server_ref_list()[1]["Total Auth Timeout"] = 7;
  }
  set_status(1, "DOWN");
  // The section says nothing of status, so DOWN has to come over from the running configuration;
  // server 0 then wins despite its worse priority.
  ASSERT_TRUE(update(two));
  EXPECT_EQ(running_->active_index(), 0u);
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.1:1812"}));
  json doc;
  ASSERT_TRUE(common::eventually([&] {
    doc = stored();
    return doc["Active Server"] == 0;
  }));
  // The carried state: server 1 stays DOWN and keeps its counters.
  {
    std::lock_guard lk(running_->lock());
    EXPECT_EQ(running_->server_list()[1]["Status"], "DOWN");
    EXPECT_EQ(running_->server_list()[1]["Total Auth Timeout"], 7);
  }
  // Back up with the better priority: it takes over again, its threshold counts reset.
  set_status(1, "UP");
  ASSERT_TRUE(update(two));
  EXPECT_EQ(running_->active_index(), 1u);
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.2:1813"}));
  std::lock_guard lk(running_->lock());
  EXPECT_EQ(running_->server_list()[1]["Current Auth Timeout"], 0);
  EXPECT_EQ(running_->server_list()[1]["Total Auth Timeout"], 7);
  a->close();
}

TEST_F(RadiusUpdateTest, ReorderKeepsTheActiveKeyAndMovesNoProxy) {
  ASSERT_TRUE(update(section({server("10.0.0.1", 1812, 2), server("10.0.0.2", 1813, 1)})));
  auto a = proxy_for(tk::nth_mac(1));
  // Drops the lines of the first update, which would otherwise spoil the zero counts below.
  log_.capture.clear();
  ASSERT_TRUE(update(section({server("10.0.0.2", 1813, 1), server("10.0.0.1", 1812, 2)})));
  EXPECT_EQ(running_->active_index(), 0u);
  EXPECT_EQ(running_->active_server_address(), (ServerKey{"10.0.0.2", 1813}));
  EXPECT_TRUE(log_.has(Level::Notice, "Selecting active server: Next -> Index: 0, Key: 10.0.0.2:1813"));
  EXPECT_EQ(log_.count(Level::Notice, "Changing server key"), 0u);
  EXPECT_EQ(log_.count(Level::Notice, "Updating RADIUS Client proxies"), 0u);
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.2:1813"}));
  a->close();
}

// Without servers there is no active index, and the default session takes the proxies in. The
// first server to arrive gets both of them, so the set holds one key while proxy_keys still has
// two entries.
TEST_F(RadiusUpdateTest, EmptyListKeepsProxiesOnTheNoServerSessionUntilAServerComes) {
  ASSERT_TRUE(update(section({})));
  EXPECT_EQ(running_->active_index(), std::nullopt);
  auto a = proxy_for(tk::nth_mac(1));
  auto b = proxy_for(tk::nth_mac(2));
  EXPECT_EQ(manager_->active_session(), manager_->default_session());
  ASSERT_TRUE(update(section({server("10.0.0.5", 1812, 3)})));
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.5:1812"}));
  EXPECT_EQ(manager_->proxy_keys().size(), 2u);
  // An invalid section changes nothing.
  EXPECT_FALSE(update(section({server("ff05::1", 1812, 1)})));
  EXPECT_EQ(proxy_servers(), (std::set<std::string>{"10.0.0.5:1812"}));
  a->close();
  b->close();
}

}  // namespace
}  // namespace kesta
