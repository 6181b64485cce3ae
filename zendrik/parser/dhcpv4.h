#pragma once
// The DHCPv4 message as the relay reads and rewrites it, with the relay agent
// information option 82 (RFC 3046). A value type.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zendrik/parser/wire_reader.h"

namespace zendrik {

enum class Dhcpv4Options : uint8_t {
  PAD = 0,
  NETMASK = 1,
  ROUTER = 3,
  REQUESTED_IP = 50,
  LEASE_TIME = 51,
  MSG_TYPE = 53,
  SERVER_ID = 54,
  RENEW_TIME = 58,
  REBIND_TIME = 59,
  CLIENT_ID = 61,
  BOOT_FILE = 67,
  RELAY_AGENT_INFO = 82,
  END = 255,
};

enum class Dhcpv4MessageType : uint8_t {
  DHCPDISCOVER = 1,
  DHCPOFFER = 2,
  DHCPREQUEST = 3,
  DHCPDECLINE = 4,
  DHCPACK = 5,
  DHCPNAK = 6,
  DHCPRELEASE = 7,
  DHCPINFORM = 8,
  DHCP_FORCED_RENEW = 9,
};

struct Dhcpv4Option {
  uint8_t code = 0;
  Bytes value;  // empty for END
  bool operator==(const Dhcpv4Option&) const = default;
};

// A parsed option value: dotted or MAC text, an unsigned number, or bytes.
using Dhcpv4Value = std::variant<std::string, uint64_t, Bytes>;

class Dhcpv4 {
 public:
  static constexpr std::string_view kName = "DHCPv4";
  static constexpr size_t kFixedLength = 240;
  static constexpr uint32_t kMagicCookie = 0x63825363;

  uint8_t op = 1;
  uint8_t htype = 1;
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> ciaddr{};
  std::array<uint8_t, 4> yiaddr{};
  std::array<uint8_t, 4> siaddr{};
  std::array<uint8_t, 4> giaddr{};
  std::array<uint8_t, 16> chaddr{};
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  std::array<uint8_t, 4> magic{};
  // In received order, END last when the message had one; PAD is not kept.
  std::vector<Dhcpv4Option> options;

  // Options end at END (bytes behind it are dropped); a fixed part or an
  // option header cut short gives no message, a value cut short keeps the
  // bytes there are.
  static Decoded<Dhcpv4> parse(ByteView message);
  // A value over 255 bytes is written cut to 255; fits() tells beforehand.
  void write(Bytes& out) const;
  // Every option value fits its one length byte.
  bool fits() const;
  size_t length() const;
  std::string to_text() const;

  bool has_magic_cookie() const;
  // The Ethernet address when htype is 1, otherwise the 16 bytes in hex.
  std::string chaddr_text() const;
  // Code → value of every option but END, a later one overwriting an earlier:
  // 1, 3, 50, 54 dotted texts; 51, 53, 58, 59 numbers; 61 the MAC text of the
  // bytes behind its type byte; others bytes.
  std::map<uint8_t, Dhcpv4Value> parsed_options() const;
  std::optional<uint8_t> message_type() const;
  const Dhcpv4Option* find_option(uint8_t code) const;

  // Option 82 from sub-option 1 (circuit id, when not empty), sub-option 2
  // (remote id, when not empty) and the raw bytes of the escaped sub-options
  // text, put before END. Nothing is added when all three are empty. False,
  // with the message unchanged, when a sub-option or the option would pass
  // 255 bytes.
  bool add_opt_82(std::string_view circuit_id, std::string_view remote_id, std::string_view sub_options_text);
  void remove_opt_82();
};

}  // namespace zendrik
