#include "kesta/client/auth_packet_validator.h"

#include <fmt/format.h>

#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"

namespace kesta {

std::string AuthPacket::text() const {
  if (answer) return answer->to_text();
  if (layer) return layer->to_text();
  return "None";
}

namespace {

Validation validator_ok() { return {true, {}}; }
Validation validator_bad(std::string reason) { return {false, std::move(reason)}; }

// The EAP identifier of an answer's EAP-Message; nullopt without one.
std::optional<uint8_t> validator_answer_eap_id(const ServerMessage& m) {
  auto em = m.eap_message();
  if (!em || !em->eap_message()) return std::nullopt;
  return em->eap_message()->identifier();
}

}  // namespace

Validation AuthPacketValidator::validate(const AuthPacket& p, uint8_t last, PacketType type,
                                         const std::string& state_text) const {
  const std::string text = p.text();
  switch (type) {
    case PacketType::EAPOL_START: {
      auto eapol = p.layer && p.layer->kind() == Eapol::kKind ? std::static_pointer_cast<const Eapol>(p.layer) : nullptr;
      if (!eapol) return validator_bad(fmt::format("EAPOL START: invalid: '{}'", text));
      if (eapol->packet_type() != static_cast<uint8_t>(EapolType::EAPOL_START))
        return validator_bad(fmt::format("EAPOL START: invalid: Not EAPOL_START: '{}'/'{}'", eapol->packet_type(), text));
      return validator_ok();
    }
    case PacketType::EAP_IDENT_RESPONSE: {
      auto id = p.layer && p.layer->kind() == EapIdentity::kKind ? std::static_pointer_cast<const EapIdentity>(p.layer)
                                                                  : nullptr;
      if (!id) return validator_bad(fmt::format("EAPOL Identity Response: invalid: {}", text));
      if (id->code() != EapCode::RESPONSE)
        return validator_bad(fmt::format("EAPOL Identity Response: invalid: Not EAP Response: '{}'/'{}'",
                                         static_cast<int>(id->code()), text));
      if (id->identifier() != last)
        return validator_bad(
            fmt::format("EAPOL Identity Response: ID mismatch: {} != {}, '{}'", last, id->identifier(), text));
      return validator_ok();
    }
    case PacketType::EAP_AUTH_RESPONSE: {
      if (!p.layer) return validator_bad(fmt::format("EAP Auth Response: invalid: {}", text));
      if (p.layer->kind() != EapTLS::kKind && p.layer->kind() != EapMd5Challenge::kKind)
        return validator_bad(fmt::format("{}: Invalid Packet type: {}", state_text, p.layer->kind()));
      auto eap = std::static_pointer_cast<const Eap>(p.layer);
      if (eap->identifier() != last)
        return validator_bad(fmt::format("EAP Auth Response: ID mismatch: {} != {}, '{}'", last, eap->identifier(), text));
      return validator_ok();
    }
    case PacketType::RADIUS_CHALLENGE: {
      if (!p.answer) return validator_bad(fmt::format("RADIUS Challenge Response: invalid: {}", text));
      const bool eap = p.answer->eap_message() != nullptr;
      const bool state = p.answer->state() != nullptr;
      if (!eap || !state)
        return validator_bad(
            fmt::format("RADIUS Challenge Response: Missing EapMessage ({}) or State ({}), '{}'", eap, state, text));
      if (p.answer->code() != RadiusType::ACCESS_CHALLENGE)
        return validator_bad(fmt::format("RADIUS Challenge Response: invalid: Not RADIUS Challenge Response: {}'", text));
      return validator_ok();
    }
    case PacketType::RADIUS_ACCEPT: {
      if (!p.answer) return validator_bad(fmt::format("RADIUS Accept: invalid: {}", text));
      auto id = validator_answer_eap_id(*p.answer);
      if (!id) return validator_bad("RADIUS Accept: Missing EapMessage");
      if (*id != last) return validator_bad(fmt::format("RADIUS Accept: ID mismatch: {} != {}, '{}'", last, *id, text));
      return validator_ok();
    }
    case PacketType::RADIUS_REJECT: {
      if (!p.answer) return validator_bad(fmt::format("RADIUS Reject: invalid: {}", text));
      if (auto id = validator_answer_eap_id(*p.answer); id && *id != last)
        return validator_bad(fmt::format("RADIUS Reject: ID mismatch: {} != {}, '{}'", last, *id, text));
      return validator_ok();
    }
    default:
      return validator_bad(fmt::format("Unsupported Packet Type: {}", packet_type_name(type)));
  }
}

}  // namespace kesta
