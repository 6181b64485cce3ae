// Adoption, refresh, PON mode and OLT reset.

#include <fmt/format.h>

#include <chrono>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/umt_discovery.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/software_upgrade.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Pause between two rounds of UMT or OAM discovery.
constexpr common::Clock::duration kRetryPause = std::chrono::milliseconds(100);
// How long one OAM discovery round may collect answers, whatever the overall timeout is.
constexpr common::Clock::duration kOamWait = std::chrono::seconds(2);
// Rest given to the OLT after a reset, before a caller such as setPonMode starts to look for it
// again.
constexpr common::Clock::duration kResetPause = std::chrono::seconds(1);

// Anything but a string, null included, becomes an empty text, so an attribute without a value
// ends up as an empty inventory field.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// "R4.1.0 (1a2b3c)" and the SHA from a version record.
std::pair<std::string, std::string> version_and_sha(const json& record) {
  std::string rel, sha;
  // json's value() throws on anything but an object, hence the test. A record without the two keys
  // gives the text " ()" and an empty SHA.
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
  // The search starts behind the label, so a space inside the label does not count as the end.
  // With "Firmware: R4.1.0 Build: x", the label "Firmware: " and the end " ", the result is
  // "R4.1.0".
  auto stop = text.find(end, at);
  return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

std::string model_of(PonMode mode) {
  switch (mode) {
    case PonMode::EPON:
      return "10G-EPON OLT";
    case PonMode::GPON:
      return "XGS-PON OLT";
    case PonMode::Unknown:
      break;
  }
  return "Unknown";
}

}  // namespace

// turn_m_ is held for the whole adoption and taken again inside refresh(), so it has to be a
// recursive mutex. The ONU list is emptied whether or not the refresh succeeded.
bool Olt::adopt_device() {
  std::lock_guard turn(turn_m_);
  INFO("OLT {}  Attempting to add OLT to WURO", address);
  const bool ok = refresh();
  if (ok) {
    INFO("OLT {}  Added to WURO", address);
    clearOltReset();
  }
  // Swapping moves the ONUs out under the lock; this list's references to them are released when
  // the method returns, after my_lock_ is free.
  std::vector<std::shared_ptr<OltOnu>> dropped;
  if (my_lock_.tryLock()) {
    dropped.swap(onuList_);
    my_lock_.unlock();
  } else {
    ERROR("OLT {}  Unable to empty the ONU list - lock busy", address);
  }
  return ok;
}

