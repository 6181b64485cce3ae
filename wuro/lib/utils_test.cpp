/*
 * Pins the results and the log lines of the conversion helpers, mostly through tables of inputs
 * and expected outputs. The version gate runs as two parameterized suites, one for texts that
 * parse and one for texts that do not; the other groups loop over local tables. Where a failure
 * should be reported, a LogCapture on "WURO" is set up before the call and the captured lines are
 * checked afterwards. Tests that reuse one capture for several inputs clear it in between where an
 * earlier line could satisfy a later check. Each test builds its own data, so their order does not
 * matter.
 */
#include "wuro/lib/utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;

// Only its text matters: chkOltFwVersion puts it in the ERROR line and does nothing else with it.
constexpr const char* kOlt = "00:11:22:33:44:55";

// The expected value answers "is olt at or above chk", so swapping the first two columns changes
// the meaning of a row.
struct VersionCase {
  const char* olt;
  const char* chk;
  bool expected;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ComparesAndLogsNothing) {
  LogCapture cap("WURO");
  const auto& c = GetParam();
  EXPECT_EQ(chkOltFwVersion(kOlt, c.olt, c.chk), c.expected) << c.olt << " vs " << c.chk;
  // A false result can mean either "older" or "unreadable". The absence of the ERROR line shows
  // that a false here came from the comparison.
  EXPECT_FALSE(cap.has(Level::Error, "Invalid version string"));
}

// TEST_P bodies run only through an instantiation like this one. Rows with release 10 would fail
// under a text comparison, where "R10" sorts before "R9". In the row R3.0.0-ma1 against
// R3.0.0-rc1, the "-ma1" is cut, which leaves a plain release that ranks above the candidate.
INSTANTIATE_TEST_SUITE_P(
    Gates, VersionTest,
    ::testing::Values(
        // The documented examples.
        VersionCase{"R3.0.1", "R3.0.0", true}, VersionCase{"R3.0.0-rc2", "R3.0.0-rc3", false},
        VersionCase{"R3.0.0", "R3.0.0-rc3", true}, VersionCase{"R2.9.9 nightly build", "R3.0.0", false},
        VersionCase{"D4.99.0", "R9.9.9", true},
        // Each numeric field is compared whole, from release 10 on too.
        VersionCase{"R10.0.0", "R9.0.0", true}, VersionCase{"R9.9.9", "R10.0.0", false},
        VersionCase{"R10.0.0", "R10.0.0", true}, VersionCase{"R10.0.0", "R10.0.1", false},
        VersionCase{"R11.0.0", "R10.5.5", true}, VersionCase{"R2.10.0", "R2.9.0", true},
        VersionCase{"R2.3.10", "R2.3.9", true}, VersionCase{"R2.3.9", "R2.3.10", false},
        // Order of the fields: the first difference decides.
        VersionCase{"R3.1.0", "R3.0.9", true}, VersionCase{"R3.0.9", "R3.1.0", false},
        VersionCase{"R4.0.0", "R3.9.9", true}, VersionCase{"R2.9.9", "R3.0.0", false},
        VersionCase{"R3.0.0", "R3.0.0", true},
        // Release candidates.
        VersionCase{"R3.0.0-rc3", "R3.0.0-rc3", true}, VersionCase{"R3.0.0-rc10", "R3.0.0-rc9", true},
        VersionCase{"R3.0.0-rc2", "R3.0.0", true}, VersionCase{"R3.0.0-rc5", "R3.0.1", false},
        VersionCase{"R3.0.1-rc1", "R3.0.0-rc3", true},
        // Maintenance suffix and free text.
        VersionCase{"R3.0.0-ma2", "R3.0.0", true}, VersionCase{"R3.0.0-ma", "R3.0.1", false},
        VersionCase{"R3.0.0-ma1", "R3.0.0-rc1", true}, VersionCase{"R3.0.0 built today", "R3.0.0 final", true},
        VersionCase{"R3.0.0-rc4 test", "R3.0.0-rc4", true},
        // Development builds only with minor 99.
        VersionCase{"D1.99.0", "R10.0.0", true}, VersionCase{"D4.98.0", "R9.9.9", false},
        VersionCase{"R4.99.0", "R9.0.0", false}));

// One of the two versions in a row is unreadable, and logged repeats that one, so a row also pins
// which argument gets the blame.
struct InvalidVersionCase {
  const char* olt;
  const char* chk;
  const char* logged;  // the version text named in the ERROR line
};

