/*
 * Drives the PON port model with hand-built PAXU frames and checks both the answered bytes and
 * what the model says its stores hold. A test calls make() to get a fresh OLT of one mode and
 * release, then get() or set(), which build a frame, feed it to the emulator and return the single
 * answer as hex text. Expected strings start with the VC length or are a bare one-byte code such
 * as 80 or 86. Tests that follow a value over a reset write it to PERS or SAVE first and compare
 * RAM before and after. The last test needs no emulator and walks the leaf table for each known
 * release and both modes.
 */
#include "testing/emulator/olt_pon_port_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "testing/emulator/paxu_ec_reader.h"
#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu::paxu {
namespace olt_pon_port_model_test {  // named: a unity batch must not carry its using-directives into the next file

using namespace std::chrono_literals;
using namespace pon_leaf;

const char* kPonHost = "02:00:00:00:0f:01";
// Goes in front of each request body and comes back in the answer; answer_of() counts on its 8
// bytes when it looks for the first VC.
const Bytes kPonCtx = from_hex("0c 00 07 04 00 00 00 00");

Bytes pon_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A leaf number goes out high byte first: branch 0xCC with leaf 0x5001 becomes cc 50 01.
Bytes pon_vd(uint8_t branch, uint16_t leaf) {
  return Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)};
}

// The length takes one byte here, so v must stay below 128 bytes: from 0x80 on, that byte reads as
// a code, as answer_of() shows.
Bytes pon_vc(uint8_t branch, uint16_t leaf, const Bytes& v) {
  return pon_cat(Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf),
                       static_cast<uint8_t>(v.size())},
                 v);
}

// An OLT of one mode and release with its PON port model, answering frames
// fed to it in the test's thread; the personality runs on an auto-advancing
// test clock, so an enable delay passes at once and shows on the clock.
class PonPortModelTest : public TappedEmuFixture {
 protected:
  PonPortModelTest() { clock_.set_auto_advance(true); }

  // May be called repeatedly in one test. Each call gives a new device, personality and model, so
  // stores, counters and armed refusals do not carry over from the call before.
  void make(PonMode mode, const std::string& release, common::Clock::duration enable_delay = {}) {
    // The old model goes first because its destructor takes its hooks out of the personality it
    // was built on, and p_ is about to point at another one.
    model_.reset();
    PaxuOptions po;
    po.release = release;
    po.clock = &clock_;
    p_ = &PaxuPersonality::attach(emu_.add_device(next_mac()), po);
    PonPortOptions o;
    o.mode = mode;
    o.enable_delay = enable_delay;
    model_ = std::make_unique<OltPonPortModel>(*p_, o);
    // Later checks count answers, so anything captured up to here must not be mistaken for a
    // reply.
    forget_answers();
  }
  // Each make() adds a device of its own.
  std::string next_mac() { return "02:00:00:00:0e:" + std::to_string(10 + devices_++); }

  void request(uint8_t opcode, const Bytes& body) {
    // With no device attached the frame goes to the all-zero MAC instead of dereferencing null.
    const Mac olt = p_->device() ? p_->device()->mac() : Mac{};
    emu_.receive(request_frame(olt, parse_mac(kPonHost), from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode,
                               pon_cat(pon_cat(kPonCtx, body), Bytes{0, 0})));
  }
  // The one VC answered for a single-VD Get or single-VC Set: its bytes
  // after the branch and leaf (length and value, or the code).
  std::string answer_of(uint8_t opcode, const Bytes& body) {
    // Earlier answers are dropped because exactly one is accepted below.
    forget_answers();
    request(opcode, body);
    auto a = answers();
    // None and several both end here. The words returned can never equal a hex string, so the
    // comparison in the test fails and prints them.
    if (a.size() != 1) return "no answer";
    const Bytes& f = a[0];
    // 22 bytes of headers, the 8 of the context, then branch (1) and leaf (2): the length or code
    // byte is at offset 33.
    const size_t at = 22 + 8 + 3;
    if (f.size() <= at) return "short";
    const uint8_t lb = f[at];
    // 1 to 127 is a plain length, 0 stands for 128, and from 0x80 on the byte is a code with no
    // value behind it. So 02 01 08 comes back whole, while a1 comes back as that one byte.
    const size_t len = lb < 0x80 ? (lb == 0 ? 128 : lb) : 0;
    return to_hex(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 1 + len)));
  }
  // The opcode picks the store, for example op::kGetPers. The leaf goes out as given, so a caller
  // may set its top bit to ask that a counter be kept.
  std::string get(uint8_t branch, uint16_t leaf, uint8_t opcode = op::kGet) {
    return answer_of(opcode, pon_vd(branch, leaf));
  }
  // v is the VC value with its inner length bytes already in place, as ec::ui() makes it; the VC
  // length is added here. Success reads "80".
  std::string set(uint8_t branch, uint16_t leaf, const Bytes& v, uint8_t opcode = op::kSet) {
    return answer_of(opcode, pon_vc(branch, leaf, v));
  }

  common::ManualClock clock_;
  // Added to 10 to make the last MAC byte as two digits, so one test can make 90 devices (10 to
  // 99) before the text grows to three digits.
  int devices_ = 0;
  PaxuPersonality* p_ = nullptr;
  // As a member of the derived fixture it is destroyed before the inherited emu_, whose devices
  // the personalities are attached to; the personality has to outlive the model.
  std::unique_ptr<OltPonPortModel> model_;
};

