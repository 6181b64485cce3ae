#pragma once
// Device-wide readings and settings of an emulated OLT on top of its PAXU
// personality: the PON port's Receive and Transmit Power records in either
// of their two forms, the "Hardware Failure" and "Warranty Seal" records,
// the alert flags, the timing states (R3.0.0 and later), the "Failed Boot
// Log" of the SAVE store with its "Unsupported" answer, and the management
// TPID and VID that the OLT keeps in PERS, with a VID write a test can make
// the OLT refuse; the log events switch and the MAC learning age limit.
// Leaf numbers and value forms are written by hand from the attribute
// table, never taken from the library.
//
// OltDeviceModel: any thread. Its hooks run on the emulator's receive thread
// under the personality's lock; the methods take that lock through the
// personality and hold no lock of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace dev_leaf {
inline constexpr uint8_t kBranchEnv = 0xE5, kBranchTiming = 0x79, kBranchL2 = 0x5D;
// Device branch
inline constexpr uint16_t kMgmtVid = 0x0023, kMgmtTpid = 0x0026, kRemoteCliState = 0x0028;
inline constexpr uint16_t kHardwareFailure = 0x002F, kFailedBootLog = 0x0032, kWarrantySeal = 0x0039;
// Environment and Sensors
inline constexpr uint16_t kTransceiverTemp = 0x0001, kVcc = 0x0002, kTransmitBias = 0x0003;
inline constexpr uint16_t kReceivePower = 0x0004, kTransmitPower = 0x0005, kLaserTemp = 0x0006;
inline constexpr uint16_t kTecCurrent = 0x0007, kAsicTemp = 0x0008, kAlertFlags = 0x0021;
// Timing
inline constexpr uint16_t kTimingAdmin = 0x0001, kTimingOper = 0x0002;
// L2 Switching Domain
inline constexpr uint16_t kAgingLimit = 0x0004, kMacMoveState = 0x0009, kCampusMode = 0x000D;
// Logging (paxu::kBranchLogging)
inline constexpr uint16_t kLogEventsState = 0x0005;
}  // namespace dev_leaf

// "Timing" state values.
enum class TimingState : uint8_t { SyncE = 1, Disabled = 2, SyncEPtp = 3 };

struct DeviceModelOptions {
  // Management TPID and VID as the OLT boots with them (RAM and PERS).
  uint64_t mgmt_tpid = 0x88A8;
  uint64_t mgmt_vid = 4090;
};

class OltDeviceModel {
 public:
  // Preloads the readings (power "nW100" 10000 on the PON port, no hardware
  // failure, a valid seal, no alerts, timing from R3.0.0) and installs the
  // hooks. The personality must outlive the model; the destructor removes
  // the hooks.
  explicit OltDeviceModel(PaxuPersonality& p, DeviceModelOptions o = {});
  ~OltDeviceModel();
  OltDeviceModel(const OltDeviceModel&) = delete;
  OltDeviceModel& operator=(const OltDeviceModel&) = delete;

  // Power records: "nW100" alone (100 nW units), or "decidBm" (0.1 dBm)
  // behind an empty "nW100". Receive power of the PON port, or of a PON
  // link when one is named.
  void set_receive_power_nw100(uint64_t nw100, std::optional<uint32_t> link = std::nullopt);
  void set_receive_power_decidbm(int64_t decidbm, std::optional<uint32_t> link = std::nullopt);
  void set_transmit_power_nw100(uint64_t nw100);
  void set_transmit_power_decidbm(int64_t decidbm);

  // "Hardware Failure": current code, previous codes, their details.
  void set_hardware_failure(uint64_t current, const std::vector<uint64_t>& previous = {},
                            const std::string& current_details = "",
                            const std::vector<std::string>& previous_details = {});
  // "Warranty Seal"; an empty details text goes out as an empty EC.
  void set_warranty_seal(uint64_t status, const std::string& details = "", uint64_t power_up_cnt = 0,
                         uint64_t uptime = 0, uint64_t soft_reset_cnt = 0);
  void set_alert_flags(uint64_t alarms, uint64_t warnings);
  void set_timing(TimingState admin, TimingState oper);

  // "Failed Boot Log" in SAVE; unsupported: Gets of it answer "Unsupported".
  void set_failed_boot_log(const std::string& text);
  std::optional<std::string> failed_boot_log() const;
  void set_failed_boot_log_unsupported(bool on);

  // Sets of "Management VID" are answered with `code` the next `times`
  // times (-1: until cleared); Gets as usual.
  void refuse_vid_write(uint8_t code = paxu::rc::kBadParameters, int times = -1);
  void clear_vid_refusal();
  // The management TPID / VID a store holds.
  std::optional<uint64_t> mgmt_tpid(PaxuStore s) const;
  std::optional<uint64_t> mgmt_vid(PaxuStore s) const;

  // ---- configuration sequence ----
  // "Log Events State" (Disabled at power-on; Sets of other values than
  // Enabled and Disabled refused) and the "Aging Limit" Sets the OLT takes
  // (60 to 3600 seconds). Whether log events are on, as RAM holds it.
  std::optional<bool> log_events_enabled() const;

 private:
  PaxuPersonality& p_;
  std::string release_;
};

}  // namespace testkit::emu
