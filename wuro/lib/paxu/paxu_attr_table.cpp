// The PAXU attribute table: every attribute of every branch. Rows are written
// in the dictionary's own column letters and checked while compiling:
//   A(leaf, name, format, access, persistency, objects, support)
//   SA: the same for a statistic that also has a value format
//   S(leaf, name, objects, support): a plain statistic, access "R"
// access "R" "RW" "W" or "-" (none); persistency letters s saved, p pers,
// y syst; objects D PP EP PL EC TP TC Q L2 PF PM; support "" supported,
// u unsupported, d deprecated, r retired, "-" none.

#include <string_view>

#include "wuro/lib/paxu/paxu_attr_table.h"

namespace wuro::paxu::detail {
namespace {

consteval PaxuAccess access_of(std::string_view s) {
  if (s == "R") return PaxuAccess::R;
  if (s == "RW") return PaxuAccess::RW;
  if (s == "W") return PaxuAccess::W;
  if (s == "-") return PaxuAccess::None;
  throw "bad access letters";
}

consteval std::uint8_t persistency_of(std::string_view s) {
  std::uint8_t bits = 0;
  for (char c : s) {
    if (c == 's') bits |= kPersistSaved;
    else if (c == 'p') bits |= kPersistPers;
    else if (c == 'y') bits |= kPersistSyst;
    else throw "bad persistency letter";
  }
  return bits;
}

consteval PaxuObjectKind kind_of(std::string_view s) {
  if (s == "D") return PaxuObjectKind::Device;
  if (s == "PP") return PaxuObjectKind::PonPort;
  if (s == "EP") return PaxuObjectKind::EthPort;
  if (s == "PL") return PaxuObjectKind::PonLink;
  if (s == "EC") return PaxuObjectKind::EthChan;
  if (s == "TP") return PaxuObjectKind::TrafficProfile;
  if (s == "TC") return PaxuObjectKind::TrafficControl;
  if (s == "Q") return PaxuObjectKind::Queue;
  if (s == "L2") return PaxuObjectKind::L2sd;
  if (s == "PF") return PaxuObjectKind::ProtocolFilter;
  if (s == "PM") return PaxuObjectKind::Prm;
  throw "bad object letters";
}

consteval PaxuObjectKinds objects_of(std::string_view s) {
  PaxuObjectKinds kinds;
  while (!s.empty()) {
    auto sp = s.find(' ');
    auto word = s.substr(0, sp);
    if (kinds.size() == PaxuObjectKinds::kMax) throw "too many object kinds";
    kinds.push_back(kind_of(word));
    s = sp == std::string_view::npos ? std::string_view{} : s.substr(sp + 1);
  }
  return kinds;
}

consteval PaxuSupport support_of(std::string_view s) {
  if (s.empty()) return PaxuSupport::Supported;
  if (s == "u") return PaxuSupport::Unsupported;
  if (s == "d") return PaxuSupport::Deprecated;
  if (s == "r") return PaxuSupport::Retired;
  if (s == "-") return PaxuSupport::None;
  throw "bad support letter";
}

consteval PaxuAttribute A(std::uint16_t leaf, std::string_view name, std::string_view format, std::string_view acc,
                          std::string_view pers, std::string_view objs, std::string_view sup) {
  PaxuAttribute a;
  a.leaf = leaf;
  a.name = name;
  a.attr = format;
  a.access = access_of(acc);
  a.persistency = persistency_of(pers);
  a.objects = objects_of(objs);
  a.support = support_of(sup);
  return a;
}

consteval PaxuAttribute SA(std::uint16_t leaf, std::string_view name, std::string_view format, std::string_view acc,
                           std::string_view pers, std::string_view objs, std::string_view sup) {
  PaxuAttribute a = A(leaf, name, format, acc, pers, objs, sup);
  a.stat = true;
  return a;
}

consteval PaxuAttribute S(std::uint16_t leaf, std::string_view name, std::string_view objs, std::string_view sup) {
  return SA(leaf, name, {}, "R", "", objs, sup);
}

consteval PaxuAttribute Secret(PaxuAttribute a) {
  a.secret = true;
  return a;
}

constexpr std::string_view kNoFormat{};
// The three calibration formats.
constexpr std::string_view C1 = "n_val-{UI}, corners-{{tc-{SI}, vcc-{UI}, c_val-{UI}}+}";
constexpr std::string_view C2 = "n_val-{SI}, corners-{{tc-{SI}, vcc-{UI}, c_val-{SI}}+}";
constexpr std::string_view C3 = "n_val-{UI}, corners-{{tc-{SI}, vcc-{UI}, rx_pwr-{UI}, c_val-{UI}}+}";

// Generic (0x6E)
constexpr PaxuAttribute kGeneric[] = {
    A(0x0001, "Sequence TLV", "Last Sequence-{EN}, Sequence Number-{UI}", "-", "", "", ""),
    A(0x0002, "Threshold Crossing Alarm Table", "-{Stats ID-{VD}, High-{UI}, Low-{UI}}+", "R", "", "", "u"),
    A(0x0003, "Name", "-{CA}", "RW", "", "", ""),
    A(0x1001, "Alarm High Threshold Crossing", kNoFormat, "R", "", "", "u"),
    A(0x1002, "Alarm Low Threshold Crossing", kNoFormat, "R", "", "", "u"),
    A(0x7001, "Action Create", "-{VD}", "W", "", "", ""),
    A(0x7002, "Action Delete", kNoFormat, "W", "", "", ""),
    A(0x7004, "Action Add Threshold Crossing Alarm entry", "Stats ID-{VD}, High-{UI}, Low-{UI}", "W", "", "", "u"),
    A(0x7005, "Action Remove Threshold Crossing Alarm entry", "Stats ID-{VD}, High-{UI}, Low-{UI}", "W", "", "", "u"),
    S(0x5001, "Stat Rx Filtered", "PP EP PL", ""),
    S(0x5002, "Stat Rx CRC32", "PP EP PL", ""),
    S(0x5003, "Stat Rx Too long Drops", "PP EP PL", ""),
    S(0x5004, "Stat Rx Too Short Drops", "PP EP PL", ""),
    S(0x5005, "Stat Rx Overflow Drops", "PP EP PL", ""),
    S(0x5006, "Stat Rx Line Code Errors", "PP PL", ""),
    S(0x5007, "Stat Tx Encrypted", "PP EP PL EC", ""),
    S(0x5008, "Stat Rx Encrypted", "PP EP PL EC", ""),
    S(0x5009, "Stat Tx Plain", "PP EP PL EC", ""),
    S(0x500A, "Stat Rx Plain", "PP EP PL EC", ""),
    S(0x500B, "Stat Tx Unicast Octets", "PP EP PL", ""),
    S(0x500C, "Stat Rx Unicast Octets", "PP EP PL", ""),
    S(0x500D, "Stat Tx Multicast Octets", "EP", ""),
    S(0x500E, "Stat Rx Multicast Octets", "EP", ""),
    S(0x500F, "Stat Tx Broadcast Octets", "EP", ""),
    S(0x5010, "Stat Rx Broadcast Octets", "EP", ""),
    S(0x5011, "Stat Tx Broadcast Multicast Octets", "PP PL", ""),
    S(0x5012, "Stat Rx Broadcast Multicast Octets", "PP PL", ""),
    S(0x5013, "Stat Tx Encrypted Octets", "PP EP PL EC", ""),
    S(0x5014, "Stat Rx Encrypted Octets", "PP EP PL EC", ""),
    S(0x5015, "Stat Tx Plain Octets", "PP EP PL EC", ""),
    S(0x5016, "Stat Rx Plain Octets", "PP EP PL EC", ""),
    S(0x5017, "Stat Rx Overflow Octets", "EP PP PL", ""),
    S(0x5018, "Stat Tx Non-Control Octets", "EP", ""),
    S(0x501B, "Stat Tx 64", "PP EP PL", ""),
    S(0x501C, "Stat Rx 64", "PP EP PL", ""),
    S(0x501D, "Stat Tx 65_127", "PP EP PL", ""),
    S(0x501E, "Stat Rx 65_127", "PP EP PL", ""),
    S(0x501F, "Stat Tx 128_255", "PP EP PL", ""),
    S(0x5020, "Stat Rx 128_255", "PP EP PL", ""),
    S(0x5021, "Stat Tx 256_511", "PP EP PL", ""),
    S(0x5022, "Stat Rx 256_511", "PP EP PL", ""),
    S(0x5023, "Stat Tx 512_1023", "PP EP PL", ""),
    S(0x5024, "Stat Rx 512_1023", "PP EP PL", ""),
    S(0x5025, "Stat Tx 1024_1518", "PP EP PL", ""),
    S(0x5026, "Stat Rx 1024_1518", "PP EP PL", ""),
    S(0x5027, "Stat Tx 1519 Plus", "PP EP PL", ""),
    S(0x5028, "Stat Rx 1519 Plus", "PP EP PL", ""),
    S(0x5029, "Stat Tx Unicast", "PP EP PL", ""),
    S(0x502A, "Stat Rx Unicast", "EP", ""),
    S(0x502B, "Stat Tx Multicast", "PP EP PL", ""),
    S(0x502C, "Stat Rx Multicast", "EP", ""),
    S(0x502D, "Stat Tx Broadcast", "PP EP PL", ""),
    S(0x502E, "Stat Rx Broadcast", "EP", ""),
    S(0x502F, "Stat Tx Control Octets", "PP PL", ""),
    S(0x5030, "Stat Rx Control Octets", "PP PL", ""),
    S(0x5031, "Stat Rx Security Unmatched", "EP EC", ""),
    S(0x5032, "Stat Rx Security Drop Octets", "EP EC", ""),
    S(0x5033, "Stat Rx Security Miss Octets", "EP EC", ""),
};

// Device (0xDE)
constexpr PaxuAttribute kDevice[] = {
    A(0x0001, "Admin State", "-{EN}", "R", "", "D", ""),
    A(0x0002, "PON Mode", "-{EN}", "R", "p", "D", ""),
    A(0x0003, "Firmware Info", "-{OA}", "R", "", "D", "d"),
    A(0x0004, "Chipset Info", "-{OA}", "R", "", "D", ""),
    A(0x0005, "Date of Manufacture", "-{CA}", "R", "py", "D", ""),
    A(0x0006, "Manufacturer Info", "-{OA}", "R", "", "D", "d"),
    A(0x0007, "Number of PON Ports", "-{UI}", "R", "", "D", ""),
    A(0x0008, "Vendor OUI", "-{OA}", "R", "py", "D", ""),
    A(0x0009, "Vendor Name", "-{CA}", "R", "py", "D", ""),
    A(0x000A, "Model Number", "-{CA}", "R", "py", "D", ""),
    A(0x000B, "Hardware Revision", "-{CA}", "R", "py", "D", ""),
    A(0x000C, "Firmware Filename", "-{CA}", "R", "", "D", "d"),
    A(0x000D, "Outstanding Alarm Table", "-{OC}+", "R", "", "D", "u"),
    A(0x000E, "Boot Mode", "-{EN}", "R", "p", "D", ""),
    A(0x000F, "Device Type", "-{EN}", "R", "y", "D", ""),
    A(0x0010, "Bosa P/N", "-{CA}", "R", "y", "D", "-"),
    A(0x0011, "Bosa S/N", "-{CA}", "R", "y", "D", ""),
    A(0x0012, "Vendor Serial Number", "-{CA}", "R", "py", "D", ""),
    A(0x0013, "OrViK Vendor Name", "-{CA}", "R", "y", "D", ""),
    A(0x0014, "OrViK vendor OUI", "-{OA}", "R", "y", "D", ""),
    A(0x0015, "PCBA Part Number", "-{CA}", "R", "y", "D", ""),
    A(0x0016, "PCBA Revision", "-{CA}", "R", "y", "D", ""),
    A(0x0017, "PCBA Date Of Manufacture", "-{CA}", "R", "y", "D", ""),
    A(0x0018, "PCBA Serial Number", "-{CA}", "R", "y", "D", ""),
    A(0x0019, "Selected Firmware Version", "App Kind-{CA},Rlse Ver-{CA},Build SHA-{CA},Replicate Number-{UI},Board Type-{CA}", "R", "", "D", "r"),
    A(0x001A, "Selected Bootloader Version", "App Kind-{CA},Rlse Ver-{CA},Build SHA-{CA},Replicate Number-{UI},Board Type-{CA}", "R", "", "D", "r"),
    A(0x001B, "Running Firmware Version", "App Kind-{CA},Rlse Ver-{CA},Build SHA-{CA},Replicate Number-{UI},Build Date-{UI}", "R", "", "D", ""),
    A(0x001C, "Running Bootloader Version", "App Kind-{CA},Rlse Ver-{CA},Build SHA-{CA},Replicate Number-{UI},Build Date-{UI}", "R", "", "D", "r"),
    A(0x001D, "Select Firmware Image Instance", "-{UI}", "RW", "", "D", "r"),
    A(0x001E, "Select Bootloader Image Instance", "-{UI}", "RW", "", "D", "r"),
    A(0x001F, "Image Instance Select Mode", "-{UI}", "RW", "", "D", "-"),
    A(0x0020, "Traffic Profile Table", "-{OC}+", "R", "", "D", ""),
    A(0x0021, "Traffic Control Table", "-{OC}+", "R", "", "D", ""),
    A(0x0022, "L2 Switching Domain Table", "-{OC}+", "R", "", "D", ""),
    A(0x0023, "Management VID", "-{UI}", "R", "p", "D", ""),
    A(0x0026, "Management TPID", "-{UI}", "R", "p", "D", ""),
    A(0x0027, "Board Type", "-{CA}", "R", "y", "D", "d"),
    A(0x0028, "Remote CLI State", "-{EN}", "RW", "spy", "D", "-"),
    A(0x0029, "Firmware Info Table", "-{App Kind-{CA},Rlse Ver-{CA},Build SHA-{CA},Replicate Number-{UI},Build Date-{UI}}+", "R", "", "D", ""),
    A(0x002A, "Active Firmware Bank", "-{UI}", "R", "", "D", ""),
    A(0x002B, "Next Active Firmware Bank", "-{UI}", "RW", "", "D", ""),
    A(0x002C, "Firmware Download Bank", "-{UI}", "RW", "", "D", ""),
    A(0x002D, "Up Time", "-{UI}", "RW", "", "D", ""),
    A(0x002E, "Management Lock", "expires_in-{UI},force-{EN}", "RW", "", "D", ""),
    A(0x002F, "Hardware Failure", "current-{EN},previous-{-{EN}+},current_details-{CA},previous_details-{-{CA}+}", "R", "s", "D", ""),
    A(0x0030, "Temperature Limit Checks", "-{EN}", "RW", "s", "D", ""),
    A(0x0031, "Cookies", "-{key-{OA},value-{OA}}+", "RW", "p", "D", ""),
    A(0x0032, "Failed Boot Log", "-{CA}", "R", "s", "D", ""),
    A(0x0033, "Trial Firmware Bank", "-{UI}", "RW", "", "D", ""),
    A(0x0034, "I2C A0/A2 Slave Addr Base", "-{UI}", "RW", "p", "D", ""),
    A(0x0036, "Reset Count", "power_up-{UI},soft_reset-{UI}", "R", "s", "D", ""),
    A(0x0037, "A2 EEPROM data", "seq_no-{UI},bytes-{OA}", "RW", "sp", "D", ""),
    A(0x0038, "CLEI Code", "-{CA}", "R", "p", "D", ""),
    A(0x0039, "Warranty Seal", "status-{EN},details-{CA},power_up_cnt-{UI},uptime-{UI},soft_reset_cnt-{UI}", "R", "s", "D", ""),
    A(0x003A, "I2C Admin State", "mst-{EN}, slv-{EN}", "RW", "p", "D", ""),
    SA(0x003B, "Stat Near Full", "object-{OC}, stat-{VD}", "R", "", "D", ""),
    A(0x003C, "Local CLI State", "-{EN}", "R", "py", "D", "-"),
    A(0x003D, "Recovery Information", "Clean Runtime Interval-{UI}, Recovery Bank-{UI}", "-", "p", "D", ""),
    A(0x003E, "A2 Write-Protect EEPROM", "-{EN}", "RW", "p", "D", ""),
    A(0x7001, "Action Reset", kNoFormat, "W", "", "D", ""),
};

// PON Port (0x07)
constexpr PaxuAttribute kPonPort[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "sp", "PP", ""),
    A(0x0002, "Loopback State", "-{EN}", "RW", "", "PP", "u"),
    A(0x0003, "MTU", "-{UI}", "RW", "", "PP", ""),
    A(0x0004, "MAC Address", "-{MAC}", "R", "y", "PP", ""),
    A(0x0005, "Queue Table", "-{OC}+", "R", "", "PP", "u"),
    A(0x0006, "Max Links", "-{UI}", "R", "", "PP", ""),
    A(0x0007, "PON Link Table", "-{OC}+", "R", "", "PP", ""),
    A(0x0008, "Base Link Table", "-{OC}+", "R", "", "PP", ""),
    A(0x0009, "Operational State", "-{EN}", "R", "", "PP", ""),
    A(0x000A, "Multicast Link Table", "-{OC}+", "R", "", "PP", ""),
    A(0x000B, "Link Auto Provisioning", "-{EN}", "RW", "", "PP", ""),
    A(0x000C, "Data Link Auto Provisioning", "-{EN}", "RW", "", "PP", "d"),
    A(0x000D, "Max Round Trip Time", "-{UI}", "R", "p", "PP", ""),
    A(0x0010, "PON FEC Seconds", "-{UI}", "R", "", "PP", "-"),
    A(0x0011, "SFP Tx Disable Ignore", "-{EN}", "RW", "", "PP", ""),
};

// ETH Port (0xE7)
constexpr PaxuAttribute kEthPort[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "sp", "EP", "u"),
    A(0x0002, "Loopback State", "-{EN}", "RW", "", "EP", "u"),
    A(0x0003, "MTU", "-{UI}", "RW", "", "EP", ""),
    A(0x0004, "MAC Address", "-{MAC}", "R", "y", "EP", ""),
    A(0x0005, "Queue Table", "-{OC}+", "R", "", "EP", "u"),
    A(0x0006, "Max Channels", "-{UI}", "R", "", "EP", "u"),
    A(0x0007, "ETH Chan Table", "-{OC}+", "R", "", "EP", ""),
    A(0x0008, "UMT State", "-{EN}", "RW", "p", "EP", ""),
    A(0x0009, "Management Channel", "-{OC}", "R", "p", "EP", "u"),
    A(0x000A, "Speed Capability", "-{UI}+", "R", "", "EP", ""),
    A(0x000B, "Speed", "-{UI}", "R", "", "EP", ""),
};

