#pragma once
// The authenticator's end of the veth pair under the name the init file
// gives it ("CNTL"."UMT interface" followed by "eap"), so that the daemon
// finds it without "-i" and the configuration monitor takes its MAC as the
// NAS port identity. Owner thread only.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/command.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"

namespace testkit::kesta {

struct EapolEnd {
  std::string umt_interface;  // the init file's "UMT interface"
  std::string name;           // umt_interface + "eap", in the test's namespace
  std::string relay;          // the other end, in `relay_ns`
  std::string relay_ns;
};

// A pair from `fx` with one end in the test's namespace, renamed, and the
// other in `relay_ns`; both up. The namespace's removal takes the pair with
// it. Throws std::runtime_error.
inline EapolEnd add_named_eapol_end(testkit::NetnsFixture& fx, const std::string& relay_ns) {
  static std::atomic<int> n{0};
  const auto v = fx.add_veth("", relay_ns);
  EapolEnd e;
  e.umt_interface = fmt::format("kc{:x}{}", ::getpid() & 0xfffffff, n++ % 10);
  e.name = e.umt_interface + "eap";
  e.relay = v.b;
  e.relay_ns = relay_ns;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ip", "link", "set", "dev", v.a, "down"},
                                               std::vector<std::string>{"ip", "link", "set", "dev", v.a, "name", e.name},
                                               std::vector<std::string>{"ip", "link", "set", "dev", e.name, "up"}})
    if (!common::run_command(args).ok()) throw std::runtime_error("cannot rename " + v.a + " to " + e.name);
  const bool up = common::eventually(
      [&] { return common::logging::slurp("/sys/class/net/" + e.name + "/operstate").rfind("up", 0) == 0; },
      std::chrono::seconds(5));
  if (!up) throw std::runtime_error(e.name + " did not come up");
  return e;
}

}  // namespace testkit::kesta
