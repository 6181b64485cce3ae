/*
 * Drives the exchange against an in-memory peer and checks what was sent, which events fired and
 * what result came back. The peer records each PDU as a short text line and answers from a queue
 * of scripted replies, falling back to a normal acknowledgement when the queue is empty. A
 * recording events object does the same for the hooks, so a test compares whole sequences rather
 * than single calls. Tests that expect an error message also capture the log.
 */
#include "wuro/lib/file_transfer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

// A peer that acknowledges every block in sequence unless a scripted reply
// is queued for the next Data PDU.
class ScriptedLink : public FileTransferLink {
 public:
  int write_request(std::string_view name) override {
    calls.push_back("W " + std::string(name));
    return write_code;
  }
  FileTransferReply data(std::uint16_t block, ByteView bytes) override {
    calls.push_back("D " + std::to_string(block) + " " + std::to_string(bytes.size()));
    // Appended whatever the reply will be, so a block that is resent appears here twice; compare
    // it with the file only in runs without retries.
    received.insert(received.end(), bytes.begin(), bytes.end());
    if (!script.empty()) {
      auto r = script.front();
      script.pop_front();
      // Lets one scripted reply ask for the current block again without knowing its number.
      if (r.acked_block == kThisBlock) r.acked_block = block;
      return r;
    }
    // Acknowledges by naming the next block; the cast wraps 65535 to 0, as the sender expects.
    return {file_ack::OK, static_cast<std::uint16_t>(block + 1)};
  }
  int final_ack() override {
    calls.push_back("A");
    return final_code;
  }

  // Marker for scripts. Because of it, a script cannot acknowledge block 65535 literally, except
  // in reply to that block.
  static constexpr std::uint16_t kThisBlock = 0xFFFF;
  int write_code = file_ack::OK;
  int final_code = file_ack::OK;
  std::deque<FileTransferReply> script;
  std::vector<std::string> calls;
  Bytes received;
};

// Adding i / 256 shifts each run of 256 bytes, which would otherwise repeat: byte 0 is 0 and byte
// 256 is 1. Misplaced or swapped blocks therefore show up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return b;
}

// Logs the hooks that concern blocks. The Write Request and closing Ack hooks keep their empty
// defaults, so they leave no entry in the expected lists.
class Recorder : public FileTransferEvents {
 public:
  void block_starting(std::uint16_t b) override { log.push_back("start " + std::to_string(b)); }
  void same_block_asked(std::uint16_t b) override { log.push_back("again " + std::to_string(b)); }
  void block_timed_out(std::uint16_t b) override { log.push_back("timeout " + std::to_string(b)); }
  void unexpected_block(std::uint16_t a, std::uint16_t e) override {
    log.push_back("unexpected " + std::to_string(a) + " " + std::to_string(e));
  }
  void aborted(std::uint16_t a, int c) override { log.push_back("abort " + std::to_string(a) + " " + std::to_string(c)); }
  void max_retries(std::uint16_t b) override { log.push_back("max " + std::to_string(b)); }
  void blocks_sent(std::uint64_t n) override { log.push_back("sent " + std::to_string(n)); }
  std::vector<std::string> log;
};

// Covers the edges of the block count: an exact fit, one byte over, a short file, a remainder
// (3000 - 2 * 1170 = 660) and an empty file, which sends no Data PDU at all.
TEST(FileTransfer, FilesAreCutIntoNumberedBlocks) {
  struct Case {
    std::size_t size;
    std::vector<std::string> calls;
  } cases[] = {
      {1170, {"W fw.bin", "D 0 1170", "A"}},
      {1171, {"W fw.bin", "D 0 1170", "D 1 1", "A"}},
      {1000, {"W fw.bin", "D 0 1000", "A"}},
      {3000, {"W fw.bin", "D 0 1170", "D 1 1170", "D 2 660", "A"}},
      {0, {"W fw.bin", "A"}},
  };
  for (const auto& c : cases) {
    ScriptedLink link;
    const Bytes file = pattern(c.size);
    auto r = run_file_transfer(link, "fw.bin", file);
    EXPECT_EQ(r.code, file_ack::OK) << c.size;
    EXPECT_EQ(r.stage, FileTransferStage::FinalAck) << c.size;
    EXPECT_EQ(link.calls, c.calls) << c.size;
    EXPECT_EQ(link.received, file) << c.size;
  }
}

