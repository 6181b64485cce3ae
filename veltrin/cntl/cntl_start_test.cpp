/*
 * Exercises the controller's start-up in two layers. The helpers for the command line, interface
 * choice, validation switch, device library options and pid file are called directly with small
 * inputs. The fixture then runs the whole of cntl_start inside the test process, with a
 * CntlStartServices whose callbacks record what they are given and read the fixture's fields at
 * call time, so a test sets those fields first and checks the records once cntl_start returns.
 * Retry timing is measured on a test clock, while database work goes to a real connection on a
 * local test server.
 */
#include "veltrin/cntl/cntl_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "testing/support/common/logging_testing.h"
#include "common/mongo_db.h"
#include "testing/mongo/test_server.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/defaults/embedded_defaults.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"
#include "veltrin/version.h"
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"
#include "wuro/wuro3/options.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using common::logging::Level;
using common::logging::LogCapture;

// Runs the parser on words placed after a program name. The pointers in argv point into the
// strings of words, which is a by-value parameter and so lives until the call returns; a pointer
// to a temporary string would dangle here.
CntlArgsParse parse(std::vector<std::string> words, std::FILE* out = nullptr, std::FILE* err = nullptr) {
  std::vector<const char*> argv{"Veltrin"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return cntl_parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
}

TEST(CntlParseArgs, ShortAndLongFormsAndDefaults) {
  struct Case {
    std::vector<std::string> words;
    std::string config, interface, pid_file;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {{}, "VeltrinInit.json", "EMPTY", "", false},
      {{"-c", "/etc/x.json", "-i", "ens9f0", "-p", "/run/v.pid", "-v"}, "/etc/x.json", "ens9f0", "/run/v.pid", true},
      {{"--config", "my.json", "--if", "eth1", "--pid-file", "p", "--verbose"}, "my.json", "eth1", "p", true},
      {{"-i", "EMPTY"}, "VeltrinInit.json", "EMPTY", "", false},
  };
  for (const auto& c : cases) {
    CntlArgsParse r = parse(c.words);
    // ASSERT rather than EXPECT, because the lines below dereference the optional, which is empty
    // when parsing failed.
    ASSERT_TRUE(r.args) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.args->config, c.config);
    EXPECT_EQ(r.args->interface, c.interface);
    EXPECT_EQ(r.args->pid_file, c.pid_file);
    EXPECT_EQ(r.args->verbose, c.verbose);
  }
}

