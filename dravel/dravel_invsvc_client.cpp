/*
 * Asks the platform's inventory service for port entries and hands each complete one to a
 * callback. dravel_invsvc_client_main starts a thread that creates the handle, sets the callbacks,
 * connects and then runs the event loop. A query from another thread is posted to that loop,
 * because the handle is used only there. The query object travels as the request's context and
 * comes back with the response, which supplies the place and interface handle for the callback.
 * The endpoint filter moves the connection to another service endpoint when one is offered.
 */
#include "dravel/dravel_invsvc_client.h"

#include "dravel/dravel_host.h"

namespace dravel {

// The handle is freed only after the loop is closed and its thread joined, as that thread uses it
// without a lock.
DravelInvsvc::~DravelInvsvc() {
  if (levm) levm->close();
  thread.join();
  handle.reset();
}

namespace {

constexpr uint32_t kAllEntities = 0xFFFEFFFE;
constexpr int kInvTypePorts = 9;
constexpr int kInvSubtypeIdprom = 38;

// Takes back the query that send_query released, so every return below frees it.
void resp_inv_data_cb(const platform::InvDataGroupResponse& r, void* query_context) {
  std::unique_ptr<DravelInvQuery> q(static_cast<DravelInvQuery*>(query_context));
  if (!q) {
    DRAVEL_ERR("dravel_inv_connect_cb ctx is NULL");
    return;
  }
  // Unpacks the place byte by byte: 0x00010203 becomes rack 0, slot 1, instance 2, port 3.
  const uint32_t rack = q->place >> 24, slot = (q->place >> 16) & 0xff, inst = (q->place >> 8) & 0xff,
                 port = q->place & 0xff;
  DRAVEL_EVT("Received invSvc Request for LOCATION %d/%d/%d/%d ifh %x", static_cast<int>(rack),
             static_cast<int>(slot), static_cast<int>(inst), static_cast<int>(port), q->ifhandle);
  // Client and interface handle are copied out first, because the query is freed before the
  // entries are walked.
  DravelInvsvc* c = q->client;
  const uint32_t ifh = q->ifhandle;
  q.reset();
  if (!c) {
    DRAVEL_ERR("dravel_inv_connect_cb inv ctx == NULL ");
    return;
  }
  DRAVEL_EVT("dravel_inv_resp_inv_data_cb check cidl_INV_RESP_OK");
  if (r.status != 1) {
    DRAVEL_ERR("%s: inv response failed, msg id: %d ack_status:%d!", "dravel_inv_resp_inv_data_cb", r.message_id,
               r.status);
    return;
  }
  if (r.type != kInvTypePorts || r.subtype != kInvSubtypeIdprom) {
    DRAVEL_ERR("%s: response recd. for incorrect type:%d subtype %d", "dravel_inv_resp_inv_data_cb", r.type,
               r.subtype);
    return;
  }
  DRAVEL_EVT("%s: Port Count: count %d ", "dravel_inv_resp_inv_data_cb", static_cast<int>(r.entries.size()));
  // An entry needs both a name and a product id. Each call carries the place that was asked for,
  // not one read from the entry's name.
  for (const auto& e : r.entries)
    if (!e.name.empty() && !e.product_id.empty() && c->inv_cb)
      c->inv_cb(*c->host, rack, slot, inst, port, ifh, e.name, e.product_id);
}

// An empty offer disconnects. Otherwise the first acceptable endpoint that takes the connection
// wins, and if none is acceptable the present connection is left alone.
void endpoint_filter_cb(DravelInvsvc* c, const std::vector<platform::InvEndpoint>& eps) {
  static constexpr const char* kFn = "dravel_inv_ds_endpoint_filter_cb";
  DRAVEL_EVT("%s: received filter_cb from inventory service.", kFn);
  auto& h = *c->handle;
  // A copy taken before any change, so all the offered endpoints are compared with the one in use
  // on entry.
  const platform::InvEndpoint cur = h.current_endpoint();
  if (eps.empty()) {
    if (h.connected_or_connecting()) {
      if (h.ipcc_disconnect() == 0)
        DRAVEL_EVT("%s(): sucessful call to ipcc_disconnect", kFn);
      else
        DRAVEL_ERR("%s(): failed during ipcc_disconnect", kFn);
    } else {
      DRAVEL_EVT("%s(): curr_ip  0x%x curr_port %u, info_count %d", kFn, cur.address, unsigned{cur.port}, 0);
    }
    return;
  }
  const int count = static_cast<int>(eps.size());
  DRAVEL_EVT("%s(): curr_ip  0x%x curr_port %u, info_count %d", kFn, cur.address, unsigned{cur.port}, count);
  for (const auto& ep : eps) {
    DRAVEL_EVT("%s(): scope %d ep_ip  0x%x ep_port %u, info_count %d", kFn, ep.scope, ep.address, unsigned{ep.port},
               count);
    // Acceptable means scope 2, a non-zero address, and an address or port that differs from the
    // current one. The same address with a new port therefore counts as new.
    if (ep.scope != 2 || ep.address == 0 || (ep.address == cur.address && ep.port == cur.port)) continue;
    DRAVEL_EVT("End points are different");
    // Asked again for each candidate: after a first disconnect and a refused connect there may be
    // nothing left to disconnect. A failed disconnect is traced and the connect is still tried.
    if (h.connected_or_connecting()) {
      if (h.ipcc_disconnect() == 0)
        DRAVEL_EVT("%s(): success ipcc_disconnect", kFn);
      else
        DRAVEL_ERR("%s(): failed to ipcc_disconnect", kFn);
    }
    if (h.connect_with_endpoint(ep) == 0) {
      DRAVEL_EVT("%s(): successful call connect_with_endpoint, scope %d ip 0x%x port %u ", kFn, ep.scope, ep.address,
                 unsigned{ep.port});
      DRAVEL_EVT("%s: id:%d connect request sent to inv.", kFn, 0);
      return;
    }
    DRAVEL_ERR("%s(): connect_with_endpoint failed,scope %d ip 0x%x port %u ", kFn, ep.scope, ep.address,
               unsigned{ep.port});
  }
}

// Body of the inventory thread. dravel_invsvc_client_main has returned 0 by the time a failure
// here matters, so creation and connect errors show up only in the trace, and the thread ends.
void invsvc_thread(DravelInvsvc* c) {
  if (c->handle) {
    DRAVEL_EVT("dravel_invsvc_client_init inv_hdl != NULL (Re-init case)");
    c->handle.reset();
  }
  auto made = c->host->platform->inventory().inv_handle_create(*c->levm);
  if (!made) {
    DRAVEL_ERR("inv_handle_create() failed rc = %d", made.status);
    DRAVEL_ERR("dravel_invsvc_client_thread, init failed rc = %d", made.status);
    return;
  }
  DRAVEL_EVT("inv_handle_create() Success. Register our callbacks inv_hdl %p", static_cast<void*>(made.handle.get()));
  platform::InvCallbacks cbs;
  cbs.connected = [c] {
    c->connected = true;
    DRAVEL_EVT("dravel_inv_connect_cb called ctxt %p", static_cast<void*>(c));
  };
  // The connected flag stays: the service reconnects by itself.
  cbs.disconnected = [] { DRAVEL_EVT("dravel_inv_disconnect_cb called"); };
  cbs.error = [] { DRAVEL_ERR("dravel_inv_error_cb called"); };
  cbs.data_group_response = [](const platform::InvDataGroupResponse& r, void* q) { resp_inv_data_cb(r, q); };
  // The filter dereferences c->handle, which is empty until the assignment below and again after a
  // failed connect.
  cbs.endpoint_filter = [c](const std::vector<platform::InvEndpoint>& eps) {
    if (c->handle) endpoint_filter_cb(c, eps);
  };
  // Callbacks are set before connect() so that no event of the new connection can be missed.
  made.handle->set_callbacks(std::move(cbs));
  c->handle = std::move(made.handle);
  if (c->handle->connect() != 0) {
    DRAVEL_ERR("dravel_invsvc_client_init inv_connect Failed");
    c->handle.reset();
    return;
  }
  DRAVEL_EVT("dravel_invsvc_client_init inv_connect Success %p", static_cast<void*>(c->handle.get()));
  DRAVEL_EVT("In dravel_invsvc_client_thread, Block on Events");
  dravel_worker_loop(*c->levm);
}

// Inventory thread.
void send_query(DravelInvsvc* c, std::unique_ptr<DravelInvQuery> q) {
  auto& inv = c->host->platform->inventory();
  platform::InvDataGroupQuery req;
  const std::vector<unsigned char> eid = {0xFF, 0xFE, 0xFF, 0xFE, 0x00};
  if (int rc = inv.convert_eid_to_tesl_eid(eid, req.eid); rc != 0 || !c->handle) {
    DRAVEL_ERR("inv_retrieve_data_group ret ERR %d", rc);
    return;
  }
  req.type = kInvTypePorts;
  req.subtype = kInvSubtypeIdprom;
  req.field_value = 1;
  req.flags = 0x0B;
  // From here the raw pointer is the request's context. If the request is accepted the response
  // callback frees it, and if it is refused the delete below does.
  DravelInvQuery* raw = q.release();
  if (int rc = c->handle->retrieve_inv_data_group(req, raw); rc != 0) {
    DRAVEL_ERR("inv_retrieve_data_group ret ERR %d", rc);
    delete raw;
    return;
  }
  DRAVEL_EVT("called inv_retrieve_data_group Success");
}

}  // namespace

int dravel_invsvc_client_main(DravelCtx* ctx, DravelInvCallback inv_cb) {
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
  c->inv_cb = std::move(inv_cb);
  DRAVEL_EVT("Starting DRAVEL INVSVC Client thread invsvc_ctxt->inv_hdl %p", static_cast<void*>(c->handle.get()));
  // The thread keeps this raw pointer. It stays valid when ctx->invsvc takes ownership, and the
  // destructor joins the thread before the members go.
  DravelInvsvc* cp = c.get();
  try {
    // Started last, because the thread reads host, levm and inv_cb without a lock.
    c->thread = platform::osag_pthread_create("dravel_invsvc_thd", [cp](std::stop_token) { invsvc_thread(cp); });
  } catch (const std::exception&) {
    DRAVEL_ERR("DRAVEL INVSVC Client pthread create Failed. ");
    return 22;
  }
  ctx->invsvc = std::move(c);
  DRAVEL_EVT("DRAVEL INVSVC Client pthread create is Success.");
  return 0;
}

// Does nothing without a client. Otherwise the destructor waits for the inventory thread, so call
// this from a different thread.
void dravel_invsvc_destroy(DravelCtx& ctx) {
  if (!ctx.invsvc) return;
  DRAVEL_EVT("In invsvc_destroy(), freeing invsvc_ctxt ");
  ctx.invsvc.reset();
}

// A result of 0 does not mean that the query went out: a missing connection, failed allocation or
// refused request is only traced.
int dravel_invsvc_get_invdata_for_location(DravelInvsvc* c, uint32_t place, uint32_t ifhandle) {
  if (!c) {
    DRAVEL_ERR("dravel_invsvc_get_invdata_for_location             invsvc_ctxt is NULL ");
    return 22;
  }
  // The flag is atomic because the inventory thread sets it while callers on other threads read it
  // here.
  if (!c->connected) {
    DRAVEL_EVT("%s: not yet connected to inventory", "dravel_inv_get_data_group");
    return 0;
  }
  std::unique_ptr<DravelInvQuery> q;
  try {
    q = std::make_unique<DravelInvQuery>(DravelInvQuery{place, ifhandle, c});
  } catch (const std::bad_alloc&) {
    DRAVEL_ERR("inv_retrieve_data_group alloc error");
    return 0;
  }
  // The handle belongs to the inventory thread: the query goes out from there.
  c->levm->post([c, q = std::shared_ptr<DravelInvQuery>(q.release())]() mutable {
    // The shared pointer keeps the closure copyable and frees the query if the closure never runs.
    // It cannot give up ownership, so send_query gets its own copy.
    send_query(c, std::unique_ptr<DravelInvQuery>(new DravelInvQuery(*q)));
  });
  return 0;
}

}  // namespace dravel
