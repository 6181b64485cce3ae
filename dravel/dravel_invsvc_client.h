#pragma once
// The inventory service's client: its light event manager and thread
// "dravel_invsvc_thd", which creates the handle, connects and runs the loop.
// Queries for a port's place are answered on that thread, one callback per
// entry with its name and product id.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/thread.h"
#include "dravel/platform/inventory.h"

namespace dravel {

struct DravelCtx;

// rack, slot, instance, port, handle, the entry's name and product id.
using DravelInvCallback = std::function<void(DravelCtx&, uint32_t rack, uint32_t slot, uint32_t instance,
                                             uint32_t port, uint32_t ifhandle, const std::string& name,
                                             const std::string& product_id)>;

struct DravelInvsvc {
  DravelCtx* host = nullptr;
  DravelInvCallback inv_cb;
  std::unique_ptr<platform::EventManager> levm;
  std::unique_ptr<platform::InvHandle> handle;  // inventory thread only
  std::atomic<bool> connected{false};
  common::OwnedThread thread;
  ~DravelInvsvc();
};

// One per query; freed by its answer.
struct DravelInvQuery {
  uint32_t place = 0;  // rack, slot, instance, port; 8 bits each, rack highest
  uint32_t ifhandle = 0;
  DravelInvsvc* client = nullptr;
};

// 0, -4 (memory or event manager) or 22.
int dravel_invsvc_client_main(DravelCtx* ctx, DravelInvCallback inv_cb);
// Stops the thread and frees the client.
void dravel_invsvc_destroy(DravelCtx& ctx);
// 22 without a client, else 0 (also when not yet connected: the query is
// dropped). Any thread: the query is sent from the inventory thread.
int dravel_invsvc_get_invdata_for_location(DravelInvsvc* c, uint32_t place, uint32_t ifhandle);

}  // namespace dravel
