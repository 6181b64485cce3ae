// The NNI port against an emulated OLT in the test's thread: the cached
// settings and their release gates, the link-MAC capture VLAN, the host
// switch's LLDP table, speeds, the SFP RX LOS toggle, the channel list and
// the counters with the transport's statistics.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/olt_eth_port_model.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/nni_port.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace wuro::olt_testing {
namespace {

using S = emu::PaxuStore;
using common::logging::Level;
using common::logging::LogCapture;
namespace el = emu::eth_leaf;

// Names an attribute of ETH port instance 0, for planting a fault or a stored value on exactly
// that leaf.
emu::PaxuAttrKey eth_key(uint8_t branch, uint16_t leaf) { return {emu::paxu::obj::kEthPort, 0, branch, leaf}; }

// Fixture that runs the port against an ETH port model in the test's own thread. eth_opts_,
// channels_ and before_refresh_ are read inside adopt(), so a test has to fill them before it
// calls that method.
class NniPortTest : public OltFixture {
 protected:
  // Adopts the emulated OLT on the production parts; the port refresh built.
  std::shared_ptr<NniPort> adopt(const std::string& release = "R4.1.0", bool epon = true) {
    // The PON mode has to be in place before the refresh, since the port's MTU range depends on
    // it.
    preload_pon_port(*olt_emu_, epon);
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    eth_ = std::make_unique<emu::OltEthPortModel>(*olt_emu_, eth_opts_);
    for (auto id : channels_) eth_->add_channel(id);
    if (before_refresh_) before_refresh_(*eth_);
    // The parts go into services_ before make() builds the Olt from them.
    services_.parts = std::make_shared<WuroOltParts>();
    Olt& olt = make({{1, 1, 0}}, true);
    // An ASSERT cannot be used in a function that returns a value, so a failed refresh is reported
    // here and the port, possibly null, is still returned.
    EXPECT_TRUE(olt.refresh());
    olt_emu_->clear_requests();
    return olt.nniPort();
  }
  // Counts requests since the last clear_requests(), which adopt() calls last; 0 therefore means
  // that the calls under test sent nothing.
  std::size_t frames() const { return olt_emu_->requests().size(); }
  // Picks the writes of one ETH port leaf, in the order they came, with the store each one went
  // to. Writes that got no answer are included, and clear_requests() restarts the count.
  std::vector<std::pair<S, emu::Bytes>> sets_of(uint8_t branch, uint16_t leaf) const {
    std::vector<std::pair<S, emu::Bytes>> out;
    for (const auto& w : eth_->writes())
      if (w.object_type == emu::paxu::obj::kEthPort && w.branch == branch && w.leaf == leaf)
        out.emplace_back(w.store, w.value);
    return out;
  }
  // Leaves the next n requests without an answer. Three is enough to make an LLDP destination read
  // or a forced host switch read fail, while a capture VLAN read already fails with one.
  void silence(int n = 3) {
    emu::PaxuReplyPlan p;
    p.silent = true;
    olt_emu_->plan_next(p, n);
  }

