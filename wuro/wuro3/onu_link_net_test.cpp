// A link over the wire: the API adopts an emulated XGS-PON OLT over a veth
// pair; a link takes its SLAs from the profiles its controls name, joins a
// network through a PON inlet and its clean-up takes every trace of it off
// the OLT in order.

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/onu_testing.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro::olt_testing {
namespace {

constexpr const char* kLinkNetOlt = "02:00:00:00:0a:51";
constexpr const char* kLinkNetOnu = "00:00:5e:00:53:21";
constexpr const char* kLinkNetCpe = "00:00:5e:00:53:aa";
// Stored on the emulated link object and also set as the link's pon_id, because
// addStaticMacAddress below is given this number and not the link's object id.
constexpr uint32_t kLinkNetXgem = 1234;

class LinkNet : public AdoptedOltNet {
 protected:
  LinkNet() : AdoptedOltNet(kLinkNetOlt) {}
  // Both models were built on the emulator that the base fixture owns, and links_ also refers to
  // *objects_, so they are released before the base class tears down.
  void TearDown() override {
    links_.reset();
    l2_.reset();
    AdoptedOltNet::TearDown();
  }
  std::unique_ptr<emu::OltL2Model> l2_;
  std::unique_ptr<emu::OltLinkModel> links_;
};

// Index of the first log line that starts with the prefix; rfind with position 0 matches only at
// the start of the line. A prefix that is not found gives log.size(), which callers must tell
// apart from a real index.
size_t position(const std::vector<std::string>& log, const std::string& prefix) {
  auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return static_cast<size_t>(it - log.begin());
}

TEST_F(LinkNet, SlasFromTheProfilesAnInletAndACleanupThatLeavesNothing) {
  l2_ = std::make_unique<emu::OltL2Model>(*p_);
  auto olt = adopt_with({"R4.1.0", emu::PonMode::Gpon, true, std::nullopt});
  ASSERT_NE(olt, nullptr);
  links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
  const uint32_t id = links_->add_link();
  p_->set({emu::paxu::obj::kPonLink, id, 0x10, 0x0009}, ec::ui(kLinkNetXgem));
  const uint32_t us_prof = objects_->add_profile({{"Guaranteed Rate", 5000}, {"Best Effort Rate", 20000}});
  const uint32_t ds_prof = objects_->add_profile({{"Guaranteed Rate", 7000}, {"Best Effort Rate", 30000}});
  // The two profiles were added straight to the emulator, so the OLT updates its own list before
  // anything looks them up by id.
  ASSERT_TRUE(olt->updateProfileList());
  // The controls must name their profiles before the link is built, since the link takes its SLAs
  // from what it reads during construction.
  ASSERT_TRUE(writeTrafficControlProfile(*olt, *objects_->sla_control(id, emu::SchedulingPolicy::UpstreamSla), us_prof).ok());
  ASSERT_TRUE(writeTrafficControlProfile(*olt, *objects_->sla_control(id, emu::SchedulingPolicy::DownstreamSla), ds_prof).ok());

  auto onu = std::make_shared<onu_testing::TestOnu>(kLinkNetOnu, olt->getOptions(), olt);
  auto link = std::make_shared<onu_testing::TestLink>(id, olt, onu, nullptr, link_type::Data);
  link->pon_id = kLinkNetXgem;
  ASSERT_TRUE(olt->addLink(link));
  const auto us = link->getUpstreamSla();
  ASSERT_TRUE(us);
  EXPECT_EQ(us->guarRate, 5000);
  EXPECT_EQ(us->bestEffortRate, 20000);
  EXPECT_EQ(link->getDownstreamSla(), olt->getTrafficProfile(ds_prof)->toDsSla());

  ASSERT_TRUE(olt->ponPort()->setAutoOnuIdAssignment(true));  // the flooding link gets its XGEM id
  p_->add_object(emu::paxu::obj::kEthChannel, 0);
  auto net = olt->addNetwork("L2Switched", {100, NO_TAG, NO_TAG});
  ASSERT_NE(net, nullptr);
  const uint32_t dom = net->getNetworkId();
  ASSERT_NE(net->addPonInlet(link, {NO_TAG, 5, ANY_TAG}), nullptr);
  // An inlet belongs to the link when its source is the pair of PON link object type and this
  // link's id; the same test counts one inlet before the clean-up and none after it.
  const auto from_link = [&](const emu::L2Inlet& i) { return i.source == std::make_pair(emu::paxu::obj::kPonLink, id); };
  auto inlets = l2_->inlets(dom);
  EXPECT_EQ(std::count_if(inlets.begin(), inlets.end(), from_link), 1);
  EXPECT_EQ(link->networkList, (std::vector<std::shared_ptr<Network>>{net}));
  // The static address and the flooding outlet give the clean-up two more traces to remove besides
  // the inlet, one for each log line whose order is checked below.
  ASSERT_TRUE(net->addStaticMacAddress(kLinkNetXgem, kLinkNetCpe));
  ASSERT_TRUE(net->setFloodingLinkObject(std::static_pointer_cast<InletLink>(link)));
  ASSERT_EQ(l2_->default_outlet(dom), std::make_pair(emu::paxu::obj::kPonLink, id));

  // Both logs are emptied here so that the positions and request indexes below cover the clean-up
  // alone and not the set-up.
  l2_->clear_log();
  p_->clear_requests();
  EXPECT_TRUE(link->cleanup());
  const auto log = l2_->log();
  const size_t stat = position(log, "remove static"), inlet = position(log, "remove inlet"), out = position(log, "outlet");
  // Checking only the last position is enough: a missing static or inlet line would get log.size()
  // and then fail one of the two comparisons. A passing log gives, for example, 0, 1 and 2.
  ASSERT_LT(out, log.size()) << ::testing::PrintToString(log);
  EXPECT_LT(stat, inlet);
  EXPECT_LT(inlet, out);
  inlets = l2_->inlets(dom);
  EXPECT_EQ(std::count_if(inlets.begin(), inlets.end(), from_link), 0);
  for (const auto& m : l2_->static_macs(dom)) EXPECT_NE(m.link, id);
  EXPECT_FALSE(l2_->default_outlet(dom) == std::make_pair(emu::paxu::obj::kPonLink, id));
  const auto left = objects_->pon_links();
  EXPECT_EQ(std::find(left.begin(), left.end(), id), left.end());
  // The PON link goes after the domain's entries, then its unused profiles.
  const auto& reqs = p_->requests();
  // last_l2 ends as the index of the last request of any kind on an L2 domain, and del as that of
  // the Set that deletes this link. Since del starts at reqs.size(), that value means no delete
  // was seen. With domain requests at 0 to 4 and the delete at 5, the check is 4 < 5.
  size_t last_l2 = 0, del = reqs.size();
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].object_type == emu::paxu::obj::kL2Domain) last_l2 = i;
    if (reqs[i].kind == emu::PaxuRequestKind::Set && reqs[i].object_type == emu::paxu::obj::kPonLink &&
        reqs[i].instance == id)
      for (const auto& it : reqs[i].items)
        if (it.branch == emu::paxu::kBranchGeneric && it.leaf == emu::paxu::kLeafActionDelete) del = i;
  }
  ASSERT_LT(del, reqs.size());
  EXPECT_LT(last_l2, del);
  const auto profs = objects_->profiles();
  // Only this link's two controls were pointed at these profiles, so once the link is gone both
  // must have left the OLT as well.
  EXPECT_EQ(std::find(profs.begin(), profs.end(), us_prof), profs.end());
  EXPECT_EQ(std::find(profs.begin(), profs.end(), ds_prof), profs.end());
  EXPECT_TRUE(link->networkList.empty());
}

}  // namespace
}  // namespace wuro::olt_testing
