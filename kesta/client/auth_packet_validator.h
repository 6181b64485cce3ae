#pragma once
// The content checks a state machine makes of each received packet before
// it acts on it. Immutable; any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "kesta/client/packet_type.h"
#include "kesta/codec/packet.h"
#include "kesta/codec/server_message.h"

namespace kesta {

// What a trigger carries: the layer of a subscriber's frame that decided
// its trigger, a RADIUS answer, or neither. Plain value type.
struct AuthPacket {
  LayerPtr layer;
  std::shared_ptr<const ServerMessage> answer;
  bool empty() const { return !layer && !answer; }
  // The text form reasons and log lines show; "None" when empty.
  std::string text() const;
};

struct Validation {
  bool valid = false;
  std::string reason;  // empty when valid
};

class AuthPacketValidator {
 public:
  // state_text names the machine's state in the auth-response type refusal.
  Validation validate(const AuthPacket& packet, uint8_t last_identifier, PacketType type,
                      const std::string& state_text) const;
};

}  // namespace kesta
