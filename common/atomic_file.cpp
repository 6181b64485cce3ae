/*
 * Replaces a file through a temporary sibling that is renamed over it, and reads a file whole into
 * a string. Failures come back as a WErr whose text takes in errno, so it is put together before
 * any clean-up call can change errno. Calls share no state, and each writer gets its own temporary
 * name, so with two writers on one path the last rename wins.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace common {
namespace {

std::string why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// "state" gives ".", "/state" gives "/" and "/a/b" gives "/a".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

WErr write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty() || path.back() == '/') return WErr::failure("not a file path: " + path);
  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return WErr::failure(why("cannot create temporary file for", path));
  const std::string tmp(name.data());
  auto fail = [&](const std::string& what) {
    WErr e = WErr::failure(why(what, path));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // fchmod ignores the umask, so the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("cannot set mode of");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("cannot sync");
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time, so this path does not use fail().
    fd = -1;
    WErr e = WErr::failure(why("cannot close", path));
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    WErr e = WErr::failure(why("cannot rename into", path));
    ::unlink(tmp.c_str());
    return e;
  }
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable
    ::close(dfd);
  }
  return WErr::success();
}

WErr read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WErr::failure(why("cannot open", path));
  // A failed open leaves out as it was; a failed read leaves the part read so far.
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      WErr e = WErr::failure(why("cannot read", path));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return WErr::success();
}

}  // namespace common
