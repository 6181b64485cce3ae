/*
 * Runs set_keyring, and the command line around it, against a key file and a sealed data file in a
 * temporary directory. SetKeyring builds the requests and reads the password back with the key
 * file's own contents, so a key and a data file that do not belong together show up as a wrong
 * answer. CrashPoints adds forked runs that end after a chosen step, and Run calls nimbrel::run
 * with temporary files as its streams. A request without generate needs an existing key, so tests
 * of later changes first make a pair with generate set.
 */
#include "nimbrel/nimbrel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/keyring.h"
#include "testing/support/common/logging_testing.h"
#include "common/mongo_password.h"

namespace nimbrel {
namespace {

using common::keyring::KdfParams;

// Used for each request and for each data file the tests seal directly. Readers are given only the
// path and the key, so the tests also show that a data file opens without being told these values.
const KdfParams kFast{10, 8, 1};

std::string contents(const std::string& path) {
  std::string s;
  // A failed read is recorded without ending the test, because the fatal gtest checks cannot be
  // used in a function that returns a value. The caller then compares whatever was read.
  EXPECT_TRUE(common::read_file(path, s).ok) << path;
  return s;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps permissions plus the setuid, setgid and sticky
  // bits: a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

class SetKeyring : public ::testing::Test {
 protected:
  // A password of nullopt makes set_keyring ask through prompt; an empty string counts as a given
  // password that is not valid. Tests change single fields of the returned request for their case.
  SetKeyringRequest request(std::optional<std::string> password, bool generate = false) {
    SetKeyringRequest r;
    r.data_path = data_;
    r.key_path = key_;
    r.password = std::move(password);
    r.generate = generate;
    r.kdf = kFast;
    // The doubled backslash leaves the two characters \n for printf to turn into a line end, so
    // the key is a known text of two lines.
    r.key_command = {"printf", "a2V5IG9uZQ==\\na2V5IHR3bw==\\n"};
    // Any test that supplies a password also checks that nobody is asked for one; tests of the
    // prompt replace this function.
    r.prompt = [](const std::string&) -> std::optional<std::string> {
      ADD_FAILURE() << "asked for a password";
      return std::nullopt;
    };
    return r;
  }
  // The password the pair of files holds, as the daemons read it.
  std::string stored() {
    std::string key = contents(key_);
    common::keyring::KeyringRead r = common::keyring::read_keyring(data_, key);
    // Refusals come back in angle brackets, so comparing with an expected password fails and
    // prints the reason in the same message.
    if (!r.ok()) return "<" + r.text + ">";
    auto* e = r.find("veltrin", "mongodb.password");
    return e ? e->secret : "<no entry>";
  }
  // An executable that prints `out` on standard output and `err` on standard error.
  std::string helper(const std::string& name, const std::string& out, const std::string& err, int status = 0) {
    std::string path = dir_.file(name);
    // Both texts become printf formats inside single quotes, so \n in them is expanded, and they
    // must not contain a quote or a percent sign. The script prints both before it exits, even
    // with a failing status.
    std::string script = "#!/bin/sh\nprintf '" + out + "'\nprintf '" + err + "' >&2\nexit " + std::to_string(status) + "\n";
    EXPECT_TRUE(common::write_file_atomic(path, script, 0700).ok);
    return path;
  }

  // Must stay declared before the two paths, whose initialisers call dir_.file and so need a
  // constructed directory.
  common::logging::TempDir dir_;
  std::string data_ = dir_.file("keyring.data");
  std::string key_ = dir_.file("keyring.key");
};

TEST_F(SetKeyring, GenerateWritesKeyAndMatchingData) {
  common::WErr r = set_keyring(request("x", true));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(contents(key_), "a2V5IG9uZQ==\na2V5IHR3bw==\n");
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(data_), 0600u);
  EXPECT_EQ(stored(), "x");

  // Without -g the existing key is reused; the data file is replaced.
  ASSERT_TRUE(set_keyring(request("second")).ok);
  // The request names the same key command as before, so what shows the key was reused is that no
  // generate was asked for and the data still opens with it.
  EXPECT_EQ(contents(key_), "a2V5IG9uZQ==\na2V5IHR3bw==\n");
  EXPECT_EQ(stored(), "second");
}

TEST_F(SetKeyring, OnlyStandardOutputOfTheKeyCommandIsTheKey) {
  SetKeyringRequest req = request("x", true);
  // The helper writes one line to each stream. If standard error were gathered too, the warning
  // would end up in the key file and the comparison below would fail.
  req.key_command = {helper("key.sh", "S0VZ\\n", "warning: low entropy\\n")};
  ASSERT_TRUE(set_keyring(req).ok);
  EXPECT_EQ(contents(key_), "S0VZ\n");
  EXPECT_EQ(stored(), "x");
}

TEST_F(SetKeyring, FailuresLeaveBothFilesAsTheyWere) {
  ASSERT_TRUE(set_keyring(request("old", true)).ok);
  // Whole file contents are kept, not just the password, so a failed run that rewrote only one
  // file with different bytes is noticed as well.
  const std::string old_key = contents(key_), old_data = contents(data_);

  struct Case {
    const char* name;
    SetKeyringRequest req;
    std::string error;
  } cases[] = {
      {"empty password", request(""), "Entered MongoDB password not valid"},
      {"empty password with -g", request("", true), "Entered MongoDB password not valid"},
      {"failing key command", request("new", true), "Keyring key command failed"},
      {"silent key command", request("new", true), "Keyring key command printed no key"},
  };
  // This command prints something before it exits with 3, so the case shows that the status
  // decides and partial output is not taken as a key. The index refers to the table above and must
  // follow if rows move.
  cases[2].req.key_command = {helper("fail.sh", "partial", "no entropy", 3)};
  // Here the status is 0 but nothing is printed, so success alone is not enough to accept a key.
  cases[3].req.key_command = {helper("quiet.sh", "", "")};
  // The cases run one after another on the same pair, and each one must leave it exactly as the
  // first successful run made it.
  for (auto& c : cases) {
    common::WErr r = set_keyring(c.req);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    EXPECT_EQ(contents(key_), old_key) << c.name;
    EXPECT_EQ(contents(data_), old_data) << c.name;
  }
  EXPECT_EQ(stored(), "old");
}

TEST_F(SetKeyring, MissingKeyFileWithoutGenerate) {
  // The contents are no valid keyring, which is enough here: the run has to stop at the missing
  // key and leave these bytes alone, without creating a key file either.
  ASSERT_TRUE(common::write_file_atomic(data_, "previous data", 0600).ok);
  common::WErr r = set_keyring(request("x"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Keyring Key File Not Found: " + key_);
  EXPECT_EQ(contents(data_), "previous data");
  EXPECT_FALSE(std::filesystem::exists(key_));
}

TEST_F(SetKeyring, FailedDataWritePutsTheOldKeyBack) {
  ASSERT_TRUE(set_keyring(request("old", true)).ok);
  // The failing run writes to the same key path as this pair but to another data path. If the new
  // key stayed in place, the old data file would no longer open with it.
  const std::string old_key = contents(key_);
  // A directory where the data file should go: the rename over it fails.
  SetKeyringRequest req = request("new", true);
  req.data_path = dir_.file("data-dir");
  std::filesystem::create_directory(req.data_path);
  // An entry inside keeps the directory from being empty, so it cannot be removed by a plain rmdir
  // to make room for the file.
  std::filesystem::create_directory(req.data_path + "/keep");
  req.key_command = {"printf", "bmV3IGtleQ==\\n"};
  EXPECT_FALSE(set_keyring(req).ok);
  EXPECT_EQ(contents(key_), old_key);
  // Reads data_, the data file of the first run, not the directory the failed request pointed to.
  EXPECT_EQ(stored(), "old");
}

TEST_F(SetKeyring, PromptsTwiceAndComparesTheAnswers) {
  ASSERT_TRUE(set_keyring(request("initial", true)).ok);
  struct Case {
    std::vector<std::optional<std::string>> answers;
    bool ok;
    std::string error;
    std::string stored;
  } cases[] = {
      {{"typed", "typed"}, true, "", "typed"},
      {{"typed", "typo"}, false, "Entered MongoDB passwords do not match", "typed"},
      {{"", ""}, false, "Entered MongoDB password not valid", "typed"},
      {{std::nullopt, std::nullopt}, false, "Entered MongoDB password not valid", "typed"},
  };
  // Order matters: the first case stores "typed", and the failing cases after it expect exactly
  // that password to remain.
  for (const auto& c : cases) {
    std::vector<std::string> prompts;
    size_t next = 0;
    // No generate here, so these runs depend on the key made at the start of the test.
    SetKeyringRequest req = request(std::nullopt);
    req.prompt = [&](const std::string& p) {
      prompts.push_back(p);
      // A third question would make at() throw, so asking too often cannot go unnoticed.
      return c.answers.at(next++);
    };
    common::WErr r = set_keyring(req);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.error, c.error);
    // Both questions are expected in every case, even when the first answer is empty or missing.
    // Two equal empty answers are then reported as not valid rather than as a mismatch.
    EXPECT_EQ(prompts, (std::vector<std::string>{"Please enter MongoDB password: ", "Verify MongoDB password: "}));
    EXPECT_EQ(stored(), c.stored);
  }
}

TEST_F(SetKeyring, DaemonsReadWhatItStores) {
  // The space and the tab check that a password is stored and read back byte for byte, without
  // trimming or splitting.
  ASSERT_TRUE(set_keyring(request("pa ss\tword", true)).ok);
  nlohmann::ordered_json init = {
      {"MongoDB", {{"password_opts", {{"type", "keyring"}, {"keyring_path", data_}, {"keyring_key_path", key_}}}}}};
  // Capturing starts before the password is read, so a log line written during a successful read
  // fails the last check.
  common::logging::LogCapture cap("NimbrelTest");
  EXPECT_EQ(common::get_mongo_password(init, common::logging::get_logger("NimbrelTest")), "pa ss\tword");
  EXPECT_EQ(common::keyring::data_path_from_env().value_or(""), data_);
  EXPECT_TRUE(cap.lines().empty());
}

// A process stopped between two steps of a run leaves the old pair or the
// new one, never a key with a data file sealed under another: each step of a
// run is a crash point, in every layout a run can start from.
class CrashPoints : public SetKeyring {
 public:
  struct Paths {
    std::string data, key;
  };
  // Gives each run its own tree, so nothing left by an earlier run can affect it. For name "run7"
  // the data file is run7/etc/keyring.data, and the key is beside it or, with key_apart, in
  // run7/keys. The test relies on the /etc/ part to find the top of the tree again.
  Paths fresh(const std::string& name, bool key_apart) {
    const std::string d = dir_.file(name);
    std::filesystem::create_directories(d + "/etc");
    if (key_apart) std::filesystem::create_directories(d + "/keys");
    return {d + "/etc/keyring.data", d + (key_apart ? "/keys/" : "/etc/") + "keyring.key"};
  }
  SetKeyringRequest request_for(const Paths& p, std::string password, bool generate) {
    SetKeyringRequest r = request(std::move(password), generate);
    r.data_path = p.data;
    r.key_path = p.key;
    r.key_command = {"printf", "bmV3IGtleQ==\\n"};
    return r;
  }
  // What a daemon would read: the password, "<no data>" without a data file,
  // "<no key>" without a key file, or the keyring's refusal.
  static std::string read_pair(const Paths& p) {
    // The data file is checked first, so a tree with neither file reads as "<no data>", the one
    // state besides the new pair that is accepted when there was no usable old pair. exists
    // follows links, so a link with a missing target counts as absent.
    if (!std::filesystem::exists(p.data)) return "<no data>";
    if (!std::filesystem::exists(p.key)) return "<no key>";
    std::string key = contents(p.key);
    common::keyring::KeyringRead r = common::keyring::read_keyring(p.data, key);
    if (!r.ok()) return "<" + r.text + ">";
    auto* e = r.find("veltrin", "mongodb.password");
    return e ? e->secret : "<no entry>";
  }
  // Regular files under `dir` (links not followed).
  static size_t regular_files(const std::string& dir) {
    size_t n = 0;
    // is_regular_file on an entry follows links, hence the extra is_symlink test: without it, a
    // link to a data or key file would be counted as a file of its own.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file() && !e.is_symlink()) ++n;
    return n;
  }
  // Runs the request in a child process that ends at once after `step`.
  static bool stop_after(SetKeyringRequest req, const std::string& step) {
    // Forking gives the run a process of its own to end, while the test process goes on to inspect
    // the files. Bytes the child has already handed to the kernel stay visible, so this models a
    // stopped process, not a power cut.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // _exit runs no destructors or exit handlers. The child therefore skips any tidying up in
      // set_keyring and does not remove the temporary directory the parent still uses.
      req.after_step = [&](std::string_view s) {
        if (s == step) ::_exit(0);
      };
      (void)set_keyring(req);
      ::_exit(3);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Status 0 means the step was reached; 3 means the run returned without reaching it. That, or
    // death by a signal, gives false and stops the test.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
};

// Each layout is run once to the end to collect its step names, then once per step, ending there.
// After each stop the pair is read as a daemon would read it, and a further run must succeed on
// what was left behind.
TEST_F(CrashPoints, EveryStepLeavesTheOldPairOrTheNew) {
  struct Scenario {
    const char* name;
    bool key_apart;
    bool generate;
    // Makes the files a run starts from; returns the password they hold
    // ("" when they hold none a daemon could read).
    std::function<std::string(CrashPoints&, const Paths&)> before;
  } scenarios[] = {
      {"plain files of an earlier version", false, true,
       [](CrashPoints&, const Paths& p) {
         // This key differs from the one request_for's command prints, so a data file sealed under
         // either does not open with the other and a mixed pair is caught.
         EXPECT_TRUE(common::write_file_atomic(p.key, "b2xkIGtleQ==\n", 0600).ok);
         EXPECT_TRUE(common::keyring::write_keyring(p.data, "b2xkIGtleQ==\n", {{"veltrin", "mongodb.password", "old"}}, kFast).ok);
         return std::string("old");
       }},
      {"plain files, key kept", false, false,
       [](CrashPoints&, const Paths& p) {
         // The same start as above, but without generate: the run has to seal the new password
         // under this key.
         EXPECT_TRUE(common::write_file_atomic(p.key, "b2xkIGtleQ==\n", 0600).ok);
         EXPECT_TRUE(common::keyring::write_keyring(p.data, "b2xkIGtleQ==\n", {{"veltrin", "mongodb.password", "old"}}, kFast).ok);
         return std::string("old");
       }},
      {"a pair this tool wrote", false, true,
       [](CrashPoints& t, const Paths& p) {
         // The starting files come from set_keyring itself, so a second run meets whatever
         // arrangement on disk the first one leaves.
         EXPECT_TRUE(set_keyring(t.request_for(p, "old", true)).ok);
         return std::string("old");
       }},
      {"a pair this tool wrote, key kept", false, false,
       [](CrashPoints& t, const Paths& p) {
         EXPECT_TRUE(set_keyring(t.request_for(p, "old", true)).ok);
         return std::string("old");
       }},
      {"key in another directory", true, true,
       [](CrashPoints& t, const Paths& p) {
         EXPECT_TRUE(set_keyring(t.request_for(p, "old", true)).ok);
         return std::string("old");
       }},
      {"no files yet", false, true, [](CrashPoints&, const Paths&) { return std::string(); }},
      {"a data file without its key", false, true,
       [](CrashPoints&, const Paths& p) {
         // The sealing key is written nowhere, so no reader could open this file. The empty result
         // tells the loop that there is no old password to fall back to.
         EXPECT_TRUE(common::keyring::write_keyring(p.data, "bG9zdA==\n", {{"veltrin", "mongodb.password", "lost"}}, kFast).ok);
         return std::string();
       }},
  };
  // Counts across all layouts and both kinds of run, which keeps the directory names unique.
  int n = 0;
  for (const auto& sc : scenarios) {
    // The steps of a whole run from this layout.
    std::vector<std::string> steps;
    {
      const Paths p = fresh("steps" + std::to_string(n++), sc.key_apart);
      sc.before(*this, p);
      SetKeyringRequest req = request_for(p, "new", sc.generate);
      // Step names are collected from a real run instead of being listed here, so a step added to
      // set_keyring is tested without a change to this file.
      req.after_step = [&](std::string_view s) { steps.emplace_back(s); };
      ASSERT_TRUE(set_keyring(req).ok) << sc.name;
      EXPECT_EQ(read_pair(p), "new") << sc.name;
    }
    // With no steps reported, the loop below would do nothing and the layout would pass untested.
    ASSERT_FALSE(steps.empty()) << sc.name;
    for (const auto& step : steps) {
      const Paths p = fresh("run" + std::to_string(n++), sc.key_apart);
      // The starting files are made afresh for each step, since a stopped run has already changed
      // its own copy.
      const std::string old = sc.before(*this, p);
      ASSERT_TRUE(stop_after(request_for(p, "new", sc.generate), step)) << sc.name << " / " << step;
      const std::string seen = read_pair(p);
      // With an old password "old", only "old" or "new" passes. With none, only "<no data>" or
      // "new" passes, so a data file without its key, or one the key does not open, counts as a
      // failure.
      const bool whole = seen == "new" || (old.empty() ? seen == "<no data>" : seen == old);
      EXPECT_TRUE(whole) << sc.name << ", stopped after " << step << ": " << seen;
      // The next run completes and leaves one pair, nothing of the stopped one.
      ASSERT_TRUE(set_keyring(request_for(p, "again", sc.generate)).ok) << sc.name << " / " << step;
      EXPECT_EQ(read_pair(p), "again") << sc.name << " / " << step;
      // Cuts ".../run7/etc/keyring.data" to ".../run7", which also takes in the keys directory.
      // rfind picks the last /etc/, so one earlier in the temporary path does no harm.
      const std::string top = p.data.substr(0, p.data.rfind("/etc/"));
      // One data file and one key file; a temporary file or an older copy left by the stopped run
      // would make it three.
      EXPECT_EQ(regular_files(top), 2u) << sc.name << " / " << step;
    }
  }
}

// The command line, in process: exit statuses and the texts printed.
class Run : public SetKeyring {
 protected:
  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run_with(std::vector<std::string> args, const std::string& input = "") {
    std::vector<const char*> argv{"nimbrel"};
    // The pointers lead into args, which is a copy owned by this call and lives until run has
    // returned.
    for (auto& a : args) argv.push_back(a.c_str());
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fputs(input.c_str(), in);
    // The text was written through the same stream, so the position must go back to the start
    // before run can read it.
    std::rewind(in);
    Outcome o;
    o.status = run(static_cast<int>(argv.size()), argv.data(), in, out, err);
    o.out = slurp(out);
    o.err = slurp(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return o;
  }
  static std::string slurp(std::FILE* f) {
    std::rewind(f);
    std::string s;
    // An int, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }
};

TEST_F(Run, UsageErrorsExitWithStatus2) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-p"}, {"-d"}, {"-p", "x", "--password-stdin"}, {"-p", "x", "extra"}}) {
    Outcome o = run_with(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_NE(o.err.find("usage: nimbrel"), std::string::npos) << args[0];
    // Usage errors go to the error stream only, whereas a failure to set the password is printed
    // on the output stream with status 1.
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(Run, HelpNamesEveryOptionWithItsDefault) {
  Outcome o = run_with({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* text : {"Path for keyring data cryptfile", "/etc/halvo/veltrin/keyring.data", "Path for keyring key",
                           "/etc/halvo/veltrin/keyring.key", "Password for MongoDB authentication to be set in keyring",
                           "Generate keyring key", "--password-stdin", "safer"})
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
}

TEST_F(Run, ErrorsAndSuccessArePrinted) {
  // No key file exists yet, but the message is about the password: the password is checked before
  // the key is looked for.
  Outcome empty = run_with({"-p", "", "-d", data_, "-k", key_});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "ERROR: Unable to set MongoDB password in keyring - Entered MongoDB password not valid\n");

  Outcome missing = run_with({"-p", "x", "-d", data_, "-k", key_});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "ERROR: Unable to set MongoDB password in keyring - Keyring Key File Not Found: " + key_ + "\n");

  ASSERT_TRUE(common::write_file_atomic(key_, "a key\n", 0600).ok);
  // Only the first line is the password, without its carriage return and line feed; the second
  // line must be ignored.
  Outcome piped = run_with({"--password-stdin", "-d", data_, "-k", key_}, "from stdin\r\nnext line\n");
  EXPECT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.out, "MongoDB password successfully set\n");
  EXPECT_EQ(stored(), "from stdin");

  // Input that ends before any line is treated as an invalid password, status 1, and the password
  // stored just before stays.
  Outcome no_line = run_with({"--password-stdin", "-d", data_, "-k", key_}, "");
  EXPECT_EQ(no_line.status, 1);
  EXPECT_NE(no_line.out.find("Entered MongoDB password not valid"), std::string::npos);
  EXPECT_EQ(stored(), "from stdin");
}

}  // namespace
}  // namespace nimbrel