// Most cases sit in pairs on either side of a change: the maximum round-trip time answers a1 on
// R2.1.0 and 02 01 fa, a one-byte 250, on R2.2.0. Others ask for a leaf of the opposite mode and
// expect a1.
TEST_F(PonPortModelTest, LeavesFollowTheModeAndTheRelease) {
  struct Case {
    PonMode mode;
    const char* release;
    uint8_t branch;
    uint16_t leaf;
    const char* want;  // the answered length and value, or a code
  } cases[] = {
      {PonMode::Epon, "R4.1.0", kBranchMpcp, kMpcpGrantSpacing, "02 01 08"},
      {PonMode::Epon, "R4.1.0", kBranchPloam, kPloamGrantSpacing, "a1"},
      {PonMode::Gpon, "R4.1.0", kBranchPloam, kPloamGrantSpacing, "02 01 10"},
      {PonMode::Gpon, "R4.1.0", kBranchMpcp, kUsFecMode, "a1"},
      {PonMode::Epon, "R2.1.0", kBranchPonPort, kMaxRoundTripTime, "a1"},
      {PonMode::Epon, "R2.2.0", kBranchPonPort, kMaxRoundTripTime, "02 01 fa"},
      {PonMode::Epon, "R4.0.0", kBranchPonPort, kSfpTxDisableIgnore, "a1"},
      {PonMode::Epon, "R4.1.0", kBranchPonPort, kSfpTxDisableIgnore, "02 01 02"},
      {PonMode::Gpon, "R4.0.0", kBranchPloam, kPonTag, "a1"},
      {PonMode::Gpon, "R4.1.0", kBranchPloam, kPonTag, "09 08 00 00 00 00 00 00 00 00"},
      {PonMode::Gpon, "R3.2.0", kBranchPloam, kPloamSpeedSelection, "a1"},
      {PonMode::Gpon, "R4.0.0", kBranchPloam, kPloamSpeedSelection, "07 06 02 27 10 02 27 10"},
      {PonMode::Gpon, "R3.1.0", kBranchPloam, kDegradedOnuThreshold, "04 01 14 01 64"},
      {PonMode::Gpon, "R3.1.1", kBranchPloam, kDegradedOnuThreshold, "08 01 14 01 64 01 14 01 64"},
      {PonMode::Gpon, "R4.0.0", kBranchPloam, kBurstProfile0, "06 01 01 01 68 01 01"},
      {PonMode::Gpon, "R4.1.0", kBranchPloam, kBurstProfile0,
       "18 01 01 01 68 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60"},
      {PonMode::Gpon, "R4.1.0", kBranchProtection, kHoldoverState, "a1"},
      {PonMode::Gpon, "R5.0.0", kBranchProtection, kHoldoverState, "02 01 02"},
      {PonMode::Epon, "R5.0.0", kBranchProtection, kClusterFail, "04 01 00 01 00"},
      {PonMode::Epon, "R2.2.0", kBranchProtection, kTriggerState, "a1"},
      {PonMode::Epon, "R2.3.0", kBranchProtection, kTriggerState, "02 01 02"},
      {PonMode::Epon, "R3.0.1", kBranchPriorityMap, kSharedPolicer, "a1"},
      {PonMode::Epon, "R3.1.0", kBranchPriorityMap, kSharedPolicer, "02 01 02"},
      {PonMode::Gpon, "R3.1.0", kBranchPriorityMap, kSharedPolicer, "02 01 01"},
      {PonMode::Gpon, "R3.0.1", kBranchOmci, 0x5001, "a1"},
      {PonMode::Epon, "R4.1.0", kBranchOmci, 0x5001, "a1"},
      {PonMode::Epon, "R1.2.0", kBranchOam, kHbtxTemplate, "01 80"},
      {PonMode::Gpon, "R1.2.1", kBranchPonPort, kDataLinkAutoProvisioning, "02 01 02"},
      {PonMode::Epon, "R1.3.0", kBranchPonPort, kDataLinkAutoProvisioning, "a1"},
  };
  // Mode and release are fixed when a model is built, so each case needs an OLT of its own.
  for (const auto& c : cases) {
    make(c.mode, c.release);
    EXPECT_EQ(get(c.branch, c.leaf), c.want)
        << (c.mode == PonMode::Epon ? "EPON " : "GPON ") << c.release << " " << std::hex << int(c.branch) << "/"
        << c.leaf;
  }

  // The PON port's MAC is the OLT's plus one, also in SYST; the device names the mode.
  make(PonMode::Gpon, "R4.1.0");
  Mac want = p_->device()->mac();
  want[5] = static_cast<uint8_t>(want[5] + 1);
  // The VC length is 7: one inner length byte and the six bytes of the MAC.
  EXPECT_EQ(get(kBranchPonPort, kMacAddress), "07 " + to_hex(ec::mac(want)));
  EXPECT_EQ(model_->stored(PaxuStore::Syst, kBranchPonPort, kMacAddress), ec::mac(want));
  // Read straight from the personality, not over a frame: 2 is PonMode::Gpon, which the model
  // wrote to the Device object when it was built.
  EXPECT_EQ(p_->get(PaxuAttrKey{obj::kDevice, 0, kBranchDevice, 0x0002}), ec::ui(2));
}

