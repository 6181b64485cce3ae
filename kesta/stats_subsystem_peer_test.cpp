// The statistics monitor in the authenticator with the daemon's own tables:
// a subscriber authenticates against FreeRADIUS in a namespace of its own,
// scripted EAP-MD5 supplicants behind the relay's end of the veth count
// their frames, and statistics requests written into the test database
// reach the monitor through the real listener. Real time throughout.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kesta/authenticator.h"
#include "kesta/db/mongo_change_listener.h"
#include "kesta/stats_subsystem.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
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

constexpr const char* kStSecret = "stats-s3cret";
constexpr const char* kStDev = "00:00:00:00:00:00";  // "lo" in the server's namespace
const tk::RelayItems kRelay;                        // the OLT, ONU and service of the frames

// Runs the daemon, FreeRADIUS and scripted supplicants together in real time. The application runs
// on its own thread, while the supplicants answer only when the test thread calls serve_until, so
// a login makes progress only inside that call.
class KestaStatisticsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    TESTKIT_NEED_PROGRAM("freeradius");
    clear_exit_flag();
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<common::mongo::TMongo>(0, "fixture", true, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
    ns_srv_ = fx_.add_namespace();
    ns_cli_ = fx_.add_namespace();
    testkit::peers::FreeRadiusOptions ro;
    ro.netns = ns_srv_;
    ro.listen_address = "127.0.0.1";
    ro.clients = {{"kesta", "127.0.0.1", kStSecret}};
    ro.users = {{"alice", "alice-pw"}};
    radius_ = std::make_unique<testkit::peers::FreeRadiusServer>(ro);
    const tk::EapolEnd end = tk::add_named_eapol_end(fx_, ns_cli_);
    umt_ = end.umt_interface;
    relay_ = std::make_unique<tk::RelayEnd>(end.relay, ns_cli_);
    subs_ = std::make_unique<tk::Md5Supplicants>(*relay_);
  }
  void TearDown() override {
    if (app_) {
      // Only asks for the shutdown; the main task's future tells when it has finished. The loop
      // has to keep running until then, so the work guard is released afterwards.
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
    // Destroyed after the loop thread has been joined, so no handler can still be using it.
    app_.reset();
    clear_exit_flag();
  }

  void put(const char* coll, const json& doc) { ASSERT_TRUE(db_->insert(coll, std::string(kStDev), doc, true)); }
  // Writes the whole document each time. The RADIUS part stays the same, so a later call changes
  // nothing but the CNTL settings.
  void put_cfg(const json& cntl) {
    json radius = {{"Shared Secret", kStSecret},
                   {"Servers", json::array({json{{"IP Address", "127.0.0.1"}, {"Port", 1812}, {"Priority", 1}}})},
                   {"User Access Monitoring", {{"Enable", false}}}};
    put("CNTL-CFG", json{{"CNTL", cntl}, {"RADIUS", radius}});
  }
  void put_system_status(const json& status) { put("CNTL-STATE", json{{"System Status", status}}); }
  // The JSON library turns a list of pairs that begin with a string into an object, so the result
  // is the OLT's address mapped to its state and its ONUs, not nested arrays.
  static json olt_active() {
    return json{{kRelay.olt_mac, {{"OLT State", "Primary"}, {"ONUs", {{kRelay.onu_id, "Registered"}}}}}};
  }

  void start_app(const json& extra = json::object()) {
    json c = mt::init_for(server_);
    c["interface"] = "lo";
    c["interface_namespace"] = ns_srv_;
    c["CNTL"] = {{"Auth", true}, {"UMT interface", umt_}};
    c["Logging"] = {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}};
    c["Authenticator"] = {{"Debug", true}, {"Leaks", 0}, {"Threading", 3}, {"Timed", false}, {"Database Threading", 4}};
    // Each entry replaces a whole top-level section and is not merged into it. Passing
    // "Authenticator", for instance, would lose the thread counts set above.
    for (const auto& [k, v] : extra.items()) c[k] = v;
    AuthenticatorOptions o;
    o.out = out_.f;
    o.dump_directory = dir_.path();
    app_ = std::make_unique<Authenticator>(c, loop_, SubsystemTables::standard(), o);
    done_ = tk::run_main_task(loop_, *app_, runner_);
  }
  // Answers the supplicants' pending frames before each check. A wait that depends on a login has
  // to use this and not common::eventually, which would leave the frames unanswered.
  bool serve_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      subs_->answer();
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // What the monitor holds, read on its loop.
  template <class F>
  auto on_monitor(F f) -> decltype(f(std::declval<StatisticsMonitor&>())) {
    // The task refers to f and to locals of this call. That holds because get() blocks until the
    // task has run, even if the 10 s check has already failed. An exception thrown by f, such as a
    // missing key in at(), comes out of get() on the test thread.
    std::packaged_task<decltype(f(std::declval<StatisticsMonitor&>()))()> t(
        [&] { return f(*statistics_monitor_of(*app_)); });
    auto r = t.get_future();
    asio::post(loop_, [&t] { t(); });
    EXPECT_EQ(r.wait_for(10s), std::future_status::ready);
    return r.get();
  }
  // Access-Requests FreeRADIUS received for the user.
  int radius_requests(const std::string& user) {
    // EAP-MD5 takes an identity round and a challenge round, each with its own Access-Request, so
    // the tests read the number from the server's records instead of assuming it.
    int n = 0;
    for (const auto& r : radius_->detail())
      for (const auto& [k, v] : r)
        if (k == "User-Name" && v == user) ++n;
    return n;
  }
  // Writes the request and waits for its response; null when none came.
  json ask(const std::string& id, const json& input, const std::string& type = kStatsRequestType,
           std::chrono::seconds limit = 10s) {
    // Each question needs an id of its own, since an existing response is never replaced and would
    // be read back as the answer to the new request.
    EXPECT_TRUE(db_->insert(kStatsRequestCollection, id, json{{"type", type}, {"input", input}, {"from", "test"}}));
    json rsp;
    common::eventually(
        [&] {
          // A missing document becomes null, which keeps the polling going until the limit; null
          // is also what the caller gets at the end.
          rsp = db_->find(kStatsResponseCollection, id).value_or(json());
          return !rsp.is_null();
        },
        limit);
    return rsp;
  }
  std::string dump() const { return mt::dump(log_); }

  common::logging::LogCapture log_{"Auth"};
  common::logging::TempDir dir_;
  common::logging::Stream out_;
  testkit::NetnsFixture fx_;
  std::string ns_srv_, ns_cli_, umt_;
  std::unique_ptr<testkit::peers::FreeRadiusServer> radius_;
  static testkit::mongo::ServerOptions replica_member() {
    auto o = mt::server_options();
    // Change streams exist only on a replica set, so a standalone server would never deliver the
    // requests.
    o.replica_set = "rs0";  // the request listener needs change streams
    return o;
  }
  testkit::mongo::TestServer server_{replica_member()};
  std::unique_ptr<common::mongo::TMongo> db_;
  std::unique_ptr<tk::RelayEnd> relay_;
  std::unique_ptr<tk::Md5Supplicants> subs_;
  asio::io_context loop_{1};
  // Keeps the loop running while it has nothing to do; released in TearDown so that the loop can
  // end.
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
  std::unique_ptr<Authenticator> app_;
  std::future<void> done_;
};

