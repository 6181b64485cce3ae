#pragma once
// dravel's start-up and main event loop, the high-availability callbacks and
// the install-notification handler.

#include <cstdint>
#include <functional>
#include <optional>

#include "dravel/platform/install.h"
#include "dravel/platform/platform.h"

namespace dravel {

struct DravelCtx;

struct DravelMainOptions {
  // Called on the main thread right after the host context exists, before
  // any service is connected (later parts fill the hooks here).
  std::function<void(DravelCtx&)> on_context;
  // Called on the main thread once start-up is complete, before the loop.
  std::function<void(DravelCtx&)> on_loop;
};

// The whole process: start-up steps 1-20, then the main loop. Returns 1 when
// start-up fails, 2 when the application manager stays unreachable; the loop
// otherwise runs until the main event manager is closed (then 0).
int dravel_main(platform::Platform& p, const DravelMainOptions& opts = {});

void dravel_standby_state_change(DravelCtx& ctx, uint32_t state);
void dravel_node_role_change(DravelCtx& ctx, std::optional<uint32_t> role);
void dravel_inst_notif_handler(DravelCtx* ctx, const platform::InstallNotification& n);

}  // namespace dravel
