#pragma once
// A PPPoE discovery message (RFC 2516) with the vendor-specific tag of the
// PPPoE intermediate agent (RFC 4679). A value type.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zendrik/parser/wire_reader.h"

namespace zendrik {

enum class PppoeCode : uint8_t {
  SESSION_DATA = 0x00,
  PADO = 0x07,
  PADI = 0x09,
  PADR = 0x19,
  PADS = 0x65,
  PADT = 0xA7,
};

inline constexpr uint16_t kPppoeVendorSpecificTag = 0x0105;
inline constexpr uint32_t kBroadbandForumVendorId = 3561;
inline constexpr uint8_t kAgentCircuitIdSubTag = 1;
inline constexpr uint8_t kAgentRemoteIdSubTag = 2;

struct PppoeTag {
  uint16_t type = 0;
  Bytes value;
  bool operator==(const PppoeTag&) const = default;
};

class Pppoe {
 public:
  static constexpr std::string_view kName = "PPPoE";
  static constexpr size_t kHeaderLength = 6;

  uint8_t version = 1;  // high nibble of the first byte
  uint8_t type = 1;     // low nibble
  uint8_t code = 0;
  uint16_t session_id = 0;
  std::vector<PppoeTag> tags;
  Bytes padding;  // what follows the payload (Ethernet padding), written back

  // message: from the version/type byte to the end of the frame. A header
  // cut short, a payload length past the bytes there, or a tag that runs
  // past the payload gives no message.
  static Decoded<Pppoe> parse(ByteView message);
  // The payload length is recomputed from the tags.
  void write(Bytes& out) const;
  size_t payload_length() const;
  size_t length() const { return kHeaderLength + payload_length() + padding.size(); }
  std::string to_text() const;

  const PppoeTag* find_tag(uint16_t tag_type) const;

  // The intermediate agent's vendor-specific tag. Upstream: every 0x0105 tag
  // of vendor 3561 is rebuilt as sub-tag 1 (circuit id), sub-tag 2 (remote
  // id), then its own other sub-tags; tags of other vendors are dropped; one
  // is built when none came. Downstream: one bare 3561 tag replaces them all.
  // The relay's tags go first. False, with the message unchanged, when an id
  // passes 255 bytes or the payload would pass 65535.
  bool modify_vendor_tags(ByteView circuit_id, ByteView remote_id, bool downstream);
};

}  // namespace zendrik
