/*
 * Connects to the platform's interface manager and turns its link-state messages into calls of one
 * hook. dravel_connect_to_ifmon builds the client, opens the event connection and only then starts
 * the thread that runs the event loop. Opening the connection runs ifmon_bind, which obtains the
 * control client and registers the message handler with it. For each usable record the handler
 * parses the interface name into a place and passes place and state to the hook. The callbacks
 * share one DravelIfmon through a raw pointer, so that object must outlive the loop.
 */
#include "dravel/dravel_ifmon.h"

#include <unistd.h>

#include "dravel/dravel_host.h"

// This source's trace places put a blank on each side of the colon.
#pragma push_macro("DRAVEL_TRACE")
#undef DRAVEL_TRACE
#define DRAVEL_TRACE(level, ...) \
  ::dravel::dravel_trace(::dravel::dravel_place(__FILE_NAME__, __LINE__, " : ").c_str(), (level), __VA_ARGS__)

namespace dravel {

// Closing the event manager ends the loop, and the join waits for its thread. Only then are the
// control client and the connection freed, since callbacks on that thread use them.
DravelIfmon::~DravelIfmon() {
  if (evm) evm->close();
  thread.join();
  ctrl.reset();
  conn.reset();
}

namespace {

// Needs static storage, because each client keeps a pointer to this table in ops.
constexpr DravelIfmonOps kIfmonOps{dravel_ifmon_get_parent};

// One message of records, on the interface-manager thread.
void link_state_handler(DravelIfmon* m, const platform::IfMessage& msg) {
  if (msg.opcode != 20) {
    DRAVEL_EVT("IFMON Notify non-supported opcode %d", msg.opcode);
    return;
  }
  // A bad record or attribute is traced and skipped, so the rest of the message still gets
  // handled.
  for (const auto& r : msg.records) {
    uint32_t rack = 0, slot = 0, inst = 0, port = 0;
    // A removed interface is reported as link down without looking at its attributes.
    if (r.present == 0) {
      DRAVEL_EVT("dravel_ifmon_link_state_handler name %s ifh %x intf removal", r.name.c_str(), r.ifhandle);
      if (dravel_ifmon_parse(m, r.name, rack, slot, inst, port) != 0) {
        DRAVEL_ERR("dravel_ifmon_parse ifname failed ");
        continue;
      }
      if (m->link_state) m->link_state(*m->host, r.name, rack, slot, inst, port, r.ifhandle, 0, 0);
      continue;
    }
    // A record without attributes makes no call, and one with several link-state attributes makes
    // a call for each.
    for (const auto& a : r.attributes) {
      if (a.id != 1) {
        DRAVEL_EVT("NON Up/Down Notification Received: attr:%d ifh:0x%x", static_cast<int>(a.id), r.ifhandle);
        continue;
      }
      // Only value 3 counts as up. Any other value, such as 2, is passed on as 0.
      const int up = a.value == 3 ? 1 : 0;
      DRAVEL_EVT("dravel_ifmon_link_state_handler name %s ifh %x", r.name.c_str(), r.ifhandle);
      if (dravel_ifmon_parse(m, r.name, rack, slot, inst, port) != 0) {
        DRAVEL_ERR("dravel_ifmon_parse ifname failed ");
        continue;
      }
      if (up) DRAVEL_EVT("IM Notification for Link UP Receivedfor Port=%d", static_cast<int>(port));
      DRAVEL_EVT("IM Notification for Link state Receivedfor Port=%d ifhandle 0x%x subintf_ifh 0x%x intf_up %d intf_state %d",
                 static_cast<int>(port), r.ifhandle, 0u, up, static_cast<int>(a.value));
      if (!m->link_state) {
        DRAVEL_ERR("dravel_ifmon_p->inv_mgr_get_sfp_type is NULL");
        DRAVEL_ERR("dravel_ifmon_link_state_handler Failed");
        continue;
      }
      m->link_state(*m->host, r.name, rack, slot, inst, port, r.ifhandle, 0, up);
      DRAVEL_EVT("Interface Up/Down Notification Received: ifh:0x%x", r.ifhandle);
    }
  }
}

// Runs on the interface-manager thread when the event connection opens.
int ifmon_bind(DravelIfmon* m) {
  DRAVEL_EVT("dravel_ifmon_bind 0 fd-%d", m->connid);
  // If a control client is still held, this open drops it and reports -1 instead of binding again.
  // A full bind needs m->ctrl to be empty.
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
  // Until the end of the function the client is held by the local result, so an early return here
  // frees it and leaves m->ctrl empty.
  if (ctrl.handle->register_notify_handler("dravel", 64,
                                           [m](const platform::IfMessage& msg) { link_state_handler(m, msg); }) != 0) {
    DRAVEL_ERR("failed to register callback fd-%d", id);
    return -1;
  }
  DRAVEL_EVT("IFMON link State Registrion Started");
  std::vector<platform::Status> status;
  // A failed registration, as a whole or in its first status, is only traced. The bind still
  // completes and returns the id.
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

// On a parse error this returns 22 and leaves the four outputs as they were. Otherwise
// "TenGigE0/1/2/3" gives rack 0, slot 1, instance 2 and port 3.
int dravel_ifmon_parse(DravelIfmon* m, const std::string& ifname, uint32_t& rack, uint32_t& slot, uint32_t& instance,
                       uint32_t& port) {
  auto& im = m->host->platform->interface_manager();
  platform::IfParsedName parsed;
  if (int rc = im.ifname_parse(ifname, parsed); rc != 0) {
    DRAVEL_ERR("ifcfg_ifname_parse  falied %x", static_cast<unsigned>(rc));
    return 22;
  }
  rack = parsed.node_fields.empty() ? 0 : parsed.node_fields[0];
  // The extraction call yields two fields. The first is discarded, because the rack is already
  // taken from node_fields[0].
  uint32_t first = 0;
  im.nodeid_extract_slot_fields(parsed.node_fields, first, slot);
  instance = im.nodeid_inst_to_spaid(parsed.instance);
  port = parsed.port;
  return 0;
}

int dravel_ifmon_get_parent(DravelIfmon* m, uint32_t ifhandle, uint32_t& parent) {
  // Cleared before the checks, so a caller without a client gets 22 and a parent of 0, not a stale
  // handle.
  parent = 0;
  if (!m || !m->host) return 22;
  if (int rc = m->host->platform->interface_manager().get_parent(ifhandle, parent); rc != 0) {
    DRAVEL_ERR("Parent interface loopup failed. Interface not found");
    return rc;
  }
  return 0;
}

// Each early return frees what was built so far through the owning pointers. The client is stored
// in ctx->ifmon only when every step has succeeded.
int dravel_connect_to_ifmon(DravelCtx* ctx, DravelLinkStateFn link_state) {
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
  m->ops = &kIfmonOps;
  m->link_state = std::move(link_state);
  auto evm = ctx->platform->events().event_manager_create("dravel_ifmon_evm", 15);
  if (!evm) {
    DRAVEL_ERR("Error creating dravel_ifmon ifcfg_evh");
    return 22;
  }
  m->evm = std::move(evm.handle);
  // The connection is set up before the thread runs the manager's loop, so
  // only one thread ever touches it at a time.
  DravelIfmon* mp = m.get();
  // The callbacks capture the raw pointer. Moving m into ctx->ifmon later changes the owner but
  // not the object's address.
  auto conn = ctx->platform->interface_manager().event_conn_create(*m->evm, 14, [mp] { return ifmon_bind(mp); });
  if (!conn) {
    DRAVEL_ERR("dravel_ifmon_event_init,event_conn_create failed %d", conn.status);
    DRAVEL_ERR("dravel_connect_to_ifmon,failed in event init %d", 22);
    return 22;
  }
  // Dropping the client on close also lets a later open bind afresh, as ifmon_bind does so only
  // when m->ctrl is empty.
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
  // An open still in progress is no failure, as it can finish once the loop runs.
  if (int rc = conn.handle->open(); rc != 0 && rc != platform::kIfmgrOpenInProgress) {
    DRAVEL_ERR("dravel_ifmon_event_init,event_conn_open failed %d", rc);
    DRAVEL_ERR("dravel_connect_to_ifmon,failed in event init %d", 22);
    return 22;
  }
  DRAVEL_EVT("IM event connection created");
  m->conn = std::move(conn.handle);
  platform::EventManager* loop = m->evm.get();
  try {
    // The loop can deliver messages before ctx->ifmon is set below, so callbacks must go through
    // mp and not through the context.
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
