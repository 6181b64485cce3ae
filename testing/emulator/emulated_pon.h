#pragma once
// The PON behind an emulated OLT: its ONUs and their links as the OLT's
// PAXU tables show them, and the OAM each EPON link speaks.
//
// EPON: every ONU link is a PON Link object with its MPCP leaves and a
// device of its own on the emulator (the link MAC) that answers the ONU half
// of the 802.3 OAM Information handshake, both for frames sent to it
// directly and for those the host tunnels through the OLT (1904.2 subtype
// 236, channel id = the link's LLID; the OLT device unwraps them). The base
// link also plays the D-ONU (DpoeOnu). GPON: every ONU is a PON Link with its
// PLOAM leaves and an OmciOnu whose registration follows the link.
//
// Frames are built and parsed here by hand, never with the library's codecs.
//
// EmulatedPon: any thread. Frames arrive on the emulator's receive thread,
// heartbeats and the effects of "Registration Allowed" run on its timer
// thread; one mutex guards the PON's state and is never held while a frame is
// sent or the personality is called (a second one only keeps timer jobs from
// outliving the PON; a third orders registration changes with their events).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

class PaxuPersonality;
class OltObjectModel;
class OltPonPortModel;
class OltLinkModel;
class OmciOlt;
class OmciOnu;
class DpoeOnu;

// Wire numbers of the link OAM, written out independently.
namespace pon_oam {
inline constexpr uint16_t kEthertype = 0xA8C8;      // 1904.2
inline constexpr uint16_t kSlowProtocols = 0x8809;  // inner frame of a tunnelled PDU
inline constexpr uint8_t kSubtypeOam = 3, kSubtypeEncap = 236;
inline constexpr uint8_t kCodeInformation = 0x00, kCodeOrgSpecific = 0xFE;
inline constexpr uint8_t kTlvLocal = 1, kTlvRemote = 2, kTlvOrg = 254;
inline constexpr uint8_t kMakerOui[3] = {0x2A, 0xEA, 0x15};
inline constexpr uint8_t kDpoeOui[3] = {0x00, 0x10, 0x00};
inline constexpr uint8_t kDefaultDpoeVersion = 0x23;
// Flags bits (802.3 clause 57).
inline constexpr uint16_t kLinkFault = 0x0001, kDyingGasp = 0x0002, kCritical = 0x0004;
inline constexpr uint16_t kLocalEvaluating = 0x0008, kLocalStable = 0x0010;
inline constexpr uint16_t kRemoteEvaluating = 0x0020, kRemoteStable = 0x0040;
inline const Mac kSlowProtocolsMac{0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
}  // namespace pon_oam

struct GponOnuOptions {
  Bytes registration_id{};  // up to 36 bytes, NUL-filled
  bool registered = true;
  bool provisioned = true;  // false: seen, listed in the Unprovisioned OSN Table, no link
};

struct EponOnuOptions {
  int links = 1;  // the base link plus links - 1 secondary ones (link MACs count up from the ONU MAC)
  bool orvik = false;  // Local Information carries the maker OUI (else the DPoE OUI)
  uint8_t dpoe_version = pon_oam::kDefaultDpoeVersion;
  bool heartbeated = false;  // HBTx Enabled: stable Information PDUs every second
  bool provisioned = true;   // false: seen, listed in the Unprovisioned MAC Table, no link
  // Secondary links stand in the Base Link Table by themselves (HBTx
  // Disabled, outside the base link's Granted Link Table) until the host
  // names their 'Base Link', as links of an ONU nobody has discovered yet.
  bool unclaimed_secondaries = false;
  // with Link Auto Provisioning Disabled
};

// Faults of one link's OAM.
enum class LinkOamFault {
  None,
  Silent,           // answers nothing
  VersionMismatch,  // Remote Information echoes another vendor-specific value
  MissingTlv,       // Information PDUs lack Remote Information
  ForeignDeviceId,  // a secondary link's Device Id names another ONU
};

// One OAM frame a link received.
struct LinkOamFrame {
  Mac link{};
  uint16_t llid = 0;
  bool tunnelled = false;
  uint8_t subtype = 0;   // the outer 1904.2 subtype: 236 tunnelled, 3 direct
  uint16_t chan_id = 0;  // tunnelled only
  uint16_t flags = 0;
  uint8_t code = 0;
  Bytes oam{};  // the OAM PDU from the flags on (inner frame's for a tunnelled one)
  std::chrono::steady_clock::time_point at{};
};

// "Deregistration Reason" values (those the PON writes).
enum class PonDeregReason : uint8_t {
  None = 0,            // Not Applicable
  LinkInactivity = 1,  // a dying ONU
  Host = 2,            // Host Triggered: disallowed, or deregistered by a test
};

// One accepted write of a PON Link's 'Security' key leaves ('Encryption
// Mode', 'Transmit Key') or of its OAM heartbeat leaves ('HBTx State',
// 'HBTx Remote TLV', 'Stable HBRx Drop'): the VC value as it arrived.
struct LinkLeafWrite {
  uint32_t link = 0;
  uint8_t branch = 0;
  uint16_t leaf = 0;
  Bytes value{};
  std::chrono::steady_clock::time_point at{};
};

// One PLOAM action the host sent on the PON Port: Disable (0x7001) or
// Enable (0x7002) Serial Number with its octets (empty: all ONUs), or
// Deactivate ONU ID (0x7003) with its number.
struct PonPloamAction {
  uint16_t leaf = 0;
  Bytes octets{};
  std::optional<uint64_t> number{};
};

// A raw laser-enable request the host sent to the OLT: the ONU it names,
// the PON MAC it comes from and the whole frame as received.
struct PonLaserEnable {
  Mac onu{};
  Mac pon{};
  Bytes frame{};
};

struct EponLinkInfo {
  Mac mac{};
  uint16_t llid = 0;
  uint32_t link = 0;  // the PON Link instance
  bool base = false;
};

class EmulatedPon {
 public:
  // The models must outlive the PON; omci may be null on an EPON OLT.
  EmulatedPon(Device& olt, PaxuPersonality& p, OltObjectModel& objects, OltPonPortModel& port,
              OltLinkModel& links, OmciOlt* omci = nullptr);
  ~EmulatedPon();
  EmulatedPon(const EmulatedPon&) = delete;
  EmulatedPon& operator=(const EmulatedPon&) = delete;

