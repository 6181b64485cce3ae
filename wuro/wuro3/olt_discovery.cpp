/*
 * Runs the two discovery exchanges for an OLT over sniffer threads and a transmit socket that
 * other users share. The factory returns an object that co-owns the sniffers and the management
 * interface, and each call lends them to a free discovery function. Without sniffers both calls
 * return empty at once.
 */
#include "wuro/wuro3/olt_discovery.h"

#include "wuro/lib/sniffers.h"
#include "wuro/lib/umt_discovery.h"

namespace wuro {

namespace {

// Any thread.
class SnifferOltDiscovery final : public OltDiscovery {
 public:
  SnifferOltDiscovery(std::shared_ptr<GlobalSniffers> sniffers, std::shared_ptr<const MgmtInterface> mgmt,
                      bool verbose, common::Clock* clock)
      : sniffers_(std::move(sniffers)), mgmt_(std::move(mgmt)), verbose_(verbose), clock_(clock) {}

  nlohmann::ordered_json umtOlts(const std::string& olt_mac, common::Clock::duration collect_time) override {
    if (!sniffers_) return nlohmann::ordered_json::object();
    auto sniffer = sniffers_->get_discovery_sniffer();
    UmtDiscoveryParams p;
    p.dmac = olt_mac;
    p.collect_time = collect_time;
    // The parameters carry a bare pointer, so the local `sniffer` must stay in scope until
    // getUmtOlts returns.
    p.sniffer = sniffer.get();
    p.socket = sniffers_->get_socket();
    p.clock = clock_;
    // A missing sniffer or socket gives the same empty object as an OLT that did not answer.
    if (!p.sniffer || !p.socket) return nlohmann::ordered_json::object();
    return getUmtOlts(mgmt_.get(), p);
  }

  std::vector<DiscoveredOlt> oamOlts(const std::string& olt_mac, common::Clock::duration wait) override {
    if (!sniffers_) return {};
    // The interface is dereferenced here, so it must not be null.
    return discoverOltsViaOam(*mgmt_, olt_mac, wait, verbose_, sniffers_.get(), clock_);
  }

 private:
  // Shared: the API object owns the threads; every OLT's discovery uses them.
  std::shared_ptr<GlobalSniffers> sniffers_;
  std::shared_ptr<const MgmtInterface> mgmt_;
  const bool verbose_;
  common::Clock* const clock_;
};

}  // namespace

std::unique_ptr<OltDiscovery> makeSnifferOltDiscovery(std::shared_ptr<GlobalSniffers> sniffers,
                                                      std::shared_ptr<const MgmtInterface> mgmt_interface,
                                                      bool verbose, common::Clock* clock) {
  return std::make_unique<SnifferOltDiscovery>(std::move(sniffers), std::move(mgmt_interface), verbose, clock);
}

}  // namespace wuro
