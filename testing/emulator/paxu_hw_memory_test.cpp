#include "testing/emulator/paxu_hw_memory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu::paxu::hw {
namespace {

using wire::operator+;


// Padding as a 60-byte request frame leaves after a short body.
Bytes padded(Bytes b) {
  b.resize(b.size() + 12, 0);
  return b;
}

class EmuHwMemory : public ::testing::Test {
 protected:
  EmuHwMemory() : emu_(Options{"", "unused0"}) {
    olt_ = &PaxuPersonality::attach(emu_.add_device("02:00:00:00:0a:01"));
    mem_ = PaxuHwMemory::attach(*olt_);
  }
  std::optional<Bytes> read(const Bytes& body) { return mem_->handle(false, padded(body)); }
  std::optional<Bytes> write(const Bytes& body) { return mem_->handle(true, padded(body)); }

  Emulator emu_;
  PaxuPersonality* olt_ = nullptr;
  std::shared_ptr<PaxuHwMemory> mem_;
};

// Request and answer bodies from the documented layouts: 0xDE, leaf, length,
// then the fields; answers end with the end marker.
TEST_F(EmuHwMemory, RegisterReadsAndWrites) {
  mem_->set_register(kBridge, 0x12004, 0xCAFEF00D);
  mem_->set_register(kBridge, 0x12008, 7);
  mem_->set_register(kSerdes, 0x12004, 9);
  EXPECT_EQ(to_hex(*read(from_hex("de f0 01 08 00 01 20 04 00 00 00 01"))), "de f0 01 04 ca fe f0 0d 00 00");
  EXPECT_EQ(to_hex(*read(from_hex("de f0 01 08 00 01 20 04 00 00 00 03"))),
            "de f0 01 0c ca fe f0 0d 00 00 00 07 00 00 00 00 00 00");
  EXPECT_EQ(to_hex(*read(from_hex("de f0 03 08 00 01 20 04 00 00 00 01"))), "de f0 03 04 00 00 00 09 00 00");

  EXPECT_EQ(to_hex(*write(from_hex("de f0 03 08 00 00 00 40 de ad be ef"))), "de f0 03 80 00 00");
  EXPECT_EQ(mem_->get_register(kSerdes, 0x40), 0xDEADBEEFu);
  EXPECT_EQ(mem_->get_register(kBridge, 0x40), 0u);
  auto acc = mem_->accesses();
  ASSERT_EQ(acc.size(), 4u);
  EXPECT_TRUE(acc[3].write);
  EXPECT_EQ(acc[3].address, 0x40u);
  EXPECT_EQ(acc[3].words, (std::vector<uint32_t>{0xDEADBEEF}));
  EXPECT_EQ(acc[1].count, 3u);
}

TEST_F(EmuHwMemory, DpramEntries) {
  // Write two words to dba (0x4A0) select 1 entry 2: length (2 + 3) * 4 = 20.
  EXPECT_EQ(to_hex(*write(from_hex("de f0 02 14 00 00 04 a0 00 00 00 01 00 00 00 02 aa bb cc dd 11 22 33 44"))),
            "de f0 02 80 00 00");
  EXPECT_EQ(mem_->get_dpram(0x4A0, 1, 2), (std::vector<uint32_t>{0xAABBCCDD, 0x11223344}));
  // Read entries 2 and 3, three words wide: unwritten words read as zero.
  EXPECT_EQ(to_hex(*read(from_hex("de f0 02 14 00 00 04 a0 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 02"))),
            "de f0 02 18 aa bb cc dd 11 22 33 44 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  auto acc = mem_->accesses().back();
  EXPECT_EQ(acc.address, 0x4A0u);
  EXPECT_EQ(acc.select, 1u);
  EXPECT_EQ(acc.entry, 2u);
  EXPECT_EQ(acc.width, 3u);
  EXPECT_EQ(acc.count, 2u);
  // 32 words fill the answer: its length byte is 0 (128).
  auto full = read(from_hex("de f0 02 14 00 00 04 a0 00 00 00 01 00 00 00 00 00 00 00 08 00 00 00 04"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4u + 128 + 2);
  EXPECT_EQ((*full)[3], 0x00);
}

TEST_F(EmuHwMemory, RefusedAndMalformedRequests) {
  struct Case {
    const char* what;
    bool write;
    const char* body;
    const char* answer;  // "" = none
  };
  const Case cases[] = {
      {"more registers than one answer holds", false, "de f0 01 08 00 00 00 00 00 00 00 21", "de f0 01 86 00 00"},
      {"no registers", false, "de f0 01 08 00 00 00 00 00 00 00 00", "de f0 01 86 00 00"},
      {"DPRAM read over 32 words", false, "de f0 02 14 00 00 04 a0 00 00 00 00 00 00 00 00 00 00 00 06 00 00 00 06",
       "de f0 02 86 00 00"},
      {"register length byte wrong", false, "de f0 01 04 00 00 00 00 00 00 00 01", "de f0 01 86 00 00"},
      {"DPRAM write without words", true, "de f0 02 0c 00 00 04 a0 00 00 00 00 00 00 00 00", "de f0 02 86 00 00"},
      {"ahb is not served", false, "de f0 04 08 00 00 00 00 00 00 00 01", "de f0 04 a1 00 00"},
      {"no header", false, "de f0", ""},
      {"another branch", false, "dd f0 01 08 00 00 00 00 00 00 00 01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Unpadded, so a length byte that overstates the body is caught.
    auto a = mem_->handle(c.write, from_hex(c.body));
    if (*c.answer == 0) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(to_hex(*a), c.answer);
    }
  }
  // A DPRAM write whose length byte names more words than were sent.
  EXPECT_EQ(to_hex(*mem_->handle(true, from_hex("de f0 02 18 00 00 04 a0 00 00 00 00 00 00 00 00 00 00 00 01"))),
            "de f0 02 86 00 00");
  EXPECT_TRUE(mem_->get_dpram(0x4A0, 0, 0).empty());
}

TEST_F(EmuHwMemory, FaultsShapeTheNextAnswers) {
  mem_->set_register(kBridge, 0, 5);
  mem_->fault_next(HwFault{true, {}, {}, 2});
  mem_->fault_next(HwFault{false, 0xA3, {}, 1});
  mem_->fault_next(HwFault{false, {}, kSerdes, 1});
  const Bytes req = from_hex("de f0 01 08 00 00 00 00 00 00 00 01");
  EXPECT_FALSE(read(req));
  EXPECT_FALSE(read(req));
  EXPECT_EQ(to_hex(*read(req)), "de f0 01 a3 00 00");
  EXPECT_EQ(to_hex(*read(req)), "de f0 03 04 00 00 00 05 00 00");
  EXPECT_EQ(to_hex(*read(req)), "de f0 01 04 00 00 00 05 00 00");
  EXPECT_EQ(mem_->accesses().size(), 5u);
}

TEST_F(EmuHwMemory, AnswersGoOutUnderTheResponseOpcodes) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> sent;
  emu_.set_send_tap([&](const Bytes& f) {
    std::lock_guard g(m);
    sent.push_back(f);
    cv.notify_all();
    return true;
  });
  const Bytes head = from_hex("02 00 00 00 0a 01 02 00 00 00 0b 01 a8 c8 03 00 50 fe 2a ea 15");
  mem_->set_register(kBridge, 4, 0x01020304);
  emu_.receive(padded(head + Bytes{kReadHw} + from_hex("de f0 01 08 00 00 00 04 00 00 00 01 00 00")));
  emu_.receive(padded(head + Bytes{kWriteHw} + from_hex("de f0 01 08 00 00 00 04 00 00 00 09 00 00")));
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return sent.size() >= 2; }));
  // From the EtherType on: header, answer opcode, body, end marker (then padding).
  EXPECT_EQ(to_hex(Bytes(sent[0].begin() + 12, sent[0].begin() + 36)),
            "a8 c8 03 00 50 fe 2a ea 15 e2 de f0 01 04 01 02 03 04 00 00 00 00 00 00");
  EXPECT_EQ(to_hex(Bytes(sent[1].begin() + 12, sent[1].begin() + 28)), "a8 c8 03 00 50 fe 2a ea 15 e4 de f0 01 80 00 00");
  EXPECT_EQ(mem_->get_register(kBridge, 4), 9u);
  EXPECT_EQ(olt_->overlaps(), 0u);
  EXPECT_EQ(olt_->request_count(), 2u);
  lk.unlock();
  emu_.set_send_tap(nullptr);
}

}  // namespace
}  // namespace testkit::emu::paxu::hw
