#include "wuro/wuro3/dpoe/dpoe_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/priority_map.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kOltModeNames[] = {"Disabled", "Bidirectional", "Broadcast", "Downstream", "Integrity"};
constexpr int kRcUnsupported = static_cast<int>(dpoe::DpoeRc::Unsupported);

std::optional<int> read_int(const common::ReadResult& r) {
  if (!r.has_value() || !r.value().is_number_integer()) return std::nullopt;
  return r.value().get<int>();
}

// The last three hex digits of a MAC in any of its text forms.
std::optional<int> low12(const std::string& mac) {
  std::string hex;
  for (char c : mac)
    if (c != ':' && c != '-' && c != '.') hex += c;
  if (hex.size() != 12 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return std::stoi(hex.substr(9), nullptr, 16);
}

// ONU modes as OLT mode numbers.
std::optional<int> onu_to_olt_mode(int onu_mode) {
  switch (onu_mode) {
    case dpoe_enc::None: return olt_enc::Disabled;
    case dpoe_enc::TenGBidirectional: return olt_enc::Bidirectional;
    case dpoe_enc::TenGDown: return olt_enc::Downstream;
    default: return std::nullopt;
  }
}

// A key as hexadecimal text <-> the octets the OLT holds.
json key_octets(const std::string& hex) {
  if (hex.empty() || hex.size() % 2 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      }))
    return hex;
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return json::binary(std::move(b));
}
std::string key_text(const json& v) {
  std::optional<Bytes> b;
  if (v.is_binary()) b = Bytes(v.get_binary().begin(), v.get_binary().end());
  // Octets the codec gave as text, one character each.
  if (v.is_string()) b = utf8_to_latin1(v.get_ref<const std::string&>());
  if (!b) return v.is_string() ? v.get<std::string>() : v.dump();
  std::string out;
  for (auto c : *b) out += fmt::format("{:02x}", c);
  return out;
}

json pon_link_ref(std::uint32_t id) {
  return json{{"leaf", paxu::paxu_object_types_enum_key_to_val.find("PON Link").value_or(0)}, {"value", id}};
}

}  // namespace

const char* olt_encryption_mode_name(int mode) {
  if (mode < 0 || mode > 4) return nullptr;
  return kOltModeNames[mode];
}

std::optional<int> olt_encryption_mode_code(const std::string& name) {
  for (int i = 0; i <= 4; ++i)
    if (name == kOltModeNames[i]) return i;
  return std::nullopt;
}

std::optional<int> dpoe_lidx(const std::string& onu_mac, const std::string& link_mac) {
  auto o = low12(onu_mac);
  auto l = low12(link_mac);
  if (!o || !l) return std::nullopt;
  // Modulo 4096: a link past 0xFFF wraps into the low digits.
  return ((*l - *o) % 0x1000 + 0x1000) % 0x1000;
}

DpoeLink::DpoeLink(std::uint32_t linkId_, std::shared_ptr<Olt> olt_, std::shared_ptr<DpoeOnu> onu_,
                   std::shared_ptr<const Options> options_, std::string address_, std::optional<std::uint32_t> llid,
                   int linkType_)
    : Link(linkId_, olt_, onu_, std::move(options_), linkType_), ponLlid(llid) {
  if (linkType_ == link_type::Mgmt) ERROR("Invalid Link Type: {}", LinkTypeEnum.find(linkType_).value_or("Mgmt"));
  address.clear();
  for (char c : address_)
    if (c != ':') address += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (onu_) lidx = dpoe_lidx(onu_->address, address).value_or(0);
  setLogCtxt();
  if (linkType_ != link_type::Data || !olt_ || !onu_) return;
  auto mgmt = onu_->getMgmtDpoeLink();
  auto m = olt_->getOamTransport();
  if (!mgmt || !m) return;
  // An object reference, or a bare id.
  std::optional<int> base_id;
  const auto r = olt_->paxu().paxu_get(
      "DpoeLink", [&] { return m->get_attribute("PON Link", "Base Link", "PON Link", linkId); });
  if (r.has_value() && r.value().is_object() && r.value().contains("value") && r.value()["value"].is_number_integer())
    base_id = r.value()["value"].get<int>();
  else
    base_id = read_int(r);
  if (base_id && static_cast<std::uint32_t>(*base_id) == mgmt->linkId) return;
  auto w = olt_->paxu().paxu_set_w_rc_list(
      "DpoeLink", [&] { return m->set_attribute("PON Link", "Base Link", pon_link_ref(mgmt->linkId), "PON Link", linkId); });
  if (!w.ok())
    ERROR("{} Failed to set Base Link: {} on OLT - {}", full_log_ctxt, base_id ? std::to_string(*base_id) : "None",
          paxu_response_name(w.codes()));
}

