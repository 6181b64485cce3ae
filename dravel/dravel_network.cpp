/*
 * Moves Ethernet frames between a veth socket and the router ports, and sets up and removes the
 * veth pair. Set-up goes in order: the pair is made and one end moved into the VRF namespace, then
 * the raw socket is opened, then a reader thread starts with a copy of the descriptor. Frames from
 * the veth gain a 4-byte tag and go out by destination MAC, or to several ports on broadcast.
 * Frames from ports lose that tag, teach their source MAC and are written to the same socket. The
 * threads share the port table under table_lock, and the reader is joined before its descriptor is
 * closed.
 */
#include "dravel/dravel_network.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dravel/dravel_opdata.h"
#include "dravel/dravel_port_table.h"

namespace dravel {

namespace {

// Both limits are inclusive and apply before the bridge adds its tag: 1517 bytes pass and leave as
// 1521, while 1518 are dropped.
constexpr std::size_t kVethMin = 15;
constexpr std::size_t kVethMax = 1517;
// Measured while the tag is still on, so 17 bytes from a port become 13 on the veth.
constexpr std::size_t kToVethMin = 17;
// How often a waiting reader looks at its stop request.
constexpr int kReaderPollMs = 100;

// Hands `code` back so a caller can return it directly. Nothing is undone here: a pair or socket
// already made stays, and the next dravel_network_init deals with what it finds.
int fail(DravelCtx& ctx, int code, const char* reason) {
  ctx.network_state = "INIT Failure";
  dravel_oper_install_failed(ctx, reason);
  return code;
}

// A missing namespace and a missing device both give a non-zero exit code, so false covers either.
// VRF "blue" is looked up as namespace "vrf-blue".
bool glb_in_vrf(DravelCtx& ctx, const std::string& vrf) {
  return dravel_run_cmd(&ctx, {"ip", "netns", "exec", "vrf-" + vrf, "ip", "address", "show", kVethGlb}) == 0;
}

// The outer tag the kernel took off into the auxiliary data goes back at
// offset 12, so a tagged frame from the container keeps its tag behind ours.
// `len` is the received length; `cap` what buf holds. Returns the length.
std::size_t restore_tag(unsigned char* buf, std::size_t len, std::size_t cap, msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
    tpacket_auxdata aux;
    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
    // The valid flag tells a real tag whose TCI is 0 from no tag at all. A non-zero TCI counts as
    // a tag even without the flag.
    if (!(aux.tp_status & TP_STATUS_VLAN_VALID) && aux.tp_vlan_tci == 0) return len;
    // Cut short or too long to forward: only the length matters then.
    if (len < 12 || len + 4 > cap) return len + 4;
    const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
    // The regions overlap, hence memmove. A 64-byte frame with a VID 100 tag arrives as 60 bytes:
    // bytes 12 to 59 move to 16 to 63, 81 00 00 64 fills the gap, and 64 is returned.
    std::memmove(buf + 16, buf + 12, len - 12);
    buf[12] = static_cast<unsigned char>(tpid >> 8);
    buf[13] = static_cast<unsigned char>(tpid);
    buf[14] = static_cast<unsigned char>(aux.tp_vlan_tci >> 8);
    buf[15] = static_cast<unsigned char>(aux.tp_vlan_tci);
    return len + 4;
  }
  return len;
}

// Ends on a stop request, on a poll error other than EINTR, or when the descriptor is no longer a
// usable socket. Other receive errors are survived.
void reader_loop(DravelCtx& ctx, int fd, std::stop_token st) {
  // The longest frame forwarded, one byte more to see a longer one, and a tag.
  unsigned char buf[kVethMax + 1 + 4];
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kReaderPollMs);
    if (r < 0 && errno != EINTR) return;
    // A timeout and an interrupted poll both lead back to the stop check, so a stop is noticed
    // within about one poll interval.
    if (r <= 0) continue;
    if (p.revents & POLLNVAL) return;
    sockaddr_ll from{};
    // The read may fill 1518 of the 1522 bytes; the last four stay free for restore_tag to shift
    // into.
    iovec iov{buf, kVethMax + 1};
    alignas(cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    // MSG_TRUNC returns the frame's real length even when the buffer held less, so a 4000-byte
    // frame yields 4000 and is dropped by length instead of being forwarded cut short.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0) {
      if (errno == EBADF || errno == ENOTSOCK) return;
      // A link going down is reported once (ENETDOWN); the socket stays bound
      // and receives again when the link is back, so the reader goes on.
      if (errno != EINTR && errno != EAGAIN) DRAVEL_ERR("dravel_evloop_thread: receive failed %d", errno);
      continue;
    }
    // Our own writes towards the container come back on a packet socket.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    // The tag goes back before the length check, so the limit includes the container's own tag:
    // 1513 bytes plus a tag make 1517 and pass, 1514 make 1518 and do not.
    dravel_veth_frame(ctx, buf, restore_tag(buf, static_cast<std::size_t>(n), sizeof buf, msg));
  }
}

// Returns a descriptor the caller owns, or -1 with nothing left open. The interface is looked up
// in the calling thread's network namespace, so that must be the one holding veth_pon_zqrns.
int open_socket() {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    DRAVEL_ERR("Socket Creation failed %d", errno);
    return -1;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kVethZqrns, IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
    DRAVEL_ERR("Socket: IOCTL failed");
    ::close(fd);
    return -1;
  }
  const int on = 1;
  // Without this option the kernel would not pass on the VLAN tag it strips, and restore_tag would
  // have nothing to put back.
  if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
    DRAVEL_ERR("Socket: auxiliary data refused %d", errno);
    ::close(fd);
    return -1;
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifr.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) {
    DRAVEL_ERR("Socket: Bind failed");
    ::close(fd);
    return -1;
  }
  DRAVEL_EVT("PON Socket: Bind Passed");
  return fd;
}

}  // namespace

// Can be called again: the pair, the socket and the reader are each tested for first and made only
// where absent. Returns 0, kNetworkSocketFailed for the socket step, or 1 for other failures.
int dravel_network_init(DravelCtx& ctx) {
  const std::string vrf = dravel_get_vrf(ctx);
  DRAVEL_EVT("dravel_network_init -- vrf %s", vrf.c_str());
  // The name goes into namespace paths and argv; nothing else may pass.
  if (!dravel_vrf_valid(vrf)) {
    DRAVEL_ERR("Network Init: VRF name refused");
    return fail(ctx, 1, "Activate App - network init failed to create veth");
  }
  if (glb_in_vrf(ctx, vrf)) {
    DRAVEL_EVT("Network Init: Activate App - veth pair already exists");
  } else {
    DRAVEL_EVT("Network Init: Activate App - veth_pon_glb not present in VRF %s", vrf.c_str());
    // Clears a leftover pair whose other end is not in this VRF; deleting one veth end removes its
    // peer too. Failure is normal when no pair existed, so it does not stop the set-up.
    if (dravel_run_cmd(&ctx, {"ip", "link", "delete", "dev", kVethZqrns}) == 0)
      DRAVEL_EVT("Network Init: Activate App - deleted veth_pon_zqrns");
    if (dravel_run_cmd(&ctx, {"ip", "link", "add", "dev", kVethGlb, "type", "veth", "peer", "name", kVethZqrns}) != 0) {
      DRAVEL_ERR("Network Init: Activate App - could not create veth pair");
      return fail(ctx, 1, "Activate App - network init failed to create veth");
    }
    platform::MacAddress mac{};
    if (!ctx.platform || ctx.platform->platform_data().get_chassis_base_mac(mac) != 0) {
      DRAVEL_ERR("Network Init: Activate App - failed to get chassis mac");
      return fail(ctx, 1, "Activate App - network init failed to get chassis mac");
    }
    ctx.chassis_mac = mac;
    dravel_run_cmd(&ctx, {"ip", "link", "set", "dev", kVethGlb, "down"});
    // The address has to be set before the move, because afterwards the link can no longer be
    // named from this namespace.
    dravel_run_cmd(&ctx, {"ip", "link", "set", "dev", kVethGlb, "address", dravel_mac_text(mac)});
    dravel_run_cmd(&ctx, {"ip", "link", "set", kVethGlb, "netns", "vrf-" + vrf, "up"});
    dravel_run_cmd(&ctx, {"ip", "link", "set", "dev", kVethZqrns, "up"});
    // Decides whether the move worked; with no such VRF namespace the device is still here and
    // this fails.
    if (!glb_in_vrf(ctx, vrf)) {
      DRAVEL_ERR("Network Init: Activate App - failed to move veth to vrf");
      return fail(ctx, 1, "Activate App - network init failed to move veth to vrf");
    }
  }
  // In veth_socket, 0 stands for no socket.
  if (ctx.veth_socket != 0) {
    DRAVEL_EVT("PON Create Socket dev %s - already opened", kVethZqrns);
  } else {
    const int fd = open_socket();
    if (fd < 0) return fail(ctx, kNetworkSocketFailed, "Activate App - network init failed to open socket");
    ctx.veth_socket = fd;
  }
  if (!ctx.veth_reader.running()) {
    try {
      DravelCtx* c = &ctx;
      const int fd = ctx.veth_socket;
      ctx.veth_reader = common::OwnedThread("dravel_evloop_thread", [c, fd](std::stop_token st) { reader_loop(*c, fd, st); });
    } catch (const std::exception&) {
      DRAVEL_ERR("DRAVEL Init: Pthread create failed");
      return fail(ctx, 1, "Activate App - network init failed to read socket");
    }
  }
  DRAVEL_EVT("DRAVEL Socket Init completed");
  ctx.network_state = "Configured";
  return 0;
}

