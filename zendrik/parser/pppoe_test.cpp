/*
 * Checks the PPPoE codec against byte strings spelled out by hand: decoding and writing back,
 * refusal of malformed input, and the vendor tag rewrite in both directions. Small builders put
 * messages together from tags, and the expected output is compared as whole messages, so a wrong
 * length field or tag order fails as well as a wrong value. Several tests share the PADI
 * constants, whose sizes the expected numbers depend on.
 */
#include "zendrik/parser/pppoe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendrik {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes written(const Pppoe& m) {
  Bytes out;
  m.write(out);
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 2516 PADI: Service-Name (empty) and Host-Uniq, then the Ethernet
// padding of a minimum frame (14 + 6 + 12 + 28 = 60).
const Bytes kPadiHeader = {0x11, 0x09, 0x00, 0x00, 0x00, 0x0c};
const Bytes kServiceName = {0x01, 0x01, 0x00, 0x00};
const Bytes kHostUniq = {0x01, 0x03, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef};
// Parentheses matter here: they give 28 zero bytes, where braces would give the two bytes 28 and
// 0.
const Bytes kPadding(28, 0x00);
// Must stay below its four parts: constants set up at run time in one source file are initialized
// in the order they are defined.
const Bytes kPadi = cat({kPadiHeader, kServiceName, kHostUniq, kPadding});

// The padding has to come back too, or the rewritten frame would be shorter than the one received.
TEST(PppoeTest, PadiDecodesAndWritesBackWithItsPadding) {
  auto m = Pppoe::parse(kPadi);
  ASSERT_TRUE(m.ok()) << to_text(m.error());
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->type, 1);
  EXPECT_EQ(m->code, static_cast<uint8_t>(PppoeCode::PADI));
  EXPECT_EQ(m->session_id, 0);
  ASSERT_EQ(m->tags.size(), 2u);
  EXPECT_EQ(m->tags[0], (PppoeTag{0x0101, {}}));
  EXPECT_EQ(m->tags[1], (PppoeTag{0x0103, {0xde, 0xad, 0xbe, 0xef}}));
  EXPECT_EQ(m->padding, kPadding);
  EXPECT_EQ(m->payload_length(), 12u);
  EXPECT_EQ(m->length(), kPadi.size());
  EXPECT_EQ(written(m.value()), kPadi);

  // A PADS: session id and version/type nibbles come back as they were.
  const Bytes pads = {0x23, 0x65, 0xbe, 0xef, 0x00, 0x00};
  // The nibbles 2 and 3 differ from each other and from the defaults of 1, so a swap or a value
  // left unset would show.
  m = Pppoe::parse(pads);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->version, 2);
  EXPECT_EQ(m->type, 3);
  EXPECT_EQ(m->session_id, 0xbeef);
  EXPECT_TRUE(m->tags.empty() && m->padding.empty());
  EXPECT_EQ(written(m.value()), pads);
}

