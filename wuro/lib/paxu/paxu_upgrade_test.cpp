#include "wuro/lib/paxu/paxu_upgrade.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/images/image_gen.h"
#include "wuro/lib/firmware_image.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"

namespace wuro::paxu {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace emu = testkit::emu;
namespace images = testkit::images;
using K = emu::PaxuFileFault::Kind;

constexpr const char* kUpgradeOlt = "02:00:00:00:01:01";

class Progress final : public UpgradeProgress {
 public:
  void downloadProgress(int percent) override { calls.push_back(percent); }
  std::vector<int> calls;
};

// The library's transport wired straight to an emulated OLT in this thread:
// requests go to the emulator, its answers to the transport's frame source.
class UpgradeTest : public ::testing::Test {
 protected:
  UpgradeTest() : emu_(emu::Options{"", "unused0"}) {
    clock_.set_auto_advance(true);
    emu_.set_send_tap([this](const emu::Bytes& f) {
      if (drop_in_ && drop_in_(f)) return true;  // lost on the way back
      src_->push(Bytes(f.begin(), f.end()));
      return true;
    });
    olt_ = &emu::PaxuPersonality::attach(emu_.add_device(kUpgradeOlt));
    rx_ = std::make_unique<emu::PaxuFileReceiver>(*olt_);
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = kUpgradeOlt;
    o.global_sniffer = src_;
    o.clock = &clock_;
    o.transmit = [this](ByteView f) {
      Bytes frame(f.begin(), f.end());
      frame.resize(std::max<std::size_t>(frame.size(), 60), 0);
      if (drop_out_ && drop_out_(frame)) return true;  // lost on the way to the OLT
      emu_.receive(frame);
      return true;
    };
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
  }
  ~UpgradeTest() override { emu_.stop(); }

  std::string image(std::size_t size, const std::string& name = "fw.bin") {
    file_ = images::firmware_file_of_size(size, static_cast<std::uint32_t>(size));
    const std::string path = dir_.file(name);
    images::write_file(path, file_);
    return path;
  }
  int upload(const std::string& path, UpgradeProgress* progress = nullptr) {
    Upgrade u(path, kUpgradeOlt, "lo", 0, msgs_.get(), progress);
    u.set_console(&console_);
    int code = u.send_file_with_ack();
    u.done();
    return code;
  }
  std::vector<std::uint16_t> widths() const {
    std::vector<std::uint16_t> w;
    for (const auto& b : rx_->blocks()) w.push_back(b.width);
    return w;
  }

