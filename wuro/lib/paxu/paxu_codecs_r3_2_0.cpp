// Codec table of releases R3.2.0 up to R4.0.0: the R4.0.0 table without the
// attributes that came with R4.0.0, and with the capture-protocols codec
// keyed under "Protocol Filter".

#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {
namespace {

constexpr std::string_view kRemovedInR320[] = {
    "Device Recovery Information",
    "PLOAM Speed Capability",
    "PLOAM Speed Selection",
    "MPCP Speed Capability",
    "MPCP Speed Selection",
    "Control Frame Redirect Link Capture VLAN",
    "Power Management Asic Process Frequency",
};

}  // namespace

const PaxuCodecTable& paxu_decode_encode_dict_r3_2_0() {
  static const PaxuCodecTable table = [] {
    auto entries = paxu_decode_encode_dict_r4_0_0().entries();
    detail::remove_entries(entries, kRemovedInR320);
    detail::find_entry(entries, "Control Frame Redirect Capture Protocols")->first = "Protocol Filter Capture Protocols";
    return PaxuCodecTable("R3.2.0", std::move(entries));
  }();
  return table;
}

}  // namespace wuro::paxu
