/*
 * Turns LLDP TLVs into JSON values. LldpTlv picks a decoder class by type number and hands it the
 * reported length and the bytes; value() then decodes on each call. Most decoders read through
 * data(), which limits them to bytes that are both claimed and present, and short input yields
 * null, an empty object or fewer fields. The code tables supply names for numeric codes, and a
 * code without a name stays a number.
 */
#include "wuro/lib/lldp.h"

#include <fmt/format.h>

#include <functional>

#include "wuro/lib/utils.h"

namespace wuro {

using nlohmann::ordered_json;

// constinit makes the compiler reject the table unless it is initialized at compile time, so
// static initializers in other sources can use it in whatever order they run.
constinit const LldpAddressFamilyTable LldpIanaAddressFamilyNumber{{{
    {"other", 0},
    {"IPv4", 1},
    {"IPv6", 2},
    {"NSAP", 3},
    {"HDLC", 4},
    {"BBN", 5},
    {"802", 6},
    {"E.163", 7},
    {"E.164", 8},
    {"F.69", 9},
    {"X.121", 10},
    {"IPX", 11},
    {"Appletalk", 12},
    {"Decnet IV", 13},
    {"Banyan Vines", 14},
    {"E.164 with NSAP", 15},
    {"DNS", 16},
    {"Distinguished Name", 17},
    {"AS Number", 18},
    {"XTP over IPv4", 19},
    {"XTP over IPv6", 20},
    {"XTP native mode XTP", 21},
    {"Fiber Channel World-Wide Port Name", 22},
    {"Fiber Channel World-Wide Node Name", 23},
    {"GWID", 24},
    {"AFI for L2VPN", 25},
    {"MPLS-TP Section Endpoint ID", 26},
    {"MPLS-TP LSP Endpoint ID", 27},
    {"MPLS-TP Pseudowire Endpoint ID", 28},
    {"MT IP Multi-Topology IPv4", 29},
    {"MT IP Multi-Topology IPv6", 30},
}}};
constinit const ReverseCodes<LldpAddressFamilyTable> LldpIanaAddressFamilyNumberEnum{LldpIanaAddressFamilyNumber};

// A subtype has a meaning only together with its OUI: Link Aggregation is 7 here but 3 in the
// 802.3 table.
constinit const Lldp8021SubtypeTable Lldp8021OrgSpecificSubtype{{{
    {"Reserved", 0},
    {"Port VLAN ID", 1},
    {"Port And Protocol VLAN ID", 2},
    {"VLAN Name", 3},
    {"Protocol Identity", 4},
    {"VID Usage Digest", 5},
    {"Management VID", 6},
    {"Link Aggregation", 7},
    {"Congestion Notification", 8},
    {"ETS Configuration", 9},
    {"ETS Recommendation", 10},
    {"Priority-based Flow Control Configuration", 11},
    {"Application Priority", 12},
    {"EVB", 13},
    {"CDCP", 14},
    {"Port extension", 15},
    {"Application VLAN", 16},
    {"LRP ECP Discovery", 17},
    {"LRP TCP Discovery", 18},
    {"Congestion Isolation", 19},
    {"Topology Recognition", 20},
}}};
constinit const ReverseCodes<Lldp8021SubtypeTable> Lldp8021OrgSpecificSubtypeEnum{Lldp8021OrgSpecificSubtype};

constinit const Lldp8023SubtypeTable Lldp8023OrgSpecificSubtype{{{
    {"MAC/PHY Configuration/Status", 1},
    {"Power via MDI", 2},
    {"Link Aggregation", 3},
    {"Maximum Frame Size", 4},
    {"Energy-Efficient Ethernet", 5},
    {"EEE fast wake", 6},
    {"Additional Ethernet Capabilities", 7},
    {"Power via MDI Measurements", 8},
    {"Power over Data Lines Measurements", 9},
}}};
constinit const ReverseCodes<Lldp8023SubtypeTable> Lldp8023OrgSpecificSubtypeEnum{Lldp8023OrgSpecificSubtype};

namespace {

// Copies the bytes, so the JSON value does not depend on the TLV staying alive.
ordered_json binary(ByteView b) { return ordered_json::binary(std::vector<uint8_t>(b.begin(), b.end())); }

// The JSON type varies with the code: as a chassis subtype, 4 gives the text "MAC Address" while 9
// gives the number 9.
template <class Table>
ordered_json name_or_number(const Table& t, uint8_t code) {
  if (auto n = t.find_name(code)) return std::string(*n);
  return code;
}

// Cutting at the first bad byte matters because nlohmann's dump throws by default on strings that
// are not valid UTF-8.
ordered_json utf8_text(ByteView b) { return std::string(utf8_valid_prefix(b)); }

// Reads four bytes without a check, so the caller must make sure they exist. 00 00 01 02 gives
// 258.
uint32_t be32(ByteView b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

using Factory = std::function<std::unique_ptr<const LldpTlvBase>(unsigned, size_t, Bytes)>;

template <class T>
Factory make() {
  return [](unsigned t, size_t l, Bytes v) { return std::make_unique<const T>(t, l, std::move(v)); };
}

// Decoder classes registered by type; types without one keep the raw bytes.
const Factory* factory_for(unsigned type) {
  // Built once, on the first call, and never changed afterwards, so the pointers returned into it
  // stay valid.
  static const std::vector<std::pair<unsigned, Factory>> table = {
      {lldp_type::CHASSIS_ID, make<LldpTlvChassisID>()},
      {lldp_type::PORT_ID, make<LldpTlvPortID>()},
      {lldp_type::TTL, make<LldpTlvTtl>()},
      {lldp_type::PORT_DESCRIPTION, make<LldpTlvPortDescription>()},
      {lldp_type::SYSTEM_NAME, make<LldpTlvSystemName>()},
      {lldp_type::SYSTEM_DESCRIPTION, make<LldpTlvSystemDescription>()},
      {lldp_type::SYSTEM_CAPABILITIES, make<LldpTlvSystemCapabilities>()},
      {lldp_type::MANAGEMENT_ADDRESS, make<LldpTlvManagementAddress>()},
      {lldp_type::ORG_SPECIFIC, make<LldpTlvOrgSpecific>()},
  };
  for (const auto& [t, f] : table)
    if (t == type) return &f;
  return nullptr;
}

// Chassis ID and Port ID: a subtype byte, then the id.
ordered_json subtyped_id(ByteView d, const LldpSubtypeTable8& names, const char* subtype_key, const char* id_key,
                         uint8_t mac_subtype, bool text) {
  // Without a subtype byte there is nothing to decode, and d[0] below would be out of range.
  if (d.empty()) return ordered_json::object();
  ordered_json out = ordered_json::object();
  out[subtype_key] = name_or_number(names, d[0]);
  ByteView id = d.subspan(1);
  // The MAC code is a parameter because it differs: 4 for a chassis, 3 for a port. The id is
  // capped at six bytes, and a shorter one is passed on as it is.
  if (d[0] == mac_subtype)
    out[id_key] = hexStringToMacAddr(id.first(std::min<size_t>(6, id.size())));
  else if (text)
    out[id_key] = utf8_text(id);
  else
    out[id_key] = binary(id);
  return out;
}

}  // namespace

// Steps from lead byte to lead byte; i moves only past characters that were checked completely.
// For 61 E2 82 it accepts the 61, finds the three-byte character cut short and returns a view of
// length 1. The view points into the input and must not outlive it.
std::string_view utf8_valid_prefix(ByteView b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;          // no overlong forms
      if (c == 0xED) hi = 0x9F;          // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
    } else {
      // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards
      // end the prefix.
      break;
    }
    // The last byte needed is at i + n. With i = 1, n = 2 and three bytes in all, index 3 is
    // missing.
    if (i + n >= b.size() && n > 0) break;  // cut off inside a character
    bool ok = true;
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t cc = b[i + k];
      // Only the first continuation byte has a narrowed range; later ones take 80 to BF.
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    i += n + 1;
  }
  return {reinterpret_cast<const char*>(b.data()), i};
}

