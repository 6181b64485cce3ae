/*
 * Converts the protocol layers around a DHCP or EAP message between wire bytes and structs:
 * Ethernet with VLAN tags, UMT, IPv4, IPv6, UDP, EAPOL and EAP. Most parsers take their bytes from
 * a shared reader, so they must be called in wire order, outermost first; the IP and UDP parsers
 * also hand out the payload that their length field delimits. Writers append to a buffer and emit
 * stored length and checksum fields as they stand, so these have to be set beforehand, for IPv4 by
 * finish. Semantic checks such as ports, tag order and checksums are separate calls that parsing
 * does not make.
 */
#include "zendrik/parser/layers.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdio>

#include "zendrik/parser/parser_log.h"

namespace zendrik {
namespace {

// Gives 0 to 15, or nothing for any other character, which is how mac_from_text notices the end of
// a group.
std::optional<int> layers_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Network byte order, high byte first: 0x1234 is appended as 12 34.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

bool is_tag_tpid(uint16_t t) { return t == kCTagTpid || t == kSTagTpid; }

}  // namespace

// Two lower-case digits per byte with colons between them; the length is taken from the view, so
// an empty one gives an empty text.
std::string mac_text(ByteView six) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(six.size() * 3);
  for (size_t i = 0; i < six.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(kDigits[six[i] >> 4]);
    s.push_back(kDigits[six[i] & 0x0F]);
  }
  return s;
}

// Accepts six groups of one or two hex digits in either case, separated by colons, so
// "0:1:2:a:B:ff" is valid. Anything before, between or after the groups gives nothing.
std::optional<std::array<uint8_t, 6>> mac_from_text(std::string_view text) {
  std::array<uint8_t, 6> mac{};
  size_t pos = 0;
  for (size_t g = 0; g < 6; ++g) {
    if (g) {
      if (pos >= text.size() || text[pos] != ':') return std::nullopt;
      ++pos;
    }
    int v = 0;
    size_t digits = 0;
    // Reads up to three digits so that a group that is too long is recognised below; stopping
    // there also keeps v small however long the text is.
    while (pos < text.size() && digits < 3) {
      auto d = layers_hex_value(text[pos]);
      if (!d) break;
      v = v * 16 + *d;
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 2) return std::nullopt;
    mac[g] = static_cast<uint8_t>(v);
  }
  if (pos != text.size()) return std::nullopt;
  return mac;
}

