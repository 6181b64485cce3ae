/*
 * Runs the forwarding table on a UmtMongoFdbStore against a test MongoDB server, so that the
 * queries, the updates and the change stream are put to use. SetUp stores the state and
 * configuration of two ONUs; a test then sends a frame through the table, changes fields or
 * documents and reads the result back. The tests call write_pass themselves, which fixes the
 * moment of each state write, while the change stream runs at its own pace and is waited for.
 */
#include "zendrik/umtio/fdb_mongo_store.h"

#include <gtest/gtest.h>

#include "testing/support/common/mongo_test_support.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/parser/layers.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using common::mongo::testing::dump;
using common::mongo::testing::init_for;
using testkit::mongo::TestServer;

constexpr const char* kDbLog = "FdbMongoTest";
constexpr const char* kDbOlt = "00:11:22:33:44:55";
constexpr const char* kDbCpe = "aa:bb:cc:00:00:01";

// The channel info of 3 comes back as "UMT RX Channel Info" in the ONU's stored state.
Umt db_umt(uint16_t channel) {
  Umt u;
  u.channel_id = channel;
  u.channel_info = 3;
  return u;
}

// Members are destroyed in reverse order: store_ goes before the db_ it refers to, and db_ before
// the server and the clock it was given.
class FdbMongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logging::get_logger(kDbLog).set_propagate(false);
    ASSERT_TRUE(server_.start());
    common::mongo::TMongoOptions o;
    o.logger = &common::logging::get_logger(kDbLog);
    o.clock = &clock_;
    // One second, so that a start without a reachable server fails soon.
    o.server_selection_timeout_ms = 1000;
    db_ = std::make_unique<UmtMongo>("cntl-1", o);
    ASSERT_NE(db_->start(init_for(server_)), nullptr) << dump(log_);
    store_ = std::make_unique<UmtMongoFdbStore>(*db_);
    // Channel 1025 belongs to the first ONU's OLT-Service 2, the service that has a block in
    // ONU-CFG below. The second ONU's entry has no "Disable", which keeps its channel 1030 from
    // being served.
    ASSERT_TRUE(db_->replace("OLT-STATE", kDbOlt,
                             json{{"ONUs",
                                   {{"ABCD00000001", {{"OLT-Service 0", 1024}, {"OLT-Service 2", 1025}, {"Disable", false}}},
                                    {"ABCD00000002", {{"OLT-Service 0", 1030}}}}}}));
    for (const char* onu : {"ABCD00000001", "ABCD00000002"}) {
      // The last character of the ID picks 1024 or 1030, the same numbers as in OLT-STATE. Both
      // ONUs name 1025 for OLT-Service 2, but OLT-STATE lists that channel under the first one
      // alone.
      ASSERT_TRUE(db_->replace("ONU-STATE", onu,
                               json{{"OLT-Service 0", {{"UNICAST ID", std::string(onu).back() == '1' ? 1024 : 1030}}},
                                    {"OLT-Service 2", {{"UNICAST ID", 1025}}},
                                    {"CNTL", {{"Version", "3.1"}, {"MAC Address", "e8:b4:70:00:00:01"}}}}));
      // The reset count of 2 and the delete count of 1 are the starting values against which the
      // tests' later changes are measured.
      ASSERT_TRUE(db_->replace(
          "ONU-CFG", onu,
          json{{"OLT-Service 2",
                {{"PON Network", json::array({"s0.c100.c0"})},
                 {"NNI Network", json::array({"s200.c100.c0"})},
                 {"DHCP", {{"Circuit ID", "circ"}, {"Remote ID", "rem"}}},
                 {"PPPoE", {{"Circuit ID", "pcirc"}}},
                 {"RADIUS", {{"NAS Identifier", "nas-1"}, {"User Name Override", "user@x"}}}}},
               {"CPEs", {{kDbCpe, {{"DHCP", {{"Reset Count", 2}}}}}}},
               {"CPE", {{"Delete Count", 1}}}}));
    }
  }

  common::ManualClock clock_;
  static testkit::mongo::ServerOptions fdb_server_options() {
    auto o = common::mongo::testing::server_options();
    o.replica_set = "rs0";  // the listener's change stream needs one
    return o;
  }
  TestServer server_{fdb_server_options()};
  common::logging::LogCapture log_{kDbLog};
  std::unique_ptr<UmtMongo> db_;
  std::unique_ptr<UmtMongoFdbStore> store_;
};

