#pragma once
// Frames of the relay's tests, laid out by hand from the wire formats (no
// relay codec builds them): UMT Encap Channel frames carrying DHCPv4,
// DHCPv6, PPPoE discovery and EAPOL, and plain authenticator frames. The
// UDP checksum is left 0, which receivers accept; the IPv4 header checksum
// is computed here. For the tests only.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/emulator/umt_test_frames.h"

namespace testkit::relay {

using Bytes = std::vector<uint8_t>;
using Mac6 = std::array<uint8_t, 6>;

inline Mac6 mac6(uint8_t last, uint8_t fifth = 0) { return {0x02, 0x00, 0x00, 0x00, fifth, last}; }
inline std::string mac_str(const Mac6& m) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 6; ++i) {
    if (i) s.push_back(':');
    s.push_back(d[m[i] >> 4]);
    s.push_back(d[m[i] & 15]);
  }
  return s;
}

inline void put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline void put_mac(Bytes& b, const Mac6& m) { b.insert(b.end(), m.begin(), m.end()); }

struct Tag {
  uint16_t tpid = 0x8100;
  uint16_t tci = 0;
};

inline Bytes ethernet(const Mac6& dst, const Mac6& src, std::initializer_list<Tag> tags, uint16_t type) {
  Bytes b;
  put_mac(b, dst);
  put_mac(b, src);
  for (const Tag& t : tags) {
    put16(b, t.tpid);
    put16(b, t.tci);
  }
  put16(b, type);
  return b;
}

// DHCPv4 message: op from the type, chaddr = client, the magic cookie
// (unless left out), option 53 = type (0: none), then END.
inline Bytes dhcpv4_message(const Mac6& client, uint8_t type, bool cookie = true, uint32_t xid = 0x12345678) {
  Bytes m;
  const bool server = type == 2 || type == 5 || type == 6 || type == 9;
  put8(m, server ? 2 : 1);
  put8(m, 1);
  put8(m, 6);
  put8(m, 0);
  put32(m, xid);
  put16(m, 0);
  put16(m, 0x8000);
  for (int i = 0; i < 16; ++i) put8(m, 0);  // ciaddr yiaddr siaddr giaddr
  put_mac(m, client);
  for (int i = 0; i < 10 + 64 + 128; ++i) put8(m, 0);
  if (cookie) put32(m, 0x63825363);
  if (type) {
    put8(m, 53);
    put8(m, 1);
    put8(m, type);
  }
  put8(m, 255);
  return m;
}

inline uint16_t ipv4_header_checksum(const Bytes& h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The tunnel tests' IPv4 and UDP, with the header checksum the relay checks.
inline Bytes ipv4_udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes ip = emu::umt_frames::ipv4_udp(sport, dport, payload);
  const uint16_t c = ipv4_header_checksum(Bytes(ip.begin(), ip.begin() + 20));
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  return ip;
}

inline Bytes ipv6_udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  return emu::umt_frames::ipv6_udp(sport, dport, payload);
}

