#pragma once
// An emulated replica set for tests: several TestServers on their own ports
// that report one set (name, hosts, primary, me) and answer from one shared
// data set, as if replication were instant. The primary can be moved or lost
// and members taken offline at run time, so a driver connected with
// replicaSet= sees its topology change and follows the primary.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "testing/mongo/test_server.h"

namespace testkit::mongo {

// Read once by the ReplicaSet constructor. Plain value type.
struct ReplicaSetOptions {
  std::string name = "rs0";
  size_t members = 3;
  std::vector<User> users;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::vector<std::string> compressors = {"snappy", "zlib", "zstd"};
  common::Clock* clock = nullptr;  // not owned
  std::function<void(std::string_view)> log;
};

// Any thread, except that the destructor must not race other calls.
class ReplicaSet {
 public:
  // Throws std::invalid_argument for no members or a bad user.
  explicit ReplicaSet(ReplicaSetOptions opts = {});
  ~ReplicaSet();
  ReplicaSet(const ReplicaSet&) = delete;
  ReplicaSet& operator=(const ReplicaSet&) = delete;

  // Starts every member; member 0 is the first primary.
  common::WErr start();
  void stop();

  size_t size() const { return members_.size(); }
  TestServer& member(size_t k) { return *members_.at(k); }
  std::vector<std::string> hosts() const;
  // "mongodb://h1,h2,h3/?replicaSet=<name>", then "&" and `options` when given.
  std::string uri(std::string_view options = {}) const;

  // The member that now answers as primary; the one before steps down, and
  // writes sent to it get NotWritablePrimary. -1 leaves the set without one.
  void set_primary(int member);
  int primary() const;
  // Stops a member's listener and drops its connections; its data stays.
  void take_offline(size_t k);
  common::WErr bring_online(size_t k);

 private:
  ReplicaSetOptions opts_;
  std::shared_ptr<SharedData> data_;               // shared with every member's core
  std::shared_ptr<ReplicaSetTopology> topology_;   // likewise
  std::vector<std::unique_ptr<TestServer>> members_;
};

}  // namespace testkit::mongo