TEST_F(FdbMongoTest, NewCpeOnAServedChannelGetsItsOnuAndService) {
  FDB fdb("cntl-1", *store_, FdbFlags{true, true, true, true}, clock_);
  // One DHCPv4 frame is enough to fill the service fields of all four protocols checked below.
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kDbOlt, kDbCpe, db_umt(1025));
  ASSERT_TRUE(e) << dump(log_);
  json f = fdb.fields(*e);
  EXPECT_EQ(f["onu_id"], "ABCD00000001");
  EXPECT_EQ(f["cntl_mac_address"], "e8:b4:70:00:00:01");
  for (const char* p : {"eapol", "dhcp", "dhcpv6", "pppoe"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(f[std::string(p) + "_service_name"], "OLT-Service 2");
    EXPECT_EQ(f[std::string(p) + "_pon_tag_config"], json::array({"s0.c100.c0"}));
    EXPECT_EQ(f[std::string(p) + "_nni_tag_config"], json::array({"s200.c100.c0"}));
  }
  EXPECT_EQ(f["dhcp_circuit_id"], "circ");
  // Both DHCP versions take their IDs from the one "DHCP" block.
  EXPECT_EQ(f["dhcpv6_remote_id"], "rem");
  EXPECT_EQ(f["pppoe_circuit_id"], "pcirc");
  EXPECT_EQ(f["nas_identifier"], "nas-1");
  EXPECT_EQ(f["user_name_override"], "user@x");
  EXPECT_EQ(f["dhcp_reset_count"], 2);
  EXPECT_EQ(fdb.delete_count("ABCD00000001"), 1);

  // An OLT-STATE entry without "Disable" serves nothing; an unknown channel neither.
  for (uint16_t ch : {1030, 999}) {
    // Each channel gets a CPE that the table has not seen, so an entry left behind by the failed
    // look-up would show.
    const std::string other = ch == 1030 ? "aa:bb:cc:00:00:02" : "aa:bb:cc:00:00:03";
    EXPECT_FALSE(fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kDbOlt, other, db_umt(ch))) << ch;
    EXPECT_FALSE(fdb.find_entry(other)) << ch;
  }
  EXPECT_EQ(fdb.size(), 1u);
}

TEST_F(FdbMongoTest, TwoRequestsGiveOneWriteOfBothDocuments) {
  FDB fdb("cntl-1", *store_, FdbFlags{false, true, false, false}, clock_);
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kDbOlt, kDbCpe, db_umt(1025));
  ASSERT_TRUE(e) << dump(log_);
  fdb.lock_and_update_fdb_field(*e, "dhcp_state", "Discover");
  fdb.mark_fdb_entry_mongo_write(kDbCpe);
  fdb.mark_fdb_entry_mongo_write(kDbCpe);
  // The server has counted commands since it started, SetUp's included, so the test looks at the
  // difference.
  const uint64_t before = server_.stats().commands["update"];
  fdb.write_pass();
  // The first pass has served both requests, which had merged into one as they name the same CPE.
  // This pass finds nothing to write.
  fdb.write_pass();
  EXPECT_EQ(server_.stats().commands["update"] - before, 2u);  // one upsert per collection
  auto cpe = db_->find("CPE-STATE", kDbCpe);
  ASSERT_TRUE(cpe);
  EXPECT_EQ((*cpe)["DHCP"]["State"], "Discover");
  EXPECT_EQ((*cpe)["ONU"]["ID"], "ABCD00000001");
  // PPPoE is off in this table, yet its block is written, with "Unknown" as the state.
  EXPECT_EQ((*cpe)["PPPoE"]["State"], "Unknown");
  auto onu = db_->find("ONU-CPE-STATE", "ABCD00000001");
  ASSERT_TRUE(onu);
  EXPECT_EQ((*onu)["CPEs"][kDbCpe]["DHCP"]["State"], "Discover");
  EXPECT_EQ((*onu)["CPE"]["Delete Count"], 1);
  EXPECT_EQ((*onu)["OLT"]["UMT RX Channel Info"], 3);
}

