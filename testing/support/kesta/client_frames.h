#pragma once
// Frames of the authenticator's client-side tests, laid out by hand from the
// wire formats: the relay's RelayData frames (Ethernet with 0x1738, the
// block of seven items, the subscriber's EAPOL frame) carrying EAPOL-Start,
// Logoff and EAP responses. For the tests only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit::kesta {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kPaeGroup{0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

inline Mac cpe_mac(uint8_t last) { return {0x02, 0x00, 0x00, 0x00, 0x00, last}; }
inline std::string mac_text(const Mac& m) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 6; ++i) {
    if (i) s.push_back(':');
    s.push_back(d[m[i] >> 4]);
    s.push_back(d[m[i] & 15]);
  }
  return s;
}

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// The RelayData block the relay writes: the total length, then items 1..7.
struct RelayItems {
  std::string uname_override = "DEFAULT";
  uint8_t def_nas_id = 1;
  std::string nas_id = "nas-1";
  std::string nas_port_id = "port-7";
  std::string service_name = "OLT-Service 0";
  std::string onu_id = "ALPHe0000001";
  std::string olt_mac = "02:aa:00:00:00:01";
};

inline Bytes relay_block(const RelayItems& r = {}) {
  Bytes items;
  auto text = [&](uint8_t type, const std::string& v) {
    items.push_back(type);
    items.push_back(static_cast<uint8_t>(v.size()));
    items.insert(items.end(), v.begin(), v.end());
  };
  text(1, r.uname_override);
  text(2, r.nas_id);
  text(3, r.nas_port_id);
  items.push_back(4);
  items.push_back(1);
  items.push_back(r.def_nas_id);
  text(5, r.service_name);
  text(6, r.onu_id);
  text(7, r.olt_mac);
  Bytes b;
  put32(b, static_cast<uint32_t>(4 + items.size()));
  b.insert(b.end(), items.begin(), items.end());
  return b;
}

// Ethernet (destination, the CPE, 0x1738), the block, then the EAPOL frame.
inline Bytes relay_frame(const Mac& cpe, const Bytes& eapol, const Bytes& block = relay_block(),
                         const Mac& dst = kPaeGroup) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), cpe.begin(), cpe.end());
  put16(f, 0x1738);
  f.insert(f.end(), block.begin(), block.end());
  f.insert(f.end(), eapol.begin(), eapol.end());
  return f;
}

// EAPOL header (version 2) and body.
inline Bytes eapol(uint8_t type, const Bytes& body = {}) {
  Bytes b{2, type};
  put16(b, static_cast<uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An EAP packet: code, identifier, length, and for requests and responses
// the type and its data.
inline Bytes eap(uint8_t code, uint8_t id, int type = -1, const Bytes& data = {}) {
  Bytes b{code, id};
  put16(b, static_cast<uint16_t>(4 + (type >= 0 ? 1 + data.size() : 0)));
  if (type >= 0) {
    b.push_back(static_cast<uint8_t>(type));
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

inline Bytes start_frame(const Mac& cpe) { return relay_frame(cpe, eapol(1)); }
inline Bytes logoff_frame(const Mac& cpe) { return relay_frame(cpe, eapol(2)); }
inline Bytes identity_response(const Mac& cpe, uint8_t id, const std::string& identity) {
  return relay_frame(cpe, eapol(0, eap(2, id, 1, Bytes(identity.begin(), identity.end()))));
}
// EAP-MD5 response: value length, the 16-byte value, the name.
inline Bytes md5_response(const Mac& cpe, uint8_t id) {
  Bytes data{16};
  for (uint8_t i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(0xa0 + i));
  const std::string name = "user";
  data.insert(data.end(), name.begin(), name.end());
  return relay_frame(cpe, eapol(0, eap(2, id, 4, data)));
}
inline Bytes ttls_response(const Mac& cpe, uint8_t id) { return relay_frame(cpe, eapol(0, eap(2, id, 21, {0x00, 0x16}))); }
inline Bytes legacy_nak(const Mac& cpe, uint8_t id, uint8_t desired) {
  return relay_frame(cpe, eapol(0, eap(2, id, 3, {desired})));
}

}  // namespace testkit::kesta
