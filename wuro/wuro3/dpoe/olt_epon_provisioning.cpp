// The OLT's EPON provisioning that builds DPoE objects: a pre-provisioned
// DpoeOnu on a base link the controller made, and runs of links for an ONU.
// These are Olt operations, defined here because the OLT's own library sits
// below the DPoE ONU classes.

#include <fmt/format.h>

#include "common/text.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

namespace {

// Packs the first octet highest, so adding 1 advances the last octet: 02:00:00:00:00:10 becomes
// 0x020000000010, and one more gives 02:00:00:00:00:11. Anything that doesn't convert to exactly
// six bytes gives nullopt.
std::optional<std::uint64_t> mac_number(const std::string& mac) {
  const Bytes b = macAddrToHexString(mac);
  if (b.size() != 6) return std::nullopt;
  std::uint64_t n = 0;
  for (std::uint8_t c : b) n = n << 8 | c;
  return n;
}

// Inverse of mac_number. Bits above the low 48 are dropped silently, so the caller must check the
// range first.
std::string mac_text(std::uint64_t n) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (n >> 40) & 0xFF, (n >> 32) & 0xFF,
                     (n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
}

// Gives the lower-case, colon-free form that links are constructed with here: 02:00:00:00:00:1A
// becomes 02000000001a.
std::string bare(const std::string& mac) {
  std::string out;
  for (char c : common::lower(mac))
    if (c != ':') out.push_back(c);
  return out;
}

constexpr std::uint64_t kLastMac = 0xFFFFFFFFFFFFull;

}  // namespace

// Creates the link on the OLT first, then the ONU and link objects, and registers them; a failure
// at any later step undoes the earlier ones and returns null.
std::shared_ptr<OltOnu> Olt::preProvisionEponOnu(const std::string& mac_addr, std::optional<std::uint32_t> llid) {
  if (!chkFwVersion("R2.2.0")) {
    ERROR("OLT {}  Cannot pre-provision ONU {} - Not supported in this OLT version", address, mac_addr);
    return nullptr;
  }
  // Both sides of the duplicate check are lower-cased, so the same MAC in another letter case is
  // still found.
  const std::string mac = common::lower(mac_addr);
  for (const auto& o : getOnus()) {
    auto onu = std::dynamic_pointer_cast<Onu>(o);
    if (onu && common::lower(onu->address) == mac) {
      ERROR("OLT {}  ONU with MAC Address {} already exists on OLT", address, mac_addr);
      return nullptr;
    }
  }
  // From here on the OLT holds a link, so each later failure has to delete it by this id.
  const auto link_id = _createEponLink(mac_addr, llid);
  if (!link_id) {
    ERROR("OLT {}  Failed to create Link for Pre-Provisioned ONU {}", address, mac_addr);
    return nullptr;
  }
  auto self = shared_from_this();
  auto onu = DpoeOnu::create(mac, getOptions(), self, std::nullopt);
  auto link = std::make_shared<DpoeLink>(*link_id, self, onu, getOptions(), bare(mac), llid, link_type::Both);
  bool ok = onu->addLink(link);
  // on_olt is kept apart from ok because addOnu can still fail afterwards; the rollback then knows
  // whether the link needs taking off the OLT's list.
  const bool on_olt = ok && addLink(link);
  ok = on_olt;
  if (ok) {
    onu->setParent(address);
    ok = addOnu(onu);
  }
  if (ok) {
    INFO("OLT {}  Added Pre-Provisioned ONU {}", address, mac);
    return onu;
  }
  ERROR("OLT {}  Failed to add Pre-Provisioned ONU {}", address, mac);
  if (on_olt) removeLink(link);
  onu->cleanup();
  if (auto m = getOamTransport()) {
    // The outcome of the deletion only affects the log; the caller gets null either way.
    const DeviceReply d =
        paxu().paxu_set_w_rc_list("preProvisionEponOnu", [&] { return m->delete_pon_link(*link_id); });
    if (!d.ok()) ERROR("OLT {}  Failed to cleanup Link {:#x} - {}", address, *link_id, paxu_response_name(d.codes()));
  }
  return nullptr;
}

