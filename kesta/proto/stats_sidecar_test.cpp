// The statistics writes of the database layer with the sidecar's
// statistics side: each write reaches a UDP listener as the message of its
// kind (decoded with the generated classes), nothing reaches the "STATS-"
// collections, and a message that cannot be sent keeps its counters.

#include "kesta/proto/stats_sidecar.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kesta/db/tmongo_auth.h"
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

constexpr const char* kSsDev = "02:00:00:00:0b:01";
// SetUp gives this OLT a record in OLT-STATE and kOltGone none. That difference alone sorts the
// two into written and removed.
constexpr const char* kOltPresent = "aa:00:00:00:0b:01";
constexpr const char* kOltGone = "aa:00:00:00:0b:02";

// Consecutive values make a swapped pair of counters visible: base 10 gives 10, 11, 12, 13, which
// expect_counts checks field by field.
AuthPacketStatsEntry ss_counts(uint64_t base) { return {base, base + 1, base + 2, base + 3}; }

json ss_init(const std::string& address, uint16_t port) {
  return json{{"Protobuf", {{"enable", true}, {"server_address", address}, {"server_port", port}}}};
}

class StatsSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    // Limits the wait for a database server to one second, so an unreachable one fails the test
    // quickly.
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<TMongoAuth>(kSsDev, o);
    ASSERT_NE(db_->start(mt::init_for(server_)), nullptr);
    // The state records must exist before a statistics write: an OLT without one is reported as
    // removed and gets no message.
    ASSERT_TRUE(db_->replace("OLT-STATE", kOltPresent, json{{"x", 1}}));
    ASSERT_TRUE(db_->replace("ONU-STATE", "ONU-A", json{{"x", 1}}));
  }
  // The next datagram, decoded; an empty message when none came.
  SideCarMessage next() {
    SideCarMessage m;
    auto got = peer_.next();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. The caller goes on with the empty message and its own checks fail too.
    EXPECT_TRUE(got) << "no datagram";
    if (got) {
      EXPECT_TRUE(m.ParseFromString(got->bytes));
    }
    return m;
  }
  static void expect_stats_header(const SideCarMessage& m, RecordType type) {
    EXPECT_EQ(m.header().recordtype(), type);
    EXPECT_EQ(m.header().recordsubtype(), ALL);
    EXPECT_EQ(m.header().messagetype(), UNSOLICITED);
    EXPECT_EQ(m.header().messageprocessingtype(), UNSOLICITED_STATS);
    // Holds for every message of the test, though all five come from one sender: the number does
    // not advance between unsolicited statistics.
    EXPECT_EQ(m.header().sequencenumber(), 1u);
    EXPECT_EQ(m.sidecarstatsgetresponse().rspcode(), SUCCESS);
  }
  static void expect_counts(const SideCarMessage& m, uint64_t base) {
    const AuthStats& a = m.sidecarstatsgetresponse().authstats();
    EXPECT_EQ(a.radiusrxpkts(), base);
    EXPECT_EQ(a.radiustxpkts(), base + 1);
    EXPECT_EQ(a.eapolrxpkts(), base + 2);
    EXPECT_EQ(a.eapoltxpkts(), base + 3);
  }

  // Members are destroyed in reverse order, so the database client goes before its server, and the
  // log capture outlives them all.
  tk::CapturedAuthLog log_;
  tk::UdpListener peer_;
  testkit::mongo::TestServer server_{mt::server_options()};
  std::unique_ptr<TMongoAuth> db_;
};