// Deleting this end also removes the one in the VRF namespace. The socket and the reader are left
// to dravel_veth_close, and the state changes even if the delete fails.
int dravel_network_deinit(DravelCtx& ctx) {
  DRAVEL_EVT("dravel: Network Deinit");
  if (dravel_run_cmd(&ctx, {"ip", "link", "delete", "dev", kVethZqrns}) != 0)
    DRAVEL_ERR("dravel:  Deactivation - cannot remove veth");
  ctx.network_state = "Not Configured";
  return 0;
}

bool dravel_veth_close(DravelCtx& ctx) {
  // The reader holds its own copy of the descriptor, so it must have ended before the close;
  // otherwise it could poll a number already reused for something else.
  ctx.veth_reader.join();
  // Swapping in 0 makes a second call return false instead of closing twice.
  const int fd = ctx.veth_socket.exchange(0);
  if (fd == 0) return false;
  ::close(fd);
  return true;
}

// A 60-byte frame becomes 64: the two MACs stay at 0 to 11, the tag takes 12 to 15 and the old
// bytes 12 to 59 follow at 16. The length check keeps the copies within `tagged`.
void dravel_veth_frame(DravelCtx& ctx, const unsigned char* frame, std::size_t len) {
  if (len < kVethMin || len > kVethMax) return;
  unsigned char tagged[kVethMax + 4];
  std::memcpy(tagged, frame, 12);
  std::memcpy(tagged + 12, kPonTag, 4);
  std::memcpy(tagged + 16, frame + 12, len - 12);
  ctx.app_net_ingress.fetch_add(1, std::memory_order_relaxed);
  dravel_send_to_ports(ctx, tagged, len + 4);
}

// Expects a frame that is already tagged. Only ff:ff:ff:ff:ff:ff is flooded; a multicast address
// takes the lookup path like any unicast one and is dropped if no port holds it.
void dravel_send_to_ports(DravelCtx& ctx, const unsigned char* frame, std::size_t len) {
  if (!ctx.port_ops.send || len < 12) return;
  static constexpr unsigned char kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (std::memcmp(frame, kBroadcast, 6) == 0) {
    if (!dravel_lock_take(ctx.table_lock.get())) {
      DRAVEL_ERR("Could not get lock for db");
      return;
    }
    for (auto& e : ctx.port_table) {
      if (!e.valid || (e.state != kPortInvFound && e.state != kPortLearned && e.state != kPortDeferred)) continue;
      // Only a copy the packet I/O took counts, here and on the port.
      if (ctx.port_ops.send(e.ifhandle, frame, len) != 0) continue;
      ctx.broadcast_sent.fetch_add(1, std::memory_order_relaxed);
      // Counted in place because the lock is already held; update_oper_data takes it itself.
      ++e.egress;
      if (len > 18 && frame[18] == kUmtSubtype) ++e.umt_tx;
    }
    dravel_lock_give(ctx.table_lock.get());
    return;
  }
  DravelMac dst;
  std::memcpy(dst.data(), frame, 6);
  auto e = match_ssfp_entry_mac(ctx, dst);
  if (!e) return;
  if (ctx.port_ops.send(e->ifhandle, frame, len) != 0) return;
  update_oper_data(ctx, e->ifhandle, 1, frame, len);
}

