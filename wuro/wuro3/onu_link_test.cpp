// Links, the OLT's link registry and the cross-connect bookkeeping against
// the emulated XGS-PON OLT in the test's thread: what a link reads when it
// is built, its counters and clean-up, the order an ONU's links leave in,
// the registry's lock, registration events and the cross-connect lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "testing/support/wuro/wuro3/onu_testing.h"
#include "wuro/wuro3/olt_events.h"
#include "wuro/wuro3/onu_cross_connect.h"
#include "wuro/wuro3/priority_map.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/traffic_profile.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
using onu_testing::TestLink;
using onu_testing::TestOnu;
namespace obj = emu::paxu::obj;
namespace lkl = emu::link_leaf;

constexpr const char* kLinkTestOnuAddr = "00:00:5e:00:53:07";

// The domain lock reached from the test.
class TestCrossConnect : public OnuCrossConnect {
 public:
  using OnuCrossConnect::OnuCrossConnect;
  // Hands out the lock by reference, so a test that takes it blocks the cross-connect's own
  // attempts.
  OrvikLock& lock() const { return domainLock(); }
};

// Runs an Olt against emulated PON port, object and link models in one thread. A test calls adopt
// first, because link and onu use the olt_ and links_ that it sets up.
class OnuLinkTest : public OltFixture {
 protected:
  // olt_ lives in the base class and would otherwise outlast the models, so it is released first.
  // links_ goes before objects_ because it was built with a reference to it.
  ~OnuLinkTest() override {
    olt_.reset();
    links_.reset();
    objects_.reset();
    pon_.reset();
  }
  // The firmware release and the models have to be in place before the Olt is made and refreshed,
  // since that is when it reads them. The request log is cleared at the end so that tests see only
  // the traffic they cause themselves.
  Olt& adopt(const std::string& release = "R3.1.0", emu::PonMode mode = emu::PonMode::Gpon) {
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    emu::PonPortOptions po;
    po.mode = mode;
    pon_ = std::make_unique<emu::OltPonPortModel>(*olt_emu_, po);
    objects_ = std::make_unique<emu::OltObjectModel>(*olt_emu_);
    links_ = std::make_unique<emu::OltLinkModel>(*olt_emu_, *objects_);
    services_.parts = std::make_shared<WuroOltParts>();
    Olt& o = make({{1, 1, 0}}, true);
    EXPECT_TRUE(o.refresh());
    olt_emu_->clear_requests();
    return o;
  }
  std::shared_ptr<TestOnu> onu() { return std::make_shared<TestOnu>(kLinkTestOnuAddr, options_, olt_); }
  // An id of 0 adds a new link object to the emulator; any other id wraps one that exists already,
  // which lets a test prepare its settings before the link reads them.
  std::shared_ptr<TestLink> link(const std::shared_ptr<Onu>& owner, int type, uint32_t id = 0) {
    return std::make_shared<TestLink>(id ? id : links_->add_link(), olt_, owner, nullptr, type);
  }
  // (branch, leaf) of the attributes of each Get / Set on a PON link, in order.
  std::vector<std::vector<std::pair<int, int>>> link_requests(emu::PaxuRequestKind kind, uint32_t id) const {
    std::vector<std::vector<std::pair<int, int>>> out;
    for (const auto& r : olt_emu_->requests()) {
      if (r.kind != kind || r.object_type != obj::kPonLink || r.instance != id) continue;
      std::vector<std::pair<int, int>> items;
      // Object context items are left out, so front() of each entry is the first attribute really
      // asked for or written.
      for (const auto& i : r.items)
        if (i.branch != emu::paxu::kBranchObjectContext) items.emplace_back(i.branch, i.leaf);
      out.push_back(std::move(items));
    }
    return out;
  }
  std::unique_ptr<emu::OltPonPortModel> pon_;
  std::unique_ptr<emu::OltObjectModel> objects_;
  std::unique_ptr<emu::OltLinkModel> links_;
};

