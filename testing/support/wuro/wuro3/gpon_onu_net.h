#pragma once
// An adopted GPON OLT on the emulator with one registered ONU and its
// library objects: the ONU and its Mgmt link on the OMCC link.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"

namespace wuro::olt_testing {

class GponOnuNetTest : public AdoptedOltNet {
 protected:
  explicit GponOnuNetTest(std::string olt_mac) : AdoptedOltNet(std::move(olt_mac)) {}

  // The OLT adopted at `release` in GPON mode and the ONU registered. With a
  // profile the ONU also answers OMCI; the sleeper is the ONU's reset wait.
  void bring_up_onu(const std::string& release, const std::string& vendor, std::uint32_t vssn,
                    std::optional<emu::OmciOnuProfile> omci_profile, common::Clock* sleeper = nullptr) {
    p_->set(dev(kPonMode), ec::ui(2));
    if (omci_profile) {
      omci_ = std::make_unique<emu::OmciOlt>(*emu_->find_device(emu::parse_mac(olt_mac_)));
      ont_ = &omci_->add_onu(vendor, vssn, *omci_profile);
    }
    ASSERT_NE(adopt_with({release, emu::PonMode::Gpon, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_, omci_.get());
    auto id = pon_->add_gpon_onu(vendor, vssn);
    ASSERT_TRUE(id.has_value());
    omcc_ = *id;
    onu_ = std::make_shared<GponOnu>(fmt::format("{}{:08x}", vendor, vssn), olt_->getOptions(), olt_, omcc_, vendor,
                                     fmt::format("{:x}", vssn), static_cast<int>(omcc_), sleeper);
    auto mgmt = std::make_shared<GponLink>(omcc_, olt_, onu_, nullptr, link_type::Mgmt);
    ASSERT_TRUE(onu_->addLink(mgmt));
    ASSERT_TRUE(olt_->addLink(mgmt));
  }

  void TearDown() override {
    onu_.reset();
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    l2_.reset();
    links_.reset();
    omci_.reset();
    AdoptedOltNet::TearDown();
  }

  std::unique_ptr<emu::OmciOlt> omci_;
  emu::OmciOnu* ont_ = nullptr;
  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::OltL2Model> l2_;
  std::unique_ptr<emu::EmulatedPon> pon_;
  std::shared_ptr<GponOnu> onu_;
  std::uint32_t omcc_ = 0;
};

}  // namespace wuro::olt_testing
