#pragma once
// The discovery side of an emulated OLT: answers 1904.2 Solicits with a Hello
// and runs the OLT's half of the 802.3 OAM Information handshake. Frames are
// laid out by hand from the documented layouts; nothing here uses the
// library's codecs.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

// What an emulated OLT gets wrong, one at a time.
enum class DiscoveryFault {
  None,
  PaxuVersion100,   // its organization-specific TLV says PAXU 1.0.0
  BadFlags,         // reports neither evaluating nor stable
  MissingTlv,       // leaves out the Remote Information TLV
  Silent,           // answers the first Information PDU only, and no Solicit
  MalformedTunnel,  // its Tunnel List also holds an unknown entry, an
                    // oversized descriptor and one cut short
};

struct DiscoveryConfig {
  uint8_t device_type = 2;  // "Orvik OLT"
  // The hosts managing this OLT: one Tunnel Descriptor each. Unset: the Hello
  // has no Tunnel List at all (an unmanaged OLT).
  std::optional<std::vector<Mac>> managers;
  std::string network_id = "wuro-pon";
  std::array<uint8_t, 3> paxu_version{1, 1, 0};
  uint32_t vendor_specific_info = 0x0000CAFE;  // of its own Local Information
  DiscoveryFault fault = DiscoveryFault::None;
};

// The bytes after the 14-byte Ethernet header, subtype byte first.
Bytes discovery_hello_payload(const Mac& olt, const DiscoveryConfig& c);
// An Information PDU from subtype 3: flags, code 0, Local, Remote (when
// given, 14 bytes), the maker TLV with version, then 0x00.
Bytes discovery_info_payload(uint16_t flags, const Bytes& local_info, const std::optional<Bytes>& remote_info,
                             const std::optional<std::array<uint8_t, 3>>& version);
// The OLT's own 14-byte Local Information value.
Bytes discovery_local_info(const DiscoveryConfig& c);

// Runs on the emulator's receive thread; counters and config: any thread.
class DiscoveryPersonality : public Personality {
 public:
  explicit DiscoveryPersonality(DiscoveryConfig c) : c_(std::move(c)) {}
  bool on_frame(Device& dev, const Frame& f) override;

  int hellos_sent() const { return hellos_.load(); }
  int info_answers() const { return info_answers_.load(); }
  int info_received() const { return info_received_.load(); }
  bool stable() const { return stable_.load(); }

 private:
  bool on_solicit(Device& dev, const Frame& f);
  bool on_information(Device& dev, const Frame& f);

  const DiscoveryConfig c_;
  std::atomic<int> hellos_{0};
  std::atomic<int> info_answers_{0};
  std::atomic<int> info_received_{0};
  std::atomic<bool> stable_{false};
};

}  // namespace testkit::emu
