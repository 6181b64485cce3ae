// The sidecar sender against a UDP listener on loopback (the datagrams are
// decoded with the generated classes), and the authentication-state build
// against the test database server.

#include "kesta/proto/zovero_proto_buf.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesta/db/tmongo_auth.h"
#include "kesta/proto/unsolicited.h"
#include "sidecar.pb.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/udp_listener.h"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using common::logging::Level;
using json = nlohmann::ordered_json;
namespace tk = testkit::kesta;
namespace mt = common::mongo::testing;

// Serves as the controller id, as a device name in the logs and as the key of the stored document.
constexpr const char* kZpDev = "02:00:00:00:0a:01";

// The port is taken as JSON, not as a number, so that a test can pass text or a value out of
// range.
json peer_init(const std::string& address, json port) {
  return json{{"Protobuf", {{"enable", true}, {"server_address", address}, {"server_port", std::move(port)}}}};
}

// The check is not fatal: after a parse failure the test goes on with whatever was parsed, and the
// later comparisons report it too.
SideCarMessage decode(const std::string& bytes) {
  SideCarMessage m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// The process's open sockets (the sender's I/O context has descriptors of
// its own that are not sockets).
size_t open_sockets() {
  // Follows each link in /proc/self/fd and counts those whose target starts with "socket:". The
  // descriptor opened for the listing itself points to a directory and is not counted.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      // readlink writes no terminating zero. The buffer starts zeroed and one byte is held back,
      // so the target always ends properly, cut short if need be.
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Gives each test a log capture and a listening peer. The order of the members matters: `init_`
// reads the port of `peer_`, so the listener must be built first.
class SenderTest : public ::testing::Test {
 protected:
  tk::CapturedAuthLog log_;
  tk::UdpListener peer_;
  json init_ = peer_init("127.0.0.1", peer_.port());
};

// Covers the normal path from end to end: no endpoint before the first send, then one log record
// and one datagram for the first message, and the same endpoint for the second.
TEST_F(SenderTest, TheFirstSendOpensTheEndpointAndEachMessageIsOneDecodableDatagram) {
  ZoveroProtoBuf sender(kZpDev, init_);
  EXPECT_EQ(sender.server_address(), "127.0.0.1");
  EXPECT_EQ(sender.server_port(), peer_.port());
  EXPECT_FALSE(sender.endpoint_open()) << "nothing is opened before the first send";

  // Four different counts, so that two swapped fields in the message would show.
  AuthCpePacketStatsEntry e;
  e.radius_rx = 1;
  e.radius_tx = 2;
  e.eapol_rx = 3;
  e.eapol_tx = 4;
  ASSERT_TRUE(sender.send_unsolicited("dev-x", build_unsolicited_cpe_stats("aa:bb:cc:00:00:01", "ONU-7", e)));
  EXPECT_TRUE(sender.endpoint_open());
  EXPECT_EQ(log_.capture.count_exact(
                Level::Debug, "Unsolicited protobuf message sent: Record Type: STATS_CPE, Record Sub Type: ALL, Device: dev-x."),
            1u);
  auto got = peer_.next();
  ASSERT_TRUE(got);
  const SideCarMessage m = decode(got->bytes);
  EXPECT_EQ(m.header().recordtype(), STATS_CPE);
  EXPECT_EQ(m.header().recordsubtype(), ALL);
  EXPECT_EQ(m.header().messagetype(), UNSOLICITED);
  EXPECT_EQ(m.header().messageprocessingtype(), UNSOLICITED_STATS);
  EXPECT_EQ(m.header().sequencenumber(), 1u);
  const SidecarStatsGetResponse& r = m.sidecarstatsgetresponse();
  EXPECT_EQ(r.rspcode(), SUCCESS);
  EXPECT_EQ(r.cpemacaddress(), "aa:bb:cc:00:00:01");
  EXPECT_EQ(r.onuserialnumber(), "ONU-7");
  // CPE statistics name the CPE and its ONU, and the controller field must stay unset, not merely
  // empty.
  EXPECT_FALSE(r.has_controllermacaddress());
  EXPECT_EQ(r.authstats().radiusrxpkts(), 1u);
  EXPECT_EQ(r.authstats().radiustxpkts(), 2u);
  EXPECT_EQ(r.authstats().eapolrxpkts(), 3u);
  EXPECT_EQ(r.authstats().eapoltxpkts(), 4u);

  // The next message goes through the same endpoint.
  ASSERT_TRUE(sender.send_unsolicited(kZpDev, build_unsolicited_olt_stats("aa:00:00:00:00:01", e)));
  auto second = peer_.next();
  ASSERT_TRUE(second);
  // The source port belongs to the sending socket, so an equal port shows that the socket was
  // kept.
  EXPECT_EQ(second->from_port, got->from_port);
  EXPECT_EQ(decode(second->bytes).sidecarstatsgetresponse().oltmacaddress(), "aa:00:00:00:00:01");
}

// Sends a message that cannot be encoded twice, once before an endpoint exists and once after, to
// show that such a failure neither opens nor closes it.
TEST_F(SenderTest, AFailedSendIsLoggedAndAnOpenedEndpointStaysOpen) {
  ZoveroProtoBuf sender(kZpDev, init_);
  // Only the response part is set. The required header is missing, so encoding throws and names it
  // in the error.
  SideCarMessage headless;
  headless.mutable_sidecarstatsgetresponse()->set_rspcode(SUCCESS);
  EXPECT_FALSE(sender.send_unsolicited(kZpDev, headless));
  EXPECT_TRUE(log_.has(Level::Error, std::string("Unsolicited protobuf message failed to send for Device: ") + kZpDev +
                                         ": Missing required fields: header"));
  EXPECT_FALSE(sender.endpoint_open()) << "encoding comes before the endpoint";

  ASSERT_TRUE(sender.send_unsolicited(kZpDev, build_unsolicited_onu_stats("ONU-1", {})));
  auto first = peer_.next();
  ASSERT_TRUE(first);
  // The same failure with an endpoint already open; the send after it must leave from the same
  // port.
  EXPECT_FALSE(sender.send_unsolicited(kZpDev, headless));
  EXPECT_TRUE(sender.endpoint_open());
  ASSERT_TRUE(sender.send_unsolicited(kZpDev, build_unsolicited_onu_stats("ONU-2", {})));
  auto after = peer_.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->from_port, first->from_port) << "the endpoint was not opened anew";
  EXPECT_EQ(decode(after->bytes).sidecarstatsgetresponse().onuserialnumber(), "ONU-2");
  // ONU-2 has already been received, so anything sent for the refused message would have to show
  // up within this short wait.
  EXPECT_FALSE(peer_.next(100ms)) << "a refused message puts nothing on the wire";
}

// The constructor accepts any string as the address; the check for IPv4 comes when the first send
// tries to open.
TEST_F(SenderTest, APeerThatIsNotAnIpv4AddressFailsEverySendWithoutOpening) {
  // One valid IPv6 address and one host name: the first is of the wrong family, and the second is
  // not looked up.
  for (const std::string address : {"::1", "sidecar.example"}) {
    SCOPED_TRACE(address);
    // Without this the second round could pass on a record left by the first.
    log_.capture.clear();
    ZoveroProtoBuf sender(kZpDev, peer_init(address, peer_.port()));
    EXPECT_FALSE(sender.send_unsolicited(kZpDev, build_unsolicited_cntl_stats(kZpDev, {})));
    EXPECT_TRUE(log_.has(Level::Error, "Unsolicited protobuf message failed to send for Device: " + std::string(kZpDev) +
                                           ": Not an IPv4 address: " + address));
    EXPECT_FALSE(sender.endpoint_open());
  }
}

// Each case breaks one condition of the constructor. 65536 is the first value above the port
// range, and the text "9000" is refused although it would read as a valid number.
TEST(ZoveroProtoBuf, ThePeerMustBeInTheInitFile) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"no section", json::object()},
      {"no address", json{{"Protobuf", {{"enable", true}, {"server_port", 9000}}}}},
      {"no port", json{{"Protobuf", {{"enable", true}, {"server_address", "127.0.0.1"}}}}},
      {"port as text", peer_init("127.0.0.1", "9000")},
      {"port too large", peer_init("127.0.0.1", 65536)},
  };
  for (const auto& [what, init] : cases) {
    SCOPED_TRACE(what);
    EXPECT_THROW(ZoveroProtoBuf(kZpDev, init), std::invalid_argument);
  }
  // The counterpart with both values valid, which shows that the cases above fail for their own
  // reason.
  EXPECT_NO_THROW(ZoveroProtoBuf(kZpDev, peer_init("127.0.0.1", 9000)));
}

