/*
 * Sends Get and Set requests to an emulated OLT and compares the answers byte for byte, so the
 * Ethernet port and channel model is checked from the wire side. A test first calls make() with a
 * release, which fills p_ and model_; get() and set() then build one request, and answer() feeds
 * it in and cuts out the part to compare as hex text. Some tests also ask model_ directly whether
 * an accepted value was kept and a refused one changed nothing.
 */
#include "testing/emulator/olt_eth_port_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "testing/emulator/paxu_test_wire.h"

namespace testkit::emu::paxu {
namespace {

namespace el = eth_leaf;

const char* kEthModelHost = "02:00:00:00:0f:21";
const Bytes kEthPortCtx = from_hex("0c 0e 07 04 00 00 00 00");
const Bytes kEthChan5Ctx = from_hex("0c 0e ca 04 00 00 00 05");

Bytes eth_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A model on an OLT of one release, answering frames fed in the test's
// thread; the answers are read back as hand-laid bytes.
class EthPortModelTest : public TappedEmuFixture {
 protected:
  // Can run repeatedly in one test: the old model goes before p_ moves on, and each device gets
  // its own MAC. With devices_ from 0 the last byte runs 0x50, 0x51 and so on; the 15 cases of the
  // release test end at 0x5e.
  void make(const std::string& release) {
    model_.reset();
    PaxuOptions po;
    po.release = release;
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:0e:%02x", 0x50 + devices_++);
    p_ = &PaxuPersonality::attach(emu_.add_device(mac), po);
    model_ = std::make_unique<OltEthPortModel>(*p_);
    model_->add_channel(5);
  }
  // The one VC answered after the object context: its bytes after the
  // branch and leaf (length and value, or the code).
  std::string answer(uint8_t opcode, const Bytes& ctx, const Bytes& body) {
    forget_answers();
    emu_.receive(request_frame(p_->device() ? p_->device()->mac() : Mac{}, parse_mac(kEthModelHost),
                               from_hex("a8 c8 03 00 50 fe 2a ea 15"), opcode, eth_cat(eth_cat(ctx, body), Bytes{0, 0})));
    auto a = answers();
    if (a.size() != 1) return "no answer";
    const Bytes& f = a[0];
    // 8 is the length of an object context and 3 that of the branch byte plus two leaf bytes; the
    // other 22 bytes come ahead of the context.
    const size_t at = 22 + 8 + 3;
    if (f.size() <= at) return "short";
    const uint8_t lb = f[at];
    // A byte under 0x80 is a length and that many bytes follow; from 0x80 up it is a code standing
    // alone. So 03 gives four bytes, as in "03 02 05 ee", and a1 gives one.
    const size_t len = lb < 0x80 ? lb : 0;
    return to_hex(Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 1 + len)));
  }
  std::string get(const Bytes& ctx, uint8_t branch, uint16_t leaf) {
    return answer(op::kGet, ctx, Bytes{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf)});
  }
  std::string set(const Bytes& ctx, uint8_t branch, uint16_t leaf, const Bytes& v) {
    Bytes vc{branch, static_cast<uint8_t>(leaf >> 8), static_cast<uint8_t>(leaf), static_cast<uint8_t>(v.size())};
    // An empty value goes out with 0x80 in the length byte, not with a zero.
    if (v.empty()) vc.back() = 0x80;
    return answer(op::kSet, ctx, eth_cat(vc, v));
  }

  int devices_ = 0;
  PaxuPersonality* p_ = nullptr;
  std::unique_ptr<OltEthPortModel> model_;
};

