/*
 * Checks the pattern parser, the placing of tags and the translation through tables of cases. Flow
 * tables run match and translate together and compare the tags sent, or the DEBUG line that
 * explains a refusal. The place table checks matching alone, where it matters which place a tag
 * landed in. Tags are compared as short texts so that a failure prints something readable. Log
 * lines are captured from the "Zendrik" logger, and their number is part of what is expected.
 */
#include "zendrik/umtio/vlan_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"

namespace zendrik {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

VlanTag C(uint16_t vid, uint8_t pcp = 0, bool dei = false) { return VlanTag{kCTagTpid, pcp, dei, vid}; }
VlanTag S(uint16_t vid, uint8_t pcp = 0) { return VlanTag{kSTagTpid, pcp, false, vid}; }

// Each tag reads as kind, VID, priority and an optional d for DEI, followed by a space: an S-tag
// of VID 200 and priority 3 gives "S200/3 ". A tag that is not an S-tag prints as C.
std::string text(const std::vector<VlanTag>& tags) {
  std::string s;
  for (const auto& t : tags)
    s += (t.is_s_tag() ? "S" : "C") + std::to_string(t.vid) + "/" + std::to_string(t.pcp) + (t.dei ? "d " : " ");
  return s;
}

// An empty place prints as "- ", so the same C-tag in C1 and in C2 gives different texts, which
// text() alone could not tell apart.
std::string places_text(const MatchedTags& m) {
  std::string s;
  for (const auto& t : m) s += t ? text({*t}) : "- ";
  return s;
}

// What a relay does upstream: match with the PON pattern, then translate.
struct Flow {
  const char* what;
  std::vector<VlanTag> frame;
  const char* pon;
  const char* nni;
  CosTreatment treatment;
  uint8_t cos_value;
  std::optional<std::vector<VlanTag>> sent;  // nothing: refused
  const char* log;                           // the DEBUG line of a refusal
};

// A flow with sent set must succeed and log nothing. One without it must be refused with exactly
// one line equal to log, so log may be null only when sent is set, and a silent mismatch belongs
// in the place table instead.
void run_flows(const std::vector<Flow>& flows) {
  for (const auto& f : flows) {
    SCOPED_TRACE(f.what);
    // Made anew for each flow, so lines of an earlier flow do not count in a later one.
    LogCapture log("Zendrik");
    std::optional<MatchedTags> out;
    // A failed match and a refused translation both leave out empty; the expected log line tells
    // which step refused.
    if (auto m = check_tag_match(f.frame, f.pon)) out = translate_tags(*m, f.pon, f.nni, f.treatment, f.cos_value);
    if (f.sent) {
      // A fatal check, because the next line dereferences out.
      ASSERT_TRUE(out);
      EXPECT_EQ(text(present_tags(*out)), text(*f.sent));
      EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
    } else {
      EXPECT_FALSE(out) << places_text(*out);
      EXPECT_EQ(log.count_exact(Level::Debug, f.log), 1u) << (log.lines().empty() ? "" : log.lines().front().message);
    }
  }
}

constexpr auto copy = CosTreatment::copy;
constexpr auto set = CosTreatment::set;

// Covers each kind of single change, then refusals from both steps. In the two-push case S100 is
// pushed first, C1 has nothing to do, and the push of VID 10 at C2 finds one operation already
// counted. The log of the misplaced S-tag shows types in decimal: 33024 is 0x8100 and 34984 is
// 0x88A8.
TEST(VlanTranslationTest, DocumentedCases) {
  run_flows({
      {"C-tag translated, priority and DEI kept", {C(100, 5, true)}, "s0.c0.c100", "s0.c0.c300", copy, 0,
       std::vector{C(300, 5, true)}, nullptr},
      {"C-tag pushed outside, priority copied", {C(100, 3)}, "s0.c0.c100", "s0.c200.c100", copy, 0,
       std::vector{C(200, 3), C(100, 3)}, nullptr},
      {"S-tag pushed on an untagged frame, copy", {}, "s0.c0.c0", "s100.c0.c0", copy, 6, std::vector{S(100, 0)},
       nullptr},
      {"S-tag pushed on an untagged frame, set", {}, "s0.c0.c0", "s100.c0.c0", set, 6, std::vector{S(100, 6)},
       nullptr},
      {"two pushes", {}, "s0.c0.c0", "s100.c0.c10", copy, 0, std::nullopt,
       "More than one push/pop/translate operation is not allowed"},
      {"any C-tag passes unchanged", {C(42, 2)}, "s0.c0.cx", "s0.c0.cx", copy, 0, std::vector{C(42, 2)}, nullptr},
      {"any to a fixed VID", {C(42)}, "s0.c0.cx", "s0.c0.c5", copy, 0, std::nullopt,
       "Cannot translate from any tag: X to non any tag: 5"},
      {"outer C-tag popped", {C(100, 1), C(200, 4)}, "s0.c100.c200", "s0.c0.c200", copy, 0, std::vector{C(200, 4)},
       nullptr},
      {"inner tag change refused", {C(100), C(200)}, "s0.c100.c200", "s0.c100.c7", copy, 0, std::nullopt,
       "Cannot translate inner VLAN tag"},
      {"S-tag behind a C-tag", {C(100), S(200)}, "sx.cx.cx", "sx.cx.cx", copy, 0, std::nullopt,
       "Invalid Tags in packet: [(33024, 100), (34984, 200)]"},
      {"two-part pattern", {C(20)}, "s100.c20", "s100.c20.c0", copy, 0, std::nullopt,
       "Invalid Tag configured: s100.c20"},
      {"VID out of range", {}, "s5000.c0.c0", "s0.c0.c0", copy, 0, std::nullopt,
       "Invalid Tag value configured - Invalid Tag: 5000, Config: s5000.c0.c0"},
      {"NNI pattern invalid", {C(100)}, "s0.c0.c100", "s0.c0.c100.c1", copy, 0, std::nullopt,
       "Invalid Tag configured: s0.c0.c100.c1"},
  });
}

// Shows where the order of operations matters. A pop at C1 followed by a push at C2 is refused,
// yet a push at S followed by a VID change at C1 goes through, with the pushed tag copying
// priority 2 from the C-tag received. The set cases check that just the outermost tag sent takes
// the new priority, whether or not a tag was pushed.
TEST(VlanTranslationTest, TheOtherRefusalsAndAllowedPairs) {
  run_flows({
      {"inner tag dropped", {S(200), C(100)}, "sx.c100.c0", "sx.c0.c0", copy, 0, std::nullopt,
       "Cannot drop inner VLAN tag"},
      {"push under a tag", {C(100)}, "s0.c100.c0", "s0.c100.c5", copy, 0, std::nullopt, "Cannot push inner VLAN tag"},
      {"fixed to any", {C(100)}, "s0.c100.c0", "s0.cx.c0", copy, 0, std::nullopt,
       "Cannot translate from non any tag: 100 to any tag: X"},
      {"any to none", {C(5)}, "s0.cx.c0", "s0.c0.c0", copy, 0, std::nullopt,
       "Cannot translate from any tag: X to non any tag: 0"},
      {"pop then push", {C(100)}, "s0.c100.c0", "s0.c0.c5", copy, 0, std::nullopt,
       "More than one push/pop/translate operation is not allowed"},
      {"push at S, then a VID change at C1", {C(100, 2)}, "s0.c100.c0", "s300.c200.c0", copy, 0,
       std::vector{S(300, 2), C(200, 2)}, nullptr},
      {"set: the outermost tag only", {C(100, 1)}, "s0.c0.c100", "s0.c200.c100", set, 4,
       std::vector{C(200, 4), C(100, 1)}, nullptr},
      {"set without any change", {C(100, 1)}, "s0.c0.c100", "s0.c0.c100", set, 6, std::vector{C(100, 6)}, nullptr},
      {"a priority tag stays", {C(0, 3)}, "s0.c0.c0", "s0.c0.c0", copy, 0, std::vector{C(0, 3)}, nullptr},
      {"S-tag translated", {S(10, 7), C(5)}, "s10.c5.c0", "s20.c5.c0", copy, 0, std::vector{S(20, 7), C(5)},
       nullptr},
  });
}

// Pins down how tags are dealt to places. A lone C-tag skips a zero C1 to reach C2, but with two
// C-tags the pattern "s0.c0.c200" fails, because the first tag has a VID and no place. Priority
// tags fit zero places: C0/2 lands in C1, and an S-tag of VID 0 is kept in the S place.
TEST(VlanTranslationTest, MatchPlaces) {
  struct Case {
    std::vector<VlanTag> frame;
    const char* pattern;
    const char* places;  // nullptr: no match
  };
  const std::vector<Case> cases = {
      {{}, "s0.c0.c0", "- - - "},
      {{C(100)}, "s0.c0.c100", "- - C100/0 "},
      {{C(100)}, "s0.c100.c0", "- C100/0 - "},
      {{C(100)}, "s0.c0.c0", nullptr},
      {{C(0, 2)}, "s0.c0.c0", "- C0/2 - "},
      {{C(5)}, "s0.cx.c0", "- C5/0 - "},
      {{C(5)}, "s0.c0.cx", "- - C5/0 "},
      {{C(5)}, "s0.cx.cx", "- C5/0 - "},
      {{}, "sx.cx.cx", "- - - "},
      {{}, "s0.c0.c100", nullptr},
      {{S(200), C(100)}, "s200.c100.c0", "S200/0 C100/0 - "},
      {{S(200), C(100)}, "sx.c100.c0", "S200/0 C100/0 - "},
      {{S(200), C(100)}, "s0.c100.c0", nullptr},
      {{S(200), C(100)}, "s300.c100.c0", nullptr},
      {{S(0), C(100)}, "s0.c100.c0", "S0/0 C100/0 - "},
      {{C(100)}, "s200.c0.c100", nullptr},
      {{S(200)}, "s200.c0.c0", "S200/0 - - "},
      {{C(100), C(200)}, "s0.c0.c200", nullptr},
      {{C(100), C(200)}, "s0.cx.c0", nullptr},
      {{C(100), C(200)}, "s0.cx.cx", "- C100/0 C200/0 "},
      {{C(100), C(200)}, "s0.c100.c200", "- C100/0 C200/0 "},
      {{C(100), C(200)}, "s0.c100.c300", nullptr},
      {{S(1), C(2), C(3)}, "sx.cx.cx", "S1/0 C2/0 C3/0 "},
      // A third C-tag has no place, and would be lost.
      {{C(1), C(2), C(3)}, "sx.cx.cx", nullptr},
  };
  for (const auto& c : cases) {
    auto m = check_tag_match(c.frame, c.pattern);
    // Comparing presence first catches both a missing match and an unwanted one, before the places
    // are read.
    ASSERT_EQ(m.has_value(), c.places != nullptr) << text(c.frame) << "with " << c.pattern;
    if (m) {
      EXPECT_EQ(places_text(*m), c.places) << text(c.frame) << "with " << c.pattern;
    }
  }

  // Capture starts after the table, so just the two calls below are counted: one has four tags,
  // the other a second S-tag. Three C-tags would not add a line, since they pass validate_tags and
  // are refused later without a log.
  LogCapture log("Zendrik");
  EXPECT_FALSE(check_tag_match({C(1), C(2), C(3), C(4)}, "sx.cx.cx"));
  EXPECT_FALSE(check_tag_match({S(1), S(2)}, "sx.cx.cx"));
  EXPECT_EQ(log.count(Level::Debug, "Invalid Tags in packet: "), 2u);
  EXPECT_TRUE(validate_tags({S(1), C(2), C(3)}));
  EXPECT_FALSE(validate_tags({C(2), S(1)}));
}

// Each text is checked for its values and its log together. Leading zeros are stripped before the
// length is judged, so fifteen zeros and a 7 give 7. The range message prints the part after x has
// been expanded, which is why "cx1" is reported as 655351, while the pattern itself is printed as
// given.
TEST(VlanTranslationTest, PatternTexts) {
  struct Case {
    const char* pattern;
    std::optional<std::array<uint16_t, 3>> values;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"s100.c20.c0", std::array<uint16_t, 3>{100, 20, 0}, nullptr},
      {"S100.C20.C0", std::array<uint16_t, 3>{100, 20, 0}, nullptr},
      {"sX.cx.c4095", std::array<uint16_t, 3>{65535, 65535, 4095}, nullptr},
      {"s65535.c0.c0", std::array<uint16_t, 3>{65535, 0, 0}, nullptr},
      {"100.c2s.0", std::array<uint16_t, 3>{100, 2, 0}, nullptr},
      {"s000000000000007.c0.c0", std::array<uint16_t, 3>{7, 0, 0}, nullptr},
      {"s100.c20", std::nullopt, "Invalid Tag configured: s100.c20"},
      {"s1.c2.c3.c4", std::nullopt, "Invalid Tag configured: s1.c2.c3.c4"},
      {"", std::nullopt, "Invalid Tag configured: "},
      {"s.c0.c0", std::nullopt, "Invalid Tag configured: s.c0.c0"},
      {"sa.c0.c0", std::nullopt, "Invalid Tag configured: sa.c0.c0"},
      {"s-1.c0.c0", std::nullopt, "Invalid Tag configured: s-1.c0.c0"},
      {"s4096.c0.c0", std::nullopt, "Invalid Tag value configured - Invalid Tag: 4096, Config: s4096.c0.c0"},
      {"s0.cx1.c0", std::nullopt, "Invalid Tag value configured - Invalid Tag: 655351, Config: s0.cx1.c0"},
      {"s0.c0.c99999999999999999999", std::nullopt,
       "Invalid Tag value configured - Invalid Tag: 99999999999999999999, Config: s0.c0.c99999999999999999999"},
  };
  for (const auto& c : cases) {
    LogCapture log("Zendrik");
    EXPECT_EQ(parse_tag_pattern(c.pattern), c.values) << c.pattern;
    if (c.log) {
      EXPECT_EQ(log.count_exact(Level::Debug, c.log), 1u) << c.pattern;
    } else {
      // A valid pattern must stay silent.
      EXPECT_TRUE(log.lines().empty()) << c.pattern;
    }
  }
  // Letter case is ignored but the length must be exactly three, so "sets" falls back to copy.
  EXPECT_EQ(cos_treatment_from_text("set"), CosTreatment::set);
  EXPECT_EQ(cos_treatment_from_text("SET"), CosTreatment::set);
  EXPECT_EQ(cos_treatment_from_text("copy"), CosTreatment::copy);
  EXPECT_EQ(cos_treatment_from_text(""), CosTreatment::copy);
  EXPECT_EQ(cos_treatment_from_text("sets"), CosTreatment::copy);
}

}  // namespace
}  // namespace zendrik
