// The OLT's EPON provisioning that builds DPoE objects, over a veth pair
// against the emulated PON: a pre-provisioned ONU whose emulated twin
// registers on the link made for it, and runs of links made for an ONU,
// rolled back when one of them fails.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/paxu_ec_reader.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "wuro/wuro3/dpoe/dpoe_link.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {
namespace olt_epon_provisioning_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;

// Reused in upper and lower case by neither test ONU nor link: this is the MAC the base fixture
// takes for the OLT itself.
constexpr const char* kEprovOlt = "02:00:00:00:0e:43";
constexpr std::uint16_t kEprovObjPonLink = 0x0011;
constexpr std::uint8_t kEprovBrMpcp = 0xCC;
// The LLID leaf is where FailedLinkRollsBackTheRun hooks the write to refuse one link; the MAC
// leaf is what mpcp_macs reads back.
constexpr std::uint16_t kEprovLfLlid = 0x0007, kEprovLfMac = 0x0008;

class EponProvisioningNet : public AdoptedOltNet {
 protected:
  EponProvisioningNet() : AdoptedOltNet(kEprovOlt) {}

  // The ASSERTs only leave this helper, so each test wraps the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well. Automatic LLID assignment is turned off last, which leaves the tests to choose
  // the LLIDs of the links they make.
  void adopt(const std::string& release = "R4.1.0") {
    ASSERT_NE(adopt_with({release, emu::PonMode::Epon, true, std::nullopt}), nullptr);
    links_ = std::make_unique<emu::OltLinkModel>(*p_, *objects_);
    pon_ = std::make_unique<emu::EmulatedPon>(*p_->device(), *p_, *objects_, *model_, *links_);
    ASSERT_TRUE(olt_->ponPort()->setAutoLlidAssignment(false));
  }
  // Users go before what they use: the OLT object first, then the API, then the emulator is
  // stopped, and only then are the PON and the link model it was built from destroyed. The null
  // checks cover an adoption that failed early.
  void TearDown() override {
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    if (emu_) emu_->stop();
    pon_.reset();
    links_.reset();
    AdoptedOltNet::TearDown();
  }

  // PON Link id -> its MPCP MAC, for the links the OLT holds now.
  std::map<std::uint32_t, Bytes> mpcp_macs() const {
    // A link without a stored MAC is left out of the map. Comparing two of these maps shows a link
    // added, removed or given another MAC, which is how the tests prove that a refused call left
    // the OLT as it was.
    std::map<std::uint32_t, Bytes> out;
    p_->with_stores([&](emu::PaxuHookStores& st) {
      for (std::uint32_t id : st.instances(kEprovObjPonLink))
        if (auto m = st.get(emu::PaxuStore::Ram, {kEprovObjPonLink, id, kEprovBrMpcp, kEprovLfMac})) out[id] = *m;
    });
    return out;
  }
  static std::string lines(const LogCapture& cap) {
    std::string s;
    for (auto& l : cap.lines()) s += l.message + "\n";
    return s;
  }

  std::unique_ptr<emu::OltLinkModel> links_;
  std::unique_ptr<emu::EmulatedPon> pon_;
};

