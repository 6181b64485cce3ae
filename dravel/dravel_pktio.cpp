/*
 * Carries packets between protocol handlers and the platform's packet I/O, with one connection per
 * protocol id and a worker thread that runs the event loop. dravel_pktio_create sets this up;
 * dravel_pktio_init then fills a slot in conns, dravel_pktio_attach enters interfaces in it, and
 * only after both does dravel_pktio_send accept a frame. One lock guards the slots and their
 * interface tables. It is released before a receive handler runs and before a connection closes,
 * because a handler may send and so take it itself.
 */
#include "dravel/dravel_pktio.h"

#include <algorithm>

#include "dravel/dravel_host.h"
#include "dravel/platform/events.h"

namespace dravel {

namespace {

// The table is filled by position, so the functions must stand in the order of the struct's
// members.
constexpr DravelPktioOps kPktioOps{dravel_pktio_init, dravel_pktio_deinit, dravel_pktio_attach, dravel_pktio_send};

// Lock held.
DravelPktioConn* find_locked(DravelPktio* p, uint8_t proto) {
  // Empty slots are null and are skipped; deinit leaves such gaps anywhere in the array.
  for (auto& c : p->conns)
    if (c && c->proto == proto) return c.get();
  return nullptr;
}

// Takes the lock for the search only.
DravelPktioConn* find_conn(DravelPktio* p, uint8_t proto) {
  if (!dravel_lock_take(p->lock.get())) {
    DRAVEL_ERR("PKTIO Get Conn: Cannot get lock proto_id %d", proto);
    return nullptr;
  }
  DravelPktioConn* c = find_locked(p, proto);
  dravel_lock_give(p->lock.get());
  return c;
}

const char* attach_word(int attach) { return attach ? "attach" : "detach"; }

void pktio_recv(DravelPktio* p, DravelPktioConn* conn, uint8_t proto,
                const std::vector<const platform::PktioPacket*>& batch) {
  if (!p || !dravel_lock_take(p->lock.get())) return;
  // conn is the address captured when the callback was set up. If the slot has since been emptied
  // or given to another connection, the addresses differ and the batch is dropped.
  const bool current = find_locked(p, proto) == conn;
  // Packets are passed on only while the host context owns this very object; otherwise the batch
  // is dropped without a message.
  const bool named = p->host && p->host->pktio.get() == p;
  dravel_lock_give(p->lock.get());
  if (!current) {
    DRAVEL_ERR("PKTIO Pak Recv: Cannot get pktio conn for proto %d", proto);
    return;
  }
  if (!named) return;
  // One area serves the whole batch. A handler must go by len, as bytes of an earlier, longer
  // packet may follow, and must copy what it needs after it returns.
  auto area = std::make_unique<unsigned char[]>(kFrameBytes);
  // The handler runs without the lock: it may send.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    uint32_t ifh = 0;
    if (int rc = batch[i]->ifhandle(ifh); rc != 0) {
      DRAVEL_ERR("PKTIO Pak Recv: Cannot get ifhandle for packet %d proto %d err %s", static_cast<int>(i), proto,
                 platform::cerr_strerror(rc).c_str());
      // A packet that cannot be read is skipped alone; the rest of the batch is still delivered.
      continue;
    }
    std::size_t len = 0;
    if (int rc = batch[i]->read(area.get(), kFrameBytes, len); rc != 0) {
      DRAVEL_ERR("PKTIO Pak Recv: Cannot read packet %d proto %d rc %s", static_cast<int>(i), proto,
                 platform::cerr_strerror(rc).c_str());
      continue;
    }
    if (conn->recv) conn->recv(*p->host, ifh, area.get(), len);
  }
}

// Attaches again the interfaces recorded for a connection. The lock is held throughout, so the
// table cannot change between the start and the end mark.
void pktio_resync(DravelPktio* p, platform::PktioConn& c) {
  DRAVEL_EVT("PKTIO Resync:Resync callback %d", c.protocol());
  if (!dravel_lock_take(p->lock.get())) {
    DRAVEL_ERR("PKTIO Resync cb: Cannot get lock ");
    return;
  }
  DravelPktioConn* conn = find_locked(p, c.protocol());
  // The handle must be the one stored in the slot. A resync that arrives before init has stored it
  // ends here, and init marks its own start and end afterwards.
  if (!conn || conn->handle.get() != &c) {
    DRAVEL_ERR("PKTIO Resync: PI Conn is invalid");
    dravel_lock_give(p->lock.get());
    return;
  }
  DRAVEL_EVT("PKTIO Resync:Resync Start proto %d", conn->proto);
  c.resync_start();
  for (uint32_t ifh : conn->ifhandles) {
    // Zero marks a free place in the table.
    if (ifh == 0) continue;
    DRAVEL_EVT("PKTIO Resync:Resync proto %d ifhandle %x", conn->proto, ifh);
    platform::Status status = 0;
    // A failure is only logged, so the other interfaces are still tried and the end mark is still
    // reached.
    if (int rc = c.attach2(ifh, platform::kPktioAttach, status); rc != 0)
      DRAVEL_ERR("PKTIO Resync Attach Proto %d ifh %x: pktio_attach2() failed with code %d", conn->proto, ifh, rc);
  }
  c.resync_end();
  DRAVEL_EVT("PKTIO Resync:Resync end proto %d", conn->proto);
  dravel_lock_give(p->lock.get());
}

}  // namespace

