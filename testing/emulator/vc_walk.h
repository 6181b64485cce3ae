#pragma once
// The walk over a PAXU or DPoE request body that both personalities share:
// a Get's descriptors or a Set's containers up to the end marker, with every
// length checked against the frame. What an object context means and how
// continued pieces join stay with each personality.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

struct VcUnit {
  uint8_t branch = 0;
  uint16_t raw_leaf = 0;    // as sent, bit 15 included
  uint8_t length_byte = 0;  // 0 for a Get's descriptors
  size_t value_at = 0;      // offset of the value in the frame
  size_t value_len = 0;
  uint16_t leaf() const { return raw_leaf & 0x7FFF; }
  bool flag() const { return raw_leaf & 0x8000; }
};

struct VcWalkEnd {
  std::string error;  // empty when the body was whole
  bool ended = false;  // the end marker was seen
};

// on_context(unit, fits) and on_unit(unit) return an error text, empty to
// go on. A context's length byte is its width; `fits` says whether that many
// bytes follow. An ordinary container's value is 128 bytes when continued
// (or when the length byte is 0), none for a code (length byte 0x80 and up).
template <class OnContext, class OnUnit>
VcWalkEnd walk_vcs(const Bytes& b, size_t pos, uint8_t context_branch, bool descriptors_only,
                   const char* header_cut_short, OnContext&& on_context, OnUnit&& on_unit) {
  constexpr size_t kMaxValue = 128;
  const size_t n = b.size();
  VcWalkEnd end;
  while (pos < n) {
    VcUnit u;
    u.branch = b[pos];
    if (u.branch == 0) {
      end.ended = true;
      break;
    }
    if (pos + 3 > n) {
      end.error = "descriptor cut short";
      return end;
    }
    u.raw_leaf = static_cast<uint16_t>(b[pos + 1] << 8 | b[pos + 2]);
    if (u.branch == context_branch) {
      if (pos + 4 > n) {
        end.error = "object context cut short";
        return end;
      }
      u.length_byte = b[pos + 3];
      u.value_at = pos + 4;
      u.value_len = u.length_byte;
      end.error = on_context(u, pos + 4 + u.value_len <= n);
      if (!end.error.empty()) return end;
      pos += 4 + u.value_len;
      continue;
    }
    if (descriptors_only) {
      u.value_at = pos + 3;
      end.error = on_unit(u);
      if (!end.error.empty()) return end;
      pos += 3;
      continue;
    }
    if (pos + 4 > n) {
      end.error = header_cut_short;
      return end;
    }
    u.length_byte = b[pos + 3];
    if (u.flag()) u.value_len = kMaxValue;
    else if (u.length_byte < 0x80) u.value_len = u.length_byte == 0 ? kMaxValue : u.length_byte;
    u.value_at = pos + 4;
    if (pos + 4 + u.value_len > n) {
      end.error = fmt::format("value of branch 0x{:02x} leaf 0x{:04x} cut short", u.branch, u.leaf());
      return end;
    }
    end.error = on_unit(u);
    if (!end.error.empty()) return end;
    pos += 4 + u.value_len;
  }
  return end;
}

}  // namespace testkit::emu
