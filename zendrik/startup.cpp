#include "zendrik/startup.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>

#include "common/atomic_file.h"
#include "common/daemon_logging.h"
#include "common/init_file.h"
#include "common/net/netns.h"
#include "common/thread.h"
#include "common/version.h"
#include "zendrik/net/net_log.h"
#include "zendrik/umt_bridge.h"
#include "zendrik/zendrik_report.h"

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

void say(std::FILE* out, const std::string& line) {
  std::FILE* f = out ? out : stdout;
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

bool on(const json& init, const char* key) {
  auto c = init.find("CNTL");
  if (c == init.end() || !c->is_object()) return false;
  auto it = c->find(key);
  return it != c->end() && it->is_boolean() && it->get<bool>();
}

// The first SIGINT or SIGTERM: the handler records it and writes the
// signal's number to a pipe, both async-signal-safe; later ones do nothing.
// The watcher thread reads the pipe and asks the bridge to shut down, which
// wakes the main thread wherever it waits; the main thread then runs close.
std::atomic<bool> g_signalled{false};
std::atomic<int> g_signal_fd{-1};

void on_signal(int sig) {
  const int saved = errno;
  if (!g_signalled.exchange(true)) {
    if (const int fd = g_signal_fd.load(); fd >= 0) {
      const unsigned char byte = static_cast<unsigned char>(sig);
      [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
  }
  errno = saved;
}

// The bridge the watcher reaches; guarded by g_bridge_m.
std::mutex g_bridge_m;
UmtBridge* g_bridge = nullptr;

// Owner: startup. The handlers stay until it goes.
class SignalWatch {
 public:
  SignalWatch() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    g_signal_fd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    if (fds_[0] < 0) return;
    thread_ = common::OwnedThread("SignalWatch", common::with_exception_hook([this](std::stop_token) {
      while (true) {
        unsigned char sig = 0;
        const ssize_t n = ::read(fds_[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || closing_.load()) return;
        say(stdout, fmt::format("Zendrik: Signal {} caught, signaling exit", static_cast<int>(sig)));
        std::lock_guard lk(g_bridge_m);
        if (g_bridge) g_bridge->request_shutdown();
      }
    }));
  }
  ~SignalWatch() {
    // The handlers stay: a late signal still does nothing but set the flag.
    g_signal_fd.store(-1);
    closing_.store(true);
    if (fds_[1] >= 0) {
      const unsigned char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
    }
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  common::OwnedThread thread_;
};

// Publishes the bridge to the watcher for its lifetime.
class BridgeSlot {
 public:
  explicit BridgeSlot(UmtBridge& b) {
    std::lock_guard lk(g_bridge_m);
    g_bridge = &b;
    // A signal that came before the bridge existed still stops it.
    if (g_signalled.load()) b.request_shutdown();
  }
  ~BridgeSlot() {
    std::lock_guard lk(g_bridge_m);
    g_bridge = nullptr;
  }
  BridgeSlot(const BridgeSlot&) = delete;
  BridgeSlot& operator=(const BridgeSlot&) = delete;
};

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv, std::FILE* err) {
  ZendrikArgs a;
  std::string pid_file;
  CLI::App app{"Zendrik", "zendrik"};
  app.set_help_flag();  // no help option
  app.add_option("-c,--config", a.config, "init file");
  app.add_option("-p,--pid-file", pid_file, "file that receives the process id");
  ParsedArgs r;
  std::vector<std::string> rev(argv.rbegin(), argv.rend() - (argv.empty() ? 0 : 1));
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    std::FILE* f = err ? err : stderr;
    std::fprintf(f, "usage: zendrik [-c CONFIG] [-p PID_FILE]\nzendrik: error: %s\n", e.what());
    std::fflush(f);
    r.exit_status = kExitUsage;
    return r;
  }
  if (app.count("--pid-file")) a.pid_file = pid_file;
  r.args = a;
  return r;
}

std::optional<json> read_config(const std::string& path, std::FILE* out) {
  auto doc = common::read_config(path, out);
  // A file holding {} configures nothing: as good as unreadable.
  if (!doc || doc->empty()) return std::nullopt;
  return doc;
}

std::string get_device_id(const std::string& interface, const std::string& ns) {
  std::string error;
  try {
    common::net::ScopedNetns in(ns);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::strerror(errno);
    } else {
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, interface.data(), std::min<size_t>(interface.size(), IFNAMSIZ - 1));
      const int rc = ::ioctl(fd, SIOCGIFHWADDR, &ifr);
      const int e = errno;
      ::close(fd);
      if (rc == 0) {
        const auto* b = reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data);
        return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
      }
      error = std::strerror(e);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  component_log(lg::Level::Error, "", "Failed to retrieve MAC Address for {}: {}", interface, error);
  return {};
}

bool validate_interface_name(const std::string& name) {
  static const std::regex re("^[a-z0-9_-]+$");
  return std::regex_match(name, re);
}

int startup(const ZendrikArgs& args) {
  if (args.pid_file) {
    // Before anything else, so the supervisor can find the process at once.
    common::WErr w = common::write_file_atomic(*args.pid_file, std::to_string(::getpid()), 0644);
    if (!w) say(stdout, fmt::format("Zendrik: pid file {} not written: {}", *args.pid_file, w.error));
  }
  std::optional<json> init = read_config(args.config);
  if (!init) {
    say(stdout, "Zendrik not started");
    return kExitFailure;
  }
  if (!on(*init, "Auth") && !on(*init, "DHCPv4") && !on(*init, "DHCPv6") && !on(*init, "PPPoE")) {
    say(stdout, "Zendrik no sidecar enabled");
    return kExitOk;
  }
  // The hook first: every thread, the signal watcher's too, starts after it.
  setup_thread_excepthook();
  SignalWatch signals;
  static const json kNoLogging = json::object();
  auto lit = init->find("Logging");
  const json& logging = lit != init->end() && lit->is_object() ? *lit : kNoLogging;
  if (auto t = logging.find("Tracebacks"); t != logging.end() && t->is_boolean() && t->get<bool>())
    log_exceptions(logging, std::string(common::VERSION));

  say(stdout, "Starting Zendrik");
  int status = kExitOk;
  {
    UmtBridge bridge(std::move(*init), std::string(common::VERSION));
    BridgeSlot slot(bridge);
    try {
      bridge.start();
    } catch (...) {
      const common::EscapedException x = common::describe_exception(std::current_exception());
      const std::string what = x.message.empty() ? x.type : x.message;
      const auto trace = common::exception_trace_lines(x);
      if (bridge.logging_initialised()) {
        component_log(lg::Level::Error, "", "Caught exception: {}", what);
        for (const auto& l : trace) component_log(lg::Level::Error, "", "{}", l);
      } else {
        say(stdout, fmt::format("Caught exception: {}", what));
        for (const auto& l : trace) say(stdout, l);
      }
      common::call_exception_hook(x);
      // A start-up that failed is a failure to the supervisor, which then
      // restarts the relay; a signal stop and no protocol stay 0.
      status = kExitFailure;
    }
    bridge.close();
  }
  say(stdout, "Closing Zendrik");
  return status;
}

}  // namespace zendrik