// Several leaves appear twice, in a release that answers a1 and in a later one that gives a value.
// In the values each field has its own length byte: 03 02 27 10 is three bytes holding a two-byte
// 0x2710, which is 10000.
TEST_F(EthPortModelTest, LeavesFollowTheRelease) {
  struct Case {
    const char* release;
    const Bytes* ctx;
    uint8_t branch;
    uint16_t leaf;
    const char* want;
  } cases[] = {
      {"R1.2.0", &kEthPortCtx, el::kBranchEthPort, el::kEthMtu, "03 02 05 ee"},
      {"R1.2.0", &kEthPortCtx, el::kBranchLldp, el::kCaptureState, "a1"},
      {"R1.2.1", &kEthPortCtx, el::kBranchLldp, el::kCaptureState, "02 01 01"},
      {"R2.1.0", &kEthPortCtx, el::kBranchLldp, el::kDestinationAddress, "a1"},
      {"R2.2.0", &kEthPortCtx, el::kBranchLldp, el::kDestinationAddress, "07 06 01 80 c2 00 00 0e"},
      {"R3.2.0", &kEthPortCtx, el::kBranchEthPort, el::kSpeed, "a1"},
      {"R4.0.0", &kEthPortCtx, el::kBranchEthPort, el::kSpeed, "03 02 27 10"},
      {"R4.0.0", &kEthPortCtx, el::kBranchEthPort, el::kSpeedCapability, "06 02 27 10 02 61 a8"},
      {"R4.1.0", &kEthPortCtx, el::kBranchProtection, el::kSfpRxLosToggle, "a1"},
      {"R5.0.0", &kEthPortCtx, el::kBranchProtection, el::kSfpRxLosToggle, "02 01 00"},
      {"R3.1.0", &kEthChan5Ctx, el::kBranchMka, el::kMkaAdminState, "a1"},
      {"R3.2.0", &kEthChan5Ctx, el::kBranchMka, el::kMkaAdminState, "02 01 02"},
      {"R3.2.0", &kEthChan5Ctx, el::kBranchSecurity, el::kTxSci, "09 08 02 00 00 00 00 00 00 01"},
      // Transmit Key: Key Select first; receive keys: Key Value first.
      {"R3.2.0", &kEthChan5Ctx, el::kBranchSecurity, el::kTransmitKey,
       "15 01 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"},
      {"R3.2.0", &kEthChan5Ctx, el::kBranchSecurity, el::kReceiveKeyB,
       "15 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 01 01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + std::to_string(c.leaf));
    make(c.release);
    EXPECT_EQ(get(*c.ctx, c.branch, c.leaf), c.want);
  }
}

// The first row gives no length, so the size of its value, 2, is sent; the second gives 9, which
// is sent although its value is one byte. The rows take 7 and 6 bytes, and with their own length
// bytes make 15, the leading 0f.
TEST_F(EthPortModelTest, HostSwitchRowsAreTypeLengthAndValueAsGiven) {
  make("R4.1.0");
  EXPECT_EQ(get(kEthPortCtx, el::kBranchLldp, el::kHostSwitchTlvTable), "01 80") << "empty at power-on";
  model_->set_host_switch_table({{5, {'a', 'b'}, std::nullopt}, {4, {'x'}, 9}});
  EXPECT_EQ(get(kEthPortCtx, el::kBranchLldp, el::kHostSwitchTlvTable),
            "0f 07 01 05 01 02 02 61 62 06 01 04 01 09 01 78");
}

// 02 81 00 01 64 is the two-byte 0x8100 and the one-byte 100. The two refused Sets must leave that
// pair in place, and the empty value then removes it.
TEST_F(EthPortModelTest, LinkCaptureTakesTheTwoTagTypesAndAnEmptyValue) {
  make("R4.1.0");
  EXPECT_EQ(set(kEthPortCtx, el::kBranchCfr, el::kLinkCaptureVlan, from_hex("02 81 00 01 64")), "80");
  EXPECT_EQ(model_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x8100, 100}));
  EXPECT_EQ(set(kEthPortCtx, el::kBranchCfr, el::kLinkCaptureVlan, from_hex("02 91 00 01 64")), "86");
  EXPECT_EQ(set(kEthPortCtx, el::kBranchCfr, el::kLinkCaptureVlan, from_hex("02 88 a8 02 0f ff")), "86") << "VID 4095";
  EXPECT_EQ(model_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x8100, 100}));
  EXPECT_EQ(set(kEthPortCtx, el::kBranchCfr, el::kLinkCaptureVlan, {}), "80");
  EXPECT_EQ(model_->link_capture_vlan(), std::nullopt);
}

TEST_F(EthPortModelTest, KeysAndTogglesOutsideTheirRangesAreRefused) {
  make("R5.0.0");
  const Bytes key = from_hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  EXPECT_EQ(set(kEthChan5Ctx, el::kBranchSecurity, el::kTransmitKey, eth_cat(eth_cat(from_hex("01 02 10"), key), from_hex("01 05"))),
            "80");
  EXPECT_EQ(model_->key(5, el::kTransmitKey), (EthKeyRecord{2, key, 5}));
  EXPECT_EQ(set(kEthChan5Ctx, el::kBranchSecurity, el::kTransmitKey, from_hex("01 01 01 aa 01 05")), "86") << "a 1-byte key";
  EXPECT_EQ(set(kEthChan5Ctx, el::kBranchSecurity, el::kReceiveKeyA, eth_cat(eth_cat(from_hex("10"), key), from_hex("01 04 01 00"))),
            "86")
      << "association number 4";
  EXPECT_EQ(set(kEthPortCtx, el::kBranchProtection, el::kSfpRxLosToggle, from_hex("01 05")), "86");
  EXPECT_EQ(set(kEthPortCtx, el::kBranchProtection, el::kSfpRxLosToggle, from_hex("01 0a")), "80");
  EXPECT_EQ(model_->port_uint(el::kBranchProtection, el::kSfpRxLosToggle), 10u);
}

TEST_F(EthPortModelTest, AnUnansweredChannelLeafCarriesNoValue) {
  make("R4.1.0");
  model_->add_channel(6);
  // Applies to one leaf of one channel: channel 6 must still answer the same leaf with its value.
  model_->leave_unanswered(5, el::kBranchSecurity, el::kRxSci);
  EXPECT_EQ(get(kEthChan5Ctx, el::kBranchSecurity, el::kRxSci), "80");
  EXPECT_EQ(get(from_hex("0c 0e ca 04 00 00 00 06"), el::kBranchSecurity, el::kRxSci), "09 08 02 00 00 00 00 00 00 02");
  // Two rows of a length byte and an 8-byte context make 18, the leading 12 in hex.
  EXPECT_EQ(get(kEthPortCtx, el::kBranchEthPort, el::kEthChanTable), "12 08 0c 0e ca 04 00 00 00 05 08 0c 0e ca 04 00 00 00 06");
}

}  // namespace
}  // namespace testkit::emu::paxu
