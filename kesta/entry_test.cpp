/*
 * Tests run_kesta and parse_kesta_args by direct call, without starting a process. The first test
 * runs the entry on a second thread against a stopped database, moves a manual clock by hand and
 * follows progress through the output file. The second feeds argument lists to the parser and
 * checks statuses, values, defaults and the help text.
 */
#include "kesta/entry.h"

#include <gtest/gtest.h>

#include <future>

#include "common/clock.h"
#include "kesta/runtime/exit_flag.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/mongo_test_support.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace mt = common::mongo::testing;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t entry_count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The entry's database wait on the test clock: one attempt every 10 s until
// exit is signalled, which ends the wait at once and the run with status 0.
TEST(KestaEntry, DatabaseRetriesEveryTenSecondsUntilExit) {
  common::logging::TempDir dir;
  testkit::mongo::TestServer server(mt::server_options());
  ASSERT_TRUE(server.start());
  json init = mt::init_for(server);
  init["MongoDB"]["db_uri"] = server.uri(
      "serverSelectionTimeoutMS=200&connectTimeoutMS=200");
  // Stopped only after the URI has been taken from it, so the entry gets a well-formed address
  // where nothing answers. The 200 ms limits keep each failed attempt short.
  server.stop();
  init["interface"] = "lo";
  init["CNTL"] = {{"Auth", true}};
  init["Logging"] = {{"Directory", dir.path()}, {"FileSize", 1000000}, {"FileCount", 2}};
  const std::string path = dir.file("init.json");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(init.dump().c_str(), f);
    std::fclose(f);
  }
  const std::string out_path = dir.file("out.txt");
  std::FILE* out = std::fopen(out_path.c_str(), "w+");
  common::ManualClock clock;
  // Installed before the run starts, so the entry's waits are made on the manual clock.
  common::ScopedDefaultClock use(clock);
  KestaArgs args;
  args.config = path;
  KestaEntryOptions opts;
  opts.out = out;
  opts.dump_directory = dir.path();
  auto run = std::async(std::launch::async, [&] { return run_kesta(args, opts); });
  const std::string retry = "Database not connected. Retrying...";
  auto output = [&] { return common::logging::slurp(out_path); };
  ASSERT_TRUE(common::eventually([&] { return entry_count(output(), retry) == 1; }, 20s)) << output();
  // The clock may move only once the run is waiting on it; an earlier advance would be lost and
  // the wait would start from the later time.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(9s);
  // Real time, so that a retry made too early, at 9 s instead of 10 s, has a chance to reach the
  // output.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entry_count(output(), retry), 1u) << output();
  clock.advance(1s);
  ASSERT_TRUE(common::eventually([&] { return entry_count(output(), retry) == 2; }, 20s)) << output();
  ASSERT_TRUE(clock.await_waiters(1));
  shutdown();  // what the signal handler does
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready) << output();
  EXPECT_EQ(run.get(), 0);
  // Still two: the shutdown ended the wait without a further attempt.
  EXPECT_EQ(entry_count(output(), retry), 2u);
  EXPECT_NE(output().find("\nDONE\n"), std::string::npos) << output();
  std::fclose(out);
}

TEST(KestaEntry, CommandLineTable) {
  struct Case {
    std::vector<std::string> argv;
    int status;  // -1: parsed
  };
  // Holds the upper limits and the values just past them: 12 and 31 parse, 13 and 32 are usage
  // errors.
  const std::vector<Case> cases = {
      {{"kesta"}, -1},
      {{"kesta", "-t", "12", "-db", "31", "-T", "-d", "-l", "60", "-i", "eth9", "-p", "/tmp/p"}, -1},
      {{"kesta", "-ri", "1.2.3.4", "-rs", "x"}, -1},
      {{"kesta", "-db", "32"}, 2},
      {{"kesta", "-t", "13"}, 2},
      {{"kesta", "-t", "1.5"}, 2},
      {{"kesta", "--bogus"}, 2},
      {{"kesta", "-h"}, 0},
  };
  common::logging::TempDir dir;
  for (const auto& c : cases) {
    // Takes both the help and the error text, keeping them out of the test's own output.
    std::FILE* sink = std::fopen(dir.file("sink").c_str(), "w");
    ParsedKestaArgs p = parse_kesta_args(c.argv, sink, sink);
    std::fclose(sink);
    if (c.status < 0) {
      ASSERT_TRUE(p.args) << c.argv.size();
    } else {
      EXPECT_FALSE(p.args);
      EXPECT_EQ(p.exit_status, c.status);
    }
  }
  // Reuses the second row by its index, so that row has to keep its place in the table.
  ParsedKestaArgs full = parse_kesta_args(cases[1].argv);
  ASSERT_TRUE(full.args);
  EXPECT_EQ(full.args->max_threads, 12);
  EXPECT_EQ(full.args->db_max_threads, 31);
  EXPECT_TRUE(full.args->timed);
  EXPECT_TRUE(full.args->debug);
  EXPECT_EQ(full.args->leaks, 60);
  EXPECT_EQ(full.args->interface, "eth9");
  EXPECT_EQ(full.args->pid_file, "/tmp/p");
  // With no options the config name is the built-in one, and the two optional values are unset
  // rather than zero or empty.
  ParsedKestaArgs none = parse_kesta_args({"kesta"});
  EXPECT_EQ(none.args->config, "VeltrinInit.json");
  EXPECT_EQ(none.args->db_max_threads, std::nullopt);
  EXPECT_EQ(none.args->pid_file, std::nullopt);
  // The help says the RADIUS options are ignored and shows no secret.
  std::FILE* help = std::fopen(dir.file("help").c_str(), "w");
  parse_kesta_args({"kesta", "-h"}, help, help);
  std::fclose(help);
  const std::string text = common::logging::slurp(dir.file("help"));
  EXPECT_NE(text.find("Run stand-alone 802.1x Authenticator"), std::string::npos);
  EXPECT_NE(text.find("-rs: ignored"), std::string::npos) << text;
}

}  // namespace
}  // namespace kesta
