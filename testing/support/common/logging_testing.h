#pragma once
// Test helper: records every line logged on one logger (and on its
// descendants that propagate to it) while alive, whatever the handler levels
// and the logger's own level. Any thread.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace common::logging {

struct CapturedLine {
  int level;
  std::string logger;
  std::string message;
};

class LogCapture final : public RecordSink {
 public:
  explicit LogCapture(std::string_view logger_name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  bool has(Level level, std::string_view substring) const { return count(level, substring) > 0; }
  size_t count(Level level, std::string_view substring) const;
  // Lines of exactly this message text at this level.
  size_t count_exact(Level level, std::string_view message) const;
  void clear();

 private:
  void add(int level, std::string logger, std::string message) override;

  Logger& logger_;
  mutable std::mutex m_;
  std::vector<CapturedLine> lines_;
};

// A Unix datagram socket bound at a path, standing in for the syslog daemon.
// Owner thread only.
class SyslogReceiver {
 public:
  // Binds at path (removing a stale socket file); throws std::system_error.
  explicit SyslogReceiver(std::string path);
  ~SyslogReceiver();
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  // The next datagram, or nullopt when none arrives within the real-time limit.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A fresh directory under the system's temporary directory with a short name
// (so Unix socket paths inside it fit), removed with its contents at the end.
// Owner thread only.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Whole-file and stream helpers for tests that read back what was written.
std::string read_stream(std::FILE* f);  // flushes, rewinds, reads to the end
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& text);
std::vector<std::string> split_lines(const std::string& s);

// A temporary stdio stream read back whole. Owner thread only.
struct Stream {
  std::FILE* f = std::tmpfile();
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { std::fclose(f); }
  std::string text() { return read_stream(f); }
  std::vector<std::string> lines() { return split_lines(text()); }
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
// Owner thread only.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Leaves a Unix datagram socket file that nobody listens on: sends to it are
// refused. Returns false when it cannot be made.
bool make_stale_socket(const std::string& path);

}  // namespace common::logging
