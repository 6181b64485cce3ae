#pragma once
// The maker's own 10G-EPON ONU: a DPoE ONU whose inventory comes from the
// maker's variant of the inventory read (serial number and release inside
// the firmware text), with exactly one UNI port, the maker's PON and UNI
// port objects, and port ingress rules only from certain releases on.
//
// Owner thread only, as DpoeOnu.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuro/wuro3/dpoe/dpoe_onu.h"

namespace wuro {

// Serial number and software version out of the maker's firmware text.
struct OrvikFirmwareText {
  std::string serial_number;
  std::string software_version;
};
// Either "<serial> NUL <version>,<more>" or "... Serial #: <serial> ...
// Firmware: <version> ..."; trailing NULs do not count. Empty or
// "<unknown>": both empty.
OrvikFirmwareText parse_orvik_firmware_text(std::string text);

// "R<major>.<minor>[.<patch>]": rules from R2.1, from R3 on, and on R1.99.
// Any other form: not supported.
bool orvik_release_supports_port_rules(std::string_view version);

class OrvikOnu : public DpoeOnu {
 public:
  static std::shared_ptr<OrvikOnu> create(std::string_view address, std::shared_ptr<const Options> options,
                                          const std::shared_ptr<Olt>& olt = nullptr,
                                          std::optional<int> oam_version = std::nullopt,
                                          TransportFactory factory = {}, common::Clock* clock = nullptr);
  using DpoeOnu::DpoeOnu;

  nlohmann::ordered_json getInfo() override;
  // One OrvikUniPort, number and index 0, made on first call.
  std::vector<std::shared_ptr<UniPort>> getUniPorts(bool forceUpdate = false) override;
  // Asked by the OLT before it installs default rules.
  bool supportsPortIngressRules() const;
  // As DpoeOnu's, but a failure before the discovery of the new links
  // gives an empty list (null only for a failure from the discovery on).
  std::optional<std::vector<std::shared_ptr<DpoeLink>>> addDataLinks(
      int num_new_links = 1, const std::optional<QueueLists>& queues = std::nullopt, bool skip_discovery = true,
      const std::optional<std::vector<std::uint32_t>>& llids = std::nullopt) override;

 protected:
  bool adoptLocked() override;
  LinkDiscovery discoverNewLinks(std::vector<std::string> macs, bool skip_discovery, bool clear_events,
                                 bool held = false) override;

 private:
  bool orvikInventoryLocked(dpoe::Wuro_Dpoe_Messages& t);
  // Set once addDataLinks reaches the discovery.
  bool discovery_started_ = false;
};

}  // namespace wuro
