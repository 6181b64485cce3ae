#include "wuro/lib/dpoe/dpoe_fw_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/dpoe_file_receiver.h"
#include "testing/support/wuro/lib/dpoe/dpoe_test_source.h"

namespace wuro::dpoe {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using common::logging::TempDir;
using json = nlohmann::ordered_json;
namespace emu = testkit::emu;

constexpr const char* kDownloadOnu = "00:1b:2c:3d:4e:5f";

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The transport's frames go to an emulated ONU's file receiver; its replies
// come back as ONU frames on the test clock, which moves on by itself.
class DpoeDownload : public ::testing::Test {
 protected:
  DpoeDownload() : emu_(emu::Options{"", "unused0"}), onu_(emu::DpoeOnu::attach(emu_, kDownloadOnu)), rx_(onu_) {
    clock.set_auto_advance(true);
    src = std::make_shared<FakeSource>(clock);
    DPoE_Messages::Options o;
    o.interface = "lo";
    o.da = kDownloadOnu;
    o.clock = &clock;
    o.source = src;
    o.transmit = [this](ByteView f) {
      sent.emplace_back(f.begin(), f.end());
      // Ethernet header, subtype, flags, code, OUI, then opcode 9 at 21.
      if (f.size() < 22 || f[21] != 9) return true;
      for (auto& r : rx_.answer(Bytes(f.begin() + 22, f.end()))) src->push(onu_frame(r.opcode, r.body));
      return true;
    };
    t = std::make_unique<DPoE_Messages>(std::move(o));
  }

  std::string write(std::string_view name, const Bytes& contents) {
    const std::string p = dir.file(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                             static_cast<std::streamsize>(contents.size()));
    return p;
  }

  int run(const std::string& path, common::Clock::duration final_ack = FINAL_ACK_TIMEOUT) {
    Upgrade up(path, kDownloadOnu, "lo", 0, false, final_ack, t.get(), &clock);
    const int code = up.send_file_with_ack("02:00:00:00:0a:01", [this](const FwUpgradeStatus& r) { posts.push_back(r); });
    up.done();
    return code;
  }

