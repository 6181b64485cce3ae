// Main-loop passes with the real discovery, claiming and OLT pass against
// an emulated GPON R4.1.0 OLT over a veth pair. The loop's clock is the
// database's test clock; the device library runs on the real one.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/time_text.h"
#include "testing/emulator/olt_device_state.h"
#include "testing/emulator/paxu_ec_reader.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/olt_pass_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_services.h"
#include "veltrin/cntl/cntl_state.h"
#include "veltrin/devices/system_status.h"

namespace veltrin {
namespace {

namespace emu = testkit::emu;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::OneOltNet;

const emu::Bytes kPassNetChassis = {0x04, 0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};  // MAC subtype
constexpr const char* kPassNetChassisText = "00:1b:21:3c:4d:5e";

class CntlOltPassNet : public testing::OneOltLoopTest {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    net_.start("R4.1.0", emu::PonMode::Gpon);
    net_.models().eth->set_host_switch_table({{1, kPassNetChassis}});
    ASSERT_NO_FATAL_FAILURE(start_loop());
  }

  // The first pass claims the OLT and runs its OLT pass; from then on the
  // OLT reports this controller as its manager.
  void first_pass() {
    loop_->run_pass();
    ASSERT_EQ(attrs().get_curr_olts(), std::vector<std::string>{OneOltNet::kOlt});
    net_.held_by_us();
  }
  void set_switch_rule(const json& rule) {
    // Created from "Default" when the OLT has none yet.
    ASSERT_FALSE(db_->db().db_get_config("OLT", OneOltNet::kOlt).empty());
    ASSERT_TRUE(db_->db().db().set_fields("OLT-CFG", OneOltNet::kOlt, {{"Switch", rule}}));
  }
  std::vector<std::string> admin_records() {
    std::vector<std::string> out;
    for (const auto& r : db_->syslog("OLT", OneOltNet::kOlt))
      if (r.find("administratively") != std::string::npos) out.push_back(r);
    return out;
  }
  CntlOltState olt_class() { return attrs().get_system_status()->get_olt_state(OneOltNet::kOlt); }
  // The attributes the OLT took Sets of since the request record was last
  // cleared, as (object type, branch, leaf); the management lock, which
  // every pass renews, left out.
  std::vector<std::tuple<uint16_t, uint8_t, uint16_t>> sets_taken() {
    std::vector<std::tuple<uint16_t, uint8_t, uint16_t>> out;
    for (const auto& r : net_.paxu().requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (!(v.key.object_type == emu::paxu::obj::kDevice && v.key.branch == emu::paxu::kBranchDevice &&
                v.key.leaf == emu::olt_leaf::kManagementLock))
            out.emplace_back(v.key.object_type, v.key.branch, v.key.leaf);
    return out;
  }
};

TEST_F(CntlOltPassNet, FirstPassWritesTheReadOutTheSwitchAndTheSystemTables) {
  first_pass();
  const json st = stored("OLT-STATE", OneOltNet::kOlt);
  EXPECT_EQ(st["OLT"]["PON Mode"], "GPON");
  EXPECT_TRUE(st["OLT"]["Model"].is_string() && !st["OLT"]["Model"].get<std::string>().empty()) << st["OLT"].dump();
  EXPECT_EQ(st["GPON"]["MAC Address"], wuro::olt_testing::pon::kPonMac);
  EXPECT_EQ(st["NNI"]["Speed"], "10Gbps") << st["NNI"].dump();
  EXPECT_EQ(st["OLT"]["Online Time"], "2023-11-14 22:13:20");
  EXPECT_EQ(st["Switch"]["Chassis ID"], kPassNetChassisText);
  EXPECT_EQ(st["CNTL"]["MAC Address"], cntl());

  const json swi = stored("SWI-CFG", kPassNetChassisText);
  EXPECT_FALSE(swi.empty()) << "the switch's configuration was created";
  const json cs = stored("CNTL-STATE", cntl());
  EXPECT_TRUE(cs["System Status"].contains(OneOltNet::kOlt)) << cs["System Status"].dump();
  EXPECT_EQ(cs["System"][OneOltNet::kOlt], json::array());
}

TEST_F(CntlOltPassNet, SwitchRulesDisallowAndReallowTheOlt) {
  first_pass();
  ASSERT_EQ(olt_class(), CntlOltState::Unspecified);

  set_switch_rule({{"Chassis ID", "00:00:5e:00:53:01"}});
  loop_->run_pass();
  EXPECT_EQ(olt_class(), CntlOltState::Disallowed);
  EXPECT_EQ(admin_records(), std::vector<std::string>{"OLT administratively disallowed"});
  const json time_before = stored("OLT-STATE", OneOltNet::kOlt)["Time"];

  // The next pass ends after admission, without a write.
  clock().advance(10s);
  loop_->run_pass();
  EXPECT_EQ(stored("OLT-STATE", OneOltNet::kOlt)["Time"], time_before);
  EXPECT_EQ(olt_class(), CntlOltState::Disallowed);

  set_switch_rule({{"ANY", "ANY"}});
  loop_->run_pass();
  EXPECT_EQ(olt_class(), CntlOltState::Unspecified);
  EXPECT_EQ(admin_records(),
            (std::vector<std::string>{"OLT administratively disallowed", "OLT administratively re-allowed"}));
  EXPECT_NE(stored("OLT-STATE", OneOltNet::kOlt)["Time"], time_before);
}

TEST_F(CntlOltPassNet, AChassisRuleRefusesAnOltThatHeardNoLldp) {
  net_.models().eth->set_host_switch_table({});
  set_switch_rule({{"Chassis ID", kPassNetChassisText}});
  first_pass();
  EXPECT_EQ(olt_class(), CntlOltState::Disallowed);
  // The first admission saw the state's empty switch fields; from the
  // second on the read-out has left no switch at all.
  clock().advance(10s);
  loop_->run_pass();
  EXPECT_EQ(olt_class(), CntlOltState::Disallowed);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, std::string("OLT ") + OneOltNet::kOlt +
                                               "  Switch rule names Chassis ID but no LLDP data from the host switch"));
  EXPECT_EQ(admin_records(), std::vector<std::string>{"OLT administratively disallowed"});
}