TEST_F(KestaStatisticsPeer, RequestsAreAnsweredWithTheSubscribersPacketsAndADroppedOltGoes) {
  put_cfg(json::object());
  put("CNTL-ENGINE-STATE", json{{"Relay", {{"Version", "relay"}}}});
  put_system_status(olt_active());
  start_app();
  ASSERT_TRUE(serve_until([&] { return log_.has(Level::Notice, "Changing server key from 0.0.0.0:0 to 127.0.0.1:1812"); },
                          20s))
      << dump();

  // One subscriber with the relay's full settings, one whose block lacks the ONU id.
  const tk::Mac a = tk::cpe_mac(1), b = tk::cpe_mac(2);
  subs_->add(a);
  tk::RelayItems no_onu;
  no_onu.onu_id = "";
  // An empty ONU id makes a relay block without that item, which decides below which records the
  // second subscriber's packets count on.
  subs_->add(b).block = tk::relay_block(no_onu);
  subs_->start(a);
  ASSERT_TRUE(serve_until([&] { return subs_->at(a).success; }, 15s)) << dump();
  // Both subscribers log in as "alice", so the first one's requests are counted before the second
  // starts. If the total then goes from 2 to 4, the second made 2.
  const int requests_a = radius_requests("alice");
  subs_->start(b);
  ASSERT_TRUE(serve_until([&] { return subs_->at(b).success; }, 15s)) << dump();
  const int requests_b = radius_requests("alice") - requests_a;
  ASSERT_GT(requests_a, 0);
  ASSERT_GT(requests_b, 0);

  const auto& sa = subs_->at(a);
  // Directions are the daemon's: what the supplicant sent is its EAPOL receive count. Each
  // Access-Request gets one reply, a challenge or the final accept, so both RADIUS counts equal
  // the number of requests.
  const json counts = {{"radiusrxpkts", requests_a},
                       {"radiustxpkts", requests_a},
                       {"eapolrxpkts", sa.frames_sent},
                       {"eapoltxpkts", sa.frames_received}};
  json rsp = ask("r-cpe", {{"cpe", tk::mac_text(a)}});
  ASSERT_FALSE(rsp.is_null()) << dump();
  EXPECT_EQ(rsp["output"], counts) << "frames sent " << sa.frames_sent << ", received " << sa.frames_received;
  EXPECT_EQ(rsp["from"], "test");
  EXPECT_EQ(rsp["input"], (json{{"cpe", tk::mac_text(a)}}));
  EXPECT_TRUE(rsp.contains("time"));

  // The ONU and the OLT saw only the first subscriber; the controller both.
  EXPECT_EQ(ask("r-onu", {{"onu", kRelay.onu_id}})["output"], counts);
  EXPECT_EQ(ask("r-olt", {{"olt", kRelay.olt_mac}})["output"], counts);
  // An unknown ONU does not end the lookup: the subscriber named in the same request is still
  // found.
  EXPECT_EQ(ask("r-both", {{"onu", "no-such-onu"}, {"cpe", tk::mac_text(a)}})["output"], counts);
  // Without an ONU id the second subscriber gets no entry of its own, so it is answered just like
  // an address that was never seen.
  EXPECT_EQ(ask("r-b", {{"cpe", tk::mac_text(b)}})["output"], (json{{"result", "CPE not found"}}));
  EXPECT_EQ(ask("r-unknown", {{"cpe", "02:00:00:00:00:99"}})["output"], (json{{"result", "CPE not found"}}));
  // A service alone selects no counters, and the answer is an empty object and not a "not found"
  // result.
  EXPECT_EQ(ask("r-service", {{"service", kRelay.service_name}})["output"], json::object());
  // The entry is copied on the monitor's loop, so the comparison afterwards does not race with the
  // counting. It holds the sum of both subscribers, including the one without an entry.
  const AuthPacketStatsEntry cntl = on_monitor([](StatisticsMonitor& m) { return m.cntl_stats().at(kStDev); });
  const auto& sb = subs_->at(b);
  EXPECT_EQ(cntl, (AuthPacketStatsEntry{static_cast<uint64_t>(requests_a + requests_b),
                                        static_cast<uint64_t>(requests_a + requests_b),
                                        static_cast<uint64_t>(sa.frames_sent + sb.frames_sent),
                                        static_cast<uint64_t>(sa.frames_received + sb.frames_received)}));

  // Another type gets no response.
  EXPECT_TRUE(ask("r-other", {{"cpe", tk::mac_text(a)}}, "OtherGet", 3s).is_null());
  // Shows that the request did reach the monitor and was turned down, so the missing response is
  // not just a slow one.
  EXPECT_TRUE(log_.has(Level::Debug, "VeltrinResidentialStatisticsGet invalid action type: OtherGet")) << dump();

  // A second change event for the same request leaves the first response.
  const json first = *db_->find(kStatsResponseCollection, std::string("r-cpe"));
  // The changed request now names the OLT, so a second answer would carry another input. The log
  // line is awaited first, so the comparison below runs after the second event has been handled.
  ASSERT_TRUE(db_->replace(kStatsRequestCollection, "r-cpe",
                           json{{"type", kStatsRequestType}, {"input", {{"olt", kRelay.olt_mac}}}}));
  ASSERT_TRUE(common::eventually(
      [&] { return log_.has(Level::Debug, "VeltrinResidentialStatisticsGet Failed to create AUTH-STATS-RSP Document: r-cpe"); }))
      << dump();
  EXPECT_EQ(*db_->find(kStatsResponseCollection, std::string("r-cpe")), first);

  // "Statistic Sample" 1: records every second from the next configuration pass on.
  put_cfg(json{{"Statistic Sample", 1}});
  const json by_olt = json{{"device ID", kRelay.olt_mac}};
  // Two records within 30 s show that the new period is in use and repeats.
  ASSERT_TRUE(common::eventually([&] { return db_->count("STATS-OLT", by_olt).value_or(0) >= 2; }, 30s)) << dump();
  const json olt_record = db_->query("STATS-OLT", by_olt, json(), 1);
  // Writing a record restarts the counts. The first subscriber's whole count is in this one
  // record, and with no frames since then the next answer is 0.
  EXPECT_EQ(olt_record["Authenticator"]["RADIUS RX Packets"], requests_a);
  EXPECT_EQ(ask("r-olt-zero", {{"olt", kRelay.olt_mac}})["output"]["radiusrxpkts"], 0);

  // Dropped from "System Status": gone from the records and the answers.
  put_system_status(json::object());
  // Waits until the monitor's own tables are empty, so the record counts taken next are a fixed
  // base for the checks that follow.
  ASSERT_TRUE(common::eventually(
      [&] { return on_monitor([](StatisticsMonitor& m) { return m.olt_stats().empty() && m.onu_stats().empty(); }); },
      10s))
      << dump();
  const int64_t olt_records = db_->count("STATS-OLT", by_olt).value_or(-1);
  const int64_t cpe_records = db_->count("STATS-CPE", json{{"device ID", tk::mac_text(a)}}).value_or(-1);
  EXPECT_EQ(ask("r-olt-gone", {{"olt", kRelay.olt_mac}})["output"], (json{{"result", "OLT not found"}}));
  EXPECT_EQ(ask("r-onu-gone", {{"onu", kRelay.onu_id}})["output"], (json{{"result", "ONU not found"}}));
  // Subscribers are written on without an activity check.
  ASSERT_TRUE(common::eventually(
      [&] { return db_->count("STATS-CPE", json{{"device ID", tk::mac_text(a)}}).value_or(0) > cpe_records + 1; }, 10s));
  // The wait above needs at least two more subscriber records, say 7 after 5, so periodic writes
  // have gone on while the OLT's number stayed the same.
  EXPECT_EQ(db_->count("STATS-OLT", by_olt).value_or(-1), olt_records);
  // The subscriber's entry is still there, unlike the OLT's and the ONU's, but its counts have
  // gone into the records and nothing new has arrived.
  EXPECT_EQ(ask("r-cpe-later", {{"cpe", tk::mac_text(a)}})["output"]["radiusrxpkts"], 0);
}

