/*
 * Turns a received frame into an ordered list of layers and writes such a list back as bytes.
 * Parsing goes from the outside in: Ethernet, then for a UMT frame its header and the subscriber's
 * own Ethernet, and the last EtherType picks the message decoder. Callers then edit the layers in
 * place, and building walks the list in order, so the list's order is the wire order. From the
 * first IP layer on, a helper takes over, because lengths and checksums there depend on the
 * finished message. No derived value is stored back into the packet.
 */
#include "zendrik/parser/packet.h"

#include <fmt/format.h>

#include "zendrik/parser/parser_log.h"

namespace zendrik {
namespace {

// Joins several lambdas into one callable whose overloads std::visit picks by the layer's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braces, as they have no names to spell out.
template <class... F>
Overload(F...) -> Overload<F...>;

// There is no catch-all lambda here, so a new type in the Layer variant does not compile until it
// gets a length.
size_t layer_length(const Layer& l) {
  return std::visit(Overload{[](const Ethernet& e) { return e.length(); }, [](const Umt& u) { return u.layer_length(); },
                             [](const Ipv4& i) { return i.length(); }, [](const Ipv6& i) { return i.length(); },
                             [](const Udp& u) { return u.layer_length(); },
                             [](const Eapol& e) { return e.layer_length(); },
                             [](const Eap& e) { return e.layer_length(); }, [](const Dhcpv4& d) { return d.length(); }, [](const Dhcpv6& d) { return d.length(); },
                             [](const Pppoe& m) { return m.length(); },
                             [](const RelayData& r) { return r.length(); }},
                    l);
}

// The IP layer at ip_index and what follows it: UDP and the DHCP message
// with fresh lengths and checksums, or nothing when either is missing.
bool write_ip_part(const std::vector<Layer>& layers, size_t ip_index, Bytes& out, std::string* error) {
  const Udp* udp = nullptr;
  const Dhcpv4* dhcp4 = nullptr;
  const Dhcpv6* dhcp6 = nullptr;
  // The first layer of each kind behind the IP layer wins; later ones are ignored.
  for (size_t i = ip_index + 1; i < layers.size(); ++i) {
    if (!udp) udp = std::get_if<Udp>(&layers[i]);
    if (!dhcp4) dhcp4 = std::get_if<Dhcpv4>(&layers[i]);
    if (!dhcp6) dhcp6 = std::get_if<Dhcpv6>(&layers[i]);
  }
  // Returning true with nothing appended lets build keep the headers already written.
  if (!udp) return true;
  Bytes message;
  const Ipv4* ip4 = std::get_if<Ipv4>(&layers[ip_index]);
  const Ipv6* ip6 = std::get_if<Ipv6>(&layers[ip_index]);
  // The DHCP version must match the IP version: a Dhcpv6 layer behind Ipv4 counts as no message.
  if (ip4 && dhcp4) {
    if (!dhcp4->fits()) {
      *error = "DHCPv4 option longer than 255 bytes";
      return false;
    }
    dhcp4->write(message);
  } else if (ip6 && dhcp6) {
    dhcp6->write(message);
  } else {
    return true;  // an IP layer without its DHCP message is not written
  }
  // Tested before the cast to 16 bits, which would otherwise wrap. The largest message is 65487
  // bytes: 65487 + 8 = 65495 = 0xFFFF − 40.
  if (message.size() + 8 > 0xFFFF - 40) {
    *error = fmt::format("DHCP message of {} bytes does not fit a datagram", message.size());
    return false;
  }
  // The headers are filled in on copies, so the packet's own Udp and IP layers keep the values
  // they had.
  Udp u = *udp;
  u.length = static_cast<uint16_t>(8 + message.size());
  // The length has to be set first, since the sum covers the UDP header too.
  u.checksum = u.compute_checksum(ip4, ip6, message);
  if (ip4) {
    Ipv4 ip = *ip4;
    // The IP payload is the whole datagram: a 259-byte message gives a UDP length of 267 and,
    // without options, a total length of 287.
    ip.finish(u.length);
    ip.write_header(out);
  } else {
    Ipv6 ip = *ip6;
    // IPv6 has no header checksum, so the length is all there is to refresh.
    ip.payload_length = u.length;
    ip.write_header(out);
  }
  u.write_header(out);
  out.insert(out.end(), message.begin(), message.end());
  return true;
}

}  // namespace

std::string_view layer_name(const Layer& l) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::kName; }, l);
}