  emu::EthPortOptions eth_opts_;
  std::vector<uint32_t> channels_;
  std::function<void(emu::OltEthPortModel&)> before_refresh_;
  std::unique_ptr<emu::OltEthPortModel> eth_;
};

// --- initialisation and the MTU ---

TEST_F(NniPortTest, RefreshBuildsThePortAndAZeroMtuFailsIt) {
  auto nni = adopt();
  ASSERT_NE(nni, nullptr);
  EXPECT_EQ(nni->getMtu(), 1518);
  EXPECT_EQ(frames(), 0u) << "the MTU was cached by initAttributes";
  EXPECT_EQ(nni->getInfo(), (json{{"Number", 1}, {"OLT", kOlt}, {"MTU", 1518}}));

  // A stored MTU of 0 counts as an attribute that was not read. The refresh asks the OLT again
  // instead of relying on the cached 1518, so it notices and fails.
  eth_->set_port_uint(el::kBranchEthPort, el::kEthMtu, 0);
  LogCapture cap("WURO");
  EXPECT_FALSE(olt_->refresh());
  EXPECT_TRUE(cap.has(Level::Error, "Unable to gather all required NNI Port attributes"));
}

TEST_F(NniPortTest, MtuRangeFollowsThePonModeAndAnEqualValueIsSkippedFirst) {
  struct Case {
    bool epon;
    int mtu;
    bool written;
  };
  // The cases sit close to the limits: 9601 is refused on GPON but written on EPON, where 12501 is
  // too large, 9600 still fits GPON, and 1517 is one below the smallest frame size used here.
  for (const Case c : {Case{false, 9601, false}, Case{true, 9601, true}, Case{true, 12501, false},
                       Case{false, 9600, true}, Case{true, 1517, false}}) {
    SCOPED_TRACE(testing::Message() << (c.epon ? "EPON " : "GPON ") << c.mtu);
    // The old Olt goes first, then the model it was talking to. Assigning over a live eth_ would
    // construct the new model before the old one is destroyed, with both attached to the same
    // emulator.
    olt_.reset();
    eth_.reset();
    auto nni = adopt("R4.1.0", c.epon);
    LogCapture cap("WURO");
    EXPECT_EQ(nni->setMtu(c.mtu), c.written);
    // A refused value must not reach the OLT, and an accepted one must be written exactly once.
    EXPECT_EQ(sets_of(el::kBranchEthPort, el::kEthMtu).size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(eth_->port_uint(el::kBranchEthPort, el::kEthMtu), static_cast<uint64_t>(c.mtu));
      EXPECT_EQ(nni->getMtu(), c.mtu);
    } else {
      EXPECT_TRUE(cap.has(Level::Error, "MTU value of (" + std::to_string(c.mtu) + ") out of range"));
      EXPECT_EQ(frames(), 0u) << "refused before any traffic";
    }
  }
  // The OLT already runs an MTU above the range: the same value is no change.
  eth_->set_port_uint(el::kBranchEthPort, el::kEthMtu, 13000);
  auto nni = olt_->nniPort();
  // The forced read moves the cached MTU from 1518 to 13000; without it the setter would see a
  // change and apply the range check.
  ASSERT_TRUE(nni->getMtu(true));
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  // 13000 is outside the range, so success here shows that the comparison with the current value
  // comes before the range check.
  EXPECT_TRUE(nni->setMtu(13000));
  EXPECT_EQ(frames(), 0u);
  EXPECT_TRUE(cap.has(Level::Info, "Skipping change of MTU (13000) - value is the same"));
}

// --- LLDP ---

TEST_F(NniPortTest, LldpCaptureGoesToSaveFromR230AndRamBefore) {
  // The two releases stand on either side of the gate, so the same call must pick a different
  // store in each pass.
  for (const char* release : {"R2.3.0", "R2.2.0"}) {
    SCOPED_TRACE(release);
    olt_.reset();
    eth_.reset();
    auto nni = adopt(release);
    EXPECT_EQ(nni->getLldpCaptureState(), true);
    EXPECT_TRUE(nni->setLldpCaptureState(false));
    const auto sets = sets_of(el::kBranchLldp, el::kCaptureState);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].first, std::string(release) == "R2.3.0" ? S::Save : S::Ram);
    // Off is written as the value 2, not as 0.
    EXPECT_EQ(sets[0].second, ec::ui(2));
    // The write updated the cached state too, so repeating it finds no difference and sends
    // nothing.
    olt_emu_->clear_requests();
    EXPECT_TRUE(nni->setLldpCaptureState(false)) << "cached: no change";
    EXPECT_EQ(frames(), 0u);
  }
}

