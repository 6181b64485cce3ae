/*
 * Runs the db_write_auth_packet_count_* functions against a test MongoDB server and checks which
 * devices end up in `written`, which in `removed`, and what the database or the sidecar received.
 * The fixture seeds a controller state with one active and one offline OLT through `seed_`, while
 * `db_` is the client under test. With a null sidecar the system status decides for OLTs and ONUs,
 * and the STATS records are read back; with a FakeSidecar the presence of state documents decides,
 * and the sent keys are compared. Outcomes then go through apply_stats_write, which shows what the
 * live counters keep.
 */
#include "kesta/db/auth_packet_stats.h"

#include <gtest/gtest.h>

#include <set>

#include "kesta/db/tmongo_auth.h"
#include "testing/support/common/mongo_test_support.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
using common::mongo::testing::dump;
using common::mongo::testing::init_for;
using testkit::mongo::TestServer;

// Shared by the log capture and, through TMongoOptions, by both clients, so log_ sees what the
// write functions report.
constexpr const char* kStatsLog = "AuthPacketStatsTest";
constexpr const char* kStatsCntl = "cntl-s";
constexpr const char* kOltUp = "aa:00:00:00:00:0a";
constexpr const char* kOltDown = "aa:00:00:00:00:0b";

// Records what the sidecar was asked to send; refuses the keys in `refuse`.
class FakeSidecar final : public StatsSidecar {
 public:
  // The senders drop the counters and note just the key, so a test can check who was sent and in
  // which order, but not the values.
  bool send_cntl_stats(const std::string& id, const AuthPacketStatsEntry&) override { return note(id); }
  bool send_olt_stats(const std::string& mac, const AuthPacketStatsEntry&) override { return note(mac); }
  bool send_onu_stats(const std::string& id, const AuthOnuPacketStatsEntry&) override { return note(id); }
  bool send_cpe_stats(const std::string& mac, const AuthCpePacketStatsEntry&) override { return note(mac); }
  bool send_server_stats(const std::string& id, const json&) override { return note(id); }
  std::vector<std::string> sent;
  std::set<std::string> refuse;

 private:
  // A refused key returns false and stays out of `sent`, which thus lists the accepted keys in
  // call order.
  bool note(const std::string& k) {
    if (refuse.count(k)) return false;
    sent.push_back(k);
    return true;
  }
};

// Four different values from one base, so swapped fields would show: counts(10) gives RADIUS RX
// 10, RADIUS TX 11, EAPOL RX 12 and EAPOL TX 13.
AuthPacketStatsEntry counts(uint64_t base) { return {base, base + 1, base + 2, base + 3}; }

class AuthPacketStatsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, so the tests use both client pointers
  // without checking them.
  void SetUp() override {
    common::logging::get_logger(kStatsLog).set_propagate(false);
    // The tests look for lines written at Debug level.
    common::logging::get_logger(kStatsLog).set_level(static_cast<int>(Level::Debug));
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &common::logging::get_logger(kStatsLog);
    o.server_selection_timeout_ms = 1000;
    seed_ = std::make_unique<common::mongo::TMongo>(0, "seed", true, o);
    ASSERT_NE(seed_->start(init_for(server_)), nullptr);
    ASSERT_TRUE(seed_->replace("CNTL-STATE", kStatsCntl,
                               json{{"System Status",
                                     {{kOltUp, {{"OLT State", "Primary"}, {"ONUs", {{"onu-up", "Registered"},
                                                                                     {"onu-down", "Deregistered"}}}}},
                                      {kOltDown, {{"OLT State", "Offline"}}}}}}));
    db_ = std::make_unique<TMongoAuth>(kStatsCntl, o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr) << dump(log_);
  }

  // Reads through `seed_`, apart from the client under test. A result that is not a list becomes
  // an empty one, so callers can index and count it directly.
  json records(const char* coll, const std::string& device) {
    json r = seed_->query(coll, json{{"device ID", device}}, json(), 0);
    return r.is_array() ? r : json::array();
  }

  // Members are destroyed in reverse order: both clients go before the server they talk to, and
  // the log capture goes last.
  LogCapture log_{kStatsLog};
  TestServer server_{common::mongo::testing::server_options()};
  std::unique_ptr<common::mongo::TMongo> seed_;
  std::unique_ptr<TMongoAuth> db_;
};