void DpoeLink::setLogCtxt() {
  auto u = getDpoeOnu();
  log_ctxt = fmt::format("{}LIDX {} ", u ? u->log_ctxt : std::string(), lidx);
  full_log_ctxt = fmt::format("{}Link {:#x} ", u ? u->full_log_ctxt : std::string(), linkId);
}

std::shared_ptr<DpoeOnu> DpoeLink::getDpoeOnu() const { return std::dynamic_pointer_cast<DpoeOnu>(getOnu()); }

std::shared_ptr<dpoe::Wuro_Dpoe_Messages> DpoeLink::onuTransport() const {
  auto u = getDpoeOnu();
  auto t = u ? u->getOamTransport() : nullptr;
  if (!t) ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
  return t;
}

void DpoeLink::clear_cache() {
  // The LLID stays: it names the link to the OLT's inlets (getPonId), and
  // getLlid reads it again on demand.
  thresholds.reset();
  forwarding_state.reset();
  enc_mode_onu.reset();
  key_expiry_time.reset();
  std::lock_guard g(olt_cache_m);
  ++olt_cache_gen;
  enc_mode_olt.reset();
  tx_key_olt.reset();
  onu_encrypts.reset();
}

void DpoeLink::setRegistered(bool state, bool, bool) {
  isDereg = !state;
  if (state)
    INFO("{} Registered", log_ctxt);
  else
    INFO("{} Deregistered", log_ctxt);
}

void DpoeLink::dump() {
  Link::dump();
  std::printf("MAC Address:    %s\n", address.c_str());
  std::printf("PON LLID:       %s\n", ponLlid ? std::to_string(*ponLlid).c_str() : "None");
  if (thresholds) std::fputs(thresholds->dump().c_str(), stdout);
  std::printf("\n");
}

json DpoeLink::getInfo() {
  json info = Link::getInfo();
  info["MAC Address"] = address;
  info["PON LLID"] = ponLlid ? json(*ponLlid) : json(nullptr);
  if (thresholds) info["Thresholds"] = thresholds->getListofThresholds();
  return info;
}

// ---- LLID ----

std::optional<std::uint32_t> DpoeLink::getLlid(bool forceUpdate) {
  if (ponLlid && !forceUpdate) return ponLlid;
  auto o = getOlt();
  if (!o) {
    ERROR("{} Unable to retrieve MPCP LLID - No OLT", full_log_ctxt);
    return ponLlid;
  }
  auto m = o->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return ponLlid;
  }
  auto v = read_int(o->paxu().paxu_get("getLlid", [&] { return m->get_attribute("MPCP", "LLID", "PON Link", linkId); }));
  if (v && *v != 0)
    ponLlid = static_cast<std::uint32_t>(*v);
  else
    ERROR("{} Unable to retrieve MPCP LLID from OLT ", full_log_ctxt);
  return ponLlid;
}

