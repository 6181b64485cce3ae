/*
 * Decodes DHCPv6 messages into a Dhcpv6 value, encodes them again and builds the options a relay
 * wraps around a client message. Parsing keeps each option as raw bytes in received order; the
 * typed views (DUIDs, address leases, status, the relayed message) are decoded from those bytes on
 * demand. Malformed framing fails the whole parse, while a bad value inside an option affects just
 * its typed view. Relative times become absolute texts counted from the time the caller passes in.
 * Extra options are held apart as ready-made bytes that only writing and length counting look at.
 */
#include "zendrik/parser/dhcpv6.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/time_text.h"
#include "zendrik/parser/layers.h"
#include "zendrik/parser/parser_log.h"
#include "zendrik/parser/text_escapes.h"

namespace zendrik {
namespace {

constexpr uint8_t kRelayForw = 12;
constexpr uint8_t kRelayRepl = 13;
constexpr uint32_t kInfinity = 0xFFFFFFFF;

std::string dhcpv6_hex(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Like Python's hex() without the "0x": no leading zeros, "0" for zero.
std::string dhcpv6_short_hex(uint64_t v) { return fmt::format("{:x}", v); }

// The caller must pass no more than 16 bytes, since the copy runs to the end of the view and the
// array has room for 16.
std::array<uint8_t, 16> dhcpv6_addr(ByteView sixteen) {
  std::array<uint8_t, 16> a{};
  std::copy(sixteen.begin(), sixteen.end(), a.begin());
  return a;
}

// The longest prefix of b that is well-formed UTF-8.
size_t dhcpv6_utf8_prefix(ByteView b) {
  // i moves only past complete, valid characters, so every break leaves it at the first byte of
  // the bad sequence, which is the length to keep.
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte, C0 and C1 (which could only start overlong forms),
      // and F5 and above.
      break;
    }
    // b[i + n] is the last byte the sequence needs: a three-byte character at i = 3 needs a size
    // of at least 6.
    if (i + n >= b.size()) break;  // continuation bytes missing
    bool ok = true;
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: C3 BF starts with 3 and gives 3 << 6 | 0x3F = 0xFF.
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (!ok || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      break;
    i += n + 1;
  }
  return i;
}

std::string dhcpv6_time_text(common::Clock::wall_time now, uint32_t seconds) {
  return common::utc_text(now + std::chrono::seconds(seconds));
}

std::string dhcpv6_t_text(common::Clock::wall_time now, uint32_t seconds) {
  // For T1 and T2, zero and all ones are special values and not offsets, so they must be caught
  // before the addition.
  if (seconds == 0) return "0";
  if (seconds == kInfinity) return "Infinity";
  return dhcpv6_time_text(now, seconds);
}

Decoded<Dhcpv6> dhcpv6_parse(ByteView message, int depth) {
  // The outermost message has depth 0, so kMaxNesting levels may lie inside it. The limit bounds
  // the recursion that a message full of nested relay options could cause.
  if (depth > Dhcpv6::kMaxNesting) return DecodeError::bad_value;
  WireReader r(message);
  Dhcpv6 m;
  auto type = r.u8();
  if (!type) return DecodeError::truncated;
  m.msg_type = *type;
  if (m.is_relay()) {
    auto hops = r.u8();
    auto link = r.bytes(16);
    auto peer = r.bytes(16);
    if (!hops || !link || !peer) return DecodeError::truncated;
    m.hop_count = *hops;
    m.link_address = dhcpv6_addr(*link);
    m.peer_address = dhcpv6_addr(*peer);
  } else {
    auto xid = r.bytes(3);
    if (!xid) return DecodeError::truncated;
    m.transaction_id = static_cast<uint32_t>(wuro::get_be(*xid));
  }
  while (!r.at_end()) {
    auto code = r.u16();
    auto len = r.u16();
    if (!code || !len) return DecodeError::truncated;
    auto value = r.bytes(*len);
    // Unlike in DHCPv4, a value cut short fails the message and is not kept in part.
    if (!value) return DecodeError::bad_length;
    if (*code == static_cast<uint16_t>(Dhcpv6Option::RELAY_MSG)) {
      // The inner message is parsed just to check it, and its error fails the outer one too. The
      // result is dropped; the option keeps the raw bytes, and relay_message() parses them again.
      auto inner = dhcpv6_parse(*value, depth + 1);
      if (!inner) return inner.error();
    }
    m.options.push_back({*code, Bytes(value->begin(), value->end())});
  }
  return m;
}

}  // namespace

std::string_view dhcpv6_type_name(uint8_t type) {
  // The index is the message type, so the empty first entry has to stay; type 0 and types above 13
  // give an empty name.
  static constexpr std::string_view names[] = {
      "",        "SOLICIT", "ADVERTISE", "REQUEST",     "CONFIRM",    "RENEW",      "REBIND",
      "REPLY",   "RELEASE", "DECLINE",   "RECONFIGURE", "INFORMATION_REQUEST", "RELAY_FORW", "RELAY_REPL"};
  return type < std::size(names) ? names[type] : std::string_view{};
}

// Together with the server and relay tests below this splits types 1 to 13 without overlap; any
// other type fails all three.
bool is_dhcpv6_client_type(uint8_t t) {
  return t == 1 || t == 3 || t == 4 || t == 5 || t == 6 || t == 8 || t == 9 || t == 11;
}
bool is_dhcpv6_server_type(uint8_t t) { return t == 2 || t == 7 || t == 10; }
bool is_dhcpv6_relay_type(uint8_t t) { return t == kRelayForw || t == kRelayRepl; }

std::optional<Duid> Duid::parse(ByteView value) {
  WireReader r(value);
  Duid d;
  // Taken from the whole value, type included, before the reader moves on.
  d.hex = dhcpv6_hex(value);
  auto type = r.u16();
  if (!type) return std::nullopt;
  d.type = *type;
  switch (d.type) {
    case 1: {
      auto hw = r.u16();
      auto time = r.u32();
      if (!hw || !time) return std::nullopt;
      // Numbers lose their leading zeros: a hardware type of 00 01 becomes "1", while hex and
      // unique_id keep two digits per byte.
      d.hardware_type = dhcpv6_short_hex(*hw);
      d.time = dhcpv6_short_hex(*time);
      break;
    }
    case 2: {
      auto en = r.u32();
      if (!en) return std::nullopt;
      d.enterprise_number = *en;
      break;
    }
    case 3: {
      auto hw = r.u16();
      if (!hw) return std::nullopt;
      d.hardware_type = dhcpv6_short_hex(*hw);
      break;
    }
    case 4:
      break;
    default:
      parser_debug("Unknown DUID Format type: {}, : DUID: {}", d.type, d.hex);
      return std::nullopt;
  }
  // Whatever follows the fields of the type, possibly nothing. For 00 03 00 01 00 aa bb cc dd ee
  // this is "00aabbccddee".
  d.unique_id = dhcpv6_hex(r.rest());
  return d;
}

std::string Duid::decoded_text() const {
  switch (type) {
    case 1: return fmt::format("Type: 1 HW: {} Time: {} LLA: {}", hardware_type, time, unique_id);
    case 2: return fmt::format("Type: 2 EntNum: {} ID: {}", enterprise_number, unique_id);
    case 3: return fmt::format("Type: 3 HW: {} LLA: {}", hardware_type, unique_id);
    case 4: return fmt::format("Type: 4 UUID: {}", unique_id);
  }
  // Reached only by a Duid that was filled in by hand, as parse() refuses other types.
  return {};
}

// Without the 12 bytes of IAID, T1 and T2 there is no result. Damage in the options behind them
// just ends the scan, and what was read so far is returned with has_address telling whether an
// address was found.
std::optional<Iana> Iana::parse(ByteView value, common::Clock::wall_time now) {
  WireReader r(value);
  auto iaid = r.u32();
  auto t1 = r.u32();
  auto t2 = r.u32();
  if (!iaid || !t1 || !t2) return std::nullopt;
  Iana a;
  a.iaid = *iaid;
  a.t1 = dhcpv6_t_text(now, *t1);
  a.t2 = dhcpv6_t_text(now, *t2);
  while (!r.at_end()) {
    auto code = r.u16();
    auto len = r.u16();
    if (!code || !len) break;
    if (*code != static_cast<uint16_t>(Dhcpv6Option::IA_ADDR)) {
      if (!r.skip(*len)) break;
      continue;
    }
    auto body = r.bytes(*len);
    // Address, preferred and valid lifetime take 16 + 4 + 4 = 24 bytes, so the three reads below
    // cannot come back empty.
    if (!body || body->size() < 24) break;
    WireReader b(*body);
    auto addr = b.bytes(16);
    auto preferred = b.u32();
    auto valid = b.u32();
    a.has_address = true;
    a.address = ipv6_text(dhcpv6_addr(*addr));
    a.preferred_lifetime = dhcpv6_time_text(now, *preferred);
    a.valid_lifetime = dhcpv6_time_text(now, *valid);
    // The first address counts; later ones in the same option are not read.
    break;
  }
  return a;
}

Decoded<Dhcpv6> Dhcpv6::parse(ByteView message) { return dhcpv6_parse(message, 0); }

// Appends to out and does not clear it.
void Dhcpv6::write(Bytes& out) const {
  out.push_back(msg_type);
  if (is_relay()) {
    out.push_back(hop_count);
    out.insert(out.end(), link_address.begin(), link_address.end());
    out.insert(out.end(), peer_address.begin(), peer_address.end());
  } else {
    // The field is wider than the three bytes on the wire: 0x12345678 goes out as 34 56 78.
    wuro::put_be(out, transaction_id & 0xFFFFFF, 3);
  }
  for (const auto& o : options) {
    wuro::put_be(out, o.code, 2);
    wuro::put_be(out, o.value.size(), 2);
    out.insert(out.end(), o.value.begin(), o.value.end());
  }
  // These bytes already carry their own codes and lengths, so no header is added. After writing
  // and parsing they come back as ordinary entries of options.
  out.insert(out.end(), extra_options.begin(), extra_options.end());
}

size_t Dhcpv6::length() const {
  size_t n = is_relay() ? kRelayHeaderLength : kHeaderLength;
  // Two bytes of code and two of length come before each value.
  for (const auto& o : options) n += 4 + o.value.size();
  return n + extra_options.size();
}

std::string Dhcpv6::to_text() const {
  std::string s;
  const std::string_view name = dhcpv6_type_name(msg_type);
  if (is_relay())
    s = fmt::format("DHCPv6({} hops={} link={} peer={}", name, hop_count, link_address_text(), peer_address_text());
  else
    s = fmt::format("DHCPv6({} xid=0x{:06x}", name.empty() ? fmt::format("type {}", msg_type) : std::string(name),
                    transaction_id);
  s += " options=[";
  for (size_t i = 0; i < options.size(); ++i) s += fmt::format("{}{}", i ? "," : "", options[i].code);
  s += "])";
  return s;
}

std::string Dhcpv6::link_address_text() const { return ipv6_text(link_address); }
std::string Dhcpv6::peer_address_text() const { return ipv6_text(peer_address); }

// The first match counts here, whereas parsed_options() lets a later option overwrite an earlier
// one. The pointer is into options and does not outlive a change to that vector.
const Dhcpv6OptionEntry* Dhcpv6::find_option(uint16_t code) const {
  for (const auto& o : options)
    if (o.code == code) return &o;
  return nullptr;
}

// Unwraps one level; for a message relayed several times, call it again on the result. A missing
// option and an unreadable inner message both give nullopt.
std::optional<Dhcpv6> Dhcpv6::relay_message() const {
  const auto* o = find_option(static_cast<uint16_t>(Dhcpv6Option::RELAY_MSG));
  if (!o) return std::nullopt;
  auto m = parse(o->value);
  if (!m) return std::nullopt;
  return std::move(m.value());
}

Dhcpv6ParsedOptions Dhcpv6::parsed_options(common::Clock::wall_time now) const {
  Dhcpv6ParsedOptions p;
  for (const auto& o : options) {
    switch (static_cast<Dhcpv6Option>(o.code)) {
      case Dhcpv6Option::CLIENT_ID:
      case Dhcpv6Option::SERVER_ID: {
        auto d = Duid::parse(o.value);
        if (!d) {
          // A value that cannot be read is skipped, so an earlier good option with the same code
          // stays in place.
          parser_debug("Unable to parse DHCPv6 OPTION: {} DUID", o.code);
          break;
        }
        (o.code == static_cast<uint16_t>(Dhcpv6Option::CLIENT_ID) ? p.client_id : p.server_id) = std::move(*d);
        break;
      }
      case Dhcpv6Option::ORO:
        p.oro = dhcpv6_hex(o.value);
        break;
      case Dhcpv6Option::ELAPSED_TIME:
        // Any other size is ignored; 01 2c gives 300.
        if (o.value.size() == 2) p.elapsed_time = static_cast<uint16_t>(o.value[0] << 8 | o.value[1]);
        break;
      case Dhcpv6Option::IA_NA: {
        auto a = Iana::parse(o.value, now);
        if (!a) {
          parser_debug("Unable to parse DHCPv6 OPTION: {}", o.code);
          break;
        }
        p.ia_na = std::move(*a);
        break;
      }
      case Dhcpv6Option::STATUS_CODE: {
        Dhcpv6Status st;
        // A shorter value still sets the status, with the defaults of Dhcpv6Status.
        if (o.value.size() >= 2) {
          st.code = static_cast<uint16_t>(o.value[0] << 8 | o.value[1]);
          const ByteView text = ByteView(o.value).subspan(2);
          // Cut before the first malformed byte, so the text is valid UTF-8: 6f 6b ff 78 gives
          // "ok".
          st.message.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(dhcpv6_utf8_prefix(text)));
        }
        p.status = std::move(st);
        break;
      }
      default:
        break;
    }
  }
  return p;
}