DravelPktio::~DravelPktio() {
  // The loop is closed before the join, and the connections go only when the worker thread has
  // ended, so no callback on it can meet a connection being destroyed.
  if (evm) evm->close();
  thread.join();
  for (auto& c : conns) c.reset();
}

// Returns 0 when the worker runs, 1 for a missing context or platform or a failed event loop, and
// 3 when memory or the thread could not be had.
int dravel_pktio_create(DravelCtx* ctx) {
  if (!ctx || !ctx->platform) return 1;
  auto p = dravel_alloc<DravelPktio>();
  if (!p) {
    DRAVEL_ERR("Allocation of dravel PKTIO Failed");
    return 3;
  }
  p->host = ctx;
  p->ops = &kPktioOps;
  auto evm = ctx->platform->events().event_manager_create("dravel_pktio_evm", 15);
  if (!evm) {
    DRAVEL_ERR("PKTIO Infra Init: Creation of EVLOOP failed");
    return 1;
  }
  p->evm = std::move(evm.handle);
  p->lock = dravel_lock_create();
  // The thread gets the event manager's own address, which does not change when p moves into the
  // context below.
  platform::EventManager* loop = p->evm.get();
  // Thread creation reports failure by throwing; it is turned into a return code here.
  try {
    p->thread = platform::osag_pthread_create("pon_pktio_evloop_thread",
                                              [loop](std::stop_token) { dravel_worker_loop(*loop); });
  } catch (const std::exception&) {
    DRAVEL_ERR("DRAVEL PKTIO Init: Pthread create failed");
    return 3;
  }
  // The context takes ownership last, so a failed start leaves ctx->pktio as it was.
  ctx->pktio = std::move(p);
  DRAVEL_EVT("Pon Controller PKTIO Init completed");
  return 0;
}

