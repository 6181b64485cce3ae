/*
 * Serves the simulator's control requests on a Unix socket from one background thread, and
 * provides the matching client call. The constructor has the socket listening before the thread
 * starts, so a client may connect as soon as the object exists. The thread polls the socket and an
 * eventfd, takes one connection at a time, reads one line, lets handle choose the action by "op",
 * writes one answer and closes. A slow request therefore holds up the clients behind it. The
 * destructor joins the thread before it closes the descriptors the thread uses.
 */
#include "testing/router_sim/sim_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "testing/router_sim/router_sim.h"

namespace router_sim {

using nlohmann::ordered_json;

namespace {

constexpr const char* kMainEvloop = "/run/evloop/dravel/main";
constexpr std::size_t kRequestMax = 64 * 1024;
// Shorter than the 30 seconds control_request waits, so a stuck commit comes back as "commit timed
// out" and not as "no answer".
constexpr std::chrono::seconds kCommitLimit{10};

// The path must be shorter than sun_path, because the zeroed byte after it is the terminator: with
// Linux's 108 bytes, 107 characters fit and 108 are refused.
bool fill_addr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return true;
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a peer that hung up into
// an error return; SIGPIPE would by default end the process.
bool write_all(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, up to the limit; false on end or error before a newline.
bool read_line(int fd, std::string& line) {
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    // Checked before each read, so a line may overshoot: at exactly 65536 bytes one more read of
    // up to 4096 is still made.
    if (line.size() > kRequestMax) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes after the first newline are dropped, so a second request on the same connection gets no
  // answer.
  line.resize(line.find('\n'));
  return true;
}

ordered_json error(const std::string& e) { return {{"ok", false}, {"error", e}}; }

}  // namespace

std::string control_socket_path(const std::string& sim_dir) { return sim_dir + "/control.sock"; }

SimControl::SimControl(RouterSim& sim, std::string socket_path) : sim_(sim), path_(std::move(socket_path)) {
  sockaddr_un a;
  if (!fill_addr(path_, a)) throw std::runtime_error("router_sim: control socket path too long");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("router_sim: control socket");
  ::unlink(path_.c_str());
  // Requests carry encoded passwords: only the owner may connect.
  const mode_t old = ::umask(0177);
  // bind creates the socket file and the mask sets its mode: 0777 without 0177 leaves 0600. The
  // mask belongs to the whole process, so it is restored before rc is examined, on failure too.
  const int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("router_sim: cannot listen at " + path_ + ": " + std::strerror(errno));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("router_sim: eventfd");
  }
  thread_ = common::OwnedThread("sim-control", [this](std::stop_token st) { serve(st); });
}

// The eventfd write is needed because poll waits without a timeout and would not notice the stop
// request. A request already being handled is finished first, so the join can last as long as a
// commit's wait.
SimControl::~SimControl() {
  thread_.request_stop();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void SimControl::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is looked at first, so stopping wins over a waiting client. It is not read,
    // since the loop ends here.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that sends nothing cannot hold the server for long.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    ordered_json answer;
    if (!read_line(fd, line)) {
      answer = error("no request");
    } else {
      // With exceptions switched off, bad text parses to a discarded value, which is not an object
      // and so gets the error answer.
      auto req = ordered_json::parse(line, nullptr, false);
      answer = req.is_object() ? handle(req) : error("request is not a JSON object");
    }
    write_all(fd, answer.dump() + "\n");
    ::close(fd);
  }
}

ordered_json SimControl::handle(const ordered_json& req) {
  const std::string op = req.value("op", "");
  if (op == "cfg") {
    const std::string event = req.value("event", "");
    std::future<CommitOutcome> f;
    if (event == "set") {
      dravel::platform::CfgTuple t;
      const auto fields = req.value("fields", ordered_json::array());
      // A request without "fields" falls back to an empty array and is refused here by its size.
      if (!fields.is_array() || fields.size() != 4) return error("cfg set needs four fields");
      for (const auto& v : fields) {
        if (v.is_null())
          t.fields.emplace_back(std::nullopt);
        else if (v.is_string())
          t.fields.emplace_back(v.get<std::string>());
        else
          return error("cfg fields are texts or null");
      }
      f = sim_.cfgdb_sim().commit({"ord_z", "cfg_file"}, dravel::platform::kCfgEventSet, std::move(t));
    } else if (event == "delete") {
      f = sim_.cfgdb_sim().commit({"ord_z", "cfg_file"}, dravel::platform::kCfgEventDelete, std::nullopt);
    } else {
      return error("cfg event is set or delete");
    }
    if (f.wait_for(kCommitLimit) != std::future_status::ready) return error("commit timed out");
    const auto o = f.get();
    // All four conditions must hold. A change that verify rejects is delivered but not accepted,
    // so "ok" is false and the other members show how far it got.
    return {{"ok", o.delivered && o.accepted && o.applied && o.apply_result == 0},
            {"delivered", o.delivered},
            {"accepted", o.accepted},
            {"applied", o.applied},
            {"apply_result", o.apply_result}};
  }
  if (op == "standby") {
    const auto state = req.value("state", -1);
    if (state < 0) return error("standby needs a state");
    return {{"ok", sim_.process_sim().fire_standby_state(static_cast<std::uint32_t>(state))}};
  }
  if (op == "show") {
    const auto r = sim_.opdata_sim().get(req.value("item", "info"), 1);
    ordered_json out = {{"ok", r.status == 0}, {"status", r.status}, {"datatype", r.datatype}};
    if (r.status == 0) out["record"] = ordered_json::parse(std::string(r.buffer.begin(), r.buffer.end()), nullptr, false);
    return out;
  }
  if (op == "traces") {
    auto b = sim_.trace_sim().buffer(req.value("buffer", "dravel/event"));
    if (!b) return error("no such trace buffer");
    return {{"ok", true}, {"lines", b->lines()}};
  }
  if (op == "stop") {
    auto core = sim_.event_manager(kMainEvloop);
    if (core) core->close();
    return {{"ok", core != nullptr}};
  }
  return error("unknown op");
}

ordered_json control_request(const std::string& socket_path, const ordered_json& request) {
  sockaddr_un a;
  if (!fill_addr(socket_path, a)) return error("socket path too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error("socket");
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string e = std::strerror(errno);
    ::close(fd);
    return error("cannot reach " + socket_path + ": " + e);
  }
  std::string line;
  ordered_json answer;
  if (!write_all(fd, request.dump() + "\n") || !read_line(fd, line)) {
    answer = error("no answer");
  } else {
    answer = ordered_json::parse(line, nullptr, false);
    if (!answer.is_object()) answer = error("answer is not a JSON object");
  }
  ::close(fd);
  return answer;
}

}  // namespace router_sim
