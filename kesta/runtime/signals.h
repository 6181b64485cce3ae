#pragma once
// The daemon's signal handling on the main event loop: handlers run as
// ordinary loop callbacks, never in signal context.

#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace kesta {

// Owner: the entry point (main thread); the loop outlives it.
class SignalHandlers {
 public:
  // Clears the exit flag and takes SIGINT and SIGTERM: the first one logs
  // NOTICE "Authenticator: Signal {n} caught, signaling exit", runs
  // shutdown() and gives both signals back to their default action, so a
  // second one ends the process.
  explicit SignalHandlers(asio::io_context& loop);
  ~SignalHandlers();
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

  // SIGUSR1 and SIGUSR2 call these on the loop for as long as this object
  // lives.
  void install_dump(std::function<void()> on_usr1, std::function<void()> on_usr2);
  // Drops the callbacks (their target goes); the signals stay taken and do
  // nothing.
  void clear_dump();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesta
