#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <memory>
#include <sstream>

#include "common/atomic_file.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_refresh_pass.h"
#include "veltrin/cntl/cntl_state.h"
#include "testing/support/veltrin/cntl/cntl_loop_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::TwoOltNet;

// Main-loop passes with the real discovery, claiming and refresh pass
// against two emulated OLTs over a veth pair. The loop's clock is the
// database's test clock; the device library runs on the real one.
class CntlMainNet : public testing::CntlLoopNetTest {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    start_loop(true, json{{"CNTL.OLT Threads", 0}, {"CNTL.UMT Discovery Timeout", 0.5}},
               [](ControllerAttrs& a) { return std::make_unique<RefreshPasses>(a); });
  }
  json stored(const std::string& coll, const std::string& id) {
    auto d = db_->db().db().find(coll, id);
    return d ? *d : json();
  }
};

TEST_F(CntlMainNet, ClaimedOltsAreRefreshedAndRecordedEachPass) {
  loop_->run_pass();
  const std::vector<std::string> olts = {TwoOltNet::kOlt1, TwoOltNet::kOlt2};
  std::vector<std::string> managed = attrs().get_curr_olts();
  std::sort(managed.begin(), managed.end());
  ASSERT_EQ(managed, olts);
  json cntl_state = stored("CNTL-STATE", cntl());
  for (int i = 0; i < 2; ++i) {
    const std::string mac = olts[static_cast<size_t>(i)];
    auto olt = net_.api().getOltByAddress(mac);
    ASSERT_NE(olt, nullptr) << mac;
    json st = stored("OLT-STATE", mac);
    EXPECT_FALSE(olt->firmware_version().empty());
    EXPECT_EQ(st["OLT"]["FW Version"], olt->firmware_version()) << mac;
    EXPECT_EQ(st["OLT"]["PON Mode"], "EPON");
    EXPECT_EQ(st["OLT"]["Vendor"], olt->inventory().vendor);
    EXPECT_EQ(st["NNI"]["MAC Address"], mac);
    EXPECT_EQ(st["CNTL"]["MAC Address"], cntl());
    EXPECT_EQ(st["Time"], "2023-11-14 22:13:20");
    EXPECT_EQ(cntl_state["System"][mac], json::array());
    EXPECT_TRUE(cntl_state["System Status"].contains(mac)) << cntl_state["System Status"].dump();
    // From now on the OLTs report this controller as theirs.
    net_.held_by(i, cntl());
    net_.paxu(i).clear_requests();
  }
  EXPECT_EQ(cntl_state["CNTL"]["Loop Count"], 1);

  // The next pass refreshes them again and stamps the new time.
  dynamic_cast<common::ManualClock&>(attrs().clock()).advance(10s);
  loop_->run_pass();
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(net_.paxu(i).request_count(), 0u) << i;
    EXPECT_EQ(stored("OLT-STATE", olts[static_cast<size_t>(i)])["Time"], "2023-11-14 22:13:30");
  }
  EXPECT_EQ(stored("CNTL-STATE", cntl())["CNTL"]["Loop Count"], 2);

  // An OLT that no longer answers discovery leaves the controller.
  net_.discovery(1).set_silent(true);
  loop_->run_pass();
  EXPECT_EQ(attrs().get_curr_olts(), std::vector<std::string>{TwoOltNet::kOlt1});
  EXPECT_FALSE(net_.api().oltExists(TwoOltNet::kOlt2));
  EXPECT_FALSE(stored("CNTL-STATE", cntl())["System"].contains(TwoOltNet::kOlt2));
  EXPECT_EQ(db_->syslog("OLT", TwoOltNet::kOlt2, "1-ALERT"), std::vector<std::string>{"OLT Removed"});
}

TEST_F(CntlMainNet, TheRefreshPassKeepsTheStateSectionsItDoesNotRefresh) {
  // Sections other passes wrote, stored before the OLTs' first pass.
  const json onus = {{"ALPH00000001", {{"OLT-Service 0", 1154}, {"Disable", false}, {"Enable Count", 2}}}};
  const json peer = TwoOltNet::kOlt2;
  ASSERT_TRUE(db_->db().db_update_state("OLT", TwoOltNet::kOlt1,
                                        json{{"ONUs", onus}, {"Protection", {{"Peer", peer}}}}));
  const std::string copy = (std::filesystem::path(db_->db().db_get_dir()) / "OLT-020000000d01-STATE.json").string();
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    loop_->run_pass();
    if (pass == 1)
      for (int i = 0; i < 2; ++i) net_.held_by(i, cntl());
    auto olt = net_.api().getOltByAddress(TwoOltNet::kOlt1);
    ASSERT_NE(olt, nullptr);
    // In memory, where the ONU passes read it,
    const json mem = attrs().get_olt_state(TwoOltNet::kOlt1, "test");
    EXPECT_EQ(nlohmann::json(mem["ONUs"]), nlohmann::json(onus));
    EXPECT_EQ(mem["Protection"]["Peer"], peer);
    EXPECT_EQ(mem["OLT"]["FW Version"], olt->firmware_version());
    // in the database,
    const json st = stored("OLT-STATE", TwoOltNet::kOlt1);
    EXPECT_EQ(nlohmann::json(st["ONUs"]), nlohmann::json(onus));
    EXPECT_EQ(st["OLT"]["FW Version"], olt->firmware_version());
    // and in the local copy, which is written from the whole state.
    std::string text;
    ASSERT_TRUE(common::read_file(copy, text)) << copy;
    const json file = json::parse(text);
    EXPECT_EQ(nlohmann::json(file["ONUs"]), nlohmann::json(onus));
    EXPECT_EQ(file["Protection"]["Peer"], peer);
    EXPECT_EQ(file["NNI"]["MAC Address"], TwoOltNet::kOlt1);
  }
}

}  // namespace
}  // namespace veltrin
