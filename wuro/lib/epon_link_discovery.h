#pragma once
// EPON link discovery over OAM: the 802.3 Information handshake with a batch
// of an OLT's logical links (first PDU through the OLT's encapsulation
// channel, later ones direct to the link MAC), then the DPoE Device Id Get.
// Runs on the caller's thread; all waits go through the given clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/frames.h"

namespace wuro {

class GlobalSniffers;

inline constexpr uint8_t WURO_DPOE_OAM_VERSION = 35;

namespace link_disc {
inline constexpr uint8_t SEND_DEVICE = 254;
inline constexpr uint8_t DONE = 255;
}  // namespace link_disc

// The discovery states: those of OLT discovery plus the two above.
const char* link_disc_state_name(uint8_t state);

// ONU types; Onu_Types is the reverse view.
using OnuTypeTable = NamedCodes<uint8_t, 4>;
inline constexpr OnuTypeTable Onu_Types{{{
    {"Unknown", 0},
    {"Orvik ONU", 2},
    {"DPoE ONU", 3},
    {"GPON ONU", 4},
}}};
inline constexpr ReverseCodes<OnuTypeTable> OnuTypeEnum{Onu_Types};

// The frames a batch exchanges, so the batch can run over the shared
// threads or over anything else that carries them. Owner thread only.
class LinkOamIo {
 public:
  virtual ~LinkOamIo() = default;
  virtual void listen(const std::string& mac) = 0;
  virtual void unlisten(const std::string& mac) = 0;
  // The link's latest Information PDU, without waiting.
  virtual std::optional<Bytes> latest_info(const std::string& mac) = 0;
  // The link's oldest DPoE frame, without waiting.
  virtual std::optional<Bytes> next_dpoe(const std::string& mac) = 0;
  virtual bool send(ByteView frame) = 0;
};

// The shared "INFO Global" and "DPoE Global" threads and a transmit socket
// named "OAM Discovery"; null when that socket cannot be opened.
std::unique_ptr<LinkOamIo> make_sniffer_link_io(GlobalSniffers& sniffers);

struct EponLinkDiscoveryParams {
  std::string olt_mac;
  std::string olt_pon_mac;  // source of the tunnelled inner frame
  std::string intfc_mac;
  std::vector<std::string> links;
  std::vector<uint16_t> llids;  // parallel to links
  uint8_t version = WURO_DPOE_OAM_VERSION;
  common::Clock::duration timeout = std::chrono::seconds(15);
  bool pre_disc = true;
  // Firmware R3.0.1 or later keeps no links of its own alive before us.
  bool fw_skips_pre_disc = false;
  std::string onu_addr;  // secondary links of a known ONU: no Device Id Get
  GlobalSniffers* sniffers = nullptr;
  LinkOamIo* io = nullptr;  // null: make_sniffer_link_io(*sniffers)
  common::Clock* clock = nullptr;  // null: the process default
};

// Immutable value.
struct EponLinkResult {
  std::string mac;
  Bytes remote_info;  // the Remote Information TLV built from the link's Local Information
  std::string device_id;
  uint8_t version = 0;
  bool operator==(const EponLinkResult&) const = default;
};

std::vector<EponLinkResult> discoverLinksViaOam(const EponLinkDiscoveryParams& p);

// One link in the middle of the handshake. Owner thread only.
struct linkOamInfo {
  std::string linkAddr;
  uint16_t llid = 0;
  std::string oltAddr;
  std::string oltPonAddr;
  std::string intfcMacAddr;
  uint16_t etype = 0xA8C8;
  nlohmann::ordered_json flags = nlohmann::ordered_json::object();
  nlohmann::ordered_json remoteInfoTlv;  // null before any answer
  uint8_t state = 0;
  std::optional<common::Clock::time_point> lastSent;
  uint8_t version = 0;
};

// Frame builders of a link: the whole Ethernet frame, padded to 60 bytes.
Bytes build_frame_bytes(const linkOamInfo& l, ByteView flags_code_body);
Bytes build_tunneled_frame_bytes(const linkOamInfo& l, ByteView flags_code_body);
// The Information PDU (flags, code 0, TLVs, 0x00) for the link's state, or
// in SEND_DEVICE the Device Id Get (flags 0x0050, code 254, ...).
Bytes link_oam_pdu(const linkOamInfo& l, uint8_t version);
// Builds and sends the link's next direct frame and records lastSent.
bool sendOamDiscoveryFrame(LinkOamIo& io, linkOamInfo& l, uint8_t version, common::Clock& clock);

// The device id of a DPoE Get Response for the D-ONU's Device Id leaf, or
// nullopt when the frame is anything else (too short, another context or
// leaf). `error` is set when it is such a response without a Device Id.
std::optional<std::string> device_id_from_response(ByteView frame, bool* error = nullptr);

// What the OLT object collects per link while it groups links into ONUs.
// Owner thread only.
struct DiscoveredEponLink {
  DiscoveredEponLink(uint32_t linkId, std::string link, std::string linkAddr, uint16_t ponLlid);
  void setOamInfoTlv(Bytes bytes);
  void setDeviceId(std::string id) { device_id = std::move(id); }
  void setSecondary();
  void addSecondaryLink(uint32_t id) { onuLinks.push_back(id); }
  void setVersion(uint8_t v) { version = v; }

  uint32_t linkId;
  std::string link;      // MAC without colons
  std::string linkAddr;  // MAC with colons
  uint16_t ponLlid;
  std::string onuType = "DPoE ONU";
  std::vector<uint32_t> onuLinks;
  Bytes remoteInfo;
  std::string device_id;
  std::optional<uint8_t> version;
};

}  // namespace wuro