  // Frame loss: each sees the whole frame and says whether it is lost.
  std::function<bool(const Bytes&)> drop_out_;
  std::function<bool(const emu::Bytes&)> drop_in_;
  common::ManualClock clock_;
  common::logging::TempDir dir_;
  std::shared_ptr<QueueSource> src_ = std::make_shared<QueueSource>(clock_);
  emu::Emulator emu_;
  emu::PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<emu::PaxuFileReceiver> rx_;
  std::unique_ptr<Paxu_Messages> msgs_;
  images::Bytes file_;
  std::ostringstream console_;
};

TEST_F(UpgradeTest, GeneratedImageArrivesWhole) {
  LogCapture cap("WURO");
  Progress progress;
  const std::string path = image(3000);
  ASSERT_TRUE(wuro::FirmwareFile(path).isFirmware());
  EXPECT_EQ(upload(path, &progress), file_ack::OK);
  EXPECT_EQ(widths(), (std::vector<std::uint16_t>{1170, 1170, 660}));
  EXPECT_EQ(rx_->file_bytes(), file_);
  EXPECT_EQ(rx_->file_name(), "fw.bin") << "the base name, never the host path";
  EXPECT_TRUE(rx_->finished());
  EXPECT_EQ(progress.calls, (std::vector<int>{0, 38, 77}));
  EXPECT_EQ(console_.str(), " Sending block 0     [                         ]   0%\n");
  for (const char* line : {"OLT 02:00:00:00:01:01  Sending Initiation of Transfer", "OLT 02:00:00:00:01:01  Sent 3 blocks",
                           "Sending final ack", "OLT 02:00:00:00:01:01  Upgrade Complete"})
    EXPECT_EQ(cap.count_exact(Level::Info, line), 1u) << line;
  EXPECT_EQ(olt_->overlaps(), 0u);
}

TEST_F(UpgradeTest, SmallFileIsOneBlockOfItsOwnSize) {
  const std::string path = image(1000);
  Upgrade u(path, kUpgradeOlt, "lo", 0, msgs_.get());
  EXPECT_EQ(u.transfer_size(), 1000u);
  u.set_console(nullptr);
  EXPECT_EQ(u.send_file_with_ack(), file_ack::OK);
  ASSERT_EQ(rx_->blocks().size(), 1u);
  EXPECT_EQ(rx_->blocks()[0].block, 0);
  EXPECT_EQ(rx_->blocks()[0].width, 1000);
  EXPECT_EQ(rx_->file_bytes(), file_);
}

TEST_F(UpgradeTest, ProgressLineEveryTwentyBlocks) {
  Progress progress;
  EXPECT_EQ(upload(image(45 * 1170), &progress), file_ack::OK);
  EXPECT_EQ(console_.str(),
            " Sending block 0     [                         ]   0%\n"
            " Sending block 20    [===========              ]  44%\n"
            " Sending block 40    [======================   ]  88%\n");
  ASSERT_EQ(progress.calls.size(), 45u);
  EXPECT_EQ(progress.calls[44], 97);
}

TEST_F(UpgradeTest, AcknowledgementFaults) {
  struct Case {
    const char* what;
    std::vector<emu::PaxuFileFault> faults;
    int code;
    const char* log;  // an exact line, at `level`
    Level level;
    bool whole;  // the file arrived and the closing Ack went out
  } cases[] = {
      {"block asked again", {{K::SameBlock, 1, 0, 0, 1}}, file_ack::OK,
       "OLT 02:00:00:00:01:01  Transfer Ack requesting block number 1 -- retrying", Level::Debug, true},
      {"block asked three times", {{K::SameBlock, 1, 0, 0, 3}}, file_ack::BAD_BLOCK,
       "OLT 02:00:00:00:01:01  Upgrade aborted - Max retry attempts reached", Level::Error, false},
      {"lost acknowledgement", {{K::Lost, 2, 0, 0, 1}}, file_ack::OK,
       "OLT 02:00:00:00:01:01  Transfer Ack timed out for block number 2 -- retrying", Level::Info, true},
      {"three lost acknowledgements", {{K::Lost, 0, 0, 0, 3}}, file_ack::TIMEOUT,
       "OLT 02:00:00:00:01:01  Upgrade aborted - Max retry attempts reached", Level::Error, false},
      {"wrong block acknowledged", {{K::WrongBlock, 1, 0, 0x1234, 1}}, file_ack::BAD_BLOCK,
       "OLT 02:00:00:00:01:01  Upgrade aborted - Unexpected acked_block 4660 (expected 2)", Level::Error, false},
      {"peer full", {{K::Code, 1, 4, 0, 1}}, file_ack::FULL,
       "OLT 02:00:00:00:01:01  Upgrade aborted - acked_block 0x0001 response code 'Full' (4)", Level::Error, false},
      {"not an Ack", {{K::NotAck, 0, 0, 0, 1}}, file_ack::UNDEFINED, "Unexpected File Transfer Opcode (2)",
       Level::Error, false},
  };
  for (const auto& c : cases) {
    rx_->clear_faults();
    for (const auto& f : c.faults) rx_->add_fault(f);
    LogCapture cap("WURO");
    EXPECT_EQ(upload(image(3000)), c.code) << c.what;
    EXPECT_EQ(cap.count_exact(c.level, c.log), 1u) << c.what;
    EXPECT_EQ(rx_->finished(), c.whole) << c.what;
    EXPECT_EQ(rx_->file_bytes() == file_, c.whole) << c.what;
  }
}

TEST_F(UpgradeTest, EveryPeerCodeAbortsWithThatCode) {
  for (int code = 1; code <= 11; ++code) {
    if (code == file_ack::TIMEOUT) continue;  // read as a lost reply, retried
    rx_->clear_faults();
    rx_->add_fault({K::Code, 0, static_cast<std::uint8_t>(code), 0, 1});
    LogCapture cap("WURO");
    EXPECT_EQ(upload(image(2000)), code);
    EXPECT_TRUE(cap.has(Level::Error, fmt::format("response code '{}' ({})", file_ack_code_name(code), code))) << code;
    EXPECT_EQ(rx_->blocks().size(), 1u) << code;
    EXPECT_FALSE(rx_->finished()) << code;
  }
}

TEST_F(UpgradeTest, WriteRequestAndClosingAckCodes) {
  rx_->set_write_code(file_ack::NO_ACCESS);
  EXPECT_EQ(upload(image(3000)), file_ack::NO_ACCESS);
  EXPECT_TRUE(rx_->blocks().empty());

  rx_->set_write_code(file_ack::OK);
  rx_->set_final_code(file_ack::CORRUPTED_FILE);
  {
    LogCapture cap("WURO");
    EXPECT_EQ(upload(image(3000)), file_ack::CORRUPTED_FILE);
    EXPECT_EQ(cap.count_exact(Level::Error, "OLT 02:00:00:00:01:01  Upgrade failed with response code 'Corrupted File' "), 1u);
  }

  rx_->set_final_code(file_ack::OK);
  rx_->set_final_silent(true);
  const auto t0 = clock_.now();
  EXPECT_EQ(upload(image(3001)), file_ack::OK) << "the file landed; only the reply was lost";
  EXPECT_GE(clock_.now() - t0, std::chrono::seconds(20)) << "the closing Ack waits 20 s";
  EXPECT_LT(clock_.now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(rx_->file_bytes(), file_);
}

// A PAXU file-transfer frame (opcode 0xF7) carrying the PDU with this opcode.
bool file_pdu(const Bytes& f, std::uint8_t pdu_opcode) { return f.size() > 22 && f[21] == 0xF7 && f[22] == pdu_opcode; }

TEST_F(UpgradeTest, LostFinalAckReplyIsCheckedAgainstTheBankTable) {
  struct Case {
    const char* what;
    bool legacy;    // no firmware bank table
    bool silent;    // the OLT takes the closing Ack but its reply is lost
    bool lose_ack;  // the closing Ack itself is lost on the way
    int code;
    const char* line;  // exact
    Level level;
  } cases[] = {
      {"reply lost, file stored", false, true, false, file_ack::OK,
       "OLT 02:00:00:00:01:01  No reply to the final Ack, but firmware bank 1 now holds a new image", Level::Warning},
      {"Ack lost, nothing stored", false, false, true, file_ack::TIMEOUT,
       "OLT 02:00:00:00:01:01  Upgrade failed at the final Ack - no reply, and the Firmware Info Table shows no new "
       "image",
       Level::Error},
      {"reply lost on legacy firmware", true, true, false, file_ack::TIMEOUT,
       "OLT 02:00:00:00:01:01  Upgrade failed at the final Ack - no reply, and no Firmware Info Table to check",
       Level::Error},
  };
  int size = 2000;
  for (const auto& c : cases) {
    olt_->set_legacy_firmware(c.legacy);
    rx_->set_final_silent(c.silent);
    drop_out_ = [&](const Bytes& f) { return c.lose_ack && file_pdu(f, 3); };
    LogCapture cap("WURO");
    EXPECT_EQ(upload(image(++size)), c.code) << c.what;
    EXPECT_EQ(cap.count_exact(c.level, c.line), 1u) << c.what;
    EXPECT_EQ(rx_->finished(), c.silent) << c.what;
  }
}

TEST_F(UpgradeTest, AFailureNamesTheStepThatFailed) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    int code;
    const char* line;  // exact ERROR
  } cases[] = {
      {"Write Request lost", [this] { drop_out_ = [](const Bytes& f) { return file_pdu(f, 1); }; },
       file_ack::TIMEOUT, "OLT 02:00:00:00:01:01  Upgrade failed at the Write Request - no reply"},
      {"Write Request refused", [this] { rx_->set_write_code(file_ack::NO_ACCESS); }, file_ack::NO_ACCESS,
       "OLT 02:00:00:00:01:01  Upgrade failed at the Write Request - response code 'No Access' (3)"},
      {"block never acknowledged", [this] { rx_->add_fault({K::Lost, 1, 0, 0, 3}); }, file_ack::TIMEOUT,
       "OLT 02:00:00:00:01:01  Upgrade failed at block 1 of 3 - no reply"},
      {"block refused", [this] { rx_->add_fault({K::Code, 2, 4, 0, 1}); }, file_ack::FULL,
       "OLT 02:00:00:00:01:01  Upgrade failed at block 2 of 3 - response code 'Full' (4)"},
      {"final Ack refused", [this] { rx_->set_final_code(file_ack::CORRUPTED_FILE); },
       file_ack::CORRUPTED_FILE, "OLT 02:00:00:00:01:01  Upgrade failed at the final Ack - response code 'Corrupted File' (11)"},
  };
  for (const auto& c : cases) {
    drop_out_ = nullptr;
    rx_->clear_faults();
    rx_->set_write_code(file_ack::OK);
    rx_->set_final_code(file_ack::OK);
    c.fault();
    LogCapture cap("WURO");
    EXPECT_EQ(upload(image(3000)), c.code) << c.what;
    EXPECT_EQ(cap.count_exact(Level::Error, c.line), 1u) << c.what;
  }
}

