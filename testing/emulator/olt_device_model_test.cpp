/*
 * Checks the device model from the host's side of the wire. A test changes a reading through the
 * model or sends a Set, and the fixture builds the request by hand, feeds it to the emulator and
 * cuts the single answer apart. Readings are compared as raw bytes, so an encoding mistake cannot
 * cancel itself out in a matching decoder; Sets are judged by their return code and by what the
 * stores hold afterwards.
 */
#include "testing/emulator/olt_device_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu {
namespace olt_device_model_test {  // named: a unity batch must not carry its using-directives into the next file

using namespace paxu;
namespace dl = dev_leaf;

const char* kDmHost = "02:00:00:00:0f:51";

// code is the byte after the leaf: a length below 0x80, in which case value holds the data, or a
// return code from 0x80 up.
struct DmVc {
  uint8_t code = 0;
  Bytes value{};
};

// An OLT with its device model, answering frames fed to it in the test's thread.
class DeviceModelTest : public TappedEmuFixture {
 protected:
  void SetUp() override {
    p_ = &PaxuPersonality::attach(emu_.add_device("02:00:00:00:0e:71"));
    model_ = std::make_unique<OltDeviceModel>(*p_);
  }
  // One attribute, Get or Set of a store, by hand: context, VD or VC, end.
  DmVc one(uint8_t opcode, uint16_t type, uint8_t branch, uint16_t leaf, const Bytes* value = nullptr) {
    // Earlier answers are dropped so that the count below covers this request alone.
    forget_answers();
    // The object context takes 8 bytes: branch, two type bytes, length 4 and a 32-bit instance of
    // 0. The attribute's branch and its big-endian leaf follow.
    Bytes body{kBranchObjectContext, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 4, 0, 0, 0, 0,
               branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)};
    // A Get ends after the leaf. A Set adds one length byte and the data, so VID 100 (01 64) is
    // sent as 02 01 64.
    if (value) {
      body.push_back(static_cast<uint8_t>(value->size()));
      body = cat(body, *value);
    }
    body = cat(body, Bytes{0, 0});
    emu_.receive(request_frame(p_->device()->mac(), parse_mac(kDmHost), from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode,
                               body));
    const auto a = answers();
    // With no answer, or more than one, the result has code 0 and no data, so the byte comparisons
    // in the tests fail.
    if (a.size() != 1) return {};
    const Bytes& f = a[0];
    // The answer's attribute starts at offset 30; its branch and leaf fill 30 to 32, the length or
    // code is at 33 and data starts at 34.
    const size_t at = 22 + 8;  // header, the echoed object context
    if (f.size() < at + 4) return {};
    DmVc v{f[at + 3], {}};
    // If the frame is shorter than the length claims, value stays empty instead of being read past
    // the end.
    if (v.code < 0x80 && f.size() >= at + 4 + v.code)
      v.value.assign(f.begin() + static_cast<long>(at + 4), f.begin() + static_cast<long>(at + 4 + v.code));
    return v;
  }

  PaxuPersonality* p_ = nullptr;
  // Destroyed before the inherited emu_, so the model can still remove its hooks from the
  // personality.
  std::unique_ptr<OltDeviceModel> model_;
};

TEST_F(DeviceModelTest, PowerRecordsInTheirTwoForms) {
  model_->set_receive_power_nw100(3);
  EXPECT_EQ(to_hex(one(op::kGet, obj::kPonPort, dl::kBranchEnv, dl::kReceivePower).value), "01 03");
  // -123 in one byte, behind the empty nW100.
  model_->set_receive_power_decidbm(-123);
  EXPECT_EQ(to_hex(one(op::kGet, obj::kPonPort, dl::kBranchEnv, dl::kReceivePower).value), "80 01 85");
  model_->set_transmit_power_nw100(10000);
  EXPECT_EQ(to_hex(one(op::kGet, obj::kPonPort, dl::kBranchEnv, dl::kTransmitPower).value), "02 27 10");
}

TEST_F(DeviceModelTest, RecordsOfTheDeviceBranch) {
  model_->set_hardware_failure(3, {1}, "bias");
  // Read as 01 03 (current 3), 02 01 01 (a two-byte list holding code 1), 04 and "bias", then 80
  // for the empty list of previous details.
  EXPECT_EQ(to_hex(one(op::kGet, obj::kDevice, kBranchDevice, dl::kHardwareFailure).value),
            "01 03 02 01 01 04 62 69 61 73 80");
  model_->set_warranty_seal(2, "", 17, 5, 4);
  EXPECT_EQ(to_hex(one(op::kGet, obj::kDevice, kBranchDevice, dl::kWarrantySeal).value), "01 02 80 01 11 01 05 01 04");
}

