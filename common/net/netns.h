#pragma once
// Scoped switch of the calling thread's network namespace.

#include <string>

namespace common::logging {
class Logger;
}

namespace common::net {

// True for names usable as a namespace (they become a path under /run/netns).
bool valid_namespace_name(const std::string& name);

// Enters the named namespace for the lifetime of the object; an empty name
// changes nothing. The destructor returns to the namespace that was current
// before, so switches nest. A switch that cannot be made throws
// std::runtime_error, so nothing is opened in the wrong namespace. A failed
// return is logged on `logger` (the root logger when none is given).
// Owner thread only (namespaces are per thread).
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& name, logging::Logger* logger = nullptr);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool switched() const { return saved_fd_ >= 0; }

 private:
  int saved_fd_ = -1;
  logging::Logger* logger_;
};

}  // namespace common::net
