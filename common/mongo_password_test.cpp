/*
 * Runs the password lookup against real files in a temporary directory. The fixture writes a
 * keyring and its key file, builds an init document that points at both, and the tests compare the
 * returned password and the captured log lines with what they expect. Failure cases change one
 * file or one setting of a working pair, so the result can be traced to that change. The lookup
 * sets a process environment variable, which outlives the test that caused it.
 */
#include "common/mongo_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/atomic_file.h"
#include "common/keyring.h"
#include "testing/support/common/logging_testing.h"

namespace common {
namespace {

using json = nlohmann::ordered_json;
namespace lg = common::logging;

constexpr std::string_view kLogger = "MongoPasswordTest";
// Both lines start with S2V5, the fragment expect_no_secret_logged looks for, so the start of
// either line in a message is noticed.
const std::string kPasswordKey = "S2R8ZYcixrPkx62u\nR4L4JSfbxmGijQyp\n";

class MongoPassword : public ::testing::Test {
 protected:
  // Kept off the root logger: its handlers belong to whichever test set them.
  void SetUp() override { log().set_propagate(false); }
  lg::Logger& log() { return lg::get_logger(kLogger); }

  // A keyring pair as nimbrel leaves it; the key file has its trailing line end.
  void make_keyring(const std::vector<keyring::Entry>& entries, mode_t key_mode = 0600) {
    // A failed ASSERT leaves only this helper, not the test that called it, which then goes on
    // with whatever files exist.
    ASSERT_TRUE(write_file_atomic(key_path_, kPasswordKey, key_mode).ok);
    ASSERT_TRUE(keyring::write_keyring(data_path_, kPasswordKey, entries, keyring::KdfParams{10, 8, 1}).ok);
  }
  // The plain password is filled in as well, so a lookup that wrongly fell back to it would return
  // "from-init" instead of the expected value.
  json init(json type) const {
    return {{"MongoDB",
             {{"password", "from-init"},
              {"password_opts", {{"type", type}, {"keyring_path", data_path_}, {"keyring_key_path", key_path_}}}}}};
  }
  // No secret or key text in anything logged.
  void expect_no_secret_logged(const lg::LogCapture& cap, std::string_view secret) {
    for (const auto& l : cap.lines()) {
      EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
      EXPECT_EQ(l.message.find("S2V5"), std::string::npos) << l.message;
    }
  }

  // Must stay ahead of the two paths: members are initialised in declaration order, and both paths
  // are built from it.
  lg::TempDir dir_;
  std::string data_path_ = dir_.file("keyring.data");
  std::string key_path_ = dir_.file("keyring.key");
};

// Absent options, empty options and the type in mixed case with blanks around it all select the
// plain password. The number 5 is not converted to text but gives an empty string, and even the
// empty results log nothing.
TEST_F(MongoPassword, PasswordFromInitFile) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"MongoDB": {"password": "pw"}})", "pw"},
      {R"({"MongoDB": {"password": ""}})", ""},
      {R"({"MongoDB": {}})", ""},
      {R"({})", ""},
      {R"({"MongoDB": {"password": "pw", "password_opts": {}}})", "pw"},
      {R"({"MongoDB": {"password": "pw", "password_opts": {"type": "password"}}})", "pw"},
      {R"({"MongoDB": {"password": "pw", "password_opts": {"type": " PassWord\t"}}})", "pw"},
      {R"({"MongoDB": {"password": 5}})", ""},
  };
  lg::LogCapture cap(kLogger);
  for (const auto& c : cases) EXPECT_EQ(get_mongo_password(json::parse(c.doc), log()), c.want) << c.doc;
  EXPECT_TRUE(cap.lines().empty());
}

// A type that is not known gives no password although the document holds a plain one. The text
// value is logged as it stands and the number 7 by its JSON form.
TEST_F(MongoPassword, UnknownTypeIsRefused) {
  lg::LogCapture cap(kLogger);
  EXPECT_EQ(get_mongo_password(init("vault"), log()), "");
  EXPECT_EQ(get_mongo_password(init(7), log()), "");
  EXPECT_EQ(cap.count_exact(lg::Level::Error,
                            "Database initialization failed - MongoDB password type is not a valid value: 'vault'"),
            1u);
  EXPECT_EQ(cap.count_exact(lg::Level::Error,
                            "Database initialization failed - MongoDB password type is not a valid value: '7'"),
            1u);
}