TEST_F(DeviceModelTest, FailedBootLogLivesInSaveAndCanBeUnsupported) {
  model_->set_failed_boot_log("bank 1");
  EXPECT_EQ(to_hex(one(op::kGetSave, obj::kDevice, kBranchDevice, dl::kFailedBootLog).value), "06 62 61 6e 6b 20 31");
  EXPECT_EQ(one(op::kGet, obj::kDevice, kBranchDevice, dl::kFailedBootLog).code, rc::kUnsupported);  // not in RAM
  model_->set_failed_boot_log_unsupported(true);
  EXPECT_EQ(one(op::kGetSave, obj::kDevice, kBranchDevice, dl::kFailedBootLog).code, rc::kUnsupported);
}

TEST_F(DeviceModelTest, MgmtTpidAndVidWritesGoToPersAndTheVidCanBeRefused) {
  // The values are 0x8100, 0x9100 and VID 100, each behind its length byte.
  const Bytes c_tag = from_hex("02 81 00"), bad = from_hex("02 91 00"), vid = from_hex("01 64");
  EXPECT_EQ(one(op::kSetPers, obj::kDevice, kBranchDevice, dl::kMgmtTpid, &bad).code, rc::kBadParameters);
  EXPECT_EQ(one(op::kSetPers, obj::kDevice, kBranchDevice, dl::kMgmtTpid, &c_tag).code, rc::kNoError);
  EXPECT_EQ(model_->mgmt_tpid(PaxuStore::Pers), 0x8100u);
  // The Set went to PERS, so RAM still has the TPID the OLT booted with.
  EXPECT_EQ(model_->mgmt_tpid(PaxuStore::Ram), 0x88A8u);
  // One refusal is armed: the first Set uses it up and the same Set then passes without a call to
  // clear it.
  model_->refuse_vid_write(rc::kBadParameters, 1);
  EXPECT_EQ(one(op::kSetPers, obj::kDevice, kBranchDevice, dl::kMgmtVid, &vid).code, rc::kBadParameters);
  EXPECT_EQ(model_->mgmt_vid(PaxuStore::Pers), 4090u);
  EXPECT_EQ(one(op::kSetPers, obj::kDevice, kBranchDevice, dl::kMgmtVid, &vid).code, rc::kNoError);
  EXPECT_EQ(model_->mgmt_vid(PaxuStore::Pers), 100u);
}

TEST_F(DeviceModelTest, LogEventsAndAgeLimitSetsTheOltTakes) {
  EXPECT_EQ(model_->log_events_enabled(), false) << "off at power-on";
  struct Case {
    uint16_t type;
    uint8_t branch;
    uint16_t leaf;
    const char* value;
    uint8_t code;
  } cases[] = {
      {obj::kDevice, kBranchLogging, dl::kLogEventsState, "01 03", rc::kBadParameters},
      {obj::kDevice, kBranchLogging, dl::kLogEventsState, "01 01", rc::kNoError},
      {obj::kDevice, dl::kBranchL2, dl::kAgingLimit, "01 3b", rc::kBadParameters},    // 59
      {obj::kDevice, dl::kBranchL2, dl::kAgingLimit, "01 3c", rc::kNoError},          // 60
      {obj::kDevice, dl::kBranchL2, dl::kAgingLimit, "02 0e 11", rc::kBadParameters},  // 3601
      {obj::kDevice, dl::kBranchL2, dl::kAgingLimit, "02 0e 10", rc::kNoError},        // 3600
  };
  // The order matters: the last accepted value of each attribute is what the checks after the loop
  // expect, and 3601 is refused before 3600 is taken.
  for (const auto& c : cases) {
    const Bytes v = from_hex(c.value);
    EXPECT_EQ(one(op::kSet, c.type, c.branch, c.leaf, &v).code, c.code) << c.value;
  }
  EXPECT_EQ(model_->log_events_enabled(), true);
  EXPECT_EQ(to_hex(one(op::kGet, obj::kDevice, dl::kBranchL2, dl::kAgingLimit).value), "02 0e 10");
}

}  // namespace olt_device_model_test
}  // namespace testkit::emu
