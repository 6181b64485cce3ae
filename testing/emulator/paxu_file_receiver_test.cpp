#include "testing/emulator/paxu_file_receiver.h"

#include <gtest/gtest.h>

#include <mutex>

namespace testkit::emu {
namespace {

constexpr const char* kPaxuFileOlt = "02:00:00:00:01:01";
constexpr const char* kPaxuFileHost = "02:00:00:00:00:99";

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
  auto& olt = PaxuPersonality::attach(emu.add_device(kPaxuFileOlt));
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
