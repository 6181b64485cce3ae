/*
 * Drives the emulated OLT's layer-2 domain model the way a host does: a helper sends a hand-built
 * PAXU Set as a frame through the emulator and returns the code found in the answer, and the tests
 * then read the model's accessors to see what was kept. The fixture puts the model on a
 * personality that knows one Ethernet channel and one PON link. Each test makes its own domain,
 * and its steps build on each other, so their order matters.
 */
#include "testing/emulator/olt_l2_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace {

namespace l2t_ot = paxu::obj;
namespace l2t_l = l2_leaf;

const char* kL2tHost = "02:00:00:00:0f:31";

Bytes l2t_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A one-VC Set or one-VD Get on one object, written out by hand.
Bytes l2t_body(uint16_t type, uint32_t inst, uint8_t branch, uint16_t leaf, const Bytes* value) {
  // The object context comes first: its branch, the type in two bytes, the length 4 and the
  // instance in four bytes, high byte first. Instance 1 ends in 00 00 00 01.
  Bytes b{paxu::kBranchObjectContext, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 4,
          static_cast<uint8_t>(inst >> 24), static_cast<uint8_t>(inst >> 16), static_cast<uint8_t>(inst >> 8),
          static_cast<uint8_t>(inst)};
  b = l2t_cat(b, Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)});
  // A null value leaves out length and data, which turns the container into a Get descriptor. The
  // length is a single byte, so the helper needs values of at most 255 bytes.
  if (value) {
    b.push_back(static_cast<uint8_t>(value->size()));
    b = l2t_cat(b, *value);
  }
  return l2t_cat(b, Bytes{0, 0});
}

class L2ModelTest : public TappedEmuFixture {
 protected:
  L2ModelTest() {
    p_ = &PaxuPersonality::attach(emu_.add_device("02:00:00:00:0e:61"), PaxuOptions{});
    // The records and outlets below name these two objects. Link 8 is left out so that a test can
    // name a link that does not exist.
    p_->add_object(l2t_ot::kEthChannel, 0);
    p_->add_object(l2t_ot::kPonLink, 7);
    l2_ = std::make_unique<OltL2Model>(*p_);
  }
  // The model is built on the personality, so it goes before the base fixture is taken down.
  ~L2ModelTest() override { l2_.reset(); }

  // The code of the single VC of the answer; 0 without one.
  uint8_t set(uint32_t d, uint8_t branch, uint16_t leaf, const Bytes& v) {
    // Earlier answers are dropped so that the one counted below belongs to this request.
    forget_answers();
    emu_.receive(request_frame(p_->device()->mac(), parse_mac(kL2tHost), from_hex("a8 c8 03 00 50 fe 2a ea 15"),
                               paxu::op::kSet, l2t_body(l2t_ot::kL2Domain, d, branch, leaf, &v)));
    auto a = answers();
    // The code sits behind 22 bytes of header, 8 of object context and 3 of branch and leaf, at
    // index 33, so a usable frame has at least 34 bytes.
    if (a.size() != 1 || a[0].size() < 34) return 0;
    return a[0][22 + 8 + 3];  // after the object context: branch, leaf, code
  }
  uint32_t domain() { return l2_->add_domain(); }

  PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OltL2Model> l2_;
};

