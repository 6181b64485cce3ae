/*
 * Pairs sixteen key names with sixteen counters by position and writes an entry out as an ordered
 * JSON object.
 */
#include "zendrik/db/packet_stats.h"

namespace zendrik {

const std::array<const char*, PacketStatsEntry::kCount>& PacketStatsEntry::keys() {
  static const std::array<const char*, kCount> k = {
      "DHCP RX Packets",           "DHCP TX Packets",
      "DHCPV6 RX Packets",         "DHCPV6 TX Packets",
      "EAPOL RX Packets",          "EAPOL TX Packets",
      "PPPOE RX Packets",          "PPPOE TX Packets",
      "DHCP RX PON Dropped Packets",   "DHCPV6 RX PON Dropped Packets",
      "EAPOL RX PON Dropped Packets",  "PPPOE RX PON Dropped Packets",
      "DHCP RX NNI Dropped Packets",   "DHCPV6 RX NNI Dropped Packets",
      "EAPOL RX NNI Dropped Packets",  "PPPOE RX NNI Dropped Packets",
  };
  return k;
}

nlohmann::ordered_json PacketStatsEntry::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Position i of the key list names counters[i], so moving a key without its counter relabels the
  // counts. ordered_json keeps this order in the record.
  for (size_t i = 0; i < kCount; ++i) j[keys()[i]] = counters[i];
  return j;
}

}  // namespace zendrik
