// The copy of a configured file through the platform's copyfile, the
// escape decoding in front of it, the file comparison and the masked tuple
// text, against the simulator's platform services.

#include "dravel/dravel_cfg_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "dravel/dravel_host.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/logging_testing.h"

namespace dravel {
namespace {

using common::logging::slurp;
using common::logging::spit;
namespace fs = std::filesystem;

// Keeps the message text alone, so has() needs the exact whole message. The lock lets write() run
// on a different thread from the test's has().
class Lines : public TraceTarget {
 public:
  void write(bool, std::string_view, std::string_view message) override {
    std::lock_guard lk(m_);
    lines_.emplace_back(message);
  }
  bool has(const std::string& text) {
    std::lock_guard lk(m_);
    for (const auto& l : lines_)
      if (l == text) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  // lstat describes a symlink itself, not its target, and the mask keeps the permission, set-id
  // and sticky bits. A failed call gives 0, so a missing file can't pass the 0600 check.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DravelDecodePath, Escapes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Hex digits count in either case: %41, %4a and %6B give A, J and k. A cut-off escape or a bad
  // digit in either place refuses the whole path, as do control bytes, escaped or raw. %20 and %ff
  // lie outside that range and decode.
  const std::vector<Case> cases = {
      {"harddisk:/cfg/a.json", "harddisk:/cfg/a.json"},
      {"harddisk:%2fcfg%2fa%2ejson", "harddisk:/cfg/a.json"},
      {"harddisk:%2Fcfg%2Fa%2Ejson", "harddisk:/cfg/a.json"},
      {"a%41%4a%6B", "aAJk"},
      {"%2541", "%41"},  // decoded once only
      {"", ""},
      {"a%", std::nullopt},
      {"a%4", std::nullopt},
      {"a%zz", std::nullopt},
      {"a%g1b", std::nullopt},
      {"a%1gb", std::nullopt},
      {"a%00b", std::nullopt},  // a NUL would cut the path
      {"a%0ab", std::nullopt},
      {"a%1Fb", std::nullopt},
      {"a%7fb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a%20b%ff", "a b\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(dravel_decode_path(c.in), c.out) << c.in;
}

class DravelCopyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.platform = &sim_;
    // The trace target outlives a single test, so TearDown clears it before the fixture goes away.
    dravel_trace_set_target(lines_);
    fs::create_directories(sim_.path("harddisk:/cfg"));
    fs::create_directories(sim_.path("/tmp/stage"));
    spit(sim_.path("harddisk:/cfg/VeltrinInit.json"), "{\"a\": 1}\n");
  }
  void TearDown() override { dravel_trace_set_target(nullptr); }
  // Gives the text of the newest log record, or an empty string when the log is empty or the
  // record has no text field.
  std::string last_log() {
    const auto l = sim_.trace_sim().log();
    return l.empty() ? "" : l.back().value("text", "");
  }

  common::ManualClock clock_;
  // Built from clock_, so it must stay declared after it: members are constructed in declaration
  // order and destroyed in reverse. ctx_ follows because it points at sim_.
  router_sim::RouterSim sim_{clock_};
  DravelCtx ctx_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(DravelCopyFile, AnEscapedSourceIsCopiedToAPrivateFile) {
  const std::string dest = sim_.path("/tmp/stage/VeltrinInit.json");
  // The old content is longer than the 9 new bytes and has mode 0644, so leftover bytes or a kept
  // mode would fail the checks below.
  spit(dest, "old content, world-readable\n");
  ::chmod(dest.c_str(), 0644);
  ASSERT_EQ(dravel_copy_file(ctx_, "harddisk:%2fcfg%2fVeltrinInit%2Ejson", "/tmp/stage/VeltrinInit.json"), 0);
  EXPECT_EQ(slurp(dest), "{\"a\": 1}\n");
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_TRUE(lines_->has("dravel_copy_file encoded src harddisk:/cfg/VeltrinInit.json dest /tmp/stage/VeltrinInit.json"));
  EXPECT_TRUE(sim_.trace_sim().log().empty());
}

TEST_F(DravelCopyFile, ALinkAtTheDestinationIsReplacedNotFollowed) {
  const std::string victim = sim_.path("/victim");
  spit(victim, "keep\n");
  // The link holds the host path of the victim, so a copy that wrote through it would overwrite
  // "keep".
  fs::create_symlink(victim, sim_.path("/tmp/stage/VeltrinInit.json"));
  ASSERT_EQ(dravel_copy_file(ctx_, "harddisk:/cfg/VeltrinInit.json", "/tmp/stage/VeltrinInit.json"), 0);
  EXPECT_EQ(slurp(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(sim_.path("/tmp/stage/VeltrinInit.json")));
}

TEST_F(DravelCopyFile, RefusalsAndTheirReasons) {
  fs::create_directories(sim_.path("harddisk:/cfg/dir.json"));
  // A plain read-only open of a FIFO waits for a writer, so a copy that opened it before checking
  // its type could hang here.
  ASSERT_EQ(::mkfifo(sim_.path("harddisk:/cfg/fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string src, dest, reason;
  };
  // The first three sources fail in decoding, the next three decode but are missing, a directory
  // or a FIFO, and the last has a good source with no destination directory.
  const std::vector<Case> cases = {
      {"harddisk:%2fcfg%2fVeltrinInit%2", "/tmp/stage/x", "source file name has been encoded wrongly"},
      {"harddisk:%2fcfg%qqVeltrinInit.json", "/tmp/stage/x", "source file name has been encoded wrongly"},
      {"harddisk:/cfg/VeltrinInit.json%00.pem", "/tmp/stage/x", "source file name has been encoded wrongly"},
      {"harddisk:/cfg/missing.json", "/tmp/stage/x", "source file name format incorrect"},
      {"harddisk:/cfg/dir.json", "/tmp/stage/x", "source file name format incorrect"},
      {"harddisk:/cfg/fifo.json", "/tmp/stage/x", "source file name format incorrect"},
      {"harddisk:/cfg/VeltrinInit.json", "/tmp/no-such-dir/x", "destination file name format incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dest);
    // The log grows across the cases, so the count is compared with its value before the call: one
    // refusal adds exactly one record. The ASSERT stops last_log() from reading an earlier case's
    // record.
    const std::size_t before = sim_.trace_sim().log().size();
    EXPECT_EQ(dravel_copy_file(ctx_, c.src, c.dest), 1);
    ASSERT_EQ(sim_.trace_sim().log().size(), before + 1);
    EXPECT_EQ(last_log(), "PON App failed to Install. Installation failed since " + c.reason);
  }
  EXPECT_FALSE(fs::exists(sim_.path("/tmp/stage/x")));
}

TEST_F(DravelCopyFile, FilesSame) {
  const std::string a = sim_.path("/a"), b = sim_.path("/b");
  struct Case {
    std::optional<std::string> a, b;
    bool same;
  };
  // nullopt means that file is not created. The pairs cover equal, both empty, same length but
  // different, a prefix on either side, and either file missing.
  const std::vector<Case> cases = {
      {"abc\n", "abc\n", true},   {"", "", true},          {"abc\n", "abd\n", false},
      {"abc", "abcd", false},     {"abcd", "abc", false},  {"abc", std::nullopt, false},
      {std::nullopt, "abc", false},
  };
  for (const auto& c : cases) {
    // Both paths are reused, so the last case's files must go first; fs::remove just returns false
    // when there is nothing to remove.
    fs::remove(a);
    fs::remove(b);
    if (c.a) spit(a, *c.a);
    if (c.b) spit(b, *c.b);
    EXPECT_EQ(dravel_files_same(a, b), c.same) << (c.a ? *c.a : "-") << " / " << (c.b ? *c.b : "-");
  }
  EXPECT_TRUE(lines_->has("Files " + a + "  " + b + " are same"));
  EXPECT_TRUE(lines_->has("Files " + a + "  " + b + " are not same"));
  EXPECT_TRUE(lines_->has("Error opening files " + a + "  " + b));
}

TEST_F(DravelCopyFile, TheTupleTextMasksThePassword) {
  platform::CfgItem item;
  item.value = router_sim::cfg_tuple("harddisk:/a.json", "blue", "harddisk:/ca.pem", "0713562A");
  const std::string text = dravel_cfg_tuple_text(ctx_, item);
  EXPECT_EQ(text.find("0713562A"), std::string::npos) << text;
  EXPECT_NE(text.find("harddisk:/a.json"), std::string::npos) << text;
  EXPECT_NE(text.find("blue"), std::string::npos) << text;
  // With no password given there is nothing to mask, so the text must equal the platform's own.
  item.value = router_sim::cfg_tuple("harddisk:/a.json");
  EXPECT_EQ(dravel_cfg_tuple_text(ctx_, item), sim_.cfgdb().tuple_text(*item.value));
}

}  // namespace
}  // namespace dravel