bool DpoeLink::setLlid(std::uint32_t llid) {
  if (llid == 0) return false;
  // Already held: nothing to write, and the OLT has what was asked.
  if (ponLlid && *ponLlid == llid) return true;
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  auto w = o->paxu().paxu_set_w_rc_list("setLlid", [&] { return m->set_attribute("MPCP", "LLID", llid, "PON Link", linkId); });
  if (!w.ok()) {
    ERROR("{} Failed to set llid to ({}) - {}", full_log_ctxt, llid, paxu_response_name(w.codes()));
    return false;
  }
  ponLlid = llid;
  return true;
}

// ---- upstream SLA and report thresholds ----

std::pair<bool, std::string> DpoeLink::setUpstreamSlaWErr(const Sla& sla) {
  const auto* us = std::get_if<UpstreamSla>(&sla);
  if (!us) return {false, ""};
  const auto cur = getUpstreamSla();
  const int old_limit = cur ? cur->serviceLimit : 0;
  const int new_limit = us->serviceLimit;
  // A smaller limit: the ONU must stop asking for more than the OLT will
  // grant before the grant shrinks, so the thresholds go first.
  if (new_limit < old_limit) {
    if (!updateReportThreshold(new_limit)) return {false, "Unable to update ONU Report Thresholds"};
    return Link::setUpstreamSlaWErr(sla);
  }
  auto r = Link::setUpstreamSlaWErr(sla);
  if (r.first && new_limit != old_limit && !updateReportThreshold(new_limit))
    return {false, "Unable to update ONU Report Thresholds"};
  return r;
}

bool DpoeLink::updateReportThreshold(std::optional<int> thresh_KB, bool forceUpdate) {
  const auto sla = getUpstreamSla();
  if (!sla) {
    if (!getOlt()) return true;
    ERROR("{} Unable to retrieve US SLA", full_log_ctxt);
    return false;
  }
  const long long limit = thresh_KB.value_or(sla->serviceLimit);
  const int target = static_cast<int>(limit * 1000 / 20);
  auto cur = thresholds ? thresholds : getReportThresholds();
  if (!cur && !forceUpdate) {
    ERROR("{} Unable to Get Report Thresholds", log_ctxt);
    return false;
  }
  const int current = cur ? cur->getReportThreshVal(0, 0) : 0;
  if (current == target) {
    if (!forceUpdate) return true;
    INFO("{} Forcing Report Thresholds to the existing values", log_ctxt);
  }
  auto t = onuTransport();
  if (!t) return false;
  const auto list = dpoe::DPoE_Messages::create_threshes_from_tq(target, DFLT_NUM_QUEUE_SETS);
  if (!t->set_report_thresholds(static_cast<std::uint32_t>(lidx), target, DFLT_NUM_QUEUE_SETS, list)) {
    ERROR("{} Unable to Set Report Thresholds", log_ctxt);
    return false;
  }
  thresholds = DpoeSimpleReportThresholds::make(json(list));
  return true;
}

std::optional<DpoeSimpleReportThresholds> DpoeLink::getReportThresholds(bool forceUpdate) {
  if (!thresholds || forceUpdate) {
    auto t = onuTransport();
    if (!t) return thresholds;
    auto r = t->get_attribute("DPoE Attributes", "Report Thresholds", "Unicast Logical Link",
                              static_cast<std::uint32_t>(lidx));
    dev_rc = r.rc;
    if (r.value.has_value() && r.value.value().is_object() && r.value.value().contains("thresholds") &&
        r.value.value()["thresholds"].is_array()) {
      json positive = json::array();
      for (const auto& v : r.value.value()["thresholds"])
        if (v.is_number_integer() && v.get<long long>() > 0) positive.push_back(v);
      if (auto made = DpoeSimpleReportThresholds::make(positive)) thresholds = std::move(*made);
    }
  }
  return thresholds;
}

bool DpoeLink::setReportThresholds(const DpoeSimpleReportThresholds& repThresh) {
  auto t = onuTransport();
  if (!t) return false;
  const auto list = repThresh.getListofThresholds();
  if (!t->set_report_thresholds(static_cast<std::uint32_t>(lidx), 0, DFLT_NUM_QUEUE_SETS, list)) {
    ERROR("{} Unable to Set Report Thresholds", log_ctxt);
    return false;
  }
  thresholds = repThresh;
  return true;
}

