/*
 * Runs rp-pppoe's server and discovery client as child processes and turns the client's printed
 * result into a PppoeSession. The server's constructor returns once its discovery socket is open,
 * so a client started after it finds a listener. The client starts in its constructor, and wait
 * then reads what it has printed.
 */
#include "testing/peers/pppoe.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/text.h"

namespace testkit::peers {

constexpr uint16_t kPppoeDiscovery = 0x8863;

PppoeServer::PppoeServer(PppoeServerOptions opts) : opts_(std::move(opts)) {
  // An empty options file: the installed pppd defaults must not apply.
  write_file(dir_.file("pppd-options"), "");
  // -F keeps the server in the foreground, so the pid held by proc_ is the one whose sockets are
  // polled below.
  proc_ = std::make_unique<PeerProcess>(SpawnOptions{{"pppoe-server", "-F", "-I", opts_.interface, "-C", opts_.ac_name,
                                                      "-L", opts_.local_ip, "-R", opts_.remote_ip, "-N",
                                                      std::to_string(opts_.max_sessions), "-O",
                                                      dir_.file("pppd-options"), "-X", dir_.file("pppoe-server.pid")},
                                                     opts_.netns, {}, dir_.path()});
  if (!wait_until([&] { return holds_packet_socket(proc_->pid(), kPppoeDiscovery); }, opts_.ready_limit))
    throw std::runtime_error("pppoe-server opened no discovery socket; output:\n" + proc_->output());
}

PppoeServer::~PppoeServer() {
  if (proc_) proc_->stop();
}

PppoeDiscovery::PppoeDiscovery(const std::string& netns, const std::string& interface)
    : proc_(std::make_unique<PeerProcess>(SpawnOptions{{"pppoe", "-I", interface, "-d"}, netns})) {}

PppoeDiscovery::~PppoeDiscovery() {
  if (proc_) proc_->stop();
}

std::optional<PppoeSession> PppoeDiscovery::wait(Duration limit) {
  // Output can arrive in pieces. The closing \s holds the match back until the last MAC byte is
  // complete.
  static const std::regex line(R"((?:^|\n)(\d+):((?:[0-9a-fA-F]{1,2}:){5}[0-9a-fA-F]{1,2})\s)");
  std::vector<std::string> g;
  if (!proc_->wait_for_output(line, limit, &g)) return std::nullopt;
  PppoeSession s;
  s.session_id = static_cast<unsigned>(std::stoul(g[1]));
  // pppoe may print a byte as one digit.
  std::string mac;
  size_t start = 0;
  // Pads each part to two digits: "0:1a:2:b:c:d" becomes "00:1a:02:0b:0c:0d". The sixth part has
  // no colon after it, so it takes the rest of the text.
  for (int i = 0; i < 6; ++i) {
    const size_t end = g[2].find(':', start);
    std::string part = g[2].substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.size() == 1) part = "0" + part;
    mac += (i ? ":" : "") + part;
    start = end + 1;
  }
  s.ac_mac = common::lower(mac);
  return s;
}

}  // namespace testkit::peers
