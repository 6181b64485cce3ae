#include "wuro/wuro3/software_upgrade.h"

#include <fmt/format.h>

#include <iostream>

#include "common/clock.h"
#include "wuro/lib/firmware_image.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_messages.h"
#include "wuro/lib/paxu/paxu_transport.h"
#include "wuro/lib/paxu/paxu_upgrade.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;

constexpr int kTries = 3;
constexpr int kRcUnsupported = 0xA1;

// The version fields as the OLT names them and as the record names them.
constexpr std::pair<const char*, const char*> kVersionKeys[] = {
    {"App Kind", "app_kind"}, {"Rlse Ver", "release_ver"}, {"Build SHA", "bld_sha"},
    {"Replicate Number", "rep_no"}, {"Build Date", "bld_date"}};

class OltAccess final : public SoftwareUpgradeOlt {
 public:
  explicit OltAccess(Olt& olt) : olt_(olt) {}
  std::string address() const override { return olt_.address; }
  std::string interface_name() const override { return olt_.getOptions()->interface; }
  bool ensure_min() const override { return olt_.getOptions()->ensureMin; }
  std::shared_ptr<paxu::Paxu_Messages> transport() override { return olt_.getOamTransport(); }
  const paxu::PaxuWrapper& retry() const override { return olt_.paxu(); }

 private:
  Olt& olt_;
};

std::string code_name(const std::vector<int>& codes) {
  int failed = codes.empty() ? 0 : codes.front();
  for (int c : codes)
    if (c != 0x80) {
      failed = c;
      break;
    }
  auto name = paxu::PaxuVariableResponseEnum.find(static_cast<std::uint32_t>(failed));
  return name ? std::string(*name) : fmt::format("0x{:02X}", failed);
}

// The OLT sends an empty table as one row whose every field is empty.
bool empty_table(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& row : v) {
    if (!row.is_object()) return false;
    for (const auto& [k, f] : row.items())
      if (!f.is_null()) return false;
  }
  return true;
}

json version_record(const json& v) {
  json out = json::object();
  for (const auto& [from, to] : kVersionKeys) out[to] = v.contains(from) ? v.at(from) : json(nullptr);
  return out;
}

}  // namespace

SoftwareUpgrade::SoftwareUpgrade(Olt& olt, bool verbose) : SoftwareUpgrade(std::make_unique<OltAccess>(olt), verbose) {}

SoftwareUpgrade::SoftwareUpgrade(std::unique_ptr<SoftwareUpgradeOlt> olt, bool verbose)
    : olt_(std::move(olt)), verbose_(verbose) {}

SoftwareUpgrade::~SoftwareUpgrade() = default;

void SoftwareUpgrade::trace(const std::string& what) const {
  if (verbose_) std::cout << "OLT " << olt_->address() << "  SoftwareUpgrade." << what << std::endl;
}

json SoftwareUpgrade::read_single(const char* leaf) {
  trace(fmt::format("get_attribute(Device, {})", leaf));
  auto t = olt_->transport();
  if (!t) return nullptr;
  for (int i = 0; i < kTries; ++i) {
    const DeviceReply r = t->get_attribute("Device", leaf, "Device");
    if (r.value().has_value()) {
      const json& v = r.value().value();
      return v.is_boolean() && !v.get<bool>() ? json(nullptr) : v;
    }
    if (paxu::error_rc(r) || !r.value().is_no_answer()) break;
  }
  return nullptr;
}

json SoftwareUpgrade::read_version(const char* leaf) {
  json v = read_single(leaf);
  if (!v.is_object()) return nullptr;
  return version_record(v);
}

std::pair<bool, std::vector<int>> SoftwareUpgrade::write_single(const char* leaf, int value) {
  trace(fmt::format("set_attribute(Device, {}, {})", leaf, value));
  auto t = olt_->transport();
  if (!t) return {false, {}};
  DeviceReply r = DeviceReply::no_answer();
  for (int i = 0; i < kTries; ++i) {
    r = t->set_attribute("Device", leaf, value, "Device");
    if (r.ok() || !r.codes().empty()) break;
  }
  return {r.ok(), r.codes()};
}

json SoftwareUpgrade::getFirmwareVersion() {
  trace("getFirmwareVersion()");
  return read_version("Running Firmware Version");
}

json SoftwareUpgrade::getBootVersion() {
  trace("getBootVersion()");
  return read_version("Running Bootloader Version");
}

std::optional<int> SoftwareUpgrade::getActiveBank() {
  trace("getActiveBank()");
  json v = read_single("Active Firmware Bank");
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<int>();
}

