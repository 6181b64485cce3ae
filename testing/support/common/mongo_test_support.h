#pragma once
// Shared by the database layer's tests: a test server with one user, the
// init dictionary that reaches it, bounded waits and captured log text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/mongo/test_server.h"
#include "testing/mongo/test_support.h"

namespace common::mongo::testing {

inline constexpr const char* kUser = "veltrin";
// A blank, "&", "@", "%" and ":" all reach the server only when encoded right.
inline constexpr const char* kPassword = "s3 cr&t@50%:x";

inline nlohmann::ordered_json init_for(const testkit::mongo::TestServer& server,
                                       const std::string& password = kPassword) {
  return {{"databaseType", "MongoDB"},
          {"MongoDB",
           {{"name", "halvo"},
            {"host", "127.0.0.1"},
            {"port", std::to_string(server.port())},
            {"auth_enable", true},
            {"username", kUser},
            {"password", password},
            {"auth_db", "admin"}}}};
}

inline testkit::mongo::ServerOptions server_options(common::Clock* clock = nullptr) {
  testkit::mongo::ServerOptions o;
  o.users = {{kUser, kPassword}};
  o.clock = clock;
  return o;
}

// Real time, bounded: for what the driver's own threads do.
using common::eventually;

// The captured messages, one a line: for failure output.
inline std::string dump(const common::logging::LogCapture& c) {
  std::string out;
  for (const auto& l : c.lines()) out += l.message + "\n";
  return out;
}

}  // namespace common::mongo::testing
