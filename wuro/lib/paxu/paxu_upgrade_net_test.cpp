#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/images/image_gen.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_upgrade.h"
#include "wuro/lib/sniffers.h"

namespace wuro::paxu {
namespace {

namespace emu = testkit::emu;
namespace images = testkit::images;
using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kUpgradeNetOlt = "02:00:00:00:01:07";

// The library on one end of a veth pair, an emulated OLT with the file
// receiver on the other.
class UpgradeNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kUpgradeNetOlt));
    olt_->set(emu::PaxuAttrKey{emu::paxu::obj::kDevice, 0, 0xDE, 0x07}, emu::paxu::ec::ui(4));
    rx_ = std::make_unique<emu::PaxuFileReceiver>(*olt_);
    start_emulator();
    file_ = images::firmware_file_of_size(3000, 11);
    path_ = dir_.file("olt-fw.img");
    images::write_file(path_, file_);
  }
  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<emu::PaxuFileReceiver> rx_;
  common::logging::TempDir dir_;
  images::Bytes file_;
  std::string path_;
};

TEST_F(UpgradeNet, OwnTransportUploadsOverTheWire) {
  std::ostringstream console;
  int code = -1;
  // The emulator's socket may open a moment after start: a refused first
  // Write Request is retried a few times.
  for (int i = 0; i < 20; ++i) {
    Upgrade u(path_, kUpgradeNetOlt, veth_.a, 0, nullptr, nullptr, true);
    u.set_console(&console);
    code = u.send_file_with_ack();
    u.done();
    if (code != file_ack::TIMEOUT || rx_->write_requests() > 0) break;
  }
  EXPECT_EQ(code, file_ack::OK);
  EXPECT_TRUE(rx_->finished());
  EXPECT_EQ(rx_->file_name(), "olt-fw.img");
  EXPECT_EQ(rx_->file_bytes(), file_);
  for (const auto& r : olt_->requests()) EXPECT_FALSE(r.cortag) << "own transport sends no correlation tags";
}

