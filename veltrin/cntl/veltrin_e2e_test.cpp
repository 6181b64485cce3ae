// The Veltrin program, run as a process against the in-process database
// test server, with its interface on a veth pair in a test namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <future>
#include <thread>

#include "common/atomic_file.h"
#include "testing/support/common/wait_testing.h"
#include "common/command.h"
#include "testing/support/common/logging_testing.h"
#include "common/mongo_db.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "wuro/lib/interfaces.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const fs::path kVeltrinBinary = VELTRIN_PATH;

// A program directory of its own: the built program linked in (copied when
// a link cannot be made) with its schema directory beside it, so relative
// init-file names and the database directory stay inside the test.
class ProgramDir {
 public:
  ProgramDir() {
    std::string tmpl = (kVeltrinBinary.parent_path() / "e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);  // the unprivileged run reads it too
    std::error_code ec;
    fs::create_hard_link(kVeltrinBinary, path_ / "Veltrin", ec);
    if (ec) fs::copy_file(kVeltrinBinary, path_ / "Veltrin");
    fs::create_directory_symlink(fs::canonical(kVeltrinBinary.parent_path() / "schema_files"), path_ / "schema_files");
  }
  ~ProgramDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  std::string program() const { return (path_ / "Veltrin").string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // A directory anyone may write, for the log files.
  std::string log_dir(const std::string& name = "log") const {
    fs::path d = path_ / name;
    fs::create_directories(d);
    ::chmod(d.c_str(), 0777);
    return d.string();
  }

 private:
  fs::path path_;
};

std::string read_file_text(const std::string& path) {
  std::string s;
  return common::read_file(path, s) ? s : std::string();
}

// Each look reads files or the database: a coarse step.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  return common::eventually(cond, limit, std::chrono::milliseconds(100));
}

std::future<common::CommandResult> run_async(std::vector<std::string> argv, std::chrono::seconds limit) {
  return std::async(std::launch::async, [argv = std::move(argv), limit] {
    common::CommandOptions o;
    o.timeout = limit;
    return common::run_command(argv, o);
  });
}

std::string describe(const common::CommandResult& r) {
  return fmt::format("exit {} signal {} timed out {} error '{}'\n--- out\n{}\n--- err\n{}", r.exit_code, r.term_signal,
                     r.timed_out, r.error, r.out, r.err);
}

class VeltrinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ = net_.add_namespace();
    veth_ = net_.add_veth(ns_, ns_);
    mac_ = wuro::getHwAddr(veth_.a, ns_);
    ASSERT_FALSE(mac_.empty());
    ASSERT_TRUE(server_.start());
  }

  json init_doc(const std::string& log_dir) const {
    return {{"interface", veth_.a},
            {"interface_namespace", ns_},
            {"MongoDB", {{"host", "127.0.0.1"}, {"port", std::to_string(server_.port())}}},
            {"Logging", {{"Directory", log_dir}, {"FileSize", 1024000}, {"FileCount", 3}}}};
  }
  void write(const std::string& path, const json& doc) {
    ASSERT_TRUE(common::write_file_atomic(path, doc.dump(4), 0644));
  }

  // A connection of the test's own to the server.
  std::unique_ptr<common::mongo::DbMongo> db() {
    auto d = std::make_unique<common::mongo::DbMongo>();
    json init = {{"databaseType", "MongoDB"},
                 {"MongoDB",
                  {{"host", "127.0.0.1"}, {"port", std::to_string(server_.port())}, {"name", "orvik_pon_controller"}}}};
    if (!d->connect(init)) return nullptr;
    return d;
  }
  json cntl_state() {
    auto d = db();
    if (!d) return nullptr;
    auto s = d->find("CNTL-STATE", mac_);
    return s ? *s : json(nullptr);
  }

  testkit::NetnsFixture net_;
  std::string ns_;
  testkit::VethPair veth_;
  std::string mac_;
  testkit::mongo::TestServer server_;
  ProgramDir dir_;
};