// PON Link (0x01)
constexpr PaxuAttribute kPonLink[] = {
    A(0x0001, "Granted Link Table", "-{OC}+", "R", "", "PL", ""),
    A(0x0002, "Instance Table", "-{OC}+", "R", "", "PL", "u"),
    A(0x0003, "Base Link", "-{OC}", "RW", "", "PL", ""),
    A(0x0004, "Granting Link", "-{OC}", "RW", "", "PL", ""),
    A(0x0005, "Instance", "-{UI}", "RW", "", "PL", "u"),
    A(0x0006, "Unicast", "-{EN}", "RW", "", "PL", ""),
    A(0x0007, "Traffic Control Reference Table", "-{OC}+", "R", "", "PL", ""),
    A(0x0008, "L2 Switching Domain Reference Table", "-{OC}+", "R", "", "PL", "-"),
    A(0x0009, "Registration Status", "-{EN}", "R", "", "PL", ""),
    A(0x000B, "Deregistration Count", "-{UI}", "R", "", "PL", "d"),
    A(0x000C, "Registration Allowed", "-{EN}", "RW", "", "PL", ""),
    A(0x000D, "Deregistration Reason", "-{EN}", "R", "", "PL", ""),
    A(0x000E, "Granting Status", "-{EN}", "R", "", "PL", ""),
    A(0x000F, "Granting Auto Enable", "-{EN}", "RW", "", "PL", ""),
    A(0x7001, "Action Enable Granting", kNoFormat, "W", "", "PL", ""),
    A(0x7002, "Action Disable Granting", kNoFormat, "W", "", "PL", ""),
    S(0x5001, "Stat Deregistration Count", "PL", ""),
    S(0x5002, "Stat Registration Count", "PL", ""),
};

