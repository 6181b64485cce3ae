#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/emulator/dpoe_file_receiver.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/wuro3/upgrade_manager.h"
#include "wuro/wuro3/upgrade_manager_cli.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace emu = testkit::emu;

constexpr const char* kOmciOlt = "02:00:00:00:0b:01";
constexpr const char* kDpoeOlt = "02:00:00:00:0b:02";
constexpr const char* kDpoeOnu = "02:00:00:00:0e:07";
constexpr uint32_t kVssn = 0x00c0ffee;
const std::string kSerial = "ABCD00c0ffee";

using common::eventually;

// The ONUs of a query that must not find the manager busy.
std::vector<std::string> listed(const UpgradeList& l) {
  EXPECT_FALSE(l.busy);
  return l.onus;
}


emu::Bytes pattern(size_t n, int seed) {
  emu::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed));
  return b;
}

// The manager's jobs in one namespace (entered by each job), an emulated
// OLT with an XGS-PON ONU and one with an EPON ONU in another, joined by a
// veth pair.
class UpgradeManagerNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    veth_ = net_testing::join_namespaces(fx_, lib_ns_, emu_ns_);
    setNetworkNamespace("");
    emu_ = std::make_unique<emu::Emulator>(emu::Options{emu_ns_, veth_.b});
    relay_ = std::make_unique<emu::OmciOlt>(emu_->add_device(kOmciOlt));
    omci_onu_ = &relay_->add_onu("ABCD", kVssn);
    dpoe_onu_ = &emu::DpoeOnu::attach_behind(emu_->add_device(kDpoeOlt), kDpoeOnu);
    rx_ = std::make_unique<emu::DpoeFileReceiver>(*dpoe_onu_);
    emu_->start();
  }
  void TearDown() override {
    rx_.reset();
    relay_.reset();
    emu_.reset();
    setNetworkNamespace("");
  }

  std::string write(const std::string& name, const emu::Bytes& contents) {
    const std::string p = dir_.file(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                             static_cast<std::streamsize>(contents.size()));
    return p;
  }

  FwDownloadOptions options() const {
    FwDownloadOptions o;
    o.mgmt_netns = lib_ns_;
    o.backoff_delay_ms = 50;
    return o;
  }

  bool heard() const {
    return !omci_onu_->requests_of(emu::omci_mt::StartSoftwareDownload).empty() && rx_->write_requests() > 0;
  }

  // Both downloads side by side until both end. The emulator's socket may
  // open a moment after it starts: a round that reached neither ONU is run
  // again.
  void download_both(UpgradeManager& mgr, const std::string& omci_file, const std::string& dpoe_file) {
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(mgr.download_firmware(veth_.a, kOmciOlt, kSerial, 1, omci_file, options()).ok);
      ASSERT_TRUE(mgr.download_firmware(veth_.a, kDpoeOlt, kDpoeOnu, 0, dpoe_file, options()).ok);
      ASSERT_TRUE(eventually([&] { return listed(mgr.get_completed()).size() == 2; }, seconds(60)))
          << "the downloads did not end";
      if (heard()) return;
    }
  }

  testkit::NetnsFixture fx_;
  std::string lib_ns_, emu_ns_;
  testkit::VethPair veth_;
  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::OmciOlt> relay_;
  emu::OmciOnu* omci_onu_ = nullptr;
  emu::DpoeOnu* dpoe_onu_ = nullptr;
  std::unique_ptr<emu::DpoeFileReceiver> rx_;
  common::logging::TempDir dir_;
};

TEST_F(UpgradeManagerNet, ThreadJobsDownloadToAnXgsPonAndAnEponOnu) {
  const emu::Bytes img = pattern(31 * 100, 5);
  const emu::Bytes fw = pattern(2340, 9);
  UpgradeManager mgr(UpgradeModeEnum::Thread);
  download_both(mgr, write("onu.img", img), write("epon-fw.bin", fw));
  const json omci = mgr.get_status(kOmciOlt, kSerial);
  const json dpoe = mgr.get_status(kDpoeOlt, kDpoeOnu);
  EXPECT_EQ(omci["Status"], "Success") << omci.dump();
  EXPECT_EQ(omci["Total Blocks"], 100);
  EXPECT_EQ(omci["Bank"], 1);
  EXPECT_EQ(omci_onu_->download().committed, img);
  EXPECT_EQ(dpoe["Status"], "Success") << dpoe.dump();
  EXPECT_EQ(dpoe["Sent Blocks"], 2);
  EXPECT_EQ(rx_->file_bytes(), fw);
  EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
}

TEST_F(UpgradeManagerNet, HelperProcessesDownloadToAnXgsPonAndAnEponOnu) {
  const emu::Bytes img = pattern(31 * 60, 3);
  const emu::Bytes fw = pattern(1500, 4);
  UpgradeManager::Settings s;
  s.helper_path = ONU_FW_UPGRADE_PATH;
  UpgradeManager mgr(UpgradeModeEnum::Process, s);
  download_both(mgr, write("onu.img", img), write("epon-fw.bin", fw));
  const json omci = mgr.get_status(kOmciOlt, kSerial);
  const json dpoe = mgr.get_status(kDpoeOlt, kDpoeOnu);
  EXPECT_EQ(omci["Status"], "Success") << omci.dump();
  EXPECT_NE(omci["PID"], static_cast<long>(::getpid()));
  EXPECT_EQ(omci_onu_->download().committed, img);
  EXPECT_EQ(dpoe["Status"], "Success") << dpoe.dump();
  EXPECT_EQ(rx_->file_bytes(), fw);

  mgr.cleanup(kOmciOlt, kSerial);
  mgr.cleanup(kDpoeOlt, kDpoeOnu);
  EXPECT_EQ(mgr.get_status(kOmciOlt, kSerial), json::object());
  EXPECT_TRUE(listed(mgr.get_completed()).empty());
}