// ONU-CFG changes reach the table through the listener's change stream.
TEST_F(FdbMongoTest, OnuCfgResetAndDeleteThroughTheChangeStream) {
  FDB fdb("cntl-1", *store_, FdbFlags{false, true, true, false}, clock_);
  auto e = fdb.update_from_pon_frame(FdbProtocol::dhcpv4, kDbOlt, kDbCpe, db_umt(1025));
  ASSERT_TRUE(e) << dump(log_);
  fdb.lock_and_update_fdb_fields(*e, {{"dhcp_state", "ACK"},
                                      {"dhcp_ip_addr", "10.0.0.9"},
                                      {"dhcp_expire_time", "2023-11-15 00:00:00.000000"},
                                      {"dhcpv6_state", "bound"},
                                      {"dhcpv6_ipv6_addr", "2001:db8::9"}});
  // Puts the CPE's documents into the database, so that the delete at the end has something to
  // remove.
  fdb.mark_fdb_entry_mongo_write(kDbCpe);
  fdb.write_pass();
  ASSERT_TRUE(db_->find("CPE-STATE", kDbCpe));

  // Declared after fdb and so destroyed before the table that its callbacks refer to. It gets the
  // default clock because clock_ is not advanced in this test.
  MongoChangeListener lsnr(*db_, &common::default_clock());
  add_fdb_callbacks(lsnr, fdb);
  // The ONU look-up is an aggregate too: wait for the stream's own.
  const uint64_t aggregates = server_.stats().commands["aggregate"];
  lsnr.start();
  // A change made before the stream is open could go unseen, so the first update waits for it.
  ASSERT_TRUE(common::mongo::testing::eventually([&] { return server_.stats().commands["aggregate"] > aggregates; }));

  // The dotted path lets $set change this one count and leave the rest of the ONU's configuration
  // as it is.
  const std::string dhcp_rc = std::string("CPEs.") + kDbCpe + ".DHCP.Reset Count";
  ASSERT_TRUE(db_->update("ONU-CFG", {{"_id", "ABCD00000001"}}, {{"$set", {{dhcp_rc, 3}}}}));
  // The count goes from 2 to 3, and this one number resets both DHCP versions.
  ASSERT_TRUE(common::mongo::testing::eventually([&] { return fdb.fields(*e)["dhcpv6_state"] == "Reset"; }));
  json f = fdb.fields(*e);
  EXPECT_EQ(f["dhcp_state"], "Reset");
  EXPECT_EQ(f["dhcp_reset_count"], 3);
  EXPECT_EQ(f["dhcpv6_reset_count"], 3);
  EXPECT_TRUE(f["dhcp_ip_addr"].is_null());
  EXPECT_TRUE(f["dhcpv6_ipv6_addr"].is_null());
  EXPECT_TRUE(f["dhcp_service_name"].is_null());
  // The addresses and the service name are emptied by the reset, but the lease's end time is kept.
  EXPECT_EQ(f["dhcp_expire_time"], "2023-11-15 00:00:00.000000");
  // The reset changes the table and asks for a write; the documents follow with the next pass.
  fdb.write_pass();
  EXPECT_EQ((*db_->find("CPE-STATE", kDbCpe))["DHCP"]["State"], "Reset");
  EXPECT_EQ((*db_->find("CPE-STATE", kDbCpe))["DHCPV6"]["State"], "Reset");

  // An equal delete count deletes nothing (the reset bump shows it was handled).
  ASSERT_TRUE(db_->update("ONU-CFG", {{"_id", "ABCD00000001"}},
                          {{"$set", {{dhcp_rc, 4}, {"CPE.Delete Mac Addresses", json::array({kDbCpe})}}}}));
  ASSERT_TRUE(common::mongo::testing::eventually([&] { return fdb.fields(*e)["dhcp_reset_count"] == 4; }));
  // The address list now names this CPE, but the delete count is still the 1 remembered from the
  // first look-up.
  EXPECT_TRUE(fdb.find_entry(kDbCpe));
  EXPECT_TRUE(db_->find("CPE-STATE", kDbCpe));

  // Raising the count to 2 sets off the delete, for the addresses that the previous update stored.
  ASSERT_TRUE(db_->update("ONU-CFG", {{"_id", "ABCD00000001"}}, {{"$set", {{"CPE.Delete Count", 2}}}}));
  ASSERT_TRUE(common::mongo::testing::eventually([&] { return !fdb.find_entry(kDbCpe); }));
  lsnr.stop();
  EXPECT_EQ(fdb.delete_count("ABCD00000001"), 2);
  auto onu = db_->find("ONU-CPE-STATE", "ABCD00000001");
  ASSERT_TRUE(onu);
  // The $unset has taken the CPE out of the ONU's document, and the $set of the same update has
  // stored the new count.
  EXPECT_FALSE((*onu)["CPEs"].contains(kDbCpe));
  EXPECT_EQ((*onu)["CPE"]["Delete Count"], 2);
  // This document named the same ONU, so delete_cpe_state removed it.
  EXPECT_FALSE(db_->find("CPE-STATE", kDbCpe));
}

}  // namespace
}  // namespace zendrik
