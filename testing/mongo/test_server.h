#pragma once
// An in-memory MongoDB-wire-compatible server for tests: the real MongoDB C
// driver connects to it as to mongod 6.0 (handshake, SCRAM, TLS,
// compression, CRUD, queries, indexes, capped collections), so database code
// is tested through the driver against real semantics. One thread per
// connection; data lives as long as the object, across stop() and start().
//
// Fault injection: refuse a command with a chosen code, delay every reply,
// drop every open connection, answer as a secondary.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/thread.h"
#include "testing/mongo/auth.h"
#include "testing/mongo/server_core.h"

namespace testkit::mongo {

// Read once by the TestServer constructor. Plain value type.
struct ServerOptions {
  std::string bind_address = "127.0.0.1";  // IPv4 literal
  uint16_t port = 0;                        // 0: a free port, chosen at the first start
  // With any user, every command but the handshake, ping and sasl needs
  // authentication.
  std::vector<User> users;
  // PEM certificate chain (with its key unless tls_key_file names it); when
  // set, every connection must speak TLS.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::vector<std::string> compressors = {"snappy", "zlib", "zstd"};
  // When set, hello reports membership of this replica set.
  std::string replica_set;
  bool secondary = false;
  // Times reply delays and change stream waits; the process default clock
  // when null. Not owned.
  common::Clock* clock = nullptr;
  // Members of an emulated replica set share their data and topology
  // (ReplicaSet sets these); replica_set and secondary are then ignored.
  std::shared_ptr<SharedData> data;
  std::shared_ptr<ReplicaSetTopology> topology;
  int member = 0;
  // Connection errors and refused requests; called from connection threads.
  std::function<void(std::string_view)> log;
};

// Any thread, except that the destructor must not race other calls.
class TestServer {
 public:
  // Throws std::invalid_argument for a bad user, role or compressor.
  explicit TestServer(ServerOptions opts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Listens and accepts. A restart after stop() takes the same port.
  common::WErr start();
  // Closes the listener and every connection and joins their threads.
  void stop();
  bool running() const;

  uint16_t port() const;
  std::string host_port() const;  // "127.0.0.1:port"
  // "mongodb://127.0.0.1:port/?directConnection=true" followed by "&" and
  // `options` when given (driver URI options, e.g. "tls=true&tlsCAFile=...").
  std::string uri(std::string_view options = {}) const;
  // The same with percent-encoded credentials and authSource.
  std::string uri_for(std::string_view user, std::string_view password, std::string_view auth_db = "admin",
                      std::string_view options = {}) const;

  // Takes effect for new authentications; the first user makes
  // authentication required. Throws std::invalid_argument for a bad user.
  void add_user(const User& u);

  // The next `times` runs of the command (-1: every run) answer {ok: 0} with
  // this code, before any other check.
  void fail_command(const std::string& name, int code, int times = -1, const std::string& errmsg = {});
  void clear_failures();
  // Holds every reply this long (on the configured clock) before sending it.
  void set_reply_delay(std::chrono::milliseconds d);
  // Drops every open connection now; new ones are accepted as before.
  void close_all_connections();
  // Drops every connection that holds an open change stream, and answers the
  // next `refuse_reopens` change stream opens by closing the connection. The
  // driver resumes once and retries that aggregate once (retryable reads),
  // so 2 makes the error reach the caller, and the watch after it works.
  void drop_change_streams(int refuse_reopens = 2);
  // A secondary reports isWritablePrimary false, refuses writes (10107) and
  // reads that do not allow a secondary (13435).
  void set_secondary(bool on);

  ServerStats stats() const;
  size_t open_connections() const;

 private:
  struct Connection;
  void accept_loop(std::stop_token st);
  void serve(Connection& c);
  void reap_finished();
  void log(std::string_view msg) const;
  bool wait_delay(Connection& c);

  ServerOptions opts_;
  common::Clock& clock_;
  std::unique_ptr<ServerCore> core_;
  std::unique_ptr<class TlsContext> tls_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;  // wakes delayed replies on stop and close
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  uint16_t port_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds delay_{0};
  int64_t next_connection_id_ = 1;
  std::list<std::unique_ptr<Connection>> connections_;
  common::OwnedThread acceptor_;
};

}  // namespace testkit::mongo