TEST_F(UpgradeManagerNet, RefusedEponDownloadEndsFailedWithTheOnusCode) {
  rx_->set_write_code(emu::dpoe_file::kBusy);
  UpgradeManager mgr(UpgradeModeEnum::Thread);
  const std::string file = write("epon-fw.bin", pattern(100, 1));
  json st;
  for (int round = 0; round < 5 && rx_->write_requests() == 0; ++round) {
    ASSERT_TRUE(mgr.download_firmware(veth_.a, kDpoeOlt, kDpoeOnu, 0, file, options()).ok);
    ASSERT_TRUE(eventually([&] { return !listed(mgr.get_completed(kDpoeOlt)).empty(); }, seconds(60)));
  }
  st = mgr.get_status(kDpoeOlt, kDpoeOnu);
  EXPECT_EQ(st["Status"], "Failed") << st.dump();
  EXPECT_NE(st["FX Code"].get<std::string>().find("(9)"), std::string::npos) << st.dump();
  EXPECT_TRUE(rx_->blocks().empty());
}

// The manager goes away while both downloads run (each answer held back a
// little so they last many seconds): the destructor stops the job threads
// between sections and blocks, well within one 3 s response time-out, and
// nothing more reaches the ONUs.
TEST_F(UpgradeManagerNet, DestructionStopsRunningDownloadsWithinOneResponseTimeout) {
  {
    UpgradeManager warm(UpgradeModeEnum::Thread);
    download_both(warm, write("w.img", pattern(31, 1)), write("w.bin", pattern(100, 1)));
    ASSERT_TRUE(heard());
  }
  omci_onu_->add_fault(emu::OmciFault{.msg_type = emu::omci_mt::DownloadSectionLast, .times = -1,
                                      .delay = milliseconds(20)});
  dpoe_onu_->set_reply_delay(std::chrono::milliseconds(20));
  const emu::Bytes img = pattern(31 * 8 * 500, 2);  // 500 windows of 8
  const emu::Bytes fw = pattern(1170 * 500, 3);     // 500 blocks
  FwDownloadOptions o = options();
  o.window_size = 8;
  auto mgr = std::make_unique<UpgradeManager>(UpgradeModeEnum::Thread);
  ASSERT_TRUE(mgr->download_firmware(veth_.a, kOmciOlt, kSerial, 1, write("onu.img", img), o).ok);
  ASSERT_TRUE(mgr->download_firmware(veth_.a, kDpoeOlt, kDpoeOnu, 0, write("epon-fw.bin", fw), o).ok);
  ASSERT_TRUE(eventually([&] { return omci_onu_->download().windows_acknowledged >= 2 && rx_->blocks().size() >= 2; },
                         seconds(30)))
      << "the downloads did not get going";
  ASSERT_TRUE(listed(mgr->get_completed()).empty()) << "a download ended early";

  const auto t0 = std::chrono::steady_clock::now();
  mgr.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, seconds(3)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  const int sections = omci_onu_->download().sections_received;
  const size_t blocks = rx_->blocks().size();
  EXPECT_LT(omci_onu_->download().committed.size(), img.size());
  EXPECT_LT(blocks, 500u);
  EXPECT_FALSE(rx_->finished());
  // The job threads are gone: what was in flight has landed, nothing follows.
  EXPECT_FALSE(eventually([&] { return omci_onu_->download().sections_received > sections + 8; }, milliseconds(200)));
  EXPECT_EQ(rx_->blocks().size(), blocks);
}

// The developer command line's DPoE mode: the file, then a reset of the ONU.
TEST_F(UpgradeManagerNet, CommandLineDpoeTransferThenResetsTheOnu) {
  const emu::Bytes fw = pattern(2340, 7);
  const std::string file = write("epon-fw.bin", fw);
  setNetworkNamespace(lib_ns_);
  common::ManualClock clock;
  UpgradeCliSettings settings;
  settings.clock = &clock;
  int rc = -1;
  for (int round = 0; round < 5 && rx_->write_requests() == 0; ++round) {
    std::vector<std::string> args = {"onu_fw_upgrade", "dpoe", "-f", file, "-i", veth_.a, "-t", kDpoeOnu};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    rc = net_testing::pumped(
        clock, [&] { return onu_fw_upgrade_main(static_cast<int>(argv.size()), argv.data(), settings); }, seconds(60),
        "the transfer");
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rx_->file_bytes(), fw);
  EXPECT_TRUE(rx_->finished());
  EXPECT_EQ(dpoe_onu_->resets(), 1);
  const auto actions = dpoe_onu_->actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back().leaf, emu::dpoe::action::kResetOnu);
}

}  // namespace
}  // namespace wuro
