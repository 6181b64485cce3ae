// Frames as the relay receives them: UMT frames from the OLTs and EAPOL
// frames from the authenticator. The first byte picks how the rest is used:
// a whole frame, or a message placed behind well-formed outer headers (so
// the mutations reach the message decoders past the checksum tests).
// Parsing never throws or over-reads; whatever parses can be written again.

#include <cstddef>
#include <cstdint>

#include "testing/fuzz/fuzz_check.h"
#include "zendrik/parser/packet.h"

namespace {

using zendrik::Bytes;
using zendrik::ByteView;

const uint8_t kOuterUmt[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0xa8, 0xc8,
                             0xec, 0x00, 0x06, 0x00, 0x01, 0x04, 0x01, 0x00, 0x00};
const uint8_t kInnerMacs[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x81, 0x00, 0x00, 0x64};

void append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes umt_inner(uint16_t ether_type) {
  Bytes f(kOuterUmt, kOuterUmt + sizeof kOuterUmt);
  append(f, ByteView(kInnerMacs, sizeof kInnerMacs));
  put16(f, ether_type);
  return f;
}

// UDP checksum 0 (not sent) so that only the IPv4 header sum needs fixing.
Bytes dhcpv4_frame(ByteView msg, uint16_t sport, uint16_t dport) {
  Bytes f = umt_inner(zendrik::kEtherTypeIpv4);
  const size_t ip_at = f.size();
  const size_t total = 20 + 8 + msg.size();
  const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 64, 17,
                          0,    0, 10, 0, 0, 1, 255, 255, 255, 255};
  append(f, ByteView(ip, 20));
  const uint16_t c = zendrik::internet_checksum({ByteView(f).subspan(ip_at, 20)});
  f[ip_at + 10] = static_cast<uint8_t>(c >> 8);
  f[ip_at + 11] = static_cast<uint8_t>(c);
  put16(f, sport);
  put16(f, dport);
  put16(f, 8 + msg.size());
  put16(f, 0);
  append(f, msg);
  return f;
}

Bytes dhcpv6_frame(ByteView msg) {
  Bytes f = umt_inner(zendrik::kEtherTypeIpv6);
  const uint8_t ip[8] = {0x60, 0, 0, 0, static_cast<uint8_t>((8 + msg.size()) >> 8),
                         static_cast<uint8_t>(8 + msg.size()), 17, 1};
  append(f, ByteView(ip, 8));
  const uint8_t src[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xaa, 0xbb, 0xff, 0xfe, 0xcc, 0xdd, 0xee};
  const uint8_t dst[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
  append(f, ByteView(src, 16));
  append(f, ByteView(dst, 16));
  put16(f, 546);
  put16(f, 547);
  put16(f, 8 + msg.size());
  put16(f, 0);
  append(f, msg);
  return f;
}

void check_packet(ByteView frame) {
  auto p = zendrik::Packet::parse(frame);
  if (!p) return;
  (void)p->to_text();
  (void)p->protocol_type();
  // Everything parse produced is writable: MAC texts it made, values it read.
  const zendrik::Built b = p->build();
  FUZZ_CHECK(b.ok());
  FUZZ_CHECK(b.bytes.size() >= zendrik::Packet::kMinimumFrame);
  // A DHCPv4 packet written once is written the same way after a re-parse.
  if (p->has_layer<zendrik::Dhcpv4>()) {
    auto again = zendrik::Packet::parse(b.bytes);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->has_layer<zendrik::Dhcpv4>());
    FUZZ_CHECK(again->build().bytes == b.bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:  // a whole frame
      check_packet(rest);
      break;
    case 1:
      check_packet(dhcpv4_frame(rest, 68, 67));
      break;
    case 2:
      check_packet(dhcpv4_frame(rest, 67, 68));
      break;
    case 3:
      check_packet(dhcpv6_frame(rest));
      break;
    case 4: {  // PPPoE discovery, version/type byte on
      Bytes f = umt_inner(zendrik::kEtherTypePppoeDiscovery);
      append(f, rest);
      check_packet(f);
      break;
    }
    case 5: {  // EAPOL from the authenticator socket, header on
      Bytes f(kInnerMacs, kInnerMacs + 12);
      put16(f, zendrik::kEtherTypeEapol);
      append(f, rest);
      check_packet(f);
      break;
    }
  }
  return 0;
}
