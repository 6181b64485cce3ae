/*
 * Runs wpa_supplicant on a wired interface with a generated configuration and talks to it over its
 * UNIX datagram control socket. The constructor writes the file, starts the process and returns
 * once the socket path exists, so command() has a peer to address from then on. The configuration,
 * the control directory and the client's own socket path all live in one temporary directory.
 */
#include "testing/peers/wpa_supplicant.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace testkit::peers {
namespace {

// Values are written between double quotes, where a quote or a line break would end them early.
// Returning the argument lets the check sit inside the format calls.
const std::string& conf_safe(const std::string& v, const char* what) {
  if (v.empty() || v.find_first_of("\"\\\n\r") != std::string::npos)
    throw std::runtime_error(fmt::format("wpa_supplicant: {} must be non-empty, without quotes, backslashes or line breaks", what));
  return v;
}

}  // namespace

WpaSupplicant::WpaSupplicant(WpaSupplicantOptions opts) : opts_(std::move(opts)) {
  // ap_scan 0: a wired port has nothing to scan; the driver starts EAPOL at once.
  std::string method;
  // The client certificate alone selects the method. With it set, the CA file and private key must
  // be given too, or conf_safe throws before anything is started.
  if (opts_.client_cert.empty()) {
    method = fmt::format("\teap=MD5\n\tpassword=\"{}\"\n", conf_safe(opts_.password, "password"));
  } else {
    // TLS 1.2, as the test server offers; no TLS 1.3 EAP-TLS variant.
    method = fmt::format(
        "\teap=TLS\n\tca_cert=\"{}\"\n\tclient_cert=\"{}\"\n\tprivate_key=\"{}\"\n"
        "\tphase1=\"tls_disable_tlsv1_3=1\"\n",
        conf_safe(opts_.ca_cert, "CA file"), conf_safe(opts_.client_cert, "client certificate"),
        conf_safe(opts_.private_key, "private key"));
  }
  write_file(dir_.file("wpa.conf"),
             fmt::format("ctrl_interface=DIR={}\nap_scan=0\neapol_version=2\nnetwork={{\n\tkey_mgmt=IEEE8021X\n"
                         "\tidentity=\"{}\"\n{}\teapol_flags=0\n}}\n",
                         ctrl_dir(), conf_safe(opts_.identity, "identity"), method));
  proc_ = std::make_unique<PeerProcess>(SpawnOptions{
      {"wpa_supplicant", "-D", "wired", "-i", opts_.interface, "-c", dir_.file("wpa.conf")}, opts_.netns, {}, dir_.path()});
  // wpa_supplicant names its control socket after the interface, inside the ctrl_interface
  // directory.
  const std::string sock = ctrl_dir() + "/" + opts_.interface;
  if (!wait_until([&] { return std::filesystem::exists(sock); }, opts_.ready_limit))
    throw std::runtime_error("wpa_supplicant made no control socket; output:\n" + proc_->output());
}

WpaSupplicant::~WpaSupplicant() {
  if (proc_) proc_->stop();
}

// Each call opens a fresh socket, sends one datagram and takes the first reply that is not an
// event. A failed socket, bind or send gives the same empty string as a timeout.
std::string WpaSupplicant::command(const std::string& cmd, Duration limit) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The answer comes back to the sender's own bound path.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // Every call binds this same path, so calls on one object must not overlap. It is unlinked
  // before bind, which fails on an existing path, and again after the close.
  const std::string local_path = dir_.file("cli");
  std::snprintf(local.sun_path, sizeof local.sun_path, "%s", local_path.c_str());
  ::unlink(local_path.c_str());
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  std::snprintf(peer.sun_path, sizeof peer.sun_path, "%s/%s", ctrl_dir().c_str(), opts_.interface.c_str());
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) ==
          static_cast<ssize_t>(cmd.size())) {
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    char buf[4096];
    // Unsolicited event messages start with '<'; the answer does not.
    while (::poll(&p, 1, ms) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (buf[0] == '<') continue;
      // One datagram is the whole answer, so nothing is joined together; up to 4096 bytes of it
      // are kept.
      answer.assign(buf, static_cast<size_t>(n));
      break;
    }
  }
  ::close(fd);
  ::unlink(local_path.c_str());
  return answer;
}

}  // namespace testkit::peers