TEST_F(OnuLinkTest, ConstructionReadsTheSettingsInOrderAndTheSlasFromTheControlsProfiles) {
  Olt& olt = adopt();
  const uint32_t id = links_->add_link();
  const uint32_t us_prof = objects_->add_profile({{"Guaranteed Rate", 5000}, {"Best Effort Rate", 20000}});
  const uint32_t ds_prof = objects_->add_profile({{"Guaranteed Rate", 7000}, {"Best Effort Rate", 30000}});
  ASSERT_TRUE(olt.updateProfileList());
  ASSERT_TRUE(writeTrafficControlProfile(olt, *objects_->sla_control(id, emu::SchedulingPolicy::UpstreamSla), us_prof).ok());
  ASSERT_TRUE(writeTrafficControlProfile(olt, *objects_->sla_control(id, emu::SchedulingPolicy::DownstreamSla), ds_prof).ok());
  // The profile and control writes above are dropped from the log, leaving only the reads that
  // building the link causes.
  olt_emu_->clear_requests();

  auto l = link(onu(), link_type::Data, id);
  const auto gets = link_requests(emu::PaxuRequestKind::Get, id);
  ASSERT_EQ(gets.size(), 6u);
  // Branch and leaf of the first attribute in each of the six Gets. Only the front of each request
  // is compared, so a request may carry further attributes without failing this check.
  const std::vector<std::pair<int, int>> first{{0xCF, 0x0010}, {lkl::kBranchL2, lkl::kDropUnknownSource},
                                               {lkl::kBranchL2, lkl::kRetainOuterCos}, {lkl::kBranchL2, lkl::kLearningLimit},
                                               {0x7A, 0x0004}, {0x01, 0x0007}};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(gets[i].front(), first[i]) << "read " << i;
  EXPECT_EQ(l->dropUnknownMacs, false);
  EXPECT_EQ(l->retainOuterCos, false);
  EXPECT_EQ(l->learningLimit, 0);
  // An unset optional and one that holds a null pointer both pass as having no map.
  EXPECT_FALSE(l->priorityMap.has_value() && *l->priorityMap);  // none named

  // Cleared once more, so that the empty log at the end proves both SLA getters answered without
  // asking the OLT.
  olt_emu_->clear_requests();
  const auto us = l->getUpstreamSla();
  const auto ds = l->getDownstreamSla();
  ASSERT_TRUE(us && ds);
  EXPECT_EQ(us->guarRate, 5000);
  EXPECT_EQ(us->bestEffortRate, 20000);
  EXPECT_EQ(*ds, olt.getTrafficProfile(ds_prof)->toDsSla());
  EXPECT_EQ(l->usSlaProfile->id(), us_prof);
  EXPECT_TRUE(olt_emu_->requests().empty()) << "the SLAs come from what construction cached";
}

// On R2.1.0 the link must not ask for the unknown source setting or the priority map at all. The
// getters then fall back to false and null, while a write of the outer CoS setting is refused with
// a logged error.
TEST_F(OnuLinkTest, OlderFirmwareSkipsTheGatedReads) {
  Olt& olt = adopt("R2.1.0");
  (void)olt;
  const uint32_t id = links_->add_link();
  auto l = link(onu(), link_type::Data, id);
  for (const auto& g : link_requests(emu::PaxuRequestKind::Get, id))
    for (const auto& item : g) {
      EXPECT_NE(item, std::make_pair(int(lkl::kBranchL2), int(lkl::kDropUnknownSource)));
      EXPECT_NE(item, std::make_pair(0x7A, 0x0004));
    }
  EXPECT_EQ(l->getDropUnknownSourceMac(), false);
  EXPECT_EQ(l->getPriorityMap(), nullptr);
  LogCapture log("WURO");
  EXPECT_FALSE(l->setRetainOuterCos(true));
  EXPECT_TRUE(log.has(Level::Error, "Setting Retain Outer CoS is not supported on this OLT version"));
}