Decoded<Packet> Packet::parse(ByteView frame) {
  WireReader r(frame);
  auto outer = Ethernet::parse(r);
  if (!outer || (outer->ether_type != kEtherTypeUmt && outer->ether_type != kEtherTypeEapol)) {
    parser_debug("Ethertype is not UMT");
    return outer ? DecodeError::unknown_type : outer.error();
  }
  Packet p;
  uint16_t type = outer->ether_type;
  p.add_layer(std::move(outer.value()));
  // An authenticator frame skips this block and goes to the EAPOL case with its outer type.
  if (type == kEtherTypeUmt) {
    auto umt = Umt::parse(r);
    if (!umt) return umt.error();
    if (!umt->validate()) return DecodeError::bad_value;
    p.add_layer(umt.value());
    auto inner = Ethernet::parse(r);
    if (!inner) return inner.error();
    type = inner->ether_type;
    p.add_layer(std::move(inner.value()));
  }
  switch (type) {
    case kEtherTypeEapol: {
      auto eapol = Eapol::parse(r);
      if (!eapol) return eapol.error();
      const auto t = static_cast<EapolType>(eapol->type);
      // Start and Logoff carry no body, so a length other than 0 drops the frame. Other EAPOL
      // types are not held to this.
      if ((t == EapolType::EAPOL_START || t == EapolType::EAPOL_LOGOFF) && eapol->length != 0) {
        if (t == EapolType::EAPOL_START)
          parser_debug("Dropping EAPOL_START, invalid length: {}", eapol->length);
        else
          parser_debug("Dropping EAPOL_LOGOFF, invalid length: {}", eapol->length);
        return DecodeError::bad_length;
      }
      if (t == EapolType::EAP_PACKET) {
        auto eap = Eap::parse(eapol->body);
        // A body that does not decode as EAP is no error: the Eapol layer keeps it raw and build
        // writes it back unchanged.
        if (eap) {
          eapol->body.clear();  // the Eap layer carries it from here on
          p.add_layer(std::move(eapol.value()));
          p.add_layer(std::move(eap.value()));
          break;
        }
      }
      p.add_layer(std::move(eapol.value()));
      break;
    }
    case kEtherTypeIpv4: {
      // Taken before Ipv4::parse moves the reader on, because the checksum is verified over the
      // raw header bytes, options included.
      const ByteView start = r.rest();
      ByteView ip_payload;
      auto ip = Ipv4::parse(r, &ip_payload);
      if (!ip) return ip.error();
      if (!ip->validate(start.first(ip->length()))) {
        parser_debug("IP header has invalid checksum: {}", ip->checksum);
        return DecodeError::bad_value;
      }
      // UDP is read from the IP payload only, so Ethernet padding behind the datagram stays out of
      // it.
      WireReader ur(ip_payload);
      ByteView message;
      auto udp = Udp::parse(ur, &message);
      if (!udp) return udp.error();
      // Must come before ip is moved into the packet, as the pseudo-header is built from it.
      if (!udp->validate(&ip.value(), nullptr, message)) return DecodeError::bad_value;
      p.add_layer(std::move(ip.value()));
      p.add_layer(udp.value());
      // If the message does not decode, the packet still carries the IP and UDP layers, but build
      // then leaves both out.
      if (auto m = Dhcpv4::parse(message)) p.add_layer(std::move(m.value()));
      break;
    }
    case kEtherTypeIpv6: {
      ByteView ip_payload;
      auto ip = Ipv6::parse(r, &ip_payload);
      if (!ip) return ip.error();
      WireReader ur(ip_payload);
      ByteView message;
      auto udp = Udp::parse(ur, &message);
      if (!udp) return udp.error();
      if (!udp->validate(nullptr, &ip.value(), message)) return DecodeError::bad_value;
      p.add_layer(ip.value());
      p.add_layer(udp.value());
      if (auto m = Dhcpv6::parse(message)) p.add_layer(std::move(m.value()));
      break;
    }
    case kEtherTypePppoeDiscovery: {
      if (r.remaining() < Pppoe::kHeaderLength) break;  // no message, the Ethernet layers stay
      auto m = Pppoe::parse(r.rest());
      if (!m) return m.error();
      p.add_layer(std::move(m.value()));
      break;
    }
    default:
      parser_debug("Unsupported Ethertype");
      return DecodeError::unknown_type;
  }
  return p;
}