// ETH Channel (0xEC)
constexpr PaxuAttribute kEthChannel[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "EC", "u"),
    A(0x0006, "L2 Switching Domain Reference Table", "-{OC}+", "R", "", "EC", "u"),
};

// Traffic Profile (0x7F)
constexpr PaxuAttribute kTrafficProfile[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "TP", "u"),
    A(0x0002, "Max Grant Period", "-{UI}", "RW", "", "TP", ""),
    A(0x0003, "Min Grant Period", "-{UI}", "RW", "", "TP", ""),
    A(0x0004, "Service Limit", "-{UI}", "RW", "", "TP", ""),
    A(0x0005, "Fixed Rate", "-{UI}", "RW", "", "TP", ""),
    A(0x0006, "Guaranteed Rate", "-{UI}", "RW", "", "TP", ""),
    A(0x0007, "Guaranteed MBS", "-{UI}", "RW", "", "TP", ""),
    A(0x0008, "Best Effort Rate", "-{UI}", "RW", "", "TP", ""),
    A(0x0009, "Best Effort MBS", "-{UI}", "RW", "", "TP", ""),
    A(0x000A, "Guaranteed Priority", "-{UI}", "RW", "", "TP", ""),
    A(0x000B, "Weight", "-{UI}", "RW", "", "TP", ""),
    A(0x000C, "Traffic Control Reference Table", "-{OC}+", "R", "", "TP", ""),
    A(0x000D, "Best Effort Priority", "-{UI}", "RW", "", "TP", ""),
    A(0x000E, "Grant Limit", "-{UI}", "RW", "", "TP", ""),
};