// Frames lost at random both ways: whatever is lost, an upload reports OK
// exactly when the OLT took the whole file, and a failure says where.
TEST_F(UpgradeTest, UnderFrameLossTheResultMatchesWhatTheOltStored) {
  std::mt19937 rng(20240607);
  const auto lost = [&] { return rng() % 100 < 5; };
  int replies_lost_after_store = 0;
  drop_out_ = [&](const Bytes&) { return lost(); };
  drop_in_ = [&](const emu::Bytes& f) {
    if (!lost()) return false;
    if (rx_->finished() && f.size() > 22 && f[21] == 0xF7) ++replies_lost_after_store;
    return true;
  };
  for (int i = 0; i < 10; ++i) {
    LogCapture cap("WURO");
    const int code = upload(image(3000 + static_cast<std::size_t>(i)));
    EXPECT_EQ(code == file_ack::OK, rx_->finished() && rx_->file_bytes() == file_) << "upload " << i << ": " << code;
    if (code != file_ack::OK) {
      EXPECT_TRUE(cap.has(Level::Error, "Upgrade failed at")) << "upload " << i;
    }
  }
  EXPECT_GT(replies_lost_after_store, 0) << "the run never lost a final Ack's reply: pick another seed";
}

TEST_F(UpgradeTest, RefusedBeforeAnythingIsSent) {
  LogCapture cap("WURO");
  EXPECT_EQ(upload(dir_.file("missing.bin")), file_ack::NOT_FOUND);
  EXPECT_TRUE(cap.has(Level::Error, "cannot read"));
  EXPECT_EQ(upload(image(500, "fw image.bin")), file_ack::ILLEGAL_OPERATION);
  EXPECT_EQ(rx_->write_requests(), 0u);
  EXPECT_TRUE(olt_->requests().empty());
}

TEST_F(UpgradeTest, GivenTransportOutlivesDone) {
  EXPECT_EQ(upload(image(1500)), file_ack::OK);
  // done() left the caller's transport working.
  EXPECT_EQ(upload(image(2500)), file_ack::OK);
  EXPECT_EQ(rx_->file_bytes(), file_);
  EXPECT_EQ(rx_->write_requests(), 2u);
}

TEST(UpgradeCodes, NamesOfTheTables) {
  EXPECT_EQ(PaxuFileAckRespCodeEnum.size(), 12u);
  EXPECT_EQ(file_ack_code_name(0), "OK");
  EXPECT_EQ(file_ack_code_name(7), "Bad Block");
  EXPECT_EQ(file_ack_code_name(11), "Corrupted File");
  EXPECT_EQ(file_ack_code_name(99), "99");
  EXPECT_EQ(PaxuFileXferOpcodeEnum.at(3), "File Transfer Ack");
}

}  // namespace
}  // namespace wuro::paxu
