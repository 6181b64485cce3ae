#include "testing/emulator/olt_cascading_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace olt_cascading_model_test {  // named: a unity batch must not carry its using-directives into the next file

using namespace paxu;
namespace cl = casc_leaf;

const char* kCmHost = "02:00:00:00:0f:41";

// One attribute of the OLT's answer: the byte after the leaf and the value.
struct CmVc {
  uint8_t code = 0;
  Bytes value{};
};

// An OLT with its object and cascading models, answering frames fed to it in
// the test's thread.
class CascadingModelTest : public TappedEmuFixture {
 protected:
  void make(const std::string& release, CascadingModelOptions o = {}) {
    PaxuOptions po;
    po.release = release;
    p_ = &PaxuPersonality::attach(emu_.add_device("02:00:00:00:0e:" + std::to_string(60 + devices_++)), po);
    objects_ = std::make_unique<OltObjectModel>(*p_);
    casc_ = std::make_unique<OltCascadingModel>(*p_, objects_.get(), o);
  }
  // One attribute of ETH Port 0, Get or Set, by hand: context, VD or VC, end.
  CmVc one(uint8_t opcode, uint8_t branch, uint16_t leaf, const Bytes* value = nullptr,
           uint16_t type = obj::kEthPort, uint32_t inst = 0) {
    forget_answers();
    Bytes body{kBranchObjectContext, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 4,
               static_cast<uint8_t>(inst >> 24), static_cast<uint8_t>(inst >> 16), static_cast<uint8_t>(inst >> 8),
               static_cast<uint8_t>(inst), branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)};
    if (value) {
      body.push_back(static_cast<uint8_t>(value->size()));
      body = cat(body, *value);
    }
    body = cat(body, Bytes{0, 0});
    emu_.receive(request_frame(p_->device()->mac(), parse_mac(kCmHost), from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode,
                               body));
    const auto a = answers();
    if (a.size() != 1) return {};
    const Bytes& f = a[0];
    // Header (22), the echoed object context (8), then branch, leaf, length or code.
    const size_t at = 22 + 8;
    if (f.size() < at + 4) return {};
    CmVc v{f[at + 3], {}};
    if (v.code < 0x80 && f.size() >= at + 4 + v.code)
      v.value.assign(f.begin() + static_cast<long>(at + 4), f.begin() + static_cast<long>(at + 4 + v.code));
    return v;
  }
  uint8_t set(uint16_t leaf, const Bytes& v) { return one(op::kSet, cl::kBranchCascading, leaf, &v).code; }
  CmVc get(uint16_t leaf) { return one(op::kGet, cl::kBranchCascading, leaf); }

  int devices_ = 0;
  PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OltObjectModel> objects_;
  std::unique_ptr<OltCascadingModel> casc_;
};

TEST_F(CascadingModelTest, ATimeoutAboveThePeriodIsRefusedEitherWay) {
  make("R4.1.0", {25000, 24000});
  // 40000 = 00 9c 40; the period stays 25000.
  EXPECT_EQ(set(cl::kResponseTimeout, from_hex("04 00 00 9c 40")), rc::kInvalidState);
  EXPECT_EQ(casc_->response_timeout(), 24000u);
  // A period of 22000 (55 f0) under the time-out of 24000.
  EXPECT_EQ(set(cl::kRequestPeriod, from_hex("02 55 f0")), rc::kInvalidState);
  EXPECT_EQ(casc_->request_period(), 25000u);
  EXPECT_EQ(set(cl::kResponseTimeout, from_hex("02 4e 20")), rc::kNoError);  // 20000
  EXPECT_EQ(set(cl::kRequestPeriod, from_hex("02 55 f0")), rc::kNoError);
  EXPECT_EQ(casc_->response_timeout(), 20000u);
  EXPECT_EQ(casc_->request_period(), 22000u);
  // The configured role shows as the operational one.
  EXPECT_EQ(set(cl::kAdminState, from_hex("01 01")), rc::kNoError);
  EXPECT_EQ(to_hex(get(cl::kOperState).value), to_hex(from_hex("01 01")));
}

TEST_F(CascadingModelTest, FaultReportsClearAsTheyAreRead) {
  make("R4.1.0");
  casc_->set_duplicate_master(1);
  EXPECT_EQ(to_hex(get(cl::kDuplicateMaster).value), "01 01");
  EXPECT_EQ(to_hex(get(cl::kDuplicateMaster).value), "01 00");
  casc_->set_faulty_slaves({3}, 2, 1);
  // missed: a sequence of one number; late, unexpected.
  EXPECT_EQ(to_hex(get(cl::kFaultySlaves).value), "02 01 03 01 02 01 01");
  EXPECT_EQ(to_hex(get(cl::kFaultySlaves).value), "80 02 ff ff 02 ff ff");
  casc_->set_slave_delays({{3, 1200, 800}});
  EXPECT_EQ(to_hex(get(cl::kSlaveDelays).value), "08 01 03 02 04 b0 02 03 20");
  EXPECT_EQ(to_hex(get(cl::kSlaveDelays).value), "03 80 80 80");
}

TEST_F(CascadingModelTest, TheCascadingControlComesWithR300) {
  make("R3.0.0", {100000, 20000, 384000, 7000000, 300000});
  ASSERT_TRUE(casc_->traffic_control());
  const uint32_t ctl = *casc_->traffic_control();
  const Bytes refs = get(cl::kTrafficControlRefs).value;
  EXPECT_EQ(refs, ec::oc(obj::kTrafficControl, ctl));
  EXPECT_EQ(to_hex(one(op::kGet, obj_leaf::kBranchTrafficControl, obj_leaf::kSchedulingPolicy, nullptr,
                       obj::kTrafficControl, ctl)
                       .value),
            "01 06");
  const auto prof = casc_->control_profile();
  ASSERT_TRUE(prof);
  const auto values = objects_->profile(*prof);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->numbers.at("Best Effort Rate"), 7000000u);
  EXPECT_EQ(values->numbers.at("Best Effort MBS"), 300000u);
  EXPECT_EQ(objects_->profile_references(*prof), (std::vector<uint32_t>{ctl}));

  make("R2.3.0");
  EXPECT_FALSE(casc_->traffic_control());
  EXPECT_EQ(get(cl::kAdminState).code, rc::kUnsupported);
}

}  // namespace olt_cascading_model_test
}  // namespace testkit::emu
