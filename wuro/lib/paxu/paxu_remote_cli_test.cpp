/*
 * Drives the remote command line code against an emulated OLT in one process, with no network and
 * no real waiting. Frames the library sends go through a transmit callback into the emulator, and
 * a tap on the emulator's output sorts each answer by its opcode byte into one of two queues,
 * which the regular transport and the command runner read. Both transports and the queues share
 * one manual clock. A test first attaches an emulated command line with the options it needs, then
 * runs commands and checks the outputs, the state changes requested and the lines typed. The last
 * tests check text cleaning, the frame filter and prompt detection directly.
 */
#include "wuro/lib/paxu/paxu_remote_cli.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/emulator/paxu_cli.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;
namespace emu = testkit::emu;

constexpr const char* kCliOlt = "02:00:00:00:01:01";

// Branch 0xDE and leaf 0x0028 are what "Remote CLI State" travels under; the fault tests use this
// key to make reads or sets of it fail, and cli_sets() matches the same leaf.
const emu::PaxuAttrKey kCliKey{emu::paxu::obj::kDevice, 0, 0xDE, 0x0028};

// The library and an emulated OLT in one process, without a network: the
// library's frames go straight into the emulator, whose answers land on the
// regular transport's queue or, for data streams, on the command line's.
class RemoteCli : public ::testing::Test {
 protected:
  RemoteCli() : emu_(emu::Options{"", "unused0"}) {
    olt_ = &emu::PaxuPersonality::attach(emu_.add_device(kCliOlt));
    // The hook runs before the frame is queued, so a fault it arms is in place before the library
    // can read that answer. The length is tested before byte 21, and short frames go to the
    // regular queue.
    emu_.set_send_tap([this](const emu::Bytes& f) {
      if (on_answer_) on_answer_(f);
      (f.size() > 21 && f[21] == 0xD5 ? stream_ : regular_)->push(Bytes(f.begin(), f.end()));
      return true;
    });
    // Waits for silent answers then pass on this clock instead of holding up the test run.
    clock_.set_auto_advance(true);
    opt_.clock = &clock_;
    opt_.stream_source = stream_;
    opt_.transmit = [this](ByteView f) {
      emu_.receive(emu::Bytes(f.begin(), f.end()));
      return true;
    };
    PaxuMessagesOptions o;
    o.interface = "lo";
    o.olt_mac = kCliOlt;
    o.cortagEn = true;
    o.global_sniffer = regular_;
    o.clock = &clock_;
    o.transmit = opt_.transmit;
    msgs_ = std::make_unique<Paxu_Messages>(std::move(o));
  }
  // The tap captures this and uses the queues and the hook, which are declared after emu_ and so
  // destroyed before it. Removing the tap first keeps the emulator from calling into members that
  // are gone.
  ~RemoteCli() override { emu_.set_send_tap(nullptr); }

  // The canned answers hold a tab, trailing blanks and an empty line, so that each run also
  // exercises the line cleaning.
  void attach_cli(emu::PaxuCliOptions o) {
    o.commands["show version"] = {"\tR4.1.0 build  ", "uptime 3 days"};
    o.commands["show pon"] = {"pon 0 up", "", "pon 1 down"};
    cli_ = emu::PaxuCli::attach(*olt_, o);
  }
  DbgCmdsResult run(const std::vector<std::string>& cmds, bool as_list) {
    return exec_dbg_cmds(std::make_shared<const MgmtInterface>("lo", "02:00:00:00:00:99"), kCliOlt, 0, msgs_.get(), cmds,
                         as_list, opt_);
  }
  // Values of "Remote CLI State" the OLT was asked to set, in order.
  std::vector<int> cli_sets() const {
    // The state is a two-byte value whose second byte is the number: 1 enables the command line, 2
    // disables it. An enable followed by a restore therefore gives {1, 2}.
    std::vector<int> out;
    for (const auto& r : olt_->requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (v.key.leaf == 0x0028 && v.value.size() == 2) out.push_back(v.value[1]);
    return out;
  }

  // Declared first, and so destroyed last, because the queues and both transports are built on it.
  common::ManualClock clock_;
  emu::Emulator emu_;
  emu::PaxuPersonality* olt_ = nullptr;
  std::shared_ptr<emu::PaxuCli> cli_;
  std::shared_ptr<QueueSource> regular_ = std::make_shared<QueueSource>(clock_);
  std::shared_ptr<QueueSource> stream_ = std::make_shared<QueueSource>(clock_);
  std::function<void(const emu::Bytes&)> on_answer_;
  DbgCmdsOptions opt_;
  std::unique_ptr<Paxu_Messages> msgs_;
};

TEST_F(RemoteCli, DisabledCommandLineIsEnabledForTheCommandsAndRestored) {
  struct Case {
    const char* what;
    std::size_t max_text;
    bool colour;
  };
  for (const Case c : {Case{"one frame per text, coloured", 0, true}, Case{"texts split over frames", 5, true},
                       Case{"plain", 3, false}}) {
    SCOPED_TRACE(c.what);
    // The OLT outlives each round of the loop; without this, cli_sets() would also return the Sets
    // of earlier rounds.
    olt_->clear_requests();
    emu::PaxuCliOptions o;
    o.enabled = false;
    o.max_text = c.max_text;
    o.colour = c.colour;
    attach_cli(o);
    cli_->set_state(emu::paxu::cli::kDisabled);
    auto r = run({"show version", "show pon"}, true);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.outputs, (json{{"show version", {"R4.1.0 build", "uptime 3 days"}},
                               {"show pon", {"pon 0 up", "pon 1 down"}}}));
    EXPECT_EQ(cli_sets(), (std::vector<int>{1, 2}));
    EXPECT_EQ(cli_->state(), emu::paxu::cli::kDisabled);
    // The empty first entry is the bare newline sent to get a prompt before any command.
    EXPECT_EQ(cli_->typed(), (std::vector<std::string>{"", "show version", "show pon"}));
  }
}