TEST(CntlParseArgs, HelpShowsEveryOptionWithItsDefaultAndBadOptionsFail) {
  // Capture streams replace standard output and error, so the help text and the error text can
  // each be checked on their own.
  common::logging::Stream out, err;
  CntlArgsParse help = parse({"--help"}, out.f, err.f);
  EXPECT_FALSE(help.args);
  EXPECT_EQ(help.exit_status, 0);
  const std::string text = out.text();
  for (const char* s : {"PON Controller initialization file", "VeltrinInit.json",
                        "Name of local interface (e.g., ens9f0) connected to the OLT", "EMPTY",
                        "Path to the file to store the process ID (PID)",
                        "If supplied verbose mode will be set to true.", "--pid-file", "--if", "--config",
                        "--verbose"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;

  // Only a non-zero status is required for bad input, since the exact number is CLI11's choice.
  CntlArgsParse bad = parse({"--no-such-option"}, out.f, err.f);
  EXPECT_FALSE(bad.args);
  EXPECT_NE(bad.exit_status, 0);
  EXPECT_NE(err.text().find("--no-such-option"), std::string::npos);
  // An option that takes a value but is the last word is an error too; it does not fall back to
  // the default file name.
  CntlArgsParse missing = parse({"-c"}, out.f, err.f);
  EXPECT_FALSE(missing.args);
  EXPECT_NE(missing.exit_status, 0);
}

TEST(CntlStartPieces, InterfaceChoiceAndDisplay) {
  struct Case {
    std::string arg;
    json init;
    std::string want;
  };
  // The argument wins when it is a real name. With "EMPTY" the init file decides, and there both
  // empty text and a value that is not text, such as the number 7, count as no interface.
  const std::vector<Case> cases = {
      {"eth9", {{"interface", "ethX"}}, "eth9"},
      {"EMPTY", {{"interface", "ethX"}}, "ethX"},
      {"EMPTY", {{"interface", ""}}, ""},
      {"EMPTY", {{"interface", 7}}, ""},
      {"EMPTY", json::object(), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cntl_pick_interface(c.arg, c.init), c.want) << c.arg << " " << c.init.dump();
  EXPECT_EQ(cntl_pick_namespace({{"interface_namespace", "pon"}}), "pon");
  EXPECT_EQ(cntl_pick_namespace(json::object()), "");
  EXPECT_EQ(cntl_interface_display("eth1", "pon"), "pon:eth1");
  EXPECT_EQ(cntl_interface_display("eth1", ""), "eth1");
}

// Pins down that a missing section, a missing key, the text "false" and the number 0 all leave
// validation on, so a mistyped setting cannot switch it off by accident.
TEST(CntlStartPieces, ValidationIsOffOnlyForBooleanFalse) {
  EXPECT_TRUE(cntl_validation_on(json::object()));
  EXPECT_TRUE(cntl_validation_on({{"MongoDB", {{"host", "h"}}}}));
  EXPECT_TRUE(cntl_validation_on({{"MongoDB", {{"validate_cfg", true}}}}));
  EXPECT_TRUE(cntl_validation_on({{"MongoDB", {{"validate_cfg", "false"}}}}));
  EXPECT_TRUE(cntl_validation_on({{"MongoDB", {{"validate_cfg", 0}}}}));
  EXPECT_FALSE(cntl_validation_on({{"MongoDB", {{"validate_cfg", false}}}}));
}

TEST(CntlStartPieces, DeviceLibraryOptions) {
  const json init = {{"Logging", {{"Directory", "/tmp/l"}, {"FileSize", 20000}}}};
  // The "Veltrin" log section is there to be left out: only "WURO" and "OLT" may reach the device
  // library's destinations.
  const json cfg = {{"CNTL", {{"Force Report Thresholds", true}}},
                    {"Logging",
                     {{"WURO", {{"Console", "DEBUG"}}}, {"OLT", {{"File", "INFO"}}}, {"Veltrin", {{"File", "INFO"}}}}}};
  wuro::Options o = cntl_wuro_options("eth1", "pon", true, init, cfg);
  EXPECT_EQ(o.interface, "eth1");
  EXPECT_EQ(o.interfaceNamespace, "pon");
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.discoverOnus);
  EXPECT_FALSE(o.reacquireOnu);
  EXPECT_TRUE(o.forceReportThreshes);
  EXPECT_EQ(o.logFileOptions, init["Logging"]);
  // Equality of ordered_json depends on key order, so this also requires "WURO" to come before
  // "OLT".
  EXPECT_EQ(o.logDestinations, (json{{"WURO", {{"Console", "DEBUG"}}}, {"OLT", {{"File", "INFO"}}}}));
  // Defaults the start-up leaves alone.
  wuro::Options d;
  // Compared with a default-constructed Options instead of literal numbers, so the test still
  // holds when the library's defaults change.
  EXPECT_EQ(o.timeout, d.timeout);
  EXPECT_EQ(o.enableTimeout, d.enableTimeout);

  // Empty documents must give empty JSON objects, not null values, and leave the thresholds switch
  // off.
  wuro::Options bare = cntl_wuro_options("eth1", "", false, json::object(), json::object());
  EXPECT_EQ(bare.logFileOptions, json::object());
  EXPECT_EQ(bare.logDestinations, json::object());
  EXPECT_FALSE(bare.forceReportThreshes);
  EXPECT_FALSE(bare.verbose);
}

TEST(CntlStartPieces, PidFileIsReplacedWithTheBareProcessId) {
  common::logging::TempDir dir;
  const std::string path = dir.file("veltrin.pid");
  // The old content is longer than any process id, so writing over it without truncating would
  // leave a tail that the exact comparison below catches. The same comparison rejects a line end.
  ASSERT_TRUE(common::write_file_atomic(path, "999999999 left from an older run\n", 0644));
  ASSERT_TRUE(cntl_write_pid_file(path));
  std::string text;
  ASSERT_TRUE(common::read_file(path, text));
  EXPECT_EQ(text, std::to_string(::getpid()));

  std::string why;
  // A missing parent directory makes the write fail even for root, which a permission-based case
  // would not.
  EXPECT_FALSE(cntl_write_pid_file(dir.file("no-such-dir/veltrin.pid"), &why));
  EXPECT_FALSE(why.empty());
}

// cntl_start in this process: the test server as the database, a temporary
// program directory, a fake MAC lookup, the retry sleeps on a test clock that
// moves itself, and the device library and main loop replaced by recorders.
class CntlStartTest : public ::testing::Test {
 protected:
  // The address the fake lookup gives once its scripted answers are used up; log lines, the
  // heartbeat and the syslog records are checked against it.
  static constexpr const char* kMac = "02:00:5e:10:20:30";

  // With auto-advance a sleep moves the test clock by its own length instead of waiting, so retry
  // runs take no real time. t0_ is the zero point for elapsed().
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    clock_.set_auto_advance(true);
    t0_ = clock_.now();
  }
  // Start-up gives these loggers handlers that write to console_. The loggers outlast the fixture,
  // so the handlers have to go before the stream is closed.
  void TearDown() override {
    // The console stream closes with the fixture.
    for (const char* name : {"", "Veltrin"}) common::logging::get_logger(name).set_handlers({});
  }

  // The smallest init file that gets start-up through to the main loop. Validation is off so that
  // a test needs no schema directory unless it is about schemas; such tests erase the key, which
  // turns validation on.
  json init_doc() const {
    return {{"interface", "pon0"},
            {"MongoDB",
             {{"host", "127.0.0.1"}, {"port", std::to_string(server_.port())}, {"validate_cfg", false}}},
            {"Logging", {{"Directory", dir_.file("log")}}}};
  }
  void write_init(const json& init, const std::string& name = "VeltrinInit.json") {
    ASSERT_TRUE(common::write_file_atomic(dir_.file(name), init.dump(2), 0644));
  }
  // Puts the built schemas where start-up looks for them, in "schema_files" under the program
  // directory, which services() sets to dir_.
  void link_schemas() {
    std::filesystem::create_directory_symlink(std::string(built_schema_dir()), dir_.file("schema_files"));
  }
  // Seconds of test-clock time since SetUp. It is not reset between two cntl_start calls in one
  // test, so later runs continue from where the earlier one ended.
  double elapsed() const { return std::chrono::duration<double>(clock_.now() - t0_).count(); }

  // Builds the replacements for what start-up reaches outside itself. The callbacks hold this, so
  // the result must not outlive the fixture, and a field such as euid_ or stop_after_ may still be
  // changed after this call because it is read when the callback runs.
  CntlStartServices services() {
    CntlStartServices s;
    s.clock = &clock_;
    s.euid = [this] { return euid_; };
    s.program_dir = dir_.path();
    s.out = out_.f;
    s.log_destinations.file_path = dir_.file("veltrin.log");
    // Nothing creates this socket, so the test's messages do not end up in the machine's own
    // syslog.
    s.log_destinations.syslog_socket = dir_.file("no-syslog.sock");
    s.log_destinations.console = console_.f;
    s.log_destinations.fallback_console = console_.f;
    s.log_destinations.print = console_.f;
    s.db_options.server_selection_timeout_ms = 3000;
    // A handler would change signal handling for the whole test process; only the SIGTERM test
    // turns it on.
    s.install_sigterm = false;
    // Records each lookup, then hands out hw_answers_ from the front and kMac after that. With
    // {""} the first call finds no address and the second returns kMac.
    s.get_hw_addr = [this](const std::string& name, const std::string& ns) {
      hw_calls_.push_back({name, ns});
      if (hw_answers_.empty()) return std::string(kMac);
      std::string a = hw_answers_.front();
      hw_answers_.erase(hw_answers_.begin());
      return a;
    };
    // The running flag is derived from the clock: it turns false at the first check at or after
    // stop_after_ seconds. The default of 1e9 means a run is not stopped this way.
    s.running = [this] { return elapsed() < stop_after_; };
    // Keeps the options and returns a null API, so no device is touched. A null api_options_
    // afterwards proves that start-up ended before it reached the device library.
    s.make_api = [this](std::shared_ptr<const wuro::Options> o) {
      api_options_ = o;
      return std::shared_ptr<wuro::OrvikApi>();
    };
    s.start_heartbeat = [this](Collections&, const std::string& mac, int interval) {
      hb_mac_ = mac;
      hb_interval_ = interval;
      // The heartbeat object belongs to start-up and may be gone when the test looks, so stop() is
      // recorded through a pointer to a flag in the fixture.
      struct Hb final : CntlStartedHeartbeat {
        bool* stopped;
        explicit Hb(bool* s) : stopped(s) {}
        void stop() override { *stopped = true; }
      };
      return std::make_unique<Hb>(&hb_stopped_);
    };
    // The references are only good during the call, so everything checked later is copied out.
    // Returning at once stands for a main loop that has ended, and the last line notes whether the
    // heartbeat was still alive at that moment.
    s.run_main = [this](json& state, ControllerAttrs& attrs, Collections&) {
      main_state_ = state;
      main_mac_ = attrs.get_address();
      main_ns_ = attrs.get_interface_namespace();
      main_dir_ = attrs.get_working_dir();
      hb_stopped_before_main_end_ = hb_stopped_;
    };
    return s;
  }

  // Reads the controller's syslog collection over a separate connection. The database type and
  // name, absent from init_doc(), are set here and must match the database start-up writes to. No
  // value means the connection failed, as opposed to an empty list of records.
  std::optional<std::vector<json>> syslog_records() {
    common::mongo::DbMongo db;
    json init = init_doc();
    init["databaseType"] = "MongoDB";
    init["MongoDB"]["name"] = "orvik_pon_controller";
    if (!db.connect(init)) return std::nullopt;
    return db.get_documents("SYSLOG-CNTL", json::object());
  }

  testkit::mongo::TestServer server_;
  common::ManualClock clock_;
  common::Clock::time_point t0_;
  common::logging::TempDir dir_;
  common::logging::Stream out_, console_;
  // Collects across every cntl_start call in a test, so exact counts after a second run need a
  // clear() first.
  LogCapture log_{"Veltrin"};
  unsigned euid_ = 0;
  double stop_after_ = 1e9;
  std::vector<std::string> hw_answers_;
  std::vector<std::pair<std::string, std::string>> hw_calls_;
  std::shared_ptr<const wuro::Options> api_options_;
  std::string hb_mac_;
  int hb_interval_ = 0;
  bool hb_stopped_ = false;
  // Starts as true so that the check for false fails if the main loop was not reached at all.
  bool hb_stopped_before_main_end_ = true;
  // Empty as long as the main loop has not been called, which is how the failure tests show that
  // start-up stopped early.
  std::optional<json> main_state_;
  std::string main_mac_, main_ns_, main_dir_;
};

TEST_F(CntlStartTest, StartsTheDeviceLibraryAndMainLoopWithTheStateAndCleansUp) {
  json init = init_doc();
  init["interface_namespace"] = "ponns";
  init["Logging"]["FileSize"] = 20480;
  init["Logging"]["FileCount"] = 2;
  write_init(init);
  CntlArgs args;
  args.verbose = true;
  EXPECT_EQ(cntl_start(args, services()), 0);

  EXPECT_NE(out_.text().find("************* VELTRIN: Starting PON Controller Version: R5.0.0 ***********"),
            std::string::npos);
  // One lookup proves that the first pass of the retry loop succeeded; the name and namespace are
  // passed separately, and joined as "ponns:pon0" only for the log.
  ASSERT_EQ(hw_calls_.size(), 1u);
  EXPECT_EQ(hw_calls_[0], std::make_pair(std::string("pon0"), std::string("ponns")));
  // "Initializing Logging..." comes before the logger exists: not seen.
  for (const char* line : {"Logging successfully initialized", "Initializing Mongo Db...",
                           "Mongo Db initialized", "Cleaning up, please wait..."})
    EXPECT_EQ(log_.count_exact(Level::Info, line), 1u) << line;
  EXPECT_TRUE(log_.has(Level::Info, "libmongoc=="));
  EXPECT_EQ(log_.count_exact(Level::Info, fmt::format("CNTL {}  Ethernet Interface is ponns:pon0", kMac)), 1u);
  EXPECT_EQ(log_.count_exact(Level::Info, fmt::format("CNTL {}  Starting WURO...", kMac)), 1u);
  EXPECT_EQ(log_.count_exact(Level::Info,
                             fmt::format("CNTL {}  Running WURO Version: {}", kMac, wuro::OrvikApi::getVersion())),
            1u);
  // validate_cfg false: no validator.
  EXPECT_FALSE(log_.has(Level::Info, "Initializing schema validator..."));
  // No time passed on the test clock, so no retry sleep took place.
  EXPECT_EQ(elapsed(), 0.0);

  ASSERT_TRUE(api_options_);
  EXPECT_EQ(api_options_->interface, "pon0");
  EXPECT_EQ(api_options_->interfaceNamespace, "ponns");
  EXPECT_TRUE(api_options_->verbose);
  EXPECT_FALSE(api_options_->discoverOnus);
  // Converting both sides to nlohmann::json sorts the keys, so the comparison does not depend on
  // the order in which they were written.
  EXPECT_EQ(nlohmann::json(api_options_->logFileOptions), nlohmann::json(init["Logging"]));
  // Every OLT of the device library builds its ONUs from the library's own
  // ONU classes.
  EXPECT_NE(dynamic_cast<wuro::WuroOnuKinds*>(wuro::defaultOnuKinds().get()), nullptr);

  // The first configuration read created the controller's document from
  // "Default"; the CNTL section is there again before the loop.
  ASSERT_TRUE(main_state_);
  EXPECT_EQ(main_mac_, kMac);
  EXPECT_EQ(main_ns_, "ponns");
  EXPECT_EQ(main_dir_, dir_.path());
  EXPECT_EQ((*main_state_)["CNTL"].value("Interface", ""), "pon0");
  EXPECT_EQ((*main_state_)["CNTL"].value("Version", ""), "R5.0.0");
  EXPECT_EQ((*main_state_)["CNTL"].value("WURO Version", ""), wuro::OrvikApi::getVersion());
  EXPECT_EQ(hb_mac_, kMac);
  EXPECT_EQ(hb_interval_, CNTL_HB_INTERVAL);
  // Together with the next line this fixes the order: the heartbeat outlives the main loop and is
  // stopped before cntl_start returns.
  EXPECT_FALSE(hb_stopped_before_main_end_);
  EXPECT_TRUE(hb_stopped_);

  auto records = syslog_records();
  ASSERT_TRUE(records);
  // Records with other messages may be in the collection, so only the start message is counted,
  // and it must appear exactly once.
  int started = 0;
  for (const auto& r : *records)
    if (r.value("message", "") == "Controller Started: Version R5.0.0, WURO " + wuro::OrvikApi::getVersion()) {
      ++started;
      EXPECT_EQ(r.value("severity", ""), "6-INFO");
      EXPECT_EQ(r.value("device ID", ""), kMac);
    }
  EXPECT_EQ(started, 1);
}

// The expected line carries the MAC address, so the root check comes after the retry loop, yet
// before the device library is created.
TEST_F(CntlStartTest, NotRootExitsOneBeforeTheDeviceLibrary) {
  write_init(init_doc());
  euid_ = 1000;
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 1);
  EXPECT_EQ(log_.count_exact(Level::Critical,
                             fmt::format("CNTL {}  PON Controller must be run with root privileges. Exiting....", kMac)),
            1u);
  EXPECT_FALSE(api_options_);
  EXPECT_FALSE(main_state_);
}

