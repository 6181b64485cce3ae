#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/dpoe_file_receiver.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "wuro/lib/dpoe/dpoe_fw_download.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"

namespace wuro::dpoe {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace emu = testkit::emu;

constexpr const char* kDownloadOlt = "02:00:00:00:0a:01";
constexpr const char* kDownloadNetOnu = "02:00:00:00:0e:01";

// The download in one namespace (entered by the download itself), an
// emulated OLT with an EPON ONU in another, joined by a veth pair.
class DpoeDownloadNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    // The download enters its namespace itself.
    setNetworkNamespace("");
    emu::Device& olt = emu_->add_device(kDownloadOlt);
    onu_ = &emu::DpoeOnu::attach_behind(olt, kDownloadNetOnu);
    rx_ = std::make_unique<emu::DpoeFileReceiver>(*onu_);
    start_emulator();
  }
  void TearDown() override {
    rx_.reset();
    EmulatorNetTest::TearDown();
  }

  DownloadOutcome download(const std::string& path) {
    return net_testing::pumped(
        clock_,
        [&] {
          return sendDpoeSoftwareDownload(veth_.a, kDownloadOlt, path, kDownloadNetOnu,
                                          [this](const FwUpgradeStatus& r) { posts_.push_back(r); }, 0, false,
                                          false, FINAL_ACK_TIMEOUT, &clock_, lib_ns_);
        },
        60s, "the download");
  }

  std::string write(const Bytes& contents) {
    const std::string p = dir_.file("onu-fw.bin");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                             static_cast<std::streamsize>(contents.size()));
    return p;
  }

  emu::DpoeOnu* onu_ = nullptr;
  std::unique_ptr<emu::DpoeFileReceiver> rx_;
  common::ManualClock clock_;
  common::logging::TempDir dir_;
  std::vector<json> posts_;
};

TEST_F(DpoeDownloadNet, FileArrivesIntactInTwoBlocks) {
  Bytes contents(2340);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i % 253);
  // The emulator's socket may open a moment after start: a refused first
  // try is repeated.
  DownloadOutcome r;
  for (int i = 0; i < 5; ++i) {
    posts_.clear();
    r = download(write(contents));
    if (r.code != 8 || rx_->write_requests() > 0) break;
  }
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(rx_->file_bytes(), contents);
  EXPECT_EQ(rx_->file_name(), "onu-fw.bin");
  EXPECT_EQ(rx_->blocks().size(), 2u);
  ASSERT_FALSE(posts_.empty());
  EXPECT_EQ(posts_.back()["Status"], "Success");
  EXPECT_EQ(posts_.back()["Sent Blocks"], 2);
  EXPECT_EQ(posts_.back()["Progress"], 100);
}

TEST_F(DpoeDownloadNet, BusyOnuEndsTheDownloadWithItsCode) {
  rx_->set_write_code(emu::dpoe_file::kBusy);
  DownloadOutcome r;
  for (int i = 0; i < 5; ++i) {
    r = download(write(Bytes(100, 0x5A)));
    if (rx_->write_requests() > 0) break;
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 9);
  EXPECT_TRUE(rx_->blocks().empty());
}

TEST_F(DpoeDownloadNet, MissingNamespaceFailsWithARecord) {
  const DownloadOutcome r = sendDpoeSoftwareDownload(
      veth_.a, kDownloadOlt, write(Bytes(10)), kDownloadNetOnu, [this](const FwUpgradeStatus& s) { posts_.push_back(s); }, 0, true,
      false, FINAL_ACK_TIMEOUT, &clock_, "no-such-ns-" + lib_ns_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0]["Status"], "Failed");
}

}  // namespace
}  // namespace wuro::dpoe
