#pragma once
// 802.3 OAM discovery of OLTs: the Information PDU handshake with one OLT,
// carrying the maker's organization-specific Information TLV, which yields
// the PAXU version the OLT speaks. Also the Information TLV codec shared with
// EPON link discovery and the PON port heartbeat.
//
// TLV decoding reads received frames: it never throws and never reads past
// its input, whatever the TLV lengths claim.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/field_codec.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/oam_send.h"

namespace wuro {

class GlobalSniffers;
class Global_Info_Sniffer_Thread;

// OUIs as lower-case colon text, the form OUI fields decode to.
inline constexpr std::string_view ORVIK_OUI_STR = "2a:ea:15";
inline constexpr std::string_view DPOE_OUI_STR = "00:10:00";

// Three bytes as lower-case colon text. Encoding takes colon text or six hex
// digits in either case; anything else throws EncodeError. A short input
// decodes to the bytes that are there. Immutable after construction.
class OrvikOuiField : public OrvikField {
 public:
  explicit OrvikOuiField(std::string name, nlohmann::ordered_json dflt = std::string(ORVIK_OUI_STR));

 private:
  nlohmann::ordered_json decode_at(ByteReader& in, unsigned& bit_offset) const override;
  void encode_at(Bytes& out, const nlohmann::ordered_json* value, unsigned& bit_offset) const override;
};

// The canonical form of OUI text, or "" when it is not three bytes.
std::string canonical_oui(std::string_view text);

// Immutable value.
struct PaxuVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  auto operator<=>(const PaxuVersion&) const = default;
};
inline constexpr PaxuVersion WURO_PAXU_VERSION{1, 1, 0};
// Major at least 1 and minor at least 1, or exactly 0.1.x: so 1.0.x and
// 2.0.x are refused while 0.1.x passes.
bool paxu_version_supported(const PaxuVersion& v);

// Information TLV types.
namespace info_tlv {
inline constexpr uint8_t END = 0;
inline constexpr uint8_t LOCAL = 1;
inline constexpr uint8_t REMOTE = 2;
inline constexpr uint8_t ORG_SPECIFIC = 254;
}  // namespace info_tlv
using InfoTlvTypeTable = NamedCodes<uint8_t, 4>;
inline constexpr InfoTlvTypeTable InfoTlvType{{{
    {"End of TLV", info_tlv::END},
    {"Local Information", info_tlv::LOCAL},
    {"Remote Information", info_tlv::REMOTE},
    {"Organization Specific Information", info_tlv::ORG_SPECIFIC},
}}};

inline constexpr uint32_t OWN_VENDOR_SPECIFIC_INFO = 0;

// OAM discovery states; OamDiscStateEnum is the reverse view.
namespace oam_disc {
inline constexpr uint8_t FAULT = 0;
inline constexpr uint8_t ACTIVE_SEND_LOCAL = 1;
inline constexpr uint8_t PASSIVE_WAIT = 2;
inline constexpr uint8_t SEND_LOCAL_REMOTE = 3;
inline constexpr uint8_t SEND_LOCAL_REMOTE_OK = 180;
inline constexpr uint8_t SEND_ANY = 181;
}  // namespace oam_disc
using OamDiscStateTable = NamedCodes<uint8_t, 6>;
inline constexpr OamDiscStateTable OamDiscStates{{{
    {"FAULT", oam_disc::FAULT},
    {"ACTIVE_SEND_LOCAL", oam_disc::ACTIVE_SEND_LOCAL},
    {"PASSIVE_WAIT", oam_disc::PASSIVE_WAIT},
    {"SEND_LOCAL_REMOTE", oam_disc::SEND_LOCAL_REMOTE},
    {"SEND_LOCAL_REMOTE_OK", oam_disc::SEND_LOCAL_REMOTE_OK},
    {"SEND_ANY", oam_disc::SEND_ANY},
}}};
inline constexpr ReverseCodes<OamDiscStateTable> OamDiscStateEnum{OamDiscStates};

// The 14-byte "Local Information" / "Remote Information" value.
// Immutable after construction.
class OamInformation : public OrvikHelperClass {
 public:
  OamInformation();
  static const OamInformation& instance();
};

// The "Organization Specific Information" value layout for an OUI (any
// case), or null when that OUI has none. Layouts are immutable.
const OrvikHelperClass* org_info_layout(std::string_view oui);

// TLV name to field table, encoded in the table's order. Throws EncodeError
// for a value that does not fit its field.
Bytes build_info_tlvs(const nlohmann::ordered_json& table);
// TLV name to decoded field table; see the implementation for the skip rules.
nlohmann::ordered_json get_info_tlvs(ByteView tlvs);
// (flags of bytes 15-16, Information TLVs from byte 18) of a received
// Information PDU; two empty tables for an empty frame.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> get_flags_and_info_tlvs(ByteView frame);
// Flags, code 0, the TLVs, then one 0x00: the body after subtype 3.
Bytes build_info_pdu_body(const nlohmann::ordered_json& flags, const nlohmann::ordered_json& tlvs);

// One OLT in the middle of the handshake. Owner thread only.
struct OltDiscoveryCandidate {
  std::string olt_mac;
  nlohmann::ordered_json flags;        // remote_stable and remote_evaluating to send next
  nlohmann::ordered_json remote_info;  // the OLT's last "Local Information", echoed back
  uint8_t state = oam_disc::SEND_LOCAL_REMOTE;
  std::unique_ptr<OAM_Send> sender;
  // Shared: GlobalSniffers keeps the thread too and stops it at cleanup.
  std::shared_ptr<Global_Info_Sniffer_Thread> sniffer;
  PaxuVersion version = WURO_PAXU_VERSION;
};

// Immutable value.
struct DiscoveredOlt {
  std::string mac;
  std::string interface;
  PaxuVersion version;
  bool operator==(const DiscoveredOlt&) const = default;
};

// The handshake's steps, on the caller's thread. Frame waits use the shared
// threads' clock; clock (null: the process default) must be that same clock.
std::vector<OltDiscoveryCandidate> initiateOltDiscovery(const MgmtInterface& mgmt_interface,
                                                        const std::string& dmac = std::string(BROADCAST),
                                                        common::Clock::duration timeout = std::chrono::seconds(30),
                                                        bool verbose = false,
                                                        GlobalSniffers* global_sniffers = nullptr,
                                                        common::Clock* clock = nullptr);
void continueOltDiscovery(OltDiscoveryCandidate& candidate);
void finishOltDiscovery(const std::string& olt_mac, std::unique_ptr<OAM_Send> sender,
                        GlobalSniffers* global_sniffers);

inline constexpr int kOamDiscoveryPasses = 10;
inline constexpr common::Clock::duration kOamDiscoveryReplyWait = std::chrono::seconds(3);

// OLTs that completed the handshake within kOamDiscoveryPasses passes.
std::vector<DiscoveredOlt> discoverOltsViaOam(const MgmtInterface& mgmt_interface,
                                              const std::string& dmac = std::string(BROADCAST),
                                              common::Clock::duration timeout = std::chrono::seconds(10),
                                              bool verbose = false,
                                              GlobalSniffers* global_sniffers = nullptr,
                                              common::Clock* clock = nullptr);

}  // namespace wuro
