/*
 * Keeps the table of SFP ports and moves each entry through its states. A link-up adds an entry
 * that waits for inventory and asks for the module's data; the answer either attaches the port to
 * packet I/O or clears the entry. Learning a MAC makes the port learned, and a link-down then only
 * defers its deletion, which a periodic pass completes unless a MAC is learned again first. Table
 * access goes through one lock, held by a guard for the length of a function, and lookups hand out
 * copies. The services are reached through port_ops, which the last function fills in.
 */
#include "dravel/dravel_port_table.h"

#include "dravel/dravel_ifmon.h"
#include "dravel/dravel_invsvc_client.h"
#include "dravel/dravel_pktio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dravel {

namespace {

// Blocking: the lock is held only for table work, so waiting is short and a
// frame or an update is never lost to contention.
class TableGuard {
 public:
  // Taking the lock can fail, so a caller must test the guard before it touches the table. held_
  // is initialised from lock_, so lock_ has to stay declared first.
  explicit TableGuard(DravelCtx& ctx) : lock_(ctx.table_lock.get()), held_(dravel_lock_take(lock_)) {}
  ~TableGuard() {
    if (held_) dravel_lock_give(lock_);
  }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  DravelLock* lock_;
  bool held_;
};

// The caller must hold the table lock, and the pointer is good only while it does. Only the main
// handle is compared, not sub_ifhandle.
DravelPortEntry* find_ifh(DravelCtx& ctx, uint32_t ifh) {
  for (auto& e : ctx.port_table)
    if (e.valid && e.ifhandle == ifh) return &e;
  return nullptr;
}

// Searches the first mac_count places only, so the zeroed ones behind them cannot match an
// all-zero address.
bool holds_mac(const DravelPortEntry& e, const DravelMac& mac) {
  return std::find(e.macs.begin(), e.macs.begin() + e.mac_count, mac) != e.macs.begin() + e.mac_count;
}

// Keeps the single mac field equal to the first list element, or zero when the list is empty. It
// must follow every change to macs.
void sync_first_mac(DravelPortEntry& e) { e.mac = e.mac_count ? e.macs[0] : DravelMac{}; }

// Closes the gap by moving later addresses down, which keeps the oldest first: A, B, C without B
// becomes A, C and a zeroed place. The argument may refer to an element of macs itself, since it
// is read only by the search, before anything moves.
void drop_mac(DravelPortEntry& e, const DravelMac& mac) {
  auto end = e.macs.begin() + e.mac_count;
  auto it = std::find(e.macs.begin(), end, mac);
  if (it == end) return;
  std::copy(it + 1, end, it);
  --e.mac_count;
  e.macs[e.mac_count] = {};
  sync_first_mac(e);
}

void clear_entry(DravelPortEntry& e) { e = DravelPortEntry{}; }

// A failure is only traced: the entry is already gone by then, so nothing here tries again.
void detach(DravelCtx& ctx, uint32_t ifh) {
  if (!ctx.port_ops.detach) return;
  if (ctx.port_ops.detach(ifh) != 0) DRAVEL_ERR("PKTIO Detach Failed for SSFP Interface ifh %x", ifh);
}

}  // namespace

// Compares prefixes, so any ending is accepted. A pid shorter than the prefix, or an empty one,
// does not match.
bool dravel_pid_accepted(const std::string& pid) {
  return pid.compare(0, 13, "KVR-ZBQNA-52D") == 0 || pid.compare(0, 15, "QXJ-72K-VDR48-M") == 0;
}

bool add_new_ssfp_entry(DravelCtx& ctx, uint32_t rack, uint32_t slot, uint32_t instance, uint32_t port,
                        uint32_t ifh, uint32_t sub_ifh) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("add_new_ssfp_entry: Cannot get lock -%d/%d/%d/%d", rack, slot, instance, port);
    return false;
  }
  // A repeated link-up succeeds and leaves the entry as it is, so a learned port does not fall
  // back to waiting for inventory.
  if (find_ifh(ctx, ifh)) {
    DRAVEL_EVT("add_new_ssfp_entry: Entry present for %x", ifh);
    return true;
  }
  for (auto& e : ctx.port_table) {
    if (e.valid) continue;
    clear_entry(e);
    e.ifhandle = ifh;
    e.sub_ifhandle = sub_ifh;
    e.rack = rack;
    e.slot = slot;
    e.instance = instance;
    e.port = port;
    e.state = kPortWaitInventory;
    e.valid = 1;
    DRAVEL_EVT("add_new_ssfp_entry: ifh %x", ifh);
    return true;
  }
  DRAVEL_ERR("free_ssfp_entry: Cannot get free entry");
  DRAVEL_ERR("add_new_ssfp_entry: Entry not added for %x", ifh);
  return false;
}

