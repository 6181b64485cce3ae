/*
 * Turns texts and bytes of several kinds into one another and checks them: firmware versions, hex,
 * MAC and IP addresses, serial numbers, integer widths, dumps and Latin-1. The helpers in the
 * unnamed namespace do the character tests and parsing, and the public functions add the ERROR
 * lines and the empty results. Version checks run from split_version to version_numbers to a
 * field-by-field comparison, while the hex and MAC printers share hex_pairs. No state is kept
 * between calls, so the functions may be called in any order.
 */
#include "wuro/lib/utils.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "wuro/lib/wuro_log.h"

namespace wuro {

namespace {

// Plain ASCII ranges do not depend on the locale and, unlike the <cctype> functions, are well
// defined for negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Non-empty and every character passes.
template <class Pred>
bool all_of_nonempty(std::string_view s, Pred p) {
  // Refusing empty text is what makes a missing version field or an empty vendor fail. is_hex has
  // its own loop because there an empty text must pass.
  if (s.empty()) return false;
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

// The view points into the caller's text and copies nothing, so it must not outlive that text.
ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// split_version relies on this when it counts the parts. The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A whole decimal field; nullopt when it is not all digits or overflows.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (!all_of_nonempty(s, is_digit)) return std::nullopt;
  uint64_t v = 0;
  // With the digits already checked, the failure left to catch here is a value above 64 bits,
  // which from_chars reports through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields are views into the version string given to split_version, which must stay alive while
// they are used. An rc that is present but empty means "-rc" with nothing after it, and
// version_numbers refuses it.
struct VersionText {
  std::string_view major, minor, patch;
  std::optional<std::string_view> rc;
};

struct VersionNumbers {
  uint64_t major = 0, minor = 0, patch = 0;
  std::optional<uint64_t> rc;
};

// Splits at "." into exactly three parts, cuts the patch at its first blank,
// then splits off "-rc" (or, where allowed, cuts "-ma" and what follows).
std::optional<VersionText> split_version(std::string_view text, bool allow_ma) {
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  VersionText v{parts[0], parts[1], parts[2], std::nullopt};
  // The cut at the blank comes before the suffix search so that a "-rc" inside the free text is
  // not taken for a candidate number. Without a blank, find gives npos and substr keeps the whole
  // patch.
  v.patch = v.patch.substr(0, v.patch.find(' '));
  if (auto rc = v.patch.find("-rc"); rc != std::string_view::npos) {
    // The candidate number has to be taken before patch is shortened. "0-rc2" gives rc "2" and
    // then patch "0".
    v.rc = v.patch.substr(rc + 3);
    v.patch = v.patch.substr(0, rc);
  } else if (allow_ma) {
    // Where the suffix is not allowed, "0-ma1" stays whole in patch and parse_decimal later
    // refuses it.
    v.patch = v.patch.substr(0, v.patch.find("-ma"));
  }
  return v;
}

// The major number is everything after the leading letter, taken whole, so
// that R10 ranks above R9.
std::optional<VersionNumbers> version_numbers(const VersionText& v) {
  // The size check demands something after the first character, so "R.0.0" is refused.
  if (!all_of_nonempty(v.major, is_alnum) || v.major.size() < 2) return std::nullopt;
  auto major = parse_decimal(v.major.substr(1));
  auto minor = parse_decimal(v.minor);
  auto patch = parse_decimal(v.patch);
  if (!major || !minor || !patch) return std::nullopt;
  VersionNumbers n{*major, *minor, *patch, std::nullopt};
  if (v.rc) {
    n.rc = parse_decimal(*v.rc);
    // A candidate suffix that is no number spoils the whole version and is not treated as a plain
    // release.
    if (!n.rc) return std::nullopt;
  }
  return n;
}

std::string hex_pairs(ByteView data, bool upper) {
  std::string out;
  // Two digits a byte plus a separator come to 3n - 1 characters, so this reserve avoids
  // regrowing.
  out.reserve(data.size() * 3);
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    // The high nibble goes first: 0xAB picks digits[10], then digits[11].
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool chkOltFwVersion(const std::string& address, const std::string& olt_version,
                     const std::string& chk_version) {
  auto chk_text = split_version(chk_version, false);
  std::optional<VersionNumbers> chk;
  if (chk_text) chk = version_numbers(*chk_text);
  // The required version is judged before the OLT's, so a development build cannot pass a gate
  // that is itself unreadable.
  if (!chk) {
    ERROR("OLT {}  Invalid version string {}", address, chk_version);
    return false;
  }
  auto olt_text = split_version(olt_version, true);
  if (!olt_text) {
    ERROR("OLT {}  Invalid version string {}", address, olt_version);
    return false;
  }
  // This runs before version_numbers, so a development build passes whatever its patch text is.
  // The minor is compared as text and has to be exactly "99"; D4.98.0 goes on to the numeric
  // comparison.
  if (!olt_text->major.empty() && olt_text->major.front() == 'D' && olt_text->minor == "99")
    return true;
  auto olt = version_numbers(*olt_text);
  if (!olt) {
    ERROR("OLT {}  Invalid version string {}", address, olt_version);
    return false;
  }
  // The first differing field decides, and the leading letter plays no part. R3.1.0 against R3.0.9
  // is settled by minor 1 > 0 without looking at the patch.
  if (olt->major != chk->major) return olt->major > chk->major;
  if (olt->minor != chk->minor) return olt->minor > chk->minor;
  if (olt->patch != chk->patch) return olt->patch > chk->patch;
  // With equal numbers, a release without rc ranks above a candidate, and candidates compare by
  // number, so rc10 passes rc9. When the gate names no candidate, an OLT's candidate of the same
  // numbers passes too.
  if (chk->rc) return !olt->rc || *olt->rc >= *chk->rc;
  return true;
}

std::string ByteToHex(ByteView data) { return hex_pairs(data, true); }
std::string ByteToHex(std::string_view text) { return hex_pairs(as_bytes(text), true); }
std::string ByteToLowerHex(ByteView data) { return hex_pairs(data, false); }
std::string ByteToLowerHex(std::string_view text) { return hex_pairs(as_bytes(text), false); }

std::optional<Bytes> HexToByte(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  // Holds the first digit of a pair until the second arrives; -1 means no digit is waiting. Blanks
  // are skipped without touching it, so they may even stand inside a pair.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting means an odd count, as in "12 3". Empty input gives empty Bytes, not
  // nullopt.
  if (high >= 0) return std::nullopt;
  return out;
}

std::string hexStringToMacAddr(ByteView mac) {
  std::string out = hex_pairs(mac, false);
  for (auto& c : out)
    if (c == ' ') c = ':';
  return out;
}

std::string hexStringToMacAddr(std::string_view mac) { return hexStringToMacAddr(as_bytes(mac)); }

Bytes macAddrToHexString(std::string_view mac) {
  if (mac.find(':') == std::string_view::npos) {
    ERROR("Only colon-delimited MAC Addresses are accepted");
    return {};
  }
  std::string digits;
  for (char c : mac)
    if (c != ':') digits.push_back(c);
  // Blanks must be refused here because HexToByte would skip them and accept a MAC text with
  // blanks in it.
  auto bytes = digits.find(' ') == std::string::npos ? HexToByte(digits) : std::nullopt;
  if (!bytes || bytes->size() != 6) {
    ERROR("Invalid MAC address {}", mac);
    return {};
  }
  return *bytes;
}

std::string mac_ascii_str_to_hex_str(std::string_view text) {
  if (text.size() != 12 || !all_of_nonempty(text, is_lower_hex_digit)) return std::string(text);
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out.push_back(':');
    out.append(text.substr(i, 2));
  }
  return out;
}

bool is_valid_mac(std::string_view text) {
  if (text.size() == 12) return all_of_nonempty(text, is_hex_digit);
  if (text.size() != 17) return false;
  // Reading index 2 relies on the length check above. The first separator fixes the one expected
  // at indexes 5, 8, 11 and 14, so ':' and '-' cannot be mixed.
  char sep = text[2];
  if (sep != ':' && sep != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != sep) return false;
    } else if (!is_hex_digit(text[i])) {
      return false;
    }
  }
  return true;
}

bool is_hex(std::string_view text) {
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::string is_valid_osn(std::string_view osn, bool verbose) {
  // The length guard keeps substr(4) within the text; substr throws when its start lies past the
  // end.
  if (osn.size() > 5) {
    std::string_view vendor, number;
    // Only the first dash splits. A second one stays in number, where is_hex refuses it.
    if (auto dash = osn.find('-'); dash != std::string_view::npos) {
      vendor = osn.substr(0, dash);
      number = osn.substr(dash + 1);
    } else {
      vendor = osn.substr(0, 4);
      number = osn.substr(4);
    }
    if (vendor.size() == 4 && all_of_nonempty(vendor, is_alnum) && number.size() == 8 &&
        is_hex(number)) {
      std::string out;
      // In ASCII the two cases lie 32 apart: 'a' is 97 and 'A' is 65. Digits in the vendor part
      // pass unchanged.
      for (char c : vendor) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      for (char c : number) out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c);
      return out;
    }
  }
  if (verbose) ERROR("Illegal OSN value - {}", osn);
  return {};
}

std::optional<uint32_t> ipv4AddrToInt(std::string_view text) {
  std::string s(text);
  in_addr addr{};
  // inet_pton reads up to the first NUL, so without the find an address followed by a NUL and more
  // text would be accepted.
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET, s.c_str(), &addr) != 1) {
    ERROR("Cannot convert IPv4 address string {} to integer - {}", text,
          "not a dotted-decimal IPv4 address");
    return std::nullopt;
  }
  return ntohl(addr.s_addr);
}

