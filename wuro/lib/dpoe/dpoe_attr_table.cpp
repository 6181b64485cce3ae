// The DPoE attribute table, one row per leaf:
//   Int(leaf, name, size, objects, support)     Str(leaf, name, largest length, ...)
//   Mac(leaf, name, ...)  Complex(leaf, name, ...)  Action(leaf, name, ...): no value
//   Struct(leaf, name, members, ...)  Seq(leaf, name, element, ...)
// objects: O D-ONU, N Network PON Port, U User Port, L Unicast Logical Link,
// M Multicast Logical Link, Q Queue. Checked while compiling.

#include <algorithm>
#include <iterator>
#include <string_view>

#include "wuro/lib/dpoe/dpoe_attr_table.h"

namespace wuro::dpoe {
namespace {

constexpr DpoeSupport kSupported = DpoeSupport::Supported;
constexpr DpoeSupport kUnsupported = DpoeSupport::Unsupported;

consteval std::uint8_t objects_of(std::string_view letters) {
  std::uint8_t bits = 0;
  for (char c : letters) {
    switch (c) {
      case 'O': bits |= kObjDOnu; break;
      case 'N': bits |= kObjPonPort; break;
      case 'U': bits |= kObjUniPort; break;
      case 'L': bits |= kObjUcastLink; break;
      case 'M': bits |= kObjMcastLink; break;
      case 'Q': bits |= kObjQueue; break;
      default: throw "bad object letter";
    }
  }
  return bits;
}

consteval DpoeLeaf Int(std::uint16_t leaf, std::string_view name, std::uint32_t size, std::string_view objs,
                       DpoeSupport s) {
  if (size != 1 && size != 2 && size != 4 && size != 8) throw "bad int size";
  return {leaf, name, VcType::Int, size, {}, objects_of(objs), s};
}
consteval DpoeLeaf Str(std::uint16_t leaf, std::string_view name, std::uint32_t size, std::string_view objs,
                       DpoeSupport s) {
  return {leaf, name, VcType::String, size, {}, objects_of(objs), s};
}
consteval DpoeLeaf Mac(std::uint16_t leaf, std::string_view name, std::string_view objs, DpoeSupport s) {
  return {leaf, name, VcType::MacAddress, 0, {}, objects_of(objs), s};
}
consteval DpoeLeaf Complex(std::uint16_t leaf, std::string_view name, std::string_view objs, DpoeSupport s) {
  return {leaf, name, VcType::Complex, 0, {}, objects_of(objs), s};
}
consteval DpoeLeaf Action(std::uint16_t leaf, std::string_view name, std::string_view objs, DpoeSupport s) {
  return {leaf, name, VcType::None, 0, {}, objects_of(objs), s};
}
consteval DpoeLeaf Struct(std::uint16_t leaf, std::string_view name, std::span<const DpoeField> members,
                          std::string_view objs, DpoeSupport s) {
  return {leaf, name, VcType::Struct, 0, members, objects_of(objs), s};
}
consteval DpoeLeaf Seq(std::uint16_t leaf, std::string_view name, std::span<const DpoeField> element,
                       std::string_view objs, DpoeSupport s) {
  if (element.size() != 1) throw "a seq has one element type";
  return {leaf, name, VcType::Seq, 0, element, objects_of(objs), s};
}

template <std::size_t N>
consteval bool ascending(const DpoeLeaf (&leaves)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (leaves[i - 1].leaf >= leaves[i].leaf) return false;
  return true;
}

// 0xD6 "Object Context": 6 leaves.
constexpr DpoeLeaf kObjectContext[] = {
    Int(0x0000, "D-ONU", 1, "", kSupported),
    Int(0x0001, "Network PON Port", 1, "", kSupported),
    Int(0x0002, "Unicast Logical Link", 1, "", kSupported),
    Int(0x0003, "User Port", 1, "", kSupported),
    Int(0x0004, "Queue", 4, "", kSupported),
    Int(0x0006, "Multicast Logical Link", 2, "", kSupported),
};
static_assert(std::size(kObjectContext) == 6);
static_assert(ascending(kObjectContext));

// 0x07 "Clause 30 Attributes": 24 leaves.
constexpr DpoeLeaf kClause30Attributes[] = {
    Int(0x0002, "Frames Tx OK", 8, "NU", kUnsupported),
    Int(0x0003, "Single Collision Frames", 8, "NU", kUnsupported),
    Int(0x0004, "Multiple Collision Frames", 8, "NU", kUnsupported),
    Int(0x0005, "Frames Rx OK", 8, "NU", kUnsupported),
    Int(0x0006, "FCS Errors", 8, "NU", kUnsupported),
    Int(0x0007, "Alignment Errors", 8, "NU", kUnsupported),
    Int(0x0008, "Octets Tx OK", 8, "NU", kUnsupported),
    Int(0x000A, "Late Collisions", 8, "NU", kUnsupported),
    Int(0x000B, "Excessive Collisions", 8, "NU", kUnsupported),
    Int(0x000E, "Octets Rx OK", 8, "NU", kUnsupported),
    Int(0x0012, "Multicast Frames Tx", 8, "NU", kUnsupported),
    Int(0x0013, "Broadcast Frames Tx", 8, "NU", kUnsupported),
    Int(0x0015, "Multicast Frames Rx", 8, "NU", kUnsupported),
    Int(0x0016, "Broadcast Frames Rx", 8, "NU", kUnsupported),
    Int(0x0019, "Frame Too Long", 8, "NU", kUnsupported),
    Int(0x001A, "MAC Enable Status", 1, "U", kUnsupported),
    Mac(0x001D, "MAC Address", "U", kUnsupported),
    Int(0x0020, "PHY Type", 1, "U", kUnsupported),
    Int(0x0047, "MAU Media Available", 1, "U", kUnsupported),
    Int(0x005A, "Duplex Status", 1, "U", kSupported),
    Int(0x0062, "MAC Ctrl Pause Tx", 8, "NU", kUnsupported),
    Int(0x0063, "MAC Ctrl Pause Rx", 8, "NU", kUnsupported),
    Int(0x0124, "FEC Corrected Blocks", 4, "N", kUnsupported),
    Int(0x0125, "FEC Uncorrectable Blocks", 4, "N", kUnsupported),
};
static_assert(std::size(kClause30Attributes) == 24);
static_assert(ascending(kClause30Attributes));

// 0xD7 "DPoE Attributes": 113 leaves.
constexpr DpoeField kD7_0003[] = {{"boot_ver", VcType::Int, 2}, {"boot_crc", VcType::Int, 4}, {"firmware_ver", VcType::Int, 2}, {"firmware_crc", VcType::Int, 4}};
constexpr DpoeField kD7_0004[] = {{"jedec_id", VcType::Int, 2}, {"model", VcType::Int, 4}, {"version", VcType::Int, 4}};
constexpr DpoeField kD7_0005[] = {{"year", VcType::Int, 2}, {"month", VcType::Int, 1}, {"day", VcType::Int, 1}};
constexpr DpoeField kD7_0007[] = {{"bidirectional", VcType::Int, 2}, {"downstream_only", VcType::Int, 2}};
constexpr DpoeField kD7_000A[] = {{"up_queues", VcType::Int, 1}, {"up_queues_max_per_link", VcType::Int, 1}, {"up_queue_increment", VcType::Int, 1}, {"dn_queues", VcType::Int, 1}, {"dn_queues_max_per_port", VcType::Int, 1}, {"dn_queue_increment", VcType::Int, 1}, {"total_packet_buffer", VcType::Int, 2}, {"up_packet_buffer", VcType::Int, 2}, {"dn_packet_buffer", VcType::Int, 2}};
constexpr DpoeField kD7_000D[] = {{"max_oam_rate", VcType::Int, 1}, {"min_oam_rate", VcType::Int, 1}};
constexpr DpoeField kD7_000F[] = {{"code_access_start", VcType::String, 13}, {"cvc_access_start", VcType::String, 13}};
constexpr DpoeField kD7_0010[] = {{"type", VcType::Int, 1}};
constexpr DpoeField kD7_0103[] = {{"address", VcType::MacAddress, 6}};
constexpr DpoeField kD7_0104[] = {{"address", VcType::MacAddress, 6}};
constexpr DpoeField kD7_0105[] = {{"max_capab", VcType::Int, 2}, {"curr_capab", VcType::Int, 2}};
constexpr DpoeField kD7_0110[] = {{"mllid", VcType::Int, 2}};
constexpr DpoeField kD7_0114[] = {{"llid_count", VcType::Int, 1}, {"uni_count", VcType::Int, 1}};
constexpr DpoeField kD7_0503[] = {{"tpid", VcType::Int, 2}, {"insert", VcType::Int, 1}};
constexpr DpoeField kD7_0504[] = {{"tpid", VcType::Int, 2}, {"insert", VcType::Int, 1}};
constexpr DpoeField kD7_0506[] = {{"tpid", VcType::Int, 2}, {"insert", VcType::Int, 1}};
constexpr DpoeField kD7_0507[] = {{"tpid", VcType::Int, 2}, {"insert", VcType::Int, 1}};
constexpr DpoeField kD7_0604[] = {{"commit_burst", VcType::Int, 2}, {"cir", VcType::Int, 4}};
constexpr DpoeField kD7_0605[] = {{"rx_fec", VcType::Int, 1}, {"tx_fec", VcType::Int, 1}};
constexpr DpoeField kD7_0606[] = {{"excess_burst", VcType::Int, 2}, {"eir", VcType::Int, 4}};
constexpr DpoeField kD7_0607[] = {{"enable", VcType::Int, 1}, {"field_code", VcType::Int, 1}, {"field_inst", VcType::Int, 1}, {"msb_mask", VcType::Int, 1}, {"lsb_mask", VcType::Int, 1}, {"green_val", VcType::Int, 1}, {"yellow_val", VcType::Int, 1}};
constexpr DpoeField kD7_0608[] = {{"num_of_limiters", VcType::Int, 2}, {"cbs_min_incr", VcType::Int, 2}, {"cir_min_incr", VcType::Int, 2}, {"ebs_min_incr", VcType::Int, 2}, {"eir_min_incr", VcType::Int, 2}, {"color_aware", VcType::Int, 1}, {"couple_config", VcType::Int, 1}, {"couple_default", VcType::Int, 1}, {"color_marking", VcType::Int, 1}, {"color_smart_drop", VcType::Int, 1}};
constexpr DpoeField kD7_0701[] = {{"one_pps_pulse", VcType::Int, 1}, {"tod_string", VcType::Int, 1}, {"ieee_1588v2_frame", VcType::Int, 1}};
constexpr DpoeField kD7_0702[] = {{"one_pps_pulse", VcType::Int, 1}, {"tod_string", VcType::Int, 1}, {"ieee_1588v2_frame", VcType::Int, 1}};
constexpr DpoeField kD7_0704[] = {{"ndown", VcType::Int, 4}, {"nup", VcType::Int, 4}};
constexpr DpoeLeaf kDpoeAttributes[] = {
    Int(0x0001, "Multipart Response", 2, "", kSupported),
    Mac(0x0002, "Device ID", "O", kSupported),
    Struct(0x0003, "Firmware Info", kD7_0003, "O", kUnsupported),
    Struct(0x0004, "Chipset Info", kD7_0004, "O", kUnsupported),
    Struct(0x0005, "Date of Manufacture", kD7_0005, "O", kSupported),
    Str(0x0006, "Manufacturer Info", 64, "O", kSupported),
    Struct(0x0007, "Max Logical Links", kD7_0007, "O", kSupported),
    Int(0x0008, "Number of Network Ports", 1, "O", kSupported),
    Int(0x0009, "Number of S Interfaces", 1, "O", kUnsupported),
    Struct(0x000A, "ONU Packet Buffer", kD7_000A, "O", kUnsupported),
    Complex(0x000B, "Report Thresholds", "L", kSupported),
    Int(0x000C, "Logical Link Forwarding State", 1, "L", kUnsupported),
    Struct(0x000D, "OAM Frame Rate", kD7_000D, "L", kSupported),
    Str(0x000E, "ONU Manufacturer Organization Name", 32, "O", kSupported),
    Struct(0x000F, "Firmware Mfg Time Varying Controls", kD7_000F, "O", kUnsupported),
    Seq(0x0010, "S Interface Type", kD7_0010, "O", kUnsupported),
    Str(0x0011, "Vendor Name", 32, "O", kSupported),
    Str(0x0012, "Model Number", 32, "O", kSupported),
    Str(0x0013, "Hardware Version", 32, "O", kSupported),
    Int(0x0014, "EPON Mode", 2, "O", kSupported),
    Str(0x0015, "Software Bundle", 64, "O", kSupported),
    Int(0x0101, "Dynamic Learning Table Size", 4, "O", kUnsupported),
    Int(0x0102, "Dynamic Address Age Limit", 2, "O", kUnsupported),
    Seq(0x0103, "Dynamic MAC Table", kD7_0103, "U", kSupported),
    Seq(0x0104, "Static MAC Table", kD7_0104, "U", kUnsupported),
    Struct(0x0105, "Interface Port Auto Negotiation", kD7_0105, "UN", kUnsupported),
    Int(0x0106, "Source Address Admission Control", 1, "U", kUnsupported),
    Int(0x0107, "MAC Learning Min Guarantee", 2, "U", kUnsupported),
    Int(0x0108, "MAC Learning Max Allowed", 2, "U", kUnsupported),
    Int(0x0109, "MAC Learning Aggregate Limit", 2, "O", kUnsupported),
    Int(0x010A, "Len Error Discard", 1, "U", kUnsupported),
    Int(0x010B, "Flood Unknown", 1, "U", kUnsupported),
    Int(0x010C, "Local Switching", 1, "U", kUnsupported),
    Complex(0x010D, "LLID and Queue Config", "O", kSupported),
    Str(0x010E, "Firmware Filename", 128, "O", kSupported),
    Int(0x010F, "MAC Table Full Behavior", 1, "U", kUnsupported),
    Seq(0x0110, "Multicast LLID", kD7_0110, "O", kSupported),
    Int(0x0112, "ONU Max Frame Size Capability", 2, "O", kUnsupported),
    Int(0x0113, "UNI Max Frame Size Limit", 2, "U", kUnsupported),
    Struct(0x0114, "ONU Port Config", kD7_0114, "O", kUnsupported),
    Complex(0x0115, "Queue Config", "UL", kUnsupported),
    Int(0x0201, "Rx Frames Green", 8, "NULMQ", kSupported),
    Int(0x0202, "Tx Frames Green", 8, "NULQ", kSupported),
    Int(0x0203, "Rx Frame Too Short", 8, "NU", kSupported),
    Int(0x0204, "Rx Frame 64", 8, "NU", kSupported),
    Int(0x0205, "Rx Frame 65_127", 8, "NU", kSupported),
    Int(0x0206, "Rx Frame 128_255", 8, "NU", kSupported),
    Int(0x0207, "Rx Frame 256_511", 8, "NU", kSupported),
    Int(0x0208, "Rx Frame 512_1023", 8, "NU", kSupported),
    Int(0x0209, "Rx Frame 1024_1518", 8, "NU", kSupported),
    Int(0x020A, "Rx Frame 1519 Plus", 8, "NU", kSupported),
    Int(0x020B, "Tx Frame 64", 8, "NU", kSupported),
    Int(0x020C, "Tx Frame 65_127", 8, "NU", kSupported),
    Int(0x020D, "Tx Frame 128_255", 8, "NU", kSupported),
    Int(0x020E, "Tx Frame 256_511", 8, "NU", kSupported),
    Int(0x020F, "Tx Frame 512_1023", 8, "NU", kSupported),
    Int(0x0210, "Tx Frame 1024_1518", 8, "NU", kSupported),
    Int(0x0211, "Tx Frame 1519 Plus", 8, "NU", kSupported),
    Int(0x0212, "Queue Delay Threshold", 1, "Q", kUnsupported),
    Int(0x0213, "Queue Delay", 8, "Q", kUnsupported),
    Int(0x0214, "Frames Dropped", 8, "Q", kUnsupported),
    Int(0x0215, "Bytes Dropped", 8, "Q", kUnsupported),
    Int(0x0216, "Bytes Delayed", 8, "Q", kUnsupported),
    Int(0x0217, "Tx Bytes Unused", 8, "L", kUnsupported),
    Int(0x021D, "Optical Mon Temperature", 2, "N", kUnsupported),
    Int(0x021E, "Optical Mon Vcc", 2, "N", kUnsupported),
    Int(0x021F, "Optical Mon Tx Bias Current", 2, "N", kUnsupported),
    Int(0x0220, "Optical Mon Tx Power", 2, "N", kUnsupported),
    Int(0x0221, "Optical Mon Rx Power", 2, "N", kUnsupported),
    Int(0x0222, "Rx Frames Yellow", 8, "NULMQ", kUnsupported),
    Int(0x0223, "Tx Frames Yellow", 8, "NULQ", kUnsupported),
    Int(0x0224, "Tx Bytes Green", 8, "NULQ", kUnsupported),
    Int(0x0225, "Rx Bytes Yellow", 8, "NULMQ", kUnsupported),
    Int(0x0226, "Rx Bytes Green", 8, "NULMQ", kUnsupported),
    Int(0x0227, "Tx Bytes Yellow", 8, "NULQ", kUnsupported),
    Int(0x0228, "Tx Frames Unicast", 8, "NU", kSupported),
    Int(0x0229, "Tx Frames Multicast", 8, "NU", kSupported),
    Int(0x022A, "Tx Frames Broadcast", 8, "NU", kSupported),
    Int(0x022B, "Rx Frames Unicast", 8, "NU", kSupported),
    Int(0x022C, "Rx Frames Multicast", 8, "NU", kSupported),
    Int(0x022D, "Rx Frames Broadcast", 8, "NU", kSupported),
    Int(0x022E, "Number of Programmable Counters", 1, "O", kSupported),
    Int(0x022F, "L2CP Frames Rx", 8, "NU", kSupported),
    Int(0x0230, "L2CP Octets Rx", 8, "NU", kSupported),
    Int(0x0231, "L2CP Frames Tx", 8, "NU", kSupported),
    Int(0x0232, "L2CP Octets Tx", 8, "NU", kSupported),
    Int(0x0233, "L2CP Frames Discarded", 8, "NU", kSupported),
    Int(0x0234, "L2CP Octets Discarded", 8, "NU", kSupported),
    Int(0x0235, "Tx L2 Errors", 8, "NU", kSupported),
    Int(0x0236, "Rx L2 Errors", 8, "NU", kSupported),
    Int(0x0237, "Frames Over Limit Dropped UNI", 8, "U", kSupported),
    Int(0x0238, "Octets Over Limit Dropped UNI", 8, "U", kSupported),
    Int(0x0401, "Encryption Key Expiry Time", 2, "L", kUnsupported),
    Int(0x0402, "Encryption Mode", 1, "L", kUnsupported),
    Int(0x0403, "S Interface Encryption Mode", 1, "U", kUnsupported),
    Complex(0x0501, "Port Ingress Rule", "NU", kUnsupported),
    Struct(0x0503, "C-VLAN TPID", kD7_0503, "NU", kUnsupported),
    Struct(0x0504, "S-VLAN TPID", kD7_0504, "NU", kUnsupported),
    Struct(0x0506, "I-TPID", kD7_0506, "NU", kUnsupported),
    Struct(0x0507, "B-TPID", kD7_0507, "NU", kUnsupported),
    Int(0x0601, "Broadcast Rate Limit", 4, "U", kUnsupported),
    Complex(0x0602, "Egress Shaping", "UL", kUnsupported),
    Complex(0x0603, "Ingress Policing", "U", kUnsupported),
    Struct(0x0604, "Queue Committed Information Rate", kD7_0604, "Q", kUnsupported),
    Struct(0x0605, "FEC Mode", kD7_0605, "NLM", kUnsupported),
    Struct(0x0606, "Queue Excess Information Rate", kD7_0606, "Q", kUnsupported),
    Struct(0x0607, "Queue Color Marking", kD7_0607, "Q", kUnsupported),
    Struct(0x0608, "Queue Rate Limiter Capabilities", kD7_0608, "O", kUnsupported),
    Int(0x0609, "Coupling Flag", 1, "Q", kUnsupported),
    Struct(0x0701, "Clock Transport Capabilities", kD7_0701, "U", kUnsupported),
    Struct(0x0702, "Enable Clock Transport", kD7_0702, "U", kUnsupported),
    Struct(0x0704, "Propagation Parameters", kD7_0704, "O", kUnsupported),
    Int(0x0705, "RTT", 4, "O", kUnsupported),
};
static_assert(std::size(kDpoeAttributes) == 113);
static_assert(ascending(kDpoeAttributes));

// 0xB7 "OrViK Attributes": 55 leaves.
constexpr DpoeLeaf kOrvikAttributes[] = {
    Int(0x0200, "Tx Bandwidth Requests", 8, "N", kSupported),
    Int(0x0201, "Rx Bandwidth Reuqests", 8, "N", kSupported),
    Int(0x0202, "Tx MPCP", 8, "N", kSupported),
    Int(0x0203, "Rx MPCP", 8, "NU", kSupported),
    Int(0x0204, "Tx OAM", 8, "NU", kSupported),
    Int(0x0205, "Rx OAM", 8, "N", kSupported),
    Int(0x0206, "Tx Upstream Slots", 8, "N", kSupported),
    Int(0x0207, "Rx MAC Control Frames", 8, "U", kSupported),
    Int(0x0208, "Rx Filtered Packets", 8, "NU", kSupported),
    Int(0x0209, "Rx CRC32 Drops", 8, "NU", kSupported),
    Int(0x020A, "Rx Too Long Drops", 8, "NU", kSupported),
    Int(0x020B, "Rx Too Short Drops", 8, "NU", kSupported),
    Int(0x020C, "Rx Overflow Drops", 8, "NU", kSupported),
    Int(0x020D, "Rx HEC Errors", 8, "N", kSupported),
    Int(0x020E, "Rx Line Code Errors", 8, "N", kSupported),
    Int(0x0210, "Rx Blocks BIP Good", 8, "N", kSupported),
    Int(0x0211, "Rx Blocks BIP Bad", 8, "N", kSupported),
    Int(0x0212, "Rx Blocks FEC Good", 8, "N", kSupported),
    Int(0x0213, "Rx Blocks FEC Correctable", 8, "N", kSupported),
    Int(0x0214, "Rx Blocks FEC Bad", 8, "N", kSupported),
    Int(0x0215, "Rx Unmatched Drops", 8, "N", kSupported),
    Int(0x0216, "Tx Encrypted Packets", 8, "N", kSupported),
    Int(0x0217, "Rx Encrypted Packets", 8, "N", kSupported),
    Int(0x0218, "Tx Plain Packets", 8, "N", kSupported),
    Int(0x0219, "Rx Plain Packets", 8, "N", kSupported),
    Int(0x021A, "Rx Bad ICV Drops", 8, "N", kSupported),
    Int(0x021B, "Rx CRC8 Drops", 8, "N", kSupported),
    Int(0x021C, "Rx All Bandwidth Requests", 8, "N", kSupported),
    Int(0x021D, "Tx Unicast Octets", 8, "NU", kSupported),
    Int(0x021E, "Rx Unicast Octets", 8, "NU", kSupported),
    Int(0x021F, "Tx Multicast Octets", 8, "U", kSupported),
    Int(0x0220, "Rx Multicast Octets", 8, "U", kSupported),
    Int(0x0221, "Tx Broadcast Octets", 8, "U", kSupported),
    Int(0x0222, "Rx Broadcast Octets", 8, "U", kSupported),
    Int(0x0223, "Tx Multicast Broadcast Octets", 8, "N", kSupported),
    Int(0x0224, "Rx Multicast Broadcast Octets", 8, "N", kSupported),
    Int(0x0225, "Tx Control Octets", 8, "N", kSupported),
    Int(0x0226, "Rx Control Octets", 8, "N", kSupported),
    Int(0x0227, "Tx OAM Octets", 8, "N", kSupported),
    Int(0x0228, "Rx OAM Octets", 8, "N", kSupported),
    Int(0x0229, "Tx MPCP Octets", 8, "U", kSupported),
    Int(0x022A, "Rx MPCP Octets", 8, "U", kSupported),
    Int(0x022B, "Tx Encrypted Octets", 8, "N", kSupported),
    Int(0x022C, "Rx Encrypted Octets", 8, "N", kSupported),
    Int(0x022D, "Tx Plain Octets", 8, "N", kSupported),
    Int(0x022E, "Rx Plain Octets", 8, "N", kSupported),
    Int(0x022F, "Tx Idle Octets", 8, "N", kSupported),
    Int(0x0230, "Rx Idle Octets", 8, "N", kSupported),
    Int(0x0231, "Rx Miss Octets", 8, "N", kSupported),
    Int(0x0232, "Rx Drop Octets", 8, "N", kSupported),
    Int(0x0233, "Rx Overflow Octets", 8, "NU", kSupported),
    Int(0x0234, "Tx Grant Ups TQ", 8, "N", kSupported),
    Int(0x0235, "Rx Count FEC Corrections", 8, "N", kSupported),
    Int(0x0236, "Rx Count BIP Errors", 8, "N", kSupported),
    Int(0x0237, "Tx Non-Control Octets", 8, "U", kSupported),
};
static_assert(std::size(kOrvikAttributes) == 55);
static_assert(ascending(kOrvikAttributes));

// 0xD9 "DPoE Actions": 18 leaves.
constexpr DpoeField kD9_0102[] = {{"address", VcType::MacAddress, 6}};
constexpr DpoeField kD9_0103[] = {{"address", VcType::MacAddress, 6}};
constexpr DpoeField kD9_0105[] = {{"address", VcType::MacAddress, 6}};
constexpr DpoeField kD9_0106[] = {{"address", VcType::MacAddress, 6}};
constexpr DpoeField kD9_0107[] = {{"action", VcType::Int, 1}, {"llid", VcType::Int, 2}};
constexpr DpoeLeaf kDpoeActions[] = {
    Action(0x0001, "Reset ONU", "O", kSupported),
    Action(0x0101, "Clear Dynamic MAC Table", "OU", kUnsupported),
    Seq(0x0102, "Add Dynamic MAC Address", kD9_0102, "U", kUnsupported),
    Seq(0x0103, "Delete Dynamic MAC Address", kD9_0103, "U", kUnsupported),
    Action(0x0104, "Clear Static MAC Table", "OU", kUnsupported),
    Seq(0x0105, "Add Static MAC Address", kD9_0105, "U", kUnsupported),
    Seq(0x0106, "Delete Static MAC Address", kD9_0106, "U", kUnsupported),
    Struct(0x0107, "Config Multicast LLID", kD9_0107, "O", kSupported),
    Action(0x0201, "Clear Counters", "O", kUnsupported),
    Action(0x0301, "Retrieve Current Alarm Summary", "O", kUnsupported),
    Action(0x0501, "Clear Port Ingress Rules", "NU", kUnsupported),
    Action(0x0502, "Add Port Ingress Rule", "NU", kUnsupported),
    Action(0x0503, "Delete Port Ingress Rule", "NU", kUnsupported),
    Action(0x0601, "Enable User Traffic", "OL", kUnsupported),
    Action(0x0602, "Disable User Traffic", "OL", kUnsupported),
    Int(0x0603, "Loopback Enable", 1, "UL", kUnsupported),
    Int(0x0604, "Loopback Disable", 1, "UL", kUnsupported),
    Int(0x0605, "Laser Tx Power Off", 2, "N", kUnsupported),
};
static_assert(std::size(kDpoeActions) == 18);
static_assert(ascending(kDpoeActions));

constexpr DpoeBranch kBranchTable[] = {
    DpoeBranch("Object Context", 0xD6, kObjectContext),
    DpoeBranch("Clause 30 Attributes", 0x07, kClause30Attributes),
    DpoeBranch("DPoE Attributes", 0xD7, kDpoeAttributes),
    DpoeBranch("OrViK Attributes", 0xB7, kOrvikAttributes),
    DpoeBranch("DPoE Actions", 0xD9, kDpoeActions),
};

}  // namespace

std::span<const DpoeBranch> dpoe_attribute_dict() { return kBranchTable; }

const DpoeBranch* dpoe_branch_by_name(std::string_view name) {
  for (const auto& b : kBranchTable)
    if (b.name() == name) return &b;
  return nullptr;
}

std::string_view format_name(VcType t) {
  if (auto n = VcTypesEnum.find(static_cast<std::uint32_t>(t))) return *n;
  return {};
}

const DpoeLeaf* DpoeBranch::find(std::uint32_t leaf) const {
  auto it = std::lower_bound(leaves_.begin(), leaves_.end(), leaf,
                             [](const DpoeLeaf& l, std::uint32_t v) { return l.leaf < v; });
  return it != leaves_.end() && it->leaf == leaf ? &*it : nullptr;
}

const DpoeLeaf* DpoeBranch::find_name(std::string_view name) const {
  for (const auto& l : leaves_)
    if (l.name == name) return &l;
  return nullptr;
}

}  // namespace wuro::dpoe