TEST_F(OnuLinkTest, SettingsAreWrittenCheckedAndSkippedWhenEqual) {
  adopt();
  auto l = link(onu(), link_type::Data);
  EXPECT_TRUE(l->setDropUnknownSourceMac(true));
  EXPECT_EQ(links_->drop_unknown_source(l->linkId), true);
  // The first write has reached the emulator by now, so the empty log after the second, equal
  // write shows that it was skipped. Skipping still returns true.
  olt_emu_->clear_requests();
  LogCapture log("WURO");
  EXPECT_TRUE(l->setDropUnknownSourceMac(true));
  EXPECT_TRUE(olt_emu_->requests().empty());
  EXPECT_TRUE(log.has(Level::Info, "Skipping change of Drop Upstream Unknown Source MAC"));
  EXPECT_TRUE(l->setRetainOuterCos(true));
  EXPECT_EQ(links_->retain_outer_cos(l->linkId), true);
  // 2046 is the highest limit accepted. The next value up is refused with an error, and the later
  // read still gives 2046, so the refused write changed nothing.
  EXPECT_TRUE(l->setLearningLimit(2046));
  EXPECT_EQ(links_->learning_limit(l->linkId), 2046u);
  EXPECT_FALSE(l->setLearningLimit(2047));
  EXPECT_TRUE(log.has(Level::Error, "Learning Limit value of (2047) out of range.  Valid range is (0 - 2046)"));
  EXPECT_EQ(l->getLearningLimit(true), 2046);
  EXPECT_TRUE(l->isRegistered());
  links_->set_registration(l->linkId, emu::LinkRegistration::DeregisteredLegacy);
  EXPECT_FALSE(l->isRegistered());
}

