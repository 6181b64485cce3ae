/*
 * Sends PAXU register and DPRAM requests over a veth pair to an emulated OLT and compares the
 * results with what the emulator recorded. SetUp attaches the personality and its memory before
 * the emulator starts, then builds the message object on the sniffer and socket of gs_. A test
 * prepares mem_, calls a request function and reads back the access list, the stored words or the
 * request count.
 */
#include <gtest/gtest.h>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_hw_memory.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_hw.h"
#include "wuro/lib/paxu/paxu_messages.h"
#include "wuro/lib/sniffers.h"

namespace wuro::paxu {
namespace {

namespace emu = testkit::emu;
using Words = std::vector<std::uint32_t>;

constexpr const char* kHwNetOlt = "02:00:00:00:01:01";

// The library on one end of a veth pair, an emulated OLT with register and
// DPRAM memory on the other.
class PaxuHwNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kHwNetOlt));
    mem_ = emu::PaxuHwMemory::attach(*olt_);
    start_emulator();
    open_sniffers(std::make_shared<PaxuDecodeEncodeLookup>());
    PaxuMessagesOptions o;
    o.interface = veth_.a;
    o.olt_mac = kHwNetOlt;
    o.cortagEn = true;
    o.global_sniffer = gs_->get_paxu_sniffer();
    o.socket = gs_->get_socket();
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
    // The emulator's socket may open a moment after start: one answered read first.
    for (int i = 0; i < 20 && send_reg_read_req(*msgs_, 0).empty(); ++i) {
    }
    // The reads above left entries in both records; clearing them lets a test expect exactly one
    // access.
    mem_->clear_accesses();
    olt_->clear_requests();
  }
  void TearDown() override {
    // msgs_ uses the sniffer and socket taken from gs_, so it goes before the base class tears
    // down.
    msgs_.reset();
    EmulatorNetTest::TearDown();
  }

  emu::PaxuPersonality* olt_ = nullptr;
  std::shared_ptr<emu::PaxuHwMemory> mem_;
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST_F(PaxuHwNet, DpramReadByNameSendsRegisterSelectAndWidth) {
  mem_->set_dpram(0x4A0, 0, 5, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(dpram_read_req(*msgs_, "dba", "report", 5), (std::vector<Words>{{1, 2, 3, 4, 5, 6}}));
  auto acc = mem_->accesses();
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_FALSE(acc[0].write);
  EXPECT_EQ(acc[0].address, 0x4A0u);
  EXPECT_EQ(acc[0].select, 0u);
  EXPECT_EQ(acc[0].entry, 5u);
  EXPECT_EQ(acc[0].width, 6u);
  EXPECT_EQ(acc[0].count, 1u);
  EXPECT_EQ(olt_->overlaps(), 0u);
}

TEST_F(PaxuHwNet, WritesReachTheMemoryAndOversizedOnesSendNoFrame) {
  EXPECT_TRUE(send_dpram_write_req(*msgs_, 0x770, 5, 9, {0x11, 0x22}));
  EXPECT_EQ(mem_->get_dpram(0x770, 5, 9), (Words{0x11, 0x22}));
  EXPECT_EQ(send_dpram_read_req(*msgs_, 0x770, 5, 9, 2), (std::vector<Words>{{0x11, 0x22}}));
  EXPECT_TRUE(send_reg_write_req(*msgs_, 0x100, 0xABCD));
  EXPECT_TRUE(send_reg_write_req(*msgs_, 0x104, 0xEF));
  // The address steps by four for each 32-bit register, so a count of 2 from 0x100 covers 0x100
  // and 0x104.
  EXPECT_EQ(send_reg_read_req(*msgs_, 0x100, 2), (Words{0xABCD, 0xEF}));
  // As a bridge register 0x100 holds 0xABCD by now, so the 0 can only come from another space.
  EXPECT_EQ(send_serdes_read_req(*msgs_, 0x100), Words{0}) << "SERDES registers are their own space";

  const std::size_t before = olt_->request_count();
  EXPECT_FALSE(send_dpram_write_req(*msgs_, 0x770, 5, 9, Words(29, 7)));
  // A later request's answer proves the refused write never reached the wire.
  EXPECT_TRUE(send_reg_write_req(*msgs_, 0x108, 1));
  ASSERT_TRUE(olt_->wait_requests(before + 1));
  EXPECT_EQ(olt_->request_count(), before + 1);
  EXPECT_EQ(mem_->get_dpram(0x770, 5, 9), (Words{0x11, 0x22}));
}

TEST_F(PaxuHwNet, ResponseCodeIsNotRetried) {
  mem_->set_register(0xF001, 0x100, 42);
  // A coded answer still counts as an answer: the read gives up after one access, and the next one
  // gets 42.
  mem_->fault_next(emu::HwFault{false, 0xA3, {}, 1});
  EXPECT_TRUE(send_reg_read_req(*msgs_, 0x100).empty());
  EXPECT_EQ(mem_->accesses().size(), 1u);
  EXPECT_EQ(send_reg_read_req(*msgs_, 0x100), Words{42});
}

}  // namespace
}  // namespace wuro::paxu