TEST_F(PonPortModelTest, CountersAreDistinctAndClearOnReadUnlessKept) {
  for (PonMode mode : {PonMode::Epon, PonMode::Gpon}) {
    make(mode, "R4.1.0");
    std::set<uint64_t> seen;
    for (const auto& row : model_->counter_leaves()) {
      const auto v = model_->counter(row.branch, row.leaf);
      ASSERT_TRUE(v) << row.name;
      // Staying above 2000 keeps these seeds apart from the NNI's, so a value read from the wrong
      // port shows up as wrong.
      EXPECT_GT(*v, 2000u) << row.name << ": not among the NNI's";
      EXPECT_TRUE(seen.insert(*v).second) << row.name << " repeats " << *v;
    }
    EXPECT_EQ(seen.size(), mode == PonMode::Epon ? 58u : 71u);
  }

  // keep_bit is what the request asks for and kept is what must happen. They differ on R2.2.0,
  // where the bit is sent but the counter is cleared all the same.
  struct Case {
    const char* release;
    uint8_t branch;
    uint16_t leaf;
    bool keep_bit;
    bool kept;
  } cases[] = {
      {"R2.3.0", 0x6E, 0x501B, false, false}, {"R2.3.0", 0x6E, 0x501B, true, true},
      {"R2.2.0", 0x6E, 0x501B, true, false},  {"R4.1.0", kBranchMpcp, 0x5001, true, true},
      {"R2.3.0", kBranchPonPort, kPonFecSeconds, false, false}, {"R2.3.0", kBranchPonPort, kPonFecSeconds, true, true},
      {"R2.2.0", kBranchPonPort, kPonFecSeconds, true, false},
  };
  for (const auto& c : cases) {
    make(PonMode::Epon, c.release);
    model_->set_counter(c.branch, c.leaf, 5);
    // The keep bit is the top bit of the leaf on the wire: 0x501B becomes 0xD01B. The model is
    // still asked by the plain leaf below.
    const uint16_t leaf = static_cast<uint16_t>(c.leaf | (c.keep_bit ? 0x8000 : 0));
    EXPECT_EQ(get(c.branch, leaf), "02 01 05") << c.release << " " << c.leaf;
    EXPECT_EQ(model_->counter(c.branch, c.leaf), c.kept ? 5u : 0u) << c.release << " " << c.leaf << " keep "
                                                                   << c.keep_bit;
  }

  // 5, then 7: what an accumulating reader adds up to 12.
  make(PonMode::Epon, "R4.1.0");
  model_->set_counter(kBranchMpcp, 0x5001, 5);
  EXPECT_EQ(get(kBranchMpcp, 0x5001), "02 01 05");
  model_->set_counter(kBranchMpcp, 0x5001, 7);
  EXPECT_EQ(get(kBranchMpcp, 0x5001), "02 01 07");
  // The read before returned 7 and cleared it, so nothing is left.
  EXPECT_EQ(get(kBranchMpcp, 0x5001), "02 01 00");
}

