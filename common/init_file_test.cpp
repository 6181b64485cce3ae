/*
 * Checks the init file functions against real files in temporary directories, with the printed
 * messages caught in a Stream. The controller's path is covered from the defaults through writing,
 * merging and type checks to the exit on an unparsable file, and read_config is covered by one
 * table of good and bad files. Expected documents are mostly the built-in defaults with a small
 * change applied, so a test states only what its file should alter. Comparisons use ordered_json,
 * for which the order of keys counts.
 */
#include "common/init_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/support/common/logging_testing.h"

namespace common {
namespace {

using json = nlohmann::ordered_json;
using logging::TempDir;
using ::testing::HasSubstr;
using common::logging::Stream;
using common::logging::slurp;
using common::logging::spit;


// The expected document is written out by hand rather than derived, so a changed, added or lost
// default shows up here.
TEST(InitDefaults, HoldExactlyTheBuiltInKeys) {
  const json expected = json::parse(R"({
    "CNTL": {"Auth": false, "CFG Version": "R9.8.7", "DHCPv4": false, "UMT interface": "orvikvirt"},
    "DEBUG": {},
    "JSON": {"databaseDir": "database/", "defaultDir": "database/"},
    "Local Copy": {"CNTL-STATE": false, "OLT-STATE": false, "ONU-STATE": false},
    "Logging": {"Directory": "/var/log/orvik", "FileCount": 3, "FileSize": 1024000},
    "MongoDB": {"auth_db": "orvik_users", "auth_enable": false, "ca_cert_path": "/etc/orvik/ca.pem",
                "host": "127.0.0.1", "name": "orvik_pon_controller", "password": "", "port": "27017",
                "tls_enable": false, "username": ""},
    "databaseType": "MongoDB",
    "interface": "enp0s8.4090"
  })");
  // Ordered comparison: the keys come sorted at every level.
  EXPECT_EQ(init_file_defaults("R9.8.7"), expected);
  // The library compares 1024000 and 1024000.0 as equal, so the comparison above would not notice
  // a floating-point size, which cntl_validate_init refuses.
  EXPECT_TRUE(init_file_defaults("R9.8.7")["Logging"]["FileSize"].is_number_integer());

