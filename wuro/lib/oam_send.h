#pragma once
// 802.3 OAM PDUs in 1904.2 frames: header offsets, filter byte positions and
// the sender that builds and transmits a frame to one destination.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"
#include "wuro/lib/field_codec.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/sockets.h"

namespace wuro {

// OAMPDU codes at byte 17.
namespace oam_pdu {
inline constexpr uint8_t INFORMATION = 0;
inline constexpr uint8_t EVENT_NOTIFICATION = 1;
inline constexpr uint8_t ORGANIZATION_SPECIFIC = 254;
}  // namespace oam_pdu
using OamPduCodeTable = NamedCodes<uint8_t, 3>;
inline constexpr OamPduCodeTable OamPduCode{{{
    {"Information", oam_pdu::INFORMATION},
    {"Event Notification", oam_pdu::EVENT_NOTIFICATION},
    {"Organization Specific", oam_pdu::ORGANIZATION_SPECIFIC},
}}};
inline constexpr ReverseCodes<OamPduCodeTable> OamPduCodeEnum{OamPduCode};

// The 16-bit OAM flags word (bytes 15-16). Immutable after construction.
class Flags : public OrvikHelperClass {
 public:
  Flags();
  static const Flags& instance();
};
// Missing fields take their defaults: 0x0050 with none given.
Bytes build_flags(const nlohmann::ordered_json& table = nlohmann::ordered_json::object());
// The flags of a received frame, an empty table for an empty frame.
nlohmann::ordered_json get_flags(ByteView frame);

// Byte positions for filter expressions, as decimal text; 4 more per VLAN tag.
std::string subtype_byte_location(bool tagged = false);
std::string oampducode_byte_location(bool tagged = false);
std::string oamoui_byte_location(bool tagged = false);
std::string oamoui_byte_location_plus_2(bool tagged = false);
std::string oam_opcode_byte_location(bool tagged = false);
std::string omci_vendor_id_offset(bool tagged = false);
std::string omci_vssn_offset(bool tagged = false);
std::string omci_message_type_offset(bool tagged = false);

// Builds and sends frames to one destination. The socket may be shared with
// other senders (it is thread-safe); the sender's own fields are immutable
// after construction, so one sender serves whoever holds the transport's gate.
class OAM_Send {
 public:
  struct Params {
    int verbose = 0;
    uint16_t etype = IEEE1904_2_UMT_TYPE;
    std::string da{OAM_MULTICAST_ADDRESS};
    std::string interface = "eth0";
    std::string subtype = "OAM";
    std::shared_ptr<TransmitSocket> socket;  // shared: the "Global" socket serves every OLT
    bool ensure_min = false;
    std::string name;
    // False when a transmit seam replaces the socket: a packet socket costs
    // a kernel grace period to close, which a test making one per case pays.
    bool open_socket = true;
  };
  explicit OAM_Send(Params p);
  virtual ~OAM_Send() = default;

  // Padded with zero bytes to MIN_TX_FRAME_SIZE, or to MIN_ETH_FRAME_SIZE
  // with ensure_min.
  Bytes build_frame_bytes(ByteView body, std::optional<uint8_t> subtype = std::nullopt) const;
  // The frame that went out, or empty when it did not (also without a socket).
  virtual Bytes send_frame(ByteView body, const std::string& desc = "", std::optional<uint8_t> subtype = std::nullopt);
  Bytes send_frame_bytes(ByteView body, std::optional<uint8_t> subtype = std::nullopt, const std::string& desc = "") {
    return send_frame(body, desc, subtype);
  }

  const std::string& dst() const { return dst_; }
  const std::string& src() const { return src_; }
  const std::string& interface() const { return interface_; }
  bool hasSocket() const { return socket_ != nullptr; }
  TransmitSocket* socket() const { return socket_.get(); }
  int verbose() const { return verbose_; }

 private:
  int verbose_;
  uint16_t etype_;
  std::string interface_;
  std::string dst_;
  std::string src_;
  uint8_t subtype_;
  bool ensure_min_;
  std::string name_;
  Bytes header_;  // dst, src, EtherType: the same for every frame
  std::shared_ptr<TransmitSocket> socket_;
};

}  // namespace wuro
