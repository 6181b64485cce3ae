/*
 * Checks the interface state test against files written to a temporary directory, so it needs
 * neither privileges nor a real interface. A table covers the mix of state and flags, and a second
 * test covers names that must be refused before a path is built. Both compare the complete printed
 * text, so an extra line fails as well.
 */
#include "kesta/net/eapol_socket.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/common/logging_testing.h"

namespace kesta {
namespace {

using common::logging::spit;
using common::logging::Stream;
using common::logging::TempDir;

// isIfStateUp over state files laid out in a temporary directory.
TEST(IsIfStateUpTest, OperstateAndFlagsDecideWithOnePrintPerRefusal) {
  struct Case {
    const char* name;
    const char* operstate;  // null: no files at all
    const char* flags;      // null: no flags file
    bool up;
    const char* print;      // "" when nothing is printed
  };
  // "down" and "dormant" carry flags with the up bit set, to show that flags count only when the
  // state is "unknown".
  const std::vector<Case> cases = {
      {"up", "up", "0x1003", true, ""},
      {"up with a suffix", "up-lower", nullptr, true, ""},
      {"unknown, up bit", "unknown", "0x1003", true, ""},
      {"unknown, bit clear", "unknown", "0x1002", false, "Interface {} is configured down"},
      {"unknown, no flags", "unknown", nullptr, false, "Interface {} is configured down"},
      {"down", "down", "0x1003", false, "Interface {} down"},
      {"dormant", "dormant", "0x1003", false, "Interface {} down"},
      {"missing", nullptr, nullptr, false, "Interface {} does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's flags file from reaching the next.
    TempDir sys;
    const std::string ifname = "kveth0";
    if (c.operstate) {
      std::filesystem::create_directory(sys.file(ifname));
      spit(sys.file(ifname + "/operstate"), std::string(c.operstate) + "\n");
      if (c.flags) spit(sys.file(ifname + "/flags"), std::string(c.flags) + "\n");
    }
    Stream out;
    EXPECT_EQ(isIfStateUp(ifname, out.f, sys.path()), c.up);
    std::string expected = c.print;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, ifname);
    EXPECT_EQ(out.text(), expected.empty() ? "" : expected + "\n");
  }
}

TEST(IsIfStateUpTest, NamesThatAreNotInterfaceNamesNeverBecomePaths) {
  TempDir sys;
  std::filesystem::create_directories(sys.file("x/operstate_dir"));
  spit(sys.file("operstate"), "up\n");  // what "." would reach
  // The last name has 16 characters, one above the limit. Without the name check, "." would read
  // the file written above and count as up.
  for (const std::string bad : {".", "..", "../x", "a/b", "", "abcdefghijklmnop"}) {
    Stream out;
    EXPECT_FALSE(isIfStateUp(bad, out.f, sys.path())) << bad;
    EXPECT_EQ(out.text(), "Interface " + bad + " does not exist\n");
  }
}

}  // namespace
}  // namespace kesta