// Traffic Control (0x7C)
constexpr PaxuAttribute kTrafficControl[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "TC", ""),
    A(0x0002, "Traffic Profile", "-{OC}", "RW", "", "TC", ""),
    A(0x0003, "Target Table", "-{OC}+", "R", "", "TC", ""),
    A(0x0004, "Scheduling Policy", "-{EN}", "RW", "", "TC", ""),
    A(0x7001, "Action Add Target Table Entry", "-{OC}", "W", "", "TC", ""),
    A(0x7002, "Action Remove Target Table Entry", "-{OC}", "W", "", "TC", ""),
    A(0x7003, "Action Clear Target Table", kNoFormat, "W", "", "TC", "u"),
};

// Queue (0xF0)
constexpr PaxuAttribute kQueue[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "Q", "u"),
    A(0x0002, "Size", "-{UI}", "R", "", "Q", "u"),
    A(0x0003, "Traffic Control Reference Table", "-{OC}+", "R", "", "Q", "u"),
};

// L2 Switching Domain (0x5D)
constexpr PaxuAttribute kL2SwitchingDomain[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "L2", ""),
    A(0x0002, "Inlet Table", "-{Source-{OC}, TagMatchList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPop-{UI}, TagOpSetList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPushList-{-{Tpid-{UI},Vid-{UI}}+}}+", "R", "", "L2", ""),
    A(0x0003, "Default Outlet", "-{OC}", "RW", "", "L2", ""),
    A(0x0004, "Aging Limit", "-{UI}", "RW", "", "D", ""),
    A(0x0005, "Learning Limit", "-{UI}", "RW", "", "L2 PP PL", ""),
    A(0x0006, "Learning MAC Table", "-{Link-{OC}, MAC Address-{MAC}}+", "R", "", "L2 PL", ""),
    A(0x0007, "Static MAC Table", "-{Link-{OC}, MAC Address-{MAC}}+", "R", "", "L2", ""),
    A(0x0008, "Blocked MAC Table", "-{Link-{OC}, MAC Address-{MAC}}+", "R", "", "L2", "u"),
    A(0x0009, "Mac Move State", "-{EN}", "RW", "", "D", ""),
    A(0x000A, "Switching Mode", "-{EN}", "RW", "", "L2", ""),
    A(0x000B, "Drop Upstream Unknown Source Addresses", "-{EN}", "RW", "", "PL", ""),
    A(0x000C, "Retain Outer CoS", "-{EN}", "RW", "", "PL", ""),
    A(0x000D, "Campus Switching Mode Enable", "-{EN}", "R", "p", "D", ""),
    A(0x7001, "Action Add Inlet entry", "Source-{OC}, TagMatchList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPop-{UI}, TagOpSetList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPushList-{-{Tpid-{UI},Vid-{UI}}+}", "W", "", "L2", ""),
    A(0x7002, "Action Remove Inlet entry", "Source-{OC}, TagMatchList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPop-{UI}, TagOpSetList-{-{Tpid-{UI},Vid-{UI}}+}, TagOpPushList-{-{Tpid-{UI},Vid-{UI}}+}", "W", "", "L2", ""),
    A(0x7003, "Action Clear Learned MAC Table", kNoFormat, "W", "", "L2 PL", ""),
    A(0x7004, "Action Add Static MAC entry", "Link-{OC}, MAC Address-{MAC}", "W", "", "L2", ""),
    A(0x7005, "Action Remove Static MAC entry", "Link-{OC}, MAC Address-{MAC}", "W", "", "L2", ""),
    A(0x7006, "Action Clear Static MAC Table", kNoFormat, "W", "", "L2", ""),
    A(0x7007, "Action Add Blocked MAC entry", "Link-{OC}, MAC Address-{MAC}", "W", "", "L2", "u"),
    A(0x7008, "Action Remove Blocked MAC entry", "Link-{OC}, MAC Address-{MAC}", "W", "", "L2", "u"),
    A(0x7009, "Action Clear Blocked MAC Table", kNoFormat, "W", "", "L2", "u"),
};

// PLOAM (0x10)
constexpr PaxuAttribute kPloam[] = {
    A(0x0001, "Key Exchange Period", "-{UI}", "RW", "", "PP", ""),
    A(0x0002, "Grant Spacing", "-{UI}", "RW", "s", "PP", ""),
    A(0x0003, "Discovery State", "-{EN}", "RW", "", "PP", ""),
    A(0x0004, "Discovery Period", "-{UI}", "RW", "", "PP", ""),
    A(0x0005, "Default Granted Burst Profile Index", "-{UI}", "RW", "", "PP", "u"),
    A(0x0006, "Granted Burst Profile Index", "-{UI}", "RW", "", "PL", "-"),
    A(0x0007, "ONU Serial Number (OSN)", "-{OA}", "RW", "", "PL D", ""),
    A(0x0008, "Alloc ID", "-{UI}", "RW", "", "PL", ""),
    A(0x0009, "XGEM Port ID", "-{UI}", "RW", "", "PL", "-"),
    A(0x000A, "DS FEC Mode", "-{EN}", "R", "p", "PP", ""),
    A(0x000B, "Encryption Mode", "-{EN}", "RW", "", "PP", ""),
    Secret(A(0x000C, "Registration ID", "-{OA}", "RW", "", "PL", "")),
    A(0x000D, "PON ID", "-{UI}", "RW", "s", "PP", ""),
    A(0x000E, "Dying Gasp Indication", "-{EN}", "R", "", "PL", ""),
    A(0x000F, "Unprovisioned OSN Table", "-{OA}+", "RW", "", "PP", ""),
    A(0x0010, "Superframe counter", "-{UI}", "R", "", "PP", ""),
    Secret(A(0x0012, "Expected Registration ID", "-{OA}", "RW", "", "PL", "")),
    A(0x00B0, "Burst Overhead Profile - 0", "Admin State-{EN}, Preamble Length-{UI}, Up FEC Mode-{EN}, Preamble-{OA}, Delimiter-{OA}", "R", "p", "PP", ""),
    A(0x00B1, "Burst Overhead Profile - 1", "Admin State-{EN}, Preamble Length-{UI}, Up FEC Mode-{EN}, Preamble-{OA}, Delimiter-{OA}", "R", "p", "PP", "u"),
    A(0x00B2, "Burst Overhead Profile - 2", "Admin State-{EN}, Preamble Length-{UI}, Up FEC Mode-{EN}, Preamble-{OA}, Delimiter-{OA}", "R", "p", "PP", "u"),
    A(0x00B3, "Burst Overhead Profile - 3", "Admin State-{EN}, Preamble Length-{UI}, Up FEC Mode-{EN}, Preamble-{OA}, Delimiter-{OA}", "R", "p", "PP", "u"),
    A(0x00B4, "Degraded ONU Threshold", "Bip Error Ratio-{UI}, Min Bip Sample-{UI}, HEC Error Ratio-{UI}, Min HEC Sample-{UI}", "RW", "s", "PP", ""),
    A(0x00B5, "Equalization Delay", "-{UI}", "RW", "", "PL", ""),
    A(0x00B6, "Speed Capability", "-{down-{UI}, up-{UI}}+", "R", "", "PP", ""),
    A(0x00B7, "Speed Selection", "-{down-{UI}, up-{UI}}+", "R", "p", "PP", ""),
    A(0x00B8, "XGEM Delineation Flag", "-{EN}", "R", "", "PL", ""),
    A(0x00B9, "PON Tag", "-{OA}", "R", "p", "PP", ""),
    A(0x7001, "Action Send Disable ONU Serial Number", "-{OA}", "W", "", "PP", ""),
    A(0x7002, "Action Send Enable ONU Serial Number", "-{OA}", "W", "", "PP", ""),
    A(0x7003, "Action Send Deactivate ONU ID", "-{UI}", "W", "", "PP", ""),
    A(0x7004, "Action Auto Assign XGEM Port", kNoFormat, "W", "", "PL", ""),
    S(0x5001, "Stat Tx Bandwidth Allocations", "PP PL", ""),
    S(0x5002, "Stat Rx Bandwidth Requests", "PP PL", ""),
    S(0x5003, "Stat Tx", "PP PL", ""),
    S(0x5004, "Stat Rx", "PP PL", ""),
    S(0x5005, "Stat Rx HEC", "PP PL", ""),
    S(0x5006, "Stat Rx Empty Slots", "PP PL", ""),
    S(0x5007, "Stat Rx Good BIP Blocks", "PP PL", ""),
    S(0x5008, "Stat Rx Bad BIP Blocks", "PP PL", ""),
    S(0x5009, "Stat Rx Good FEC Blocks", "PP PL", ""),
    S(0x500A, "Stat Rx Corrected FEC Blocks", "PP PL", ""),
    S(0x500B, "Stat Rx Bad FEC Blocks", "PP PL", ""),
    S(0x500C, "Stat Rx CRC8", "PP PL", ""),
    S(0x500D, "Stat Tx Idle Octets", "PP PL", ""),
    S(0x500E, "Stat Rx Idle Octets", "PP PL", ""),
    S(0x500F, "Stat Tx Granted", "PP PL", ""),
    S(0x5010, "Stat Rx FEC Corrections", "PP PL", ""),
    S(0x5011, "Stat Rx BIP Errors", "PP PL", ""),
    S(0x5012, "Stat Success Key Exchanges", "PL", ""),
    S(0x5013, "Stat Failed Key Exchanges", "PL", ""),
    S(0x5014, "Stat Failed MIC", "PP PL", ""),
    S(0x5015, "Stat Ranging Distributions", "PL", ""),
    S(0x5016, "Stat Ploam Timeouts", "PL", ""),
    S(0x5017, "Stat Rx FS Good", "PP PL", ""),
    S(0x5018, "Stat Rx FS Bad", "PP PL", ""),
    S(0x5019, "Stat Rx DBR Good", "PP PL", ""),
    S(0x5020, "Stat Rx DBR Bad", "PP PL", ""),
    S(0x5021, "Stat Rx XGEM Good", "PP PL", ""),
    S(0x5022, "Stat Rx BWM Good", "PP PL", ""),
    S(0x5023, "Stat Rx BWM Bad", "PP PL", ""),
};

