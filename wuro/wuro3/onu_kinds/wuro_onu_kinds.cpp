/*
 * Builds the concrete EPON and GPON ONU and link objects for an OLT and gives type-specific access
 * to ONUs that callers hold as plain Onu. The factory methods hand the OLT on as a shared pointer,
 * so the Olt must already be owned by a shared_ptr. The other methods find the concrete class with
 * dynamic_cast and fall back to a neutral result when the ONU is of another kind.
 */
#include "wuro/wuro3/onu_kinds/wuro_onu_kinds.h"

#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/dpoe/orvik_onu.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

std::shared_ptr<Onu> WuroOnuKinds::makeEponOnu(Olt& olt, const std::string& mac, bool orvik,
                                               std::optional<int> oam_version) {
  auto self = olt.shared_from_this();
  if (orvik) return OrvikOnu::create(mac, olt.getOptions(), self, oam_version, {}, &olt.clock());
  return DpoeOnu::create(mac, olt.getOptions(), self, oam_version, {}, &olt.clock());
}

std::shared_ptr<Link> WuroOnuKinds::makeEponLink(Olt& olt, const std::shared_ptr<Onu>& onu, std::uint32_t link_id,
                                                 const std::string& address, std::uint32_t llid, int link_type) {
  auto d = std::dynamic_pointer_cast<DpoeOnu>(onu);
  if (!d) return nullptr;
  return std::make_shared<DpoeLink>(link_id, olt.shared_from_this(), d, nullptr, address, llid, link_type);
}

bool WuroOnuKinds::isOrvik(const Onu& onu) const { return dynamic_cast<const OrvikOnu*>(&onu) != nullptr; }

// Acts only on an OrvikOnu without port ingress rule support. No outcome of allowTraffic is passed
// back to the caller.
void WuroOnuKinds::adopted(Onu& onu) {
  auto o = dynamic_cast<OrvikOnu*>(&onu);
  if (!o || o->supportsPortIngressRules()) return;
  OnuTrafficArgs a;
  a.addDefaultRule = false;
  o->allowTraffic(a);
}

void WuroOnuKinds::clearCaches(Onu& onu) {
  if (auto d = dynamic_cast<DpoeOnu*>(&onu)) d->clear_cache();
}

bool WuroOnuKinds::refresh(Onu& onu) {
  auto d = dynamic_cast<DpoeOnu*>(&onu);
  // False means either that the ONU is not a DpoeOnu or that its own refresh returned false; the
  // caller cannot tell which.
  return d && d->refresh();
}

bool WuroOnuKinds::removeDataLinkById(Onu& onu, std::uint32_t link_id) {
  auto d = dynamic_cast<DpoeOnu*>(&onu);
  return d && d->removeDataLinkById(link_id);
}

std::shared_ptr<Onu> WuroOnuKinds::makeGponOnu(Olt& olt, const std::string& pseudo_mac, std::uint32_t base_link,
                                               const std::string& vendor_id, const std::string& serial,
                                               std::optional<int> onu_id) {
  return std::make_shared<GponOnu>(pseudo_mac, olt.getOptions(), olt.shared_from_this(), base_link, vendor_id, serial,
                                   onu_id);
}

std::shared_ptr<Link> WuroOnuKinds::makeGponLink(Olt& olt, const std::shared_ptr<Onu>& onu, std::uint32_t link_id,
                                                 int link_type, std::optional<int> alloc_id,
                                                 std::optional<int> xgem_id, std::optional<std::uint32_t> data_link) {
  auto g = std::dynamic_pointer_cast<GponOnu>(onu);
  // The cast also yields null for a null onu, so the caller must check the returned link before it
  // registers or uses it.
  if (!g) return nullptr;
  return std::make_shared<GponLink>(link_id, olt.shared_from_this(), g, nullptr, link_type, alloc_id, xgem_id,
                                    data_link);
}

std::optional<std::string> WuroOnuKinds::osnOf(const Onu& onu) const {
  auto g = dynamic_cast<const GponOnu*>(&onu);
  return g ? g->getOsn() : std::nullopt;
}

}  // namespace wuro
