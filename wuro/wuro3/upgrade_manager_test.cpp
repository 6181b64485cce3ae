#include "wuro/wuro3/upgrade_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "common/command.h"
#include "testing/support/common/logging_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/upgrade_manager_cli.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kFakeJob = UPGRADE_FAKE_JOB_PATH;
const std::string kManagerOlt = "2a:ea:15:00:00:10";
const std::string kOlt2 = "2a:ea:15:00:00:20";
const std::string kOnu = "ABCD12345678";
const std::string kOnu2 = "ABCD-87654321";
const std::string kDpoeOnu = "00:11:22:33:44:55";

// Downloads by helper processes can take a while on a loaded machine.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return common::eventually(pred, limit);
}

common::CommandResult run_cli(const std::vector<std::string>& argv) {
  common::CommandOptions o;
  o.timeout = seconds(30);
  return common::run_command(argv, o);
}

// The ONUs of a query that must not find the manager busy.
std::vector<std::string> listed(const UpgradeList& l) {
  EXPECT_FALSE(l.busy);
  return l.onus;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Holds job runners until opened; bounded so a failing test still ends.
class Gate {
 public:
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, seconds(20), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

FwUpgradeStatus record(const FwDownloadArgs& a, const char* status, int progress) {
  return FwUpgradeStatus{{"Bank", a.entity_id}, {"File", a.file}, {"Progress", progress}, {"Status", status}};
}

// Posts "Downloading" records, waits at the gate, then posts "Success".
JobRunner gated_runner(Gate& gate, std::atomic<int>& runs, int records = 3) {
  return [&gate, &runs, records](const FwDownloadArgs& a, const StatusPost& post) {
    ++runs;
    for (int i = 1; i <= records; ++i) post(record(a, "Downloading", i));
    gate.wait();
    post(record(a, "Success", 100));
    return DownloadOutcome{true, 0};
  };
}

UpgradeManager thread_manager(JobRunner r) {
  UpgradeManager::Settings s;
  s.runner = std::move(r);
  return UpgradeManager(UpgradeModeEnum::Thread, std::move(s));
}

UpgradeManager process_manager(std::string helper = kFakeJob) {
  UpgradeManager::Settings s;
  s.helper_path = std::move(helper);
  return UpgradeManager(UpgradeModeEnum::Process, std::move(s));
}

// A file whose existence releases the fake helper's "gate:" script.
class GateFile {
 public:
  GateFile() : path_(dir_.file("open")) {}
  std::string script() const { return "gate:" + path_; }
  void open() { std::ofstream(path_) << "go"; }

 private:
  common::logging::TempDir dir_;
  std::string path_;
};

TEST(UpgradeMode, NamesAndNumbers) {
  EXPECT_EQ(UpgradeModeName(1), "thread");
  EXPECT_EQ(UpgradeModeName(2), "process");
  EXPECT_EQ(UpgradeModeName(3), "inline");
  EXPECT_EQ(UpgradeModeName(4), "");
  EXPECT_EQ(UpgradeMode("process"), UpgradeModeEnum::Process);
  EXPECT_EQ(UpgradeMode("inline"), UpgradeModeEnum::Inline);
  EXPECT_EQ(UpgradeMode("thread"), UpgradeModeEnum::Thread);
  EXPECT_FALSE(UpgradeMode("Thread").has_value());
}

TEST(UpgradeManagerThread, ConcurrentRequestsForOneOnuStartOneJob) {
  Gate gate;
  std::atomic<int> runs{0};
  LogCapture log("WURO");
  auto mgr = thread_manager(gated_runner(gate, runs));
  constexpr int kCallers = 8;
  std::vector<DownloadOutcome> outs(kCallers);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] { outs[static_cast<size_t>(i)] = mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img"); });
    for (auto& t : callers) t.join();
  }
  for (const auto& o : outs) {
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.code.is_null());
  }
  EXPECT_EQ(log.count(Level::Info, "UPG-MGR - ONU firmware upgrade started for OLT " + kManagerOlt + ", ONU " + kOnu), 1u);
  EXPECT_EQ(log.count_exact(Level::Info, "UPG-MGR - ONU firmware upgrade in-progress for OLT " + kManagerOlt + ", ONU " +
                                             kOnu + "."),
            static_cast<size_t>(kCallers - 1));
  ASSERT_TRUE(eventually([&] { return mgr.get_status(kManagerOlt, kOnu).value("Progress", 0) == 3; }));
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu)["Status"], "Downloading");
  EXPECT_EQ(listed(mgr.get_inprogress(kManagerOlt)), std::vector<std::string>{kOnu});
  EXPECT_TRUE(listed(mgr.get_completed(kManagerOlt)).empty());

  gate.open();
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu)["Status"], "Success");
  EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(log.has(Level::Error, "UPG-MGR"));
}

