// The PON port through the library entry over a veth pair: the API adopts an
// emulated OLT whose PAXU goes over the wire through the shared sniffer, and
// the emulator's PON port model plays the port (counters cleared on read,
// the slow enable, refused writes).

#include <gtest/gtest.h>

#include <chrono>

#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/netns.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/orvik_api.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using common::logging::Level;
using common::logging::LogCapture;
using S = emu::PaxuStore;
using json = nlohmann::ordered_json;

constexpr const char* kNetOlt = "02:00:00:00:0a:31";

// Heartbeat template: an OAM Information PDU from the PON MAC with one Local
// Information TLV (maker OUI, vendor information 0x23), built by hand.
const emu::Bytes kHbtxGolden = {
    0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x07, 0x88, 0x09, 0x03, 0x00, 0x50, 0x00,
    0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x1b, 0x04, 0xb0, 0x2a, 0xea, 0x15, 0x00, 0x00, 0x00, 0x23};

// Each test calls adopt() first and then checks from two sides: model_ holds what the emulated
// port stored, was asked for and was sent, and the request count of p_ shows whether a call put
// any frame on the wire at all.
class PonPortNet : public AdoptedOltNet {
 protected:
  PonPortNet() : AdoptedOltNet(kNetOlt) {}
  // The API adopts the OLT on its default parts.
  std::shared_ptr<Olt> adopt(const std::string& release = "R4.1.0", emu::PonMode mode = emu::PonMode::Epon) {
    return adopt_with({release, mode, false, 5});
  }
  // Filters the model's write log down to one leaf and keeps the order of arrival. Writes that the
  // model refuses are in the log too, so the size counts attempts rather than accepted changes;
  // the burst profile test relies on this.
  std::vector<emu::OltPonPortModel::Write> writes_of(uint8_t branch, uint16_t leaf) const {
    std::vector<emu::OltPonPortModel::Write> out;
    for (auto& w : model_->writes())
      if (w.branch == branch && w.leaf == leaf) out.push_back(w);
    return out;
  }

};

namespace L = emu::pon_leaf;

TEST_F(PonPortNet, AdoptionBuildsThePortReadingEachLeafOnce) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  // Taken before any getter runs, so the counts cover just the reads made while the port was being
  // built.
  const auto reads = model_->read_counts();
  const std::pair<uint8_t, uint16_t> required[] = {
      {L::kBranchPonPort, L::kMacAddress},     {L::kBranchPonPort, L::kAdminState},
      {L::kBranchPonPort, L::kMtu},            {L::kBranchMpcp, L::kMpcpDsFecMode},
      {L::kBranchMpcp, L::kMpcpGrantSpacing},  {L::kBranchMpcp, L::kUsFecMode},
      {L::kBranchMpcp, L::kSyncTime},          {L::kBranchMpcp, L::kLaserOnTime},
      {L::kBranchMpcp, L::kLaserOffTime},      {L::kBranchMpcp, L::kMpcpDiscoveryState},
      {L::kBranchMpcp, L::kMpcpDiscoveryPeriod}};
  for (const auto& k : required) {
    // The test against end() has to come first: a leaf that was not read at all then fails the
    // expectation with its branch and leaf printed, instead of dereferencing the end iterator.
    auto it = reads.find(k);
    EXPECT_TRUE(it != reads.end() && it->second == 1) << int(k.first) << "/" << k.second;
  }
  // Adoption must also send the heartbeat template exactly once. The size is asserted, not merely
  // expected, because the next check indexes the first entry.
  const auto t = writes_of(L::kBranchOam, L::kHbtxTemplate);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].value, ec::octets(kHbtxGolden));
  EXPECT_TRUE(port->hbtxTemplateSent());
  const auto before = p_->request_count();
  EXPECT_EQ(port->getMtu(), 1518);
  EXPECT_EQ(p_->request_count(), before) << "a cached read sends no frame";
}