std::string intToIpv4Addr(int64_t number) {
  if (number < 0 || number > 0xFFFFFFFFLL) {
    ERROR("Cannot convert integer {} to IPv4 Address - {}", number, "out of the 32-bit range");
    return {};
  }
  auto n = static_cast<uint32_t>(number);
  return fmt::format("{}.{}.{}.{}", n >> 24, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
}

Bytes ipv6AddrToBytes(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') s.push_back(c);
  in6_addr addr{};
  if (s.find('\0') != std::string::npos || inet_pton(AF_INET6, s.c_str(), &addr) != 1) {
    ERROR("Cannot convert IPv6 address string {} to bytes - {}", text, "not an IPv6 address");
    return {};
  }
  return Bytes(addr.s6_addr, addr.s6_addr + 16);
}

std::string bytesToIpv6Addr(ByteView data, bool exploded) {
  if (data.size() != 16) {
    ERROR("Cannot convert IPv6 address bytes {} to string - {}", ByteToHex(data),
          fmt::format("{} bytes instead of 16", data.size()));
    return {};
  }
  // The exploded form is built by hand because inet_ntop shortens runs of zeros.
  if (exploded) {
    std::string out;
    for (size_t i = 0; i < 16; i += 2) {
      if (i) out.push_back(':');
      out += fmt::format("{:02x}{:02x}", data[i], data[i + 1]);
    }
    return out;
  }
  in6_addr addr{};
  std::copy(data.begin(), data.end(), addr.s6_addr);
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &addr, buf, sizeof buf)) {
    ERROR("Cannot convert IPv6 address bytes {} to string - {}", ByteToHex(data), "inet_ntop failed");
    return {};
  }
  return buf;
}