TEST_F(NniPortTest, LldpReleaseGatesGiveTheirFallbacksWithoutTraffic) {
  auto nni = adopt("R1.2.0");
  LogCapture cap("WURO");
  // Below the gate the getters return fixed values: capture on, notification off and an all-zero
  // address.
  EXPECT_EQ(nni->getLldpCaptureState(), true);
  EXPECT_EQ(nni->getLldpNotificationState(), false);
  EXPECT_EQ(nni->getLldpDestinationAddress(), "00:00:00:00:00:00");
  // Capture already reads as true, yet setting it to true is refused, so the release gate comes
  // before the check for an equal value.
  EXPECT_FALSE(nni->setLldpCaptureState(true));
  EXPECT_FALSE(nni->setLldpNotificationState(true));
  EXPECT_TRUE(cap.has(Level::Error, "Setting of LLDP Capture State is not supported on this OLT version"));
  EXPECT_TRUE(cap.has(Level::Error, "Setting of LLDP Notification State is not supported on this OLT version"));
  EXPECT_EQ(frames(), 0u);
}

TEST_F(NniPortTest, NotificationIsSavedAndTheDestinationIsAlwaysRead) {
  // At R2.2.0 the notification state already goes to the Save store, while the capture state still
  // goes to RAM on that release.
  auto nni = adopt("R2.2.0");
  EXPECT_EQ(nni->getLldpNotificationState(), false);
  EXPECT_TRUE(nni->setLldpNotificationState(true));
  const auto sets = sets_of(el::kBranchLldp, el::kNotificationState);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].first, S::Save);
  olt_emu_->clear_requests();
  // The address is read twice because the count of two requests below is what shows that the
  // second call did not use a cached value.
  EXPECT_EQ(nni->getLldpDestinationAddress(), "01:80:c2:00:00:0e");
  EXPECT_EQ(nni->getLldpDestinationAddress(), "01:80:c2:00:00:0e");
  EXPECT_EQ(frames(), 2u) << "never cached";
  silence();
  LogCapture cap("WURO");
  // A missing answer gives nullopt, neither the zero address of older releases nor the address
  // read a moment ago.
  EXPECT_EQ(nni->getLldpDestinationAddress(), std::nullopt);
  EXPECT_TRUE(cap.has(Level::Error, "Unable to get LLDP Notification Destination Address"));
}

// --- link-MAC capture VLAN ---

TEST_F(NniPortTest, VidWaitsForTheTpidAndGoesOutWithIt) {
  auto nni = adopt();
  // Reading first makes the current state known: TPID 0 means that no capture VLAN is set. The
  // setter below can then hold the VID back without asking the OLT.
  EXPECT_EQ(nni->getLinkMacCaptureTpid(), 0);
  olt_emu_->clear_requests();
  EXPECT_TRUE(nni->setLinkMacCaptureVid(100));
  EXPECT_EQ(frames(), 0u) << "no TPID: only the cached VID changes";
  // The waiting VID is already visible to the getter although the OLT has not received it.
  EXPECT_EQ(nni->getLinkMacCaptureVid(), 100);
  EXPECT_TRUE(nni->setLinkMacCaptureTpid(0x8100));
  EXPECT_EQ(eth_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x8100, 100}));
  // With a TPID set the VID is written at once, the TPID kept.
  EXPECT_TRUE(nni->setLinkMacCaptureVid(200));
  EXPECT_EQ(eth_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x8100, 200}));
  // TPID 0 removes the capture VLAN with an empty value.
  EXPECT_TRUE(nni->setLinkMacCaptureTpid(0));
  EXPECT_EQ(eth_->link_capture_vlan(), std::nullopt);
  const auto sets = sets_of(el::kBranchCfr, el::kLinkCaptureVlan);
  // The three writes are 0x8100 with 100, 0x8100 with 200, and the removal. The first VID call
  // added none, because it had no TPID to go with.
  ASSERT_EQ(sets.size(), 3u);
  // Either form counts as an empty value here: no bytes at all, or the single byte 0x80.
  EXPECT_TRUE(sets[2].second.empty() || sets[2].second == emu::Bytes{0x80});
}

