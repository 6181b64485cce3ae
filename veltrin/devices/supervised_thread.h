#pragma once
// A controller thread that the main loop looks after: one found not alive is
// started again in the loop's next pass.

#include <string>

namespace veltrin {

// start, stop and alive: owner thread (the main loop) only.
class SupervisedThread {
 public:
  virtual ~SupervisedThread() = default;
  // Labels the log line of a restart.
  virtual std::string thread_label() const = 0;
  // Starts the thread; also after it died.
  virtual void start() = 0;
  // Asks it to end and waits for it; bounded by one step of its body.
  virtual void stop() = 0;
  // Its body is running.
  virtual bool alive() const = 0;
  // Started and not stopped since: a thread that should run and is not
  // alive died.
  virtual bool should_run() const = 0;
};

}  // namespace veltrin
