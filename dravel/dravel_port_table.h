#pragma once
// The port table: router ports that hold a pluggable OLT. Ports enter it on
// link up, are attached to packet I/O once the inventory shows an accepted
// product id, learn their OLTs' MACs from traffic, and leave on link down
// (after five periodic ticks when a MAC was learned). Every operation takes
// `table_lock` (blocking) for its whole work. Any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dravel/dravel_host.h"

namespace dravel {

inline constexpr uint32_t kPortFree = 0;
inline constexpr uint32_t kPortWaitInventory = 1;
inline constexpr uint32_t kPortInvFound = 2;
inline constexpr uint32_t kPortLearned = 3;
inline constexpr uint32_t kPortDeferred = 5;
inline constexpr uint8_t kDeferralTicks = 5;

using DravelMac = std::array<uint8_t, 6>;

// Interface-manager thread.
void dravel_intf_notify(DravelCtx& ctx, const std::string& ifname, uint32_t rack, uint32_t slot, uint32_t instance,
                        uint32_t port, uint32_t ifhandle, uint32_t sub_ifhandle, int link_up);
// Inventory thread; once per entry of an answer.
void dravel_inv_mgr_cb(DravelCtx& ctx, uint32_t rack, uint32_t slot, uint32_t instance, uint32_t port,
                       uint32_t ifhandle, const std::string& name, const std::string& product_id);
// Main thread, every periodic tick.
void handle_intf_down_deferred_action(DravelCtx& ctx);

// Fills the periodic hook.
void dravel_port_table_hooks(DravelCtx& ctx);
// The ports' operations over the started services (packet I/O, interface
// manager, inventory client): the production wiring of `port_ops`.
void dravel_port_ops_from_services(DravelCtx& ctx);

bool dravel_pid_accepted(const std::string& product_id);

// Table operations.
bool add_new_ssfp_entry(DravelCtx& ctx, uint32_t rack, uint32_t slot, uint32_t instance, uint32_t port,
                        uint32_t ifhandle, uint32_t sub_ifhandle);
enum class FreeResult { kNone, kFreed, kDeferred };
FreeResult free_ssfp_entry(DravelCtx& ctx, uint32_t ifhandle);
bool match_ssfp_entry(DravelCtx& ctx, uint32_t ifhandle);
std::optional<DravelPortEntry> get_sfp_entry_ifhandle(DravelCtx& ctx, uint32_t ifhandle);
// An entry in state 3 or 5 holding `mac` among its learned MACs.
std::optional<DravelPortEntry> match_ssfp_entry_mac(DravelCtx& ctx, const DravelMac& mac);
// Records a sub-interface handle on the entry of `ifhandle`.
bool update_ssfp_entry_sm(DravelCtx& ctx, uint32_t ifhandle, uint32_t sub_ifhandle);
// Learns `mac` on the entry of `ifhandle`: state 3, ticks 0; the oldest of
// 16 learned MACs goes when the set is full. The MAC leaves any other entry.
bool update_ssfp_entry_sm(DravelCtx& ctx, uint32_t ifhandle, const DravelMac& mac);

}  // namespace dravel
