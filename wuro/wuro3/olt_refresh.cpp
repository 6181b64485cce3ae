// Adoption, refresh, PON mode and OLT reset.

#include <fmt/format.h>

#include <chrono>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/umt_discovery.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/software_upgrade.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr common::Clock::duration kRetryPause = std::chrono::milliseconds(100);
constexpr common::Clock::duration kOamWait = std::chrono::seconds(2);
constexpr common::Clock::duration kResetPause = std::chrono::seconds(1);

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// "R4.1.0 (1a2b3c)" and the SHA from a version record.
std::pair<std::string, std::string> version_and_sha(const json& record) {
  std::string rel, sha;
  if (record.is_object()) {
    rel = text_of(record.value("Rlse Ver", json()));
    sha = text_of(record.value("Build SHA", json()));
  }
  return {fmt::format("{} ({})", rel, sha), sha};
}

// The text after `label` up to `end` (the whole rest when `end` is absent);
// nullopt when the label is missing.
std::optional<std::string> field_after(const std::string& text, std::string_view label, std::string_view end) {
  auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  at += label.size();
  auto stop = text.find(end, at);
  return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

}  // namespace

bool Olt::adopt_device() {
  INFO("OLT {}  Attempting to add OLT to WURO", address);
  const bool ok = refresh();
  if (ok) {
    INFO("OLT {}  Added to WURO", address);
    clearOltReset();
  }
  if (my_lock.tryLock()) {
    onuList.clear();
    my_lock.unlock();
  } else {
    ERROR("OLT {}  Unable to empty the ONU list - lock busy", address);
  }
  return ok;
}

bool Olt::umtStep(common::Clock::duration& timeout) {
  const auto start = clock().now();
  const std::string own = canonical_mac(mgmt_interface->getMacAddress());
  bool answered = false;
  do {
    INFO("OLT {}  Attempting UMT Discovery", address);
    json olts = discovery_->umtOlts(address, DEFAULT_UMT_COLLECT_TIME);
    if (olts.is_object() && !olts.empty()) {
      const json* entry = nullptr;
      for (const auto& [mac, manager] : olts.items())
        if (canonical_mac(mac) == address) entry = &manager;
      if (!entry) {
        ERROR("OLT {}  Unexpected address in UMT Discovery Hello", address);
        return false;
      }
      const std::string manager = canonical_mac(text_of(*entry));
      if (!manager.empty() && manager != own) {
        if (!takeover_olt) {
          ERROR("OLT {}  Already being managed by Host {}", address, manager);
          return false;
        }
        if (!takeover(manager)) return false;
      }
      skip_umt_discovery = true;
      answered = true;
      break;
    }
    if (timeout <= common::Clock::duration::zero()) break;
    clock().sleep_for(kRetryPause);
  } while (clock().now() - start <= timeout);
  if (!answered) {
    ERROR("OLT {}  No response during UMT Discovery", address);
    return false;
  }
  const auto took = clock().now() - start;
  if (took < timeout) timeout -= took;
  return true;
}

bool Olt::oamStep(common::Clock::duration timeout) {
  const auto start = clock().now();
  do {
    auto found = discovery_->oamOlts(address, kOamWait);
    if (!found.empty() && canonical_mac(found.front().mac) == address) {
      const auto& v = found.front().version;
      std::lock_guard g(m_);
      paxu_version_ = std::vector<unsigned>{v.major, v.minor, v.patch};
      return true;
    }
    if (timeout <= common::Clock::duration::zero()) {
      ERROR("OLT {}  No response during OAM Discovery", address);
      return false;
    }
    clock().sleep_for(kRetryPause);
  } while (clock().now() - start <= timeout);
  // Out of time: the refresh goes on without a version.
  return true;
}

