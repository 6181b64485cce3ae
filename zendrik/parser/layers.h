#pragma once
// The outer layers of a relayed frame: Ethernet with its VLAN tags, the
// IEEE 1904.2 UMT Encap Channel header, IPv4, IPv6, UDP, EAPOL and EAP.
// Value types; parse reads through a WireReader and never over-reads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zendrik/parser/vlan_tag.h"
#include "zendrik/parser/wire_reader.h"

namespace zendrik {

inline constexpr uint16_t kEtherTypeUmt = 0xA8C8;
inline constexpr uint16_t kEtherTypeEapol = 0x888E;
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr uint16_t kEtherTypePppoeDiscovery = 0x8863;
inline constexpr uint16_t kEtherTypeRelayData = 0x1738;

inline constexpr uint16_t kDhcpv4ServerPort = 67;
inline constexpr uint16_t kDhcpv4ClientPort = 68;
inline constexpr uint16_t kDhcpv6ClientPort = 546;
inline constexpr uint16_t kDhcpv6ServerPort = 547;

// Lower-case hexadecimal pairs joined by colons.
std::string mac_text(ByteView six);
// Six groups of one or two hexadecimal digits (either case) joined by colons.
std::optional<std::array<uint8_t, 6>> mac_from_text(std::string_view text);
std::string ipv4_text(const std::array<uint8_t, 4>& a);
std::string ipv6_text(const std::array<uint8_t, 16>& a);

// RFC 1071 sum over the concatenation of the parts (an odd part carries its
// last byte over to the next).
uint16_t internet_checksum(std::initializer_list<ByteView> parts);

struct Ethernet {
  static constexpr std::string_view kName = "Ethernet";
  std::string dst_mac;  // MAC texts: what the relays read and set
  std::string src_mac;
  uint16_t ether_type = 0;
  std::vector<VlanTag> tags;  // outermost first

  // Follows 0x8100 and 0x88A8 tags up to the first other EtherType.
  static Decoded<Ethernet> parse(WireReader& r);
  // False with *error set when a MAC text is not a MAC.
  bool write(Bytes& out, std::string* error) const;
  size_t length() const { return 14 + 4 * tags.size(); }
  std::string to_text() const;

  // (TPID, TCI) pairs, outermost first: what the forwarding table keeps.
  std::vector<std::pair<uint16_t, uint16_t>> get_tag_type_pdv_pairs() const;
  // Replaces the tags; pairs whose type is neither C-tag nor S-tag are skipped.
  void update_tags(const std::vector<std::pair<uint16_t, uint16_t>>& pairs);
  // At most three tags, and an S-tag only in the first place.
  bool validate_tags() const;
  void push_tag(VlanTag tag) { tags.insert(tags.begin(), tag); }
  // False when there is no tag at that position.
  bool remove_tag(size_t index);
};

struct Umt {
  static constexpr std::string_view kName = "UMT";
  static constexpr uint8_t kSubtypeEncapChannel = 236;
  static constexpr uint16_t kNniBit = 0x8000;
  uint8_t subtype = kSubtypeEncapChannel;
  uint16_t length = 6;  // counts version, channel id and channel info
  uint16_t version = 1;
  uint16_t channel_id = 0;
  uint16_t channel_info = 0;

  static Decoded<Umt> parse(WireReader& r);
  void write(Bytes& out) const;
  size_t layer_length() const { return 9; }
  bool is_direction_nni() const { return (channel_id & kNniBit) != 0; }
  // Prints why a bad length or version is refused on the console.
  bool validate() const;
  std::string to_text() const;
};

struct Ipv4 {
  static constexpr std::string_view kName = "IP";
  uint8_t version = 4;
  uint8_t ihl = 5;  // header length in 32-bit words, options included
  uint8_t tos = 0;
  uint16_t total_length = 0;
  uint16_t id = 0;
  uint8_t flags = 0;             // 3 bits
  uint16_t fragment_offset = 0;  // 13 bits
  uint8_t ttl = 64;
  uint8_t protocol = 17;
  uint16_t checksum = 0;
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
  Bytes options;  // 4 × (IHL − 5) bytes, written back as received

  // Reads the header and hands back the payload (up to the total length).
  static Decoded<Ipv4> parse(WireReader& r, ByteView* payload);
  // Checksum over all 4 × IHL header bytes, compared with the received one.
  bool validate(ByteView header) const;
  // Sets the total length for this payload and the header checksum.
  void finish(size_t payload_length);
  void write_header(Bytes& out) const;
  size_t length() const { return 20 + options.size(); }
  std::string to_text() const;
};

struct Ipv6 {
  static constexpr std::string_view kName = "IPv6";
  uint8_t version = 6;
  uint8_t traffic_class = 0;
  uint32_t flow_label = 0;  // 20 bits
  uint16_t payload_length = 0;
  uint8_t next_header = 17;
  uint8_t hop_limit = 64;
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};

  static Decoded<Ipv6> parse(WireReader& r, ByteView* payload);
  void write_header(Bytes& out) const;
  size_t length() const { return 40; }
  std::string to_text() const;
};

struct Udp {
  static constexpr std::string_view kName = "UDP";
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint16_t length = 8;
  uint16_t checksum = 0;

  static Decoded<Udp> parse(WireReader& r, ByteView* payload);
  // Port pair of a DHCP exchange, then the checksum unless it is 0 (each
  // finding is logged at DEBUG).
  bool validate(const Ipv4* ip, const Ipv6* ip6, ByteView payload) const;
  // Checksum over the pseudo-header of ip or ip6, this header and payload;
  // 0 comes out as 0xFFFF.
  uint16_t compute_checksum(const Ipv4* ip, const Ipv6* ip6, ByteView payload) const;
  void write_header(Bytes& out) const;
  size_t layer_length() const { return 8; }
  std::string to_text() const;
};

enum class EapolType : uint8_t {
  EAP_PACKET = 0,
  EAPOL_START = 1,
  EAPOL_LOGOFF = 2,
  EAPOL_KEY = 3,
  EAPOL_ENCAPSULATED_ASF_ALERT = 4,
  EAPOL_MKA = 5,
  EAPOL_ANNOUNCEMENT_GENERIC = 6,
  EAPOL_ANNOUNCEMENT_SPECIFIC = 7,
  EAPOL_ANNOUNCEMENT_REQ = 8,
};

enum class EapCode : uint8_t { REQUEST = 1, RESPONSE = 2, SUCCESS = 3, FAILURE = 4, INITIALIZE = 5, FINISH = 6 };

struct Eapol {
  static constexpr std::string_view kName = "EAPOL";
  uint8_t version = 2;
  uint8_t type = 0;
  uint16_t length = 0;  // as received; written as the body's length
  Bytes body;           // empty while an Eap layer carries the body

  // The body is the length field's bytes behind the header.
  static Decoded<Eapol> parse(WireReader& r);
  size_t layer_length() const { return 4; }
  std::string to_text() const;
};

struct Eap {
  static constexpr std::string_view kName = "EAP";
  uint8_t code = 0;
  uint8_t identifier = 0;
  uint16_t length = 4;
  Bytes data;  // bytes 4 up to the length field

  static Decoded<Eap> parse(ByteView body);
  void write(Bytes& out) const;
  size_t layer_length() const { return length; }
  std::string to_text() const;
};

}  // namespace zendrik