TEST_F(NniPortTest, InvalidTpidAndVidAreRefusedBeforeAnyTraffic) {
  auto nni = adopt();
  LogCapture cap("WURO");
  EXPECT_FALSE(nni->setLinkMacCaptureTpid(0x9100));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid Link Mac Capture TPID information - 0x9100"));
  // 0 and 4095 are the values just outside the usable VIDs 1 to 4094.
  EXPECT_FALSE(nni->setLinkMacCaptureVid(0));
  EXPECT_FALSE(nni->setLinkMacCaptureVid(4095));
  EXPECT_TRUE(cap.has(Level::Error, "Invalid Link Mac Capture VID information - 4095"));
  // Nothing has read the capture VLAN yet, so zero requests also shows that the arguments are
  // checked before the current pair is fetched.
  EXPECT_EQ(frames(), 0u);
}

TEST_F(NniPortTest, AnUnansweredCaptureReadLeavesTheValueUnknownAndRefusesTheTpid) {
  // The OLT starts with a pair that is not zero, so a failed read mistaken for "no capture VLAN"
  // would show up in the values below.
  before_refresh_ = [](emu::OltEthPortModel& m) { m.set_link_capture_vlan(std::make_pair(0x88A8, 300)); };
  auto nni = adopt();
  // One lost answer is enough, as this read is not tried again.
  silence(1);
  LogCapture cap("WURO");
  // Unknown has to stay distinct from 0, which would mean that the OLT has no capture TPID.
  EXPECT_EQ(nni->getLinkMacCaptureTpid(), std::nullopt);
  EXPECT_TRUE(cap.has(Level::Info, "Unable to get Link Mac Capture TPID"));
  // A TPID write carries the VID: with the VID unknown nothing is written.
  silence(1);
  EXPECT_FALSE(nni->setLinkMacCaptureTpid(0x8100));
  EXPECT_TRUE(sets_of(el::kBranchCfr, el::kLinkCaptureVlan).empty());
  EXPECT_EQ(eth_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x88A8, 300}));
  // Once the OLT answers, its values are read, not a remembered 0.
  EXPECT_EQ(nni->getLinkMacCaptureTpid(), 0x88A8);
  // The VID comes from the OLT as well, which is what lets the next TPID write carry it.
  EXPECT_EQ(nni->getLinkMacCaptureVid(), 300);
  EXPECT_TRUE(nni->setLinkMacCaptureTpid(0x8100));
  // Only the TPID changes. Had the failed reads left a 0 behind, this write would have lost VID
  // 300.
  EXPECT_EQ(eth_->link_capture_vlan(), (std::pair<uint64_t, uint64_t>{0x8100, 300}));
}

TEST_F(NniPortTest, CaptureWritesRetryUntilTheOltAnswersAndStopAtACode) {
  auto nni = adopt();
  ASSERT_EQ(nni->getLinkMacCaptureTpid(), 0);
  // With TPID 0 known, VID 10 just waits in the cache. The silenced requests below are then all
  // capture writes, not reads made to find the VID.
  ASSERT_TRUE(nni->setLinkMacCaptureVid(10));
  olt_emu_->clear_requests();
  silence(2);
  EXPECT_TRUE(nni->setLinkMacCaptureTpid(0x88A8));
  // Two writes go unanswered and the third succeeds, which makes three sets for one call.
  EXPECT_EQ(sets_of(el::kBranchCfr, el::kLinkCaptureVlan).size(), 3u);
  olt_emu_->clear_requests();
  // From here the OLT answers the leaf with an error code. An answer ends the attempts, whereas
  // silence leads to another one.
  olt_emu_->set_attr_fault(eth_key(el::kBranchCfr, el::kLinkCaptureVlan),
                           emu::PaxuAttrFault{emu::paxu::rc::kUnsupported, false, true, -1, ""});
  LogCapture cap("WURO");
  EXPECT_FALSE(nni->setLinkMacCaptureVid(20));
  EXPECT_EQ(sets_of(el::kBranchCfr, el::kLinkCaptureVlan).size(), 1u) << "no retry after a code";
  EXPECT_TRUE(cap.has(Level::Error, "Failed to set Link Mac Capture VID - Unsupported"));
  // A failed write leaves the cached VID at 10, so the getter does not report the refused 20.
  EXPECT_EQ(nni->getLinkMacCaptureVid(), 10);
}

