// The EAP layers, the Packet container and MacAddress.

#include <gtest/gtest.h>

#include <unordered_set>

#include "common/clock.h"
#include "kesta/codec/eap.h"
#include "kesta/codec/frame_layers.h"
#include "kesta/codec/mac_address.h"
#include "kesta/codec/packet.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace kesta {
namespace {

using testkit::kesta::unhex;

// Golden EAP packets: each decodes to its layer's fields and encodes back.
struct EapGolden {
  // The whole packet in hex, with its EAP length equal to its size, since the test compares the
  // packed result with these bytes.
  const char* hex;
  std::string_view kind;
  EapCode code;
  uint8_t id;
  std::string fields;  // the layer's text form
};

// One packet for each layer class, plus a second identity. The empty identity, the TLS packet
// without data and the MD5 packet with extra data cover the optional parts.
TEST(EapLayers, GoldenPacketsDecodeAndEncodeBack) {
  const std::vector<EapGolden> cases = {
      {"0101000501", "EapIdentity", EapCode::REQUEST, 1, "EapIdentity: code: 1, packet_id: 1, identity: ''"},
      {"0202000c01c3a96c6f697365", "EapIdentity", EapCode::RESPONSE, 2,
       "EapIdentity: code: 2, packet_id: 2, identity: '\xc3\xa9loise'"},
      {"02030007030419", "EapLegacyNak", EapCode::RESPONSE, 3,
       "EapLegacyNak: code: 2, packet_id: 3, desired_types: 0x0419"},
      {"0104000e0404a1b2c3d46b657374", "EapMd5Challenge", EapCode::REQUEST, 4,
       "EapMd5Challenge: code: 1, packet_id: 4, challenge: a1b2c3d4, extra_data: '6b657374'"},
      {"010500060d20", "EapTLS", EapCode::REQUEST, 5,
       "EapTLS: packet_id: 5, flags: 32/0x20, extra_data: 0 : ''"},
      {"020600081580abcd", "EapTTLS", EapCode::RESPONSE, 6,
       "EapTTLS: packet_id: 6, flags: 128/0x80, extra_data: 2 : 'abcd'"},
      {"01070007190001", "EapPEAP", EapCode::REQUEST, 7, "EapPEAP: packet_id: 7, flags: 0/0x00, extra_data: 1 : '01'"},
      {"03080004", "EapSuccess", EapCode::SUCCESS, 8, "EapSuccess: packet_id: 8"},
      {"04090004", "EapFailure", EapCode::FAILURE, 9, "EapFailure: packet_id: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = unhex(c.hex);
    auto eap = Eap::parse(bytes);
    // A parse can end in a value, an error or nothing. The message tells the last two apart and
    // asks for error() only when there is one.
    ASSERT_TRUE(eap.has_value()) << (eap.is_error() ? eap.error().message : "none");
    EXPECT_EQ(eap.value()->kind(), c.kind);
    EXPECT_EQ(eap.value()->code(), c.code);
    EXPECT_EQ(eap.value()->identifier(), c.id);
    EXPECT_EQ(eap.value()->to_text(), c.fields);
    // Checks length() apart from pack(), because it is computed from type_data_length rather than
    // from the bytes written.
    EXPECT_EQ(eap.value()->length(), bytes.size());
    EXPECT_EQ(eap.value()->pack(), bytes);
  }
}

TEST(EapLayers, ParseFailuresAndCodesWithoutLayer) {
  // A kind means that parse must fail with it; nullopt means that it must return nothing, without
  // an error. Most inputs break one rule only: 0101000901616c, for example, claims 9 bytes and has
  // 7.
  const std::vector<std::pair<const char*, std::optional<ParseErrorKind>>> cases = {
      {"010100", ParseErrorKind::truncated},          // three bytes
      {"01010004", ParseErrorKind::bad_length},       // a request without a type
      {"0101000901616c", ParseErrorKind::truncated},  // EAP length beyond the bytes
      {"010100051a", ParseErrorKind::unknown_type},   // type 26
      {"0101000502", ParseErrorKind::unknown_type},   // type 2 (Notification) has no layer here
      {"0101000504", ParseErrorKind::bad_value},      // MD5 without its value length
      {"0101000515", ParseErrorKind::bad_value},      // TTLS without flags
      {"0201000601ff", ParseErrorKind::bad_value},    // identity not UTF-8
      {"0201000801eda080", ParseErrorKind::bad_value},  // a UTF-16 surrogate in UTF-8 form
      {"05010004", std::nullopt},                     // Initialize: no layer, no error
      {"06010004", std::nullopt},
  };
  for (const auto& [hex, kind] : cases) {
    SCOPED_TRACE(hex);
    auto eap = Eap::parse(unhex(hex));
    if (kind) {
      ASSERT_TRUE(eap.is_error());
      EXPECT_EQ(eap.error().kind, *kind) << eap.error().message;
    } else {
      EXPECT_TRUE(eap.is_none());
    }
  }
}

// Tests both sides of the limit: 128 bytes are shown in full without dots, and 129 show the same
// hex followed by "...". The size printed remains the real one, 129. Using two classes also shows
// that the prefix comes from kind().
TEST(EapLayers, TlsTextCutsTheDataAfter128Bytes) {
  std::string hex128;
  for (int i = 0; i < 128; ++i) hex128 += "ab";
  EXPECT_EQ(EapTLS(EapCode::RESPONSE, 1, 0xc0, Bytes(128, 0xab)).to_text(),
            "EapTLS: packet_id: 1, flags: 192/0xc0, extra_data: 128 : '" + hex128 + "'");
  EXPECT_EQ(EapPEAP(EapCode::RESPONSE, 1, 0xc0, Bytes(129, 0xab)).to_text(),
            "EapPEAP: packet_id: 1, flags: 192/0xc0, extra_data: 129 : '" + hex128 + "...'");
}

// A layer whose parsed offset can be set, to tell recorded offsets from sums.
class OffsetLayer final : public Layer {
 public:
  // An offset of -1 stands for a layer with no recorded position. kind is kept as a view, so the
  // text passed in must outlive the layer; the tests pass literals.
  OffsetLayer(std::string_view kind, size_t length, int offset) : kind_(kind), length_(length), offset_(offset) {}
  std::string_view kind() const override { return kind_; }
  size_t length() const override { return length_; }
  // Writes the length as the fill byte, so the built output shows which layer produced each part.
  void pack_into(Bytes& out) const override { out.insert(out.end(), length_, static_cast<uint8_t>(length_)); }
  std::string to_text() const override { return std::string(kind_); }
  int offset() const override { return offset_; }

 private:
  std::string_view kind_;
  size_t length_;
  int offset_;
};

TEST(PacketLayers, ReplacesInPlaceAndIndexesByOffsetOrSum) {
  common::ManualClock clock;
  // Must be in place before the first Packet, whose default timestamp is compared with this manual
  // clock.
  common::ScopedDefaultClock scoped(clock);
  Packet p;
  EXPECT_EQ(p.timestamp(), clock.wall_now().time_since_epoch().count());
  // A timestamp that is passed in is kept and the clock is not used.
  EXPECT_EQ(Packet(5).timestamp(), 5);

  p.add_layer(std::make_shared<const OffsetLayer>("A", 2, -1));
  p.add_layer(std::make_shared<const OffsetLayer>("B", 3, -1));
  // A null layer is ignored, which is why three layers are expected below.
  p.add_layer(nullptr);
  p.add_layer(std::make_shared<const OffsetLayer>("C", 1, 40));
  // A second A takes the first one's place, not the end.
  p.add_layer(std::make_shared<const OffsetLayer>("A", 4, -1));
  ASSERT_EQ(p.layers().size(), 3u);
  EXPECT_EQ(p.layers()[0]->length(), 4u);
  EXPECT_EQ(p.to_text(), "A / B / C");
  // Four 4s come from the second A, three 3s from B and a single 1 from C; no 2s remain of the
  // first A.
  EXPECT_EQ(p.build(), (Bytes{4, 4, 4, 4, 3, 3, 3, 1}));

  EXPECT_EQ(p.get_index("A"), 0);
  // B has no offset of its own, so its index is the length of what precedes it: 4 from the
  // replacing A, not 2 from the first.
  EXPECT_EQ(p.get_index("B"), 4);
  EXPECT_EQ(p.get_index("C"), 40);  // its own offset wins
  EXPECT_EQ(p.get_index("D"), -1);
  EXPECT_FALSE(p.has_layer("D"));
  EXPECT_EQ(p.get_layer("D"), nullptr);
  // The static form sums in the order of the list given. B comes first here with length 3, so A is
  // at 3 although it is at 0 in the packet.
  EXPECT_EQ(Packet::get_layer_index_from_list({p.layers()[1], p.layers()[0]}, "A"), 3);
}

TEST(MacAddressText, AcceptedAndRefusedForms) {
  // Each group may have one or two hex digits in either case; the text form is always lower case
  // with two digits.
  const std::vector<std::pair<const char*, const char*>> good = {
      {"02:00:00:00:00:01", "02:00:00:00:00:01"},
      {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
      {"2:0:0:0:0:a", "02:00:00:00:00:0a"},
  };
  for (const auto& [in, text] : good) {
    SCOPED_TRACE(in);
    auto m = MacAddress::from_string(in);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text(), text);
  }
  // In order: empty text, five groups, seven groups, a three-digit group, dashes, a non-hex digit,
  // an empty group and a trailing space.
  for (const char* bad : {"", "02:00:00:00:00", "02:00:00:00:00:01:02", "002:00:00:00:00:01", "02-00-00-00-00-01",
                          "02:00:00:00:00:0g", "02:00:00:00::01", "02:00:00:00:00:01 "}) {
    SCOPED_TRACE(bad);
    auto m = MacAddress::from_string(bad);
    ASSERT_TRUE(m.is_error());
    EXPECT_EQ(m.error().message, fmt::format("'{}' does not appear to be a MAC address", bad));
  }
  // The destination is valid, so the error has to come from the source text.
  auto e = Ethernet::from_text("02:00:00:00:00:01", "nope", kEtherTypeEapol);
  ASSERT_TRUE(e.is_error());
  EXPECT_EQ(e.error().message, "'nope' does not appear to be a MAC address");
}

TEST(MacAddressValue, EqualityHashDisplayAndInterfaces) {
  const auto a = MacAddress::from_string("0a:0b:0c:0d:0e:0f").value();
  // The same six bytes written with single upper-case digits, so equality must rest on the value
  // and not on the spelling.
  const auto b = MacAddress::from_string("A:B:C:D:E:F").value();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, MacAddress::from_string("0a:0b:0c:0d:0e:10").value());
  // A single entry remains only if equal addresses also hash alike.
  std::unordered_set<MacAddress> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(a.display(), "MacAddress.from_string('0a:0b:0c:0d:0e:0f')");

  // Reads the real interfaces of the machine, so the test needs a loopback named lo, whose
  // hardware address on Linux is all zeros.
  auto lo = MacAddress::from_interface("lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().message;
  EXPECT_EQ(lo->text(), "00:00:00:00:00:00");
  auto missing = MacAddress::from_interface("nosuchif0");
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error().message, "Unable to find interface 'nosuchif0' in the local interfaces");
}

TEST(EapolTypes, HasValue) {
  // Runs past both ends of the valid range 0 to 8, with -1 below and 9 and 10 above.
  for (int v = -1; v <= 10; ++v) EXPECT_EQ(eapol_type_has_value(v), v >= 0 && v <= 8) << v;
}

}  // namespace
}  // namespace kesta
