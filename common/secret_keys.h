#pragma once
// The document keys whose values are secrets: the configuration documents'
// shared secrets and registration ids. Their values never reach a log line
// as they are; they are shown as kSecretValueMask.

#include <algorithm>
#include <iterator>
#include <string_view>

namespace common {

inline constexpr std::string_view kSecretKeys[] = {
    "Shared Secret",             // CNTL-CFG "RADIUS"
    "Expected Registration ID",  // ONU-CFG: the GPON registration id
};

inline constexpr std::string_view kSecretValueMask = "***";

inline bool is_secret_key(std::string_view key) {
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

}  // namespace common
