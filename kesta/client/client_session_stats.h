#pragma once
// The detailed counters of one subscriber session, shown only in log
// records. Owner thread only (the session's loop).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>

#include "kesta/client/packet_type.h"

namespace kesta {

class ClientSessionStats {
 public:
  void count_invalid_packet() { ++invalid_packets_; }
  void count_invalid_transition() { ++invalid_transitions_; }
  void count_queue_full() { ++queue_full_; }
  // Keeps the deepest level seen.
  void record_queue_depth(size_t depth) {
    if (depth > max_queue_depth_) max_queue_depth_ = depth;
  }
  // Types outside the report's lists are ignored.
  void count_rx(PacketType t);
  void count_tx(PacketType t);
  void increment_timeout(PacketType awaited);

  // Wall-clock nanoseconds; 0 is unset.
  int64_t start_time = 0;
  int64_t completion_time = 0;

  uint64_t rx(PacketType t) const { return get(rx_, t); }
  uint64_t tx(PacketType t) const { return get(tx_, t); }
  uint64_t timeouts(PacketType t) const { return get(timeouts_, t); }
  uint64_t invalid_packets() const { return invalid_packets_; }
  uint64_t invalid_transitions() const { return invalid_transitions_; }
  uint64_t queue_full() const { return queue_full_; }
  size_t max_queue_depth() const { return max_queue_depth_; }

  // The report: "Rx Counters", "Tx Counters", "Timeouts", "Last Auth Wall
  // Clock", in that order. discard_zeros leaves out zero entries, empty
  // groups and a zero wall clock; clear_on_read resets everything after.
  nlohmann::ordered_json to_dict(bool clear_on_read, bool discard_zeros);

 private:
  static uint64_t get(const std::map<PacketType, uint64_t>& m, PacketType t) {
    auto it = m.find(t);
    return it == m.end() ? 0 : it->second;
  }
  uint64_t invalid_packets_ = 0;
  uint64_t invalid_transitions_ = 0;
  uint64_t queue_full_ = 0;
  size_t max_queue_depth_ = 0;
  std::map<PacketType, uint64_t> rx_, tx_, timeouts_;
};

}  // namespace kesta