TEST_F(RemoteCli, EnabledCommandLineIsNotTouchedAndTextModeKeepsLineEnds) {
  attach_cli({});
  auto r = run({"show pon"}, false);
  EXPECT_TRUE(r.ok) << r.error;
  // An empty printed line is kept in text mode, dropped in list mode.
  EXPECT_EQ(r.outputs, (json{{"show pon", "pon 0 up\r\n\r\npon 1 down\r\n"}}));
  EXPECT_TRUE(cli_sets().empty());
  EXPECT_EQ(cli_->state(), emu::paxu::cli::kEnabled);
}

TEST_F(RemoteCli, EmptyCommandListStillEnablesAndRestores) {
  emu::PaxuCliOptions o;
  o.enabled = false;
  attach_cli(o);
  auto r = run({}, true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.outputs, json::object());
  // Enabling and restoring do not depend on there being a command to run.
  EXPECT_EQ(cli_sets(), (std::vector<int>{1, 2}));
}

TEST_F(RemoteCli, CommandsWithControlCharactersAreRefused) {
  attach_cli({});
  LogCapture cap("WURO");
  // The first three hold a newline, a tab and C2 85, the UTF-8 form of the control character
  // U+0085. Only the fourth may reach the OLT.
  auto r = run({"show pon\nreboot", "show\tpon", "show \xC2\x85 pon", "show pon"}, true);
  EXPECT_FALSE(r.ok);
  // Commands are counted from 1, and the error text keeps the first refusal; the refusal of the
  // third is looked for in the log.
  EXPECT_NE(r.error.find("Refusing remote CLI command 1 of 4"), std::string::npos) << r.error;
  EXPECT_TRUE(cap.has(Level::Error, "Refusing remote CLI command 3 of 4"));
  // The log names a refused command by its position and must not repeat its text.
  EXPECT_FALSE(cap.has(Level::Error, "reboot"));
  EXPECT_EQ(r.outputs, (json{{"show pon", {"pon 0 up", "pon 1 down"}}}));
  EXPECT_EQ(cli_->typed(), (std::vector<std::string>{"", "show pon"}));
}

TEST_F(RemoteCli, FailedRestoreIsReported) {
  emu::PaxuCliOptions o;
  o.enabled = false;
  attach_cli(o);
  // Once the command line answers, the next Set of its state fails.
  on_answer_ = [this](const emu::Bytes& f) {
    // A data stream answer can only come after the enabling Set has worked, so the fault armed
    // here hits the restoring Set and not the first one.
    if (f.size() > 21 && f[21] == 0xD5)
      olt_->set_attr_fault(kCliKey, emu::PaxuAttrFault{0x86, false, true, 1});
  };
  LogCapture cap("WURO");
  auto r = run({"show pon"}, true);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Unable to restore Remote CLI State to Disabled"), std::string::npos) << r.error;
  EXPECT_TRUE(cap.has(Level::Error, "Unable to restore Remote CLI State to Disabled"));
  // Output already collected is still returned when the restore fails.
  EXPECT_EQ(r.outputs, (json{{"show pon", {"pon 0 up", "pon 1 down"}}}));
}

TEST_F(RemoteCli, FailedEnableSendsNothing) {
  emu::PaxuCliOptions o;
  o.enabled = false;
  attach_cli(o);
  olt_->set_attr_fault(kCliKey, emu::PaxuAttrFault{0x86, false, true, -1});
  auto r = run({"show pon"}, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.outputs, json::object());
  // Input reaching a disabled command line is counted as ignored, not typed, so the sum must be
  // zero to show that nothing arrived either way.
  EXPECT_EQ(cli_->ignored() + cli_->typed().size(), 0u) << "no data stream was sent";
}