// ---- user traffic, forwarding, loopback ----

bool DpoeLink::action(const char* leaf, const json& value, const char* error) {
  auto t = onuTransport();
  if (!t) return false;
  auto r = t->set_attribute("DPoE Actions", leaf, value, "Unicast Logical Link", static_cast<std::uint32_t>(lidx));
  // The ONU's traffic operations report the code of the link that failed.
  if (!r.answered())
    dev_rc = r.code().value_or(dpoe::RC_TIMED_OUT);
  else
    dev_rc = r.failed().empty() ? r.code().value_or(dpoe::RC_NO_ERROR) : r.failed().front().code;
  if (!r.ok()) {
    ERROR("{} {}", log_ctxt, error);
    return false;
  }
  return true;
}

bool DpoeLink::addDefaultDataPassingRules() {
  auto u = getDpoeOnu();
  if (!u) return false;
  const auto unis = u->getCfgUniPortsFromList();
  auto pon = u->getDpoePonPort();
  bool ok = true;
  if (pon && !unis.empty()) ok = pon->setDefaultDataPassingRule(lidx, unis.front()->number);
  for (const auto& p : unis) ok = p->setDefaultDataPassingRule(lidx) && ok;
  if (ok) useDefaultRules = true;
  return ok;
}

bool DpoeLink::clearDefaultDataPassingRules() {
  auto u = getDpoeOnu();
  useDefaultRules = false;
  if (!u) return false;
  const auto unis = u->getCfgUniPortsFromList();
  bool ok = true;
  if (auto pon = u->getDpoePonPort())
    ok = pon->clearDefaultDataPassingRule(lidx, unis.empty() ? 0 : unis.front()->number);
  for (const auto& p : unis) ok = p->clearDefaultDataPassingRule(lidx) && ok;
  return ok;
}

bool DpoeLink::enableUserTraffic(bool addDefaultRule) {
  if (addDefaultRule && !addDefaultDataPassingRules())
    WARNING("{} Unable to install default data passing rules", log_ctxt);
  if (!action("Enable User Traffic", nullptr, "Unable to Enable User Traffic")) return false;
  forwarding_state = true;
  return true;
}

bool DpoeLink::disableUserTraffic(bool removeDefaultRule) {
  if (removeDefaultRule && !clearDefaultDataPassingRules())
    WARNING("{} Unable to clear default data passing rules", log_ctxt);
  if (!action("Disable User Traffic", nullptr, "Unable to disable User Traffic")) return false;
  INFO("{} User Traffic disabled", log_ctxt);
  forwarding_state = false;
  return true;
}

std::optional<bool> DpoeLink::getForwardingState(bool forceUpdate) {
  if (forwarding_state && !forceUpdate) return forwarding_state;
  auto t = onuTransport();
  if (!t) return std::nullopt;
  auto r = t->get_attribute("DPoE Attributes", "Logical Link Forwarding State", "Unicast Logical Link",
                            static_cast<std::uint32_t>(lidx));
  dev_rc = r.rc;
  if (r.rc == dpoe::RC_TIMED_OUT) return std::nullopt;
  if (r.value.is_empty() || (r.value.is_no_answer() && r.rc == 0)) {
    if (r.rc != kRcUnsupported) ERROR("{} Unable to get Forwarding State", log_ctxt);
    return std::nullopt;
  }
  // An answer with a response code instead of a value reads as not forwarding.
  forwarding_state = r.value.has_value() && r.value.value().is_number_integer() && r.value.value().get<int>() == 1;
  return forwarding_state;
}

