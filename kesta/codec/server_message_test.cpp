/*
 * Checks both directions of the RADIUS codec: answers signed by test helpers go through
 * ServerMessage::parse, and requests from create_radius_access_request are compared with
 * hand-written wire bytes. The fixture registers one request authenticator under one identifier,
 * so an answer passes only if it carries that identifier and is signed over that authenticator
 * with the same secret. A table drives the answers: a row builds attributes, may spoil one thing,
 * signs, parses, then expects a message, nothing plus one log record, or an error. Later tests
 * cover size limits, short headers and header kinds.
 */
#include "kesta/codec/server_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/common/logging_testing.h"
#include "testing/support/kesta/radius_wire_testing.h"

namespace kesta {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using testkit::kesta::append_bytes;
using testkit::kesta::eap_md5_packet;
using testkit::kesta::eap_message_tlvs;
using testkit::kesta::hmac_md5_of;
using testkit::kesta::sign_answer;
using testkit::kesta::SignFaults;
using testkit::kesta::text_bytes;
using testkit::kesta::tlv;
using testkit::kesta::unhex;

constexpr const char* kServerLog = "ServerMessageTest";
constexpr std::string_view kRadiusSecret = "s3cr3t-Rad1us";
constexpr uint8_t kAnswerId = 0x42;
constexpr uint8_t kChallenge = 11, kAccept = 2, kReject = 3;
constexpr uint8_t kStateType = 24;
// The sixteen bytes all differ, so a shifted or reversed copy cannot compare equal. Answers are
// signed over this value, and requests carry it in their header.
const RadiusAuthenticator kRequestAuth = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                          0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// The attr_length and eap_length faults alter attribute bytes before signing, so the altered bytes
// are signed as they stand. The other_secret, bad_ma, no_ma and length_field_off faults are passed
// to the signing step instead. For request_code, the row's code 1 is the whole fault.
enum class Fault { none, other_secret, bad_ma, no_ma, attr_length_0, attr_length_1, unknown_id, request_code,
                   eap_length_0, length_field_off };
enum class Outcome { message, none, error };

// One answer datagram: its EAP packets (each a run of EAP-Message pieces
// followed by a State attribute), one fault, and what the parse must give.
struct AnswerCase {
  const char* name;
  uint8_t code;
  // Sizes of whole EAP packets, before the two header bytes that each piece adds. An empty list
  // gives an answer with neither EAP-Message nor State, since both are appended in the same loop.
  std::vector<size_t> eap_sizes;
  Fault fault;
  Outcome outcome;
  Level level = Level::NotSet;  // with Outcome::none: the record's level and start
  std::string log = {};
  std::vector<uint8_t> piece_lengths = {};  // length bytes of the first EAP run's pieces
};

class ServerMessageTest : public ::testing::Test {
 protected:
  // Turning propagation off keeps the expected warnings out of the parent loggers. The codec log
  // must use the same logger name that LogCapture opens, or the record checks would see nothing.
  // gtest builds a new fixture for each test, so one test cannot leave identifiers behind for the
  // next.
  void SetUp() override {
    common::logging::get_logger(kServerLog).set_propagate(false);
    log_.logger = &common::logging::get_logger(kServerLog);
    lifecycle_.set(kAnswerId, kRequestAuth);
  }

