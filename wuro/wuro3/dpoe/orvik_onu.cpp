/*
 * Adopts an EPON ONU that packs its serial number and release into one firmware text, and parses
 * that text. adoptLocked drops the old ports and queue state, has orvikInventoryLocked fill in the
 * identity fields and limits, and then passes a new PON port to configureAdoptedLocked; an
 * inventory that times out ends the adoption before that. The release read there decides
 * supportsPortIngressRules, which is false while no release is known. addDataLinks and
 * discoverNewLinks share a flag that separates failures before the discovery from later ones.
 */
#include "wuro/wuro3/dpoe/orvik_onu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "wuro/lib/dpoe/dpoe_engine.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/orvik_ports.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kOrvikUnknown = "<unknown>";

// A record that is no object, a missing key, a value that is no string and the unknown marker all
// give the same empty text, so callers cannot tell them apart.
std::string orvik_text_of(const json& rec, const char* key) {
  if (!rec.is_object() || !rec.contains(key) || !rec[key].is_string()) return "";
  std::string v = rec[key].get<std::string>();
  return v == kOrvikUnknown ? "" : v;
}

std::string orvik_drop_one_nul(std::string s) {
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The text after `label` up to the next blank; empty when the label is missing.
std::string orvik_word_after(const std::string& text, std::string_view label) {
  // The word starts right behind the label, so a second blank there gives an empty result. Without
  // a later blank, the rest of the text is taken.
  const auto at = text.find(label);
  if (at == std::string::npos) return "";
  const auto from = at + label.size();
  const auto end = text.find_first_of(" \t\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Digits from `p` on, moving `p` past them; nothing without one.
std::optional<int> orvik_digits_at(std::string_view s, std::size_t& p) {
  // Six digits at most, so the int cannot overflow. In a longer number p stops on the seventh
  // digit, where the release check expects a dot or the end and therefore refuses it.
  const std::size_t from = p;
  int v = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) && p - from < 6) v = v * 10 + (s[p++] - '0');
  if (p == from) return std::nullopt;
  return v;
}

}  // namespace

OrvikFirmwareText parse_orvik_firmware_text(std::string text) {
  OrvikFirmwareText out;
  if (text.empty() || text == kOrvikUnknown) return out;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Trailing NULs are gone by now, so only an inner NUL selects this form: "SER3", NUL,
  // "R1.99,xyz", NUL gives SER3 and R1.99. Without a comma after it the version stays empty,
  // though the serial number is kept.
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    out.serial_number = text.substr(0, nul);
    const std::string rest = text.substr(nul + 1);
    if (const auto comma = rest.find(','); comma != std::string::npos) {
      out.software_version = rest.substr(0, comma);
      // A second NUL before the comma is not part of the release.
      std::erase(out.software_version, '\0');
    }
    return out;
  }
  out.serial_number = orvik_word_after(text, "Serial #: ");
  // With no serial number, "Serial #: Firmware: R2.1.0" yields the next label, "Firmware:", as the
  // word; it is cleared here.
  if (out.serial_number.rfind("Firmware", 0) == 0) out.serial_number.clear();
  out.software_version = orvik_word_after(text, "Firmware: ");
  return out;
}

bool orvik_release_supports_port_rules(std::string_view v) {
  // The shortest form that can pass, "R2.1", has four characters.
  if (v.size() < 4 || v[0] != 'R') return false;
  std::size_t p = 1;
  const auto major = orvik_digits_at(v, p);
  if (!major || p >= v.size() || v[p] != '.') return false;
  ++p;
  const auto minor = orvik_digits_at(v, p);
  if (!minor) return false;
  // The patch, when there, must be digits too.
  if (p < v.size()) {
    if (v[p] != '.') return false;
    ++p;
    // The order matters: reading the digits moves p, and only then can p be compared with the end.
    // "R2.1." fails on the first test, "R2.1.0b" on the second.
    if (!orvik_digits_at(v, p) || p != v.size()) return false;
  }
  // The numbers are compared as integers, so R2.10 passes; R1.99.2 passes too, while R2.0.9 and
  // R1.100 do not.
  return (*major == 2 && *minor >= 1) || *major >= 3 || (*major == 1 && *minor == 99);
}

std::shared_ptr<OrvikOnu> OrvikOnu::create(std::string_view address, std::shared_ptr<const Options> options,
                                           const std::shared_ptr<Olt>& olt, std::optional<int> oam_version,
                                           TransportFactory factory, common::Clock* clock) {
  auto onu = std::make_shared<OrvikOnu>(address, std::move(options), olt, oam_version, std::move(factory), clock);
  // The result is not checked here: adoptLocked asks for the transport again and fails the
  // adoption without one.
  onu->getOamTransport();
  return onu;
}

json OrvikOnu::getInfo() {
  json i = DpoeOnu::getInfo();
  i["Serial Num"] = serial_number;
  return i;
}