TEST_F(StatsSidecarTest, EachStatisticsWriteSendsItsMessageAndNoRecordIsWritten) {
  std::unique_ptr<StatsSidecar> side = make_stats_sidecar(kSsDev, ss_init("127.0.0.1", peer_.port()));

  // Each kind of write uses its own base (10, 20, 40, 50), so a message left over from another
  // write cannot pass for the expected one.
  ASSERT_TRUE(db_write_auth_packet_count_cntl_stats(*db_, side.get(), ss_counts(10)));
  SideCarMessage m = next();
  expect_stats_header(m, STATS_CNTL);
  EXPECT_EQ(m.sidecarstatsgetresponse().controllermacaddress(), kSsDev);
  expect_counts(m, 10);
  EXPECT_EQ(m.sidecarstatsgetresponse().radiusserverstats_size(), 0);

  // Four stored servers: the first three are sent, without "Priority".
  json servers = json::array();
  // Server 0 has port 1812 and totals 100 and 200. Server 3, with port 1815, is the one that must
  // be missing from the message.
  for (int i = 0; i < 4; ++i)
    servers.push_back(json{{"IP Address", "127.0.0." + std::to_string(i + 1)},
                           {"Port", 1812 + i},
                           {"Priority", 1},
                           {"Total Auth Complete", 100 + i},
                           {"Total Auth Timeout", 200 + i}});
  // The write below is given only the sidecar, so the list has to be in the controller's stored
  // record first.
  ASSERT_TRUE(db_->replace("CNTL-AUTH-STATE", kSsDev, json{{"Servers", servers}}));
  ASSERT_TRUE(db_->db_cntl_auth_state_write_stats(side.get()));
  m = next();
  expect_stats_header(m, STATS_CNTL);
  const SidecarStatsGetResponse& r = m.sidecarstatsgetresponse();
  EXPECT_EQ(r.controllermacaddress(), kSsDev);
  // Both controller messages have the type STATS_CNTL. This one carries servers and no counters,
  // the one before it counters and no servers.
  EXPECT_FALSE(r.has_authstats());
  ASSERT_EQ(r.radiusserverstats_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.radiusserverstats(i).ipaddress(), "127.0.0." + std::to_string(i + 1));
    EXPECT_EQ(r.radiusserverstats(i).port(), static_cast<uint32_t>(1812 + i));
    EXPECT_EQ(r.radiusserverstats(i).totalauthcomplete(), static_cast<uint64_t>(100 + i));
    EXPECT_EQ(r.radiusserverstats(i).totalauthtimeout(), static_cast<uint64_t>(200 + i));
  }

  // Only base 20 may arrive. A message for the missing OLT would carry 30 and be picked up by a
  // later next(), failing the type check there.
  const std::map<std::string, AuthPacketStatsEntry> olts = {{kOltPresent, ss_counts(20)}, {kOltGone, ss_counts(30)}};
  StatsWriteOutcome o = db_write_auth_packet_count_olt_stats(*db_, side.get(), olts);
  EXPECT_EQ(o.written, std::vector<std::string>{kOltPresent});
  EXPECT_EQ(o.removed, std::vector<std::string>{kOltGone});
  m = next();
  expect_stats_header(m, STATS_OLT);
  EXPECT_EQ(m.sidecarstatsgetresponse().oltmacaddress(), kOltPresent);
  EXPECT_FALSE(m.sidecarstatsgetresponse().has_controllermacaddress());
  expect_counts(m, 20);

  std::map<std::string, AuthOnuPacketStatsEntry> onus;
  onus["ONU-A"] = {ss_counts(40), kOltPresent};
  o = db_write_auth_packet_count_onu_stats(*db_, side.get(), onus);
  EXPECT_EQ(o.written, std::vector<std::string>{"ONU-A"});
  m = next();
  expect_stats_header(m, STATS_ONU);
  EXPECT_EQ(m.sidecarstatsgetresponse().onuserialnumber(), "ONU-A");
  expect_counts(m, 40);

  std::map<std::string, AuthCpePacketStatsEntry> cpes;
  AuthCpePacketStatsEntry cpe;
  // Assigning through the base reference sets just the four counters; the CPE's own fields are
  // filled one by one after it.
  static_cast<AuthPacketStatsEntry&>(cpe) = ss_counts(50);
  cpe.olt_mac = kOltPresent;
  cpe.onu_id = "ONU-A";
  cpe.service_name = "OLT-Service 0";
  cpes["0c:00:00:00:00:01"] = cpe;
  o = db_write_auth_packet_count_cpe_stats(*db_, side.get(), cpes);
  EXPECT_EQ(o.written, std::vector<std::string>{"0c:00:00:00:00:01"});
  m = next();
  expect_stats_header(m, STATS_CPE);
  EXPECT_EQ(m.sidecarstatsgetresponse().cpemacaddress(), "0c:00:00:00:00:01");
  EXPECT_EQ(m.sidecarstatsgetresponse().onuserialnumber(), "ONU-A");
  expect_counts(m, 50);

  // The five messages have been taken by the next() calls above, so a datagram within these 100 ms
  // would be a surplus one.
  EXPECT_FALSE(peer_.next(100ms)) << "one message a write";
  for (const char* coll : {"STATS-CNTL", "STATS-OLT", "STATS-ONU", "STATS-CPE"})
    EXPECT_FALSE(db_->collection_exists(coll)) << coll;
  // Two, because the counters and the server list are both logged as STATS_CNTL.
  EXPECT_EQ(log_.count(Level::Debug, "Unsolicited protobuf message sent: Record Type: STATS_CNTL, Record Sub Type: ALL, "
                                     "Device: " + std::string(kSsDev) + "."),
            2u);
}