bool Olt::refresh(common::Clock::duration timeout, bool oam_discovery) {
  auto m = getOamTransport();
  if (!m) return false;
  nniPort.reset();
  ponPort.reset();

  if (!skip_umt_discovery && !umtStep(timeout)) return false;
  if ((!getPaxuVersion() || oam_discovery) && !oamStep(timeout)) return false;

  setIsGone(false);
  if (takeover_olt && !takeover()) return false;
  return readInventory();
}

bool Olt::readInventory() {
  auto m = getOamTransport();
  if (!m) return false;
  auto get = [&](const char* what, const char* branch, const char* leaf, const char* object = "Device",
                 paxu::PaxuStore config = paxu::PaxuStore::ram) {
    return paxu.paxu_get(what, [&] { return m->get_attribute(branch, leaf, object, 0, config); });
  };

  auto fw = get("refresh", "Device", "Running Firmware Version");
  if (!fw.has_value()) {
    ERROR("OLT {}  Unable to get Firmware Version", address);
    return false;
  }
  std::tie(firmware_version, firmware_crc) = version_and_sha(fw.value());
  m->set_version(firmware_version);

  if (!chkFwVersion("R2.3.0")) m->trim_pon_port_ploam_stats({"Bad Key Exchanges", "Good Key Exchanges"});
  if (!chkFwVersion("R3.1.0")) m->trim_pon_port_ploam_stats({"RX PLOAM MIC Errors"});
  if (!chkFwVersion("R3.2.0")) {
    m->trim_pon_port_ploam_stats({"TX PLOAM DS Ranging Time", "PLOAM Timeouts"});
    m->trim_pon_port_stats({"PON FEC Seconds"});
  }

  auto max_links = get("refresh", "PON Port", "Max Links", "PON Port");
  if (!max_links.has_value() || !max_links.value().is_number_integer()) {
    ERROR("OLT {}  Unable to retrieve Max Links", address);
    return false;
  }
  max_bi_links = max_links.value().get<int>();

  if (!getPonMode(true)) return false;

  auto serial = get("refresh", "Device", "Vendor Serial Number");
  if (serial.is_no_answer()) {
    ERROR("OLT {}  Unable to get Vendor Serial Number", address);
    return false;
  }
  serial_number = text_of(serial.value());
  auto manu_serial = get("refresh", "Device", "Vendor Serial Number", "Device", paxu::PaxuStore::syst);
  if (manu_serial.is_no_answer()) {
    ERROR("OLT {}  Unable to get Manufacturer Serial Number", address);
    return false;
  }
  std::string ms = text_of(manu_serial.value());
  while (!ms.empty() && ms.back() == '\0') ms.pop_back();
  manu_serial_number = ms;

  auto info = get("refresh", "Device", "Manufacturer Info");
  if (info.is_no_answer()) {
    ERROR("OLT {}  Unable to get Manufacturing Info", address);
    return false;
  }
  // A label the text lacks leaves its field as it was.
  const std::string text = text_of(info.value());
  if (serial_number.empty()) {
    if (auto s = field_after(text, "Serial #: ", " ")) serial_number = *s;
  }
  if (auto s = field_after(text, "Firmware: ", " ")) software_version = *s;
  if (auto s = field_after(text, "Build: ", " (")) build_date = *s;
  if (auto s = field_after(text, "Bitstream: ", " ")) hardware_version = s->starts_with("f1") ? s->substr(2) : *s;

  auto boot = get("refresh", "Device", "Running Bootloader Version");
  if (!boot.has_value()) {
    ERROR("OLT {}  Unable to get Bootloader Version", address);
    return false;
  }
  std::tie(boot_version, boot_crc) = version_and_sha(boot.value());

  auto vendor_name = get("refresh", "Device", "Vendor Name");
  if (vendor_name.is_no_answer()) {
    ERROR("OLT {}  Unable to get Vendor name", address);
    return false;
  }
  vendor = text_of(vendor_name.value());

  model_number = text_of(get("refresh", "Device", "Model Number", "Device", paxu::PaxuStore::pers).value());
  system_model_number = text_of(get("refresh", "Device", "Model Number", "Device", paxu::PaxuStore::syst).value());
  production_code =
      text_of(get("refresh", "Calibration Data", "Production Code", "Device", paxu::PaxuStore::syst).value());
  vend_hw_version = text_of(get("refresh", "Device", "Hardware Revision", "Device", paxu::PaxuStore::pers).value());
  manufacturer = vendor;
  max_ds_links = max_bi_links;

  if (!getMacLearningAge(true)) {
    ERROR("OLT {}  Unable to get MAC Learning Age", address);
    return false;
  }

  auto p = parts();
  if (p) p->loadObjectLists(*this);
  getMgmtTpid(true);
  getMgmtVlan(true);
  if (upgrade) upgrade->handleRefresh();

  if (p) {
    nniPort = p->makeNniPort(*this, 1);
    if (nniPort) {
      INFO("OLT {}  Instantiated NNI Port {}", address, nniPort->number());
      if (!nniPort->initAttributes()) {
        ERROR("OLT {}  Unable to gather all required NNI Port attributes", address);
        return false;
      }
    }
    ponPort = p->makePonPort(*this, 1);
    if (ponPort) {
      INFO("OLT {}  Instantiated PON Port {}", address, ponPort->number());
      if (!ponPort->initAttributes()) {
        ERROR("OLT {}  Unable to gather all required PON Port attributes", address);
        return false;
      }
    }
  }

  if (auto sink = getEventSink()) sink->enableLogEvents(false);

  if (mode == "GPON")
    getOmciTransport();
  else
    getDpoeMsgListener();
  return true;
}

