// Developer command line: uploads one firmware file to one OLT with a
// transport of its own, optionally resets the OLT, and always finishes the
// transport, also after Ctrl-C.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "wuro/lib/paxu/paxu_upgrade.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// A usage error: the message on standard error, status 2.
int usage(const std::string& message) {
  std::cerr << "paxu_upgrade: " << message << "\nRun with --help for more information.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Uploads a firmware file to an OLT over PAXU file transfer.", "paxu_upgrade"};
  std::string file, interface, target;
  int verbose = 0;
  bool reset = false;
  // Required options are checked after parsing, so an unknown option is
  // reported as what it is rather than as a missing --file.
  app.add_option("-f,--file", file, "firmware file (required)");
  const char* env_if = std::getenv("ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE");
  app.add_option("-i,--interface", interface,
                 "management interface (required unless ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE is set)");
  app.add_option("-t,--target", target, "OLT MAC address (required)");
  app.add_option("-v,--verbose", verbose, "verbosity level (a bare -v is 1)");
  app.add_flag("-r,--reset", reset, "reset the OLT after the upload");
  // A bare -v means level 1: give it its value before parsing.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    const bool bare = i + 1 >= argc || argv[i + 1][0] == '-';
    if ((args.back() == "-v" || args.back() == "--verbose") && bare) args.emplace_back("1");
  }
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return usage(e.what());
  }
  if (file.empty()) return usage("--file is required");
  std::string if_option = "--interface";
  if (interface.empty() && env_if && *env_if) {
    interface = env_if;
    if_option = "ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE";
  }
  if (interface.empty()) return usage("--interface is required");
  if (target.empty()) return usage("--target is required");
  if (verbose < 0) return usage(fmt::format("--verbose '{}': a level of 0 or more", verbose));
  if (!wuro::is_valid_mac(target)) return usage(fmt::format("--target '{}': not a MAC address", target));
  // Nothing is sent on an interface that is not there.
  if (interface.size() >= IFNAMSIZ || ::if_nametoindex(interface.c_str()) == 0)
    return usage(fmt::format("{} '{}': no such interface", if_option, interface));

  wuro::orvik_logger_init();
  if (verbose > 0) wuro::INFO("Verbosity level {}", verbose);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  wuro::paxu::Upgrade up(file, target, interface, verbose, nullptr, nullptr, true);
  up.set_stop_flag(&g_interrupted);
  const int code = up.send_file_with_ack();
  if (reset && code == wuro::file_ack::OK && !g_interrupted.load()) {
    wuro::INFO("Resetting");
    auto r = up.transport().set_attribute("Device", "Action Reset", nullptr, "Device");
    if (!r.ok()) wuro::ERROR("OLT {}  Reset request failed", target);
    for (int i = 0; i < 100 && !g_interrupted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  up.done();
  std::cout << "Result: " << wuro::paxu::file_ack_code_name(code) << " (" << code << ")\n";
  return code == wuro::file_ack::OK ? 0 : 1;
}