TEST_F(EponProvisioningNet, PreProvisionedOnuRegistersOnItsLink) {
  ASSERT_NO_FATAL_FAILURE(adopt());
  const auto mac = emu::parse_mac("02:00:00:00:7c:00");
  emu::EponOnuOptions unprov;
  // The twin starts unprovisioned and is added before any link exists for it, so the link it
  // registers on further down is the one the pre-provisioning call makes.
  unprov.provisioned = false;
  pon_->add_epon_onu(mac, unprov);
  LogCapture cap("WURO");
  // The MAC is given in upper case on purpose: the log line and the link's address are both
  // expected in lower case.
  auto onu = std::dynamic_pointer_cast<DpoeOnu>(olt_->preProvisionEponOnu("02:00:00:00:7C:00", 0x0301));
  ASSERT_NE(onu, nullptr) << lines(cap);
  EXPECT_TRUE(cap.has(Level::Info, "Added Pre-Provisioned ONU 02:00:00:00:7c:00"));
  const auto onus = olt_->getOnus();
  EXPECT_NE(std::find(onus.begin(), onus.end(), onu), onus.end());
  auto mgmt = onu->getMgmtDpoeLink();
  ASSERT_NE(mgmt, nullptr);
  EXPECT_EQ(mgmt->address, "020000007c00");
  EXPECT_EQ(mgmt->getPonId(), 0x0301u);
  EXPECT_EQ(mgmt->linkType, link_type::Both);
  EXPECT_EQ(olt_->getLinkByLinkId(mgmt->linkId), mgmt);
  // Registration happens in the emulator's own time, so it is polled for. The ASSERT also guards
  // the two lines below, which dereference the optional.
  ASSERT_TRUE(common::eventually([&] { return pon_->epon_link(mac).has_value(); }));
  EXPECT_EQ(pon_->epon_link(mac)->llid, 0x0301);
  EXPECT_EQ(pon_->epon_link(mac)->link, mgmt->linkId);

  // The same MAC again makes nothing.
  const auto before = mpcp_macs();
  // Lower case this time and with another LLID, 0x0302 instead of 0x0301: neither difference makes
  // it a new ONU, since the MAC alone decides.
  EXPECT_EQ(olt_->preProvisionEponOnu("02:00:00:00:7c:00", 0x0302), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "ONU with MAC Address 02:00:00:00:7c:00 already exists on OLT"));
  EXPECT_EQ(mpcp_macs(), before);
}

// An OLT on R2.1.0 refuses with a null result and an error, and no link with a MAC is left on it.
// The other tests adopt R4.1.0.
TEST_F(EponProvisioningNet, PreProvisioningNeedsR220) {
  ASSERT_NO_FATAL_FAILURE(adopt("R2.1.0"));
  LogCapture cap("WURO");
  EXPECT_EQ(olt_->preProvisionEponOnu("02:00:00:00:7c:00", 0x0301), nullptr);
  EXPECT_TRUE(cap.has(Level::Error, "Cannot pre-provision ONU 02:00:00:00:7c:00 - Not supported in this OLT version"));
  EXPECT_TRUE(mpcp_macs().empty());
}

// The link MACs count up as one 48-bit number: ff carries into the fifth
// byte.
TEST_F(EponProvisioningNet, LinkMacsCarryAcrossBytes) {
  ASSERT_NO_FATAL_FAILURE(adopt());
  // The ONU is added by hand and its own MAC ends in fe, one below the first link MAC, so the
  // three links come from createEponLinks alone.
  auto onu = DpoeOnu::create("00:00:00:00:00:fe", olt_->getOptions(), olt_);
  ASSERT_TRUE(olt_->addOnu(onu));
  LogCapture cap("WURO");
  ASSERT_TRUE(olt_->createEponLinks(onu, "00:00:00:00:00:ff", {0x101, 0x102, 0x103})) << lines(cap);
  const auto links = onu->getDpoeLinks();
  ASSERT_EQ(links.size(), 3u);
  // Start MAC ff plus 0, 1 and 2 gives 0xff, 0x100 and 0x101, written as twelve hex digits without
  // colons.
  const std::vector<std::string> want{"0000000000ff", "000000000100", "000000000101"};
  const auto macs = mpcp_macs();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(links[i]->address, want[i]);
    // MACs and LLIDs run in step: the link at position i has the start MAC plus i and the i-th
    // LLID of the list.
    EXPECT_EQ(links[i]->getPonId(), 0x101u + i);
    EXPECT_EQ(links[i]->linkType, link_type::Data);
    EXPECT_EQ(olt_->getLinkByLinkId(links[i]->linkId), links[i]);
    ASSERT_TRUE(macs.count(links[i]->linkId));
    // Only the last two bytes are cut from the wanted text, as the first four are zero in all
    // three: "000000000100" gives "01" and "00", so 00:00:00:00:01:00.
    EXPECT_EQ(macs.at(links[i]->linkId), emu::paxu::ec::mac(emu::parse_mac(
                                             fmt::format("00:00:00:00:{}:{}", want[i].substr(8, 2), want[i].substr(10)))));
  }
}