TEST(UpgradeManagerThread, QueryReturnsOnlyTheNewestOfSeveralRecords) {
  Gate gate;
  std::atomic<int> runs{0};
  auto mgr = thread_manager(gated_runner(gate, runs, 40));
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img").ok);
  // The first query may come while records are still being posted; it must
  // never go backwards and must end at the last one.
  int last = 0;
  ASSERT_TRUE(eventually([&] {
    int p = mgr.get_status(kManagerOlt, kOnu).value("Progress", 0);
    EXPECT_GE(p, last);
    last = p;
    return p == 40;
  }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
}

TEST(UpgradeManagerThread, ExceptionInAJobEndsAsItsExceptionRecord) {
  LogCapture log("WURO");
  auto mgr = thread_manager([](const FwDownloadArgs&, const StatusPost& post) -> DownloadOutcome {
    post(FwUpgradeStatus{{"Status", "Downloading"}});
    throw std::runtime_error("socket gone");
  });
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "/fw/a.img").ok);
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
  auto st = mgr.get_status(kManagerOlt, kOnu);
  EXPECT_EQ(st["Status"], "FwUpgradeError (socket gone)");
  EXPECT_EQ(st["FX Code"], "FwUpgradeError (socket gone)");
  EXPECT_EQ(st["Bank"], 1);
  EXPECT_EQ(st["File"], "/fw/a.img");
  EXPECT_EQ(st["Progress"], 100);
  EXPECT_NE(st["Upgrade Duration"], "") << "the job measured its own time";
  listed(mgr.get_inprogress());
  EXPECT_EQ(log.count(Level::Error, "UPG-MGR - Exception in firmware download process"), 1u);
  EXPECT_FALSE(log.has(Level::Error, "Unexpected Process Termination")) << "the result was posted";
}

TEST(UpgradeManagerThread, InProgressOverAllOltsAndPerOlt) {
  Gate gate;
  std::atomic<int> runs{0};
  auto mgr = thread_manager(gated_runner(gate, runs));
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img").ok);
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu2, 1, "img").ok);
  ASSERT_TRUE(mgr.download_firmware("eth0", kOlt2, kDpoeOnu, 0, "img").ok);
  auto all = listed(mgr.get_inprogress());
  EXPECT_EQ(all.size(), 3u);
  EXPECT_TRUE(has(all, kOnu) && has(all, kOnu2) && has(all, kDpoeOnu));
  EXPECT_EQ(listed(mgr.get_inprogress(kOlt2)), std::vector<std::string>{kDpoeOnu});
  EXPECT_EQ(listed(mgr.get_inprogress(kManagerOlt)).size(), 2u);
  EXPECT_TRUE(listed(mgr.get_inprogress("2a:ea:15:00:00:99")).empty());
  gate.open();
  ASSERT_TRUE(eventually([&] { return listed(mgr.get_completed()).size() == 3; }));
  EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
  EXPECT_EQ(runs.load(), 3);
}

// Queries compete with other callers for the manager's lock. The clock
// moves by itself, so a wait for a taken lock runs out at once: every
// collision comes back busy, and an answer is never an empty list while the
// job runs.
TEST(UpgradeManagerThread, BusyIsReportedAsBusyNeverAsNoDownloads) {
  LogCapture log("WURO");
  Gate gate;
  std::atomic<int> runs{0};
  common::ManualClock clock;
  clock.set_auto_advance(true);
  UpgradeManager::Settings s;
  s.runner = gated_runner(gate, runs);
  s.clock = &clock;
  UpgradeManager mgr(UpgradeModeEnum::Thread, std::move(s));
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img").ok);

  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i)
    others.emplace_back([&] {
      while (!done) {
        mgr.get_status(kManagerOlt, kOnu);
        mgr.get_completed();
      }
    });
  int busy = 0, listed_job = 0, wrong = 0;
  const auto end = std::chrono::steady_clock::now() + seconds(20);
  while ((busy < 20 || listed_job < 20) && std::chrono::steady_clock::now() < end) {
    for (const auto& l : {mgr.get_inprogress(kManagerOlt), mgr.get_inprogress()}) {
      if (l.busy) {
        ++busy;
        if (!l.onus.empty()) ++wrong;
      } else if (l.onus == std::vector<std::string>{kOnu}) {
        ++listed_job;
      } else {
        ++wrong;
      }
    }
    // The optional form: nullopt while busy, else the running job.
    if (auto t = mgr.try_get_inprogress(kManagerOlt)) {
      if (*t == std::vector<std::string>{kOnu}) ++listed_job; else ++wrong;
    } else {
      ++busy;
    }
  }
  done = true;
  for (auto& t : others) t.join();
  gate.open();
  EXPECT_EQ(wrong, 0) << "a query read the running job as none";
  EXPECT_GE(busy, 20) << "the lock was never found taken";
  EXPECT_GE(listed_job, 20);
}