class InvalidVersionTest : public ::testing::TestWithParam<InvalidVersionCase> {};

TEST_P(InvalidVersionTest, LogsAndRefuses) {
  LogCapture cap("WURO");
  const auto& c = GetParam();
  EXPECT_FALSE(chkOltFwVersion(kOlt, c.olt, c.chk));
  // Exactly one line is expected, so a bad version must not be reported twice. The two blanks
  // after the address are part of the message.
  EXPECT_EQ(cap.count_exact(Level::Error, std::string("OLT ") + kOlt + "  Invalid version string " + c.logged),
            1u);
}

// The rows start with bad check versions and end with bad OLT versions. "R3.0.0-ma1" is refused as
// a check version, although the suite above accepts such a suffix from an OLT. The long run of
// nines is all digits but does not fit in 64 bits, so it tests the overflow branch of
// parse_decimal.
INSTANTIATE_TEST_SUITE_P(
    BadTexts, InvalidVersionTest,
    ::testing::Values(InvalidVersionCase{"R3.0.0", "R3.0", "R3.0"},
                      InvalidVersionCase{"R3.0.0", "R3.0.0.1", "R3.0.0.1"},
                      InvalidVersionCase{"R3.0.0", "R3.x.0", "R3.x.0"},
                      InvalidVersionCase{"R3.0.0", "R3.0.0-rc", "R3.0.0-rc"},
                      InvalidVersionCase{"R3.0.0", "R3.0.0-rcX", "R3.0.0-rcX"},
                      InvalidVersionCase{"R3.0.0", "R3.0.0-ma1", "R3.0.0-ma1"},
                      InvalidVersionCase{"R3.0.0", "R.0.0", "R.0.0"},
                      InvalidVersionCase{"R3.0.0", "R-3.0.0", "R-3.0.0"},
                      InvalidVersionCase{"R3.0.0", "R99999999999999999999.0.0", "R99999999999999999999.0.0"},
                      // A development build does not rescue a bad check version.
                      InvalidVersionCase{"D4.99.0", "R3.0", "R3.0"},
                      InvalidVersionCase{"", "R3.0.0", ""},
                      InvalidVersionCase{"R3.0", "R3.0.0", "R3.0"},
                      InvalidVersionCase{"R3.x.0", "R3.0.0", "R3.x.0"},
                      InvalidVersionCase{"R3.0.0-rcX", "R3.0.0", "R3.0.0-rcX"}));

// Covers both directions. Printing gives one blank between pairs, while parsing accepts blanks or
// none and either letter case.
TEST(HexText, BytesToHexAndBack) {
  Bytes data{0xFF, 0xFE, 0x00, 0x01, 0xab};
  EXPECT_EQ(ByteToHex(data), "FF FE 00 01 AB");
  EXPECT_EQ(ByteToLowerHex(data), "ff fe 00 01 ab");
  // The explicit length is needed because the text holds a NUL, at which a view built from the
  // bare literal would end.
  EXPECT_EQ(ByteToHex(std::string_view("\xff\x00Z", 3)), "FF 00 5A");
  EXPECT_EQ(ByteToLowerHex(std::string_view("\xAB")), "ab");
  EXPECT_EQ(ByteToHex(Bytes{}), "");
  EXPECT_EQ(HexToByte("FF FE 00 01 AB"), data);
  EXPECT_EQ(HexToByte("fffe0001Ab"), data);
  // An empty text is a valid encoding of no bytes, so the result holds an empty Bytes and is not
  // nullopt.
  EXPECT_EQ(HexToByte(""), Bytes{});
  // "F" and "12 3" fail for their odd digit count, the others at a character that is neither a hex
  // digit nor a blank.
  for (const char* bad : {"GG", "F", "0x12", "12 3", "1-2"}) EXPECT_EQ(HexToByte(bad), std::nullopt) << bad;
}

TEST(HexText, IsHex) {
  EXPECT_TRUE(is_hex(""));
  EXPECT_TRUE(is_hex("0123456789abcdefABCDEF"));
  // Unlike HexToByte, is_hex does not skip blanks, so " 1" and "12 " are refused.
  for (const char* bad : {"0x1", "g", " 1", "12 "}) EXPECT_FALSE(is_hex(bad)) << bad;
}

