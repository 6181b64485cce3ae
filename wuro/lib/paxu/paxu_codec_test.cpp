#include "wuro/lib/paxu/paxu_codec.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "wuro/lib/paxu/paxu_codec_tables.h"
#include "wuro/lib/paxu/paxu_defs.h"
#include "testing/support/wuro/lib/test_values.h"

namespace wuro::paxu {
namespace {

using test_values::bytes;
using test_values::with_len16;

using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;

const PaxuCodecEntry& entry(std::string_view key) {
  const auto* e = paxu_decode_encode_dict().find(key);
  if (!e) throw std::runtime_error("no codec " + std::string(key));
  return *e;
}

common::ReadResult decode(std::string_view key, const Bytes& value_with_len) {
  return (*entry(key).decode)(value_with_len);
}

Bytes encode(std::string_view key, const json& record) { return (*entry(key).encode)(record); }

TEST(PaxuCodecTable, CurrentSetHasItsEntries) {
  const auto& t = paxu_decode_encode_dict();
  EXPECT_EQ(t.name(), "default");
  EXPECT_EQ(t.size(), 61u);
  std::size_t with_encoder = 0;
  for (const auto& [key, e] : t.entries()) {
    ASSERT_NE(e.decode, nullptr) << key;
    with_encoder += e.encode != nullptr;
  }
  EXPECT_EQ(with_encoder, 33u);
  EXPECT_EQ(t.find("Device", "Management Lock"), t.find("Device Management Lock"));
  EXPECT_EQ(t.find("Protocol Filter Capture Protocols"), nullptr);
  EXPECT_NE(t.find("Control Frame Redirect Capture Protocols"), nullptr);
}

TEST(PaxuCodecTable, GoldenEntries) {
  struct Case {
    const char* key;
    CodecShape shape;
    std::vector<CodecField> fields;
    const char* decode;
    const char* encode;  // "" for none
  };
  const Case cases[] = {
      {"Generic Sequence TLV", CodecShape::Record, {{"Last Sequence", EcType::UI}, {"Sequence Number", EcType::UI}},
       "decode_sequence_tlv", ""},
      {"Device Management Lock", CodecShape::Record, {{"expires_in", EcType::UI}, {"force", EcType::UI}},
       "decode_management_lock", "encode_management_lock"},
      {"Device Cookies", CodecShape::Table, {{"key", EcType::OA}, {"value", EcType::OA}}, "decode_cookies",
       "encode_cookies"},
      {"Device Stat Near Full", CodecShape::Record, {{"object", EcType::OC}, {"stat", EcType::VD}},
       "decode_stat_near_full", ""},
      {"L2 Switching Domain Learning MAC Table", CodecShape::Table, {{"Link", EcType::OC}, {"MAC Address", EcType::MAC}},
       "decode_learned_mac_table", ""},
      {"MPCP Speed Selection", CodecShape::Table, {{"down", EcType::UI}, {"up", EcType::UI}}, "decode_speed_selection",
       "encode_speed_selection"},
      {"Environment and Sensors Transceiver Temperature Thresholds", CodecShape::Record,
       {{"High Alarm", EcType::SI}, {"Low Alarm", EcType::SI}, {"High Warning", EcType::SI}, {"Low Warning", EcType::SI}},
       "decode_xcvr_temp_threshold_C", "encode_xcvr_temp_threshold_C"},
      {"Environment and Sensors Receive Power", CodecShape::Record, {{"nW100", EcType::UI}, {"decidBm", EcType::SI}},
       "decode_rx_power", ""},
      {"Security Transmit Key", CodecShape::Record,
       {{"Key Select", EcType::UI}, {"Key Value", EcType::OA}, {"First Packet Num", EcType::UI}}, "decode_tx_key",
       "encode_tx_key"},
      {"Security Receive Key A", CodecShape::Record,
       {{"Key Value", EcType::OA}, {"Key Select", EcType::UI}, {"First Packet Num", EcType::UI}}, "decode_rx_key_a",
       "encode_rx_key_a"},
      {"PAXU Details", CodecShape::Table,
       {{"CorTag", EcType::OC}, {"Attribute", EcType::VD}, {"Resp Code", EcType::UI}, {"Notes", EcType::CA}},
       "decode_details", ""},
      {"Timing Grand Master", CodecShape::Record,
       {{"current_utc_offset", EcType::UI}, {"priority1", EcType::UI}, {"clock_class", EcType::UI},
        {"accuracy", EcType::UI}, {"offset_scaled_log_variance", EcType::UI}, {"priority2", EcType::UI},
        {"grandmaster_id", EcType::UI}, {"steps_removed", EcType::UI}, {"time_source", EcType::UI}},
       "decode_grand_master", ""},
      {"Power Management Asic Process Frequency", CodecShape::Record,
       {{"lvt", EcType::UI}, {"svt", EcType::UI}, {"hvt", EcType::UI}}, "decode_asic_process_frequency", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& e = entry(c.key);
    EXPECT_EQ(e.decode->shape(), c.shape);
    EXPECT_EQ(e.decode->fields(), c.fields);
    EXPECT_EQ(e.decode->name(), c.decode);
    if (*c.encode) {
      ASSERT_NE(e.encode, nullptr);
      EXPECT_EQ(e.encode->name(), c.encode);
      EXPECT_EQ(e.encode->fields(), c.fields);
      EXPECT_EQ(e.encode->form(), EncoderForm::PresentFields);
    } else {
      EXPECT_EQ(e.encode, nullptr);
    }
  }
  // One function object where entries share a function.
  EXPECT_EQ(entry("PLOAM Speed Capability").decode, entry("MPCP Speed Capability").decode);
  EXPECT_EQ(entry("PLOAM Speed Selection").encode, entry("MPCP Speed Selection").encode);
}

// Every entry of every table follows its attribute's format field for field,
// except the release-only shapes, which carry the format's leading fields.
TEST(PaxuCodecTable, EveryCodecFollowsItsAttributeFormat) {
  const PaxuCodecTable* tables[] = {&paxu_decode_encode_dict(),       &paxu_decode_encode_dict_r4_0_0(),
                                    &paxu_decode_encode_dict_r3_2_0(), &paxu_decode_encode_dict_r3_1_1(),
                                    &paxu_decode_encode_dict_r3_0_0(), &paxu_decode_encode_dict_r2_3_0()};
  std::size_t checked = 0, leading = 0;
  for (const auto* t : tables) {
    for (const auto& [key, e] : t->entries()) {
      SCOPED_TRACE(t->name() + ": " + key);
      auto [branch, attr] = split_codec_key(key);
      const auto* b = paxu_attribute_dict.find(branch);
      ASSERT_NE(b, nullptr);
      const auto* a = b->find_name(attr);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(e.decode->attr_name(), attr);
      auto layout = codec_layout_of_format(a->attr);
      ASSERT_TRUE(layout.has_value()) << a->attr;
      EXPECT_EQ(e.decode->shape(), layout->shape);
      const auto& fields = e.decode->fields();
      const bool release_only = attr.starts_with("Burst Overhead Profile") ||
                                (attr == "Degraded ONU Threshold" && fields.size() == 2);
      if (release_only) {
        ASSERT_LT(fields.size(), layout->fields.size());
        EXPECT_EQ(fields, std::vector<CodecField>(layout->fields.begin(),
                                                  layout->fields.begin() + static_cast<std::ptrdiff_t>(fields.size())));
        ++leading;
      } else {
        EXPECT_EQ(fields, layout->fields);
      }
      if (e.encode) {
        EXPECT_EQ(e.encode->fields(), fields);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 61u + 64 + 57 + 57 + 57 + 51);
  EXPECT_EQ(leading, 4u * 5 + 2);
}

TEST(PaxuCodecDecode, ManagementLockGolden) {
  auto r = decode("Device Management Lock", bytes({0x00, 0x04, 0x01, 0x3C, 0x01, 0x01}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), json::parse(R"({"expires_in":60,"force":1})"));
  EXPECT_TRUE(r.value()["expires_in"].is_number_unsigned());
}

TEST(PaxuCodecDecode, CookiesEmptyTableIsOneRowOfNulls) {
  auto r = decode("Device Cookies", with_len16(bytes({0x02, 0x80, 0x80})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), json::parse(R"([{"key":null,"value":null}])"));
}

TEST(PaxuCodecDecode, TableRows) {
  auto r = decode("Device Cookies", with_len16(bytes({0x05, 0x02, 'k', '1', 0x01, 'v', 0x04, 0x01, 'x', 0x01, 'y'})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), json::parse(R"([{"key":"k1","value":"v"},{"key":"x","value":"y"}])"));

  // A Learning MAC row: the whole object context and the MAC text.
  auto row = bytes({0x10, 0x08, 0x0C, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, 0x05, 0x06, 0x00, 0x1A, 0x2B, 0xCC, 0xDD, 0xEE});
  r = decode("L2 Switching Domain Learning MAC Table", with_len16(row));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(),
            json::parse(R"([{"Link":{"branch":12,"leaf":17,"value":5},"MAC Address":"00:1a:2b:cc:dd:ee"}])"));
}

TEST(PaxuCodecDecode, ShortAndEmptyValues) {
  LogCapture cap("WURO");
  // Empty input: no valid data.
  EXPECT_TRUE(decode("Device Management Lock", bytes({0x00, 0x00})).is_no_answer());
  EXPECT_TRUE(decode("Device Management Lock", {}).is_no_answer());
  EXPECT_TRUE(decode("Device Cookies", bytes({0x00})).is_no_answer());
  // A record that lacks its last fields keeps the fields present.
  auto r = decode("Device Warranty Seal", with_len16(bytes({0x01, 0x01, 0x02, 'o', 'k'})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), json::parse(R"({"status":1,"details":"ok"})"));
  EXPECT_TRUE(cap.has(Level::Debug, "Warranty Seal - Number of contained ECs found does not match"));
  // No element at all: empty, with the EC layer's ERROR.
  cap.clear();
  EXPECT_TRUE(decode("Device Management Lock", with_len16(bytes({0x05, 0x01}))).is_empty());
  EXPECT_TRUE(cap.has(Level::Error, "Management Lock - Number of ECs found in sequence was 0. This is illegal."));
  // A table with no row.
  EXPECT_TRUE(decode("Logging Log Table", with_len16(bytes({0x80}))).is_empty());
}

TEST(PaxuCodecEncode, PresentFields) {
  EXPECT_EQ(encode("Device Management Lock", json{{"expires_in", 60}, {"force", 1}}),
            bytes({0x04, 0x01, 0x3C, 0x01, 0x01}));
  EXPECT_EQ(encode("Device Management Lock", json{{"expires_in", 0}}), bytes({0x02, 0x01, 0x00}));
  EXPECT_EQ(encode("Device Management Lock", json{{"expires_in", 0}, {"force", nullptr}, {"other", 5}}),
            bytes({0x02, 0x01, 0x00}));
  // Field order comes from the codec, not from the record.
  EXPECT_EQ(encode("Security Transmit Key", json{{"Key Value", "AB"}, {"Key Select", 1}, {"First Packet Num", 2}}),
            bytes({0x07, 0x01, 0x01, 0x02, 'A', 'B', 0x01, 0x02}));
  EXPECT_EQ(encode("Security Receive Key A", json{{"Key Select", 1}, {"Key Value", "AB"}, {"First Packet Num", 2}}),
            bytes({0x07, 0x02, 'A', 'B', 0x01, 0x01, 0x01, 0x02}));
  EXPECT_EQ(encode("Environment and Sensors Laser Temperature Threshold",
                   json{{"High Alarm", 90}, {"Low Alarm", -128}, {"High Warning", 85}, {"Low Warning", -5}}),
            bytes({0x09, 0x01, 90, 0x02, 0xFF, 0x80, 0x01, 85, 0x01, 0xFB}));
}

TEST(PaxuCodecEncode, RoundTripThroughTheDecoder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Device A2 EEPROM data", R"({"seq_no":3,"bytes":"\u0000\u00ff\u0010"})"},
      {"Cascading VLAN", R"({"tpid":33024,"cos":5,"vid":4094})"},
      {"Logging Log Table Filter",
       R"({"Start Index":1,"Start Timestamp":1700000000,"End Timestamp":1800000000,"Log Level":3,"Component":"pon","Max":100})"},
      {"L2 Switching Domain Action Add Static MAC entry",
       R"({"Link":{"branch":12,"leaf":17,"value":9},"MAC Address":"00:11:22:33:44:55"})"},
      {"Generic Action Add Threshold Crossing Alarm entry",
       R"({"Stats ID":{"branch":110,"leaf":20481},"High":100,"Low":0})"},
  };
  for (const auto& [key, text] : cases) {
    auto record = json::parse(text);
    auto ec = encode(key, record);
    auto r = decode(key, with_len16(Bytes(ec.begin() + 1, ec.end())));
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_EQ(r.value(), record) << key;
  }
}

TEST(PaxuCodecEncode, CallerErrorsThrow) {
  EXPECT_THROW(encode("Device Management Lock", json::object()), PaxuCodecError);
  EXPECT_THROW(encode("Device Management Lock", json{{"expires_in", nullptr}}), PaxuCodecError);
  EXPECT_THROW(encode("Device Management Lock", json::array({60, 1})), PaxuCodecError);
  EXPECT_THROW(encode("Device Management Lock", json{{"expires_in", "60"}}), PaxuCodecError);
  EXPECT_THROW(encode("Device Management Lock", json{{"expires_in", -1}}), PaxuCodecError);
  try {
    encode("Security Transmit Key", json{{"Key Select", 1}, {"Key Value", 0xC0FFEE}});
    FAIL() << "no error";
  } catch (const PaxuCodecError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("Transmit Key"), std::string::npos) << what;
    EXPECT_NE(what.find("Key Value"), std::string::npos) << what;
    EXPECT_EQ(what.find("12648430"), std::string::npos) << what;
  }
}

// Joins VCs the way the response side does, for the tests below.
Bytes join_vcs(const Bytes& vcs, std::uint8_t branch, std::uint16_t leaf) {
  Bytes value;
  std::size_t i = 0;
  while (i + 4 <= vcs.size()) {
    EXPECT_EQ(vcs[i], branch);
    const std::uint16_t l = static_cast<std::uint16_t>((vcs[i + 1] << 8) | vcs[i + 2]);
    EXPECT_EQ(l & 0x7FFF, leaf);
    const bool more = (l & 0x8000) != 0;
    const std::size_t n = more || vcs[i + 3] == 0 ? 128 : vcs[i + 3];
    EXPECT_LE(i + 4 + n, vcs.size());
    value.insert(value.end(), vcs.begin() + static_cast<std::ptrdiff_t>(i + 4),
                 vcs.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4 + n, vcs.size())));
    i += 4 + n;
    if (!more) break;
  }
  EXPECT_EQ(i, vcs.size());
  return value;
}