// The database can be connected to but its finds are refused. Unlike a failed connection this is
// not retried: start-up gives up with status 1.
TEST_F(CntlStartTest, UnreadableStateExitsOne) {
  write_init(init_doc());
  server_.fail_command("find", 2, -1, "find refused by the test");
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 1);
  EXPECT_EQ(log_.count_exact(Level::Critical, fmt::format("CNTL {}  State Read Failed", kMac)), 1u);
  EXPECT_FALSE(api_options_);
  EXPECT_FALSE(main_state_);
}

TEST_F(CntlStartTest, NoInterfaceRetriesEveryFiveSecondsUntilStopped) {
  json init = init_doc();
  init["interface"] = "";
  write_init(init);
  // Passes run at 0, 5 and 10 seconds. The third sleep ends at 15, where the running check fails,
  // hence three warnings and 15 seconds in all although the limit is 12.
  stop_after_ = 12;
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 0);
  EXPECT_EQ(log_.count_exact(Level::Warning, "No interface specified. Correct the problem in VeltrinInit.json"), 3u);
  EXPECT_EQ(log_.count_exact(Level::Warning, "Sleeping for 5 seconds..."), 3u);
  EXPECT_EQ(elapsed(), 15.0);
  EXPECT_TRUE(hw_calls_.empty());
  EXPECT_EQ(log_.count_exact(Level::Info, "Cleaning up, please wait..."), 1u);
  // Logging is set up once, however often the file is read.
  EXPECT_EQ(log_.count_exact(Level::Info, "Logging successfully initialized"), 1u);
  EXPECT_FALSE(main_state_);
}