// MPCP (0xCC)
constexpr PaxuAttribute kMpcp[] = {
    A(0x0001, "Grant Spacing", "-{UI}", "RW", "s", "PP", ""),
    A(0x0002, "Laser ON time", "-{UI}", "RW", "s", "PP PL", ""),
    A(0x0003, "Laser OFF time", "-{UI}", "RW", "s", "PP PL", ""),
    A(0x0004, "Sync Time", "-{UI}", "RW", "s", "PP", ""),
    A(0x0005, "Discovery State", "-{EN}", "RW", "", "PP", ""),
    A(0x0006, "Discovery Period", "-{UI}", "RW", "", "PP", ""),
    A(0x0007, "LLID", "-{UI}", "RW", "", "PL", ""),
    A(0x0008, "MAC Address", "-{MAC}", "RW", "", "PL", ""),
    A(0x0009, "Upstream FEC Mode", "-{EN}", "R", "p", "PP", ""),
    A(0x000A, "Downstream FEC Mode", "-{EN}", "R", "p", "PP", ""),
    A(0x000B, "Unprovisioned MAC Table", "-{MAC}+", "RW", "", "PP", ""),
    A(0x000C, "Zero Overhead Admin State", "-{EN}", "RW", "", "PP", ""),
    A(0x000D, "Round Trip Time", "-{UI}", "RW", "", "PL", ""),
    A(0x000E, "Speed Capability", "-{down-{UI}, up-{UI}}+", "R", "", "PP", ""),
    A(0x000F, "Speed Selection", "-{down-{UI}, up-{UI}}+", "R", "p", "PP", ""),
    A(0x7001, "Action Auto Assign LLID", kNoFormat, "W", "", "PL", ""),
    S(0x5001, "Stat Tx Grants", "PP PL", ""),
    S(0x5002, "Stat Rx Reports", "PP PL", ""),
    S(0x5003, "Stat Tx", "PP PL", ""),
    S(0x5004, "Stat Rx", "PP PL", ""),
    S(0x5005, "Stat Rx MAC CTL", "PP", ""),
    S(0x5006, "Stat Rx Empty Slots", "PP PL", ""),
    S(0x5007, "Stat Rx Good FEC Blocks", "PP PL", ""),
    S(0x5008, "Stat Rx Corrected FEC Blocks", "PP PL", ""),
    S(0x5009, "Stat Rx Bad FEC Blocks", "PP PL", ""),
    S(0x500A, "Stat Rx Bad ICV Drops", "PP PL", ""),
    S(0x500B, "Stat Rx CRC8", "PP PL", ""),
    S(0x500C, "Stat Tx Octets", "PP", ""),
    S(0x500D, "Stat Rx Octets", "PP", ""),
    S(0x500E, "Stat Tx Granted TQ", "PP PL", ""),
    S(0x500F, "Stat Rx FEC corrections", "PP PL", ""),
};

// LLDP (0x1D)
constexpr PaxuAttribute kLldp[] = {
    A(0x0001, "Notification State", "-{EN}", "RW", "s", "EP", ""),
    A(0x0002, "Notification Period", "-{UI}", "RW", "", "EP", "u"),
    A(0x0003, "Destination Address", "-{MAC}", "RW", "", "EP", ""),
    A(0x0004, "VLAN TPID", "-{UI}", "RW", "", "EP", "u"),
    A(0x0005, "VLAN VID", "-{UI}", "RW", "", "EP", "u"),
    A(0x0006, "Host Switch TLV Table", "-{Type-{UI}, Length-{UI}, Value-{OA}}+", "R", "", "EP", ""),
    A(0x0007, "Capture State", "-{EN}", "RW", "s", "EP", ""),
    A(0x0008, "System Description", "-{CA}", "RW", "s", "EP", ""),
};

// Cascading (0xCA)
constexpr PaxuAttribute kCascading[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "EP", ""),
    A(0x0002, "Operational State", "-{EN}", "R", "", "EP", ""),
    A(0x0003, "VLAN", "tpid-{UI}, cos-{UI}, vid-{UI}", "RW", "", "EP", ""),
    A(0x0004, "Multicast Mac Address", "-{MAC}", "RW", "", "EP", ""),
    A(0x0005, "ID", "group-{UI}, port-{UI}", "RW", "", "EP", ""),
    A(0x0006, "Request Period", "-{UI}", "RW", "", "EP", ""),
    A(0x0007, "Response Timeout", "-{UI}", "RW", "", "EP", ""),
    A(0x0008, "Inactivity Timeout", "-{UI}", "RW", "", "EP", ""),
    A(0x0009, "Slaves", "-{UI}+", "RW", "", "EP", ""),
    A(0x000A, "Traffic Control Reference Table", "-{OC}+", "R", "", "EP", ""),
    A(0x000B, "Faulty Slaves", "missed-{-{UI}+}, late-{UI}, unexpected-{UI}", "R", "", "EP", ""),
    A(0x000C, "Duplicate Master", "-{UI}", "R", "", "EP", ""),
    A(0x000D, "Slave Delays", "-{slave_port_id-{UI}, response_delay-{UI}, network_delay-{UI}}+", "R", "", "EP", ""),
    S(0x5001, "Stat Tx", "EP", ""),
    S(0x5002, "Stat Tx Octets", "EP", ""),
    S(0x5003, "Stat Rx Mine", "EP", ""),
    S(0x5004, "Stat Rx Mine Octets", "EP", ""),
    S(0x5005, "Stat Rx Others", "EP", ""),
    S(0x5006, "Stat Rx Others Octets", "EP", ""),
};