TEST(PaxuValueVcs, SplitsByTheVcContinuationRules) {
  EXPECT_EQ(build_paxu_value_vcs(0xDE, 0x2E, bytes({0x01, 0x3C, 0x01, 0x01})),
            bytes({0xDE, 0x00, 0x2E, 0x04, 0x01, 0x3C, 0x01, 0x01}));
  EXPECT_EQ(build_paxu_value_vcs(0xDE, 0x31, {}), bytes({0xDE, 0x00, 0x31, 0x01, 0x80}));
  Bytes v300(300, 0x5A), v256(256, 0x5A), v128(128, 0x5A);
  auto vcs = build_paxu_value_vcs(0xDE, 0x37, v300);
  ASSERT_EQ(vcs.size(), 300u + 3 * 4);
  EXPECT_EQ(Bytes(vcs.begin(), vcs.begin() + 4), bytes({0xDE, 0x80, 0x37, 0x02}));
  EXPECT_EQ(Bytes(vcs.begin() + 132, vcs.begin() + 136), bytes({0xDE, 0x80, 0x37, 0x01}));
  EXPECT_EQ(Bytes(vcs.begin() + 264, vcs.begin() + 268), bytes({0xDE, 0x00, 0x37, 0x2C}));
  vcs = build_paxu_value_vcs(0xDE, 0x37, v256);
  ASSERT_EQ(vcs.size(), 256u + 2 * 4);
  EXPECT_EQ(Bytes(vcs.begin(), vcs.begin() + 4), bytes({0xDE, 0x80, 0x37, 0x02}));
  EXPECT_EQ(Bytes(vcs.begin() + 132, vcs.begin() + 136), bytes({0xDE, 0x00, 0x37, 0x00}));
  vcs = build_paxu_value_vcs(0xDE, 0x37, v128);
  EXPECT_EQ(Bytes(vcs.begin(), vcs.begin() + 4), bytes({0xDE, 0x00, 0x37, 0x00}));
}

