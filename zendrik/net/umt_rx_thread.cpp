/*
 * Moves frames from the UMT socket, and from the authenticator socket when there is one, into the
 * receive queue. Each pass checks the interface, rebinds the UMT socket if the interface has come
 * back, waits briefly for input and reads at most one frame per socket. UMT frames go through
 * housekeeping and the admission limits before they are stamped and queued, while authenticator
 * frames skip both. New limits arrive through a callback and reach the loop as atomics. start()
 * must open the sockets before it creates the thread, because the loop uses the UMT socket from
 * its first step.
 */
#include "zendrik/net/umt_rx_thread.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "common/daemon_logging.h"
#include "common/net/netns.h"
#include "zendrik/db/umt_mongo.h"
#include "zendrik/net/net_log.h"

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kRxPrefix = "UmtRxThread: ";

// Fractions are cut towards zero, so 3.9 counts as 3. A string, a bool or null counts as 0, and a
// limit of 0 switches admission off.
int64_t count_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

// Returns a reference, so the null for a missing key has to be static to outlive the call. Through
// count_of a missing key becomes 0.
const json& zendrik_key(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  auto z = doc.find("Zendrik");
  if (z == doc.end() || !z->is_object()) return kNull;
  auto it = z->find(key);
  return it == z->end() ? kNull : *it;
}

}  // namespace

UmtRxThread::UmtRxThread(UmtMongo* db, MongoChangeListener* listener, UmtRxOptions opts, ReceiveQueue& queue,
                         common::Clock& clock)
    : db_(db),
      opts_(std::move(opts)),
      queue_(queue),
      clock_(clock),
      n_(opts_.max_cpes_allowed),
      t_(opts_.max_cpe_time.count()) {
  // Registered in the constructor body, when every member is already initialised, since the
  // callback reads the options and writes the limits.
  if (listener)
    listener->add_callback(MongoChangeListener::CallbackNames::UMT_RX_CNTL_CFG,
                           [this](const std::string&, const json& doc) { on_cntl_cfg(doc); });
}

UmtRxThread::~UmtRxThread() { stop(); }

void UmtRxThread::start() {
  component_log(lg::Level::Info, kRxPrefix, "Starting UmtRxThread");
  umt_ = std::make_unique<UmtSock>(opts_.interface, opts_.interface_namespace, opts_.controller_id);
  if (opts_.auth) auth_ = std::make_unique<AuthSock>(opts_.auth_interface);
  thread_ = common::OwnedThread("Sniffer", common::with_exception_hook([this](std::stop_token st) { run(st); }));
}

void UmtRxThread::stop() {
  thread_.request_stop();
  {
    // Taking the mutex closes the gap between the sleeper's check of the stop flag and its wait;
    // without it the notification could fall in between and be lost. A poll in progress is not
    // woken and runs out its 100 ms.
    std::lock_guard lk(m_);
    cv_.notify_all();
  }
  thread_.join();
}

// True when the whole time passed, false when a stop request cut it short.
bool UmtRxThread::sleep(std::stop_token& st, common::Clock::duration d) {
  std::unique_lock lk(m_);
  return !clock_.wait_for(cv_, lk, d, [&] { return st.stop_requested(); });
}

void UmtRxThread::run(std::stop_token st) {
  // Starting from the real state means an interface that is up at the start is not rebound, and
  // one that is already down is not reported as a change.
  IntfState previous = umt_->is_up();
  while (!st.stop_requested()) {
    // An exception ends the pass, not the thread.
    try {
      pass(st, previous);
    } catch (const std::exception& e) {
      component_log(lg::Level::Debug, kRxPrefix, "UMT RX Thread processing encountered an exception {}", e.what());
    }
    passes_.fetch_add(1);
  }
}