namespace detail {

int ui_size(long long n) {
  if (n < 0) return 1;
  // The cast selects the unsigned overload; without it this function would call itself without
  // end.
  return ui_size(static_cast<unsigned long long>(n));
}

int ui_size(unsigned long long n) {
  if (n <= 0xFFULL) return 1;
  if (n <= 0xFFFFULL) return 2;
  if (n <= 0xFFFFFFFFULL) return 4;
  return 8;
}

// The ranges leave out the lowest two's complement value of each width, so -128 needs 2 bytes and
// -32768 needs 4. What falls through to the error is the lowest long long alone.
int si_size(long long n) {
  if (n >= -127 && n <= 127) return 1;
  if (n >= -32767 && n <= 32767) return 2;
  if (n >= -2147483647LL && n <= 2147483647LL) return 4;
  if (n >= -std::numeric_limits<long long>::max()) return 8;
  ERROR("{} is larger than 8 bytes", n);
  return 0;
}

int si_size(unsigned long long n) {
  // Values above the signed maximum are turned away before the cast, which would make them
  // negative.
  if (n <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return si_size(static_cast<long long>(n));
  ERROR("{} is larger than 8 bytes", n);
  return 0;
}

}  // namespace detail

std::string hexdump_text(ByteView data) {
  std::string out;
  for (size_t off = 0; off < data.size(); off += 16) {
    if (off) out.push_back('\n');
    out += fmt::format("{:04x}  ", off);
    for (size_t i = 0; i < 16; ++i) {
      // A short last line is padded with three blanks for each missing byte, which keeps the
      // character column aligned. A full line is 4 + 2 + 48 + 1 + 16 = 71 characters.
      if (off + i < data.size())
        out += fmt::format("{:02X} ", data[off + i]);
      else
        out += "   ";
    }
    out.push_back(' ');
    for (size_t i = off; i < data.size() && i < off + 16; ++i)
      out.push_back(data[i] >= 32 && data[i] <= 126 ? static_cast<char>(data[i]) : '.');
  }
  return out;
}

std::string hexdump_text(std::string_view text) { return hexdump_text(as_bytes(text)); }

void hexdump(ByteView data) {
  std::string text = hexdump_text(data);
  // The length is passed explicitly and no newline is added, so the output matches hexdump_text
  // exactly.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void hexdump(std::string_view text) { hexdump(as_bytes(text)); }

std::string latin1_to_utf8(ByteView data) {
  std::string out;
  out.reserve(data.size());
  for (uint8_t b : data) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Bytes from 0x80 up become two: the top two bits go in the lead byte, the low six in the
      // second. 0xE9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::optional<Bytes> utf8_to_latin1(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      continue;
    }
    // Only the two-byte sequences C2 80 .. C3 BF encode U+0080..U+00FF; every
    // other lead byte is either malformed or above Latin-1.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return std::nullopt;
    auto d = static_cast<uint8_t>(text[i + 1]);
    if ((d & 0xC0) != 0x80) return std::nullopt;
    // Reverses latin1_to_utf8: C3 A9 gives 3 << 6 | 0x29 = 0xE9. C2 covers 0x80 to 0xBF, and C3
    // covers 0xC0 to 0xFF.
    out.push_back(static_cast<uint8_t>((c & 0x03) << 6 | (d & 0x3F)));
    // Steps over the second byte, which the loop would otherwise refuse as a lead byte.
    ++i;
  }
  return out;
}

}  // namespace wuro
