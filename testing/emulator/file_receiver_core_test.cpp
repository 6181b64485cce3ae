#include "testing/emulator/file_receiver_core.h"

#include <gtest/gtest.h>

#include "testing/emulator/dpoe_file_receiver.h"
#include "testing/emulator/paxu_file_receiver.h"

namespace testkit::emu {
namespace {

// The carriers the receive logic runs behind: how to attach a receiver and
// which opcode its replies carry.
struct PaxuCarrier {
  using Receiver = PaxuFileReceiver;
  static constexpr uint8_t kReplyOpcode = 0xF7;
  static PaxuPersonality& attach(Emulator& emu) { return PaxuPersonality::attach(emu.add_device("02:00:00:00:01:01")); }
};

struct DpoeCarrier {
  using Receiver = DpoeFileReceiver;
  static constexpr uint8_t kReplyOpcode = 0x09;
  static DpoeOnu& attach(Emulator& emu) { return DpoeOnu::attach(emu, "02:00:00:00:0e:01"); }
};

// Answers of the receiver alone, PDU in, reply out.
template <typename Carrier>
class FileReceiverPdus : public ::testing::Test {
 protected:
  FileReceiverPdus() : emu_(Options{"", "unused0"}), rx_(Carrier::attach(emu_)) {}
  std::string reply(const std::string& pdu_hex) {
    auto out = rx_.answer(from_hex(pdu_hex));
    if (out.empty()) return "none";
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode, Carrier::kReplyOpcode);
    return to_hex(out[0].body);
  }
  Emulator emu_;
  typename Carrier::Receiver rx_;
};

using Carriers = ::testing::Types<PaxuCarrier, DpoeCarrier>;
TYPED_TEST_SUITE(FileReceiverPdus, Carriers);

TYPED_TEST(FileReceiverPdus, StoresTheBlocksInSequence) {
  auto& rx = this->rx_;
  // Write Request "fw.bin" with the end marker and padding behind the name.
  EXPECT_EQ(this->reply("01 66 77 2E 62 69 6E 00 00 00 00 00"), "03 00 00 00 00 00");
  EXPECT_EQ(rx.file_name(), "fw.bin");
  EXPECT_EQ(this->reply("02 00 00 00 03 aa bb cc 00 00"), "03 00 01 00 00 00");
  EXPECT_EQ(this->reply("02 00 00 00 03 aa bb cc 00 00"), "03 00 01 00 00 00") << "a resent block is acknowledged again";
  EXPECT_EQ(this->reply("02 00 01 00 02 dd ee"), "03 00 02 00 00 00");
  EXPECT_EQ(this->reply("02 00 05 00 01 ff"), "03 00 02 07 00 00") << "a gap is a bad block";
  EXPECT_EQ(this->reply("02 00 02 00 05 01"), "03 00 02 07 00 00") << "width beyond the PDU";
  EXPECT_EQ(this->reply("02 00"), "03 00 00 07 00 00");
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(this->reply("03 00 00 00 00 00"), "03 00 00 00 00 00");
  EXPECT_TRUE(rx.finished());
  EXPECT_EQ(rx.file_bytes(), from_hex("aa bb cc dd ee"));
  auto blocks = rx.blocks();
  ASSERT_EQ(blocks.size(), 5u);  // a PDU too short for a block number is no block
  EXPECT_TRUE(blocks[0].stored);
  EXPECT_FALSE(blocks[1].stored);
  EXPECT_EQ(blocks[2].width, 2);
  EXPECT_EQ(this->reply(""), "03 00 00 05 00 00");
  EXPECT_EQ(this->reply("07 01"), "03 00 00 05 00 00");
  EXPECT_EQ(this->reply("01 61"), "03 00 00 00 00 00");
  EXPECT_TRUE(rx.file_bytes().empty()) << "a new Write Request starts a new file";
  EXPECT_EQ(rx.write_requests(), 2u);
}

TYPED_TEST(FileReceiverPdus, InjectedAnswers) {
  auto& rx = this->rx_;
  rx.set_write_code(file_pdu::kBusy);
  EXPECT_EQ(this->reply("01 61"), "03 00 00 09 00 00");
  rx.set_write_code(file_pdu::kOk);
  this->reply("01 61");
  using K = FileFault::Kind;
  rx.add_fault({K::Code, 0, 4, 0, 1});
  rx.add_fault({K::SameBlock, 1, 0, 0, 2});
  rx.add_fault({K::WrongBlock, 2, 0, 0x1234, 1});
  rx.add_fault({K::Lost, 3, 0, 0, 1});
  rx.add_fault({K::NotAck, 4, 0, 0, 1});
  const struct {
    const char* pdu;
    const char* answer;
  } steps[] = {
      {"02 00 00 00 01 10", "03 00 00 04 00 00"},  // code 4
      {"02 00 00 00 01 10", "03 00 01 00 00 00"},  // the fault applies its times only
      {"02 00 01 00 01 11", "03 00 01 00 00 00"},  // the same block asked again, twice
      {"02 00 01 00 01 11", "03 00 01 00 00 00"},
      {"02 00 01 00 01 11", "03 00 02 00 00 00"},
      {"02 00 02 00 01 12", "03 12 34 00 00 00"},  // wrong block
      {"02 00 02 00 01 12", "03 00 03 00 00 00"},
      {"02 00 03 00 01 13", "none"},               // lost, yet stored
      {"02 00 03 00 01 13", "03 00 04 00 00 00"},
      {"02 00 04 00 01 14", "02 00 04 00 00 00"},  // no Ack
  };
  for (const auto& s : steps) EXPECT_EQ(this->reply(s.pdu), s.answer) << s.pdu;
  EXPECT_EQ(rx.file_bytes(), from_hex("10 11 12 13"));
  rx.set_final_code(11);
  EXPECT_EQ(this->reply("03 00 00 00"), "03 00 00 0b 00 00");
  rx.set_final_silent(true);
  EXPECT_EQ(this->reply("03 00 00 00"), "none");
  EXPECT_TRUE(rx.finished());
}

// The accepted file goes to the carrier only on an "OK" closing Ack, and
// before the transfer shows finished, silenced reply or not.
TEST(FileReceiverCoreAccept, HandsOnAnAcceptedFileOnly) {
  std::vector<Bytes> accepted;
  FileReceiverCore core([&](const Bytes& f) { accepted.push_back(f); });
  core.answer(from_hex("01 61"));
  core.answer(from_hex("02 00 00 00 02 01 02"));
  core.set_final_code(4);
  EXPECT_EQ(core.answer(from_hex("03 00 00 00")), std::vector<Bytes>{from_hex("03 00 00 04 00 00")});
  EXPECT_TRUE(accepted.empty()) << "a refused file is not handed on";
  core.set_final_code(file_pdu::kOk);
  core.set_final_silent(true);
  EXPECT_TRUE(core.answer(from_hex("03 00 00 00")).empty());
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0], from_hex("01 02"));
  EXPECT_TRUE(core.wait_finished(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace testkit::emu
