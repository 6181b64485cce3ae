// router_ctl: drives a router simulator that runs in another process
// through its control socket. ROUTER_SIM_DIR names the simulator's
// directory. Passwords are read from standard input, never from argv.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "testing/router_sim/sim_cfgdb.h"
#include "testing/router_sim/sim_control.h"

namespace {

using nlohmann::ordered_json;

// Turns one command line into one JSON request to the simulator's control socket and prints the
// answer. pw-encode is handled locally and returns early; the other subcommands need
// ROUTER_SIM_DIR, from which the socket's path is derived. The exit code is 0 on success, 1 when
// the answer is not ok and 2 when the directory or a password is missing, while usage errors end
// with the parser's own code. Strings are printed bare and other JSON values in their JSON form.
std::string scalar_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void print_fields(const ordered_json& rec) {
  for (auto it = rec.begin(); it != rec.end(); ++it) std::cout << it.key() << ": " << scalar_text(it.value()) << "\n";
}

// The decoded record: app_info and stats_info field by field, and the port
// entries that are in use.
void print_details(const ordered_json& record) {
  // Each lookup has an empty default, so a record without these keys still prints "SFPInfo: 0
  // entries, 0 valid" instead of throwing.
  const auto d = record.value("dravel_details", ordered_json::object());
  print_fields(d.value("app_info", ordered_json::object()));
  const auto sfp = d.value("SFPInfo", ordered_json::array());
  std::size_t valid = 0;
  for (std::size_t i = 0; i < sfp.size(); ++i) {
    // Skipped entries still advance i, so the number printed is the table index: if only entry 2
    // of 64 is valid, one line SFP[2] appears and the summary says 64 entries, 1 valid.
    if (sfp[i].value("Valid", 0) != 1) continue;
    ++valid;
    std::cout << "SFP[" << i << "]:";
    for (auto it = sfp[i].begin(); it != sfp[i].end(); ++it)
      std::cout << " " << it.key() << "=" << scalar_text(it.value());
    std::cout << "\n";
  }
  std::cout << "SFPInfo: " << sfp.size() << " entries, " << valid << " valid\n";
  print_fields(d.value("stats_info", ordered_json::object()));
}

// Tells end of input (nullopt) from an empty line (an empty string). A trailing carriage return is
// removed, so "pw\r\n" gives "pw".
std::optional<std::string> stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Drives the router simulator through its control socket.", "router_ctl"};
  app.require_subcommand(1);

  auto* cfg = app.add_subcommand("cfg", "Commit a change of dravel's configuration item");
  cfg->require_subcommand(1);
  auto* cfg_set = cfg->add_subcommand("set", "Set the item (verify, then apply)");
  std::string json_file;
  // Optional, so that an option left out can be sent as null and stays distinct from an empty
  // value.
  std::optional<std::string> vrf, ca_file;
  bool password_stdin = false;
  cfg_set->add_option("--json-file", json_file, "Init file path (router form)")->required();
  cfg_set->add_option("--vrf", vrf, "VRF");
  cfg_set->add_option("--ca-file", ca_file, "CA file path (router form)");
  cfg_set->add_flag("--password-stdin", password_stdin, "Read the type-7 database password from standard input");
  auto* cfg_delete = cfg->add_subcommand("delete", "Delete the item");

  auto* standby = app.add_subcommand("standby", "Fire a standby state change (2 is READY)");
  unsigned state = 0;
  standby->add_option("state", state, "Standby state")->required();

  auto* show = app.add_subcommand("show", "Read operational data");
  show->require_subcommand(1);
  auto* show_dravel = show->add_subcommand("dravel", "dravel's record");
  std::string item = "info";
  show_dravel->add_option("--item", item, "Path element (info or detail)");

  auto* traces = app.add_subcommand("traces", "Print a trace buffer");
  std::string buffer = "dravel/event";
  traces->add_option("--buffer", buffer, "dravel/event or dravel/error");

  auto* pw_encode = app.add_subcommand("pw-encode", "Type-7 form of the password read from standard input");

  // On a usage error or --help this macro returns from main, so the code below sees a complete
  // command line.
  CLI11_PARSE(app, argc, argv);

  // Comes before the directory check because encoding needs no simulator.
  if (pw_encode->parsed()) {
    auto pw = stdin_line();
    if (!pw || pw->empty()) {
      std::cerr << "router_ctl: no password on standard input\n";
      return 2;
    }
    std::cout << router_sim::type7_encode(*pw) << "\n";
    return 0;
  }

  const char* dir = std::getenv("ROUTER_SIM_DIR");
  if (!dir || !*dir) {
    std::cerr << "router_ctl: ROUTER_SIM_DIR is not set\n";
    return 2;
  }
  const std::string sock = router_sim::control_socket_path(dir);

  ordered_json req;
  if (cfg_set->parsed()) {
    std::optional<std::string> pw;
    if (password_stdin) {
      pw = stdin_line();
      if (!pw) {
        std::cerr << "router_ctl: no password on standard input\n";
        return 2;
      }
    }
    // fields is positional: JSON file, VRF, CA file, password. An absent option must therefore
    // hold its place as null; leaving it out would shift the values after it.
    auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    req = {{"op", "cfg"}, {"event", "set"}, {"fields", {json_file, opt(vrf), opt(ca_file), opt(pw)}}};
  } else if (cfg_delete->parsed()) {
    req = {{"op", "cfg"}, {"event", "delete"}};
  } else if (standby->parsed()) {
    req = {{"op", "standby"}, {"state", state}};
  } else if (show_dravel->parsed()) {
    req = {{"op", "show"}, {"item", item}};
  } else if (traces->parsed()) {
    req = {{"op", "traces"}, {"buffer", buffer}};
  }

  const auto answer = router_sim::control_request(sock, req);
  // An answer without an ok member counts as a failure too. It goes to standard error whole, which
  // leaves standard output empty for scripts that read it.
  if (!answer.value("ok", false)) {
    std::cerr << "router_ctl: " << answer.dump() << "\n";
    return 1;
  }
  if (show_dravel->parsed()) {
    print_details(answer["record"]);
  } else if (traces->parsed()) {
    for (const auto& l : answer["lines"]) std::cout << scalar_text(l) << "\n";
  } else {
    // cfg and standby answers are printed as compact JSON without spaces; the end-to-end tests
    // search for text such as "delivered":true in exactly that form.
    std::cout << answer.dump() << "\n";
  }
  return 0;
}
