// Networks and cross-connects through the library entry over a veth pair:
// the API adopts an emulated XGS-PON OLT whose object and layer-2 models
// play the PON links, flooding links and switching domains.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/wuro3/cross_connect.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace {

using namespace olt_testing;
using json = nlohmann::ordered_json;
namespace eobj = testkit::emu::paxu::obj;
namespace eec = testkit::emu::paxu::ec;
using testkit::emu::L2Tag;
using common::logging::Level;
using common::logging::LogCapture;

// Runs the library's OLT object against an emulated device and compares two views of the same
// state: what the API returns and lists, and what the emulator's domain, inlet and link tables
// hold. Each test starts with adopt() and wraps operations that wait for answers in run(), which
// works with the manual clock. PON links are made by pon_link(), which ties an emulated link
// object to an entry in the directory that the OLT resolves links through. Several tests empty the
// library's lists and refresh, so that what comes back can only stem from the emulated OLT.
constexpr const char* kNwNetOlt = "02:00:00:00:0a:36";
// The tag match shared by most tests: S-tag 100 and no further tags. The refusal text expected
// below prints it as [100,0,0].
const TagMatch kNwSTag100{100, NO_TAG, NO_TAG};

// A PON link as the domains see it; records the networks it is told of.
class NwLink final : public InletLink {
 public:
  NwLink(std::uint32_t id, std::optional<std::uint32_t> pon) : id_(id), pon_(pon) {}
  std::uint32_t getLinkId() const override { return id_; }
  std::optional<std::uint32_t> getPonId() const override { return pon_; }
  // Appends without looking for duplicates, so comparing nets with a one-element list also shows
  // that the link was told only once.
  void addNetwork(const std::shared_ptr<Network>& n) override { nets.push_back(n); }
  // Compares shared pointers, so a network goes by object identity and not by its id or tags.
  // Removing one that is not listed changes nothing.
  void removeNetwork(const std::shared_ptr<Network>& n) override { nets.erase(std::remove(nets.begin(), nets.end(), n), nets.end()); }
  std::vector<std::shared_ptr<Network>> nets;

 private:
  std::uint32_t id_;
  std::optional<std::uint32_t> pon_;
};

// Plain linear lookup over the links made by the running test; the first match wins and an unknown
// id gives null.
class NwDirectory final : public LinkDirectory {
 public:
  std::shared_ptr<InletLink> linkByLinkId(std::uint32_t id) override {
    for (auto& l : links)
      if (l->getLinkId() == id) return l;
    return nullptr;
  }
  std::shared_ptr<InletLink> linkByPonId(std::uint32_t id) override {
    // The id is compared with an optional, so a link without a PON id matches no number, not even
    // 0.
    for (auto& l : links)
      if (l->getPonId() == id) return l;
    return nullptr;
  }
  std::vector<std::shared_ptr<NwLink>> links;
};

// The NNI inlet [S 100, no C-tag] as the OLT keeps it, built by hand.
Bytes nw_nni_record_s100() {
  // 0x88A8 is the EtherType of an 802.1ad S-tag. The second tag has no EtherType and VLAN 0, which
  // stands for the absent C-tag. One test compares this record with what the library wrote, and
  // others use it to seed domains the library did not create.
  return testkit::emu::l2_inlet_record(eobj::kEthChannel, 0, {L2Tag{0x88A8, 100}, L2Tag{std::nullopt, 0}}, 0,
                                       {L2Tag{}}, {L2Tag{}});
}

