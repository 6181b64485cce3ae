#pragma once
// The command side of the test server: takes a decoded request and a
// connection's session, returns the reply document. Holds the data, the
// users, the fault settings and the counters; knows nothing of sockets.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/mongo/auth.h"
#include "testing/mongo/bson_codec.h"
#include "testing/mongo/store.h"
#include "testing/mongo/wire.h"

namespace testkit::mongo {

// Counters for tests to see what reached the server. Plain value type.
struct ServerStats {
  uint64_t connections = 0;      // accepted
  uint64_t tls_connections = 0;  // of those, with a completed TLS handshake
  std::map<std::string, uint64_t> commands;             // by command name as sent
  std::map<std::string, uint64_t> compressed_requests;  // by compressor name
  std::map<std::string, uint64_t> authentications;      // successes by mechanism
  uint64_t failed_authentications = 0;
};

// Per connection. Owner thread only (the connection's thread).
struct Session {
  int64_t connection_id = 0;
  std::vector<Grant> grants;
  struct Conversation {
    std::unique_ptr<ScramConversation> scram;
    bool skip_empty_exchange = false;
  };
  std::map<int32_t, Conversation> conversations;
  int32_t next_conversation = 1;
  // Set by the connection's owner when it is being closed; waits end on it.
  const std::atomic<bool>* closing = nullptr;
  // Set by a handler: close the connection instead of replying.
  bool drop_connection = false;
};

// A reply: a document, or bytes already encoded (cursor batches are sent
// from stored BSON without a round trip through the tree). Plain value type.
struct Reply {
  Reply() = default;
  Reply(Document d) : doc(std::move(d)) {}  // NOLINT: handlers return documents
  Document doc;
  Bytes raw;
};

// The data a server answers from. Any thread: the store has its own mutex,
// the user store is safe for concurrent use.
struct SharedData {
  UserStore users;
  Store store;
};

// The membership of an emulated replica set, shared by its members: one
// configuration (name, hosts), the current primary, and an election id
// that grows with every change of primary so drivers take the new one as
// fresher. Any thread.
class ReplicaSetTopology {
 public:
  explicit ReplicaSetTopology(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void set_hosts(std::vector<std::string> hosts);
  std::vector<std::string> hosts() const;
  // -1: no primary.
  void set_primary(int member);
  int primary() const;
  // The host of the primary, empty when there is none.
  std::string primary_host() const;
  int64_t election() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> hosts_;
  int primary_ = 0;
  int64_t election_ = 1;
};

// Immutable after construction of the core that takes it.
struct CoreConfig {
  std::vector<std::string> compressors = {"snappy", "zlib", "zstd"};
  std::string replica_set;
  bool secondary = false;
  // Times change stream waits; the process default clock when null. Not owned.
  common::Clock* clock = nullptr;
  // Shared by the members of one emulated replica set; a core of its own when null.
  std::shared_ptr<SharedData> data;
  // Set for a member of an emulated set: it is primary when the topology says so.
  std::shared_ptr<ReplicaSetTopology> topology;
  int member = 0;
  // Told about refusals for what this server lacks and about internal errors.
  std::function<void(std::string_view)> log;
};

// Any thread.
class ServerCore {
 public:
  explicit ServerCore(CoreConfig cfg);

  // Never throws: failures become {ok: 0, errmsg, code, codeName}.
  Bytes handle(Session& s, const wire::Request& req);

  uint32_t enabled_compressors() const { return compressor_bits_; }
  const std::vector<std::string>& compressors() const { return cfg_.compressors; }
  // host:port the server is reached at; set once it listens.
  void set_me(std::string host_port);
  std::string me() const;
  std::string replica_set() const;

  UserStore& users() { return data_->users; }
  Store& store() { return data_->store; }
  const ReplicaSetTopology* topology() const { return cfg_.topology.get(); }
  int member() const { return cfg_.member; }

  void fail_command(const std::string& name, int code, int times, const std::string& errmsg);
  void clear_failures();
  void set_secondary(bool on) { secondary_ = on; }
  bool secondary() const { return cfg_.topology ? cfg_.topology->primary() != cfg_.member : secondary_.load(); }

  common::Clock& clock() const { return clock_; }
  // Wakes every waiting change stream getMore so it sees a closing session.
  void wake_waiters();
  // The next `times` change stream opens close their connection unanswered,
  // as a server that went away would.
  void refuse_stream_opens(int times) { refused_stream_opens_ = times; }
  bool take_refused_stream_open();
  // A connection ends: its change stream cursors go with it.
  void connection_closed(int64_t connection_id);

  ServerStats stats() const;
  void count_connection();
  void count_tls_connection();
  void count_compressed(wire::Compressor c);
  void count_authentication(const std::string& mechanism, bool ok);

 private:
  struct Failure {
    int code;
    int remaining;  // -1: every time
    std::string errmsg;
  };
  bool take_failure(const std::string& name, Failure& out);

  CoreConfig cfg_;
  common::Clock& clock_;
  std::atomic<int> refused_stream_opens_{0};
  uint32_t compressor_bits_ = 0;
  std::atomic<bool> secondary_{false};
  std::shared_ptr<SharedData> data_;  // shared with the other members of a set

  mutable std::mutex mu_;  // guards me_, failures_, stats_, retried_
  std::string me_;
  std::map<std::string, Failure> failures_;
  ServerStats stats_;
  // The reply of each session's latest retryable write (lsid id to
  // txnNumber and reply), so a retry after a lost reply is not applied twice.
  struct RetriedWrite {
    int64_t txn_number;
    Bytes reply;
  };
  std::map<std::string, RetriedWrite> retried_;
};

Document error_document(int code, const std::string& message, const Document& extra = {});

}  // namespace testkit::mongo