  // GPON. vendor: 4 characters. Returns the ONU-ID (the PON Link instance),
  // or nullopt for an unprovisioned ONU.
  std::optional<uint32_t> add_gpon_onu(const std::string& vendor, uint32_t vssn, GponOnuOptions o = {});
  // EPON. Returns the links, base first (empty for an unprovisioned ONU).
  std::vector<EponLinkInfo> add_epon_onu(const Mac& mac, EponOnuOptions o = {});

  std::vector<EponLinkInfo> epon_links() const;
  std::optional<EponLinkInfo> epon_link(const Mac& link) const;
  DpoeOnu* dpoe_onu(const Mac& onu) const;
  OmciOnu* gpon_onu(const std::string& vendor, uint32_t vssn) const;

  // Link OAM: the Local Information TLV value (14 bytes) a link announces,
  // its faults, and the frames it received.
  Bytes local_info(const Mac& link) const;
  void set_fault(const Mac& link, LinkOamFault f);
  // The fault a link that has yet to register takes when it does.
  void set_fault_on_registration(const Mac& link, LinkOamFault f);
  std::vector<LinkOamFrame> frames(const Mac& link) const;
  std::vector<LinkOamFrame> all_frames() const;
  // Waits (real time, bounded) until the link received n frames.
  bool wait_frames(const Mac& link, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Registration. Every change sends the PAXU "Registration Status" event.
  bool set_registered(const Mac& onu, bool on, PonDeregReason why = PonDeregReason::Host);
  bool set_gpon_registered(const std::string& vendor, uint32_t vssn, bool on, PonDeregReason why = PonDeregReason::Host);
  // A Reset ONU makes this D-ONU go quiet and deregister at once, then,
  // after `reboot` (real time), answer again and register anew (each
  // change with its "Registration Status" event).
  bool reboot_on_reset(const Mac& onu, std::chrono::milliseconds reboot);
  // The ONU sends an Event Notification with Dying Gasp and deregisters.
  bool dying_gasp(const Mac& onu);
  bool gpon_dying_gasp(const std::string& vendor, uint32_t vssn);

  // From the first call on, secondary links follow each LLID/queue
  // configuration a D-ONU takes (before it they stay as added): n
  // LLIDs register the link MACs ONU + 1 .. n - 1 that are not registered
  // yet, `delay` (real time) after the write; fewer deregister the links
  // beyond. With Link Auto Provisioning the OLT makes each link and hands
  // out its LLID; without, a link registers only once the host has made a
  // PON Link with its MAC and LLID. `only`: at most that many links of one
  // configuration register.
  void set_link_registration(std::chrono::milliseconds delay, std::optional<int> only = std::nullopt);

  // DPoE Key Exchange PDU (opcode 8) from a link to the host: the index,
  // the key length byte (the key's size when unset), then the key bytes as
  // given. False for an unknown link or when it could not be sent. Frames
  // cut short go through Emulator::inject.
  bool send_key_exchange(const Mac& link, uint8_t index, const Bytes& key, std::optional<uint8_t> length = std::nullopt);
  // The key and heartbeat writes the OLT took, oldest first.
  std::vector<LinkLeafWrite> key_writes() const;
  std::vector<LinkLeafWrite> hbtx_writes() const;
  void clear_leaf_writes();

  // Heartbeats: one stable Information PDU per heartbeated link to `host`
  // (the interface peer when unset). Runs every second on the emulator's
  // timer thread once started; tests may call heartbeat_once instead.
  void set_host(const Mac& host);
  void start_heartbeats(std::chrono::milliseconds period = std::chrono::seconds(1));
  void stop_heartbeats();
  size_t heartbeat_once();

  // GPON PLOAM state. The OLT takes writes of 'Registration ID' and
  // 'Equalization Delay' from R5.0.0 and of 'Expected Registration ID' from
  // R2.3.0; 'Stat Deregistration Count' and 'Stat Registration Count' are
  // cleared by a read without the keep flag. New Data links name a 'Base
  // Link', Xgem links a 'Granting Link' (whose Alloc ID they share); with
  // the PON port's automatic assignment ("Link Auto Provisioning") the OLT
  // gives them their ids.
  // Alloc ID writes are answered with `code` from now on (nullopt: taken).
  void refuse_alloc_id_writes(std::optional<uint8_t> code);
  bool set_gpon_counts(const std::string& vendor, uint32_t vssn, uint64_t deregistrations, uint64_t registrations);
  // A PON Link leaf as stored now: a number, an octet array, or the link
  // a 'Base Link' / 'Granting Link' (PON Link branch leaf) names.
  std::optional<uint64_t> link_uint(uint32_t link, uint8_t branch, uint16_t leaf) const;
  std::optional<Bytes> link_octets(uint32_t link, uint8_t branch, uint16_t leaf) const;
  std::optional<uint32_t> link_ref(uint32_t link, uint16_t leaf) const;

  // ONUs the host provisions. An unprovisioned GPON ONU registers once the
  // host has made a PON Link with its OSN and an Alloc ID (its ONU-ID) and
  // an Expected Registration ID that is empty or equals the ONU's; an
  // unprovisioned EPON ONU once the host has made a PON Link with its MAC
  // and an LLID, which it takes. Deactivate ONU ID deregisters the GPON ONU
  // with that ONU-ID.
  std::vector<PonPloamAction> ploam_actions() const;
  std::vector<PonLaserEnable> laser_enables() const;

  // ---- Registration faults and returns ----
  // After a Deactivate ONU ID the ONU registers again once `quiet` (real
  // time) has passed; nullopt (the default) keeps it off.
  void set_reregistration_quiet(std::optional<std::chrono::milliseconds> quiet);
  // The OLT refuses the ONU for excessive errors: its link's 'Registration
  // Allowed' turns Disabled and the ONU deregisters, so the OLT reports it
  // "Disallowed". False for an ONU the PON does not hold.
  bool gpon_excessive_errors(const std::string& vendor, uint32_t vssn);
  // ---- Disable Serial Number and the EPON laser ----
  // Disable Serial Number deregisters the GPON ONU it names (every ONU on
  // the PON, without a serial) and keeps it off: nothing registers it again
  // until Enable Serial Number names it, or all. Back on, it registers on its
  // link, or, when the host deleted that meanwhile, waits in the
  // Unprovisioned OSN Table. A D-ONU that took "Laser Tx Power Off" leaves
  // and stays off until the laser-enable request names it (for 65535) or
  // the time it was given has passed.
  bool serial_disabled(const std::string& vendor, uint32_t vssn) const;
  bool laser_off(const Mac& onu) const;
  // Wait (real time, bounded) until the ONU's registration is `on`.
  bool wait_gpon_registered(const std::string& vendor, uint32_t vssn, bool on,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_epon_registered(const Mac& onu, bool on, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct State;
  void install_ploam_hooks();
  void uninstall_ploam_hooks();
  void install_write_logs();
  void uninstall_write_logs();
  void install_registration_hooks();
  void uninstall_registration_hooks();
  std::shared_ptr<State> s_;
};

// The bytes of a 14-byte Local/Remote Information value.
Bytes pon_info_value(bool orvik, uint32_t vendor_specific);

// "--epon-onu MAC[,links=N][,orvik][,hb]" and "--gpon-onu VEND:serial[,unprovisioned][,regid=HEX]".
// Throw std::invalid_argument.
struct EponOnuSpec {
  Mac mac{};
  EponOnuOptions options{};
};
EponOnuSpec parse_epon_onu_spec(const std::string& text);
struct GponOnuSpec {
  std::string vendor;
  uint32_t vssn = 0;
  GponOnuOptions options{};
};
GponOnuSpec parse_gpon_onu_spec(const std::string& text);

}  // namespace testkit::emu
