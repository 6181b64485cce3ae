/*
 * Checks the field codec from both directions: JSON tables are encoded and compared with literal
 * wire bytes, and literal bytes are decoded and compared with the resulting tables. Small factory
 * functions build layouts, and two parameterised tables feed them inputs, one expecting exact
 * bytes and the other an EncodeError that names a field. The separate tests cover what those
 * tables cannot show: reader positions, number types, truncated frames, logging, sharing between
 * threads and layouts the constructors refuse. Tests build their own input, so they can run in any
 * order; within a test, reader and bit-offset steps depend on the calls before them.
 */
#include "wuro/lib/field_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/utils.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using nlohmann::ordered_json;

// Throws when the text does not convert, so a mistyped byte literal fails its test at once instead
// of turning into an empty or partial expectation.
Bytes hx(std::string_view hex) {
  auto b = HexToByte(hex);
  if (!b) throw std::invalid_argument(std::string(hex));
  return *b;
}

// Parsing fixes the number type the codec sees: a non-negative literal becomes a JSON unsigned and
// a negative one a JSON signed integer. Malformed text throws, and ordered_json keeps the keys in
// the order written.
ordered_json js(const char* text) { return ordered_json::parse(text); }

// The OAM flags word: 9 reserved bits, then seven one-bit flags.
OrvikHelperClass flags_record() {
  // The widths add up to 9 + 7 = 16 bits, so the run ends on a byte boundary as the constructor
  // demands. Counting from the top, remote_stable is 0x0040, local_stable 0x0010, local_evaluating
  // 0x0008 and link_fault 0x0001. The two stable flags default to 1, which makes the default word
  // 0x0050.
  return OrvikHelperClass("Flags", {
                                       OrvikBitField("reserved", 0, 9),
                                       OrvikBitField("remote_stable", 1, 1),
                                       OrvikBitField("remote_evaluating", 0, 1),
                                       OrvikBitField("local_stable", 1, 1),
                                       OrvikBitField("local_evaluating", 0, 1),
                                       OrvikBitField("critical_event", 0, 1),
                                       OrvikBitField("dying_gasp", 0, 1),
                                       OrvikBitField("link_fault", 0, 1),
                                   });
}

// One 16-byte OMCI VLAN tagging row: four 32-bit words of bit fields.
OrvikHelperClass vlan_row() {
  // The words close at 4+13+3+12, 4+13+3+8+4, 2+10+4+13+3 and 12+4+13+3 bits, so filter_ether_type
  // ends the second word and treatment_tags_to_remove starts the third. Changing one width moves
  // every later field, and the total must stay at 128 bits for the row to remain 16 bytes.
  return OrvikHelperClass(
      "VlanTaggingOperation",
      {
          OrvikBitField("filter_outer_priority", 0, 4), OrvikBitField("filter_outer_vid", 0, 13),
          OrvikBitField("filter_outer_tpid_de", 0, 3), OrvikBitField("pad1", 0, 12),
          OrvikBitField("filter_inner_priority", 0, 4), OrvikBitField("filter_inner_vid", 0, 13),
          OrvikBitField("filter_inner_tpid_de", 0, 3), OrvikBitField("pad2", 0, 8),
          OrvikBitField("filter_ether_type", 0, 4), OrvikBitField("treatment_tags_to_remove", 0, 2),
          OrvikBitField("pad3", 0, 10), OrvikBitField("treatment_outer_priority", 0, 4),
          OrvikBitField("treatment_outer_vid", 0, 13), OrvikBitField("treatment_outer_tpid_de", 0, 3),
          OrvikBitField("pad4", 0, 12), OrvikBitField("treatment_inner_priority", 0, 4),
          OrvikBitField("treatment_inner_vid", 0, 13), OrvikBitField("treatment_inner_tpid_de", 0, 3),
      });
}

// A layout with one field of every type, as a file-transfer or TLV body might be.
OrvikHelperClass mixed_record() {
  // The order matters in two places. The 3-bit and 5-bit fields together fill one byte, which the
  // byte-aligned MAC field after them requires, and the byte string comes last because its decoder
  // takes everything that remains. The length and octets fields have no default, so they encode as
  // zero when absent.
  return OrvikHelperClass("Mixed", {
                                       OrvikByteField("code", 7),
                                       OrvikS8Field("temperature", -5),
                                       OrvikShortField("length"),
                                       OrvikIntField("sequence", 1),
                                       OrvikLongField("octets"),
                                       OrvikBitField("kind", 2, 3),
                                       OrvikBitField("mode", 0, 5),
                                       OrvikMACField("mac", "00:00:00:00:00:01"),
                                       OrvikIPField("ipv4", "0.0.0.0"),
                                       OrvikIPv6Field("ipv6", ""),
                                       OrvikStrFixedLenField("network_id", "", 16),
                                       OrvikFixedContainer("info", {OrvikByteField("major", 1),
                                                                    OrvikShortField("minor", 2)}),
                                       OrvikByteStringField("data"),
                                   });
}