// Each parameter pairs a firmware release with whether OMCI counters are expected from it.
class LinkCountersTest : public OnuLinkTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(LinkCountersTest, AllCountersGoOutInTwoRequestsAndOmciNamesOnlyFromR310) {
  adopt(GetParam().first);
  auto l = link(onu(), link_type::Data);
  // The OMCI counter is set for every release, so its absence from the result on R3.0.0 comes from
  // the release and not from a count of zero.
  links_->set_counter(l->linkId, "RX OMCI", 9);
  olt_emu_->clear_requests();
  const auto all = l->getAllCounters();
  const auto gets = link_requests(emu::PaxuRequestKind::Get, l->linkId);
  EXPECT_EQ(gets.size(), 2u);
  bool omci = false;
  // True as soon as one attribute in either request lies on the OMCI branch; this checks what was
  // asked for, apart from what the result contains.
  for (const auto& g : gets)
    for (const auto& i : g) omci = omci || i.first == lkl::kBranchOmci;
  EXPECT_EQ(omci, GetParam().second);
  EXPECT_EQ(all.contains("RX OMCI"), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Releases, LinkCountersTest,
                         ::testing::Values(std::make_pair("R4.1.0", true), std::make_pair("R3.1.0", true),
                                           std::make_pair("R3.0.0", false)));

TEST_F(OnuLinkTest, OctetCountersClearOnlyTheTwelveTheyRead) {
  adopt();
  auto l = link(onu(), link_type::Data);
  links_->set_counter(l->linkId, "TX Frames 64", 7);
  links_->set_counter(l->linkId, "TX Unicast Octets", 100);
  links_->set_counter(l->linkId, "RX Unicast Octets", 40);
  // This first read takes the counters into the link, so the octet read that follows has earlier
  // amounts to add to and a frame count that it must leave alone.
  l->getAllCounters(true, false, false);
  const auto frames = l->counters().value("TX Frames 64");
  EXPECT_GE(frames, 7u);
  links_->set_counter(l->linkId, "TX Unicast Octets", 50);
  const auto oct = l->getOctetCounters(true, true, false);
  // 150 is the 100 set before the first read plus the 50 set after it. The receive side got only
  // its 40, and as no other receive octets were set, the total is 40 too.
  EXPECT_EQ(oct["TX Unicast Octets"], 150);
  EXPECT_EQ(oct["RX Unicast Octets"], 40);
  EXPECT_EQ(oct["RX Total Octets"], 40);
  EXPECT_FALSE(oct.contains("TX Frames 64"));
  // The octet read clears what it reported, so this value falls to 0, while the frame count stays
  // as it was after the first read.
  EXPECT_EQ(l->counters().value("TX Unicast Octets"), 0u);
  EXPECT_EQ(l->counters().value("TX Frames 64"), frames) << "a counter the octet read did not report must stay owed";
}

TEST_F(OnuLinkTest, CleanupClearsTheMapThenDeletesTheLinkAndNothingOnAGoneOlt) {
  Olt& olt = adopt();
  auto l = link(onu(), link_type::Data);
  const auto maps = olt.getPriorityMapList(true);
  ASSERT_FALSE(maps.empty());
  // A map has to be set first, or the clean-up would have none to clear and the order of the two
  // writes could not be seen.
  ASSERT_TRUE(l->setPriorityMap(maps.front()));
  olt_emu_->clear_requests();
  EXPECT_TRUE(l->cleanup());
  const auto sets = link_requests(emu::PaxuRequestKind::Set, l->linkId);
  // Exactly two writes are expected: the first one starts with the priority map attribute, the
  // second with the delete action on the link itself.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].front(), std::make_pair(0x7A, 0x0004));
  EXPECT_EQ(sets[1].front(), std::make_pair(int(emu::paxu::kBranchGeneric), int(emu::paxu::kLeafActionDelete)));
  const auto left = objects_->pon_links();
  EXPECT_EQ(std::find(left.begin(), left.end(), l->linkId), left.end());

  auto other = link(onu(), link_type::Data);
  // Once the OLT is marked as gone, the clean-up must report failure without sending a single
  // request.
  olt.setIsGone(true);
  olt_emu_->clear_requests();
  EXPECT_FALSE(other->cleanup());
  EXPECT_TRUE(olt_emu_->requests().empty());
}

TEST_F(OnuLinkTest, RemovingAGponOnuCleansItsLinksUpDependentsFirst) {
  Olt& olt = adopt();
  auto u = onu();
  EXPECT_EQ(u->ponMode, "GPON");
  auto order = std::make_shared<std::vector<uint32_t>>();
  std::vector<std::shared_ptr<TestLink>> made;
  for (int type : {link_type::Mgmt, link_type::Data, link_type::Data, link_type::Xgem}) {
    made.push_back(link(u, type));
    // All links share one vector, in which each TestLink records its id on clean-up, so the vector
    // shows the order across links.
    made.back()->order = order;
    ASSERT_TRUE(olt.addLink(made.back()));
    ASSERT_TRUE(u->addLink(made.back()));
  }
  // A link with no owner stands in the same registry, to show that removing the ONU takes only the
  // ONU's own links.
  auto stranger = link(nullptr, link_type::Data);
  ASSERT_TRUE(olt.addLink(stranger));
  u->mgmt = made[0];
  ASSERT_TRUE(olt.addOnu(u));
  EXPECT_EQ(olt.getOnuByLinkId(made[0]->linkId), u);
  EXPECT_EQ(olt.getDataLinks().size(), 4u);

  EXPECT_TRUE(olt.removeOnu(u, true));
  // The links were made as Mgmt, Data, Data, Xgem and leave as 3, 2, 1, 0: the Xgem link first,
  // then the data links from newest to oldest, and the management link last.
  EXPECT_EQ(*order, (std::vector<uint32_t>{made[3]->linkId, made[2]->linkId, made[1]->linkId, made[0]->linkId}));
  EXPECT_EQ(olt.getLinks(), (std::vector<std::shared_ptr<Link>>{stranger}));
  EXPECT_TRUE(olt.getOnuList().empty());
  EXPECT_EQ(u->cleanups, 1);
  for (const auto& m : made) {
    const auto left = objects_->pon_links();
    EXPECT_EQ(std::find(left.begin(), left.end(), m->linkId), left.end());
  }
  // An ONU this OLT does not list is still cleaned up.
  EXPECT_FALSE(olt.removeOnu(u, true));
  EXPECT_EQ(u->cleanups, 2);
  EXPECT_THROW(olt.removeOnu(nullptr), std::invalid_argument);
}

// The base link is the one of type Both, made first. Unlike in the GPON case, the data links leave
// in the order they were made, so the expected order is 1, 2, 0. The links are added to the OLT's
// registry only, not to the ONU's own list.
TEST_F(OnuLinkTest, RemovingAnEponOnuCleansItsBaseLinkLast) {
  Olt& olt = adopt("R3.1.0", emu::PonMode::Epon);
  auto u = onu();
  auto order = std::make_shared<std::vector<uint32_t>>();
  std::vector<std::shared_ptr<TestLink>> made;
  for (int type : {link_type::Both, link_type::Data, link_type::Data}) {
    made.push_back(link(u, type));
    made.back()->order = order;
    ASSERT_TRUE(olt.addLink(made.back()));
  }
  ASSERT_TRUE(olt.addOnu(u));
  olt.removeAllOnus(false);
  EXPECT_EQ(*order, (std::vector<uint32_t>{made[1]->linkId, made[2]->linkId, made[0]->linkId}));
  EXPECT_TRUE(olt.getLinks().empty());
  EXPECT_TRUE(olt.getOnuList().empty());
}

TEST_F(OnuLinkTest, ABusyRegistryMakesAdditionsWaitThenFailWithAnError) {
  Olt& olt = adopt();
  auto l = link(onu(), link_type::Data);
  // The test itself holds the registry lock, so the addition below cannot get it and has to wait.
  ASSERT_TRUE(olt.my_lock().tryLock());
  {
    LogCapture log("WURO");
    EXPECT_FALSE(olt.addLink(l));  // the clock runs out the wait
    EXPECT_TRUE(log.has(Level::Error, "Unable to add Link"));
  }
  // Released while the addition waits: it goes through.
  clock_.set_auto_advance(false);
  std::atomic<bool> added{false};
  std::thread adder([&] { added = olt.addLink(l); });
  // The adder must already be waiting on the clock before time is advanced; otherwise the two
  // seconds could pass before its wait begins and the test would prove nothing.
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(std::chrono::seconds(2));  // past a plain try-lock's second, inside the registry's wait
  olt.my_lock().unlock();
  // The thread is joined before added is checked, so the result is final by then.
  adder.join();
  clock_.set_auto_advance(true);
  EXPECT_TRUE(added);
  EXPECT_EQ(olt.getLinks(), (std::vector<std::shared_ptr<Link>>{l}));
}

TEST_F(OnuLinkTest, RegistrationEventsReachTheManagedOnuOrTheLink) {
  // The options are replaced before adopt, because the OLT and the ONU are both made from
  // options_; the event handed to the ONU must carry this false value.
  auto opts = std::make_shared<Options>();
  opts->reacquireOnu = false;
  options_ = opts;
  Olt& olt = adopt();
  auto events = OltEvents::attach(olt_);
  auto u = onu();
  auto mgmt = link(u, link_type::Mgmt);
  auto data = link(u, link_type::Data);
  u->mgmt = mgmt;
  ASSERT_TRUE(olt.addLink(mgmt) && olt.addLink(data) && olt.addOnu(u));

  // Three events, three routes: the management link's goes to the ONU that owns it, the data
  // link's goes to the link, and the unknown id 0x999 is only logged as a new link.
  ASSERT_TRUE(links_->send_registration_event(mgmt->linkId, emu::LinkRegistration::Deregistered));
  ASSERT_TRUE(links_->send_registration_event(data->linkId, emu::LinkRegistration::Registered));
  ASSERT_TRUE(links_->send_registration_event(0x999, emu::LinkRegistration::Registered));
  // The capture can start after the events are sent, because they are handled only inside
  // processEvents.
  LogCapture log("WURO");
  events->processEvents();
  ASSERT_EQ(u->registered_calls.size(), 1u);
  EXPECT_FALSE(u->registered_calls[0].state);
  EXPECT_FALSE(u->registered_calls[0].reacquire_onu);
  EXPECT_TRUE(mgmt->registered_calls.empty());
  ASSERT_EQ(data->registered_calls.size(), 1u);
  EXPECT_TRUE(data->registered_calls[0].state);
  EXPECT_TRUE(log.has(Level::Info, "New Link 0x999 registered"));
  EXPECT_FALSE(log.has(Level::Info, fmt::format("New Link {:#x} registered", data->linkId)));
}

TEST_F(OnuLinkTest, CrossConnectListsFollowTheLastInletOfALink) {
  Olt& olt = adopt();
  // This cross-connect is made directly and not through the OLT, so its domain object is added by
  // hand and its id, 0x40, is assigned to match.
  olt_emu_->add_object(obj::kL2Domain, 0x40);
  auto xc = std::make_shared<TestCrossConnect>(olt, "xc-a");
  xc->setNetworkId(0x40);
  auto l = link(onu(), link_type::Data);
  ASSERT_TRUE(olt.addLink(l));
  auto a = xc->addPonInlet(l, {100, NO_TAG, NO_TAG});
  auto b = xc->addPonInlet(l, {200, NO_TAG, NO_TAG});
  ASSERT_TRUE(a && b);
  // The link lists the cross-connect once, however many of its inlets belong to it: two inlets
  // give one entry, which has to stay until the second one is removed.
  ASSERT_EQ(l->xConnectList.size(), 1u);
  EXPECT_TRUE(xc->removePonInlet(a));
  EXPECT_EQ(l->xConnectList.size(), 1u) << "one inlet of the link is left";
  EXPECT_TRUE(xc->removePonInlet(b));
  EXPECT_TRUE(l->xConnectList.empty());

  // The domain lock turns busy while the OLT removes the last inlet: the
  // link keeps the cross-connect listed.
  auto c = xc->addPonInlet(l, {300, NO_TAG, NO_TAG});
  ASSERT_TRUE(c);
  bool taken = false;
  // The hook runs while the OLT handles the domain write and takes the lock at once, without
  // waiting. It reports no error, so what fails afterwards is the list update and not the write.
  olt_emu_->on_set(obj::kL2Domain, lkl::kBranchL2, 0x7002, [&](emu::PaxuHookStores&, emu::PaxuSetCall&) {
    taken = xc->lock().tryLock(std::chrono::seconds(0));
    return emu::paxu::rc::kNoError;
  });
  LogCapture log("WURO");
  EXPECT_FALSE(xc->removePonInlet(c));
  // Shows that the hook really ran and got the lock; without that, the failed removal above could
  // have another cause.
  ASSERT_TRUE(taken);
  xc->lock().unlock();
  // The hook captures locals of this test by reference, so it is taken off before they go out of
  // scope.
  olt_emu_->on_set(obj::kL2Domain, lkl::kBranchL2, 0x7002, nullptr);
  EXPECT_TRUE(log.has(Level::Error, "Unable to drop Inlet 0x1 from the list - lock busy"));
  EXPECT_EQ(l->xConnectList.size(), 1u);
}

TEST_F(OnuLinkTest, TheOltsCrossConnectsKeepTheirLinksListsAndRefuseBadNames) {
  emu::OltL2Model l2(*olt_emu_);
  Olt& olt = adopt();
  // Names may be up to 64 characters long: 65 are refused, 64 are accepted, and a second
  // cross-connect with the same name is refused.
  EXPECT_EQ(olt.addCrossConnect(std::string(65, 'x')), nullptr);
  auto xc = std::dynamic_pointer_cast<OnuCrossConnect>(olt.addCrossConnect(std::string(64, 'x')));
  ASSERT_NE(xc, nullptr) << "the production parts make the ONU layer's cross-connect";
  EXPECT_EQ(olt.addCrossConnect(std::string(64, 'x')), nullptr);
  auto a = link(onu(), link_type::Data);
  auto b = link(onu(), link_type::Data);
  ASSERT_TRUE(olt.addLink(a) && olt.addLink(b));
  auto ia = xc->addPonInlet(a, {NO_TAG, 5, ANY_TAG});
  auto ib = xc->addPonInlet(b, {NO_TAG, 6, ANY_TAG});
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(l2.inlets(xc->getNetworkId()).size(), 2u);
  EXPECT_EQ(a->xConnectList.size(), 1u);
  // Removing one link's inlet must empty only that link's list; the other link still has its inlet
  // and keeps its entry.
  EXPECT_TRUE(xc->removePonInlet(ia));
  EXPECT_TRUE(a->xConnectList.empty());
  EXPECT_EQ(b->xConnectList.size(), 1u);
  // A link built later finds the cross-connect it is an inlet of.
  auto again = link(onu(), link_type::Data, b->linkId);
  EXPECT_EQ(again->xConnectList.size(), 1u);
}

}  // namespace
}  // namespace wuro::olt_testing
