/*
 * Takes signals through asio signal sets, so the handlers run only when the loop does. Each
 * async_wait delivers one signal. wait_dump therefore arms itself again, while wait_term does not,
 * since the first termination signal releases its set.
 */
#include "kesta/runtime/signals.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>

#include "common/daemon_logging.h"
#include "kesta/runtime/exit_flag.h"

namespace kesta {

struct SignalHandlers::Impl {
  // dump starts empty, so SIGUSR1 and SIGUSR2 keep their default action until install_dump.
  explicit Impl(asio::io_context& loop) : term(loop, SIGINT, SIGTERM), dump(loop) {}
  void wait_term() {
    term.async_wait([this](std::error_code ec, int sig) {
      // Destroying the set ends a pending wait with an error; returning here keeps the handler off
      // the freed Impl.
      if (ec) return;
      common::daemon_log::LOG_NOTICE("Authenticator: Signal {} caught, signaling exit", sig);
      shutdown();
      // asio hands a signal back to its default action once no set holds it.
      std::error_code ignored;
      term.clear(ignored);
    });
  }
  void wait_dump() {
    dump.async_wait([this](std::error_code ec, int sig) {
      if (ec) return;
      if (sig == SIGUSR1 && usr1) usr1();
      if (sig == SIGUSR2 && usr2) usr2();
      wait_dump();
    });
  }
  asio::signal_set term;
  asio::signal_set dump;
  std::function<void()> usr1, usr2;
};

SignalHandlers::SignalHandlers(asio::io_context& loop) : impl_(std::make_unique<Impl>(loop)) {
  clear_exit_flag();
  impl_->wait_term();
}

SignalHandlers::~SignalHandlers() = default;

void SignalHandlers::install_dump(std::function<void()> on_usr1, std::function<void()> on_usr2) {
  impl_->usr1 = std::move(on_usr1);
  impl_->usr2 = std::move(on_usr2);
  std::error_code ec;
  impl_->dump.add(SIGUSR1, ec);
  impl_->dump.add(SIGUSR2, ec);
  impl_->wait_dump();
}

void SignalHandlers::clear_dump() {
  impl_->usr1 = nullptr;
  impl_->usr2 = nullptr;
}

}  // namespace kesta