TEST_F(UpgradeNet, OtherRequestsInterleaveWithTheBlocks) {
  auto mgmt = std::make_shared<MgmtInterface>(veth_.a);
  GlobalSniffers gs(mgmt, 0xA8C8, 0, std::make_shared<PaxuDecodeEncodeLookup>());
  PaxuMessagesOptions o;
  o.interface = veth_.a;
  o.olt_mac = kUpgradeNetOlt;
  o.cortagEn = true;
  o.global_sniffer = gs.get_paxu_sniffer();
  o.socket = gs.get_socket();
  Paxu_Messages msgs(std::move(o));
  for (int i = 0; i < 20; ++i)
    if (msgs.get_attribute("Device", "Number of PON Ports", "Device", 0, PaxuStore::ram, nullptr,
                           std::chrono::milliseconds(250))
            .value().has_value())
      break;

  const std::string big = dir_.file("big.img");
  const auto big_file = images::firmware_file_of_size(60 * 1170, 12);
  images::write_file(big, big_file);
  std::atomic<bool> uploading{true};
  std::atomic<int> gets{0}, answered{0};
  std::thread other([&] {
    while (uploading.load()) {
      ++gets;
      if (msgs.get_attribute("Device", "Number of PON Ports", "Device").value().has_value()) ++answered;
    }
  });
  Upgrade u(big, kUpgradeNetOlt, veth_.a, 0, &msgs);
  u.set_console(nullptr);
  const int code = u.send_file_with_ack();
  uploading = false;
  other.join();
  u.done();
  EXPECT_EQ(code, file_ack::OK);
  EXPECT_EQ(rx_->file_bytes(), big_file);
  EXPECT_EQ(answered.load(), gets.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(olt_->overlaps(), 0u) << "one request in flight at a time";
  // done() left the given transport running.
  EXPECT_TRUE(msgs.get_attribute("Device", "Number of PON Ports", "Device").value().has_value());
}

// A transport on the test clock over the wire: a reply that never comes
// costs nothing but the test's advance. The first answered Get (on the real
// clock) shows the emulator listens.
class UpgradeNetLoss : public UpgradeNet {
 protected:
  void SetUp() override {
    UpgradeNet::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    {
      GlobalSniffers warm(mgmt_, 0xA8C8, 0, std::make_shared<PaxuDecodeEncodeLookup>());
      Paxu_Messages m(options(warm, nullptr));
      bool up = false;
      for (int i = 0; i < 20 && !up; ++i)
        up = m.get_attribute("Device", "Number of PON Ports", "Device", 0, PaxuStore::ram, nullptr,
                             std::chrono::milliseconds(250))
                 .value().has_value();
      ASSERT_TRUE(up) << "the emulated OLT never answered";
    }
    msgs_ = std::make_unique<Paxu_Messages>(options(open_sniffers(std::make_shared<PaxuDecodeEncodeLookup>(), &clock_),
                                                    &clock_));
  }
  void TearDown() override {
    msgs_.reset();
    UpgradeNet::TearDown();
  }
  PaxuMessagesOptions options(GlobalSniffers& gs, common::Clock* clock) {
    PaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = kUpgradeNetOlt;
    o.global_sniffer = gs.get_paxu_sniffer();
    o.socket = gs.get_socket();
    o.clock = clock;
    return o;
  }
  // Runs the upload on a thread; `lost` returns once the lost frame is
  // behind, then the test clock passes `wait` as soon as the upload waits.
  int upload_through(const std::function<bool()>& lost, common::Clock::duration wait) {
    std::atomic<int> code{-1};
    std::thread t([&] {
      Upgrade u(path_, kUpgradeNetOlt, veth_.a, 0, msgs_.get());
      u.set_console(nullptr);
      code = u.send_file_with_ack();
    });
    const bool seen = lost();
    const bool waiting = seen && clock_.await_waiters(1);
    clock_.advance(wait);
    t.join();
    EXPECT_TRUE(seen) << "the lost frame never came";
    EXPECT_TRUE(waiting) << "the upload did not wait for the lost reply";
    return code.load();
  }

  common::ManualClock clock_;
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST_F(UpgradeNetLoss, LostFinalAckReplyIsConfirmedFromTheBankTable) {
  rx_->set_final_silent(true);
  LogCapture cap("WURO");
  const int code = upload_through([&] { return rx_->wait_finished(std::chrono::seconds(10)); }, std::chrono::seconds(21));
  EXPECT_EQ(code, file_ack::OK);
  EXPECT_EQ(rx_->file_bytes(), file_);
  EXPECT_EQ(cap.count_exact(Level::Warning,
                            "OLT 02:00:00:00:01:07  No reply to the final Ack, but firmware bank 1 now holds a new image"),
            1u);
  EXPECT_EQ(cap.count_exact(Level::Info, "OLT 02:00:00:00:01:07  Upgrade Complete"), 1u);
}

TEST_F(UpgradeNetLoss, LostWriteRequestIsAnErrorNamingTheStep) {
  std::atomic<bool> dropped{false};
  emu_->set_receive_drop([&](const emu::Frame& f) {
    const bool write_request = f.bytes.size() > 22 && f.bytes[21] == 0xF7 && f.bytes[22] == 1;
    if (write_request) dropped = true;
    return write_request;
  });
  LogCapture cap("WURO");
  const int code = upload_through(
      [&] { return common::eventually([&] { return dropped.load(); }); },
      std::chrono::seconds(4));
  EXPECT_EQ(code, file_ack::TIMEOUT);
  EXPECT_EQ(cap.count_exact(Level::Error, "OLT 02:00:00:00:01:07  Upgrade failed at the Write Request - no reply"), 1u);
  EXPECT_TRUE(rx_->blocks().empty());
}

}  // namespace
}  // namespace wuro::paxu