// The result tells the caller whether to detach: only kFreed means that the entry is gone. A
// learned port is deferred first, but a second call for a port already deferred frees it at once.
FreeResult free_ssfp_entry(DravelCtx& ctx, uint32_t ifh) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("free_ssfp_entry: Cannot get lock -%x", ifh);
    return FreeResult::kNone;
  }
  DravelPortEntry* e = find_ifh(ctx, ifh);
  if (!e) return FreeResult::kNone;
  if (e->state == kPortLearned) {
    // The tick count needs no reset here, because the MAC update that sets kPortLearned also sets
    // it to 0.
    e->state = kPortDeferred;
    DRAVEL_EVT("free_ssfp_entry:ifh:0x%x moved to deferred state", ifh);
    return FreeResult::kDeferred;
  }
  clear_entry(*e);
  DRAVEL_EVT("free_ssfp_entry: Entry for %x", ifh);
  return FreeResult::kFreed;
}

bool match_ssfp_entry(DravelCtx& ctx, uint32_t ifh) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("match_ssfp_entry: Cannot get lock -%x", ifh);
    return false;
  }
  return find_ifh(ctx, ifh) != nullptr;
}

// Returns a copy, which stays usable after the lock is given back. A sub_ifhandle of 0 means there
// is none, so looking up handle 0 does not match on it.
std::optional<DravelPortEntry> get_sfp_entry_ifhandle(DravelCtx& ctx, uint32_t ifh) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("get_sfp_entry_ifhandle: Cannot get lock -%x", ifh);
    return std::nullopt;
  }
  for (const auto& e : ctx.port_table)
    if (e.valid && (e.ifhandle == ifh || (e.sub_ifhandle != 0 && e.sub_ifhandle == ifh))) return e;
  return std::nullopt;
}

// Deferred ports still match, so a MAC is found until its port is really deleted.
std::optional<DravelPortEntry> match_ssfp_entry_mac(DravelCtx& ctx, const DravelMac& mac) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("match_ssfp_entry_mac: Cannot get lock");
    return std::nullopt;
  }
  for (const auto& e : ctx.port_table)
    if (e.valid && (e.state == kPortLearned || e.state == kPortDeferred) && holds_mac(e, mac)) return e;
  return std::nullopt;
}

bool update_ssfp_entry_sm(DravelCtx& ctx, uint32_t ifh, uint32_t sub_ifh) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("update_ssfp_entry_sm: Cannot get lock -%x", ifh);
    return false;
  }
  DravelPortEntry* e = find_ifh(ctx, ifh);
  if (!e) return false;
  e->sub_ifhandle = sub_ifh;
  return true;
}

// Makes the port learned whatever state it was in and leaves the address on this port alone. For a
// deferred port this cancels the pending deletion.
bool update_ssfp_entry_sm(DravelCtx& ctx, uint32_t ifh, const DravelMac& mac) {
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("update_ssfp_entry_sm: Cannot get lock -%x", ifh);
    return false;
  }
  DravelPortEntry* e = find_ifh(ctx, ifh);
  if (!e) return false;
  // An OLT that moved: it leaves its old (deferred) port.
  for (auto& other : ctx.port_table)
    if (&other != e && other.valid) drop_mac(other, mac);
  if (!holds_mac(*e, mac)) {
    // When the list is full the oldest address goes. With n places that leaves n - 1 addresses,
    // and the new one is written at index n - 1.
    if (e->mac_count == e->macs.size()) drop_mac(*e, e->macs[0]);
    e->macs[e->mac_count++] = mac;
    sync_first_mac(*e);
  }
  e->state = kPortLearned;
  e->deferral_ticks = 0;
  return true;
}

void dravel_intf_notify(DravelCtx& ctx, const std::string& ifname, uint32_t rack, uint32_t slot, uint32_t instance,
                        uint32_t port, uint32_t ifh, uint32_t sub_ifh, int link_up) {
  if (!ctx.port_ops.attach) return;
  if (!ctx.port_ops.inventory_query) {
    DRAVEL_ERR("intf_notify: Inventory Manager is not initialized");
    return;
  }
  DRAVEL_EVT("dravel_intf_notify: intf %s %d/%d/%d/%d state: %d ifh: %x subintf_ifh: %x", ifname.c_str(), rack, slot,
             instance, port, link_up, ifh, sub_ifh);
  if (!link_up) {
    // A deferred port stays attached; handle_intf_down_deferred_action detaches it later. The
    // guard inside free_ssfp_entry has already released the lock when detach is called.
    if (free_ssfp_entry(ctx, ifh) == FreeResult::kFreed) detach(ctx, ifh);
    return;
  }
  if (!add_new_ssfp_entry(ctx, rack, slot, instance, port, ifh, sub_ifh)) {
    DRAVEL_ERR("Cannot add new SFP to db");
    return;
  }
  // Packs the location into one byte for each part: 0/2/1/5 gives 0x00020105. Higher bits of a
  // part are cut off so that they cannot spill into its neighbour.
  const uint32_t place = (rack & 0xff) << 24 | (slot & 0xff) << 16 | (instance & 0xff) << 8 | (port & 0xff);
  if (ctx.port_ops.inventory_query(place, ifh) != 0)
    DRAVEL_ERR("intf_notify: Inventory Manager query failed");
  else
    DRAVEL_EVT("dravel_intf_notify: queried inv mgr for ifh %x", ifh);
}

