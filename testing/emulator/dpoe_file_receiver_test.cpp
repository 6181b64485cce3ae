#include "testing/emulator/dpoe_file_receiver.h"

#include <gtest/gtest.h>

#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace {

constexpr const char* kOnu = "02:00:00:00:0e:01";
constexpr const char* kHost = "02:00:00:00:0b:01";

// Answers of the receiver alone, PDU in, reply out.
class DpoeFilePdus : public ::testing::Test {
 protected:
  DpoeFilePdus() : emu_(Options{"", "unused0"}), onu_(DpoeOnu::attach(emu_, kOnu)), rx_(onu_) {}
  std::string reply(const std::string& pdu_hex) {
    auto out = rx_.answer(from_hex(pdu_hex));
    if (out.empty()) return "none";
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode, 0x09);
    return to_hex(out[0].body);
  }
  Emulator emu_;
  DpoeOnu& onu_;
  DpoeFileReceiver rx_;
};

TEST_F(DpoeFilePdus, StoresTheBlocksInSequence) {
  // Write Request "fw.bin" with the end marker and padding behind the name.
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
  ASSERT_EQ(rx_.blocks().size(), 5u);
  EXPECT_EQ(reply(""), "03 00 00 05 00 00");
  EXPECT_EQ(reply("07 01"), "03 00 00 05 00 00");
  EXPECT_EQ(reply("01 61"), "03 00 00 00 00 00");
  EXPECT_TRUE(rx_.file_bytes().empty()) << "a new Write Request starts a new file";
  EXPECT_EQ(rx_.write_requests(), 2u);
}

TEST_F(DpoeFilePdus, InjectedAnswers) {
  rx_.set_write_code(dpoe_file::kBusy);
  EXPECT_EQ(reply("01 61"), "03 00 00 09 00 00");
  rx_.set_write_code(dpoe_file::kOk);
  reply("01 61");
  using K = DpoeFileFault::Kind;
  rx_.add_fault({K::Code, 0, 4, 0, 1});
  rx_.add_fault({K::SameBlock, 1, 0, 0, 2});
  rx_.add_fault({K::WrongBlock, 2, 0, 0x1234, 1});
  rx_.add_fault({K::Lost, 3, 0, 0, 1});
  rx_.add_fault({K::NotAck, 4, 0, 0, 1});
  const struct {
    const char* pdu;
    const char* answer;
  } steps[] = {
      {"02 00 00 00 01 10", "03 00 00 04 00 00"},  // code 4
      {"02 00 00 00 01 10", "03 00 01 00 00 00"},  // the fault is used up
      {"02 00 01 00 01 11", "03 00 01 00 00 00"},  // the same block asked again, twice
      {"02 00 01 00 01 11", "03 00 01 00 00 00"},
      {"02 00 01 00 01 11", "03 00 02 00 00 00"},
      {"02 00 02 00 01 12", "03 12 34 00 00 00"},  // wrong block
      {"02 00 02 00 01 12", "03 00 03 00 00 00"},
      {"02 00 03 00 01 13", "none"},               // lost, yet stored
      {"02 00 03 00 01 13", "03 00 04 00 00 00"},
      {"02 00 04 00 01 14", "02 00 04 00 00 00"},  // no Ack
  };
  for (const auto& s : steps) EXPECT_EQ(reply(s.pdu), s.answer) << s.pdu;
  EXPECT_EQ(rx_.file_bytes(), from_hex("10 11 12 13"));
  rx_.set_final_code(11);
  EXPECT_EQ(reply("03 00 00 00"), "03 00 00 0b 00 00");
  rx_.set_final_silent(true);
  EXPECT_EQ(reply("03 00 00 00"), "none");
  EXPECT_TRUE(rx_.finished());
}

// Through the ONU: whole frames in, whole frames out.
class DpoeFileFrames : public TappedEmuFixture {
 protected:
  DpoeFileFrames() : onu_(DpoeOnu::attach(emu_, kOnu)), rx_(onu_) {}
  void request(const std::string& hex) {
    Bytes f = from_hex(hex);
    f.resize(std::max<size_t>(f.size(), 60), 0);
    emu_.receive(f);
  }
  // The opcode and the Ack reply of answer i.
  std::string opcode_and_ack(size_t i) {
    const auto a = answers();
    if (a.size() <= i || a[i].size() < 26) return "missing";
    return to_hex(Bytes(a[i].begin() + 21, a[i].begin() + 26));
  }
  DpoeOnu& onu_;
  DpoeFileReceiver rx_;
};

TEST_F(DpoeFileFrames, WriteRequestDataAndFinalAck) {
  // Host to ONU: DPoE header (flags 0x0050, code FE, OUI 00 10 00), opcode 9,
  // Write Request "fw.bin", end marker.
  request("02 00 00 00 0e 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 00 10 00 09 01 66 77 2e 62 69 6e 00 00");
  ASSERT_TRUE(wait_sent(1));
  Bytes expect = from_hex("02 00 00 00 0b 01 02 00 00 00 0e 01 a8 c8 03 00 50 fe 00 10 00 09 03 00 00 00 00 00");
  expect.resize(60, 0);
  EXPECT_EQ(to_hex(answers()[0]), to_hex(expect));
  EXPECT_EQ(rx_.file_name(), "fw.bin");

  // Data block 0 of three bytes: acknowledged as block 1.
  request("02 00 00 00 0e 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 00 10 00 09 02 00 00 00 03 61 62 63 00 00");
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(opcode_and_ack(1), "09 03 00 01 00");

  // The closing Ack (block 0, code 0).
  request("02 00 00 00 0e 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 00 10 00 09 03 00 00 00 00 00");
  ASSERT_TRUE(wait_sent(3));
  EXPECT_EQ(opcode_and_ack(2), "09 03 00 00 00");
  EXPECT_TRUE(rx_.wait_finished());
  EXPECT_EQ(rx_.file_bytes(), from_hex("61 62 63"));
  EXPECT_EQ(onu_.requests().size(), 3u);
}

}  // namespace
}  // namespace testkit::emu
