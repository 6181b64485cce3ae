/*
 * Pins the RADIUS attribute codec from both ends: bytes to objects and text, and objects back to
 * the same bytes. The factory tests feed single values to get_attribute, which ends in a typed
 * attribute, a raw UnsupportedAttribute or an error. The walk tests give whole attribute areas to
 * extract_attributes, which splits them by their length bytes, joins runs of EAP-Message pieces
 * and counts offsets from the start of the area. The remaining tests cover attributes built
 * locally and the digest and UTF-8 helpers in wire. Expected texts are compared exactly, so a
 * change of wording or number format in the codec has to be made here too.
 */
#include "kesta/codec/radius_attributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesta/codec/wire.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace kesta {
namespace {

using testkit::kesta::unhex;

// An attribute decoded from its value at an offset: its class and its text.
struct FactoryCase {
  uint8_t type;
  // Hex of the value alone, without the type and length bytes; the loop adds those two when it
  // rebuilds the wire form.
  const char* value;
  std::string_view kind;
  // Doubles as the trace label, so a failed expectation names its case.
  std::string text;
};

TEST(RadiusAttributeFactory, EachClassDecodesAndShowsItsValue) {
  // Len counts the two header bytes: 626f62 is 3 bytes, hence Len 5, and a 16-byte address gives
  // 18. Numbers are big-endian, so 00010000 prints as 65536. The EAP value 03070004 reads as code
  // 3, identifier 7, length 4. Typed attributes print offset and length in decimal and hex, raw
  // ones in decimal only.
  const std::vector<FactoryCase> cases = {
      {1, "626f62", "UserName", "RadiusAttribute: USERNAME [1/0x01], Offset: 20/0x14, Len: 5/0x05, Val: bob"},
      {4, "0a000001", "NasIpAddress",
       "RadiusAttribute: NAS_IP_ADDRESS [4/0x04], Offset: 20/0x14, Len: 6/0x06, Val: 10.0.0.1"},
      {5, "00010000", "NasPort", "RadiusAttribute: NAS_PORT [5/0x05], Offset: 20/0x14, Len: 6/0x06, Val: 65536"},
      {6, "00000002", "ServiceType",
       "RadiusAttribute: SERVICE_TYPE [6/0x06], Offset: 20/0x14, Len: 6/0x06, Val: 2"},
      {24, "00ff10", "State", "RadiusAttribute: STATE [24/0x18], Offset: 20/0x14, Len: 5/0x05, Val: 00ff10"},
      {26, "0000013701", "VendorSpecific",
       "RadiusAttribute: VENDOR_SPECIFIC [26/0x1a], Offset: 20/0x14, Len: 7/0x07, Val: 0000013701"},
      {30, "61612d6262", "CalledStationId",
       "RadiusAttribute: CALLED_STATION_ID [30/0x1e], Offset: 20/0x14, Len: 7/0x07, Val: aa-bb"},
      {31, "6363", "CallingStationId",
       "RadiusAttribute: CALLING_STATION_ID [31/0x1f], Offset: 20/0x14, Len: 4/0x04, Val: cc"},
      {32, "6e6173", "NasIdentifier",
       "RadiusAttribute: NAS_IDENTIFIER [32/0x20], Offset: 20/0x14, Len: 5/0x05, Val: nas"},
      {61, "0000000f", "NasPortType",
       "RadiusAttribute: NAS_PORT_TYPE [61/0x3d], Offset: 20/0x14, Len: 6/0x06, Val: 15"},
      {79, "03070004", "EapMessage",
       "RadiusAttribute: EAP_MESSAGE [79/0x4f], Offset: 20/0x14, Len: 6/0x06, Val: EapSuccess: packet_id: 7"},
      {80, "000102030405060708090a0b0c0d0e0f", "MessageAuthenticator",
       "RadiusAttribute: MESSAGE_AUTHENTICATOR [80/0x50], Offset: 20/0x14, Len: 18/0x12, Val: "
       "000102030405060708090a0b0c0d0e0f"},
      {87, "706f72742d31", "NasPortId",
       "RadiusAttribute: NAS_PORT_ID [87/0x57], Offset: 20/0x14, Len: 8/0x08, Val: port-1"},
      {95, "20010db8000000000000000000000001", "NasIpv6Address",
       "RadiusAttribute: NAS_IPV6_ADDRESS [95/0x5f], Offset: 20/0x14, Len: 18/0x12, Val: 2001:db8::1"},
      // Values their class refuses, and types outside the fourteen, stay raw.
      {200, "abcd", "UnsupportedAttribute", "UnsupportedAttribute: [200/0xc8], Offset: 20, Len: 4. Val: abcd"},
      {1, "ff", "UnsupportedAttribute", "UnsupportedAttribute: [1/0x01], Offset: 20, Len: 3. Val: ff"},
      {4, "0a0000", "UnsupportedAttribute", "UnsupportedAttribute: [4/0x04], Offset: 20, Len: 5. Val: 0a0000"},
      {95, "20010db8", "UnsupportedAttribute", "UnsupportedAttribute: [95/0x5f], Offset: 20, Len: 6. Val: 20010db8"},
      {80, "0001", "UnsupportedAttribute", "UnsupportedAttribute: [80/0x50], Offset: 20, Len: 4. Val: 0001"},
      {79, "010100061a00", "UnsupportedAttribute",
       "UnsupportedAttribute: [79/0x4f], Offset: 20, Len: 8. Val: 010100061a00"},
      {79, "0201000601ff", "UnsupportedAttribute",
       "UnsupportedAttribute: [79/0x4f], Offset: 20, Len: 8. Val: 0201000601ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = unhex(c.value);
    auto a = Attribute::get_attribute(c.type, value, 20);
    // The assertion has to stop the test here because the lines below dereference the value. The
    // message tells an error from an empty result, the two ways a parse can miss.
    ASSERT_TRUE(a.has_value()) << (a.is_error() ? a.error().message : "none");
    EXPECT_EQ(a.value()->kind(), c.kind);
    EXPECT_EQ(a.value()->type(), c.type);
    EXPECT_EQ(a.value()->offset(), 20);
    EXPECT_EQ(a.value()->to_text(), c.text);
    // Re-encoded, every attribute is what it was read from.
    Bytes wire{c.type, static_cast<uint8_t>(value.size() + 2)};
    // A raw attribute must pass this as well: a value its class refuses still has to be written
    // back byte for byte.
    wire.insert(wire.end(), value.begin(), value.end());
    EXPECT_EQ(a.value()->pack(), wire);
  }
}

// The counterpart of the raw cases above: a wrong size is not treated alike everywhere. A 3-byte
// address is kept raw, while a 3-byte number is an error, and so is an EAP packet with a broken
// header. Moving a type from one group to the other changes whether a whole message is rejected.
TEST(RadiusAttributeFactory, ValuesThatFailTheParse) {
  const std::vector<std::pair<uint8_t, const char*>> cases = {
      {5, "000100"},      // a number of 3 bytes
      {61, "0000000f00"},  // and of 5
      {79, "0101"},       // EAP shorter than its header
      {79, "05010004"},   // EAP code 5
      {79, ""},
  };
  for (const auto& [type, hex] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(Attribute::get_attribute(type, unhex(hex), 0).is_error());
  }
}

TEST(RadiusAttributeWalk, HeaderAndLengthFailures) {
  // The length byte covers its own two-byte header, so 0 and 1 are as broken as a length past the
  // end. The available count includes that header too: 1805aa asks for 5 bytes and has 3. In the
  // first case a whole 5-byte attribute is followed by a lone type byte, and the good attribute
  // does not save the walk.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"0105626f6218", "Truncated RADIUS TLV header: Required 2 bytes, but only 1 available"},
      {"1800", "Truncated RADIUS TLV data: Attr Type: 24, Required 0 bytes, but only 2 available"},
      {"1801aa", "Truncated RADIUS TLV data: Attr Type: 24, Required 1 bytes, but only 3 available"},
      {"1805aa", "Truncated RADIUS TLV data: Attr Type: 24, Required 5 bytes, but only 3 available"},
      // A broken piece inside a run of EAP-Message pieces.
      {"4f0603070004 4f00", "Truncated RADIUS TLV data: Attr Type: 79, Required 0 bytes, but only 2 available"},
  };
  for (const auto& [hex, message] : cases) {
    SCOPED_TRACE(hex);
    auto r = Attribute::extract_attributes(unhex(hex));
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message, message);
  }
  // An area of no bytes is a valid, empty list, neither an error nor a missing result.
  auto empty = Attribute::extract_attributes({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty.value().empty());
}

TEST(RadiusAttributeWalk, GatheredPiecesKeptRawAreWrittenAsPiecesAgain) {
  // An EAP request of type 26 (no layer here) of 300 bytes in two pieces.
  Bytes eap = {1, 1, 0x01, 0x2c, 26};
  // The EAP length field 0x012c is 300, so the filler has to bring the packet to exactly that
  // size.
  eap.resize(300, 0x5a);
  Bytes area = {79, 255};
  // An attribute holds at most 253 value bytes, as its length byte stops at 255. That leaves 300 -
  // 253 = 47 bytes for the second piece, whose length byte is 49.
  area.insert(area.end(), eap.begin(), eap.begin() + 253);
  area.insert(area.end(), {79, 49});
  area.insert(area.end(), eap.begin() + 253, eap.end());
  area.insert(area.end(), {24, 3, 0x77});
  auto r = Attribute::extract_attributes(area);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r.value().size(), 2u);
  const auto& raw = r.value()[0];
  EXPECT_EQ(raw->kind(), UnsupportedAttribute::kKind);
  // Both pieces count with their headers: 255 + 49 = 304, not 302 as a single header would give.
  EXPECT_EQ(raw->length(), 304u);
  // The trailing 3 bytes are the State attribute, which is not part of the joined one.
  EXPECT_EQ(raw->pack(), Bytes(area.begin(), area.end() - 3));
  // The next offset must step over every piece of the run, or a position computed from it would
  // point into the EAP data.
  EXPECT_EQ(r.value()[1]->offset(), 304);
}