// Fixture that adds a manual clock, the layer-2 model and a link directory to the adopted OLT. The
// clock is lent out by pointer and is destroyed before the base class's members, so TearDown has
// to drop the OLT and the API first.
class NetworksNet : public AdoptedOltNet {
 protected:
  NetworksNet() : AdoptedOltNet(kNwNetOlt) {}
  template <class F>
  auto run(F fn) {
    // Hands back whatever fn returns. Lambdas with no result of interest return a plain true.
    return net_testing::pumped(clock_, std::move(fn), std::chrono::seconds(60), "the OLT operation");
  }
  std::shared_ptr<Olt> adopt(const std::string& release = "R4.1.0") {
    // The NNI inlet expected by the tests has Ethernet channel 0 as its source, so that object is
    // put on the emulator before adoption.
    p_->add_object(eobj::kEthChannel, 0);
    l2_ = std::make_unique<testkit::emu::OltL2Model>(*p_);
    AdoptOptions a{release, emu::PonMode::Gpon, true, std::nullopt};
    a.clock = &clock_;
    auto olt = adopt_with(a);
    if (olt) {
      // The directory is shared, not filled: links that pon_link() adds later are found without
      // setting it again. On a failed adoption this step is skipped and null is returned, which is
      // why each test asserts on the result.
      olt->setLinkDirectory(dir_);
      run([&] { return olt->getPonPort()->setAutoOnuIdAssignment(true); });
    }
    return olt;
  }
  void TearDown() override {
    // The clean-up waits on the test clock too.
    run([&] {
      olt_.reset();
      if (api_) api_->cleanup();
      api_.reset();
      return true;
    });
    // The layer-2 model was built on *p_, so it goes before the base TearDown, but after the API
    // clean-up that may still talk to the OLT.
    l2_.reset();
    AdoptedOltNet::TearDown();
  }
  std::shared_ptr<NwLink> pon_link() {
    const uint32_t id = objects_->add_pon_link();
    // A link has two numbers: the object id, by which domains on the OLT refer to it, and the
    // value read from that object, used here as the PON id. A missing value becomes 0.
    auto l = std::make_shared<NwLink>(id, static_cast<std::uint32_t>(objects_->link_id_value(id).value_or(0)));
    dir_->links.push_back(l);
    return l;
  }
  // The library forgets its lists and refreshes, as after a restart.
  void rebuild(Olt& olt) {
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with
    // whatever lists it has.
    ASSERT_TRUE(olt.setObjectLists({}));
    ASSERT_TRUE(run([&] { return olt.refresh(); }));
  }

  common::ManualClock clock_;
  std::unique_ptr<testkit::emu::OltL2Model> l2_;
  std::shared_ptr<NwDirectory> dir_ = std::make_shared<NwDirectory>();
};