// Uses the real handler and the main loop's own flag. cntl_start runs on a second thread because
// this one has to send the signal while start-up sleeps.
TEST_F(CntlStartTest, SigtermEndsTheRetrySleepWithStatusZero) {
  json init = init_doc();
  init["interface"] = "";
  write_init(init);
  clock_.set_auto_advance(false);  // the sleep ends only when woken
  CntlStartServices s = services();
  s.install_sigterm = true;
  s.running = nullptr;  // the main loop's flag, which the handler clears
  auto run = std::async(std::launch::async, [&] { return cntl_start(CntlArgs{}, s); });
  // Waits until start-up is asleep on the clock. A signal sent before the handler was in place
  // would end the test process by its default action.
  ASSERT_TRUE(clock_.await_waiters(1));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_FALSE(cntl_is_running());
  // The flag is shared by the whole process and the signal cleared it, so it is set again for the
  // tests that follow.
  cntl_set_running();
  // The clock did not move, so the sleep was ended by the signal and did not run its length.
  EXPECT_EQ(elapsed(), 0.0);
  EXPECT_EQ(log_.count_exact(Level::Info, "Cleaning up, please wait..."), 1u);
}

TEST_F(CntlStartTest, InterfaceArgumentWinsOverTheInitFileUnlessItIsEmpty) {
  write_init(init_doc());
  CntlArgs args;
  args.interface = "eth7";
  EXPECT_EQ(cntl_start(args, services()), 0);
  ASSERT_EQ(hw_calls_.size(), 1u);
  EXPECT_EQ(hw_calls_[0].first, "eth7");

  // Both runs append to the same list, so it is emptied to let the second count start from zero.
  hw_calls_.clear();
  args.interface = "EMPTY";
  EXPECT_EQ(cntl_start(args, services()), 0);
  ASSERT_EQ(hw_calls_.size(), 1u);
  EXPECT_EQ(hw_calls_[0].first, "pon0");
}

