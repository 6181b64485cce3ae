// Codec table of releases R4.0.0 up to R4.1.0: the current set without
// "Protection Switching Cluster Fail", with the three-field burst overhead
// profiles.

#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {
namespace {

using detail::CodecSpec;

constexpr CodecSpec kBurstOverheadCodecs[] = {
    {"PLOAM Burst Overhead Profile - 0", CodecShape::Record,
     {{{"Admin State", EcType::UI}, {"Preamble Length", EcType::UI}, {"Up FEC Mode", EcType::UI}}},
     "decode_burst_overhead_profile_0", "encode_burst_overhead_profile_0"},
    {"PLOAM Burst Overhead Profile - 1", CodecShape::Record,
     {{{"Admin State", EcType::UI}, {"Preamble Length", EcType::UI}, {"Up FEC Mode", EcType::UI}}},
     "decode_burst_overhead_profile_1", "encode_burst_overhead_profile_1"},
    {"PLOAM Burst Overhead Profile - 2", CodecShape::Record,
     {{{"Admin State", EcType::UI}, {"Preamble Length", EcType::UI}, {"Up FEC Mode", EcType::UI}}},
     "decode_burst_overhead_profile_2", "encode_burst_overhead_profile_2"},
    {"PLOAM Burst Overhead Profile - 3", CodecShape::Record,
     {{{"Admin State", EcType::UI}, {"Preamble Length", EcType::UI}, {"Up FEC Mode", EcType::UI}}},
     "decode_burst_overhead_profile_3", "encode_burst_overhead_profile_3"},
};

constexpr std::string_view kRemovedInR400[] = {"Protection Switching Cluster Fail"};

}  // namespace

const PaxuCodecTable& paxu_decode_encode_dict_r4_0_0() {
  static const PaxuCodecTable table = [] {
    auto entries = paxu_decode_encode_dict().entries();
    detail::remove_entries(entries, kRemovedInR400);
    auto burst = detail::entries_of(kBurstOverheadCodecs, EncoderForm::PresentFields);
    // In leaf order, before the degraded-ONU threshold (0x00B4).
    auto at = detail::find_entry(entries, "PLOAM Degraded ONU Threshold");
    entries.insert(at, burst.begin(), burst.end());
    return PaxuCodecTable("R4.0.0", std::move(entries));
  }();
  return table;
}

}  // namespace wuro::paxu