TEST(RadiusAttributeBuilt, LocalAttributesShowNoOffset) {
  UserName u("bob");
  // An offset of -1 marks an attribute that was not read from a datagram; the text shows it as
  // "local".
  EXPECT_EQ(u.offset(), -1);
  EXPECT_EQ(u.to_text(), "RadiusAttribute: USERNAME [1/0x01], Offset: local, Len: 5/0x05, Val: bob");
  auto ip = NasIpAddress::from_text("192.0.2.7");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip.value()->pack(), unhex("0406c0000207"));
  // Text that is no address of the right family gives an empty result, not an error.
  EXPECT_TRUE(NasIpAddress::from_text("192.0.2").is_none());
  auto ip6 = NasIpv6Address::from_text("fe80::1");
  ASSERT_TRUE(ip6.has_value());
  EXPECT_EQ(ip6.value()->length(), 18u);
  EXPECT_TRUE(NasIpv6Address::from_text("192.0.2.7").is_none());
  // The default is a full-size placeholder, type 80 and length 18 with 16 zero bytes, which
  // ServerMessage relies on when it signs a request.
  EXPECT_EQ(MessageAuthenticator().pack(), unhex("5012 00000000000000000000000000000000"));
}

// The digests against the RFC 1321 and RFC 2104 vectors, and the strict
// UTF-8 rule every text item and attribute goes through.
TEST(CodecWire, DigestVectorsAndUtf8) {
  auto hex = [](const wire::Digest& d) { return hex_text(d); };
  auto text = [](std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(hex(wire::md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  // Pieces must hash as if joined, here as "abc". The Response Authenticator check depends on it,
  // since it passes four separate spans.
  EXPECT_EQ(hex(wire::md5({text("a"), text("bc")})), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(wire::hmac_md5(Bytes(16, 0x0b), text("Hi There"))), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(hex(wire::hmac_md5(text("Jefe"), text("what do ya want for nothing?"))),
            "750c783e6ab0b503eaa86e310a5db738");

  // The refused cases cover a missing or wrong continuation byte (c3, c328), overlong forms
  // (c0af), surrogates (eda080), code points above U+10FFFF (f4908080) and bytes that cannot start
  // a character (80, ff).
  const std::vector<std::pair<const char*, bool>> utf8 = {
      {"", true},         {"616263", true},   {"c3a9", true},     {"e282ac", true},   {"f09f9880", true},
      {"c3", false},      {"c328", false},    {"c0af", false},    {"e080af", false},  {"eda080", false},
      {"f4908080", false}, {"80", false},     {"ff", false},      {"f09f98", false},
  };
  for (const auto& [h, ok] : utf8) EXPECT_EQ(wire::valid_utf8(unhex(h)), ok) << h;
}

}  // namespace
}  // namespace kesta