TEST(MacText, ValidMacTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Most refused rows break a single rule: mixed separators, a group too few or too many, a
  // one-digit group, a foreign separator, a non-hex digit or an odd length. The row ending in a
  // newline has 18 characters and so fails on length alone.
  for (const auto& c : std::vector<Case>{{"00:11:22:aa:BB:cc", true},
                                         {"00-11-22-aa-bb-cc", true},
                                         {"001122AABBCC", true},
                                         {"001122aabbcc", true},
                                         {"00:11:22-aa:bb:cc", false},
                                         {"00:11:22:aa:bb", false},
                                         {"00:11:22:aa:bb:cc:dd", false},
                                         {"0:11:22:aa:bb:cc", false},
                                         {"00.11.22.aa.bb.cc", false},
                                         {"00:11:22:aa:bb:cg", false},
                                         {"001122aabbc", false},
                                         {"00:11:22:aa:bb:cc\n", false},
                                         {"", false}})
    EXPECT_EQ(is_valid_mac(c.text), c.valid) << c.text;
}

TEST(MacText, Conversions) {
  EXPECT_EQ(mac_ascii_str_to_hex_str("001122aabbcc"), "00:11:22:aa:bb:cc");
  // Upper-case digits are enough for the text to come back as it was, as do 11 digits or a text
  // that already has colons.
  EXPECT_EQ(mac_ascii_str_to_hex_str("001122AABBCC"), "001122AABBCC");
  EXPECT_EQ(mac_ascii_str_to_hex_str("001122aabbc"), "001122aabbc");
  EXPECT_EQ(mac_ascii_str_to_hex_str("00:11:22:aa:bb:cc"), "00:11:22:aa:bb:cc");

  EXPECT_EQ(hexStringToMacAddr(Bytes{0x00, 0x1A, 0x2b, 0xFF, 0x01, 0x10}), "00:1a:2b:ff:01:10");
  // The length of 6 keeps the three NUL bytes in the middle, which would otherwise end the view
  // after two bytes.
  EXPECT_EQ(hexStringToMacAddr(std::string_view("\x01\xAB\x00\x00\x00\xFF", 6)), "01:ab:00:00:00:ff");

  EXPECT_EQ(macAddrToHexString("00:1A:2b:ff:01:10"), (Bytes{0x00, 0x1A, 0x2B, 0xFF, 0x01, 0x10}));
}

TEST(MacText, MacToBytesRefusesBadText) {
  LogCapture cap("WURO");
  // Twelve good digits without a colon get a message of their own, different from the one for
  // malformed colon text checked below.
  EXPECT_TRUE(macAddrToHexString("001a2bff0110").empty());
  EXPECT_EQ(cap.count_exact(Level::Error, "Only colon-delimited MAC Addresses are accepted"), 1u);
  // Drops the line from the first check so that the loop looks at lines from its own calls.
  cap.clear();
  // Five groups, seven groups, a non-hex digit and a blank in place of a digit are each refused,
  // and the offending text must show up in the ERROR line.
  for (const char* bad : {"00:1a:2b:ff:01", "00:1a:2b:ff:01:10:22", "zz:1a:2b:ff:01:10", "00:1a:2b:ff:01: 1"}) {
    EXPECT_TRUE(macAddrToHexString(bad).empty()) << bad;
    EXPECT_TRUE(cap.has(Level::Error, bad)) << bad;
  }
}

TEST(Osn, ValidationTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  LogCapture cap("WURO");
  // The dash is optional, and both spellings lead to the same result. The refused rows include a
  // number of 7 or 9 digits, a vendor of 3 or 5 characters, an underscore in the vendor, and a
  // second dash, which ends up in the number part.
  for (const auto& c : std::vector<Case>{{"abcd-0A1B2C3D", "ABCD0a1b2c3d"},
                                         {"abcd0A1B2C3D", "ABCD0a1b2c3d"},
                                         {"AB1d0a1b2c3d", "AB1D0a1b2c3d"},
                                         {"ABCD-00000000", "ABCD00000000"},
                                         {"abcd0a1b2c3", ""},
                                         {"abcd0a1b2c3d4", ""},
                                         {"abc-0a1b2c3d", ""},
                                         {"abcde-0a1b2c3d", ""},
                                         {"abcd-0a1b2c3g", ""},
                                         {"ab_d0a1b2c3d", ""},
                                         {"abcd-0a1b-2c3d", ""},
                                         {"abcde", ""},
                                         {"", ""}}) {
    cap.clear();
    EXPECT_EQ(is_valid_osn(c.in), c.out) << c.in;
    // An empty expected result marks a refusal, so the same column also tells whether one ERROR
    // line or none is due.
    bool refused = std::string(c.out).empty();
    EXPECT_EQ(cap.count_exact(Level::Error, std::string("Illegal OSN value - ") + c.in), refused ? 1u : 0u)
        << c.in;
  }
  cap.clear();
  // With verbose off the refusal shows in the result alone. This is for callers that only probe a
  // text.
  EXPECT_EQ(is_valid_osn("abcd", false), "");
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Ipv4, TextToIntegerAndBack) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  for (const auto& c : std::vector<Case>{{"0.0.0.0", 0},
                                         {"192.168.1.2", 0xC0A80102},
                                         {"224.0.0.0", 0xE0000000},
                                         {"255.255.255.255", 0xFFFFFFFF}}) {
    EXPECT_EQ(ipv4AddrToInt(c.text), c.value) << c.text;
    EXPECT_EQ(intToIpv4Addr(c.value), c.text);
  }
}