TEST_F(NetworksNet, AddNetworkMakesDomainOutletAndNniInletAndARefreshRebuildsIt) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  auto net = run([&] { return olt->addNetwork("L2Switched", kNwSTag100); });
  ASSERT_TRUE(net);
  // The network id is the object id of the domain on the OLT, which is why d can address the
  // emulator's tables from here on.
  ASSERT_EQ(l2_->domains(), std::vector<uint32_t>{net->getNetworkId()});
  const uint32_t d = net->getNetworkId();

  auto flood = net->getAutoCreatedFloodingLinkObject();
  ASSERT_TRUE(flood);
  // The link id names the flooding link object; the value stored in that object is what must lie
  // in the XGS flooding range.
  const auto xgem = objects_->link_id_value(flood->getLinkId());
  ASSERT_TRUE(xgem);
  EXPECT_GE(*xgem, MIN_XGS_FLOOD_ID);
  EXPECT_LE(*xgem, MAX_XGS_FLOOD_ID);
  EXPECT_EQ(l2_->default_outlet(d), std::make_pair(eobj::kPonLink, flood->getLinkId()));
  EXPECT_EQ(net->defaultOutlet(), flood->getLinkId());
  EXPECT_EQ(olt->getFloodingLinkUsage(flood), 1);

  const auto inlets = l2_->inlets(d);
  ASSERT_EQ(inlets.size(), 1u);
  EXPECT_EQ(inlets[0].source, std::make_pair(eobj::kEthChannel, 0u));
  EXPECT_EQ(inlets[0].record, nw_nni_record_s100());

  // A PON inlet: on the OLT, and the link knows the network.
  auto link = pon_link();
  auto inlet = run([&] { return net->addPonInlet(link, TagMatch{NO_TAG, 5, ANY_TAG}); });
  ASSERT_TRUE(inlet);
  // Two inlets: the NNI one made with the network and the PON one just added.
  EXPECT_EQ(l2_->inlets(d).size(), 2u);
  EXPECT_EQ(link->nets, std::vector<std::shared_ptr<Network>>{net});
  EXPECT_EQ(olt->findNetworks(link->getLinkId()), std::vector<std::shared_ptr<Network>>{net});
  // The same link and match with other operations is a duplicate.
  EXPECT_FALSE(run([&] { return net->addPonInlet(link, TagMatch{NO_TAG, 5, ANY_TAG}, TagOps{1, {}, {}}); }));

  rebuild(*olt);
  // Both type names find the rebuilt network, so the lookup is expected to go by the tags here.
  for (const std::string type : {"L2Switched", "Anything"}) {
    auto again = olt->getNetworkByDetails(type, kNwSTag100);
    ASSERT_TRUE(again) << type;
    // Pointers are compared: the rebuilt network is a new object, while the domain id below is
    // unchanged.
    EXPECT_NE(again, net);
    EXPECT_EQ(again->getNetworkId(), d);
    EXPECT_EQ(again->tagMatch(), kNwSTag100);
    EXPECT_EQ(again->defaultOutlet(), flood->getLinkId());
    const auto pon = again->getAllPonInlets();
    ASSERT_EQ(pon.size(), 1u);
    // Compared by content, since the inlet was rebuilt along with its network.
    EXPECT_EQ(*pon[0], *inlet);
  }
  ASSERT_EQ(olt->getNetworks().size(), 1u);
  // A refresh keeps the objects it lists.
  auto listed = olt->getNetworks()[0];
  ASSERT_TRUE(run([&] { return olt->refresh(); }));
  // Pointer equality again, this time expected to hold: without emptied lists, a refresh must not
  // replace objects callers already hold.
  EXPECT_EQ(olt->getNetworks(), std::vector<std::shared_ptr<Network>>{listed});

  // Removal: PON inlet, NNI inlet, domain and the flooding link only it used.
  const auto fl = olt->getFloodingLinks();
  ASSERT_EQ(fl.size(), 1u);
  // Gives the rebuilt network its auto-created flooding link by hand, so that the removal below
  // has it to delete.
  listed->setAutoCreatedFloodingLinkObject(fl[0]);
  EXPECT_TRUE(run([&] { return olt->removeNetwork(listed); }));
  EXPECT_TRUE(l2_->domains().empty());
  EXPECT_TRUE(objects_->multicast_links().empty());
  EXPECT_TRUE(olt->getNetworks().empty());
}

TEST_F(NetworksNet, LostCreateAnswerIsRecoveredFromTheDomainTable) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  p_->clear_requests();
  // The domain-table read is answered, the create is carried out unanswered.
  p_->plan_next(emu::PaxuReplyPlan{});
  // Plans are used in order: the default one answers the table read, and this silent one swallows
  // the answer to the create.
  emu::PaxuReplyPlan silent;
  silent.silent = true;
  p_->plan_next(silent);
  auto net = run([&] { return olt->addNetwork("L2Switched", kNwSTag100); });
  ASSERT_TRUE(net);
  // Exactly one create: the lost answer must lead to a search for the new domain, not to a second
  // domain.
  EXPECT_EQ(objects_->creates_of(eobj::kL2Domain), 1);
  EXPECT_EQ(l2_->domains(), std::vector<uint32_t>{net->getNetworkId()});
  EXPECT_EQ(l2_->inlets(net->getNetworkId()).size(), 1u);
}

