/*
 * Supports logging tests with a sink that records log lines, a datagram socket that receives
 * syslog messages, and small wrappers for files, directories and environment variables. The
 * capture guards its list with a mutex, as lines may come from other threads than the one that
 * reads them. The socket, directory and environment wrappers undo their effect in their
 * destructors.
 */
#include "testing/support/common/logging_testing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace common::logging {

// Attaching is done in the body, when the mutex and the list already exist, since lines can arrive
// at once.
LogCapture::LogCapture(std::string_view logger_name) : logger_(get_logger(logger_name)) { logger_.attach_sink(this); }

LogCapture::~LogCapture() { logger_.detach_sink(this); }

void LogCapture::add(int level, std::string logger, std::string message) {
  std::lock_guard g(m_);
  lines_.push_back({level, std::move(logger), std::move(message)});
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard g(m_);
  return lines_;
}

size_t LogCapture::count(Level level, std::string_view substring) const {
  std::lock_guard g(m_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const CapturedLine& l) {
    // The level must be equal, not just as high; an empty substring matches every line of that
    // level.
    return l.level == to_int(level) && l.message.find(substring) != std::string::npos;
  }));
}

size_t LogCapture::count_exact(Level level, std::string_view message) const {
  std::lock_guard g(m_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const CapturedLine& l) {
    return l.level == to_int(level) && l.message == message;
  }));
}

void LogCapture::clear() {
  std::lock_guard g(m_);
  lines_.clear();
}

SyslogReceiver::SyslogReceiver(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, as the terminating NUL has to fit too.
  if (path_.size() >= sizeof addr.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may change errno. The destructor does not run when a constructor throws,
    // so the descriptor is closed here.
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), path_);
  }
}

SyslogReceiver::~SyslogReceiver() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> SyslogReceiver::receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  // Covers both a timeout (0) and a poll error (-1).
  if (r <= 0) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wlogXXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied because setenv can invalidate the pointer. old_ stays without a value if the variable
  // was unset, so the destructor can tell that from a variable set to "".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

bool make_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file and close leaves it in place; an existing file at path makes bind
  // fail.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace common::logging
