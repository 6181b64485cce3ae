/*
 * Registers a capture object with one logger for as long as the object lives and stores the lines
 * handed to it. The logger's capture_mutex_ guards the list of registered captures, while m_
 * guards the lines of one capture, so queries and new lines can come from different threads.
 */
#include "common/logging_testing.h"

#include <algorithm>

namespace common::logging {

LogCapture::LogCapture(std::string_view logger_name) : logger_(get_logger(logger_name)) {
  std::lock_guard g(logger_.capture_mutex_);
  logger_.captures_.push_back(this);
  logger_.capture_count_.fetch_add(1);
}

LogCapture::~LogCapture() {
  std::lock_guard g(logger_.capture_mutex_);
  auto& cs = logger_.captures_;
  // Removal goes by address, so several captures on one logger can end in any order.
  cs.erase(std::remove(cs.begin(), cs.end(), this), cs.end());
  logger_.capture_count_.fetch_sub(1);
}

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
    // An empty substring is found in any message, so it counts every line at this level.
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

}  // namespace common::logging
