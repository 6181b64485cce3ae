/*
 * Lets a test drive a RADIUS server session and then inspect what it did. The session asks
 * FakeSessionContext for its configuration and its monitor, and the context logs the status writes
 * and counts the configuration passes asked for. By default that monitor is a RecordingMonitor,
 * which the context hands over while keeping a plain pointer for the test. On the wire,
 * LoopbackServer takes the session's datagrams: drain must run before answer, because it is what
 * learns the sender's address. server_entry builds the JSON for one configured server.
 */
#pragma once
// Stand-ins around the RADIUS server sessions in tests: the manager side a
// session reads (running configuration, status writes, configuration
// passes, monitors), a monitor that records what it is told, and a UDP
// socket on the loopback playing the server. The context and the monitor
// are safe from any thread; the server socket is the test thread's.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kesta/radius/radius_server_session.h"

namespace testkit::kesta {

class RecordingMonitor final : public ::kesta::RadiusSessionMonitor {
 public:
  // One access result; a timed-out heartbeat is stored as success false, heartbeat true, plus the
  // thread that reported it.
  struct Report {
    ::kesta::ServerKey key;
    bool success = false;
    bool heartbeat = false;
    std::thread::id thread;
  };
  void start() override {
    running_ = true;
    ++starts;
    // Runs last, so the hook already sees running() true and its own start counted.
    if (on_start) on_start();
  }
  void stop() override { running_ = false; }
  // Unlike stop, this leaves a lasting mark: a later start sets running_ again but does not clear
  // closed.
  void close() override {
    running_ = false;
    closed = true;
  }
  bool running() const override { return running_; }
  void set_monitor_values(bool on, ::common::Clock::duration revive,
                          ::common::Clock::duration check) override {
    std::lock_guard lk(m_);
    values.push_back({on, revive, check});
  }
  std::optional<uint8_t> last_heartbeat_id() const override { return heartbeat_id; }
  void process_radius_access_success(const ::kesta::ServerKey& k, bool hb) override { add({k, true, hb, {}}); }
  void process_radius_access_timeout(const ::kesta::ServerKey& k, bool hb) override { add({k, false, hb, {}}); }
  // Returns a copy made under the lock, so a test can walk it while other threads go on reporting.
  std::vector<Report> reports() const {
    std::lock_guard lk(m_);
    return reports_;
  }

  // Not covered by m_, so set it before another thread can call start.
  std::function<void()> on_start;
  std::atomic<int> starts{0};
  std::atomic<bool> closed{false};
  std::optional<uint8_t> heartbeat_id;
  struct Values {
    bool on;
    ::common::Clock::duration revive;
    ::common::Clock::duration check;
  };
  std::vector<Values> monitor_values() const {
    std::lock_guard lk(m_);
    return values;
  }

 private:
  std::vector<Values> values;
  void add(Report r) {
    // Callers pass an empty thread id; it is filled in here because add runs on the reporting
    // thread, which lets a test check where a callback ran.
    r.thread = std::this_thread::get_id();
    std::lock_guard lk(m_);
    reports_.push_back(std::move(r));
  }
  std::atomic<bool> running_{false};
  mutable std::mutex m_;
  std::vector<Report> reports_;
};

class FakeSessionContext final : public ::kesta::RadiusSessionContext {
 public:
  struct StatusWrite {
    int position;
    std::string status;
    std::string time;
  };
  explicit FakeSessionContext(std::shared_ptr<::kesta::RadiusServerConfig> cfg) : config(std::move(cfg)) {}

  bool closed() const override { return is_closed.load(); }
  const std::string& device_id() const override { return device; }
  const std::string& station_id() const override { return station; }
  bool rfc3580_mode() const override { return false; }
  std::shared_ptr<::kesta::RadiusServerConfig> current_config() const override {
    // Once is_closed is set the session gets null, though config itself keeps its value for the
    // test.
    return is_closed ? nullptr : config;
  }
  void submit_server_state(int position, const std::string& status, const std::string& time) override {
    std::lock_guard lk(m_);
    writes_.push_back({position, status, time});
  }
  // Only counts; no pass is run, so a test that needs its effects must bring them about itself.
  void request_config_pass() override { ++passes; }
  std::unique_ptr<::kesta::RadiusSessionMonitor> create_monitor(::kesta::RadiusServerSession& s) override {
    // A factory takes over completely: monitor_start is not applied and `monitor` keeps its
    // earlier value.
    if (monitor_factory) return monitor_factory(s);
    auto m = std::make_unique<RecordingMonitor>();
    // Installed before the monitor is handed over, so even the first start runs the hook.
    if (monitor_start) m->on_start = monitor_start;
    monitor = m.get();
    return m;
  }
  std::vector<StatusWrite> writes() const {
    std::lock_guard lk(m_);
    return writes_;
  }

  std::shared_ptr<::kesta::RadiusServerConfig> config;
  std::string device = "02:aa:bb:cc:dd:ee";
  std::string station{::kesta::kDefaultServerId};
  std::atomic<bool> is_closed{false};
  std::atomic<int> passes{0};
  std::function<void()> monitor_start;
  // Set: makes every monitor instead of a RecordingMonitor.
  std::function<std::unique_ptr<::kesta::RadiusSessionMonitor>(::kesta::RadiusServerSession&)> monitor_factory;
  RecordingMonitor* monitor = nullptr;  // the last one made; owned by its session

 private:
  mutable std::mutex m_;
  std::vector<StatusWrite> writes_;
};

// A UDP socket on 127.0.0.1 with a port of the kernel's choosing.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind pick a free one; getsockname then overwrites `a` with the real
    // address, from which port_ is read.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("loopback server: cannot bind");
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackServer() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t port() const { return port_; }
  // Whatever has arrived, without waiting.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    // 4096 bytes is the largest RADIUS packet; recvfrom would cut anything longer.
    std::vector<uint8_t> buf(4096);
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      // A zero timeout makes poll return at once, so an empty queue ends the loop instead of
      // blocking in recvfrom.
      if (::poll(&p, 1, 0) <= 0) break;
      socklen_t len = sizeof peer_;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
      if (n <= 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  // To whoever sent the last datagram drained.
  void answer(const std::vector<uint8_t>& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Overwritten by each datagram drained; all zero until the first one.
  sockaddr_in peer_{};
};

inline nlohmann::ordered_json server_entry(const std::string& address, int port, const std::string& ns = "",
                                           const std::optional<std::string>& status = std::nullopt) {
  nlohmann::ordered_json e{{"IP Address", address}, {"Port", port}, {"Priority", 1}, {"Namespace", ns}};
  // ordered_json keeps insertion order, so Status lands between Namespace and Last State Change;
  // without a status the key is absent, not null.
  if (status) e["Status"] = *status;
  e["Last State Change"] = "";
  return e;
}

}  // namespace testkit::kesta
