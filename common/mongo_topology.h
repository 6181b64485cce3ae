#pragma once
// Replica-set topology changes as log records, fed by the client pool's
// monitoring callbacks.

#include <mongoc/mongoc.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace common::mongo {

// What the logger needs of one topology description. Plain value type.
struct TopologyView {
  struct Server {
    std::string address;  // "host:port"
    std::string error;    // empty while the server answers
  };
  std::string type;      // "Unknown", "Single", "ReplicaSetNoPrimary", "ReplicaSetWithPrimary", ...
  std::string set_name;  // empty when none
  std::string primary;   // address of the readable primary; empty when none
  std::vector<Server> servers;
};

// Any thread: the driver calls it from its monitoring threads.
class CustomTopologyLogger {
 public:
  CustomTopologyLogger(logging::Logger& logger, std::string prefix) : logger_(logger), prefix_(std::move(prefix)) {}

  void description_changed(const TopologyView& before, const TopologyView& after);

  // The driver's heartbeat outcomes, so a server's error text is known when
  // the description that marks it unknown arrives.
  void heartbeat_failed(const std::string& address, const std::string& error);
  void heartbeat_succeeded(const std::string& address);

  std::string type_name() const;
  std::string set_name() const;

  // Registers the callbacks on a pool; call before the first client is popped.
  void attach(mongoc_client_pool_t* pool);
  TopologyView view_of(const mongoc_topology_description_t* td) const;

 private:
  void log(logging::Level level, const std::string& message) const;

  logging::Logger& logger_;
  const std::string prefix_;
  mutable std::mutex m_;  // guards the members below
  std::string type_name_;
  std::string set_name_;
  std::map<std::string, std::string> heartbeat_errors_;
};

}  // namespace common::mongo
