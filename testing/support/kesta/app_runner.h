#pragma once
// Runs an authenticator's main task on a loop of the test's, on a thread the
// test joins: the future holds the task's end, or its exception.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "kesta/authenticator.h"

namespace testkit::kesta {

inline std::future<void> run_main_task(asio::io_context& loop, ::kesta::Authenticator& app, std::thread& runner) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::co_spawn(loop, app.run(), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  runner = std::thread([&loop] { loop.run(); });
  return f;
}

}  // namespace testkit::kesta
