#include "wuro/lib/orvik_lock.h"

#include <cctype>

#include "common/thread.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

std::string bare_function_name(std::string_view pretty) {
  if (auto with = pretty.find(" [with "); with != std::string_view::npos) pretty = pretty.substr(0, with);
  int angle = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      paren = i;
      break;
    }
  }
  if (paren == std::string_view::npos) return std::string(pretty);
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '~'; };
  size_t begin = paren;
  while (begin > 0 && ident(pretty[begin - 1])) --begin;
  std::string name(pretty.substr(begin, paren - begin));
  if (name == "operator" && pretty.substr(paren, 3) == "()(") return "operator()";
  return name.empty() ? std::string(pretty) : name;
}

namespace {

std::string thread_identity() {
  std::string n = common::thread_name();
  return n.empty() ? fmt::format("{}", std::hash<std::thread::id>()(std::this_thread::get_id())) : n;
}

}  // namespace

bool OrvikLock::available_locked() const {
  if (count_ == 0) return true;
  return reentrant_ && owner_ == std::this_thread::get_id();
}

void OrvikLock::take_locked() {
  ++count_;
  if (reentrant_) owner_ = std::this_thread::get_id();
}

bool OrvikLock::tryLock(const Options& given, LockCaller caller) {
  using common::Clock;
  Options o = given;
  // The log lines give the times in seconds.
  if (o.timeout <= Clock::duration::zero()) {
    WARNING("Ignoring specified timeout value ({}) - will use {} instead", Clock::in_seconds(o.timeout),
            Clock::in_seconds(DEFAULT_TIMEOUT));
    o.timeout = DEFAULT_TIMEOUT;
  }
  // The interval only paces the attempts of lock_debug; checking it
  // otherwise would warn on every short timeout with the default interval.
  if (o.lock_debug) {
    if (o.interval <= Clock::duration::zero()) {
      WARNING("Ignoring specified interval value ({}) - will use {} instead", Clock::in_seconds(o.interval),
              Clock::in_seconds(DEFAULT_INTERVAL));
      o.interval = DEFAULT_INTERVAL;
    } else if (o.interval > o.timeout) {
      WARNING("Specified interval value ({}) is greater than the timeout value ({}) - will use {} instead",
              Clock::in_seconds(o.interval), Clock::in_seconds(o.timeout), Clock::in_seconds(DEFAULT_INTERVAL));
      o.interval = DEFAULT_INTERVAL;
    }
  }

  common::Clock& c = clock();
  const auto timeout = o.timeout;
  const auto per_attempt = o.lock_debug ? o.interval : timeout;
  const auto start = c.now();
  bool acquired = false;
  for (int attempt = 0;; ++attempt) {
    {
      std::unique_lock lk(m_);
      if (c.wait_until(cv_, lk, c.now() + per_attempt, [&] { return available_locked(); })) {
        take_locked();
        acquired = true;
        break;
      }
    }
    if (o.timeout <= std::chrono::milliseconds(100)) break;
    if (c.now() - start < timeout) {
      if (o.lock_debug)
        DEBUG("Thread: {} Method: {} - Lock acquire request blocked - attempt {}", thread_identity(), caller.name(),
              attempt);
      continue;
    }
    if (!o.quiet) ERROR("Method: {} - Unable to acquire lock", caller.name());
    break;
  }
  if (!acquired && o.lock_debug)
    INFO("Thread: {} Method: {} - tryLock() returned {}", thread_identity(), caller.name(), acquired);
  return acquired;
}

void OrvikLock::unlock(bool lock_debug, LockCaller caller) {
  bool released = false;
  {
    std::lock_guard g(m_);
    if (count_ > 0 && (!reentrant_ || owner_ == std::this_thread::get_id())) {
      if (--count_ == 0) owner_ = std::thread::id();
      released = true;
    }
  }
  if (released) cv_.notify_all();
  if (lock_debug) INFO("Thread: {} Method: {} - unlock() called", thread_identity(), caller.name());
  if (!released) ERROR("Unlock failed - already unlocked");
}

}  // namespace wuro