TEST(Ipv4, FailuresLogAndGiveEmpty) {
  LogCapture cap("WURO");
  // Short forms such as "127.1" and hex parts such as "0x7f" are refused along with out-of-range
  // parts: inet_pton takes four decimal parts and nothing after them, not even a blank.
  for (const char* bad : {"256.1.1.1", "1.2.3", "127.1", "abc", "", "1.2.3.4 ", "0x7f.0.0.1"}) {
    cap.clear();
    EXPECT_EQ(ipv4AddrToInt(bad), std::nullopt) << bad;
    EXPECT_TRUE(cap.has(Level::Error, std::string("Cannot convert IPv4 address string ") + bad + " to integer - "))
        << bad;
  }
  // The length of 12 counts 7 address characters, the NUL and 4 more. The text must be refused
  // although its part before the NUL is a valid address.
  EXPECT_EQ(ipv4AddrToInt(std::string_view("1.2.3.4\0junk", 12)), std::nullopt);
  // These are the nearest values outside the range on either side, one below 0 and one above
  // 0xFFFFFFFF.
  for (int64_t bad : {int64_t{-1}, int64_t{0x100000000}}) {
    cap.clear();
    EXPECT_EQ(intToIpv4Addr(bad), "");
    EXPECT_TRUE(cap.has(Level::Error, "Cannot convert integer " + std::to_string(bad) + " to IPv4 Address - "));
  }
}

