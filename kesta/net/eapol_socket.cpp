/*
 * Decides from the kernel's state files whether an interface is usable, and wraps a raw socket so
 * that it is non-blocking and reports failures as errno values. Only the constructor throws; the
 * listener catches that and counts it as a failed try.
 */
#include "kesta/net/eapol_socket.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/daemon_logging.h"

namespace kesta {

using namespace common::daemon_log;

namespace {

// Kernel interface names: at most 15 bytes, no '/', never "." or "..".
bool eapol_plain_ifname(const std::string& n) {
  // The name becomes part of a path, so this check keeps it from leading outside the state
  // directory.
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  for (unsigned char c : n)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@')) return false;
  return true;
}

void eapol_print(std::FILE* out, const std::string& line) {
  std::FILE* f = out ? out : stdout;
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

bool eapol_read_line(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in) return false;
  // Strips the newline, which the exact comparison with "unknown" relies on. An empty file still
  // succeeds with an empty line, which then counts as down.
  std::getline(in, line);
  return !in.bad();
}

}  // namespace

bool isIfStateUp(const std::string& interface, std::FILE* out, const std::string& sys_class_net) {
  std::string state;
  if (!eapol_plain_ifname(interface) || !eapol_read_line(sys_class_net + "/" + interface + "/operstate", state)) {
    eapol_print(out, fmt::format("Interface {} does not exist", interface));
    return false;
  }
  if (state.rfind("up", 0) == 0) return true;
  if (state == "unknown") {
    std::string flags;
    // Stays 0 when the flags cannot be read, so the interface then counts as configured down.
    unsigned long value = 0;
    // Base 16 accepts the 0x prefix: "0x1003" has bit 1 set and is up, "0x1002" has not.
    if (eapol_read_line(sys_class_net + "/" + interface + "/flags", flags)) value = std::strtoul(flags.c_str(), nullptr, 16);
    if (value & 1UL) return true;
    eapol_print(out, fmt::format("Interface {} is configured down", interface));
    return false;
  }
  eapol_print(out, fmt::format("Interface {} down", interface));
  return false;
}

EapolSocket::EapolSocket(const std::string& interface) : socket_(interface, kEapolSocketEtherType) {
  int rc = socket_.open();
  if (rc == 0) {
    const int fl = ::fcntl(socket_.fd(), F_GETFL);
    // A read after poll must not block, or the listener could not react to shutdown.
    if (fl < 0 || ::fcntl(socket_.fd(), F_SETFL, fl | O_NONBLOCK) < 0) rc = errno;
  }
  if (rc != 0) {
    socket_.close();
    LOG_ERROR("Exception creating socket {}", std::strerror(rc));
    throw std::system_error(rc, std::generic_category(), "EAPOL socket on " + interface);
  }
}

EapolSocket::Read EapolSocket::receive() {
  Read r;
  // Room for a tag the kernel stripped, which the read puts back.
  r.frame.resize(kEapolSocketBuffer + 4);
  const auto got = socket_.receive(r.frame);
  r.error = got.error;
  // On an error the frame is emptied; otherwise it shrinks to the bytes read, with 4098 cut to
  // 4096.
  r.frame.resize(got.error ? 0 : std::min(got.size, kEapolSocketBuffer));
  return r;
}

int EapolSocket::send(std::span<const uint8_t> frame) { return socket_.send(frame); }

}  // namespace kesta