TEST(PaxuValueVcs, LongRecordNeverPutsAnEcPieceByteInTheVcLength) {
  const auto& enc = *entry("Device A2 EEPROM data").encode;
  std::string blob;
  for (int i = 0; i < 300; ++i) blob.push_back(static_cast<char>('a' + i % 26));
  json record{{"seq_no", 7}, {"bytes", blob}};
  // As an EC the record is a chain of pieces; its first byte is no length.
  auto ec = enc(record);
  EXPECT_EQ(ec[0], 0x82);
  // As a value it travels in VCs whose length bytes are lengths.
  auto vcs = build_paxu_value_vcs(0xDE, 0x37, enc.encode_contents(record));
  for (std::size_t i = 0; i + 4 <= vcs.size(); i += 132) {
    if (vcs[i + 1] & 0x80) {
      EXPECT_LT(vcs[i + 3], 0x80) << "VC at " << i;
    }
  }
  auto joined = join_vcs(vcs, 0xDE, 0x37);
  auto r = (*entry("Device A2 EEPROM data").decode)(with_len16(joined));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), record);
}

TEST(PaxuCodecVerbose, SecretValuesAreMaskedWhenPrinted) {
  const auto& e = entry("Security Receive Key A");
  EXPECT_TRUE(e.decode->secret());
  auto ec = (*e.encode)(json{{"Key Value", "TOPSECRETKEY"}, {"Key Select", 1}, {"First Packet Num", 2}});
  testing::internal::CaptureStdout();
  auto r = (*e.decode)(with_len16(Bytes(ec.begin() + 1, ec.end())), true);
  (void)(*e.encode)(json{{"Key Value", "TOPSECRETKEY"}}, true);
  std::fflush(stdout);
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value()["Key Value"], "TOPSECRETKEY");
  EXPECT_NE(out.find("VC Data:"), std::string::npos) << out;
  EXPECT_NE(out.find("Key Value"), std::string::npos) << out;
  EXPECT_EQ(out.find("TOPSECRETKEY"), std::string::npos) << out;
  EXPECT_EQ(out.find("54 4F 50"), std::string::npos) << out;  // nor as hex

  EXPECT_FALSE(entry("Device Management Lock").decode->secret());
  testing::internal::CaptureStdout();
  (void)decode("Device Management Lock", bytes({0x00, 0x04, 0x01, 0x3C, 0x01, 0x01}));
  (void)(*entry("Device Management Lock").decode)(bytes({0x00, 0x04, 0x01, 0x3C, 0x01, 0x01}), true);
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"expires_in\": 60"), std::string::npos) << out;
}

TEST(PaxuCodecLayout, FormatsThatAreNotRecordsOrTablesHaveNoLayout) {
  for (auto f : {"-{UI}", "-{OC}+", "-{-{-{-{-{UI}+}+}+}+}", "-{Priority Offset-{UI}+}",
                 "missed-{-{UI}+}, late-{UI}, unexpected-{UI}", "n_val-{UI}, corners-{{tc-{SI}, vcc-{UI}, c_val-{UI}}+}",
                 ""})
    EXPECT_FALSE(codec_layout_of_format(f).has_value()) << f;
  EXPECT_EQ(codec_layout_of_format("expires_in-{UI},force-{EN}"),
            (CodecLayout{CodecShape::Record, {{"expires_in", EcType::UI}, {"force", EcType::UI}}}));
  EXPECT_EQ(codec_layout_of_format("-{key-{OA},value-{OA}}+"),
            (CodecLayout{CodecShape::Table, {{"key", EcType::OA}, {"value", EcType::OA}}}));
}

}  // namespace
}  // namespace wuro::paxu
