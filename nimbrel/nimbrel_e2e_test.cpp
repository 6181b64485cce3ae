// The built program: files it leaves, exit statuses, the terminal prompts
// (through a pseudo-terminal) and overlapping runs.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/atomic_file.h"
#include "common/command.h"
#include "common/init_file.h"
#include "common/keyring.h"
#include "testing/support/common/logging_testing.h"
#include "common/mongo_password.h"

namespace {

using namespace std::chrono_literals;

std::string contents(const std::string& path) {
  // A failed read is recorded as a test failure but does not stop the test, and the string comes
  // back as far as it was filled.
  std::string s;
  EXPECT_TRUE(common::read_file(path, s).ok) << path;
  return s;
}

class Nimbrel : public ::testing::Test {
 protected:
  common::CommandResult nimbrel(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // The program path goes in front as argument zero. The 60 second limit keeps a run that hangs
    // on a lock or a prompt from blocking the suite.
    args.insert(args.begin(), NIMBREL_PATH);
    common::CommandOptions o;
    o.timeout = 60s;
    o.input = std::move(input);
    return common::run_command(args, o);
  }
  // The password as a daemon gets it: from an init file that names the pair.
  std::string daemon_password() {
    // Reading through the daemons' own configuration and password functions shows that key and
    // data fit together, which comparing file contents could not. The plain password "unused"
    // differs from those the tests store, so falling back to it would be noticed.
    nlohmann::ordered_json init = {
        {"MongoDB",
         {{"password", "unused"},
          {"password_opts", {{"type", "keyring"}, {"keyring_path", data_}, {"keyring_key_path", key_}}}}}};
    std::string init_path = dir_.file("VeltrinInit.json");
    EXPECT_TRUE(common::write_file_atomic(init_path, init.dump(2), 0600).ok);
    // Gives read_config a throwaway stream to write to, so its messages stay out of the test
    // output.
    std::FILE* quiet = std::tmpfile();
    auto read = common::read_config(init_path, quiet);
    std::fclose(quiet);
    if (!read) {
      ADD_FAILURE() << "init file not read";
      return "<no init>";
    }
    common::logging::Logger& log = common::logging::get_logger("NimbrelE2e");
    log.set_propagate(false);
    return common::get_mongo_password(*read, log);
  }

  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both paths are built from this directory.
  common::logging::TempDir dir_;
  std::string data_ = dir_.file("keyring.data");
  std::string key_ = dir_.file("keyring.key");
};

// The key command's Base64 text as printed: lines of at most 64 characters,
// each with its line end, 2048 bytes once decoded.
void expect_openssl_key_text(const std::string& key) {
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key.back(), '\n');
  std::string joined;
  size_t start = 0;
  while (start < key.size()) {
    size_t end = key.find('\n', start);
    // Together with the check on the last character this requires a line end after each line, the
    // final one included.
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 64u);
    joined += key.substr(start, end - start);
    start = end + 1;
  }
  // Decoding turns 4 characters into 3 bytes, so a buffer as long as the text is more than large
  // enough.
  std::string raw(joined.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(joined.data()), static_cast<int>(joined.size()));
  ASSERT_GT(n, 0);
  // EVP_DecodeBlock counts padding as decoded bytes. 2048 bytes are 682 groups of three plus two
  // bytes, so the text has 683 groups, or 2732 characters, ending in one "=". The call returns
  // 2049, and subtracting the one pad character gives 2048.
  size_t pad = joined.size() - joined.find_last_not_of('=') - 1;
  EXPECT_EQ(static_cast<size_t>(n) - pad, 2048u);
}

TEST_F(Nimbrel, GenerateAndSetThenTheDaemonsReadIt) {
  common::CommandResult r = nimbrel({"-g", "-p", "x", "-d", data_, "-k", key_});
  ASSERT_TRUE(r.ok()) << r.out << r.err << r.error;
  EXPECT_EQ(r.out, "MongoDB password successfully set\n");
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // stat follows the links, so the mode checked is that of the real file in the store, not of the
  // link.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string first_key = contents(key_);
  expect_openssl_key_text(first_key);
  EXPECT_EQ(daemon_password(), "x");

  // The second run starts from linked paths and so takes the branch that only switches current.
  // Its password arrives on standard input, with the line end that must not become part of it.
  r = nimbrel({"-g", "--password-stdin", "-d", data_, "-k", key_}, "y\n");
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_EQ(r.out, "MongoDB password successfully set\n");
  EXPECT_NE(contents(key_), first_key);
  EXPECT_EQ(daemon_password(), "y");
}