  CodecLog log_;
  RequestAuthenticatorMap lifecycle_;
  const SharedSecret secret_{std::string(kRadiusSecret)};
};

TEST_F(ServerMessageTest, AnswerChecksAndEapMessagePieces) {
  const std::string no_ma = "Cannot validate radius packet. Message-Authenticator not in list of attributes";
  // An attribute's length byte counts its own two header bytes, so 255 leaves 253 for data. An EAP
  // packet of 606 is cut into 253 + 253 + 100, giving length bytes 255, 255 and 102. One of 254
  // needs a second piece for its last byte, with length 3.
  const std::vector<AnswerCase> cases = {
      {"EAP of 253: one attribute of 255", kChallenge, {253}, Fault::none, Outcome::message, {}, "", {255}},
      {"EAP of 254: 255 + 3", kChallenge, {254}, Fault::none, Outcome::message, {}, "", {255, 3}},
      {"EAP of 506: two full pieces", kChallenge, {506}, Fault::none, Outcome::message, {}, "", {255, 255}},
      {"253 + 253 + 100 gathered into 606", kChallenge, {606}, Fault::none, Outcome::message, {}, "", {255, 255, 102}},
      {"gathered length rewrites the EAP length", kChallenge, {606}, Fault::eap_length_0, Outcome::message, {}, "",
       {255, 255, 102}},
      {"two EAP runs apart: the later one is the layer", kChallenge, {10, 20}, Fault::none, Outcome::message, {}, "",
       {12}},
      {"Accept with EAP-Success", kAccept, {4}, Fault::none, Outcome::message, {}, "", {6}},
      {"Reject without EAP-Message", kReject, {}, Fault::none, Outcome::message},
      {"length field not compared", kAccept, {4}, Fault::length_field_off, Outcome::message, {}, "", {6}},
      {"another secret fails the Response Authenticator", kChallenge, {30}, Fault::other_secret, Outcome::none,
       Level::Info, "Invalid Response-Authenticator found in radius packet: "},
      {"a bad Message-Authenticator alone", kChallenge, {30}, Fault::bad_ma, Outcome::none, Level::Warning,
       "Invalid Message-Authenticator found in radius packet: "},
      {"Accept without EAP-Message or Message-Authenticator", kAccept, {}, Fault::no_ma, Outcome::none,
       Level::Warning, no_ma},
      {"Reject without Message-Authenticator", kReject, {}, Fault::no_ma, Outcome::none, Level::Warning, no_ma},
      {"Challenge without Message-Authenticator", kChallenge, {30}, Fault::no_ma, Outcome::none, Level::Warning,
       no_ma},
      {"attribute length 0", kAccept, {}, Fault::attr_length_0, Outcome::error},
      {"attribute length 1", kAccept, {}, Fault::attr_length_1, Outcome::error},
      {"unknown identifier", kAccept, {}, Fault::unknown_id, Outcome::none, Level::Warning,
       "Cannot validate radius packet. Request authenticator not found for packet_id: 67"},
      {"an Access-Request is no answer", 1, {}, Fault::request_code, Outcome::none, Level::Info,
       "Cannot validate radius packet: 01"},
  };
  // A failed ASSERT returns from the test body, so the rows after it do not run; a failed EXPECT
  // lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes attrs;
    std::vector<Bytes> eaps;
    for (size_t n : c.eap_sizes) {
      // Size 4 stands for an EAP-Success.
      eaps.push_back(n == 4 ? unhex("03420004") : eap_md5_packet(1, static_cast<uint8_t>(n), n));
      // The fault goes into a copy. The packet in eaps keeps its right length, so the later
      // comparison shows that parsing restored the length from the pieces.
      Bytes eap = eaps.back();
      if (c.fault == Fault::eap_length_0) eap[2] = eap[3] = 0;
      append_bytes(attrs, eap_message_tlvs(eap));
      // The State value names its run, such as st-10 and st-20. It also keeps two runs apart:
      // without it their pieces would stand side by side like those of one packet.
      append_bytes(attrs, tlv(kStateType, text_bytes("st-" + std::to_string(n))));
    }
    // 0x18 is 24, the State type. Both bad lengths are below 2, the least that covers the type and
    // length bytes; a parser stepping by 0 would never move on.
    if (c.fault == Fault::attr_length_0) append_bytes(attrs, unhex("1800aabb"));
    if (c.fault == Fault::attr_length_1) append_bytes(attrs, unhex("1801aabb"));
    SignFaults f;
    f.with_ma = c.fault != Fault::no_ma;
    f.corrupt_ma = c.fault == Fault::bad_ma;
    f.length_delta = c.fault == Fault::length_field_off ? 10 : 0;
    // Only kAnswerId is registered, so 0x42 + 1 = 0x43, decimal 67, finds no request
    // authenticator. The expected record ends in that 67.
    const uint8_t id = c.fault == Fault::unknown_id ? kAnswerId + 1 : kAnswerId;
    const Bytes datagram = sign_answer(c.code, id, kRequestAuth, attrs,
                                       c.fault == Fault::other_secret ? "an0ther" : kRadiusSecret, f);

    // The capture must be open before the parse, or the record would be missed. The search for the
    // secret comes before the branches, so it covers all three outcomes.
    LogCapture cap(kServerLog);
    auto m = ServerMessage::parse(datagram, secret_, lifecycle_, 77, log_);
    for (const auto& line : cap.lines())
      EXPECT_EQ(line.message.find(kRadiusSecret), std::string::npos) << "a record holds the secret";
    if (c.outcome == Outcome::error) {
      ASSERT_TRUE(m.is_error());
      EXPECT_EQ(m.error().message.rfind("Truncated RADIUS TLV data: Attr Type: 24, Required", 0), 0u)
          << m.error().message;
      continue;
    }
    if (c.outcome == Outcome::none) {
      EXPECT_TRUE(m.is_none());
      const auto lines = cap.lines();
      // This has to be an ASSERT because lines[0] is read next. The text is then matched as a
      // prefix, which leaves room for packet details after it.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, static_cast<int>(c.level));
      EXPECT_EQ(lines[0].message.rfind(c.log, 0), 0u) << lines[0].message;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << (m.is_error() ? m.error().message : "none");
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(m->packet_id(), kAnswerId);
    EXPECT_EQ(m->timestamp(), 77);
    EXPECT_EQ(static_cast<uint8_t>(m->code()), c.code);
    EXPECT_EQ(m->layers().front(), m->header());
    // Bytes 4 to 19 are the Response Authenticator as sent, behind the code, the identifier and
    // the two length bytes.
    EXPECT_TRUE(std::equal(datagram.begin() + 4, datagram.begin() + 20, m->header()->authenticator().begin()));
    EXPECT_NE(m->get_layer<MessageAuthenticator>(), nullptr);
    if (c.eap_sizes.empty()) continue;

    std::vector<std::shared_ptr<const EapMessage>> found;
    // Gathered pieces show up as one attribute, so the count found equals the number of runs, not
    // of pieces. The kind test is what makes the static cast valid.
    for (const auto& a : m->attributes())
      if (a->kind() == EapMessage::kKind) found.push_back(std::static_pointer_cast<const EapMessage>(a));
    ASSERT_EQ(found.size(), c.eap_sizes.size());
    // The first run: its pieces, its gathered EAP length, and the State behind it.
    const size_t n = c.eap_sizes.front();
    const auto& first = found.front();
    EXPECT_EQ(first->offset(), 0);
    EXPECT_EQ(first->eap_message()->length(), n);
    EXPECT_EQ(first->eap_message()->pack(), eaps.front());  // EAP length as the pieces say
    EXPECT_EQ(m->attributes()[1]->kind(), State::kKind);
    // Offsets count from the end of the header, so the first run is at 0. For 606 bytes in three
    // pieces the State follows at 2 * 3 + 606 = 612.
    EXPECT_EQ(m->attributes()[1]->offset(), static_cast<int>(2 * c.piece_lengths.size() + n));
    // Encoding the layer again cuts it as the server did.
    const Bytes pieces = first->pack();
    EXPECT_EQ(pieces, eap_message_tlvs(eaps.front()));
    std::vector<uint8_t> lengths;
    // Steps by each attribute's own length byte: for 606 the position goes 0, 255, 510 and ends at
    // 612, the size of the encoding.
    for (size_t at = 0; at < pieces.size(); at += pieces[at + 1]) lengths.push_back(pieces[at + 1]);
    EXPECT_EQ(lengths, c.piece_lengths);
    EXPECT_EQ(first->piece_count(), c.piece_lengths.size());
    // The message's layers keep the later attribute of each kind.
    EXPECT_EQ(m->eap_message(), found.back());
    EXPECT_EQ(m->state()->bytes(), text_bytes("st-" + std::to_string(c.eap_sizes.back())));
  }
}

TEST_F(ServerMessageTest, RequestCarriesItsMessageAuthenticatorAtItsOffset) {
  auto eap = std::make_shared<const EapIdentity>(EapCode::RESPONSE, 5, "bob");
  // Five attributes go in and six come out, because the request appends its own
  // Message-Authenticator as the last one.
  std::vector<AttributePtr> attrs = {
      std::make_shared<const UserName>("bob"),
      std::make_shared<const CallingStationId>("02-00-00-00-00-01"),
      std::make_shared<const NasPortType>(15),
      std::make_shared<const EapMessage>(eap),
      std::make_shared<const State>(Bytes{0xde, 0xad}),
  };
  auto req = ServerMessage::create_radius_access_request(7, kRequestAuth, attrs, secret_);
  ASSERT_TRUE(req.has_value()) << req.error().message;
  ASSERT_EQ(req->attributes().size(), 6u);
  EXPECT_EQ(req->attributes().back()->kind(), MessageAuthenticator::kKind);
  EXPECT_EQ(req->packet_id(), 7);
  EXPECT_EQ(req->header()->kind(), RadiusAccessRequest::kKind);

  const Bytes wire = req->pack();
  // Header, then the attributes in list order, then the 18-byte signature.
  Bytes expect = unhex("0107 0052");
  append_bytes(expect, Bytes(kRequestAuth.begin(), kRequestAuth.end()));
  append_bytes(expect, unhex("0105626f62"));
  append_bytes(expect, unhex("1f13"));
  append_bytes(expect, text_bytes("02-00-00-00-00-01"));
  append_bytes(expect, unhex("3d060000000f"));
  append_bytes(expect, unhex("4f0a 0205000801626f62"));
  append_bytes(expect, unhex("1804dead"));
  append_bytes(expect, unhex("5012"));
  const size_t ma_at = expect.size();
  // The HMAC is taken over the packet with sixteen zero bytes in the signature's place, so the
  // zeros must be there before hmac_md5_of runs. The value starts at 66 and its attribute at 64,
  // the index expected below.
  expect.resize(expect.size() + 16, 0);
  ASSERT_EQ(wire.size(), expect.size());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<long>(ma_at)),
            Bytes(expect.begin(), expect.begin() + static_cast<long>(ma_at)));
  const auto mac = hmac_md5_of(kRadiusSecret, expect);
  EXPECT_EQ(Bytes(wire.begin() + static_cast<long>(ma_at), wire.end()), Bytes(mac.begin(), mac.end()));
  EXPECT_EQ(req->get_index(MessageAuthenticator::kKind), static_cast<int>(ma_at) - 2);

  // The same request packed twice signs the same way; the text never shows the secret.
  EXPECT_EQ(req->pack(), wire);
  EXPECT_EQ(req->to_text().find(kRadiusSecret), std::string::npos);
  EXPECT_EQ(fmt::format("{}", req->secret()), "***");
}

