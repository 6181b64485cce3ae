// Claiming as the running program does it, pass after pass: Veltrin
// processes against OLTs played by the device_emulator program, the database
// the in-process test server.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "common/atomic_file.h"
#include "common/command.h"
#include "testing/emulator/free_epon_olt_seed.h"
#include "testing/support/common/logging_testing.h"
#include "common/mongo_db.h"
#include "testing/support/common/wait_testing.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "wuro/lib/interfaces.h"

// Runs the built program as separate processes and judges it from outside, by the documents it
// writes to the database, its log and its exit status. Each test links controllers and emulated
// OLTs with veth pairs in a network namespace, stores a configuration under each controller's MAC,
// waits for the emulator to answer and then starts the controllers. A polling loop collects Look
// snapshots keyed by loop count until enough passes are seen or a process ends. The checks then
// run on that collection, and the processes are stopped last.
extern char** environ;

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Set at build time. Its parent directory also has to hold schema_files, and Controller makes its
// temporary directories there.
const fs::path kVeltrin = VELTRIN_PATH;

// A file that cannot be read gives an empty string, so polling may begin before a program has
// created its output.
std::string read_text(const std::string& path) {
  std::string s;
  return common::read_file(path, s) ? s : std::string();
}

// A program started with an argument vector, its standard output and error
// in one file. Stopped with SIGTERM (SIGKILL after a grace time) and reaped
// when the object goes. Owner thread only.
class Process {
 public:
  Process(const std::vector<std::string>& argv, std::string out_path) : out_(std::move(out_path)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so standard output must already point at the
    // file when standard error is duplicated from it.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call. The list must end
    // in a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be a path to the program. On
    // failure the stored pid is unspecified, hence the explicit -1 that started() and running()
    // test for.
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // Asking also reaps: once the child has ended, its wait status is kept and pid_ is cleared, so
  // no later call can signal a pid the system has given to another process.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
    status_ = st;
    pid_ = -1;
    return false;
  }
  // The wait status, or -1 when it never ran.
  int stop(std::chrono::seconds grace = 15s) {
    // A process that has already ended, or was stopped before, returns its kept status without a
    // signal. The destructor can therefore follow an explicit stop().
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    // The predicate reaps through running(), so status_ is already set when this wait succeeds.
    if (!common::eventually([&] { return !running(); }, grace, 50ms)) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is enough here. A status that reports death
      // by signal fails exited_zero().
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
      pid_ = -1;
    }
    return status_;
  }
  std::string output() const { return read_text(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Death by signal does not count, SIGTERM included: to pass, a program has to handle the SIGTERM
// from stop() and exit with 0 itself.
bool exited_zero(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// One controller: its own program directory (the built program linked in,
// its schema directory beside it), init file and log directory.
class Controller {
 public:
  // Prepares the files without launching anything, so a test can read mac() and store the
  // configuration before start(). Failures throw because gtest's ASSERT macros cannot be used in a
  // constructor.
  Controller(const std::string& interface, const std::string& ns, int db_port) : interface_(interface) {
    // The directory lies beside the program to keep both on one file system, which a hard link
    // needs. mkdtemp replaces the X characters in place, so it gets the string's own buffer.
    std::string tmpl = (kVeltrin.parent_path() / "claim-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::error_code ec;
    fs::create_hard_link(kVeltrin, dir_ / "Veltrin", ec);
    if (ec) fs::copy_file(kVeltrin, dir_ / "Veltrin");
    // The canonical path is absolute. A relative target would be resolved from the new directory
    // instead of the current one.
    fs::create_directory_symlink(fs::canonical(kVeltrin.parent_path() / "schema_files"), dir_ / "schema_files");
    fs::create_directories(dir_ / "log");
    // The interface must already exist in the namespace. The tests use this address as the key of
    // the controller's CNTL-CFG and CNTL-STATE documents.
    mac_ = wuro::getHwAddr(interface, ns);
    const json init = {{"interface", interface},
                       {"interface_namespace", ns},
                       {"MongoDB",
                        {{"host", "127.0.0.1"}, {"port", std::to_string(db_port)}, {"name", "orvik_pon_controller"}}},
                       {"Logging", {{"Directory", (dir_ / "log").string()}, {"FileSize", 4096000}, {"FileCount", 3}}}};
    if (!common::write_file_atomic((dir_ / "VeltrinInit.json").string(), init.dump(4), 0644))
      throw std::runtime_error("init file not written");
  }
  ~Controller() {
    // The process must end before its directory goes, since it writes its log and output there.
    // The error code keeps remove_all from throwing out of a destructor.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& mac() const { return mac_; }
  void start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{(dir_ / "Veltrin").string(), "-c",
                                                                  (dir_ / "VeltrinInit.json").string()},
                                         (dir_ / "veltrin.out").string());
  }
  // Valid after start(); before that there is no process to refer to.
  Process& process() { return *process_; }
  std::string log() const { return read_text((dir_ / "log" / "veltrin.log").string()); }

 private:
  std::string interface_;
  fs::path dir_;
  std::string mac_;
  std::unique_ptr<Process> process_;
};

// What one look at a controller's CNTL-STATE showed.
struct Look {
  // Stays 0 while there is no state document or no integer count, so the tests record passes from
  // 1 up.
  int loop = 0;
  std::set<std::string> unspecified;
  std::map<std::string, std::string> others;  // "Unspecified Others"
};

class VeltrinClaiming : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = net_.add_namespace();
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(common::write_file_atomic(seed_.file("olt.seed"), testkit::emu::kFreeEponOltSeed, 0644));
    db_ = std::make_unique<common::mongo::DbMongo>();
    // The database name must match the one in Controller's init file, or the tests would look at a
    // different database from the one the controllers use.
    const json init = {{"databaseType", "MongoDB"},
                       {"MongoDB",
                        {{"host", "127.0.0.1"}, {"port", std::to_string(server_.port())}, {"name", "orvik_pon_controller"}}}};
    ASSERT_TRUE(db_->connect(init));
  }

  // Quick passes: a one-second loop delay and a discovery of `discovery` s.
  void quick_passes(const std::string& mac, int discovery) {
    // Replaces the whole document, so no other setting is present and cntl_config falls back to
    // its defaults for absent keys.
    ASSERT_TRUE(db_->replace_now("CNTL-CFG", mac, json{{"CNTL", {{"Loop Delay", 1}, {"UMT Discovery Timeout", discovery}}}}));
  }

  // The caller must keep the returned pointer, because dropping it stops the emulator. The checks
  // are EXPECTs since an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Process> start_emulator(const std::string& interface, const std::vector<std::string>& olts) {
    std::vector<std::string> argv = {DEVICE_EMULATOR_PATH, "-n", ns_, "-i", interface, "--network-id", "Unnamed",
                                     "--seed", seed_.file("olt.seed")};
    for (const auto& m : olts) argv.insert(argv.end(), {"--olt", m});
    auto p = std::make_unique<Process>(argv, seed_.file("emulator.out"));
    // Its OLTs answer from the moment it says how many it plays.
    EXPECT_TRUE(common::eventually([&] { return p->output().find("OLT(s)") != std::string::npos || !p->running(); },
                                   20s, 50ms));
    EXPECT_TRUE(p->running()) << p->output();
    return p;
  }

  // The count and the holdings come from one read of one document, so they belong together. Parts
  // that are absent or of another type leave the Look's empty defaults.
  Look look(const std::string& mac) {
    Look l;
    auto s = db_->find("CNTL-STATE", mac);
    if (!s || !s->is_object()) return l;
    const json& cntl = (*s)["CNTL"];
    // value() throws on anything but an object, hence the test before it. Its null default makes
    // an absent key fail the type check.
    if (cntl.is_object() && cntl.value("Loop Count", json()).is_number_integer()) l.loop = cntl["Loop Count"];
    const json& olts = (*s)["OLTs"];
    if (olts.is_object()) {
      if (olts.value("Unspecified", json()).is_array())
        for (const auto& m : olts["Unspecified"]) l.unspecified.insert(m.get<std::string>());
      if (olts.value("Unspecified Others", json()).is_object())
        for (const auto& [olt, holder] : olts["Unspecified Others"].items())
          if (holder.is_string()) l.others[olt] = holder.get<std::string>();
    }
    return l;
  }
  // Empty when there is no document or no text time. The test compares these texts just for being
  // different, so their format does not matter.
  std::string olt_time(const std::string& olt) {
    auto s = db_->find("OLT-STATE", olt);
    return s && s->is_object() && (*s).value("Time", json()).is_string() ? (*s)["Time"].get<std::string>() : "";
  }

  static std::string text(const std::set<std::string>& s) { return json(std::vector<std::string>(s.begin(), s.end())).dump(); }

  // Members are destroyed in reverse order, so the database connection closes before the server
  // goes and the namespace goes last. Controllers and emulators are locals of the tests and end
  // before all of these.
  testkit::NetnsFixture net_;
  std::string ns_;
  testkit::mongo::TestServer server_;
  common::logging::TempDir seed_;
  std::unique_ptr<common::mongo::DbMongo> db_;
};