// Returns 0 for a new or an already registered protocol, 1 for an empty handler and 2 for every
// other failure. The inner codes, such as 3 for a full array, appear only in the trace.
int dravel_pktio_init(DravelPktio* p, uint8_t proto, DravelPktioRecv recv) {
  if (!recv) {
    DRAVEL_ERR("PKTIO Init : Recv Callback fn is NULL");
    return 1;
  }
  // A second registration succeeds without change: the first handler stays and the new one is
  // dropped.
  if (find_conn(p, proto)) {
    DRAVEL_EVT("PKTIO Init : proto %d already registered", proto);
    return 0;
  }
  DRAVEL_EVT("PKTIO Init: Entered for proto_id %d", proto);
  if (!dravel_lock_take(p->lock.get())) {
    DRAVEL_ERR("PKTIO Add Conn: Cannot get lock proto_id %d", proto);
    DRAVEL_ERR("Adding PKTIO Conn failed rc : %d for proto id %d", 5, proto);
    return 2;
  }
  auto slot = std::find(p->conns.begin(), p->conns.end(), nullptr);
  int rc = 0;
  if (slot == p->conns.end()) {
    DRAVEL_ERR("Cannot add entry to PKTIO Conn for proto_id %d. Array full", proto);
    rc = 3;
  } else if (auto c = dravel_alloc<DravelPktioConn>(); !c) {
    DRAVEL_ERR("Cannot allocate memory for PKTIO Conn for proto id %d", proto);
    rc = 3;
  } else {
    c->pktio = p;
    c->proto = proto;
    c->recv = std::move(recv);
    *slot = std::move(c);
    DRAVEL_EVT("pktio connection added for proto %d", proto);
  }
  dravel_lock_give(p->lock.get());
  if (rc != 0) {
    DRAVEL_ERR("Adding PKTIO Conn failed rc : %d for proto id %d", rc, proto);
    return 2;
  }
  // The slot is filled before the platform connection is opened, so a packet that arrives at once
  // already finds its connection in pktio_recv.
  DravelPktioConn* conn = slot->get();
  // The lock is free during this call, because both callbacks take it and may run on the worker
  // thread.
  auto made = p->host->platform->pktio().pktio_init(
      proto,
      [p, conn, proto](platform::PktioConn&, const std::vector<const platform::PktioPacket*>& b) {
        pktio_recv(p, conn, proto, b);
      },
      [p](platform::PktioConn& c) { pktio_resync(p, c); }, *p->evm);
  // Gives the slot back after a failure, so that the protocol can be registered again.
  auto drop_slot = [&] {
    if (dravel_lock_take(p->lock.get())) {
      slot->reset();
      dravel_lock_give(p->lock.get());
    }
  };
  if (!made) {
    DRAVEL_ERR("dravel pktio init() failed for proto %d err: %d", proto, made.status);
    drop_slot();
    return 2;
  }
  if (!dravel_lock_take(p->lock.get())) {
    DRAVEL_ERR("PKTIO update Conn: Cannot get lock proto_id %d", proto);
    DRAVEL_ERR("dravel pktio init(): update failed for proto %d rc %d", proto, 5);
    // The platform connection closes before the slot is emptied, because its receive callback
    // still holds the address of the slot's connection.
    made.handle.reset();
    drop_slot();
    return 2;
  }
  // Stored under the lock, since send and resync read the handle under it.
  conn->handle = std::move(made.handle);
  platform::PktioConn* handle = conn->handle.get();
  dravel_lock_give(p->lock.get());
  // A new connection has no interfaces to attach again, so nothing stands between the two marks.
  handle->resync_start();
  handle->resync_end();
  DRAVEL_EVT("pktio connection established for proto %d", proto);
  return 0;
}

// Works in three steps: take the handle out under the lock, close it without the lock, then empty
// the slot under the lock. Returns 1 if the protocol is not registered and 5 if the slot could not
// be emptied.
int dravel_pktio_deinit(DravelPktio* p, uint8_t proto) {
  DravelPktioConn* conn = find_conn(p, proto);
  if (!conn) {
    DRAVEL_ERR("PKTIO Deinit: Proto Id %d not registered", proto);
    return 1;
  }
  std::unique_ptr<platform::PktioConn> handle;
  if (dravel_lock_take(p->lock.get())) {
    // From here on a send finds the slot without a handle and is refused. The slot itself must
    // stay until the close is done, as a receive under way still uses its handler.
    handle = std::move(conn->handle);
    dravel_lock_give(p->lock.get());
  }
  // Closing waits for a receive under way, whose handler may send and so
  // take the lock: it is closed without the lock held.
  handle.reset();
  int rc = 0;
  if (!dravel_lock_take(p->lock.get())) {
    DRAVEL_ERR("PKTIO Delete Conn: Cannot get lock proto_id %d", proto);
    rc = 5;
  } else {
    // The slot is found by address and not by protocol, so only the connection that was just
    // closed is removed.
    for (auto& c : p->conns)
      if (c.get() == conn) c.reset();
    dravel_lock_give(p->lock.get());
    DRAVEL_EVT("PKTIO Delete Conn: Deleted proto_id %d", proto);
  }
  if (rc != 0) DRAVEL_ERR("PKTIO  Deinit: Deletion failed for proto %d", proto);
  DRAVEL_EVT("PKTIO Deinit: proto %d - DONE rc %d", proto, rc);
  return rc;
}

