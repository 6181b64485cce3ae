#pragma once
// The DHCPv6 message as the relay reads and wraps it: client and server
// messages, RELAY-FORW and RELAY-REPL (RFC 8415), Interface-Id and Remote-Id
// (RFC 4649) of the lightweight relay (RFC 6221). A value type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "zendrik/parser/wire_reader.h"

namespace zendrik {

enum class Dhcpv6MessageType : uint8_t {
  SOLICIT = 1,
  ADVERTISE = 2,
  REQUEST = 3,
  CONFIRM = 4,
  RENEW = 5,
  REBIND = 6,
  REPLY = 7,
  RELEASE = 8,
  DECLINE = 9,
  RECONFIGURE = 10,
  INFORMATION_REQUEST = 11,
  RELAY_FORW = 12,
  RELAY_REPL = 13,
};

enum class Dhcpv6Option : uint16_t {
  CLIENT_ID = 1,
  SERVER_ID = 2,
  IA_NA = 3,
  IA_TA = 4,
  IA_ADDR = 5,
  ORO = 6,
  PREFERENCE = 7,
  ELAPSED_TIME = 8,
  RELAY_MSG = 9,
  AUTH = 11,
  UNICAST = 12,
  STATUS_CODE = 13,
  RAPID_COMMIT = 14,
  USER_CLASS = 15,
  VENDOR_CLASS = 16,
  VENDOR_OPTS = 17,
  INTERFACE_ID = 18,
  RECONF_MSG = 19,
  RECONF_ACCEPT = 20,
  IA_PD = 25,
  IAPREFIX = 26,
  INFORMATION_REFRESH_TIME = 32,
  REMOTE_ID = 37,
};

// "SOLICIT", "RELAY_REPL", ...; "" for a type outside the list.
std::string_view dhcpv6_type_name(uint8_t type);
bool is_dhcpv6_client_type(uint8_t type);  // 1, 3, 4, 5, 6, 8, 9, 11
bool is_dhcpv6_server_type(uint8_t type);  // 2, 7, 10
bool is_dhcpv6_relay_type(uint8_t type);   // 12, 13

struct Dhcpv6OptionEntry {
  uint16_t code = 0;
  Bytes value;
  bool operator==(const Dhcpv6OptionEntry&) const = default;
};

// A client or server DUID (RFC 8415 section 11).
struct Duid {
  std::string hex;  // the whole option value, lower-case hex
  uint16_t type = 0;
  std::string hardware_type;  // hex without leading zeros (types 1, 3)
  std::string time;           // likewise (type 1)
  uint32_t enterprise_number = 0;  // type 2
  std::string unique_id;  // link-layer address, identifier or UUID as hex

  // Types 1 to 4; an unknown type or a value cut short gives nothing
  // (logged at DEBUG).
  static std::optional<Duid> parse(ByteView value);
  // "Type: 1 HW: {} Time: {} LLA: {}" and its kin for types 2 to 4.
  std::string decoded_text() const;
};

// IA_NA with its first IA_ADDR. Times are UTC time texts of now + the
// seconds on the wire, so that they sort as texts.
struct Iana {
  uint32_t iaid = 0;
  std::string t1;  // "0", "Infinity" or a time text
  std::string t2;
  bool has_address = false;  // false also when the first IA_ADDR is cut short
  std::string address;       // IPv6 text
  std::string preferred_lifetime;
  std::string valid_lifetime;

  // Nothing when the 12 fixed bytes are not there.
  static std::optional<Iana> parse(ByteView value, common::Clock::wall_time now);
};

struct Dhcpv6Status {
  uint16_t code = 0;
  std::string message;  // the valid UTF-8 prefix of what was sent
};

// The options the relay reads; a later option overwrites an earlier one.
struct Dhcpv6ParsedOptions {
  std::optional<Duid> client_id;
  std::optional<Duid> server_id;
  std::optional<std::string> oro;  // hex of the value
  std::optional<uint16_t> elapsed_time;
  std::optional<Iana> ia_na;
  std::optional<Dhcpv6Status> status;
};

class Dhcpv6 {
 public:
  static constexpr std::string_view kName = "DHCPv6";
  static constexpr size_t kHeaderLength = 4;
  static constexpr size_t kRelayHeaderLength = 34;
  // Deeper RELAY_MSG nesting is refused (RFC 8415 HOP_COUNT_LIMIT).
  static constexpr int kMaxNesting = 32;

  uint8_t msg_type = 0;
  uint32_t transaction_id = 0;  // 24 bits; not on the wire for relay messages
  uint8_t hop_count = 0;        // relay messages only
  std::array<uint8_t, 16> link_address{};
  std::array<uint8_t, 16> peer_address{};
  std::vector<Dhcpv6OptionEntry> options;  // received order
  Bytes extra_options;                     // raw option bytes written behind them

  // Options until the bytes are used up. An option header or value cut short
  // gives no message, and so does a RELAY_MSG that is not a message itself.
  static Decoded<Dhcpv6> parse(ByteView message);
  void write(Bytes& out) const;
  size_t length() const;
  std::string to_text() const;

  bool is_relay() const { return is_dhcpv6_relay_type(msg_type); }
  uint8_t message_type() const { return msg_type; }
  std::string link_address_text() const;
  std::string peer_address_text() const;
  const Dhcpv6OptionEntry* find_option(uint16_t code) const;
  // The message inside RELAY_MSG, when there is one.
  std::optional<Dhcpv6> relay_message() const;
  // Options that do not decode are left out (logged at DEBUG).
  Dhcpv6ParsedOptions parsed_options(common::Clock::wall_time now) const;

  // Appends RELAY_MSG with the client message, INTERFACE_ID with the circuit
  // id when not empty, REMOTE_ID (the enterprise number first when not 0)
  // with the remote id when not empty, and sets the extra option bytes from
  // the escaped text (one raw byte per escape) when it is not empty. False,
  // with the message unchanged, when an id is not ASCII or a value would
  // pass 65535 bytes.
  bool add_relay_fowd_opts(ByteView client_message, std::string_view circuit_id, std::string_view remote_id,
                           uint32_t enterprise_number, std::string_view extra_options_text);
};

}  // namespace zendrik
