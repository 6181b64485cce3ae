#pragma once
// What the DPoE ONU benchmarks share: an OLT found where it is asked for,
// and an emulated D-ONU seeded so that each round writes the same things.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/emulator/dpoe_personality.h"
#include "wuro/wuro3/olt.h"

namespace bench_dpoe {

class HereDiscovery final : public wuro::OltDiscovery {
 public:
  nlohmann::ordered_json umtOlts(const std::string& mac, common::Clock::duration) override {
    return nlohmann::ordered_json{{mac, nullptr}};
  }
  std::vector<wuro::DiscoveredOlt> oamOlts(const std::string& mac, common::Clock::duration) override {
    return {wuro::DiscoveredOlt{mac, "veth", wuro::PaxuVersion{1, 1, 0}}};
  }
};

inline testkit::emu::DpoeAttrKey onu_key(uint16_t leaf) {
  return {{testkit::emu::dpoe::obj::kOnu, 0}, testkit::emu::dpoe::branch::kAttributes, leaf};
}
inline testkit::emu::DpoeAttrKey link_key(uint16_t leaf) {
  return {{testkit::emu::dpoe::obj::kLink, 0}, testkit::emu::dpoe::branch::kAttributes, leaf};
}

// The identity the adoption reads, two LLIDs for one link and report
// thresholds off the SLA's, so that the default configuration and the
// thresholds are written in every round.
inline void seed(testkit::emu::DpoeOnu& d) {
  d.set(onu_key(0x0007), {0x00, 0x08, 0x00, 0x02});
  d.set(link_key(0x000B), {0x04, 0x01, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00});
  d.set(link_key(0x000D), {0x00, 0x0A});
  d.set(onu_key(0x0006), {'B', 'N', 'C', 0, 'X', 0});
  d.set_uint(onu_key(0x0009), 1, 1);
  d.set_queues({{80}, {80}}, {{80}});
}

}  // namespace bench_dpoe