json DpoeLink::getAllCounters(bool suppress_zeroes, bool clear_on_read, bool passthru) {
  json c = Link::getAllCounters(suppress_zeroes, clear_on_read, passthru);
  auto rename = [&](const char* from, const char* to) {
    if (!c.contains(from)) return;
    c[to] = c[from];
    c.erase(from);
  };
  rename("TX Bandwidth Reqs", "TX GATEs");
  rename("RX Bandwidth Reqs", "RX REPORTs");
  if (linkType == link_type::Both) {
    auto u = getDpoeOnu();
    auto t = u ? u->getOamTransport() : nullptr;
    if (t) {
      const json stats = t->get_oam_msg_stats();
      t->clear_oam_msg_stats();
      if (stats.is_object())
        for (auto it = stats.begin(); it != stats.end(); ++it) {
          if (!it.value().is_number_integer()) continue;
          long long v = it.value().get<long long>();
          if (!passthru) v = (oamCtrs[it.key()] += v);
          if (v == 0 && suppress_zeroes) continue;
          c[it.key()] = v;
        }
    }
  }
  for (const char* n : {"Bad Key Exchanges", "Good Key Exchanges", "RX PLOAM MIC Errors", "RX OMCI",
                        "TX PLOAM DS Ranging Time", "PLOAM Timeouts"})
    c.erase(n);
  if (clear_on_read) {
    linkCtrs.clear();
    oamCtrs.clear();
  }
  return c;
}

bool DpoeLink::enableLoopback() { return action("Loopback Enable", 2, "Unable to Enable Loopback"); }
bool DpoeLink::disableLoopback() { return action("Loopback Disable", 2, "Unable to Disable Loopback"); }

// ---- ONU encryption ----

std::optional<std::variant<int, std::string>> DpoeLink::getEncryptionModeOnu(bool raw, bool forceUpdate) {
  if (!enc_mode_onu || forceUpdate) {
    auto t = onuTransport();
    if (!t) return std::nullopt;
    auto r = t->get_attribute("DPoE Attributes", "Encryption Mode", "Unicast Logical Link",
                              static_cast<std::uint32_t>(lidx));
    dev_rc = r.rc;
    if (!r.value.has_value() || !r.value.value().is_number_integer()) {
      if (r.rc != kRcUnsupported) ERROR("{} Unable to get Encryption Mode", log_ctxt);
      return std::nullopt;
    }
    enc_mode_onu = onu_to_olt_mode(r.value.value().get<int>());
    std::lock_guard g(olt_cache_m);
    onu_encrypts = r.value.value().get<int>() != dpoe_enc::None;
  }
  if (!*enc_mode_onu) return std::nullopt;
  if (raw) return **enc_mode_onu;
  return std::string(olt_encryption_mode_name(**enc_mode_onu));
}

bool DpoeLink::setEncryptionModeOnu(const std::variant<int, std::string>& mode) {
  int olt_mode = 0;
  if (const auto* s = std::get_if<std::string>(&mode)) {
    auto c = olt_encryption_mode_code(*s);
    if (!c) {
      ERROR("{} Unable to set encryption mode '{}'. Must be '{}' or '{}'.", log_ctxt, *s, "Disabled", "Downstream");
      return false;
    }
    olt_mode = *c;
  } else {
    olt_mode = std::get<int>(mode);
    if (olt_mode < 0 || olt_mode > 3) {
      ERROR("{} Unable to set encryption mode ({}). Must be in the range {}-{}.", log_ctxt, olt_mode, 0, 3);
      return false;
    }
  }
  int onu_mode = 0;
  switch (olt_mode) {
    case olt_enc::Disabled: onu_mode = dpoe_enc::None; break;
    case olt_enc::Bidirectional: onu_mode = dpoe_enc::TenGBidirectional; break;
    case olt_enc::Downstream: onu_mode = dpoe_enc::TenGDown; break;
    default:
      ERROR("{} Encryption mode of ({}) is not supported for DPoE", log_ctxt, olt_mode);
      return false;
  }
  auto t = onuTransport();
  if (!t) return false;
  if (!t->set_attribute("DPoE Attributes", "Encryption Mode", onu_mode, "Unicast Logical Link",
                        static_cast<std::uint32_t>(lidx))
           .ok()) {
    ERROR("{} Unable to set Encryption Mode {}", log_ctxt, olt_mode);
    return false;
  }
  enc_mode_onu = std::optional<int>(olt_mode);
  std::lock_guard g(olt_cache_m);
  onu_encrypts = onu_mode != dpoe_enc::None;
  return true;
}

