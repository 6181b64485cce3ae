#pragma once
// Network ids of the OLT and ONU passes and the VLAN tag-match routines.
// A tag match is [S-VLAN, first C-VLAN, second C-VLAN]; 65535 matches any
// value and 0 means no tag. Its text form is "s100.c200.cx".
// Stateless: any thread.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

inline constexpr int MIN_XGS_UNICAST_ID = 1154;   // 0x482, XGEM port
inline constexpr int MAX_XGS_UNICAST_ID = 1534;   // 0x5FE
inline constexpr std::array<int, 1> BLOCKED_XGS_UNICAST_IDS = {1279};  // 0x4FF
inline constexpr int MIN_XGS_FLOOD_ID = 1919;     // 0x77F
inline constexpr int MAX_XGS_FLOOD_ID = 2046;     // 0x7FE
inline constexpr int MIN_EPON_UNICAST_ID = 5121;  // 0x1401, LLID
inline constexpr int MAX_EPON_UNICAST_ID = 6013;  // 0x177D
inline constexpr std::array<int, 3> BLOCKED_EPON_UNICAST_IDS = {5375, 5631, 5887};  // 0x14FF, 0x15FF, 0x16FF
inline constexpr int MIN_EPON_FLOOD_ID = 6014;    // 0x177E
inline constexpr int MAX_EPON_FLOOD_ID = 6141;    // 0x17FD
inline constexpr int DEFAULT_EPON_FLOOD_ID = 32766;  // 0x7FFE
inline constexpr int ANY_TAG = 65535;

using TagMatch = std::array<int, 3>;

// (tags to pop, tags to set, tags to push); an empty list sets or pushes nothing.
struct TagOperation {
  int pop = 0;
  std::vector<int> set;
  std::vector<int> push;
  bool operator==(const TagOperation&) const = default;
};

// True for ids whose low byte is 0xFF: the OLT never assigns them.
bool blocked_unicast_id(int id);

// "s100.c200.cx" -> {100, 200, 65535}: upper-cased, "S" and "C" dropped, "X"
// read as 65535, at most the first three parts. nullopt when one of them is
// not a decimal number.
std::optional<std::vector<int64_t>> network_int(std::string_view text);

// Position of the first network whose "TAG MATCH" equals the text in any
// letter case; 65535 for none, an empty list or a non-list.
int network_index(const nlohmann::ordered_json& networks, std::string_view tag_match);

// The form the OLT's inlets use: with a set S-VLAN and no first C-VLAN, the
// second C-VLAN moves up (65535 stays in both, 0 stays in both). In place.
TagMatch& network_inlet_convert(TagMatch& match);

// "s100.c200.cx"; "x" for 65535.
std::string network_log_string(const TagMatch& match);
// The same with "X" for 65535, and "s?" / ".c?" for missing positions.
std::string network_string(const std::vector<int64_t>& match);

// Immutable after construction.
struct NetworkConversion {
  bool empty = true;
  TagMatch nni_match{0, 0, 0};
  TagOperation nni_op;
  TagMatch pon_match{0, 0, 0};
  TagOperation pon_op;
  bool valid = false;
};

// The tag operations on each side that carry traffic between an NNI network
// and a PON network. Invalid (empty, no operations) for texts that are not
// three numbers, VLANs above 4095 other than 65535, or matches that no
// single tag operation turns into one another.
NetworkConversion network_convert(std::string_view nni, std::string_view pon);

}  // namespace veltrin
