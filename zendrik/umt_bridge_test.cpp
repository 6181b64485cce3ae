/*
 * Runs run_veth_commands against real paths, /bin/false, a missing file and an empty path, and
 * checks the returned runs and the captured debug lines.
 */
#include "zendrik/umt_bridge.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"

namespace zendrik {
namespace {

using common::logging::Level;

TEST(VethCommands, EachRunsByArgumentVectorAndTheFirstThatCannotRunEndsThem) {
  common::logging::LogCapture log("Zendrik");
  // "true" and "false" stand in for ip: the arguments reach them unchanged.
  auto runs = run_veth_commands("/bin/false", {{"link", "set", "x eap; rm -rf /", "up"}, {"link", "del", "y"}}, "Open Port");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].started);
  EXPECT_EQ(runs[0].status, 1) << "a failing command is only logged";
  // The log names the program 'ip' whatever path ran, and the shell characters stay inside one
  // argument.
  EXPECT_EQ(log.count_exact(Level::Debug, "UmtBridge: Open Port CMD: ['ip', 'link', 'set', 'x eap; rm -rf /', 'up']"),
            1u);
  // Both commands exit with 1, and the output line carries that status, so it appears twice.
  EXPECT_EQ(log.count_exact(Level::Debug, "UmtBridge: Open Port CMD Output: 1"), 2u);

  log.clear();
  runs = run_veth_commands("/nonexistent/ip", {{"link", "set", "a", "down"}, {"link", "del", "a"}}, "Close Port");
  ASSERT_EQ(runs.size(), 1u) << "nothing more after one that cannot be run";
  EXPECT_FALSE(runs[0].started);
  EXPECT_FALSE(runs[0].error.empty());
  EXPECT_EQ(log.count_exact(Level::Debug, "UmtBridge: Close Port CMD: ['ip', 'link', 'set', 'a', 'down']"), 1u);
  EXPECT_EQ(log.count(Level::Debug, "Close Port CMD Output"), 0u);

  // Even without a program one run is returned, so front() is valid.
  EXPECT_FALSE(run_veth_commands("", {{"link"}}, "Open Port").front().started) << "no ip found";
}

}  // namespace
}  // namespace zendrik
