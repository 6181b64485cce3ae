#pragma once
// ETH Port 0 of an emulated OLT and the ETH Channels under it, on top of its
// PAXU personality: the port's MTU, LLDP leaves, the Host Switch TLV Table
// of raw {Type, Length, Value} rows a test may make malformed, the Link
// Capture VLAN record, speeds and the SFP RX LOS toggle; each channel's
// Security and MKA leaves with its key records, and its counters seeded at
// distinct values (cleared on read by the personality).
// Other leaves of the ETH Port (cascading) may be added beside these by
// another model: this one claims only the leaves named below.
// Leaf numbers and value forms are written by hand from the attribute
// table, never taken from the library.
//
// OltEthPortModel: any thread. Its hooks run on the emulator's receive
// thread under the personality's lock and touch only the stores' view; the
// model's methods reach the state through the personality.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

// Branch and leaf numbers of the ETH Port and ETH Channel attributes.
namespace eth_leaf {
inline constexpr uint8_t kBranchEthPort = 0xE7, kBranchLldp = 0x1D, kBranchCfr = 0xCF, kBranchProtection = 0x05;
inline constexpr uint8_t kBranchSecurity = 0x5E, kBranchMka = 0xAA;
// ETH Port
inline constexpr uint16_t kEthMtu = 0x0003, kEthChanTable = 0x0007, kSpeedCapability = 0x000A, kSpeed = 0x000B;
// LLDP
inline constexpr uint16_t kNotificationState = 0x0001, kDestinationAddress = 0x0003;
inline constexpr uint16_t kHostSwitchTlvTable = 0x0006, kCaptureState = 0x0007;
// Control Frame Redirect
inline constexpr uint16_t kLinkCaptureVlan = 0x0011;
// Protection Switching
inline constexpr uint16_t kSfpRxLosToggle = 0x0006;
// Security (ETH Channel)
inline constexpr uint16_t kEncryptionMode = 0x0001, kTransmitKey = 0x0002, kReceiveKeyA = 0x0003;
inline constexpr uint16_t kReceiveKeyB = 0x0004, kTxSci = 0x0005, kTxPktNum = 0x0006, kRxSci = 0x0007;
inline constexpr uint16_t kRxPktNumA = 0x0008, kRxPktNumB = 0x0009;
// MKA (ETH Channel)
inline constexpr uint16_t kMkaAdminState = 0x0001, kCaState = 0x0004;
}  // namespace eth_leaf

// One row of the Host Switch TLV Table as the OLT reports it. A value.
struct LldpTableRow {
  uint64_t type = 0;
  Bytes value{};
  std::optional<uint64_t> length{};  // the row's Length; none: the value's size
};

// A key record of a channel. A value.
struct EthKeyRecord {
  uint64_t key_select = 0;
  Bytes key{};  // 16 bytes
  uint64_t first_packet_num = 0;
  bool operator==(const EthKeyRecord&) const = default;
};

struct EthPortOptions {
  uint64_t mtu = 1518;
  std::vector<uint64_t> speed_capability{10000, 25000};  // Mbit/s
  uint64_t speed = 10000;
  bool lldp_capture = true;
  bool lldp_notify = false;
  Mac lldp_destination{0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
  uint64_t sfp_rx_los_toggle = 0;  // ms
};

struct EthChanOptions {
  uint64_t encryption_mode = 0;  // the Security "Encryption Mode" value
  uint64_t tx_sci = 0x0200000000000001, rx_sci = 0x0200000000000002;
  EthKeyRecord tx_key{0, Bytes(16, 0), 0}, rx_key_a{0, Bytes(16, 0), 0}, rx_key_b{1, Bytes(16, 0), 0};
  uint64_t tx_pkt_num = 1, rx_pkt_num_a = 1, rx_pkt_num_b = 1;
  bool mka_admin = false;
  uint64_t ca_state = 1;  // "Unsecured"
};

class OltEthPortModel {
 public:
  // Preloads ETH Port 0 for the personality's running release and installs
  // the hooks. The personality must outlive the model; the destructor
  // removes the hooks.
  explicit OltEthPortModel(PaxuPersonality& p, EthPortOptions o = {});
  ~OltEthPortModel();
  OltEthPortModel(const OltEthPortModel&) = delete;
  OltEthPortModel& operator=(const OltEthPortModel&) = delete;

  const std::string& release() const { return release_; }

  // Replaces the Host Switch TLV Table (RAM).
  void set_host_switch_table(const std::vector<LldpTableRow>& rows);
  // The Link Capture VLAN record (TPID, VID) a store holds; nullopt when it
  // holds none or an empty value (no capture VLAN).
  std::optional<std::pair<uint64_t, uint64_t>> link_capture_vlan(PaxuStore s = PaxuStore::Ram) const;
  void set_link_capture_vlan(std::optional<std::pair<uint64_t, uint64_t>> v);

  // A channel the OLT lists in its ETH Chan Table, with its leaves.
  void add_channel(uint32_t id, const EthChanOptions& o = {});
  // A key record of a channel (leaf kTransmitKey, kReceiveKeyA or B).
  std::optional<EthKeyRecord> key(uint32_t id, uint16_t leaf) const;
  // An unsigned leaf of a channel, and of ETH Port 0.
  std::optional<uint64_t> channel_uint(uint32_t id, uint8_t branch, uint16_t leaf) const;
  std::optional<uint64_t> port_uint(uint8_t branch, uint16_t leaf, PaxuStore s = PaxuStore::Ram) const;
  void set_port_uint(uint8_t branch, uint16_t leaf, uint64_t v);
  void set_channel_uint(uint32_t id, uint8_t branch, uint16_t leaf, uint64_t v);
  // The leaf of that channel is answered without a value (a "No Error"
  // code and no data), which the host counts as no answer.
  void leave_unanswered(uint32_t id, uint8_t branch, uint16_t leaf);

  // Channel counters: the leaves in their order, and one's value.
  static const std::vector<std::pair<uint8_t, uint16_t>>& channel_counter_leaves();

  // Sets of ETH Port 0 or an ETH Channel the personality received, in order.
  struct Write {
    PaxuStore store;
    uint16_t object_type;
    uint32_t instance;
    uint8_t branch;
    uint16_t leaf;
    Bytes value;
  };
  std::vector<Write> writes() const;

 private:
  PaxuPersonality& p_;
  const EthPortOptions o_;
  std::string release_;
};

}  // namespace testkit::emu
