#pragma once
// An adopted EPON OLT on the emulator with one registered D-ONU, its
// identity seeded, and the library's DpoeOnu with its base link.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"

namespace wuro::olt_testing {

// DPoE leaves as the ONU's attribute store keys them (hand-written).
namespace dpoe_leaf {
inline constexpr std::uint16_t kLfMfgInfo = 0x0006, kLfMaxLinks = 0x0007, kLfNumS = 0x0009, kLfPktBuffer = 0x000A;
inline constexpr std::uint16_t kLfReportThresholds = 0x000B, kLfOamRate = 0x000D, kLfVendor = 0x0011, kLfModel = 0x0012;
inline constexpr std::uint16_t kLfLlidQueueConfig = 0x010D;
}  // namespace dpoe_leaf

inline emu::DpoeAttrKey dpoe_onu_key(std::uint16_t leaf) {
  return {{emu::dpoe::obj::kOnu, 0}, emu::dpoe::branch::kAttributes, leaf};
}
inline emu::DpoeAttrKey dpoe_link_key(std::uint32_t lidx, std::uint16_t leaf) {
  return {{emu::dpoe::obj::kLink, lidx}, emu::dpoe::branch::kAttributes, leaf};
}

class DpoeOnuNetTest : public AdoptedOltNet {
 protected:
  DpoeOnuNetTest(std::string olt_mac, std::string onu_mac)
      : AdoptedOltNet(std::move(olt_mac)), onu_mac_(std::move(onu_mac)) {}

  // An adopted EPON OLT with one registered D-ONU, its identity seeded.
  // `links`: the base link and links - 1 secondary ones on the PON (their
  // infos in link_infos_); the library's ONU gets only the base link.
  void bring_up(const std::string& release = "R4.1.0", int links = 1) {
    using namespace dpoe_leaf;
    ASSERT_NE(adopt_with({release, emu::PonMode::Epon, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_);
    emu::EponOnuOptions eo;
    eo.heartbeated = true;
    eo.links = links;
    link_infos_ = pon_->add_epon_onu(emu::parse_mac(onu_mac_), eo);
    ASSERT_EQ(link_infos_.size(), static_cast<std::size_t>(links));
    base_ = link_infos_[0];
    d_ = pon_->dpoe_onu(emu::parse_mac(onu_mac_));
    ASSERT_NE(d_, nullptr);
    d_->set(dpoe_onu_key(kLfMaxLinks), {0x00, 0x08, 0x00, 0x02});
    d_->set(dpoe_link_key(0, kLfOamRate), {0x00, 0x0A});
    d_->set(dpoe_onu_key(kLfMfgInfo), {'A', 'B', 'C', 0, 'X', 'Y', 'Z', 0, 0});
    d_->set_text(dpoe_onu_key(kLfVendor), "Vendy");
    d_->set_text(dpoe_onu_key(kLfModel), "M-100");
    d_->set_uint(dpoe_onu_key(kLfNumS), 1, 1);
    d_->erase(dpoe_onu_key(kLfPktBuffer));
    d_->set(dpoe_link_key(0, kLfReportThresholds), {0x04, 0x01, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00});
    // Two LLIDs for one link: the configuration must be replaced.
    d_->set_queues({{80}, {80}}, {{80}});
  }
  // The ONU Packet Buffer record with this total (others zero).
  void set_total_buffer(std::uint16_t total) {
    d_->set(dpoe_onu_key(dpoe_leaf::kLfPktBuffer), {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(total >> 8),
                                                  static_cast<std::uint8_t>(total & 0xFF), 0, 0, 0, 0});
  }
  // The library's ONU (OAM version `oam_version`) with its base link on the
  // OLT and the ONU.
  void make_onu(common::Clock* clock = nullptr, std::shared_ptr<const Options> opts = nullptr,
                std::optional<int> oam_version = 0x22) {
    onu_ = DpoeOnu::create(onu_mac_, opts ? opts : olt_->getOptions(), olt_, oam_version, {}, clock);
    link_ = std::make_shared<DpoeLink>(base_.link, olt_, onu_, nullptr, onu_mac_, base_.llid, link_type::Both);
    ASSERT_TRUE(onu_->addLink(link_));
    ASSERT_TRUE(olt_->addLink(link_));
  }
  void TearDown() override {
    if (onu_) onu_->cleanup();
    link_.reset();
    onu_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    AdoptedOltNet::TearDown();
  }

  // Every Set of `k` on the ONU since the requests were last cleared, oldest first.
  std::vector<emu::DpoeSetValue> onu_sets(const emu::DpoeAttrKey& k) const {
    std::vector<emu::DpoeSetValue> out;
    for (const auto& r : d_->requests())
      for (const auto& v : r.values)
        if (v.key == k) out.push_back(v);
    return out;
  }

  std::string onu_mac_;
  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
  emu::EponLinkInfo base_;
  std::vector<emu::EponLinkInfo> link_infos_;
  emu::DpoeOnu* d_ = nullptr;
  // Outlives the ONU, which waits on it down to its clean-up.
  common::ManualClock clk;
  std::shared_ptr<DpoeOnu> onu_;
  std::shared_ptr<DpoeLink> link_;
};

}  // namespace wuro::olt_testing