// Elapsed time is read from the test clock, which jumps over the 2 s at once. Comparing it before
// and after a Set shows whether that Set was held back.
TEST_F(PonPortModelTest, OperationalStateFollowsAdminAfterTheEnableDelay) {
  make(PonMode::Epon, "R4.1.0", 2s);
  EXPECT_EQ(get(kBranchPonPort, kOperState), "02 01 01");
  auto t0 = clock_.now();
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(2)), "80");
  EXPECT_EQ(clock_.now(), t0) << "disabling is quick";
  EXPECT_FALSE(model_->admin_enabled());
  EXPECT_EQ(get(kBranchPonPort, kOperState), "02 01 02");

  t0 = clock_.now();
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(1)), "80");
  EXPECT_EQ(clock_.now() - t0, 2s) << "the enable is answered after its delay";
  EXPECT_TRUE(model_->oper_enabled());
  EXPECT_EQ(get(kBranchPonPort, kOperState), "02 01 01");

  // The delay belongs to the change from disabled to enabled, so repeating the enable is answered
  // with no time passing.
  t0 = clock_.now();
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(1)), "80");
  EXPECT_EQ(clock_.now(), t0) << "already enabled";
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(3)), "86");
  // The number is 1, a valid state, but it is sent three bytes wide; the width alone gets it
  // refused.
  EXPECT_EQ(set(kBranchPonPort, kAdminState, from_hex("03 00 00 01")), "86") << "width 3";

  // The delay is settable: now the enable is quick.
  model_->set_enable_delay(0ms);
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(2)), "80");
  t0 = clock_.now();
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(1)), "80");
  EXPECT_EQ(clock_.now(), t0);
  EXPECT_TRUE(model_->oper_enabled());

  // A PERS write of the admin state moves nothing until a reset.
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(2), op::kSetPers), "80");
  EXPECT_TRUE(model_->oper_enabled());
  p_->set_reset_quiet(0ms);
  p_->reset();
  // The reset copies the 2 held in PERS to RAM, and the Operational State follows it down.
  EXPECT_FALSE(model_->admin_enabled());
  EXPECT_EQ(get(kBranchPonPort, kOperState), "02 01 02");
}

