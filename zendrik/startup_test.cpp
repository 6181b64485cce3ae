/*
 * Exercises the start-up helpers that can run without a bridge: command line parsing, config
 * reading, interface name checks and the MAC lookup. The first two are driven by case tables whose
 * output goes to a captured stream, so both the result and the printed reason are checked. The
 * lookup uses the real network interfaces of the host, and its error line is read from a log
 * capture.
 */
#include "zendrik/startup.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"

namespace zendrik {
namespace {

using common::logging::Level;

TEST(ZendrikArgs, ConfigAndPidFileInBothSpellingsAndNothingElse) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string config;
    std::optional<std::string> pid;
  };
  // argv[0] is the program name and must be skipped, or the bare "zendrik" row would fail as a
  // stray argument.
  const Case cases[] = {
      {{"zendrik"}, 0, "VeltrinInit.json", std::nullopt},
      {{"zendrik", "-c", "/etc/x.json"}, 0, "/etc/x.json", std::nullopt},
      {{"zendrik", "--config", "a.json", "--pid-file", "/run/z.pid"}, 0, "a.json", "/run/z.pid"},
      {{"zendrik", "-p", "z.pid"}, 0, "VeltrinInit.json", "z.pid"},
      {{"zendrik", "-h"}, 2, "", std::nullopt},  // no help option
      {{"zendrik", "--help"}, 2, "", std::nullopt},
      {{"zendrik", "--verbose"}, 2, "", std::nullopt},
      {{"zendrik", "extra"}, 2, "", std::nullopt},
      {{"zendrik", "-c"}, 2, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh stream for each case keeps an earlier usage message from satisfying a later check.
    common::logging::Stream err;
    ParsedArgs r = parse_args(c.argv, err.f);
    EXPECT_EQ(r.exit_status, c.status) << c.argv.back();
    if (c.status != 0) {
      EXPECT_FALSE(r.args);
      EXPECT_NE(err.text().find("usage: zendrik"), std::string::npos) << err.text();
      // A failed parse leaves args empty, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(r.args);
    EXPECT_EQ(r.args->config, c.config);
    EXPECT_EQ(r.args->pid_file, c.pid);
  }
}

TEST(ZendrikReadConfig, AnEmptyObjectCountsAsUnreadable) {
  common::logging::TempDir dir;
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool ok;
    const char* message;
  };
  // The failing rows stop at different points: no file, an object without keys, broken JSON, and
  // valid JSON that is not an object.
  const Case cases[] = {
      {"missing.json", nullptr, false, "does not exist"},
      {"empty.json", "{}", false, ""},
      {"bad.json", "{\"a\": ", false, "Read failed"},
      {"list.json", "[1]", false, "cannot be read (probably syntax error)"},
      {"good.json", "{\"interface\": \"eth1\"}", true, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.text) common::logging::spit(path, c.text);
    common::logging::Stream out;
    auto doc = read_config(path, out.f);
    EXPECT_EQ(doc.has_value(), c.ok) << c.name;
    if (doc) {
      // The file does not contain this key; reading adds it.
      EXPECT_EQ((*doc)["JSON File"], path);
      EXPECT_EQ((*doc)["interface"], "eth1");
    }
    EXPECT_NE(out.text().find(c.message), std::string::npos) << c.name << ": " << out.text();
  }
}

TEST(ZendrikUtilities, InterfaceNamesAndDeviceIds) {
  for (const char* good : {"orvikvirt", "a", "veth_0-1", "0"}) EXPECT_TRUE(validate_interface_name(good)) << good;
  for (const char* bad : {"", "Orvik", "a b", "a;rm", "a/b", "x.y", "tab\t", "ümt"})
    EXPECT_FALSE(validate_interface_name(bad)) << bad;

  // Linux reports an all-zero hardware address for loopback, so this covers the successful path
  // without knowing the host's cards.
  EXPECT_EQ(get_device_id("lo", ""), "00:00:00:00:00:00");
  common::logging::LogCapture log("Zendrik");
  EXPECT_EQ(get_device_id("nosuchif9", ""), "");
  // Only the prefix is matched, because the system's error text follows the colon.
  EXPECT_TRUE(log.has(Level::Error, "Failed to retrieve MAC Address for nosuchif9: "));
}

}  // namespace
}  // namespace zendrik