// Keeps the interface table and the platform in step. Attaching enters the handle first and takes
// it out again if the platform refuses; detaching removes it first. Returns 1 for no usable
// connection, 3 for a full table, 4 for a platform failure and 5 when an attach cannot get the
// lock.
int dravel_pktio_attach(DravelPktio* p, uint8_t proto, uint32_t ifhandle, int attach) {
  const char* word = attach_word(attach);
  DravelPktioConn* conn = find_conn(p, proto);
  if (!conn) {
    DRAVEL_ERR("PKTIO %s Intf %x: Proto Id %d not registered", word, ifhandle, proto);
    return 1;
  }
  if (!conn->handle) {
    DRAVEL_ERR("PKTIO %s Intf %x proto %d: PI PKTIO Conn is invalid", word, ifhandle, proto);
    return 1;
  }
  DRAVEL_EVT("PKTIO Attach/Detach: PKTIO %s Intf %x proto %d", word, ifhandle, proto);
  auto remove = [&]() -> int {
    if (!dravel_lock_take(p->lock.get())) {
      DRAVEL_ERR("PKTIO Del intf Conn: Cannot get lock proto_id %d ifh %x", proto, ifhandle);
      return 5;
    }
    auto it = std::find(conn->ifhandles.begin(), conn->ifhandles.end(), ifhandle);
    // A handle that is not in the table is logged but is no failure.
    if (it != conn->ifhandles.end()) {
      *it = 0;
      DRAVEL_EVT("Deleted ifHandle %x from pktio conn proto %d", ifhandle, proto);
    } else {
      DRAVEL_ERR("Cannot del ifhandle %x to PKTIO Conn proto %d - not found", ifhandle, proto);
    }
    dravel_lock_give(p->lock.get());
    return 0;
  };
  if (attach) {
    int rc = 0;
    if (!dravel_lock_take(p->lock.get())) {
      DRAVEL_ERR("PKTIO Add intf Conn: Cannot get lock proto_id %d ifh %x", proto, ifhandle);
      rc = 5;
    } else {
      // The connection was found in an earlier hold of the lock, so it is looked up again before
      // its table is changed.
      if (find_locked(p, proto) != conn) {
        DRAVEL_ERR("Cannot add ifhandle %x to PKTIO Conn proto %d - Conn not found", ifhandle, proto);
        rc = 1;
      } else if (std::find(conn->ifhandles.begin(), conn->ifhandles.end(), ifhandle) != conn->ifhandles.end()) {
        // A repeated attach takes no second place in the table, but the platform is still asked
        // below.
        DRAVEL_EVT("Add ifHandle %x proto %d - Entry Exists", ifhandle, proto);
      } else if (auto free = std::find(conn->ifhandles.begin(), conn->ifhandles.end(), 0u);
                 free == conn->ifhandles.end()) {
        DRAVEL_ERR("Cannot add ifhandle %x to PKTIO Conn proto %d -Table full", ifhandle, proto);
        rc = 3;
      } else {
        *free = ifhandle;
        DRAVEL_EVT("Add ifHandle %x to pktio conn proto %d", ifhandle, proto);
      }
      dravel_lock_give(p->lock.get());
    }
    if (rc != 0) {
      DRAVEL_ERR("PKTIO Attach Intf %x proto %d: failed to update pktio conn rc %d", ifhandle, proto, rc);
      return rc;
    }
  } else {
    // The result is not used: the platform is told to detach even if the table had no such entry.
    remove();
  }
  platform::Status status = 0;
  const int op = attach ? platform::kPktioAttach : platform::kPktioDetach;
  if (int rc = conn->handle->attach2(ifhandle, op, status); rc != 0) {
    DRAVEL_ERR("PKTIO %s Proto %d ifh %x: pktio_attach2() failed with code %d", word, proto, ifhandle, rc);
    if (attach) remove();
    return 4;
  }
  // The call can succeed while the interface is refused: rc tells of the call and status of the
  // interface, and both must be 0.
  if (status != 0) {
    DRAVEL_ERR("PKTIO %s Proto %d ifh %x: pktio_attach2() failed with status %d", word, proto, ifhandle, status);
    if (attach) remove();
    return 4;
  }
  DRAVEL_EVT("PKTIO Attach/Detach: PKTIO %s Intf %x proto %d - DONE", word, ifhandle, proto);
  return 0;
}

