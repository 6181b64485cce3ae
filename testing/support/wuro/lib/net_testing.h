#pragma once

// Shared set-up of the library's net tests: the library in one namespace,
// the emulator in another, and a test clock that moves on by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/clock.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"

namespace wuro::net_testing {

// Two fresh namespaces joined by a veth pair (end a in lib_ns, end b in
// emu_ns); the calling thread moves into lib_ns.
inline testkit::VethPair join_namespaces(testkit::NetnsFixture& fx, std::string& lib_ns, std::string& emu_ns) {
  lib_ns = fx.add_namespace();
  emu_ns = fx.add_namespace();
  testkit::VethPair veth = fx.add_veth(lib_ns, emu_ns);
  setNetworkNamespace(lib_ns);
  return veth;
}

// Runs fn while moving the test clock on in small steps whenever someone
// waits on it: a 3 s answer wait passes in about 300 ms of real time, which
// still leaves frames time to cross the veth pair on a loaded machine.
// Past the real-time limit the steps grow so fn ends, and the test fails
// with `what`.
template <class F>
auto pumped(common::ManualClock& clock, F fn, std::chrono::seconds limit, const char* what) {
  std::atomic<bool> done{false};
  std::atomic<bool> overran{false};
  std::thread pump([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done) {
      const bool late = std::chrono::steady_clock::now() > end;
      if (late) overran = true;
      if (clock.waiters() > 0)
        clock.advance(late ? std::chrono::nanoseconds(std::chrono::seconds(10))
                           : std::chrono::nanoseconds(std::chrono::milliseconds(10)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = fn();
  done = true;
  pump.join();
  EXPECT_FALSE(overran) << what << " did not end within the real-time limit";
  return r;
}

// The emulator's socket may open a moment after it starts: one answered
// PAXU exchange first, so a test sees no start-up loss.
template <class Messages>
void await_paxu_answer(Messages& msgs) {
  for (int i = 0; i < 20; ++i) {
    auto r = msgs.get_attribute("Device", "Vendor Name", "Device", 0, {}, nullptr, std::chrono::milliseconds(250));
    if (r.answered()) break;
  }
}

}  // namespace wuro::net_testing