TEST(Ipv6, TextToBytesAndBack) {
  Bytes doc{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(ipv6AddrToBytes("2001:db8::1"), doc);
  // Blanks, tabs and newlines are dropped wherever they stand, even between the parts of the
  // address.
  EXPECT_EQ(ipv6AddrToBytes(" 2001:db8 ::\t1\n"), doc);
  EXPECT_EQ(ipv6AddrToBytes("2001:0DB8:0000:0000:0000:0000:0000:0001"), doc);
  EXPECT_EQ(bytesToIpv6Addr(doc), "2001:db8::1");
  // The exploded form keeps leading zeros and all eight groups; the default form above shortens
  // the same bytes.
  EXPECT_EQ(bytesToIpv6Addr(doc, true), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(bytesToIpv6Addr(Bytes(16, 0)), "::");
  EXPECT_EQ(bytesToIpv6Addr(Bytes(16, 0xFF)), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(Ipv6, FailuresLogAndGiveEmpty) {
  LogCapture cap("WURO");
  // An IPv4 text is refused too, since it is not a complete IPv6 address by itself.
  for (const char* bad : {"2001:::1", "2001:db8::g", "1.2.3.4", ""}) {
    cap.clear();
    EXPECT_TRUE(ipv6AddrToBytes(bad).empty()) << bad;
    EXPECT_TRUE(cap.has(Level::Error, std::string("Cannot convert IPv6 address string ") + bad + " to bytes - "))
        << bad;
  }
  // No bytes at all, one too few and one too many: lengths other than 16 give "" and an ERROR
  // line.
  for (size_t n : {0u, 15u, 17u}) {
    cap.clear();
    EXPECT_EQ(bytesToIpv6Addr(Bytes(n, 1)), "");
    EXPECT_TRUE(cap.has(Level::Error, "Cannot convert IPv6 address bytes ")) << n;
  }
}

// The four results are seen from the first table: added keys exist only in d2, removed ones only
// in d1. A modified key carries the old and the new value as a pair, so "c" gives [3, 4].
TEST(Tables, DictCompareSplitsKeys) {
  auto d1 = ordered_json::parse(R"({"a": 1, "b": {"x": 2}, "c": 3, "e": "t"})");
  auto d2 = ordered_json::parse(R"({"b": {"x": 2}, "c": 4, "d": 5, "e": "t", "f": null})");
  DictDiff diff = dict_compare(d1, d2);
  // "f" counts as added although its value is null, so it is the key's presence that decides.
  EXPECT_EQ(diff.added, ordered_json::parse(R"({"d": 5, "f": null})"));
  EXPECT_EQ(diff.removed, ordered_json::parse(R"({"a": 1})"));
  EXPECT_EQ(diff.modified, ordered_json::parse(R"({"c": [3, 4]})"));
  EXPECT_EQ(diff.same, ordered_json::parse(R"({"b": {"x": 2}, "e": "t"})"));

  // A null first table acts as an empty one: all keys of d2 are added and the other three parts
  // stay empty.
  DictDiff from_nothing = dict_compare(nullptr, d2);
  EXPECT_EQ(from_nothing.added, d2);
  EXPECT_TRUE(from_nothing.removed.empty() && from_nothing.modified.empty() && from_nothing.same.empty());
}

TEST(Tables, MergeTable) {
  struct Case {
    const char* a;
    const char* b;
    bool merge_lists;
    const char* expected;
  };
  // Objects merge key by key at any depth shown here. A list replaces a list unless merge_lists is
  // set, in which case it is appended, and a single value is then appended as one element. An
  // object is kept when the other side is a scalar or a list, but a scalar gives way to an object.
  for (const auto& c : std::vector<Case>{
           {R"({"a": {"x": 1}})", R"({"a": {"y": 2}})", false, R"({"a": {"x": 1, "y": 2}})"},
           {R"({"a": 1, "b": {"c": [1]}})", R"({"b": {"c": [2], "d": 3}, "e": 4})", false,
            R"({"a": 1, "b": {"c": [2], "d": 3}, "e": 4})"},
           {R"({"b": {"c": [1]}})", R"({"b": {"c": [2, 3]}})", true, R"({"b": {"c": [1, 2, 3]}})"},
           {R"([1])", R"([2, 3])", true, R"([1, 2, 3])"},
           {R"([1])", R"(4)", true, R"([1, 4])"},
           {R"([1])", R"([2])", false, R"([2])"},
           {R"({"a": 1})", R"(5)", false, R"({"a": 1})"},
           {R"({"a": 1})", R"([1])", true, R"({"a": 1})"},
           {R"(7)", R"({"a": 1})", false, R"({"a": 1})"},
           {R"({"a": {"x": 1}})", R"({"a": 2})", false, R"({"a": {"x": 1}})"},
           {R"({"a": 1})", R"({"a": {"x": 1}})", false, R"({"a": {"x": 1}})"}}) {
    ordered_json a = ordered_json::parse(c.a);
    ordered_json& result = merge(a, ordered_json::parse(c.b), c.merge_lists);
    // Comparing addresses proves that merge returns the very object it was given and not a merged
    // copy.
    EXPECT_EQ(&result, &a) << "merges in place";
    EXPECT_EQ(a, ordered_json::parse(c.expected)) << c.a << " + " << c.b;
    // Runs the same row with temporaries for both arguments, so callers without a named target get
    // the same result.
    EXPECT_EQ(merge(ordered_json::parse(c.a), ordered_json::parse(c.b), c.merge_lists),
              ordered_json::parse(c.expected));
  }
}

TEST(IntegerWidths, UnsignedTable) {
  EXPECT_EQ(get_ui_size_in_bytes(0), 1);
  // Each pair of rows sits on either side of a limit: 255 still fits in 1 byte, 256 needs 2, and
  // so on up to 8.
  EXPECT_EQ(get_ui_size_in_bytes(255), 1);
  EXPECT_EQ(get_ui_size_in_bytes(256), 2);
  EXPECT_EQ(get_ui_size_in_bytes(65535), 2);
  EXPECT_EQ(get_ui_size_in_bytes(65536), 4);
  EXPECT_EQ(get_ui_size_in_bytes(0xFFFFFFFFu), 4);
  EXPECT_EQ(get_ui_size_in_bytes(0x100000000LL), 8);
  EXPECT_EQ(get_ui_size_in_bytes(UINT64_MAX), 8);
  // Negative numbers count as 1 byte however large they are, down to the lowest long long.
  EXPECT_EQ(get_ui_size_in_bytes(-5), 1);
  EXPECT_EQ(get_ui_size_in_bytes(LLONG_MIN), 1);
  EXPECT_EQ(get_ui_size_in_bytes(uint8_t{200}), 1);
}

TEST(IntegerWidths, SignedTable) {
  LogCapture cap("WURO");
  struct Case {
    long long n;
    int bytes;
  };
  // The negative limits are the mirror of the positive ones, so -128 needs 2 bytes, -32768 needs 4
  // and -2147483648 needs 8, one step wider than two's complement would require.
  for (const auto& c : std::vector<Case>{{0, 1},
                                         {127, 1},
                                         {-127, 1},
                                         {-128, 2},
                                         {128, 2},
                                         {32767, 2},
                                         {-32768, 4},
                                         {32768, 4},
                                         {2147483647LL, 4},
                                         {-2147483648LL, 8},
                                         {LLONG_MAX, 8},
                                         {-LLONG_MAX, 8}})
    EXPECT_EQ(get_si_size_in_bytes(c.n), c.bytes) << c.n;
  // Checked before the failing calls below, so that the whole table, with both 8-byte extremes, is
  // shown to log nothing.
  EXPECT_TRUE(cap.lines().empty());

  EXPECT_EQ(get_si_size_in_bytes(LLONG_MIN), 0);
  EXPECT_EQ(cap.count_exact(Level::Error, "-9223372036854775808 is larger than 8 bytes"), 1u);
  // 2^63 is one above the largest signed value. Its digits equal those of LLONG_MIN without the
  // minus sign, so the exact match keeps the two messages apart.
  EXPECT_EQ(get_si_size_in_bytes(uint64_t{1} << 63), 0);
  EXPECT_EQ(cap.count_exact(Level::Error, "9223372036854775808 is larger than 8 bytes"), 1u);
  EXPECT_EQ(get_si_size_in_bytes(uint64_t{127}), 1);
}

TEST(HexDump, LayoutOfFullAndPartialLines) {
  std::string data = "ABCDEFGHIJKLMNOP";
  // Five bytes spill onto a second line. They include the printable limits, 0x20 and 0x7E, and
  // values outside them that must appear as dots.
  data += std::string("\x01~ \x7f\xff", 5);
  // The second line has 5 hex pairs, then 11 missing bytes at three blanks each, then the one
  // blank before the characters.
  std::string expected =
      "0000  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
      "0010  01 7E 20 7F FF " + std::string(11 * 3, ' ') + " .~ ..";
  EXPECT_EQ(hexdump_text(data), expected);
  EXPECT_EQ(hexdump_text(Bytes{}), "");
  // The newline's index equals the width of a full line: 4 for the offset, 2 blanks, 48 for the
  // hex pairs, 1 blank and 16 characters.
  EXPECT_EQ(hexdump_text(Bytes(32, 0x2E)).find('\n'), 71u);
  // 0x2E is itself a dot, so the last character being '.' shows that no newline follows the last
  // line.
  EXPECT_EQ(hexdump_text(Bytes(32, 0x2E)).back(), '.');

  ::testing::internal::CaptureStdout();
  // Standard output must receive the same text as hexdump_text gives, without an added newline.
  hexdump(data);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST(Latin1, EveryByteRoundTrips) {
  Bytes all(256);
  // The counter is an int because a uint8_t would wrap to 0 after 255 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = latin1_to_utf8(all);
  // dump throws by default on a string that is not valid UTF-8, so this shows that the text can
  // travel in a JSON document.
  EXPECT_NO_THROW((void)ordered_json(text).dump());
  EXPECT_EQ(utf8_to_latin1(text), all);
  EXPECT_EQ(latin1_to_utf8(Bytes{0xE9}), "\xC3\xA9");
}

TEST(Latin1, RefusesWhatIsNotLatin1) {
  // In order: a character above U+00FF, a lead byte with nothing after it, a second byte that is
  // no continuation, an overlong form, a lone continuation byte and a four-byte sequence. Failures
  // print the bytes in hex, since the texts themselves may not be valid UTF-8.
  for (const char* bad : {"\xE2\x82\xAC", "\xC3", "\xC3\x28", "\xC1\xBF", "\x80", "\xF0\x9F\x98\x80"})
    EXPECT_EQ(utf8_to_latin1(bad), std::nullopt) << ByteToHex(std::string_view(bad));
}

}  // namespace
}  // namespace wuro
