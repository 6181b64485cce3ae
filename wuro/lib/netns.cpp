#include "wuro/lib/netns.h"

#include <mutex>

#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {
std::mutex g_ns_m;
std::string g_ns;
}  // namespace

void setNetworkNamespace(const std::string& name) {
  std::lock_guard g(g_ns_m);
  g_ns = name;
}

std::string getNetworkNamespace() {
  std::lock_guard g(g_ns_m);
  return g_ns;
}

bool isValidNamespaceName(const std::string& name) { return common::net::valid_namespace_name(name); }

NetworkNamespace::NetworkNamespace(const std::string& name)
    : in_(name.empty() ? getNetworkNamespace() : name, &wuro_logger()) {}

}  // namespace wuro