LldpTlvBase::LldpTlvBase(unsigned type, size_t len, Bytes raw) : type_(type), len_(len), raw_(std::move(raw)) {}

std::string LldpTlvBase::name() const {
  // Without this test the cast would wrap, and type 257 would be named "Chassis ID".
  if (type_ > 0xFF) return "";
  return std::string(LldpTypeEnum.find(static_cast<uint8_t>(type_)).value_or(""));
}

std::optional<size_t> LldpTlvBase::max_instances() const {
  // Types 0 to 7 may occur once. Types outside this and the next test give nullopt, which is
  // distinct from kLldpUnlimited.
  if (type_ <= lldp_type::SYSTEM_CAPABILITIES) return 1;
  if (type_ == lldp_type::MANAGEMENT_ADDRESS || type_ == lldp_type::ORG_SPECIFIC) return kLldpUnlimited;
  return std::nullopt;
}

// Four bytes with a claimed length of 10 give all four; with a claimed length of 2 they give the
// first two.
ByteView LldpTlvBase::data() const { return ByteView(raw_).first(std::min(len_, raw_.size())); }

// Uses all raw bytes, not data(), so an unregistered type keeps bytes beyond its claimed length.
ordered_json LldpTlvBase::value() const { return binary(raw_); }

ordered_json LldpTlvChassisID::value() const {
  return subtyped_id(data(), LldpChassisIdSubtype, "Chassis ID Subtype", "Chassis ID", 4, false);
}

