#pragma once
// The encrypted-file keyring: secrets addressed by service and user name in
// one data file, sealed with AES-256-GCM under a key derived by scrypt from a
// key text (the whole text of the keyring key file). The layout is described
// in docs/keyring-format.md. A file that was altered, truncated or sealed
// under another key is refused whole; nothing of it is returned.
//
// All functions: any thread (they share nothing). The data file's path may be
// taken from the environment variable KEYRING_CRYPTFILE_PATH; setting that
// variable is the caller's business and is not thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::keyring {

inline constexpr const char* kDataPathEnv = "KEYRING_CRYPTFILE_PATH";

// scrypt cost. The reader accepts what a file names within the bounds below,
// so a crafted file cannot make it allocate without limit.
struct KdfParams {
  uint8_t log2_n = 15;  // N = 2^15: 32 MiB with r = 8
  uint8_t r = 8;
  uint8_t p = 1;
};
inline constexpr uint8_t kMinLog2N = 10;
inline constexpr uint8_t kMaxLog2N = 20;
inline constexpr uint8_t kMaxR = 32;
inline constexpr uint8_t kMaxP = 16;
inline constexpr uint64_t kMaxKdfMemory = 256ull << 20;  // 128 * r * N
inline constexpr uint32_t kMaxSealedBytes = 1u << 20;

// Immutable after construction.
struct Entry {
  std::string service;
  std::string user;
  std::string secret;
};

enum class KeyringError {
  None,
  NotFound,      // no data file
  ReadFailed,    // the file exists but cannot be read
  Truncated,     // shorter than its own lengths say
  BadFormat,     // not a keyring file, trailing bytes, bad lengths
  Unsupported,   // a version, KDF, cipher or cost this reader does not take
  Unlock,        // wrong key, or the file was altered
  BadContent,    // decrypted, but the entry list is malformed
  BadKey,        // empty key text
  Crypto,        // the crypto library failed
};

// Immutable after construction.
struct KeyringRead {
  KeyringError error = KeyringError::None;
  std::string text;  // why, when error != None; never holds key or secret
  std::vector<Entry> entries;

  bool ok() const { return error == KeyringError::None; }
  // The secret of (service, user), or nullptr.
  const Entry* find(std::string_view service, std::string_view user) const;
};

// The sealed file image of entries (later duplicates of a service and user
// replace earlier ones). A fresh salt and nonce every call.
WErr seal(const std::vector<Entry>& entries, std::string_view key, std::string& out, const KdfParams& params = {});

// Never throws and never reads past `data`.
KeyringRead open(std::string_view data, std::string_view key);

KeyringRead read_keyring(const std::string& path, std::string_view key);

// Seals entries and replaces the file atomically with mode 0600.
WErr write_keyring(const std::string& path, std::string_view key, const std::vector<Entry>& entries,
                   const KdfParams& params = {});

// KEYRING_CRYPTFILE_PATH, when set and non-empty.
std::optional<std::string> data_path_from_env();

}  // namespace common::keyring