std::optional<int> DpoeLink::getKeyExpiryTimeOnu(bool forceUpdate) {
  if (key_expiry_time && !forceUpdate) return key_expiry_time;
  auto t = onuTransport();
  if (!t) return std::nullopt;
  auto r = t->get_attribute("DPoE Attributes", "Encryption Key Expiry Time", "Unicast Logical Link",
                            static_cast<std::uint32_t>(lidx));
  dev_rc = r.rc;
  if (!r.value.has_value() || !r.value.value().is_number_integer()) {
    if (r.rc != kRcUnsupported) ERROR("{} Unable to get Key Expiry Time", log_ctxt);
    return std::nullopt;
  }
  key_expiry_time = r.value.value().get<int>();
  return key_expiry_time;
}

bool DpoeLink::setKeyExpiryTimeOnu(int timeout) {
  if (timeout < KEY_LIFE_MIN || timeout > KEY_LIFE_MAX) {
    ERROR("{} Time to set key expiry time ({}) must be between {}-{}", log_ctxt, timeout, KEY_LIFE_MIN, KEY_LIFE_MAX);
    return false;
  }
  auto t = onuTransport();
  if (!t) return false;
  if (!t->set_attribute("DPoE Attributes", "Encryption Key Expiry Time", timeout, "Unicast Logical Link",
                        static_cast<std::uint32_t>(lidx))
           .ok()) {
    ERROR("{} Unable to set Key Expiry Time {}", log_ctxt, timeout);
    return false;
  }
  key_expiry_time = timeout;
  return true;
}

// ---- OLT encryption (any thread) ----

std::optional<std::string> DpoeLink::getEncryptionModeOlt(bool forceUpdate) {
  std::uint64_t gen;
  {
    std::lock_guard g(olt_cache_m);
    if (enc_mode_olt && !forceUpdate) return std::string(olt_encryption_mode_name(*enc_mode_olt));
    gen = olt_cache_gen;
  }
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return std::nullopt;
  }
  auto r = o->paxu().paxu_get("getEncryptionModeOlt",
                              [&] { return m->get_attribute("Security", "Encryption Mode", "PON Link", linkId); });
  std::optional<int> mode;
  if (r.has_value() && r.value().is_number_integer() && olt_encryption_mode_name(r.value().get<int>()))
    mode = r.value().get<int>();
  else if (r.has_value() && r.value().is_string())
    mode = olt_encryption_mode_code(r.value().get<std::string>());
  if (!mode) {
    ERROR("{} Unable to get OLT Encryption Mode", full_log_ctxt);
    return std::nullopt;
  }
  std::lock_guard g(olt_cache_m);
  if (olt_cache_gen == gen) enc_mode_olt = mode;
  return std::string(olt_encryption_mode_name(*mode));
}

bool DpoeLink::setEncryptionModeOlt(int mode) {
  if (mode != olt_enc::Disabled && mode != olt_enc::Downstream) {
    ERROR("{} Unable to set encryption mode ({}), must be either {} or {}", full_log_ctxt, mode, olt_enc::Disabled,
          olt_enc::Downstream);
    return false;
  }
  {
    std::lock_guard g(olt_cache_m);
    if (enc_mode_olt == mode) {
      DEBUG("{} OLT Encryption Mode already set", full_log_ctxt);
      return true;
    }
  }
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  auto w = o->paxu().paxu_set_w_rc_list(
      "setEncryptionModeOlt", [&] { return m->set_attribute("Security", "Encryption Mode", mode, "PON Link", linkId); });
  if (!w.ok()) {
    ERROR("{} Failed to set encryption mode to ({}) - {}", full_log_ctxt, mode, paxu_response_name(w.codes()));
    return false;
  }
  std::lock_guard g(olt_cache_m);
  ++olt_cache_gen;
  enc_mode_olt = mode;
  return true;
}

