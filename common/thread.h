#pragma once
// A thread with one owner. The owner asks it to stop without blocking and
// joins it before freeing what the thread uses; the destructor does both.

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace common {

// Names the calling thread for the kernel, cut to 15 bytes.
void set_thread_name(const std::string& name);
std::string thread_name();

// Owner thread only.
class OwnedThread {
 public:
  OwnedThread() = default;
  // The body gets a stop token; it must return soon after stop is requested.
  OwnedThread(std::string name, std::function<void(std::stop_token)> body);
  ~OwnedThread() { join(); }

  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Never blocks.
  void request_stop() {
    if (t_.joinable()) t_.request_stop();
  }
  // Requests stop, then waits for the body to return. Calling it from the
  // thread itself only requests stop and lets the thread go.
  void join();
  bool running() const { return t_.joinable(); }
  const std::string& name() const { return name_; }
  std::stop_source stop_source() { return t_.get_stop_source(); }

 private:
  std::string name_;
  std::jthread t_;
};

}  // namespace common
