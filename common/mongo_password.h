#pragma once
// The MongoDB password of the three daemons: the init file's "MongoDB"
// "password", or the secret kept in the encrypted keyring that nimbrel writes
// when "password_opts"."type" names the keyring.
//
// Start-up only: get_mongo_password sets the process environment variable
// KEYRING_CRYPTFILE_PATH, which is not safe while other threads run.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/logging.h"

namespace common {

inline constexpr std::string_view kKeyringService = "veltrin";
inline constexpr std::string_view kKeyringUser = "mongodb.password";

// The password, or "" on any failure (logged at ERROR on `log`). No password,
// key or key text is ever logged.
std::string get_mongo_password(const nlohmann::ordered_json& init, logging::Logger& log);

}  // namespace common