// Competing starts for different ONUs: the limits are counted in the same
// hold that starts a job, so exactly the limit starts.
TEST(UpgradeManagerThread, LimitsHoldAgainstCompetingStarts) {
  struct Case {
    const char* what;
    UpgradeLimits limits;
    std::vector<std::string> olts;  // one start per entry, ONU ids made unique
    std::size_t started;
    UpgradeStart refused;
  };
  const Case cases[] = {
      {"controller", {3, std::nullopt}, {kManagerOlt, kManagerOlt, kOlt2, kOlt2, kManagerOlt, kOlt2, kManagerOlt, kOlt2}, 3,
       UpgradeStart::ControllerLimit},
      {"per OLT", {std::nullopt, 2}, {kManagerOlt, kManagerOlt, kManagerOlt, kManagerOlt, kManagerOlt, kManagerOlt}, 2, UpgradeStart::OltLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    std::atomic<int> runs{0};
    auto mgr = thread_manager(gated_runner(gate, runs, 1));
    std::latch go(static_cast<std::ptrdiff_t>(c.olts.size()));
    std::vector<UpgradeStart> results(c.olts.size());
    std::vector<std::thread> starters;
    for (std::size_t i = 0; i < c.olts.size(); ++i)
      starters.emplace_back([&, i] {
        FwDownloadArgs a;
        a.interface = "eth0";
        a.olt_id = c.olts[i];
        a.onu_id = fmt::format("ABCD{:08x}", i);
        a.file = "img";
        go.arrive_and_wait();
        results[i] = mgr.start_download(a, c.limits);
      });
    for (auto& t : starters) t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), UpgradeStart::Started), static_cast<long>(c.started));
    EXPECT_EQ(std::count(results.begin(), results.end(), c.refused),
              static_cast<long>(c.olts.size() - c.started));
    EXPECT_EQ(listed(mgr.get_inprogress()).size(), c.started);
    gate.open();
    ASSERT_TRUE(eventually([&] { return listed(mgr.get_inprogress()).empty(); }));
  }
}

// The manager going away stops its running downloads instead of waiting for
// them to end.
TEST(UpgradeManagerThread, DestructionStopsRunningJobs) {
  std::atomic<int> stopped{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto mgr = thread_manager([&stopped](const FwDownloadArgs& a, const StatusPost&) {
      // A download that ends only when asked to, bounded so a failing test ends.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, a.stop, seconds(20), [] { return false; });
      if (a.stop.stop_requested()) ++stopped;
      return DownloadOutcome{false, "stopped"};
    });
    ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img").ok);
    ASSERT_TRUE(mgr.download_firmware("eth0", kOlt2, kDpoeOnu, 0, "img").ok);
  }
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(10));
}

TEST(UpgradeManagerThread, CleanupForgetsFinishedDownloadsOnly) {
  Gate gate;
  std::atomic<int> runs{0};
  auto mgr = thread_manager(gated_runner(gate, runs));
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img").ok);
  ASSERT_TRUE(eventually([&] { return !mgr.get_status(kManagerOlt, kOnu).empty(); }));

  // A running job is not forgotten: it still ends and is reported.
  mgr.cleanup(kManagerOlt, kOnu);
  EXPECT_EQ(listed(mgr.get_inprogress(kManagerOlt)), std::vector<std::string>{kOnu});
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu2, 1, "img").ok);
  gate.open();
  ASSERT_TRUE(eventually([&] { return listed(mgr.get_completed(kManagerOlt)).size() == 2; }));

  // One of two finished ONUs: the other keeps its status.
  mgr.cleanup(kManagerOlt, kOnu);
  EXPECT_EQ(listed(mgr.get_completed(kManagerOlt)), std::vector<std::string>{kOnu2});
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu), json::object());
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu2)["Status"], "Success");

  // The last one: nothing is left of the OLT.
  mgr.cleanup(kManagerOlt, kOnu2);
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu2), json::object());
  EXPECT_TRUE(listed(mgr.get_completed()).empty());
  EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
  mgr.cleanup(kManagerOlt, kOnu2);  // nothing to do, no harm
}