void UmtRxThread::pass(std::stop_token& st, IntfState& previous) {
  const IntfState state = umt_->is_up();
  if (state == IntfState::Up) {
    // rebind_socket() throws on failure, which skips the update of previous at the end of the
    // pass. The next pass therefore still sees a change to Up and tries again.
    if (previous != IntfState::Up && umt_->rebind_socket())
      component_log(lg::Level::Info, kRxPrefix, "Socket has been re-bound to Interface {}", opts_.interface);
    // poll ignores a negative descriptor, so the second slot is harmless without an authenticator
    // socket.
    pollfd fds[2] = {{umt_->fd(), POLLIN, 0}, {auth_ ? auth_->fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, auth_ ? 2 : 1,
                         static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kReadyWait).count()));
    if (n < 0 && errno != EINTR)
      component_log(lg::Level::Debug, kRxPrefix, "UMT RX Thread processing encountered an exception {}",
                    std::strerror(errno));
    if (n > 0) {
      // Any event counts, not just POLLIN: an error on the socket is then picked up by the receive
      // call and logged.
      if (fds[0].revents) handle(*umt_, true);
      if (auth_ && fds[1].revents) handle(*auth_, false);
    }
  } else {
    if (state != previous) {
      if (state == IntfState::Removed)
        component_log(lg::Level::Info, kRxPrefix, "Interface {} has been removed", opts_.interface);
      else
        component_log(lg::Level::Info, kRxPrefix, "Interface {} is down!!!", opts_.interface);
    }
    sleep(st, kDownSleep);
  }
  previous = state;
}

void UmtRxThread::handle(Sock& from, bool umt) {
  auto r = from.receive(std::span<uint8_t>(buf_));
  if (r.error != 0) {
    component_log(lg::Level::Debug, kRxPrefix, "UMT RX Thread processing encountered an exception {}",
                  std::strerror(r.error));
    return;
  }
  if (r.size == 0) return;
  const ByteView frame(buf_.data(), r.size);
  auto parsed = Packet::parse(frame);
  if (!parsed) {
    component_log(lg::Level::Error, kRxPrefix, "{}", dropped_frame_text(hex_pairs(frame.data(), frame.size())));
    return;
  }
  Packet& p = parsed.value();
  if (!umt) {
    p.set_timestamp(clock_.now());
    queue_.push(std::move(p));
    return;
  }
  const Umt* header = p.get_layer<Umt>();
  if (!header) return;
  std::optional<std::string> cpe;
  if (!header->is_direction_nni()) {
    // The first Ethernet header is the outer one, the second belongs to the subscriber's frame.
    // With fewer than two, cpe stays empty and the frame is treated like one from the network
    // direction.
    auto eth = p.get_layers<Ethernet>();
    if (eth.size() >= 2) cpe = eth[1]->src_mac;
  }
  const auto now = clock_.now();
  // Runs before the limits are looked at, so expired CPEs free their places before admit() counts
  // them.
  admission_.housekeeping(cpe, now);
  // Each limit is loaded once, so the test for zero and admit() work with the same values even if
  // the callback stores new ones meanwhile.
  const int64_t n = n_.load();
  const auto t = common::Clock::duration(t_.load());
  if (n != 0 && t != common::Clock::duration::zero() && !admission_.admit(p, cpe, n, t, now)) return;
  p.set_timestamp(now);
  queue_.push(std::move(p));
}

void UmtRxThread::on_cntl_cfg(const json& doc) {
  if (!doc.is_object() || doc.empty()) return;
  auto id = doc.find("_id");
  if (id == doc.end() || *id != json(opts_.controller_id)) return;
  const int64_t n = count_of(zendrik_key(doc, "Maximum CPEs Allowed"));
  const int64_t t_seconds = count_of(zendrik_key(doc, "Maximum CPE Time"));
  const auto t = std::chrono::duration_cast<common::Clock::duration>(std::chrono::seconds(t_seconds));
  // A repeated document ends here, without a database write or a log line.
  if (n == n_.load() && t.count() == t_.load()) return;
  n_.store(n);
  t_.store(t.count());
  if (db_) db_->update_cntl_engine_state_rate_limiting_params(RateLimitingParams{n, t});
  component_log(lg::Level::Info, kRxPrefix, "Updated throttling params Maximum CPEs Allowed: {} Maximum CPE Time {}",
                n, t_seconds);
}

}  // namespace zendrik
