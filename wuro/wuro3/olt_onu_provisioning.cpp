// Base links the controller makes for ONUs before they register, and the
// admission control that keeps an ONU off the PON.

#include <fmt/format.h>

#include "common/text.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_constants.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/table_instances.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// The OSN on the wire: 4 vendor characters, then the 8 hex digits as 4 bytes.
Bytes osn_bytes(const std::string& osn) {
  // Needs at least 4 characters, or the iterator runs past the end; the caller passes only a
  // serial that is_valid_osn accepted. "ABCD00000042" gives the bytes 41 42 43 44 00 00 00 42.
  Bytes b(osn.begin(), osn.begin() + 4);
  const auto serial = HexToByte(osn.substr(4));
  if (serial) b.insert(b.end(), serial->begin(), serial->end());
  return b;
}

// A written value as a failure line shows it (the caller masks the
// registration id, a secret).
std::string value_text(const json& v) {
  if (v.is_binary()) return ByteToHex(v.get_binary());
  return v.dump();
}

}  // namespace

// Runs every check before the first write, so a refused call leaves the OLT untouched. After that
// the link is created and its fields written, in one or two requests depending on the release, and
// a failed write deletes whatever link came of it. Returns the link id, or nullopt with the reason
// logged.
std::optional<std::uint32_t> Olt::createXgsPonBaseLink(const std::string& osn, std::optional<int> onu_id,
                                                       const std::string& reg_id) {
  if (osn.empty() || !onu_id) {
    ERROR("OLT {}  OSN and ONU-ID must be specified to provision an XGS-PON ONU", address);
    return std::nullopt;
  }
  // Has to come before the padding below, because resize() would silently cut a longer id to the
  // limit and the ONU would be matched against a different one.
  if (reg_id.size() > MAX_REG_ID_LENGTH) {
    ERROR("OLT {} ONU {}  Registration ID can't be longer than {} octets", address, osn, MAX_REG_ID_LENGTH);
    return std::nullopt;
  }
  // "ANY" and an empty id both end up empty, which sets no expectation. Any other id is filled
  // with NULs to the full length: "pw-1" becomes 4 characters and 32 NULs.
  std::string expected = reg_id;
  if (expected == "ANY")
    expected.clear();
  else if (!expected.empty())
    expected.resize(MAX_REG_ID_LENGTH, '\0');
  if (mode() != PonMode::GPON) {
    ERROR("OLT {}  Must be in XGS-PON mode to provision an ONU", address);
    return std::nullopt;
  }
  auto port = ponPort();
  if (!port) {
    ERROR("OLT {}  PON Port has not been instantiated", address);
    return std::nullopt;
  }
  // A setting that can't be read counts as enabled, so provisioning goes ahead only when automatic
  // assignment is known to be off.
  if (port->getAutoOnuIdAssignment().value_or(true)) {
    ERROR("OLT {}  Auto ONU-ID Assignment must be disabled to provision an ONU", address);
    return std::nullopt;
  }
  // From here on the normalised serial is used, so "ABCD-00000042" is written and logged as
  // "ABCD00000042".
  const std::string serial = is_valid_osn(osn);
  if (serial.empty()) return std::nullopt;
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Failed to get OAM Transport", address);
    return std::nullopt;
  }
  // Stays empty when the release creates the link as part of the field write; set_gpon_link_fields
  // then gets no id, and its reply supplies one.
  std::optional<std::uint32_t> id;
  if (!chkFwVersion("R2.2.0")) {
    const DeviceReply c = paxu().paxu_set_w_rc_list("provisionXgsPonOnt", [&] { return m->create_pon_link(); });
    // A successful reply without an instance is a failure too: there would be no id to write the
    // fields to or to delete later.
    if (!c.ok() || !c.instance()) {
      ERROR("OLT {} ONU {}  Failed to create Base Link - {}", address, serial,
            c.code() ? paxu_response_name({*c.code()}) : std::string("None"));
      return std::nullopt;
    }
    id = c.instance();
  }
  // The ONU-ID doubles as the link's Alloc ID. The key names are used again below to match the
  // reply's codes to the fields.
  json fields{{"ONU Serial Number (OSN)", json::binary(osn_bytes(serial))}, {"Alloc ID", *onu_id}};
  if (chkFwVersion("R2.3.0")) {
    fields["Expected Registration ID"] = json::binary(Bytes(expected.begin(), expected.end()));
  } else if (!expected.empty()) {
    WARNING("OLT {}  Setting an ONU REG-ID is not supported on this OLT version", address);
  }
  const DeviceReply r =
      paxu().paxu_set_w_rc_list("provisionXgsPonOnt", [&] { return m->set_gpon_link_fields(id, fields); });
  // Taken even from a failed reply, so that a link created by a partly refused request can still
  // be deleted below.
  if (!id && r.instance()) id = r.instance();
  if (r.ok() && id) return id;
  const std::string link = id ? fmt::format("{:#x}", *id) : std::string("None");
  // The creation step gets a key of its own, so a refused creation is told apart from a refused
  // field.
  json keys = json::array({"Action Create"});
  for (const auto& [k, v] : fields.items()) keys.push_back(k);
  bool any = false;
  for (const auto& [key, code] : paxu::codes_by_key(r, keys)) {
    if (code == paxu::kRcNoError) continue;
    any = true;
    const std::string name = key.get<std::string>();
    if (name == "Action Create")
      ERROR("OLT {} ONU {}  Failed to create Base Link", address, serial);
    else
      ERROR("OLT {} ONU {}  Failed to set {} to {} on Link {} - {}", address, serial, name,
            name == "Expected Registration ID" ? std::string("****") : value_text(fields[name]), link,
            paxu_response_name({code}));
  }
  // Covers a failure that no single key explains, such as a reply without codes or a success that
  // named no link.
  if (!any) ERROR("OLT {} ONU {}  Failed to set attributes on Link {}", address, serial, link);
  // Without this a half-written link would stay on the OLT. The call still fails when the deletion
  // works.
  if (id) {
    const DeviceReply d = paxu().paxu_set_w_rc_list("provisionXgsPonOnt", [&] { return m->delete_pon_link(*id); });
    if (!d.ok()) ERROR("OLT {}  Failed to cleanup Link {} - {}", address, link, paxu_response_name(d.codes()));
  }
  return std::nullopt;
}