  json a = init_file_defaults("R1");
  // Changes one copy and then asks for another, to show that no document is shared between calls.
  a["MongoDB"]["host"] = "changed";
  EXPECT_EQ(init_file_defaults("R1")["MongoDB"]["host"], "127.0.0.1") << "each call is a new copy";
}

TEST(InitFile, MissingFileIsWrittenOwnerOnlyAndReadBackUnchanged) {
  TempDir dir;
  Stream out;  // messages printed by the reader
  auto first = cntl_get_init("VeltrinInit.json", dir.path(), "R5.0.0", out.f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, init_file_defaults("R5.0.0"));
  EXPECT_EQ((*first)["CNTL"]["CFG Version"], "R5.0.0");
  EXPECT_EQ(out.text(),
            "VELTRIN: ERROR - VeltrinInit.json not found in Veltrin directory, creating file and using defaults\n");

  const std::string path = dir.file("VeltrinInit.json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = slurp(path);
  EXPECT_EQ(text, init_file_defaults("R5.0.0").dump(4));
  // Fourteen characters: the brace and line end, four spaces, six for the quoted key, then colon
  // and space.
  EXPECT_EQ(text.substr(0, 14), "{\n    \"CNTL\": ") << "4-space indent, sorted keys";

  // A fresh stream for the second read, so that the empty text below proves the file was found and
  // accepted without a message.
  Stream again;
  auto second = cntl_get_init("VeltrinInit.json", dir.path(), "R5.0.0", again.f);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(again.text(), "");
  EXPECT_EQ(slurp(path), text) << "an existing file is never rewritten";
}

TEST(InitFile, FileNameIsJoinedToProgramDirUnlessAbsolute) {
  TempDir prog;
  TempDir other;
  Stream out;
  ASSERT_TRUE(cntl_get_init("sub.json", prog.path(), "R5.0.0", out.f));
  EXPECT_TRUE(std::filesystem::exists(prog.file("sub.json")));
  // The absolute name points into a second directory, so a wrong join with the program directory
  // would leave the file missing there.
  ASSERT_TRUE(cntl_get_init(other.file("abs.json"), prog.path(), "R5.0.0", out.f));
  EXPECT_TRUE(std::filesystem::exists(other.file("abs.json")));
  EXPECT_FALSE(std::filesystem::exists(prog.file("abs.json")));
}

TEST(InitFile, DefaultsAreUsedWhenTheFileCannotBeWritten) {
  TempDir dir;
  Stream out;
  // The parent directory does not exist, so the read reports a missing file and the attempt to
  // create it then fails for the same reason.
  auto init = cntl_get_init("VeltrinInit.json", dir.file("no/such/dir"), "R5.0.0", out.f);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(*init, init_file_defaults("R5.0.0"));
  EXPECT_THAT(out.text(), HasSubstr("VELTRIN: ERROR - VeltrinInit.json can't be written: "));
}

TEST(InitFile, MergesTheFileOverTheDefaults) {
  struct Case {
    const char* name;
    const char* file;
    // Makes the same change to a fresh copy of the defaults that the merge should make, new keys
    // included in the order they are added.
    std::function<void(json&)> expect;  // applied to the defaults
    const char* printed;
  };
  const Case cases[] = {
      {"only MongoDB host", R"({"MongoDB": {"host": "10.1.2.3"}})",
       [](json& d) { d["MongoDB"]["host"] = "10.1.2.3"; }, ""},
      {"Logging as text keeps the default section", R"({"Logging": "verbose"})", [](json&) {}, ""},
      {"nested non-object keeps the object", R"({"CNTL": {"Auth": true}, "JSON": 5})",
       [](json& d) { d["CNTL"]["Auth"] = true; }, ""},
      {"file-only keys are added at every depth",
       R"({"CTRL": {"RFC3580 Mode": true}, "MongoDB": {"replica_set_hosts": ["a:1", "b:2"]}})",
       [](json& d) {
         // Two plain strings in braces make a list, not an object, because the elements are not
         // pairs themselves.
         d["MongoDB"]["replica_set_hosts"] = {"a:1", "b:2"};
         d["CTRL"] = {{"RFC3580 Mode", true}};
       },
       ""},
      {"an object replaces a scalar default", R"({"interface": {"name": "eth1"}})",
       [](json& d) { d["interface"] = {{"name", "eth1"}}; }, ""},
      {"a top-level list changes nothing", R"([1, 2])", [](json&) {}, ""},
      {"null", "null", [](json&) {}, "VELTRIN: ERROR - VeltrinInit.json can't be read\n"},
      {"non-ASCII text is kept", R"({"interface": "caf\u00e9"})", [](json& d) { d["interface"] = "caf\u00e9"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps one case's file from being read by the next.
    TempDir dir;
    spit(dir.file("VeltrinInit.json"), c.file);
    Stream out;
    auto init = cntl_get_init("VeltrinInit.json", dir.path(), "R5.0.0", out.f);
    ASSERT_TRUE(init.has_value());
    json expected = init_file_defaults("R5.0.0");
    c.expect(expected);
    EXPECT_EQ(*init, expected);
    EXPECT_EQ(out.text(), c.printed);
  }
}

TEST(MergeInit, ListsAndScalarsReplaceObjectsMergeDeep) {
  json base = json::parse(R"({"a": [1, 2, 3], "b": {"c": {"d": 1, "e": 2}}, "f": 1})");
  // Covers each kind of replacement: the list under "a" is swapped whole rather than appended to,
  // "e" changes from number to list while its neighbour "d" survives, and null overwrites "f"
  // instead of being skipped.
  merge_init(base, json::parse(R"({"a": [4], "b": {"c": {"e": [9]}}, "f": null})"));
  EXPECT_EQ(base, json::parse(R"({"a": [4], "b": {"c": {"d": 1, "e": [9]}}, "f": null})"));
}

TEST(InitFile, IllegalValueTypesAreRefused) {
  struct Case {
    const char* file;
    const char* printed;  // empty: accepted
  };
  // The messages show text without its quotes, so the string "1024000" is refused with a message
  // that reads like a number. The last case fixes that the check is about types and not ranges: a
  // FileCount of 0 is accepted.
  const Case cases[] = {
      {R"({"Logging": {"FileSize": "1024000"}})",
       "VELTRIN: ERROR parsing VeltrinInit.json - Illegal value (1024000) for 'FileSize' attribute in 'Logging' "
       "section\n"},
      {R"({"Logging": {"FileCount": 3.0}})",
       "VELTRIN: ERROR parsing VeltrinInit.json - Illegal value (3.0) for 'FileCount' attribute in 'Logging' section\n"},
      {R"({"Logging": {"FileCount": true}})",
       "VELTRIN: ERROR parsing VeltrinInit.json - Illegal value (true) for 'FileCount' attribute in 'Logging' "
       "section\n"},
      // FileCount is looked at first and the check stops there.
      {R"({"Logging": {"FileSize": "x", "FileCount": "y"}})",
       "VELTRIN: ERROR parsing VeltrinInit.json - Illegal value (y) for 'FileCount' attribute in 'Logging' section\n"},
      {R"({"Local Copy": {"ONU-STATE": "yes"}})",
       "VELTRIN: ERROR parsing VeltrinInit.json - Illegal value (yes) for 'ONU-STATE' attribute in 'Local Copy' "
       "section\n"},
      {R"({"Local Copy": {"OLT-STATE": 1}})",
       "VELTRIN: ERROR parsing VeltrinInit.json - Illegal value (1) for 'OLT-STATE' attribute in 'Local Copy' "
       "section\n"},
      {R"({"Logging": {"FileSize": 20000, "FileCount": 0}, "Local Copy": {"CNTL-STATE": true}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    spit(dir.file("VeltrinInit.json"), c.file);
    Stream out;
    auto init = cntl_get_init("VeltrinInit.json", dir.path(), "R5.0.0", out.f);
    // A refusal and a message must come together: an empty expected text means that a document has
    // to be returned.
    EXPECT_EQ(init.has_value(), std::string(c.printed).empty());
    EXPECT_EQ(out.text(), c.printed);
  }
}

TEST(InitFileDeathTest, UnparsableFileEndsTheProcessWithFailure) {
  // This style starts the test program again for the child, which runs the lines above for itself
  // and so makes its own directory and file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  spit(dir.file("VeltrinInit.json"), "{\"interface\": ");
  // Messages go to stderr because the death test matches its pattern against what the child writes
  // there. The brackets are escaped since the pattern is a regular expression.
  EXPECT_EXIT(cntl_get_init("VeltrinInit.json", dir.path(), "R5.0.0", stderr),
              ::testing::ExitedWithCode(kInitFileUnparsableStatus),
              "VELTRIN: ERROR - VeltrinInit.json can't be read \\(probably syntax error\\): .*parse error");
  // The exit check above would be satisfied by a status of 0 too, if the constant were 0; this
  // rules that out.
  static_assert(kInitFileUnparsableStatus != 0);

  // A name that cannot be read as a file at all is no better.
  std::filesystem::create_directory(dir.file("Dir.json"));
  // Opening the directory succeeds and reading it fails, which has to end in the same exit as bad
  // syntax.
  EXPECT_EXIT(cntl_get_init("Dir.json", dir.path(), "R5.0.0", stderr),
              ::testing::ExitedWithCode(kInitFileUnparsableStatus), "VELTRIN: ERROR - Dir.json can't be read");
}

TEST(ReadConfig, ReadsTheFileAsItStands) {
  TempDir dir;
  struct Case {
    const char* name;
    // Run inside the loop, so each file is created just before it is read; the lambdas capture dir
    // by reference and must not outlive it.
    std::function<std::string()> make;  // returns the path
    std::optional<json> expected;
    const char* printed_prefix;
  };
  const Case cases[] = {
      {"missing", [&] { return dir.file("none.json"); }, std::nullopt, "Configuration File: {} does not exist\n"},
      {"invalid JSON",
       [&] {
         spit(dir.file("bad.json"), "{\"CNTL\": }");
         return dir.file("bad.json");
       },
       std::nullopt, "Configuration File: {}: Read failed: [json.exception.parse_error"},
      {"not UTF-8",
       [&] {
         // The byte e9 begins a longer UTF-8 sequence, and the closing quote cannot continue it,
         // so the parser rejects the text.
         spit(dir.file("latin.json"), "{\"interface\": \"caf\xe9\"}");
         return dir.file("latin.json");
       },
       std::nullopt, "Configuration File: {}: Read failed: "},
      {"a directory",
       [&] {
         std::filesystem::create_directory(dir.file("d.json"));
         return dir.file("d.json");
       },
       std::nullopt, "Configuration File: {} cannot be read (probably syntax error): "},
      {"not an object",
       [&] {
         // Valid JSON, so the parse succeeds and the refusal comes from the later check that the
         // document is an object.
         spit(dir.file("list.json"), "[1]");
         return dir.file("list.json");
       },
       std::nullopt, "Configuration File: {} cannot be read (probably syntax error): "},
      {"empty object",
       [&] {
         spit(dir.file("empty.json"), "{}");
         return dir.file("empty.json");
       },
       json::object(), ""},
      {"no defaults are added",
       [&] {
         // The path is expected as the last key, because it is added after the file's own.
         spit(dir.file("auth.json"), R"({"CNTL": {"Auth": true}})");
         return dir.file("auth.json");
       },
       json{{"CNTL", {{"Auth", true}}}, {"JSON File", dir.file("auth.json")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    Stream out;
    auto got = read_config(path, out.f);
    EXPECT_EQ(got, c.expected);
    std::string prefix = c.printed_prefix;
    // The "{}" is a plain marker filled in here with the case's path, which is known only after
    // make has run.
    if (auto at = prefix.find("{}"); at != std::string::npos) prefix.replace(at, 2, path);
    // Only the start is compared, since the rest of some messages is the parser's or the system's
    // own wording.
    EXPECT_EQ(out.text().substr(0, prefix.size()), prefix);
    // An empty prefix matches any output, so silence needs a check of its own.
    if (prefix.empty()) {
      EXPECT_EQ(out.text(), "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.json"))) << "the daemons never write the file";
}

}  // namespace
}  // namespace common