// Finds the port entry, checks the tag, learns the source MAC, counts the frame, then writes it to
// the veth. The order matters: a frame with a wrong tag neither teaches a MAC nor counts on the
// port.
void dravel_handle_pktio_recv(DravelCtx& ctx, uint32_t ifh, const unsigned char* frame, std::size_t len) {
  auto e = get_sfp_entry_ifhandle(ctx, ifh);
  if (!e) {
    uint32_t parent = 0;
    if (!ctx.port_ops.parent_ifhandle || !ctx.port_ops.parent_ifhandle(ifh, parent) || parent == 0) {
      DRAVEL_ERR("dravel_handle_pktio_recv - cannot get parent ifhandle for %x", ifh);
      return;
    }
    // An unknown handle may be a sub-interface. It is recorded under its parent's entry, so later
    // frames are found by the first lookup.
    if (!update_ssfp_entry_sm(ctx, parent, ifh)) return;
    e = get_sfp_entry_ifhandle(ctx, parent);
    if (!e) return;
  }
  const uint32_t port_ifh = e->ifhandle;
  // Only the bridge's own VLAN is taken off; anything else never reaches the container.
  if (len < 16 || std::memcmp(frame + 12, kPonTag, 2) != 0 ||
      ((frame[14] << 8 | frame[15]) & 0x0fff) != kPonVid) {
    // The mask ignores the priority bits: TCI 0xaffa still gives VID 4090.
    ctx.bad_tag_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  DravelMac src;
  std::memcpy(src.data(), frame + 6, 6);
  auto holder = match_ssfp_entry_mac(ctx, src);
  // A MAC held by a port in another state stays there; it can be learned anew once its holder is
  // deferred.
  if (!holder || holder->state == kPortDeferred) update_ssfp_entry_sm(ctx, port_ifh, src);
  // Counted before the length test below, so a 16-byte tagged frame counts as received though it
  // is never written.
  update_oper_data(ctx, port_ifh, 0, frame, len);
  const int fd = ctx.veth_socket.load();
  if (len < kToVethMin || fd == 0) return;
  unsigned char out[kVethMax + 8];
  if (len - 4 > sizeof out) return;
  std::memcpy(out, frame, 12);
  std::memcpy(out + 12, frame + 16, len - 16);
  if (::send(fd, out, len - 4, 0) >= 0) ctx.app_net_egress.fetch_add(1, std::memory_order_relaxed);
}

void update_oper_data(DravelCtx& ctx, uint32_t ifh, int direction, const unsigned char* frame, std::size_t len) {
  if (!dravel_lock_take(ctx.table_lock.get())) {
    DRAVEL_ERR("update_oper_data: Cannot get lock -%x", ifh);
    return;
  }
  DravelPortEntry* hit = nullptr;
  for (auto& e : ctx.port_table)
    if (e.valid && e.ifhandle == ifh) {
      hit = &e;
      break;
    }
  if (hit) {
    // Byte 18 is the first after two MACs (12), the tag (4) and the EtherType (2).
    const bool umt = len > 18 && frame[18] == kUmtSubtype;
    if (direction == 1) {
      ++hit->egress;
      if (umt) ++hit->umt_tx;
    } else {
      ++hit->ingress;
      if (umt) ++hit->umt_rx;
    }
  }
  // `hit` points into the table, so it is not dereferenced after this; below it is just compared
  // with null.
  dravel_lock_give(ctx.table_lock.get());
  if (!hit) DRAVEL_ERR("update_oper_data: Entry not present for %x", ifh);
}

void dravel_network_hooks(DravelCtx& ctx) {
  ctx.hooks.network_init = [](DravelCtx& c) { return dravel_network_init(c); };
  ctx.hooks.network_deinit = [](DravelCtx& c) { dravel_network_deinit(c); };
  ctx.hooks.veth_close = [](DravelCtx& c) { return dravel_veth_close(c); };
  ctx.hooks.port_receive = [](DravelCtx& c, uint32_t ifh, const unsigned char* f, std::size_t n) {
    dravel_handle_pktio_recv(c, ifh, f, n);
  };
}

}  // namespace dravel