std::optional<std::string> Olt::getPonMode(bool forceUpdate) {
  if (!forceUpdate) return mode;
  auto m = getOamTransport();
  common::ReadResult r;
  if (m) r = paxu.paxu_get("getPonMode", [&] { return m->get_attribute("Device", "PON Mode", "Device"); });
  if (!r.has_value()) {
    ERROR("OLT {}  Unable to get PON Mode", address);
    return std::nullopt;
  }
  std::string name;
  const json& v = r.value();
  if (v.is_number_integer()) {
    if (auto n = paxu::PaxuPonModeEnum.find(v.get<std::uint32_t>())) name = std::string(*n);
  } else if (v.is_string()) {
    name = v.get<std::string>();
  }
  if (name == "EPON") {
    mode = "EPON";
    model = "10G-EPON OLT";
  } else if (name == "GPON") {
    mode = "GPON";
    model = "XGS-PON OLT";
  } else {
    mode = "Unknown";
    model = "Unknown";
  }
  return mode;
}

common::Clock::duration Olt::refreshTimeoutAfterReset() const {
  return std::chrono::seconds(chkFwVersion("R2.2.0") ? 45 : 20);
}

bool Olt::setPonMode(std::string_view new_mode) {
  if (new_mode == mode) return true;
  if (new_mode != "EPON" && new_mode != "GPON") {
    ERROR("OLT {}  PON Mode must be 'EPON' or 'GPON'", address);
    return false;
  }
  auto m = getOamTransport();
  if (!m) return false;
  const auto code = paxu::PaxuPonModes.find(new_mode);
  auto r = m->set_attribute("Device", "PON Mode", code ? json(*code) : json(std::string(new_mode)), "Device", 0,
                            paxu::PaxuStore::pers);
  if (!r.ok) {
    if (!r.codes.empty()) ERROR("OLT {}  Failed to set PON Mode to {} - {}", address, new_mode, responseName(r.codes));
    return false;
  }

  for (auto& onu : getOnus()) removeOnu(onu, false);
  if (new_mode == "EPON") {
    forgetOmciTransport();
  } else {
    std::shared_ptr<Global_Dpoe_Sniffer_Thread> had;
    if (my_lock.tryLock()) {
      had = dpoe_oam_sniffer_;
      my_lock.unlock();
    }
    if (had) {
      forgetDpoeListener();
      if (auto sink = getEventSink()) sink->clearRegEvents();
    }
  }

  bool ok = reset();
  // The OLT runs the new mode only once it has reset.
  if (ok) {
    mode = std::string(new_mode);
    model = new_mode == "EPON" ? "10G-EPON OLT" : "XGS-PON OLT";
    INFO("OLT {}  Reset and re-establishing communication", address);
    ok = refresh(refreshTimeoutAfterReset());
    if (!ok) ERROR("OLT {}  Unable to refresh latest information", address);
  }
  return ok;
}

