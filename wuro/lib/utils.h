#pragma once
// Stateless conversions and comparisons shared by the device library: OLT
// firmware version gates, hex and MAC texts, IPv4/IPv6 addresses, ONU serial
// numbers, table comparison and merging, integer widths and a hex dump.
// Every routine is safe from any thread. Failures are logged on "WURO" and
// give an empty result; none throws on bad input.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/dict_utils.h"
#include "wuro/lib/bytes.h"

namespace wuro {

// True when olt_version is at or above chk_version. Versions look like
// "R3.1.0", "R3.1.0-rc2", "R3.1.0 free text"; OLTs may report "R3.1.0-ma...",
// and a "D<n>.99.x" development build passes every gate. An unparsable version
// logs "OLT {address}  Invalid version string ..." and gives false.
bool chkOltFwVersion(const std::string& address, const std::string& olt_version,
                     const std::string& chk_version);

// Upper-case hex pairs separated by single blanks ("FF FE 00 01").
std::string ByteToHex(ByteView data);
// Text taken one byte per char.
std::string ByteToHex(std::string_view text);
std::string ByteToLowerHex(ByteView data);
std::string ByteToLowerHex(std::string_view text);
// Hex digits with blanks ignored; nullopt for a non-hex pair or an odd digit count.
std::optional<Bytes> HexToByte(std::string_view hex);

// Any number of bytes as lower-case colon-separated pairs.
std::string hexStringToMacAddr(ByteView mac);
std::string hexStringToMacAddr(std::string_view mac);
// The 6 bytes of colon-separated MAC text; empty (with an ERROR) otherwise.
Bytes macAddrToHexString(std::string_view mac);
// Exactly 12 lower-case hex digits become colon-separated pairs; any other
// text comes back unchanged.
std::string mac_ascii_str_to_hex_str(std::string_view text);
bool is_valid_mac(std::string_view text);
// An empty text counts as hex.
bool is_hex(std::string_view text);

// The serial in the library's form (4 upper-case vendor characters, 8
// lower-case hex digits) or "" (with ERROR "Illegal OSN value - ..." when
// verbose).
std::string is_valid_osn(std::string_view osn, bool verbose = true);

std::optional<uint32_t> ipv4AddrToInt(std::string_view text);
// "" unless 0 <= number <= 0xFFFFFFFF.
std::string intToIpv4Addr(int64_t number);
// White space anywhere in the text is ignored. Empty on failure.
Bytes ipv6AddrToBytes(std::string_view text);
// Compressed text, or eight 4-digit groups when exploded. "" unless 16 bytes.
std::string bytesToIpv6Addr(ByteView data, bool exploded = false);

// Table comparison and merging live in common, shared with the controller.
using common::DictDiff;
using common::dict_compare;
using common::merge;

namespace detail {
int ui_size(long long n);
int ui_size(unsigned long long n);
int si_size(long long n);
int si_size(unsigned long long n);
}  // namespace detail

// Smallest of 1, 2, 4, 8 bytes holding n unsigned (negative numbers count as 1).
template <std::integral T>
int get_ui_size_in_bytes(T n) {
  if constexpr (std::is_signed_v<T>)
    return detail::ui_size(static_cast<long long>(n));
  else
    return detail::ui_size(static_cast<unsigned long long>(n));
}

// Smallest of 1, 2, 4, 8 bytes whose symmetric range (-127..127, ...) holds n;
// 0 with ERROR "{} is larger than 8 bytes" otherwise.
template <std::integral T>
int get_si_size_in_bytes(T n) {
  if constexpr (std::is_signed_v<T>)
    return detail::si_size(static_cast<long long>(n));
  else
    return detail::si_size(static_cast<unsigned long long>(n));
}

// Sixteen bytes a line: offset, hex bytes, printable characters; no newline
// after the last line.
std::string hexdump_text(ByteView data);
std::string hexdump_text(std::string_view text);
// Writes hexdump_text to standard output.
void hexdump(ByteView data);
void hexdump(std::string_view text);

// Byte texts of the wire (one character per byte) travel in JSON documents as
// UTF-8 of the Latin-1 characters, so that dumping a document never fails.
std::string latin1_to_utf8(ByteView data);
// nullopt for malformed UTF-8 or a character above U+00FF.
std::optional<Bytes> utf8_to_latin1(std::string_view text);

}  // namespace wuro