// The third link is refused: the two made before it are deleted on the OLT
// and leave both lists.
TEST_F(EponProvisioningNet, FailedLinkRollsBackTheRun) {
  ASSERT_NO_FATAL_FAILURE(adopt());
  auto onu = DpoeOnu::create("00:00:00:00:10:00", olt_->getOptions(), olt_);
  ASSERT_TRUE(olt_->addOnu(onu));
  const auto before = mpcp_macs();
  // Refuses the LLID write only for 0x203, the last of the run, so 0x201 and 0x202 are accepted
  // first and there is something to roll back.
  p_->on_set(kEprovObjPonLink, kEprovBrMpcp, kEprovLfLlid, [](emu::PaxuHookStores&, emu::PaxuSetCall& c) {
    emu::paxu::EcReader r(c.value);
    return r.next_uint() == 0x203u ? emu::paxu::rc::kBadParameters : emu::paxu::rc::kNoError;
  });
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->createEponLinks(onu, "00:00:00:00:20:00", {0x201, 0x202, 0x203}));
  // The error names the link that failed, not the start of the run: 20:00 plus 2 is 20:02.
  EXPECT_TRUE(cap.has(Level::Error, "Failed to create Link 00:00:00:00:20:02 when pre-provisioning an ONU"))
      << lines(cap);
  // The rollback itself must not log an error of its own.
  EXPECT_FALSE(cap.has(Level::Error, "after pre-provisioning failure")) << lines(cap);
  EXPECT_TRUE(onu->getDpoeLinks().empty());
  EXPECT_TRUE(olt_->getLinks().empty());
  EXPECT_EQ(mpcp_macs(), before);
}

// Bad arguments are refused with an error before a single request goes to the OLT.
TEST_F(EponProvisioningNet, LinkRunPreconditions) {
  ASSERT_NO_FATAL_FAILURE(adopt());
  auto onu = DpoeOnu::create("00:00:00:00:30:00", olt_->getOptions(), olt_);
  struct Case {
    std::shared_ptr<OltOnu> onu;
    std::string mac;
    std::vector<std::uint32_t> llids;
    const char* error;
  };
  // The first three cases each lack one argument and share a message. The fourth has all three,
  // but its MAC is only five bytes long, so it gets the message for an invalid address.
  const std::vector<Case> cases{
      {nullptr, "00:00:00:00:30:01", {1}, "ONU Object, MAC Address, and LLIDs must be specified to create EPON links"},
      {onu, "", {1}, "ONU Object, MAC Address, and LLIDs must be specified to create EPON links"},
      {onu, "00:00:00:00:30:01", {}, "ONU Object, MAC Address, and LLIDs must be specified to create EPON links"},
      {onu, "00:00:00:00:30", {1}, "Specified MAC Address 00:00:00:00:30 is not valid"},
  };
  for (const auto& c : cases) {
    // Cleared on each pass, so that requests from the adoption or an earlier case do not count
    // against this one.
    p_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_FALSE(olt_->createEponLinks(c.onu, c.mac, c.llids)) << c.error;
    EXPECT_TRUE(cap.has(Level::Error, c.error)) << lines(cap);
    EXPECT_TRUE(p_->requests().empty()) << c.error;
  }
  // The last MAC of the space has no successor.
  LogCapture cap("WURO");
  // Two LLIDs need two MACs, and the second would be one past the largest 48-bit value. The run
  // fails as a whole, and the ONU is left with no link, not even for the first LLID.
  EXPECT_FALSE(olt_->createEponLinks(onu, "ff:ff:ff:ff:ff:ff", {1, 2}));
  EXPECT_TRUE(onu->getDpoeLinks().empty());
}

}  // namespace olt_epon_provisioning_net_test
}  // namespace wuro