bool Olt::reset() {
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OAM Transport", address);
    return false;
  }
  auto onus = getOnus();
  if (mode == "GPON") {
    if (auto p = parts())
      for (const auto& onu : onus)
        if (auto id_ = onu->getOnuId()) p->deactivateOnuId(*this, *id_);
  }
  INFO("OLT {}  Resetting", address);
  const auto r = m->set_attribute("Device", "Action Reset", nullptr, "Device");
  if (!r.ok) return false;

  if (ponPort) ponPort->setHbtxTemplateSent(false);
  std::vector<std::shared_ptr<OltObject>> networks, xconnects;
  if (my_lock.tryLock()) {
    networks.swap(networkList);
    xconnects.swap(xConnectList);
    floodingLinks.clear();
    protocolFilterList.clear();
    profList.clear();
    priorityMapList.clear();
    cascading.reset();
    my_lock.unlock();
  } else {
    ERROR("OLT {}  Unable to drop the OLT's object lists after reset - lock busy", address);
  }
  for (auto& n : networks) n->clearPonInlets();
  for (auto& x : xconnects) x->clearPonInlets();
  for (auto& onu : onus) removeOnu(onu, false);
  if (keyTableLock.tryLock()) {
    keyTable = json::object();
    keyTableLock.unlock();
  }
  {
    std::lock_guard g(m_);
    paxu_version_.reset();
  }
  skip_umt_discovery = false;
  clock().sleep_for(kResetPause);
  return true;
}

// --- cached settings ---

std::optional<int> Olt::getMacLearningAge(bool forceUpdate) {
  if (forceUpdate || !learningAge) {
    auto m = getOamTransport();
    common::ReadResult r;
    if (m)
      r = paxu.paxu_get("getMacLearningAge",
                        [&] { return m->get_attribute("L2 Switching Domain", "Aging Limit", "Device"); });
    if (!r.has_value() || !r.value().is_number_integer()) {
      ERROR("OLT {}  Unable to get MAC Learning Age", address);
      return std::nullopt;
    }
    learningAge = r.value().get<int>();
  }
  return learningAge;
}

int Olt::getMgmtTpid(bool forceUpdate) {
  auto m = getOamTransport();
  if (!m) return 0;
  if (forceUpdate || !mgmtTpid) {
    auto r = paxu.paxu_get("getMgmtTpid", [&] { return m->get_attribute("Device", "Management TPID", "Device"); });
    if (r.has_value() && r.value().is_number_integer()) {
      mgmtTpid = r.value().get<int>();
    } else {
      INFO("OLT {}  Unable to get Mgmt TPID", address);
      mgmtTpid = static_cast<int>(paxu::STAG_TPID);
    }
  }
  return *mgmtTpid;
}

int Olt::getMgmtVlan(bool forceUpdate) {
  auto m = getOamTransport();
  if (!m) return 0;
  if (forceUpdate || !mgmtVlan) {
    auto r = paxu.paxu_get("getMgmtVlan", [&] { return m->get_attribute("Device", "Management VID", "Device"); });
    if (r.has_value() && r.value().is_number_integer()) {
      mgmtVlan = r.value().get<int>();
    } else {
      INFO("OLT {}  Unable to get Mgmt VLAN", address);
      mgmtVlan = 4090;
    }
  }
  return *mgmtVlan;
}

}  // namespace wuro