// Compares socket counts to show that the descriptor is really released, both by the destructor
// and by an explicit close.
TEST_F(SenderTest, CloseAndDiscardReleaseTheSocketAndAClosedSenderRefuses) {
  // Taken after the fixture has opened the listener, so that socket is already part of the count.
  const size_t before = open_sockets();
  {
    ZoveroProtoBuf sender(kZpDev, init_);
    ASSERT_TRUE(sender.send_unsolicited(kZpDev, build_unsolicited_cntl_stats(kZpDev, {})));
    // The endpoint adds exactly one socket; the descriptors of the I/O context are left out by the
    // "socket:" test.
    EXPECT_EQ(open_sockets(), before + 1);
  }
  EXPECT_EQ(open_sockets(), before) << "discarding closes the endpoint";

  ZoveroProtoBuf sender(kZpDev, init_);
  ASSERT_TRUE(sender.send_unsolicited(kZpDev, build_unsolicited_cntl_stats(kZpDev, {})));
  sender.close();
  EXPECT_FALSE(sender.endpoint_open());
  EXPECT_EQ(open_sockets(), before);
  // A closed sender must not open a new endpoint, although it has none, just like a sender before
  // its first send.
  EXPECT_FALSE(sender.send_unsolicited(kZpDev, build_unsolicited_cntl_stats(kZpDev, {})));
  EXPECT_TRUE(log_.has(Level::Error, ": Sender is closed"));
  EXPECT_FALSE(sender.endpoint_open());
  // A second close, followed by the one in the destructor, must do no harm.
  sender.close();
}

