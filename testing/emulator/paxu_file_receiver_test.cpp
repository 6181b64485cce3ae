#include "testing/emulator/paxu_file_receiver.h"

#include <gtest/gtest.h>

#include <mutex>

namespace testkit::emu {
namespace {

constexpr const char* kOlt = "02:00:00:00:01:01";
constexpr const char* kHost = "02:00:00:00:00:99";

Bytes body_of(const PaxuReplyFrame& f) { return f.body; }

// Answers of the receiver alone, PDU in, reply out.
class FileReceiverPdus : public ::testing::Test {
 protected:
  FileReceiverPdus() : emu_(Options{"", "unused0"}), olt_(PaxuPersonality::attach(emu_.add_device(kOlt))), rx_(olt_) {}
  std::string reply(const std::string& pdu_hex) {
    auto out = rx_.answer(from_hex(pdu_hex));
    if (out.empty()) return "none";
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode, 0xF7);
    return to_hex(body_of(out[0]));
  }
  Emulator emu_;
  PaxuPersonality& olt_;
  PaxuFileReceiver rx_;
};

TEST_F(FileReceiverPdus, StoresTheBlocksInSequence) {
  // Write Request "fw.bin", padded as a minimum frame would be.
  EXPECT_EQ(reply("01 66 77 2E 62 69 6E 00 00 00 00 00"), "03 00 00 00 00 00");
  EXPECT_EQ(rx_.file_name(), "fw.bin");
  EXPECT_EQ(reply("02 00 00 00 03 aa bb cc 00 00"), "03 00 01 00 00 00");
  EXPECT_EQ(reply("02 00 00 00 03 aa bb cc 00 00"), "03 00 01 00 00 00") << "a resent block is acknowledged again";
  EXPECT_EQ(reply("02 00 01 00 02 dd ee"), "03 00 02 00 00 00");
  EXPECT_EQ(reply("02 00 05 00 01 ff"), "03 00 02 07 00 00") << "a gap is a bad block";
  EXPECT_EQ(reply("02 00 02 00 05 01"), "03 00 02 07 00 00") << "width beyond the PDU";
  EXPECT_EQ(reply("02 00"), "03 00 00 07 00 00");
  EXPECT_FALSE(rx_.finished());
  EXPECT_EQ(reply("03 00 00 00 00 00"), "03 00 00 00 00 00");
  EXPECT_TRUE(rx_.finished());
  EXPECT_EQ(rx_.file_bytes(), from_hex("aa bb cc dd ee"));
  auto blocks = rx_.blocks();
  ASSERT_EQ(blocks.size(), 5u);  // a PDU too short for a block number is no block
  EXPECT_TRUE(blocks[0].stored);
  EXPECT_FALSE(blocks[1].stored);
  EXPECT_EQ(blocks[2].width, 2);
  EXPECT_EQ(reply(""), "03 00 00 05 00 00");
  EXPECT_EQ(reply("07 01"), "03 00 00 05 00 00");
  EXPECT_EQ(reply("01 61"), "03 00 00 00 00 00");
  EXPECT_TRUE(rx_.file_bytes().empty()) << "a new Write Request starts a new file";
  EXPECT_EQ(rx_.write_requests(), 2u);
}

TEST_F(FileReceiverPdus, InjectedAnswers) {
  rx_.set_write_code(9);
  EXPECT_EQ(reply("01 61"), "03 00 00 09 00 00");
  rx_.set_write_code(0);
  reply("01 61");
  using K = PaxuFileFault::Kind;
  rx_.add_fault({K::Code, 0, 4, 0, 1});
  rx_.add_fault({K::SameBlock, 1, 0, 0, 2});
  rx_.add_fault({K::WrongBlock, 2, 0, 0x1234, 1});
  rx_.add_fault({K::Lost, 3, 0, 0, 1});
  rx_.add_fault({K::NotAck, 4, 0, 0, 1});
  EXPECT_EQ(reply("02 00 00 00 01 10"), "03 00 00 04 00 00");
  EXPECT_EQ(reply("02 00 00 00 01 10"), "03 00 01 00 00 00") << "a fault applies its times only";
  EXPECT_EQ(reply("02 00 01 00 01 11"), "03 00 01 00 00 00");
  EXPECT_EQ(reply("02 00 01 00 01 11"), "03 00 01 00 00 00");
  EXPECT_EQ(reply("02 00 01 00 01 11"), "03 00 02 00 00 00");
  EXPECT_EQ(reply("02 00 02 00 01 12"), "03 12 34 00 00 00");
  EXPECT_EQ(reply("02 00 02 00 01 12"), "03 00 03 00 00 00");
  EXPECT_EQ(reply("02 00 03 00 01 13"), "none");
  EXPECT_EQ(reply("02 00 03 00 01 13"), "03 00 04 00 00 00") << "the lost block was kept";
  EXPECT_EQ(reply("02 00 04 00 01 14"), "02 00 04 00 00 00");
  EXPECT_EQ(rx_.file_bytes(), from_hex("10 11 12 13"));
  rx_.set_final_code(11);
  EXPECT_EQ(reply("03 00 00 00"), "03 00 00 0b 00 00");
  rx_.set_final_silent(true);
  EXPECT_EQ(reply("03 00 00 00"), "none");
  EXPECT_TRUE(rx_.finished());
}

// Through the personality: frames in, frames out, the built-in receiver replaced.
TEST(FileReceiverFrames, AnswersFileTransferFramesOfItsOlt) {
  Emulator emu(Options{"", "unused0"});
  std::mutex m;
  std::vector<Bytes> sent;
  emu.set_send_tap([&](const Bytes& f) {
    std::lock_guard g(m);
    sent.push_back(f);
    return true;
  });
  auto& olt = PaxuPersonality::attach(emu.add_device(kOlt));
  PaxuFileReceiver rx(olt);
  rx.set_write_code(3);
  const Bytes req = from_hex(
      "02 00 00 00 01 01 02 00 00 00 00 99 a8 c8 03 00 50 fe 2a ea 15 f7"
      " 01 66 77 2e 62 69 6e 00 00");
  Bytes f = req;
  f.resize(60, 0);
  emu.receive(f);
  emu.stop();
  std::lock_guard g(m);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes expect = from_hex(
      "02 00 00 00 00 99 02 00 00 00 01 01 a8 c8 03 00 50 fe 2a ea 15 f7"
      " 03 00 00 03 00 00");
  ASSERT_GE(sent[0].size(), expect.size());
  EXPECT_EQ(to_hex(Bytes(sent[0].begin(), sent[0].begin() + static_cast<long>(expect.size()))), to_hex(expect));
  EXPECT_EQ(rx.file_name(), "fw.bin");
  EXPECT_EQ(olt.requests().size(), 1u);
}

}  // namespace
}  // namespace testkit::emu