TEST_F(NetworksNet, NniInletAnsweredBadStateCountsWhenTheInletIsThere) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  // The emulator stores the inlet and still answers with a bad state, so success has to be judged
  // by the inlet table and not by the answer code.
  l2_->answer_bad_state_after_add(1);
  auto net = run([&] { return olt->addNetwork("L2Switched", kNwSTag100); });
  ASSERT_TRUE(net);
  EXPECT_EQ(l2_->inlets(net->getNetworkId()).size(), 1u);
  EXPECT_EQ(olt->getNetworks().size(), 1u);

  // bad_state without the inlet: the domain and the flooding link go again.
  emu::PaxuAttrFault f;
  f.code = emu::paxu::rc::kInvalidState;
  f.times = 1;
  // The fault is tied to the id the next domain is expected to get. If the first domain were 5, it
  // would sit on 6, so this relies on the emulator numbering domains consecutively.
  p_->set_attr_fault(emu::PaxuAttrKey{eobj::kL2Domain, net->getNetworkId() + 1, testkit::emu::l2_leaf::kBranchL2,
                                      testkit::emu::l2_leaf::kAddInlet},
                     f);
  LogCapture cap("WURO");
  EXPECT_FALSE(run([&] { return olt->addNetwork("L2Switched", TagMatch{200, NO_TAG, NO_TAG}); }));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:36  Unable to add Network"));
  // Only the first network's domain is left, so the half-made second one was rolled back, and the
  // next line checks the same for its flooding link.
  EXPECT_EQ(l2_->domains(), std::vector<uint32_t>{net->getNetworkId()});
  EXPECT_EQ(objects_->multicast_links().size(), 1u);
  EXPECT_EQ(olt->getNetworks().size(), 1u);
}

TEST_F(NetworksNet, RefusedAddsSendNothing) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  ASSERT_TRUE(run([&] { return olt->addNetwork("L2Switched", kNwSTag100); }));
  p_->clear_requests();
  LogCapture cap("WURO");
  // These three calls run without run(), because each must be refused before anything is sent: a
  // tag match in use, a lone third tag, and an unknown type on the otherwise free S-tag 300.
  EXPECT_FALSE(olt->addNetwork("L2Switched", kNwSTag100));
  EXPECT_FALSE(olt->addNetwork("L2Switched", TagMatch{NO_TAG, NO_TAG, 5}));
  EXPECT_FALSE(olt->addNetwork("Bridged", TagMatch{300, NO_TAG, NO_TAG}));
  EXPECT_TRUE(p_->requests().empty());
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:36  Unable to add Network - A Network with tagMatch [100,0,0] already exists on the OLT"));
  EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:36  Unable to add Network - Invalid Network Type: Bridged"));
}

TEST_F(NetworksNet, ADomainWhoseInletTableWasNotReadIsKeptUntilTheNextRefresh) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  const uint32_t d = l2_->add_domain({nw_nni_record_s100()});
  const emu::PaxuAttrKey table{eobj::kL2Domain, d, testkit::emu::l2_leaf::kBranchL2, testkit::emu::l2_leaf::kInletTable};
  // Keeps the table's bytes, then takes the attribute away, so the domain is still present but its
  // inlet table cannot be read.
  const auto saved = p_->get(table);
  ASSERT_TRUE(saved);
  p_->erase(emu::PaxuStore::Ram, table);
  olt->setObjectLists({});
  run([&] { olt->updateNetworkList(); return true; });
  // An unread table must not be taken for an empty one: an empty table gets a domain deleted,
  // while an unread one only keeps it out of the list.
  EXPECT_EQ(l2_->domains(), std::vector<uint32_t>{d}) << "a partial answer deleted a live domain";
  EXPECT_TRUE(olt->getNetworks().empty());

  // With the table back, the next update lists the domain, so skipping it earlier had no lasting
  // effect.
  p_->set(table, *saved);
  run([&] { olt->updateNetworkList(); return true; });
  ASSERT_EQ(olt->getNetworks().size(), 1u);
  EXPECT_EQ(olt->getNetworks()[0]->tagMatch(), kNwSTag100);
}

