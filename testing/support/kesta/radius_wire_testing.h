#pragma once
// Test helpers for the authenticator's frames and RADIUS datagrams, written
// from RFC 2865/3579 and the RelayData layout without the authenticator's
// codec: hex literals, raw attributes, EAP packets of a chosen size, and
// answers signed the way a RADIUS server signs them. Stateless: any thread.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::kesta {

using WireBytes = std::vector<uint8_t>;
using RadiusAuth = std::array<uint8_t, 16>;

// Hex digits in pairs; blanks between them are ignored. Throws on anything else.
inline WireBytes unhex(std::string_view text) {
  WireBytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) throw std::invalid_argument("not hex: " + std::string(text));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex: " + std::string(text));
  return out;
}

inline std::string to_hex(const WireBytes& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

inline void append_bytes(WireBytes& out, const WireBytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// One attribute: type, 2 + value length, value (the value must fit).
inline WireBytes tlv(uint8_t type, const WireBytes& value) {
  WireBytes out{type, static_cast<uint8_t>(value.size() + 2)};
  append_bytes(out, value);
  return out;
}

inline WireBytes text_bytes(std::string_view s) { return WireBytes(s.begin(), s.end()); }

// An EAP-MD5 packet (code 1 or 2) of exactly `size` bytes (at least 6): a
// value of up to 16 bytes, the rest as the name.
inline WireBytes eap_md5_packet(uint8_t code, uint8_t id, size_t size) {
  if (size < 6 || size > 0xffff) throw std::invalid_argument("EAP-MD5 size");
  const size_t value = std::min<size_t>(16, size - 6);
  WireBytes p{code, id, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 4, static_cast<uint8_t>(value)};
  for (size_t i = 0; i < value; ++i) p.push_back(static_cast<uint8_t>(0xa0 + i));
  while (p.size() < size) p.push_back(static_cast<uint8_t>('a' + p.size() % 26));
  return p;
}

// An EAP packet cut into EAP-Message attributes of at most 253 value bytes.
inline WireBytes eap_message_tlvs(const WireBytes& eap) {
  WireBytes out;
  for (size_t at = 0; at < eap.size(); at += 253) {
    const size_t n = std::min<size_t>(253, eap.size() - at);
    append_bytes(out, tlv(79, WireBytes(eap.begin() + static_cast<long>(at), eap.begin() + static_cast<long>(at + n))));
  }
  return out;
}

inline RadiusAuth md5_of(const WireBytes& in) {
  RadiusAuth out{};
  unsigned n = 0;
  if (EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr) != 1) throw std::runtime_error("md5");
  return out;
}

inline RadiusAuth hmac_md5_of(std::string_view key, const WireBytes& in) {
  RadiusAuth out{};
  unsigned n = 0;
  if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), in.data(), in.size(), out.data(), &n))
    throw std::runtime_error("hmac");
  return out;
}

// How sign_answer departs from a well-signed answer.
struct SignFaults {
  bool with_ma = true;      // append a Message-Authenticator
  bool corrupt_ma = false;  // flip a bit of it before the Response Authenticator is made
  int length_delta = 0;     // added to the length field before signing
};

// An answer as a server signs it: the attributes, then a
// Message-Authenticator over the packet with the request authenticator in
// the header, then the Response Authenticator MD5(code id length request
// authenticator attributes secret). The length field is the datagram's.
inline WireBytes sign_answer(uint8_t code, uint8_t id, const RadiusAuth& request_auth, const WireBytes& attributes,
                             std::string_view secret, SignFaults f = {}) {
  WireBytes p{code, id, 0, 0};
  append_bytes(p, WireBytes(request_auth.begin(), request_auth.end()));
  append_bytes(p, attributes);
  size_t ma_at = 0;
  if (f.with_ma) {
    p.push_back(80);
    p.push_back(18);
    ma_at = p.size();
    p.resize(p.size() + 16, 0);
  }
  const size_t length = p.size() + static_cast<size_t>(f.length_delta);
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  if (f.with_ma) {
    const RadiusAuth ma = hmac_md5_of(secret, p);
    std::copy(ma.begin(), ma.end(), p.begin() + static_cast<long>(ma_at));
    if (f.corrupt_ma) p[ma_at + 7] ^= 0x01;
  }
  WireBytes for_md5 = p;
  append_bytes(for_md5, text_bytes(secret));
  const RadiusAuth response = md5_of(for_md5);
  std::copy(response.begin(), response.end(), p.begin() + 4);
  return p;
}

}  // namespace testkit::kesta
