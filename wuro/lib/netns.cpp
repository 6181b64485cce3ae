#include "wuro/lib/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {
std::mutex g_ns_m;
std::string g_ns;
}  // namespace

void setNetworkNamespace(const std::string& name) {
  std::lock_guard g(g_ns_m);
  g_ns = name;
}

std::string getNetworkNamespace() {
  std::lock_guard g(g_ns_m);
  return g_ns;
}

bool isValidNamespaceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

NetworkNamespace::NetworkNamespace(const std::string& name) {
  const std::string target = name.empty() ? getNetworkNamespace() : name;
  if (target.empty()) return;
  if (!isValidNamespaceName(target)) throw std::runtime_error(fmt::format("Invalid network namespace name {}", target));
  int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) throw std::runtime_error(fmt::format("Unable to read current network namespace - {}", std::strerror(errno)));
  int fd = ::open(("/run/netns/" + target).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ::close(saved);
    throw std::runtime_error(fmt::format("Unable to open network namespace {} - {}", target, std::strerror(e)));
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    ::close(saved);
    throw std::runtime_error(fmt::format("Unable to enter network namespace {} - {}", target, std::strerror(e)));
  }
  saved_fd_ = saved;
}

NetworkNamespace::~NetworkNamespace() {
  if (saved_fd_ < 0) return;
  if (::setns(saved_fd_, CLONE_NEWNET) != 0) {
    // The thread would stay in the wrong namespace; nothing safe remains to do.
    ERROR("Unable to return to the previous network namespace - {}", std::strerror(errno));
  }
  ::close(saved_fd_);
}

}  // namespace wuro
