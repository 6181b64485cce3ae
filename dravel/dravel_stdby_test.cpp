// Standby copy, driven by the simulator's standby notifications on dravel's
// main loop. There is no standby route processor and no sshd here: a
// recorder stands in for the command runner and nothing is run.

#include "dravel/dravel_stdby.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "dravel/dravel_host.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using Argv = std::vector<std::string>;

// Commands dravel asked to run, answered with a set output. Any thread.
class Recorder {
 public:
  // Records the command before answering, so one that "cannot start" is still counted. Each call
  // gets the same answer until set() changes it.
  common::CommandResult run(const Argv& argv) {
    std::lock_guard g(m_);
    calls_.push_back(argv);
    common::CommandResult r;
    r.started = startable_;
    r.exit_code = startable_ ? 0 : -1;
    r.out = output_;
    return r;
  }
  // Returns a copy, so a test can compare it without holding the lock against dravel's thread.
  std::vector<Argv> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  void set(bool startable, std::string output) {
    std::lock_guard g(m_);
    startable_ = startable;
    output_ = std::move(output);
  }

 private:
  mutable std::mutex m_;
  std::vector<Argv> calls_;
  bool startable_ = true;
  std::string output_;
};

const Argv kOpts = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "LogLevel=info"};

// Mirrors the argument order of the code under test: program and flags, ssh options, then
// operands.
Argv with_opts(Argv head, const Argv& tail) {
  head.insert(head.end(), kOpts.begin(), kOpts.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class DravelStdby : public ::testing::Test {
 protected:
  void start(uint32_t board = 27065, uint32_t partner = 0x201, uint32_t addr = 0x0A010203) {
    {
      std::lock_guard g(sim_.values_lock());
      sim_.values().board_type = board;
      sim_.values().partner_node = partner;
      sim_.values().partner_address = addr;
    }
    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) {
      // dravel_run_cmd_result prefers this runner to really running a command, so nothing leaves
      // the process.
      c.cmd_runner = [this](const Argv& a) { return rec_.run(a); };
    });
    ASSERT_TRUE(run_->wait_loop());
    ASSERT_TRUE(run_->idle());
  }
  void configure(std::string json_path, std::string pem_path = "") {
    // The context belongs to the main loop, so the fields are changed there; the strings are
    // captured by value. This alone starts no copy. The default empty CA path lacks the
    // "harddisk:" prefix and so gives no CA copy.
    run_->on_main([json_path, pem_path](DravelCtx& c) {
      c.configured = 1;
      c.json_path = json_path;
      c.pem_path = pem_path;
    });
  }
  // Waits for the loop to go idle, so the recorder can be read right after this returns.
  void ready() {
    ASSERT_TRUE(sim_.process_sim().fire_standby_state(kStandbyReady));
    ASSERT_TRUE(run_->idle());
  }
  bool traced(const std::string& text, bool error = false) {
    auto b = sim_.trace_sim().buffer(error ? "dravel/error" : "dravel/event");
    return b && b->wait_for(text, 2s);
  }
  // The local path goes through the simulator's mapping, while the remote one stays literal, just
  // as in the code under test.
  Argv dir_copy() const {
    return with_opts({"scp", "-r"}, {sim_.path("/data/disk1/dravel"), "root@10.1.2.3:/data/disk1/"});
  }
  Argv file_copy(const std::string& disk_file, const std::string& name) const {
    return with_opts({"scp"}, {sim_.path("/data/disk1/dravel/" + disk_file), "root@10.1.2.3:/data/disk1/" + name});
  }

  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  Recorder rec_;
  // Declared last and so destroyed first: its runner refers to rec_, and it works on sim_.
  std::unique_ptr<DravelRun> run_;
};

TEST_F(DravelStdby, ReadyCopiesTheDirectoryAndTheNamedFiles) {
  start();
  configure("harddisk:%2fVeltrinInit%2ejson", "harddisk:%2fmy-ca_1%2epem");
  rec_.set(true, "first line\nsecond line\n");
  ready();
  const auto calls = rec_.calls();
  // The directory goes first, then the init file, then the CA file. The CA source is always
  // ca.pem; the configured path only supplies the remote name, here my-ca_1.pem.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], dir_copy());
  EXPECT_EQ(calls[1], file_copy("VeltrinInit.json", "VeltrinInit.json"));
  EXPECT_EQ(calls[2], file_copy("ca.pem", "my-ca_1.pem"));
  EXPECT_TRUE(traced("dravel_handle_stby_ready - command : scp -r -o BatchMode=yes"));
  EXPECT_TRUE(traced("cmd output: first line"));
  EXPECT_TRUE(traced("cmd output: second line"));
  EXPECT_TRUE(traced("extract file name from pem path my-ca_1.pem"));
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.standby_state; }), kStandbyReady);
  // The notification's own trace keeps the usual "file:line" place, in
  // whatever unit the sources are compiled together.
  bool found = false;
  for (const auto& l : sim_.trace_sim().buffer("dravel/event")->lines())
    if (l.find("Standby state change to READY") != std::string::npos) {
      found = true;
      // rfind from position 0 can match only at the start, so this checks a prefix.
      EXPECT_EQ(l.rfind("dravel_startup.cpp:", 0), 0u) << l;
    }
  EXPECT_TRUE(found);
}

TEST_F(DravelStdby, NothingConfiguredClearsTheStandbyWithAFixedCommand) {
  start();
  ready();
  const auto calls = rec_.calls();
  // One call: no file copies follow a clear.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], with_opts({"ssh"}, {"root@10.1.2.3", "find", "/data/disk1/dravel/", "-mindepth", "1", "-delete"}));
}

