/*
 * Brings the process up on the main thread in a fixed order of steps around one heap-allocated
 * context, then dispatches the main event manager's events until it closes or an exit status is
 * set. The order carries the dependencies: hooks are filled before the services that call them,
 * the table lock exists before inventory answers and link changes can arrive, and the main event
 * manager exists before callbacks are registered on it. Standby, node role, application manager
 * and install callbacks are delivered through that manager. Service callbacks reach the rest of
 * the program through the context's hooks, which are looked up at the time of the call.
 */
#include "dravel/dravel_startup.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/thread.h"
#include "dravel/dravel_apphost.h"
#include "dravel/dravel_cfg_file.h"
#include "dravel/dravel_config_cfgdb.h"
#include "dravel/dravel_host.h"
#include "dravel/dravel_ifmon.h"
#include "dravel/dravel_invsvc_client.h"
#include "dravel/dravel_network.h"
#include "dravel/dravel_opdata.h"
#include "dravel/dravel_port_table.h"
#include "dravel/dravel_pktio.h"
#include "dravel/dravel_stdby.h"
#include "dravel/dravel_timer_init.h"

namespace dravel {

using platform::cerr_strerror;

namespace {

// The error_code overload does not throw; a missing path or a failed lookup counts as not a
// directory.
bool is_directory(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Fatal start-up failure: the step's message, then what exists is torn down.
int terminate(std::unique_ptr<DravelCtx>& ctx) {
  // The inventory client's callback uses the context, so the client goes first and the context
  // last. This also runs for failures before step 8, when the client has not been started.
  dravel_invsvc_destroy(*ctx);
  // The timer is absent when start-up failed before step 9.
  if (ctx->timer) dravel_timer_destroy(*ctx);
  dravel_free(ctx);
  std::fputs("PON Controller Terminated!\n", stderr);
  std::fflush(stderr);
  // Handed back as the process status, so that a failing step can simply return terminate(ctx).
  // The context must not be used afterwards.
  return 1;
}

int run_loop(DravelCtx& ctx) {
  platform::EventManager& evm = *ctx.main_evloop;
  for (;;) {
    // Looked at between events, so a status set by a handler ends the loop as soon as that
    // handler's dispatch returns, ahead of events still waiting.
    if (ctx.exit_status) return *ctx.exit_status;
    platform::Event ev;
    const auto r = evm.block(ev);
    if (r == platform::BlockResult::closed) return 0;
    // Waking without an event is no error; going round again also rechecks the exit status.
    if (r == platform::BlockResult::none) continue;
    evm.dispatch(ev);
  }
}

}  // namespace

void dravel_standby_state_change(DravelCtx& ctx, uint32_t state) {
  if (state == kStandbyReady) {
    DRAVEL_EVT("Standby state change to READY");
    // Stored before the hook runs, so that the copy already sees the standby as ready. A repeated
    // READY runs the copy again.
    ctx.standby_state = kStandbyReady;
    if (ctx.hooks.standby_copy) ctx.hooks.standby_copy(ctx);
  } else {
    DRAVEL_EVT("Standby state change to state %d", static_cast<int>(state));
    // Every state other than kStandbyReady is recorded as down, whatever its number; the number
    // itself survives only in the trace.
    ctx.standby_state = kStandbyDown;
  }
}

// Only traces: the context is unused and no role is stored. A role that is neither standby nor
// active leaves just the first line.
void dravel_node_role_change(DravelCtx&, std::optional<uint32_t> role) {
  DRAVEL_EVT("dravel_node_role_change invoked");
  if (!role) {
    DRAVEL_ERR("dravel_node_role_change evc pointer is NULL");
    return;
  }
  if (*role == platform::kNodeRoleStandby)
    DRAVEL_EVT("dravel_node_role_change new node state STANDBY");
  else if (*role == platform::kNodeRoleActive)
    DRAVEL_EVT("dravel_node_role_change new node state ACTIVE");
}

void dravel_inst_notif_handler(DravelCtx* ctx, const platform::InstallNotification& n) {
  if (!ctx) return;
  DRAVEL_EVT("%s invoked", "dravel_inst_notif_handler");
  auto list = ctx->platform->install().get_impacted_files(n.operation_id, "bin");
  if (!list) {
    DRAVEL_ERR("install_get_impacted_files failed %s", cerr_strerror(list.status).c_str());
    return;
  }
  uint32_t size = 0;
  // An operation without impacted files ends here too, so the loop below has at least one entry.
  if (int rc = list.handle->size(size); rc != 0 || size == 0) {
    DRAVEL_ERR("install_list_size failed %s", cerr_strerror(rc).c_str());
    return;
  }
  bool trigger = false;
  // List positions start at 1, so size itself is a valid index. The loop stops at the first match,
  // which keeps the unregistration to one per notification however many entries qualify.
  for (uint32_t i = 1; i <= size && !trigger; ++i) {
    const platform::PkgFile* f = nullptr;
    if (int rc = list.handle->nth(i, f); rc != 0 || !f) {
      DRAVEL_ERR("install_list_nth failed %s", cerr_strerror(rc).c_str());
      // An entry that cannot be read is skipped, so it does not hide a later one that matches.
      continue;
    }
    std::string name;
    if (int rc = f->name(name); rc != 0) {
      DRAVEL_ERR("pkg_file_get_name failed %s", cerr_strerror(rc).c_str());
      continue;
    }
    // At most 256 characters are compared, but they must equal the whole application name; a
    // longer name that merely begins with it does not match.
    if (name.substr(0, 256) != kAppName) continue;
    uint32_t tag = 0;
    if (int rc = f->diff_tag(tag); rc != 0) {
      DRAVEL_ERR("pkg_file_get_diff failed %s", cerr_strerror(rc).c_str());
      continue;
    }
    // Another tag on a matching name does not end the search: with tags 1 then 4, the second entry
    // triggers.
    trigger = tag == 2 || tag == 4;
  }
  if (trigger) {
    DRAVEL_EVT("Triggering client unregister due to pkg change");
    // The hook runs before the unregister request is sent, and a failed request does not undo it.
    if (ctx->hooks.network_deinit) ctx->hooks.network_deinit(*ctx);
    if (int rc = dravel_apphost_send_request(1, ctx); rc != 0)
      DRAVEL_ERR("dravel_apphost_send_request failed rc: %d", rc);
  }
  // The list is freed with its handle here, in every case.
}

int dravel_main(platform::Platform& p, const DravelMainOptions& opts) {
  // 1. Trace buffers.
  if (dravel_tracebuf_init(p.trace()) != 0) {
    // Without trace buffers the message can go only to stderr. There is no context yet, so nothing
    // has to be torn down.
    std::fputs("dravel: Failed to init tracebuf\n", stderr);
    return 1;
  }
  // 2. Host context, zero-filled.
  auto ctx = dravel_alloc<DravelCtx>();
  if (!ctx) {
    DRAVEL_ERR("dravel: Failed to allocate host context");
    return 1;
  }
  // Borrowed, not owned: the platform must outlive the context.
  ctx->platform = &p;
  dravel_cfg_file_hooks(*ctx);
  // Operational data and standby copy.
  ctx->hooks.opdata_get = [](DravelCtx& c, platform::OpdataGetRequest& r) { return dravel_edm_get(&c, &r); };
  ctx->hooks.standby_copy = [](DravelCtx& c) { dravel_handle_stby_ready(c); };
  // Port table and frame bridge.
  dravel_port_table_hooks(*ctx);
  dravel_port_ops_from_services(*ctx);
  dravel_network_hooks(*ctx);
  // Called after the default hooks are filled, so that the caller can replace them, and before any
  // service could call one.
  if (opts.on_context) opts.on_context(*ctx);
  // 3.
  common::set_thread_name("Dravel Main Thread");
  // 4.
  auto evm = p.events().event_manager_create("/run/evloop/dravel/main", 0x70000004);
  if (!evm) {
    DRAVEL_ERR("dravel: Failed to instantiate main evloop");
    // Returns without terminate, as neither the inventory client nor the timer exists yet; the
    // termination message is therefore not printed.
    dravel_free(ctx);
    return 1;
  }
  ctx->main_evloop = std::move(evm.handle);
  // 5. The count is not used further.
  uint32_t respawn = 0;
  if (int rc = p.process_manager().get_respawn_count(respawn); rc != 0) {
    DRAVEL_ERR("Failed to get respawn count %d", rc);
    return terminate(ctx);
  }
  // 6. No shell: the directory is made directly.
  const std::string dir = ctx->path(kDiskDir);
  if (!is_directory(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The directory is tested again instead of trusting ec, which also catches a regular file in
    // its place. Missing parents are created along with it.
    if (!is_directory(dir)) {
      DRAVEL_ERR("Failed to create dravel directory");
      return terminate(ctx);
    }
  }
  // 7.
  ctx->table_lock = dravel_lock_create();
  if (!ctx->table_lock) {
    DRAVEL_ERR("Failed to create semaphore lock for DB");
    return terminate(ctx);
  }
  // 8. Only traced.
  if (int rc = dravel_invsvc_client_main(ctx.get(),
                                         [](DravelCtx& c, uint32_t rack, uint32_t slot, uint32_t inst, uint32_t port,
                                            uint32_t ifh, const std::string& name, const std::string& pid) {
                                           // An answer that arrives while the hook is unset is
                                           // dropped.
                                           if (c.hooks.inv_mgr_cb) c.hooks.inv_mgr_cb(c, rack, slot, inst, port, ifh, name, pid);
                                         });
      rc == 0)
    DRAVEL_EVT("dravel invsvc client main call Successful rc %d", rc);
  else
    DRAVEL_ERR("dravel invsvc client main call Failed rc %d", rc);
  // 9. Only traced.
  if (int rc = dravel_timer_init(ctx.get(), dravel_periodic_handler); rc == 0)
    DRAVEL_EVT("dravel timer init call Successful rc %d", rc);
  else
    DRAVEL_ERR("dravel timer init call Failed rc %d", rc);
  // 10.
  if (int rc = p.platform_data().get_hw_board_type(ctx->board_type); rc != 0) {
    DRAVEL_ERR("Failed to get board type %d", rc);
    return terminate(ctx);
  }
  DRAVEL_EVT("Board type %d", static_cast<int>(ctx->board_type));
  // 11.
  if (dravel_pktio_create(ctx.get()) != 0) {
    DRAVEL_ERR("Failed to connect to pktio");
    return terminate(ctx);
  }
  // Checked apart from the return code because the pointer is passed on in the next step.
  if (!ctx->pktio) {
    DRAVEL_ERR("PKTIO Infra is not initialized");
    return terminate(ctx);
  }
  {
    // The callback outlives this block, so it captures the plain pointer by value. That pointer
    // holds until dravel_free.
    DravelCtx* host = ctx.get();
    auto recv = [host](DravelCtx& c, uint32_t ifh, const unsigned char* frame, std::size_t len) {
      if (host->hooks.port_receive) host->hooks.port_receive(c, ifh, frame, len);
    };
    if (int rc = dravel_pktio_init(ctx->pktio.get(), kPonProtocol, recv); rc != 0) {
      DRAVEL_ERR("PKTIO Init failed, rc : %d", rc);
      return terminate(ctx);
    }
  }
  // 12. High availability.
  DRAVEL_EVT("dravel_register_ha - handle registration");
  if (int rc = p.platform_data().get_my_nodeid(ctx->node_id); rc != 0) {
    DRAVEL_ERR("Failed to get node id %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  std::string node_name;
  if (int rc = p.platform_data().get_node_name_from_nodeid(ctx->node_id, node_name); rc != 0) {
    DRAVEL_ERR("Failed to get node name");
    return terminate(ctx);
  }
  // Keeps at most 31 characters; a shorter name is unchanged.
  node_name = node_name.substr(0, 31);
  DRAVEL_EVT("dravel_register_ha - node name %s", node_name.c_str());
  DravelCtx* host = ctx.get();
  if (int rc = p.process_manager().register_standby_state_change(
          *ctx->main_evloop, [host](uint32_t state) { dravel_standby_state_change(*host, state); });
      rc != 0) {
    DRAVEL_ERR("Failed to register with procmgr for HA %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  uint32_t role = 0;
  // The current role is read once for the trace; later changes come through the callback
  // registered next.
  if (int rc = p.process_manager().get_node_role(role); rc != 0) {
    DRAVEL_ERR("Failed to get Node state %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  DRAVEL_EVT("dravel_register_ha - node state %d", static_cast<int>(role));
  if (int rc = p.process_manager().register_node_role_change(
          *ctx->main_evloop, [host](std::optional<uint32_t> r) { dravel_node_role_change(*host, r); });
      rc != 0) {
    DRAVEL_ERR("Failed to register with procmgr for Node state %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  // 13.
  if (dravel_connect_to_ifmon(ctx.get(), [](DravelCtx& c, const std::string& name, uint32_t rack, uint32_t slot,
                                             uint32_t inst, uint32_t port, uint32_t ifh, uint32_t sub_ifh, int up) {
        if (c.hooks.intf_notify) c.hooks.intf_notify(c, name, rack, slot, inst, port, ifh, sub_ifh, up);
      }) != 0) {
    DRAVEL_ERR("Failed to connect to ifmon");
    return terminate(ctx);
  }
  // 14. The completion arrives later as notification 0.
  if (int rc = p.apphost().apphost_init_async(
          *ctx->main_evloop, [host](const platform::ApphostNotification& n) { dravel_apphost_notification_cb(n, host); },
          [host](const platform::ApphostResponse& r) { dravel_apphost_response_cb(r, host); });
      rc == platform::kApphostAlreadyInitialized) {
    // Counts as success, and start-up goes on with step 15.
    DRAVEL_EVT("Already initialized with Apphost");
  } else if (rc != 0) {
    DRAVEL_ERR("Failed to initialize Apphost module: %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  // 15.
  DRAVEL_EVT("Apphost Initializing");
  // The completion comes through the main event manager, which is not dispatched before run_loop,
  // so these initial values cannot overwrite what its handler sets.
  ctx->app_state = kInitialising;
  ctx->network_state = "Not Initialised";
  // 16.
  if (int rc = p.install().notification_register(
          *ctx->main_evloop, 15, [host](const platform::InstallNotification& n) { dravel_inst_notif_handler(host, n); });
      rc != 0) {
    DRAVEL_ERR("Failed to register with install manager");
    DRAVEL_ERR("Failed to register install notification: %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  DRAVEL_EVT("Succeessfully registered with install manager");
  // 17.
  if (int rc = dravel_cfgdb_register(*ctx); rc != 0) {
    DRAVEL_ERR("Failed to register to cfgdb: %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  // 18.
  if (int rc = p.process_manager().proc_ready(); rc != 0) {
    // Readiness is declared once the configuration database is registered but before operational
    // data is, so step 19 can still end a process already reported ready.
    DRAVEL_ERR("Failed to declare process ready: %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  // 19.
  if (int rc = dravel_edm_init(*ctx); rc != 0) {
    DRAVEL_ERR("Failed to initialize OPDATA: %s", cerr_strerror(rc).c_str());
    return terminate(ctx);
  }
  // 20.
  DRAVEL_EVT("dravel initialization completed, entering event loop");
  // Events may already be queued, but none is dispatched until this returns.
  if (opts.on_loop) opts.on_loop(*ctx);
  // The status is copied out first, because the exit status lives in the context freed on the next
  // line.
  const int status = run_loop(*ctx);
  dravel_free(ctx);
  return status;
}

}  // namespace dravel
