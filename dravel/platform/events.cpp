#include "dravel/platform/events.h"

#include <pthread.h>
#include <signal.h>

namespace dravel::platform {

common::OwnedThread osag_pthread_create(std::string name, std::function<void(std::stop_token)> body) {
  // The platform delivers these two signals to a thread of its own choosing;
  // blocked here, they never interrupt one of ours.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN + 6);
  sigaddset(&set, SIGRTMIN + 10);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return common::OwnedThread(std::move(name), std::move(body));
}

Status EventSystem::thread_create(std::string name, std::function<void(std::stop_token)> body,
                                  common::OwnedThread& out) {
  out = osag_pthread_create(std::move(name), std::move(body));
  return kOk;
}

}  // namespace dravel::platform