TEST_F(L2ModelTest, InletTableFollowsTheAddAndRemoveActions) {
  const uint32_t d = domain();
  const Bytes nni = l2_inlet_record(l2t_ot::kEthChannel, 0, {L2Tag{0x88A8, 100}, L2Tag{std::nullopt, 0}}, 0, {L2Tag{}},
                                    {L2Tag{}});
  const Bytes pon = l2_inlet_record(l2t_ot::kPonLink, 7, {L2Tag{0x8100, 5}}, 1, {L2Tag{}}, {L2Tag{0x8100, 9}});
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kAddInlet, nni), paxu::rc::kNoError);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kAddInlet, pon), paxu::rc::kNoError);
  auto t = l2_->inlets(d);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].source, std::make_pair(l2t_ot::kPonLink, 7u));
  EXPECT_EQ(t[1].pop, 1u);
  EXPECT_EQ(t[1].push, (std::vector<L2Tag>{L2Tag{0x8100, 9}}));
  // The table as a Get answers it: each entry one sequence.
  EXPECT_EQ(p_->get(PaxuAttrKey{l2t_ot::kL2Domain, d, l2t_l::kBranchL2, l2t_l::kInletTable}),
            l2t_cat(paxu::ec::wrap(nni), paxu::ec::wrap(pon)));

  // Switching mode and removal.
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kSwitchingMode, paxu::ec::ui(2)), paxu::rc::kInvalidState);
  // The mode was just refused because the table held entries, so both go before it is tried again.
  // Removing the same record twice shows the answer for an absent entry.
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kRemoveInlet, pon), paxu::rc::kNoError);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kRemoveInlet, pon), paxu::rc::kNotFound);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kRemoveInlet, nni), paxu::rc::kNoError);
  EXPECT_TRUE(l2_->inlets(d).empty());
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kSwitchingMode, paxu::ec::ui(0)), paxu::rc::kBadParameters);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kSwitchingMode, paxu::ec::ui(2)), paxu::rc::kNoError);
  EXPECT_EQ(l2_->switching_mode(d), 2u);

  // bad_state while the entry is still made.
  l2_->answer_bad_state_after_add(1);
  // The add reports a failure although the entry is in the table, so repeating it meets a
  // duplicate.
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kAddInlet, pon), paxu::rc::kInvalidState);
  EXPECT_EQ(l2_->inlets(d).size(), 1u);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kAddInlet, pon), paxu::rc::kBadParameters) << "a duplicate entry";
}

TEST_F(L2ModelTest, OutletModeAndStaticMacs) {
  const uint32_t d = domain();
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kDefaultOutlet, paxu::ec::oc(l2t_ot::kPonLink, 8)), paxu::rc::kBadParameters);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kDefaultOutlet, paxu::ec::oc(l2t_ot::kPonLink, 7)), paxu::rc::kNoError);
  EXPECT_EQ(l2_->default_outlet(d), std::make_pair(l2t_ot::kPonLink, 7u));
  // A default outlet blocks the mode change just as inlet entries do; the empty value clears it.
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kSwitchingMode, paxu::ec::ui(2)), paxu::rc::kInvalidState);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kDefaultOutlet, paxu::ec::empty()), paxu::rc::kNoError);
  EXPECT_FALSE(l2_->default_outlet(d));
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kSwitchingMode, paxu::ec::ui(2)), paxu::rc::kNoError);

  const Mac mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  const Bytes entry = paxu::ec::record({paxu::ec::oc(l2t_ot::kPonLink, 7), paxu::ec::mac(mac)});
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kRemoveStatic, entry), paxu::rc::kNotFound);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kAddStatic, entry), paxu::rc::kNoError);
  EXPECT_EQ(l2_->static_macs(d), (std::vector<L2MacEntry>{{7, mac}}));
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kClearStatic, paxu::ec::empty()), paxu::rc::kNoError);
  EXPECT_TRUE(l2_->static_macs(d).empty());
  // 2047 and 2046 test both sides of the highest accepted limit.
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kLearningLimit, paxu::ec::ui(2047)), paxu::rc::kBadParameters);
  EXPECT_EQ(set(d, l2t_l::kBranchL2, l2t_l::kLearningLimit, paxu::ec::ui(2046)), paxu::rc::kNoError);
  EXPECT_EQ(l2_->learning_limit(d), 2046u);
  EXPECT_EQ(set(d, paxu::kBranchGeneric, paxu::kLeafName, paxu::ec::text(std::string(65, 'n'))), paxu::rc::kBadParameters);
  // Refused Sets, the mode and the learning limit leave no line in the log.
  EXPECT_EQ(l2_->log(), (std::vector<std::string>{"outlet 1 11:7", "outlet 1 none", "add static 1 7 00:1a:2b:3c:4d:5e",
                                                  "clear static 1"}));
}

}  // namespace
}  // namespace testkit::emu
