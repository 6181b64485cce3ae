// Flooding links against the emulated OLT's object model in the test's
// thread (XGS-PON): creation with a chosen or an OLT-assigned XGEM port id,
// the list that follows the Multicast Link Table, the downstream SLA through
// SlaSetter, clean-up and the counters' clearing reads.

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/traffic_profile.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace obj = emu::paxu::obj;
namespace ol = emu::obj_leaf;

// Runs flooding links through an Olt that talks to an emulated device and checks both ends: what
// the Olt returns and lists, and what the emulator holds or was asked. Each test starts with
// adopt(), which attaches the PON port and object models and hands back a refreshed Olt with an
// empty request log. The tests then create links, alter the emulator behind the Olt's back or
// inject a fault, and force a read to see how the Olt's list reacts.
class FloodingLinkTest : public OltFixture {
 protected:
  // The Olt goes first, while the models it was working against still exist. Without these resets
  // the members of this class would be destroyed before the inherited olt_.
  ~FloodingLinkTest() override {
    olt_.reset();
    objects_.reset();
    pon_.reset();
  }
  // The release and both models must be in place before make() and refresh(), which already work
  // against the emulator. The request log is emptied last, so that a test counts its own traffic
  // and not that of the start-up.
  Olt& adopt(const std::string& release = "R3.1.0") {
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    emu::PonPortOptions po;
    po.mode = emu::PonMode::Gpon;
    pon_ = std::make_unique<emu::OltPonPortModel>(*olt_emu_, po);
    objects_ = std::make_unique<emu::OltObjectModel>(*olt_emu_);
    services_.parts = std::make_shared<WuroOltParts>();
    Olt& o = make({{1, 1, 0}}, true);
    EXPECT_TRUE(o.refresh());
    olt_emu_->clear_requests();
    return o;
  }
  static bool has(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
  // Reads the lists as earlier calls left them and forces no read, so a test can see what the
  // previous step did to them.
  std::vector<uint32_t> listed(Olt& olt) {
    std::vector<uint32_t> out;
    const auto lists = olt.objectLists();
    for (const auto& l : lists->floodingLinks) out.push_back(l->getLinkId());
    return out;
  }
  // Gets of PON link counters and whether each asked the OLT to keep them.
  std::vector<bool> counter_gets_keep() const {
    // One entry per counter leaf, not per request: a single get that names ten counters adds ten
    // flags. Leaves below 0x5000 are skipped, so other reads of the link do not count.
    std::vector<bool> out;
    for (const auto& r : olt_emu_->requests())
      if (r.kind == emu::PaxuRequestKind::Get && r.object_type == obj::kPonLink)
        for (const auto& i : r.items)
          if (i.leaf >= 0x5000) out.push_back(i.flag);
    return out;
  }
  std::unique_ptr<emu::OltPonPortModel> pon_;
  std::unique_ptr<emu::OltObjectModel> objects_;
};

TEST_F(FloodingLinkTest, AChosenXgemIdIsWrittenAndListedByAForcedRead) {
  Olt& olt = adopt();
  auto link = olt.createFloodingLink(2000);
  ASSERT_TRUE(link);
  EXPECT_EQ(objects_->link_id_value(link->getLinkId()), 2000u);
  // Created with "Unicast" 0 in one request.
  EXPECT_EQ(objects_->creates_with_fields(obj::kPonLink), 1);
  EXPECT_TRUE(has(objects_->multicast_links(), link->getLinkId()));
  EXPECT_EQ(olt.getFloodingLinkByXGemPortId(2000), link);

  // With the Olt's own list emptied, the forced read below has to rebuild the link and its port id
  // from the device.
  ASSERT_TRUE(olt.setObjectLists({}));
  const auto found = olt.getFloodingLinks(true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->getLinkId(), link->getLinkId());
  EXPECT_EQ(found[0]->cachedXGemPortId(), 2000u);
  // The handle from before the list was emptied must still match after the re-read.
  EXPECT_TRUE(olt.doesFloodingLinkExist(link));
}

TEST_F(FloodingLinkTest, WithoutAnIdTheOltAssignsOneOnlyWhenAutomaticAssignmentIsOn) {
  Olt& olt = adopt();
  // With assignment off and no id given, the creation below has no way to get an XGEM port id and
  // must fail.
  ASSERT_TRUE(olt.ponPort()->setAutoOnuIdAssignment(false));
  LogCapture log("WURO");
  EXPECT_EQ(olt.createFloodingLink(), nullptr);
  EXPECT_TRUE(log.has(Level::Error, "XGEM PORT-ID for flooding link must be specified"));
  // The link was created, then deleted again.
  EXPECT_EQ(objects_->creates_of(obj::kPonLink), 1);
  EXPECT_TRUE(objects_->multicast_links().empty());
  EXPECT_TRUE(listed(olt).empty());

  ASSERT_TRUE(olt.ponPort()->setAutoOnuIdAssignment(true));
  auto link = olt.createFloodingLink();
  ASSERT_TRUE(link);
  const auto id = link->cachedXGemPortId();
  ASSERT_TRUE(id);
  // The device picks the id, so the test accepts the whole range of 128 values from 1919 to 2046.
  EXPECT_GE(*id, 1919u);
  EXPECT_LE(*id, 2046u);
  EXPECT_EQ(listed(olt), std::vector<uint32_t>{link->getLinkId()});
}

TEST_F(FloodingLinkTest, TheListFollowsTheMulticastLinkTable) {
  Olt& olt = adopt();
  auto a = olt.createFloodingLink(2000);
  auto b = olt.createFloodingLink(2001);
  ASSERT_TRUE(a && b);
  // Changes the table on the emulator directly; the Olt can learn of it only by the forced read
  // that follows.
  objects_->drop_multicast_link(a->getLinkId());
  LogCapture log("WURO");
  olt.getFloodingLinks(true);
  EXPECT_EQ(listed(olt), std::vector<uint32_t>{b->getLinkId()});
  EXPECT_TRUE(log.has(Level::Info, "Removing Flooding Link"));

  // Links the OLT lists that this host does not know: one whose id cannot
  // be had stays on the OLT and unlisted; one with id 0 is taken off.
  const uint32_t refused = objects_->add_pon_link(false);
  const uint32_t zero = objects_->add_pon_link(false);
  emu::PaxuAttrFault f;
  f.code = emu::paxu::rc::kSystemBusy;
  // The fault hits gets, not sets, and just the port id of this one link. The other new link still
  // answers with 0, so a single read shows both outcomes side by side.
  f.on_set = false;
  olt_emu_->set_attr_fault({obj::kPonLink, refused, ol::kBranchPloam, ol::kXgemPortId}, f);
  olt.getFloodingLinks(true);
  EXPECT_EQ(listed(olt), std::vector<uint32_t>{b->getLinkId()});
  EXPECT_TRUE(has(objects_->pon_links(), refused));
  EXPECT_FALSE(has(objects_->pon_links(), zero));
  // Asked again at the next read.
  olt_emu_->clear_attr_faults();
  olt.getFloodingLinks(true);
  EXPECT_FALSE(has(listed(olt), refused));  // its id is still 0 on the emulator: now taken off
  EXPECT_FALSE(has(objects_->pon_links(), refused));
}

TEST_F(FloodingLinkTest, DownstreamSlaThroughItsControlAndCleanupDeletesTheUnusedProfile) {
  Olt& olt = adopt();
  auto link = olt.createFloodingLink(2000);
  ASSERT_TRUE(link);
  const auto ctrl = objects_->sla_control(link->getLinkId(), emu::SchedulingPolicy::DownstreamSla);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(link->getDsSlaTrafficControlId(), *ctrl);
  const DownstreamSla sla(5000, 256000, 20000, 256000);
  const auto r = link->setDownstreamSlaWErr(sla);
  ASSERT_TRUE(r.first) << r.second;
  const auto profile = objects_->control(*ctrl)->profile;
  ASSERT_TRUE(profile);
  EXPECT_GT(*profile, 2u);
  EXPECT_EQ(link->getDownstreamSla(), sla);
  // Setting the SLA that is already in force must succeed without a single request, hence the
  // emptied log.
  olt_emu_->clear_requests();
  EXPECT_TRUE(link->setDownstreamSlaWErr(sla).first);
  EXPECT_TRUE(olt_emu_->requests().empty());

  EXPECT_TRUE(olt.deleteFloodingLink(link));
  EXPECT_FALSE(has(objects_->pon_links(), link->getLinkId()));
  EXPECT_FALSE(has(objects_->profiles(), *profile));
  EXPECT_TRUE(listed(olt).empty());
}

TEST_F(FloodingLinkTest, CleanupWithoutTransportKeepsTheLink) {
  Olt& olt = adopt();
  auto link = olt.createFloodingLink(2000);
  ASSERT_TRUE(link);
  // A second object for the same link id, which the Olt does not list. Emptying the lists next
  // keeps olt.cleanup() from deleting the link itself, so what is tested is this object's own
  // clean-up once the transport is gone.
  FloodingLink same(link->getLinkId(), olt);
  ASSERT_TRUE(olt.setObjectLists({}));
  olt.cleanup();
  EXPECT_FALSE(same.cleanup(true));
  EXPECT_TRUE(has(objects_->pon_links(), link->getLinkId()));
}

TEST_F(FloodingLinkTest, CountersReadPassthroughByDefaultAndClearCountersClears) {
  Olt& olt = adopt("R3.1.0");
  auto link = olt.createFloodingLink(2000);
  ASSERT_TRUE(link);
  olt_emu_->clear_requests();
  const json all = link->getAllCounters();
  EXPECT_TRUE(all.is_object());
  auto keep = counter_gets_keep();
  // The size check matters because all_of and none_of are both true for an empty vector: without
  // it, a read that sent nothing would pass.
  ASSERT_GE(keep.size(), 8u);
  EXPECT_TRUE(std::all_of(keep.begin(), keep.end(), [](bool k) { return k; }));
  olt_emu_->clear_requests();
  EXPECT_TRUE(link->clearCounters());
  keep = counter_gets_keep();
  ASSERT_GE(keep.size(), 8u);
  EXPECT_TRUE(std::none_of(keep.begin(), keep.end(), [](bool k) { return k; }));
  // The clearing read must also restart the accumulated values, which then come out as an empty
  // object.
  EXPECT_EQ(link->linkCtrs().values(true), json::object());
}

}  // namespace
}  // namespace wuro::olt_testing
