/*
 * Brings the firmware banks of one OLT in line with its configuration, one call per pass. Banks
 * and versions are read from the device and written to the state's "OLT" section, configured files
 * go into banks that are neither running nor next-active, and then a bank is selected and the OLT
 * reset. The helpers share one FwRun, which ties the pass, the records and that state section
 * together. Because the running bank is not written, replacing its firmware spans several calls:
 * move to another bank, download, move back. The result tells the caller whether a reset took
 * place or the step failed.
 */
#include "veltrin/devices/olt_firmware.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_pass.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

constexpr int kBanks = 4;
// As the configured pointer, this value ends the step once the readings are stored. The same value
// is written to the state when the firmware cannot be read.
constexpr int kBanksNotManaged = 65535;
constexpr const char* kReadFail = "Read Fail";

// Values that are not strings and strings of blanks both come out as "", so they act like an empty
// entry. For " R4.2.0" the first kept index is 1 and the last is 6, which gives the 6 characters
// "R4.2.0".
std::string trimmed(const json& v) {
  if (!v.is_string()) return "";
  const std::string& s = v.get_ref<const std::string&>();
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A configured list by bank; nullopt where it has no entry for the bank.
std::optional<std::string> entry(const json& list, int bank) {
  // A list that is too short differs from an empty entry: nullopt ends in cannot_compare, while ""
  // accepts whatever firmware the bank holds.
  if (!list.is_array() || bank < 0 || static_cast<std::size_t>(bank) >= list.size()) return std::nullopt;
  return trimmed(list[static_cast<std::size_t>(bank)]);
}

// "Read Fail" counts as no firmware because the placeholder list put in after a failed second read
// goes through this check too.
bool holds_firmware(const std::string& release) {
  return !release.empty() && release != kReadFail && release != "Empty";
}

// An empty configured version takes any firmware the bank holds.
bool version_met(const std::string& cfg, const std::string& release) {
  // With an empty cfg, "R4.0.0" passes and "Empty" does not. Otherwise the match is exact, and
  // only the configured side has been trimmed.
  return cfg.empty() ? holds_firmware(release) : cfg == release;
}

// Releases by bank from the table; nullopt when unreadable or short.
std::optional<std::vector<std::string>> bank_releases(DevOlt& olt) {
  const common::ReadResult t = olt.getFirmwareInfoTable();
  // A table with three rows is refused as a whole, so a bank without a row is not mistaken for one
  // without firmware.
  if (!t.has_value() || !t.value().is_array() || t.value().size() < kBanks) return std::nullopt;
  std::vector<std::string> out(kBanks);
  int index = 0;
  for (const json& row : t.value()) {
    const json& b = common::member(row, "bank");
    // A row without an integer "bank" takes its position instead. The index advances before the
    // range check, so a skipped row still counts as a position.
    const int bank = b.is_number_integer() ? b.get<int>() : index;
    ++index;
    if (bank < 0 || bank >= kBanks) continue;
    const json& rel = common::member(row, "release_ver");
    out[static_cast<std::size_t>(bank)] = rel.is_string() ? rel.get<std::string>() : "";
  }
  return out;
}

// Holds references only, so it must not outlive the call that builds it. Writes through `olt` land
// directly in the run's state.
struct FwRun {
  OltPassRun& run;
  const std::string& mac;
  Collections& db;
  json& olt;  // the state's "OLT" section

  void alert(const std::string& text) { db.log_update("OLT", "1-ALERT", mac, text); }
  void info(const std::string& text) { db.log_update("OLT", "6-INFO", mac, text); }
  // Serves the first read and the read after downloads. It leaves the bank pointer and running
  // version alone, since after a download those are still the good values from the start of the
  // step.
  void unreadable() {
    LOG_ERROR("OLT {}  Unable to get firmware information", mac);
    olt["FW Bank Versions"] = json::array({kReadFail, kReadFail, kReadFail, kReadFail});
  }
  void write_releases(const std::vector<std::string>& rel) {
    json v = json::array();
    for (const std::string& r : rel) v.push_back(r);
    olt["FW Bank Versions"] = std::move(v);
  }
};

// One download into `bank`; fills "FW Upgrade Status".
void download(FwRun& f, const std::string& file, const std::string& version, int bank) {
  // The status starts as a fresh object, so an "FX Code" from an earlier failure does not survive,
  // and with several downloads in one call the last one remains. ordered_json keeps its members in
  // a vector, so adding another key to the section while `status` is held could leave the
  // reference dangling.
  json& status = f.olt["FW Upgrade Status"];
  status = json::object();
  common::Clock& clock = f.run.attrs.clock();
  const FwFileLookup fetched = f.db.db_get_fw_filename("OLT", f.mac, file);
  std::string error;
  std::optional<int> code;
  bool ok = false;
  if (fetched.ok) {
    LOG_INFO("OLT {}  Firmware file {} to bank {}", f.mac, file, bank);
    const auto started = clock.now();
    const auto [done, fx] = f.run.olt->downloadFirmware(fetched.local_name, bank);
    const auto took = clock.now() - started;
    std::error_code ec;
    // The local copy is removed whether or not the OLT took it. The error_code overload keeps a
    // failed removal from throwing and losing the download's result.
    std::filesystem::remove(fetched.local_name, ec);
    status["File"] = file;
    status["Bank"] = bank;
    status["Upgrade Time"] = common::utc_now_text(clock);
    status["Upgrade Duration"] = elapsed_text(took);
    ok = done;
    // A refusal with code 5 gives "Failed - OLT returned Code: 5" plus "FX Code" 5. Without a code
    // the error stays empty and the status is plain "Failed".
    if (!ok && fx) {
      code = fx;
      error = "OLT returned Code: " + std::to_string(*fx);
    }
  } else {
    error = fetched.error;
  }
  if (ok) {
    status["Status"] = "Success";
    LOG_INFO("OLT {}  Firmware download completed", f.mac);
    f.info("Firmware upgrade of " + version + " into bank " + std::to_string(bank));
    return;
  }
  LOG_ERROR("OLT {}  Firmware file {} to bank {} failed({})", f.mac, file, bank, error);
  f.alert("ERROR-Firmware upgrade of " + version + " into bank " + std::to_string(bank) + " failed");
  status["Status"] = error.empty() ? std::string("Failed") : "Failed - " + error;
  if (code) status["FX Code"] = *code;
}

// Switches to `bank` and resets; the texts of the two selection cases
// differ only in their logs.
OltStepResult switch_bank(FwRun& f, int bank, bool temporary) {
  // A refused pointer ends here, before the reset, since restarting the OLT would not bring up the
  // wanted bank. The result's fields are reset_hit, then failed.
  if (!f.run.olt->setNextActiveBank(bank)) {
    LOG_ERROR("OLT {}  Unable to change active pointer", f.mac);
    f.alert("ERROR-Unable to Switch Active Firmware Bank to " + std::to_string(bank));
    return {false, true};
  }
  if (temporary) LOG_INFO("OLT {}  Next Active Bank set to {} ", f.mac, bank);
  f.info("Firmware Bank Switch to " + std::to_string(bank));
  // The reset is forced but the disable is not. A result with neither flag set is passed back
  // unreported, and the caller's final checks then judge it.
  const OltStepResult r = f.run.steps.olt_reset(f.run, true, false);
  if (r.reset_hit) {
    if (temporary) LOG_INFO("OLT {}  Firmware Bank Switch Reset", f.mac);
    f.info("Firmware Bank Switch Reset");
  } else if (r.failed) {
    if (temporary) LOG_ERROR("OLT {}  Firmware Bank Switch Reset Failed", f.mac);
    f.alert("ERROR-Firmware Bank Switch Reset Failed");
  }
  return r;
}

// Gives the same alert as a refused pointer, but without sending the OLT anything.
OltStepResult cannot_compare(FwRun& f, int bank) {
  LOG_ERROR("OLT {}  Can't compare versions, so unable to change active pointer", f.mac);
  f.alert("ERROR-Unable to Switch Active Firmware Bank to " + std::to_string(bank));
  return {false, true};
}

}  // namespace

