// The PON port model over a veth pair, on the process clock: the slow enable
// is answered from the emulator's timer thread while the receive thread goes
// on answering. Once with frames written by hand, once with the library's own
// PAXU transport on the shared sniffers, as the OLT objects reach it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"

namespace testkit::emu::paxu {
namespace olt_pon_port_model_net_test {  // named: a unity batch must not carry its using-directives into the next file

using namespace std::chrono_literals;
using namespace pon_leaf;

const Bytes kNetPon0 = from_hex("0c 00 07 04 00 00 00 00");

Bytes net_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PonPortModelNet : public EmuNetFixture {
 protected:
  void SetUp() override {
    EmuNetFixture::SetUp();
    if (IsSkipped()) return;
    olt_ = &PaxuPersonality::attach(emu_->add_device("02:00:00:00:0e:01"));
    PonPortOptions o;
    o.enable_delay = 400ms;
    model_ = std::make_unique<OltPonPortModel>(*olt_, o);
    emu_->start();
    wire_ = std::make_unique<TestWire>(veth_.a);
    host_ = interface_mac_of(veth_.a);
  }

  // One request on PON Port 0 with a correlation tag; the tag lets the
  // answers be told apart when two are out at once.
  bool send(uint8_t opcode, uint32_t tag, const Bytes& vcs) {
    const Bytes t{0x0c, 0x0c, 0x7a, 0x04, 0, 0, 0, static_cast<uint8_t>(tag)};
    return wire_->send(request_frame(olt_->device()->mac(), host_, from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode,
                                     net_cat(net_cat(net_cat(t, kNetPon0), vcs), Bytes{0, 0})));
  }
  // The next answer: its tag and the first VC after the context, as hex.
  std::optional<std::pair<int, std::string>> answer(int ms = 3000) {
    for (;;) {
      auto f = wire_->recv(ms);
      if (!f) return std::nullopt;
      if (f->size() < 22 + 16 + 4 || Frame{*f, {}}.src() != olt_->device()->mac()) continue;
      const size_t at = 22 + 16;
      const uint8_t lb = (*f)[at + 3];
      const size_t len = lb < 0x80 ? lb : 0;
      return std::pair{static_cast<int>((*f)[22 + 7]),
                       to_hex(Bytes(f->begin() + static_cast<long>(at), f->begin() + static_cast<long>(at + 4 + len)))};
    }
  }

  PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<OltPonPortModel> model_;
  std::unique_ptr<TestWire> wire_;
  Mac host_{};
};

TEST_F(PonPortModelNet, SlowEnableIsAnsweredLateAndTheOperationalStateFollows) {
  const Bytes oper = {kBranchPonPort, 0x00, static_cast<uint8_t>(kOperState)};
  ASSERT_TRUE(send(op::kSet, 1, Bytes{kBranchPonPort, 0x00, 0x01, 0x02, 0x01, 0x02}));  // Disabled
  EXPECT_EQ(answer(), (std::pair<int, std::string>{1, "07 00 01 80"}));
  ASSERT_TRUE(send(op::kGet, 2, oper));
  EXPECT_EQ(answer(), (std::pair<int, std::string>{2, "07 00 09 02 01 02"}));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(op::kSet, 3, Bytes{kBranchPonPort, 0x00, 0x01, 0x02, 0x01, 0x01}));  // Enabled
  // While the enable is out, a read is answered at once: still down.
  ASSERT_TRUE(send(op::kGet, 4, oper));
  EXPECT_EQ(answer(), (std::pair<int, std::string>{4, "07 00 09 02 01 02"}));
  EXPECT_EQ(answer(), (std::pair<int, std::string>{3, "07 00 01 80"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(olt_->overlaps(), 1u) << "the read overlapped the slow enable";
  ASSERT_TRUE(send(op::kGet, 5, oper));
  EXPECT_EQ(answer(), (std::pair<int, std::string>{5, "07 00 09 02 01 01"}));

  // A counter read clears it; with the keep bit it stays.
  model_->set_counter(kBranchMpcp, 0x5001, 5);
  ASSERT_TRUE(send(op::kGet, 6, Bytes{kBranchMpcp, 0xD0, 0x01}));
  EXPECT_EQ(answer(), (std::pair<int, std::string>{6, "cc 50 01 02 01 05"}));
  ASSERT_TRUE(send(op::kGet, 7, Bytes{kBranchMpcp, 0x50, 0x01}));
  EXPECT_EQ(answer(), (std::pair<int, std::string>{7, "cc 50 01 02 01 05"}));
  EXPECT_EQ(model_->counter(kBranchMpcp, 0x5001), 0u);
  EXPECT_EQ((model_->read_counts()[{kBranchPonPort, kOperState}]), 3);
}

// The library on one end, an emulated R2.3.0 EPON OLT with its PON port on
// the other.
class PonPortModelLibNet : public wuro::net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &PaxuPersonality::attach(emu_->add_device("02:00:00:00:0e:21"), PaxuOptions{.release = "R2.3.0", .seed_file = ""});
    PonPortOptions o;
    o.enable_delay = 1s;
    model_ = std::make_unique<OltPonPortModel>(*olt_, o);
    start_emulator();
    open_sniffers(std::make_shared<wuro::paxu::PaxuDecodeEncodeLookup>());
    wuro::paxu::WuroPaxuMessagesOptions mo;
    mo.interface = veth_.a;
    mo.olt_mac = "02:00:00:00:0e:21";
    mo.global_sniffer = gs_->get_paxu_sniffer();
    mo.socket = gs_->get_socket();
    mo.codec_source =
        std::dynamic_pointer_cast<const wuro::paxu::PaxuDecodeEncodeLookup>(gs_->get_paxu_decode_encode_lookup());
    msgs_ = std::make_unique<wuro::paxu::Wuro_Paxu_Messages>(std::move(mo));
    wuro::net_testing::await_paxu_answer(*msgs_);
    msgs_->set_version("R2.3.0 build 7");
  }
  void TearDown() override {
    msgs_.reset();
    model_.reset();
    EmulatorNetTest::TearDown();
  }

  PaxuPersonality* olt_ = nullptr;
  std::unique_ptr<OltPonPortModel> model_;
  std::unique_ptr<wuro::paxu::Wuro_Paxu_Messages> msgs_;
};

TEST_F(PonPortModelLibNet, TheLibraryReadsCountersAndWaitsThroughTheSlowEnable) {
  // A read that asks to keep the counter leaves it; an ordinary one clears it.
  model_->set_counter(0x6E, 0x501B, 5);
  auto kept = msgs_->get_pon_port_stats(std::vector<std::string>{"TX Frames 64"}, false);
  EXPECT_EQ(kept.value("TX Frames 64", -1), 5) << kept.dump();
  EXPECT_EQ(model_->counter(0x6E, 0x501B), 5u);
  auto cleared = msgs_->get_pon_port_stats(std::vector<std::string>{"TX Frames 64"});
  EXPECT_EQ(cleared.value("TX Frames 64", -1), 5) << cleared.dump();
  EXPECT_EQ(model_->counter(0x6E, 0x501B), 0u);
  // The MPCP counters of an EPON port, each its seeded value.
  const uint64_t grants = *model_->counter(kBranchMpcp, 0x5001);
  auto mpcp = msgs_->get_pon_port_mpcp_stats();
  EXPECT_EQ(mpcp.value("TX Bandwidth Reqs", uint64_t{0}), grants) << mpcp.dump();
  EXPECT_EQ(mpcp.size(), 14u) << mpcp.dump();

  // Disable, then the slow enable, which the library waits out.
  auto off = msgs_->set_attribute("PON Port", "Admin State", 2, "PON Port");
  EXPECT_TRUE(off.ok());
  auto oper = msgs_->get_attribute("PON Port", "Operational State", "PON Port");
  ASSERT_TRUE(oper.value().has_value());
  EXPECT_EQ(oper.value().value(), 2);
  const auto t0 = std::chrono::steady_clock::now();
  auto on = msgs_->set_attribute("PON Port", "Admin State", 1, "PON Port", 0, wuro::paxu::PaxuStore::ram, 5s);
  EXPECT_TRUE(on.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  oper = msgs_->get_attribute("PON Port", "Operational State", "PON Port");
  ASSERT_TRUE(oper.value().has_value());
  EXPECT_EQ(oper.value().value(), 1);
  EXPECT_TRUE(model_->oper_enabled());
  EXPECT_EQ((model_->read_counts()[{kBranchPonPort, kOperState}]), 2);
}

}  // namespace olt_pon_port_model_net_test
}  // namespace testkit::emu::paxu
