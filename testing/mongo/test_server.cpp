/*
 * Accepts TCP connections on one thread and serves each on a thread of its own, which reads a wire
 * message, hands it to ServerCore and writes back the reply. mu_ guards the listener state, the
 * connection list and the reply delay. To end a connection, other threads set its closing flag,
 * shut down its stream and wake whatever it may be waiting on; its own thread then marks it done.
 * The acceptor destroys finished connections when the next client arrives, and stop clears the
 * rest. A stopped server can be started again on the same port.
 */
#include "testing/mongo/test_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "testing/mongo/tls.h"

namespace testkit::mongo {

// Owned by the TestServer; its thread uses the stream, and other threads
// only set closing and shut the stream down.
struct TestServer::Connection {
  int64_t id = 0;
  std::unique_ptr<Stream> stream;
  std::atomic<bool> closing{false};
  // Set as the last act of the connection's thread, so whoever sees it can join without a real
  // wait.
  std::atomic<bool> done{false};
  common::OwnedThread thread;  // last: joined before the stream goes
};

namespace {

// Bytes outside the unreserved URI set become %XX, so "p@ss" turns into "p%40ss". The loop
// variable is unsigned because isalnum is undefined for negative values and a byte such as 0xc3
// must print as two digits.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Shared by all servers and connection threads in the process, hence atomic.
std::atomic<int32_t> g_request_id{1};

}  // namespace

TestServer::TestServer(ServerOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : common::default_clock()) {
  CoreConfig cfg;
  cfg.compressors = opts_.compressors;
  cfg.replica_set = opts_.replica_set;
  cfg.secondary = opts_.secondary;
  cfg.clock = opts_.clock;
  cfg.data = opts_.data;
  cfg.topology = opts_.topology;
  cfg.member = opts_.member;
  cfg.log = opts_.log;
  core_ = std::make_unique<ServerCore>(std::move(cfg));
  for (const auto& u : opts_.users) core_->users().add(u);
}

TestServer::~TestServer() { stop(); }

common::WErr TestServer::start() {
  std::lock_guard lk(mu_);
  // An open listening descriptor is what marks the server as running; stop sets it back to -1.
  if (listen_fd_ >= 0) return common::WErr::failure("already running");
  if (!opts_.tls_cert_file.empty() && !tls_) {
    std::string err;
    tls_ = TlsContext::create(opts_.tls_cert_file, opts_.tls_key_file, err);
    if (!tls_) return common::WErr::failure(err);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, opts_.bind_address.c_str(), &addr.sin_addr) != 1)
    return common::WErr::failure(fmt::format("bad bind address {}", opts_.bind_address));
  // After the first start port_ holds the port really bound, so a restart takes the same one and
  // clients can reconnect. With a configured port of 0 the kernel picks one, which getsockname
  // reads back below.
  addr.sin_port = htons(port_ ? port_ : opts_.port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::WErr::failure(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return common::WErr::failure(fmt::format("listen on {}:{}: {}", opts_.bind_address, ntohs(addr.sin_port),
                                             std::strerror(e)));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return common::WErr::failure(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  core_->set_me(fmt::format("{}:{}", opts_.bind_address, port_));
  // Started last, once the descriptors, the port and the core's own address are set. The new
  // thread needs mu_ to copy the descriptors, so it waits until this function returns.
  acceptor_ = common::OwnedThread("mongo-accept", [this](std::stop_token st) { accept_loop(st); });
  return common::WErr::success();
}

// Works in stages: raise the flag and wake the acceptor, join it, then close the descriptors and
// the connections. The join happens without mu_, which the acceptor also takes, and after it no
// new connection can join the list. A second call finds no listener and returns.
void TestServer::stop() {
  {
    std::lock_guard lk(mu_);
    if (listen_fd_ < 0) return;
    stopping_ = true;
    uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and the acceptor sees it even if it was busy
    // when the write came.
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  }
  cv_.notify_all();
  acceptor_.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    for (auto& c : connections_) {
      c->closing = true;
      c->stream->shutdown();
    }
    conns.swap(connections_);
  }
  cv_.notify_all();
  core_->wake_waiters();
  // Joined without mu_: a connection thread may be waiting for it.
  conns.clear();
}

bool TestServer::running() const {
  std::lock_guard lk(mu_);
  return listen_fd_ >= 0;
}

uint16_t TestServer::port() const {
  std::lock_guard lk(mu_);
  return port_;
}

std::string TestServer::host_port() const { return fmt::format("{}:{}", opts_.bind_address, port()); }

std::string TestServer::uri(std::string_view options) const {
  std::string u = fmt::format("mongodb://{}/?directConnection=true", host_port());
  if (!options.empty()) u += fmt::format("&{}", options);
  return u;
}

std::string TestServer::uri_for(std::string_view user, std::string_view password, std::string_view auth_db,
                                std::string_view options) const {
  std::string u = fmt::format("mongodb://{}:{}@{}/?directConnection=true&authSource={}", percent_encode(user),
                              percent_encode(password), host_port(), percent_encode(auth_db));
  if (!options.empty()) u += fmt::format("&{}", options);
  return u;
}

void TestServer::add_user(const User& u) { core_->users().add(u); }

void TestServer::fail_command(const std::string& name, int code, int times, const std::string& errmsg) {
  core_->fail_command(name, code, times, errmsg);
}

void TestServer::clear_failures() { core_->clear_failures(); }

void TestServer::set_reply_delay(std::chrono::milliseconds d) {
  {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  cv_.notify_all();
}

// A connection thread can be blocked in three places, and each needs its own wake-up: the stream
// shutdown ends a read or write, cv_ ends a reply delay, and wake_waiters reaches commands waiting
// inside the core. The entries stay listed until the acceptor or stop removes them.
void TestServer::close_all_connections() {
  {
    std::lock_guard lk(mu_);
    for (auto& c : connections_) {
      c->closing = true;
      c->stream->shutdown();
    }
  }
  cv_.notify_all();
  core_->wake_waiters();
}

void TestServer::drop_change_streams(int refuse_reopens) {
  // Set before any connection is cut, so a client that reconnects at once already meets the
  // refusal.
  core_->refuse_stream_opens(refuse_reopens);
  std::vector<int64_t> ids;
  {
    // The store's lock is released before mu_ is taken; the two are not nested here, so no lock
    // order between them arises.
    std::lock_guard lk(core_->store().mu);
    ids = core_->store().stream_connections();
  }
  {
    std::lock_guard lk(mu_);
    for (auto& c : connections_) {
      if (std::find(ids.begin(), ids.end(), c->id) == ids.end()) continue;
      c->closing = true;
      c->stream->shutdown();
    }
  }
  cv_.notify_all();
  core_->wake_waiters();
}

void TestServer::set_secondary(bool on) { core_->set_secondary(on); }

ServerStats TestServer::stats() const { return core_->stats(); }

size_t TestServer::open_connections() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& c : connections_)
    if (!c->done) ++n;
  return n;
}

void TestServer::log(std::string_view msg) const {
  if (opts_.log) opts_.log(msg);
}

void TestServer::reap_finished() {
  // Declared outside the locked block so that the connections are destroyed, and their threads
  // joined, after mu_ is released.
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroying joins their threads, which have already returned.
}

void TestServer::accept_loop(std::stop_token st) {
  // Local copies are enough for the whole loop, since stop closes both descriptors only after
  // joining this thread.
  int lfd, wfd;
  {
    std::lock_guard lk(mu_);
    lfd = listen_fd_;
    wfd = wake_fd_;
  }
  while (!st.stop_requested()) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      log(fmt::format("accept loop ends: poll: {}", std::strerror(errno)));
      return;
    }
    // The wake-up is tested before the listener, so a stop wins over a client that is already
    // queued.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      log(fmt::format("accept: {}", std::strerror(errno)));
      continue;
    }
    int one = 1;
    // Replies go out at once instead of being held back to be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap_finished();
    core_->count_connection();
    auto conn = std::make_unique<Connection>();
    conn->stream = std::make_unique<Stream>(fd);
    // The pointer stays valid after the move below, because the list owns the object through a
    // unique_ptr and its address does not change.
    Connection* raw = conn.get();
    {
      std::lock_guard lk(mu_);
      // Checked under the same mutex that stop uses to set the flag, so no connection is added
      // once stopping has begun.
      if (stopping_) return;  // conn closes its socket as it goes
      raw->id = next_connection_id_++;
      connections_.push_back(std::move(conn));
      // The thread is assigned while mu_ is held, so neither reaping nor stop can meet a listed
      // connection whose thread is not yet in place.
      raw->thread = common::OwnedThread(fmt::format("mongo-conn-{}", raw->id), [this, raw](std::stop_token) {
        // A peer that hangs up mid-write must give EPIPE here, not kill the process.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // An exception that escaped the thread function would terminate the whole process; here it
        // costs only this connection.
        try {
          serve(*raw);
        } catch (const std::exception& e) {
          log(fmt::format("connection {}: {}; closing", raw->id, e.what()));
        }
        // The peer sees the close now; the socket is freed when the acceptor reaps this one.
        raw->stream->shutdown();
        raw->done = true;
      });
    }
  }
}

