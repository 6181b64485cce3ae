#pragma once
// RADIUS answers of the authenticator's client-side tests: Access-Challenge,
// Access-Accept and Access-Reject signed as a server signs them (the wire
// helpers), then taken through the codec's checked parse, as the RADIUS
// side hands them to a session. For the tests only.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesta/codec/server_message.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace testkit::kesta {

struct Answer {
  uint8_t code = 2;  // 2 Accept, 3 Reject, 11 Challenge
  uint8_t id = 0;
  std::optional<WireBytes> eap;    // the EAP packet, in 253-byte pieces
  std::optional<WireBytes> state;  // State attribute value
};

// The answer as a session receives it: signed, then parsed and checked.
inline std::shared_ptr<const ::kesta::ServerMessage> answer_message(const Answer& a) {
  const std::string secret = "testing123";
  RadiusAuth request_auth{};
  for (size_t i = 0; i < 16; ++i) request_auth[i] = static_cast<uint8_t>(0x30 + i);
  WireBytes attrs;
  if (a.eap) append_bytes(attrs, eap_message_tlvs(*a.eap));
  if (a.state) append_bytes(attrs, tlv(24, *a.state));
  ::kesta::RequestAuthenticatorMap map;
  map.set(a.id, request_auth);
  auto parsed =
      ::kesta::ServerMessage::parse(sign_answer(a.code, a.id, request_auth, attrs, secret), ::kesta::SharedSecret(secret), map, 0);
  if (!parsed) throw std::runtime_error("test answer did not parse");
  return std::make_shared<const ::kesta::ServerMessage>(std::move(parsed.value()));
}

inline WireBytes eap_packet(uint8_t code, uint8_t id, int type = -1, const WireBytes& data = {}) {
  WireBytes b{code, id, 0, 0};
  const size_t len = 4 + (type >= 0 ? 1 + data.size() : 0);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len);
  if (type >= 0) {
    b.push_back(static_cast<uint8_t>(type));
    append_bytes(b, data);
  }
  return b;
}

// Challenge: an EAP-MD5 request with a 16-byte challenge and the State.
inline std::shared_ptr<const ::kesta::ServerMessage> md5_challenge(uint8_t radius_id, uint8_t eap_id,
                                                                   WireBytes state = {'s', 't', '1'}) {
  WireBytes data{16};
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