TEST_F(NniPortTest, CaptureVlanBeforeR400IsZeroWithoutTraffic) {
  auto nni = adopt("R3.2.0");
  LogCapture cap("WURO");
  // Older releases give 0, meaning no capture VLAN, and not the nullopt that stands for a failed
  // read.
  EXPECT_EQ(nni->getLinkMacCaptureTpid(), 0);
  EXPECT_EQ(nni->getLinkMacCaptureVid(), 0);
  EXPECT_FALSE(nni->setLinkMacCaptureTpid(0x8100));
  EXPECT_FALSE(nni->setLinkMacCaptureVid(5));
  EXPECT_TRUE(cap.has(Level::Error, "Setting of Link Mac Capture TPID is not supported on this OLT version"));
  EXPECT_TRUE(cap.has(Level::Error, "Setting of Link Mac Capture VID is not supported on this OLT version"));
  EXPECT_EQ(frames(), 0u);
}

// --- host switch information ---

// TLV values written out by hand (IEEE 802.1AB).
const emu::Bytes kNniMgmtAddrA = {0x05, 0x01, 192, 168, 1, 1, 0x02, 0, 0, 0, 3, 0x00};
// The first byte, 5, covers the address family byte and four address bytes, giving 10.0.0.1. The
// interface number follows its subtype byte 0x02 as four bytes, here 4.
const emu::Bytes kNniMgmtAddrB = {0x05, 0x01, 10, 0, 0, 1, 0x02, 0, 0, 0, 4, 0x00};
// The last two bytes are the frame size: 0x05ee is 1518.
const emu::Bytes kNniMaxFrame = {0x00, 0x12, 0x0f, 0x04, 0x05, 0xee};
// After the three organization bytes and the subtype come the VID, 0x0064 or 100, and the length
// of the name.
const emu::Bytes kNniVlanName = {0x00, 0x80, 0xc2, 0x03, 0x00, 0x64, 0x04, 'd', 'a', 't', 'a'};

TEST_F(NniPortTest, HostSwitchTableDecodesListsOrgSpecificsAndSkipsBadEntries) {
  auto nni = adopt();
  // A name shorter than the bytes after it: the length byte decides.
  const emu::Bytes padded_name = {0x00, 0x80, 0xc2, 0x03, 0x00, 0xc8, 0x04, 'v', 'o', 'i', 'p', 'X', 'X'};
  // A name length beyond the TLV: only what the TLV holds.
  const emu::Bytes long_name = {0x00, 0x80, 0xc2, 0x03, 0x01, 0x2c, 0x20, 'i', 'p', 't', 'v'};
  // Good and bad entries are mixed so that a bad one must not stop those after it. For the names,
  // length 4 cuts "voipXX" to "voip", and length 32 is limited to the four bytes present, "iptv".
  eth_->set_host_switch_table({
      {5, {'c', 'o', 'r', 'e', '-', 's', 'w', '1'}, std::nullopt},
      {8, kNniMgmtAddrA, std::nullopt},
      {8, {0x05, 0x01, 172}, 12},  // cut short: 3 of 12 bytes
      {8, kNniMgmtAddrB, std::nullopt},
      {127, kNniMaxFrame, std::nullopt},
      {127, kNniVlanName, std::nullopt},
      {127, padded_name, std::nullopt},
      {127, long_name, std::nullopt},
      {200, {0x01}, std::nullopt},  // no 7-bit TLV type
      {6, {}, std::nullopt},        // no value: skipped quietly
  });
  LogCapture cap("WURO");
  const json info = nni->getHostSwitchInfo();
  EXPECT_EQ(info["System Name"], "core-sw1");
  ASSERT_TRUE(info["Management Address"].is_array());
  // The short entry stood between the two good addresses; it is left out and their order stays.
  ASSERT_EQ(info["Management Address"].size(), 2u);
  EXPECT_EQ(info["Management Address"][0]["Management Address"], "192.168.1.1");
  EXPECT_EQ(info["Management Address"][0]["Interface Number"], 3);
  EXPECT_EQ(info["Management Address"][1]["Management Address"], "10.0.0.1");
  EXPECT_EQ(info["Maximum Frame Size"], 1518);
  // 0x0064, 0x00c8 and 0x012c are VIDs 100, 200 and 300.
  EXPECT_EQ(info["VLAN Names"], (json::array({json{{"VID", 100}, {"Name", "data"}}, json{{"VID", 200}, {"Name", "voip"}},
                                              json{{"VID", 300}, {"Name", "iptv"}}})));
  // All four type 127 entries are listed here as well, the frame size and the three VLAN names,
  // besides being decoded under their own keys.
  EXPECT_EQ(info["Organization Specific TLV"].size(), 4u);
  // The type 6 entry without a value creates no key.
  EXPECT_FALSE(info.contains("System Description"));
  EXPECT_EQ(cap.count(Level::Error, "Invalid LLDP TLV type 8"), 1u);
  EXPECT_EQ(cap.count(Level::Error, "Invalid LLDP TLV type 200"), 1u);
  // The shorter text matches both messages above, so a total of two shows that no other entry was
  // logged, the empty one included.
  EXPECT_EQ(cap.count(Level::Error, "Invalid LLDP TLV"), 2u);

  // Cached: a second read sends nothing; a forced one reads again.
  olt_emu_->clear_requests();
  EXPECT_EQ(nni->getHostSwitchInfo(), info);
  EXPECT_EQ(frames(), 0u);
  eth_->set_host_switch_table({{5, {'s', 'w', '2'}, std::nullopt}});
  EXPECT_EQ(nni->getHostSwitchInfo(true), (json{{"System Name", "sw2"}}));
  // Without an answer: empty, and the cache stays.
  silence();
  // A failed forced read returns an empty object instead of the old table, but it does not
  // overwrite the cached one.
  EXPECT_EQ(nni->getHostSwitchInfo(true), json::object());
  EXPECT_EQ(nni->getHostSwitchInfo(), (json{{"System Name", "sw2"}}));
}

