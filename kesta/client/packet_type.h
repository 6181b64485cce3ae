#pragma once
// The kinds of packet a subscriber session receives, sends and awaits.

#include <string_view>

namespace kesta {

enum class PacketType : int {
  EAPOL_START = 1,
  EAPOL_LOGOFF = 2,
  EAP_IDENT_RESPONSE = 3,
  EAP_AUTH_RESPONSE = 4,
  RADIUS_CHALLENGE = 5,
  RADIUS_ACCEPT = 6,
  RADIUS_REJECT = 7,
  RADIUS_ACCEPT_OR_REJECT = 8,
  EAP_IDENTITY = 9,
  EAP_AUTH_REQUEST = 10,
  EAP_MD5_CHALLENGE = 11,
  EAP_SUCCESS = 12,
  EAP_FAILURE = 13,
  RADIUS_ACCESS_REQUEST = 14,
};

// "EAPOL_START", ...; "UNKNOWN" for a number outside the list.
std::string_view packet_type_name(PacketType t);

}  // namespace kesta