TEST_F(VeltrinProgram, WaitsForTheDatabaseRunsItsLoopAndStopsOnSigterm) {
  server_.stop();  // its port stays reserved for the restart
  const std::string init = dir_.file("VeltrinInit.json");
  write(init, init_doc(dir_.log_dir()));
  const std::string pid_file = dir_.file("veltrin.pid");
  auto run = run_async({dir_.program(), "-c", init, "-p", pid_file}, 60s);

  ASSERT_TRUE(eventually([&] { return !read_file_text(pid_file).empty(); }, 10s));
  const pid_t pid = std::stoi(read_file_text(pid_file));
  std::this_thread::sleep_for(3s);
  ASSERT_NE(run.wait_for(0s), std::future_status::ready) << describe(run.get());
  ASSERT_TRUE(server_.start());

  // A whole main-loop pass reached the database.
  EXPECT_TRUE(eventually(
      [&] {
        json s = cntl_state();
        return s.is_object() && s.contains("CNTL") && s["CNTL"].value("Loop Count", 0) >= 1;
      },
      25s));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  common::CommandResult r = run.get();
  EXPECT_TRUE(r.started && !r.timed_out && r.term_signal == 0 && r.exit_code == 0) << describe(r);
  EXPECT_NE(r.out.find("Mongo Db initialized"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cleaning up, please wait..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("CNTL {}  Ethernet Interface is {}:{}", mac_, ns_, veth_.a)), std::string::npos)
      << r.out;
  json state = cntl_state();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["CNTL"].value("Interface", ""), veth_.a);
  EXPECT_EQ(state["CNTL"].value("WURO Version", ""), "R5.0.0-WURO");
}

