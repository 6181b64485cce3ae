#pragma once
// The relay's frame counters at the four levels (controller, OLT, ONU, CPE).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace zendrik {

// Sixteen counters, four per protocol. Plain value type.
struct PacketStatsEntry {
  static constexpr size_t kCount = 16;
  // The keys of the "Zendrik" section, in the order they are written.
  static const std::array<const char*, kCount>& keys();

  std::array<uint64_t, kCount> counters{};

  // The "Zendrik" section.
  nlohmann::ordered_json to_json() const;
  void reset() { counters.fill(0); }
};

struct OltPacketStatsEntry : PacketStatsEntry {
  std::string olt_mac;
};

struct OnuPacketStatsEntry : PacketStatsEntry {
  std::string olt_mac;  // the OLT the ONU was first counted under
};

struct CpePacketStatsEntry : PacketStatsEntry {
  std::string onu_id;
  std::string service_name;
};

}  // namespace zendrik
