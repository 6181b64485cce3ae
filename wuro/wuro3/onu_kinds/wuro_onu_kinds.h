#pragma once
// The ONU classes of this library (DpoeOnu, OrvikOnu, GponOnu and their
// links) as the OLT's ONU discovery builds them.

#include "wuro/wuro3/olt_onu_kinds.h"

namespace wuro {

// Stateless; any thread (each call works on the OLT it is given).
class WuroOnuKinds final : public OnuKinds {
 public:
  std::shared_ptr<Onu> makeEponOnu(Olt& olt, const std::string& mac, bool orvik,
                                   std::optional<int> oam_version) override;
  std::shared_ptr<Link> makeEponLink(Olt& olt, const std::shared_ptr<Onu>& onu, std::uint32_t link_id,
                                     const std::string& address, std::uint32_t llid, int link_type) override;
  bool isOrvik(const Onu& onu) const override;
  void adopted(Onu& onu) override;
  void clearCaches(Onu& onu) override;
  bool refresh(Onu& onu) override;
  bool removeDataLinkById(Onu& onu, std::uint32_t link_id) override;
  std::shared_ptr<Onu> makeGponOnu(Olt& olt, const std::string& pseudo_mac, std::uint32_t base_link,
                                   const std::string& vendor_id, const std::string& serial,
                                   std::optional<int> onu_id) override;
  std::shared_ptr<Link> makeGponLink(Olt& olt, const std::shared_ptr<Onu>& onu, std::uint32_t link_id, int link_type,
                                     std::optional<int> alloc_id, std::optional<int> xgem_id,
                                     std::optional<std::uint32_t> data_link) override;
  std::optional<std::string> osnOf(const Onu& onu) const override;
};

}  // namespace wuro