// OMCI (0xC1)
constexpr PaxuAttribute kOmci[] = {
    A(0x0101, "OMCI Relay", "-{EN}", "R", "p", "PP", "u"),
    S(0x5001, "Stat Tx", "PP PL", "u"),
    S(0x5002, "Stat Rx", "PP PL", "u"),
    S(0x5003, "Stat Failed MIC", "PP PL", ""),
};

// OAM (0x0A)
constexpr PaxuAttribute kOam[] = {
    A(0x0001, "HBTx State", "-{EN}", "RW", "", "PL", ""),
    A(0x0002, "HBTx Period", "-{UI}", "RW", "", "PP", ""),
    A(0x0003, "HBTx Template", "-{OA}", "RW", "", "PP", ""),
    A(0x0004, "HBTx Remote TLV", "-{OA}", "RW", "", "PL", ""),
    A(0x0005, "Stable HBRx Drop", "-{EN}", "RW", "", "PL", ""),
    S(0x5001, "Stat Tx", "EP PP PL", ""),
    S(0x5002, "Stat Rx", "EP PP PL", ""),
    S(0x5003, "Stat Tx Octets", "EP PP PL", ""),
    S(0x5004, "Stat Rx Octets", "EP PP PL", ""),
};

// Calibration Data (0xCD)
constexpr PaxuAttribute kCalibrationData[] = {
    A(0x0001, "vapd", C1, "R", "y", "D", "-"),
    A(0x0002, "ld bias", C1, "R", "y", "D", "-"),
    A(0x0003, "im", "-{UI}", "R", "y", "D", "d"),
    A(0x0004, "eam bias", C1, "R", "y", "D", "-"),
    A(0x0005, "bridge temp", C2, "R", "y", "D", "-"),
    A(0x0006, "vmod", C1, "R", "y", "D", "-"),
    A(0x0007, "Cross Point Offset", C1, "R", "y", "D", "-"),
    A(0x0008, "vbr", "-{UI}", "R", "y", "D", "-"),
    A(0x0009, "iop", "-{UI}", "R", "y", "D", "d"),
    A(0x000A, "im cal", C1, "R", "y", "D", "-"),
    A(0x000B, "TEC rth reference", C1, "R", "y", "D", "-"),
    A(0x000C, "TEC temperature", C2, "R", "y", "D", ""),
    A(0x000D, "Optic Module", "-{UI}", "R", "y", "D", "d"),
    A(0x000E, "test results", "-{-{-{-{-{UI}+}+}+}+}", "R", "", "D", "d"),
    A(0x000F, "tec temp ref", C2, "R", "y", "D", "-"),
    A(0x0010, "Optical Power Rx", C3, "R", "y", "D", "-"),
    A(0x0011, "Measured wavelength", C1, "R", "y", "D", "-"),
    A(0x0012, "Optical Power Tx", C1, "R", "y", "D", "-"),
    A(0x0013, "Extinction ratio", C1, "R", "y", "D", "-"),
    A(0x0014, "Cross Point", C1, "R", "y", "D", "-"),
    A(0x0015, "Measured dispersion", "-{UI}", "R", "y", "D", "d"),
    A(0x0016, "Bin", "-{EN}", "R", "y", "D", "-"),
    A(0x0017, "TX power Im to 100nW", "-{UI}", "R", "y", "D", "d"),
    A(0x0018, "Dissipated Power", C1, "R", "y", "D", "-"),
    A(0x0019, "ICC", C1, "R", "y", "D", "-"),
    A(0x001A, "Mask Margin", C1, "R", "y", "D", "-"),
    A(0x001B, "Vccrt", C1, "R", "y", "D", "-"),
    A(0x001C, "COG Calibration Version", "-{CA}", "R", "y", "D", "d"),
    A(0x001D, "Calibration Host Program Name", "-{CA}", "R", "y", "D", "d"),
    A(0x001E, "Calibration Host Program Version", "-{CA}", "R", "y", "D", "d"),
    A(0x001F, "Calibrated Operating Modulation", C1, "R", "y", "D", "-"),
    A(0x0020, "Calibrated LD Pavg Target", C1, "R", "y", "D", "-"),
    A(0x0021, "Calibrated LD Band Gap", "-{UI}", "R", "y", "D", "d"),
    A(0x0022, "Calibrated LOS Level", "-{UI}", "R", "y", "D", "-"),
    A(0x0023, "Temperature Vector Select Index", "-{UI}", "R", "y", "D", "-"),
    A(0x0024, "Voltage Vector Select Index", "-{UI}", "R", "y", "D", "-"),
    A(0x0025, "RSSI Vector Select Index", "-{UI}", "R", "y", "D", "-"),
    A(0x0026, "Bin Vectored", "-{UI}", "R", "y", "D", "-"),
    A(0x0027, "Vcce", C1, "R", "y", "D", "-"),
    A(0x0028, "Production Code", "-{CA}", "R", "y", "D", "-"),
    A(0x0029, "Calibrated LD Pavg Target Finer", C1, "R", "y", "D", "-"),
    A(0x002B, "Calibrated Transmit Input Equalization", "-{UI}", "R", "y", "D", "-"),
    A(0x002C, "Calibrated Receive Output Emphasis", "-{UI}", "R", "y", "D", "-"),
    A(0x002D, "Semtech Calibrated Transmit Jitter Optimization", "-{SI}", "R", "y", "D", "-"),
    A(0x002E, "Semtech Calibrated Transmit Rise Tall Times", "-{UI}", "R", "y", "D", "-"),
    A(0x002F, "Semtech Calibrated Receive Rise Tall Times", "-{UI}", "R", "y", "D", "-"),
    A(0x0030, "Semtech Calibrated Transmit Pre-Emphasis", "-{OA}", "R", "y", "D", "-"),
    A(0x0031, "Semtech Calibrated Transmit Output Tune", "-{UI}", "R", "y", "D", "-"),
    A(0x0032, "Semtech Calibrated Receive Output Swing", "-{UI}", "R", "y", "D", "-"),
    A(0x0033, "Semtech APC Ramp Select", "-{EN}", "R", "y", "D", "-"),
    A(0x0034, "Semtech APC Ramp Step Size", "-{EN}", "R", "y", "D", "-"),
    A(0x0035, "Semtech APC Ramp Binary Update Rate", "-{EN}", "R", "y", "D", "-"),
    A(0x0036, "Semtech APC Clock Speed", "-{EN}", "R", "y", "D", "-"),
    A(0x0037, "Laser Driver LOS Indication", "-{UI}", "R", "", "D", "-"),
    A(0x0038, "TEC Temperature dC", "-{SI}", "R", "y", "D", ""),
    A(0x0039, "Laser Driver BIAS DAC Value", C1, "R", "y", "D", "-"),
    A(0x003A, "Power Rail 0.9 Volt Setpoint", C1, "R", "y", "D", ""),
    A(0x003B, "Power Rail 1.0 Volt Setpoint", C1, "R", "y", "D", ""),
    A(0x003C, "Power Rail 1.5 Volt Setpoint", C1, "R", "y", "D", ""),
    A(0x003D, "Power Rail 1.8 Volt Setpoint", C1, "R", "y", "D", ""),
    A(0x003E, "Power Rail 2.3 Volt Setpoint", C1, "R", "y", "D", ""),
};

