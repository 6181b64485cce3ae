#pragma once
// The RelayData block the relay puts in front of a subscriber's EAPOL frame
// for the authenticator: a 4-byte total length and seven type-length-value
// items in a fixed order. A value type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zendrik/parser/wire_reader.h"

namespace zendrik {

enum class CustomClientDataType : uint8_t {
  UNAME_OVERRIDE = 1,
  NAS_ID = 2,
  NAS_PORT_ID = 3,
  DEF_NAS_ID = 4,
  SERVICE_NAME = 5,
  ONU_ID = 6,
  OLT_MAC = 7,
};

class RelayData {
 public:
  static constexpr std::string_view kName = "RelayData";

  // default_nas_id: the service's "Default NAS Identifier", nullopt when the
  // entry holds none (sent as 1). olt_mac: the OLT's MAC text.
  RelayData(std::string_view uname_override, std::optional<bool> default_nas_id, std::string nas_id,
            std::string nas_port_id, std::string service_name, std::string onu_id, std::string olt_mac);

  // Appends the block. False, with nothing appended, when an item is longer
  // than its one length byte holds: the caller drops the frame, an item is
  // never cut.
  bool write(Bytes& out) const;
  bool fits() const;
  // 18 + the value lengths: the total length field's value.
  size_t length() const;
  std::string to_text() const;

  const std::string& uname_override() const { return uname_override_; }
  uint8_t default_nas_id() const { return default_nas_id_; }

 private:
  std::string uname_override_;  // upper case
  uint8_t default_nas_id_ = 1;
  std::string nas_id_;
  std::string nas_port_id_;
  std::string service_name_;
  std::string onu_id_;
  std::string olt_mac_;
};

// A re-authentication frame from the stored 20-byte EAPOL-Start (Ethernet
// header with 0x1738, EAPOL-Start header, two bytes of padding): its first 14
// bytes, the block, then the rest. nullopt when the stored frame is shorter
// than an Ethernet header or the block does not fit.
std::optional<Bytes> reauth_frame(ByteView stored_start, const RelayData& data);

}  // namespace zendrik
