#include "wuro/wuro3/software_upgrade.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/images/image_gen.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "wuro/lib/paxu/paxu_transport.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"

namespace wuro {
namespace {

namespace emu = testkit::emu;
namespace images = testkit::images;
using common::logging::LogCapture;
using common::logging::Level;
using json = nlohmann::ordered_json;

constexpr const char* kUpgradeOlt = "02:00:00:00:0a:31";

// The upgrade object's view of an OLT whose transport is wired straight to
// an emulated OLT on the test's thread.
class WiredOlt final : public SoftwareUpgradeOlt {
 public:
  explicit WiredOlt(std::shared_ptr<paxu::Paxu_Messages> t) : t_(std::move(t)) {}
  std::string address() const override { return kUpgradeOlt; }
  std::string interface_name() const override { return "unused0"; }
  bool ensure_min() const override { return true; }
  std::shared_ptr<paxu::Paxu_Messages> transport() override { return t_; }
  const paxu::PaxuWrapper& retry() const override { return retry_; }

 private:
  std::shared_ptr<paxu::Paxu_Messages> t_;
  paxu::PaxuWrapper retry_;
};

class Upgrade : public ::testing::Test {
 protected:
  Upgrade() : emu_(emu::Options{"", "unused0"}), source_(std::make_shared<paxu::QueueSource>(clock_)) {
    clock_.set_auto_advance(true);  // unanswered requests time out at once
    emu::PaxuOptions po;
    po.clock = &clock_;
    olt_ = &emu::PaxuPersonality::attach(emu_.add_device(kUpgradeOlt), po);
    rx_ = std::make_unique<emu::PaxuFileReceiver>(*olt_);
    emu_.set_send_tap([this](const emu::Bytes& f) {
      source_->deliver(Bytes(f.begin(), f.end()));
      return true;
    });
    paxu::WuroPaxuMessagesOptions o;
    o.interface = "unused0";
    o.olt_mac = kUpgradeOlt;
    o.global_sniffer = source_;
    o.clock = &clock_;
    o.transmit = [this](ByteView f) {
      emu_.receive(emu::Bytes(f.begin(), f.end()));
      return true;
    };
    transport_ = std::make_shared<paxu::Wuro_Paxu_Messages>(std::move(o));
    up_ = std::make_unique<SoftwareUpgrade>(std::make_unique<WiredOlt>(transport_));
    up_->set_clock(&clock_);
  }
  ~Upgrade() override {
    up_.reset();
    transport_->finish();
    emu_.stop();
  }

  std::string image_file(const std::vector<images::ImageSpec>& specs) {
    const std::string path = dir_.file("fw.img");
    images::write_file(path, images::build_file(specs));
    return path;
  }
  size_t sets_of(uint16_t leaf) {
    size_t n = 0;
    for (const auto& r : olt_->requests())
      for (const auto& v : r.values)
        if (r.kind == emu::PaxuRequestKind::Set && v.key.leaf == leaf) ++n;
    return n;
  }

