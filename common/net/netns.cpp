#include "common/net/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"

namespace common::net {

bool valid_namespace_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

ScopedNetns::ScopedNetns(const std::string& name, logging::Logger* logger) : logger_(logger) {
  if (name.empty()) return;
  if (!valid_namespace_name(name)) throw std::runtime_error(fmt::format("Invalid network namespace name {}", name));
  int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) throw std::runtime_error(fmt::format("Unable to read current network namespace - {}", std::strerror(errno)));
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ::close(saved);
    throw std::runtime_error(fmt::format("Unable to open network namespace {} - {}", name, std::strerror(e)));
  }
  int rc = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    ::close(saved);
    throw std::runtime_error(fmt::format("Unable to enter network namespace {} - {}", name, std::strerror(e)));
  }
  saved_fd_ = saved;
}

ScopedNetns::~ScopedNetns() {
  if (saved_fd_ < 0) return;
  if (::setns(saved_fd_, CLONE_NEWNET) != 0) {
    // The thread would stay in the wrong namespace; nothing safe remains to do.
    (logger_ ? *logger_ : logging::root_logger())
        .logf(logging::Level::Error, "Unable to return to the previous network namespace - {}", std::strerror(errno));
  }
  ::close(saved_fd_);
}

}  // namespace common::net