TEST(UpgradeManagerThread, NewDownloadOfACompletedOnuCleansUpFirst) {
  std::atomic<int> runs{0};
  LogCapture log("WURO");
  auto mgr = thread_manager([&runs](const FwDownloadArgs& a, const StatusPost& post) {
    int n = ++runs;
    post(FwUpgradeStatus{{"Status", n == 1 ? "Failed" : "Success"}, {"File", a.file}});
    return DownloadOutcome{n != 1, n == 1 ? json(6) : json(0)};
  });
  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "first").ok);
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu)["Status"], "Failed");
  EXPECT_TRUE(log.has(Level::Error, "UPG-MGR - Firmware download failed with fx_code '6' for OLT " + kManagerOlt));

  ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "second").ok);
  EXPECT_TRUE(log.has(Level::Info, "UPG-MGR - ONU firmware upgrade previously completed, cleaning up"));
  ASSERT_TRUE(eventually([&] { return mgr.get_status(kManagerOlt, kOnu).value("File", "") == "second"; }));
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
  EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu)["Status"], "Success");
  EXPECT_EQ(listed(mgr.get_completed(kManagerOlt)).size(), 1u);
  EXPECT_EQ(runs.load(), 2);
}

TEST(UpgradeManagerInline, ReturnsTheOutcomeAndLeavesProcessLoggingOn) {
  struct Case {
    bool quiet;
    bool throws;
    bool own_lines_logged;
  } cases[] = {{true, false, false}, {false, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "quiet " << c.quiet << " throws " << c.throws);
    LogCapture log("WURO");
    bool logging_was_off = true;
    UpgradeManager::Settings s;
    s.runner = [&](const FwDownloadArgs& a, const StatusPost& post) -> DownloadOutcome {
      EXPECT_FALSE(post) << "inline jobs have no status queue";
      EXPECT_EQ(a.opts.quiet, c.quiet);
      logging_was_off = wuro_logger().disabled();
      INFO("download's own line");
      if (c.throws) throw std::runtime_error("bad file");
      return DownloadOutcome{false, 5};
    };
    UpgradeManager mgr(UpgradeModeEnum::Inline, s);
    FwDownloadOptions o;
    o.quiet = c.quiet;
    auto out = mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "img", o);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, c.throws ? json("FwUpgradeError (bad file)") : json(5));
    EXPECT_FALSE(logging_was_off);
    EXPECT_TRUE(log.has(Level::Info, "download's own line"));
    EXPECT_EQ(log.has(Level::Info, "UPG-MGR - Firmware download started for OLT " + kManagerOlt + ", ONU " + kOnu),
              c.own_lines_logged);
    EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
    EXPECT_EQ(mgr.get_status(kManagerOlt, kOnu), json::object());
  }
}

TEST(UpgradeManagerProcess, ConcurrentRequestsStartOneHelperThatReportsSuccess) {
  GateFile gate;
  LogCapture log("WURO");
  auto mgr = process_manager();
  std::vector<DownloadOutcome> outs(4);
  {
    std::vector<std::thread> callers;
    for (size_t i = 0; i < outs.size(); ++i)
      callers.emplace_back([&, i] { outs[i] = mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, gate.script()); });
    for (auto& t : callers) t.join();
  }
  for (const auto& o : outs) EXPECT_TRUE(o.ok);
  EXPECT_EQ(log.count(Level::Info, "UPG-MGR - ONU firmware upgrade started for OLT " + kManagerOlt), 1u);
  ASSERT_TRUE(eventually([&] { return mgr.get_status(kManagerOlt, kOnu).value("Status", "") == "Downloading"; }));
  auto st = mgr.get_status(kManagerOlt, kOnu);
  EXPECT_NE(st["PID"], static_cast<long>(::getpid())) << "the job ran in a process of its own";
  EXPECT_EQ(listed(mgr.get_inprogress()), std::vector<std::string>{kOnu});

  gate.open();
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
  st = mgr.get_status(kManagerOlt, kOnu);
  EXPECT_EQ(st["Status"], "Success");
  EXPECT_EQ(st["Progress"], 100);
  EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
  EXPECT_FALSE(log.has(Level::Error, "UPG-MGR"));
}

