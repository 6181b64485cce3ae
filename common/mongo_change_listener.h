#pragma once
// The thread that follows one change stream and hands each change to a
// callback: the configuration and statistics-request listeners of the
// daemons and the controller are all this one loop.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "common/mongo_layer.h"
#include "common/thread.h"

namespace common::mongo {

// Read once at construction. Plain value type.
struct ChangeListenerOptions {
  std::string thread_name = "MongoChangeLsnr";  // the kernel keeps 15 bytes
  std::vector<std::string> operation_types;     // e.g. "insert", "replace", "update"
  std::vector<std::string> collections;         // empty: every collection
  // Runs on the listener thread for every change, in order.
  std::function<void(const ChangeEvent&)> on_change;
  logging::Logger* logger = nullptr;  // null: the root logger. Not owned.
  std::string prefix;                 // lines are "{prefix}: {message}" when set
  Clock* clock = nullptr;             // idle sleeps and back-off; null: the process default
  Clock::duration idle_sleep = std::chrono::seconds(1);   // after an await with no change
  Clock::duration retry_delay = std::chrono::seconds(1);  // after a failed open
};

// Opens a database-wide stream for the listener (the pipeline, and the
// resume token or null). Called on the listener thread.
using StreamOpener = std::function<WatchResult(const nlohmann::ordered_json& pipeline,
                                               const nlohmann::ordered_json& resume_token)>;

// start and stop from the owner thread; the opener's database must outlive
// the listener (stop it first).
class ChangeListener {
 public:
  ChangeListener(StreamOpener open, ChangeListenerOptions opts);
  // The layer's database-wide stream with full documents after the change.
  ChangeListener(const MongoLayer& layer, ChangeListenerOptions opts);
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  void start();
  // Ends the thread within one await of the stream and joins it.
  void stop();
  // Asks the thread to end; never blocks.
  void request_stop();
  // Waits up to d on the clock for the thread to end, then joins it; true
  // once it has ended (or never ran). Call request_stop first.
  bool join_for(Clock::duration d);
  bool running() const { return thread_.running(); }
  // Waits, at most `timeout` on the listener's clock, for the first open
  // attempt to end; true when it opened the stream. A program that reads a
  // document at start-up waits here first: a change made before the stream
  // opens is never delivered, and one made after it is.
  bool wait_first_open(Clock::duration timeout);

  // The $match stage the options give.
  static nlohmann::ordered_json pipeline_for(const ChangeListenerOptions& opts);

 private:
  void run(std::stop_token st);
  // Waits on the clock; false when stop was requested.
  bool pause(std::stop_token& st, Clock::duration d);
  void log(logging::Level level, const std::string& message) const;

  StreamOpener open_;
  const ChangeListenerOptions opts_;
  logging::Logger& logger_;
  Clock& clock_;
  std::mutex m_;
  // Wakes pauses on stop, wait_first_open, and join_for when the body returns.
  std::condition_variable cv_;
  bool first_open_done_ = false;
  bool first_open_ok_ = false;
  bool finished_ = false;  // under m_: the body has returned
  OwnedThread thread_;
};

}  // namespace common::mongo