TEST_F(AuthPacketStatsTest, DatabaseRecordsForActiveDevicesOnly) {
  std::map<std::string, AuthPacketStatsEntry> olts = {{kOltUp, counts(10)}, {kOltDown, counts(20)}};
  // The seeded status has kOltUp as "Primary" and kOltDown as "Offline", so the first is written
  // and the second is removed without a record.
  StatsWriteOutcome o = db_write_auth_packet_count_olt_stats(*db_, nullptr, olts);
  EXPECT_EQ(o.written, std::vector<std::string>{kOltUp});
  EXPECT_EQ(o.removed, std::vector<std::string>{kOltDown});
  json up = records("STATS-OLT", kOltUp);
  ASSERT_EQ(up.size(), 1u) << dump(log_);
  EXPECT_EQ(up[0]["Authenticator"], (json{{"RADIUS RX Packets", 10}, {"RADIUS TX Packets", 11},
                                           {"EAPOL RX Packets", 12}, {"EAPOL TX Packets", 13}}));
  EXPECT_TRUE(records("STATS-OLT", kOltDown).empty());
  EXPECT_TRUE(log_.has(Level::Debug, fmt::format("Failed to report OLT Auth RX/TX Packet Stats for OLT: {} for "
                                                 "controller: cntl-s",
                                                 kOltDown)));

  // Counts made after the snapshot stay for the next period.
  const auto snapshot = olts;
  // The live EAPOL RX goes from 12 to 17; taking off the snapshot's 12 leaves 5, and the other
  // three fields drop to 0. kOltDown is erased, which leaves one entry.
  olts[kOltUp].eapol_rx += 5;
  apply_stats_write(o, snapshot, olts);
  ASSERT_EQ(olts.size(), 1u);
  EXPECT_EQ(olts[kOltUp], (AuthPacketStatsEntry{0, 0, 5, 0}));

  std::map<std::string, AuthOnuPacketStatsEntry> onus;
  onus["onu-up"] = {counts(1), kOltUp};
  onus["onu-down"] = {counts(2), kOltUp};
  // Two ways of being inactive: onu-down is listed as Deregistered, and onu-lost sits under an OLT
  // that lists no ONUs. Both are expected back in the map's key order.
  onus["onu-lost"] = {counts(3), kOltDown};
  o = db_write_auth_packet_count_onu_stats(*db_, nullptr, onus);
  EXPECT_EQ(o.written, std::vector<std::string>{"onu-up"});
  EXPECT_EQ(o.removed, (std::vector<std::string>{"onu-down", "onu-lost"}));
  EXPECT_EQ(records("STATS-ONU", "onu-up").size(), 1u);
  EXPECT_TRUE(log_.has(Level::Debug, "db_write_auth_packet_count_onu_stats - ONU: onu-down no longer active removed "
                                     "from stats reporting on controller: cntl-s"));

  // Subscribers: no activity check, their service named in the record.
  std::map<std::string, AuthCpePacketStatsEntry> cpes;
  // Its OLT is offline and its ONU is not in the system status, yet the record is written.
  // counts(7) puts 10 into EAPOL TX.
  cpes["cc:00:00:00:00:01"] = {counts(7), kOltDown, "onu-lost", "OLT-Service 2"};
  o = db_write_auth_packet_count_cpe_stats(*db_, nullptr, cpes);
  EXPECT_EQ(o.written, std::vector<std::string>{"cc:00:00:00:00:01"});
  EXPECT_TRUE(o.removed.empty());
  json cpe = records("STATS-CPE", "cc:00:00:00:00:01");
  ASSERT_EQ(cpe.size(), 1u);
  EXPECT_EQ(cpe[0]["ONU ID"], "onu-lost");
  EXPECT_EQ(cpe[0]["OLT-Service Name"], "OLT-Service 2");
  EXPECT_EQ(cpe[0]["Authenticator"]["EAPOL TX Packets"], 10);

  EXPECT_TRUE(db_write_auth_packet_count_cntl_stats(*db_, nullptr, counts(100)));
  json cntl = records("STATS-CNTL", kStatsCntl);
  ASSERT_EQ(cntl.size(), 1u);
  EXPECT_EQ(cntl[0]["Authenticator"]["RADIUS RX Packets"], 100);
}