TEST_F(NetworksNet, ADomainWithAnEmptyInletTableIsDeletedAndVanishedDomainsAreForgotten) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  // Both domains are placed straight on the emulator. They differ only in their inlets, so the
  // update must delete this one and list the other.
  const uint32_t empty = l2_->add_domain({});
  const uint32_t kept = l2_->add_domain({nw_nni_record_s100()});
  LogCapture cap("WURO");
  run([&] { olt->updateNetworkList(); return true; });
  EXPECT_TRUE(cap.has(Level::Error, "Deleting network with no Inlets"));
  EXPECT_EQ(l2_->domains(), std::vector<uint32_t>{kept});
  ASSERT_EQ(olt->getNetworks().size(), 1u);
  EXPECT_NE(kept, empty);

  // The domain goes on the OLT behind the library's back.
  p_->with_stores([&](emu::PaxuHookStores& st) { st.remove_object(eobj::kL2Domain, kept); });
  run([&] { olt->updateNetworkList(); return true; });
  EXPECT_TRUE(olt->getNetworks().empty());
  EXPECT_EQ(olt->getNetworkByNetworkId(kept), nullptr);
}

TEST_F(NetworksNet, CleanupClearsStaticMacsOfATableNeverRead) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  auto net = run([&] { return olt->addNetwork("L2Switched", kNwSTag100); });
  ASSERT_TRUE(net);
  auto link = pon_link();
  const uint32_t d = net->getNetworkId();
  // An entry another manager left: this object never read the table.
  p_->set(emu::PaxuAttrKey{eobj::kL2Domain, d, testkit::emu::l2_leaf::kBranchL2, testkit::emu::l2_leaf::kStaticMacTable},
          eec::sequence({eec::oc(eobj::kPonLink, link->getLinkId()), eec::mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})}));
  // Confirms that the emulator reads the hand-written entry as a static MAC; otherwise the empty
  // table checked later would prove nothing.
  ASSERT_EQ(l2_->static_macs(d).size(), 1u);
  EXPECT_TRUE(run([&] { return net->cleanup(true); }));
  EXPECT_TRUE(l2_->static_macs(d).empty()) << "cleanup reported success with entries left on the OLT";
  EXPECT_TRUE(l2_->inlets(d).empty());
}

TEST_F(NetworksNet, StaticMacsLearningTableAndLimit) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  auto net = run([&] { return olt->addNetwork("L2Switched", kNwSTag100); });
  ASSERT_TRUE(net);
  auto link = pon_link();
  const uint32_t d = net->getNetworkId();
  const uint32_t pon = *link->getPonId();
  ASSERT_TRUE(run([&] { return net->addStaticMacAddress(pon, "00:1a:2b:3c:4d:5e"); }));
  EXPECT_EQ(l2_->static_macs(d).size(), 1u);
  p_->clear_requests();
  // Repeating the same entry succeeds from the cache, so it needs no pumped clock and leaves the
  // request log empty.
  EXPECT_TRUE(net->addStaticMacAddress(pon, "00:1a:2b:3c:4d:5e"));
  EXPECT_TRUE(p_->requests().empty()) << "a cached entry is written again";
  EXPECT_EQ(run([&] { return net->getStaticMacTable(); }), (std::vector<MacEntry>{{"00:1a:2b:3c:4d:5e", pon}}));
  EXPECT_TRUE(run([&] { return net->clearStaticMacAddressesByLinkId(link->getLinkId()); }));
  EXPECT_TRUE(l2_->static_macs(d).empty());

  // The second learned address sits on link 999, which the directory does not hold, so it is left
  // out of the result. The first is reported under its PON id, not its link id.
  l2_->seed_learned_macs(d, {{link->getLinkId(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x09}}, {999, {0, 0, 0, 0, 0, 1}}});
  EXPECT_EQ(run([&] { return net->getLearningTable(); }), (std::vector<MacEntry>{{"00:00:00:00:00:09", pon}}));

  LogCapture cap("WURO");
  // Probes the upper bound from both sides: 2047 is refused and 2046 is accepted and reaches the
  // OLT.
  EXPECT_FALSE(net->setLearningLimit(2047));
  EXPECT_TRUE(run([&] { return net->setLearningLimit(2046); }));
  EXPECT_EQ(l2_->learning_limit(d), 2046u);
  EXPECT_TRUE(run([&] { return net->getSwitchingMode(true); }) == std::optional<std::string>("Multipoint"));
  // The OLT refuses a mode change while the domain has inlets.
  EXPECT_FALSE(run([&] { return net->setSwitchingMode(2); }));
  EXPECT_FALSE(net->setSwitchingMode("None"));
}

