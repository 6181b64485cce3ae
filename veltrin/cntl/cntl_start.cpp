/*
 * Takes the controller from its command line to the main loop and back to an exit code. Start-up
 * retries the init file, the MAC address, the schema validator and the database until all work or
 * a stop arrives; later failures, such as an unreadable state or missing root rights, end it at
 * once. SIGTERM goes from the handler through a pipe to a watcher thread, which wakes the retry
 * sleep and shuts the database layer down. The order matters: logging needs the init file, the
 * attributes need the MAC address, and the main loop needs the library object set on them.
 */
#include "veltrin/cntl/cntl_start.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "common/atomic_file.h"
#include "common/daemon_logging.h"
#include "common/thread.h"
#include "veltrin/cntl/cntl_heartbeat.h"
#include "veltrin/cntl/cntl_services.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_state.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/exception_report.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/schema_validation.h"
#include "veltrin/utils/versions.h"
#include "veltrin/version.h"
#include "wuro/lib/interfaces.h"
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"
#include "wuro/wuro3/options.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// Returns the named section, or a shared empty object when it is missing or not an object, so
// callers can search the result without checks. The reference may point into doc, which must
// outlive it.
const json& section_of(const json& doc, std::string_view name) {
  static const json kEmpty = json::object();
  if (!doc.is_object()) return kEmpty;
  auto it = doc.find(name);
  return it != doc.end() && it->is_object() ? *it : kEmpty;
}

