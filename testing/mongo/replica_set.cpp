/*
 * Builds the members of one emulated set around a single data object and a single topology object,
 * so what one member stores the others can read. start() opens the members first and then gives
 * their addresses to the topology. set_primary() changes only the topology; each member's core
 * works out its role by comparing the primary there with its own index.
 */
#include "testing/mongo/replica_set.h"

#include <fmt/format.h>

#include <stdexcept>

namespace testkit::mongo {

// topology_ takes its name from opts_, because the parameter has been moved from; this relies on
// opts_ being declared first in the class.
ReplicaSet::ReplicaSet(ReplicaSetOptions opts)
    : opts_(std::move(opts)),
      data_(std::make_shared<SharedData>()),
      topology_(std::make_shared<ReplicaSetTopology>(opts_.name)) {
  if (opts_.members == 0) throw std::invalid_argument("a replica set needs at least one member");
  if (opts_.name.empty()) throw std::invalid_argument("a replica set needs a name");
  for (size_t k = 0; k < opts_.members; ++k) {
    ServerOptions o;
    o.users = opts_.users;
    o.tls_cert_file = opts_.tls_cert_file;
    o.tls_key_file = opts_.tls_key_file;
    o.compressors = opts_.compressors;
    o.replica_set = opts_.name;
    o.clock = opts_.clock;
    o.log = opts_.log;
    o.data = data_;
    o.topology = topology_;
    o.member = static_cast<int>(k);
    members_.push_back(std::make_unique<TestServer>(std::move(o)));
  }
}

ReplicaSet::~ReplicaSet() { stop(); }

common::WErr ReplicaSet::start() {
  for (size_t k = 0; k < members_.size(); ++k) {
    // Members already running are kept, so a second start() only brings back the stopped ones.
    if (members_[k]->running()) continue;
    if (auto r = members_[k]->start(); !r) {
      // One failure stops the whole set, including members that ran before this call.
      stop();
      return common::WErr::failure(fmt::format("member {}: {}", k, r.error));
    }
  }
  // The hosts are known once every member has its port; they stay the same across restarts.
  topology_->set_hosts(hosts());
  return common::WErr::success();
}

void ReplicaSet::stop() {
  for (auto& m : members_) m->stop();
}

std::vector<std::string> ReplicaSet::hosts() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.push_back(m->host_port());
  return out;
}

std::string ReplicaSet::uri(std::string_view options) const {
  std::string list;
  for (const auto& h : hosts()) list += (list.empty() ? "" : ",") + h;
  std::string u = fmt::format("mongodb://{}/?replicaSet={}", list, opts_.name);
  if (!options.empty()) u += fmt::format("&{}", options);
  return u;
}

void ReplicaSet::set_primary(int member) {
  if (member >= static_cast<int>(members_.size())) throw std::out_of_range("no such member");
  topology_->set_primary(member < 0 ? -1 : member);
}

int ReplicaSet::primary() const { return topology_->primary(); }

void ReplicaSet::take_offline(size_t k) { members_.at(k)->stop(); }

common::WErr ReplicaSet::bring_online(size_t k) { return members_.at(k)->start(); }

}  // namespace testkit::mongo