// Returns false when the reply should not be sent because the server or this connection is
// closing. The wait runs on the configured clock.
bool TestServer::wait_delay(Connection& c) {
  std::unique_lock lk(mu_);
  if (delay_.count() <= 0) return true;
  clock_.wait_for(cv_, lk, delay_, [&] { return stopping_ || c.closing.load(); });
  return !(stopping_ || c.closing);
}

void TestServer::serve(Connection& c) {
  if (tls_) {
    std::string err;
    if (!c.stream->start_tls(tls_->get(), err)) {
      log(fmt::format("connection {}: {}", c.id, err));
      return;
    }
    core_->count_tls_connection();
  }
  Session session;
  session.connection_id = c.id;
  session.closing = &c.closing;
  // Its destructor tells the core about the closure on every way out from here on, exceptions
  // included. A failed TLS handshake returns earlier, before a session exists.
  struct Forget {
    ServerCore& core;
    int64_t id;
    ~Forget() { core.connection_closed(id); }
  } forget{*core_, c.id};
  Bytes buf;
  while (!c.closing) {
    uint8_t header[wire::kHeaderSize];
    if (!c.stream->read_full(header, sizeof header)) return;
    wire::Header h = wire::parse_header(header);
    // The length counts the header too, so a smaller value would make the subtraction below wrap
    // around, and the upper bound limits what a peer can make the buffer grow to. With a 16-byte
    // header, a length of 100 leaves 84 bytes to read.
    if (h.length < wire::kHeaderSize || h.length > wire::kMaxMessageSize) {
      log(fmt::format("connection {}: message length {} out of range; closing", c.id, h.length));
      return;
    }
    buf.resize(static_cast<size_t>(h.length));
    std::memcpy(buf.data(), header, sizeof header);
    if (!c.stream->read_full(buf.data() + wire::kHeaderSize, buf.size() - wire::kHeaderSize)) return;
    wire::Request req;
    wire::WireError e = wire::decode_request(buf.data(), buf.size(), core_->enabled_compressors(), req);
    if (e != wire::WireError::None) {
      log(fmt::format("connection {}: {} (opcode {}); closing", c.id, wire::wire_error_text(e), h.op_code));
      return;
    }
    if (req.compressor) core_->count_compressed(*req.compressor);
    Bytes doc = core_->handle(session, req);
    if (session.drop_connection) return;
    // The sender of such a message expects no answer, and an extra one would be taken for the
    // reply to its next request.
    if (req.op_code == wire::OP_MSG && (req.msg_flags & wire::kMoreToCome)) continue;  // unacknowledged
    if (!wait_delay(c)) return;
    int32_t id = g_request_id++;
    // The reply format follows the request: OP_QUERY gets the legacy reply, the rest get OP_MSG.
    // The request's id goes along so that the client can pair the two.
    Bytes msg = req.op_code == wire::OP_QUERY ? wire::encode_reply(id, h.request_id, doc)
                                               : wire::encode_msg(id, h.request_id, doc);
    if (req.compressor) {
      Bytes z;
      // A reply is compressed only when its request was, with the same compressor; if that fails,
      // the plain message is sent.
      if (wire::compress_message(msg, *req.compressor, z)) msg = std::move(z);
    }
    if (!c.stream->write_full(msg.data(), msg.size())) return;
  }
}

}  // namespace testkit::mongo
