/*
 * Parses three-place tag patterns, fits a frame's tags into those places and turns the fitted tags
 * into the set to send. The path runs from check_tag_match to translate_tags with the same PON
 * pattern, then to present_tags, which drops the empty places. Places matter in between because a
 * single C-tag can sit in the outer or the inner one. Refusals come back as an empty optional; a
 * frame that merely does not fit a valid pattern is refused without a log line, since trying
 * several patterns makes that ordinary.
 */
#include "zendrik/umtio/vlan_translation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/logging.h"

namespace zendrik {
namespace {

constexpr size_t kS = 0;
constexpr uint16_t kMaxVid = 4095;

common::logging::Logger& tag_logger() {
  static common::logging::Logger& l = common::logging::get_logger("Zendrik");
  return l;
}

template <class... A>
void tag_debug(fmt::format_string<A...> f, A&&... a) {
  tag_logger().logf(common::logging::Level::Debug, f, std::forward<A>(a)...);
}

// (TPID, TCI) pairs, as the forwarding table keeps a frame's tags.
std::string tag_pairs_text(const std::vector<VlanTag>& tags) {
  std::string s = "[";
  for (size_t i = 0; i < tags.size(); ++i) s += fmt::format("{}({}, {})", i ? ", " : "", tags[i].tpid, tags[i].tci());
  return s + "]";
}

bool is_fixed_vid(uint16_t v) { return v != 0 && v != kAnyVid; }

// Whether every place of r before i is empty.
bool outermost_from(const MatchedTags& r, size_t i) {
  for (size_t k = 0; k < i; ++k)
    if (r[k]) return false;
  return true;
}

const VlanTag* outermost(const MatchedTags& r) {
  for (const auto& t : r)
    if (t) return &*t;
  return nullptr;
}

}  // namespace

CosTreatment cos_treatment_from_text(std::string_view text) {
  if (text.size() != 3) return CosTreatment::copy;
  // The length check above keeps both indexes in range. The cast matters because std::tolower is
  // undefined for a negative char.
  for (size_t i = 0; i < 3; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != "set"[i]) return CosTreatment::copy;
  return CosTreatment::set;
}

std::optional<std::array<uint16_t, 3>> parse_tag_pattern(std::string_view pattern) {
  // Starting with one part makes n dots give n + 1 parts, so an empty pattern has one part and is
  // refused by the count below.
  std::vector<std::string> parts(1);
  for (char ch : pattern) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The letters are dropped wherever they stand, so "100.c2s.0" reads as 100, 2, 0.
    if (c == 'S' || c == 'C') continue;
    if (c == '.') {
      parts.emplace_back();
    } else if (c == 'X') {
      // The any value is appended as digits, so "x" alone gives 65535 while "x1" gives 655351 and
      // fails the range check.
      parts.back() += "65535";
    } else {
      parts.back() += c;
    }
  }
  if (parts.size() != 3) {
    tag_debug("Invalid Tag configured: {}", pattern);
    return std::nullopt;
  }
  std::array<uint16_t, 3> values{};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      tag_debug("Invalid Tag configured: {}", pattern);
      return std::nullopt;
    }
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    // Nine digits cannot overflow; more are out of range anyway.
    const unsigned long v = p.size() <= 9 ? std::stoul(std::string(p)) : kAnyVid + 1ul;
    // What passes is 0 to 4095 or 65535, so the cast to 16 bits below loses nothing.
    if (v > kMaxVid && v != kAnyVid) {
      tag_debug("Invalid Tag value configured - Invalid Tag: {}, Config: {}", p, pattern);
      return std::nullopt;
    }
    values[i] = static_cast<uint16_t>(v);
  }
  return values;
}

bool validate_tags(const std::vector<VlanTag>& frame_tags) {
  if (frame_tags.size() > 3) return false;
  // Starts at the second tag, because the first may be an S-tag.
  for (size_t i = 1; i < frame_tags.size(); ++i)
    if (frame_tags[i].is_s_tag()) return false;
  return true;
}

