#pragma once
// The admission list of the receive thread: which new subscribers may send
// control frames while "Maximum CPEs Allowed" (N) and "Maximum CPE Time" (T)
// limit them. Owner thread only (the receive thread).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace zendrik {

class Packet;

// The text of a frame that does not parse, for its ERROR line: the frame as
// lower-case hex pairs joined by blanks, cut to its first 84 characters and
// a tail (see the definition).
std::string dropped_frame_text(std::string_view hex);
std::string hex_pairs(const uint8_t* data, size_t size);

class AdmissionList {
 public:
  static constexpr common::Clock::duration kHousekeeping = std::chrono::seconds(5);

  struct Entry {
    common::Clock::time_point expire{};
    std::string last_protocol;  // "EAPOL", "DHCPv4", "DHCPv6", "PPPoE", "DHCPv4_AND_DHCPv6"
  };

  // Every UMT frame, whatever the limits: the frame's CPE (none for the
  // network direction) gets 5 more seconds when it would expire within 5;
  // then every expired CPE goes.
  void housekeeping(const std::optional<std::string>& cpe, common::Clock::time_point now);
  // Whether the frame of `cpe` may pass under limits n > 0 and t > 0; a
  // refusal is logged. Lists new CPEs and renews those admitted by EAPOL.
  bool admit(const Packet& p, const std::optional<std::string>& cpe, int64_t n, common::Clock::duration t,
             common::Clock::time_point now);

  size_t size() const { return list_.size(); }
  std::optional<Entry> entry(const std::string& mac) const;

 private:
  std::map<std::string, Entry> list_;  // lower-case CPE MAC
};

}  // namespace zendrik
