#pragma once
// VLAN tag patterns of an ONU service ("s100.c20.c0": S-tag, outer C-tag,
// inner C-tag), matching a frame's tags against them and translating the
// PON-side tags to the network side. Stateless: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zendrik/parser/vlan_tag.h"

namespace zendrik {

// "x" in a pattern: any VID. 0 means no tag (or a priority tag of VID 0).
inline constexpr uint16_t kAnyVid = 65535;

// Places S, C1, C2; empty where the frame has no tag there.
using MatchedTags = std::array<std::optional<VlanTag>, 3>;

enum class CosTreatment { copy, set };
// "set" in either case is set; anything else is the default, copy.
CosTreatment cos_treatment_from_text(std::string_view text);

// The three values of a pattern; s and c are ignored, x is kAnyVid. An
// invalid pattern (not three parts, a part not a number, a value above 4095
// other than 65535) gives nothing and is logged at DEBUG.
std::optional<std::array<uint16_t, 3>> parse_tag_pattern(std::string_view pattern);

// At most three tags, and an S-tag only in the first place.
bool validate_tags(const std::vector<VlanTag>& frame_tags);

// Where the frame's tags (outermost first) sit in the pattern's places, or
// nothing when they do not fit it.
std::optional<MatchedTags> check_tag_match(const std::vector<VlanTag>& frame_tags, std::string_view pattern);

// The tags to send for tags matched by the PON pattern, going to the NNI
// pattern: a pop, VID change or push only at the outermost place the frame
// fills (a push only above all of them), and no push after another
// operation. Nothing when refused (logged at DEBUG).
std::optional<MatchedTags> translate_tags(const MatchedTags& matched, std::string_view pon_pattern,
                                          std::string_view nni_pattern, CosTreatment treatment, uint8_t cos_value);

// The present places, outermost first: the tags to write on the frame.
std::vector<VlanTag> present_tags(const MatchedTags& places);

}  // namespace zendrik
