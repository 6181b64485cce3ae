/*
 * Checks the atomic writer and the reader against a real directory: content and mode after a
 * replacement, a write that breaks off half-way, and paths that do not exist. Each test works in
 * its own directory, and counting the entries there shows whether a temporary file was left.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace common {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's directory.
    dir_ = fs::temp_directory_path() / ("halvo-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicFile, WritesWithModeAndReplaces) {
  const std::string p = (dir_ / "secret").string();
  ASSERT_TRUE(write_file_atomic(p, "one", 0600).ok);
  ASSERT_TRUE(write_file_atomic(p, "two-longer", 0600).ok);
  std::string got;
  ASSERT_TRUE(read_file(p, got).ok);
  EXPECT_EQ(got, "two-longer");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u) << "temporary file left behind";

  ASSERT_TRUE(write_file_atomic(p, "three", 0644).ok);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicFile, FailedWriteLeavesOldContentWholeAndNoTemporary) {
  const std::string p = (dir_ / "state").string();
  const std::string old(5000, 'o');
  ASSERT_TRUE(write_file_atomic(p, old).ok);

  // A real mid-write failure: the child may not grow a file past 4 KiB.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, going past the limit makes write fail instead of killing the process.
    // The first write can store 4096 of the 100000 bytes, and the next one fails. The limit dies
    // with the child, so the parent's later writes are not affected.
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The exit code carries the result to the parent: 0 for success, 7 for a failure while
    // writing, 8 for another one.
    WErr r = write_file_atomic(p, std::string(100000, 'n'));
    ::_exit(r.ok ? 0 : (r.error.find("cannot write") != std::string::npos ? 7 : 8));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the write should have failed while writing";

  std::string got;
  ASSERT_TRUE(read_file(p, got).ok);
  EXPECT_EQ(got, old);
  EXPECT_EQ(entries(), 1u) << "temporary file left behind";
}

TEST_F(AtomicFile, MissingDirectoryFails) {
  // The temporary file belongs in the same missing directory, so creating it already fails.
  WErr r = write_file_atomic((dir_ / "nope" / "file").string(), "x");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  std::string got;
  EXPECT_FALSE(read_file((dir_ / "absent").string(), got).ok);
}

}  // namespace
}  // namespace common
