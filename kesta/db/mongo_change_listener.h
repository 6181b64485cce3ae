#pragma once
// The thread "MongoChangeListener": follows the statistics request
// collection and hands each request to the statistics monitor on the
// monitor's event loop, without waiting for it.

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/logging.h"

namespace common::mongo {
class ChangeListener;
}

namespace kesta {

class TMongoAuth;

inline constexpr const char* kStatsRequestCollection = "AUTH-STATS-REQ";

// Read once at construction. Plain value type.
struct MongoChangeListenerOptions {
  std::string module = "Authenticator";  // lines are "{module}: Database Listener: ..."
  common::logging::Logger* logger = nullptr;  // null: the root logger. Not owned.
  common::Clock* clock = nullptr;             // idle sleeps; null: the process default
};

// startup/shutdown from the owner thread. The database and the monitor's
// loop must outlive the listener (shut it down first).
class MongoChangeListener {
 public:
  // Called on the monitor's loop with the change's full document, or {}
  // when the change carries none.
  using StatsRequestHandler = std::function<void(nlohmann::ordered_json request)>;

  MongoChangeListener(const TMongoAuth& db, asio::any_io_executor monitor_loop, StatsRequestHandler write_current_stats,
                      MongoChangeListenerOptions opts = {});
  ~MongoChangeListener();
  MongoChangeListener(const MongoChangeListener&) = delete;
  MongoChangeListener& operator=(const MongoChangeListener&) = delete;

  // Starts the thread; true.
  bool startup();
  // Ends the thread within one await of the stream and joins it.
  void shutdown();
  // Asks the thread to end; never blocks. join_for then waits for it.
  void stop();
  // Waits up to d on the listener's clock for the thread to end and joins it;
  // true once it has ended.
  bool join_for(common::Clock::duration d);
  bool running() const;

 private:
  const TMongoAuth& db_;
  asio::any_io_executor monitor_loop_;
  StatsRequestHandler write_current_stats_;
  std::unique_ptr<common::mongo::ChangeListener> listener_;
};

}  // namespace kesta