// --- speeds and the SFP RX LOS toggle ---

TEST_F(NniPortTest, SpeedsMapThroughTheEnumerationAndUnknownOnesAreLeftOut) {
  // 40000 has no name in the speed enumeration. As current speed it gives an empty string, and in
  // the capability list it is dropped with a warning.
  eth_opts_.speed_capability = {10000, 40000, 25000};
  eth_opts_.speed = 40000;
  auto nni = adopt();
  LogCapture cap("WURO");
  EXPECT_EQ(nni->getSupportedSpeeds(), (std::vector<std::string>{"10Gbps", "25Gbps"}));
  EXPECT_TRUE(cap.has(Level::Warning, "Unsupported speed value (40000) reported by OLT"));
  EXPECT_EQ(nni->getSpeed(), "");
  // The OLT now reports a speed that has a name. The next call must read again, as the empty
  // result before it was not kept.
  eth_->set_port_uint(el::kBranchEthPort, el::kSpeed, 25000);
  EXPECT_EQ(nni->getSpeed(), "25Gbps") << "an empty name is no cache";
  olt_emu_->clear_requests();
  EXPECT_EQ(nni->getSpeed(), "25Gbps");
  // The capability list was cached in its filtered form, so 40000 stays out without another read.
  EXPECT_EQ(nni->getSupportedSpeeds(), (std::vector<std::string>{"10Gbps", "25Gbps"}));
  EXPECT_EQ(frames(), 0u);
}

TEST_F(NniPortTest, SpeedsBeforeR400AreTenGigabitWithoutTraffic) {
  auto nni = adopt("R3.2.0");
  // Before the gate both speed getters give a fixed answer and do not ask the OLT.
  EXPECT_EQ(nni->getSpeed(), "10Gbps");
  EXPECT_EQ(nni->getSupportedSpeeds(), (std::vector<std::string>{"10Gbps"}));
  EXPECT_EQ(frames(), 0u);
}