void dravel_inv_mgr_cb(DravelCtx& ctx, uint32_t rack, uint32_t slot, uint32_t instance, uint32_t port, uint32_t ifh,
                       const std::string& name, const std::string& pid) {
  if (!ctx.port_ops.attach) return;
  DRAVEL_EVT("ifname %s pid %s", name.c_str(), pid.c_str());
  char loc[25];
  std::snprintf(loc, sizeof loc, "%d/%d/%d/%d-IDPROM", rack, slot, instance, port);
  const std::string_view want(loc);
  const auto at = name.find(want);
  // The name must end with the location text: for 0/2/1/5 it has to finish in "0/2/1/5-IDPROM".
  // Other text may stand before it, but not after it.
  if (at == std::string::npos || name.size() - at != want.size()) {
    DRAVEL_ERR("dravel_inv_mgr_cb: LOCATION does not match");
    return;
  }
  DRAVEL_EVT("dravel_inv_mgr_cb: LOCATION match found");
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("dravel_inv_mgr_cb: Cannot get lock");
    return;
  }
  DravelPortEntry* e = find_ifh(ctx, ifh);
  // An answer that comes late or twice is dropped here: the port has been freed or has already
  // left the waiting state.
  if (!e || e->state != kPortWaitInventory) return;
  if (dravel_pid_accepted(pid)) {
    e->state = kPortInvFound;
    DRAVEL_EVT("dravel_inv_mgr_cb: current state moved to PON_SFP_INV_FOUND");
    // Called with the table lock still held, unlike the detach on link-down. If it fails, the
    // entry stays in kPortInvFound.
    if (ctx.port_ops.attach(ifh) != 0) DRAVEL_ERR("PKTIO Attach Failed for SSFP Interface ifh %x", ifh);
    return;
  }
  clear_entry(*e);
  DRAVEL_EVT("dravel_inv_mgr_cb: PID does not match so freed entry");
}

// Counts one tick for each deferred port per call and deletes the port in the call that brings the
// count to kDeferralTicks; earlier calls only count.
void handle_intf_down_deferred_action(DravelCtx& ctx) {
  if (!ctx.port_ops.detach) return;
  TableGuard g(ctx);
  if (!g) {
    DRAVEL_ERR("handle_intf_down_deferred_action: Cannot get lock");
    return;
  }
  for (auto& e : ctx.port_table) {
    if (!e.valid || e.state != kPortDeferred) continue;
    ++e.deferral_ticks;
    DRAVEL_EVT("Handle intf down deferred action for ifh %x del_defer:%d", e.ifhandle, e.deferral_ticks);
    if (e.deferral_ticks < kDeferralTicks) continue;
    // Saved first, because clearing the entry wipes the handle that detach needs.
    const uint32_t ifh = e.ifhandle;
    clear_entry(e);
    DRAVEL_EVT("Handle intf down:ifh:0x%x entry deleted", ifh);
    detach(ctx, ifh);
  }
}

void dravel_port_table_hooks(DravelCtx& ctx) {
  ctx.hooks.deferred_port_deletions = [](DravelCtx& c) { handle_intf_down_deferred_action(c); };
  ctx.hooks.intf_notify = dravel_intf_notify;
  ctx.hooks.inv_mgr_cb = dravel_inv_mgr_cb;
}

// The lambdas hold ctx by reference, so ctx must outlive port_ops and stay at its address.
void dravel_port_ops_from_services(DravelCtx& ctx) {
  // The ports are reached through packet I/O, the interface manager and the
  // inventory client once start-up has made them; until then every call
  // fails as a service that is not there.
  ctx.port_ops.attach = [&ctx](uint32_t ifh) {
    return ctx.pktio && ctx.pktio->ops ? ctx.pktio->ops->attach(ctx.pktio.get(), kPonProtocol, ifh, 1) : 1;
  };
  ctx.port_ops.detach = [&ctx](uint32_t ifh) {
    return ctx.pktio && ctx.pktio->ops ? ctx.pktio->ops->attach(ctx.pktio.get(), kPonProtocol, ifh, 0) : 1;
  };
  ctx.port_ops.send = [&ctx](uint32_t ifh, const unsigned char* frame, std::size_t len) {
    return ctx.pktio && ctx.pktio->ops ? ctx.pktio->ops->send(ctx.pktio.get(), kPonProtocol, ifh, frame, len) : 1;
  };
  ctx.port_ops.parent_ifhandle = [&ctx](uint32_t ifh, uint32_t& parent) {
    // Turns the service's 0 for success into true; a missing interface manager or operation gives
    // false.
    return ctx.ifmon && ctx.ifmon->ops && ctx.ifmon->ops->get_parent &&
           ctx.ifmon->ops->get_parent(ctx.ifmon.get(), ifh, parent) == 0;
  };
  ctx.port_ops.inventory_query = [&ctx](uint32_t place, uint32_t ifh) {
    return ctx.invsvc ? dravel_invsvc_get_invdata_for_location(ctx.invsvc.get(), place, ifh) : 1;
  };
}

}  // namespace dravel
