#pragma once
// nimbrel: stores the MongoDB password in the encrypted keyring that the
// three daemons read, optionally making a fresh keyring key file first.
// The key and data files are replaced as one pair (a new pair is written
// beside the old and switched in with one rename; the two paths are links
// into it), under locks on their directories, so overlapping runs, failed
// writes and a run cut short never leave a key file and a data file that do
// not belong together, nor lock files.
//
// Owner thread only: one run of the tool at a time per process (it changes
// the process environment).

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/keyring.h"
#include "common/result.h"

namespace nimbrel {

inline constexpr const char* kDefaultDataPath = "/etc/halvo/veltrin/keyring.data";
inline constexpr const char* kDefaultKeyPath = "/etc/halvo/veltrin/keyring.key";

// "openssl rand -base64 2048", run without a shell; only its standard output
// is the key (a warning on standard error must not end up in the key).
std::vector<std::string> default_key_command();

// Asks for one line without echo; nullopt when it cannot be read.
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& prompt)>;

// Reads from the controlling terminal with echo off, or from standard input
// (prompt on standard error) when there is no terminal.
std::optional<std::string> terminal_prompt(const std::string& prompt);

struct SetKeyringRequest {
  std::string data_path = kDefaultDataPath;
  std::string key_path = kDefaultKeyPath;
  std::optional<std::string> password;  // none: asked twice through `prompt`
  bool generate = false;
  std::vector<std::string> key_command = default_key_command();
  PasswordPrompt prompt = terminal_prompt;
  common::keyring::KdfParams kdf{};
  // Called after each step that changes the files, with the step's name
  // (a test stops the process there). Empty: nothing is called.
  std::function<void(std::string_view step)> after_step;
};

// Runs the key command and replaces the key file (mode 0600) with its output,
// byte for byte. `text` receives the key. A data file sealed under the old
// key no longer opens: set_keyring with `generate` replaces both as a pair.
common::WErr generate_keyring_key(const std::string& key_path, std::string& text,
                          const std::vector<std::string>& key_command = default_key_command());

// Stores the password; the error text is the one printed after
// "ERROR: Unable to set MongoDB password in keyring - ".
common::WErr set_keyring(const SetKeyringRequest& req);

// The whole program: parses argv, runs, prints to `out` (usage errors to
// `err`), returns the exit status. `in` serves --password-stdin.
int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace nimbrel