// What must never show in a controller's log while its OLTs stay put.
void expect_kept(const std::string& log, const std::string& who, const std::set<std::string>& olts) {
  // Matched as plain substrings of the log, so these texts must change together with the program's
  // messages.
  std::vector<std::string> bad = {"Lost lock between loops", "dropping OLT", "No response during OAM Discovery"};
  for (const auto& o : olts) bad.push_back("OLT " + o + " removed");
  for (const auto& b : bad) EXPECT_EQ(log.find(b), std::string::npos) << who << " logged \"" << b << "\"";
}

TEST_F(VeltrinClaiming, OltsStayClaimedAndAreRefreshedPassAfterPass) {
  const testkit::VethPair veth = net_.add_veth(ns_, ns_);
  Controller cntl(veth.a, ns_, server_.port());
  ASSERT_FALSE(cntl.mac().empty());
  quick_passes(cntl.mac(), 1);
  const std::set<std::string> olts = {"02:0e:4d:00:01:01", "02:0e:4d:00:01:02", "02:0e:4d:00:01:03"};
  auto emulator = start_emulator(veth.b, {olts.begin(), olts.end()});
  cntl.start();
  ASSERT_TRUE(cntl.process().started());

  // Every pass the controller wrote, and every OLT-STATE time seen.
  std::map<int, std::set<std::string>> passes;
  std::map<std::string, std::set<std::string>> times;
  const bool done = common::eventually(
      [&] {
        const Look l = look(cntl.mac());
        // A later look at the same pass overwrites the earlier one, so the last view of each pass
        // is what gets checked.
        if (l.loop >= 1) passes[l.loop] = l.unspecified;
        for (const auto& o : olts)
          if (auto t = olt_time(o); !t.empty()) times[o].insert(t);
        return l.loop >= 6 || !cntl.process().running();
      },
      100s, 100ms);
  ASSERT_TRUE(done) << cntl.log();
  // The wait also ends when the controller dies, so this tells six passes apart from an early
  // exit.
  ASSERT_TRUE(cntl.process().running()) << cntl.process().output();
  // Polling may miss a pass: with loop counts 1 to 6, one may go unseen and five entries remain.
  ASSERT_GE(passes.size(), 5u);
  for (const auto& [loop, claimed] : passes) EXPECT_EQ(claimed, olts) << "pass " << loop << ": " << text(claimed);
  // Equal times collapse in the set, so five entries mean five different refreshes of that OLT,
  // not just five looks at it.
  for (const auto& o : olts) EXPECT_GE(times[o].size(), 5u) << o << " refreshed at " << json(times[o]).dump();
  // The log is read before the stop, so what the controller writes while shutting down is not
  // judged.
  expect_kept(cntl.log(), "the controller", olts);

  EXPECT_TRUE(exited_zero(cntl.process().stop())) << cntl.process().output();
  EXPECT_TRUE(exited_zero(emulator->stop())) << emulator->output();
}