std::optional<MatchedTags> check_tag_match(const std::vector<VlanTag>& frame_tags, std::string_view pattern) {
  const auto values = parse_tag_pattern(pattern);
  if (!values) return std::nullopt;
  if (!validate_tags(frame_tags)) {
    tag_debug("Invalid Tags in packet: {}", tag_pairs_text(frame_tags));
    return std::nullopt;
  }
  MatchedTags out;
  size_t next = 0;  // the first tag not yet taken
  const auto untaken = [&] { return frame_tags.size() - next; };

  const uint16_t s = (*values)[kS];
  const VlanTag* first = frame_tags.empty() ? nullptr : &frame_tags[0];
  // A zero S place refuses a real S-tag but lets one of VID 0 through, which is then taken into
  // the place below.
  if (s == 0 && first && first->is_s_tag() && first->vid != 0) return std::nullopt;
  if (is_fixed_vid(s) && !(first && first->is_s_tag() && first->vid == s)) return std::nullopt;
  if (first && first->is_s_tag()) out[kS] = frame_tags[next++];

  // Each place looks only at the next untaken tag, so the outer place wins: one C-tag of VID 5
  // against "s0.cx.cx" lands in C1 and leaves C2 empty.
  for (size_t place = 1; place <= 2; ++place) {
    const uint16_t c = (*values)[place];
    const VlanTag* t = untaken() > 0 ? &frame_tags[next] : nullptr;
    if (c == 0 && t && t->is_c_tag()) {
      if (t->vid == 0) {
        out[place] = frame_tags[next++];
        continue;
      }
      // An untagged outer place with one tag left: that tag may still be
      // the inner one the pattern names.
      if (place == 1 && untaken() == 1) continue;
      return std::nullopt;
    }
    if (is_fixed_vid(c) && !(t && t->is_c_tag() && t->vid == c)) return std::nullopt;
    // A zero place that gets here has no C-tag in front of it and stays empty; a fixed place has
    // already been checked, and an any place takes a C-tag if there is one.
    if (t && t->is_c_tag()) out[place] = frame_tags[next++];
  }
  // A tag the three places cannot hold would be lost on the way out.
  if (untaken() > 0) return std::nullopt;
  return out;
}

std::optional<MatchedTags> translate_tags(const MatchedTags& matched, std::string_view pon_pattern,
                                          std::string_view nni_pattern, CosTreatment treatment, uint8_t cos_value) {
  const auto pon = parse_tag_pattern(pon_pattern);
  const auto nni = parse_tag_pattern(nni_pattern);
  if (!pon || !nni) return std::nullopt;
  cos_value &= 7;
  // Changes go to out, while the tests below read matched. A pop therefore does not make the next
  // tag outermost: S200, C100 going from "s200.c100.c0" to "s0.c0.c0" is refused at C1.
  MatchedTags out = matched;
  int operations = 0;
  for (size_t i = 0; i < 3; ++i) {
    const uint16_t p = (*pon)[i];
    const uint16_t n = (*nni)[i];
    const auto& r = matched[i];
    if (n == kAnyVid && p != kAnyVid) {
      tag_debug("Cannot translate from non any tag: {} to any tag: X", p);
      return std::nullopt;
    }
    // An any place that caught no tag may still lead to a fixed VID: "sx.c0.c0" to "s100.c0.c0"
    // pushes S100 on a frame without an S-tag.
    if (n != kAnyVid && p == kAnyVid && (r || n == 0)) {
      tag_debug("Cannot translate from any tag: X to non any tag: {}", n);
      return std::nullopt;
    }
    if (r && n == 0) {
      // A priority tag already counts as no tag, so it stays and no operation is counted.
      if (r->vid == 0) continue;
      if (!outermost_from(matched, i)) {
        tag_debug("Cannot drop inner VLAN tag");
        return std::nullopt;
      }
      out[i].reset();
      ++operations;
    } else if (r && n != kAnyVid) {
      if (r->vid == n) continue;
      if (!outermost_from(matched, i)) {
        tag_debug("Cannot translate inner VLAN tag");
        return std::nullopt;
      }
      out[i]->vid = n;
      ++operations;
    } else if (!r && is_fixed_vid(n)) {
      // Only a push looks at the count. A push at S followed by a VID change at C1 passes, because
      // that C-tag is outermost in matched.
      if (operations > 0) {
        tag_debug("More than one push/pop/translate operation is not allowed");
        return std::nullopt;
      }
      if (!outermost_from(matched, i)) {
        tag_debug("Cannot push inner VLAN tag");
        return std::nullopt;
      }
      VlanTag t;
      t.tpid = i == kS ? kSTagTpid : kCTagTpid;
      t.vid = n;
      // Taken from the tags as received; on an untagged frame there is none and a copied priority
      // is 0.
      const VlanTag* top = outermost(matched);
      t.pcp = treatment == CosTreatment::copy ? (top ? top->pcp : 0) : cos_value;
      out[i] = t;
      ++operations;
    }
  }
  // Runs after the places are settled and even when nothing else changed, so the outermost tag
  // sent gets the value and inner tags keep theirs.
  if (treatment == CosTreatment::set) {
    for (auto& t : out) {
      if (t) {
        t->pcp = cos_value;
        break;
      }
    }
  }
  return out;
}

std::vector<VlanTag> present_tags(const MatchedTags& places) {
  std::vector<VlanTag> out;
  for (const auto& t : places)
    if (t) out.push_back(*t);
  return out;
}

}  // namespace zendrik
