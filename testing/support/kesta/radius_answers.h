#pragma once
// RADIUS answers of the authenticator's client-side tests: Access-Challenge,
// Access-Accept and Access-Reject datagrams laid out by hand and signed as
// a server would (Message-Authenticator, then the Response Authenticator),
// then taken through the codec's checked parse, as the RADIUS side hands
// them to a session. For the tests only.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesta/codec/server_message.h"

namespace testkit::kesta {

struct Answer {
  uint8_t code = 2;  // 2 Accept, 3 Reject, 11 Challenge
  uint8_t id = 0;
  std::optional<std::vector<uint8_t>> eap;    // the EAP packet, in 253-byte pieces
  std::optional<std::vector<uint8_t>> state;  // State attribute value
};

inline std::vector<uint8_t> sign_answer(const Answer& a, const std::array<uint8_t, 16>& request_auth,
                                        const std::string& secret) {
  std::vector<uint8_t> attrs;
  if (a.eap)
    for (size_t at = 0; at < a.eap->size(); at += 253) {
      const size_t n = std::min<size_t>(253, a.eap->size() - at);
      attrs.push_back(79);
      attrs.push_back(static_cast<uint8_t>(n + 2));
      attrs.insert(attrs.end(), a.eap->begin() + static_cast<long>(at), a.eap->begin() + static_cast<long>(at + n));
    }
  if (a.state) {
    attrs.push_back(24);
    attrs.push_back(static_cast<uint8_t>(a.state->size() + 2));
    attrs.insert(attrs.end(), a.state->begin(), a.state->end());
  }
  const size_t ma_at = 20 + attrs.size() + 2;
  attrs.push_back(80);
  attrs.push_back(18);
  attrs.insert(attrs.end(), 16, 0);
  std::vector<uint8_t> p{a.code, a.id, 0, 0};
  const size_t len = 20 + attrs.size();
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p.insert(p.end(), request_auth.begin(), request_auth.end());
  p.insert(p.end(), attrs.begin(), attrs.end());
  unsigned int hl = 0;
  unsigned char mac[EVP_MAX_MD_SIZE];
  HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), p.data(), p.size(), mac, &hl);
  std::copy(mac, mac + 16, p.begin() + static_cast<long>(ma_at));
  std::vector<uint8_t> md5_in = p;
  md5_in.insert(md5_in.end(), secret.begin(), secret.end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dl = 0;
  EVP_Digest(md5_in.data(), md5_in.size(), digest, &dl, EVP_md5(), nullptr);
  std::copy(digest, digest + 16, p.begin() + 4);
  return p;
}

// The answer as a session receives it: signed, then parsed and checked.
inline std::shared_ptr<const ::kesta::ServerMessage> answer_message(const Answer& a) {
  const std::string secret = "testing123";
  std::array<uint8_t, 16> request_auth{};
  for (size_t i = 0; i < 16; ++i) request_auth[i] = static_cast<uint8_t>(0x30 + i);
  ::kesta::RequestAuthenticatorMap map;
  map.set(a.id, request_auth);
  auto parsed = ::kesta::ServerMessage::parse(sign_answer(a, request_auth, secret), ::kesta::SharedSecret(secret), map, 0);
  if (!parsed) throw std::runtime_error("test answer did not parse");
  return std::make_shared<const ::kesta::ServerMessage>(std::move(parsed.value()));
}

inline std::vector<uint8_t> eap_packet(uint8_t code, uint8_t id, int type = -1, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> b{code, id, 0, 0};
  const size_t len = 4 + (type >= 0 ? 1 + data.size() : 0);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  if (type >= 0) {
    b.push_back(static_cast<uint8_t>(type));
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

// Challenge: an EAP-MD5 request with a 16-byte challenge and the State.
inline std::shared_ptr<const ::kesta::ServerMessage> md5_challenge(uint8_t radius_id, uint8_t eap_id,
                                                                   std::vector<uint8_t> state = {'s', 't', '1'}) {
  std::vector<uint8_t> data{16};
  for (uint8_t i = 0; i < 16; ++i) data.push_back(i);
  return answer_message(Answer{11, radius_id, eap_packet(1, eap_id, 4, data), std::move(state)});
}
inline std::shared_ptr<const ::kesta::ServerMessage> accept(uint8_t radius_id, uint8_t eap_id) {
  return answer_message(Answer{2, radius_id, eap_packet(3, eap_id), std::nullopt});
}
inline std::shared_ptr<const ::kesta::ServerMessage> reject(uint8_t radius_id, std::optional<uint8_t> eap_id) {
  return answer_message(
      Answer{3, radius_id, eap_id ? std::optional(eap_packet(4, *eap_id)) : std::nullopt, std::nullopt});
}

}  // namespace testkit::kesta
