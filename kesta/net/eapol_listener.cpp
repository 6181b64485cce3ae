/*
 * Runs a thread that waits for an interface to come up, opens a raw socket on it and passes
 * received frames to a callback. After start(), run() calls open_socket() and then alternates
 * between poll and read. Shutdown is one flag under m_, paired with a condition variable that ends
 * pause() and an eventfd that ends poll. The socket pointer sits under the same mutex, because
 * send() may come from another thread.
 */
#include "kesta/net/eapol_listener.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/daemon_logging.h"
#include "kesta/net/eapol_socket.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {

using namespace common::daemon_log;

namespace {
std::string listener_mac_text(const std::vector<uint8_t>& f) {
  // The source address is bytes 6 to 11 of an Ethernet frame, so 12 bytes is the least that can be
  // indexed here.
  if (f.size() < 12) return "??";
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", f[6], f[7], f[8], f[9], f[10], f[11]);
}
}  // namespace

EapolListener::EapolListener(std::string interface, Deliver deliver, Down on_down, EapolListenerOptions opts)
    : interface_(std::move(interface)), deliver_(std::move(deliver)), on_down_(std::move(on_down)), opts_(std::move(opts)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EapolListener::~EapolListener() {
  set_shutdown();
  // The thread polls wake_fd_, so it must have ended before the descriptor is closed.
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string EapolListener::line(const std::string& m) const {
  return opts_.log_prefix.empty() ? m : opts_.log_prefix + ": " + m;
}

void EapolListener::start() {
  if (thread_.running()) return;
  thread_ = common::OwnedThread("EAPOL Listener", common::with_exception_hook([this](std::stop_token st) { run(st); }));
}

void EapolListener::stop() {
  LOG_INFO("{}", line("Listener Thread Stopped"));
  set_shutdown();
}

void EapolListener::finish() {
  LOG_INFO("{}", line("Listener Thread Halted"));
  set_shutdown();
}

void EapolListener::join() { thread_.join(); }

void EapolListener::set_shutdown() {
  {
    // Setting the flag under the mutex keeps pause() from missing the notification between testing
    // its predicate and going to sleep.
    std::lock_guard lk(m_);
    shutdown_ = true;
  }
  cv_.notify_all();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

bool EapolListener::shutting_down() const {
  std::lock_guard lk(m_);
  return shutdown_;
}

bool EapolListener::socket_open() const {
  std::lock_guard lk(m_);
  return socket_ != nullptr;
}

int EapolListener::send(std::span<const uint8_t> frame) {
  std::shared_ptr<EapolSocket> s;
  {
    std::lock_guard lk(m_);
    // The copy keeps the socket alive through the system call, which runs outside the lock even if
    // run() resets socket_ meanwhile.
    s = socket_;
  }
  return s ? s->send(frame) : ENOTCONN;
}

// Waits on the process clock; false when shutdown came first.
bool EapolListener::pause(common::Clock::duration d) {
  std::unique_lock lk(m_);
  return !common::default_clock().wait_for(cv_, lk, d, [this] { return shutdown_; });
}

bool EapolListener::open_socket() {
  // A wait follows each failed try, the last one too: 5 tries with 1 s waits give up after about 5
  // s.
  for (int attempt = 0; attempt < opts_.open_tries && !shutting_down(); ++attempt) {
    try {
      if (isIfStateUp(interface_, opts_.out, opts_.sys_class_net)) {
        auto s = std::make_shared<EapolSocket>(interface_);
        std::lock_guard lk(m_);
        socket_ = std::move(s);
        return true;
      }
    } catch (const std::exception& e) {
      LOG_DEBUG("{}", line(fmt::format("Could not determine EAPOL interface: {} status. Error: {}", interface_, e.what())));
    }
    if (!pause(opts_.open_retry_wait)) return false;
    LOG_DEBUG("{}", line(fmt::format("Waiting for EAPOL Interface {}", interface_)));
  }
  return false;
}

void EapolListener::run(std::stop_token st) {
  LOG_INFO("{}", line("Sniffer Started"));
  if (!open_socket()) {
    // open_socket() also returns false on a requested shutdown, which must not be reported as a
    // lost interface.
    if (!shutting_down()) {
      LOG_WARN("{}", line(fmt::format("EAPOL Interface {} down", interface_)));
      set_shutdown();
      if (on_down_) on_down_();
    }
    LOG_INFO("{}", line("Sniffer Stopped"));
    return;
  }
  std::shared_ptr<EapolSocket> sock;
  {
    std::lock_guard lk(m_);
    sock = socket_;
  }
  while (!shutting_down() && !st.stop_requested()) {
    pollfd fds[2] = {{sock->fd(), POLLIN | POLLPRI | POLLHUP | POLLERR, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(opts_.poll_wait.count()));
    // A timeout, an interrupted poll or a wake-up goes back to the loop condition, which tests for
    // shutdown.
    if (n <= 0 || shutting_down()) continue;
    if (!(fds[0].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) continue;
    EapolSocket::Read r = sock->receive();
    // Taken right after the read, so that logging and delivery do not add to the receive time.
    const int64_t when = get_time_ns();
    if (r.error) {
      if (r.error == ENETDOWN) {
        LOG_ERROR("{}", line(fmt::format("Interface {}. Interface is down.", interface_)));
        set_shutdown();
        if (on_down_) on_down_();
      }
      // Keeps a persistent error from spinning the loop. After ENETDOWN it returns at once, since
      // shutdown_ is already set.
      pause(opts_.error_pause);
      continue;
    }
    if (r.frame.empty() || shutting_down()) continue;
    LOG_DEBUG("{}", line(fmt::format("eapol_socket.rx: {}, {} bytes", listener_mac_text(r.frame), r.frame.size())));
    deliver_(std::move(r.frame), when);
  }
  {
    // From here send() gives ENOTCONN. A sender still holding its copy delays the actual close
    // until its call returns.
    std::lock_guard lk(m_);
    socket_.reset();
  }
  LOG_INFO("{}", line("Sniffer Stopped"));
}

}  // namespace kesta