TEST_F(Nimbrel, ExitStatusesAndTexts) {
  // A lone data file is one that set_keyring removes before it writes a new pair. Here the missing
  // key must end the run earlier, so the contents have to survive.
  ASSERT_TRUE(common::write_file_atomic(data_, "earlier data", 0600).ok);
  common::CommandResult missing = nimbrel({"-p", "x", "-d", data_, "-k", key_});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "ERROR: Unable to set MongoDB password in keyring - Keyring Key File Not Found: " + key_ + "\n");
  EXPECT_EQ(contents(data_), "earlier data");

  common::CommandResult empty = nimbrel({"-g", "-p", "", "-d", data_, "-k", key_});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "ERROR: Unable to set MongoDB password in keyring - Entered MongoDB password not valid\n");
  EXPECT_EQ(contents(data_), "earlier data");
  // The empty password is refused before the key command runs, so even -g leaves no key file
  // behind.
  EXPECT_NE(::access(key_.c_str(), F_OK), 0);

  // One unknown option and one option lacking its value, both of which have to be caught by the
  // parser.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--unknown"}, {"-k"}}) {
    common::CommandResult bad = nimbrel(args);
    EXPECT_EQ(bad.exit_code, 2) << args[0];
    EXPECT_NE(bad.err.find("usage: nimbrel"), std::string::npos) << bad.err;
  }
}

