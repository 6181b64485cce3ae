// A DHCPv6 message as a subscriber or the network side sends it to the relay.
// Parsing never throws or over-reads; what parses writes back to the same
// bytes, its options decode without fault, and it can be wrapped into a
// RELAY-FORW that parses back to it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "testing/fuzz/fuzz_check.h"
#include "zendrik/parser/dhcpv6.h"

namespace {

// Checked by the second-byte ranges of RFC 3629, apart from the codec's way.
bool utf8_ok(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n > 0) {
      const auto c1 = static_cast<uint8_t>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return false;
    }
    i += n + 1;
  }
  return true;
}

void check_message(const zendrik::Dhcpv6& m, wuro::ByteView input, int depth) {
  wuro::Bytes out;
  m.write(out);
  FUZZ_CHECK(out.size() == input.size() && std::equal(out.begin(), out.end(), input.begin()));
  FUZZ_CHECK(m.length() == input.size());
  m.to_text();
  const auto p = m.parsed_options(common::Clock::wall_time(std::chrono::seconds(1'700'000'000)));
  if (p.client_id) p.client_id->decoded_text();
  if (p.server_id) p.server_id->decoded_text();
  if (p.status) FUZZ_CHECK(utf8_ok(p.status->message));
  const auto* relay = m.find_option(static_cast<uint16_t>(zendrik::Dhcpv6Option::RELAY_MSG));
  auto inner = m.relay_message();
  FUZZ_CHECK(inner.has_value() == (relay != nullptr));
  if (inner) {
    FUZZ_CHECK(depth < zendrik::Dhcpv6::kMaxNesting);
    check_message(*inner, relay->value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wuro::ByteView input(data, size);
  auto m = zendrik::Dhcpv6::parse(input);
  if (!m) return 0;
  check_message(m.value(), input, 0);

  zendrik::Dhcpv6 forw;
  forw.msg_type = static_cast<uint8_t>(zendrik::Dhcpv6MessageType::RELAY_FORW);
  if (forw.add_relay_fowd_opts(input, "olt1 eth 1/1", "rid", 3561, "\\x00\\x63\\x00\\x00")) {
    wuro::Bytes out;
    forw.write(out);
    auto back = zendrik::Dhcpv6::parse(out);
    // The nesting limit is the only reason a wrapped message may not parse.
    if (back) {
      auto inner = back->relay_message();
      FUZZ_CHECK(inner.has_value());
      wuro::Bytes again;
      inner->write(again);
      FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
    } else {
      FUZZ_CHECK(back.error() == zendrik::DecodeError::bad_value);
    }
  }
  return 0;
}