  common::ManualClock clock_;
  emu::Emulator emu_;
  std::shared_ptr<paxu::QueueSource> source_;
  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<emu::PaxuFileReceiver> rx_;
  std::shared_ptr<paxu::Wuro_Paxu_Messages> transport_;
  std::unique_ptr<SoftwareUpgrade> up_;
  common::logging::TempDir dir_;
};

emu::OltFirmwareVersion release(const std::string& r, const std::string& sha) {
  return emu::OltFirmwareVersion{"APP", r, sha, 2, 1710000000};
}

TEST_F(Upgrade, VersionRecordsOfApplicationAndBootloader) {
  olt_->set_running_firmware(release("R3.2.0", "77aa"));
  EXPECT_EQ(up_->getFirmwareVersion(),
            json::parse(R"({"app_kind":"APP","release_ver":"R3.2.0","bld_sha":"77aa","rep_no":2,"bld_date":1710000000})"));
  olt_->set_bootloader(emu::OltFirmwareVersion{"BOOT", "B1.0.4", "cafe", 0, 5});
  EXPECT_EQ(up_->getBootVersion(),
            json::parse(R"({"app_kind":"BOOT","release_ver":"B1.0.4","bld_sha":"cafe","rep_no":0,"bld_date":5})"));

  // Not answered at all: three tries, then null.
  olt_->clear_requests();
  olt_->plan_next(emu::PaxuReplyPlan{.silent = true}, 3);
  EXPECT_TRUE(up_->getFirmwareVersion().is_null());
  EXPECT_EQ(olt_->request_count(), 3u);
  // Answered with a code: no retry.
  olt_->clear_requests();
  olt_->set_attr_fault(emu::PaxuAttrKey{0x0DCE, 0, 0xDE, 0x002A}, emu::PaxuAttrFault{.code = 0xA1});
  EXPECT_FALSE(up_->getActiveBank());
  EXPECT_EQ(olt_->request_count(), 1u);
  olt_->clear_attr_faults();
  // One silent answer, then the value.
  olt_->plan_next(emu::PaxuReplyPlan{.silent = true});
  EXPECT_EQ(up_->getActiveBank(), 0);
}

TEST_F(Upgrade, FourBanksNumberedWithOnlyTheActiveOneMarked) {
  for (int b = 0; b < 4; ++b) olt_->set_bank(b, release("R4.0." + std::to_string(b), "s" + std::to_string(b)));
  olt_->set_active_bank(1);
  const json t = up_->getFirmwareInfoTable();
  ASSERT_TRUE(t.is_array());
  ASSERT_EQ(t.size(), 4u);
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(t[b]["bank"], b);
    EXPECT_EQ(t[b]["is_active"], b == 1);
    EXPECT_EQ(t[b]["release_ver"], "R4.0." + std::to_string(b));
    EXPECT_EQ(t[b]["bld_sha"], "s" + std::to_string(b));
    EXPECT_EQ(t[b]["rep_no"], 2);
    EXPECT_FALSE(t[b].contains("Rlse Ver"));
  }
  EXPECT_EQ(up_->getNextActiveBank(), 1);
  EXPECT_FALSE(up_->isRunningLegacyFirmware());
}

TEST_F(Upgrade, EmptyTableIsLegacyAndFailedReadIsNoVerdict) {
  LogCapture cap("WURO");
  // No answer to any of the three tries: null, and no verdict kept.
  olt_->plan_next(emu::PaxuReplyPlan{.silent = true}, 3);
  EXPECT_TRUE(up_->getFirmwareInfoTable().is_null());
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:31  Unable to retrieve Firmware Info Table"));
  olt_->plan_next(emu::PaxuReplyPlan{.silent = true}, 3);
  EXPECT_FALSE(up_->isRunningLegacyFirmware());
  EXPECT_FALSE(up_->isLegacy().has_value()) << "a failed read is not cached";

  olt_->set_legacy_firmware(true);
  EXPECT_EQ(up_->getFirmwareInfoTable(), json::array());
  EXPECT_TRUE(cap.has(Level::Warning, "OLT 02:00:00:00:0a:31  Firmware Info Table was empty"));
  EXPECT_TRUE(up_->isRunningLegacyFirmware());
  olt_->set_legacy_firmware(false);
  const size_t before = olt_->request_count();
  EXPECT_TRUE(up_->isRunningLegacyFirmware()) << "the verdict is kept until the next refresh";
  EXPECT_EQ(olt_->request_count(), before);
  up_->handleRefresh();
  EXPECT_EQ(up_->isLegacy(), false);

  // Firmware that does not know the table answers "Unsupported": legacy.
  olt_->set_attr_fault(emu::PaxuAttrKey{0x0DCE, 0, 0xDE, 0x0029}, emu::PaxuAttrFault{.code = 0xA1});
  up_->handleRefresh();
  EXPECT_EQ(up_->isLegacy(), true);
  olt_->set_attr_fault(emu::PaxuAttrKey{0x0DCE, 0, 0xDE, 0x0029}, emu::PaxuAttrFault{.code = 0x88});
  up_->handleRefresh();
  EXPECT_FALSE(up_->isLegacy().has_value()) << "a busy OLT gives no verdict";
}

TEST_F(Upgrade, NextActiveBankWriteAndRefusal) {
  LogCapture cap("WURO");
  olt_->set_bank(2, release("R4.1.0", "aa"));
  EXPECT_TRUE(up_->setNextActiveBank(2));
  EXPECT_EQ(olt_->next_active_bank(), 2);
  EXPECT_FALSE(up_->setNextActiveBank(3)) << "nothing stored in bank 3";
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:31  Failed to set Next Active Firmware Bank to 3 - Invalid State"));
  EXPECT_EQ(olt_->next_active_bank(), 2);
}

TEST_F(Upgrade, DownloadChecksTheFileAndWritesTheBankOnlyForFirmwareImages) {
  LogCapture cap("WURO");
  // Invalid: a corrupted image CRC. Nothing goes out.
  images::ImageSpec bad{.body = images::pattern(500, 3)};
  bad.image_crc = 1;
  olt_->clear_requests();
  EXPECT_EQ(up_->downloadFirmware(image_file({bad}), 2), (std::pair<bool, std::optional<int>>{false, std::nullopt}));
  EXPECT_EQ(olt_->request_count(), 0u);
  EXPECT_TRUE(cap.has(Level::Error, "Invalid firmware file"));
  EXPECT_FALSE(up_->isOltUpgraded());

  // Not a firmware image (type 3): no bank written, the file still goes.
  const emu::Bytes other = images::build_file({images::ImageSpec{.image_type = 3, .body = images::pattern(900, 4)}});
  const std::string path = dir_.file("other.img");
  images::write_file(path, other);
  EXPECT_EQ(up_->downloadFirmware(path, 2), (std::pair<bool, std::optional<int>>{true, 0}));
  EXPECT_EQ(sets_of(0x002C), 0u);
  EXPECT_EQ(rx_->file_bytes(), other);
  EXPECT_TRUE(up_->isOltUpgraded());

  // The running bank as download bank: refused, nothing uploaded.
  const size_t writes = rx_->write_requests();
  const std::string fw = image_file({images::ImageSpec{.body = images::pattern(700, 5)}});
  EXPECT_EQ(up_->downloadFirmware(fw, 0), (std::pair<bool, std::optional<int>>{false, std::nullopt}));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:31  Failed to set Firmware Download Bank to 0 - Invalid State"));
  EXPECT_EQ(rx_->write_requests(), writes);

  // The OLT refuses the file at its end: the code comes back.
  rx_->set_final_code(11);
  EXPECT_EQ(up_->downloadFirmware(fw, 3), (std::pair<bool, std::optional<int>>{false, 11}));
  EXPECT_FALSE(olt_->bank(3).version);
}

TEST(UpgradeWithoutTransport, ReadsGiveNullAndWritesFail) {
  class NoTransport final : public SoftwareUpgradeOlt {
   public:
    std::string address() const override { return kUpgradeOlt; }
    std::string interface_name() const override { return "unused0"; }
    bool ensure_min() const override { return false; }
    std::shared_ptr<paxu::Paxu_Messages> transport() override { return nullptr; }
    const paxu::PaxuWrapper& retry() const override { return retry_; }
    paxu::PaxuWrapper retry_;
  };
  SoftwareUpgrade up(std::make_unique<NoTransport>());
  EXPECT_TRUE(up.getFirmwareVersion().is_null());
  EXPECT_TRUE(up.getFirmwareInfoTable().is_null());
  EXPECT_FALSE(up.getActiveBank());
  EXPECT_FALSE(up.setNextActiveBank(1));
  EXPECT_FALSE(up.isRunningLegacyFirmware());
  EXPECT_FALSE(up.isLegacy());
}

}  // namespace
}  // namespace wuro
