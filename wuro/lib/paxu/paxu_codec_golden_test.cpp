// Every entry of every release table, encoded and decoded with values at the
// edges of each EC type (widths, signs, long texts that take continuation
// pieces, empty texts, Latin-1 octets), against bytes and typed values kept
// from the codec as it was before it was rewritten for speed. An entry is
// found in the golden table by its shape, encoder form and field types, so
// every entry of the same kind must give the same bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "wuro/lib/paxu/paxu_codec.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/wuro_log.h"
#include "testing/support/wuro/lib/test_values.h"

namespace wuro::paxu {
namespace {

using test_values::with_len16;

using json = nlohmann::ordered_json;

std::string hex(ByteView b) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The value with its number kinds shown (u unsigned, i signed), since the
// JSON comparison treats 5 and 5u alike. At `depth` 0 (a table) and 1 (a
// record) the keys are the field names, which differ between entries of one
// kind: they are left out here and checked on their own.
std::string typed(const json& v, int depth = 0) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string s = "{";
      for (auto it = v.begin(); it != v.end(); ++it)
        s += (depth <= 1 ? std::string() : it.key() + ":") + typed(it.value(), depth + 2) + ",";
      return s + "}";
    }
    case json::value_t::array: {
      std::string s = "[";
      for (const auto& e : v) s += typed(e, depth + 1) + ",";
      return s + "]";
    }
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>()) + "u";
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>()) + "i";
    case json::value_t::string:
      return hex(ByteView(reinterpret_cast<const std::uint8_t*>(v.get_ref<const std::string&>().data()),
                          v.get_ref<const std::string&>().size())) + "s";
    default:
      return v.dump();
  }
}

json sample(EcType t, std::size_t k) {
  static const std::uint64_t ui[] = {0, 0xFF, 0x100, 0xFFFF, 0x10000, 0xFFFFFFFFull, 0x100000000ull,
                                     std::numeric_limits<std::uint64_t>::max()};
  static const std::int64_t si[] = {0, -1, 127, -127, -128, 32767, -32768, 2147483647LL, -2147483648LL,
                                    std::numeric_limits<std::int64_t>::max()};
  static const char* mac[] = {"00:1A:2b:3c:4d:5e", "1:2:3", "a0b1c2d3e4f5"};
  switch (t) {
    case EcType::UI: return json(ui[k % 8]);
    case EcType::SI: return json(si[k % 10]);
    case EcType::MAC: return json(mac[k % 3]);
    case EcType::OC: return json{{"leaf", 0x0011 + k}, {"value", 0x01000000 + k}};
    case EcType::CA: {
      static const std::string texts[] = {"pon", "", std::string(130, 'x') + "\xC3\xA9", "R4.1.0"};
      return json(texts[k % 4]);
    }
    case EcType::OA: {
      static const std::string octets[] = {"\x01\xC3\xBF\xC2\x80", "", std::string(129, '\x7F')};
      return json(octets[k % 3]);
    }
    case EcType::VD: return json{{"branch", 0x6E}, {"leaf", 0x0001 + k}};
    default: return json();
  }
}

json sample_record(const std::vector<CodecField>& fields, std::size_t row) {
  json r = json::object();
  for (std::size_t k = 0; k < fields.size(); ++k) r[fields[k].name] = sample(fields[k].type, k + 3 * row);
  return r;
}

std::string kind_of(const PaxuCodecEntry& e) {
  std::string s = e.decode->shape() == CodecShape::Record ? "record" : "table";
  if (e.encode) s += e.encode->form() == EncoderForm::PresentFields ? "/present" : "/all";
  s += ":";
  for (const auto& f : e.decode->fields()) s += std::string(*EcTypesEnum.find(static_cast<std::uint32_t>(f.type))) + ",";
  return s;
}

// Per kind: the EC of row 0 (for read-only entries the EC a present-fields
// encoder of the same fields gives, which stands in for the OLT), the decoded
// value of the VC value (records: the EC's contents; tables: rows 0 and 1),
// and the decoded value of that input cut short by three bytes.
struct Golden {
  std::string ec;
  std::string decoded;
  std::string cut;
};

const std::map<std::string, Golden>& golden() {
  static const std::map<std::string, Golden> g = {
#include "paxu_codec_golden.inc"
  };
  return g;
}

TEST(PaxuCodecGolden, EveryEntryOfEveryReleaseKeepsItsBytesAndValues) {
  wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  PaxuDecodeEncodeLookup lookup;
  std::set<std::string> seen;
  for (const auto& [table_key, table] : lookup.lookup()) {
    for (const auto& [key, entry] : table->entries()) {
      SCOPED_TRACE(table_key + " / " + key);
      const auto kind = kind_of(entry);
      seen.insert(kind);
      auto it = golden().find(kind);
      ASSERT_NE(it, golden().end()) << kind;
      const auto& fields = entry.decode->fields();
      const PaxuEncoder stand_in("encode", entry.decode->attr_name(), fields, EncoderForm::PresentFields);
      const PaxuEncoder& enc = entry.encode ? *entry.encode : stand_in;

      const Bytes row0 = enc(sample_record(fields, 0));
      EXPECT_EQ(hex(row0), it->second.ec);
      ASSERT_FALSE(row0.empty());

      Bytes input;
      if (entry.decode->shape() == CodecShape::Record) {
        input = enc.encode_contents(sample_record(fields, 0));
        // The contents are the EC without its length byte (or its pieces).
        Bytes as_ec;
        EcDescriptor::append_ec(input, as_ec);
        EXPECT_EQ(hex(as_ec), hex(row0));
      } else {
        input = row0;
        const Bytes row1 = enc(sample_record(fields, 1));
        input.insert(input.end(), row1.begin(), row1.end());
      }
      const auto decoded = (*entry.decode)(with_len16(input));
      EXPECT_EQ(decoded.has_value() ? typed(decoded.value()) : "none", it->second.decoded);

      Bytes cut(input.begin(), input.end() - 3);
      const auto short_decoded = (*entry.decode)(with_len16(cut));
      EXPECT_EQ(short_decoded.has_value() ? typed(short_decoded.value()) : short_decoded.is_empty() ? "empty" : "none",
                it->second.cut);

      // The field names are the record's keys, in wire order.
      ASSERT_TRUE(decoded.has_value());
      const json& first = entry.decode->shape() == CodecShape::Record ? decoded.value() : decoded.value().at(0);
      std::size_t k = 0;
      for (auto f = first.begin(); f != first.end(); ++f, ++k) EXPECT_EQ(f.key(), fields.at(k).name);
      EXPECT_EQ(k, fields.size());
    }
  }
  for (const auto& [kind, g] : golden()) EXPECT_TRUE(seen.contains(kind)) << "no entry of kind " << kind;
}

// All-fields encoders send a null field as the empty EC; present-fields
// encoders leave it out. Same records, both forms.
TEST(PaxuCodecGolden, NullFieldsByEncoderForm) {
  const std::vector<CodecField> fields = {{"a", EcType::UI}, {"b", EcType::CA}, {"c", EcType::SI}, {"d", EcType::OA}};
  const json rec = {{"a", 300}, {"b", nullptr}, {"c", -2}, {"d", nullptr}};
  const PaxuEncoder present("e", "Kind", fields, EncoderForm::PresentFields);
  const PaxuEncoder all("e", "Kind", fields, EncoderForm::AllFields);
  EXPECT_EQ(hex(present(rec)), "0502012C01FE");
  EXPECT_EQ(hex(all(rec)), "0702012C8001FE80");
}

}  // namespace
}  // namespace wuro::paxu