// The statistics writes on the pool and the manager's task may share one
// sender: every message arrives whole.
TEST_F(SenderTest, SendsFromCompetingThreadsEachArriveWhole) {
  // Four threads send 25 messages each through one sender while the test thread reads the
  // listener.
  ZoveroProtoBuf sender(kZpDev, init_);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        AuthPacketStatsEntry e;
        // The value identifies the message: thread 3 sends 3000 to 3024. The ranges cannot overlap
        // while `kEach` stays at or below 1000.
        e.radius_rx = static_cast<uint64_t>(t * 1000 + i);
        if (!sender.send_unsolicited(kZpDev, build_unsolicited_cntl_stats(kZpDev, e))) ++failed;
      }
    });
  // Sets, because the threads may arrive in any order. A lost message makes the count fall short
  // of 100, and so does one that arrives twice in place of another.
  std::set<uint64_t> seen;
  std::set<uint16_t> ports;
  // Reading starts while the threads still send, so the datagrams need not all wait in the
  // listener's socket buffer.
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = peer_.next();
    // Leaves the loop, not the test: the threads must still be joined, as destroying a joinable
    // std::thread ends the process.
    if (!got) break;
    const SideCarMessage m = decode(got->bytes);
    seen.insert(m.sidecarstatsgetresponse().authstats().radiusrxpkts());
    ports.insert(got->from_port);
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when no thread can raise it any more.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ports.size(), 1u) << "one endpoint for all";
}

// ---- The authentication-state message from CNTL-AUTH-STATE ----

json full_server(const std::string& ip, int port, int priority, const std::string& status, int base) {
  // The seven counters follow `base`: 0 gives 1 to 7 and 10 gives 11 to 17. No value occurs twice,
  // so a mixed-up field or server is noticed.
  return json{{"IP Address", ip},
              {"Port", port},
              {"Priority", priority},
              {"Namespace", "ns-srv"},
              {"Status", status},
              {"Last State Change", "2026-12-01 10:00:00"},
              {"Total Auth Complete", base + 1},
              {"Total Auth Timeout", base + 2},
              {"Monitoring Auth Complete", base + 3},
              {"Monitoring Auth Timeout", base + 4},
              {"Current Auth Complete", base + 5},
              {"Current Auth Timeout", base + 6},
              {"Revive Num", base + 7}};
}