// The file has 1500 bytes, so blocks of 1170 and 330. Each script is used up in order and later
// PDUs get normal acknowledgements: after two lost replies the third send of block 0 succeeds,
// while a third failure of either kind ends the run with the code of the last one.
TEST(FileTransfer, AcknowledgementOutcomes) {
  using R = FileTransferReply;
  constexpr auto same = ScriptedLink::kThisBlock;
  const R timeout{file_ack::TIMEOUT, 0};
  struct Case {
    const char* what;
    std::deque<R> script;  // replies to the Data PDUs of a two-block file
    int code;
    std::vector<std::string> events;
    bool final_ack;
  } cases[] = {
      {"block asked again once", {R{0, same}}, file_ack::OK, {"start 0", "again 0", "start 1", "sent 2"}, true},
      {"two lost replies", {timeout, timeout}, file_ack::OK, {"start 0", "timeout 0", "timeout 0", "start 1", "sent 2"}, true},
      {"three same-block replies", {R{0, same}, R{0, same}, R{0, same}}, file_ack::BAD_BLOCK,
       {"start 0", "again 0", "again 0", "again 0", "max 0"}, false},
      {"three lost replies", {R{0, 1}, timeout, timeout, timeout}, file_ack::TIMEOUT,
       {"start 0", "start 1", "timeout 1", "timeout 1", "timeout 1", "max 1"}, false},
      {"mixed failures share the attempts", {timeout, R{0, same}, timeout}, file_ack::TIMEOUT,
       {"start 0", "timeout 0", "again 0", "timeout 0", "max 0"}, false},
      {"block out of sequence", {R{0, 5}}, file_ack::BAD_BLOCK, {"start 0", "unexpected 5 1"}, false},
      {"peer is full", {R{0, 1}, R{file_ack::FULL, 1}}, file_ack::FULL, {"start 0", "start 1", "abort 1 4"}, false},
      {"not an Ack", {R{file_ack::UNDEFINED, 0}}, file_ack::UNDEFINED, {"start 0", "abort 0 1"}, false},
  };
  for (const auto& c : cases) {
    ScriptedLink link;
    link.script = c.script;
    Recorder rec;
    auto r = run_file_transfer(link, "fw.bin", pattern(1500), &rec);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(rec.log, c.events) << c.what;
    // The closing Ack must be the last PDU after success and must be absent after an abort.
    EXPECT_EQ(link.calls.back() == "A", c.final_ack) << c.what;
    // The flag is set only when attempts ran out, which is also when the last event is the "max"
    // one.
    EXPECT_EQ(r.max_retries, rec.log.back().starts_with("max")) << c.what;
  }
}

// Neither code is translated on its way to the caller. A refused Write Request stops everything
// before the first block, while a bad closing reply arrives after the data, so blocks_done is
// already 1.
TEST(FileTransfer, WriteRequestAndClosingAckCodesAreTheResult) {
  ScriptedLink refused;
  refused.write_code = file_ack::NO_ACCESS;
  auto r = run_file_transfer(refused, "fw.bin", pattern(10));
  EXPECT_EQ(r.code, file_ack::NO_ACCESS);
  EXPECT_EQ(r.stage, FileTransferStage::WriteRequest);
  EXPECT_EQ(refused.calls, std::vector<std::string>{"W fw.bin"});

  ScriptedLink corrupt;
  corrupt.final_code = file_ack::CORRUPTED_FILE;
  r = run_file_transfer(corrupt, "fw.bin", pattern(10));
  EXPECT_EQ(r.code, file_ack::CORRUPTED_FILE);
  EXPECT_EQ(r.blocks_done, 1u);
}