// The two errors separate a message that ends too early (truncated) from a tag that does not fit
// the payload length (bad_length).
TEST(PppoeTest, MalformedMessagesGiveNone) {
  struct Case {
    const char* what;
    Bytes message;
    DecodeError error;
  };
  // In the tag header case the payload length is 2, so only the tag's type lies inside it; the two
  // zero bytes behind it are padding and must not be taken as the tag's length.
  const std::vector<Case> cases = {
      {"empty", {}, DecodeError::truncated},
      {"header cut short", {0x11, 0x09, 0x00, 0x00, 0x00}, DecodeError::truncated},
      {"payload past the bytes there", {0x11, 0x09, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x00},
       DecodeError::truncated},
      {"tag header cut short", {0x11, 0x09, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00, 0x00}, DecodeError::bad_length},
      // The value would reach into the padding: the payload length is what counts.
      {"tag past the payload",
       {0x11, 0x09, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x00, 0x04, 0xaa, 0xbb, 0xcc, 0xdd, 0x00},
       DecodeError::bad_length},
  };
  for (const auto& c : cases) {
    auto m = Pppoe::parse(c.message);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
  // Every cut of a good message inside its header or payload fails; cuts in
  // the padding only shorten it.
  for (size_t cut = 0; cut < kPadi.size(); ++cut) {
    auto m = Pppoe::parse(ByteView(kPadi).first(cut));
    // 18 is the 6-byte header plus the 12-byte payload. A cut at 17 leaves 11 payload bytes and
    // fails; a cut at 18 decodes with no padding.
    EXPECT_EQ(m.ok(), cut >= 18) << "cut at " << cut;
    if (m) {
      EXPECT_EQ(m->padding.size(), cut - 18);
    }
  }
}

// Vendor-specific tag 0x0105 of vendor 3561 with the given sub-tag bytes.
Bytes bbf_tag(const Bytes& sub_tags) {
  // The tag length counts the vendor id as well: four sub-tag bytes give 8. The last two bytes of
  // the id, 0x0d 0xe9, are 13 * 256 + 233 = 3561.
  const size_t len = 4 + sub_tags.size();
  return cat({{0x01, 0x05, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x00, 0x00, 0x0d, 0xe9},
              sub_tags});
}

// Pass the payload without its padding, since its size becomes the length field. The session id is
// fixed at 0x1234, so input and expected output agree on it.
Bytes header(uint8_t code, const Bytes& payload) {
  return {0x11, code, 0x12, 0x34, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
}

Bytes message(uint8_t code, std::initializer_list<Bytes> tags, const Bytes& padding = {}) {
  const Bytes payload = cat(tags);
  return cat({header(code, payload), payload, padding});
}

// Uses EXPECT and a plain return because the ASSERT macros work only in functions that return
// void. After a failed parse the empty result fails the caller's comparison too.
Bytes upstream(const Bytes& in, std::string_view circuit, std::string_view remote) {
  auto m = Pppoe::parse(in);
  EXPECT_TRUE(m.ok());
  if (!m) return {};
  EXPECT_TRUE(m->modify_vendor_tags(text_bytes(circuit), text_bytes(remote), false));
  return written(m.value());
}

TEST(PppoeTest, PadiGetsTheRelaysVendorTagFirst) {
  // Sub-tag 1 "c1", sub-tag 2 "r": 4 + 4 + 3 = 11 bytes of value; the
  // payload grows from 12 to 27 and the padding stays behind.
  const Bytes want = cat({{0x11, 0x09, 0x00, 0x00, 0x00, 0x1b},
                          {0x01, 0x05, 0x00, 0x0b, 0x00, 0x00, 0x0d, 0xe9, 0x01, 0x02, 'c', '1', 0x02, 0x01, 'r'},
                          kServiceName,
                          kHostUniq,
                          kPadding});
  EXPECT_EQ(upstream(kPadi, "c1", "r"), want);

  // Empty ids are still written, with length 0.
  const Bytes empty = upstream(message(0x09, {kServiceName}), "", "");
  // The tag is there even with nothing to report: its value is the vendor id and two empty
  // sub-tags, 8 bytes.
  EXPECT_EQ(empty, message(0x09, {bbf_tag({0x01, 0x00, 0x02, 0x00}), kServiceName}));
}

TEST(PppoeTest, UpstreamVendorTagCases) {
  // What the ids "c1" and "" turn into; the loop below must pass the same two ids.
  const Bytes relay_subs = {0x01, 0x02, 'c', '1', 0x02, 0x00};
  struct Case {
    const char* what;
    std::vector<Bytes> tags_in;
    std::vector<Bytes> tags_out;
  };
  // Vendor 9 with an empty sub-tag 1, which must not be mistaken for a circuit id of vendor 3561.
  const Bytes other_vendor = {0x01, 0x05, 0x00, 0x06, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00};
  // Two value bytes, too few to hold a vendor id.
  const Bytes short_value = {0x01, 0x05, 0x00, 0x02, 0x00, 0x00};
  // In the last case sub-tag 0x82 is complete and kept, while 0x81 claims 5 bytes with 2 left, so
  // it is dropped and the tag still gets rebuilt.
  const std::vector<Case> cases = {
      {"client sub-tags after the relay's",
       {kServiceName, bbf_tag({0x01, 0x03, 'o', 'l', 'd', 0x02, 0x01, 'x', 0x81, 0x03, 0x0a, 0x0b, 0x0c})},
       {bbf_tag(cat({relay_subs, {0x81, 0x03, 0x0a, 0x0b, 0x0c}})), kServiceName}},
      {"another vendor's tag is dropped", {other_vendor, kServiceName}, {bbf_tag(relay_subs), kServiceName}},
      {"a value without vendor id is dropped", {kServiceName, short_value}, {bbf_tag(relay_subs), kServiceName}},
      {"only the 3561 tag is rebuilt",
       {other_vendor, bbf_tag({0x82, 0x01, 0xff})},
       {bbf_tag(cat({relay_subs, {0x82, 0x01, 0xff}}))}},
      {"each 3561 tag is rebuilt",
       {bbf_tag({0x81, 0x00}), kHostUniq, bbf_tag({0x82, 0x01, 0x07})},
       {bbf_tag(cat({relay_subs, {0x81, 0x00}})), bbf_tag(cat({relay_subs, {0x82, 0x01, 0x07}})), kHostUniq}},
      {"the walk stops at a sub-tag cut short",
       {bbf_tag({0x82, 0x01, 0xff, 0x81, 0x05, 0x0a, 0x02})},
       {bbf_tag(cat({relay_subs, {0x82, 0x01, 0xff}}))}},
  };
  for (const auto& c : cases) {
    Bytes in_payload, out_payload;
    for (const auto& t : c.tags_in) in_payload.insert(in_payload.end(), t.begin(), t.end());
    for (const auto& t : c.tags_out) out_payload.insert(out_payload.end(), t.begin(), t.end());
    // Input and expected output each get a header of their own, because the rewrite changes the
    // payload length.
    const Bytes in = cat({header(0x19, in_payload), in_payload});
    const Bytes want = cat({header(0x19, out_payload), out_payload});
    EXPECT_EQ(upstream(in, "c1", ""), want) << c.what;
  }
}

// The subscriber must see the same message whatever vendor tags came from the other side, so one
// expected result serves all the cases.
TEST(PppoeTest, DownstreamGetsOneBareVendorTag) {
  // Length 4: the vendor id and no sub-tags.
  const Bytes bare = {0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x0d, 0xe9};
  const Bytes ac_name = {0x01, 0x02, 0x00, 0x03, 'b', 'n', 'g'};
  const Bytes other_vendor = {0x01, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00};
  struct Case {
    const char* what;
    Bytes in;
  };
  const std::vector<Case> cases = {
      {"no vendor tag", message(0x07, {ac_name, kServiceName}, kPadding)},
      {"the relay's own", message(0x07, {ac_name, bbf_tag({0x01, 0x01, 'c', 0x02, 0x00}), kServiceName}, kPadding)},
      {"several, of two vendors",
       message(0x07, {other_vendor, ac_name, bbf_tag({0x81, 0x00}), kServiceName, bbf_tag({})}, kPadding)},
  };
  const Bytes want = message(0x07, {bare, ac_name, kServiceName}, kPadding);
  for (const auto& c : cases) {
    auto m = Pppoe::parse(c.in);
    ASSERT_TRUE(m.ok()) << c.what;
    // The ids are given on purpose; the comparison below fails if they reach the output.
    ASSERT_TRUE(m->modify_vendor_tags(text_bytes("ignored"), text_bytes("ignored"), true)) << c.what;
    EXPECT_EQ(written(m.value()), want) << c.what;
  }
}

// One message goes through both refusals, one for each id, and must still write back as the
// original PADI.
TEST(PppoeTest, IdsTooLongForASubTagLeaveTheMessageAlone) {
  auto m = Pppoe::parse(kPadi);
  ASSERT_TRUE(m.ok());
  const Bytes long_id(256, 'a');
  EXPECT_FALSE(m->modify_vendor_tags(long_id, {}, false));
  EXPECT_FALSE(m->modify_vendor_tags({}, long_id, false));
  EXPECT_EQ(written(m.value()), kPadi);
  // 255 is the most a length byte holds.
  EXPECT_TRUE(m->modify_vendor_tags(Bytes(255, 'a'), Bytes(255, 'b'), false));
  // The relay's tag is at index 0. Its value is the vendor id and two full sub-tags: 4 + 257 + 257
  // = 518 bytes.
  EXPECT_EQ(m->tags[0].value.size(), 4u + 2 + 255 + 2 + 255);
}

}  // namespace
}  // namespace zendrik