std::string ipv4_text(const std::array<uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string ipv6_text(const std::array<uint8_t, 16>& a) {
  // INET6_ADDRSTRLEN covers the longest text form including the terminating null.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// The Internet checksum: the complement of the one's complement sum of 16-bit big-endian words.
// The parts count as one continuous byte string, so callers can pass header and payload without
// joining them.
uint16_t internet_checksum(std::initializer_list<ByteView> parts) {
  uint64_t sum = 0;
  bool odd = false;
  for (ByteView p : parts) {
    size_t i = 0;
    // The previous part ended in half a word, so this byte is its low half. Parts {01} and {02 03}
    // sum as 0x0100 + 0x02 + 0x0300 = 0x0402, the same as 01 02 03 in one piece. An empty part
    // leaves the half word open.
    if (odd && !p.empty()) {
      sum += p[0];
      i = 1;
      odd = false;
    }
    for (; i + 1 < p.size(); i += 2) sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (i < p.size()) {
      // A last lone byte is the high half of a word; if no further part follows, the low half
      // counts as zero.
      sum += static_cast<uint32_t>(p[i]) << 8;
      odd = true;
    }
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries have been folded back in, so the sum fits 16 bits. Data that includes its own
  // correct checksum sums to 0xFFFF and gives 0 here.
  return static_cast<uint16_t>(~sum);
}

// ---- Ethernet

Decoded<Ethernet> Ethernet::parse(WireReader& r) {
  auto dst = r.bytes(6);
  auto src = r.bytes(6);
  auto type = r.u16();
  if (!dst || !src || !type) return DecodeError::truncated;
  Ethernet e;
  e.dst_mac = mac_text(*dst);
  e.src_mac = mac_text(*src);
  // A tag's TPID sits where the EtherType would be, followed by two bytes of TCI and the next
  // type. The loop therefore runs until a value is no TPID, and tags end up outermost first. Their
  // number is not limited here; validate_tags does that.
  while (is_tag_tpid(*type)) {
    auto tci = r.u16();
    auto next = r.u16();
    if (!tci || !next) return DecodeError::truncated;
    e.tags.push_back(VlanTag::from(*type, *tci));
    type = next;
  }
  e.ether_type = *type;
  return e;
}

// Addresses are kept as text and converted only here, so a malformed one shows up as a failed
// write. The destination goes first: when the source is the bad one, the destination's six bytes
// are already in the buffer, and the caller must discard them.
bool Ethernet::write(Bytes& out, std::string* error) const {
  for (const std::string* m : {&dst_mac, &src_mac}) {
    auto mac = mac_from_text(*m);
    if (!mac) {
      if (error) *error = fmt::format("'{}' does not appear to be a MAC address", *m);
      return false;
    }
    out.insert(out.end(), mac->begin(), mac->end());
  }
  for (const VlanTag& t : tags) {
    put_u16(out, t.tpid);
    put_u16(out, t.tci());
  }
  put_u16(out, ether_type);
  return true;
}

std::string Ethernet::to_text() const {
  std::string s = fmt::format("Ethernet(dst={} src={} type=0x{:04x}", dst_mac, src_mac, ether_type);
  for (const VlanTag& t : tags)
    s += fmt::format(" {}-tag(vid={} pcp={} dei={})", t.is_s_tag() ? "S" : "C", t.vid, t.pcp, t.dei ? 1 : 0);
  return s + ")";
}

// Each pair is TPID and TCI, outermost first, in the form update_tags takes back.
std::vector<std::pair<uint16_t, uint16_t>> Ethernet::get_tag_type_pdv_pairs() const {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  out.reserve(tags.size());
  for (const VlanTag& t : tags) out.emplace_back(t.tpid, t.tci());
  return out;
}

// Replaces the whole tag stack. Pairs with another TPID are skipped without notice, so the result
// can be shorter than the input.
void Ethernet::update_tags(const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
  tags.clear();
  for (const auto& [tpid, tci] : pairs)
    if (is_tag_tpid(tpid)) tags.push_back(VlanTag::from(tpid, tci));
}

// At most three tags, and an S-tag only in the outermost place. An untagged frame passes.
bool Ethernet::validate_tags() const {
  if (tags.size() > 3) return false;
  for (size_t i = 1; i < tags.size(); ++i)
    if (tags[i].is_s_tag()) return false;
  return true;
}

// Index 0 is the outermost tag; the ones behind it move up by one.
bool Ethernet::remove_tag(size_t index) {
  if (index >= tags.size()) return false;
  tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

// ---- UMT

Decoded<Umt> Umt::parse(WireReader& r) {
  // One byte and four 16-bit fields. Checking all nine at once is what allows the reads below to
  // be dereferenced untested.
  if (r.remaining() < 9) return DecodeError::truncated;
  Umt u;
  u.subtype = *r.u8();
  u.length = *r.u16();
  u.version = *r.u16();
  u.channel_id = *r.u16();
  u.channel_info = *r.u16();
  return u;
}

void Umt::write(Bytes& out) const {
  out.push_back(subtype);
  put_u16(out, length);
  put_u16(out, version);
  put_u16(out, channel_id);
  put_u16(out, channel_info);
}

bool Umt::validate() const {
  // A wrong subtype fails without a message. The checks do not stop at the first failure, so a
  // wrong length and a wrong version are both printed.
  bool ok = subtype == kSubtypeEncapChannel;
  // The console, not the log: these point at an OLT speaking another UMT.
  if (length != 6) {
    std::printf("UMT header has an invalid length: %u\n", static_cast<unsigned>(length));
    ok = false;
  }
  if (version != 1) {
    std::printf("UMT header has an invalid version: %u\n", static_cast<unsigned>(version));
    ok = false;
  }
  return ok;
}

std::string Umt::to_text() const {
  return fmt::format("UMT(subtype={} length={} version={} channel_id={} channel_info={})", subtype, length, version,
                     channel_id, channel_info);
}

// ---- IPv4

Decoded<Ipv4> Ipv4::parse(WireReader& r, ByteView* payload) {
  // Only peeks, because the header's real size is known after its first byte: IHL counts 4-byte
  // words, so 5 means 20 bytes and 15 means 60.
  auto first = r.peek(20);
  if (!first) return DecodeError::truncated;
  Ipv4 ip;
  ip.version = (*first)[0] >> 4;
  ip.ihl = (*first)[0] & 0x0F;
  if (ip.version != 4 || ip.ihl < 5) return DecodeError::bad_value;
  auto header = r.bytes(4u * ip.ihl);
  if (!header) return DecodeError::truncated;
  WireReader h(*header);
  h.skip(1);
  ip.tos = *h.u8();
  ip.total_length = *h.u16();
  ip.id = *h.u16();
  const uint16_t ff = *h.u16();
  // The top three bits are flags and the lower 13 the offset in units of 8 bytes: 0x4000 gives
  // flags 2 (don't fragment) and offset 0.
  ip.flags = static_cast<uint8_t>(ff >> 13);
  ip.fragment_offset = ff & 0x1FFF;
  ip.ttl = *h.u8();
  ip.protocol = *h.u8();
  ip.checksum = *h.u16();
  auto s = h.bytes(4);
  auto d = h.bytes(4);
  std::copy(s->begin(), s->end(), ip.src.begin());
  std::copy(d->begin(), d->end(), ip.dst.begin());
  ByteView opts = h.rest();
  ip.options.assign(opts.begin(), opts.end());
  // Must come before the subtraction below, which would wrap around for a total length smaller
  // than the header.
  if (ip.total_length < header->size()) return DecodeError::bad_length;
  // Taking only what the total length covers keeps Ethernet padding out of the payload; it stays
  // in the reader.
  auto body = r.bytes(ip.total_length - header->size());
  if (!body) return DecodeError::truncated;
  if (payload) *payload = *body;
  return ip;
}

// Works on the header bytes as received, options included, not on the fields of this object.
bool Ipv4::validate(ByteView header) const { return internet_checksum({header}) == 0; }

// Call this after the last change to the fields or options, since the checksum covers them all.
void Ipv4::finish(size_t payload_length) {
  ihl = static_cast<uint8_t>((20 + options.size()) / 4);
  total_length = static_cast<uint16_t>(length() + payload_length);
  // The checksum field is part of the summed header and has to be zero while the sum is formed.
  checksum = 0;
  Bytes h;
  write_header(h);
  checksum = internet_checksum({h});
}

void Ipv4::write_header(Bytes& out) const {
  // IHL is computed from the options and not taken from the field: 4 bytes of options give 24 / 4
  // = 6.
  out.push_back(static_cast<uint8_t>(version << 4 | ((20 + options.size()) / 4 & 0x0F)));
  out.push_back(tos);
  put_u16(out, total_length);
  put_u16(out, id);
  put_u16(out, static_cast<uint16_t>(flags << 13 | (fragment_offset & 0x1FFF)));
  out.push_back(ttl);
  out.push_back(protocol);
  put_u16(out, checksum);
  out.insert(out.end(), src.begin(), src.end());
  out.insert(out.end(), dst.begin(), dst.end());
  out.insert(out.end(), options.begin(), options.end());
}

std::string Ipv4::to_text() const {
  return fmt::format("IP(ihl={} tos={} len={} id={} flags={} frag={} ttl={} proto={} chksum=0x{:04x} src={} dst={})",
                     ihl, tos, total_length, id, flags, fragment_offset, ttl, protocol, checksum, ipv4_text(src),
                     ipv4_text(dst));
}

// ---- IPv6

Decoded<Ipv6> Ipv6::parse(WireReader& r, ByteView* payload) {
  auto h = r.bytes(40);
  if (!h) return DecodeError::truncated;
  WireReader hr(*h);
  Ipv6 ip;
  // The first word packs three fields: 0x6ab12345 is version 6, traffic class 0xab and flow label
  // 0x12345. The narrowing cast removes the version bits from the traffic class.
  const uint32_t w = *hr.u32();
  ip.version = static_cast<uint8_t>(w >> 28);
  ip.traffic_class = static_cast<uint8_t>(w >> 20);
  ip.flow_label = w & 0xFFFFF;
  ip.payload_length = *hr.u16();
  ip.next_header = *hr.u8();
  ip.hop_limit = *hr.u8();
  auto s = hr.bytes(16);
  auto d = hr.bytes(16);
  std::copy(s->begin(), s->end(), ip.src.begin());
  std::copy(d->begin(), d->end(), ip.dst.begin());
  // Unlike the IPv4 total length, this length leaves out the 40 header bytes. Extension headers
  // count as payload.
  auto body = r.bytes(ip.payload_length);
  if (!body) return DecodeError::truncated;
  if (payload) *payload = *body;
  return ip;
}

void Ipv6::write_header(Bytes& out) const {
  const uint32_t w = static_cast<uint32_t>(version) << 28 | static_cast<uint32_t>(traffic_class) << 20 |
                     (flow_label & 0xFFFFF);
  wuro::put_be(out, w, 4);
  put_u16(out, payload_length);
  out.push_back(next_header);
  out.push_back(hop_limit);
  out.insert(out.end(), src.begin(), src.end());
  out.insert(out.end(), dst.begin(), dst.end());
}

std::string Ipv6::to_text() const {
  return fmt::format("IPv6(tc={} flow={} plen={} nh={} hlim={} src={} dst={})", traffic_class, flow_label,
                     payload_length, next_header, hop_limit, ipv6_text(src), ipv6_text(dst));
}

// ---- UDP

Decoded<Udp> Udp::parse(WireReader& r, ByteView* payload) {
  if (r.remaining() < 8) return DecodeError::truncated;
  Udp u;
  u.src_port = *r.u16();
  u.dst_port = *r.u16();
  u.length = *r.u16();
  u.checksum = *r.u16();
  // The length includes the 8 header bytes, so 8 is an empty datagram and anything less would make
  // the subtraction wrap.
  if (u.length < 8) return DecodeError::bad_length;
  auto body = r.bytes(u.length - 8u);
  if (!body) return DecodeError::truncated;
  if (payload) *payload = *body;
  return u;
}

// Sums the pseudo header, the UDP header with a zero checksum field, and the payload. The length
// comes from the field, so it must be set before the call.
uint16_t Udp::compute_checksum(const Ipv4* ip, const Ipv6* ip6, ByteView payload) const {
  Bytes pseudo;
  if (ip) {
    pseudo.insert(pseudo.end(), ip->src.begin(), ip->src.end());
    pseudo.insert(pseudo.end(), ip->dst.begin(), ip->dst.end());
    pseudo.push_back(0);
    pseudo.push_back(ip->protocol);
  } else if (ip6) {
    pseudo.insert(pseudo.end(), ip6->src.begin(), ip6->src.end());
    pseudo.insert(pseudo.end(), ip6->dst.begin(), ip6->dst.end());
    pseudo.push_back(0);
    pseudo.push_back(ip6->next_header);
  }
  // IPv6 defines a 32-bit length here, but its upper half is zero for a 16-bit value and adds
  // nothing to the sum.
  put_u16(pseudo, length);
  const uint8_t header[8] = {static_cast<uint8_t>(src_port >> 8), static_cast<uint8_t>(src_port),
                             static_cast<uint8_t>(dst_port >> 8), static_cast<uint8_t>(dst_port),
                             static_cast<uint8_t>(length >> 8),   static_cast<uint8_t>(length),
                             0,                                   0};
  const uint16_t c = internet_checksum({pseudo, ByteView(header, 8), payload});
  // Zero on the wire means that no checksum was computed, so a computed zero is sent as 0xFFFF,
  // its equal in one's complement.
  return c == 0 ? 0xFFFF : c;
}

bool Udp::validate(const Ipv4* ip, const Ipv6* ip6, ByteView payload) const {
  // DHCPv4 between client port 68 and server port 67, DHCPv6 between 546 and 547, each in both
  // directions, and 547 to 547 between relay and server.
  const bool ports_ok = (src_port == 68 && dst_port == 67) || (src_port == 67 && dst_port == 68) ||
                        (src_port == 546 && dst_port == 547) || (src_port == 547 && dst_port == 546) ||
                        (src_port == 547 && dst_port == 547);
  if (!ports_ok) {
    parser_debug("UDP header has invalid port sport: {} dport: {}", src_port, dst_port);
    return false;
  }
  if (checksum == 0) return true;  // the sender did not compute one
  if (compute_checksum(ip, ip6, payload) != checksum) {
    parser_debug("UDP header has invalid checksum: {}", checksum);
    return false;
  }
  return true;
}

void Udp::write_header(Bytes& out) const {
  put_u16(out, src_port);
  put_u16(out, dst_port);
  put_u16(out, length);
  put_u16(out, checksum);
}

std::string Udp::to_text() const {
  return fmt::format("UDP(sport={} dport={} len={} chksum=0x{:04x})", src_port, dst_port, length, checksum);
}

// ---- EAPOL and EAP

Decoded<Eapol> Eapol::parse(WireReader& r) {
  if (r.remaining() < 4) return DecodeError::truncated;
  Eapol e;
  e.version = *r.u8();
  e.type = *r.u8();
  e.length = *r.u16();
  // The EAPOL length counts only the body, so padding behind it is not copied.
  auto body = r.bytes(e.length);
  if (!body) return DecodeError::truncated;
  e.body.assign(body->begin(), body->end());
  return e;
}

std::string Eapol::to_text() const {
  return fmt::format("EAPOL(version={} type={} len={})", version, type, length);
}

Decoded<Eap> Eap::parse(ByteView body) {
  WireReader r(body);
  if (r.remaining() < 4) return DecodeError::truncated;
  Eap e;
  e.code = *r.u8();
  e.identifier = *r.u8();
  e.length = *r.u16();
  // The EAP length includes its own 4 header bytes, unlike that of EAPOL. Bytes beyond it are
  // ignored.
  if (e.length < 4) return DecodeError::bad_length;
  auto data = r.bytes(e.length - 4u);
  if (!data) return DecodeError::truncated;
  e.data.assign(data->begin(), data->end());
  return e;
}

// Writes the stored length, so whoever changes data must also set length to its size plus 4.
void Eap::write(Bytes& out) const {
  out.push_back(code);
  out.push_back(identifier);
  put_u16(out, length);
  out.insert(out.end(), data.begin(), data.end());
}

std::string Eap::to_text() const {
  return fmt::format("EAP(code={} id={} len={})", code, identifier, length);
}

}  // namespace zendrik