// Environment and Sensors (0xE5)
constexpr PaxuAttribute kEnvironmentAndSensors[] = {
    A(0x0001, "Transceiver Temperature", "-{SI}", "RW", "", "D", ""),
    A(0x0002, "VCC", "-{UI}", "RW", "", "D", ""),
    A(0x0003, "Transmit Bias", "-{UI}", "RW", "", "D", ""),
    A(0x0004, "Receive Power", "nW100-{UI}, decidBm-{SI}", "R", "", "PL PP", ""),
    A(0x0005, "Transmit Power", "nW100-{UI}, decidBm-{SI}", "R", "", "PP", ""),
    A(0x0006, "Laser Temperature", "-{SI}", "RW", "", "D", ""),
    A(0x0007, "TEC Current", "-{SI}", "RW", "", "D", ""),
    A(0x0008, "ASIC Temperature", "-{SI}", "RW", "", "D", ""),
    A(0x0011, "Transceiver Temperature Thresholds", "High Alarm-{SI}, Low Alarm-{SI}, High Warning-{SI}, Low Warning-{SI}", "R", "py", "D", ""),
    A(0x0012, "VCC Threshold", "High Alarm-{UI}, Low Alarm-{UI}, High Warning-{UI}, Low Warning-{UI}", "R", "py", "D", ""),
    A(0x0013, "Transmit Bias Threshold", "High Alarm-{UI}, Low Alarm-{UI}, High Warning-{UI}, Low Warning-{UI}", "R", "py", "D", ""),
    A(0x0014, "Receive Power Threshold", "High Alarm-{UI}, Low Alarm-{UI}, High Warning-{UI}, Low Warning-{UI}", "R", "py", "D", ""),
    A(0x0015, "Transmit Power Threshold", "High Alarm-{UI}, Low Alarm-{UI}, High Warning-{UI}, Low Warning-{UI}", "R", "py", "D", ""),
    A(0x0016, "Laser Temperature Threshold", "High Alarm-{SI}, Low Alarm-{SI}, High Warning-{SI}, Low Warning-{SI}", "R", "py", "D", ""),
    A(0x0017, "TEC Current Threshold", "High Alarm-{SI}, Low Alarm-{SI}, High Warning-{SI}, Low Warning-{SI}", "R", "py", "D", ""),
    A(0x0021, "Alert Flags", "Alarm Flags-{UI}, Warning Flags-{UI}", "R", "", "D", ""),
};

// Logging (0x66)
constexpr PaxuAttribute kLogging[] = {
    A(0x0001, "Log Configuration Table", "-{Component-{CA},Log Table Level-{EN},Log Event Level-{EN}}+", "R", "", "D", ""),
    A(0x0002, "Log Table Size", "-{UI}", "RW", "", "D", ""),
    A(0x0003, "Log Table", "-{Index-{UI},Timestamp-{UI},Log Level-{EN},Component-{CA},Text-{CA},Debug-{CA}}+", "R", "", "D", ""),
    A(0x0004, "Log Table Filter", "Start Index-{UI}, Start Timestamp-{UI}, End Timestamp-{UI}, Log Level-{EN}, Component-{CA}, Max-{UI}", "RW", "", "D", "u"),
    A(0x0005, "Log Events State", "-{EN}", "RW", "", "D", ""),
    A(0x0006, "Last Log", "Timestamp-{UI},Log Level-{EN},Component-{CA},Text-{CA},Debug-{CA}", "R", "", "D", ""),
    A(0x7001, "Action Clear Log Table", kNoFormat, "W", "", "D", ""),
    A(0x7002, "Action Configure Log Level", "Component-{CA},Log Table Level-{EN},Log Event Level-{EN}", "W", "", "D", ""),
};

// Control Frame Redirect (0xCF)
constexpr PaxuAttribute kControlFrameRedirect[] = {
    A(0x0001, "Filter Table", "-{OC}+", "R", "", "D", ""),
    A(0x0002, "Ingress Port", "-{OC}", "RW", "", "PF", ""),
    A(0x0003, "Capture Protocols", "-{Protocol-{EN}, Action-{EN}}+", "RW", "", "PF", ""),
    A(0x0004, "Perform Tag Operations", "-{EN}", "RW", "", "D", "u"),
    A(0x0010, "Filter", "-{OC}", "RW", "", "PL L2", ""),
    A(0x0011, "Link Capture VLAN", "TPID-{UI},VID-{UI}", "RW", "", "EP", ""),
};

// Security (0x5E)
constexpr PaxuAttribute kSecurity[] = {
    A(0x0001, "Encryption Mode", "-{EN}", "RW", "", "EC PL", ""),
    Secret(A(0x0002, "Transmit Key", "Key Select-{UI}, Key Value-{OA}, First Packet Num-{UI}", "RW", "", "EC PL", "")),
    Secret(A(0x0003, "Receive Key A", "Key Value-{OA}, Key Select-{UI}, First Packet Num-{UI}", "RW", "", "EC PL", "")),
    Secret(A(0x0004, "Receive Key B", "Key Value-{OA}, Key Select-{UI}, First Packet Num-{UI}", "RW", "", "EC PL", "")),
    A(0x0005, "TX Secure Channel ID", "-{UI}", "RW", "", "EC", ""),
    A(0x0006, "TX Secure Channel Packet Number", "-{UI}", "RW", "", "EC", ""),
    A(0x0007, "RX Secure Channel ID", "-{UI}", "RW", "", "EC", ""),
    A(0x0008, "RX Secure Channel Packet Number Key A", "-{UI}", "RW", "", "EC", ""),
    A(0x0009, "RX Secure Channel Packet Number Key B", "-{UI}", "RW", "", "EC", ""),
};

// PAXU (0x71)
constexpr PaxuAttribute kPaxu[] = {
    A(0x0001, "Version", "Major-{UI}, Minor-{UI}, Patch-{UI}", "R", "", "D", ""),
    A(0x0002, "Details", "-{CorTag-{OC}, Attribute-{VD}, Resp Code-{UI}, Notes-{CA}}+", "R", "", "D", ""),
};

// Timing (0x79)
constexpr PaxuAttribute kTiming[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "D", ""),
    A(0x0002, "Operational State", "-{EN}", "R", "", "D", ""),
    A(0x0003, "Grand Master", "current_utc_offset-{UI}, priority1-{UI}, clock_class-{UI}, accuracy-{UI}, offset_scaled_log_variance-{UI}, priority2-{UI}, grandmaster_id-{UI}, steps_removed-{UI}, time_source-{UI}", "R", "", "D", ""),
    A(0x0004, "Next Super Frame Counter Epoch", "sfc-{UI}, epoch-{UI}", "R", "", "D", ""),
    A(0x0005, "Next Time Quanta Epoch", "tq-{UI}, epoch-{UI}", "R", "", "D", ""),
    S(0x5001, "Stat Tx", "D", ""),
    S(0x5002, "Stat Rx", "D", ""),
    S(0x5003, "Stat Locked", "D", ""),
    S(0x5004, "Stat Unlocked", "D", ""),
};