bool Olt::provisionXgsPonOnt(const std::string& osn, std::optional<int> onu_id, const std::string& reg_id) {
  return createXgsPonBaseLink(osn, onu_id, reg_id).has_value();
}

bool Olt::provisionEponOnu(const std::string& mac_addr, std::optional<std::uint32_t> llid) {
  return _createEponLink(mac_addr, llid).has_value();
}

// --- admission control ---

namespace {

// The ONU id a base link answers for: GPON the OSN as vendor id and 8 hex
// digits, EPON the MPCP MAC; nullopt when it cannot be read.
std::optional<std::string> link_onu_id(paxu::Wuro_Paxu_Messages& m, PonMode mode, std::uint32_t link) {
  if (mode == PonMode::GPON) {
    const json v = m.get_base_link_ploam_vals(link, std::vector<std::string>{"ONU Serial Number"}).values;
    auto it = v.find("ONU Serial Number");
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    // The upper 32 bits hold the vendor characters, the lower 32 the serial: 0x4142434400000042 is
    // read as "ABCD", then "00000042".
    const std::uint64_t n = it->get<std::uint64_t>();
    std::string vendor;
    for (int s = 56; s >= 32; s -= 8) vendor.push_back(static_cast<char>((n >> s) & 0xFF));
    return vendor + fmt::format("{:08x}", static_cast<std::uint32_t>(n));
  }
  const json v = m.get_base_link_mpcp_vals(link, std::vector<std::string>{"MAC Address"});
  if (!v.is_object() || !v.contains("MAC Address") || !v["MAC Address"].is_string()) return std::nullopt;
  return common::lower(v["MAC Address"].get<std::string>());
}

}  // namespace

// Asks the ONUs already known first, which needs no table read here. Only if none of them yields a
// link does it read the base link table and compare the identity of each link until one matches.
std::optional<std::uint32_t> Olt::admissionBaseLink(const std::string& onu_id) {
  for (const auto& onu : getOnus())
    if (onu && onu->matchesOnuId(onu_id))
      if (auto id = onu->mgmtLinkId()) return id;
  auto m = getOamTransport();
  if (!m) return std::nullopt;
  const auto ids = table_instances(
      paxu().paxu_get("setAdmissionControl", [&] { return m->get_attribute("PON Port", "Base Link Table", "PON Port"); }));
  if (!ids) return std::nullopt;
  const PonMode pon_mode = mode();
  std::string want;
  if (pon_mode == PonMode::GPON)
    want = is_valid_osn(onu_id, false);
  else if (is_valid_mac(onu_id))
    want = common::lower(onu_id);
  if (want.empty()) return std::nullopt;
  // A link whose identity can't be read yields nullopt, which never equals a string, so it is
  // passed over.
  for (std::uint32_t id : *ids)
    if (link_onu_id(*m, pon_mode, id) == want) return id;
  return std::nullopt;
}

