#include "veltrin/cntl/cntl_olts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "testing/support/common/logging_testing.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_state.h"
#include "testing/support/veltrin/cntl/cntl_loop_testing.h"
#include "testing/support/veltrin/cntl/cntl_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using Net = testing::TwoOltNet;

constexpr const char* kClaimOlt1 = Net::kOlt1;
constexpr const char* kClaimOlt2 = Net::kOlt2;
constexpr const char* kOther = Net::kOtherCntl;

// Discovery and claiming against two emulated OLTs: every pass runs a real
// UMT discovery of one second on the wire.
class CntlOltsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    net_.start();
    cntl_ = net_.cntl_mac();
    env_ = std::make_unique<testing::CntlDb>(cntl_);
    ASSERT_TRUE(env_->ok());
  }

  static json cfg(json olts, const char* lan_name = "lab") {
    json c = {{"CNTL", {{"UMT Discovery Timeout", 1}, {"OLT Timeout", 300}}}, {"OLTs", std::move(olts)}};
    if (lan_name) c["MGMT LAN"] = {{"Name", lan_name}};
    return c;
  }
  std::vector<std::string> pass(const json& c) {
    new_olts_.clear();
    auto managed = cntl_get_olts(net_.api(), cntl_, c, state_, active_, new_olts_, env_->attrs(), env_->db(),
                                 &takeovers_);
    // What the main loop does with the result before the next pass.
    active_ = json::object();
    for (const auto& m : managed) active_[m] = json::array();
    takeovers_.end_pass();
    return managed;
  }
  json status(const std::string& mac) { return env_->attrs().get_system_status()->get_dict()[mac]["OLT State"]; }
  // The OLT's "6-INFO" records, each of which the controller has too.
  std::vector<std::string> both_syslogs(const std::string& olt) {
    const auto c = env_->syslog("CNTL", cntl_, "6-INFO");
    const auto o = env_->syslog("OLT", olt, "6-INFO");
    for (const auto& m : o) EXPECT_NE(std::find(c.begin(), c.end(), m), c.end()) << m;
    return o;
  }

  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  Net net_;
  std::string cntl_;
  std::unique_ptr<testing::CntlDb> env_;
  json state_ = json::object();
  json active_ = json::object();
  std::vector<std::string> new_olts_;
  PrimaryTakeovers takeovers_;
};

TEST_F(CntlOltsNet, PrimaryOfAnotherControllerIsTakenOverInTheSamePass) {
  net_.held_by(0, kOther);
  net_.held_by(1, kOther);
  const auto managed = pass(cfg({{"Primary", {"02:00:00:00:0D:01"}}, {"Secondary", json::array()}}));

  EXPECT_EQ(managed, std::vector<std::string>{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Primary"], json{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Unspecified Others"], (json{{kClaimOlt2, kOther}}));
  for (const char* l : {"Primary Missing", "Primary Free", "Unspecified", "Unspecified Free", "Disallowed"})
    EXPECT_EQ(state_["OLTs"][l], json::array()) << l;
  EXPECT_EQ(status(kClaimOlt1), "Primary");
  EXPECT_EQ(status(kClaimOlt2), "Others");
  // Taken with a forced write, then held for "OLT Timeout".
  EXPECT_EQ(net_.paxu(0).lock_holder(), testkit::emu::parse_mac(cntl_));
  EXPECT_EQ(net_.last_lock_write(0), (std::pair<int64_t, int64_t>{300, 2}));
  EXPECT_EQ(net_.paxu(1).lock_holder(), testkit::emu::parse_mac(kOther));
  EXPECT_NE(net_.api().getOltByAddress(kClaimOlt1), nullptr);
  EXPECT_EQ(net_.api().getOltByAddress(kClaimOlt2), nullptr);

  EXPECT_EQ(both_syslogs(kClaimOlt1), std::vector<std::string>{"OLT " + std::string(kClaimOlt1) + " added to CNTL " + cntl_ +
                                                          ": Primary OLT Override"});
  // An override is neither new nor prioritised.
  EXPECT_TRUE(new_olts_.empty());
  EXPECT_TRUE(env_->attrs().get_pri_devices().get_prioritized_olts().empty());

  EXPECT_EQ(state_["CNTL"]["UMT Discovery Timeout"], 1);
  EXPECT_EQ(state_["MGMT LAN"]["Name"], "lab");
  EXPECT_EQ(net_.api().getUmtNetworkId(), "lab");
  ASSERT_TRUE(state_["MGMT LAN Devices"].contains(kClaimOlt1)) << state_["MGMT LAN Devices"].dump();
  EXPECT_EQ(state_["MGMT LAN Devices"][kClaimOlt1]["Device Type"], "Orvik OLT");
  EXPECT_EQ(state_["MGMT LAN Devices"][kClaimOlt2]["Tunnel List"][0]["Remote Address"], kOther);
}

