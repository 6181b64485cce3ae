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
#include <functional>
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
  // The hosts managing this OLT: one Tunnel Descriptor each, the holder
  // first. Unset: the Hello has no Tunnel List at all; empty: an empty one
  // (both mean a free OLT).
  std::optional<std::vector<Mac>> managers;
  std::string network_id = "wuro-pon";
  // Sent when set, Controller Priority after Vendor ID and Max Tunnel Count
  // before the Tunnel List.
  std::optional<uint8_t> controller_priority;
  std::optional<uint16_t> max_tunnels;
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

// Runs on the emulator's receive thread; counters, config and the setters:
// any thread.
class DiscoveryPersonality : public Personality {
 public:
  explicit DiscoveryPersonality(DiscoveryConfig c) : c_(std::move(c)) {}
  // Adds one to the device (which owns it).
  static DiscoveryPersonality& attach(Device& dev, DiscoveryConfig c = {});
  bool on_frame(Device& dev, const Frame& f) override;

  int hellos_sent() const { return hellos_.load(); }
  int solicits_received() const { return solicits_.load(); }
  int info_answers() const { return info_answers_.load(); }
  int info_received() const { return info_received_.load(); }
  // The last Information PDU answered said local stable.
  bool stable() const { return stable_.load(); }

  // Hellos from now on name these hosts (see DiscoveryConfig::managers).
  void set_managers(std::optional<std::vector<Mac>> managers);
  // While holder() names a host (the OLT's management lock holder), Hellos
  // name that host alone in place of the managers. Called on the receive
  // thread with no lock of this object held; it must outlive this object's
  // use (the PAXU personality of the same device does).
  void set_holder_source(std::function<std::optional<Mac>()> holder);
  // A silent OLT answers neither Solicits nor Information PDUs (it is gone
  // from the network); the frames are still counted.
  void set_silent(bool silent) { silent_ = silent; }
  DiscoveryConfig config() const;

 private:
  bool on_solicit(Device& dev, const Frame& f);
  bool on_information(Device& dev, const Frame& f);

  mutable std::mutex m_;  // c_, holder_
  DiscoveryConfig c_;
  std::function<std::optional<Mac>()> holder_;
  std::atomic<bool> silent_{false};
  std::atomic<int> solicits_{0};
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

// An emulated management entity ("Orvik ME", another controller) as its
// Hello describes it.
struct UmtControllerConfig {
  // The OLTs it manages: one Tunnel Descriptor each, remote the OLT and local
  // the controller. Unset: the Hello has no Tunnel List.
  std::optional<std::vector<Mac>> olts = std::vector<Mac>{};
  std::string network_id = "wuro-pon";
  uint8_t priority = 128;
  uint16_t max_tunnels = 255;
};

// A controller's Hello from the subtype byte on: message type 2, one
// vendor-specific TLV holding Vendor ID 2A:EA:15, Controller Priority, the
// Network ID (16 bytes, zero-padded), Device Type 1, Supported Client
// Protocols 3, Max Tunnel Count and the Tunnel List, then Pad.
Bytes discovery_controller_hello_payload(const Mac& controller, const UmtControllerConfig& c);

// Answers every Solicit from another station with a controller's Hello to
// the Solicit's source. Runs on the emulator's receive thread; counters and
// setters: any thread.
class UmtController : public Personality {
 public:
  explicit UmtController(UmtControllerConfig c) : c_(std::move(c)) {}
  // Adds one to the device (which owns it).
  static UmtController& attach(Device& dev, UmtControllerConfig c = {});
  bool on_frame(Device& dev, const Frame& f) override;

  void set_olts(std::optional<std::vector<Mac>> olts);
  int hellos_sent() const { return hellos_.load(); }

 private:
  mutable std::mutex m_;  // c_
  UmtControllerConfig c_;
  std::atomic<int> hellos_{0};
};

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
