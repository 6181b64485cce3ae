#pragma once
// Test helper: records every line logged on one logger (and on its
// descendants that propagate to it) while alive, whatever the handler levels
// and the logger's own level. Any thread.

#include <cstddef>
#include <mutex>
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

class LogCapture {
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
  friend class Logger;
  void add(int level, std::string logger, std::string message);

  Logger& logger_;
  mutable std::mutex m_;
  std::vector<CapturedLine> lines_;
};

}  // namespace common::logging
