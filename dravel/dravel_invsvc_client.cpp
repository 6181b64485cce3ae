#include "dravel/dravel_invsvc_client.h"

#include "dravel/dravel_host.h"

namespace dravel {

DravelInvsvc::~DravelInvsvc() {
  if (levm) levm->close();
  thread.join();
  handle.reset();
}

namespace {

void invsvc_thread(DravelInvsvc* c) {
  auto made = c->host->platform->inventory().inv_handle_create(*c->levm);
  if (!made) {
    DRAVEL_ERR("inv_handle_create() failed rc = %d", made.status);
    DRAVEL_ERR("dravel_invsvc_client_thread, init failed rc = %d", made.status);
    return;
  }
  DRAVEL_EVT("inv_handle_create() Success. Register our callbacks inv_hdl %p", static_cast<void*>(made.handle.get()));
  DravelCtx* host = c->host;
  platform::InvCallbacks cbs;
  cbs.connected = [c] {
    c->connected = true;
    DRAVEL_EVT("dravel_inv_connect_cb called ctxt %p", static_cast<void*>(c));
  };
  cbs.disconnected = [] { DRAVEL_EVT("dravel_inv_disconnect_cb called"); };
  cbs.error = [] { DRAVEL_ERR("dravel_inv_error_cb called"); };
  cbs.data_group_response = [host](const platform::InvDataGroupResponse& r, void* q) {
    if (host->hooks.inventory_response) host->hooks.inventory_response(*host, r, q);
  };
  cbs.endpoint_filter = [](const std::vector<platform::InvEndpoint>&) {
    DRAVEL_EVT("%s: received filter_cb from inventory service.", "dravel_inv_ds_endpoint_filter_cb");
  };
  made.handle->set_callbacks(std::move(cbs));
  if (made.handle->connect() != 0) {
    DRAVEL_ERR("dravel_invsvc_client_init inv_connect Failed");
    return;
  }
  DRAVEL_EVT("dravel_invsvc_client_init inv_connect Success %p", static_cast<void*>(made.handle.get()));
  c->handle = std::move(made.handle);
  DRAVEL_EVT("In dravel_invsvc_client_thread, Block on Events");
  dravel_worker_loop(*c->levm);
}

}  // namespace

int dravel_invsvc_client_main(DravelCtx* ctx) {
  if (!ctx || !ctx->platform) {
    DRAVEL_ERR("dravel_invsvc_client_main dravel_ptr is NULL");
    return 22;
  }
  auto c = dravel_alloc<DravelInvsvc>();
  if (!c) {
    DRAVEL_ERR("dravel_invsvc_client_main invsvc_ctxt == NULL");
    return -4;
  }
  auto levm = ctx->platform->events().light_event_manager_create("dravel_invsvc_levm");
  if (!levm) {
    DRAVEL_ERR("dravel_invsvc_client_main levm == NULL");
    return -4;
  }
  c->levm = std::move(levm.handle);
  c->host = ctx;
  DRAVEL_EVT("Starting DRAVEL INVSVC Client thread invsvc_ctxt->inv_hdl %p", static_cast<void*>(c->handle.get()));
  DravelInvsvc* cp = c.get();
  try {
    c->thread = platform::osag_pthread_create("dravel_invsvc_thd", [cp](std::stop_token) { invsvc_thread(cp); });
  } catch (const std::exception&) {
    DRAVEL_ERR("DRAVEL INVSVC Client pthread create Failed. ");
    return 22;
  }
  ctx->invsvc = std::move(c);
  DRAVEL_EVT("DRAVEL INVSVC Client pthread create is Success.");
  return 0;
}

void dravel_invsvc_destroy(DravelCtx& ctx) {
  if (!ctx.invsvc) return;
  DRAVEL_EVT("In invsvc_destroy(), freeing invsvc_ctxt ");
  ctx.invsvc.reset();
}

}  // namespace dravel