TEST_F(ServerMessageTest, RequestsThatCannotBeEncodedAreRefused) {
  // 254 bytes plus the two header bytes make 256, which one length byte cannot hold; 253 gives 255
  // and still fits.
  auto too_long_name = ServerMessage::create_radius_access_request(
      1, kRequestAuth, {std::make_shared<const UserName>(std::string(254, 'u'))}, secret_);
  ASSERT_TRUE(too_long_name.is_error());
  EXPECT_EQ(too_long_name.error().kind, ParseErrorKind::bad_length);
  auto at_limit = ServerMessage::create_radius_access_request(
      1, kRequestAuth, {std::make_shared<const UserName>(std::string(253, 'u'))}, secret_);
  EXPECT_TRUE(at_limit.has_value());

  // The TLS data alone is longer than the 4096 bytes a RADIUS packet may have. Cut into pieces,
  // each attribute would fit, so it is the total that is refused.
  auto big_eap = std::make_shared<const EapTLS>(EapCode::RESPONSE, 1, 0, Bytes(4100, 0x17));
  auto too_big = ServerMessage::create_radius_access_request(1, kRequestAuth,
                                                             {std::make_shared<const EapMessage>(big_eap)}, secret_);
  EXPECT_TRUE(too_big.is_error());
}

TEST_F(ServerMessageTest, HeaderShorterThanTwentyBytesIsAnError) {
  // The code and the registered identifier are present, but five bytes cannot hold a header. Both
  // entry points must report this with the same text.
  auto m = ServerMessage::parse(unhex("0b42001400"), secret_, lifecycle_, 0, log_);
  ASSERT_TRUE(m.is_error());
  EXPECT_EQ(m.error().message, "RADIUS packet header truncated. Needed 20 bytes, but only found 5");
  auto h = Radius::parse(unhex("0b42001400"));
  ASSERT_TRUE(h.is_error());
  EXPECT_EQ(h.error().message, m.error().message);
}

TEST(RadiusHeader, KindsByCodeAndTheLengthItWrites) {
  const RadiusAuthenticator auth{};
  const std::vector<std::pair<uint8_t, std::string_view>> kinds = {
      {1, "RadiusAccessRequest"}, {2, "RadiusAccessAccept"}, {3, "RadiusAccessReject"}, {11, "RadiusAccessChallenge"},
      {4, ""},  {5, ""},  {12, ""},  {13, ""}};
  for (const auto& [code, kind] : kinds) {
    SCOPED_TRACE(code);
    Bytes wire{code, 9, 0, 20};
    wire.insert(wire.end(), auth.begin(), auth.end());
    // One three-byte attribute follows a header whose length field says 20. length() returns that
    // field, while pack() writes 20 + 3 = 23 into it and still returns just the 20 header bytes.
    wire.insert(wire.end(), {1, 3, 'x'});
    auto h = Radius::parse(wire);
    if (kind.empty()) {
      EXPECT_TRUE(h.is_none());
      continue;
    }
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h.value()->kind(), kind);
    EXPECT_EQ(h.value()->length(), 20u);
    // The length written is 20 plus the attributes it was read with, not the field.
    EXPECT_EQ(h.value()->pack(), (Bytes{code, 9, 0, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace kesta
