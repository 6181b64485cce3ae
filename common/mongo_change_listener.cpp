/*
 * Follows a change stream on its own thread: it opens the stream, passes each event to the
 * callback, and opens a new stream when the old one fails. The resume token kept in run links one
 * stream to the next. m_ and cv_ are shared by the listener thread and the callers that wait for
 * its first open or its end. Waits go through clock_, so a test clock can drive them.
 */
#include "common/mongo_change_listener.h"

#include <fmt/format.h>

#include "common/daemon_logging.h"

namespace common::mongo {

using json = nlohmann::ordered_json;

namespace {

std::string open_failure_text(const Error& e) {
  switch (e.kind) {
    case ErrorKind::ServerSelectionTimeout:
      return fmt::format("Server Selection Timeout connecting to MongoDB: {}", e.message);
    case ErrorKind::NetworkTimeout:
      return fmt::format("Network Timeout connecting to MongoDB: {}", e.message);
    case ErrorKind::ConnectionFailure:
      return fmt::format("Connection Failure connecting to MongoDB: {}", e.message);
    default:
      return fmt::format("Exception connecting to MongoDB: {}", e.message);
  }
}

}  // namespace

// logger_ and clock_ are read from opts_, as opts has been moved from by then; opts_ must stay
// declared before both.
ChangeListener::ChangeListener(StreamOpener open, ChangeListenerOptions opts)
    : open_(std::move(open)),
      opts_(std::move(opts)),
      logger_(opts_.logger ? *opts_.logger : logging::root_logger()),
      clock_(opts_.clock ? *opts_.clock : default_clock()) {}

ChangeListener::ChangeListener(const MongoLayer& layer, ChangeListenerOptions opts)
    : ChangeListener(
          [&layer](const json& pipeline, const json& token) {
            return layer.watch(WatchScope::database(), pipeline, "updateLookup", token);
          },
          std::move(opts)) {}

ChangeListener::~ChangeListener() { stop(); }

json ChangeListener::pipeline_for(const ChangeListenerOptions& opts) {
  // An empty list adds no condition. With only "insert" as operation type the match is
  // {"operationType": {"$in": ["insert"]}}; with both lists empty it is {}, which lets every
  // change through.
  json match = json::object();
  if (!opts.operation_types.empty()) match["operationType"] = {{"$in", opts.operation_types}};
  if (!opts.collections.empty()) match["ns.coll"] = {{"$in", opts.collections}};
  return json::array({{{"$match", match}}});
}

void ChangeListener::start() {
  if (thread_.running()) return;
  {
    std::lock_guard g(m_);
    // Cleared before the new thread exists, or join_for after a restart would see the end of the
    // previous run.
    finished_ = false;
  }
  thread_ = OwnedThread(opts_.thread_name, with_exception_hook([this](std::stop_token st) {
                          // Also when the body throws: join_for must not wait for a dead thread.
                          struct Finished {
                            ChangeListener* self;
                            ~Finished() {
                              std::lock_guard g(self->m_);
                              self->finished_ = true;
                              self->cv_.notify_all();
                            }
                          } finished{this};
                          run(st);
                        }));
}

void ChangeListener::request_stop() {
  if (!thread_.running()) return;
  thread_.request_stop();
  std::lock_guard g(m_);
  cv_.notify_all();
}

void ChangeListener::stop() {
  request_stop();
  thread_.join();
}

bool ChangeListener::join_for(Clock::duration d) {
  if (!thread_.running()) return true;
  {
    std::unique_lock lk(m_);
    // On a time-out the thread is left unjoined, so the caller can wait again or call stop.
    if (!clock_.wait_for(cv_, lk, d, [this] { return finished_; })) return false;
  }
  thread_.join();  // the body has returned: this is quick
  return true;
}

bool ChangeListener::pause(std::stop_token& st, Clock::duration d) {
  // Registered before the lock: it runs at once when stop is already requested.
  std::stop_callback wake(st, [this] {
    // The stop flag is set without m_. Taking the lock before notifying keeps the wake-up from
    // falling between the waiter's check and its sleep.
    std::lock_guard g(m_);
    cv_.notify_all();
  });
  std::unique_lock lk(m_);
  clock_.wait_for(cv_, lk, d, [&] { return st.stop_requested(); });
  return !st.stop_requested();
}

bool ChangeListener::wait_first_open(Clock::duration timeout) {
  std::unique_lock lk(m_);
  // finished_ also ends the wait, so a listener stopped before its first open does not hold the
  // caller; the answer is then false.
  clock_.wait_for(cv_, lk, timeout, [&] { return first_open_done_ || finished_; });
  return first_open_ok_;
}

void ChangeListener::log(logging::Level level, const std::string& message) const {
  logger_.log(level, opts_.prefix.empty() ? message : opts_.prefix + ": " + message);
}

void ChangeListener::run(std::stop_token st) {
  const json pipeline = pipeline_for(opts_);
  json token;  // where the next stream goes on from
  while (!st.stop_requested()) {
    WatchResult w = open_(pipeline, token);
    {
      std::lock_guard g(m_);
      if (!first_open_done_) {
        first_open_done_ = true;
        first_open_ok_ = w.stream != nullptr;
        cv_.notify_all();
      }
    }
    if (!w.stream) {
      log(logging::Level::Error, open_failure_text(w.error));
      // A token the server can no longer resume from would fail every open.
      if (!w.error.unreachable()) token = nullptr;
      // Without a pause an open that fails at once (refused, connection
      // closed) would be retried as fast as the server answers.
      if (!pause(st, opts_.retry_delay)) break;
      continue;
    }
    while (!st.stop_requested()) {
      ChangeStream::Next n = w.stream->try_next();
      if (n.status == ChangeStream::Status::Error) {
        log(logging::Level::Alert, fmt::format("Connection to MongoDB has been lost: {}", n.error.message));
        // The token is kept and there is no pause here: the outer loop reopens at once, and only a
        // failed open backs off.
        break;
      }
      // Saved before the callback runs, so a reopened stream goes on after this event. A null
      // token leaves the last good one in place.
      if (json t = w.stream->resume_token(); !t.is_null()) token = std::move(t);
      if (n.status == ChangeStream::Status::Event) {
        if (opts_.on_change) opts_.on_change(n.event);
        // The next read follows without a sleep, so a backlog drains quickly; stop is still
        // checked between events.
        continue;
      }
      if (!pause(st, opts_.idle_sleep)) break;
    }
  }
}

}  // namespace common::mongo
