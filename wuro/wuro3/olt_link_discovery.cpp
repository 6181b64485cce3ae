// The OLT's side of EPON link discovery: the library's batch with this OLT's
// addresses, firmware and shared sniffers.

#include "wuro/lib/sniffers.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

std::vector<EponLinkResult> Olt::discoverLinksViaOam(const std::vector<std::string>& links,
                                                     const std::vector<std::uint16_t>& llids, std::uint8_t version,
                                                     common::Clock::duration timeout, bool pre_disc,
                                                     const std::string& onu_addr) {
  if (!global_sniffers_ || !mgmt_interface) return {};
  EponLinkDiscoveryParams p;
  p.olt_mac = address;
  if (auto port = ponPort()) p.olt_pon_mac = port->getPortMacAddress();
  p.intfc_mac = mgmt_interface->getMacAddress();
  p.links = links;
  p.llids = llids;
  p.version = version;
  p.timeout = timeout;
  p.pre_disc = pre_disc;
  // From R3.0.1 the OLT keeps no links alive before the host has found them.
  p.fw_skips_pre_disc = chkFwVersion("R3.0.1");
  p.onu_addr = onu_addr;
  p.sniffers = global_sniffers_.get();
  p.clock = &clock();
  auto results = wuro::discoverLinksViaOam(p);
  std::lock_guard g(epon_links_m_);
  for (const auto& r : results)
    if (auto k = mac_key(r.mac)) epon_link_macs_.insert(*k);
  return results;
}

bool Olt::hasEponLink(const std::string& mac) const {
  auto k = mac_key(mac);
  if (!k) return false;
  std::lock_guard g(epon_links_m_);
  return epon_link_macs_.count(*k) > 0;
}

}  // namespace wuro