TEST_F(CntlOltsNet, SecondaryLimitOneManagesTheFirstAndReleasesTheSecond) {
  net_.held_by(0, cntl_);
  net_.held_by(1, cntl_);
  const auto managed = pass(cfg({{"Primary", json::array()}, {"Secondary", {kClaimOlt1, kClaimOlt2}}, {"Secondary Limit", 1}}));

  EXPECT_EQ(managed, std::vector<std::string>{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Secondary"], json{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Secondary Free"], json{kClaimOlt2});
  EXPECT_EQ(state_["OLTs"]["Secondary Limit"], 1);
  EXPECT_EQ(state_["OLTs"]["Unspecified Limit"], 65535);
  for (const char* l : {"Unspecified", "Unspecified Free", "Excluded Free", "Secondary Missing"})
    EXPECT_EQ(state_["OLTs"][l], json::array()) << l;
  EXPECT_EQ(status(kClaimOlt1), "Secondary");
  EXPECT_FALSE(env_->attrs().get_system_status()->get_dict().contains(kClaimOlt2));

  EXPECT_EQ(net_.last_lock_write(0), (std::pair<int64_t, int64_t>{300, 2}));
  EXPECT_EQ(net_.last_lock_write(1), (std::pair<int64_t, int64_t>{0, 2}));
  EXPECT_FALSE(net_.paxu(1).lock_holder().has_value());
  // Adopted only to be released: the API does not keep it.
  EXPECT_EQ(net_.api().getOltByAddress(kClaimOlt2), nullptr);
  EXPECT_EQ(both_syslogs(kClaimOlt2), std::vector<std::string>{"OLT " + std::string(kClaimOlt2) + " released from CNTL " + cntl_ +
                                                          ": Secondary OLT limit reached"});
  EXPECT_TRUE(env_->syslog("OLT", kClaimOlt1).empty());
  EXPECT_TRUE(new_olts_.empty());
}

TEST_F(CntlOltsNet, ExcludedOltHeldByUsIsReleasedAndAFreeOneIsClaimed) {
  net_.held_by(0, cntl_);
  // kClaimOlt1 is also Primary: the excluded step wins and the Primary step no
  // longer finds it.
  const auto managed = pass(cfg({{"Primary", {kClaimOlt1}}, {"Secondary", json::array()}, {"Excluded", {kClaimOlt1}}}, nullptr));

  EXPECT_EQ(managed, std::vector<std::string>{kClaimOlt2});
  EXPECT_EQ(state_["OLTs"]["Excluded Free"], json{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Primary Missing"], json{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Primary"], json::array());
  EXPECT_EQ(state_["OLTs"]["Unspecified"], json{kClaimOlt2});
  EXPECT_EQ(status(kClaimOlt1), "Excluded");
  EXPECT_EQ(status(kClaimOlt2), "Unspecified");
  EXPECT_TRUE(cap_.has(lg::Level::Notice, "CNTL " + cntl_ + " OLT " + kClaimOlt1 + "  Released and Excluded from Controller"));
  EXPECT_EQ(net_.last_lock_write(0), (std::pair<int64_t, int64_t>{0, 2}));
  EXPECT_EQ(both_syslogs(kClaimOlt1), std::vector<std::string>{"OLT " + std::string(kClaimOlt1) + " released from CNTL " + cntl_ +
                                                          ": OLT Excluded from Controller"});

  // The free one is claimed, new and prioritised.
  EXPECT_EQ(new_olts_, std::vector<std::string>{kClaimOlt2});
  EXPECT_EQ(env_->attrs().get_pri_devices().get_prioritized_olts().count(kClaimOlt2), 1u);
  EXPECT_EQ(net_.paxu(1).lock_holder(), testkit::emu::parse_mac(cntl_));
  EXPECT_EQ(both_syslogs(kClaimOlt2), std::vector<std::string>{"OLT " + std::string(kClaimOlt2) + " added to CNTL " + cntl_ +
                                                          ": Unspecified OLT was added"});
  // No "MGMT LAN" section: the network id "Unnamed".
  EXPECT_EQ(state_["MGMT LAN"]["Name"], "Unnamed");
}

