/*
 * Routes one received frame at a time to a relay handler, chosen by protocol, message code and
 * direction, and sends what the handler returns. dispatch() asks too_old() first, then either
 * calls run(), which builds and sends the handler's packet, or drop(), which only counts the
 * frame. Frames that match no case end there, some with a log line. Nothing is remembered from one
 * frame to the next.
 */
#include "zendrik/dispatch.h"

#include <cerrno>
#include <cstring>

#include "common/time_text.h"
#include "zendrik/net/net_log.h"

namespace zendrik {

namespace lg = common::logging;

namespace {

constexpr std::string_view kBridgePrefix = "UmtBridge: ";

bool one_of(int v, std::initializer_list<int> set) {
  for (int s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

Dispatcher::Dispatcher(RelayHandlers relays, DispatchIo io, common::Clock& clock)
    : relays_(std::move(relays)), io_(std::move(io)), clock_(clock) {}

void Dispatcher::drop(DropProtocol proto, DropSide side) {
  if (io_.count_drop) io_.count_drop(proto, side);
}

// Both limits are read again for each frame, so a change takes effect at once. An n of zero, or a
// t of zero or less, turns the check off.
bool Dispatcher::too_old(const Packet& p) const {
  const Umt* umt = p.get_layer<Umt>();
  if (!umt || umt->is_direction_nni()) return false;
  const int64_t n = io_.max_cpes_allowed ? io_.max_cpes_allowed() : 0;
  const auto t = io_.max_cpe_time ? io_.max_cpe_time() : common::Clock::duration::zero();
  if (n == 0 || t <= common::Clock::duration::zero()) return false;
  const auto now = clock_.now();
  // The comparison is strict: with t at 60 s, a frame aged exactly 60 s passes and one aged 61 s
  // is dropped.
  if (!(p.timestamp() + t < now)) return false;
  // The stamp is monotonic; the line shows both as UTC texts.
  const auto wall_now = clock_.wall_now();
  component_log(lg::Level::Debug, kBridgePrefix, "{} frame dropped due to timestamp: {}, current_time: {}",
                p.protocol_type(), common::utc_text(wall_now - (now - p.timestamp())), common::utc_text(wall_now));
  return true;
}

void Dispatcher::run(const RelayHandlers::Process& f, Packet& p, Via via) {
  std::optional<Packet> out = f(p);
  if (!out) return;
  Built b = out->build();
  if (!b.ok()) {
    component_log(lg::Level::Debug, kBridgePrefix, "Frame not sent, it cannot be written: {}", b.error);
    return;
  }
  const auto& send = via == Via::Umt ? io_.send_umt : io_.send_auth;
  // A missing sender is reported as ENOTCONN, because calling an empty std::function would throw.
  const int e = send ? send(b.bytes) : ENOTCONN;
  if (e != 0) component_log(lg::Level::Debug, kBridgePrefix, "Frame send failed: {}", std::strerror(e));
}

void Dispatcher::dispatch(Packet& p) {
  if (too_old(p)) return;
  const Umt* umt = p.get_layer<Umt>();
  const std::string_view proto = p.protocol_type();
  // Without a UMT header only the authenticator's EAPOL replies arrive.
  const bool nni = umt && umt->is_direction_nni();
  const DropSide side = nni ? DropSide::Nni : DropSide::Pon;

  // EAPOL has to come before the return for frames without a UMT header, since the authenticator's
  // replies have none.
  if (proto == "EAPOL") {
    // The client handler stands for the pair: the server handler is called without a test of its
    // own, so both must be set together.
    if (!relays_.eapol_client) return;
    if (!umt)
      run(relays_.eapol_server, p, Via::Umt);
    else if (nni)
      drop(DropProtocol::EAPOL, side);
    else
      run(relays_.eapol_client, p, Via::Auth);
    return;
  }
  if (!umt) return;
  if (proto == "PPPoE") {
    if (!relays_.pppoe_client) return;
    const int code = p.get_layer<Pppoe>()->code;
    // PADI (0x09) and PADR (0x19) come from clients, so from the NNI they are only counted; PADO
    // (0x07) and PADS (0x65) below are the reverse.
    if (one_of(code, {0x09, 0x19})) {
      if (nni)
        drop(DropProtocol::PPPoE, side);
      else
        run(relays_.pppoe_client, p, Via::Umt);
    } else if (one_of(code, {0x07, 0x65})) {
      if (nni)
        run(relays_.pppoe_server, p, Via::Umt);
      else
        drop(DropProtocol::PPPoE, side);
    } else if (code == 0xA7) {
      // Either end may close a session with PADT, so here the side picks the handler and nothing
      // is dropped.
      run(nni ? relays_.pppoe_server : relays_.pppoe_client, p, Via::Umt);
    }
    return;
  }
  if (proto == "DHCPv4") {
    if (!relays_.dhcpv4_client) return;
    const Dhcpv4* d = p.get_layer<Dhcpv4>();
    if (!d->has_magic_cookie()) {
      const auto eth = p.get_layers<Ethernet>();
      component_log(lg::Level::Info, kBridgePrefix,
                    "Frame received from UMT Peer: {} that does not contain required DHCP Magic Cookie",
                    eth.empty() ? std::string() : eth[0]->src_mac);
      return;
    }
    const auto type = d->message_type();
    if (!type) return;
    if (one_of(*type, {1, 3, 4, 7, 8})) {
      if (nni)
        drop(DropProtocol::DHCP, side);
      else
        run(relays_.dhcpv4_client, p, Via::Umt);
    } else if (one_of(*type, {2, 5, 6, 9})) {
      if (nni)
        run(relays_.dhcpv4_server, p, Via::Umt);
      else
        drop(DropProtocol::DHCP, side);
    }
    return;
  }
  if (proto == "DHCPv6") {
    if (!relays_.dhcpv6_client) return;
    const int type = p.get_layer<Dhcpv6>()->message_type();
    if (one_of(type, {1, 3, 4, 5, 6, 8, 9, 11})) {
      if (nni)
        drop(DropProtocol::DHCPV6, side);
      else
        run(relays_.dhcpv6_client, p, Via::Umt);
    } else if (one_of(type, {12, 13})) {
      // The server side accepts only the relay messages 12 and 13; plain server messages (2, 7,
      // 10) are logged below, whichever side they came from, and not counted.
      if (nni)
        run(relays_.dhcpv6_server, p, Via::Umt);
      else
        drop(DropProtocol::DHCPV6, side);
    } else if (one_of(type, {2, 7, 10})) {
      component_log(lg::Level::Debug, kBridgePrefix,
                    "DHCPv6 Relay Agent received DHCPv6 Server messages - Only expecting Relay Reply messages: {}, "
                    "Frame: {}",
                    type, p.to_text());
    } else {
      component_log(lg::Level::Debug, kBridgePrefix, "DHCPv6 Relay Agent received unknown message type: {}", type);
    }
  }
}

}  // namespace zendrik
