#pragma once
// The process-wide management namespace and the scoped switch into it.

#include <string>

#include "common/net/netns.h"

namespace wuro {

// Any thread. Sockets and probes of the library are opened inside this namespace.
void setNetworkNamespace(const std::string& name);
std::string getNetworkNamespace();

// True for names usable as a namespace (they become a path under /run/netns).
bool isValidNamespaceName(const std::string& name);

// Scoped switch of the calling thread's namespace: enters `name`, or the
// process-wide one when `name` is empty; with neither it does nothing. A thin
// layer on common::net::ScopedNetns that adds the process-wide default. The
// destructor returns to the namespace that was current before (switches nest).
// A switch that cannot be made throws std::runtime_error, so nothing is opened
// in the wrong namespace. Owner thread only (namespaces are per thread).
class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::string& name = "");
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool switched() const { return in_.switched(); }

 private:
  common::net::ScopedNetns in_;
};

}  // namespace wuro