TEST_F(CntlOltsNet, OltsOfTheLastPassNotHeldByUsAnyMoreAreLostAndDeleted) {
  const json c = cfg({{"Primary", {kClaimOlt1}}, {"Secondary", json::array()}});
  ASSERT_EQ(pass(c), (std::vector<std::string>{kClaimOlt1, kClaimOlt2}));
  EXPECT_EQ(env_->syslog("OLT", kClaimOlt1),
            std::vector<std::string>{"OLT " + std::string(kClaimOlt1) + " added to CNTL " + cntl_ + ": Primary OLT was Free"});
  EXPECT_EQ(env_->attrs().get_pri_devices().get_prioritized_olts().count(kClaimOlt1), 1u);
  EXPECT_EQ(new_olts_, std::vector<std::string>{kClaimOlt2}) << "a Primary OLT gets no new-OLT entry";
  // Only in the cache, so a reload from the database loses it.
  ASSERT_TRUE(env_->attrs().update_olt_state(kClaimOlt1, {{"Marker", 1}}, false));
  ASSERT_EQ(env_->attrs().get_olt_state(kClaimOlt1).value("Marker", 0), 1);

  net_.discovery(0).set_silent(true);
  net_.held_by(1, kOther);
  EXPECT_TRUE(pass(c).empty());

  const std::pair<const char*, const char*> lost[] = {{kClaimOlt1, "Did not respond to discovery"},
                                                      {kClaimOlt2, "Moved to another Controller"}};
  for (const auto& [olt, reason] : lost) {
    SCOPED_TRACE(olt);
    EXPECT_TRUE(cap_.has(lg::Level::Notice,
                         "CNTL " + cntl_ + " OLT " + olt + "  Lost lock between loops - " + reason));
    EXPECT_EQ(both_syslogs(olt).back(), "OLT " + std::string(olt) + " has lost lock between loops of " + cntl_ +
                                            " Controller - " + reason);
    EXPECT_EQ(net_.api().getOltByAddress(olt), nullptr);
  }
  // Deleted without a word to the OLT: the other controller's lock stays.
  EXPECT_EQ(net_.paxu(1).lock_holder(), testkit::emu::parse_mac(kOther));
  EXPECT_EQ(state_["OLTs"]["Primary Missing"], json{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Unspecified Others"], (json{{kClaimOlt2, kOther}}));
  EXPECT_FALSE(env_->attrs().get_system_status()->get_dict().contains(kClaimOlt1));
  // Its cached state went with it: the next read comes from the database.
  EXPECT_FALSE(env_->attrs().get_olt_state(kClaimOlt1).contains("Marker"));
}

TEST_F(CntlOltsNet, APrimaryTakenOverInConsecutivePassesRaisesAnAlert) {
  net_.held_by(0, kOther);
  const json c = cfg({{"Primary", {kClaimOlt1}}, {"Secondary", json::array()}, {"Excluded", {kClaimOlt2}}});
  const std::string alert = "CNTL " + cntl_ + " OLT " + kClaimOlt1 + "  Primary OLT taken over again from CNTL " + kOther;
  ASSERT_EQ(pass(c), std::vector<std::string>{kClaimOlt1});
  EXPECT_FALSE(cap_.has(lg::Level::Alert, alert));

  // The other controller takes it back before our next pass.
  net_.held_by(0, kOther);
  ASSERT_EQ(pass(c), std::vector<std::string>{kClaimOlt1});
  EXPECT_EQ(net_.paxu(0).lock_holder(), testkit::emu::parse_mac(cntl_));
  EXPECT_EQ(cap_.count(lg::Level::Alert, alert), 1u);
  EXPECT_EQ(env_->syslog("CNTL", cntl_, "1-ALERT"),
            std::vector<std::string>{"OLT " + std::string(kClaimOlt1) + " taken over again from CNTL " + kOther +
                                     ": Primary OLT of both Controllers"});
  EXPECT_EQ(both_syslogs(kClaimOlt1),
            (std::vector<std::string>{
                "OLT " + std::string(kClaimOlt1) + " added to CNTL " + cntl_ + ": Primary OLT Override",
                "OLT " + std::string(kClaimOlt1) + " has lost lock between loops of " + cntl_ +
                    " Controller - Moved to another Controller",
                "OLT " + std::string(kClaimOlt1) + " added to CNTL " + cntl_ + ": Primary OLT Override"}));

  // Kept this time: nothing more. A network id of 17 characters is refused
  // and the one in force is reported.
  net_.held_by(0, cntl_);
  json keep = c;
  keep["MGMT LAN"]["Name"] = std::string(17, 'n');
  ASSERT_EQ(pass(keep), std::vector<std::string>{kClaimOlt1});
  EXPECT_EQ(cap_.count(lg::Level::Alert, alert), 1u);
  EXPECT_EQ(state_["MGMT LAN"]["Name"], "lab");
  EXPECT_EQ(state_["OLTs"]["Excluded Free"], json{kClaimOlt2});
}

TEST_F(CntlOltsNet, AnOltWhoseLockAnotherHostTookFirstIsNotClaimed) {
  // The other controller took the lock after our discovery heard the OLT
  // free: the Hello still says free, the OLT refuses our lock.
  struct Case {
    const char* cls;
    json olts;
  };
  const Case cases[] = {
      {"Primary", {{"Primary", {kClaimOlt1}}, {"Secondary", json::array()}}},
      {"Secondary", {{"Primary", json::array()}, {"Secondary", {kClaimOlt1}}}},
      {"Unspecified", {{"Primary", json::array()}, {"Secondary", json::array()}}},
  };
  const std::string notice = "CNTL " + cntl_ + " OLT " + kClaimOlt1 + "  Management Lock not set";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    net_.held_by(0, std::nullopt);
    net_.paxu(0).hold_lock(testkit::emu::parse_mac(kOther), 300);
    json olts = c.olts;
    olts["Excluded"] = {kClaimOlt2};
    const size_t notices = cap_.count(lg::Level::Notice, notice);
    EXPECT_TRUE(pass(cfg(olts)).empty());
    EXPECT_EQ(state_["OLTs"][std::string(c.cls) + " Free"], json{kClaimOlt1});
    EXPECT_EQ(state_["OLTs"][c.cls], json::array());
    // The adoption itself fails: the PON port's heartbeat writes are refused
    // while the other host holds the lock, so the claim is never tried.
    EXPECT_EQ(cap_.count(lg::Level::Notice, notice), notices);
    EXPECT_EQ(net_.paxu(0).lock_holder(), testkit::emu::parse_mac(kOther));
    EXPECT_EQ(net_.api().getOltByAddress(kClaimOlt1), nullptr) << "adopted in this pass, not kept";
    EXPECT_FALSE(env_->attrs().get_system_status()->get_dict().contains(kClaimOlt1));
    EXPECT_TRUE(new_olts_.empty());
    EXPECT_TRUE(env_->attrs().get_pri_devices().get_prioritized_olts().empty());
  }
  EXPECT_TRUE(env_->syslog("OLT", kClaimOlt1).empty()) << "no \"added\" record";

  // One we hold, taken over since the discovery that still names us.
  net_.held_by(0, cntl_);
  const json c = cfg({{"Primary", json::array()}, {"Secondary", json::array()}, {"Excluded", {kClaimOlt2}}});
  ASSERT_EQ(pass(c), std::vector<std::string>{kClaimOlt1});
  net_.paxu(0).hold_lock(testkit::emu::parse_mac(kOther), 300);
  EXPECT_TRUE(pass(c).empty());
  EXPECT_EQ(state_["OLTs"]["Unspecified Free"], json{kClaimOlt1});
  EXPECT_EQ(state_["OLTs"]["Unspecified"], json::array());
}

// Main-loop passes with the real discovery and claiming, as the program runs
// them.
class CntlOltsLoopNet : public testing::CntlLoopNetTest {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    start_loop(false);
  }

  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
};