TEST_F(CntlOltPassNet, AResetBetweenPassesIsNoticedRefreshedAndTheLockWrittenAgain) {
  first_pass();
  ASSERT_FALSE(cap_.has(lg::Level::Notice, "Has been reset"));
  net_.reset_olt();
  net_.paxu().clear_lock_writes();
  clock().advance(10s);
  const std::string start = common::utc_now_text(clock(), common::Fraction::IfNonZero);
  loop_->run_pass();
  EXPECT_TRUE(cap_.has(lg::Level::Notice, std::string("OLT ") + OneOltNet::kOlt + "  Has been reset"));
  EXPECT_EQ(net_.last_lock_expiry(), attrs().get_olt_timeout()) << "the management time-out went to the OLT";
  auto olt = net_.api().getOltByAddress(OneOltNet::kOlt);
  ASSERT_NE(olt, nullptr) << "refreshed, not removed";
  EXPECT_FALSE(olt->hasOltReset()) << "the reset marker is armed again";
  // Written by this pass; ONU discovery's waits move the clock on a little.
  const std::string written = stored("OLT-STATE", OneOltNet::kOlt)["Time"].get<std::string>();
  EXPECT_GE(written, start);
  EXPECT_LE(written, common::utc_now_text(clock(), common::Fraction::IfNonZero));

  // The pass after that sees no reset.
  cap_.clear();
  clock().advance(10s);
  loop_->run_pass();
  EXPECT_FALSE(cap_.has(lg::Level::Notice, "Has been reset"));
}

TEST_F(CntlOltPassNet, AnOltCfgChangeReachesTheOltInTheNextPassAndThenNothingIsSet) {
  first_pass();
  const emu::PaxuAttrKey age_key = wuro::olt_testing::kAgingLimit;
  auto age_on_olt = [&]() -> std::optional<uint64_t> {
    auto v = net_.paxu().get(age_key);
    if (!v) return std::nullopt;
    emu::paxu::EcReader r(*v);
    return r.next_uint();
  };
  ASSERT_EQ(age_on_olt(), 300u);
  // The whole sequence ran: its first and last steps left their values.
  const json st = stored("OLT-STATE", OneOltNet::kOlt);
  EXPECT_EQ(st["OLT"]["Debug Log Level"], "NONE");
  EXPECT_EQ(st["GPON"]["PON ID"], 0x0f01) << "from the OLT's MAC";
  EXPECT_EQ(st["Cascading"]["Status"], "Disabled");
  EXPECT_EQ(st["OLT"]["PON Enable"], true);
  EXPECT_EQ(attrs().get_casc_status()[OneOltNet::kOlt], "Operating as Disabled");
  ASSERT_EQ(net_.models().device->log_events_enabled(), false);
  ASSERT_TRUE(db_->db().db().set_fields("OLT-CFG", OneOltNet::kOlt,
                                        {{"MAC Learning.Age Limit", 900}, {"OLT.Debug Log Level", "INFO"}}));

  net_.paxu().clear_requests();
  clock().advance(10s);
  loop_->run_pass();
  EXPECT_EQ(age_on_olt(), 900u);
  const auto first = sets_taken();
  EXPECT_EQ(std::count(first.begin(), first.end(), std::make_tuple(age_key.object_type, age_key.branch, age_key.leaf)), 1)
      << "one Set of the age limit";
  EXPECT_EQ(stored("OLT-STATE", OneOltNet::kOlt)["MAC Learning"]["Age Limit"], 900);
  EXPECT_EQ(net_.models().device->log_events_enabled(), true);
  EXPECT_EQ(stored("OLT-STATE", OneOltNet::kOlt)["OLT"]["Debug Log Level"], "INFO");
  const auto records = db_->syslog("OLT", OneOltNet::kOlt, "6-INFO");
  EXPECT_NE(std::find(records.begin(), records.end(), "Changed Age Limit to 900"), records.end());
  EXPECT_FALSE(cap_.has(lg::Level::Notice, "Config Failed"));

  // The device now matches its configuration: a pass only reads, but for
  // ONU discovery's own Sets on the PON port: discovery off, the
  // unprovisioned table cleared, discovery on.
  net_.paxu().clear_requests();
  clock().advance(10s);
  const std::string start = common::utc_now_text(clock(), common::Fraction::IfNonZero);
  loop_->run_pass();
  const std::tuple<uint16_t, uint8_t, uint16_t> discovery{0x0007, 0x10, 0x0003}, unprov{0x0007, 0x10, 0x000F};
  EXPECT_EQ(sets_taken(), (std::vector<std::tuple<uint16_t, uint8_t, uint16_t>>{discovery, unprov, discovery}));
  EXPECT_EQ(age_on_olt(), 900u);
  EXPECT_EQ(net_.models().device->log_events_enabled(), true);
  const std::string written = stored("OLT-STATE", OneOltNet::kOlt)["Time"].get<std::string>();
  EXPECT_GE(written, start);
  EXPECT_LE(written, common::utc_now_text(clock(), common::Fraction::IfNonZero));
}

}  // namespace
}  // namespace veltrin
