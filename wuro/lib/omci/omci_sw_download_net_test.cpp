#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "testing/netns.h"
#include "wuro/lib/interfaces.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/omci/omci_sw_download.h"
#include "wuro/lib/sockets.h"

namespace wuro::omci {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace emu = testkit::emu;

constexpr const char* kDownloadNetOlt = "02:00:00:00:01:01";

emu::Bytes pattern(size_t n, uint8_t seed) {
  emu::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// The download in one namespace with its own socket and receive thread, the
// emulated OLT and its ONUs in another. The parameter forces the software
// filter (as after a refused kernel filter).
class SwDownloadNet : public net_testing::EmulatorNetTest<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    SnifferSocket::refuseFiltersForTesting(GetParam());
    ASSERT_NO_FATAL_FAILURE(open_net());
    emu::Device& olt = emu_->add_device(kDownloadNetOlt);
    relay_ = std::make_unique<emu::OmciOlt>(olt, emu::OmciOltOptions{emu::parse_mac(mgmt_->getMacAddress())});
    start_emulator();
  }
  void TearDown() override {
    relay_.reset();
    SnifferSocket::refuseFiltersForTesting(false);
    EmulatorNetTest::TearDown();
  }

  std::string write_image(const std::string& name, const emu::Bytes& data) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }

  OmciSwDownloadRequest request(const std::string& serial, const std::string& file) {
    OmciSwDownloadRequest r;
    r.interface = veth_.a;
    r.olt_mac = kDownloadNetOlt;
    r.file = file;
    r.onu_serial = serial;
    r.entity_id = 1;
    r.console = nullptr;
    r.backoff_delay_ms = 20;  // a short back-off keeps the retries quick
    r.quiet = true;
    return r;
  }

  common::logging::TempDir dir_;
  std::unique_ptr<emu::OmciOlt> relay_;
};

TEST_P(SwDownloadNet, HundredByteImageOverTheLink) {
  emu::OmciOnu& onu = relay_->add_onu("ABCD", 0x1a2b);
  const emu::Bytes img = pattern(100, 3);
  std::vector<FwUpgradeStatus> records;
  auto r = request("ABCD-1a2b", write_image("a.bin", img));
  r.status = [&](const FwUpgradeStatus& s) { records.push_back(s); };
  r.mgmt_netns = lib_ns_;
  LogCapture logs("WURO");
  const DownloadOutcome out = sendOmciSoftwareDownload(r);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(onu.download().committed, img);
  EXPECT_EQ(onu.requests_of(emu::omci_mt::DownloadSection).size(), 3u);
  EXPECT_EQ(onu.requests_of(emu::omci_mt::DownloadSectionLast).size(), 1u);
  EXPECT_EQ(onu.get_uint("SoftwareImage", 1, "is_valid"), 1u);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["Status"], "Success");
  EXPECT_EQ(records.back()["Progress"], 100);
  EXPECT_EQ(logs.has(Level::Warning, "OMCI Upgrade sniffer - Disabling BPF filter"), GetParam());
}

TEST_P(SwDownloadNet, DownloadsToTwoOnusRunSideBySide) {
  emu::OmciOnu& a = relay_->add_onu("ABCD", 0x00000011);
  emu::OmciOnu& b = relay_->add_onu("ABCD", 0x00001100);  // same digits, other place
  a.add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .result = emu::omci_result::ProcError});
  const emu::Bytes img_a = pattern(31 * 600, 1);
  const emu::Bytes img_b = pattern(1400 * 40 + 5, 2);
  auto ra = request("ABCD00000011", write_image("a.bin", img_a));
  auto rb = request("ABCD-1100", write_image("b.bin", img_b));
  rb.extended = true;
  DownloadOutcome out_a, out_b;
  std::thread ta([&] { out_a = sendOmciSoftwareDownload(ra); });
  std::thread tb([&] { out_b = sendOmciSoftwareDownload(rb); });
  ta.join();
  tb.join();
  EXPECT_TRUE(out_a.ok);
  EXPECT_TRUE(out_b.ok);
  EXPECT_EQ(a.download().committed, img_a);
  EXPECT_EQ(b.download().committed, img_b);
  EXPECT_EQ(b.requests_of(emu::omci_mt::StartSoftwareDownload).at(0).msg.tid, 32769)
      << "each download counts its own ids";
}

TEST_P(SwDownloadNet, FourRefusedWindowsAbortOnTheOnu) {
  emu::OmciOnu& onu = relay_->add_onu("ABCD", 0x1a2b);
  onu.add_fault({.msg_type = emu::omci_mt::DownloadSectionLast, .times = -1, .result = emu::omci_result::ProcError});
  const DownloadOutcome out = sendOmciSoftwareDownload(request("ABCD-1a2b", write_image("a.bin", pattern(31 * 300, 4))));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, 1);
  ASSERT_TRUE(onu.wait_requests(1));
  EXPECT_EQ(onu.requests_of(emu::omci_mt::DownloadSectionLast).size(), 4u);
  EXPECT_EQ(onu.download().aborts, 1);
  EXPECT_FALSE(onu.download().in_progress);
}

// A section lost inside a window costs one more exchange, not the back-off:
// the ONU's answer names it. A lost last section has no answer to name
// anything, so it still waits out its response time-out and goes again.
TEST_P(SwDownloadNet, LostSectionGoesAgainAtOnceAndLostLastSectionAfterItsTimeOut) {
  struct Case {
    const char* what;
    emu::OmciFault loss;
    std::chrono::milliseconds min, max;  // time of the whole download
    size_t last_sections;                // acknowledged requests sent
  };
  const Case cases[] = {
      {"inside the window",
       {.msg_type = emu::omci_mt::DownloadSection, .section = 100, .drop = true},
       std::chrono::milliseconds(0),
       std::chrono::milliseconds(900),
       4},
      {"the last of the window",
       {.msg_type = emu::omci_mt::DownloadSectionLast, .drop = true},
       std::chrono::milliseconds(1000),
       std::chrono::milliseconds(1900),
       4},
  };
  uint32_t vssn = 0x700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu::OmciOnu& onu = relay_->add_onu("ABCD", ++vssn);
    onu.add_fault(c.loss);
    const emu::Bytes img = pattern(31 * 600, 6);  // windows of 256, 256 and 88
    auto r = request(fmt::format("ABCD-{:x}", vssn), write_image("lost.bin", img));
    r.backoff_delay_ms = 5000;  // a refused window would show
    r.omci_timeout = std::chrono::seconds(1);
    int retries = -1, window = 0;
    r.status = [&](const FwUpgradeStatus& s) {
      retries = s["Retries"].get<int>();
      window = s["Current Window"].get<int>();
    };
    const auto t0 = std::chrono::steady_clock::now();
    const DownloadOutcome out = sendOmciSoftwareDownload(r);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(onu.download().committed, img);
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(window, 256);
    EXPECT_EQ(onu.requests_of(emu::omci_mt::DownloadSectionLast).size(), c.last_sections);
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, c.max) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST_P(SwDownloadNet, NoInterfaceAddressFailsWithoutSending) {
  OmciSwDownloadRequest r = request("ABCD-1a2b", write_image("a.bin", pattern(100, 5)));
  r.interface = "nosuch0";
  const DownloadOutcome out = sendOmciSoftwareDownload(r);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, 3);
  EXPECT_TRUE(relay_->unrouted().empty());
}

INSTANTIATE_TEST_SUITE_P(Filters, SwDownloadNet, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "SoftwareFilter" : "KernelFilter"; });

}  // namespace
}  // namespace wuro::omci