TEST_F(CntlOltsLoopNet, ATakeOverIsComparedWithThePassJustBeforeItOnly) {
  ASSERT_TRUE(set_cfg({{"CNTL.OLT Threads", 0},
                       {"CNTL.UMT Discovery Timeout", 0.5},
                       {"OLTs.Primary", {kClaimOlt1}},
                       {"OLTs.Excluded", {kClaimOlt2}}}));
  const std::string alert = "CNTL " + cntl() + " OLT " + kClaimOlt1 + "  Primary OLT taken over again from CNTL " + kOther;
  // The other controller takes the OLT back before each of our passes.
  auto taken_over = [&](const char* what) {
    SCOPED_TRACE(what);
    net_.held_by(0, kOther);
    loop_->run_pass();
    EXPECT_EQ(attrs().get_curr_olts(), std::vector<std::string>{kClaimOlt1});
    EXPECT_EQ(net_.paxu(0).lock_holder(), testkit::emu::parse_mac(cntl()));
  };
  taken_over("first take-over");
  EXPECT_EQ(cap_.count(lg::Level::Alert, alert), 0u);

  // A paused pass claims nothing, then the loop claims again.
  ASSERT_TRUE(set_cfg({{"CNTL.Pause", true}}));
  net_.held_by(0, kOther);
  loop_->run_pass();
  ASSERT_TRUE(cap_.has(lg::Level::Info, "Pause Started by Config file"));
  ASSERT_TRUE(set_cfg({{"CNTL.Pause", false}}));
  taken_over("after a paused pass");
  EXPECT_EQ(cap_.count(lg::Level::Alert, alert), 0u);

  // A pass without a configuration claims nothing either.
  net_.held_by(0, kOther);
  db_->server().fail_command("find", 2, -1, "find refused by the test");
  loop_->run_pass();
  db_->server().clear_failures();
  ASSERT_TRUE(cap_.has(lg::Level::Alert, "Aborting Controller processing"));
  taken_over("after an aborted pass");
  EXPECT_EQ(cap_.count(lg::Level::Alert, alert), 0u);

  // Taken over in two passes in a row: both controllers list it as Primary.
  taken_over("taken over again in the next pass");
  EXPECT_EQ(cap_.count(lg::Level::Alert, alert), 1u);
}

}  // namespace
}  // namespace veltrin
