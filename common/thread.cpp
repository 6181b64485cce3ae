#include "common/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace common {

void set_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

OwnedThread::OwnedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)) {
  t_ = std::jthread([n = name_, b = std::move(body)](std::stop_token st) {
    set_thread_name(n);
    try {
      b(st);
    } catch (const std::exception& e) {
      // Bodies catch at their top; this is the last guard against terminate().
      std::fprintf(stderr, "thread %s ended by exception: %s\n", n.c_str(), e.what());
    }
  });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    t_ = std::move(other.t_);
  }
  return *this;
}

void OwnedThread::join() {
  if (!t_.joinable()) return;
  t_.request_stop();
  if (t_.get_id() == std::this_thread::get_id()) {
    t_.detach();  // a thread cannot join itself; it ends when its body returns
    return;
  }
  t_.join();
}

}  // namespace common
