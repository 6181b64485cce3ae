#pragma once
// Hand-built subscriber and server frames for the tunnel's tests and load
// generators' tests: Ethernet, IPv4/IPv6 with UDP, PPPoE discovery, EAPOL.

#include <cstdint>

#include "testing/emulator/emulator.h"

namespace testkit::emu::umt_frames {

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline Bytes eth(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// IPv4 + UDP with zero checksums (the tunnel reads ports only).
inline Bytes ipv4_udp(uint16_t sport, uint16_t dport, const Bytes& body, uint8_t proto = 17) {
  Bytes b{0x45, 0, 0, 0, 0, 0, 0, 0, 64, proto, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255};
  const uint16_t total = static_cast<uint16_t>(20 + 8 + body.size());
  b[2] = static_cast<uint8_t>(total >> 8);
  b[3] = static_cast<uint8_t>(total);
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<uint16_t>(8 + body.size()));
  put16(b, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes ipv6_udp(uint16_t sport, uint16_t dport, const Bytes& body) {
  Bytes b{0x60, 0, 0, 0};
  put16(b, static_cast<uint16_t>(8 + body.size()));
  b.push_back(17);
  b.push_back(64);
  Bytes src(16, 0), dst(16, 0);
  src[0] = 0xfe, src[1] = 0x80, src[15] = 1;
  dst[0] = 0xff, dst[1] = 0x02, dst[13] = 1, dst[15] = 2;
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<uint16_t>(8 + body.size()));
  put16(b, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Version 1, type 1, the code, session 0, no tags.
inline Bytes pppoe(uint8_t code) { return {0x11, code, 0, 0, 0, 0}; }

inline const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace testkit::emu::umt_frames