TEST(EncapHeader, GoldenBytesFromDefaults) {
  // Only chan_id is supplied, so the other three fields come from their defaults: 6, 1 and 0xFFFF,
  // each as two big-endian bytes.
  EXPECT_EQ(build_encap_header(js(R"({"chan_id": 5})")), hx("00 06 00 01 00 05 FF FF"));
  EXPECT_EQ(build_encap_header(ordered_json::object()), hx("00 06 00 01 00 01 FF FF"));
  // 32766 is 0x7FFE. An explicit 0 for chan_info must win over the 0xFFFF default, and a key the
  // layout does not know is dropped without an error.
  EXPECT_EQ(build_encap_header(js(R"({"chan_id": 32766, "chan_info": 0, "extra": "ignored"})")),
            hx("00 06 00 01 7F FE 00 00"));
  EXPECT_EQ(EncapChannelHdr::instance().length(), 8u);
  EXPECT_EQ(EncapChannelHdr::instance().name(), "Encap Header");
  // A JSON array is not a table, so the result is no bytes at all rather than a header made of
  // defaults.
  EXPECT_TRUE(build_encap_header(js("[1, 2]")).empty());
}

TEST(EncapHeader, DecodesGoldenBytesAndReencodes) {
  Bytes golden = hx("00 06 00 01 00 05 FF FF");
  ordered_json t = get_encap_header(golden);
  // Comparing the dump checks key order as well as values, since an ordered table prints its keys
  // as they were inserted.
  EXPECT_EQ(t.dump(), R"({"length":6,"version":1,"chan_id":5,"chan_info":65535})");
  EXPECT_TRUE(t["chan_id"].is_number_unsigned());
  EXPECT_EQ(build_encap_header(t), golden);

  // Cut after three bytes: whole fields read, the rest decode as 0.
  EXPECT_EQ(get_encap_header(hx("00 06 00")).dump(), R"({"length":6,"version":0,"chan_id":0,"chan_info":0})");
}

TEST(EncapHeader, OutOfRangeValueIsRefused) {
  // 65536 is one more than 16 bits can hold; wrapping it would have put channel 0 on the wire.
  EXPECT_THROW(build_encap_header(js(R"({"chan_id": 65536})")), EncodeError);
  try {
    build_encap_header(js(R"({"chan_info": -1})"));
    // Without this line an encode that wrongly succeeded would skip the handler and let the test
    // pass.
    ADD_FAILURE() << "no error";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.field(), "chan_info");
  }
}

// Encoding edge cases: one layout, one input table, the exact bytes.
struct EncodeCase {
  // Printed when the case fails, because the generated test name carries just an index.
  const char* what;
  // A factory rather than a finished layout, so construction happens inside the test body and an
  // exception from it is reported against that case, not while the parameters are being
  // registered.
  std::function<OrvikHelperClass()> layout;
  // JSON text, parsed when the case runs.
  const char* input;
  // Compared as text with the output of ByteToHex, so it must use upper-case pairs separated by
  // single spaces; an empty string stands for no output.
  const char* bytes;
};

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, GivesExactBytes) {
  const auto& c = GetParam();
  // The layout is a temporary that lives until the whole expression ends, long enough for encode
  // to finish with it.
  EXPECT_EQ(ByteToHex(c.layout().encode(js(c.input))), c.bytes) << c.what;
}

// Wraps a single field as a layout. Callers pass a concrete descriptor, which the implicit
// FieldRef constructor moves into shared storage; putting the reference in the list then shares
// that descriptor instead of copying it.
OrvikHelperClass one(FieldRef f) { return OrvikHelperClass("One", {std::move(f)}); }

