/*
 * Runs real Kea DHCP daemons for tests and reads back the leases they record. Each server
 * constructor builds a JSON configuration, writes it into the server's own temporary directory,
 * spawns the daemon in the given namespace and returns once wait_ready has seen both the start
 * message and a bound UDP socket. The daemon records leases in a CSV file in that directory, and
 * read_kea_leases parses it afresh on each call. The destructors stop the process while the
 * directory still exists.
 */
#include "testing/peers/kea.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace testkit::peers {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) out.push_back(cell);
  // getline yields no cell after a final comma, so it is added here: "a,b," gives "a", "b" and "",
  // and the last column stays present in the row.
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

// Kea writes a comma inside a field as "&#x2c".
std::string unescape(std::string s) {
  for (size_t p; (p = s.find("&#x2c")) != std::string::npos;) s.replace(p, 5, ",");
  return s;
}

long long whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

json logger(const char* name) {
  return {{"name", name},
          {"output_options", json::array({{{"output", "stdout"}, {"flush", true}}})},
          {"severity", "INFO"}};
}

std::vector<std::string> kea_env(const std::string& dir) {
  // Kea's pid and lock files default to /run and /var; two servers in two
  // tests would share them.
  return {"KEA_PIDFILE_DIR=" + dir, "KEA_LOCKFILE_DIR=" + dir};
}

// The message alone does not prove that the port is bound, hence both checks. Each gets the full
// limit, so the wait can last up to twice that; the first ends early if the output closes.
void wait_ready(PeerProcess& p, const char* started, uint16_t port, bool v6, Duration limit) {
  const bool ok = p.wait_for_output(started, limit) &&
                  wait_until([&] { return holds_udp_socket(p.pid(), port, v6); }, limit);
  if (!ok) {
    throw std::runtime_error(fmt::format("{} did not become ready (no {} or no socket on port {}); output:\n{}",
                                         p.program(), started, port, p.output()));
  }
}

}  // namespace

std::vector<KeaLease> read_kea_leases(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<KeaLease> rows;
  if (!std::getline(in, line)) return rows;
  const auto heading = split_csv(line);
  std::map<std::string, size_t> by_address;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto cells = split_csv(line);
    KeaLease row;
    // A row shorter than the heading leaves the missing columns out of the map; cells beyond the
    // heading are dropped.
    for (size_t i = 0; i < heading.size() && i < cells.size(); ++i) row[heading[i]] = unescape(cells[i]);
    const std::string address = row["address"];
    auto it = by_address.find(address);
    if (it != by_address.end()) {
      rows[it->second] = std::move(row);
    } else {
      // Taken before push_back, the size is the index the row is about to get. A later row of the
      // address overwrites that slot, so the order of first appearance holds.
      by_address[address] = rows.size();
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Kea4Server::Kea4Server(Kea4Options opts) : opts_(std::move(opts)) {
  json subnet = {{"id", 1},
                 {"subnet", opts_.subnet},
                 {"interface", opts_.interface},
                 {"pools", json::array({{{"pool", opts_.pool}}})}};
  json cfg = {{"Dhcp4",
               {{"interfaces-config", {{"interfaces", json::array({opts_.interface})}, {"dhcp-socket-type", "raw"}}},
                {"lease-database",
                 {{"type", "memfile"}, {"persist", true}, {"name", lease_file()}, {"lfc-interval", 0}}},
                {"store-extended-info", true},
                {"valid-lifetime", whole_seconds(opts_.valid_lifetime)},
                {"subnet4", json::array({subnet})},
                {"loggers", json::array({logger("kea-dhcp4")})}}}};
  const std::string conf = dir_.file("kea-dhcp4.conf");
  write_file(conf, cfg.dump(2));
  proc_ = std::make_unique<PeerProcess>(SpawnOptions{{"kea-dhcp4", "-c", conf}, opts_.netns, kea_env(dir()), dir()});
  // If this throws, ~Kea4Server does not run, but the members are destroyed in reverse order:
  // proc_ stops the daemon before dir_ goes.
  wait_ready(*proc_, "DHCP4_STARTED", 67, false, opts_.ready_limit);
}

Kea4Server::~Kea4Server() {
  if (proc_) proc_->stop();
}

Kea6Server::Kea6Server(Kea6Options opts) : opts_(std::move(opts)) {
  json subnet = {{"id", 1},
                 {"subnet", opts_.subnet},
                 {"interface", opts_.interface},
                 {"pools", json::array({{{"pool", opts_.pool}}})}};
  // The preferred lifetime is half the valid one in whole seconds: the default hour gives 1800 and
  // 3600.
  json cfg = {{"Dhcp6",
               {{"interfaces-config", {{"interfaces", json::array({opts_.interface})}}},
                {"data-directory", dir()},
                {"lease-database",
                 {{"type", "memfile"}, {"persist", true}, {"name", lease_file()}, {"lfc-interval", 0}}},
                {"store-extended-info", true},
                {"preferred-lifetime", whole_seconds(opts_.valid_lifetime) / 2},
                {"valid-lifetime", whole_seconds(opts_.valid_lifetime)},
                {"subnet6", json::array({subnet})},
                {"loggers", json::array({logger("kea-dhcp6")})}}}};
  const std::string conf = dir_.file("kea-dhcp6.conf");
  write_file(conf, cfg.dump(2));
  proc_ = std::make_unique<PeerProcess>(SpawnOptions{{"kea-dhcp6", "-c", conf}, opts_.netns, kea_env(dir()), dir()});
  wait_ready(*proc_, "DHCP6_STARTED", 547, true, opts_.ready_limit);
}

Kea6Server::~Kea6Server() {
  if (proc_) proc_->stop();
}

}  // namespace testkit::peers