namespace {

// Lock held.
int send_locked(DravelPktio* p, DravelPktioConn* conn, uint32_t ifh, const unsigned char* frame, std::size_t len) {
  // Builds a batch of one packet and hands it over. Returns 3 if the batch cannot be had and 6 if
  // the packet cannot be made ready; until the hand-over the packet belongs to this function and
  // is freed on every early return.
  const uint8_t proto = conn->proto;
  auto& io = p->host->platform->pktio();
  std::vector<std::unique_ptr<platform::PktioPacketCtx>> batch;
  if (io.pkt_array_alloc(1, batch) != 0) {
    DRAVEL_ERR("PKTIO Send: Intf %x proto %d: PKTIO PKT Array alloc failed", ifh, proto);
    return 3;
  }
  // The packet is allocated at the full frame size; the real length travels as an attribute below.
  auto pkt = io.pkt_alloc(kFrameBytes);
  if (!pkt) {
    DRAVEL_ERR("PKTIO Send: Intf %x proto %d: PKTIO PKT allocation failed %d", ifh, proto, pkt.status);
    return 6;
  }
  if (!pkt.handle->data()) {
    DRAVEL_ERR("PKTIO Send: Intf %x proto %d: PKTIO PKT buffer is invalid", ifh, proto);
    return 6;
  }
  auto& c = *pkt.handle;
  if (int rc = c.write(0, frame, len); rc != 0) {
    DRAVEL_ERR("PKTIO Send: Intf %x proto %d: PKTIO PKT write packet dat faileda %s", ifh, proto,
               platform::cerr_strerror(rc).c_str());
    return 6;
  }
  struct Attr {
    uint32_t id, value;
    const char* what;
  };
  const Attr attrs[] = {{platform::kPktAttrIfhandle, ifh, "ifhandle"},
                        {platform::kPktAttrDirection, 1, "direction"},
                        {platform::kPktAttrLength, static_cast<uint32_t>(len), "length"},
                        {platform::kPktAttrQos, 4, "QOS"}};
  // The first attribute that fails stops the send, so no packet goes out with only part of them
  // set. The text in each row serves the trace.
  for (const auto& a : attrs)
    if (int rc = c.set_attr(a.id, a.value); rc != 0) {
      DRAVEL_ERR("PKTIO Send: Intf %x proto %d: PKTIO PKT set %s failed %s", ifh, proto, a.what,
                 platform::cerr_strerror(rc).c_str());
      return 6;
    }
  batch.push_back(std::move(pkt.handle));
  // The batch now belongs to the platform. The 0 below means that the packet was handed over, not
  // that it has left the interface.
  conn->handle->pd_intf_send(std::move(batch));
  return 0;
}

}  // namespace

int dravel_pktio_send(DravelPktio* p, uint8_t proto, uint32_t ifhandle, const unsigned char* frame, std::size_t len) {
  if (!frame) {
    DRAVEL_ERR("PKTIO Send %x: Proto Id %d - buffer is invalid", ifhandle, proto);
    return 1;
  }
  // One hold from the look-up to the hand-over: a deinit on another thread
  // cannot take the connection away in between.
  if (!dravel_lock_take(p->lock.get())) {
    DRAVEL_ERR("PKTIO Send: Cannot get lock ");
    return 5;
  }
  int rc = 0;
  // The lock is already held here, so the search must not go through find_conn, which takes it
  // itself.
  DravelPktioConn* conn = find_locked(p, proto);
  if (!conn) {
    DRAVEL_ERR("PKTIO Send %x: Proto Id %d not registered", ifhandle, proto);
    rc = 1;
  } else if (!conn->handle) {
    DRAVEL_ERR("PKTIO Send: Intf %x proto %d: PI PKTIO Conn is invalid", ifhandle, proto);
    rc = 1;
  } else if (ifhandle == 0 ||
             std::find(conn->ifhandles.begin(), conn->ifhandles.end(), ifhandle) == conn->ifhandles.end()) {
    // Zero is refused by its own test, because free places hold 0 and the search would take one
    // for an attached interface.
    DRAVEL_ERR("PKTIO Send: Intf %x proto %d: Intf not attached", ifhandle, proto);
    rc = 1;
  } else {
    rc = send_locked(p, conn, ifhandle, frame, len);
  }
  dravel_lock_give(p->lock.get());
  return rc;
}

}  // namespace dravel