// Gives an empty string for a missing key and for a value of another type: an "interface" of 5
// reads as no interface.
std::string text_of(const json& doc, std::string_view key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true" and the number 1 read as false.
bool true_of(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// Flushed line by line, so the messages show at once even when the output is a file or a pipe.
void print(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

// SIGTERM: the handler clears the main loop's running flag and writes one
// byte to a pipe, both async-signal-safe. The watcher thread reads the pipe
// and does what a handler may not: wakes the retry loop's sleep and ends the
// database layer's connection retries, so a SIGTERM during start-up stops
// the process too. The write end is a lock-free atomic: the handler may run
// on any thread.
std::atomic<int> g_sigterm_write_fd{-1};

void on_sigterm(int) {
  // The write below may change errno, and the interrupted code may be about to read it.
  const int saved = errno;
  cntl_stop_running();
  if (const int fd = g_sigterm_write_fd.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// The retry loop's sleep, cut short by SIGTERM. Any thread.
class StartSleep {
 public:
  explicit StartSleep(common::Clock& clock) : clock_(clock) {}

  // False when woken by a stop.
  bool sleep(int seconds, const std::function<bool()>& running) {
    std::unique_lock lk(m_);
    // The wait gives back the condition's last value: true after a wake or a stop, false when the
    // time ran out. The negation makes a full sleep true. woken_ is never cleared, so a wake that
    // comes before the sleep is not lost, and later sleeps end at once.
    return !clock_.wait_for(cv_, lk, std::chrono::seconds(seconds), [&] { return woken_ || !running(); });
  }
  void wake() {
    {
      // Set under the lock, so the change cannot fall between the sleeper's test of the condition
      // and its wait, where the notification would be missed.
      std::lock_guard lk(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  common::Clock& clock_;
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Owns the pipe, the handler and the watcher thread; the handler stays in
// place until this goes, through the whole clean-up. Owner thread only.
class SigtermWatch {
 public:
  explicit SigtermWatch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    // Without a pipe both ends stay -1: the handler still clears the running flag, but start()
    // creates no thread and nothing wakes the sleep.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    // Published before the handler is installed, so the first signal already finds the pipe.
    g_sigterm_write_fd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by the signal are restarted where the system allows it, instead of
    // failing with EINTR in unrelated code.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  // Starts the thread; after the exception hook is in place.
  void start() {
    if (fds_[0] < 0) return;
    thread_ = common::OwnedThread("CNTL Signal", common::with_exception_hook([this](std::stop_token st) {
      while (!st.stop_requested()) {
        char byte = 0;
        // Blocks until a byte comes; a stop request alone does not end it, which is why the
        // destructor writes a byte of its own. Each signal's byte is read singly and leads to one
        // call of on_signal_.
        ssize_t n = ::read(fds_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || closing_.load()) return;
        on_signal_();
      }
    }));
  }
  // The order matters: the default action comes back first, then the handler's descriptor is
  // withdrawn, then the thread is ended, and the pipe is closed last.
  ~SigtermWatch() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    g_sigterm_write_fd.store(-1);
    // Set before the byte is written, so the watcher takes that byte as the end and not as a
    // signal.
    closing_.store(true);
    if (fds_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
    }
    // The thread must be gone before the descriptors are closed, or it could read from a number
    // that has since been given to another file.
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SigtermWatch(const SigtermWatch&) = delete;
  SigtermWatch& operator=(const SigtermWatch&) = delete;

 private:
  const std::function<void()> on_signal_;
  // Index 0 is the read end, for the watcher; index 1 is the write end, for the handler and the
  // destructor.
  int fds_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  common::OwnedThread thread_;
};

// Owner thread only.
class RealHeartbeat final : public CntlStartedHeartbeat {
 public:
  RealHeartbeat(Collections& db, const std::string& mac, int interval) : hb_(db, mac, interval) { hb_.start(); }
  void stop() override { hb_.stop(); }

 private:
  CntlHeartbeat hb_;
};

}  // namespace

// Gives either args, after a successful parse, or exit_status, when the program should end without
// starting. A request for help takes the second way too.
CntlArgsParse cntl_parse_args(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  CntlArgs a;
  CLI::App app{"PON Controller", "Veltrin"};
  app.add_option("-c,--config", a.config, "PON Controller initialization file")->capture_default_str();
  app.add_option("-i,--if", a.interface, "Name of local interface (e.g., ens9f0) connected to the OLT")
      ->capture_default_str();
  app.add_option("-p,--pid-file", a.pid_file, "Path to the file to store the process ID (PID)");
  app.add_flag("-v,--verbose", a.verbose, "If supplied verbose mode will be set to true.");
  CntlArgsParse r;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a help request as a ParseError with exit code 0. Its text goes to the normal
    // output; real errors go to the error stream with their own code.
    const bool help = e.get_exit_code() == 0;
    std::string text = help ? app.help() : fmt::format("{}\nRun with --help for more information.\n", e.what());
    std::FILE* where = help ? (out ? out : stdout) : (err ? err : stderr);
    std::fprintf(where, "%s", text.c_str());
    std::fflush(where);
    r.exit_status = e.get_exit_code();
    return r;
  }
  r.args = a;
  return r;
}

// The directory of the running executable, whatever the working directory is: /opt/app/bin/prog
// gives /opt/app/bin. Empty when the link cannot be read.
std::string cntl_program_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

// Writes the number alone, with no line end. *error is set only on failure, and only when the
// caller passed a pointer.
bool cntl_write_pid_file(const std::string& path, std::string* error) {
  common::WErr r = common::write_file_atomic(path, std::to_string(::getpid()), 0644);
  if (!r && error) *error = r.error;
  return r.ok;
}

// The command line wins over the init file. Only the value kNoInterfaceArg leads to the file's
// "interface"; an empty argument is returned as it is, and cntl_start then reports that no
// interface is specified.
std::string cntl_pick_interface(const std::string& interface_arg, const json& init) {
  if (interface_arg != kNoInterfaceArg) return interface_arg;
  return text_of(init, "interface");
}

std::string cntl_pick_namespace(const json& init) { return text_of(init, "interface_namespace"); }

// For example, interface eth1 in namespace pon shows as pon:eth1, and without a namespace as eth1.
std::string cntl_interface_display(const std::string& interface, const std::string& ns) {
  return ns.empty() ? interface : ns + ":" + interface;
}

// Validation is on unless validate_cfg is exactly false. A missing section, a missing key or a
// string such as "false" leaves it on.
bool cntl_validation_on(const json& init) {
  const json& mongo = section_of(init, "MongoDB");
  auto it = mongo.find("validate_cfg");
  return !(it != mongo.end() && it->is_boolean() && !it->get<bool>());
}

// Draws on two sources: the log file options come from the init file, the log destinations and the
// forced report thresholds from the controller's configuration in the database.
wuro::Options cntl_wuro_options(const std::string& interface, const std::string& ns, bool verbose, const json& init,
                                const json& cntl_cfg) {
  wuro::Options o;
  o.interface = interface;
  o.interfaceNamespace = ns;
  o.verbose = verbose;
  o.discoverOnus = false;
  o.logFileOptions = section_of(init, "Logging");
  json destinations = json::object();
  const json& logging = section_of(cntl_cfg, "Logging");
  // Only these two destinations are passed on; one missing from the configuration is left out, not
  // filled with a default.
  for (const char* name : {"WURO", "OLT"})
    if (auto it = logging.find(name); it != logging.end()) destinations[name] = *it;
  o.logDestinations = std::move(destinations);
  o.reacquireOnu = false;
  o.forceReportThreshes = true_of(section_of(cntl_cfg, "CNTL"), "Force Report Thresholds");
  return o;
}

int cntl_start(const CntlArgs& args, const CntlStartServices& services) {
  common::Clock& clock = services.clock ? *services.clock : common::default_clock();
  std::FILE* out = services.out ? services.out : stdout;
  const std::string program_dir = services.program_dir.empty() ? cntl_program_dir() : services.program_dir;
  const std::string version(VERSION);
  const std::function<bool()> running = services.running ? services.running : [] { return cntl_is_running(); };

  print(out, fmt::format("************* VELTRIN: Starting PON Controller Version: {} ***********", version));
  if (!args.pid_file.empty()) {
    std::string why;
    if (!cntl_write_pid_file(args.pid_file, &why))
      print(out, fmt::format("VELTRIN: ERROR - Unable to write the process ID to {}: {}", args.pid_file, why));
  }

  Collections db(services.db_options);
  StartSleep start_sleep(clock);
  // Declared after db and start_sleep because its callback uses both: it is destroyed before them,
  // and its thread is joined by then.
  std::unique_ptr<SigtermWatch> sigterm;
  if (services.install_sigterm) {
    sigterm = std::make_unique<SigtermWatch>([&] {
      start_sleep.wake();
      db.db().shutdown();
    });
  }
  setup_thread_excepthook();
  common::set_thread_name("CNTL");
  if (sigterm) sigterm->start();

  bool logging_ready = false;
  // Logged from this thread, never from the handler.
  const auto stopped_before_main = [&] {
    if (logging_ready)
      LOG_INFO("Cleaning up, please wait...");
    else
      print(out, "VELTRIN: Cleaning up, please wait...");
    return kExitStopped;
  };

  std::unique_ptr<JsonSchemaValidator> validator;
  std::string mac, interface, ns, display;
  int sleep_time = kStartSleepNoMac;
  json init;
  // The init file is read again on each turn, so a correction to it takes effect without a
  // restart. The only ways out are a started database and a stop.
  while (true) {
    if (!running()) return stopped_before_main();
    std::optional<json> read = common::cntl_get_init(args.config, program_dir, version, out);
    if (!read) {
      print(out, "VELTRIN: ERROR - Unrecoverable error in VeltrinInit.json. Please correct the problem");
    } else {
      init = std::move(*read);
      // Done once, with the first init file that could be read; later turns do not set up logging
      // again. Until then, messages go to out.
      if (!logging_ready) {
        LOG_INFO("Initializing Logging...");
        cntl_log_init(init, services.log_destinations);
        logging_ready = true;
        LOG_INFO("Logging successfully initialized");
        LOG_INFO("[{}]", fmt::join(get_component_versions(), ", "));
      }
      // Once a MAC address is found, interface, namespace and address stay fixed, even if the init
      // file changes on a later turn.
      if (mac.empty()) {
        interface = cntl_pick_interface(args.interface, init);
        if (!interface.empty()) {
          ns = cntl_pick_namespace(init);
          display = cntl_interface_display(interface, ns);
          mac = services.get_hw_addr ? services.get_hw_addr(interface, ns) : wuro::getHwAddr(interface, ns);
          if (mac.empty()) LOG_WARN("Unable to get MAC Address for interface {}", display);
        } else {
          LOG_WARN("No interface specified. Correct the problem in VeltrinInit.json");
        }
      }
      if (!mac.empty()) {
        sleep_time = kStartSleepWithMac;
        const bool validate = cntl_validation_on(init);
        bool usable = true;
        // Kept across turns once built. If a later init file turns validation off, db_start gets a
        // null pointer although the validator exists.
        if (validate && !validator) {
          LOG_INFO("Initializing schema validator...");
          try {
            validator = std::make_unique<JsonSchemaValidator>(std::filesystem::path(program_dir) / "schema_files");
            LOG_INFO("Schema validator initialized");
            // Said once here: the reads of such a collection do not repeat it.
            validator->report_missing_validators(
                std::vector<std::string>(std::begin(kValidatedCollections), std::end(kValidatedCollections)));
          } catch (const std::exception&) {
            LOG_ERROR("Unable to initialize database schema validation - verify the schema files are present");
            usable = false;
          }
        }
        if (usable) {
          LOG_INFO("Initializing Mongo Db...");
          if (db.db_start(program_dir, init, version, validate ? validator.get() : nullptr)) {
            LOG_INFO("Mongo Db initialized");
            break;
          }
          // A stop also shuts the database layer down and can make db_start fail, so it is ruled
          // out before the configuration is blamed.
          if (!running()) return stopped_before_main();
          LOG_ERROR("Unable to correctly configure connection to MongoDB. Correct the problem in VeltrinInit.json");
        }
      }
    }
    if (logging_ready)
      LOG_WARN("Sleeping for {} seconds...", sleep_time);
    else
      print(out, fmt::format("VELTRIN: Sleeping for {} seconds...", sleep_time));
    // A false result means that the sleep was cut short by a stop, not that the time is over.
    if (!start_sleep.sleep(sleep_time, running)) return stopped_before_main();
  }

  // A stop between the database steps ends start-up as a stop, not as the
  // failed read the stopping layer would report next.
  db.db_create_defaults();
  if (!running()) return stopped_before_main();
  const bool onu_cache = true_of(section_of(init, "Local Copy"), "ONU-STATE");
  ControllerAttrs attrs(db, mac, interface, ns, version, program_dir, onu_cache);

  json state = cntl_get_state(attrs, db);
  if (!running()) return stopped_before_main();
  json cfg = json::object();
  if (!state.is_null()) {
    cfg = db.db_get_config("CNTL", mac, &state);
    if (!running()) return stopped_before_main();
    // Read from the state because db_get_config was given it to record the failure in. The flag
    // alone does not end start-up; that happens below, when the configuration came back empty.
    if (true_of(section_of(state, "CNTL"), "CFG Read Failed")) LOG_CRIT("CNTL {}  Configuration Read Failed", mac);
  } else {
    LOG_CRIT("CNTL {}  State Read Failed", mac);
  }
  // Ends start-up when there is no state to work on or no configuration; unlike the failures in
  // the loop above, this is not retried.
  if (state.is_null() || state.empty() || cfg.empty()) return kExitFailed;

  // A first read that created the document from "Default" left the skeleton.
  if (!section_of(state, "CNTL").contains("Interface")) cntl_init_state(state, attrs);
  cntl_setup_exception_report(init, version);
  cntl_config_logging(cfg, state);
  LOG_INFO("CNTL {}  Ethernet Interface is {}", mac, display);

  const unsigned euid = services.euid ? services.euid() : ::geteuid();
  // Checked before the library object is built, so a start without root rights ends before any
  // access to the interface through it.
  if (euid != 0) {
    LOG_CRIT("CNTL {}  PON Controller must be run with root privileges. Exiting....", mac);
    return kExitFailed;
  }

  auto options = std::make_shared<const wuro::Options>(cntl_wuro_options(interface, ns, args.verbose, init, cfg));
  LOG_INFO("CNTL {}  Starting WURO...", mac);
  // The OLTs' ONU discovery builds the library's own ONU classes.
  if (!wuro::defaultOnuKinds()) wuro::setDefaultOnuKinds(std::make_shared<wuro::WuroOnuKinds>());
  std::shared_ptr<wuro::OrvikApi> api =
      services.make_api ? services.make_api(options) : std::make_shared<wuro::OrvikApi>(options);
  const std::string wuro_version = wuro::OrvikApi::getVersion();
  LOG_INFO("CNTL {}  Running WURO Version: {}", mac, wuro_version);
  db.log_update("CNTL", "6-INFO", mac, "Controller Started: Version " + version + ", WURO " + wuro_version);
  cntl_set_wuro_version(state, wuro_version);
  // Must come before the main loop: the alarm purge scope asks the attributes for this object to
  // find an ONU's OLT, and without it no ONU is matched.
  attrs.set_wuro(api);

  std::unique_ptr<CntlStartedHeartbeat> heartbeat =
      services.start_heartbeat ? services.start_heartbeat(db, mac, CNTL_HB_INTERVAL)
                               : std::make_unique<RealHeartbeat>(db, mac, CNTL_HB_INTERVAL);
  if (services.run_main)
    services.run_main(state, attrs, db);
  else
    cntl_main(state, attrs, db, cntl_real_services(attrs));
  LOG_INFO("Cleaning up, please wait...");

  // Runs after the main loop has returned. A make_api service may have given no object, hence the
  // test.
  if (api) api->cleanup();
  api.reset();
  // Stopped last, so the heartbeat goes on while the library cleans up.
  if (heartbeat) heartbeat->stop();
  return kExitStopped;
}

}  // namespace veltrin