// Holds every key the fill reads, plus some it does not, such as "UMT Interface" and "Auth
// Retransmit Num", which must do no harm. The two servers differ in address, port, priority,
// status and counters.
json full_state() {
  return json{{"CNTL",
               {{"Version", "R5.0.0"},
                {"Start Time", "2026-12-17 12:00:00.5"},
                {"CFG Read Failed", true},
                {"Interface", "eth-up"},
                {"UMT Interface", "orvikvirteap"}}},
              {"Servers", json::array({full_server("127.0.0.1", 1812, 2, "DOWN", 0),
                                       full_server("127.0.0.2", 1813, 1, "UP", 10)})},
              {"Active Server", 1},
              {"RADIUS",
               {{"Failure Threshold", 4},
                {"Revive Interval", 30},
                {"Max Retry", 5},
                {"Held Period", 6},
                {"Quiet Period", 7},
                {"Failure Period", 8},
                {"Auth Retransmit Num", 3},
                // Never in a stored document; planted to show it is not copied.
                {"Shared Secret", "planted-s3cret"}}},
              {"User Access Monitoring",
               {{"Enable", true}, {"Username", "OrvikTestServer"}, {"Check Interval", 60}, {"Recover Threshold", 2}}},
              {"Time", "2026-12-17 12:00:10"}};
}

// Runs the build against a test database, with a loop driven by the test thread and a pool for the
// blocking read. `db_` is declared after `server_` and is therefore destroyed before it.
class AuthStateBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    // One second, so that a server which cannot be reached fails the test soon.
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<TMongoAuth>(kZpDev, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
  }
  // Waits for work still on the pool, which may be using `db_`, before the members are destroyed.
  void TearDown() override { pool_.join(); }
  void put(const json& doc) { ASSERT_TRUE(db_->replace("CNTL-AUTH-STATE", kZpDev, doc)); }
  // Starts the coroutine on `loop_` and runs the loop in 5 ms slices until the future is ready or
  // ten seconds have passed. `closing` and `database` select the cases in which nothing is to be
  // built.
  std::unique_ptr<SideCarMessage> build(const std::string& id, bool closing = false, bool database = true) {
    SidecarSource app{&pool_, database ? db_.get() : nullptr, [closing] { return closing; }};
    auto f = asio::co_spawn(loop_, build_unsolicited(app, id), asio::use_future);
    // An earlier build in the same test may have left the loop stopped for lack of work.
    loop_.restart();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) loop_.run_for(5ms);
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    // Calls get only on a ready future, since a late one would block the test for good: nothing
    // runs the loop any more.
    return f.wait_for(0s) == std::future_status::ready ? f.get() : nullptr;
  }

  tk::CapturedAuthLog log_;
  testkit::mongo::TestServer server_{mt::server_options()};
  std::unique_ptr<TMongoAuth> db_;
  asio::io_context loop_;
  asio::thread_pool pool_{2};
};