TEST_F(VeltrinClaiming, TwoControllersOnOneSegmentHoldEachOltOnce) {
  // One L2 segment: a bridge with a port for each controller and one for
  // the OLTs.
  const testkit::VethPair a = net_.add_veth(ns_, ns_);
  const testkit::VethPair b = net_.add_veth(ns_, ns_);
  const testkit::VethPair e = net_.add_veth(ns_, ns_);
  auto ip = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "-n", ns_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = common::run_command(argv);
    ASSERT_TRUE(r.ok()) << r.err;
  };
  ip({"link", "add", "seg0", "type", "bridge"});
  // The b ends become bridge ports. The controllers and the emulator use the a ends.
  for (const auto* v : {&a, &b, &e}) ip({"link", "set", v->b, "master", "seg0"});
  ip({"link", "set", "seg0", "up"});

  Controller c1(a.a, ns_, server_.port());
  Controller c2(b.a, ns_, server_.port());
  ASSERT_FALSE(c1.mac().empty());
  ASSERT_FALSE(c2.mac().empty());
  // Discoveries long enough that the two first passes hear the OLTs free.
  quick_passes(c1.mac(), 2);
  quick_passes(c2.mac(), 2);
  const std::set<std::string> olts = {"02:0e:4d:00:02:01", "02:0e:4d:00:02:02", "02:0e:4d:00:02:03",
                                      "02:0e:4d:00:02:04"};
  auto emulator = start_emulator(e.a, {olts.begin(), olts.end()});
  c1.start();
  c2.start();

  // A set, because the same fault seen in many polls gives the same text and should be reported
  // once.
  std::set<std::string> faults;
  std::map<int, std::set<std::string>> held1, held2;
  Look l1, l2;
  const bool done = common::eventually(
      [&] {
        // The two documents are read one after the other, not at one instant. That suffices
        // because no OLT may move between the controllers at all.
        l1 = look(c1.mac());
        l2 = look(c2.mac());
        if (l1.loop >= 1) held1[l1.loop] = l1.unspecified;
        if (l2.loop >= 1) held2[l2.loop] = l2.unspecified;
        std::set<std::string> both;
        std::set_intersection(l1.unspecified.begin(), l1.unspecified.end(), l2.unspecified.begin(),
                              l2.unspecified.end(), std::inserter(both, both.end()));
        if (!both.empty())
          faults.insert("passes " + std::to_string(l1.loop) + "/" + std::to_string(l2.loop) + ": both hold " +
                        text(both));
        // Overlap is a fault from the first look, but completeness is asked for once both have
        // reached pass 2. If one then holds 02:01 and 02:02 and the other just 02:03, the union
        // lacks 02:04 and a fault is recorded.
        if (l1.loop >= 2 && l2.loop >= 2) {
          std::set<std::string> all = l1.unspecified;
          all.insert(l2.unspecified.begin(), l2.unspecified.end());
          if (all != olts)
            faults.insert("passes " + std::to_string(l1.loop) + "/" + std::to_string(l2.loop) + ": held " +
                          text(all));
        }
        return (l1.loop >= 6 && l2.loop >= 6) || !c1.process().running() || !c2.process().running();
      },
      110s, 100ms);
  ASSERT_TRUE(done) << c1.log() << c2.log();
  ASSERT_TRUE(c1.process().running() && c2.process().running());
  EXPECT_TRUE(faults.empty()) << json(std::vector<std::string>(faults.begin(), faults.end())).dump(1);

  // Pass after pass each keeps what it held after its first pass, and each
  // names the other as the holder of the rest.
  for (auto* held : {&held1, &held2}) {
    ASSERT_FALSE(held->empty());
    // The map is ordered by loop count, so this is the earliest pass seen, and the check above
    // ensures there is one.
    const std::set<std::string> first = held->begin()->second;
    for (const auto& [loop, h] : *held) EXPECT_EQ(h, first) << "pass " << loop << ": " << text(h);
  }
  // l1 and l2 still hold the last look of the polling loop, so both directions are checked on the
  // same pair of snapshots.
  for (const auto& [mine, theirs, other_mac] :
       {std::tuple{&l1, &l2, c2.mac()}, std::tuple{&l2, &l1, c1.mac()}}) {
    std::map<std::string, std::string> expect;
    // If the other controller holds 02:03 and 02:04, this one must list exactly those two, each
    // with the other's MAC. An extra or absent entry fails the comparison.
    for (const auto& o : theirs->unspecified) expect[o] = other_mac;
    EXPECT_EQ(mine->others, expect);
  }
  expect_kept(c1.log(), "the first controller", olts);
  expect_kept(c2.log(), "the second controller", olts);

  // The second controller still runs while the first one stops. Holdings and logs were checked
  // above, so its reaction to that has no effect on them.
  EXPECT_TRUE(exited_zero(c1.process().stop())) << c1.process().output();
  EXPECT_TRUE(exited_zero(c2.process().stop())) << c2.process().output();
  EXPECT_TRUE(exited_zero(emulator->stop())) << emulator->output();
}

}  // namespace
}  // namespace veltrin
