// EPON links the controller makes itself (automatic LLID assignment off)
// and the heartbeat the OLT keeps with a link once it has been discovered.

#include <fmt/format.h>

#include "common/text.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

// Returns the link's instance, or nullopt with the reason logged. Every precondition is checked
// before the first exchange that writes, and a link that was created but could not be configured
// is deleted again.
std::optional<std::uint32_t> Olt::_createEponLink(const std::string& mac, std::optional<std::uint32_t> llid) {
  if (mac.empty() || !llid) {
    ERROR("OLT {}  MAC Address and LLID must be specified to provision a 10G-EPON ONU", address);
    return std::nullopt;
  }
  if (mode() != PonMode::EPON) {
    ERROR("OLT {}  Must be in 10G-EPON mode to provision an ONU", address);
    return std::nullopt;
  }
  auto port = ponPort();
  if (!port) {
    ERROR("OLT {}  PON Port has not been instantiated", address);
    return std::nullopt;
  }
  // A setting that has not been read counts as automatic, so provisioning goes ahead only once it
  // is known to be off.
  if (port->getAutoLlidAssignment().value_or(true)) {
    ERROR("OLT {}  Auto LLID Assignment must be disabled to provision an ONU", address);
    return std::nullopt;
  }
  if (!is_valid_mac(mac)) {
    ERROR("OLT {}  Specified MAC Address {} is not valid", address, mac);
    return std::nullopt;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Failed to get OAM Transport", address);
    return std::nullopt;
  }
  const std::string mac_text = common::lower(mac);
  std::optional<std::uint32_t> id;
  // When this version check fails, the base link is created first and its fields are set on the
  // returned instance. Otherwise `id` stays empty and the field write below creates the link as
  // well.
  if (!chkFwVersion("R2.2.0")) {
    const DeviceReply c = paxu().paxu_set_w_rc_list("_createEponLink", [&] { return m->create_pon_link(); });
    if (!c.ok() || !c.instance()) {
      ERROR("OLT {} ONU {}  Failed to create Base Link - {}", address, mac_text,
            c.code() ? paxu_response_name({*c.code()}) : std::string("None"));
      return std::nullopt;
    }
    id = c.instance();
  }
  const json fields{{"MAC Address", mac_text}, {"LLID", *llid}};
  const DeviceReply r =
      paxu().paxu_set_w_rc_list("_createEponLink", [&] { return m->set_epon_link_fields(id, fields); });
  // On the one-step path the instance is first learned from this reply.
  if (!id && r.instance()) id = r.instance();
  if (r.ok() && id) return id;
  const std::string link = id ? fmt::format("{:#x}", *id) : std::string("None");
  bool any = false;
  // "Action Create" has no value in `fields` to quote, so its failure gets a message of its own.
  for (const auto& [key, code] : paxu::codes_by_key(r, json::array({"Action Create", "MAC Address", "LLID"}))) {
    if (code == paxu::kRcNoError) continue;
    any = true;
    if (key == "Action Create")
      ERROR("OLT {} ONU {}  Failed to create Base Link", address, mac_text);
    else
      ERROR("OLT {} ONU {}  Failed to set MPCP/{} to {} on Link {} - {}", address, mac_text, key.get<std::string>(),
            fields[key.get<std::string>()].dump(), link, paxu_response_name({code}));
  }
  // A failure without any per-key code still leaves one line in the log.
  if (!any) ERROR("OLT {} ONU {}  Failed to set MPCP attributes on Link {}", address, mac_text, link);
  // A known instance means the OLT may hold a half-configured link. A failed delete is only
  // logged, and the caller gets nullopt either way.
  if (id) {
    const DeviceReply d = paxu().paxu_set_w_rc_list("_createEponLink", [&] { return m->delete_pon_link(*id); });
    if (!d.ok()) ERROR("OLT {}  Failed to cleanup Link: {} - {}", address, link, paxu_response_name(d.codes()));
  }
  return std::nullopt;
}

// True only when the OLT accepted the whole set of fields. A missing link or an empty TLV returns
// false without an exchange or a log line.
bool Olt::enableLinkHeartbeating(std::optional<std::uint32_t> link_id, const Bytes& remote_tlv) {
  if (!link_id || remote_tlv.empty()) return false;
  auto m = getOamTransport();
  if (!m) return false;
  const std::uint64_t enabled = paxu::PaxuEnabledDisabled.find("Enabled").value_or(1);
  // json::binary keeps the TLV as raw bytes instead of an array of numbers.
  json fields{{"HBTx Remote TLV", json::binary(remote_tlv)}, {"HBTx State", enabled}};
  if (chkFwVersion("R3.0.1")) fields["Stable HBRx Drop"] = enabled;
  const DeviceReply r =
      paxu().paxu_set_w_rc_list("enableLinkHeartbeating", [&] { return m->set_hbx_link_fields(*link_id, fields); });
  if (r.ok()) return true;
  bool any = false;
  json keys = json::array();
  for (const auto& [k, v] : fields.items()) keys.push_back(k);
  for (const auto& [key, code] : paxu::codes_by_key(r, keys)) {
    if (code == paxu::kRcNoError) continue;
    any = true;
    const auto& v = fields[key.get<std::string>()];
    ERROR("OLT {}  Failed to set {} to {} on Link {:#x} - {}", address, key.get<std::string>(),
          v.is_binary() ? ByteToHex(v.get_binary()) : v.dump(), *link_id, paxu_response_name({code}));
  }
  if (!any) ERROR("OLT {}  Failed to set Heartbeat attributes on Link {:#x}", address, *link_id);
  return false;
}

}  // namespace wuro