// Directories are dropped before the check, so "../fw.bin" is accepted as "fw.bin", while a path
// whose last part is empty, a dot name or has a character outside the permitted set is refused
// with nothing sent.
TEST(FileTransfer, WriteRequestCarriesTheCheckedBaseName) {
  struct Case {
    const char* path;
    const char* sent;  // nullptr: refused
  } cases[] = {
      {"fw.bin", "fw.bin"},
      {"/var/lib/images/olt-R4.1.0_app+boot.img", "olt-R4.1.0_app+boot.img"},
      {"../fw.bin", "fw.bin"},
      {"", nullptr},
      {"images/", nullptr},
      {"..", nullptr},
      {"dir/.", nullptr},
      {"fw bin", nullptr},
      {"fw;reboot", nullptr},
      {"fw\nbin", nullptr},
      {"caf\xc3\xa9.bin", nullptr},
  };
  for (const auto& c : cases) {
    ScriptedLink link;
    LogCapture cap("WURO");
    auto r = run_file_transfer(link, c.path, pattern(5));
    if (c.sent) {
      EXPECT_EQ(r.code, file_ack::OK) << c.path;
      EXPECT_EQ(link.calls.front(), std::string("W ") + c.sent) << c.path;
    } else {
      EXPECT_EQ(r.code, file_ack::ILLEGAL_OPERATION) << c.path;
      EXPECT_EQ(r.stage, FileTransferStage::Refused) << c.path;
      EXPECT_TRUE(link.calls.empty()) << c.path;
      EXPECT_TRUE(cap.has(Level::Error, "Transfer refused")) << c.path;
    }
  }
  // Both sides of the length limit: 255 characters pass, 256 do not.
  EXPECT_TRUE(transfer_file_name(std::string(255, 'a')));
  EXPECT_FALSE(transfer_file_name(std::string(256, 'a')));
}

// Block numbers wrap at 16 bits: 65,536 blocks can be numbered, one more cannot.
TEST(FileTransfer, LargestNumberableFile) {
  // 65536 * 1170 = 76,677,120 bytes, which fills the last block exactly, so a single extra byte
  // needs block 65537.
  const std::uint64_t max_size = FILE_TRANSFER_MAX_BLOCKS * FILE_TRANSFER_BLOCK_SIZE;
  // Produces blocks on demand, so the test needs no source file of that size.
  auto zeros = [](std::uint64_t, std::size_t n, Bytes& out) {
    out.assign(n, 0);
    return true;
  };
  {
    ScriptedLink link;
    Recorder rec;
    auto r = run_file_transfer(link, "big.bin", max_size, zeros, &rec);
    EXPECT_EQ(r.code, file_ack::OK);
    EXPECT_EQ(r.blocks_done, FILE_TRANSFER_MAX_BLOCKS);
    // The closing Ack is the last call, so the final Data PDU is the one before it. Its
    // acknowledgement carries the wrapped number 0.
    EXPECT_EQ(link.calls[link.calls.size() - 2], "D 65535 1170");
    EXPECT_EQ(rec.log.back(), "sent 65536");
  }
  ScriptedLink link;
  LogCapture cap("WURO");
  auto r = run_file_transfer(link, "big.bin", max_size + 1, zeros);
  EXPECT_EQ(r.code, file_ack::ILLEGAL_OPERATION);
  EXPECT_TRUE(link.calls.empty());
  EXPECT_TRUE(cap.has(Level::Error, "more than 65536 can be numbered"));
}

TEST(FileTransfer, StopRequestEndsBeforeTheNextBlock) {
  class StopAfterTwo : public FileTransferEvents {
   public:
    // The exchange asks once before each Data PDU, so the first two questions let blocks 0 and 1
    // out and the third stops it at block 2, although 5000 bytes make five blocks.
    bool stop_requested() override { return ++asked > 2; }
    int asked = 0;
  } stop;
  ScriptedLink link;
  LogCapture cap("WURO");
  auto r = run_file_transfer(link, "fw.bin", pattern(5000), &stop);
  EXPECT_EQ(r.code, file_ack::UNDEFINED);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"W fw.bin", "D 0 1170", "D 1 1170"}));
  EXPECT_TRUE(cap.has(Level::Error, "Transfer of fw.bin stopped at block 2"));
}

// Blocks are read one at a time as they are needed, so block 0 has already gone out when the read
// at offset 1170 fails. The call list then ends without the closing "A".
TEST(FileTransfer, UnreadableBlockAbortsWithoutClosingAck) {
  ScriptedLink link;
  LogCapture cap("WURO");
  auto r = run_file_transfer(link, "fw.bin", 3000, [](std::uint64_t offset, std::size_t n, Bytes& out) {
    if (offset >= 1170) return false;
    out.assign(n, 1);
    return true;
  });
  EXPECT_EQ(r.code, file_ack::NOT_FOUND);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"W fw.bin", "D 0 1170"}));
  EXPECT_TRUE(cap.has(Level::Error, "block 1 of fw.bin cannot be read"));
}

}  // namespace
}  // namespace wuro