TEST_F(PonPortModelTest, RefusedWritesAndWhatEachStoreHolds) {
  make(PonMode::Epon, "R4.0.0");
  // No count is given, so the refusal stays armed until clear_refusal() below.
  model_->refuse_set(kBranchMpcp, kUsFecMode, rc::kBadParameters);
  EXPECT_EQ(set(kBranchMpcp, kMpcpDsFecMode, ec::ui(2), op::kSetPers), "80");
  EXPECT_EQ(set(kBranchMpcp, kUsFecMode, ec::ui(2), op::kSetPers), "86");
  EXPECT_EQ(get(kBranchMpcp, kUsFecMode), "02 01 01") << "reads are answered";
  EXPECT_EQ(model_->stored_uint(PaxuStore::Pers, kBranchMpcp, kMpcpDsFecMode), 2u);
  // A refused Set leaves no trace in the store. It still appears in writes(), as the check of w[1]
  // further down shows.
  EXPECT_FALSE(model_->stored(PaxuStore::Pers, kBranchMpcp, kUsFecMode));
  EXPECT_EQ(model_->stored_uint(PaxuStore::Ram, kBranchMpcp, kMpcpDsFecMode), 1u) << "running value until a reset";
  model_->clear_refusal(kBranchMpcp, kUsFecMode);
  EXPECT_EQ(set(kBranchMpcp, kUsFecMode, ec::ui(2), op::kSetPers), "80");

  // Max RTT to PERS: RAM keeps 250 until the reset applies PERS.
  EXPECT_EQ(set(kBranchPonPort, kMaxRoundTripTime, ec::ui(350), op::kSetPers), "80");
  // 0xfa is 250, the RAM value; the next line reads 0x015e, the 350 waiting in PERS.
  EXPECT_EQ(get(kBranchPonPort, kMaxRoundTripTime), "02 01 fa");
  EXPECT_EQ(get(kBranchPonPort, kMaxRoundTripTime, op::kGetPers), "03 02 01 5e");
  EXPECT_EQ(set(kBranchPonPort, kAdminState, ec::ui(2)), "80") << "grant spacing waits for a disabled port";
  EXPECT_EQ(set(kBranchMpcp, kMpcpGrantSpacing, ec::ui(100), op::kSetSave), "80");
  p_->set_reset_quiet(0ms);
  p_->reset();
  EXPECT_EQ(get(kBranchPonPort, kMaxRoundTripTime), "03 02 01 5e");
  EXPECT_EQ(model_->stored_uint(PaxuStore::Ram, kBranchMpcp, kMpcpGrantSpacing), 100u) << "SAVE applied too";
  EXPECT_EQ(model_->stored_uint(PaxuStore::Ram, kBranchMpcp, kUsFecMode), 2u);

  // The record of reads and writes.
  const auto reads = model_->read_counts();
  // Two Gets before the reset, one of them from PERS, and one after it: the stores are counted
  // together and the record survives the reset.
  EXPECT_EQ(reads.at({kBranchPonPort, kMaxRoundTripTime}), 3);
  EXPECT_EQ(reads.at({kBranchMpcp, kUsFecMode}), 1);
  // This leaf was only looked at through stored_uint(), which sends no request and so is not
  // counted.
  EXPECT_EQ(reads.count({kBranchMpcp, kMpcpDsFecMode}), 0u);
  const auto w = model_->writes();
  // One entry for each set() above, the refused one included: four to PERS, then the Admin State
  // to RAM and the grant spacing to SAVE.
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[1].leaf, kUsFecMode);
  EXPECT_EQ(w[1].store, PaxuStore::Pers);
  EXPECT_EQ(w[5].store, PaxuStore::Save);
  EXPECT_EQ(w[5].value, ec::ui(100));
}

// ---- PON PHY settings ----

