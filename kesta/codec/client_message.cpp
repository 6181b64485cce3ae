/*
 * Builds downstream frames and decodes upstream ones as a list of layers. Parsing goes from the
 * outside in: each layer's length gives the offset of the next, and the first failure ends it.
 * Layers are added to the message only after the three outer ones have been read.
 */
#include "kesta/codec/client_message.h"

#include <fmt/format.h>

namespace kesta {

ClientMessage ClientMessage::encapsulate_eap(const MacAddress& source, const MacAddress& destination, EapPtr eap) {
  ClientMessage m;
  m.add_layer(std::make_shared<const Ethernet>(destination, source, kEtherTypeEapol));
  // Packed before eap is moved into the message below; a null eap gives an empty body.
  Bytes body = eap ? eap->pack() : Bytes{};
  m.add_layer(std::make_shared<const Eapol>(1, static_cast<uint8_t>(EapolType::EAP_PACKET), std::move(body)));
  m.add_layer(std::move(eap));
  return m;
}

Parsed<ClientMessage> ClientMessage::parse(ByteView frame, int64_t receive_time_ns, const CodecLog& log) {
  auto eth = Ethernet::parse(frame);
  if (!eth || eth.value()->ether_type() != kEtherTypeRelayData) {
    log.log(common::logging::Level::Warning, "Unsupported ethertype");
    return Parsed<ClientMessage>::none();
  }
  auto relay = RelayData::parse(frame.subspan(kEthernetHeaderLength));
  if (!relay) return relay.error();
  // The block's length includes its own length field: a 66-byte block puts EAPOL at 14 + 66 = 80.
  const size_t eapol_at = kEthernetHeaderLength + relay.value()->length();
  auto eapol = Eapol::parse(frame.subspan(eapol_at));
  if (!eapol)
    return parse_error(ParseErrorKind::truncated,
                       fmt::format("EAPOL header truncated at byte {}: Required 4 bytes, but only {} available",
                                   eapol_at, frame.size() - eapol_at));
  ClientMessage m(receive_time_ns);
  m.add_layer(eth.value());
  m.add_layer(relay.value());
  m.add_layer(eapol.value());
  if (eapol.value()->packet_type() == static_cast<uint8_t>(EapolType::EAP_PACKET)) {
    auto eap = Eap::parse(eapol.value()->data());
    if (eap.is_error()) return eap.error();
    // An EAP parse that gives nothing, as for code 5, leaves the message with three layers.
    if (eap) m.add_layer(eap.value());
  }
  return m;
}

EapPtr ClientMessage::eap() const {
  for (const LayerPtr& l : layers())
    if (auto e = std::dynamic_pointer_cast<const Eap>(l)) return e;
  return nullptr;
}

}  // namespace kesta