Built Packet::build() const {
  Built b;
  // Only a size hint; edits after parsing can make the frame longer.
  b.bytes.reserve(length_ + 64);
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& l = layers_[i];
    // The helper also writes UDP and DHCP, so the loop ends here; going on would write them a
    // second time.
    if (std::holds_alternative<Ipv4>(l) || std::holds_alternative<Ipv6>(l)) {
      if (!write_ip_part(layers_, i, b.bytes, &b.error)) return b;
      break;
    }
    bool ok = std::visit(
        Overload{[&](const Ethernet& e) { return e.write(b.bytes, &b.error); },
                 [&](const Umt& u) {
                   u.write(b.bytes);
                   return true;
                 },
                 [&](const Eapol& e) {
                   // The length comes from what is about to be written, not from e.length: an Eap
                   // layer with 4 data bytes gives 8. That layer writes itself on the next round.
                   const Eap* eap = i + 1 < layers_.size() ? std::get_if<Eap>(&layers_[i + 1]) : nullptr;
                   const size_t body = eap ? 4 + eap->data.size() : e.body.size();
                   b.bytes.push_back(e.version);
                   b.bytes.push_back(e.type);
                   wuro::put_be(b.bytes, body, 2);
                   if (!eap) b.bytes.insert(b.bytes.end(), e.body.begin(), e.body.end());
                   return true;
                 },
                 [&](const Eap& e) {
                   e.write(b.bytes);
                   return true;
                 },
                 [&](const RelayData& r) {
                   if (r.write(b.bytes)) return true;
                   b.error = "RelayData item longer than 255 bytes";
                   return false;
                 },
                 [&](const Udp& u) {
                   // Reached only without an IP layer in front, so the stored length and checksum
                   // go out as they are.
                   u.write_header(b.bytes);
                   return true;
                 },
                 [&](const Dhcpv4& d) {
                   d.write(b.bytes);
                   return true;
                 },
                 [&](const Pppoe& m) {
                   m.write(b.bytes);
                   return true;
                 },
                 [](const auto&) { return true; }},
        l);
    if (!ok) {
      // The layers before the failing one are already in the buffer; clearing it leaves no partial
      // frame.
      b.bytes.clear();
      return b;
    }
  }
  if (b.bytes.size() < kMinimumFrame) b.bytes.resize(kMinimumFrame, 0);
  return b;
}

// Compares with each type's kName, so IPv4 is found as "IP".
bool Packet::has_layer(std::string_view name) const {
  for (const Layer& l : layers_)
    if (layer_name(l) == name) return true;
  return false;
}

void Packet::add_layer(Layer layer) {
  // Measured before the move, which may empty the layer.
  length_ += layer_length(layer);
  layers_.push_back(std::move(layer));
}

void Packet::insert_layer(size_t index, Layer layer) {
  length_ += layer_length(layer);
  // Inserting beyond end() would be undefined, hence the append.
  if (index >= layers_.size())
    layers_.push_back(std::move(layer));
  else
    layers_.insert(layers_.begin() + static_cast<std::ptrdiff_t>(index), std::move(layer));
}

bool Packet::pop_layer(size_t index) {
  if (index >= layers_.size()) return false;
  layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

std::string_view Packet::protocol_type() const {
  // The names form the outer loop, so precedence follows this list and not the order of the
  // layers.
  for (std::string_view name : {"EAPOL", "DHCPv4", "DHCPv6", "PPPoE"})
    if (has_layer(name)) return name;
  return {};
}

std::string Packet::to_text() const {
  std::string s;
  for (const Layer& l : layers_) {
    s += std::visit([](const auto& x) { return x.to_text(); }, l);
    s += ' ';
  }
  return s;
}

}  // namespace zendrik
