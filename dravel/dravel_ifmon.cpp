#include "dravel/dravel_ifmon.h"

#include <unistd.h>

#include "dravel/dravel_host.h"

// This source's trace places put a blank on each side of the colon.
#pragma push_macro("DRAVEL_TRACE")
#undef DRAVEL_TRACE
#define DRAVEL_TRACE(level, ...) \
  ::dravel::dravel_trace(::dravel::dravel_place(__FILE_NAME__, __LINE__, " : ").c_str(), (level), __VA_ARGS__)

namespace dravel {

DravelIfmon::~DravelIfmon() {
  if (evm) evm->close();
  thread.join();
  ctrl.reset();
  conn.reset();
}

namespace {

// Runs on the interface-manager thread when the event connection opens.
int ifmon_bind(DravelIfmon* m) {
  DRAVEL_EVT("dravel_ifmon_bind 0 fd-%d", m->connid);
  if (m->ctrl) {
    m->ctrl.reset();
    m->connid = -1;
    return -1;
  }
  auto ctrl = m->host->platform->interface_manager().ctrl_bind(11);
  if (!ctrl) {
    DRAVEL_ERR("failed in IM server bind %d", ctrl.status);
    return -1;
  }
  int id = -1;
  if (int rc = ctrl.handle->connid(id); rc != 0) {
    DRAVEL_ERR("failed in IM conn_ctx_to_connid %d", rc);
    return -1;
  }
  DRAVEL_EVT("1 fd-%d", id);
  DravelCtx* host = m->host;
  if (ctrl.handle->register_notify_handler("dravel", 64, [host](const platform::IfMessage& msg) {
        if (host->hooks.link_state) host->hooks.link_state(*host, msg);
      }) != 0) {
    DRAVEL_ERR("failed to register callback fd-%d", id);
    return -1;
  }
  DRAVEL_EVT("IFMON link State Registrion Started");
  std::vector<platform::Status> status;
  if (ctrl.handle->attr_register(49, status) != 0)
    DRAVEL_ERR("ifcfg ifcfg_attr_register failed for intf state");
  else if (!status.empty() && status[0] != 0)
    DRAVEL_ERR("ifcfg_attr_register status array, link state Registered");
  else
    DRAVEL_EVT("LINK State REG DONE");
  m->ctrl = std::move(ctrl.handle);
  m->connid = id;
  DRAVEL_EVT("IM Bind Done");
  return id;
}

}  // namespace

int dravel_connect_to_ifmon(DravelCtx* ctx) {
  if (!ctx || !ctx->platform) {
    DRAVEL_ERR("INV-DRIVER Process: dravel_ptr is Null");
    return 12;
  }
  auto m = dravel_alloc<DravelIfmon>();
  if (!m) {
    DRAVEL_ERR("INV-DRIVER Process: calloc failed");
    return 12;
  }
  m->host = ctx;
  auto evm = ctx->platform->events().event_manager_create("dravel_ifmon_evm", 15);
  if (!evm) {
    DRAVEL_ERR("Error creating dravel_ifmon ifcfg_evh");
    return 22;
  }
  m->evm = std::move(evm.handle);
  // The connection is set up before the thread runs the manager's loop, so
  // only one thread ever touches it at a time.
  DravelIfmon* mp = m.get();
  auto conn = ctx->platform->interface_manager().event_conn_create(*m->evm, 14, [mp] { return ifmon_bind(mp); });
  if (!conn) {
    DRAVEL_ERR("dravel_ifmon_event_init,event_conn_create failed %d", conn.status);
    DRAVEL_ERR("dravel_connect_to_ifmon,failed in event init %d", 22);
    return 22;
  }
  if (int rc = conn.handle->notify(0x6000, [mp](uint32_t) {
        mp->ctrl.reset();
        mp->connid = -1;
        DRAVEL_EVT("IM connection got closed");
      });
      rc != 0) {
    DRAVEL_ERR("dravel_ifmon_event_initevent_conn_notify failed %d", rc);
    DRAVEL_ERR("dravel_connect_to_ifmon,failed in event init %d", 22);
    return 22;
  }
  if (int rc = conn.handle->open(); rc != 0 && rc != platform::kIfmgrOpenInProgress) {
    DRAVEL_ERR("dravel_ifmon_event_init,event_conn_open failed %d", rc);
    DRAVEL_ERR("dravel_connect_to_ifmon,failed in event init %d", 22);
    return 22;
  }
  DRAVEL_EVT("IM event connection created");
  m->conn = std::move(conn.handle);
  platform::EventManager* loop = m->evm.get();
  try {
    m->thread = platform::osag_pthread_create("pon_ifmon_thd", [loop](std::stop_token) {
      DRAVEL_EVT("dravel_ifmon thread id %d", static_cast<int>(gettid()));
      dravel_worker_loop(*loop);
    });
  } catch (const std::exception&) {
    DRAVEL_ERR("INVD_IFMON thread spawn failed");
    return 22;
  }
  ctx->ifmon = std::move(m);
  return 0;
}

}  // namespace dravel

// Sources built after this one in the same unit keep the usual place.
#pragma pop_macro("DRAVEL_TRACE")
