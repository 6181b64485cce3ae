#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"

#include <stdexcept>

#include "wuro/lib/paxu/paxu_codec_tables.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

// The first check the OLT's release passes decides.
constexpr std::pair<std::string_view, std::string_view> kChecks[] = {
    {"R4.1.0", "default"}, {"R4.0.0", "R4.0.0"}, {"R3.2.0", "R3.2.0"}, {"R3.1.1", "R3.1.1"}, {"R3.0.0", "R3.0.0"},
};
constexpr std::string_view kOldest = "R2.3.0";
// Every readable release is at or above it.
constexpr std::string_view kLowest = "R0.0.0";

}  // namespace

PaxuDecodeEncodeLookup::PaxuDecodeEncodeLookup()
    : lookup_{
          {"default", &paxu_decode_encode_dict()},
          {"R4.0.0", &paxu_decode_encode_dict_r4_0_0()},
          {"R3.2.0", &paxu_decode_encode_dict_r3_2_0()},
          {"R3.1.1", &paxu_decode_encode_dict_r3_1_1()},
          {"R3.0.0", &paxu_decode_encode_dict_r3_0_0()},
          {"R2.3.0", &paxu_decode_encode_dict_r2_3_0()},
      } {}

std::string_view PaxuDecodeEncodeLookup::select_key(std::string_view olt_address,
                                                    std::string_view olt_version) const {
  if (olt_version.empty()) return "default";
  const std::string address(olt_address);
  const std::string version(olt_version);
  // A release text the comparison cannot read says nothing about the OLT's
  // age: the oldest table would be the worst guess.
  if (!chkOltFwVersion(address, version, std::string(kLowest))) {
    WARNING("OLT {}  Unreadable firmware version {}: using the current codec table", olt_address, olt_version);
    return "default";
  }
  for (const auto& [check, key] : kChecks)
    if (chkOltFwVersion(address, version, std::string(check))) return key;
  return kOldest;
}

const PaxuCodecTable& PaxuDecodeEncodeLookup::get_decode_encode_dict(std::string_view olt_address,
                                                                     std::string_view olt_version) const {
  return table(select_key(olt_address, olt_version));
}

const PaxuCodecTable& PaxuDecodeEncodeLookup::table(std::string_view key) const {
  for (const auto& [k, t] : lookup_)
    if (k == key) return *t;
  throw std::out_of_range("no codec table " + std::string(key));
}

}  // namespace wuro::paxu
