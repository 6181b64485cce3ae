#pragma once
// The client-side message: what crosses the veth pair between the relay and
// the authenticator. Upstream a RelayData frame (Ethernet with 0x1738, the
// RelayData block, the subscriber's EAPOL frame), downstream a plain EAPOL
// frame (0x888E) to the subscriber.

#include <cstdint>
#include <memory>

#include "kesta/codec/codec_types.h"
#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"
#include "kesta/codec/mac_address.h"
#include "kesta/codec/packet.h"

namespace kesta {

// Layers Ethernet, RelayData (upstream only), Eapol and the EAP layer when
// the EAPOL frame carries one. Owner thread only; immutable once built.
class ClientMessage : public Packet {
 public:
  explicit ClientMessage(std::optional<int64_t> timestamp_ns = std::nullopt) : Packet(timestamp_ns) {}

  // Ethernet (destination, source, 0x888E), Eapol (version 1, type 0, the
  // EAP packet as body) and the EAP layer. Never padded: an EapSuccess gives
  // 22 bytes.
  static ClientMessage encapsulate_eap(const MacAddress& source, const MacAddress& destination, EapPtr eap);

  // An upstream frame. Nothing, after WARN "Unsupported ethertype", when
  // the Ethernet header cannot be read or its EtherType is not 0x1738. An
  // error when the RelayData block or the EAPOL header cannot be read, or an
  // EAP packet cannot be parsed; the caller logs it. EAPOL frames other than
  // EAP packets (Start, Logoff, ...) give three layers.
  static Parsed<ClientMessage> parse(ByteView frame, int64_t receive_time_ns, const CodecLog& log = {});

  // The frame: the layers' encodings in order.
  Bytes pack() const { return build(); }

  // Each null when absent.
  std::shared_ptr<const Ethernet> ethernet() const { return get_layer<Ethernet>(); }
  std::shared_ptr<const RelayData> relay_data() const { return get_layer<RelayData>(); }
  std::shared_ptr<const Eapol> eapol() const { return get_layer<Eapol>(); }
  // The EAP layer of whatever kind.
  EapPtr eap() const;
};

}  // namespace kesta
