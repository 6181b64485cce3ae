#pragma once
// The discovery side of an emulated OLT: answers 1904.2 Solicits with a Hello
// and runs the OLT's half of the 802.3 OAM Information handshake. Frames are
// laid out by hand from the documented layouts; nothing here uses the
// library's codecs.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// The bytes after the Ethernet header of a Solicit from a management entity,
// subtype byte first: message type 1, one vendor-specific TLV holding
// Vendor ID 2A:EA:15, Controller Priority 128, the Network ID (16 bytes,
// zero-padded), Device Type 1 and Supported Client Protocols 3, then Pad.
Bytes discovery_solicit_payload(const std::string& network_id);

// A Hello as this station received it, its TLVs read by hand. Plain value:
// owner thread only.
struct ReceivedHello {
  Mac dst{};
  Mac src{};
  std::optional<std::string> network_id;  // trailing zero bytes cut
  std::optional<uint8_t> device_type;
  std::optional<uint16_t> max_tunnels;
  bool has_tunnel_list = false;
  std::vector<Mac> tunnel_remotes;  // one per Tunnel Descriptor, in order
  std::vector<Mac> tunnel_locals;
  Bytes payload;                    // from the subtype byte on
};
// nullopt for anything but a 1904.2 Hello; never reads past the frame.
std::optional<ReceivedHello> parse_received_hello(const Bytes& frame);

// A station that sends UMT Solicits on command and records the Hellos sent
// to its device. Frames arrive on the emulator's receive thread; tests call
// from their own. Any thread.
class UmtSolicitor : public Personality {
 public:
  // Adds a solicitor to the device (which owns it).
  static UmtSolicitor& attach(Device& dev);
  explicit UmtSolicitor(Device& dev) : dev_(dev) {}
  bool on_frame(Device& dev, const Frame& f) override;

  // Sends a Solicit for this network to dst (broadcast by default) with src
  // as its source MAC (the device's own by default); raw, so any source works.
  bool send_solicit(const std::string& network_id, std::optional<Mac> src = std::nullopt,
                    std::optional<Mac> dst = std::nullopt);

  std::vector<ReceivedHello> hellos() const;
  void clear_hellos();
  // Waits (real time, bounded) until at least n Hellos are recorded.
  bool wait_hellos(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  Device& dev_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedHello> hellos_;
};

}  // namespace testkit::emu