// All or nothing: LLID number i gets the address first_mac + i, and one failure removes the links
// already made in this call.
bool Olt::createEponLinks(const std::shared_ptr<OltOnu>& onu_obj, const std::string& first_mac,
                          const std::vector<std::uint32_t>& llids) {
  auto onu = std::dynamic_pointer_cast<DpoeOnu>(onu_obj);
  if (!onu || first_mac.empty() || llids.empty()) {
    ERROR("OLT {}  ONU Object, MAC Address, and LLIDs must be specified to create EPON links", address);
    return false;
  }
  if (mode() != PonMode::EPON) {
    ERROR("OLT {}  Must be in 10G-EPON mode to create EPON links", address);
    return false;
  }
  auto port = ponPort();
  if (!port) {
    ERROR("OLT {}  PON Port has not been instantiated", address);
    return false;
  }
  // An unknown setting counts as enabled, so links are created only when automatic assignment is
  // known to be off.
  if (port->getAutoLlidAssignment().value_or(true)) {
    ERROR("OLT {}  Auto LLID Assignment must be disabled to create EPON links", address);
    return false;
  }
  const auto first = is_valid_mac(first_mac) ? mac_number(first_mac) : std::nullopt;
  if (!first) {
    ERROR("OLT {}  Specified MAC Address {} is not valid", address, first_mac);
    return false;
  }
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Failed to get OAM Transport", address);
    return false;
  }
  auto self = shared_from_this();
  const std::string onu_mac = common::lower(onu->address);
  std::vector<std::shared_ptr<DpoeLink>> made;
  bool ok = true;
  for (std::size_t i = 0; i < llids.size() && ok; ++i) {
    // The run must stay inside the 48-bit MAC space.
    if (*first > kLastMac - i) {
      // Subtracting i from the limit tests the sum before it is formed. Starting at
      // ff:ff:ff:ff:ff:fe, i = 1 still fits, but i = 2 stops here; the log shows base and offset
      // because that sum has no 48-bit address.
      ERROR("OLT {}  Failed to create Link {}+{} when pre-provisioning an ONU", address, mac_text(*first), i);
      ok = false;
      break;
    }
    const std::string mac = mac_text(*first + i);
    const auto link_id = _createEponLink(mac, llids[i]);
    if (!link_id) {
      ERROR("OLT {}  Failed to create Link {} when pre-provisioning an ONU", address, mac);
      ok = false;
      break;
    }
    INFO("OLT {} ONU {}  Adding Link: {:#x} Address: {}", address, onu_mac, *link_id, mac);
    // Only the link whose address equals the ONU's own becomes Both; the rest carry Data. For an
    // ONU ending in :10 and three LLIDs starting there, :10 is Both, :11 and :12 are Data. The
    // comparison relies on both texts being lower-case.
    auto link = std::make_shared<DpoeLink>(*link_id, self, onu, getOptions(), bare(mac), llids[i],
                                           mac == onu_mac ? link_type::Both : link_type::Data);
    if (onu->addLink(link)) {
      INFO("OLT {} ONU {}  Adding OLT Link: {:#x}  Address: {}", address, onu_mac, *link_id, mac);
      if (addLink(link)) {
        // Only links registered with both the ONU and the OLT enter this list; the one that fails
        // is undone on the spot, so the final rollback doesn't touch it twice.
        made.push_back(link);
        continue;
      }
      // Reached when the ONU took the link but the OLT's list did not, so only the ONU's entry
      // needs undoing.
      onu->removeLink(link);
    }
    ERROR("OLT {}  Failed to add Link {} when pre-provisioning an ONU", address, mac);
    // A link that never joined the ONU would stay on the OLT with nobody to
    // delete it.
    const DeviceReply d =
        paxu().paxu_set_w_rc_list("createEponLinks", [&] { return m->delete_pon_link(*link_id); });
    if (!d.ok()) ERROR("OLT {}  Failed to cleanup Link {:#x} - {}", address, *link_id, paxu_response_name(d.codes()));
    ok = false;
  }
  if (ok) return true;
  // Each link is deleted on the OLT and dropped from both lists; one the
  // OLT would not delete is reported, not counted as removed.
  for (const auto& link : made) {
    // Both results are stored before being tested, so a failed deletion doesn't keep the link from
    // leaving the two lists, and the loop goes on to the remaining links.
    const bool deleted = link->cleanup();
    const bool off_olt = removeLink(link);
    onu->removeLink(link);
    if (!deleted || !off_olt)
      ERROR("OLT {}  Failed to remove Link {:#x} after pre-provisioning failure", address, link->linkId);
  }
  return false;
}

}  // namespace wuro