// Cases are named by index because the descriptions contain spaces, which test names do not allow;
// inserting a case therefore renames those after it. As a trace, the bit text case puts "3" in
// reserved, 3 << 7 = 0x0180, false clears remote_stable, and the local_stable default adds 0x0010,
// giving 01 90. The three-byte text default is written as UTF-8, where C3 AA is the single
// character EA.
INSTANTIATE_TEST_SUITE_P(
    Fields, EncodeTable,
    ::testing::Values(
        EncodeCase{"flags defaults", flags_record, "{}", "00 50"},
        EncodeCase{"flags local evaluating only", flags_record,
                   R"({"local_evaluating": 1, "local_stable": 0, "remote_stable": 0})", "00 08"},
        EncodeCase{"flags all set", flags_record,
                   R"({"reserved": 511, "remote_stable": 1, "remote_evaluating": 1, "local_stable": 1,
                       "local_evaluating": 1, "critical_event": 1, "dying_gasp": 1, "link_fault": 1})",
                   "FF FF"},
        EncodeCase{"bit text value", flags_record, R"({"reserved": "3", "remote_stable": false})", "01 90"},
        EncodeCase{"4-13-3-12 bits", [] {
                     // The fields shift left by 28, 15, 12 and 0. 15 << 28 is F0000000 and 8191 <<
                     // 15 is 0FFF8000, which together give FF FF 80 00, so the 13-bit field
                     // crosses two byte boundaries.
                     return OrvikHelperClass("Word", {OrvikBitField("a", 0, 4), OrvikBitField("b", 0, 13),
                                                      OrvikBitField("c", 0, 3), OrvikBitField("d", 0, 12)});
                   },
                   R"({"a": 15, "b": 8191, "c": 0, "d": 0})", "FF FF 80 00"},
        EncodeCase{"vlan tagging row", vlan_row,
                   R"({"filter_outer_priority": 15, "filter_outer_vid": 4096, "filter_inner_priority": 15,
                       "filter_inner_vid": 4096, "treatment_outer_priority": 15})",
                   "F8 00 00 00 F8 00 00 00 00 0F 00 00 00 00 00 00"},
        EncodeCase{"short 3-byte word", [] {
                     // The run need not fill a 16-bit or 32-bit word, only whole bytes: 7 + 10 + 7
                     // = 24. The value is 1 << 17 | 1023 << 7 | 127 = 0x03FFFF.
                     return OrvikHelperClass("W", {OrvikBitField("a", 0, 7), OrvikBitField("b", 0, 10),
                                                   OrvikBitField("c", 0, 7)});
                   },
                   R"({"a": 1, "b": 1023, "c": 127})", "03 FF FF"},
        EncodeCase{"mac of three pairs", [] { return one(OrvikMACField("m")); }, R"({"m": "01:02:03"})",
                   "00 00 00 01 02 03"},
        EncodeCase{"mac upper case", [] { return one(OrvikMACField("m")); }, R"({"m": "AA:bb:CC:dd:EE:ff"})",
                   "AA BB CC DD EE FF"},
        EncodeCase{"mac without colons", [] { return one(OrvikMACField("m")); }, R"({"m": "aabbccddeeff"})",
                   "AA BB CC DD EE FF"},
        EncodeCase{"mac missing, no default", [] { return one(OrvikMACField("m")); }, "{}", "00 00 00 00 00 00"},
        EncodeCase{"mac default", [] { return one(OrvikMACField("m", "01:80:c2:00:00:02")); }, "{}",
                   "01 80 C2 00 00 02"},
        EncodeCase{"fixed text padded", [] { return one(OrvikStrFixedLenField("s", nullptr, 16)); },
                   R"({"s": "abc"})", "61 62 63 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        EncodeCase{"fixed text missing, no default", [] { return one(OrvikStrFixedLenField("s", nullptr, 3)); },
                   "{}", "00 00 00"},
        EncodeCase{"fixed text default bytes", [] { return one(OrvikStrFixedLenField("oui", "\x2a\xc3\xaa\x15", 3)); },
                   "{}", "2A EA 15"},
        EncodeCase{"fixed text latin-1", [] { return one(OrvikStrFixedLenField("s", nullptr, 2)); },
                   "{\"s\": \"\xC3\xA9\"}", "E9 00"},
        EncodeCase{"long fixed text is cut, next field in place", [] {
                     // The trailing byte shows where the cut happened: with four characters kept,
                     // 09 lands at offset 4, where a decoder of this layout looks for it.
                     return OrvikHelperClass("T", {OrvikStrFixedLenField("s", nullptr, 4), OrvikByteField("b")});
                   },
                   R"({"s": "abcdefgh", "b": 9})", "61 62 63 64 09"},
        EncodeCase{"variable text, no terminator", [] {
                     // The default byte 01 follows the text directly, so nothing marks where the
                     // text ended. A layout that needs a terminator must carry it as its own
                     // field.
                     return OrvikHelperClass("T", {OrvikStringField("s"), OrvikByteField("b", 1)});
                   },
                   R"({"s": "ab"})", "61 62 01"},
        EncodeCase{"variable texts missing write nothing", [] {
                     // Neither field has a default, and variable-length text has no width to pad
                     // to, unlike a missing fixed-length text, which becomes NULs.
                     return OrvikHelperClass("T", {OrvikStringField("s"), OrvikByteStringField("r")});
                   },
                   "{}", ""},
        EncodeCase{"byte string default", [] { return one(OrvikByteStringField("r", "xy")); }, "{}", "78 79"},
        EncodeCase{"ipv4", [] { return one(OrvikIPField("ip", "224.0.0.0")); }, R"({"ip": "192.168.1.2"})",
                   "C0 A8 01 02"},
        EncodeCase{"ipv4 default", [] { return one(OrvikIPField("ip", "224.0.0.0")); }, "{}", "E0 00 00 00"},
        EncodeCase{"ipv4 null value takes default", [] { return one(OrvikIPField("ip", "224.0.0.0")); },
                   R"({"ip": null})", "E0 00 00 00"},
        EncodeCase{"ipv4 empty default", [] { return one(OrvikIPField("ip", "")); }, "{}", "00 00 00 00"},
        EncodeCase{"ipv6 blanks removed", [] { return one(OrvikIPv6Field("ip")); }, R"({"ip": " 2001:db8 :: 1"})",
                   "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"},
        EncodeCase{"ipv6 empty default", [] { return one(OrvikIPv6Field("ip", "")); }, "{}",
                   "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        EncodeCase{"ipv6 padded to n", [] { return one(OrvikIPv6Field("ip", "::1", 18)); }, "{}",
                   "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00"},
        EncodeCase{"integers big-endian", [] {
                     // Each value shows its byte order: 4660 is 0x1234, 305419896 is 0x12345678,
                     // and -2 in one signed byte is FE. The last value is the 64-bit maximum,
                     // which would not fit a signed JSON integer.
                     return OrvikHelperClass("I", {OrvikByteField("b"), OrvikS8Field("s"), OrvikShortField("h"),
                                                   OrvikIntField("i"), OrvikLongField("l")});
                   },
                   R"({"b": 171, "s": -2, "h": 4660, "i": 305419896, "l": 18446744073709551615})",
                   "AB FE 12 34 12 34 56 78 FF FF FF FF FF FF FF FF"},
        EncodeCase{"integer extremes", [] {
                     // A JSON true is accepted by an integer field and encodes as 1. The signed
                     // values sit exactly on the limits, 80 and 7F, and the absent short takes its
                     // default at the 16-bit maximum.
                     return OrvikHelperClass("I", {OrvikByteField("b"), OrvikS8Field("lo"), OrvikS8Field("hi"),
                                                   OrvikShortField("h", 65535)});
                   },
                   R"({"b": true, "lo": -128, "hi": 127})", "01 80 7F FF FF"},
        EncodeCase{"integer missing, no default", [] { return one(OrvikIntField("i")); }, "{}", "00 00 00 00"},
        EncodeCase{"container defaults", [] {
                     // The input table is partial on purpose: only revision is replaced, and each
                     // other member still takes its own default. Here 27 becomes 1B and 1200
                     // becomes 04 B0, for 14 bytes in total.
                     return one(OrvikFixedContainer(
                         "local", {OrvikByteField("oam_version", 1), OrvikShortField("revision", 0),
                                   OrvikByteField("oam_dte_states", 0), OrvikByteField("oam_cfg", 27),
                                   OrvikShortField("oam_pdu_cfg", 1200),
                                   OrvikStrFixedLenField("oui", "\x2a\xc3\xaa\x15", 3),
                                   OrvikIntField("vendor_specific_info", 0)}));
                   },
                   R"({"local": {"revision": 2}})", "01 00 02 00 1B 04 B0 2A EA 15 00 00 00 00"},
        EncodeCase{"not a table", flags_record, "[0]", ""}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return "case" + std::to_string(info.index); });

