// PLOAM actions the OLT sends to XGS-PON ONUs, and the raw request that
// turns a 10G-EPON ONU's laser back on.

#include <fmt/format.h>

#include "common/text.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Sends one-shot actions to ONUs through the OLT's transport: enabling or disabling serial
// numbers, deactivating ONU-IDs, and turning a 10G-EPON laser on. Each action checks its arguments
// before it asks for the transport, so bad input is refused without any traffic. A false result
// covers bad arguments, no transport and a refused or unanswered request. or_none prints optional
// arguments in the error texts.
template <typename T>
std::string or_none(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

}  // namespace

// With neither vendor id nor VSSN the value stays null and the action is logged as going to "All".
// Giving just one of them is an error, so a half-filled request cannot turn into one for every
// ONU.
bool Olt::disableSerialNumber(bool disable, const std::optional<std::string>& vendor_id,
                              std::optional<std::int64_t> vssn) {
  json value = nullptr;
  std::string onu = "All";
  if (vendor_id && vssn) {
    if (vendor_id->size() != 4) {
      ERROR("OLT {}  Invalid Vendor ID: {}", address, *vendor_id);
      return false;
    }
    if (*vssn < 0 || *vssn > 0xFFFFFFFFll) {
      ERROR("OLT {}  Invalid VSSN: {}", address, *vssn);
      return false;
    }
    Bytes b(vendor_id->begin(), vendor_id->end());
    // Appends the VSSN highest byte first, making eight octets with the vendor id: 0x0102030a adds
    // 01 02 03 0a.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>((*vssn >> s) & 0xFF));
    value = json::binary(std::move(b));
    onu = *vendor_id + fmt::format("{:08x}", static_cast<std::uint32_t>(*vssn));
  } else if (vendor_id || vssn) {
    ERROR("OLT {}  Invalid Vendor ID: {} and VSSN: {}", address, or_none(vendor_id), or_none(vssn));
    return false;
  }
  auto m = getOamTransport();
  if (!m) return false;
  const char* verb = disable ? "Disable" : "Enable";
  const char* leaf = disable ? "Action Send Disable ONU Serial Number" : "Action Send Enable ONU Serial Number";
  const DeviceReply r = m->set_attribute("PLOAM", leaf, value, "PON Port");
  if (!r.ok()) {
    // A failed reply without codes is reported as "No Response"; otherwise the codes are named.
    ERROR("OLT {} ONU {}  Failed to {} Serial Number - {}", address, onu, verb,
          r.codes().empty() ? std::string("No Response") : paxu_response_name(r.codes()));
    return false;
  }
  INFO("OLT {} ONU {}  {} Serial Number succeeded", address, onu, verb);
  return true;
}

bool Olt::deactivateOnuId(std::optional<int> onu_id) {
  // ONU-ID 0 is no ONU of the PON; the action would go nowhere.
  if (!onu_id || *onu_id <= 0) {
    ERROR("OLT {}  Invalid ONU-ID ({}) passed to deactivateOnuId()", address, or_none(onu_id));
    return false;
  }
  auto m = getOamTransport();
  if (!m) return false;
  const DeviceReply r = m->set_attribute("PLOAM", "Action Send Deactivate ONU ID", *onu_id, "PON Port");
  if (r.ok()) return true;
  ERROR("OLT {}  Failed to send Deactivate for ONU ID {:#x} - {}", address, *onu_id,
        r.codes().empty() ? std::string("No Response") : paxu_response_name(r.codes()));
  return false;
}

// Goes through all ONUs even after a failure and returns true only if every step worked.
bool Olt::deactivateRegisteredOnus(bool sendMibReset) {
  bool ok = true;
  for (const auto& onu : getOnus()) {
    if (!onu) continue;
    if (sendMibReset && !onu->sendMibReset()) {
      ERROR("OLT {}  MIB Reset failed for ONU-ID {}", address, or_none(onu->getOnuId()));
      ok = false;
    }
    // The call stands left of && on purpose: with ok first, one earlier failure would
    // short-circuit and leave the remaining ONUs active. A failed MIB reset does not hold back the
    // deactivation either.
    ok = deactivateOnuId(onu->getOnuId()) && ok;
  }
  return ok;
}

bool Olt::enableEponOnuLaser(const std::string& onu_mac) {
  if (onu_mac.empty()) {
    ERROR("OLT {}  MAC Address must be specified to enable the laser of a 10G-EPON ONU", address);
    return false;
  }
  if (!is_valid_mac(onu_mac)) {
    ERROR("OLT {}  Specified MAC Address {} is not valid", address, onu_mac);
    return false;
  }
  auto port = ponPort();
  if (!port) {
    ERROR("OLT {}  PON Port has not been instantiated", address);
    return false;
  }
  auto m = getOamTransport();
  if (!m) return false;
  // The PON port supplies its own MAC for the request, which is why the port must exist; the ONU's
  // MAC is sent in lowercase.
  return m->send_epon_laser_enable(port->getPortMacAddress(), common::lower(onu_mac));
}

}  // namespace wuro