TEST_F(NetworksNet, MovingTheOutletToAnotherNetworksFloodingLinkDeletesTheUnusedOne) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  auto a = run([&] { return olt->addNetwork("L2Switched", kNwSTag100); });
  auto b = run([&] { return olt->addNetwork("L2Switched", TagMatch{200, NO_TAG, NO_TAG}); });
  ASSERT_TRUE(a && b);
  auto fa = a->getAutoCreatedFloodingLinkObject();
  auto fb = b->getAutoCreatedFloodingLinkObject();
  ASSERT_EQ(objects_->multicast_links().size(), 2u);
  // After the move both networks use fa, so its usage is 2. Nothing uses fb any more, and it must
  // vanish from the OLT and from the library's list.
  ASSERT_TRUE(run([&] { return b->setFloodingLinkObject(fa); }));
  EXPECT_EQ(olt->getFloodingLinkUsage(fa), 2);
  EXPECT_EQ(objects_->multicast_links(), std::vector<uint32_t>{fa->getLinkId()});
  EXPECT_FALSE(olt->doesFloodingLinkExist(fb));
  // Still used by b: removing a keeps it.
  EXPECT_TRUE(run([&] { return olt->removeNetwork(a); }));
  EXPECT_EQ(objects_->multicast_links(), std::vector<uint32_t>{fa->getLinkId()});
  LogCapture cap("WURO");
  // The network is already gone from the lists, so a second removal returns false and logs at Info
  // level, not as an error.
  EXPECT_FALSE(olt->removeNetwork(a));
  EXPECT_TRUE(cap.has(Level::Info, "OLT 02:00:00:00:0a:36  Request to delete unknown Network object"));
}

TEST_F(NetworksNet, CrossConnectsByNameOnTheOlt) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  LogCapture cap("WURO");
  // 65 characters is one over the limit; the 64-character name below is the longest accepted and
  // must reach the OLT uncut.
  EXPECT_FALSE(olt->addCrossConnect(std::string(65, 'x')));
  EXPECT_TRUE(cap.has(Level::Error, "length is too long, only 64 characters are allowed"));
  auto x = run([&] { return olt->addCrossConnect(std::string(64, 'x')); });
  ASSERT_TRUE(x);
  const uint32_t d = x->getNetworkId();
  // A cross-connect is stored as a domain too. Mode 2 on the OLT goes with isPointToPoint() on the
  // library side.
  EXPECT_EQ(l2_->switching_mode(d), 2u);
  EXPECT_EQ(l2_->name(d), std::string(64, 'x'));
  EXPECT_TRUE(x->isPointToPoint());
  // The name is the key for cross-connects, so using it a second time is refused.
  EXPECT_FALSE(olt->addCrossConnect(std::string(64, 'x')));
  auto link = pon_link();
  ASSERT_TRUE(run([&] { return x->addPonInlet(link, TagMatch{NO_TAG, 7, ANY_TAG}); }));
  EXPECT_EQ(olt->findCrossConnects(link->getLinkId()), std::vector<std::shared_ptr<CrossConnect>>{x});

  // A refresh rebuilds it by name and lists no network for it.
  rebuild(*olt);
  auto again = olt->getCrossConnectByName(std::string(64, 'x'));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getNetworkId(), d);
  EXPECT_EQ(again->getAllPonInlets().size(), 1u);
  // Networks and cross-connects come from the same domain table, so a rebuild must sort each
  // domain into the right list.
  EXPECT_TRUE(olt->getNetworks().empty());
  // Removes the object found after the rebuild, since x dates from the lists that were emptied.
  EXPECT_TRUE(run([&] { return olt->removeCrossConnect(again); }));
  EXPECT_TRUE(l2_->domains().empty());
}

}  // namespace
}  // namespace wuro