TEST_F(CntlStartTest, MacIsReadUntilFoundThenNeverAgainAndTheSleepBecomesTen) {
  json init = init_doc();
  // Keeps the loop retrying after the MAC address is known, which is needed to see the longer
  // sleep and the absence of further lookups.
  init["databaseType"] = "Oracle";  // refused by the database layer
  write_init(init);
  hw_answers_ = {""};
  // The check at 15 seconds still passes and the one at 25 does not, so there are three passes and
  // 5 + 10 + 10 = 25 seconds of sleep.
  stop_after_ = 20;
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 0);
  // 0: no MAC, sleep 5; 5: MAC, no database, sleep 10; 15: again, sleep 10.
  EXPECT_EQ(hw_calls_.size(), 2u);
  EXPECT_EQ(log_.count_exact(Level::Warning, "Unable to get MAC Address for interface pon0"), 1u);
  EXPECT_EQ(log_.count_exact(Level::Warning, "Sleeping for 5 seconds..."), 1u);
  EXPECT_EQ(log_.count_exact(Level::Warning, "Sleeping for 10 seconds..."), 2u);
  EXPECT_EQ(log_.count_exact(
                Level::Error, "Unable to correctly configure connection to MongoDB. Correct the problem in VeltrinInit.json"),
            2u);
  EXPECT_EQ(elapsed(), 25.0);
  EXPECT_FALSE(main_state_);
}