TEST_F(NniPortTest, SfpRxLosToggleTakesZeroOrTenToOneThousand) {
  auto nni = adopt("R5.0.0");
  struct Case {
    int toggle;
    bool ok;
  };
  // 10 and 1000 are the ends of the range, and 5 and 1001 lie outside it. 0 is accepted although
  // the error text does not list it; it comes last so that the check after the loop can repeat it.
  for (const Case c : {Case{5, false}, Case{1001, false}, Case{10, true}, Case{1000, true}, Case{0, true}}) {
    SCOPED_TRACE(c.toggle);
    // Clearing in each pass keeps the writes of an earlier case out of this one's check.
    olt_emu_->clear_requests();
    LogCapture cap("WURO");
    EXPECT_EQ(nni->setSfpRxLosToggle(c.toggle), c.ok);
    if (c.ok) {
      EXPECT_EQ(eth_->port_uint(el::kBranchProtection, el::kSfpRxLosToggle), static_cast<uint64_t>(c.toggle));
    } else {
      EXPECT_TRUE(cap.has(Level::Error, "SFP RX LOS Toggle value of (" + std::to_string(c.toggle) +
                                            ") out of range.  Valid range is (10 - 1000)"));
      EXPECT_TRUE(sets_of(el::kBranchProtection, el::kSfpRxLosToggle).empty());
    }
  }
  olt_emu_->clear_requests();
  EXPECT_TRUE(nni->setSfpRxLosToggle(0));
  EXPECT_EQ(frames(), 0u) << "the same value";
  EXPECT_EQ(nni->getSfpRxLosToggle(), 0);
}

TEST_F(NniPortTest, SfpRxLosToggleBeforeR500IsOffAndCannotBeSet) {
  auto nni = adopt("R4.1.0");
  LogCapture cap("WURO");
  // 0 is also what the getter gives when the toggle is off, so older releases simply read as off.
  EXPECT_EQ(nni->getSfpRxLosToggle(), 0);
  EXPECT_FALSE(nni->setSfpRxLosToggle(10));
  EXPECT_TRUE(cap.has(Level::Error, "Setting of SFP RX LOS Toggle is not supported on this OLT version"));
  EXPECT_EQ(frames(), 0u);
}

// --- channels ---

TEST_F(NniPortTest, ChannelListLeavesOutAChannelWhoseAttributesCannotBeRead) {
  channels_ = {1, 2, 3};
  before_refresh_ = [](emu::OltEthPortModel& m) { m.leave_unanswered(2, el::kBranchSecurity, el::kRxSci); };
  // The capture starts before the adoption, so it sees the channel errors whether they are logged
  // during the refresh or by getEthChans().
  LogCapture cap("WURO");
  auto nni = adopt();
  std::vector<uint32_t> ids;
  for (const auto& c : nni->getEthChans()) ids.push_back(c->chanId());
  // The unreadable channel 2 is left out and does not end the walk, so channel 3 is still listed.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(cap.has(Level::Error, "No RX SCI retrieved"));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to gather all required attributes for ETH Channel 2"));
}

TEST_F(NniPortTest, ChannelsAreNotListedBeforeR210) {
  // The model does have a channel, so an empty list can come only from the release gate.
  channels_ = {1};
  auto nni = adopt("R1.3.0");
  EXPECT_TRUE(nni->getEthChans().empty());
}

// --- counters ---

TEST_F(NniPortTest, PassthruCountersGiveTheNamesAsRead) {
  auto nni = adopt();
  // The arguments are nonzero-only, clear and passthru. Passthru returns what the OLT holds and
  // bypasses the port's running totals.
  const json all = nni->getAllCounters(false, false, true);
  std::vector<std::string> names;
  for (const auto& [k, v] : all.items()) names.push_back(k);
  // Comparing vectors checks the order of the counters as well as their names.
  EXPECT_EQ(names, initNniPortCtrs());
  EXPECT_EQ(all["TX Frames 64"], 1001);
  EXPECT_EQ(all["RX MAC Control Frames"], 0);
  const json nz = nni->getAllCounters(true, false, true);
  EXPECT_EQ(nz["TX Frames 64"], 1001) << "kept on the OLT by a passthru read";
  for (const auto& [k, v] : nz.items()) EXPECT_NE(v, 0) << k;
  EXPECT_FALSE(nz.contains("RX MAC Control Frames"));
  EXPECT_TRUE(nni->nniPortCtrs().values(true).empty()) << "passthru keeps no totals";
}

