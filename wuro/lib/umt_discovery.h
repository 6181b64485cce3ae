#pragma once
// IEEE 1904.2 discovery: the Solicit a management entity sends, the Hellos
// OLTs answer with, their TLVs, and the look-ups built from the answers
// (unmanaged OLTs, which host manages which OLT, the management topology).
//
// Decoding reads received frames: it never throws and never reads past its
// input, whatever the TLV lengths claim.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/sockets.h"

namespace wuro {

class Umt_Discovery_Sniffer_Thread;

namespace umt_msg {
inline constexpr uint8_t SOLICIT = 1;
inline constexpr uint8_t HELLO = 2;
}  // namespace umt_msg

namespace umt_tlv {
inline constexpr uint8_t CONTROLLER_PRIORITY = 5;
inline constexpr uint8_t NETWORK_ID = 6;
inline constexpr uint8_t DEVICE_TYPE = 7;
inline constexpr uint8_t SUPPORTED_CLIENT_PROTOCOLS = 8;
inline constexpr uint8_t PATH_MTU = 9;
inline constexpr uint8_t MAX_TUNNEL_COUNT = 10;
inline constexpr uint8_t TUNNEL_LIST = 12;
inline constexpr uint8_t TUNNEL_DESCRIPTOR = 13;
inline constexpr uint8_t ABBREV_TUNNEL_DESCRIPTOR = 14;
inline constexpr uint8_t LOCAL_MAC_ADDRESS = 15;
inline constexpr uint8_t VENDOR_ID = 253;
inline constexpr uint8_t VENDOR_SPECIFIC = 254;
inline constexpr uint8_t PAD = 255;
}  // namespace umt_tlv

using UmtDiscoveryTlvTable = NamedCodes<uint8_t, 13>;
inline constexpr UmtDiscoveryTlvTable UmtDiscoveryTlvs{{{
    {"Controller Priority", umt_tlv::CONTROLLER_PRIORITY},
    {"Network ID", umt_tlv::NETWORK_ID},
    {"Device Type", umt_tlv::DEVICE_TYPE},
    {"Supported Client Protocols", umt_tlv::SUPPORTED_CLIENT_PROTOCOLS},
    {"Path MTU", umt_tlv::PATH_MTU},
    {"Max Tunnel Count", umt_tlv::MAX_TUNNEL_COUNT},
    {"Tunnel List", umt_tlv::TUNNEL_LIST},
    {"Tunnel Descriptor", umt_tlv::TUNNEL_DESCRIPTOR},
    {"Abbrev Tunnel Descriptor", umt_tlv::ABBREV_TUNNEL_DESCRIPTOR},
    {"Local MAC Address", umt_tlv::LOCAL_MAC_ADDRESS},
    {"Vendor ID", umt_tlv::VENDOR_ID},
    {"Vendor-specific", umt_tlv::VENDOR_SPECIFIC},
    {"Pad", umt_tlv::PAD},
}}};

namespace umt_device {
inline constexpr uint8_t ORVIK_ME = 1;
inline constexpr uint8_t ORVIK_OLT = 2;
inline constexpr uint8_t ORVIK_ONU = 3;
inline constexpr uint8_t ANY = 255;
}  // namespace umt_device

using UmtDeviceTypeTable = NamedCodes<uint8_t, 4>;
inline constexpr UmtDeviceTypeTable UmtDeviceType{{{
    {"Orvik ME", umt_device::ORVIK_ME},
    {"Orvik OLT", umt_device::ORVIK_OLT},
    {"Orvik ONU", umt_device::ORVIK_ONU},
    {"Any", umt_device::ANY},
}}};

// The network id a Solicit carries unless the caller names one.
inline constexpr std::string_view DEFAULT_NETWORK_ID = "wuro-pon";
inline constexpr common::Clock::duration DEFAULT_UMT_COLLECT_TIME = std::chrono::seconds(3);

// Encodes the attribute table in its order; "Tunnel List" holds MAC texts, one
// Tunnel Descriptor each, with the listed MAC as "Remote Address" and
// local_mac as "Local Address" whatever the device type (an OLT's Hello names
// itself local and its manager remote; a management entity's the reverse
// roles). The layout is the same for Solicits and Hellos: is_hello only names
// the kind.
// Names without a value layout are skipped. Empty bytes (with an ERROR) when
// the table or local_mac is empty. Throws EncodeError for a value that does
// not fit its field.
Bytes build_discovery_tlvs(const nlohmann::ordered_json& attributes, bool is_hello, const std::string& local_mac);

// The TLVs of a discovery message (after its message-type byte), keyed by TLV
// name. "Tunnel List" is a list of tables ("Remote Address", "Local Address",
// "Client Protocol"); each entry is stepped over by its own length, and
// entries of unknown types or too short for their layout are left out.
nlohmann::ordered_json build_discovery_dict(ByteView tlvs);

// Message type, one "Vendor-specific" TLV holding the attribute TLVs, then a
// "Pad" TLV; empty when the attributes give no TLVs.
Bytes build_discovery_message(uint8_t message_type, const nlohmann::ordered_json& attributes,
                              const std::string& host_mac);

// Where a discovery sends and how long it listens. The sniffer must be the
// "UMT Broadcast" thread of the interface; it outlives the call.
struct UmtDiscoveryParams {
  std::string dmac{BROADCAST};
  common::Clock::duration collect_time = DEFAULT_UMT_COLLECT_TIME;
  Umt_Discovery_Sniffer_Thread* sniffer = nullptr;
  std::string network_id{DEFAULT_NETWORK_ID};
  std::shared_ptr<TransmitSocket> socket;  // shared: usually the interface's "Global" socket
  common::Clock* clock = nullptr;          // null: the process default
};

// Sends one Solicit and collects Hellos: sender MAC to its decoded TLV table.
// Runs on the caller's thread.
nlohmann::ordered_json performUmtDiscovery(const MgmtInterface* mgmt_interface, const UmtDiscoveryParams& p);

// Look-ups over a performUmtDiscovery result.
// OLTs whose Hello has no "Tunnel List".
std::vector<std::string> umt_unmanaged_olts(const nlohmann::ordered_json& hellos);
// Sender MAC to the "Remote Address" of the last tunnel of an OLT with a
// "Tunnel List"; "" for every sender without a "Tunnel List".
nlohmann::ordered_json umt_managed_olts(const nlohmann::ordered_json& hellos);
// Management-entity MAC to the OLT MACs it manages, without duplicates.
nlohmann::ordered_json umt_topology(const nlohmann::ordered_json& hellos);

std::vector<std::string> getUnmanagedOlts(const MgmtInterface* mgmt_interface, const UmtDiscoveryParams& p);
nlohmann::ordered_json getUmtOlts(const MgmtInterface* mgmt_interface, const UmtDiscoveryParams& p);
nlohmann::ordered_json getUmtTopology(const MgmtInterface* mgmt_interface, const UmtDiscoveryParams& p);

}  // namespace wuro