  emu::Emulator emu_;
  emu::DpoeOnu& onu_;
  emu::DpoeFileReceiver rx_;
  common::ManualClock clock;
  std::shared_ptr<FakeSource> src;
  std::unique_ptr<DPoE_Messages> t;
  std::vector<Bytes> sent;
  std::vector<json> posts;
  TempDir dir;
};

TEST_F(DpoeDownload, TwoBlockFileArrivesIntactWithItsRecords) {
  const Bytes contents = pattern(2340);
  const std::string path = write("onu-fw.bin", contents);
  LogCapture cap("WURO");
  EXPECT_EQ(run(path), 0);
  EXPECT_TRUE(rx_.finished());
  EXPECT_EQ(rx_.file_bytes(), contents);
  EXPECT_EQ(rx_.file_name(), "onu-fw.bin") << "the device gets the base name only";
  const auto blocks = rx_.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].width, 1170);
  EXPECT_EQ(blocks[1].width, 1170);

  ASSERT_EQ(posts.size(), 3u);
  const struct {
    int sent, progress;
    const char* status;
  } want[] = {{0, 0, "Downloading"}, {1, 50, "Downloading"}, {2, 100, "Success"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& r = posts[i];
    EXPECT_EQ(r["Sent Blocks"], want[i].sent);
    EXPECT_EQ(r["Progress"], want[i].progress);
    EXPECT_EQ(r["Status"], want[i].status);
    EXPECT_EQ(r["Total Blocks"], 2);
    EXPECT_EQ(r["FX Code"], "OK (0)");
    EXPECT_EQ(r["File"], path);
    EXPECT_EQ(r["Bank"], 0);
    EXPECT_EQ(r["Retries"], 0);
    EXPECT_TRUE(r["PID"].is_number_integer());
    EXPECT_TRUE(r["Upgrade Duration"].is_string());
  }
  std::vector<std::string> keys;
  for (auto it = posts[2].begin(); it != posts[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Bank", "Current Window", "File", "FX Code", "Negotiated Window", "PID",
                                            "Progress", "Retries", "Sent Blocks", "Status", "Total Blocks",
                                            "Upgrade Duration"}));
  EXPECT_TRUE(cap.has(Level::Info, "ONU 00:1b:2c:3d:4e:5f  Sending Initiation of Transfer"));
  EXPECT_TRUE(cap.has(Level::Info, "ONU 00:1b:2c:3d:4e:5f  Sent 2 blocks"));
  EXPECT_TRUE(cap.has(Level::Info, "ONU 00:1b:2c:3d:4e:5f  Sending final transfer ack"));
  EXPECT_TRUE(cap.has(Level::Info, "ONU 00:1b:2c:3d:4e:5f  Upgrade complete"));
  EXPECT_EQ(cap.count(Level::Debug, "Received ack w/ block_number"), 2u);
  // Opcode 9 after the DPoE OAM header: Write Request, two blocks, closing Ack.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Bytes(sent[3].begin() + 15, sent[3].begin() + 27),
            (Bytes{0x00, 0x50, 0xFE, 0x00, 0x10, 0x00, 0x09, 0x03, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(DpoeDownload, BusyWriteRequestReturnsItsCodeAndAFailedRecord) {
  rx_.set_write_code(emu::dpoe_file::kBusy);
  EXPECT_EQ(run(write("fw.bin", pattern(2340))), 9);
  EXPECT_TRUE(rx_.blocks().empty());
  EXPECT_EQ(sent.size(), 1u) << "nothing after the refused Write Request";
  // No "Downloading" record; the final one tells the manager the outcome.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["Status"], "Failed");
  EXPECT_EQ(posts[0]["FX Code"], "Busy (9)");
  EXPECT_EQ(posts[0]["Sent Blocks"], 0);
  EXPECT_EQ(posts[0]["Total Blocks"], 2);
}

TEST_F(DpoeDownload, SilentFinalAckTimesOutAfterItsLimit) {
  rx_.set_final_silent(true);
  const std::string path = write("fw.bin", pattern(2340));
  for (common::Clock::duration limit : {FINAL_ACK_TIMEOUT, common::Clock::duration(std::chrono::seconds(5))}) {
    SCOPED_TRACE(common::Clock::in_seconds(limit));
    posts.clear();
    const auto before = clock.now();
    EXPECT_EQ(run(path, limit), 8);
    const auto waited = clock.now() - before;
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + std::chrono::seconds(1));
    EXPECT_TRUE(rx_.finished());
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["Status"], "Failed");
    EXPECT_EQ(posts.back()["FX Code"], "Timeout (8)");
    EXPECT_EQ(posts.back()["Sent Blocks"], 2);
    EXPECT_EQ(posts.back()["Progress"], 100);
  }
}

TEST_F(DpoeDownload, StopEndsTheTransferBeforeItsNextBlock) {
  const std::string path = write("onu-fw.bin", pattern(1170 * 4));
  std::stop_source stop;
  LogCapture cap("WURO");
  Upgrade up(path, kDownloadOnu, "lo", 0, false, FINAL_ACK_TIMEOUT, t.get(), &clock, stop.get_token());
  // Block 1's record comes before block 1 goes out.
  const int code = up.send_file_with_ack("02:00:00:00:0a:01", [&](const FwUpgradeStatus& r) {
    posts.push_back(r);
    if (r["Status"] == "Downloading" && r["Sent Blocks"] == 1) stop.request_stop();
  });
  EXPECT_EQ(code, file_ack::UNDEFINED);
  EXPECT_EQ(rx_.blocks().size(), 1u);
  EXPECT_FALSE(rx_.finished()) << "no closing Ack after a stop";
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["Status"], "Failed");
  EXPECT_EQ(posts.back()["Sent Blocks"], 1);
  EXPECT_TRUE(cap.has(Level::Info, "ONU 00:1b:2c:3d:4e:5f  Upgrade stopped"));
}

