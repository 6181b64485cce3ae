#include "testing/emulator/dpoe_file_receiver.h"

#include <gtest/gtest.h>

#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace {

constexpr const char* kReceiverOnu = "02:00:00:00:0e:01";
constexpr const char* kDpoeFileHost = "02:00:00:00:0b:01";

// Through the ONU: whole frames in, whole frames out.
class DpoeFileFrames : public TappedEmuFixture {
 protected:
  DpoeFileFrames() : onu_(DpoeOnu::attach(emu_, kReceiverOnu)), rx_(onu_) {}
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