TEST(UpgradeManagerProcess, EveryWayAHelperEndsIsReportedOnce) {
  struct Case {
    const char* script;
    std::string status;
    bool unexpected;
  } cases[] = {
      {"ok", "Success", false},
      {"fail", "Failed", false},
      {"throw", "FwUpgradeError (boom)", false},
      {"die", "FwUpgradeError (Unexpected Process Termination)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    LogCapture log("WURO");
    auto mgr = process_manager();
    ASSERT_TRUE(mgr.download_firmware("eth0", kManagerOlt, kOnu, 7, c.script).ok);
    ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kOnu); }));
    for (int i = 0; i < 3; ++i) listed(mgr.get_inprogress());
    auto st = mgr.get_status(kManagerOlt, kOnu);
    EXPECT_EQ(st["Status"], c.status);
    EXPECT_EQ(log.count(Level::Error, "Unexpected Process Termination"), c.unexpected ? 1u : 0u);
    if (c.unexpected) {
      EXPECT_EQ(st["Upgrade Duration"], "");
      EXPECT_EQ(st["Bank"], 7);
      EXPECT_EQ(st["File"], "die");
      EXPECT_FALSE(st.contains("PID"));
      EXPECT_EQ(log.count_exact(Level::Error, "UPG-MGR - Exception in firmware download process 'FwUpgradeError "
                                              "(Unexpected Process Termination)' for OLT " +
                                                  kManagerOlt + ", ONU " + kOnu + "."),
                1u);
    }
    EXPECT_EQ(listed(mgr.get_completed()), std::vector<std::string>{kOnu});
    EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
  }
}

TEST(UpgradeManagerProcess, HelperGetsEveryArgument) {
  auto mgr = process_manager();
  FwDownloadOptions o;
  o.window_size = 64;
  o.backoff_divisor = 3;
  o.backoff_delay_ms = 250;
  o.max_retries = 9;
  o.verbose = 2;
  o.quiet = true;
  o.end_download_timeout = std::chrono::milliseconds(12500);
  o.omci_timeout = std::chrono::milliseconds(750);
  o.ensure_min = true;
  o.extended = true;
  ASSERT_TRUE(mgr.download_firmware("veth9", kManagerOlt, kDpoeOnu, 0, "echo", o).ok);
  ASSERT_TRUE(eventually([&] { return has(listed(mgr.get_completed(kManagerOlt)), kDpoeOnu); }));
  auto got = json::parse(mgr.get_status(kManagerOlt, kDpoeOnu)["FX Code"].get<std::string>());
  EXPECT_EQ(got, (json{{"interface", "veth9"},
                       {"olt", kManagerOlt},
                       {"onu", kDpoeOnu},
                       {"entity", 0},
                       {"window", 64},
                       {"divisor", 3},
                       {"delay", 250},
                       {"retries", 9},
                       {"verbose", 2},
                       {"quiet", true},
                       {"end_timeout", 12.5},
                       {"omci_timeout", 0.75},
                       {"ensure_min", true},
                       {"netns", nullptr},
                       {"extended", true}}));
}

TEST(UpgradeManagerProcess, HelperArgumentsCarryTheNamespace) {
  FwDownloadArgs a{"eth0", kManagerOlt, kOnu, 1, "img", {}, {}};
  auto v = upgrade_job_argv("/bin/helper", a, "3,4,5");
  EXPECT_EQ(std::find(v.begin(), v.end(), "--netns"), v.end());
  a.opts.mgmt_netns = "mgmt-ns";
  v = upgrade_job_argv("/bin/helper", a, "3,4,5");
  auto it = std::find(v.begin(), v.end(), "--netns");
  ASSERT_NE(it, v.end());
  ASSERT_NE(it + 1, v.end());
  EXPECT_EQ(*(it + 1), "mgmt-ns");
  EXPECT_EQ(v[0], "/bin/helper");
  EXPECT_EQ(v[1], "--job");
  EXPECT_EQ(v[2], "3,4,5");
}

TEST(UpgradeManagerProcess, MissingHelperFailsToStart) {
  LogCapture log("WURO");
  common::logging::TempDir dir;
  auto mgr = process_manager(dir.file("no-such-helper"));
  auto out = mgr.download_firmware("eth0", kManagerOlt, kOnu, 1, "ok");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.code.is_null());
  EXPECT_TRUE(log.has(Level::Error,
                      "UPG-MGR - Failed to start firmware download process for OLT " + kManagerOlt + ", ONU " + kOnu + "."));
  EXPECT_TRUE(listed(mgr.get_inprogress()).empty());
}

