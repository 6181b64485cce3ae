#pragma once
// Byte strings and JSON values the device library's tests write by hand.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wuro/lib/bytes.h"
#include "wuro/lib/utils.h"

namespace wuro::test_values {

inline Bytes bytes(std::initializer_list<int> l) {
  Bytes b;
  for (int v : l) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A container's data behind its two-byte length, as decode takes it.
inline Bytes with_len16(const Bytes& data) {
  Bytes out{static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Hex text to bytes; a typo in a test's text stops the test.
inline Bytes hx(std::string_view hex) {
  auto b = HexToByte(hex);
  if (!b) throw std::invalid_argument(std::string(hex));
  return *b;
}

inline nlohmann::ordered_json js(const char* text) { return nlohmann::ordered_json::parse(text); }

}  // namespace wuro::test_values