// Unlike the chassis id, an id that is not a MAC is returned as text and so ends at the first
// invalid UTF-8 byte.
ordered_json LldpTlvPortID::value() const {
  return subtyped_id(data(), LldpPortIdSubtype, "Port ID Subtype", "Port ID", 3, true);
}

ordered_json LldpTlvTtl::value() const {
  ByteView d = data();
  if (d.size() < 2) return nullptr;
  // Network byte order: 00 78 gives 120.
  return static_cast<unsigned>((d[0] << 8) | d[1]);
}

ordered_json LldpTlvText::value() const { return utf8_text(data()); }

// These are capability bits, not text. utf8_text would stop at a byte from 80 up that does not
// form a valid character.
ordered_json LldpTlvSystemCapabilities::value() const { return latin1_to_utf8(data()); }

// Fields that the bytes do not cover are left out.
ordered_json LldpTlvManagementAddress::value() const {
  // Example: 05 01, four address bytes, 02, 00 00 00 03, 00. The length 5 covers the family byte
  // and the IPv4 address, rest starts at the 02 (IfIndex), the interface number is 3, and an OID
  // length of 0 leaves "Object Identifier" out.
  ByteView d = data();
  ordered_json out = ordered_json::object();
  if (d.empty()) return out;
  const size_t addr_len = d[0];
  out["Address String Length"] = addr_len;
  if (d.size() < 2) return out;
  const uint8_t family = d[1];
  out["Address Subtype"] = name_or_number(LldpIanaAddressFamilyNumber, family);
  // The length counts the family byte too. The test for 0 keeps the unsigned subtraction from
  // wrapping to a huge size.
  const size_t n = addr_len > 0 ? addr_len - 1 : 0;
  if (d.size() < 2 + n) return out;
  ByteView addr = d.subspan(2, n);
  // Family and size must both fit; an IPv4 family with six bytes, for example, falls through to
  // binary.
  if (family == 1 && n == 4)
    out["Management Address"] = fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
  else if (family == 2 && n == 16)
    out["Management Address"] = bytesToIpv6Addr(addr);
  else
    out["Management Address"] = binary(addr);
  ByteView rest = d.subspan(2 + n);
  if (rest.empty()) return out;
  out["Interface Subtype"] = name_or_number(LldpInterfaceNumberSubtype, rest[0]);
  // The subtype byte and the four number bytes must all be present before be32 may read.
  if (rest.size() < 5) return out;
  out["Interface Number"] = be32(rest.subspan(1, 4));
  if (rest.size() < 6) return out;
  const size_t oid_len = rest[5];
  out["OID String Length"] = oid_len;
  if (oid_len != 0) {
    ByteView oid = rest.subspan(6);
    // "OID String Length" keeps the claimed length, while the text takes only the bytes that are
    // there.
    out["Object Identifier"] = utf8_text(oid.first(std::min(oid_len, oid.size())));
  }
  return out;
}

// Needs the OUI and subtype (4 bytes) and a length that matches the bytes.
ordered_json LldpTlvOrgSpecific::value() const {
  if (len() == 0 || len() != raw().size() || raw().size() < 4) return ordered_json::object();
  ByteView d(raw());
  // The OUI has the same form as IEEE_8021_OUI, so 00 80 c2 compares equal to it. With exactly
  // four bytes, data is an empty binary value.
  return ordered_json{{"oui", fmt::format("0x{:02x}{:02x}{:02x}", d[0], d[1], d[2])},
                      {"subtype", d[3]},
                      {"data", binary(d.subspan(4))}};
}

// A type without a decoder gets the base class, so impl_ is set for every type number.
LldpTlv::LldpTlv(unsigned t, size_t l, Bytes v) {
  if (const Factory* f = factory_for(t))
    impl_ = (*f)(t, l, std::move(v));
  else
    impl_ = std::make_unique<const LldpTlvBase>(t, l, std::move(v));
}

// Prints every raw byte, so the hex may show more or fewer bytes than the reported len.
std::string LldpTlv::to_string() const {
  std::string hex;
  for (uint8_t b : raw()) hex += fmt::format("{:02x}", b);
  return fmt::format("type = {} ({}), len = {}, val = {}", name(), type(), len(), hex);
}

}  // namespace wuro
