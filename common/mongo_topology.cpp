/*
 * Turns the MongoDB driver's monitoring events into log lines about servers and the replica set.
 * attach registers three callbacks with a client pool, and each finds its way back to the logger
 * through the context pointer. Heartbeat events only record or clear an error text per address. A
 * topology change is copied into two plain views, with those texts filled in, and
 * description_changed logs the differences between them. The stored errors, type and set name
 * share one mutex, because the driver's threads write them while others read.
 */
#include "common/mongo_topology.h"

#include <fmt/format.h>

namespace common::mongo {

namespace {

// The pointer leads into v.servers, so it is good only while v exists and is unchanged. An unknown
// address gives nullptr.
const TopologyView::Server* find_server(const TopologyView& v, const std::string& address) {
  for (const auto& s : v.servers)
    if (s.address == address) return &s;
  return nullptr;
}

// The context is the this pointer that attach handed to the pool.
CustomTopologyLogger* self(const void* ctx) {
  return static_cast<CustomTopologyLogger*>(const_cast<void*>(ctx));
}

void on_topology_changed(const mongoc_apm_topology_changed_t* event) {
  auto* logger = self(mongoc_apm_topology_changed_get_context(event));
  logger->description_changed(logger->view_of(mongoc_apm_topology_changed_get_previous_description(event)),
                              logger->view_of(mongoc_apm_topology_changed_get_new_description(event)));
}

void on_heartbeat_failed(const mongoc_apm_server_heartbeat_failed_t* event) {
  // The driver copies the error into this local struct, and the text is copied again when it is
  // stored, so nothing refers to the event after the callback returns.
  bson_error_t err;
  mongoc_apm_server_heartbeat_failed_get_error(event, &err);
  self(mongoc_apm_server_heartbeat_failed_get_context(event))
      ->heartbeat_failed(mongoc_apm_server_heartbeat_failed_get_host(event)->host_and_port, err.message);
}

void on_heartbeat_succeeded(const mongoc_apm_server_heartbeat_succeeded_t* event) {
  self(mongoc_apm_server_heartbeat_succeeded_get_context(event))
      ->heartbeat_succeeded(mongoc_apm_server_heartbeat_succeeded_get_host(event)->host_and_port);
}

}  // namespace

void CustomTopologyLogger::log(logging::Level level, const std::string& message) const {
  logger_.log(level, prefix_.empty() ? message : prefix_ + ": " + message);
}

// Servers are matched by address. With a and b before, and b and c after, c is logged as online, a
// as offline, and b only if its error text differs.
void CustomTopologyLogger::description_changed(const TopologyView& before, const TopologyView& after) {
  if (before.type != after.type) {
    std::string suffix;
    // Gaining a primary names the new one and losing it names the former one; other changes of
    // type get no suffix. A new primary under an unchanged type is not logged here.
    if (after.type == "ReplicaSetWithPrimary")
      suffix = fmt::format(". Primary: {}", after.primary);
    else if (before.type == "ReplicaSetWithPrimary")
      suffix = fmt::format(". Former primary: {}", before.primary);
    log(logging::Level::Info,
        fmt::format("MongoDB replica set status changed from {} to {}{}", before.type, after.type, suffix));
  }
  if (before.set_name != after.set_name)
    log(logging::Level::Info,
        fmt::format("MongoDB replica sett name changed from {} to {}", before.set_name, after.set_name));
  for (const auto& s : after.servers) {
    if (const auto* old = find_server(before, s.address)) {
      // Equal texts, including two empty ones, mean there is nothing to report for this server.
      if (old->error == s.error) continue;
      if (s.error.empty())
        log(logging::Level::Info, fmt::format("MongoDB server {}, resolved error: {}", s.address, old->error));
      else
        log(logging::Level::Warning, fmt::format("MongoDB server {}, error: {}", s.address, s.error));
    } else {
      log(logging::Level::Info, fmt::format("MongoDB server {} online", s.address));
    }
  }
  for (const auto& s : before.servers) {
    if (find_server(after, s.address)) continue;
    log(logging::Level::Warning,
        fmt::format("MongoDB server {} offline{}", s.address, s.error.empty() ? "" : ", error: " + s.error));
  }
  // Locked only now, so that no log output is written while the mutex is held.
  std::lock_guard lk(m_);
  type_name_ = after.type;
  set_name_ = after.set_name;
}

// Keeps the latest error per address, replacing an earlier one.
void CustomTopologyLogger::heartbeat_failed(const std::string& address, const std::string& error) {
  std::lock_guard lk(m_);
  heartbeat_errors_[address] = error;
}

void CustomTopologyLogger::heartbeat_succeeded(const std::string& address) {
  std::lock_guard lk(m_);
  heartbeat_errors_.erase(address);
}

std::string CustomTopologyLogger::type_name() const {
  std::lock_guard lk(m_);
  return type_name_;
}

// Returns a copy made under the lock; it is empty until the first description_changed.
std::string CustomTopologyLogger::set_name() const {
  std::lock_guard lk(m_);
  return set_name_;
}

TopologyView CustomTopologyLogger::view_of(const mongoc_topology_description_t* td) const {
  TopologyView v;
  // Without a description the view stays empty, with no type and no servers.
  if (!td) return v;
  v.type = mongoc_topology_description_type(td);
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_topology_description_get_servers(td, &n);
  // Held across the loop because it looks up heartbeat_errors_, which heartbeat callbacks may be
  // changing.
  std::lock_guard lk(m_);
  for (size_t i = 0; i < n; ++i) {
    TopologyView::Server s;
    s.address = mongoc_server_description_host(sds[i])->host_and_port;
    std::string type = mongoc_server_description_type(sds[i]);
    // Only an Unknown server gets an error text. One without a recorded failure, such as a server
    // not yet contacted, keeps it empty.
    if (type == "Unknown") {
      auto it = heartbeat_errors_.find(s.address);
      if (it != heartbeat_errors_.end()) s.error = it->second;
    }
    if (type == "RSPrimary") v.primary = s.address;
    bson_iter_t it;
    const bson_t* hello = mongoc_server_description_hello_response(sds[i]);
    // The first server that reports a set name decides it. The type is checked because
    // bson_iter_utf8 gives usable text only for a string element.
    if (v.set_name.empty() && hello && bson_iter_init_find(&it, hello, "setName") && BSON_ITER_HOLDS_UTF8(&it))
      v.set_name = bson_iter_utf8(&it, nullptr);
    v.servers.push_back(std::move(s));
  }
  // The array belongs to the caller and must be freed here; the view already holds its own copies
  // of the strings.
  mongoc_server_descriptions_destroy_all(sds, n);
  return v;
}

void CustomTopologyLogger::attach(mongoc_client_pool_t* pool) {
  mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
  mongoc_apm_set_topology_changed_cb(cbs, on_topology_changed);
  mongoc_apm_set_server_heartbeat_failed_cb(cbs, on_heartbeat_failed);
  mongoc_apm_set_server_heartbeat_succeeded_cb(cbs, on_heartbeat_succeeded);
  // The pool copies the callback table, which is why it can be destroyed right after, but it keeps
  // this as a bare pointer. The logger must therefore stay alive, at the same address, as long as
  // the pool does.
  mongoc_client_pool_set_apm_callbacks(pool, cbs, this);
  mongoc_apm_callbacks_destroy(cbs);
}

}  // namespace common::mongo