TEST_F(CntlStartTest, SchemaValidatorIsNeededUnlessValidationIsOff) {
  json init = init_doc();
  // Without the key validation is on, so the validator becomes one of the conditions for leaving
  // the retry loop.
  init["MongoDB"].erase("validate_cfg");
  write_init(init);
  stop_after_ = 1;
  // No schema directory beside the program: no database start, sleep 10.
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 0);
  EXPECT_EQ(log_.count_exact(Level::Error,
                             "Unable to initialize database schema validation - verify the schema files are present"),
            1u);
  // The validator comes before the database in each pass, so its failure means the database is not
  // even tried.
  EXPECT_FALSE(log_.has(Level::Info, "Initializing Mongo Db..."));
  EXPECT_EQ(elapsed(), 10.0);
  EXPECT_FALSE(main_state_);

  log_.clear();
  link_schemas();
  // The clock already stands at 10 seconds, past the earlier limit of 1, so without this the
  // second run would be told to stop at its first check.
  stop_after_ = 1e9;
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 0);
  EXPECT_EQ(log_.count_exact(Level::Info, "Initializing schema validator..."), 1u);
  EXPECT_EQ(log_.count_exact(Level::Info, "Schema validator initialized"), 1u);
  EXPECT_TRUE(main_state_);
}