// The 9-byte Encap Channel header and the inner frame behind an outer header.
inline Bytes umt(const Mac6& host, const Mac6& olt, uint16_t channel, const Bytes& inner, uint16_t info = 0xFFFF) {
  Bytes b = ethernet(host, olt, {}, 0xA8C8);
  put8(b, 236);
  put16(b, 6);
  put16(b, 1);
  put16(b, channel);
  put16(b, info);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

inline const Mac6 kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A subscriber's DHCPv4 frame (client types from 68 to 67, server types
// from 67 to 68) with one C-tag.
inline Bytes dhcpv4_inner(const Mac6& cpe, uint8_t type, uint16_t vid = 100, bool cookie = true) {
  const bool server = type == 2 || type == 5 || type == 6 || type == 9;
  Bytes f = server ? ethernet(cpe, mac6(0xfe, 0xfe), {{0x8100, vid}}, 0x0800)
                   : ethernet(kBroadcast, cpe, {{0x8100, vid}}, 0x0800);
  Bytes ip = ipv4_udp(server ? 67 : 68, server ? 68 : 67, dhcpv4_message(cpe, type, cookie));
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// The same as the subscriber sends it, before the OLT tags it.
inline Bytes dhcpv4_untagged(const Mac6& cpe, uint8_t type, uint32_t xid = 0x12345678) {
  Bytes f = ethernet(kBroadcast, cpe, {}, 0x0800);
  Bytes ip = ipv4_udp(68, 67, dhcpv4_message(cpe, type, true, xid));
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// The DHCPv4 message type (option 53) of an Ethernet frame with any tags, 0
// when it is none; and whether option 82 is present.
inline size_t udp_payload_at(const Bytes& f) {
  size_t at = 12;
  while (f.size() > at + 2 && ((f[at] == 0x81 && f[at + 1] == 0x00) || (f[at] == 0x88 && f[at + 1] == 0xa8))) at += 4;
  if (f.size() < at + 2 + 20 || f[at] != 0x08 || f[at + 1] != 0x00 || f[at + 2 + 9] != 17) return 0;
  return at + 2 + 4 * (f[at + 2] & 0x0F) + 8;
}
inline int dhcpv4_option(const Bytes& f, uint8_t code, Bytes* value = nullptr) {
  const size_t msg = udp_payload_at(f);
  if (msg == 0) return -1;
  for (size_t i = msg + 240; i + 1 < f.size() && f[i] != 255;) {
    if (f[i] == 0) {
      ++i;
      continue;
    }
    if (f[i] == code) {
      if (value) value->assign(f.begin() + static_cast<long>(i) + 2, f.begin() + static_cast<long>(std::min(f.size(), i + 2 + f[i + 1])));
      return f[i + 1];
    }
    i += 2 + f[i + 1];
  }
  return -1;
}
inline int dhcpv4_type(const Bytes& f) {
  Bytes v;
  return dhcpv4_option(f, 53, &v) == 1 ? v[0] : 0;
}

// A DHCPv6 message of that type from the subscriber (546 to 547), or a
// relay type from the server side (547 to 547).
inline Bytes dhcpv6_inner(const Mac6& cpe, uint8_t type, uint16_t vid = 100) {
  const bool relay = type == 12 || type == 13;
  Bytes f = ethernet({0x33, 0x33, 0, 1, 0, 2}, cpe, {{0x8100, vid}}, 0x86DD);
  Bytes msg;
  if (relay) {
    put8(msg, type);
    put8(msg, 0);
    for (int i = 0; i < 32; ++i) put8(msg, 0);
  } else {
    put8(msg, type);
    put8(msg, 0xab);
    put8(msg, 0xcd);
    put8(msg, 0xef);
    put16(msg, 8);  // elapsed time
    put16(msg, 2);
    put16(msg, 0);
  }
  Bytes ip = ipv6_udp(relay || type == 2 || type == 7 || type == 10 ? 547 : 546, 547, msg);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

inline Bytes pppoe_inner(const Mac6& cpe, uint8_t code, uint16_t vid = 100) {
  Bytes f = ethernet(kBroadcast, cpe, {{0x8100, vid}}, 0x8863);
  put8(f, 0x11);
  put8(f, code);
  put16(f, 0);
  put16(f, 0);
  return f;
}

// EAPOL-Start (length 0) or an EAP packet of `eap_code`.
inline Bytes eapol_inner(const Mac6& cpe, bool start = true, uint16_t vid = 100) {
  Bytes f = ethernet({0x01, 0x80, 0xc2, 0, 0, 0x03}, cpe, {{0x8100, vid}}, 0x888E);
  put8(f, 2);
  if (start) {
    put8(f, 1);
    put16(f, 0);
  } else {
    put8(f, 0);
    put16(f, 5);
    put8(f, 2);  // EAP Response
    put8(f, 1);
    put16(f, 5);
    put8(f, 1);  // Identity
  }
  return f;
}

}  // namespace testkit::relay