TEST_F(DpoeDownload, AbortsEndWithTheirCodeAndNoClosingAck) {
  using K = emu::DpoeFileFault::Kind;
  const struct {
    emu::DpoeFileFault fault;
    int code;
    const char* fx;
    const char* log;
  } cases[] = {
      {{K::Code, 1, 4, 0, 1}, 4, "Full (4)", "Upgrade aborted - Error ACK received: Full"},
      {{K::Code, 1, 200, 0, 1}, 200, "Unknown (200)", "Upgrade aborted - Error ACK received: 200"},
      {{K::WrongBlock, 1, 0, 7, 1}, 7, "Bad Block (7)", "Upgrade aborted - Unexpected acked_block 7 (expected 2)"},
      {{K::SameBlock, 1, 0, 0, 3}, 7, "Bad Block (7)", "Upgrade aborted - Max retry attempts reached"},
      {{K::Lost, 1, 0, 0, 3}, 8, "Timeout (8)", "Upgrade aborted - Max retry attempts reached"},
      {{K::NotAck, 1, 0, 0, 1}, 1, "Undefined (1)", "Upgrade aborted - Error ACK received: Undefined"},
  };
  const std::string path = write("fw.bin", pattern(3000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fx);
    rx_.clear_faults();
    rx_.add_fault(c.fault);
    posts.clear();
    LogCapture cap("WURO");
    EXPECT_EQ(run(path), c.code);
    EXPECT_FALSE(rx_.finished());
    EXPECT_TRUE(cap.has(Level::Error, c.log)) << c.log;
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["Status"], "Failed");
    EXPECT_EQ(posts.back()["FX Code"], c.fx);
    EXPECT_EQ(posts.back()["Sent Blocks"], 1);
    EXPECT_EQ(posts.back()["Progress"], 33);
    EXPECT_EQ(posts.back()["Total Blocks"], 3);
  }
}

TEST_F(DpoeDownload, RetriedBlockStillArrivesOnce) {
  using K = emu::DpoeFileFault::Kind;
  rx_.add_fault({K::SameBlock, 0, 0, 0, 2});
  rx_.add_fault({K::Lost, 1, 0, 0, 1});
  const Bytes contents = pattern(1171);
  LogCapture cap("WURO");
  EXPECT_EQ(run(write("fw.bin", contents)), 0);
  EXPECT_EQ(rx_.file_bytes(), contents);
  EXPECT_EQ(cap.count(Level::Debug, "Transfer Ack requesting block number 0 -- retrying"), 2u);
  EXPECT_TRUE(cap.has(Level::Info, "Transfer Ack timed out for block number 1 -- retrying"));
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["Status"], "Success");
}

TEST_F(DpoeDownload, UnreadableFileFailsWithoutSending) {
  EXPECT_EQ(run(dir.file("absent.bin")), 2);
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["FX Code"], "Not Found (2)");
  EXPECT_EQ(posts[0]["Status"], "Failed");
}

TEST_F(DpoeDownload, EmptyPostAndOwnedTransportLeftAlone) {
  // No status queue: the transfer runs the same.
  const Bytes contents = pattern(10);
  {
    Upgrade up(write("fw.bin", contents), kDownloadOnu, "lo", 0, false, FINAL_ACK_TIMEOUT, t.get(), &clock);
    EXPECT_EQ(up.send_file_with_ack(), 0);
    up.done();
  }
  EXPECT_EQ(rx_.file_bytes(), contents);
  // done() left the given transport usable.
  EXPECT_EQ(run(write("fw2.bin", contents)), 0);
  EXPECT_EQ(rx_.file_name(), "fw2.bin");
}

TEST(DpoeFileAckNames, TableAndUnknownCodes) {
  EXPECT_EQ(dpoe_file_ack_name(0), "OK");
  EXPECT_EQ(dpoe_file_ack_name(9), "Busy");
  EXPECT_EQ(dpoe_file_ack_name(11), "Corrupted File");
  EXPECT_FALSE(dpoe_file_ack_name(12));
  EXPECT_FALSE(dpoe_file_ack_name(-1));
  EXPECT_EQ(DPoEFileXferOpcodeEnum.find(3), "File Transfer Ack");
}

}  // namespace
}  // namespace wuro::dpoe
