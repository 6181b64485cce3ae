#pragma once
// The running RADIUS configuration as the server sessions read it: the
// server list (each entry with its "IP Address", "Port", "Namespace",
// "Status" and "Last State Change"), the shared secret and the active
// server's address. The configuration monitor fills and replaces it.
//
// Any thread: the list is read and changed only under lock(); the secret
// and the active address take the lock themselves.

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "kesta/client/radius_proxy.h"
#include "kesta/codec/codec_types.h"

namespace kesta {

class RadiusServerConfig {
 public:
  RadiusServerConfig() = default;
  RadiusServerConfig(nlohmann::ordered_json servers, SharedSecret secret)
      : servers_(std::move(servers)), secret_(std::move(secret)) {}

  std::mutex& lock() const { return m_; }
  // The live list; the caller holds lock().
  nlohmann::ordered_json& server_ref_list() { return servers_; }
  // A copy; the caller holds lock().
  nlohmann::ordered_json server_list() const { return servers_; }

  SharedSecret shared_secret() const {
    std::lock_guard lk(m_);
    return secret_;
  }
  std::optional<ServerKey> active_server_address() const {
    std::lock_guard lk(m_);
    return active_;
  }
  void set_active_server_address(std::optional<ServerKey> key) {
    std::lock_guard lk(m_);
    active_ = std::move(key);
  }

 private:
  mutable std::mutex m_;
  nlohmann::ordered_json servers_ = nlohmann::ordered_json::array();
  SharedSecret secret_;
  std::optional<ServerKey> active_;
};

}  // namespace kesta
