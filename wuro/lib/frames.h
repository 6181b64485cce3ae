#pragma once
// IEEE 1904.2 frame layout, subtype numbers and the accessors that read a
// received frame. Accessors never read past the frame: a short frame gives an
// empty value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wuro/lib/bytes.h"

namespace wuro {

inline constexpr uint16_t IEEE1904_2_UMT_TYPE = 0xA8C8;

inline constexpr size_t DST_ADDR_OFFSET = 0;
inline constexpr size_t SRC_ADDR_OFFSET = 6;
inline constexpr size_t ETHERTYPE_OFFSET = 12;
// The 1904.2 subtype byte; the code has always called it the opcode.
inline constexpr size_t OPCODE_OFFSET = 14;
inline constexpr size_t OAM_FRAME_OFFSET = 15;

inline constexpr size_t MAC_ADDR_LEN = 6;
inline constexpr size_t MIN_ETH_FRAME_SIZE = 64;
// The shortest frame a sender may hand to the socket: 64 bytes on the wire
// less the FCS. A raw socket sends shorter frames as they are (a veth pair
// delivers them), and a peer may drop a runt.
inline constexpr size_t MIN_TX_FRAME_SIZE = 60;
// Zero bytes up to MIN_TX_FRAME_SIZE; the length fields inside stay as built.
inline void pad_to_min_tx(Bytes& frame) {
  if (frame.size() < MIN_TX_FRAME_SIZE) frame.resize(MIN_TX_FRAME_SIZE, 0);
}
inline constexpr std::string_view OAM_MULTICAST_ADDRESS = "01:80:c2:00:00:02";
inline constexpr std::string_view BROADCAST = "ff:ff:ff:ff:ff:ff";

// A fixed table of protocol names and their codes, usable in both directions.
// Immutable after construction; constexpr, so safe to use from any static
// initializer.
template <class Code, size_t N>
class NamedCodes {
 public:
  struct Entry {
    std::string_view name;
    Code code;
  };

  constexpr explicit NamedCodes(std::array<Entry, N> entries) : entries_(entries) {}

  constexpr std::optional<Code> find(std::string_view name) const {
    for (const auto& e : entries_)
      if (e.name == name) return e.code;
    return std::nullopt;
  }
  constexpr std::optional<std::string_view> find_name(Code code) const {
    for (const auto& e : entries_)
      if (e.code == code) return e.name;
    return std::nullopt;
  }
  // Unknown names are programming errors here: throws std::out_of_range.
  Code at(std::string_view name) const {
    if (auto c = find(name)) return *c;
    throw std::out_of_range("unknown name " + std::string(name));
  }
  constexpr const std::array<Entry, N>& entries() const { return entries_; }

 private:
  std::array<Entry, N> entries_;
};

// Reverse view of a NamedCodes table: code to name. Immutable after construction.
template <class Table>
class ReverseCodes {
 public:
  constexpr explicit ReverseCodes(const Table& table) : table_(&table) {}
  template <class Code>
  constexpr auto find(Code code) const {
    return table_->find_name(code);
  }
  // Throws std::out_of_range for a code the table does not hold.
  template <class Code>
  std::string_view at(Code code) const {
    if (auto n = table_->find_name(code)) return *n;
    throw std::out_of_range("unknown code " + std::to_string(code));
  }

 private:
  const Table* table_;
};

namespace umt_subtype {
inline constexpr uint8_t OAM = 3;
inline constexpr uint8_t IGMP = 11;
inline constexpr uint8_t OMCI = 12;
inline constexpr uint8_t ZENDRIK = 13;
inline constexpr uint8_t ENCAP_CHANNEL = 236;
inline constexpr uint8_t DISCOVERY = 253;
inline constexpr uint8_t UMT_MAINTENANCE = 254;
}  // namespace umt_subtype

using UMTSubtypeTable = NamedCodes<uint8_t, 7>;
inline constexpr UMTSubtypeTable UMTSubtype{{{
    {"OAM", umt_subtype::OAM},
    {"IGMP", umt_subtype::IGMP},
    {"OMCI", umt_subtype::OMCI},
    {"Zendrik", umt_subtype::ZENDRIK},
    {"Encap Channel", umt_subtype::ENCAP_CHANNEL},
    {"Discovery", umt_subtype::DISCOVERY},
    {"UMT Maintenance", umt_subtype::UMT_MAINTENANCE},
}}};
inline constexpr ReverseCodes<UMTSubtypeTable> UMTSubtypeEnum{UMTSubtype};

// Lower-case colon text, or "" when the frame has 6 bytes or fewer.
std::string frame_get_dst_addr(ByteView frame);
// Lower-case colon text, or "" when the frame has 12 bytes or fewer.
std::string frame_get_src_addr(ByteView frame);
// The subtype byte, or 0 when the frame ends before it.
uint8_t frame_get_1904_2_opcode(ByteView frame);
// A copy of the bytes from OAM_FRAME_OFFSET, empty when the frame has 15 bytes
// or fewer.
Bytes frame_get_1904_2_payload(ByteView frame);

}  // namespace wuro
