// Main-loop passes with the real discovery, claiming, OLT pass, ONU
// discovery and ONU pass against an emulated GPON R4.1.0 OLT with ONUs on
// its PON, over a veth pair. The loop's clock is the database's test clock;
// the device library and the emulated ONUs run on the real one.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/olt_pass_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_services.h"
#include "veltrin/cntl/cntl_state.h"
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"

namespace veltrin {
namespace {

namespace emu = testkit::emu;
namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::OneOltNet;

constexpr const char* kListedOnu = "ABCD00000007";
constexpr uint16_t kDeactivateOnuId = 0x7003;  // the PON port's PLOAM action

class CntlOnuPassNet : public testing::OneOltLoopTest {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    // What the program installs at start-up, so discovery builds ONU objects.
    if (!wuro::defaultOnuKinds()) wuro::setDefaultOnuKinds(std::make_shared<wuro::WuroOnuKinds>());
    net_.start("R4.1.0", emu::PonMode::Gpon, true);
    ASSERT_NO_FATAL_FAILURE(start_loop());
    // The OLT's configuration, from "Default", before the first pass.
    ASSERT_FALSE(db_->db().db_get_config("OLT", OneOltNet::kOlt).empty());
  }

  static bool holds(const json& list, const std::string& id) {
    return list.is_array() && std::find(list.begin(), list.end(), json(id)) != list.end();
  }
  json onu_list(const char* name) { return stored("OLT-STATE", OneOltNet::kOlt)["ONU States"][name]; }
  // Passes until the ONU is in that list of the OLT's state, for at most
  // 15 s of real time: the emulated ONU registers on the emulator's timer
  // thread. The first pass also claims the OLT.
  bool pass_until_listed(const char* list, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      loop_->run_pass();
      if (!claimed_ && attrs().get_curr_olts() == std::vector<std::string>{OneOltNet::kOlt}) {
        net_.held_by_us();
        claimed_ = true;
      }
      if (holds(onu_list(list), id)) return true;
      clock().advance(10s);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  size_t count(const std::vector<std::string>& records, const std::string& text) {
    return static_cast<size_t>(std::count(records.begin(), records.end(), text));
  }

  bool claimed_ = false;
};

TEST_F(CntlOnuPassNet, AListedOnuIsProvisionedWithItsIdRegistersAndIsRecordedOnce) {
  ASSERT_TRUE(db_->db().db().set_fields("OLT-CFG", OneOltNet::kOlt,
                                        {{"ONUs", {{kListedOnu, {{"ALLOC ID (OMCC)", 7}}}}}}));
  emu::GponOnuOptions unprovisioned;
  unprovisioned.provisioned = false;
  ASSERT_FALSE(net_.pon().add_gpon_onu("ABCD", 7, unprovisioned).has_value());

  ASSERT_TRUE(pass_until_listed("Registered", kListedOnu)) << stored("OLT-STATE", OneOltNet::kOlt)["ONU States"].dump();
  // Two passes more: the arrival is recorded once, the ONU stays listed.
  for (int i = 0; i < 2; ++i) {
    clock().advance(10s);
    loop_->run_pass();
  }
  const json st = stored("OLT-STATE", OneOltNet::kOlt);
  EXPECT_EQ(st["ONU States"]["Registered"], json::array({kListedOnu}));
  EXPECT_FALSE(holds(st["ONU States"]["Unprovisioned"], kListedOnu));
  EXPECT_EQ(st["ONUs"][kListedOnu]["ALLOC ID (OMCC)"], 7);
  // The OLT holds a link for the ONU with Alloc ID 7 (its ONU-ID).
  auto onu = net_.api().getOltByAddress(OneOltNet::kOlt);
  ASSERT_NE(onu, nullptr);
  ASSERT_NE(onu->getOnuById(kListedOnu), nullptr) << "discovery built the ONU object";
  EXPECT_EQ(onu->getOnuById(kListedOnu)->getOnuId(), 7);

  const json cs = stored("CNTL-STATE", cntl());
  EXPECT_TRUE(cs["System Status"][OneOltNet::kOlt].dump().find(kListedOnu) != std::string::npos)
      << cs["System Status"].dump();
  EXPECT_TRUE(attrs().get_system_status()->is_onu_present(OneOltNet::kOlt, kListedOnu));

  const std::string arrival = std::string("Registered ONU ") + kListedOnu + " added on OLT " + OneOltNet::kOlt;
  EXPECT_EQ(count(db_->syslog("OLT", OneOltNet::kOlt), arrival), 1u);
  EXPECT_EQ(count(db_->syslog("ONU", kListedOnu), arrival), 1u);

  // The ONU pass wrote its state: the OLT it is on, its PON mode, its
  // online time, and none of the EPON keys.
  const json os = stored("ONU-STATE", kListedOnu);
  ASSERT_FALSE(os.is_null()) << "the ONU pass wrote the ONU's state";
  EXPECT_EQ(os["OLT"]["MAC Address"], OneOltNet::kOlt);
  EXPECT_EQ(os["ONU"]["PON Mode"], "GPON");
  EXPECT_TRUE(os["ONU"]["Online Time"].is_string() && !os["ONU"]["Online Time"].get<std::string>().empty());
  for (const char* k : {"MAC Address", "DPoE Version", "Boot Version", "Learning Age", "Clear Learning Count"})
    EXPECT_FALSE(os["ONU"].contains(k)) << k;
}

TEST_F(CntlOnuPassNet, AnOnuRefusedByItsOltListIsDeactivatedDeletedAndOnlyItsStateWritten) {
  ASSERT_TRUE(db_->db().db().set_fields("OLT-CFG", OneOltNet::kOlt,
                                        {{"ONUs", {{kListedOnu, {{"ALLOC ID (OMCC)", 7}}}}}}));
  emu::GponOnuOptions unprovisioned;
  unprovisioned.provisioned = false;
  ASSERT_FALSE(net_.pon().add_gpon_onu("ABCD", 7, unprovisioned).has_value());
  ASSERT_TRUE(pass_until_listed("Registered", kListedOnu));

  // The ONU's own list now names another OLT only.
  ASSERT_FALSE(db_->db().db_get_config("ONU", kListedOnu).empty());
  ASSERT_TRUE(db_->db().db().set_fields("ONU-CFG", kListedOnu, {{"OLT.MAC Address", json::array({"02:00:00:00:99:99"})}}));
  ASSERT_TRUE(pass_until_listed("Disallowed Admin", kListedOnu)) << stored("OLT-STATE", OneOltNet::kOlt)["ONU States"].dump();
  EXPECT_FALSE(holds(onu_list("Registered"), kListedOnu));
  // The ONU pass refused it on the OLT: PLOAM Deactivate ONU-ID 7, and its
  // state says so.
  const auto actions = net_.pon().ploam_actions();
  EXPECT_TRUE(std::any_of(actions.begin(), actions.end(), [](const emu::PonPloamAction& a) {
    return a.leaf == kDeactivateOnuId && a.number == 7u;
  }));
  EXPECT_EQ(stored("ONU-STATE", kListedOnu)["OLT"]["Reg Disallowed"], true);
  const std::string alert = std::string("Register Disallowed Admin ONU ") + kListedOnu + " on OLT " + OneOltNet::kOlt;
  clock().advance(10s);
  loop_->run_pass();
  EXPECT_EQ(count(db_->syslog("OLT", OneOltNet::kOlt), alert), 1u) << "written when it first becomes so";
}

// With ONU threads the OLT pass queues its ONUs to the ONU workers, which
// run the ONU passes on the real library at once.
TEST_F(CntlOnuPassNet, OnuWorkersRunEveryRegisteredOnusPass) {
  ASSERT_TRUE(db_->db().db().set_fields("CNTL-CFG", cntl(), {{"CNTL.ONU Threads", 2}}));
  json onus = json::object();
  emu::GponOnuOptions unprovisioned;
  unprovisioned.provisioned = false;
  std::vector<std::string> ids;
  for (uint32_t n = 1; n <= 3; ++n) {
    ids.push_back(fmt::format("ABCD{:08x}", n));
    onus[ids.back()] = {{"ALLOC ID (OMCC)", n}};
    ASSERT_FALSE(net_.pon().add_gpon_onu("ABCD", n, unprovisioned).has_value());
  }
  ASSERT_TRUE(db_->db().db().set_fields("OLT-CFG", OneOltNet::kOlt, {{"ONUs", onus}}));
  for (const auto& id : ids) ASSERT_TRUE(pass_until_listed("Registered", id)) << id;
  clock().advance(10s);
  loop_->run_pass();
  for (const auto& id : ids) {
    const json os = stored("ONU-STATE", id);
    EXPECT_EQ(os["OLT"]["MAC Address"], OneOltNet::kOlt) << id;
    EXPECT_EQ(os["ONU"]["PON Mode"], "GPON") << id;
  }
  EXPECT_TRUE(cap_.has(lg::Level::Debug, std::string(">>>>>> OLT ") + OneOltNet::kOlt + " ONU " + ids[2] + " (Active)"));
}

}  // namespace
}  // namespace veltrin