TEST_F(PonPortNet, GrantSpacingOnlyOnADisabledPort) {
  auto olt = adopt("R4.1.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  // The count is taken after adoption, whose own traffic would otherwise hide whether the refused
  // call sent something.
  const auto before = p_->request_count();
  LogCapture cap("WURO");
  // The port is still enabled here, so the setter must refuse by itself, with an error in the log
  // and without asking the OLT.
  EXPECT_FALSE(port->setGrantSpacing(100));
  EXPECT_TRUE(cap.has(Level::Error, "Must be disabled before changing the Grant Spacing"));
  EXPECT_EQ(p_->request_count(), before);
  // With the port disabled, the same value of 100 is accepted and ends up in the Save store. This
  // shows that the port state, not the value, caused the refusal above.
  ASSERT_TRUE(port->disablePort());
  EXPECT_TRUE(port->setGrantSpacing(100));
  EXPECT_EQ(model_->stored_uint(S::Save, L::kBranchMpcp, L::kMpcpGrantSpacing), 100u);
}

TEST_F(PonPortNet, MaxRoundTripTimeAppliesAtReset) {
  auto olt = adopt("R4.0.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  // The new value of 350 goes to the Pers store while the getter still reports the running 250.
  // Only the reset brings 350 into use, and the last read passes true to fetch it from the OLT
  // again.
  EXPECT_TRUE(port->setMaxRoundTripTime(350));
  EXPECT_EQ(model_->stored_uint(S::Pers, L::kBranchPonPort, L::kMaxRoundTripTime), 350u);
  EXPECT_EQ(port->getMaxRoundTripTime(), 250);
  p_->reset();
  EXPECT_EQ(port->getMaxRoundTripTime(true), 350);
}

TEST_F(PonPortNet, MaxRoundTripTime350IsRefusedOnR320) {
  auto olt = adopt("R3.2.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  const auto before = p_->request_count();
  // The same 350 that R4.0.0 accepts is turned down on R3.2.0. The unchanged request count proves
  // that the decision is made from the release, before any frame goes out.
  EXPECT_FALSE(port->setMaxRoundTripTime(350));
  EXPECT_EQ(p_->request_count(), before);
}

TEST_F(PonPortNet, RefusedUsFecPutsDsFecBack) {
  auto olt = adopt();
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  // setDsFec(false) changes downstream FEC first and upstream FEC after it. With the upstream
  // write refused, the downstream leaf sees two writes, first off and then on again, so the stored
  // value is back at 1 and the call reports failure.
  model_->refuse_set(L::kBranchMpcp, L::kUsFecMode);
  EXPECT_FALSE(port->setDsFec(false));
  EXPECT_EQ(model_->stored_uint(S::Pers, L::kBranchMpcp, L::kMpcpDsFecMode), 1u) << "Enabled again";
  EXPECT_EQ(writes_of(L::kBranchMpcp, L::kMpcpDsFecMode).size(), 2u);
}

TEST_F(PonPortNet, CountersAccumulateAndPassthruKeepsTheOltCounter) {
  // Branch and leaf under which the model keeps the counter that the port reports as "TX Frames
  // 64".
  constexpr uint8_t kGeneric = 0x6E;
  constexpr uint16_t kTx64 = 0x501B;
  auto olt = adopt("R2.3.0");
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  // The first read takes 5 from the OLT and clears it there. The OLT then counts 7 more, and the
  // second read returns the port's running total of 5 + 7 = 12.
  model_->set_counter(kGeneric, kTx64, 5);
  port->getAllCounters();
  EXPECT_EQ(model_->counter(kGeneric, kTx64), 0u) << "an ordinary read clears";
  model_->set_counter(kGeneric, kTx64, 7);
  const json c = port->getAllCounters();
  EXPECT_EQ(c.value("TX Frames 64", 0), 12);
  // The OLT was adopted in the default EPON mode, so the counter set has GATE frames and no OMCI
  // entry.
  EXPECT_TRUE(c.contains("TX GATEs"));
  EXPECT_FALSE(c.contains("RX OMCI"));
  model_->set_counter(kGeneric, kTx64, 3);
  // A passthru read returns the OLT's own 3, not 12 + 3 = 15. It neither clears the OLT counter
  // nor adds to the port's total, which is still 12 at the end.
  const json p = port->getAllCounters(true, false, true);
  EXPECT_EQ(p.value("TX Frames 64", 0), 3);
  EXPECT_EQ(model_->counter(kGeneric, kTx64), 3u) << "the keep bit leaves the OLT counter";
  EXPECT_EQ(port->ponPortCtrs().value("TX Frames 64"), 12u);
}

TEST_F(PonPortNet, BurstProfilesAreAllOrNothing) {
  auto olt = adopt("R4.1.0", emu::PonMode::Gpon);
  auto port = olt->ponPort();
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->mode(), "GPON");
  auto prof = [](int n, int len) {
    BurstOverheadProfile b;
    b.profNum = n;
    b.preambleLen = len;
    return b;
  };
  const auto before = p_->request_count();
  // Five profiles are one more than the limit of four. In the next call only the length of 200 is
  // out of range, yet the valid profiles 0 and 2 must not be sent either.
  EXPECT_FALSE(port->setBurstOverheadProfiles({prof(0, 104), prof(1, 104), prof(2, 104), prof(3, 104), prof(0, 50)}));
  EXPECT_FALSE(port->setBurstOverheadProfiles({prof(0, 104), prof(1, 200), prof(2, 104)}));
  EXPECT_EQ(p_->request_count(), before) << "nothing sent";
  model_->refuse_set(L::kBranchPloam, L::kBurstProfile0, emu::paxu::rc::kUnsupported);
  LogCapture cap("WURO");
  EXPECT_FALSE(port->setBurstOverheadProfiles({prof(0, 104), prof(1, 104), prof(2, 104)}));
  EXPECT_TRUE(cap.has(Level::Error, "Changing Burst Overhead Profiles is not supported on this OLT version"));
  // The four profile leaves are numbered consecutively from kBurstProfile0. The refused write of
  // profile 0 is the one attempt counted; profiles 1 and 2 must not follow it.
  int profile_sets = 0;
  for (int n = 0; n < 4; ++n) profile_sets += static_cast<int>(writes_of(L::kBranchPloam, L::kBurstProfile0 + n).size());
  EXPECT_EQ(profile_sets, 1) << "the refusal stops the rest";
}

TEST_F(PonPortNet, DisableAndReenableThroughTheApi) {
  auto olt = adopt();
  ASSERT_NE(olt, nullptr);
  ASSERT_TRUE(OrvikApi::disable_device(olt));
  EXPECT_FALSE(model_->admin_enabled());
  EXPECT_EQ(olt->ponPort()->getOperState(), false);
  // The model now takes two seconds to come up. The elapsed time shows that reenable_device waits
  // for the port instead of returning once the request is sent, and steady_clock keeps clock
  // adjustments out of the measurement.
  model_->set_enable_delay(2s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(OrvikApi::reenable_device(olt));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(model_->admin_enabled());
  EXPECT_EQ(olt->ponPort()->getOperState(), true);
}

}  // namespace
}  // namespace wuro
