#pragma once
// The inventory service's client: its light event manager and thread
// "dravel_invsvc_thd", which creates the handle, connects and runs the loop.

#include <atomic>
#include <memory>

#include "common/thread.h"
#include "dravel/platform/inventory.h"

namespace dravel {

struct DravelCtx;

struct DravelInvsvc {
  DravelCtx* host = nullptr;
  std::unique_ptr<platform::EventManager> levm;
  std::unique_ptr<platform::InvHandle> handle;  // inventory thread only
  std::atomic<bool> connected{false};
  common::OwnedThread thread;
  ~DravelInvsvc();
};

// 0, -4 (memory or event manager) or 22.
int dravel_invsvc_client_main(DravelCtx* ctx);
// Stops the thread and frees the client.
void dravel_invsvc_destroy(DravelCtx& ctx);

}  // namespace dravel