TEST(UpgradeManagerProcess, DefaultHelperSitsBesideTheExecutable) {
  UpgradeManager mgr(UpgradeModeEnum::Process, {});
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<size_t>(n));
  EXPECT_EQ(mgr.helper_path(), exe.substr(0, exe.rfind('/')) + "/onu_fw_upgrade");
}

TEST(UpgradeCli, FxCodeValue) {
  EXPECT_EQ(fx_code_value("Device Busy (6)"), json(6));
  EXPECT_EQ(fx_code_value("Unknown (-1)"), json(-1));
  EXPECT_EQ(fx_code_value("FwUpgradeError (Unexpected Process Termination)"),
            json("Unexpected Process Termination"));
  EXPECT_EQ(fx_code_value("no parentheses"), json("no parentheses"));
  EXPECT_EQ(fx_code_value("open ( only"), json("open ( only"));
}

TEST(UpgradeCli, ManyOnusInProcessAndThreadModes) {
  struct Case {
    std::string mode;
    std::string script;
    int exit_code;
    std::vector<std::string> lines;
  } cases[] = {
      {"-p", "ok", 0,
       {"Waiting for firmware upgrades to compete...", "All upgrades completed.",
        "SUCCESS: ONU ABCD00000001 firmware upgrade file ok to bank 1 successfully completed",
        "SUCCESS: ONU ABCD00000002 firmware upgrade file ok to bank 1 successfully completed",
        "Firmware download completed successfully."}},
      {"-t", "fail", 6,
       {"ERROR:  ONU ABCD00000001 firmware upgrade file fail to bank 1 failed(6)",
        "Firmware download failed with fx_code '6'."}},
      {"-p", "die", 1,
       {"ERROR:  ONU ABCD00000002 firmware upgrade file die to bank 1 failed(Unexpected Process Termination)",
        "Firmware download failed with fx_code 'Unexpected Process Termination'."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.script);
    auto r = run_cli({kFakeJob, c.mode, "-q", "-i", "eth0", "-e", "1", "-f", c.script, "-u",
                                  "ABCD00000001,ABCD00000002"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& l : c.lines) EXPECT_NE(r.out.find(l + "\n"), std::string::npos) << l << "\n" << r.out;
  }
}

TEST(UpgradeCli, InlineRunsOneDownload) {
  auto ok = run_cli({kFakeJob, "-q", "-i", "eth0", "-e", "1", "-f", "ok", "-u", "ABCD00000001"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "Firmware download completed successfully.\n");
  auto bad = run_cli({kFakeJob, "-q", "-i", "eth0", "-e", "1", "-f", "fail", "-u", "ABCD00000001"});
  EXPECT_EQ(bad.exit_code, 6);
  EXPECT_EQ(bad.out, "Firmware download failed with fx_code '6'.\n");
  auto list = run_cli({kFakeJob, "-q", "-i", "eth0", "-e", "1", "-f", "ok", "-u", "A,B"});
  EXPECT_EQ(list.exit_code, 2) << "one ONU inline";
  auto missing = run_cli({kFakeJob, "-q", "-e", "1", "-f", "ok", "-u", "A"});
  EXPECT_NE(missing.exit_code, 0) << "the interface is required";
}

// Usage errors exit 2 with a message naming the option; an unknown option is
// named as such even when required options are missing too.
TEST(UpgradeCli, UsageErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string named;
  };
  const Case cases[] = {
      {{"--bogus"}, {}, "--bogus"},
      {{"-q", "-i", "eth0", "-e", "1", "-f", "ok", "-u", "A", "--bogus", "x"}, {}, "--bogus"},
      {{"-q", "-e", "1", "-f", "ok", "-u", "A"}, {}, "-i is required"},
      {{"-q", "-i", "eth0", "-e", "x", "-f", "ok", "-u", "A"}, {}, "-e"},
      {{"dpoe", "-f", "fw.bin", "-t", "00:11:22:33:44:55"}, {}, "-i is required"},
      {{"dpoe", "-f", "fw.bin"}, {"ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE=eth0"}, "-t is required"},
      {{"dpoe", "-f", "fw.bin", "-i", "eth0", "-t", "00:11:22:33:44:55", "-u", "A"}, {}, "-u"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kFakeJob};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    common::CommandOptions o;
    o.timeout = seconds(30);
    o.env = c.env;
    auto r = common::run_command(argv, o);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    if (c.named == "--bogus") {
      EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace wuro