std::optional<int> SoftwareUpgrade::getNextActiveBank() {
  trace("getNextActiveBank()");
  json v = read_single("Next Active Firmware Bank");
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<int>();
}

json SoftwareUpgrade::getFirmwareInfoTable() {
  trace("getFirmwareInfoTable()");
  auto t = olt_->transport();
  common::ReadResult r = common::ReadResult::no_answer();
  if (t) {
    trace("paxu_get(Device, Firmware Info Table)");
    r = olt_->retry().paxu_get("getFirmwareInfoTable",
                               [&] { return t->get_attribute("Device", "Firmware Info Table", "Device"); });
  }
  if (r.is_empty() || (r.has_value() && empty_table(r.value()))) {
    WARNING("OLT {}  Firmware Info Table was empty", olt_->address());
    return json::array();
  }
  if (!r.has_value() || !r.value().is_array()) {
    ERROR("OLT {}  Unable to retrieve Firmware Info Table", olt_->address());
    return nullptr;
  }
  const std::optional<int> active = getActiveBank();
  json rows = json::array();
  int bank = 0;
  for (const auto& row : r.value()) {
    json out = json::object();
    out["bank"] = bank;
    out["is_active"] = active.has_value() && *active == bank;
    const json fields = row.is_object() ? row : json::object();
    const json version = version_record(fields);
    for (const auto& [k, v] : version.items()) out[k] = v;
    for (const auto& [k, v] : fields.items()) {
      bool version_key = false;
      for (const auto& [from, to] : kVersionKeys) version_key = version_key || k == from;
      if (!version_key) out[k] = v;
    }
    rows.push_back(std::move(out));
    ++bank;
  }
  return rows;
}

bool SoftwareUpgrade::setNextActiveBank(int bank) {
  trace(fmt::format("setNextActiveBank({})", bank));
  auto [ok, codes] = write_single("Next Active Firmware Bank", bank);
  if (!ok && !codes.empty())
    ERROR("OLT {}  Failed to set Next Active Firmware Bank to {} - {}", olt_->address(), bank, code_name(codes));
  return ok;
}

std::pair<bool, std::optional<int>> SoftwareUpgrade::downloadFirmware(const std::string& file, std::optional<int> bank,
                                                                      paxu::UpgradeProgress* progress) {
  trace(fmt::format("downloadFirmware({}, {})", file, bank ? std::to_string(*bank) : "None"));
  const FirmwareFile fw(file, verbose_);
  if (!fw.isValid()) {
    ERROR("OLT {}  Invalid firmware file {}", olt_->address(), file);
    return {false, std::nullopt};
  }
  if (bank && fw.isFirmware()) {
    auto [ok, codes] = write_single("Firmware Download Bank", *bank);
    if (!ok) {
      if (!codes.empty())
        ERROR("OLT {}  Failed to set Firmware Download Bank to {} - {}", olt_->address(), *bank, code_name(codes));
      return {false, std::nullopt};
    }
  }
  auto t = olt_->transport();
  if (!t) return {false, std::nullopt};
  // The OLT's own transport: the upload shares its request gate.
  paxu::Upgrade up(file, olt_->address(), olt_->interface_name(), verbose_ ? 1 : 0, t.get(), progress,
                   olt_->ensure_min(), clock_);
  if (!verbose_) up.set_console(nullptr);
  const int code = up.send_file_with_ack();
  up.done();
  const bool ok = code == 0;
  if (ok) is_olt_upgraded_ = true;
  return {ok, code};
}

bool SoftwareUpgrade::isRunningLegacyFirmware() {
  trace("isRunningLegacyFirmware()");
  if (is_legacy_) return *is_legacy_;
  auto t = olt_->transport();
  if (!t) return false;
  std::optional<int> rc;
  common::ReadResult r = olt_->retry().paxu_get("isRunningLegacyFirmware", [&] {
    DeviceReply v = t->get_attribute("Device", "Firmware Info Table", "Device");
    rc = paxu::error_rc(v);
    return v;
  });
  // Firmware without banks does not know the attribute. Any other failed
  // read is no verdict: it is asked again next time.
  if (r.is_no_answer() && rc != kRcUnsupported) return false;
  is_legacy_ = r.is_empty() || empty_table(r.value());
  return *is_legacy_;
}

bool SoftwareUpgrade::isUpgradedFromLegacy() { return isRunningLegacyFirmware() && is_olt_upgraded_; }

void SoftwareUpgrade::handleRefresh() {
  trace("handleRefresh()");
  is_legacy_.reset();
  is_olt_upgraded_ = false;
  isRunningLegacyFirmware();
}

}  // namespace wuro
