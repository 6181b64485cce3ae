// Standalone device emulator for end-to-end runs: plays the given devices on an
// interface (optionally inside a namespace) until SIGINT or SIGTERM.

#include <CLI/CLI.hpp>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "testing/emulator/emulator.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"device emulator"};
  testkit::emu::Options o;
  std::vector<std::string> devices;
  bool verbose = false;
  double seconds = 0;
  app.add_option("-n,--netns", o.netns, "network namespace of the interface");
  app.add_option("-i,--interface", o.ifname, "interface to play the devices on")->required();
  app.add_option("-d,--device", devices, "MAC address of a device to play (repeatable)");
  app.add_option("-t,--seconds", seconds, "stop after this many seconds (0: run until signalled)");
  app.add_flag("-v,--verbose", verbose, "print every received frame");
  CLI11_PARSE(app, argc, argv);

  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  testkit::emu::Emulator emu(o);
  try {
    for (const auto& d : devices) emu.add_device(d);
    emu.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emulator: %s\n", e.what());
    return 1;
  }
  std::printf("emulator: %zu device(s) on %s\n", devices.size(), o.ifname.c_str());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t shown = 0;
  while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!verbose) continue;
    auto frames = emu.received();
    for (; shown < frames.size(); ++shown) std::printf("rx %s\n", testkit::emu::to_hex(frames[shown].bytes).c_str());
    std::fflush(stdout);
  }
  emu.stop();
  std::printf("emulator: received %zu frame(s)\n", emu.received_count());
  return 0;
}
