#include "wuro/lib/paxu/paxu_ec.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/test_values.h"

namespace wuro::paxu {
namespace {

using test_values::bytes;
using test_values::cat;
using test_values::with_len16;

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

Bytes filled(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

Bytes encode(EcType t, json v) { return EcDescriptor(t, "v", std::move(v)).encode(); }

EcDescriptor seq(std::string name, std::vector<EcDescriptor> children) {
  return EcDescriptor(EcType::SEQUENCE, std::move(name), nullptr, std::move(children));
}

EcDescriptor list(std::string name, EcDescriptor element) {
  return EcDescriptor(EcType::LIST, std::move(name), nullptr, {std::move(element)});
}

TEST(EcEncode, ScalarWidthsAndEmpty) {
  struct Case {
    EcType type;
    json value;
    Bytes expected;
  };
  const Case cases[] = {
      {EcType::UI, 0, bytes({0x01, 0x00})},
      {EcType::UI, 255, bytes({0x01, 0xFF})},
      {EcType::UI, 256, bytes({0x02, 0x01, 0x00})},
      {EcType::UI, 65536, bytes({0x04, 0x00, 0x01, 0x00, 0x00})},
      {EcType::UI, 0x100000000ull, bytes({0x08, 0, 0, 0, 0x01, 0, 0, 0, 0})},
      {EcType::UI, std::numeric_limits<std::uint64_t>::max(),
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {EcType::UI, nullptr, bytes({0x80})},
      {EcType::SI, -1, bytes({0x01, 0xFF})},
      {EcType::SI, 127, bytes({0x01, 0x7F})},
      {EcType::SI, -127, bytes({0x01, 0x81})},
      {EcType::SI, -128, bytes({0x02, 0xFF, 0x80})},
      {EcType::SI, -32768, bytes({0x04, 0xFF, 0xFF, 0x80, 0x00})},
      {EcType::SI, std::numeric_limits<std::int64_t>::max(),
       bytes({0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {EcType::MAC, "00:1A:2b:3c:4d:5e", bytes({0x06, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})},
      {EcType::MAC, "a:b:c", bytes({0x06, 0, 0, 0, 0x0A, 0x0B, 0x0C})},
      {EcType::MAC, "001122334455", bytes({0x06, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {EcType::MAC, nullptr, bytes({0x80})},
      {EcType::OC, json{{"leaf", 0x11}, {"value", 3}}, bytes({0x08, 0x0C, 0x00, 0x11, 0x04, 0, 0, 0, 3})},
      {EcType::OC, json{{"branch", 0x5D}, {"leaf", 0x025D}, {"value", 0x7FFFFFFF}},
       bytes({0x08, 0x0C, 0x02, 0x5D, 0x04, 0x7F, 0xFF, 0xFF, 0xFF})},
      {EcType::VD, json{{"branch", 0xDE}, {"leaf", 0x2E}}, bytes({0x03, 0xDE, 0x00, 0x2E})},
      {EcType::CA, "ab", bytes({0x02, 'a', 'b'})},
      {EcType::CA, "\xC3\xA9", bytes({0x02, 0xC3, 0xA9})},  // one character, two UTF-8 bytes
      {EcType::OA, "\xC3\xA9", bytes({0x01, 0xE9})},        // the same character as one octet
      {EcType::OA, json::binary({0x00, 0xFF}), bytes({0x02, 0x00, 0xFF})},
      // An empty text keeps its slot as the empty EC.
      {EcType::CA, "", bytes({0x80})},
      {EcType::OA, "", bytes({0x80})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.type, c.value), c.expected) << c.value.dump();
}

TEST(EcEncode, LongDataIsCutIntoContinuationPieces) {
  auto data = filled(300);
  auto ec = encode(EcType::OA, json::binary(data));
  ASSERT_EQ(ec.size(), 303u);
  EXPECT_EQ(ec[0], 0x82);
  EXPECT_EQ(ec[129], 0x81);
  EXPECT_EQ(ec[258], 0x2C);
  EXPECT_EQ(Bytes(ec.begin() + 259, ec.end()), Bytes(data.begin() + 256, data.end()));

  auto ec128 = encode(EcType::OA, json::binary(filled(128)));
  ASSERT_EQ(ec128.size(), 129u);
  EXPECT_EQ(ec128[0], 0x00);

  auto ec256 = encode(EcType::OA, json::binary(filled(256)));
  ASSERT_EQ(ec256.size(), 258u);
  EXPECT_EQ(ec256[0], 0x81);
  EXPECT_EQ(ec256[129], 0x00);

  // The countdown is capped at 127 pieces still to follow.
  Bytes out;
  EcDescriptor::append_ec(filled(129 * 128), out);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[129], 0xFF);
  EXPECT_EQ(out[2 * 129], 0xFE);
}

TEST(EcEncode, Containers) {
  EXPECT_EQ(seq("s", {EcDescriptor(EcType::UI, "a", 5), EcDescriptor(EcType::CA, "b", nullptr)}).encode(),
            bytes({0x03, 0x01, 0x05, 0x80}));
  EXPECT_EQ(seq("Tag", {EcDescriptor(EcType::UI, "Tpid", 0x88A8), EcDescriptor(EcType::UI, "Vid", 5)}).encode(),
            bytes({0x05, 0x02, 0x88, 0xA8, 0x01, 0x05}));
  // The empty text between two numbers keeps the second in its place.
  auto three = seq("s", {EcDescriptor(EcType::UI, "a", 5), EcDescriptor(EcType::CA, "b", ""),
                         EcDescriptor(EcType::UI, "c", 7)});
  EXPECT_EQ(three.encode(), bytes({0x05, 0x01, 0x05, 0x80, 0x01, 0x07}));
  auto decoded = three.decode(with_len16(bytes({0x01, 0x05, 0x80, 0x01, 0x07})));
  EXPECT_EQ(decoded, json::parse(R"({"s":{"a":5,"b":null,"c":7}})"));
}

TEST(EcEncode, CallerErrorsThrow) {
  struct Case {
    EcType type;
    json value;
  };
  const Case cases[] = {
      {EcType::VD, nullptr},
      {EcType::VD, json{{"branch", 0x100}, {"leaf", 1}}},
      {EcType::UI, -1},
      {EcType::UI, 1.5},
      {EcType::UI, "5"},
      {EcType::UI, true},
      {EcType::SI, std::numeric_limits<std::int64_t>::min()},
      {EcType::SI, 0x8000000000000000ull},
      {EcType::MAC, "zz:11:22:33:44:55"},
      {EcType::MAC, "00:11:22:33:44:55:66"},
      {EcType::MAC, "00:11:222:33"},
      {EcType::MAC, "0011223"},
      {EcType::MAC, 5},
      {EcType::OC, json{{"value", 1}}},
      {EcType::OC, json{{"leaf", 0x11}, {"value", 0x100000000ull}}},
      {EcType::CA, 5},
      {EcType::OA, "\xC4\x80"},  // U+0100 is not Latin-1
      {EcType::OA, "\xFF"},      // not UTF-8 at all
      {static_cast<EcType>(12), 1},
      {static_cast<EcType>(12), nullptr},
  };
  for (const auto& c : cases) EXPECT_THROW(encode(c.type, c.value), PaxuCodecError) << c.value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(EcEncode, ErrorsNameTheFieldNotTheValue) {
  try {
    EcDescriptor(EcType::UI, "Key Select", "secret-key-material").encode();
    FAIL() << "no error";
  } catch (const PaxuCodecError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("Key Select"), std::string::npos) << what;
    EXPECT_EQ(what.find("secret-key-material"), std::string::npos) << what;
  }
}

TEST(EcDescriptorTest, ContainerDescriptionsAreChecked) {
  EXPECT_THROW(EcDescriptor(EcType::SEQUENCE, "s"), PaxuCodecError);
  EXPECT_THROW(EcDescriptor(EcType::LIST, "l"), PaxuCodecError);
  EXPECT_THROW(EcDescriptor(EcType::LIST, "l", nullptr,
                            {EcDescriptor(EcType::UI, "a"), EcDescriptor(EcType::UI, "b")}),
               PaxuCodecError);
  EXPECT_NO_THROW(list("l", EcDescriptor(EcType::UI, "e")));
}

TEST(EcDecode, Scalars) {
  struct Case {
    EcType type;
    Bytes raw;  // length byte(s) and data
    json expected;
  };
  const Case cases[] = {
      {EcType::UI, bytes({0x01, 0x07}), 7},
      {EcType::UI, bytes({0x02, 0x01, 0x2C}), 300},
      // Width 3 reads exactly its three bytes, not a fourth beyond the value.
      {EcType::UI, bytes({0x03, 0x01, 0x02, 0x03}), 0x010203},
      {EcType::UI, bytes({0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), 0x0100000000ull},
      {EcType::UI, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       std::numeric_limits<std::uint64_t>::max()},
      {EcType::UI, bytes({0x00}), nullptr},
      {EcType::UI, {}, nullptr},
      {EcType::UI, bytes({0x04, 0x01, 0x02}), nullptr},  // cut short
      {EcType::UI, bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), nullptr},
      {EcType::SI, bytes({0x01, 0xFF}), -1},
      {EcType::SI, bytes({0x02, 0xFF, 0x80}), -128},
      {EcType::SI, bytes({0x03, 0xFF, 0xFF, 0xFE}), -2},
      {EcType::SI, bytes({0x01, 0x7F}), 127},
      {EcType::MAC, bytes({0x06, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e"},
      {EcType::MAC, bytes({0x05, 0x00, 0x1A, 0x2B, 0x3C, 0x4D}), nullptr},
      {EcType::OC, bytes({0x08, 0x0C, 0x00, 0x11, 0x04, 0, 0, 0, 7}),
       json{{"branch", 12}, {"leaf", 17}, {"value", 7}}},
      {EcType::OC, bytes({0x05, 0x0C, 0x00, 0x11, 0x01, 0x09}), json{{"branch", 12}, {"leaf", 17}, {"value", 9}}},
      {EcType::OC, bytes({0x00}), nullptr},
      {EcType::VD, bytes({0x03, 0xDE, 0x00, 0x2E}), json{{"branch", 0xDE}, {"leaf", 0x2E}}},
      {EcType::VD, bytes({0x02, 0xDE, 0x00}), nullptr},
      {EcType::CA, bytes({0x00, 0x07, 'a', 'b', 'c', 0, 'd', 'e', 'f'}), "abc"},
      {EcType::CA, bytes({0x00, 0x05, 'a', 'b', 0xFF, 'c', 'd'}), "ab"},
      {EcType::CA, bytes({0x00, 0x03, 'a', 0xE2, 0x82}), "a"},  // a three-byte character cut short
      {EcType::CA, bytes({0x00, 0x03, 'a', 0xC3, 0xA9}), "a\xC3\xA9"},
      {EcType::CA, bytes({0x00, 0x00}), nullptr},
      {EcType::OA, bytes({0x00, 0x03, 0x00, 0xFF, 'A'}), std::string("\x00\xC3\xBF" "A", 4)},
      {EcType::OA, bytes({0x00, 0x00}), nullptr},
  };
  for (const auto& c : cases) {
    auto got = EcDescriptor(c.type, "v").decode(c.raw);
    EXPECT_EQ(got, (json{{"v", c.expected}})) << EcTypesEnum.at(static_cast<std::uint32_t>(c.type)) << " "
                                              << c.raw.size();
  }
}

TEST(EcDecode, OctetsAreOneCharacterPerByte) {
  auto all = filled(256);
  auto text = octets_to_text(all);
  EXPECT_EQ(valid_utf8_prefix(text), text.size());
  EXPECT_EQ(text_to_octets(text), all);
  auto got = EcDescriptor(EcType::OA, "v").decode(with_len16(all));
  EXPECT_EQ(got["v"], text);
}

TEST(EcDecode, MalformedObjectContextLogsAndGivesNull) {
  LogCapture cap("WURO");
  auto got = EcDescriptor(EcType::OC, "Link").decode(bytes({0x08, 0x0D, 0x00, 0x11, 0x04, 0, 0, 0, 7}));
  EXPECT_TRUE(got["Link"].is_null());
  EXPECT_TRUE(cap.has(Level::Error, "Byte string does not contain an Object Context - Branch: 13"));
  got = EcDescriptor(EcType::OC, "Link").decode(bytes({0x03, 0x0C, 0x00, 0x11}));
  EXPECT_TRUE(got["Link"].is_null());
  EXPECT_TRUE(cap.has(Level::Error, "Byte string is not long enough to contain an Object Context - Length: 3"));
  got = EcDescriptor(EcType::OC, "Link").decode(bytes({0x06, 0x0C, 0x00, 0x11, 0x04, 0, 0}));
  EXPECT_TRUE(got["Link"].is_null());
  EXPECT_TRUE(cap.has(Level::Error, "Byte string is not long enough to contain VC Value - Length: 6"));
}

TEST(EcDecode, SequencePairsChildrenInOrder) {
  LogCapture cap("WURO");
  auto two = seq("pair", {EcDescriptor(EcType::UI, "first"), EcDescriptor(EcType::UI, "second")});
  EXPECT_EQ(two.decode(with_len16(bytes({0x01, 0x07, 0x80}))), json::parse(R"({"pair":{"first":7,"second":null}})"));
  EXPECT_EQ(cap.count(Level::Debug, ""), 0u);
  // A three-byte number ends where its EC ends: the next length byte is not part of it.
  EXPECT_EQ(two.decode(with_len16(bytes({0x03, 0x01, 0x02, 0x03, 0x01, 0x09}))),
            json::parse(R"({"pair":{"first":66051,"second":9}})"));

  // Fewer ECs than children: the ones that pair up, and a DEBUG line.
  EXPECT_EQ(two.decode(with_len16(bytes({0x01, 0x07}))), json::parse(R"({"pair":{"first":7}})"));
  EXPECT_EQ(cap.count_exact(Level::Debug,
                            "pair - Number of contained ECs found does not match number of contained ECs expected."),
            1u);
  // More ECs than children: the extra ones are dropped.
  EXPECT_EQ(two.decode(with_len16(bytes({0x01, 0x07, 0x01, 0x08, 0x01, 0x09}))),
            json::parse(R"({"pair":{"first":7,"second":8}})"));

  cap.clear();
  EXPECT_EQ(two.decode(bytes({0x00, 0x00})), json::parse(R"({"pair":null})"));
  EXPECT_TRUE(cap.has(Level::Error, "pair - Number of ECs found in sequence was 0. This is illegal."));
}

TEST(EcDecode, ListElements) {
  auto l = list("l", EcDescriptor(EcType::UI, "e"));
  EXPECT_EQ(l.decode(with_len16(bytes({0x80}))), json::parse(R"({"l":null})"));
  EXPECT_EQ(l.decode(with_len16(bytes({0x01, 0x01, 0x01, 0x02}))), json::parse(R"({"l":[{"e":1},{"e":2}]})"));
  EXPECT_EQ(l.decode(bytes({0x00, 0x00})), json::parse(R"({"l":null})"));
  // In a list 0x80 is a 128-byte element, not the empty EC.
  auto oa = list("l", EcDescriptor(EcType::OA, "e"));
  auto got = oa.decode(with_len16(cat({bytes({0x80}), filled(128)})));
  ASSERT_TRUE(got["l"].is_array());
  ASSERT_EQ(got["l"].size(), 1u);
  EXPECT_EQ(text_to_octets(got["l"][0]["e"].get<std::string>()), filled(128));
}

TEST(EcDecode, TruncatedAndUnfinishedEcsAreDropped) {
  auto two = seq("pair", {EcDescriptor(EcType::UI, "first"), EcDescriptor(EcType::OA, "second")});
  // A length byte promising more than is left consumes only itself.
  EXPECT_EQ(two.decode(with_len16(bytes({0x01, 0x07, 0x05, 0x01}))), json::parse(R"({"pair":{"first":7}})"));
  // A chain of pieces that never gets its last piece is not an EC.
  EXPECT_EQ(two.decode(with_len16(cat({bytes({0x01, 0x07, 0x81}), filled(128)}))),
            json::parse(R"({"pair":{"first":7}})"));
  // The declared length beyond the input is bounded by the input.
  EXPECT_EQ(two.decode(bytes({0x01, 0x00, 0x01, 0x07})), json::parse(R"({"pair":{"first":7}})"));
}

TEST(EcDecode, ContinuationPiecesJoin) {
  auto rec = seq("r", {EcDescriptor(EcType::OA, "blob", json::binary(filled(300, 7))), EcDescriptor(EcType::UI, "n", 9)});
  auto ec = rec.encode();
  // The container itself spans three pieces; decode takes its joined data.
  ASSERT_EQ(ec[0] & 0x80, 0x80);
  std::list<Bytes> storage;
  auto joined = EcDescriptor::split_ecs(ec, false, storage);
  ASSERT_EQ(joined.size(), 1u);
  auto got = seq("r", {EcDescriptor(EcType::OA, "blob"), EcDescriptor(EcType::UI, "n")})
                 .decode(with_len16(Bytes(joined[0].data.begin(), joined[0].data.end())));
  EXPECT_EQ(text_to_octets(got["r"]["blob"].get<std::string>()), filled(300, 7));
  EXPECT_EQ(got["r"]["n"], 9);

  // An empty EC in the middle of a chain stands on its own; the chain goes on.
  auto data = cat({bytes({0x81}), filled(128), bytes({0x80}), bytes({0x02, 0xAA, 0xBB})});
  joined = EcDescriptor::split_ecs(data, false, storage);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_TRUE(joined[0].data.empty());
  EXPECT_EQ(joined[1].data.size(), 130u);
}

TEST(EcDecode, NestedListsOfSequences) {
  auto tag = seq("TagMatch", {EcDescriptor(EcType::UI, "Tpid"), EcDescriptor(EcType::UI, "Vid")});
  auto entry = seq("entry", {EcDescriptor(EcType::UI, "Pop"), list("Tags", tag)});
  // Pop 1, then the list of two tags {0x8100, 10} and {empty, 0}.
  auto data = bytes({0x01, 0x01, 0x0A, 0x05, 0x02, 0x81, 0x00, 0x01, 0x0A, 0x03, 0x80, 0x01, 0x00});
  EXPECT_EQ(entry.decode(with_len16(data)),
            json::parse(R"({"entry":{"Pop":1,"Tags":[{"TagMatch":{"Tpid":33024,"Vid":10}},{"TagMatch":{"Tpid":null,"Vid":0}}]}})"));
}

TEST(EcDecode, InvalidTypeLogsAndGivesNothing) {
  LogCapture cap("WURO");
  EXPECT_EQ(EcDescriptor(static_cast<EcType>(12), "odd").decode(bytes({0x01, 0x01})), json::object());
  EXPECT_TRUE(cap.has(Level::Error, "odd - Invalid ec_type: 12"));
  // Inside a sequence the odd child adds no key.
  auto s = seq("s", {EcDescriptor(static_cast<EcType>(0), "odd"), EcDescriptor(EcType::UI, "n")});
  EXPECT_EQ(s.decode(with_len16(bytes({0x01, 0x01, 0x01, 0x02}))), json::parse(R"({"s":{"n":2}})"));
}

TEST(EcRoundTrip, EncodeThenDecodeGivesTheValueBack) {
  struct Case {
    EcType type;
    json value;
  };
  const Case cases[] = {
      {EcType::UI, 0},
      {EcType::UI, 0xFFFF},
      {EcType::UI, 0x123456789Aull},
      {EcType::SI, -129},
      {EcType::SI, -2147483647LL},
      {EcType::SI, -9223372036854775807LL},
      {EcType::MAC, "de:ad:be:ef:00:01"},
      {EcType::OC, json{{"branch", 12}, {"leaf", 0x0FF0}, {"value", 42}}},
      {EcType::VD, json{{"branch", 0x5E}, {"leaf", 0x0002}}},
      {EcType::CA, "R4.1.0"},
      {EcType::OA, octets_to_text(filled(40, 200))},
  };
  for (const auto& c : cases) {
    auto rec = seq("s", {EcDescriptor(c.type, "x", c.value)});
    auto ec = rec.encode();
    ASSERT_FALSE(ec.empty());
    auto got = seq("s", {EcDescriptor(c.type, "x")}).decode(with_len16(Bytes(ec.begin() + 1, ec.end())));
    EXPECT_EQ(got["s"]["x"], c.value) << c.value.dump();
  }
}

}  // namespace
}  // namespace wuro::paxu
