#pragma once
// The ONU and link classes an OLT's ONU discovery builds. They live in the
// ONU layers above the OLT object (DPoE and GPON); the OLT reaches them only
// through this seam, so that the OLT object does not depend on them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wuro {

class Link;
class Olt;
class Onu;

// Called on the OLT's owner thread; one instance may serve many OLTs.
class OnuKinds {
 public:
  virtual ~OnuKinds() = default;

  // EPON: a DpoeOnu, or the maker's OrvikOnu when `orvik`.
  virtual std::shared_ptr<Onu> makeEponOnu(Olt& olt, const std::string& mac, bool orvik,
                                           std::optional<int> oam_version) = 0;
  // A DpoeLink of the ONU (`address`: the MAC without colons).
  virtual std::shared_ptr<Link> makeEponLink(Olt& olt, const std::shared_ptr<Onu>& onu, std::uint32_t link_id,
                                             const std::string& address, std::uint32_t llid, int link_type) = 0;
  // True for the maker's EPON ONU.
  virtual bool isOrvik(const Onu& onu) const = 0;
  // After a successful adoption: what the ONU type still needs (the maker's
  // ONU without port rules gets its traffic without a default rule).
  virtual void adopted(Onu& onu) = 0;
  // The OLT stopped heartbeating the ONU's management link: its caches no
  // longer hold.
  virtual void clearCaches(Onu& onu) = 0;
  // Reads the ONU again after links of it went away.
  virtual bool refresh(Onu& onu) = 0;
  // Drops a secondary link from the library and the OLT.
  virtual bool removeDataLinkById(Onu& onu, std::uint32_t link_id) = 0;

  // GPON: a GponOnu on its base (OMCC) link; `serial`: the vendor serial's
  // hex digits.
  virtual std::shared_ptr<Onu> makeGponOnu(Olt& olt, const std::string& pseudo_mac, std::uint32_t base_link,
                                           const std::string& vendor_id, const std::string& serial,
                                           std::optional<int> onu_id) = 0;
  // A GponLink of the ONU; `data_link`: the Data link an Xgem link belongs to.
  virtual std::shared_ptr<Link> makeGponLink(Olt& olt, const std::shared_ptr<Onu>& onu, std::uint32_t link_id,
                                             int link_type, std::optional<int> alloc_id, std::optional<int> xgem_id,
                                             std::optional<std::uint32_t> data_link) = 0;
  // A GPON ONU's serial number (vendor id and 8 hex digits); nullopt for an
  // ONU that is no GPON ONU or has none.
  virtual std::optional<std::string> osnOf(const Onu& onu) const = 0;
};

}  // namespace wuro