// timeout is both input and output: the time a quick answer took is subtracted, and refresh()
// gives the rest to oamStep. With 20 s given and an answer after 3 s, 17 s remain.
bool Olt::umtStep(common::Clock::duration& timeout) {
  const auto start = clock().now();
  const std::string own = canonical_mac(mgmt_interface->getMacAddress());
  bool answered = false;
  do {
    INFO("OLT {}  Attempting UMT Discovery", address);
    json olts = discovery_->umtOlts(address, DEFAULT_UMT_COLLECT_TIME);
    // The first non-empty answer decides the step: it ends in success or failure, and just silence
    // leads to another round.
    if (olts.is_object() && !olts.empty()) {
      const json* entry = nullptr;
      // Both MACs are compared in canonical form, so differences in notation do not hide the
      // entry.
      for (const auto& [mac, manager] : olts.items())
        if (canonical_mac(mac) == address) entry = &manager;
      if (!entry) {
        ERROR("OLT {}  Unexpected address in UMT Discovery Hello", address);
        return false;
      }
      const std::string manager = canonical_mac(text_of(*entry));
      // No manager, or this host's own MAC, means the OLT is free to use. Another host's MAC needs
      // takeover_olt() to be on and the takeover to succeed.
      if (!manager.empty() && manager != own) {
        if (!takeover_olt()) {
          ERROR("OLT {}  Already being managed by Host {}", address, manager);
          return false;
        }
        if (!takeover(manager)) return false;
      }
      // Later refreshes skip this step until reset() clears the flag.
      skip_umt_discovery_ = true;
      answered = true;
      break;
    }
    // A timeout of zero or less allows exactly one round.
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

// Stores the version found by discovery, which also lets later refreshes leave this step out.
// Without an answer, a timeout of zero or less fails after one round, while a positive one that
// runs out still returns true.
bool Olt::oamStep(common::Clock::duration timeout) {
  const auto start = clock().now();
  do {
    auto found = discovery_->oamOlts(address, kOamWait);
    if (!found.empty() && canonical_mac(found.front().mac) == address) {
      const auto& v = found.front().version;
      // m_ guards paxu_version_, which reset() clears under the same mutex.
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

// Order matters: the old ports are withdrawn first, discovery then settles who manages the OLT and
// which version it speaks, and only then is the inventory read. A failure part way returns false
// and leaves the ports unset or partly rebuilt.
bool Olt::refresh(common::Clock::duration timeout, bool oam_discovery) {
  std::lock_guard turn(turn_m_);
  auto m = getOamTransport();
  if (!m) return false;
  setPorts(nullptr, nullptr);

  if (!skip_umt_discovery() && !umtStep(timeout)) return false;
  // Runs when no version is known, as after reset(), or when the caller asks for it.
  if ((!getPaxuVersion() || oam_discovery) && !oamStep(timeout)) return false;

  setIsGone(false);
  if (takeover_olt() && !takeover()) return false;
  return readInventory();
}

// Fills the inventory step by step, so a failure keeps what was stored before it. Firmware,
// bootloader, Max Links, PON mode and learning age must yield a value; for the serial numbers,
// manufacturer info and vendor name an empty answer is enough.
bool Olt::readInventory() {
  auto m = getOamTransport();
  if (!m) return false;
  auto get = [&](const char* what, const char* branch, const char* leaf, const char* object = "Device",
                 paxu::PaxuStore config = paxu::PaxuStore::ram) {
    return paxu_.paxu_get(what, [&] { return m->get_attribute(branch, leaf, object, 0, config); });
  };

  auto fw = get("refresh", "Device", "Running Firmware Version");
  if (!fw.has_value()) {
    ERROR("OLT {}  Unable to get Firmware Version", address);
    return false;
  }
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  const auto fw_text = version_and_sha(fw.value());
  const std::string& fw_version = fw_text.first;
  // The running version is stored and given to the transport ahead of the chkFwVersion calls that
  // choose the counters to trim.
  editOltInventory([&](OltInventory& i) {
    i.firmware_version = fw_text.first;
    i.firmware_crc = fw_text.second;
  });
  m->set_version(fw_version);

  // Counters the running release lacks are taken out of the statistics requests. An OLT on R3.0.0
  // passes the first test and fails the next two, so it keeps the key exchange counters and loses
  // the MIC, ranging, timeout and FEC ones.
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
  const int max_links_value = max_links.value().get<int>();
  editOltInventory([&](OltInventory& i) { i.max_bi_links = max_links_value; });

  // Read here because the mode also decides, at the end, between the OMCI transport and the DPoE
  // listener.
  if (!getPonMode(true)) return false;

  auto serial = get("refresh", "Device", "Vendor Serial Number");
  // Only silence is a failure here. An empty serial number is accepted and may be filled from the
  // manufacturer info below.
  if (serial.is_no_answer()) {
    ERROR("OLT {}  Unable to get Vendor Serial Number", address);
    return false;
  }
  std::string serial_text = text_of(serial.value());
  editOltInventory([&](OltInventory& i) { i.serial_number = serial_text; });
  // The same attribute as above, but from the syst store. Trailing NUL characters are cut, so
  // "SN12" followed by two of them is stored as "SN12".
  auto manu_serial = get("refresh", "Device", "Vendor Serial Number", "Device", paxu::PaxuStore::syst);
  if (manu_serial.is_no_answer()) {
    ERROR("OLT {}  Unable to get Manufacturer Serial Number", address);
    return false;
  }
  std::string ms = text_of(manu_serial.value());
  while (!ms.empty() && ms.back() == '\0') ms.pop_back();
  editOltInventory([&](OltInventory& i) { i.manu_serial_number = ms; });

  auto info = get("refresh", "Device", "Manufacturer Info");
  if (info.is_no_answer()) {
    ERROR("OLT {}  Unable to get Manufacturing Info", address);
    return false;
  }
  // A label the text lacks leaves its field as it was.
  const std::string text = text_of(info.value());
  const auto serial_in_text = field_after(text, "Serial #: ", " ");
  const auto software = field_after(text, "Firmware: ", " ");
  // The build text may itself contain spaces, so it ends at " (" and not at the first space:
  // "Build: Mon 10:15 (abc)" gives "Mon 10:15".
  const auto build = field_after(text, "Build: ", " (");
  auto bitstream = field_after(text, "Bitstream: ", " ");
  // A leading "f1" is not part of the stored version: "f1A5" becomes "A5".
  if (bitstream && bitstream->starts_with("f1")) bitstream = bitstream->substr(2);
  editOltInventory([&](OltInventory& i) {
    // The serial number from the text is a fallback and never replaces one the OLT reported as an
    // attribute.
    if (i.serial_number.empty() && serial_in_text) i.serial_number = *serial_in_text;
    if (software) i.software_version = *software;
    if (build) i.build_date = *build;
    if (bitstream) i.hardware_version = *bitstream;
  });

  auto boot = get("refresh", "Device", "Running Bootloader Version");
  if (!boot.has_value()) {
    ERROR("OLT {}  Unable to get Bootloader Version", address);
    return false;
  }
  const auto boot_text = version_and_sha(boot.value());
  editOltInventory([&](OltInventory& i) {
    i.boot_version = boot_text.first;
    i.boot_crc = boot_text.second;
  });

  auto vendor_name = get("refresh", "Device", "Vendor Name");
  if (vendor_name.is_no_answer()) {
    ERROR("OLT {}  Unable to get Vendor name", address);
    return false;
  }
  const std::string vendor_text = text_of(vendor_name.value());
  // The same leaf is read from the pers and syst stores, and the two values are kept apart as
  // model_number and system_model_number.
  std::string model_pers = text_of(get("refresh", "Device", "Model Number", "Device", paxu::PaxuStore::pers).value());
  std::string model_syst = text_of(get("refresh", "Device", "Model Number", "Device", paxu::PaxuStore::syst).value());
  std::string production = text_of(get("refresh", "Calibration Data", "Production Code", "Device", paxu::PaxuStore::syst).value());
  std::string hw_rev = text_of(get("refresh", "Device", "Hardware Revision", "Device", paxu::PaxuStore::pers).value());
  editOltInventory([&](OltInventory& i) {
    i.vendor = vendor_text;
    i.model_number = std::move(model_pers);
    i.system_model_number = std::move(model_syst);
    i.production_code = std::move(production);
    i.vend_hw_version = std::move(hw_rev);
    i.manufacturer = vendor_text;
    // The OLT reports one Max Links value, which serves for both fields.
    i.max_ds_links = i.max_bi_links;
  });

  if (!getMacLearningAge(true)) {
    ERROR("OLT {}  Unable to get MAC Learning Age", address);
    return false;
  }

  // Without parts() no object lists or ports are built, and the refresh can still succeed.
  auto p = parts();
  if (p) p->loadObjectLists(*this);
  // Called to fill the cache. A failed read has a fallback value, so neither call can fail the
  // refresh.
  getMgmtTpid(true);
  getMgmtVlan(true);
  if (upgrade_) upgrade_->handleRefresh();

  if (p) {
    // A port is published once its attributes are read; a failed one stays,
    // as refresh leaves what it built.
    std::shared_ptr<NniPort> nni = p->makeNniPort(*this, 1);
    if (nni) {
      INFO("OLT {}  Instantiated NNI Port {}", address, nni->number());
      const bool ok = nni->initAttributes();
      setPorts(nni, nullptr);
      if (!ok) {
        ERROR("OLT {}  Unable to gather all required NNI Port attributes", address);
        return false;
      }
    }
    std::shared_ptr<OltPonPort> pon = p->makePonPort(*this, 1);
    if (pon) {
      INFO("OLT {}  Instantiated PON Port {}", address, pon->number());
      const bool ok = pon->initAttributes();
      // setPorts takes both ports at once, so the NNI port is passed again to stay published.
      setPorts(nni, pon);
      if (!ok) {
        ERROR("OLT {}  Unable to gather all required PON Port attributes", address);
        return false;
      }
    }
  }

  reapplyAdmissionControl();
  if (auto sink = getEventSink()) sink->enableLogEvents(false);

  // The returned object is not used here. Any mode other than GPON, Unknown included, takes the
  // DPoE branch.
  if (mode() == PonMode::GPON)
    getOmciTransport();
  else
    getDpoeMsgListener();
  return true;
}

// Without forceUpdate this is the stored mode, which may be Unknown. nullopt means that a forced
// read got no value; the stored mode is then left alone.
std::optional<PonMode> Olt::getPonMode(bool forceUpdate) {
  if (!forceUpdate) return mode();
  auto m = getOamTransport();
  common::ReadResult r;
  if (m) r = paxu_.paxu_get("getPonMode", [&] { return m->get_attribute("Device", "PON Mode", "Device"); });
  if (!r.has_value()) {
    ERROR("OLT {}  Unable to get PON Mode", address);
    return std::nullopt;
  }
  PonMode read = PonMode::Unknown;
  const json& v = r.value();
  // The mode may arrive as a code or as text. Anything else, or a text that is not recognised, is
  // stored as Unknown and still counts as a successful read.
  if (v.is_number_integer())
    read = pon_mode_from_code(v.get<std::uint32_t>());
  else if (v.is_string())
    read = pon_mode_from_text(v.get_ref<const std::string&>()).value_or(PonMode::Unknown);
  editOltInventory([&](OltInventory& i) {
    i.mode = read;
    i.model = model_of(read);
  });
  return read;
}

// Seconds given to the refresh after a reset: 45 from R2.2.0 on, 20 before.
common::Clock::duration Olt::refreshTimeoutAfterReset() const {
  return std::chrono::seconds(chkFwVersion("R2.2.0") ? 45 : 20);
}

// The new mode is written first, then the ONUs and the old mode's message channel are dropped,
// then the OLT is reset and read again. Asking for the current mode succeeds without a reset.
bool Olt::setPonMode(PonMode new_mode) {
  std::lock_guard turn(turn_m_);
  if (new_mode == mode()) return true;
  const auto code = pon_mode_code(new_mode);
  if (!code) {
    ERROR("OLT {}  PON Mode must be 'EPON' or 'GPON'", address);
    return false;
  }
  auto m = getOamTransport();
  if (!m) return false;
  // Written to the pers store, since the value has to outlast the reset that follows.
  auto r = m->set_attribute("Device", "PON Mode", json(*code), "Device", 0, paxu::PaxuStore::pers);
  if (!r.ok()) {
    if (!r.codes().empty())
      ERROR("OLT {}  Failed to set PON Mode to {} - {}", address, pon_mode_text(new_mode), responseName(r.codes()));
    return false;
  }

  for (auto& onu : getOnus()) removeOnu(onu, false);
  if (new_mode == PonMode::EPON) {
    forgetOmciTransport();
  } else {
    // The pointer is copied under my_lock_ and the listener dropped after the unlock. Registration
    // events are cleared only if there was a listener.
    std::shared_ptr<Global_Dpoe_Sniffer_Thread> had;
    if (my_lock_.tryLock()) {
      had = dpoe_oam_sniffer_;
      my_lock_.unlock();
    }
    if (had) {
      forgetDpoeListener();
      if (auto sink = getEventSink()) sink->clearRegEvents();
    }
  }

  // The stored mode is still the old one at this point, so reset() acts on the mode the OLT is
  // running.
  bool ok = reset();
  // The OLT runs the new mode only once it has reset.
  if (ok) {
    editOltInventory([&](OltInventory& i) {
      i.mode = new_mode;
      i.model = model_of(new_mode);
    });
    INFO("OLT {}  Reset and re-establishing communication", address);
    ok = refresh(refreshTimeoutAfterReset());
    if (!ok) ERROR("OLT {}  Unable to refresh latest information", address);
  }
  return ok;
}

// Local state is dropped only after the OLT has accepted the reset; a refused one returns false
// with the lists intact. A caller must refresh() afterwards, because ports, version and lists need
// to be read anew.
bool Olt::reset() {
  std::lock_guard turn(turn_m_);
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OAM Transport", address);
    return false;
  }
  auto onus = getOnus();
  // The ONU ids are deactivated before the reset request, while the OLT still runs with them. ONUs
  // without an id are passed over.
  if (mode() == PonMode::GPON) {
    if (auto p = parts())
      for (const auto& onu : onus)
        if (auto id_ = onu->getOnuId()) p->deactivateOnuId(*this, *id_);
  }
  INFO("OLT {}  Resetting", address);
  const auto r = m->set_attribute("Device", "Action Reset", nullptr, "Device");
  if (!r.ok()) return false;

  if (auto pon = ponPort()) pon->setHbtxTemplateSent(false);
  // The lists and the cascading object are swapped out under the lock and released when the method
  // returns, so the clean-up below runs without my_lock_.
  OltObjectLists dropped;
  std::shared_ptr<OltCascading> casc;
  if (my_lock_.tryLock()) {
    std::swap(dropped, lists_);
    casc.swap(cascading_);
    my_lock_.unlock();
  } else {
    ERROR("OLT {}  Unable to drop the OLT's object lists after reset - lock busy", address);
  }
  for (auto& n : dropped.networkList) n->clearPonInlets();
  for (auto& x : dropped.xConnectList) x->clearPonInlets();
  for (auto& onu : onus) removeOnu(onu, false);
  if (keyTableLock_.tryLock()) {
    keyTable_ = json::object();
    keyTableLock_.unlock();
  }
  {
    // Clearing the version and the UMT flag makes the next refresh() run both discovery steps
    // again.
    std::lock_guard g(m_);
    paxu_version_.reset();
  }
  skip_umt_discovery_ = false;
  clock().sleep_for(kResetPause);
  return true;
}

// --- cached settings ---

std::optional<int> Olt::getMacLearningAge(bool forceUpdate) {
  if (!forceUpdate)
    if (auto cached = inventory().learningAge) return cached;
  auto m = getOamTransport();
  common::ReadResult r;
  if (m)
    r = paxu_.paxu_get("getMacLearningAge",
                       [&] { return m->get_attribute("L2 Switching Domain", "Aging Limit", "Device"); });
  if (!r.has_value() || !r.value().is_number_integer()) {
    ERROR("OLT {}  Unable to get MAC Learning Age", address);
    return std::nullopt;
  }
  const int age = r.value().get<int>();
  editOltInventory([&](OltInventory& i) { i.learningAge = age; });
  return age;
}

// nullopt keeps "not known" apart from a real value, which setMgmtTpid relies on. The transport is
// checked before the cache, so without one even a cached TPID is not returned.
std::optional<int> Olt::readMgmtTpid(bool forceUpdate) {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  if (!forceUpdate)
    if (auto cached = inventory().mgmtTpid) return cached;
  auto r = paxu_.paxu_get("getMgmtTpid", [&] { return m->get_attribute("Device", "Management TPID", "Device"); });
  if (!r.has_value() || !r.value().is_number_integer()) {
    INFO("OLT {}  Unable to get Mgmt TPID", address);
    return std::nullopt;
  }
  const int tpid = r.value().get<int>();
  editOltInventory([&](OltInventory& i) { i.mgmtTpid = tpid; });
  return tpid;
}

// Same contract as readMgmtTpid: nullopt for a failed read, and the cache changes only on success.
std::optional<int> Olt::readMgmtVlan(bool forceUpdate) {
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  if (!forceUpdate)
    if (auto cached = inventory().mgmtVlan) return cached;
  auto r = paxu_.paxu_get("getMgmtVlan", [&] { return m->get_attribute("Device", "Management VID", "Device"); });
  if (!r.has_value() || !r.value().is_number_integer()) {
    INFO("OLT {}  Unable to get Mgmt VLAN", address);
    return std::nullopt;
  }
  const int vlan = r.value().get<int>();
  editOltInventory([&](OltInventory& i) { i.mgmtVlan = vlan; });
  return vlan;
}

// A failed read answers the OLT's factory values but caches nothing: a
// guess kept in the cache would make a later setter skip a needed write.
int Olt::getMgmtTpid(bool forceUpdate) {
  // 0 stands for a missing transport and also for an OLT without a management tag; setMgmtVlan
  // refuses to go on in both cases.
  if (!getOamTransport()) return 0;
  return readMgmtTpid(forceUpdate).value_or(static_cast<int>(paxu::STAG_TPID));
}

// A failed read answers 4090, a missing transport 0. Code that must know the real VLAN calls
// readMgmtVlan instead.
int Olt::getMgmtVlan(bool forceUpdate) {
  if (!getOamTransport()) return 0;
  return readMgmtVlan(forceUpdate).value_or(4090);
}

}  // namespace wuro