// The flag is inverted on the way out: disallowed = true writes "Disabled" to "Registration
// Allowed".
bool Olt::writeAdmission(paxu::Wuro_Paxu_Messages& m, std::uint32_t link_id, bool disallowed) {
  const char* value = disallowed ? "Disabled" : "Enabled";
  const DeviceReply r = paxu().paxu_set_w_rc_list("setAdmissionControl", [&] {
    return m.set_attribute("PON Link", "Registration Allowed", paxu::PaxuEnabledDisabled.find(value).value_or(0),
                           "PON Link", link_id);
  });
  if (r.ok()) return true;
  if (!r.codes().empty())
    ERROR("OLT {}  Failed to set Admission Control to {} - {}", address, value, paxu_response_name(r.codes()));
  else
    ERROR("OLT {}  Failed to set Admission Control to {} on Link {:#x}", address, value, link_id);
  return false;
}

bool Olt::setAdmissionControl(std::optional<std::uint32_t> link_id, const std::optional<std::string>& onu_id,
                              bool disallowed) {
  // A link id takes precedence; the ONU id is looked up only when no link id is given.
  const bool by_onu = !link_id && onu_id && !onu_id->empty();
  if (!link_id && !by_onu) {
    ERROR("OLT {}  Need to specify either Link ID or ONU ID", address);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire Transport", address);
    return false;
  }
  std::optional<std::uint32_t> link = link_id;
  if (by_onu) {
    link = admissionBaseLink(*onu_id);
    if (!link) {
      ERROR("OLT {}  Unable to find ONU for ONU ID {}", address, *onu_id);
      return false;
    }
  }
  // The sets below change only after the OLT accepted the write, so a refused change is not
  // replayed later.
  if (!writeAdmission(*m, *link, disallowed)) return false;
  // Remembered by the ONU the link serves where that can be read: after a
  // reboot the same link id may belong to another ONU.
  std::optional<std::string> who = by_onu ? onu_id : link_onu_id(*m, mode(), *link);
  // Insert and erase must use the same spelling, or an ONU disallowed as "OSNX-00000002" could not
  // be forgotten as "OSNX00000002".
  if (who && mode() == PonMode::GPON) {
    const std::string osn = is_valid_osn(*who, false);
    if (!osn.empty()) who = osn;
  } else if (who) {
    who = common::lower(*who);
  }
  // Guards just the two sets, and is taken after the exchanges with the OLT so that no other
  // thread waits on them.
  std::lock_guard g(admission_m_);
  if (disallowed) {
    if (who)
      disallowed_onus_.insert(*who);
    else
      disallowed_links_.insert(*link);
  } else {
    if (who) disallowed_onus_.erase(*who);
    // Erased even when the ONU is known, since an earlier disallow may have stored the bare link
    // id while the ONU couldn't be read.
    disallowed_links_.erase(*link);
  }
  return true;
}

// An OLT reboot forgets "Registration Allowed": an ONU the controller keeps
// off the PON would register again as soon as the PON port comes up, so
// every refresh disallows the remembered ones before anything enables it.
void Olt::reapplyAdmissionControl() {
  std::set<std::uint32_t> links;
  std::set<std::string> onus;
  {
    // Works on copies, so the lock is not held during the device requests that follow.
    std::lock_guard g(admission_m_);
    links = disallowed_links_;
    onus = disallowed_onus_;
  }
  if (links.empty() && onus.empty()) return;
  auto m = getOamTransport();
  if (!m) return;
  // Each ONU's link is looked up afresh. A failure leaves the remembered sets as they are, so the
  // next call tries again.
  for (const auto& onu : onus) {
    if (auto link = admissionBaseLink(onu))
      writeAdmission(*m, *link, true);
    else
      WARNING("OLT {}  Unable to disallow ONU {} again - no Base Link", address, onu);
  }
  for (std::uint32_t link : links) writeAdmission(*m, link, true);
}

}  // namespace wuro
