#include "dravel/dravel_pktio.h"

#include "dravel/dravel_host.h"
#include "dravel/platform/events.h"

namespace dravel {

DravelPktio::~DravelPktio() {
  if (evm) evm->close();
  thread.join();
  for (auto& c : conns) c.reset();
}

int dravel_pktio_create(DravelCtx* ctx) {
  if (!ctx || !ctx->platform) return 1;
  auto p = dravel_alloc<DravelPktio>();
  if (!p) {
    DRAVEL_ERR("Allocation of dravel PKTIO Failed");
    return 3;
  }
  p->host = ctx;
  auto evm = ctx->platform->events().event_manager_create("dravel_pktio_evm", 15);
  if (!evm) {
    DRAVEL_ERR("PKTIO Infra Init: Creation of EVLOOP failed");
    return 1;
  }
  p->evm = std::move(evm.handle);
  p->lock = dravel_lock_create();
  platform::EventManager* loop = p->evm.get();
  try {
    p->thread = platform::osag_pthread_create("pon_pktio_evloop_thread",
                                              [loop](std::stop_token) { dravel_worker_loop(*loop); });
  } catch (const std::exception&) {
    DRAVEL_ERR("DRAVEL PKTIO Init: Pthread create failed");
    return 3;
  }
  ctx->pktio = std::move(p);
  DRAVEL_EVT("Pon Controller PKTIO Init completed");
  return 0;
}

namespace {

void pktio_recv(DravelPktio* p, DravelPktioConn* conn, const std::vector<const platform::PktioPacket*>& batch) {
  if (!p || !p->host) return;
  unsigned char area[kFrameBytes];
  for (std::size_t i = 0; i < batch.size(); ++i) {
    uint32_t ifh = 0;
    if (int rc = batch[i]->ifhandle(ifh); rc != 0) {
      DRAVEL_ERR("PKTIO Pak Recv: Cannot get ifhandle for packet %d proto %d err %s", static_cast<int>(i),
                 conn->proto, platform::cerr_strerror(rc).c_str());
      continue;
    }
    std::size_t len = 0;
    if (int rc = batch[i]->read(area, sizeof area, len); rc != 0) {
      DRAVEL_ERR("PKTIO Pak Recv: Cannot read packet %d proto %d rc %s", static_cast<int>(i), conn->proto,
                 platform::cerr_strerror(rc).c_str());
      continue;
    }
    if (conn->recv) conn->recv(*p->host, ifh, area, len);
  }
}

}  // namespace

int dravel_pktio_init(DravelPktio* p, uint8_t proto, DravelPktioRecv recv) {
  if (!recv) {
    DRAVEL_ERR("PKTIO Init : Recv Callback fn is NULL");
    return 1;
  }
  for (auto& c : p->conns)
    if (c && c->proto == proto) {
      DRAVEL_EVT("PKTIO Init : proto %d already registered", proto);
      return 0;
    }
  DRAVEL_EVT("PKTIO Init: Entered for proto_id %d", proto);
  std::unique_ptr<DravelPktioConn>* slot = nullptr;
  dravel_lock_take(p->lock.get());
  for (auto& c : p->conns)
    if (!c) {
      slot = &c;
      break;
    }
  if (slot) {
    *slot = std::make_unique<DravelPktioConn>();
    (*slot)->proto = proto;
    (*slot)->recv = std::move(recv);
    DRAVEL_EVT("pktio connection added for proto %d", proto);
  }
  dravel_lock_give(p->lock.get());
  if (!slot) {
    DRAVEL_ERR("Cannot add entry to PKTIO Conn for proto_id %d. Array full", proto);
    return 2;
  }
  DravelPktioConn* conn = slot->get();
  auto made = p->host->platform->pktio().pktio_init(
      proto, [p, conn](platform::PktioConn&, const std::vector<const platform::PktioPacket*>& b) { pktio_recv(p, conn, b); },
      [](platform::PktioConn& c) {
        DRAVEL_EVT("PKTIO Resync:Resync Start proto %d", c.protocol());
        c.resync_start();
        c.resync_end();
        DRAVEL_EVT("PKTIO Resync:Resync end proto %d", c.protocol());
      },
      *p->evm);
  if (!made) {
    DRAVEL_ERR("dravel pktio init() failed for proto %d err: %d", proto, made.status);
    dravel_lock_take(p->lock.get());
    slot->reset();
    dravel_lock_give(p->lock.get());
    return 2;
  }
  dravel_lock_take(p->lock.get());
  conn->handle = std::move(made.handle);
  dravel_lock_give(p->lock.get());
  conn->handle->resync_start();
  conn->handle->resync_end();
  DRAVEL_EVT("pktio connection established for proto %d", proto);
  return 0;
}

}  // namespace dravel