OltStepResult olt_config_firmware(OltPassRun& run) {
  DevOlt& dev = *run.olt;
  FwRun f{run, run.mac, run.attrs.get_db(), common::section(run.olt_state, "OLT")};

  // 1. What the OLT runs and holds.
  const common::ReadResult active_r = dev.getActiveBank();
  const common::ReadResult next_r = dev.getNextActiveBank();
  std::optional<std::vector<std::string>> releases = bank_releases(dev);
  const common::ReadResult version_r = dev.getFirmwareVersion();
  if (!active_r.has_value() || !active_r.value().is_number_integer() || !next_r.has_value() ||
      !next_r.value().is_number_integer() || !releases || !version_r.has_value()) {
    // One failed reading discards the others, as no bank can be chosen from a partial picture. The
    // empty result is neither a failure nor a reset, so the pass can go on.
    f.unreadable();
    f.olt["FW Bank Ptr"] = kBanksNotManaged;
    f.olt["FW Version"] = kReadFail;
    f.alert("ERROR-Unable to get firmware information");
    return {};
  }
  const int active = active_r.value().get<int>();
  const int next = next_r.value().get<int>();
  const json& running_ver = common::member(version_r.value(), "release_ver");

  // 2.
  f.olt["FW Bank Ptr"] = active;
  // Stored before the configured pointer is judged, so the state shows the device's banks even
  // when they are not managed or the setting is invalid.
  f.olt["FW Version"] = running_ver.is_string() ? running_ver : json(kReadFail);
  f.write_releases(*releases);

  // 3.
  const json& ptr = common::member(run.olt_cfg, "OLT", "FW Bank Ptr");
  // A missing or non-integer pointer becomes -1 and is reported as invalid; it is not taken as
  // "not managed".
  const int p = ptr.is_number_integer() ? ptr.get<int>() : -1;
  if (p == kBanksNotManaged) return {};
  if (p < 0 || p >= kBanks) {
    LOG_ERROR("OLT {}  Invalid setting of {} for FW Bank Ptr, skipping upgrade processing", run.mac, ptr.dump());
    return {false, true};
  }

  // 4. A next-active bank other than the running one is set back.
  if (next != active) {
    LOG_INFO("OLT {}  Setting Next Active Bank {} to Active Bank {}", run.mac, next, active);
    if (!dev.setNextActiveBank(active))
      LOG_ERROR("OLT {}  Unable to set next active firmware bank from {} to {}", run.mac, next, active);
  }

  // 5. Downloads into the spare banks.
  const json& files = common::member(run.olt_cfg, "OLT", "FW Bank Files");
  const json& versions = common::member(run.olt_cfg, "OLT", "FW Bank Versions");
  bool downloaded = false;
  for (int bank = 0; bank < kBanks; ++bank) {
    const std::optional<std::string> file = entry(files, bank);
    const std::optional<std::string> version = entry(versions, bank);
    // `next` still holds the value read at the start, so that bank is spared even after the
    // pointer was set back, or if setting it back failed.
    if (!file || !version || file->empty() || version->empty() || bank == active || bank == next) continue;
    if ((*releases)[static_cast<std::size_t>(bank)] == *version) continue;
    download(f, *file, *version, bank);
    // Set after failed attempts too, because the first reading can no longer be relied on for that
    // bank.
    downloaded = true;
  }

  // 6.
  if (downloaded) {
    releases = bank_releases(dev);
    if (releases) {
      f.write_releases(*releases);
    } else {
      f.unreadable();
      // Keeps the list filled for the selection below; an empty configured version does not accept
      // these placeholders.
      releases = std::vector<std::string>(kBanks, kReadFail);
    }
  }
  auto release = [&](int bank) { return (*releases)[static_cast<std::size_t>(bank)]; };

  // 7. Bank selection.
  OltStepResult r;
  if (p != active) {
    const std::optional<std::string> want = entry(versions, p);
    if (!want) {
      r = cannot_compare(f, p);
    } else if (version_met(*want, release(p))) {
      LOG_INFO("OLT {}  Setting Next Active Bank {} due to CFG change", run.mac, p);
      r = switch_bank(f, p, false);
    }
  } else {
    const std::optional<std::string> want = entry(versions, active);
    if (!want) {
      r = cannot_compare(f, active);
    } else if (!version_met(*want, release(active))) {
      // The running bank cannot be written: run another bank meanwhile.
      for (int t = 0; t < kBanks; ++t) {
        const std::optional<std::string> tv = entry(versions, t);
        // The lowest suitable bank wins. It needs firmware and a configured entry that its release
        // meets, so a bank still waiting for its own download is passed over.
        if (t == active || !holds_firmware(release(t)) || !tv || !version_met(*tv, release(t))) continue;
        LOG_INFO("OLT {}  Temporarily Setting Next Active Bank {} to allow upgrade", run.mac, t);
        r = switch_bank(f, t, true);
        break;
      }
    }
  }

  // 8.
  if (r.failed || r.reset_hit) return r;
  if (p != active) {
    LOG_ERROR("OLT {} Upgrade Failure - FW Bank Ptr mismatch - CFG: {} STATE: {}", run.mac, p, active);
    return {false, true};
  }
  // The fallback is not reached: a missing entry for the running bank has already returned as a
  // failure through cannot_compare.
  const std::string want = entry(versions, active).value_or("");
  if (!version_met(want, release(active))) {
    LOG_ERROR("OLT {} Upgrade Failure - FW Bank Version {} mismatch - CFG: {} STATE: {}", run.mac, active, want,
              release(active));
    return {false, true};
  }
  return {};
}

}  // namespace veltrin
