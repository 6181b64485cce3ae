/*
 * Checks the DHCPv6 message type against byte arrays written out by hand, so that reading and
 * writing are each held to fixed wire bytes and not just to each other. One SOLICIT and one
 * RELAY-REPL serve as samples: tests parse them whole, cut them short, damage them or wrap them in
 * relay messages. Option decoding is tested through parsed_options with the constant kNow, which
 * makes the expected time texts fixed. Other tests fill the public fields directly and compare
 * what write produces, or call the DUID and IA_NA parsers on their own.
 */
#include "zendrik/parser/dhcpv6.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"

namespace zendrik {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

// 2023-11-14 22:13:20 UTC.
const common::Clock::wall_time kNow{std::chrono::seconds(1'700'000'000)};

// A SOLICIT written from RFC 8415: type, xid, CLIENT_ID (DUID-LLT), ORO,
// ELAPSED_TIME and IA_NA with one IA_ADDR.
const Bytes kSolicit = {
    0x01, 0x12, 0x34, 0x56,
    // CLIENT_ID: DUID-LLT, hardware 1, time 0x2a5b1234, MAC 00:11:22:33:44:55
    0x00, 0x01, 0x00, 0x0e, 0x00, 0x01, 0x00, 0x01, 0x2a, 0x5b, 0x12, 0x34, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
    // ORO: 23, 24
    0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18,
    // ELAPSED_TIME 500
    0x00, 0x08, 0x00, 0x02, 0x01, 0xf4,
    // IA_NA: IAID 1, T1 3600, T2 infinity, IA_ADDR 2001:db8::1 preferred 3600 valid 7200
    0x00, 0x03, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0xff, 0xff, 0xff, 0xff,
    0x00, 0x05, 0x00, 0x18, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x00, 0x1c, 0x20};
// Where each option of kSolicit ends.
const std::vector<size_t> kSolicitBoundaries = {4, 22, 30, 36, 80};

// A RELAY-REPL carrying INTERFACE_ID "eth0" and a REPLY with SERVER_ID
// (DUID-EN 3561) and STATUS_CODE 2 "NoAddrsAvail".
const Bytes kRelayRepl = {
    0x0d, 0x00,
    // link 2001:db8::
    0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // peer fe80::211:22ff:fe33:4455
    0xfe, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55,
    0x00, 0x12, 0x00, 0x04, 'e', 't', 'h', '0',
    0x00, 0x09, 0x00, 0x24,
    0x07, 0xab, 0xcd, 0xef,
    0x00, 0x02, 0x00, 0x0a, 0x00, 0x02, 0x00, 0x00, 0x0d, 0xe9, 0xab, 0xcd, 0xef, 0x01,
    0x00, 0x0d, 0x00, 0x0e, 0x00, 0x02, 'N', 'o', 'A', 'd', 'd', 'r', 's', 'A', 'v', 'a', 'i', 'l'};

// Starts from an empty buffer because write appends to what it is given; the result can then be
// compared as a whole message.
Bytes written(const Dhcpv6& m) {
  Bytes out;
  m.write(out);
  return out;
}

// Covers the framing first and the meaning of the options after it. The message keeps raw option
// values, so the byte-for-byte comparison does not depend on any option being decoded.
TEST(Dhcpv6Test, SolicitDecodesAndWritesBackByteForByte) {
  auto m = Dhcpv6::parse(kSolicit);
  ASSERT_TRUE(m.ok()) << to_text(m.error());
  EXPECT_EQ(m->message_type(), static_cast<uint8_t>(Dhcpv6MessageType::SOLICIT));
  EXPECT_FALSE(m->is_relay());
  EXPECT_EQ(m->transaction_id, 0x123456u);
  ASSERT_EQ(m->options.size(), 4u);
  EXPECT_EQ(m->options[0].code, 1);
  EXPECT_EQ(m->options[3].code, 3);
  // The 40 bytes are the 12 fixed ones (IAID, T1, T2) plus an IA_ADDR of 4 header and 24 value
  // bytes. The nested option stays inside the value and is not counted among the message's four
  // options.
  EXPECT_EQ(m->options[3].value.size(), 40u);
  // 80 bytes: 4 of header, then options of 18, 8, 6 and 44 bytes with their own headers.
  EXPECT_EQ(m->length(), kSolicit.size());
  EXPECT_EQ(written(m.value()), kSolicit);

  const auto p = m->parsed_options(kNow);
  ASSERT_TRUE(p.client_id);
  EXPECT_EQ(p.client_id->hex, "000100012a5b1234001122334455");
  EXPECT_EQ(p.client_id->unique_id, "001122334455");
  EXPECT_EQ(p.client_id->decoded_text(), "Type: 1 HW: 1 Time: 2a5b1234 LLA: 001122334455");
  EXPECT_FALSE(p.server_id);
  EXPECT_EQ(p.oro, "00170018");
  EXPECT_EQ(p.elapsed_time, 500);
  ASSERT_TRUE(p.ia_na);
  EXPECT_EQ(p.ia_na->iaid, 1u);
  // 3600 seconds after kNow, so 22:13:20 becomes 23:13:20. T2 is 0xffffffff on the wire, which
  // means infinity and must not be added to the clock.
  EXPECT_EQ(p.ia_na->t1, "2023-11-14 23:13:20.000000");
  EXPECT_EQ(p.ia_na->t2, "Infinity");
  ASSERT_TRUE(p.ia_na->has_address);
  EXPECT_EQ(p.ia_na->address, "2001:db8::1");
  EXPECT_EQ(p.ia_na->preferred_lifetime, "2023-11-14 23:13:20.000000");
  // 7200 seconds pass midnight, so the date in the text has to move on as well.
  EXPECT_EQ(p.ia_na->valid_lifetime, "2023-11-15 00:13:20.000000");
  EXPECT_FALSE(p.status);
}

// The outer message has only INTERFACE_ID and RELAY_MSG; the server's options become visible only
// after relay_message has opened the inner REPLY.
TEST(Dhcpv6Test, RelayReplyCarriesTheServerMessage) {
  auto m = Dhcpv6::parse(kRelayRepl);
  ASSERT_TRUE(m.ok()) << to_text(m.error());
  EXPECT_TRUE(m->is_relay());
  EXPECT_EQ(m->hop_count, 0);
  EXPECT_EQ(m->link_address_text(), "2001:db8::");
  EXPECT_EQ(m->peer_address_text(), "fe80::211:22ff:fe33:4455");
  EXPECT_EQ(written(m.value()), kRelayRepl);

  auto inner = m->relay_message();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->message_type(), static_cast<uint8_t>(Dhcpv6MessageType::REPLY));
  EXPECT_EQ(inner->transaction_id, 0xabcdefu);
  const auto p = inner->parsed_options(kNow);
  ASSERT_TRUE(p.server_id);
  EXPECT_EQ(p.server_id->decoded_text(), "Type: 2 EntNum: 3561 ID: abcdef01");
  ASSERT_TRUE(p.status);
  EXPECT_EQ(p.status->code, 2);
  EXPECT_EQ(p.status->message, "NoAddrsAvail");
  // The relay's own options are not the inner message's.
  EXPECT_FALSE(m->parsed_options(kNow).server_id);
  // A message without RELAY_MSG gives an empty result here, not an error.
  EXPECT_FALSE(Dhcpv6::parse(kSolicit)->relay_message());
}

// A cut exactly between two options is still a well-formed, shorter message, since nothing in the
// header tells how many options follow. Cut 4 therefore parses as a SOLICIT without options, while
// cut 5 fails.
TEST(Dhcpv6Test, EveryCutInsideAHeaderOrOptionGivesNoMessage) {
  for (size_t cut = 0; cut < kSolicit.size(); ++cut) {
    auto m = Dhcpv6::parse(ByteView(kSolicit).first(cut));
    bool boundary = false;
    for (size_t b : kSolicitBoundaries) boundary |= b == cut;
    EXPECT_EQ(m.ok(), boundary) << "cut at " << cut;
    if (boundary) {
      // The shorter message must also write back as exactly the bytes that were kept.
      EXPECT_EQ(written(m.value()), Bytes(kSolicit.begin(), kSolicit.begin() + cut));
    }
  }
  // Starts at 1 because the type byte is needed to know that the 34-byte relay header applies.
  for (size_t cut = 1; cut < Dhcpv6::kRelayHeaderLength; ++cut)
    EXPECT_EQ(Dhcpv6::parse(ByteView(kRelayRepl).first(cut)).error(), DecodeError::truncated) << "cut at " << cut;
  // A value running past the end and a header cut short are told apart.
  EXPECT_EQ(Dhcpv6::parse(ByteView(kSolicit).first(20)).error(), DecodeError::bad_length);
  // ORO starts at offset 22, so 24 bytes leave two of its four header bytes. With 20 bytes the
  // CLIENT_ID header is whole, but only 12 of its 14 value bytes are there.
  EXPECT_EQ(Dhcpv6::parse(ByteView(kSolicit).first(24)).error(), DecodeError::truncated);
}

TEST(Dhcpv6Test, ABrokenRelayedMessageBreaksTheRelayMessage) {
  Bytes bad = kRelayRepl;
  // The inner SERVER_ID (its length byte at 34 + 8 + 4 + 4 + 3) claims one
  // byte more, which puts the next option header off by one.
  ASSERT_EQ(bad[53], 0x0a);
  // SERVER_ID now swallows the first byte of STATUS_CODE, and the next header reads as code 0x0d00
  // with length 0x0e00. Those 3584 bytes are not there, and the failure must reach the outer
  // parse.
  bad[53] = 0x0b;
  EXPECT_FALSE(Dhcpv6::parse(bad).ok());

  // Nesting: each level wraps the previous one in a RELAY-FORW.
  auto wrap = [](const Bytes& inner) {
    Bytes m(Dhcpv6::kRelayHeaderLength, 0);
    m[0] = 12;
    // Both length bytes are needed: each level adds 38 bytes, so 32 levels around a 4-byte message
    // come to 1220, or 0x04c4.
    m.insert(m.end(), {0x00, 0x09, static_cast<uint8_t>(inner.size() >> 8), static_cast<uint8_t>(inner.size())});
    m.insert(m.end(), inner.begin(), inner.end());
    return m;
  };
  // The bare 4-byte header is the smallest client message and keeps the nested input short.
  Bytes nested(kSolicit.begin(), kSolicit.begin() + 4);
  for (int i = 0; i < Dhcpv6::kMaxNesting; ++i) nested = wrap(nested);
  EXPECT_TRUE(Dhcpv6::parse(nested).ok());
  // One level more than kMaxNesting is refused as a bad value, although every length in it is
  // right.
  EXPECT_EQ(Dhcpv6::parse(wrap(nested)).error(), DecodeError::bad_value);
}

// Builds the expected bytes by hand to fix the order of the options: RELAY_MSG, INTERFACE_ID,
// REMOTE_ID, then the extra bytes.
TEST(Dhcpv6Test, RelayForwardWrapsTheClientMessage) {
  Dhcpv6 r;
  r.msg_type = static_cast<uint8_t>(Dhcpv6MessageType::RELAY_FORW);
  r.peer_address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  // \xff must stay one byte, not become the two of its UTF-8 form.
  ASSERT_TRUE(r.add_relay_fowd_opts(kSolicit, "eth0/1", "rid", 3561, "\\x00\\x63\\x00\\x01\\xff"));
  Bytes want = {0x0c, 0x00};
  want.insert(want.end(), 16, 0x00);
  want.insert(want.end(), r.peer_address.begin(), r.peer_address.end());
  // Code 9 with length 0x50, the 80 bytes of kSolicit.
  want.insert(want.end(), {0x00, 0x09, 0x00, 0x50});
  want.insert(want.end(), kSolicit.begin(), kSolicit.end());
  want.insert(want.end(), {0x00, 0x12, 0x00, 0x06, 'e', 't', 'h', '0', '/', '1'});
  // Code 37 with length 7: four bytes of enterprise number, 3561 being 0x0de9, and three of text.
  want.insert(want.end(), {0x00, 0x25, 0x00, 0x07, 0x00, 0x00, 0x0d, 0xe9, 'r', 'i', 'd'});
  // The extra bytes bring their own option header, here code 99 with length 1, so no header is put
  // in front of them.
  want.insert(want.end(), {0x00, 0x63, 0x00, 0x01, 0xff});
  EXPECT_EQ(written(r), want);
  EXPECT_EQ(r.length(), want.size());
  // What is written reads back, the client message inside.
  auto back = Dhcpv6::parse(want);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->relay_message());
  EXPECT_EQ(written(*back->relay_message()), kSolicit);

  // One row for each way of leaving ids out; codes lists the options expected, in order.
  struct Case {
    const char* what;
    const char* circuit;
    const char* remote;
    uint32_t enterprise;
    std::vector<uint16_t> codes;
    Bytes remote_value;
  };
  const std::vector<Case> cases = {
      {"enterprise number 0: the text alone", "c", "rid", 0, {9, 18, 37}, {'r', 'i', 'd'}},
      {"no remote id, no REMOTE_ID", "c", "", 3561, {9, 18}, {}},
      {"no circuit id, no INTERFACE_ID", "", "r", 9, {9, 37}, {0x00, 0x00, 0x00, 0x09, 'r'}},
      {"neither", "", "", 3561, {9}, {}},
  };
  for (const auto& c : cases) {
    // A new message for each row, because the call appends to the options already there.
    Dhcpv6 m;
    m.msg_type = 12;
    ASSERT_TRUE(m.add_relay_fowd_opts(kSolicit, c.circuit, c.remote, c.enterprise, "")) << c.what;
    std::vector<uint16_t> codes;
    for (const auto& o : m.options) codes.push_back(o.code);
    EXPECT_EQ(codes, c.codes) << c.what;
    // The option is absent in some rows; the comparison of codes has already settled whether it
    // should be.
    if (const auto* o = m.find_option(37)) {
      EXPECT_EQ(o->value, c.remote_value) << c.what;
    }
    EXPECT_TRUE(m.extra_options.empty()) << c.what;
  }

  Dhcpv6 bad;
  bad.msg_type = 12;
  EXPECT_FALSE(bad.add_relay_fowd_opts(kSolicit, "caf\xc3\xa9", "", 0, ""));
  EXPECT_FALSE(bad.add_relay_fowd_opts(kSolicit, "", "\x80", 0, ""));
  // 0x10000 is 65536, one more than a 16-bit option length can hold.
  EXPECT_FALSE(bad.add_relay_fowd_opts(Bytes(0x10000, 0), "c", "", 0, ""));
  // All three refused calls used the same object, so this one check shows that none of them left a
  // RELAY_MSG behind.
  EXPECT_TRUE(bad.options.empty());
}

TEST(Dhcpv6Test, FieldsWriteTheDocumentedHeaders) {
  Dhcpv6 m;
  m.msg_type = 1;
  // The top byte 0xff is dropped and 01 02 03 is written.
  m.transaction_id = 0xff010203;  // only 24 bits go on the wire
  m.options.push_back({8, {0x00, 0x00}});
  m.extra_options = {0x00, 0x63, 0x00, 0x01, 0x07};
  EXPECT_EQ(written(m), (Bytes{0x01, 0x01, 0x02, 0x03, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x63, 0x00, 0x01, 0x07}));
  EXPECT_EQ(m.length(), 15u);

  Dhcpv6 r;
  r.msg_type = 12;
  r.hop_count = 3;
  r.peer_address[15] = 1;
  // Type at 0, hop count at 1, link address at 2 to 17 and peer address at 18 to 33, which is why
  // the last peer byte lands at 33.
  Bytes want(34, 0);
  want[0] = 12;
  want[1] = 3;
  want[33] = 1;
  EXPECT_EQ(written(r), want);
  EXPECT_EQ(r.peer_address_text(), "::1");
}

TEST(Dhcpv6Test, DuidTypes) {
  struct Case {
    Bytes value;
    const char* decoded;  // nullptr: no DUID
  };
  const std::vector<Case> cases = {
      {{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2a, 0xaa}, "Type: 1 HW: 1 Time: 2a LLA: aa"},
      {{0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x01, 0x02}, "Type: 2 EntNum: 9 ID: 0102"},
      {{0x00, 0x03, 0x00, 0x06, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "Type: 3 HW: 6 LLA: 001122334455"},
      {{0x00, 0x04, 0x12, 0x34, 0x56, 0x78}, "Type: 4 UUID: 12345678"},
      {{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, nullptr},  // time cut short
      {{0x00, 0x02, 0x00, 0x00, 0x0d}, nullptr},              // enterprise number cut short
      {{0x00, 0x03, 0x00}, nullptr},
      {{0x00}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto d = Duid::parse(c.value);
    // The fallback to an empty text matters: a null character pointer must not be streamed.
    ASSERT_EQ(d.has_value(), c.decoded != nullptr) << (c.decoded ? c.decoded : "");
    if (d) {
      EXPECT_EQ(d->decoded_text(), c.decoded);
    }
  }

  LogCapture log("Zendrik");
  EXPECT_FALSE(Duid::parse(Bytes{0x00, 0x05, 0x01, 0x02}));
  EXPECT_EQ(log.count_exact(Level::Debug, "Zendrik Parser: Unknown DUID Format type: 5, : DUID: 00050102"), 1u);

  Dhcpv6 m;
  m.msg_type = 1;
  m.options.push_back({1, {0x00, 0x05, 0x01, 0x02}});
  // Type 4 takes whatever follows the two type bytes as its identifier, so the single byte ee is
  // enough.
  m.options.push_back({2, {0x00, 0x04, 0xee}});
  const auto p = m.parsed_options(kNow);
  // The undecodable CLIENT_ID is left out without keeping the SERVER_ID behind it from being read.
  EXPECT_FALSE(p.client_id);
  ASSERT_TRUE(p.server_id);
  EXPECT_EQ(p.server_id->unique_id, "ee");
  EXPECT_EQ(log.count_exact(Level::Debug, "Zendrik Parser: Unable to parse DHCPv6 OPTION: 1 DUID"), 1u);
}

TEST(Dhcpv6Test, IanaTimesAndTheFirstAddress) {
  const Bytes fixed_zero = {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0};
  auto a = Iana::parse(fixed_zero, kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->iaid, 9u);
  EXPECT_EQ(a->t1, "0");
  EXPECT_EQ(a->t2, "0");
  EXPECT_FALSE(a->has_address);

  // An IA_ADDR 8 bytes short: T1 and T2 only.
  Bytes cut = fixed_zero;
  // The length 0x10 matches the 16 bytes that follow, so the framing is right; the value is just
  // too short for an address of 16 bytes and two lifetimes of 4.
  cut.insert(cut.end(), {0x00, 0x05, 0x00, 0x10});
  cut.insert(cut.end(), 16, 0x01);
  a = Iana::parse(cut, kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->t1, "0");
  EXPECT_FALSE(a->has_address);

  // A status sub-option first, then two addresses: the first address counts.
  Bytes two = fixed_zero;
  two.insert(two.end(), {0x00, 0x0d, 0x00, 0x02, 0x00, 0x00});
  for (uint8_t last : {0x01, 0x02}) {
    two.insert(two.end(), {0x00, 0x05, 0x00, 0x18, 0x20, 0x01, 0x0d, 0xb8});
    two.insert(two.end(), 11, 0x00);
    two.push_back(last);
    // Preferred lifetime 60 seconds, valid lifetime 0.
    two.insert(two.end(), {0x00, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x00});
  }
  a = Iana::parse(two, kNow);
  ASSERT_TRUE(a && a->has_address);
  EXPECT_EQ(a->address, "2001:db8::1");
  EXPECT_EQ(a->preferred_lifetime, "2023-11-14 22:14:20.000000");
  // A lifetime of 0 gives the time of kNow itself, whereas T1 and T2 of 0 give the text "0".
  EXPECT_EQ(a->valid_lifetime, "2023-11-14 22:13:20.000000");

  LogCapture log("Zendrik");
  Dhcpv6 m;
  m.msg_type = 7;
  // One byte less than the fixed part of IA_NA.
  m.options.push_back({3, Bytes(11, 0)});
  EXPECT_FALSE(m.parsed_options(kNow).ia_na);
  EXPECT_EQ(log.count_exact(Level::Debug, "Zendrik Parser: Unable to parse DHCPv6 OPTION: 3"), 1u);
}

TEST(Dhcpv6Test, StatusCodeAndLaterOptionsWin) {
  Dhcpv6 m;
  m.msg_type = 7;
  m.options.push_back({13, {0x00}});  // shorter than a code
  auto p = m.parsed_options(kNow);
  // Too short a value still yields a status, with code 0 and no message, rather than none.
  ASSERT_TRUE(p.status);
  EXPECT_EQ(p.status->code, 0);
  EXPECT_EQ(p.status->message, "");

  // A message that is not UTF-8 keeps its valid start only, so that it can go
  // into a document; a later STATUS_CODE overwrites the earlier one.
  m.options = {{13, {0x00, 0x01, 'x'}}, {13, {0x00, 0x03, 'o', 'k', 0xc3, 0xa9, 0xff, 'z'}}};
  p = m.parsed_options(kNow);
  ASSERT_TRUE(p.status);
  EXPECT_EQ(p.status->code, 3);
  // c3 a9 is a complete two-byte character and stays; ff cannot occur in UTF-8, so it and the
  // valid z behind it are dropped.
  EXPECT_EQ(p.status->message, "ok\xc3\xa9");
  m.options = {{13, {0x00, 0x00, 'a', 0xe2, 0x82}}};  // a sequence cut short
  // e2 82 begins a three-byte character, and neither byte may remain.
  EXPECT_EQ(m.parsed_options(kNow).status->message, "a");
}

TEST(Dhcpv6Test, TypeNamesAndKinds) {
  EXPECT_EQ(dhcpv6_type_name(1), "SOLICIT");
  EXPECT_EQ(dhcpv6_type_name(11), "INFORMATION_REQUEST");
  EXPECT_EQ(dhcpv6_type_name(13), "RELAY_REPL");
  EXPECT_EQ(dhcpv6_type_name(0), "");
  EXPECT_EQ(dhcpv6_type_name(14), "");
  std::string kinds;
  // Runs one past each end of the known types. The position in the string is the type number, so a
  // wrong letter shows at once which type was misjudged.
  for (uint8_t t = 0; t <= 14; ++t)
    kinds += is_dhcpv6_client_type(t) ? 'c' : is_dhcpv6_server_type(t) ? 's' : is_dhcpv6_relay_type(t) ? 'r' : '-';
  EXPECT_EQ(kinds, "-csccccsccscrr-");
}

}  // namespace
}  // namespace zendrik
