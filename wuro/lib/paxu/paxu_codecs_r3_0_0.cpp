// Codec table of releases R3.0.0 up to R3.1.1: the R3.1.1 table with the
// two-field degraded-ONU threshold.

#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {
namespace {

using detail::CodecSpec;

constexpr CodecSpec kDegradedThreshold[] = {
    {"PLOAM Degraded ONU Threshold", CodecShape::Record,
     {{{"Bip Error Ratio", EcType::UI}, {"Min Bip Sample", EcType::UI}}},
     "decode_degraded_onu_threshold", "encode_degraded_onu_threshold"},
};

}  // namespace

const PaxuCodecTable& paxu_decode_encode_dict_r3_0_0() {
  static const PaxuCodecTable table = [] {
    auto entries = paxu_decode_encode_dict_r3_1_1().entries();
    auto degraded = detail::entries_of(kDegradedThreshold, EncoderForm::AllFields);
    detail::find_entry(entries, "PLOAM Degraded ONU Threshold")->second = degraded.front().second;
    return PaxuCodecTable("R3.0.0", std::move(entries));
  }();
  return table;
}

}  // namespace wuro::paxu
