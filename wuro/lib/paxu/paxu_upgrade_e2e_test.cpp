// The developer command line paxu_upgrade as built: usage errors name the
// option and its value and end with status 2 before anything is sent; a
// good command line uploads to the emulator program over a veth pair.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/command.h"
#include "testing/support/common/logging_testing.h"
#include "testing/images/image_gen.h"
#include "testing/netns.h"

namespace {

using namespace std::chrono_literals;

common::CommandResult paxu_upgrade(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), PAXU_UPGRADE_PATH);
  common::CommandOptions o;
  o.timeout = 30s;
  o.env = std::move(env);
  return common::run_command(args, o);
}

TEST(PaxuUpgradeProgram, UsageErrorsNameTheOptionAndExit2) {
  // The interface comes from the command line only, unless a case sets it.
  ::unsetenv("ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE");
  common::logging::TempDir dir;
  const std::string file = dir.file("fw.img");
  testkit::images::write_file(file, testkit::images::firmware_file_of_size(3000, 1));
  const std::string olt = "02:00:00:00:01:01";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // contained in standard error
  } cases[] = {
      {"unknown option", {"--bogus", "-f", file, "-i", "lo", "-t", olt}, {}, "--bogus"},
      {"unknown option without the others", {"--bogus"}, {}, "--bogus"},
      {"no file", {"-i", "lo", "-t", olt}, {}, "--file is required"},
      {"no interface", {"-f", file, "-t", olt}, {}, "--interface is required"},
      {"no target", {"-f", file, "-i", "lo"}, {}, "--target is required"},
      {"missing interface", {"-f", file, "-i", "nosuch0", "-t", olt}, {}, "--interface 'nosuch0': no such interface"},
      {"missing interface from the environment",
       {"-f", file, "-t", olt},
       {"ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE=nosuch1"},
       "ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE 'nosuch1': no such interface"},
      {"interface name too long", {"-f", file, "-i", std::string(20, 'x'), "-t", olt}, {},
       "--interface '" + std::string(20, 'x') + "': no such interface"},
      {"bad target", {"-f", file, "-i", "lo", "-t", "02:00:zz"}, {}, "--target '02:00:zz': not a MAC address"},
      {"bad verbosity", {"-f", file, "-i", "lo", "-t", olt, "-v", "loud"}, {}, "loud"},
      {"negative verbosity", {"-f", file, "-i", "lo", "-t", olt, "--verbose=-3"}, {}, "--verbose '-3'"},
      {"option without its value", {"-f", file, "-i", "lo", "-t"}, {}, "-t"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    common::CommandResult r = paxu_upgrade(c.args, c.env);
    EXPECT_EQ(r.exit_code, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.find("Result:"), std::string::npos) << c.what << ": nothing is sent, no result";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.what << ": no request waited for";
  }
}

TEST(PaxuUpgradeProgram, UploadsToTheEmulatorProgram) {
  TESTKIT_NEED_ROOT();
  testkit::NetnsFixture fx;
  const std::string lib_ns = fx.add_namespace();
  const std::string emu_ns = fx.add_namespace();
  const auto veth = fx.add_veth(lib_ns, emu_ns);
  common::logging::TempDir dir;
  const std::string file = dir.file("fw.img");
  testkit::images::write_file(file, testkit::images::firmware_file_of_size(5000, 2));
  const char* kOlt = "02:00:00:00:03:01";

  common::CommandResult emu;
  std::thread program([&] {
    common::CommandOptions o;
    o.timeout = 60s;
    emu = common::run_command({DEVICE_EMULATOR_PATH, "-n", emu_ns, "-i", veth.b, "--olt", kOlt, "-t", "12"}, o);
  });
  // The emulator needs a moment to open its interface: an upload that got
  // no answer is tried again while the emulator runs.
  common::CommandResult r;
  common::CommandOptions o;
  o.timeout = 30s;
  const auto end = std::chrono::steady_clock::now() + 8s;
  do {
    r = common::run_command({"ip", "netns", "exec", lib_ns, PAXU_UPGRADE_PATH, "-f", file, "-i", veth.a, "-t", kOlt}, o);
  } while (r.exit_code != 0 && std::chrono::steady_clock::now() < end);
  program.join();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Result: OK (0)"), std::string::npos) << r.out;
}

}  // namespace