TEST_F(PonPortModelTest, DisabledOnlySettingsWaitForADisabledPortAndSaveRunsAtOnce) {
  struct Case {
    PonMode mode;
    uint8_t branch;
    uint16_t leaf;
  };
  const std::vector<Case> cases = {
      {PonMode::Gpon, kBranchPloam, kPloamGrantSpacing}, {PonMode::Epon, kBranchMpcp, kMpcpGrantSpacing},
      {PonMode::Epon, kBranchMpcp, kSyncTime},           {PonMode::Epon, kBranchMpcp, kLaserOnTime},
      {PonMode::Epon, kBranchMpcp, kLaserOffTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    make(c.mode, "R4.1.0");
    // Taken from the model because the power-on value differs from leaf to leaf; only its staying
    // the same matters.
    const auto before = model_->stored_uint(PaxuStore::Ram, c.branch, c.leaf);
    EXPECT_EQ(set(c.branch, c.leaf, ec::ui(20), op::kSetSave), "a6") << "Invalid State";
    EXPECT_EQ(set(c.branch, c.leaf, ec::ui(20)), "a6");
    EXPECT_EQ(model_->stored_uint(PaxuStore::Ram, c.branch, c.leaf), before);
    EXPECT_FALSE(model_->stored(PaxuStore::Save, c.branch, c.leaf));
    // The steps after this mean nothing on an enabled port, so the test stops here if the disable
    // fails.
    ASSERT_EQ(set(kBranchPonPort, kAdminState, ec::ui(2)), "80");
    EXPECT_EQ(set(c.branch, c.leaf, ec::ui(20), op::kSetSave), "80");
    EXPECT_EQ(model_->stored_uint(PaxuStore::Ram, c.branch, c.leaf), 20u) << "running at once";
    EXPECT_EQ(model_->stored_uint(PaxuStore::Save, c.branch, c.leaf), 20u);
    p_->set_reset_quiet(0ms);
    p_->reset();
    // The disable went to RAM only, so the port comes back enabled. The saved 20 is applied all
    // the same: the rule about a disabled port holds for Sets, not for what a reset loads.
    EXPECT_TRUE(model_->admin_enabled());
    EXPECT_EQ(model_->stored_uint(PaxuStore::Ram, c.branch, c.leaf), 20u) << "and kept over a reset";
  }
}

TEST_F(PonPortModelTest, SavedThresholdsRunAtOnce) {
  make(PonMode::Gpon, "R4.1.0");
  // Four one-byte numbers, 30, 200, 20 and 100, where power-on has 20, 100, 20, 100. Only the
  // first pair changes, enough to tell the new value from the old.
  const Bytes th = from_hex("01 1e 01 c8 01 14 01 64");
  EXPECT_EQ(set(kBranchPloam, kDegradedOnuThreshold, th, op::kSetSave), "80");
  EXPECT_EQ(model_->stored(PaxuStore::Ram, kBranchPloam, kDegradedOnuThreshold), th);
}

// Values are tried at the edge of what is accepted: discovery periods of 100 and 10000 pass while
// 99 and 10001 do not, and a round-trip time of 350 is refused on R3.2.0 but taken on R4.0.0.
TEST_F(PonPortModelTest, RoundTripTimesAndDiscoveryPeriodsTheReleaseAccepts) {
  struct Case {
    const char* release;
    uint8_t opcode, branch;
    uint16_t leaf;
    uint64_t value;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"R2.2.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 150, "80"},
      {"R2.2.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 450, "80"},
      {"R3.2.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 350, "86"},
      {"R4.0.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 350, "80"},
      {"R4.1.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 650, "86"},
      {"R5.0.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 650, "80"},
      {"R5.0.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 40450, "80"},
      {"R5.0.0", op::kSetPers, kBranchPonPort, kMaxRoundTripTime, 300, "86"},
      {"R2.3.0", op::kSet, kBranchPloam, kPloamDiscoveryPeriod, 100, "80"},
      {"R2.3.0", op::kSet, kBranchPloam, kPloamDiscoveryPeriod, 99, "86"},
      {"R2.2.0", op::kSet, kBranchPloam, kPloamDiscoveryPeriod, 100, "86"},
      {"R2.2.0", op::kSet, kBranchPloam, kPloamDiscoveryPeriod, 1000, "80"},
      {"R4.1.0", op::kSet, kBranchPloam, kPloamDiscoveryPeriod, 10000, "80"},
      {"R4.1.0", op::kSet, kBranchPloam, kPloamDiscoveryPeriod, 10001, "86"},
      {"R2.2.0", op::kSet, kBranchMpcp, kMpcpDiscoveryPeriod, 500, "86"},
      {"R2.3.0", op::kSet, kBranchMpcp, kMpcpDiscoveryPeriod, 500, "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + std::to_string(c.value));
    // MPCP leaves exist only on an EPON port. The other cases run as GPON, which has both the
    // PLOAM leaves and the round-trip time.
    make(c.branch == kBranchMpcp ? PonMode::Epon : PonMode::Gpon, c.release);
    EXPECT_EQ(set(c.branch, c.leaf, ec::ui(c.value), c.opcode), c.answer);
  }
}

TEST_F(PonPortModelTest, AnEmptyBurstPatternIsTheDefaultAfterTheReset) {
  make(PonMode::Gpon, "R4.1.0");
  // Profile 1: preamble length 120, patterns empty; profile 2: its own preamble.
  EXPECT_EQ(set(kBranchPloam, kBurstProfile0 + 1, from_hex("01 01 01 78 01 01 80 80"), op::kSetPers), "80");
  // Only the second pattern is empty (80) here, so after the reset the first must still be 01 to
  // 08 and just the second becomes the default.
  EXPECT_EQ(set(kBranchPloam, kBurstProfile0 + 2, from_hex("01 01 01 78 01 01 08 01 02 03 04 05 06 07 08 80"),
                op::kSetPers),
            "80");
  // A PERS write leaves RAM alone: the preamble length is still 0x68, or 104, not the 0x78, or
  // 120, just written. The leading 18 is the length, 24: six bytes of numbers and two patterns of
  // nine.
  EXPECT_EQ(get(kBranchPloam, kBurstProfile0 + 1),
            "18 01 02 01 68 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60")
      << "running as before";
  p_->set_reset_quiet(0ms);
  p_->reset();
  EXPECT_EQ(get(kBranchPloam, kBurstProfile0 + 1),
            "18 01 01 01 78 01 01 08 94 61 02 fc 66 ed 27 17 08 4b 63 e1 ac af 91 63 60");
  EXPECT_EQ(get(kBranchPloam, kBurstProfile0 + 2),
            "18 01 01 01 78 01 01 08 01 02 03 04 05 06 07 08 08 4b 63 e1 ac af 91 63 60");
}

TEST_F(PonPortModelTest, AnArmedReadFaultAndTheDeactivateRecord) {
  make(PonMode::Gpon, "R4.1.0");
  // A count of 1 uses the fault up on the first Get; the later call without a count lasts until it
  // is cleared.
  model_->fail_get(kBranchPloam, kPonTag, rc::kUndetermined, 1);
  EXPECT_EQ(get(kBranchPloam, kPonTag), "a0");
  EXPECT_EQ(get(kBranchPloam, kPonTag), "09 08 00 00 00 00 00 00 00 00") << "once only";
  model_->fail_get(kBranchPloam, kPonTag);
  EXPECT_EQ(set(kBranchPloam, kPonTag, from_hex("08 01 02 03 04 05 06 07 08"), op::kSetPers), "80")
      << "Sets are answered";
  EXPECT_EQ(get(kBranchPloam, kPonTag), "a0");
  model_->clear_refusal(kBranchPloam, kPonTag);
  // clear_refusal() lifts an armed read fault as well. The zeros are right even after the Set,
  // which went to PERS while this Get reads RAM.
  EXPECT_EQ(get(kBranchPloam, kPonTag), "09 08 00 00 00 00 00 00 00 00");

  EXPECT_EQ(set(kBranchPloam, kDeactivateOnuId, ec::ui(5)), "80");
  EXPECT_EQ(set(kBranchPloam, kDeactivateOnuId, ec::ui(7)), "80");
  EXPECT_EQ(model_->deactivated_onu_ids(), (std::vector<uint64_t>{5, 7}));
}

TEST(PonPortModelTable, RowsAreUniquePerReleaseAndNamed) {
  // Per mode and release no leaf is listed twice, every row is named, and a
  // power-on value given parses as containers.
  for (const auto& release : PaxuPersonality::releases()) {
    for (PonMode mode : {PonMode::Epon, PonMode::Gpon}) {
      PaxuPersonality p(PaxuOptions{.release = release, .seed_file = ""});
      // This personality is attached to no device, so there is no OLT MAC to derive the port's
      // from and one is passed in.
      OltPonPortModel m(p, PonPortOptions{mode, parse_mac("02:00:00:00:0e:02"), true, {}});
      std::set<std::pair<uint8_t, uint16_t>> keys;
      for (const auto& row : m.leaves()) {
        // The whole table may hold several rows for one leaf, each for a span of releases.
        // leaves() has already picked by mode and release, so a repeat here means two spans
        // overlap.
        EXPECT_TRUE(keys.insert({row.branch, row.leaf}).second) << release << " " << row.name;
        EXPECT_NE(std::string(row.name), "");
        // A row may have no power-on value, and from_hex() must not be handed a null.
        if (row.value) {
          EXPECT_EQ(walk_ecs(from_hex(row.value)).error, EcError::None) << row.name;
        }
      }
    }
  }
  // The constructor throws when the personality's release is not one the model knows, rather than
  // building a port with no fitting leaves.
  EXPECT_THROW(OltPonPortModel(*std::make_unique<PaxuPersonality>(PaxuOptions{.release = "", .seed_file = ""}),
                               PonPortOptions{}),
               std::invalid_argument);
}

}  // namespace olt_pon_port_model_test
}  // namespace testkit::emu::paxu