TEST_F(DravelStdby, PathsThatGiveNoExtraCopy) {
  const char* paths[] = {
      "/data/VeltrinInit.json",               // not on the hard disk
      "harddisk:VeltrinInit.json",            // no escapes
      "harddisk:%2fVeltrinInit.json",         // no "%2e"
      "harddisk:%2fa;rm -rf %2f%2ejson",      // shell text in the base name
      "harddisk:%2fa%2ejson;reboot",          // shell text in the extension
      "harddisk:%2f$(reboot)%2ejson",
      "harddisk:%2fdir%2fVeltrinInit%2ejson",  // a second level
      "harddisk:%2fVeltrinInit%2e",            // empty extension
  };
  start();
  // Each path lacks the prefix or an escape, or fails the character check, so only the directory
  // copy may be added.
  for (const char* p : paths) {
    configure(p);
    // The recorder keeps the calls of earlier rounds, so each round is measured against the count
    // before it.
    const auto before = rec_.calls().size();
    ready();
    const auto calls = rec_.calls();
    ASSERT_EQ(calls.size(), before + 1) << p;
    EXPECT_EQ(calls.back(), dir_copy()) << p << ": the directory copy still runs";
  }
}

TEST_F(DravelStdby, OtherBoardsCopyNothing) {
  start(27000);
  configure("harddisk:%2fVeltrinInit%2ejson");
  ready();
  EXPECT_TRUE(rec_.calls().empty());
  // The notification did arrive; the missing commands are therefore due to the board type.
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.standby_state; }), kStandbyReady);
}

TEST_F(DravelStdby, NotReadyWaitsForTheReadyNotification) {
  start();
  configure("harddisk:%2fVeltrinInit%2ejson");
  // An apply or delete asks for the copy while the standby is not ready.
  ASSERT_TRUE(sim_.process_sim().fire_standby_state(3));
  // Calls the hook directly, without a notification; the ready check must hold on this way in as
  // well.
  run_->on_main([](DravelCtx& c) { c.hooks.standby_copy(c); });
  EXPECT_TRUE(traced("STBY is not ready to copy files"));
  EXPECT_TRUE(rec_.calls().empty());
  ready();
  // The directory and the init file; no CA path is configured.
  EXPECT_EQ(rec_.calls().size(), 2u);
}

// The directory is checked before the partner, and the partner before its address. Each case must
// therefore pass the earlier gates to reach its own trace.
TEST_F(DravelStdby, NoPartnerNoAddressOrNoDirectoryStops) {
  struct Case {
    uint32_t partner, addr;
    bool remove_dir;
    const char* trace;
  } cases[] = {
      {0xFFFFFFFF, 0x0A010203, false, "platform_get_validated_partner_node failed"},
      {0x201, 0, false, "dest ip address is zero"},
      {0x201, 0x0A010203, true, "dravel directory is not present"},
  };
  for (const auto& c : cases) {
    // A simulator, recorder and run per case, so that no trace or call from one case can satisfy
    // another.
    router_sim::RouterSim sim(clock_);
    {
      std::lock_guard g(sim.values_lock());
      sim.values().partner_node = c.partner;
      sim.values().partner_address = c.addr;
    }
    Recorder rec;
    DravelRun run(sim, [&rec](DravelCtx& ctx) { ctx.cmd_runner = [&rec](const Argv& a) { return rec.run(a); }; });
    ASSERT_TRUE(run.wait_loop());
    // Without this the directory check would be skipped and the clear chosen instead.
    run.on_main([](DravelCtx& ctx) { ctx.configured = 1; });
    if (c.remove_dir) std::filesystem::remove_all(sim.path("/data/disk1/dravel"));
    ASSERT_TRUE(sim.process_sim().fire_standby_state(kStandbyReady));
    ASSERT_TRUE(run.idle());
    EXPECT_TRUE(sim.trace_sim().buffer("dravel/error")->wait_for(c.trace, 2s)) << c.trace;
    EXPECT_TRUE(rec.calls().empty()) << c.trace;
  }
}

TEST_F(DravelStdby, ACommandThatCannotStartEndsTheCopy) {
  start();
  configure("harddisk:%2fVeltrinInit%2ejson");
  rec_.set(false, "");
  ready();
  // The init file copy was due as a second command; the failed start of the first one prevents it.
  EXPECT_EQ(rec_.calls().size(), 1u);
  EXPECT_TRUE(traced("dravel_handle_stby_ready - popen failed", true));
}

TEST(DravelExtractFileName, BaseAndExtension) {
  struct Case {
    const char* path;
    const char* base;  // null: no name
    const char* ext;
  } cases[] = {
      {"harddisk:%2fVeltrinInit%2ejson", "VeltrinInit.", "json"},
      {"harddisk:%2fa.b%2ejson", "a.b.", "json"},
      {"harddisk:%2fa%2ejson%2ebak", nullptr, nullptr},  // an escape left in the extension
      {"harddisk:%2fca%2epem", "ca.", "pem"},
      {"%2e%2fx%2ey", "x.", "y"},  // the "%2e" before the "%2f" does not count
      {"harddisk:%2f%2ejson", nullptr, nullptr},
      {"harddisk:ca.pem", nullptr, nullptr},
      {"harddisk:%2fa b%2epem", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto n = dravel_extract_file_name(c.path);
    if (!c.base) {
      EXPECT_FALSE(n) << c.path;
      continue;
    }
    ASSERT_TRUE(n) << c.path;
    EXPECT_EQ(n->base, c.base);
    EXPECT_EQ(n->ext, c.ext);
  }
  // The bytes C0, A8, 0A and 01 are 192, 168, 10 and 1.
  EXPECT_EQ(dravel_ip_text(0xC0A80A01), "192.168.10.1");
}

}  // namespace
}  // namespace dravel
