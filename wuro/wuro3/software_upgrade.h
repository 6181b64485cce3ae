#pragma once
// Firmware of one OLT: the running application and bootloader versions, the
// firmware banks, the bank to boot next, and the upload of a firmware file
// into a bank. Each Olt owns one as its `upgrade` field.
//
// SoftwareUpgrade: owner thread only (the controller thread that owns the
// OLT); the upload shares the OLT's request gate with its other requests.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common {
class Clock;
}

namespace wuro::paxu {
class Paxu_Messages;
class PaxuWrapper;
class UpgradeProgress;
}  // namespace wuro::paxu

namespace wuro {

class Olt;

// What SoftwareUpgrade needs of its OLT. The Olt answers it through its own
// accessors; tests give a fake. Owner thread only.
class SoftwareUpgradeOlt {
 public:
  virtual ~SoftwareUpgradeOlt() = default;
  virtual std::string address() const = 0;
  virtual std::string interface_name() const = 0;
  virtual bool ensure_min() const = 0;
  // Null when the OLT has no PAXU transport (reads give null, writes fail).
  // Shared: the OLT's clean-up may forget it while an operation holds it.
  virtual std::shared_ptr<paxu::Paxu_Messages> transport() = 0;
  virtual const paxu::PaxuWrapper& retry() const = 0;
};

class SoftwareUpgrade {
 public:
  // `isLegacy` unknown, `isOltUpgraded` false.
  explicit SoftwareUpgrade(Olt& olt, bool verbose = false);
  explicit SoftwareUpgrade(std::unique_ptr<SoftwareUpgradeOlt> olt, bool verbose = false);
  ~SoftwareUpgrade();
  SoftwareUpgrade(const SoftwareUpgrade&) = delete;
  SoftwareUpgrade& operator=(const SoftwareUpgrade&) = delete;

  // {"app_kind", "release_ver", "bld_sha", "rep_no", "bld_date"}, or null.
  nlohmann::ordered_json getFirmwareVersion();
  nlohmann::ordered_json getBootVersion();
  // Rows numbered from 0 in table order with "bank" and "is_active" and the
  // version keys; [] for an empty table; null when the read failed.
  nlohmann::ordered_json getFirmwareInfoTable();
  std::optional<int> getActiveBank();
  std::optional<int> getNextActiveBank();
  bool setNextActiveBank(int bank);
  // (ok, acknowledgement code of the upload or none). `bank` is written to
  // "Firmware Download Bank" first when the file is a firmware image.
  std::pair<bool, std::optional<int>> downloadFirmware(const std::string& file,
                                                       std::optional<int> bank = std::nullopt,
                                                       paxu::UpgradeProgress* progress = nullptr);
  // True when the OLT reports no firmware bank table (an empty table, or
  // "Unsupported"); a verdict is kept until the next refresh, any other
  // failed read is no verdict and is asked again.
  bool isRunningLegacyFirmware();
  bool isUpgradedFromLegacy();
  // Forgets the cached state and reads it again (every OLT refresh).
  void handleRefresh();
  void enableVerbose(bool flag = true) { verbose_ = flag; }

  std::optional<bool> isLegacy() const { return is_legacy_; }
  bool isOltUpgraded() const { return is_olt_upgraded_; }
  // Clock of the upload's waits; null for the process default.
  void set_clock(common::Clock* clock) { clock_ = clock; }

 private:
  nlohmann::ordered_json read_version(const char* leaf);
  nlohmann::ordered_json read_single(const char* leaf);
  // (ok, response codes) of the write, tried again while unanswered.
  std::pair<bool, std::vector<int>> write_single(const char* leaf, int value);
  void trace(const std::string& what) const;

  std::unique_ptr<SoftwareUpgradeOlt> olt_;
  bool verbose_ = false;
  std::optional<bool> is_legacy_;
  bool is_olt_upgraded_ = false;
  common::Clock* clock_ = nullptr;
};

}  // namespace wuro
