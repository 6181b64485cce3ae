#pragma once
// The managed-entity classes the emulated ONUs know, written by hand from
// ITU-T G.988 for the emulator alone (names as the controller uses them).
// Position 0 (the ME id) is implicit; attrs[0] is position 1, whose mask bit
// is 0x8000. Immutable after construction.

#include <cstdint>
#include <string_view>
#include <vector>

namespace testkit::emu {

enum OmciAccess : uint8_t { kOmciR = 1, kOmciW = 2, kOmciC = 4 };

struct OmciAttrDef {
  const char* name;
  uint8_t width;  // bytes; for a table the width of one row
  uint8_t access;
  bool table = false;
  uint64_t def = 0;  // default of integer attributes (texts and tables start zeroed / empty)
};

struct OmciClassDef {
  uint16_t id;
  const char* name;
  bool create;  // Create and Delete accepted from the controller
  bool set;
  std::vector<OmciAttrDef> attrs;

  // 1-based position of an attribute, 0 when the class lacks it.
  int position(std::string_view attr) const;
  const OmciAttrDef* attr(int position) const;  // null outside 1..attrs.size()
  static uint16_t mask_bit(int position) { return static_cast<uint16_t>(1u << (16 - position)); }
};

const std::vector<OmciClassDef>& omci_classes();
const OmciClassDef* omci_class(std::string_view name);
const OmciClassDef* omci_class(uint16_t id);

}  // namespace testkit::emu
