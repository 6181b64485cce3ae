/*
 * Picks the MongoDB password from the init document: either the plain setting or a secret unlocked
 * from an encrypted keyring. The keyring route checks the data file, publishes its path in the
 * environment, checks and reads the key file, unlocks the ring and then looks up one entry. Each
 * failure on that route logs one error and returns an empty string, so a caller cannot tell it
 * from an empty password. A missing plain password is also empty, but without a log line.
 */
#include "common/mongo_password.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/atomic_file.h"
#include "common/dict_utils.h"
#include "common/keyring.h"
#include "common/text.h"

namespace common {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "Database initialization failed - MongoDB password ";

std::string trimmed_lower(std::string_view s) {
  // The casts keep isspace defined for bytes above 127. For " Keyring " b ends at 1 and e at 8, so
  // seven characters remain.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return lower(s.substr(b, e - b));
}

// Paths and the type are not secrets; a non-text value is shown as JSON.
std::string shown_setting(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}


// The string test has to come first, since get_ref throws on any other type. On success st holds
// the file's mode, which the key file check needs.
bool is_regular_file(const json& v, struct stat* st) {
  return v.is_string() && ::stat(v.get_ref<const std::string&>().c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// A key file others can read still unlocks the keyring, but says so once
// per file and process.
void warn_if_exposed(const std::string& path, const struct stat& st, logging::Logger& log) {
  // Mode 0640 & 077 leaves 040 and warns; 0600 leaves 0 and does not.
  if ((st.st_mode & 077) == 0) return;
  static std::mutex m;
  static std::set<std::string> warned;
  {
    // The lock covers only the set, so the logging below runs outside it.
    std::lock_guard lock(m);
    if (!warned.insert(path).second) return;
  }
  log.logf(logging::Level::Warning, "MongoDB password keyring key file {} is readable by group or others (mode {:04o})",
           path, static_cast<unsigned>(st.st_mode & 07777));
}

// Wipes the key text when the read is done.
struct KeyText {
  std::string text;
  ~KeyText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string from_keyring(const json& opts, logging::Logger& log) {
  struct stat st {};
  const json& data_path = member(opts, "keyring_path");
  if (!is_regular_file(data_path, &st)) {
    log.logf(logging::Level::Error, "{}keyring path is not a valid file path: '{}'", kPrefix, shown_setting(data_path));
    return "";
  }
  ::setenv(keyring::kDataPathEnv, data_path.get_ref<const std::string&>().c_str(), 1);

  const json& key_path = member(opts, "keyring_key_path");
  if (!is_regular_file(key_path, &st)) {
    log.logf(logging::Level::Error, "{}keyring key path is not a valid file path: '{}'", kPrefix, shown_setting(key_path));
    return "";
  }
  const std::string& key_file = key_path.get_ref<const std::string&>();
  warn_if_exposed(key_file, st, log);

  // Declared before the read so that each return below wipes it. The text goes to the keyring as
  // read, line end included.
  KeyText key;
  if (WErr r = read_file(key_file, key.text); !r.ok) {
    log.logf(logging::Level::Error, "{}keyring unlock failed - {}", kPrefix, r.error);
    return "";
  }
  auto path = keyring::data_path_from_env();
  keyring::KeyringRead ring = keyring::read_keyring(path.value_or(""), key.text);
  if (!ring.ok()) {
    log.logf(logging::Level::Error, "{}keyring unlock failed - {}", kPrefix, ring.text);
    return "";
  }
  const keyring::Entry* e = ring.find(kKeyringService, kKeyringUser);
  // A copy, taken before the loop wipes the entries. After that, e only tells an empty secret from
  // a missing entry.
  std::string password = e ? e->secret : std::string();
  for (auto& entry : ring.entries) OPENSSL_cleanse(entry.secret.data(), entry.secret.size());
  if (password.empty()) {
    // The value itself is never printed, only what kind of value it is.
    log.logf(logging::Level::Error, "{}keyring value not a valid value: '{}'", kPrefix,
             e ? "empty text" : "no entry");
    return "";
  }
  return password;
}

}  // namespace

std::string get_mongo_password(const json& init, logging::Logger& log) {
  const json& mongo = member(init, "MongoDB");
  const json& opts = member(mongo, "password_opts");
  const json& type = member(opts, "type");
  std::string kind = type.is_string() ? trimmed_lower(type.get_ref<const std::string&>()) : std::string();
  // An absent type selects the plain password, while an empty or non-text type falls through to
  // the error below.
  if (type.is_null() || kind == "password") {
    const json& pw = member(mongo, "password");
    return pw.is_string() ? pw.get<std::string>() : std::string();
  }
  if (kind == "keyring") return from_keyring(opts, log);
  log.logf(logging::Level::Error, "{}type is not a valid value: '{}'", kPrefix, shown_setting(type));
  return "";
}

}  // namespace common