// The argument is ignored: the same port object comes back until adoptLocked clears the list,
// after which the next call makes a new one. The port gets only a weak pointer, so it does not
// keep the ONU alive.
std::vector<std::shared_ptr<UniPort>> OrvikOnu::getUniPorts(bool) {
  if (ports.empty()) {
    ports.push_back(std::make_shared<OrvikUniPort>(0, weak_from_this(), 0));
    INFO("{} Instantiated UNI Port {}", log_ctxt, 0);
  }
  return ports;
}

bool OrvikOnu::supportsPortIngressRules() const {
  return !firmware_version.empty() && orvik_release_supports_port_rules(firmware_version);
}

std::optional<std::vector<std::shared_ptr<DpoeLink>>> OrvikOnu::addDataLinks(
    int num_new_links, const std::optional<QueueLists>& queues, bool skip_discovery,
    const std::optional<std::vector<std::uint32_t>>& llids) {
  // Reset on each call, since an earlier call that reached the discovery leaves it true and would
  // turn an early failure into null.
  discovery_started_ = false;
  auto r = DpoeOnu::addDataLinks(num_new_links, queues, skip_discovery, llids);
  if (!r && !discovery_started_) return std::vector<std::shared_ptr<DpoeLink>>{};
  return r;
}

DpoeOnu::LinkDiscovery OrvikOnu::discoverNewLinks(std::vector<std::string> macs, bool skip_discovery,
                                                  bool clear_events, bool held) {
  // Set before the base class runs, so a discovery that itself fails already counts as started.
  discovery_started_ = true;
  return DpoeOnu::discoverNewLinks(std::move(macs), skip_discovery, clear_events, held);
}

bool OrvikOnu::adoptLocked() {
  auto t = getOamTransport();
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  INFO("{} Attempting to add ONU to WURO", log_ctxt);
  // Only what the maker's ONU rebuilds; the links' caches, the round-trip
  // time and the multicast LLIDs stay.
  pkt_buffer = json::object();
  cfg_uni_port_list.clear();
  llidQueueConfig.reset();
  ponPort.reset();
  // With the list empty, getUniPorts builds a new port. All of this is cleared before the
  // inventory is read, so a failed adoption does not bring the old port objects back.
  ports.clear();
  getQSupported = true;
  if (!orvikInventoryLocked(*t)) {
    ERROR("{} Unable to add ONU to WURO", log_ctxt);
    return false;
  }
  return configureAdoptedLocked(std::make_shared<OrvikOnuPonPort>(0, weak_from_this()));
}

bool OrvikOnu::orvikInventoryLocked(dpoe::Wuro_Dpoe_Messages& t) {
  ponMode = "EPON";
  auto inv = t.get_onu_inventory_info(true);
  dev_rc = inv.rc;
  // An ONU that never answered has no inventory to take; a partial answer
  // is taken as it is.
  if (inv.rc == dpoe::RC_TIMED_OUT) return false;
  const json& r = inv.ver;
  manufacturer = orvik_text_of(r, "Org_Name");
  const auto fw = parse_orvik_firmware_text(r.is_object() && r.contains("Firmware") && r["Firmware"].is_string()
                                                ? r["Firmware"].get<std::string>()
                                                : std::string());
  serial_number = fw.serial_number;
  firmware_version = fw.software_version;
  boot_version = orvik_text_of(r, "Boot_Version");
  fw_filename = orvik_text_of(r, "Filename");
  vendor = orvik_drop_one_nul(orvik_text_of(r, "Vendor"));
  // One NUL goes first, then each "FA": "2.FA0FA" with two NULs ends as "2.0" with one. In "FFAA"
  // the middle pair is cut and the search goes on from that position, so the "FA" left over
  // remains.
  hw_version = orvik_drop_one_nul(orvik_text_of(r, "HW_Version"));
  // One pass: an "FA" that a removal brings together stays.
  for (auto at = hw_version.find("FA"); at != std::string::npos; at = hw_version.find("FA", at)) hw_version.erase(at, 2);
  model_number = orvik_text_of(r, "Model_Number");
  // Only model gets the fallback name; model_number stays empty.
  model = model_number.empty() ? "10G-EPON ONU" : model_number;

  auto mll = t.get_attribute("DPoE Attributes", "Max Logical Links", "D-ONU", 0);
  if (mll.value.has_value() && mll.value.value().is_object()) {
    const json& v = mll.value.value();
    // A key missing from the answer keeps the limit the ONU already had, as does a read that gives
    // no object.
    max_bi_links = v.value("bidirectional", max_bi_links);
    max_ds_links = v.value("downstream_only", max_ds_links);
  }
  getRoundTripTime(true);
  auto ns = t.get_attribute("DPoE Attributes", "Number of S Interfaces", "D-ONU", 0);
  // Without an integer answer the count is 1. It is only recorded here: getUniPorts makes a single
  // port whatever the ONU reports.
  num_uni_ports = ns.value.has_value() && ns.value.value().is_number_integer() ? ns.value.value().get<int>() : 1;
  return true;
}

}  // namespace wuro