// Every name under `dir`, recursively, links not followed.
std::set<std::string> names_under(const std::string& dir) {
  std::set<std::string> out;
  // The iterator does not descend through symbolic links, so the current link appears as a single
  // name and its files are listed once, under their generation. Generation names are random, so a
  // leftover one shows up as an extra entry.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// Runs that fail change nothing on disk: no lock file, no half-made pair.
TEST_F(Nimbrel, FailedRunsLeaveTheDirectoryAsItWas) {
  // A working pair has to exist first, so that each case can also check that the daemons still
  // read "old".
  ASSERT_TRUE(nimbrel({"-g", "-p", "old", "-d", data_, "-k", key_}).ok());
  const std::string other_data = dir_.file("other.data"), other_key = dir_.file("other.key");
  // The parent directory is never created, so the run fails while resolving the path, before any
  // lock or key command.
  const std::string missing_dir = dir_.file("missing") + "/keyring.data";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact
    std::string err;  // contained
  } cases[] = {
      {"key file missing", {"-p", "x", "-d", other_data, "-k", other_key}, 1,
       "ERROR: Unable to set MongoDB password in keyring - Keyring Key File Not Found: " + other_key + "\n", ""},
      {"empty password", {"-g", "-p", "", "-d", data_, "-k", key_}, 1,
       "ERROR: Unable to set MongoDB password in keyring - Entered MongoDB password not valid\n", ""},
      {"no such directory", {"-g", "-p", "x", "-d", missing_dir, "-k", key_}, 1,
       "ERROR: Unable to set MongoDB password in keyring - cannot open directory " + dir_.file("missing") +
           ": No such file or directory\n",
       ""},
      {"unknown option", {"--bogus", "-d", data_}, 2, "", "usage: nimbrel"},
      {"option without its value", {"-p", "x", "-d"}, 2, "", "usage: nimbrel"},
  };
  for (const auto& c : cases) {
    // Taken afresh in each round, because daemon_password at the end of the loop writes its init
    // file into the same directory. One snapshot before the loop would make the second case fail.
    const auto before = names_under(dir_.path());
    common::CommandResult r = nimbrel(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    // An empty expected text is found in any output, so cases with "" put no condition on standard
    // error.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(names_under(dir_.path()), before) << c.what;
    EXPECT_EQ(daemon_password(), "old") << c.what;
  }
}

// Reads from the pseudo-terminal until `want` shows, EOF, or the deadline.
bool read_until(int fd, std::string& seen, std::string_view want, std::chrono::steady_clock::time_point deadline) {
  while (seen.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides
    // whether to go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return seen.find(want) != std::string::npos;  // EIO once the child is gone
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct TerminalRun {
  // Stays -1 when the program could not be started on a terminal, had to be killed or ended by a
  // signal, so it cannot be mistaken for an exit status.
  int status = -1;
  std::string transcript;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& first, const std::string& second) {
  // Built before the fork, so the child has nothing left to do but exec.
  std::vector<const char*> argv{NIMBREL_PATH};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  TerminalRun out;
  int master = -1;
  // The child gets the pseudo-terminal as its controlling terminal, which is what makes /dev/tty
  // open there and sends the prompts to the master side.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return out;
  }
  if (pid == 0) {
    ::execv(NIMBREL_PATH, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The answer must wait for the prompt: switching echo off discards pending input, so text sent
  // earlier would be lost and the program would wait for an answer that had already gone.
  bool asked = read_until(master, out.transcript, "Please enter MongoDB password: ", deadline);
  EXPECT_TRUE(asked) << out.transcript;
  if (asked) {
    EXPECT_EQ(::write(master, (first + "\n").data(), first.size() + 1), static_cast<ssize_t>(first.size() + 1));
    bool verified = read_until(master, out.transcript, "Verify MongoDB password: ", deadline);
    EXPECT_TRUE(verified) << out.transcript;
    if (verified) {
      EXPECT_EQ(::write(master, (second + "\n").data(), second.size() + 1), static_cast<ssize_t>(second.size() + 1));
    }
  }
  // Waits for a text that is not expected to appear, which drains the output until the child
  // closes the terminal or time runs out. This collects the final message and keeps the child from
  // blocking on a full terminal buffer.
  read_until(master, out.transcript, "\x04never", deadline);
  ::close(master);
  int st = 0;
  // Polled rather than waited for, so the deadline also covers a child that has closed the
  // terminal but does not exit.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "nimbrel did not end";
      return out;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Death by a signal has no exit status and is reported as -1.
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST_F(Nimbrel, AsksOnTheTerminalWithoutEcho) {
  ASSERT_TRUE(nimbrel({"-g", "-p", "before", "-d", data_, "-k", key_}).ok());

  // Without -g the run uses the existing key, and the two different answers must end it before
  // anything is written.
  TerminalRun mismatch = run_on_terminal({"-d", data_, "-k", key_}, "first-answer", "other-answer");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.transcript.find(
                "ERROR: Unable to set MongoDB password in keyring - Entered MongoDB passwords do not match"),
            std::string::npos)
      << mismatch.transcript;
  // The terminal would send typed text back to the master side if echo were on, so finding the
  // answer in the transcript means it was shown.
  EXPECT_EQ(mismatch.transcript.find("first-answer"), std::string::npos) << "echoed: " << mismatch.transcript;
  EXPECT_EQ(daemon_password(), "before");

  // Matching answers seal the new password under the key that is already there.
  TerminalRun match = run_on_terminal({"-d", data_, "-k", key_}, "typed-pw", "typed-pw");
  EXPECT_EQ(match.status, 0) << match.transcript;
  EXPECT_NE(match.transcript.find("MongoDB password successfully set"), std::string::npos);
  EXPECT_EQ(match.transcript.find("typed-pw"), std::string::npos) << "echoed: " << match.transcript;
  EXPECT_EQ(daemon_password(), "typed-pw");
}

TEST_F(Nimbrel, OverlappingGenerateRunsLeaveAMatchingPair) {
  // The first round starts with no files and covers the setup of the store and links. Later rounds
  // start from the pair left by the round before and cover the plain switch.
  for (int round = 0; round < 4; ++round) {
    common::CommandResult a, b;
    std::thread ta([&] { a = nimbrel({"-g", "--password-stdin", "-d", data_, "-k", key_}, "pw-a\n"); });
    std::thread tb([&] { b = nimbrel({"-g", "--password-stdin", "-d", data_, "-k", key_}, "pw-b\n"); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.ok()) << a.out << a.err;
    ASSERT_TRUE(b.ok()) << b.out << b.err;
    // Whichever run took the lock last decides the password, so either value is right. A key from
    // one run beside data from the other would open to neither.
    std::string pw = daemon_password();
    EXPECT_TRUE(pw == "pw-a" || pw == "pw-b") << "round " << round << ": key and data from different runs";
  }
}

// Whether some process waits for an flock on this inode (a "->" line of /proc/locks).
bool flock_waiter_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The inode is the last part of the device:inode field. The colon and the space around it keep
  // 123 from matching 5123 or 1234.
  std::string tag = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line))
    if (line.find("-> FLOCK") != std::string::npos && line.find(tag) != std::string::npos) return true;
  return false;
}

TEST_F(Nimbrel, RunWaitsWhileAnotherHoldsTheLocks) {
  ASSERT_TRUE(nimbrel({"-g", "-p", "old", "-d", data_, "-k", key_}).ok());
  const std::string old_key = contents(key_), old_data = contents(data_);
  std::vector<int> held;
  std::vector<ino_t> inodes;
  // The files' directory is what a run locks.
  for (const std::string& p : {dir_.path()}) {
    // Close-on-exec is needed here: a child that inherited this descriptor would keep the lock
    // held after the test closes its own copy, and the run would wait without end.
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    held.push_back(fd);
    inodes.push_back(st.st_ino);
  }

  // Atomic because the main thread polls it while the other sets it. The result r needs no such
  // care, as it is read only after the join.
  std::atomic<bool> done{false};
  common::CommandResult r;
  std::thread t([&] {
    r = nimbrel({"-g", "-p", "new", "-d", data_, "-k", key_});
    done = true;
  });
  bool waiting = false;
  // Stops as soon as the run finishes, so a run that ignores the lock fails the test at once
  // instead of after 30 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !done && std::chrono::steady_clock::now() < deadline;) {
    if (flock_waiter_on(inodes[0])) {
      waiting = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // These checks must not return early: leaving the test with the thread still joinable would
  // terminate the whole process.
  EXPECT_TRUE(waiting) << "the run did not wait for the lock";
  // The waiting run has not reached its key command yet, so both files must read as before.
  EXPECT_EQ(contents(key_), old_key);
  EXPECT_EQ(contents(data_), old_data);
  // Closing the descriptor releases the lock and lets the waiting run continue, so it has to come
  // before the join.
  for (int fd : held) ::close(fd);
  t.join();
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(contents(key_), old_key);
  EXPECT_EQ(daemon_password(), "new");
}

}  // namespace