TEST_F(RemoteCli, UnreadStateChangesNothingAndSilentPromptEndsOnTime) {
  // The state cannot be read, and the command line (disabled) never answers.
  emu::PaxuCliOptions o;
  o.enabled = false;
  attach_cli(o);
  olt_->set_attr_fault(kCliKey, emu::PaxuAttrFault{0xA1, true, false, -1});
  const auto t0 = clock_.now();
  auto r = run({"show pon", "show version"}, true);
  EXPECT_TRUE(r.ok);
  // Each command still gets its entry, with an empty list, when nothing answers.
  EXPECT_EQ(r.outputs, (json{{"show pon", json::array()}, {"show version", json::array()}}));
  EXPECT_TRUE(cli_sets().empty());
  EXPECT_EQ(cli_->ignored(), 3u) << "the prompt's newline and both commands were still sent";
  EXPECT_GE(clock_.now() - t0, std::chrono::seconds(10));
}

TEST(RemoteCliText, LineCleaning) {
  struct Case {
    const char* raw;
    bool list;
    const char* want;
  };
  const Case cases[] = {
      {"\x1b[1;32mok\x1b[0m\r\n", true, "ok"},
      {"\x1b[1;32mok\x1b[0m\r\n", false, "ok\r\n"},
      {"a\tb  \r\n", true, "ab"},
      {"a \r\n", false, "a \r\n"},  // text mode: blanks before the line end stay
      {"x \x1b[33;1mwarn\x1b[0m y", true, "x warn y"},
      {"left\x1b[no end", true, "leftno end"},  // a piece without "m" stays whole
      {"\x1b[0m", true, ""},
      {"plain", true, "plain"},
  };
  // Cleaning drops colour sequences and tabs in both modes, while list mode also cuts trailing
  // blanks and the line end: "a\tb  \r\n" becomes "ab".
  for (const auto& c : cases) EXPECT_EQ(clean_cli_line(c.raw, c.list), c.want) << c.raw;
}

TEST(RemoteCliThread, NameAndFilters) {
  // The name ends in the last four address bytes without colons, here 00 00 01 01.
  EXPECT_EQ(DataStream_Sniffer_Thread::thread_name("02:00:00:00:01:01"), "Data Stream  00000101");
  auto mgmt = std::make_shared<const MgmtInterface>("lo", "02:00:00:00:00:99");
  DataStream_Sniffer_Thread t(mgmt, "02:00:00:00:01:01");
  // The decimal numbers are the bytes of the frame below: 43208 is A8 C8, 10986 is 2A EA, 21 is
  // 0x15 and 213 is 0xD5.
  EXPECT_EQ(t.filter_text(),
            "ether src 02:00:00:00:01:01 && ether dst 02:00:00:00:00:99 && ether proto 43208 && ether[14] == 3 && "
            "ether[17] == 254 && ether[18:2] == 10986 && ether[20] == 21 && ether[21] == 213");
  const Bytes good{0x02, 0, 0, 0, 0, 0x99, 0x02, 0, 0, 0, 0x01, 0x01, 0xA8, 0xC8, 0x03, 0x00, 0x50, 0xFE, 0x2A, 0xEA,
                   0x15, 0xD5, 0x5D, 0x01};
  // False means the frame is kept and true that it is dropped.
  EXPECT_FALSE(t._filter_frame(good));
  // The first 21 bytes end just before the opcode at index 21, so the frame is dropped even with
  // the software filter off.
  EXPECT_TRUE(t._filter_frame(ByteView(good).first(21)));
  t.use_software_filter(true);
  EXPECT_FALSE(t._filter_frame(good));
  struct Bad {
    std::size_t at;
    std::uint8_t v;
  };
  // Each entry spoils one byte of a different checked field, from the destination address at 0 to
  // the opcode at 21.
  for (const Bad b : {Bad{0, 0x03}, Bad{11, 0x02}, Bad{13, 0xC9}, Bad{14, 0x01}, Bad{17, 0x00}, Bad{20, 0x16},
                      Bad{21, 0x02}}) {
    Bytes f = good;
    f[b.at] = b.v;
    EXPECT_TRUE(t._filter_frame(f)) << "byte " << b.at;
  }
}

TEST_F(RemoteCli, PromptIsLearnedOrDefaulted) {
  PaxuMessagesOptions o;
  o.interface = "lo";
  o.olt_mac = kCliOlt;
  // This transport reads the data stream queue, since prompts arrive as data streams and would not
  // show up on the regular one.
  o.global_sniffer = stream_;
  o.clock = &clock_;
  o.transmit = opt_.transmit;
  Paxu_Messages ds(std::move(o));
  EXPECT_EQ(get_prompt(ds), kDefaultPrompt) << "no command line attached";
  emu::PaxuCliOptions c;
  c.prompt = "olt-7 #  ";
  attach_cli(c);
  EXPECT_EQ(get_prompt(ds), "olt-7 #");
  // Split over frames, and ending in a NUL that comes in a frame of its own.
  cli_.reset();
  emu::PaxuCliOptions split;
  // Eight characters at three per frame arrive as "olt", "-8 " and "> ", which must be joined
  // before the trailing blank is cut.
  split.prompt = "olt-8 > ";
  split.max_text = 3;
  attach_cli(split);
  EXPECT_EQ(get_prompt(ds), "olt-8 >");
}

}  // namespace
}  // namespace wuro::paxu