TEST_F(StatsSidecarTest, AMessageThatCannotBeSentKeepsItsCounters) {
  // Not an IPv4 peer: every send fails after its log record.
  std::unique_ptr<StatsSidecar> side = make_stats_sidecar(kSsDev, ss_init("::1", peer_.port()));
  EXPECT_FALSE(db_write_auth_packet_count_cntl_stats(*db_, side.get(), ss_counts(1)));
  EXPECT_TRUE(log_.has(Level::Debug, std::string("db_write_auth_packet_count_cntl_stats - Failed to write Authenticator "
                                                 "RX/TX Packet Stats for Controller: ") + kSsDev));
  EXPECT_TRUE(log_.has(Level::Error, std::string("Unsolicited protobuf message failed to send for Device: ") + kSsDev +
                                         ": Not an IPv4 address: ::1"));
  std::map<std::string, AuthPacketStatsEntry> olts = {{kOltPresent, ss_counts(2)}};
  // The snapshot is what was offered for sending and olts is the live map. With nothing in
  // written, apply_stats_write must leave the live entry at 2, 3, 4, 5.
  const auto snapshot = olts;
  const StatsWriteOutcome o = db_write_auth_packet_count_olt_stats(*db_, side.get(), snapshot);
  EXPECT_TRUE(o.written.empty());
  apply_stats_write(o, snapshot, olts);
  EXPECT_EQ(olts.at(kOltPresent), ss_counts(2));

  // A stored server list of the wrong shape is refused, not sent.
  ASSERT_TRUE(db_->replace("CNTL-AUTH-STATE", kSsDev,
                           json{{"Servers", json::array({json{{"IP Address", "127.0.0.1"}, {"Port", "1812"},
                                                              {"Total Auth Complete", 1}, {"Total Auth Timeout", 2}}})}}));
  // This peer is reachable, so the port stored as text is the only thing left that can make the
  // write fail.
  std::unique_ptr<StatsSidecar> good = make_stats_sidecar(kSsDev, ss_init("127.0.0.1", peer_.port()));
  // The failed sends above logged the same prefix. Without clearing, the check below would be met
  // by their records.
  log_.capture.clear();
  EXPECT_FALSE(db_->db_cntl_auth_state_write_stats(good.get()));
  EXPECT_TRUE(log_.has(Level::Error, std::string("Unsolicited protobuf message failed to send for Device: ") + kSsDev));
  EXPECT_FALSE(peer_.next(100ms));
  for (const char* coll : {"STATS-CNTL", "STATS-OLT"}) EXPECT_FALSE(db_->collection_exists(coll)) << coll;
}

TEST(StatsSidecarFactory, ThePeerMustBeConfigured) {
  EXPECT_THROW(make_stats_sidecar(kSsDev, json{{"Protobuf", {{"enable", true}}}}), std::invalid_argument);
  // The assignment compiles only while make_stats_sidecar can be called with this signature.
  const std::function<std::unique_ptr<StatsSidecar>(const std::string&, const json&)> factory = make_stats_sidecar;
  auto side = factory(kSsDev, ss_init("127.0.0.1", 9));
  ASSERT_TRUE(side);
  // A cast to a reference throws std::bad_cast on another type, which fails the test.
  EXPECT_EQ(dynamic_cast<ZoveroStatsSidecar&>(*side).sender().controller_id(), kSsDev);
  // Making the sidecar opens no endpoint, and nothing has been sent here.
  EXPECT_FALSE(dynamic_cast<ZoveroStatsSidecar&>(*side).sender().endpoint_open());
}

}  // namespace
}  // namespace kesta
