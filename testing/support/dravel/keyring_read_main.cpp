// Test helper run inside the container stand-in: prints the database
// password the daemons would read from the keyring at the default paths, the
// way they read it (common::get_mongo_password). Exit 1 when there is none.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/mongo_password.h"

int main() {
  const nlohmann::ordered_json init = {
      {"MongoDB",
       {{"password_opts",
         {{"type", "keyring"},
          {"keyring_path", "/etc/halvo/veltrin/keyring.data"},
          {"keyring_key_path", "/etc/halvo/veltrin/keyring.key"}}}}}};
  const std::string pw = common::get_mongo_password(init, common::logging::get_logger("keyring_read"));
  if (pw.empty()) return 1;
  std::fputs(pw.c_str(), stdout);
  return 0;
}