// The sidecar on: each period's counts reach the peer as statistics
// messages and no STATS- record is written. A device counts as present by
// its state document.
TEST_F(KestaStatisticsPeer, WithTheSidecarOnEachPeriodSendsTheStatisticsMessagesInPlaceOfTheRecords) {
  // Opened before the application starts, because its port goes into the daemon's configuration.
  tk::UdpListener sidecar;
  put_cfg(json{{"Statistic Sample", 1}});
  put("CNTL-ENGINE-STATE", json{{"Relay", {{"Version", "relay"}}}});
  ASSERT_TRUE(db_->insert("OLT-STATE", kRelay.olt_mac, json{{"x", 1}}, true));
  ASSERT_TRUE(db_->insert("ONU-STATE", kRelay.onu_id, json{{"x", 1}}, true));
  start_app(json{{"Protobuf", {{"enable", true}, {"server_address", "127.0.0.1"}, {"server_port", sidecar.port()}}}});
  ASSERT_TRUE(serve_until([&] { return log_.has(Level::Notice, "Changing server key from 0.0.0.0:0 to 127.0.0.1:1812"); },
                          20s))
      << dump();
  const tk::Mac a = tk::cpe_mac(1);
  subs_->add(a);
  subs_->start(a);
  ASSERT_TRUE(serve_until([&] { return subs_->at(a).success; }, 15s)) << dump();
  const int requests = radius_requests("alice");
  ASSERT_GT(requests, 0);

  // Counters restart after each sent message, so the sums over the messages
  // are what was counted.
  struct Sum {
    // One running sum per level. The number of periods the login spans is not known, so a single
    // message may hold only a part of the counts.
    uint64_t radius_rx = 0, radius_tx = 0, eapol_rx = 0, eapol_tx = 0;
    void add(const AuthStats& s) {
      radius_rx += s.radiusrxpkts();
      radius_tx += s.radiustxpkts();
      eapol_rx += s.eapolrxpkts();
      eapol_tx += s.eapoltxpkts();
    }
  } cntl, olt, onu, cpe;
  int server_messages = 0, auth_state = 0;
  std::string last_server_ip;
  const auto& sa = subs_->at(a);
  // Checks a different counter at each level. A message brings all four counters together, so the
  // subscriber's others are checked once after the loop. At least one server message is needed
  // too, as these come separately.
  auto complete = [&] {
    return cpe.radius_rx == static_cast<uint64_t>(requests) && olt.eapol_rx == static_cast<uint64_t>(sa.frames_sent) &&
           onu.eapol_tx == static_cast<uint64_t>(sa.frames_received) && cntl.radius_tx == static_cast<uint64_t>(requests) &&
           server_messages > 0;
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!complete() && std::chrono::steady_clock::now() < limit) {
    // The short wait lets the loop look at its 20 s limit again even when no message arrives.
    auto d = sidecar.next(200ms);
    if (!d) continue;
    // Searches the raw bytes before parsing, so the check covers any field of any message type,
    // the authentication-state message included.
    ASSERT_EQ(d->bytes.find(kStSecret), std::string::npos) << "the shared secret left the process";
    SideCarMessage m;
    ASSERT_TRUE(m.ParseFromString(d->bytes));
    const SideCarHeader& h = m.header();
    // Counted apart and skipped, since the checks below hold for statistics messages only.
    if (h.recordtype() == CNTL_AUTH_STATE) {
      ++auth_state;
      continue;
    }
    EXPECT_EQ(h.recordsubtype(), ALL);
    EXPECT_EQ(h.messagetype(), UNSOLICITED);
    EXPECT_EQ(h.messageprocessingtype(), UNSOLICITED_STATS);
    // Checked for each statistics message, so the number stays at 1 and does not rise from one
    // period to the next.
    EXPECT_EQ(h.sequencenumber(), 1u);
    ASSERT_TRUE(m.has_sidecarstatsgetresponse());
    const SidecarStatsGetResponse& r = m.sidecarstatsgetresponse();
    EXPECT_EQ(r.rspcode(), SUCCESS);
    switch (h.recordtype()) {
      case STATS_CNTL:
        EXPECT_EQ(r.controllermacaddress(), kStDev);
        // Two kinds of message share this record type. One with server entries reports the RADIUS
        // servers, and one without them carries the controller's own counters, so only the latter
        // goes into the sum.
        if (r.radiusserverstats_size() > 0) {
          ++server_messages;
          last_server_ip = r.radiusserverstats(0).ipaddress();
        } else {
          cntl.add(r.authstats());
        }
        break;
      case STATS_OLT:
        EXPECT_EQ(r.oltmacaddress(), kRelay.olt_mac);
        olt.add(r.authstats());
        break;
      case STATS_ONU:
        EXPECT_EQ(r.onuserialnumber(), kRelay.onu_id);
        onu.add(r.authstats());
        break;
      case STATS_CPE:
        EXPECT_EQ(r.cpemacaddress(), tk::mac_text(a));
        EXPECT_EQ(r.onuserialnumber(), kRelay.onu_id);
        cpe.add(r.authstats());
        break;
      // Fails on any other type, so a new kind of message sent to the peer has to be added here.
      default:
        ADD_FAILURE() << "unexpected record type " << h.recordtype();
    }
  }
  ASSERT_TRUE(complete()) << "cpe " << cpe.radius_rx << " olt " << olt.eapol_rx << " onu " << onu.eapol_tx << " cntl "
                          << cntl.radius_tx << " servers " << server_messages << "\n"
                          << dump();
  EXPECT_EQ(auth_state, 1) << "one authentication-state message for the first choice of a server";
  EXPECT_EQ(last_server_ip, "127.0.0.1");
  EXPECT_EQ(cpe.radius_tx, static_cast<uint64_t>(requests));
  EXPECT_EQ(cpe.eapol_rx, static_cast<uint64_t>(sa.frames_sent));
  EXPECT_EQ(cpe.eapol_tx, static_cast<uint64_t>(sa.frames_received));
  // By now every level has been sent to the peer, so periods have run and records would have been
  // written. A failed count gives -1, which fails the check as well.
  for (const char* coll : {"STATS-CNTL", "STATS-OLT", "STATS-ONU", "STATS-CPE"})
    EXPECT_EQ(db_->count(coll, json::object()).value_or(-1), 0) << coll;
}

}  // namespace
}  // namespace kesta