// Protection Switching (0x05)
constexpr PaxuAttribute kProtectionSwitching[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "PP", ""),
    A(0x0002, "Mode", "-{EN}", "RW", "", "PP", ""),
    A(0x0003, "Detection Logic State", "-{EN}", "R", "", "PP", ""),
    A(0x0004, "Detection Logic Period", "active-{UI},standby-{UI}", "RW", "", "PP", ""),
    A(0x0005, "Trigger State", "-{EN}", "RW", "", "PP", ""),
    A(0x0006, "SFP RX LOS toggle", "-{UI}", "RW", "", "EP", ""),
    A(0x0007, "Cluster Fail", "onu_count-{UI},time_window-{UI}", "RW", "", "PP", ""),
    A(0x0008, "Holdover State", "-{EN}", "RW", "", "PP", ""),
    A(0x1001, "Alarm Inactivity", kNoFormat, "R", "", "PP", ""),
};

// Power Management (0x09)
constexpr PaxuAttribute kPowerManagement[] = {
    A(0x0001, "Power Budget", "-{EN}", "RW", "p", "D", ""),
    A(0x0002, "Asic Process Frequency", "lvt-{UI}, svt-{UI}, hvt-{UI}", "R", "", "D", ""),
    A(0x0003, "ADC", "-{UI}+", "R", "", "D", ""),
    A(0x0004, "DDMI Power Level Control", "-{EN}", "RW", "p", "D", ""),
};

// Debug (0xDB)
constexpr PaxuAttribute kDebug[] = {
    A(0x0001, "Prompt", "-{CA}", "R", "p", "D", "u"),
    A(0x0002, "Dereg Logic State", "-{EN}", "RW", "", "PP PL", ""),
};

// Bist (0xB5)
constexpr PaxuAttribute kBist[] = {
    A(0x0001, "Last Status", "-{UI}", "R", "", "D", ""),
    A(0x7001, "Action Start", kNoFormat, "W", "", "D", ""),
};

// Priority Map (0x7A)
constexpr PaxuAttribute kPriorityMap[] = {
    A(0x0001, "Priority Map Table", "-{OC}+", "R", "", "PP", ""),
    A(0x0002, "Classifier", "-{EN}", "RW", "", "PM", ""),
    A(0x0003, "Link Offsets", "-{Priority Offset-{UI}+}", "RW", "", "PM", ""),
    A(0x0004, "Priority Map", "-{OC}", "RW", "", "PL", ""),
    A(0x0005, "Shared Policer", "-{EN}", "RW", "", "PP", ""),
};

// MKA (0xAA)
constexpr PaxuAttribute kMka[] = {
    A(0x0001, "Admin State", "-{EN}", "RW", "", "EC", ""),
    Secret(A(0x0002, "Connectivity Association Key", "-{OA}", "-", "p", "EC", "")),
    Secret(A(0x0003, "Connectivity Association Key Name", "-{OA}", "-", "p", "EC", "")),
    A(0x0004, "Connectivity Association State", "-{EN}", "R", "", "EC", ""),
    S(0x5001, "Stat Tx", "EP EC", ""),
    S(0x5002, "Stat Tx Overflow", "EC", ""),
    S(0x5003, "Stat Tx Failure", "EC", ""),
    S(0x5004, "Stat Rx", "EP EC", ""),
    S(0x5005, "Stat Rx Parse Failure", "EP EC", ""),
    S(0x5006, "Stat Rx Underrun", "EP", ""),
    S(0x5007, "Stat Rx CKN Mismatch", "EP", ""),
    S(0x5008, "Stat Rx Parse Success", "EC", ""),
    S(0x5009, "Stat Rx Duplicate MI", "EC", ""),
    S(0x500A, "Stat Rx Unknown Peer", "EC", ""),
    S(0x500B, "Stat Rx Invalid MN", "EC", ""),
    S(0x500C, "Stat Rx Election Failure", "EC", ""),
    S(0x500D, "Stat Rx Invalid ICV", "EC", ""),
    S(0x500E, "Stat Rx Expiration", "EC", ""),
};

// Diagnostics (0xD6)
constexpr PaxuAttribute kDiagnostics[] = {
    A(0x0001, "LD Bias", "-{UI}", "R", "", "D", ""),
    A(0x0002, "LD Bias DAC", "-{UI}", "R", "", "D", ""),
    A(0x0003, "Imod", "-{UI}", "R", "", "D", ""),
    A(0x0004, "Vapd", "-{UI}", "R", "", "D", ""),
    A(0x0005, "Vbr", "-{UI}", "R", "", "D", ""),
    A(0x0006, "Vmod", "-{UI}", "R", "", "D", ""),
    A(0x0007, "EAM Bias", "-{UI}", "R", "", "D", ""),
    A(0x0008, "Im Cal", "-{UI}", "R", "", "D", ""),
    A(0x0009, "Vccrt", "-{UI}", "R", "", "D", ""),
    A(0x000A, "Cross Pt Offset", "-{UI}", "R", "", "D", ""),
    A(0x000B, "TEC Current", "-{SI}", "R", "", "D", ""),
    A(0x000C, "TEC Temp", "-{UI}", "R", "", "D", ""),
    A(0x000D, "Power Rail 0v9", "-{UI}", "R", "", "D", ""),
    A(0x000E, "ASIC Temp", "-{SI}", "R", "", "D", ""),
};

constexpr PaxuBranchRows kBranches[] = {
    {"Generic", 0x6E, kGeneric},
    {"Device", 0xDE, kDevice},
    {"PON Port", 0x07, kPonPort},
    {"ETH Port", 0xE7, kEthPort},
    {"PON Link", 0x01, kPonLink},
    {"ETH Channel", 0xEC, kEthChannel},
    {"Traffic Profile", 0x7F, kTrafficProfile},
    {"Traffic Control", 0x7C, kTrafficControl},
    {"Queue", 0xF0, kQueue},
    {"L2 Switching Domain", 0x5D, kL2SwitchingDomain},
    {"PLOAM", 0x10, kPloam},
    {"MPCP", 0xCC, kMpcp},
    {"LLDP", 0x1D, kLldp},
    {"Cascading", 0xCA, kCascading},
    {"OMCI", 0xC1, kOmci},
    {"OAM", 0x0A, kOam},
    {"Calibration Data", 0xCD, kCalibrationData},
    {"Environment and Sensors", 0xE5, kEnvironmentAndSensors},
    {"Logging", 0x66, kLogging},
    {"Control Frame Redirect", 0xCF, kControlFrameRedirect},
    {"Security", 0x5E, kSecurity},
    {"PAXU", 0x71, kPaxu},
    {"Timing", 0x79, kTiming},
    {"Protection Switching", 0x05, kProtectionSwitching},
    {"Power Management", 0x09, kPowerManagement},
    {"Debug", 0xDB, kDebug},
    {"Bist", 0xB5, kBist},
    {"Priority Map", 0x7A, kPriorityMap},
    {"MKA", 0xAA, kMka},
    {"Diagnostics", 0xD6, kDiagnostics},
};

}  // namespace

std::span<const PaxuBranchRows> paxu_attribute_rows() { return kBranches; }

}  // namespace wuro::paxu::detail
