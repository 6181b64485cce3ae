#pragma once
// Device behaviour of an emulated OLT beyond its attribute store: the
// management lock, the running firmware and the four firmware banks, and
// the reboot that drops RAM state. Values are laid out by hand from the
// documented record and table layouts, never with the library's codecs.
//
// OltDeviceState: owner thread only; the PaxuPersonality that holds it
// guards it with its own mutex.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/emulator.h"

namespace testkit::emu {

// Device-branch leaves with behaviour (object Device, instance 0).
namespace olt_leaf {
inline constexpr uint16_t kRunningFirmwareVersion = 0x001B, kRunningBootloaderVersion = 0x001C;
inline constexpr uint16_t kFirmwareInfoTable = 0x0029, kActiveFirmwareBank = 0x002A;
inline constexpr uint16_t kNextActiveFirmwareBank = 0x002B, kFirmwareDownloadBank = 0x002C;
inline constexpr uint16_t kManagementLock = 0x002E, kCookies = 0x0031, kActionReset = 0x7001;
}  // namespace olt_leaf

// Bridge register that reads all ones after power-on until a host writes
// its marker there (reset detection of old firmware).
inline constexpr uint32_t kResetMarkerRegister = 0x501;
inline constexpr uint32_t kPowerOnMarker = 0xFFFFFFFF;
inline constexpr int kFirmwareBanks = 4;

// Plain value: owner thread only.
struct OltFirmwareVersion {
  std::string app_kind = "APP";
  std::string release{};
  std::string build_sha{};
  uint64_t replicate = 0;
  uint64_t build_date = 1700000000;
  bool operator==(const OltFirmwareVersion&) const = default;
};
// The record as the OLT sends it: five ECs, without a sequence length byte.
Bytes firmware_version_value(const OltFirmwareVersion& v);

// Plain value: owner thread only.
struct OltBank {
  std::optional<OltFirmwareVersion> version{};  // none: nothing stored
  Bytes image{};
};

// One Set of the management lock as the OLT took it. Plain value.
struct OltLockWrite {
  Mac host{};
  common::Clock::time_point at{};
  std::optional<uint64_t> expires_in{};
  std::optional<uint64_t> force{};
  uint8_t code = 0x80;  // the code the OLT answered
};

// Plain value.
struct OltCookie {
  std::string key;
  std::string value;
  bool operator==(const OltCookie&) const = default;
};
// Rows of a Cookies value; the OLT's empty table (one row of empty fields)
// gives []; nullopt when the value does not parse.
std::optional<std::vector<OltCookie>> parse_cookies(const Bytes& value);
// [] gives the OLT's empty table.
Bytes cookies_value(const std::vector<OltCookie>& rows);

class OltDeviceState {
 public:
  // `clock` must outlive this object; it times the lock and the reboot.
  explicit OltDeviceState(common::Clock& clock);

  // Management lock. Force 1 takes it for the sender, force 2 sets the
  // expiry of the sender's lock (and takes a free one), expiry 0 gives it
  // up. The returned code is answered and recorded with the write.
  uint8_t write_lock(const Mac& src, const Bytes& value);
  std::optional<Mac> lock_holder() const;  // none once expired
  uint64_t lock_expires_in() const;       // whole seconds left, rounded up; 0 when free
  // What a Get answers: {expires_in, force of the last accepted write}.
  Bytes lock_value() const;
  void hold_lock(const Mac& host, uint64_t seconds);
  void drop_lock();
  // A Set from src while another host holds the lock.
  bool refuses(const Mac& src) const;
  const std::vector<OltLockWrite>& lock_writes() const { return lock_writes_; }
  void clear_lock_writes() { lock_writes_.clear(); }
  uint8_t refusal_code() const { return refusal_code_; }
  void set_refusal_code(uint8_t c) { refusal_code_ = c; }

  // Firmware. Setting the running version also records it as the active
  // bank's.
  bool firmware_known() const { return firmware_known_; }
  void set_running(const OltFirmwareVersion& v);
  const OltFirmwareVersion& running() const { return running_; }
  void set_boot_version(const OltFirmwareVersion& v) { boot_ = v; }
  const std::optional<OltFirmwareVersion>& boot_version() const { return boot_; }
  // Bank numbers 0..3; false for another number.
  bool set_bank(int bank, std::optional<OltFirmwareVersion> v, Bytes image = {});
  const OltBank& bank(int b) const { return banks_.at(static_cast<size_t>(b)); }
  int active_bank() const { return active_; }
  int next_active_bank() const { return next_active_; }
  int download_bank() const { return download_; }
  void set_active_bank(int b);
  // Legacy firmware reports an empty bank table and has no bank attributes.
  void set_legacy(bool on) {
    legacy_ = on;
    firmware_known_ = true;
  }
  bool legacy() const { return legacy_; }
  // One row per bank, empty fields for a bank with nothing stored; legacy:
  // the OLT's empty table.
  Bytes bank_table_value() const;
  // A Set of Next Active or Download Bank: the code answered.
  uint8_t write_bank_number(uint16_t leaf, const Bytes& value);
  // Stores an uploaded file in the download bank and returns that bank.
  // The bank's version is the one set for uploads, else the running
  // release with the image's CRC-32 as build SHA.
  int store_upload(Bytes image);
  void set_upload_version(std::optional<OltFirmwareVersion> v) { upload_version_ = std::move(v); }

  // Reboot: the lock is dropped, the next active bank (when it holds an
  // image record) becomes active and running, and the OLT stays quiet for
  // the quiet time on the clock.
  void reboot();
  bool quiet() const;
  void set_quiet_time(std::chrono::milliseconds d) { quiet_time_ = d; }
  int reboots() const { return reboots_; }
  common::Clock& clock() const { return clock_; }

 private:
  common::Clock& clock_;
  std::optional<Mac> holder_;
  common::Clock::time_point expires_at_{};
  uint64_t force_ = 0;
  std::vector<OltLockWrite> lock_writes_;
  uint8_t refusal_code_ = 0xA6;  // "Invalid State"

  bool firmware_known_ = false;
  OltFirmwareVersion running_;
  std::optional<OltFirmwareVersion> boot_;
  std::vector<OltBank> banks_ = std::vector<OltBank>(kFirmwareBanks);
  int active_ = 0, next_active_ = 0, download_ = 1;
  bool legacy_ = false;
  std::optional<OltFirmwareVersion> upload_version_;

  std::chrono::milliseconds quiet_time_{1000};
  std::optional<common::Clock::time_point> quiet_until_;
  int reboots_ = 0;
};

}  // namespace testkit::emu
