#pragma once
// Byte strings and JSON values the device library's tests write by hand.

#include <cctype>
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

// The bytes that hexdump lines on a console showed, read back in order;
// other lines are passed over.
inline Bytes dumped_bytes(std::string_view console) {
  Bytes out;
  std::size_t pos = 0;
  while (pos < console.size()) {
    std::size_t end = console.find('\n', pos);
    if (end == std::string_view::npos) end = console.size();
    const std::string_view line = console.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 7 || line[4] != ' ' || line[5] != ' ' || !std::isxdigit(static_cast<unsigned char>(line[0])))
      continue;
    for (std::size_t i = 6; i + 2 <= line.size(); i += 3) {
      if (!std::isxdigit(static_cast<unsigned char>(line[i])) || !std::isxdigit(static_cast<unsigned char>(line[i + 1])))
        break;
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16)));
    }
  }
  return out;
}

}  // namespace wuro::test_values
