/*
 * Splits a server address into family, address text and optional port, trying the forms in turn:
 * dotted quad, quad with port, bracketed IPv6 with port, bare IPv6. The address is returned as
 * written, not normalised. Text that fits no form gives the default result, with the unspecified
 * family.
 */
#include "kesta/net/ip_address.h"

#include <arpa/inet.h>

#include <cctype>

namespace kesta {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Four decimal numbers of 0 to 255, one to three digits each, and nothing else.
bool is_dotted_quad(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // Length is tested first, so stoi sees at most 999 and cannot throw: "01234" fails on length,
    // "256" on value.
    if (part.size() > 3 || !all_digits(part) || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// One to five decimal digits, at most 65535.
std::optional<uint16_t> port_of(std::string_view s) {
  if (s.size() > 5 || !all_digits(s)) return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool is_ipv6(std::string_view s) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

}  // namespace

DecodedAddress ip_address_decode(std::string_view text) {
  if (is_dotted_quad(text)) return {AddressFamily::IPv4, std::string(text), std::nullopt};
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos && is_dotted_quad(text.substr(0, colon))) {
    if (auto port = port_of(text.substr(colon + 1))) return {AddressFamily::IPv4, std::string(text.substr(0, colon)), port};
  }
  const bool bracketed = text.find('[') != std::string_view::npos && text.find(']') != std::string_view::npos;
  if (bracketed || text.find("::") != std::string_view::npos) {
    size_t close = text.find("]:");
    if (!text.empty() && text.front() == '[' && close != std::string_view::npos) {
      // For "[::1]:1" close is 4, so three characters from index 1 give "::1".
      std::string_view addr = text.substr(1, close - 1);
      auto port = port_of(text.substr(close + 2));
      if (port && is_ipv6(addr)) return {AddressFamily::IPv6, std::string(addr), port};
      // A leading bracket with "]:" settles the form, so a bad address or port ends here.
      return {};
    }
  }
  if (is_ipv6(text)) return {AddressFamily::IPv6, std::string(text), std::nullopt};
  return {};
}

}  // namespace kesta
