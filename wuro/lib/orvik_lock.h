#pragma once
// OrvikLock: a lock with timed acquisition on the injectable clock and the
// library's uniform lock messages on the "WURO" logger.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "common/clock.h"

namespace wuro {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang before 15 has no std::source_location; its builtin gives the
// calling function's plain name, which is all the lock messages use.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* fn = __builtin_FUNCTION()) noexcept {
    SourceLocation l;
    l.fn_ = fn;
    return l;
  }
  constexpr const char* function_name() const noexcept { return fn_; }

 private:
  const char* fn_ = "";
};
#endif

// "bool wuro::Olt::refresh(int) const" -> "refresh".
std::string bare_function_name(std::string_view pretty);

// The operation that asked for a lock, named in the lock's messages: the
// calling function by default, or a name given explicitly. Holds a pointer
// to the caller's text, so it lives only for the call it is passed to.
// Immutable after construction.
class LockCaller {
 public:
  LockCaller(const char* name) : name_(name) {}
  LockCaller(SourceLocation loc = SourceLocation::current()) : loc_(loc) {}
  std::string name() const { return name_ ? std::string(name_) : bare_function_name(loc_.function_name()); }

 private:
  const char* name_ = nullptr;
  SourceLocation loc_{};
};

// Plain (non-reentrant, released by any thread) or reentrant (owned by the
// acquiring thread, counted). Any thread.
class OrvikLock {
 public:
  static constexpr common::Clock::duration DEFAULT_TIMEOUT = std::chrono::seconds(1);
  static constexpr common::Clock::duration DEFAULT_INTERVAL = std::chrono::milliseconds(100);

  struct Options {
    common::Clock::duration timeout = DEFAULT_TIMEOUT;
    common::Clock::duration interval = DEFAULT_INTERVAL;  // only used with lock_debug
    bool lock_debug = false;
    bool quiet = false;  // no ERROR when the time-out passes
  };

  // A null clock means common::default_clock() at each call.
  explicit OrvikLock(bool reentrant = false, common::Clock* clock = nullptr)
      : reentrant_(reentrant), clock_(clock) {}
  OrvikLock(const OrvikLock&) = delete;
  OrvikLock& operator=(const OrvikLock&) = delete;

  // True when acquired within the timeout.
  bool tryLock(common::Clock::duration timeout = DEFAULT_TIMEOUT, common::Clock::duration interval = DEFAULT_INTERVAL,
               LockCaller caller = SourceLocation::current()) {
    return tryLock(Options{timeout, interval, false, false}, caller);
  }
  bool tryLock(const Options& opts, LockCaller caller = SourceLocation::current());
  // Releasing a lock that is not held (for a reentrant lock: not by the
  // caller) logs an ERROR and changes nothing.
  void unlock(bool lock_debug = false, LockCaller caller = SourceLocation::current());

  bool reentrant() const { return reentrant_; }

 private:
  bool available_locked() const;
  void take_locked();
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  const bool reentrant_;
  common::Clock* const clock_;
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;                 // holds of the lock (at most 1 when plain)
  std::thread::id owner_;         // reentrant only
};

}  // namespace wuro
