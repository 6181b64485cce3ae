/*
 * Turns a fatal trace into Latin-1 text and writes it over the termination log file, printing one
 * line to a stdio stream when the open or a write fails.
 */
#include "kesta/runtime/termination_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kesta {

std::string to_latin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a stray continuation byte counts as 1 and becomes
    // "?". Bytes C3 A9 give (3 << 6) | 0x29 = 0xE9, one output byte.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 2 && i + 1 < s.size()) {
      const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    } else {
      out += '?';
    }
    // A sequence cut off at the end advances only by the bytes left, so i never passes the end.
    i += std::min(len, s.size() - i);
  }
  return out;
}

void write_termination_log(const std::string& trace, std::FILE* out, const std::string& path) {
  const char* k8s = std::getenv("K8S");
  if (!k8s || std::strcmp(k8s, "True") != 0) return;
  const std::string text = to_latin1(trace);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string error;
  if (fd < 0) {
    error = std::strerror(errno);
  } else {
    size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text, so the loop goes on from `done`.
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = std::strerror(errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (error.empty()) return;
  std::FILE* f = out ? out : stdout;
  std::fprintf(f, "%s\n", fmt::format("Cannot open k8s-termination-log: {}", error).c_str());
  std::fflush(f);
}

}  // namespace kesta