TEST_F(AuthPacketStatsTest, WithoutSystemStatusEveryDeviceIsDropped) {
  // The controller's entry stays but has no "System Status", so the activity checks answer no even
  // for the OLT and ONU that the fixture had listed as active.
  ASSERT_TRUE(seed_->replace("CNTL-STATE", kStatsCntl, json{{"CNTL", json::object()}}));
  std::map<std::string, AuthPacketStatsEntry> olts = {{kOltUp, counts(1)}};
  std::map<std::string, AuthOnuPacketStatsEntry> onus;
  onus["onu-up"] = {counts(1), kOltUp};
  StatsWriteOutcome oo = db_write_auth_packet_count_olt_stats(*db_, nullptr, olts);
  StatsWriteOutcome uo = db_write_auth_packet_count_onu_stats(*db_, nullptr, onus);
  // std::map(olts) hands over a copy as the snapshot, because the call erases from the live map.
  apply_stats_write(oo, std::map(olts), olts);
  apply_stats_write(uo, std::map(onus), onus);
  EXPECT_TRUE(olts.empty());
  EXPECT_TRUE(onus.empty());
  EXPECT_TRUE(records("STATS-OLT", kOltUp).empty());
  EXPECT_TRUE(records("STATS-ONU", "onu-up").empty());
}

TEST_F(AuthPacketStatsTest, TheSidecarPathLooksForStateDocuments) {
  // Present in OLT-STATE though not active: the sidecar path sends it.
  ASSERT_TRUE(seed_->replace("OLT-STATE", kOltDown, json{{"x", 1}}));
  // Gone from ONU-STATE, still with subscribers.
  ASSERT_TRUE(seed_->replace("ONU-CPE-STATE", "onu-cpe-only", json{{"CPEs", json::object()}}));
  FakeSidecar side;
  // onu-refused gets a state document below, so it passes the presence check and only the refusal
  // keeps it from being written.
  side.refuse = {"onu-refused"};
  ASSERT_TRUE(seed_->replace("ONU-STATE", "onu-refused", json{{"x", 1}}));

  // The reverse of the database path: kOltUp is Primary in the system status but has no OLT-STATE
  // document, so it is removed, while the offline kOltDown is written.
  std::map<std::string, AuthPacketStatsEntry> olts = {{kOltUp, counts(1)}, {kOltDown, counts(2)}};
  StatsWriteOutcome o = db_write_auth_packet_count_olt_stats(*db_, &side, olts);
  EXPECT_EQ(o.written, std::vector<std::string>{kOltDown});
  EXPECT_EQ(o.removed, std::vector<std::string>{kOltUp});

  std::map<std::string, AuthOnuPacketStatsEntry> onus;
  onus["onu-cpe-only"] = {counts(3), kOltUp};
  onus["onu-refused"] = {counts(4), kOltUp};
  o = db_write_auth_packet_count_onu_stats(*db_, &side, onus);
  EXPECT_EQ(o.written, std::vector<std::string>{"onu-cpe-only"});
  // The refused ONU is in neither list: it is present, so it stays in the map, and it was not
  // sent, so it is not cleared.
  EXPECT_TRUE(o.removed.empty());
  EXPECT_TRUE(log_.has(Level::Debug, "db_write_auth_onu_stats - Failed to report Auth RX/TX Packet Stats for ONU: onu-refused"));
  // A refused write keeps its counters for the next period.
  apply_stats_write(o, std::map(onus), onus);
  // The cast to the base type compares the four counters and leaves olt_mac out.
  EXPECT_EQ(static_cast<AuthPacketStatsEntry>(onus["onu-refused"]), counts(4));
  EXPECT_EQ(static_cast<AuthPacketStatsEntry>(onus["onu-cpe-only"]), AuthPacketStatsEntry{});

  side.refuse = {kStatsCntl};
  EXPECT_FALSE(db_write_auth_packet_count_cntl_stats(*db_, &side, counts(1)));
  EXPECT_TRUE(log_.has(Level::Debug, "db_write_auth_packet_count_cntl_stats - Failed to write Authenticator RX/TX "
                                     "Packet Stats for Controller: cntl-s"));
  // Nothing of it reached the database.
  EXPECT_TRUE(records("STATS-OLT", kOltDown).empty());
  // Besides the refused keys, kOltUp is missing too: it was dropped before a send was tried.
  EXPECT_EQ(side.sent, (std::vector<std::string>{kOltDown, "onu-cpe-only"}));
}

}  // namespace
}  // namespace kesta