// Appends to the current options and leaves the message type, hop count and addresses to the
// caller. A second call would add a second relay message, of which find_option() returns the
// first.
bool Dhcpv6::add_relay_fowd_opts(ByteView client_message, std::string_view circuit_id, std::string_view remote_id,
                                 uint32_t enterprise_number, std::string_view extra_options_text) {
  constexpr size_t kMaxValue = 0xFFFF;
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (!ascii(circuit_id) || !ascii(remote_id)) return false;
  // The 4 leaves room for the enterprise number and is counted even when that number is 0. All
  // checks come before the first push_back, so false means the message is unchanged.
  if (client_message.size() > kMaxValue || circuit_id.size() > kMaxValue || remote_id.size() + 4 > kMaxValue)
    return false;
  options.push_back({static_cast<uint16_t>(Dhcpv6Option::RELAY_MSG), Bytes(client_message.begin(), client_message.end())});
  if (!circuit_id.empty())
    options.push_back({static_cast<uint16_t>(Dhcpv6Option::INTERFACE_ID), Bytes(circuit_id.begin(), circuit_id.end())});
  if (!remote_id.empty()) {
    Bytes v;
    // With number 258 and remote id "r" the value is 00 00 01 02 72; with 0 it is just 72.
    if (enterprise_number != 0) wuro::put_be(v, enterprise_number, 4);
    v.insert(v.end(), remote_id.begin(), remote_id.end());
    options.push_back({static_cast<uint16_t>(Dhcpv6Option::REMOTE_ID), std::move(v)});
  }
  // An empty text keeps the extra options already set; any other text replaces them.
  if (!extra_options_text.empty()) extra_options = resolve_escapes(extra_options_text);
  return true;
}

}  // namespace zendrik
