#include <gtest/gtest.h>

#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_cli.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_remote_cli.h"
#include "wuro/lib/sniffers.h"

namespace wuro::paxu {
namespace {

namespace emu = testkit::emu;
using json = nlohmann::ordered_json;

constexpr const char* kCliNetOlt = "02:00:00:00:01:01";

// The library on one end of a veth pair, an emulated OLT with its command
// line on the other; the command line's own receive thread on a real socket.
class RemoteCliNet : public net_testing::EmulatorNetTest<> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ASSERT_NO_FATAL_FAILURE(open_net());
    olt_ = &emu::PaxuPersonality::attach(emu_->add_device(kCliNetOlt));
    emu::PaxuCliOptions o;
    o.enabled = false;
    o.max_text = 6;
    o.commands["show version"] = {"\tR4.1.0", "built 2026"};
    o.commands["show onu"] = {"onu 1 \x1b[31mdown\x1b[0m"};
    cli_ = emu::PaxuCli::attach(*olt_, o);
    start_emulator();
    open_sniffers(std::make_shared<PaxuDecodeEncodeLookup>());
    PaxuMessagesOptions m;
    m.interface = veth_.a;
    m.olt_mac = kCliNetOlt;
    m.cortagEn = true;
    m.global_sniffer = gs_->get_paxu_sniffer();
    m.socket = gs_->get_socket();
    msgs_ = std::make_unique<Paxu_Messages>(std::move(m));
    net_testing::await_paxu_answer(*msgs_);
    olt_->clear_requests();
  }
  void TearDown() override {
    msgs_.reset();
    EmulatorNetTest::TearDown();
  }

  emu::PaxuPersonality* olt_ = nullptr;
  std::shared_ptr<emu::PaxuCli> cli_;
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST_F(RemoteCliNet, DisabledCommandLineGivesCleanLinesAndStaysDisabled) {
  DbgCmdsOptions opt;
  // Wider collections than the OLT needs, so a loaded machine does not split one answer.
  opt.collect = std::chrono::milliseconds(300);
  auto r = exec_dbg_cmds(mgmt_, kCliNetOlt, 0, msgs_.get(), {"show version", "show onu"}, true, opt);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.outputs, (json{{"show version", {"R4.1.0", "built 2026"}}, {"show onu", {"onu 1 down"}}}));
  EXPECT_EQ(cli_->state(), emu::paxu::cli::kDisabled);
  EXPECT_EQ(cli_->typed(), (std::vector<std::string>{"", "show version", "show onu"}));
  // The regular transport still works and saw none of the data streams.
  auto v = msgs_->get_attribute("Device", "Remote CLI State", "Device");
  ASSERT_TRUE(v.value().has_value());
  EXPECT_EQ(v.value().value(), 2);
}

}  // namespace
}  // namespace wuro::paxu
