// Key tables of the EPON ONU reads: result keys to DPoE leaves.
#include "wuro/lib/dpoe/dpoe_messages.h"

namespace wuro::dpoe {

namespace {

constexpr std::uint8_t D7 = 0xD7, B7 = 0xB7, C30 = 0x07;

constexpr DpoeKeyLeaf kDonuConfig[] = {
    {"DeviceId", D7, "Device ID"},
    {"FirmwareInfo", D7, "Firmware Info"},
    {"ChipsetInfo", D7, "Chipset Info"},
    {"DateOfManufacture", D7, "Date of Manufacture"},
    {"ManufacturerInfo", D7, "Manufacturer Info"},
    {"MaxLogicalLinks", D7, "Max Logical Links"},
    {"NumberOfNetworkPorts", D7, "Number of Network Ports"},
    {"NumberOfS1Interfaces", D7, "Number of S Interfaces"},
    {"OnuPacketBuffer", D7, "ONU Packet Buffer"},
    {"OamFrameRate", D7, "OAM Frame Rate"},
    {"ManufacturerOrganizationName", D7, "ONU Manufacturer Organization Name"},
    {"FirmwareMfgTimeVaryingControls", D7, "Firmware Mfg Time Varying Controls"},
    {"DonuPortType", D7, "S Interface Type"},
    {"VendorName", D7, "Vendor Name"},
    {"ModelNumber", D7, "Model Number"},
    {"HardwareVersion", D7, "Hardware Version"},
    {"EPONMode", D7, "EPON Mode"},
    {"SoftwareBundle", D7, "Software Bundle"},
    {"DynamicLearningTableSize", D7, "Dynamic Learning Table Size"},
    {"DynamicAddressAgeLimit", D7, "Dynamic Address Age Limit"},
    {"DynamicMACTable", D7, "Dynamic MAC Table"},
    {"StaticMACTable", D7, "Static MAC Table"},
    {"MACLearningAggregateLimit", D7, "MAC Learning Aggregate Limit"},
    {"FloodUnknown", D7, "Flood Unknown"},
    {"LlidAndQueueConfiguration", D7, "LLID and Queue Config"},
    {"FirmwareFilename", D7, "Firmware Filename"},
    {"MulticastLLID", D7, "Multicast LLID"},
    {"OnuMaxFrameSizeCapability", D7, "ONU Max Frame Size Capability"},
    {"OnuPortConfig", D7, "ONU Port Config"},
    {"QueueRateLimiterCapabilities", D7, "Queue Rate Limiter Capabilities"},
    {"PropagationParameters", D7, "Propagation Parameters"},
    {"RTT", D7, "RTT"},
};

constexpr DpoeKeyLeaf kLinkConfig[] = {
    {"ReportThresholds", D7, "Report Thresholds"},
    {"LogicalLinkForwardingState", D7, "Logical Link Forwarding State"},
    {"OamFrameRate", D7, "OAM Frame Rate"},
    {"QueueConfig", D7, "Queue Config"},
    {"EncryptionKeyExpiryTime", D7, "Encryption Key Expiry Time"},
    {"EncryptionMode", D7, "Encryption Mode"},
    {"EgressShaping", D7, "Egress Shaping"},
    {"FecMode", D7, "FEC Mode"},
};

constexpr DpoeKeyLeaf kUserPortConfig[] = {
    {"DynamicMACTable", D7, "Dynamic MAC Table"},
    {"StaticMACTable", D7, "Static MAC Table"},
    {"S1InterfacePortAutoNegotiation", D7, "Interface Port Auto Negotiation"},
    {"SourceAddressAdmissionControl", D7, "Source Address Admission Control"},
    {"MACLearningMinGuarantee", D7, "MAC Learning Min Guarantee"},
    {"MACLearningMaxAllowed", D7, "MAC Learning Max Allowed"},
    {"MACLearningAggregateLimit", D7, "MAC Learning Aggregate Limit"},
    {"LenErrorDiscard", D7, "Len Error Discard"},
    {"FloodUnknown", D7, "Flood Unknown"},
    {"LocalSwitching", D7, "Local Switching"},
    {"MACTableFullBehavior", D7, "MAC Table Full Behavior"},
    {"UniMaxFrameSizeLimit", D7, "UNI Max Frame Size Limit"},
    {"QueueConfig", D7, "Queue Config"},
    {"PortIngressRule", D7, "Port Ingress Rule"},
    {"CVlanTpid", D7, "C-VLAN TPID"},
    {"SVlanTpid", D7, "S-VLAN TPID"},
    {"ITpid", D7, "I-TPID"},
    {"BTpid", D7, "B-TPID"},
    {"BroadcastRateLimit", D7, "Broadcast Rate Limit"},
    {"EgressShaping", D7, "Egress Shaping"},
    {"IngressPolicing", D7, "Ingress Policing"},
    {"ClockTransportCapabilities", D7, "Clock Transport Capabilities"},
    {"EnableClockTransport", D7, "Enable Clock Transport"},
    {"MacAddress", C30, "MAC Address"},
    {"DuplexStatus", C30, "Duplex Status"},
};

constexpr DpoeKeyLeaf kNetworkPortConfig[] = {
    {"S1InterfacePortAutoNegotiation", D7, "Interface Port Auto Negotiation"},
    {"PortIngressRule", D7, "Port Ingress Rule"},
    {"CVlanTpid", D7, "C-VLAN TPID"},
    {"SVlanTpid", D7, "S-VLAN TPID"},
    {"ITpid", D7, "I-TPID"},
    {"BTpid", D7, "B-TPID"},
    {"FecMode", D7, "FEC Mode"},
};

constexpr DpoeKeyLeaf kQueueConfig[] = {
    {"QueueCommittedInformationRate", D7, "Queue Committed Information Rate"},
    {"QueueExcessInformationRate", D7, "Queue Excess Information Rate"},
    {"QueueColorMarking", D7, "Queue Color Marking"},
    {"CouplingFlag", D7, "Coupling Flag"},
    {"QueueDelay", D7, "Queue Delay"},
    {"QueueDelayThreshold", D7, "Queue Delay Threshold"},
};

constexpr DpoeKeyLeaf kMcastLinkConfig[] = {
    {"FecMode", D7, "FEC Mode"},
};

constexpr DpoeKeyLeaf kDonuStats[] = {
    {"Number Of Programmable Counters", D7, "Number of Programmable Counters"},
};

#define PORT_STATS                                                                                             \
  {"Tx Frames Green", D7, "Tx Frames Green"}, {"Tx Frames Yellow", D7, "Tx Frames Yellow"},                    \
      {"Tx Bytes Green", D7, "Tx Bytes Green"}, {"Tx Bytes Yellow", D7, "Tx Bytes Yellow"},                    \
      {"Rx Frames Green", D7, "Rx Frames Green"}, {"Rx Frames Yellow", D7, "Rx Frames Yellow"},                \
      {"Rx Bytes Green", D7, "Rx Bytes Green"}, {"Rx Bytes Yellow", D7, "Rx Bytes Yellow"},                    \
      {"Rx Frame Too Short", D7, "Rx Frame Too Short"}, {"Rx Frame 64", D7, "Rx Frame 64"},                    \
      {"Rx Frame 65_127", D7, "Rx Frame 65_127"}, {"Rx Frame 128_255", D7, "Rx Frame 128_255"},                \
      {"Rx Frame 256_511", D7, "Rx Frame 256_511"}, {"Rx Frame 512_1023", D7, "Rx Frame 512_1023"},            \
      {"Rx Frame 1024_1518", D7, "Rx Frame 1024_1518"}, {"Rx Frame 1519_Plus", D7, "Rx Frame 1519 Plus"},      \
      {"Tx Frame 64", D7, "Tx Frame 64"}, {"Tx Frame 65_127", D7, "Tx Frame 65_127"},                          \
      {"Tx Frame 128_255", D7, "Tx Frame 128_255"}, {"Tx Frame 256_511", D7, "Tx Frame 256_511"},              \
      {"Tx Frame 512_1023", D7, "Tx Frame 512_1023"}, {"Tx Frame 1024_1518", D7, "Tx Frame 1024_1518"},        \
      {"Tx Frame 1519_Plus", D7, "Tx Frame 1519 Plus"}, {"Tx Frames Unicast", D7, "Tx Frames Unicast"},        \
      {"Tx Frames Multicast", D7, "Tx Frames Multicast"}, {"Tx Frames Broadcast", D7, "Tx Frames Broadcast"},  \
      {"Rx Frames Unicast", D7, "Rx Frames Unicast"}, {"Rx Frames Multicast", D7, "Rx Frames Multicast"},      \
      {"Rx Frames Broadcast", D7, "Rx Frames Broadcast"}, {"L2CP Frames Rx", D7, "L2CP Frames Rx"},            \
      {"L2CP Octets Rx", D7, "L2CP Octets Rx"}, {"L2CP Frames Tx", D7, "L2CP Frames Tx"},                      \
      {"L2CP Octets Tx", D7, "L2CP Octets Tx"}, {"L2CP Frames Discarded", D7, "L2CP Frames Discarded"},        \
      {"L2CP Octets Discarded", D7, "L2CP Octets Discarded"}, {"Tx L2 Errors", D7, "Tx L2 Errors"},            \
      {"Rx L2 Errors", D7, "Rx L2 Errors"}

#define C30_PORT_STATS                                                                                         \
  {"Frames Tx OK", C30, "Frames Tx OK"}, {"Single Collision Frames", C30, "Single Collision Frames"},          \
      {"Multiple Collision Frames", C30, "Multiple Collision Frames"}, {"Frames Rx OK", C30, "Frames Rx OK"},  \
      {"FCS Errors", C30, "FCS Errors"}, {"Alignment Errors", C30, "Alignment Errors"},                        \
      {"Octets Tx OK", C30, "Octets Tx OK"}, {"Late Collisions", C30, "Late Collisions"},                      \
      {"Excessive Collisions", C30, "Excessive Collisions"}, {"Octets Rx OK", C30, "Octets Rx OK"},            \
      {"Multicast Frames Tx", C30, "Multicast Frames Tx"}, {"Broadcast Frames Tx", C30, "Broadcast Frames Tx"}, \
      {"Multicast Frames Rx", C30, "Multicast Frames Rx"}, {"Broadcast Frames Rx", C30, "Broadcast Frames Rx"}, \
      {"Frame Too Long", C30, "Frame Too Long"}, {"MAC Ctrl Pause Tx", C30, "MAC Ctrl Pause Tx"},              \
      {"MAC Ctrl Pause Rx", C30, "MAC Ctrl Pause Rx"}

constexpr DpoeKeyLeaf kNetworkPortStats[] = {
    PORT_STATS,
    {"Optical Mon Temperature", D7, "Optical Mon Temperature"},
    {"Optical Mon Vcc", D7, "Optical Mon Vcc"},
    {"Optical Mon Tx Bias Current", D7, "Optical Mon Tx Bias Current"},
    {"Optical Mon Tx Power", D7, "Optical Mon Tx Power"},
    {"Optical Mon Rx Power", D7, "Optical Mon Rx Power"},
    C30_PORT_STATS,
    {"FEC Corrected Blocks", C30, "FEC Corrected Blocks"},
    {"FEC Uncorrectable Blocks", C30, "FEC Uncorrectable Blocks"},
};

constexpr DpoeKeyLeaf kUserPortStats[] = {
    PORT_STATS,
    {"Frames Over Limit Dropped", D7, "Frames Over Limit Dropped UNI"},
    {"Octets Over Limit Dropped", D7, "Octets Over Limit Dropped UNI"},
    C30_PORT_STATS,
};

#undef PORT_STATS
#undef C30_PORT_STATS

constexpr DpoeKeyLeaf kQueueStats[] = {
    {"Tx Frames Green", D7, "Tx Frames Green"}, {"Tx Frames Yellow", D7, "Tx Frames Yellow"},
    {"Tx Bytes Green", D7, "Tx Bytes Green"},   {"Tx Bytes Yellow", D7, "Tx Bytes Yellow"},
    {"Rx Frames Green", D7, "Rx Frames Green"}, {"Rx Frames Yellow", D7, "Rx Frames Yellow"},
    {"Rx Bytes Green", D7, "Rx Bytes Green"},   {"Rx Bytes Yellow", D7, "Rx Bytes Yellow"},
    {"Frames Dropped", D7, "Frames Dropped"},   {"Bytes Dropped", D7, "Bytes Dropped"},
    {"Bytes Delayed", D7, "Bytes Delayed"},
};

constexpr DpoeKeyLeaf kLinkStats[] = {
    {"Tx Frames Green", D7, "Tx Frames Green"}, {"Tx Frames Yellow", D7, "Tx Frames Yellow"},
    {"Tx Bytes Green", D7, "Tx Bytes Green"},   {"Tx Bytes Yellow", D7, "Tx Bytes Yellow"},
    {"Rx Frames Green", D7, "Rx Frames Green"}, {"Rx Frames Yellow", D7, "Rx Frames Yellow"},
    {"Rx Bytes Green", D7, "Rx Bytes Green"},   {"Rx Bytes Yellow", D7, "Rx Bytes Yellow"},
    {"Tx Bytes Unused", D7, "Tx Bytes Unused"},
};

constexpr DpoeKeyLeaf kMcastLinkStats[] = {
    {"Rx Frames Green", D7, "Rx Frames Green"},
    {"Rx Frames Yellow", D7, "Rx Frames Yellow"},
    {"Rx Bytes Green", D7, "Rx Bytes Green"},
    {"Rx Bytes Yellow", D7, "Rx Bytes Yellow"},
};

constexpr DpoeBulkType kBulkTypes[] = {
    {"D-ONU", "D-ONU", kDonuConfig, kDonuStats},
    {"Network Port", "Network PON Port", kNetworkPortConfig, kNetworkPortStats},
    {"User Port", "User Port", kUserPortConfig, kUserPortStats},
    {"Unicast Logical Link", "Unicast Logical Link", kLinkConfig, kLinkStats},
    {"Link Queue", "Queue", kQueueConfig, kQueueStats},
    {"Port Queue", "Queue", kQueueConfig, kQueueStats},
    {"Multicast Logical Link", "Multicast Logical Link", kMcastLinkConfig, kMcastLinkStats},
};

constexpr DpoeKeyLeaf kFrameSize[] = {
    {"RX Frames 64", D7, "Rx Frame 64"},
    {"RX Frames 65-127", D7, "Rx Frame 65_127"},
    {"RX Frames 128-255", D7, "Rx Frame 128_255"},
    {"RX Frames 256-511", D7, "Rx Frame 256_511"},
    {"RX Frames 512-1023", D7, "Rx Frame 512_1023"},
    {"RX Frames 1024-1518", D7, "Rx Frame 1024_1518"},
    {"RX Frames 1519-Plus", D7, "Rx Frame 1519 Plus"},
    {"RX Frames Green", D7, "Rx Frames Green"},
    {"TX Frames 64", D7, "Tx Frame 64"},
    {"TX Frames 65-127", D7, "Tx Frame 65_127"},
    {"TX Frames 128-255", D7, "Tx Frame 128_255"},
    {"TX Frames 256-511", D7, "Tx Frame 256_511"},
    {"TX Frames 512-1023", D7, "Tx Frame 512_1023"},
    {"TX Frames 1024-1518", D7, "Tx Frame 1024_1518"},
    {"TX Frames 1519-Plus", D7, "Tx Frame 1519 Plus"},
    {"TX Frames Green", D7, "Tx Frames Green"},
};

constexpr DpoeKeyLeaf kCast[] = {
    {"RX Frames Unicast", D7, "Rx Frames Unicast"},     {"RX Frames Multicast", D7, "Rx Frames Multicast"},
    {"RX Frames Broadcast", D7, "Rx Frames Broadcast"}, {"TX Frames Unicast", D7, "Tx Frames Unicast"},
    {"TX Frames Multicast", D7, "Tx Frames Multicast"}, {"TX Frames Broadcast", D7, "Tx Frames Broadcast"},
};

constexpr DpoeKeyLeaf kPonFirst[] = {
    {"TX Bandwidth Reqs", B7, "Tx Bandwidth Requests"},
    {"TX Upstream Slots", B7, "Tx Upstream Slots"},
    {"TX Control Octets", B7, "Tx Control Octets"},
    {"TX Grant UPS Tq", B7, "Tx Grant Ups TQ"},
    {"TX Multi/Broadcast Octets", B7, "Tx Multicast Broadcast Octets"},
    {"RX Bandwidth Reqs", B7, "Rx Bandwidth Reuqests"},
    {"RX MPCP/PLOAM", B7, "Rx MPCP"},
    {"TX MPCP/PLOAM", B7, "Tx MPCP"},
    {"RX Control Octets", B7, "Rx Control Octets"},
    {"RX Multi/Broadcast Octets", B7, "Rx Multicast Broadcast Octets"},
    {"RX HEC Errors", B7, "Rx HEC Errors"},
    {"RX FEC Good Blocks", B7, "Rx Blocks FEC Good"},
    {"RX FEC Corrected Blocks", B7, "Rx Blocks FEC Correctable"},
    {"RX FEC Uncorrectable Blocks", B7, "Rx Blocks FEC Bad"},
    {"RX Errored BIP Blocks", B7, "Rx Blocks BIP Bad"},
    {"RX FEC Corrections", B7, "Rx Count FEC Corrections"},
    {"RX Good BIP Blocks", B7, "Rx Blocks BIP Good"},
    {"RX Errored BIP Bits", B7, "Rx Count BIP Errors"},
    {"RX Unmatched Drops", B7, "Rx Unmatched Drops"},
    {"RX Encrypted Frames", B7, "Rx Encrypted Packets"},
    {"RX Plain Frames", B7, "Rx Plain Packets"},
    {"RX Bad ICV Drops", B7, "Rx Bad ICV Drops"},
    {"RX CRC8 Errors", B7, "Rx CRC8 Drops"},
    {"RX All Bandwidth Reqs", B7, "Rx All Bandwidth Requests"},
    {"TX Encrypted Frames", B7, "Tx Encrypted Packets"},
    {"TX Plain Frames", B7, "Tx Plain Packets"},
    {"RX Encrypted Octets", B7, "Rx Encrypted Octets"},
    {"RX Plain Octets", B7, "Rx Plain Octets"},
    {"RX Idle Octets", B7, "Rx Idle Octets"},
    {"RX Key Mismatch Octets", B7, "Rx Miss Octets"},
    {"RX Security Drop Octets", B7, "Rx Drop Octets"},
    {"TX Encrypted Octets", B7, "Tx Encrypted Octets"},
    {"TX Plain Octets", B7, "Tx Plain Octets"},
    {"TX Idle Octets", B7, "Tx Idle Octets"},
};

#define D7_RX_SIZE_COUNTERS                                                                            \
  {"RX Frames 64", D7, "Rx Frame 64"}, {"RX Frames 65-127", D7, "Rx Frame 65_127"},                            \
      {"RX Frames 128-255", D7, "Rx Frame 128_255"}, {"RX Frames 256-511", D7, "Rx Frame 256_511"},            \
      {"RX Frames 512-1023", D7, "Rx Frame 512_1023"}, {"RX Frames 1024-1518", D7, "Rx Frame 1024_1518"},      \
      {"RX Frames 1519-Plus", D7, "Rx Frame 1519 Plus"}

constexpr DpoeKeyLeaf kPonSecond[] = {
    {"TX OAM", B7, "Tx OAM"},
    {"TX Unicast Octets", B7, "Tx Unicast Octets"},
    {"RX OAM", B7, "Rx OAM"},
    {"RX Filtered Frames", B7, "Rx Filtered Packets"},
    {"RX Line Code Errors", B7, "Rx Line Code Errors"},
    {"RX CRC32 Drops", B7, "Rx CRC32 Drops"},
    {"RX Too Long Drops", B7, "Rx Too Long Drops"},
    {"RX Too Short Drops", B7, "Rx Too Short Drops"},
    {"RX Overflow Drops", B7, "Rx Overflow Drops"},
    {"RX Unicast Octets", B7, "Rx Unicast Octets"},
    {"RX Overflow Octets", B7, "Rx Overflow Octets"},
    D7_RX_SIZE_COUNTERS,
    {"TX Frames 64", D7, "Tx Frame 64"},
    {"TX Frames 65-127", D7, "Tx Frame 65_127"},
    {"TX Frames 128-255", D7, "Tx Frame 128_255"},
    {"TX Frames 256-511", D7, "Tx Frame 256_511"},
    {"TX Frames 512-1023", D7, "Tx Frame 512_1023"},
    {"TX Frames 1024-1518", D7, "Tx Frame 1024_1518"},
    {"TX Frames 1519-Plus", D7, "Tx Frame 1519 Plus"},
    {"TX Frames Unicast", D7, "Tx Frames Unicast"},
    {"TX Frames Multicast", D7, "Tx Frames Multicast"},
    {"TX Frames Broadcast", D7, "Tx Frames Broadcast"},
};

constexpr DpoeKeyLeaf kEnet[] = {
    {"TX MPCP/PLOAM", B7, "Tx MPCP"},
    {"TX OAM", B7, "Tx OAM"},
    {"TX Non-Control Octets", B7, "Tx Non-Control Octets"},
    {"TX OAM Octets", B7, "Tx OAM Octets"},
    {"TX MPCP Octets", B7, "Tx MPCP Octets"},
    {"TX Unicast Octets", B7, "Tx Unicast Octets"},
    {"TX Multicast Octets", B7, "Tx Multicast Octets"},
    {"TX Broadcast Octets", B7, "Tx Broadcast Octets"},
    {"RX MAC Control Frames", B7, "Rx MAC Control Frames"},
    {"RX OAM", B7, "Rx OAM"},
    {"RX Filtered Frames", B7, "Rx Filtered Packets"},
    {"RX Line Code Errors", B7, "Rx Line Code Errors"},
    {"RX CRC32 Drops", B7, "Rx CRC32 Drops"},
    {"RX Too Long Drops", B7, "Rx Too Long Drops"},
    {"RX Too Short Drops", B7, "Rx Too Short Drops"},
    {"RX Overflow Drops", B7, "Rx Overflow Drops"},
    {"RX Unicast Octets", B7, "Rx Unicast Octets"},
    {"RX Multicast Octets", B7, "Rx Multicast Octets"},
    {"RX Broadcast Octets", B7, "Rx Broadcast Octets"},
    {"RX OAM Octets", B7, "Rx OAM Octets"},
    {"RX MPCP Octets", B7, "Rx MPCP Octets"},
    {"RX Overflow Octets", B7, "Rx Overflow Octets"},
    D7_RX_SIZE_COUNTERS,
    {"RX Frames Green", D7, "Rx Frames Green"},
    {"TX Frames 64", D7, "Tx Frame 64"},
    {"TX Frames 65-127", D7, "Tx Frame 65_127"},
    {"TX Frames 128-255", D7, "Tx Frame 128_255"},
    {"TX Frames 256-511", D7, "Tx Frame 256_511"},
    {"TX Frames 512-1023", D7, "Tx Frame 512_1023"},
    {"TX Frames 1024-1518", D7, "Tx Frame 1024_1518"},
    {"TX Frames 1519-Plus", D7, "Tx Frame 1519 Plus"},
    {"TX Frames Green", D7, "Tx Frames Green"},
    {"RX Frames Unicast", D7, "Rx Frames Unicast"},
};

#undef D7_RX_SIZE_COUNTERS

}  // namespace

std::span<const DpoeBulkType> dpoe_bulk_types() { return kBulkTypes; }

const DpoeBulkType* find_bulk_type(std::string_view name) {
  for (const auto& t : kBulkTypes)
    if (t.name == name) return &t;
  return nullptr;
}

std::span<const DpoeKeyLeaf> frame_size_counters() { return kFrameSize; }
std::span<const DpoeKeyLeaf> cast_counters() { return kCast; }
std::span<const DpoeKeyLeaf> pon_counters_first() { return kPonFirst; }
std::span<const DpoeKeyLeaf> pon_counters_second() { return kPonSecond; }
std::span<const DpoeKeyLeaf> enet_counters() { return kEnet; }

}  // namespace wuro::dpoe
