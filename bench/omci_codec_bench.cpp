// OMCI attribute decoding per received frame: a full baseline Get response
// (all 16 attributes of an ANI-G, 21 value bytes) and one MIB upload record
// (a GEM port network CTP with its ten attributes), plus one VLAN tagging
// row and a Set's masked encode for scale.

#include <benchmark/benchmark.h>

#include "wuro/lib/omci/omci_masked_data.h"

namespace {

using nlohmann::ordered_json;
using namespace wuro;
using namespace wuro::omci;

// Times the OMCI decoders and the Set encoder on fixed input, so that runs can be compared. One
// helper pads both frames to OMCI_MSG_LEN bytes: the head is brought to values_at, the values
// follow, zeros fill up to the last byte and 0x28 closes the frame. Either resize would also cut a
// part that is too long. Each frame is decoded once before its timed loop, and a wrong attribute
// count turns the benchmark into an error.
Bytes message(std::initializer_list<uint8_t> head, size_t values_at, std::initializer_list<uint8_t> values) {
  Bytes m(head);
  m.resize(values_at, 0);
  m.insert(m.end(), values);
  m.resize(OMCI_MSG_LEN - 1, 0);
  m.push_back(0x28);
  return m;
}

// The last two head bytes, 0xFFFF, are the attribute mask: sixteen set bits, hence the 16 values
// checked before timing. The static frame is built on the first call, outside the timed loop.
const Bytes& ani_g_get_response() {
  static const Bytes m = message(
      {0x12, 0x34, 0x29, 0x0A, 0x01, 0x07, 0x80, 0x01, 0x00, 0xFF, 0xFF}, OMCI_GET_RSP_VALUES,
      {0x01, 0x00, 0x08, 0x00, 0x30, 0x00, 0x00, 0x05, 0x09, 0x00, 0x00, 0xE0, 0x00, 0xFF, 0xFF, 0x00, 0x10, 0x08, 0x00,
       0x81, 0x81});
  return m;
}

const Bytes& gem_port_mib_record() {
  // The mask is 0xFFC0 here, its ten highest bits set, which gives the ten attributes checked
  // before timing.
  static const Bytes m = message(
      {0x00, 0x07, 0x2E, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x01, 0x0C, 0x80, 0x01, 0xFF, 0xC0}, OMCI_MIB_RSP_VALUES,
      {0x04, 0x00, 0x80, 0x01, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00});
  return m;
}

void BM_GetResponseDecode(benchmark::State& state) {
  const Bytes& m = ani_g_get_response();
  // After SkipWithError the loop below runs no iterations, so a bad frame cannot yield a figure.
  if (decode_get_response(m).values.size() != 16) state.SkipWithError("Get response did not decode");
  for (auto _ : state) benchmark::DoNotOptimize(decode_get_response(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetResponseDecode);

void BM_MibUploadRecordDecode(benchmark::State& state) {
  const Bytes& m = gem_port_mib_record();
  if (decode_mib_upload_next(m).attributes.size() != 10) state.SkipWithError("MIB record did not decode");
  for (auto _ : state) benchmark::DoNotOptimize(decode_mib_upload_next(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MibUploadRecordDecode);

void BM_VlanTaggingRowDecode(benchmark::State& state) {
  Bytes row = VlanTaggingOperation::instance().encode(ordered_json::parse(
      R"({"filter_outer_priority": 15, "filter_outer_vid": 4096, "filter_inner_priority": 8,
          "filter_inner_vid": 100, "treatment_tags_to_remove": 1, "treatment_outer_priority": 15,
          "treatment_inner_priority": 0, "treatment_inner_vid": 200, "treatment_inner_tpid_de": 4})"));
  for (auto _ : state) benchmark::DoNotOptimize(VlanTaggingOperation::instance().decode_row(row));
}
BENCHMARK(BM_VlanTaggingRowDecode);

void BM_SetEncode(benchmark::State& state) {
  const EntityClass& c = *getClassFromClassName("MacBridgeServiceProfile");
  ordered_json attrs = ordered_json::parse(R"({"spanning_tree_ind": 1, "learning_ind": 1, "port_bridging_ind": 0,
      "priority": 32768, "max_age": 5120, "hello_time": 512, "forward_delay": 3840,
      "unknown_mac_address_discard": 1, "mac_learning_depth": 16, "dynamic_filtering_ageing_time": 300})");
  // The mask covers the class's whole attribute list and is worked out once, so it stays out of
  // the timing.
  OrvikOmciMaskedDataStandalone codec("Set", c, c.mask_for_list(c.get_attrs()));
  for (auto _ : state) {
    // Each iteration starts with an empty buffer, so allocating it is part of the measured time.
    Bytes out;
    codec.encode(out, attrs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SetEncode);

}  // namespace
