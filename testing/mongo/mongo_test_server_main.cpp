// mongo_test_server: the in-memory MongoDB test server as a program, for
// end-to-end runs of the daemons. Prints "listening on <host:port>" once it
// accepts connections. Signals: SIGTERM or SIGINT stop it, SIGUSR1 drops
// every open connection, SIGUSR2 toggles secondary mode. With --members N it
// runs an emulated replica set instead, and SIGUSR2 moves its primary on.
// Change streams need a replica set: --replica-set NAME or --members 1.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iostream>

#include "common/atomic_file.h"
#include "testing/mongo/replica_set.h"
#include "testing/mongo/test_server.h"

namespace {

using testkit::mongo::Role;
using testkit::mongo::User;

// A JSON array of {"user", "pwd", "db", "roles", "mechanisms"}, roles as
// {"role", "db"} objects or bare names on "admin". Read from a file so no
// password sits on a command line.
std::vector<User> read_users(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open users file " + path);
  nlohmann::json j = nlohmann::json::parse(in);
  if (!j.is_array()) throw std::runtime_error("users file must hold a JSON array");
  std::vector<User> users;
  for (const auto& e : j) {
    User u;
    u.name = e.at("user").get<std::string>();
    u.password = e.at("pwd").get<std::string>();
    u.db = e.value("db", std::string("admin"));
    if (e.contains("roles")) {
      u.roles.clear();
      for (const auto& r : e.at("roles")) {
        if (r.is_string())
          u.roles.push_back(Role{r.get<std::string>(), "admin"});
        else
          u.roles.push_back(Role{r.at("role").get<std::string>(), r.value("db", std::string("admin"))});
      }
    }
    if (e.contains("mechanisms")) u.mechanisms = e.at("mechanisms").get<std::vector<std::string>>();
    users.push_back(std::move(u));
  }
  return users;
}

struct Failure {
  std::string name;
  int code = 0;
  int times = -1;
};

// NAME:CODE or NAME:CODE:TIMES
Failure parse_failure(const std::string& s) {
  Failure f;
  size_t a = s.find(':');
  if (a == std::string::npos || a == 0) throw std::runtime_error("--fail-command wants NAME:CODE[:TIMES], got " + s);
  f.name = s.substr(0, a);
  size_t b = s.find(':', a + 1);
  f.code = std::stoi(s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  if (b != std::string::npos) f.times = std::stoi(s.substr(b + 1));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"In-memory MongoDB-wire-compatible test server"};
  testkit::mongo::ServerOptions opts;
  std::string users_file, compressors = "snappy,zlib,zstd", port_file, pid_file;
  std::vector<std::string> failures;
  int delay_ms = 0;
  size_t members = 1;
  bool verbose = false;
  app.add_option("--bind", opts.bind_address, "IPv4 address to listen on")->capture_default_str();
  app.add_option("--port", opts.port, "TCP port; 0 picks a free one")->capture_default_str();
  app.add_option("--port-file", port_file, "write the chosen port to this file");
  app.add_option("--pid-file", pid_file, "write the process id to this file");
  app.add_option("--users", users_file, "JSON file of users; with users, authentication is required");
  app.add_option("--tls-cert", opts.tls_cert_file, "PEM certificate chain (and key); requires TLS");
  app.add_option("--tls-key", opts.tls_key_file, "PEM private key, when not in --tls-cert");
  app.add_option("--compressors", compressors, "comma-separated: snappy, zlib, zstd, noop; empty for none")
      ->capture_default_str();
  app.add_option("--replica-set", opts.replica_set, "report membership of this replica set");
  app.add_flag("--secondary", opts.secondary, "answer as a secondary (SIGUSR2 toggles)");
  CLI::Option* members_opt = app.add_option("--members", members,
                 "run a replica set of this many members on free ports (name from --replica-set, else rs0); "
                 "the port file lists one port a line; SIGUSR2 moves the primary to the next member")
      ->check(CLI::Range(1, 50));
  app.add_option("--fail-command", failures, "NAME:CODE[:TIMES]: refuse a command with this code");
  app.add_option("--reply-delay-ms", delay_ms, "hold every reply this long");
  app.add_flag("-v,--verbose", verbose, "log connection errors and refused requests to stderr");
  CLI11_PARSE(app, argc, argv);

  try {
    opts.compressors.clear();
    for (size_t start = 0; start < compressors.size();) {
      size_t comma = compressors.find(',', start);
      std::string c = compressors.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!c.empty()) opts.compressors.push_back(c);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!users_file.empty()) opts.users = read_users(users_file);
    if (verbose) opts.log = [](std::string_view m) { std::fprintf(stderr, "%.*s\n", int(m.size()), m.data()); };

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // --members 1 too: a one-member set, which change streams need.
    const bool as_set = members_opt->count() > 0;
    if (as_set && (opts.port != 0 || opts.secondary))
      throw std::runtime_error("--members takes neither --port nor --secondary");
    // One server, or the members of a set; the set owns its members.
    std::unique_ptr<testkit::mongo::TestServer> single;
    std::unique_ptr<testkit::mongo::ReplicaSet> rs;
    std::vector<testkit::mongo::TestServer*> servers;
    if (as_set) {
      testkit::mongo::ReplicaSetOptions ro;
      if (!opts.replica_set.empty()) ro.name = opts.replica_set;
      ro.members = members;
      ro.users = opts.users;
      ro.tls_cert_file = opts.tls_cert_file;
      ro.tls_key_file = opts.tls_key_file;
      ro.compressors = opts.compressors;
      ro.log = opts.log;
      rs = std::make_unique<testkit::mongo::ReplicaSet>(ro);
      for (size_t k = 0; k < members; ++k) servers.push_back(&rs->member(k));
    } else {
      single = std::make_unique<testkit::mongo::TestServer>(opts);
      servers.push_back(single.get());
    }
    for (auto* server : servers) {
      for (const auto& f : failures) {
        Failure p = parse_failure(f);
        server->fail_command(p.name, p.code, p.times);
      }
      server->set_reply_delay(std::chrono::milliseconds(delay_ms));
    }
    if (auto r = rs ? rs->start() : single->start(); !r) {
      std::fprintf(stderr, "mongo_test_server: %s\n", r.error.c_str());
      return 1;
    }
    std::string ports, hosts;
    for (auto* server : servers) {
      ports += std::to_string(server->port()) + "\n";
      hosts += (hosts.empty() ? "" : ",") + server->host_port();
    }
    // The pid first: a harness that sees the port file may signal at once.
    for (const auto& [path, value] : {std::pair{pid_file, std::to_string(::getpid())},
                                      std::pair{port_file, ports}}) {
      if (path.empty()) continue;
      std::string text = value.empty() || value.back() != '\n' ? value + "\n" : value;
      if (auto r = common::write_file_atomic(path, text, 0644); !r) {
        std::fprintf(stderr, "mongo_test_server: %s\n", r.error.c_str());
        return 1;
      }
    }
    std::cout << "listening on " << hosts << std::endl;
    bool secondary = opts.secondary;
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        for (auto* server : servers) server->close_all_connections();
      } else if (sig == SIGUSR2 && rs) {
        rs->set_primary(static_cast<int>((static_cast<size_t>(std::max(rs->primary(), 0)) + 1) % members));
      } else if (sig == SIGUSR2) {
        secondary = !secondary;
        single->set_secondary(secondary);
      } else {
        break;
      }
    }
    if (rs) rs->stop();
    if (single) single->stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mongo_test_server: %s\n", e.what());
    return 1;
  }
}