TEST_F(MongoPassword, KeyringEntryIsThePassword) {
  // The first entry has the same user under another service, so a lookup by user alone would
  // return "not-this".
  make_keyring({{"other", "mongodb.password", "not-this"}, {"veltrin", "mongodb.password", "s3cret"}});
  ::unsetenv(keyring::kDataPathEnv);
  lg::LogCapture cap(kLogger);
  EXPECT_EQ(get_mongo_password(init(" Keyring "), log()), "s3cret");
  // The variable was unset before the call, so this value can only come from the lookup itself.
  EXPECT_EQ(keyring::data_path_from_env().value_or(""), data_path_);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(MongoPassword, KeyFileWithoutItsLineEndDoesNotUnlock) {
  make_keyring({{"veltrin", "mongodb.password", "s3cret"}});
  // Drops the final newline only. The key is used byte for byte, so even this difference must keep
  // the keyring locked.
  ASSERT_TRUE(write_file_atomic(key_path_, kPasswordKey.substr(0, kPasswordKey.size() - 1), 0600).ok);
  lg::LogCapture cap(kLogger);
  EXPECT_EQ(get_mongo_password(init("keyring"), log()), "");
  EXPECT_TRUE(cap.has(lg::Level::Error, "Database initialization failed - MongoDB password keyring unlock failed"));
  expect_no_secret_logged(cap, "s3cret");
}

TEST_F(MongoPassword, MissingOrEmptyEntryIsNotAValidValue) {
  struct Case {
    std::vector<keyring::Entry> entries;
    const char* kind;
  } cases[] = {
      {{{"veltrin", "other.user", "s3cret"}}, "no entry"},
      {{{"veltrin", "mongodb.password", ""}}, "empty text"},
  };
  for (const auto& c : cases) {
    // Overwrites the pair of the previous pass, so each case sees only its own entries.
    make_keyring(c.entries);
    lg::LogCapture cap(kLogger);
    EXPECT_EQ(get_mongo_password(init("keyring"), log()), "");
    EXPECT_EQ(cap.count_exact(lg::Level::Error,
                              std::string("Database initialization failed - MongoDB password keyring value not a "
                                          "valid value: '") + c.kind + "'"),
              1u);
    expect_no_secret_logged(cap, "s3cret");
  }
}

// Both files are valid at first and each case replaces a single field. A directory exists but is
// not a regular file, so it is refused like an absent path; null and 12 are not text and appear in
// the message in their JSON form.
TEST_F(MongoPassword, PathsMustNameExistingFiles) {
  make_keyring({{"veltrin", "mongodb.password", "s3cret"}});
  const std::string data_err = "Database initialization failed - MongoDB password keyring path is not a valid file path: ";
  const std::string key_err =
      "Database initialization failed - MongoDB password keyring key path is not a valid file path: ";
  struct Case {
    const char* field;
    json value;
    std::string want;
  } cases[] = {
      {"keyring_path", dir_.file("absent"), data_err + "'" + dir_.file("absent") + "'"},
      {"keyring_path", dir_.path(), data_err + "'" + dir_.path() + "'"},
      {"keyring_path", nullptr, data_err + "'null'"},
      {"keyring_key_path", dir_.file("absent"), key_err + "'" + dir_.file("absent") + "'"},
      {"keyring_key_path", 12, key_err + "'12'"},
  };
  for (const auto& c : cases) {
    json doc = init("keyring");
    doc["MongoDB"]["password_opts"][c.field] = c.value;
    lg::LogCapture cap(kLogger);
    EXPECT_EQ(get_mongo_password(doc, log()), "") << c.want;
    EXPECT_EQ(cap.count_exact(lg::Level::Error, c.want), 1u) << c.want;
  }
}

TEST_F(MongoPassword, AlteredOrWrongKeyringGivesNoPassword) {
  make_keyring({{"veltrin", "mongodb.password", "s3cret"}});
  std::string image;
  ASSERT_TRUE(read_file(data_path_, image).ok);
  // The key stays right in these cases and only the data changes: one byte cut from the end, the
  // top bit of byte 50 flipped with the length kept, or nothing left at all.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"truncated", image.substr(0, image.size() - 1)},
      {"tampered", image.substr(0, 50) + static_cast<char>(image[50] ^ 0x80) + image.substr(51)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(data_path_, c.data, 0600).ok);
    lg::LogCapture cap(kLogger);
    EXPECT_EQ(get_mongo_password(init("keyring"), log()), "") << c.name;
    EXPECT_TRUE(cap.has(lg::Level::Error, "Database initialization failed - MongoDB password keyring unlock failed"))
        << c.name;
    expect_no_secret_logged(cap, "s3cret");
  }
  // Restores an intact data file, so that from here only the key is wrong.
  make_keyring({{"veltrin", "mongodb.password", "s3cret"}});
  ASSERT_TRUE(write_file_atomic(key_path_, "another key\n", 0600).ok);
  EXPECT_EQ(get_mongo_password(init("keyring"), log()), "");
}

// Mode 0640 lets the group read the key, which warns but does not refuse. The record of warned
// paths lasts as long as the process, so the count of one relies on this key path not having been
// warned about before.
TEST_F(MongoPassword, ExposedKeyFileWarnsOnceAndStillUnlocks) {
  make_keyring({{"veltrin", "mongodb.password", "s3cret"}}, 0640);
  lg::LogCapture cap(kLogger);
  EXPECT_EQ(get_mongo_password(init("keyring"), log()), "s3cret");
  EXPECT_EQ(get_mongo_password(init("keyring"), log()), "s3cret");
  EXPECT_EQ(cap.count_exact(lg::Level::Warning, "MongoDB password keyring key file " + key_path_ +
                                                     " is readable by group or others (mode 0640)"),
            1u);
  // The warning is the only line, so neither lookup logged an error.
  EXPECT_EQ(cap.lines().size(), 1u);
}

}  // namespace
}  // namespace common