// Values that cannot go on the wire fail the encode and name the field.
struct RefusedCase {
  const char* what;
  std::function<OrvikHelperClass()> layout;
  const char* input;
  // The name the error must report. For a failure inside a container it is the inner member's
  // name, not the container's.
  const char* field;
};

class RefusedTable : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTable, ThrowsEncodeError) {
  const auto& c = GetParam();
  // Built before the try block, so the handler can only receive an error raised by encode. An
  // exception of another type is not caught here and fails the test.
  OrvikHelperClass layout = c.layout();
  try {
    layout.encode(js(c.input));
    ADD_FAILURE() << c.what << ": encoded";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.field(), c.field) << c.what;
  }
}

// Numeric cases mostly sit one step outside the range, such as 256, -129 and 65536. Text "12" is
// refused by an integer field although a bit field takes decimal text, and 1.0 is refused despite
// having no fraction. Removing the colons from "1:02:03:04:05:06" leaves 11 hex digits, which
// cannot form bytes. An empty IPv4 value is an error, while an empty default means 0.0.0.0.
INSTANTIATE_TEST_SUITE_P(
    Fields, RefusedTable,
    ::testing::Values(
        RefusedCase{"byte 256", [] { return one(OrvikByteField("b")); }, R"({"b": 256})", "b"},
        RefusedCase{"byte -1", [] { return one(OrvikByteField("b")); }, R"({"b": -1})", "b"},
        RefusedCase{"s8 128", [] { return one(OrvikS8Field("s")); }, R"({"s": 128})", "s"},
        RefusedCase{"s8 -129", [] { return one(OrvikS8Field("s")); }, R"({"s": -129})", "s"},
        RefusedCase{"short 65536", [] { return one(OrvikShortField("h")); }, R"({"h": 65536})", "h"},
        RefusedCase{"int 2^32", [] { return one(OrvikIntField("i")); }, R"({"i": 4294967296})", "i"},
        RefusedCase{"long negative", [] { return one(OrvikLongField("l")); }, R"({"l": -9223372036854775808})", "l"},
        RefusedCase{"numeric text into integer", [] { return one(OrvikShortField("h")); }, R"({"h": "12"})", "h"},
        RefusedCase{"float into integer", [] { return one(OrvikIntField("i")); }, R"({"i": 1.0})", "i"},
        RefusedCase{"table into integer", [] { return one(OrvikByteField("b")); }, R"({"b": {}})", "b"},
        RefusedCase{"bits out of width", flags_record, R"({"reserved": 512})", "reserved"},
        RefusedCase{"negative bits", flags_record, R"({"link_fault": -1})", "link_fault"},
        RefusedCase{"non-numeric text into bits", flags_record, R"({"dying_gasp": "yes"})", "dying_gasp"},
        RefusedCase{"float into bits", flags_record, R"({"dying_gasp": 1.0})", "dying_gasp"},
        RefusedCase{"huge decimal text into bits", flags_record, R"({"reserved": "99999999999999999999999"})",
                    "reserved"},
        RefusedCase{"text above latin-1", [] { return one(OrvikStrFixedLenField("s", nullptr, 4)); },
                    "{\"s\": \"\xE2\x82\xAC\"}", "s"},
        RefusedCase{"number into text", [] { return one(OrvikStringField("s")); }, R"({"s": 5})", "s"},
        RefusedCase{"number into byte string", [] { return one(OrvikByteStringField("s")); }, R"({"s": [1]})", "s"},
        RefusedCase{"mac with dashes", [] { return one(OrvikMACField("m")); }, R"({"m": "aa-bb-cc-dd-ee-ff"})", "m"},
        RefusedCase{"mac of seven bytes", [] { return one(OrvikMACField("m")); }, R"({"m": "01:02:03:04:05:06:07"})",
                    "m"},
        RefusedCase{"mac non-hex", [] { return one(OrvikMACField("m")); }, R"({"m": "zz:02:03:04:05:06"})", "m"},
        RefusedCase{"mac odd digits", [] { return one(OrvikMACField("m")); }, R"({"m": "1:02:03:04:05:06"})", "m"},
        RefusedCase{"mac number", [] { return one(OrvikMACField("m")); }, R"({"m": 5})", "m"},
        RefusedCase{"ipv4 bad text", [] { return one(OrvikIPField("ip", "0.0.0.0")); }, R"({"ip": "1.2.3"})", "ip"},
        RefusedCase{"ipv4 empty value", [] { return one(OrvikIPField("ip", "0.0.0.0")); }, R"({"ip": ""})", "ip"},
        RefusedCase{"ipv4 number", [] { return one(OrvikIPField("ip")); }, R"({"ip": 3232235778})", "ip"},
        RefusedCase{"ipv6 bad text", [] { return one(OrvikIPv6Field("ip", "")); }, R"({"ip": "2001:::1"})", "ip"},
        RefusedCase{"container not a table", [] {
                      // A number cannot stand in for the member table, so the error names the
                      // container itself, since no member was reached.
                      return one(OrvikFixedContainer("c", {OrvikByteField("x")}));
                    },
                    R"({"c": 5})", "c"},
        RefusedCase{"error inside a container", [] {
                      // The member raises the error and the container passes it on unchanged, so
                      // the reported field is x.
                      return one(OrvikFixedContainer("c", {OrvikByteField("x")}));
                    },
                    R"({"c": {"x": 300}})", "x"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return "case" + std::to_string(info.index); });

TEST(AddressFields, FailedConversionIsLoggedAndNotSentAsZero) {
  // Must exist before the encodes below so that it is in place when they log.
  LogCapture cap("WURO");
  OrvikHelperClass r("R", {OrvikIPField("ip", "0.0.0.0"), OrvikIPv6Field("ip6", "")});
  EXPECT_THROW(r.encode(js(R"({"ip": "10.0.0.256"})")), EncodeError);
  EXPECT_TRUE(cap.has(Level::Error, "Cannot convert IPv4 address string 10.0.0.256 to integer - "));
  // The absent ip key takes its valid default, so encoding gets past the first field and the
  // failure comes from the IPv6 one.
  EXPECT_THROW(r.encode(js(R"({"ip6": "::g"})")), EncodeError);
  EXPECT_TRUE(cap.has(Level::Error, "Cannot convert IPv6 address string ::g to bytes - "));
}

TEST(IntegerFields, ShortInputGivesZeroAndConsumesTheRest) {
  Bytes one_byte{0x12};
  ByteReader in(one_byte);
  ordered_json v = OrvikShortField("h").getfield(in);
  // The lone 0x12 must not show up as a partial value such as 0x12 or 0x1200.
  EXPECT_EQ(v, 0u);
  // Checked apart from the value, because JSON numbers compare equal across signed and unsigned
  // types.
  EXPECT_TRUE(v.is_number_unsigned());
  EXPECT_TRUE(in.at_end());
}

TEST(IntegerFields, SignednessSurvivesDecode) {
  OrvikHelperClass r("I", {OrvikS8Field("s"), OrvikByteField("u"), OrvikLongField("l")});
  ordered_json t = r.decode(hx("80 80 FF FF FF FF FF FF FF FF"));
  EXPECT_EQ(t["s"], -128);
  // is_number_integer is also true for unsigned numbers, so the second test is what proves the
  // value is signed. The same byte 0x80 reads as -128 here and as 128 in the unsigned field.
  EXPECT_TRUE(t["s"].is_number_integer() && !t["s"].is_number_unsigned());
  EXPECT_EQ(t["u"], 128u);
  EXPECT_TRUE(t["u"].is_number_unsigned());
  EXPECT_EQ(t["l"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(r.encode(t), hx("80 80 FF FF FF FF FF FF FF FF"));
}

TEST(TextFields, FixedTextKeepsNulsAndShortInput) {
  OrvikStrFixedLenField f("s", nullptr, 16);
  Bytes enc;
  f.addfield(enc, ordered_json("abc"));
  ByteReader in(enc);
  // The padding stays in the value: 3 characters plus 13 NULs make 16. The expected string is
  // built with an explicit count because a plain literal would stop at the first NUL.
  EXPECT_EQ(f.getfield(in), std::string("abc") + std::string(13, '\0'));
  EXPECT_TRUE(in.at_end());

  Bytes three = hx("61 62 E9");
  ByteReader short_in(three);
  ordered_json v = f.getfield(short_in);
  // Wire byte E9 is held as its two-byte UTF-8 form C3 A9. Stored raw, it would be invalid UTF-8
  // and make the dump below throw.
  EXPECT_EQ(v, "ab\xC3\xA9");
  EXPECT_TRUE(short_in.at_end());
  EXPECT_NO_THROW((void)v.dump());
}

TEST(TextFields, StringStopsAtNulAndLeavesIt) {
  Bytes data{'a', 'b', 0, 'c', 'd'};
  ByteReader in(data);
  EXPECT_EQ(OrvikStringField("s").getfield(in), "ab");
  EXPECT_EQ(ByteToHex(in.rest()), "00 63 64");

  OrvikHelperClass r("T", {OrvikStringField("s"), OrvikByteStringField("rest")});
  ordered_json t = r.decode(data);
  EXPECT_EQ(t["s"], "ab");
  // The NUL left behind by the first field becomes the first character of the second. That is why
  // encoding the table gives the original five bytes back even though the string field writes no
  // terminator. The explicit length 3 keeps the leading NUL in the expected string.
  EXPECT_EQ(t["rest"], std::string("\0cd", 3));
  EXPECT_EQ(r.encode(t), data);
  EXPECT_EQ(r.decode(Bytes{'x', 'y'}).dump(), R"({"s":"xy","rest":""})");
}

TEST(TextFields, BinaryValuesEncodeRaw) {
  ordered_json t = ordered_json::object();
  // A binary value goes out byte for byte with no UTF-8 conversion, so a lone FF is acceptable.
  // The fixed-length field still pads it to its width, and the byte string does not.
  t["s"] = ordered_json::binary({0x00, 0xFF, 0x41});
  EXPECT_EQ(one(OrvikStrFixedLenField("s", nullptr, 4)).encode(t), hx("00 FF 41 00"));
  EXPECT_EQ(one(OrvikByteStringField("s")).encode(t), hx("00 FF 41"));
}

TEST(TextFields, ConcurrentDecodersShareOneDescriptor) {
  // Variable-length fields keep nothing per decode, so one layout serves many threads.
  const OrvikHelperClass r("T", {OrvikStringField("name"), OrvikByteField("nul"), OrvikByteStringField("tail")});
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start, so each thread writes only its own
  // element and needs no lock. The counters are read after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Name and tail lengths differ per thread, 1 and 2 bytes for thread 0 up to 10 and 5 for
      // thread 3, so a length leaking from one decode into another would show up as a mismatch.
      std::string name(static_cast<size_t>(t) * 3 + 1, static_cast<char>('a' + t));
      Bytes frame(name.begin(), name.end());
      frame.push_back(0);
      frame.insert(frame.end(), static_cast<size_t>(t) + 2, static_cast<uint8_t>('0' + t));
      for (int i = 0; i < 2000; ++i) {
        ordered_json v = r.decode(frame);
        if (v["name"] != name || v["nul"] != 0u || v["tail"].get<std::string>().size() != static_cast<size_t>(t) + 2)
          ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(AddressFields, DecodeForms) {
  OrvikHelperClass r("A", {OrvikMACField("mac"), OrvikIPField("ip"), OrvikIPv6Field("ip6")});
  Bytes data = hx("00 1A 2B FF 01 10 C0 A8 01 02 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01");
  ordered_json t = r.decode(data);
  EXPECT_EQ(t.dump(), R"({"mac":"00:1a:2b:ff:01:10","ip":"192.168.1.2","ip6":"2001:db8::1"})");
  EXPECT_EQ(r.encode(t), data);

  // Cut short, each yields what is there: partial MAC pairs, no address.
  EXPECT_EQ(r.decode(hx("01 02 03")).dump(), R"({"mac":"01:02:03","ip":"","ip6":""})");
  // Eleven bytes cover the MAC and the IPv4 address and leave one for IPv6, which is too few for
  // an address and decodes as empty text.
  EXPECT_EQ(r.decode(hx("00 00 00 00 00 00 0A 00 00 01 FF")).dump(), R"({"mac":"00:00:00:00:00:00","ip":"10.0.0.1","ip6":""})");
}

TEST(AddressFields, WideIpv6FieldConsumesAllItsBytes) {
  OrvikHelperClass r("A", {OrvikIPv6Field("ip6", "", 18), OrvikByteField("after")});
  // The two EE bytes after the 16 address bytes belong to the field's width of 18. They are
  // consumed but not shown in the value, so the next field reads 07.
  ordered_json t = r.decode(hx("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 EE EE 07"));
  EXPECT_EQ(t.dump(), R"({"ip6":"::1","after":7})");
  EXPECT_EQ(r.length(), 19u);
}

TEST(BitFields, DecodeBackTheEncodedValues) {
  OrvikHelperClass w("Word", {OrvikBitField("a", 0, 4), OrvikBitField("b", 0, 13), OrvikBitField("c", 0, 3),
                              OrvikBitField("d", 0, 12)});
  EXPECT_EQ(w.decode(hx("FF FF 80 00")).dump(), R"({"a":15,"b":8191,"c":0,"d":0})");
  // Traced on 0x12345678: the top 4 bits are 1, the next 13 are (value >> 15) & 0x1FFF = 1128, the
  // next 3 are (value >> 12) & 7 = 5, and the low 12 are 0x678 = 1656.
  EXPECT_EQ(w.decode(hx("12 34 56 78")).dump(), R"({"a":1,"b":1128,"c":5,"d":1656})");
  EXPECT_EQ(w.encode(js(R"({"a":1,"b":1128,"c":5,"d":1656})")), hx("12 34 56 78"));

  ordered_json flags = flags_record().decode(hx("00 50"));
  EXPECT_EQ(flags.dump(),
            R"({"reserved":0,"remote_stable":1,"remote_evaluating":0,"local_stable":1,"local_evaluating":0,)"
            R"("critical_event":0,"dying_gasp":0,"link_fault":0})");
  // 0x8001 >> 7 is 256, the top bit of the 9-bit field, while the lowest bit is link_fault. The
  // pair pins both ends of the word.
  EXPECT_EQ(flags_record().decode(hx("80 01"))["reserved"], 256u);
  EXPECT_EQ(flags_record().decode(hx("80 01"))["link_fault"], 1u);
}

TEST(BitFields, VlanRowRoundTripsWithPadsZero) {
  Bytes golden = hx("F8 00 00 00 F8 00 00 00 00 0F 00 00 00 00 00 00");
  ordered_json t = vlan_row().decode(golden);
  EXPECT_EQ(t["filter_outer_priority"], 15u);
  EXPECT_EQ(t["filter_outer_vid"], 4096u);
  EXPECT_EQ(t["filter_inner_vid"], 4096u);
  EXPECT_EQ(t["treatment_outer_priority"], 15u);
  EXPECT_EQ(t["pad1"], 0u);
  EXPECT_EQ(t["pad3"], 0u);
  EXPECT_EQ(vlan_row().encode(t), golden);
  EXPECT_EQ(vlan_row().length(), 16u);
}

TEST(BitFields, ShortInputDecodesZero) {
  // The first field needs 9 bits and so two bytes. With one available it gives 0 and consumes it,
  // leaving nothing for the one-bit flags.
  EXPECT_EQ(flags_record().decode(hx("FF")).dump(),
            R"({"reserved":0,"remote_stable":0,"remote_evaluating":0,"local_stable":0,"local_evaluating":0,)"
            R"("critical_event":0,"dying_gasp":0,"link_fault":0})");
  // Each field reads the smallest word that holds it: the 4-bit priority still
  // fits, the 13-bit VID after it would need a third byte.
  ordered_json row = vlan_row().decode(hx("F8 00 00 00 F8 00"));
  EXPECT_EQ(row["filter_outer_priority"], 15u);
  EXPECT_EQ(row["filter_inner_priority"], 15u);
  // The VID starts 4 bits into its byte, and 4 + 13 = 17 bits span three bytes where two remain.
  EXPECT_EQ(row["filter_inner_vid"], 0u);
  EXPECT_EQ(row["treatment_inner_vid"], 0u);
}

TEST(BitFields, StandaloneOffsetsFollowTheWord) {
  // The widths 3, 6 and 7 fill two bytes, with the middle field split across them. The caller owns
  // the offset and must pass the same variable through the whole run.
  OrvikBitField a("a", 0, 3), b("b", 0, 6), c("c", 0, 7);
  Bytes out;
  unsigned offset = 0;
  a.addfield(out, ordered_json(5), offset);
  EXPECT_EQ(offset, 3u);
  b.addfield(out, ordered_json(0x3F), offset);
  // 3 + 6 = 9 bits, so one byte is complete and one bit of the next is used.
  EXPECT_EQ(offset, 1u);
  EXPECT_EQ(out.size(), 2u);
  c.addfield(out, ordered_json(0x55), offset);
  EXPECT_EQ(offset, 0u);
  // The bits are 101, 111111 and 1010101, which regroup as 10111111 11010101.
  EXPECT_EQ(out, hx("BF D5"));

  ByteReader in(out);
  offset = 0;
  EXPECT_EQ(a.getfield(in, offset), 5u);
  EXPECT_EQ(b.getfield(in, offset), 0x3Fu);
  // Only the filled byte has been passed; the reader stays on the second one, whose first bit is
  // already used, until the last field completes it.
  EXPECT_EQ(in.position(), 1u);
  EXPECT_EQ(c.getfield(in, offset), 0x55u);
  EXPECT_TRUE(in.at_end());
}

TEST(Layouts, LengthsAndRefusedShapes) {
  EXPECT_EQ(flags_record().length(), 2u);
  // The terms follow the layout: the two bit fields share the single 1 after the 8, the container
  // adds 3, and the trailing byte string counts as 0.
  EXPECT_EQ(mixed_record().length(), 1u + 1 + 2 + 4 + 8 + 1 + 6 + 4 + 16 + 16 + 3);
  EXPECT_EQ(OrvikFixedContainer("c", {OrvikByteField("a"), OrvikMACField("m"), OrvikStrFixedLenField("s", "", 3)}).sz(),
            10u);

  using Fields = FieldList;
  // The refusals, in order: a run left open before a byte-aligned field, one left open at the end,
  // a field needing 7 + 26 = 33 bits of word, a bit field inside a container, bit widths of 0 and
  // 33, an IPv6 width under 16, and a zero-length text.
  for (const auto& make : std::vector<std::function<void()>>{
           [] { OrvikHelperClass("x", Fields{OrvikBitField("a", 0, 4), OrvikShortField("b")}); },
           [] { OrvikHelperClass("x", Fields{OrvikBitField("a", 0, 4)}); },
           [] { OrvikHelperClass("x", Fields{OrvikBitField("a", 0, 7), OrvikBitField("b", 0, 26)}); },
           [] { OrvikFixedContainer("c", Fields{OrvikBitField("a", 0, 8)}); },
           [] { OrvikBitField("a", 0, 0); },
           [] { OrvikBitField("a", 0, 33); },
           [] { OrvikIPv6Field("a", "", 15); },
           [] { OrvikStrFixedLenField("a", "", 0); },
       })
    EXPECT_THROW(make(), std::invalid_argument);
}

TEST(Records, MixedRecordRoundTripsAndKeepsOrder) {
  OrvikHelperClass r = mixed_record();
  // The keys are deliberately not in layout order, with data first, and info omits major. The
  // bytes must still follow the layout and fill in the member default of 1.
  ordered_json in = js(R"({"data": "tail", "code": 200, "temperature": -40, "length": 513, "sequence": 4000000000,
                          "octets": 1099511627776, "kind": 5, "mode": 17, "mac": "2a:ea:15:00:00:01",
                          "ipv4": "10.1.2.3", "ipv6": "fe80::1", "network_id": "net-1",
                          "info": {"minor": 258}})");
  Bytes enc = r.encode(in);
  // The bit pair 5 and 17 packs as 101 10001, which is B1, and -40 is D8 in two's complement.
  EXPECT_EQ(ByteToHex(enc),
            "C8 D8 02 01 EE 6B 28 00 00 00 01 00 00 00 00 00 B1 2A EA 15 00 00 01 0A 01 02 03 "
            "FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 "
            "6E 65 74 2D 31 00 00 00 00 00 00 00 00 00 00 00 01 01 02 74 61 69 6C");
  ordered_json out = r.decode(enc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "temperature", "length", "sequence", "octets", "kind", "mode",
                                            "mac", "ipv4", "ipv6", "network_id", "info", "data"}));
  EXPECT_EQ(out["temperature"], -40);
  EXPECT_EQ(out["network_id"], std::string("net-1") + std::string(11, '\0'));
  EXPECT_EQ(out["info"].dump(), R"({"major":1,"minor":258})");
  // Encoding the decoded table gives the same bytes because the decoded text keeps its NUL padding
  // and still fills the 16-byte width.
  EXPECT_EQ(r.encode(out), enc);
}

TEST(Records, DefaultsFillAbsentKeys) {
  Bytes enc = mixed_record().encode(ordered_json::object());
  // The sizes agree because the one variable-length field has no default and writes nothing.
  EXPECT_EQ(enc.size(), mixed_record().length());
  ordered_json t = mixed_record().decode(enc);
  EXPECT_EQ(t["code"], 7u);
  EXPECT_EQ(t["temperature"], -5);
  EXPECT_EQ(t["sequence"], 1u);
  EXPECT_EQ(t["kind"], 2u);
  EXPECT_EQ(t["mac"], "00:00:00:00:00:01");
  EXPECT_EQ(t["ipv4"], "0.0.0.0");
  // The empty default went out as 16 zero bytes, which decode to the compressed form, so the
  // default's text does not come back.
  EXPECT_EQ(t["ipv6"], "::");
  EXPECT_EQ(t["info"].dump(), R"({"major":1,"minor":2})");
  EXPECT_EQ(t["data"], "");
}

TEST(Records, RepeatedNameKeepsOneKeyWithTheLastValue) {
  OrvikHelperClass r("R", {OrvikByteField("x"), OrvikByteField("y"), OrvikByteField("x")});
  EXPECT_EQ(r.decode(hx("01 02 03")).dump(), R"({"x":3,"y":2})");
  // A table has one value per key, so both x positions receive it. Re-encoding the decoded table
  // above would give 03 02 03, not the original 01 02 03.
  EXPECT_EQ(r.encode(js(R"({"x": 9, "y": 8})")), hx("09 08 09"));
}

TEST(Records, DecodeContinuesFromAReader) {
  Bytes two = hx("00 06 00 01 00 05 FF FF 00 06 00 01 00 07 00 00 AA");
  // Each decode consumes exactly one 8-byte header, so the second call starts at offset 8 and the
  // final byte stays for the caller.
  ByteReader in(two);
  EXPECT_EQ(EncapChannelHdr::instance().decode(in)["chan_id"], 5u);
  EXPECT_EQ(EncapChannelHdr::instance().decode(in)["chan_id"], 7u);
  EXPECT_EQ(ByteToHex(in.rest()), "AA");
}

}  // namespace
}  // namespace wuro
