/*
 * Runs dhclient as a child process and reports the address it obtains. The constructor writes a
 * configuration into the private directory and starts the program; wait_bound then follows its
 * output, and for IPv6 also the lease file.
 */
#include "testing/peers/dhclient.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

namespace testkit::peers {

Dhclient::Dhclient(DhclientOptions opts) : opts_(std::move(opts)) {
  // Whole seconds, rounded down but at least 1: 2500 ms gives 2, 300 ms gives 1.
  const long long attempt = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts_.attempt).count());
  // The defaults (60 s time-out, growing retry interval) would make a lost
  // DISCOVER cost a test minutes.
  write_file(dir_.file("dhclient.conf"),
             fmt::format("timeout {};\nretry 1;\ninitial-interval 1;\nselect-timeout 0;\n", attempt));
  std::vector<std::string> argv{"dhclient"};
  if (opts_.v6) argv.emplace_back("-6");
  for (std::string a : {"-d", "-1", "-v", "-cf"}) argv.push_back(a);
  argv.push_back(dir_.file("dhclient.conf"));
  argv.emplace_back("-lf");
  argv.push_back(lease_file());
  argv.emplace_back("-pf");
  argv.push_back(dir_.file("dhclient.pid"));
  argv.emplace_back("-sf");
  argv.emplace_back("/bin/true");
  argv.push_back(opts_.interface);
  proc_ = std::make_unique<PeerProcess>(SpawnOptions{argv, opts_.netns, {}, dir_.path()});
}

Dhclient::~Dhclient() {
  if (proc_) proc_->stop();
}

std::optional<std::string> Dhclient::wait_bound(Duration limit) {
  std::vector<std::string> g;
  if (!opts_.v6) {
    if (!proc_->wait_for_output(std::regex(R"(bound to (\d+\.\d+\.\d+\.\d+))"), limit, &g)) return std::nullopt;
    return g[1];
  }
  // Unlike the IPv4 line, this one is not searched for an address; that comes from the lease file,
  // for which up to 2 s are allowed on top of limit.
  if (!proc_->wait_for_output("Bound to lease", limit)) return std::nullopt;
  // The lease file is written just after the line.
  std::smatch m;
  static const std::regex iaaddr(R"(iaaddr ([0-9a-fA-F:]+) )");
  // m holds iterators into text, so text must live outside the lambda until m[1] is read.
  std::string text;
  if (!wait_until([&] { text = lease_text(); return std::regex_search(text, m, iaaddr); }, std::chrono::seconds(2)))
    return std::nullopt;
  return m[1].str();
}

std::string Dhclient::lease_text() const {
  std::error_code ec;
  if (!std::filesystem::exists(lease_file(), ec)) return "";
  return common::logging::slurp(lease_file());
}

}  // namespace testkit::peers
