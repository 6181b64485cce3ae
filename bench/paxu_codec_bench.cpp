// PAXU value-codec cost per operation: a 20-field record and a 100-row
// "Logging Log Table". Codecs and their descriptor trees are built once,
// outside the timed loops, as the codec tables build them.

#include <benchmark/benchmark.h>

#include "wuro/lib/paxu/paxu_codec.h"
#include "wuro/lib/wuro_log.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;
using namespace wuro::paxu;

// Measures four codec operations with Google Benchmark: decoding and encoding one 20-field record,
// and decoding and encoding 100 log rows. Helper functions supply fixed inputs, and the record
// codecs are function-local statics shared by their callers. The decode runs first make their
// input with an encoder over the same field list and put a 16-bit length in front, so the names
// here must agree with the keys in record20. Results go to DoNotOptimize so that the compiler
// cannot drop the work.
std::vector<CodecField> fields20() {
  return {
      {"index", EcType::UI},     {"timestamp", EcType::UI}, {"level", EcType::UI},    {"offset", EcType::SI},
      {"mac", EcType::MAC},      {"link", EcType::OC},      {"stat", EcType::VD},     {"component", EcType::CA},
      {"text", EcType::CA},      {"blob", EcType::OA},      {"tx", EcType::UI},       {"rx", EcType::UI},
      {"errors", EcType::UI},    {"temp", EcType::SI},      {"vcc", EcType::UI},      {"bias", EcType::UI},
      {"peer", EcType::MAC},     {"domain", EcType::OC},    {"version", EcType::CA},  {"flags", EcType::UI},
  };
}

ordered_json record20() {
  return ordered_json::parse(R"({
    "index": 42, "timestamp": 1700000000, "level": 3, "offset": -250, "mac": "00:1a:2b:3c:4d:5e",
    "link": {"leaf": 17, "value": 513}, "stat": {"branch": 110, "leaf": 20481}, "component": "pon",
    "text": "link registered after discovery", "blob": "\u0001\u0002\u00ff\u0080", "tx": 123456789012,
    "rx": 987654321, "errors": 0, "temp": -12, "vcc": 3300, "bias": 6500, "peer": "de:ad:be:ef:00:01",
    "domain": {"leaf": 605, "value": 7}, "version": "R4.1.0", "flags": 65535})");
}

const PaxuDecoder& decoder20() {
  static const PaxuDecoder d("decode_record20", "Record20", CodecShape::Record, fields20());
  return d;
}

const PaxuEncoder& encoder20() {
  static const PaxuEncoder e("encode_record20", "Record20", fields20(), EncoderForm::PresentFields);
  return e;
}

// Puts the size in front, high byte first: 300 bytes of data give 0x01 0x2C and then the data. Two
// bytes express at most 65535, so data must not be longer.
Bytes with_len16(const Bytes& data) {
  Bytes out;
  out.reserve(data.size() + 2);
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Dereferences the look-up result directly, so the dictionary must hold an entry of this name.
const PaxuCodecEntry& log_table() { return *paxu_decode_encode_dict().find("Logging Log Table"); }

std::vector<ordered_json> rows100() {
  std::vector<ordered_json> rows;
  // The level cycles through 0 to 7 (row 10 gets 2), and the text is one character longer from row
  // 10 on.
  for (int i = 0; i < 100; ++i)
    rows.push_back({{"Index", i},
                    {"Timestamp", 1700000000 + i},
                    {"Log Level", i % 8},
                    {"Component", "pon"},
                    {"Text", "ONU " + std::to_string(i) + " registered"},
                    {"Debug", "state 3"}});
  return rows;
}

// The read side's value: the rows' ECs concatenated, behind the length.
Bytes table100_value() {
  const auto& e = log_table();
  // The current set only reads this table; the row encoder of the same shape stands in for the OLT.
  PaxuEncoder row("encode_log_table", "Log Table", e.decode->fields(), EncoderForm::PresentFields);
  Bytes data;
  for (const auto& r : rows100()) {
    auto ec = row(r);
    data.insert(data.end(), ec.begin(), ec.end());
  }
  return with_len16(data);
}

// Called by each benchmark itself, since a filter may run one of them alone.
void quiet() { wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical)); }

void BM_Record20Decode(benchmark::State& state) {
  quiet();
  auto ec = encoder20()(record20());
  // The encoder's first byte is left out and the length counts only what follows it; the table
  // value keeps its rows whole.
  auto value = with_len16(Bytes(ec.begin() + 1, ec.end()));
  for (auto _ : state) {
    auto r = decoder20()(value);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Record20Decode);

void BM_Record20Encode(benchmark::State& state) {
  quiet();
  const auto rec = record20();
  for (auto _ : state) {
    auto b = encoder20()(rec);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Record20Encode);

void BM_Table100Decode(benchmark::State& state) {
  quiet();
  const auto value = table100_value();
  const auto& dec = *log_table().decode;
  for (auto _ : state) {
    auto r = dec(value);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Table100Decode);

void BM_Table100Encode(benchmark::State& state) {
  quiet();
  // Rows and encoder are made before the loop, so the time covers encoding, joining and the final
  // build call.
  const auto rows = rows100();
  const PaxuEncoder row("encode_log_table", "Log Table", log_table().decode->fields(), EncoderForm::PresentFields);
  for (auto _ : state) {
    // A new buffer per iteration, so its growth is part of the measured cost.
    Bytes data;
    for (const auto& r : rows) {
      auto ec = row(r);
      data.insert(data.end(), ec.begin(), ec.end());
    }
    auto vcs = build_paxu_value_vcs(0x66, 0x0003, data);
    benchmark::DoNotOptimize(vcs);
  }
}
BENCHMARK(BM_Table100Encode);

}  // namespace