TEST_F(VeltrinProgram, SigtermWhileWaitingForTheDatabaseExitsZero) {
  server_.stop();
  // Short server selections: the layer is between two of them, or waiting
  // for the next, when the signal comes.
  json doc = init_doc(dir_.log_dir());
  doc["MongoDB"]["db_uri"] = fmt::format("mongodb://127.0.0.1:{}/?serverSelectionTimeoutMS=1000", server_.port());
  doc["MongoDB"]["name"] = "orvik_pon_controller";
  const std::string init = dir_.file("VeltrinInit.json");
  write(init, doc);
  const std::string pid_file = dir_.file("veltrin.pid");
  auto run = run_async({dir_.program(), "-c", init, "-p", pid_file}, 40s);
  ASSERT_TRUE(eventually([&] { return !read_file_text(pid_file).empty(); }, 10s));
  // Inside the database layer's retries.
  ASSERT_TRUE(eventually([&] { return read_file_text(dir_.file("log/veltrin.log")).find("Initializing Mongo Db") !=
                                      std::string::npos; },
                         15s));
  ASSERT_EQ(::kill(std::stoi(read_file_text(pid_file)), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  common::CommandResult r = run.get();
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_NE(r.out.find("Cleaning up, please wait..."), std::string::npos) << r.out;
}

// The database as a program of its own, so that it can be killed or
// frozen. Owner thread only.
class DatabaseProcess {
 public:
  DatabaseProcess(const ProgramDir& dir, const std::string& name)
      : port_file_(dir.file(name + ".port")), pid_file_(dir.file(name + ".pid")) {
    run_ = run_async({MONGO_TEST_SERVER_PATH, "--port", "0", "--port-file", port_file_, "--pid-file", pid_file_},
                     120s);
  }
  ~DatabaseProcess() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    run_.wait();
  }
  DatabaseProcess(const DatabaseProcess&) = delete;
  DatabaseProcess& operator=(const DatabaseProcess&) = delete;

  bool started() {
    if (!eventually([&] { return !read_file_text(port_file_).empty() && !read_file_text(pid_file_).empty(); }, 10s))
      return false;
    port_ = std::stoi(read_file_text(port_file_));
    pid_ = std::stoi(read_file_text(pid_file_));
    return true;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string port_file_, pid_file_;
  std::future<common::CommandResult> run_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The database stops answering while the controller runs: killed (refused
// connections), or frozen (its connections stay open and nothing comes
// back). SIGTERM still ends the program within 10 seconds, with status 0.
TEST_F(VeltrinProgram, SigtermEndsTheProgramSoonWhileTheDatabaseIsGoneOrFrozen) {
  const struct {
    const char* what;
    int signal;
  } cases[] = {{"killed", SIGKILL}, {"frozen", SIGSTOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DatabaseProcess database(dir_, std::string("db-") + c.what);
    ASSERT_TRUE(database.started());
    json doc = init_doc(dir_.log_dir(std::string("log-") + c.what));
    doc["MongoDB"]["port"] = std::to_string(database.port());
    const std::string init = dir_.file(std::string(c.what) + "-init.json");
    write(init, doc);
    const std::string pid_file = dir_.file(std::string(c.what) + ".pid");
    auto run = run_async({dir_.program(), "-c", init, "-p", pid_file}, 120s);
    ASSERT_TRUE(eventually([&] { return !read_file_text(pid_file).empty(); }, 10s));
    const pid_t pid = std::stoi(read_file_text(pid_file));

    // A whole pass first, so the controller is in its main loop.
    const json reach = {{"databaseType", "MongoDB"},
                        {"MongoDB",
                         {{"host", "127.0.0.1"},
                          {"port", std::to_string(database.port())},
                          {"name", "orvik_pon_controller"}}}};
    ASSERT_TRUE(eventually(
        [&] {
          common::mongo::DbMongo d;
          if (!d.connect(reach)) return false;
          auto s = d.find("CNTL-STATE", mac_);
          return s && s->contains("CNTL") && (*s)["CNTL"].value("Loop Count", 0) >= 1;
        },
        30s));
    ASSERT_EQ(::kill(database.pid(), c.signal), 0);
    // Let the controller's next database calls meet it.
    std::this_thread::sleep_for(1500ms);
    ASSERT_NE(run.wait_for(0s), std::future_status::ready) << describe(run.get());

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool ended = run.wait_for(10s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    if (!ended) ::kill(pid, SIGKILL);
    common::CommandResult r = run.get();
    EXPECT_TRUE(ended) << "still running " << took.count() << " ms after SIGTERM";
    EXPECT_TRUE(r.started && !r.timed_out && r.term_signal == 0 && r.exit_code == 0) << describe(r);
    EXPECT_NE(r.out.find("Cleaning up, please wait..."), std::string::npos) << r.out;
    std::printf("database %s: the controller ended %lld ms after SIGTERM\n", c.what,
                static_cast<long long>(took.count()));
  }
}

TEST_F(VeltrinProgram, RefusedStateReadExitsOne) {
  server_.fail_command("find", 2, -1, "find refused by the test");
  const std::string init = dir_.file("VeltrinInit.json");
  write(init, init_doc(dir_.log_dir()));
  common::CommandOptions o;
  o.timeout = 30s;
  common::CommandResult r = common::run_command({dir_.program(), "-c", init}, o);
  EXPECT_TRUE(r.started && !r.timed_out && r.exit_code == 1) << describe(r);
  EXPECT_NE(r.out.find(fmt::format("CNTL {}  State Read Failed", mac_)), std::string::npos) << r.out;
}

TEST_F(VeltrinProgram, NotRootExitsOne) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // Unprivileged, the process cannot enter a namespace: its interface is the
  // loopback of the namespace it runs in, which holds the database too.
  json doc = init_doc(dir_.log_dir());
  doc["interface"] = "lo";
  doc.erase("interface_namespace");
  const std::string init = dir_.file("VeltrinInit.json");
  write(init, doc);
  common::CommandOptions o;
  o.timeout = 30s;
  common::CommandResult r = common::run_command(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", dir_.program(), "-c", init}, o);
  EXPECT_TRUE(r.started && !r.timed_out && r.exit_code == 1) << describe(r);
  // The default log file is not writable for it: the console handler is
  // built on its own, on standard error.
  EXPECT_NE((r.out + r.err).find("PON Controller must be run with root privileges. Exiting...."), std::string::npos)
      << describe(r);
}

TEST_F(VeltrinProgram, ConfigNamesAndInterfaceArgument) {
  // Each run ends at the refused state read, after the interface was found;
  // the log directory tells which init file it read.
  server_.fail_command("find", 2, -1, "find refused by the test");
  common::logging::TempDir elsewhere;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program
    std::string init_path;
    std::string init_interface;
    std::string log_dir;
  };
  const std::string abs_init = elsewhere.file("abs-init.json");
  const std::vector<Case> cases = {
      {"absolute -c", {"-c", abs_init}, abs_init, veth_.a, dir_.log_dir("log-abs")},
      {"plain -c", {"-c", "plain-init.json"}, dir_.file("plain-init.json"), veth_.a, dir_.log_dir("log-plain")},
      {"-i EMPTY", {"-c", "empty-i.json", "-i", "EMPTY"}, dir_.file("empty-i.json"), veth_.a,
       dir_.log_dir("log-empty")},
      {"-i wins", {"-c", "with-i.json", "-i", veth_.a}, dir_.file("with-i.json"), "no-such-if0",
       dir_.log_dir("log-with-i")},
  };
  for (const auto& c : cases) {
    json doc = init_doc(c.log_dir);
    doc["interface"] = c.init_interface;
    write(c.init_path, doc);
    std::vector<std::string> argv{dir_.program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    common::CommandOptions o;
    o.timeout = 30s;
    common::CommandResult r = common::run_command(argv, o);
    EXPECT_TRUE(r.started && !r.timed_out && r.exit_code == 1) << c.name << ": " << describe(r);
    EXPECT_EQ(r.out.find("Unable to get MAC Address"), std::string::npos) << c.name << ": " << r.out;
    EXPECT_NE(read_file_text(c.log_dir + "/veltrin.log").find("State Read Failed"), std::string::npos) << c.name;
  }
}

TEST_F(VeltrinProgram, SecondStartReplacesThePidFile) {
  server_.fail_command("find", 2, -1, "find refused by the test");
  const std::string init = dir_.file("VeltrinInit.json");
  write(init, init_doc(dir_.log_dir()));
  const std::string pid_file = dir_.file("veltrin.pid");
  ASSERT_TRUE(common::write_file_atomic(pid_file, "12345678901234567890 from another run\n", 0644));
  std::vector<std::string> pids;
  for (int i = 0; i < 2; ++i) {
    common::CommandOptions o;
    o.timeout = 30s;
    common::CommandResult r = common::run_command({dir_.program(), "-c", init, "-p", pid_file}, o);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    pids.push_back(read_file_text(pid_file));
    EXPECT_FALSE(pids.back().empty());
    EXPECT_EQ(pids.back().find_first_not_of("0123456789"), std::string::npos) << pids.back();
  }
  EXPECT_NE(pids[0], pids[1]);
}

TEST_F(VeltrinProgram, ShutdownKeyWritesTheStateAndExitsZero) {
  {
    auto d = db();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->replace_now("CNTL-CFG", mac_, json{{"CNTL", {{"Shutdown", true}}}}));
  }
  const std::string init = dir_.file("VeltrinInit.json");
  write(init, init_doc(dir_.log_dir()));
  common::CommandOptions o;
  o.timeout = 40s;
  common::CommandResult r = common::run_command({dir_.program(), "-c", init}, o);
  EXPECT_TRUE(r.ok()) << describe(r);
  // The exit came after the main loop had stopped its threads and returned,
  // not from inside the pass.
  EXPECT_NE(r.out.find("Cleaning up, please wait..."), std::string::npos) << describe(r);
  json state = cntl_state();
  ASSERT_TRUE(state.is_object()) << describe(r);
  EXPECT_EQ(state["CNTL"].value("Shutdown", false), true);
}

TEST(VeltrinDemo, OnceRunsUntilTheControllerClaimsAnOlt) {
  TESTKIT_NEED_ROOT();
  common::CommandOptions o;
  o.timeout = 100s;
  common::CommandResult r = common::run_command(
      {DEMO_SCRIPT_PATH, "--once", "--no-build", "--build-dir", DEMO_BUILD_DIR, "--interval", "2", "--timeout", "80"},
      o);
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_NE(r.out.find("the controller claimed an OLT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OLTs.Unspecified: [\""), std::string::npos) << r.out;
  // And kept them over the passes that followed.
  EXPECT_NE(r.out.find("the controller kept all 3 OLTs claimed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace veltrin