// Compares each field with the document from full_state(), where nearly every number is different,
// so a value copied to the wrong field fails.
TEST_F(AuthStateBuildTest, AWholeDocumentFillsEveryFieldOfTheResponseAndTheUnsolicitedHeader) {
  put(full_state());
  auto m = build(kZpDev);
  ASSERT_TRUE(m) << mt::dump(log_.capture);
  EXPECT_EQ(m->header().recordtype(), CNTL_AUTH_STATE);
  EXPECT_EQ(m->header().recordsubtype(), CNTL_RADIUS_CFG);
  EXPECT_EQ(m->header().messagetype(), UNSOLICITED);
  EXPECT_EQ(m->header().messageprocessingtype(), UNKNOWN_MESSAGE_PROCESSING_TYPE);
  EXPECT_EQ(m->header().sequencenumber(), 1u);
  // build() makes the request only to take the header and id from it.
  EXPECT_FALSE(m->has_cntlauthstategetrequest()) << "the request envelope is not sent";
  const CntlAuthStateGetResponse& r = m->cntlauthstategetresponse();
  EXPECT_EQ(r.rspcode(), SUCCESS);
  EXPECT_EQ(r.controllermacaddress(), kZpDev);
  EXPECT_EQ(r.cntlstate().version(), "R5.0.0");
  EXPECT_EQ(r.cntlstate().starttime(), "2026-12-17 12:00:00.5");
  EXPECT_TRUE(r.cntlstate().cfgreadfailed());
  EXPECT_EQ(r.cntlstate().interface(), "eth-up");
  EXPECT_EQ(r.cntlstate().activeserver(), 1u);
  ASSERT_EQ(r.serversstate_size(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CntlAuthServerState& s = r.serversstate(i);
    // Matches the bases 0 and 10 passed in full_state(): the second server's total of completed
    // authentications is 11.
    const uint64_t base = i * 10;
    EXPECT_EQ(s.ipaddress(), i ? "127.0.0.2" : "127.0.0.1");
    EXPECT_EQ(s.port(), i ? 1813u : 1812u);
    EXPECT_EQ(s.priority(), i ? 1u : 2u);
    EXPECT_EQ(s.status(), i ? UP : DOWN);
    EXPECT_TRUE(s.has_status());
    EXPECT_EQ(s.totalauthcomplete(), base + 1);
    EXPECT_EQ(s.totalauthtimeout(), base + 2);
    EXPECT_EQ(s.monitorauthcomplete(), base + 3);
    EXPECT_EQ(s.monitorauthtimeout(), base + 4);
    EXPECT_EQ(s.currentauthcomplete(), base + 5);
    EXPECT_EQ(s.currentauthtimeout(), base + 6);
    EXPECT_EQ(s.revivenum(), base + 7);
    // These two are in the document but are left out on purpose, so they must be unset, not empty.
    EXPECT_FALSE(s.has_laststatechange());
    EXPECT_FALSE(s.has_networknamespace());
  }
  EXPECT_EQ(r.radiusstate().failurethreshold(), 4u);
  EXPECT_EQ(r.radiusstate().revivethreshold(), 30u);
  EXPECT_EQ(r.radiusstate().radiusmaxretry(), 5u);
  EXPECT_EQ(r.radiusstate().radiusheldperiod(), 6u);
  EXPECT_EQ(r.radiusstate().radiusquietperiod(), 7u);
  EXPECT_EQ(r.radiusstate().radiusfailureperiod(), 8u);
  EXPECT_FALSE(r.radiusstate().has_sharedsecret());
  EXPECT_TRUE(r.uamstate().enabled());
  EXPECT_EQ(r.uamstate().username(), "OrvikTestServer");
  EXPECT_EQ(r.uamstate().checkinterval(), 60u);
  EXPECT_EQ(r.uamstate().recoverthreshold(), 2u);
  EXPECT_EQ(r.lastupdatetime(), "2026-12-17 12:00:10");
  // Protobuf writes a string's bytes unchanged, so searching the encoded message would find the
  // secret in whatever field it had ended up.
  const std::string bytes = encode_sidecar_message(*m);
  EXPECT_EQ(bytes.find("planted-s3cret"), std::string::npos);
}

// The has_ checks matter as much as the values: each field must be present with its zero, not left
// out.
TEST_F(AuthStateBuildTest, MissingOrNullKeysGiveZeroValuesThatAreStillSet) {
  // Mixes null values with absent keys, as both must give the same result. "Servers" is present,
  // so the fill goes on to the sections that are missing altogether.
  json doc = json{{"CNTL", {{"Version", nullptr}}},
                  {"Servers", json::array({json{{"IP Address", "127.0.0.1"}, {"Priority", nullptr}}})},
                  {"Active Server", nullptr}};
  put(doc);
  auto m = build(kZpDev);
  ASSERT_TRUE(m) << mt::dump(log_.capture);
  const CntlAuthStateGetResponse& r = m->cntlauthstategetresponse();
  EXPECT_TRUE(r.cntlstate().has_version());
  EXPECT_EQ(r.cntlstate().version(), "");
  EXPECT_TRUE(r.cntlstate().has_starttime());
  EXPECT_TRUE(r.cntlstate().has_cfgreadfailed());
  EXPECT_FALSE(r.cntlstate().cfgreadfailed());
  EXPECT_TRUE(r.cntlstate().has_interface());
  EXPECT_TRUE(r.cntlstate().has_activeserver());
  EXPECT_EQ(r.cntlstate().activeserver(), 0u) << "a null active server is sent as 0";
  ASSERT_EQ(r.serversstate_size(), 1);
  const CntlAuthServerState& s = r.serversstate(0);
  EXPECT_EQ(s.ipaddress(), "127.0.0.1");
  EXPECT_TRUE(s.has_port());
  EXPECT_EQ(s.port(), 0u);
  EXPECT_TRUE(s.has_priority());
  EXPECT_EQ(s.priority(), 0u);
  EXPECT_TRUE(s.has_status());
  // The entry has no "Status" at all, which counts as DOWN and is no error.
  EXPECT_EQ(s.status(), DOWN);
  EXPECT_TRUE(s.has_totalauthtimeout());
  EXPECT_TRUE(s.has_revivenum());
  // "RADIUS" is absent from the document, yet its part of the message exists with zeros.
  EXPECT_TRUE(r.radiusstate().has_failurethreshold());
  EXPECT_EQ(r.radiusstate().failurethreshold(), 0u);
  EXPECT_TRUE(r.uamstate().has_username());
  EXPECT_TRUE(r.has_lastupdatetime());
}

// The RADIUS, monitoring and time values are still in the document; they stay out of the message
// because the fill returns at the missing list. The active server is read before that point and is
// kept.
TEST_F(AuthStateBuildTest, ADocumentWithoutServersCarriesOnlyTheControllerState) {
  json doc = full_state();
  doc.erase("Servers");
  put(doc);
  auto m = build(kZpDev);
  ASSERT_TRUE(m) << mt::dump(log_.capture);
  const CntlAuthStateGetResponse& r = m->cntlauthstategetresponse();
  EXPECT_EQ(r.rspcode(), SUCCESS);
  EXPECT_EQ(r.cntlstate().version(), "R5.0.0");
  EXPECT_EQ(r.cntlstate().activeserver(), 1u);
  EXPECT_EQ(r.serversstate_size(), 0);
  EXPECT_FALSE(r.has_radiusstate());
  EXPECT_FALSE(r.has_uamstate());
  EXPECT_FALSE(r.has_lastupdatetime());
}

// Runs through the ways a build can fail. Each must give a null result and a final error record
// with the response code; the cause is logged before it.
TEST_F(AuthStateBuildTest, WhatCannotBeBuiltIsLoggedWithItsResponseCodeAndGivesNoMessage) {
  const std::string created = "Unsolicited protobuf message creation error for CNTL: ";
  struct Case {
    const char* what;
    json doc;  // null: no document
    std::string id;
    std::vector<std::pair<Level, std::string>> logs;
  };
  json lower = full_state();
  // The bad entry is the second one, so the first server has already been added when the throw
  // comes, and still no message results.
  lower["Servers"][1]["Status"] = "up";
  json text_port = full_state();
  // Only the start of this log text is compared, since the rest is the JSON library's own wording.
  text_port["Servers"][0]["Port"] = "1812";
  const std::vector<Case> cases = {
      {"lower-case status", lower, kZpDev,
       {{Level::Error, "Error while processing mongodb entries from document: Invalid server status: up"},
        {Level::Error, created + kZpDev + "  Error Response Code: MONGO_FAILURE"}}},
      {"port as text", text_port, kZpDev,
       {{Level::Error, "Error while processing mongodb entries from document: "},
        {Level::Error, created + kZpDev + "  Error Response Code: MONGO_FAILURE"}}},
      {"no document", nullptr, kZpDev,
       {{Level::Debug, std::string("The document could not be found for CNTL: ") + kZpDev},
        {Level::Error, created + kZpDev + "  Error Response Code: MONGO_FAILURE"}}},
      {"no controller id", full_state(), "",
       {{Level::Debug, "No CNTL MAC Address"}, {Level::Error, created + "  Error Response Code: INVALID_ID"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a document; otherwise "no document" would find the one stored by
    // the case before it.
    db_->remove("CNTL-AUTH-STATE", kZpDev, false);
    if (!c.doc.is_null()) put(c.doc);
    // Cleared after the database work, so that the records checked below come from the build
    // alone.
    log_.capture.clear();
    EXPECT_FALSE(build(c.id));
    for (const auto& [level, text] : c.logs) EXPECT_TRUE(log_.has(level, text)) << text << "\n" << mt::dump(log_.capture);
  }
}

// The last build succeeds on the same document, so the two null results come from the flags and
// not from the data.
TEST_F(AuthStateBuildTest, AClosingApplicationOrOneWithoutDatabaseBuildsNothing) {
  put(full_state());
  EXPECT_FALSE(build(kZpDev, true));
  EXPECT_FALSE(build(kZpDev, false, false));
  // The missing error record shows that both cases stop before the document build, which logs each
  // of its failures.
  EXPECT_FALSE(log_.has(Level::Error, "Unsolicited protobuf message creation error"));
  EXPECT_TRUE(build(kZpDev));
}

}  // namespace
}  // namespace kesta