TEST_F(NniPortTest, CountersAddUpAndTransportStatisticsAreNotSummed) {
  auto nni = adopt();
  auto m = olt_->getOamTransport();
  ASSERT_NE(m, nullptr);
  const json first = nni->getAllCounters(false);
  EXPECT_EQ(frames(), 2u) << "two halves";
  EXPECT_EQ(first["TX Frames 64"], 1001);
  olt_emu_->with_stores([](emu::PaxuHookStores& st) {
    // The first read cleared the counter on the OLT, so the 5 stored here is new traffic and the
    // total becomes 1001 + 5 = 1006.
    st.set(S::Ram, eth_key(emu::paxu::kBranchGeneric, 0x501B), ec::ui(5));  // TX Frames 64
  });
  const json second = nni->getAllCounters(false);
  EXPECT_EQ(second["TX Frames 64"], 1006) << "the OLT cleared on read; the port adds";
  // The expected Green value is added up from the seven sizes of the same reading, as the port
  // derives it from those counters.
  const std::uint64_t green = second["TX Frames 64"].get<std::uint64_t>() + second["TX Frames 65-127"].get<std::uint64_t>() +
                              second["TX Frames 128-255"].get<std::uint64_t>() + second["TX Frames 256-511"].get<std::uint64_t>() +
                              second["TX Frames 512-1023"].get<std::uint64_t>() + second["TX Frames 1024-1518"].get<std::uint64_t>() +
                              second["TX Frames 1519-Plus"].get<std::uint64_t>();
  EXPECT_EQ(second["TX Frames Green"], green);
  // Counts are the transport's since it started, added once; times are its own.
  const json stats = m->get_paxu_msg_stats();
  EXPECT_EQ(second["PAXU Requests"], stats["PAXU Requests"]);
  EXPECT_EQ(second["PAXU Responses"], stats["PAXU Responses"]);
  EXPECT_EQ(second["PAXU Resp Time Avg"], stats["PAXU Resp Time Avg"]);
  EXPECT_EQ(second["PAXU Time to Send Max"], stats["PAXU Time to Send Max"]);

  // A clearing read restarts the totals and the transport's statistics.
  nni->getAllCounters(false, true);
  const json after = nni->getAllCounters(false);
  // The clearing read emptied the totals and no new value was stored, so the next reading starts
  // from 0.
  EXPECT_EQ(after["TX Frames 64"], 0);
  EXPECT_EQ(after["PAXU Requests"], m->get_paxu_msg_stats()["PAXU Requests"]);
  // The count restarted with the clearing read, so it is now below the value from before it.
  EXPECT_LT(after["PAXU Requests"].get<std::uint64_t>(), second["PAXU Requests"].get<std::uint64_t>());
}

TEST_F(NniPortTest, PacketCountersAreTheFrameSizesWithTheirSums) {
  auto nni = adopt();
  const json p = nni->getPktCounters();
  // The frame sizes fit in one request, where the full counter set takes two.
  EXPECT_EQ(frames(), 1u);
  // Seven sizes and one Green sum in each direction make 16.
  EXPECT_EQ(p.size(), 16u);
  EXPECT_EQ(p["TX Frames 64"], 1001);
  // The model numbers TX and RX alternately from 1001, so the RX sizes hold the even values, which
  // add up to 7056.
  EXPECT_EQ(p["RX Frames Green"], 1002 + 1004 + 1006 + 1008 + 1010 + 1012 + 1014);
  EXPECT_EQ(nni->getPktCounters(true)["TX Frames 64"], 1001) << "the OLT cleared; the total stays";
  // The call before returned the total and then cleared it, which becomes visible only in this
  // reading.
  EXPECT_EQ(nni->getPktCounters()["TX Frames 64"], 0);
}

}  // namespace
}  // namespace wuro::olt_testing