std::optional<std::pair<int, std::string>> DpoeLink::getEncryptionTransmitKeyOlt(bool forceUpdate) {
  std::uint64_t gen;
  {
    std::lock_guard g(olt_cache_m);
    if (tx_key_olt && !forceUpdate) return tx_key_olt;
    gen = olt_cache_gen;
  }
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return std::nullopt;
  }
  auto r = o->paxu().paxu_get("getEncryptionTransmitKeyOlt",
                              [&] { return m->get_attribute("Security", "Transmit Key", "PON Link", linkId); });
  if (!r.has_value() || !r.value().is_object() || !r.value().contains("Key Select") ||
      !r.value().contains("Key Value") || !r.value()["Key Select"].is_number_integer()) {
    ERROR("{} Unable to get OLT Transmit Key", full_log_ctxt);
    return std::nullopt;
  }
  const json& kv = r.value()["Key Value"];
  std::pair<int, std::string> key{r.value()["Key Select"].get<int>(), key_text(kv)};
  std::lock_guard g(olt_cache_m);
  if (olt_cache_gen == gen) tx_key_olt = key;
  return key;
}

bool DpoeLink::setEncryptionTransmitKeyOlt(int keyIndex, const std::string& keyValue) {
  const std::pair<int, std::string> want{keyIndex, keyValue};
  if (getEncryptionTransmitKeyOlt(false) == want) {
    DEBUG("{} OLT Transmit Key already set", full_log_ctxt);
    return true;
  }
  auto o = getOlt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", full_log_ctxt);
    return false;
  }
  const json v = {{"Key Select", keyIndex}, {"Key Value", key_octets(keyValue)}, {"First Packet Num", 0}};
  auto w = o->paxu().paxu_set_w_rc_list(
      "setEncryptionTransmitKeyOlt", [&] { return m->set_attribute("Security", "Transmit Key", v, "PON Link", linkId); });
  if (!w.ok()) {
    ERROR("{} Failed to set Transmit Key - {}", full_log_ctxt, paxu_response_name(w.codes()));
    return false;
  }
  std::lock_guard g(olt_cache_m);
  ++olt_cache_gen;
  tx_key_olt = want;
  return true;
}

json DpoeLink::getLastReturnCode(bool raw) const {
  if (raw) return dev_rc ? json(*dev_rc) : json(nullptr);
  if (!dev_rc) return "Unknown";
  if (auto n = dpoe::DPoEVariableResponseEnum.find(static_cast<std::uint32_t>(*dev_rc))) return std::string(*n);
  return std::to_string(*dev_rc);
}

// ---- queues ----

bool DpoeLink::setQueues(const DpoeLlidQueueConfig::Queues& queues) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig() : std::nullopt;
  if (!cfg) {
    ERROR("{} Unable to get current LLID Queue configuration - Unable to change LLID queues", log_ctxt);
    return false;
  }
  if (!cfg->setLlidQueues(lidx, queues)) {
    ERROR("{} Unable to modify LLID queues", log_ctxt);
    return false;
  }
  // The write puts back every rule the ports had cached, this link's
  // default rules included.
  const bool ok = u->setLlidQueueConfig(*cfg);
  if (!ok) ERROR("{} Unable to modify LLID Queue configuration - Unable to change LLID queues", log_ctxt);
  return ok;
}

std::optional<DpoeLlidQueueConfig::Queues> DpoeLink::getQueues(bool forceUpdate) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig(forceUpdate) : std::nullopt;
  if (!cfg || lidx >= cfg->getNumLlids()) {
    ERROR("{} Unable to get current LLID Queue configuration", log_ctxt);
    return std::nullopt;
  }
  return cfg->getLlidQueues(lidx).second;
}