TEST_F(CntlStartTest, ACollectionWithoutASchemaIsReportedOnceAtStartUp) {
  // The shipped schemas but the switch configuration's.
  const std::filesystem::path current = std::filesystem::path(dir_.file("schema_files")) / "current";
  // A real directory with copies instead of link_schemas(), because one schema has to be left out
  // without touching the built set.
  std::filesystem::create_directories(current);
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(built_schema_dir()) / "current"))
    if (f.path().filename() != "SWI-CFG.json") std::filesystem::copy_file(f.path(), current / f.path().filename());
  json init = init_doc();
  init["MongoDB"].erase("validate_cfg");
  write_init(init);
  CntlStartServices s = services();
  // The loop reads the switch default like every pass would: still one line.
  s.run_main = [](json&, ControllerAttrs&, Collections& db) {
    // Repeated reads of a collection with no schema must not repeat the warning.
    for (int i = 0; i < 3; ++i) db.db_get_config("SWI", "02:00:5e:00:00:01");
  };
  EXPECT_EQ(cntl_start(CntlArgs{}, s), 0);
  EXPECT_EQ(log_.count_exact(Level::Warning, "Validator does not exist for collection SWI-CFG. Validation not performed."),
            1u);
  // Matches the start of the message for any collection, so it also shows that no other collection
  // lacks a schema.
  EXPECT_EQ(log_.count(Level::Warning, "Validator does not exist"), 1u);
}

TEST_F(CntlStartTest, InitFileTypeErrorIsPrintedBeforeLoggingAndRetried) {
  json init = init_doc();
  // Text where a number is expected. Logging cannot be set up from this file, so the messages have
  // to appear as plain "VELTRIN:" prints on the out stream.
  init["Logging"]["FileSize"] = "big";
  write_init(init);
  stop_after_ = 1;
  EXPECT_EQ(cntl_start(CntlArgs{}, services()), 0);
  const std::string text = out_.text();
  EXPECT_NE(text.find("VELTRIN: ERROR - Unrecoverable error in VeltrinInit.json. Please correct the problem"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("VELTRIN: Sleeping for 5 seconds..."), std::string::npos) << text;
  EXPECT_NE(text.find("VELTRIN: Cleaning up, please wait..."), std::string::npos) << text;
  EXPECT_FALSE(log_.has(Level::Info, "Logging successfully initialized"));
  // The pass ends at the faulty file, before the interface is looked at; the MAC is therefore
  // still unknown and the sleep is the short one of 5 seconds.
  EXPECT_TRUE(hw_calls_.empty());
}

// Each file names a different interface, so the recorded lookups tell which file was read. The
// plain name is found in dir_ because services() makes that the program directory.
TEST_F(CntlStartTest, ConfigNameIsAbsoluteOrInTheProgramDirectory) {
  common::logging::TempDir elsewhere;
  json init = init_doc();
  init["interface"] = "from-abs";
  ASSERT_TRUE(common::write_file_atomic(elsewhere.file("abs.json"), init.dump(), 0644));
  init["interface"] = "from-plain";
  write_init(init, "plain.json");

  CntlArgs args;
  args.config = elsewhere.file("abs.json");
  EXPECT_EQ(cntl_start(args, services()), 0);
  args.config = "plain.json";
  EXPECT_EQ(cntl_start(args, services()), 0);
  ASSERT_EQ(hw_calls_.size(), 2u);
  EXPECT_EQ(hw_calls_[0].first, "from-abs");
  EXPECT_EQ(hw_calls_[1].first, "from-plain");
}

}  // namespace
}  // namespace veltrin
