// Codec table of the releases before R3.0.0: the R3.0.0 table without the
// cascading and timing records that came with R3.0.0.

#include "wuro/lib/paxu/paxu_codec_tables.h"

namespace wuro::paxu {
namespace {

constexpr std::string_view kRemovedInR230[] = {
    "Cascading VLAN",
    "Cascading ID",
    "Cascading Slave Delays",
    "Timing Grand Master",
    "Timing Next Super Frame Counter Epoch",
    "Timing Next Time Quanta Epoch",
};

}  // namespace

const PaxuCodecTable& paxu_decode_encode_dict_r2_3_0() {
  static const PaxuCodecTable table = [] {
    auto entries = paxu_decode_encode_dict_r3_0_0().entries();
    detail::remove_entries(entries, kRemovedInR230);
    return PaxuCodecTable("R2.3.0", std::move(entries));
  }();
  return table;
}

}  // namespace wuro::paxu