bool DpoeLink::validQueue(int q_num) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig() : std::nullopt;
  if (!cfg || lidx >= cfg->getNumLlids()) {
    ERROR("{} Unable to get Link Queue configuration", log_ctxt);
    return false;
  }
  if (q_num < 0 || q_num >= cfg->getLlidQueues(lidx).first) {
    ERROR("{} Invalid queue ({})", log_ctxt, q_num);
    return false;
  }
  return true;
}

std::optional<DpoeQueue> DpoeLink::queue(int q_num) {
  if (!validQueue(q_num)) return std::nullopt;
  auto u = getDpoeOnu();
  return DpoeQueue::make(u->getOamTransport(), u->log_ctxt, DpoeQueue::OWNER_LINK, lidx, q_num);
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeLink::getQueueCIR(int q_num) {
  auto q = queue(q_num);
  if (!q) return {};
  auto r = q->getCIR();
  dev_rc = q->getDevRc();
  return r;
}

bool DpoeLink::setQueueCIR(int q_num, std::int64_t burst_size, std::int64_t cir) {
  auto q = queue(q_num);
  if (!q) return false;
  const bool ok = q->setCIR(burst_size, cir);
  dev_rc = q->getDevRc();
  return ok;
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> DpoeLink::getQueueEIR(int q_num) {
  auto q = queue(q_num);
  if (!q) return {};
  auto r = q->getEIR();
  dev_rc = q->getDevRc();
  return r;
}

bool DpoeLink::setQueueEIR(int q_num, std::int64_t burst_size, std::int64_t eir) {
  auto q = queue(q_num);
  if (!q) return false;
  const bool ok = q->setEIR(burst_size, eir);
  dev_rc = q->getDevRc();
  return ok;
}

// ---- priority map ----

bool DpoeLink::setPriorityMap(const std::shared_ptr<PriorityMap>& priority_map) {
  if (!fw("R3.1.0")) return true;
  if (linkType != link_type::Both) {
    ERROR("{} Priority Maps can only be set on Base Links", full_log_ctxt);
    return false;
  }
  auto u = getDpoeOnu();
  std::vector<std::shared_ptr<DpoeLink>> data;
  if (u)
    for (auto& l : u->getDpoeLinks())
      if (l->linkType == link_type::Both || l->linkType == link_type::Data) data.push_back(l);
  auto in_use = [](const DpoeLink& l) { return !l.networkList.empty() || !l.xConnectList.empty(); };
  if (priority_map) {
    priority_map->getLinkOffsets();
    const int highest = priority_map->getHighestOffset();
    if (highest == 0) {
      ERROR("{} Unable to assign a Priority Map containing only zero-valued Link Offsets", full_log_ctxt);
      return false;
    }
    if (highest >= static_cast<int>(data.size())) {
      ERROR("{} Priority Map has a maximum Link Offset ({}) that is greater than the number of Links ({}) on this ONU",
            full_log_ctxt, highest, data.size());
      return false;
    }
    for (auto& l : data)
      if (in_use(*l)) {
        ERROR("{} Unable to assign Priority Map to this link until all L2SD PON Inlets related to Link {} are removed",
              full_log_ctxt, l->linkId);
        return false;
      }
    auto prev = getLlid();
    for (auto& l : data) {
      if (l.get() == this) continue;
      auto ll = l->getLlid();
      if (!prev || !ll || *ll != *prev + 1) {
        ERROR("{} To assign a Priority Map to this link, The ONU's LLIDs must be in consecutive order", full_log_ctxt);
        return false;
      }
      prev = ll;
    }
  } else {
    for (auto& l : data)
      if (in_use(*l)) {
        ERROR("{} Unable to remove Priority Map from this link until all L2SD PON Inlets related to Link {} are removed",
              full_log_ctxt, l->linkId);
        return false;
      }
  }
  return Link::setPriorityMap(priority_map);
}

}  // namespace wuro
