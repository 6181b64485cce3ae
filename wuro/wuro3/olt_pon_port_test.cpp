// The PON port against an emulated OLT in the test's thread: the attribute
// cache, the settings' gates, the records read and written whole, burst
// profiles, counters and the OLT's disable and enable.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/wuro_olt_parts.h"

namespace wuro::olt_testing {
namespace {

using S = emu::PaxuStore;
using common::logging::LogCapture;
using common::logging::Level;

// Tests drive the adopted port, then check two things in the emulator: the log of requests it
// received and the values in its stores. The helpers count or list requests by attribute and plan
// silence or refusals.
class PonPortTest : public OltFixture {
 protected:
  // Adopts the emulated OLT with the production parts; the port refresh built.
  std::shared_ptr<OltPonPort> adopt(bool epon = true, const std::string& release = "R4.1.0") {
    // The leaves must be in place before refresh() below, which reads them and builds the port.
    preload_pon_port(*olt_emu_, epon);
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    services_.parts = std::make_shared<WuroOltParts>();
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_TRUE(olt.refresh());
    // Drops the requests made by refresh(), so the counts in a test cover only what the test
    // itself causes.
    olt_emu_->clear_requests();
    return olt.ponPort();
  }

  // Gets of one attribute the emulator received.
  int gets_of(const emu::PaxuAttrKey& k) const {
    // Counts items, not requests, since one Get may carry several attributes.
    int n = 0;
    for (const auto& r : olt_emu_->requests())
      if (r.kind == emu::PaxuRequestKind::Get && r.object_type == k.object_type)
        for (const auto& i : r.items)
          if (i.branch == k.branch && i.leaf == k.leaf) ++n;
    return n;
  }
  // Sets of one attribute: (store, value).
  std::vector<std::pair<S, emu::Bytes>> sets_of(const emu::PaxuAttrKey& k) const {
    // Kept in order of arrival, so tests can check the first and the last write. Refused writes
    // are listed as well.
    std::vector<std::pair<S, emu::Bytes>> out;
    for (const auto& r : olt_emu_->requests())
      if (r.kind == emu::PaxuRequestKind::Set)
        for (const auto& v : r.values)
          if (v.key.object_type == k.object_type && v.key.branch == k.branch && v.key.leaf == k.leaf)
            out.emplace_back(r.store, v.value);
    return out;
  }
  // Counts requests of any kind; zero shows that a call was answered from the cache or refused
  // before sending.
  std::size_t frames() const { return olt_emu_->requests().size(); }
  // Makes the emulator leave the next n requests unanswered, as opposed to refuse(), which answers
  // with an error code.
  void silence(int n = 3) {
    emu::PaxuReplyPlan p;
    p.silent = true;
    olt_emu_->plan_next(p, n);
  }
  // Writes of the attribute are refused in either case; get extends the fault to reads. It lasts
  // until clear_attr_faults().
  void refuse(const emu::PaxuAttrKey& k, uint8_t code = emu::paxu::rc::kBadParameters, bool get = false) {
    emu::PaxuAttrFault f;
    f.code = code;
    f.on_get = get;
    f.on_set = true;
    olt_emu_->set_attr_fault(k, f);
  }
};

// The heartbeat template as an OAM Information PDU from the port MAC: slow
// protocols, flags 0x0050, code 0, then one Local Information TLV with the
// maker OUI and vendor information 0x23.
const emu::Bytes kHbtxGolden = {
    0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x07, 0x88, 0x09, 0x03, 0x00, 0x50, 0x00,
    0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x1b, 0x04, 0xb0, 0x2a, 0xea, 0x15, 0x00, 0x00, 0x00, 0x23};

TEST_F(PonPortTest, RefreshReadsEachLeafOnceAndSendsTheHeartbeatTemplate) {
  // Built by hand instead of through adopt(), which would clear the very requests counted below.
  preload_pon_port(*olt_emu_, true);
  services_.parts = std::make_shared<WuroOltParts>();
  Olt& olt = make({{1, 1, 0}}, true);
  ASSERT_TRUE(olt.refresh());
  auto port = olt.ponPort();
  ASSERT_NE(port, nullptr);
  using namespace pon;
  // One means read and not repeated: a leaf left out would give 0 and a second read would give 2.
  for (const auto& k : {kMac, kAdmin, kMtu, kEDsFec, kEGrant, kUsFec, kSync, kLaserOn, kLaserOff, kEDiscState,
                        kEDiscPeriod})
    EXPECT_EQ(gets_of(k), 1) << int(k.branch) << "/" << k.leaf;
  const auto period = sets_of(kHbtxPeriod);
  ASSERT_EQ(period.size(), 1u);
  EXPECT_EQ(period[0].second, ec::ui(1000));
  const auto tmpl = sets_of(kHbtxTemplate);
  ASSERT_EQ(tmpl.size(), 1u);
  // Compares the whole encoded template, so a change in any byte of the frame fails here.
  EXPECT_EQ(tmpl[0].second, ec::octets(kHbtxGolden));
  EXPECT_TRUE(port->hbtxTemplateSent());
  EXPECT_EQ(port->getPortMacAddress(), kPonMac);

  olt_emu_->clear_requests();
  EXPECT_EQ(port->getMtu(), 2000);
  EXPECT_EQ(port->getDiscoveryState(), "Enabled");
  EXPECT_EQ(frames(), 0u) << "cached reads send nothing";
  // After an OLT reset the template goes out again.
  port->setHbtxTemplateSent(false);
  EXPECT_TRUE(port->init_hbtx());
  // The log was cleared before the flag was reset, so this one write is the resend.
  EXPECT_EQ(sets_of(kHbtxTemplate).size(), 1u);
}

TEST_F(PonPortTest, GponRefreshReadsItsOwnLeaves) {
  auto port = adopt(false);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->mode(), "GPON");
  EXPECT_EQ(port->getGponEncryptionMode(), "Disabled");
  EXPECT_EQ(port->getKeyLifetime(), 300);
  EXPECT_EQ(port->cachedValue("dsFec"), true) << "dsFec resolves to dsFec_gpon";
  // An unknown name gives null instead of an error.
  EXPECT_EQ(port->cachedValue("noSuchName"), nullptr);
  EXPECT_EQ(frames(), 0u);
  EXPECT_TRUE(sets_of(pon::kHbtxTemplate).empty()) << "no heartbeat in GPON";
}

TEST_F(PonPortTest, RefreshFailsWithoutRequiredAttributes) {
  struct Case {
    const char* name;
    emu::PaxuAttrKey key;
    emu::Bytes value;
  };
  // Both leaves can be read, but zero must count as missing for a required attribute.
  const Case cases[] = {{"mtu zero", pon::kMtu, ec::ui(0)}, {"grant spacing zero", pon::kEGrant, ec::ui(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preload_pon_port(*olt_emu_, true);
    // Overrides one leaf after a full preload, so that leaf alone can make the refresh fail.
    olt_emu_->set(c.key, c.value);
    services_.parts = std::make_shared<WuroOltParts>();
    LogCapture cap("WURO");
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_FALSE(olt.refresh());
    EXPECT_TRUE(cap.has(Level::Error, "Unable to gather all required PON Port attributes"));
  }
  {
    preload_pon_port(*olt_emu_, true);
    // Here the leaf is erased instead of zeroed, and the failure has its own message about the
    // address.
    olt_emu_->erase(S::Ram, pon::kMac);
    services_.parts = std::make_shared<WuroOltParts>();
    LogCapture cap("WURO");
    Olt& olt = make({{1, 1, 0}}, true);
    EXPECT_FALSE(olt.refresh());
    EXPECT_TRUE(cap.has(Level::Error, "PON Port  Unable to retrieve Address"));
  }
}

TEST_F(PonPortTest, WritesOnlyWhatDiffersAndCachesOnlyWhatTheOltTook) {
  auto port = adopt();
  {
    LogCapture cap("WURO");
    // 2000 is the cached value, so the write is skipped and still reported as a success.
    EXPECT_TRUE(port->setMtu(2000));
    // The text "Enabled" must compare equal to the cached true, or this would send a needless
    // write.
    EXPECT_TRUE(port->attribute("dsFec_epon")->set_attr_val("Enabled"));
    EXPECT_EQ(frames(), 0u);
    EXPECT_TRUE(cap.has(Level::Info, "Skipping change of MTU (2000) - value is the same"));
  }
  {
    LogCapture cap("WURO");
    refuse(pon::kMtu);
    EXPECT_FALSE(port->setMtu(3000));
    EXPECT_TRUE(cap.has(Level::Error, "Failed to set MTU to 3000 - "));
    // Answered from the cache, which must still hold the last value the OLT accepted.
    EXPECT_EQ(port->getMtu(), 2000) << "a refused value is not cached";
    olt_emu_->clear_attr_faults();
    EXPECT_TRUE(port->setMtu(3000));
    EXPECT_EQ(port->getMtu(), 3000);
    EXPECT_EQ(*olt_emu_->get(pon::kMtu), ec::ui(3000));
  }
  {
    LogCapture cap("WURO");
    olt_emu_->clear_requests();
    // The attribute has its own list of five modes, wider than the three that
    // setGponEncryptionMode() lets through. A name outside the list is refused before sending.
    EXPECT_FALSE(port->attribute("encMode")->set_attr_val("Sideways"));
    EXPECT_TRUE(cap.has(Level::Error, "Invalid Encryption Mode 'Sideways'.  Must be one of 'Disabled', "
                                      "'Bidirectional', 'Broadcast', 'Downstream', 'Integrity'"));
    EXPECT_TRUE(sets_of(pon::kEncMode).empty());
  }
  // A boolean setting given as text is written as its number.
  EXPECT_TRUE(port->attribute("zeroOverhead")->set_attr_val("Enabled"));
  EXPECT_EQ(*olt_emu_->get(pon::kZeroOverhead), pon::en(true));
  EXPECT_EQ(port->getEponZeroOverheadEncryption(), true);
}

TEST_F(PonPortTest, UnansweredReadsLeaveTheCacheUnknown) {
  auto port = adopt(false);
  // State: no answer is no state, not "enabled".
  silence();
  EXPECT_EQ(port->getState(true), std::nullopt);
  olt_emu_->set(pon::kAdmin, pon::en(false));
  // This read is not forced. It gives 0 only because the silent read left the cache unknown; a
  // leftover 1 would have been returned without asking the OLT.
  EXPECT_EQ(port->getState(), 0) << "the state is read again once the OLT answers";

  // Key lifetime: no default is cached, so a write of 600 is not taken for
  // the value already set.
  silence();
  EXPECT_EQ(port->getKeyLifetime(true), std::nullopt);
  olt_emu_->clear_requests();
  // With no cached lifetime to compare against, the value must be sent, hence exactly one write.
  EXPECT_TRUE(port->setKeyLifetime(600));
  ASSERT_EQ(sets_of(pon::kKeyPeriod).size(), 1u);
  EXPECT_EQ(sets_of(pon::kKeyPeriod)[0].second, ec::ui(600));

  // PON ID: an unreadable value gives 0 without caching it.
  refuse(pon::kPonId, emu::paxu::rc::kBadParameters, true);
  EXPECT_EQ(port->getPonId(true), 0);
  olt_emu_->clear_attr_faults();
  olt_emu_->clear_requests();
  // Had the failed read cached its 0, this write would have been skipped as unchanged.
  EXPECT_TRUE(port->setPonId(0));
  EXPECT_EQ(sets_of(pon::kPonId).size(), 1u) << "the OLT holds 5: 0 must be written";
}

TEST_F(PonPortTest, DisabledOnlySettingsReadTheStateFirst) {
  auto port = adopt();
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(port->setGrantSpacing(100));
    EXPECT_TRUE(cap.has(Level::Error, "PON Port  Must be disabled before changing the Grant Spacing"));
    // The refresh already cached the enabled state, so the refusal needs no request.
    EXPECT_EQ(frames(), 0u);
  }
  // A port whose state was never read: read first, and the enabled OLT refuses.
  {
    // A second port object on the same OLT starts with an empty cache, which forces the gate to
    // read the state.
    auto fresh = std::make_unique<OltPonPort>(*olt_, 1);
    LogCapture cap("WURO");
    EXPECT_FALSE(fresh->setEponSyncTime(200));
    EXPECT_EQ(gets_of(pon::kAdmin), 1);
    EXPECT_TRUE(sets_of(pon::kSync).empty());
    // Unreadable state: refused too.
    auto unknown = std::make_unique<OltPonPort>(*olt_, 1);
    silence();
    EXPECT_FALSE(unknown->setEponLaserOnTime(20));
    EXPECT_TRUE(cap.has(Level::Error, "Unable to get the PON Port state before changing the Laser On Time"));
    EXPECT_TRUE(sets_of(pon::kLaserOn).empty());
  }
  ASSERT_TRUE(port->disablePort());
  EXPECT_EQ(*olt_emu_->get(pon::kAdmin), pon::en(false));
  EXPECT_TRUE(port->setGrantSpacing(100));
  const auto s = sets_of(pon::kEGrant);
  ASSERT_EQ(s.size(), 1u);
  // persist is on by default and R4.1.0 is past R1.2.0, so the write goes to the save store. The
  // call with false below goes to RAM.
  EXPECT_EQ(s[0].first, S::Save);
  EXPECT_EQ(s[0].second, ec::ui(100));
  // 50 differs from the 100 just written; an equal value would be skipped and leave no write to
  // inspect.
  EXPECT_TRUE(port->setGrantSpacing(50, false));
  EXPECT_EQ(sets_of(pon::kEGrant).back().first, S::Ram);
}

TEST_F(PonPortTest, RangesFollowReleaseAndMode) {
  struct Case {
    bool epon;
    const char* release;
    int mtu;
    bool ok;
  };
  // 1000 lies below the 1518 minimum of R4.1.0 but above the 512 of R2.2.0. 10000 lies between the
  // GPON maximum of 9600 and the EPON maximum of 12500, and 12501 is one past the latter.
  const Case cases[] = {
      {true, "R4.1.0", 1000, false}, {true, "R2.2.0", 1000, true},  {false, "R2.2.0", 1000, true},
      {true, "R4.1.0", 10000, true}, {false, "R4.1.0", 10000, false}, {true, "R4.1.0", 12501, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + (c.epon ? " EPON " : " GPON ") + std::to_string(c.mtu));
    auto port = adopt(c.epon, c.release);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->setMtu(c.mtu), c.ok);
    // A refused MTU must leave no write at all, not merely a failed one.
    EXPECT_EQ(sets_of(pon::kMtu).size(), c.ok ? 1u : 0u);
  }
  auto port = adopt(true, "R2.2.0");
  LogCapture cap("WURO");
  // R2.2.0 comes before R2.3.0, so the minimum is 1000 and 500 is too short. An empty period is
  // refused as well.
  EXPECT_FALSE(port->setDiscoveryPeriod(500));
  EXPECT_TRUE(cap.has(Level::Error, "Discovery Period value (500) must be in the range: 1000 - 10000 msecs"));
  EXPECT_FALSE(port->setDiscoveryPeriod(std::nullopt));
  EXPECT_FALSE(port->setLinkLearningLimit(2047));
  EXPECT_EQ(frames(), 0u);
}

TEST_F(PonPortTest, MaxRoundTripTimeIsWrittenPersistentlyAndCachedAsRunning) {
  {
    // R3.2.0 supports the setting but comes before R4.0.0, where 350 joins the valid values.
    auto port = adopt(true, "R3.2.0");
    LogCapture cap("WURO");
    EXPECT_FALSE(port->setMaxRoundTripTime(350));
    EXPECT_TRUE(cap.has(Level::Error, "Invalid Maximum Round Trip Time value: 350 - valid values are [150, 250, 450]"));
    EXPECT_EQ(frames(), 0u);
  }
  auto port = adopt(true, "R4.0.0");
  EXPECT_TRUE(port->setMaxRoundTripTime(350));
  const auto s = sets_of(pon::kMaxRtt);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].first, S::Pers);
  EXPECT_EQ(port->getMaxRoundTripTime(), 250) << "the running value until a reset";
  // The reset brings the persistent value into force in the emulator.
  olt_emu_->reset();
  clock_.advance(std::chrono::seconds(2));
  // Must be forced: the cache was deliberately left at 250 by the write.
  EXPECT_EQ(port->getMaxRoundTripTime(true), 350);
}

TEST_F(PonPortTest, DsFecIsPutBackWhenUsFecIsRefused) {
  auto port = adopt();
  {
    LogCapture cap("WURO");
    // 2 is an integer but neither 0 nor 1, so it fails before anything is sent.
    EXPECT_FALSE(port->setDsFec(2));
    EXPECT_TRUE(cap.has(Level::Error, "setDsFec() - Invalid dsFec attribute value - 2"));
    EXPECT_EQ(frames(), 0u);
  }
  // Only the upstream write fails, which leads setDsFec() into its put-back branch.
  refuse(pon::kUsFec);
  EXPECT_FALSE(port->setDsFec(false));
  const auto ds = sets_of(pon::kEDsFec);
  // The first write is the requested false, accepted by the OLT; the second restores the earlier
  // true after the upstream refusal.
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].second, pon::en(false));
  EXPECT_EQ(ds[1].second, pon::en(true));
  EXPECT_EQ(*olt_emu_->get(S::Pers, pon::kEDsFec), pon::en(true));
  olt_emu_->clear_attr_faults();
  // The integer 0 stands for false. With the fault gone the upstream setting follows, as the
  // persistent store shows.
  EXPECT_TRUE(port->setDsFec(0));
  EXPECT_EQ(*olt_emu_->get(S::Pers, pon::kUsFec), pon::en(false));
}

TEST_F(PonPortTest, EncryptionModeRefusesIntegrityAndBroadcast) {
  auto port = adopt(false);
  // The port is disabled first so that the refusals below come from the mode check and not from
  // the state gate.
  ASSERT_TRUE(port->disablePort());
  olt_emu_->clear_requests();
  for (const char* m : {"Integrity", "Broadcast"}) {
    LogCapture cap("WURO");
    EXPECT_FALSE(port->setGponEncryptionMode(m));
    EXPECT_TRUE(cap.has(Level::Error, std::string("Encryption Mode value of (") + m +
                                          ") invalid.  Must be 'Disabled', 'Bidirectional', or 'Downstream'"));
  }
  EXPECT_EQ(frames(), 0u);
  EXPECT_TRUE(port->setGponEncryptionMode("Downstream"));
  // The OLT receives the mode as a number, 3 for "Downstream".
  EXPECT_EQ(*olt_emu_->get(pon::kEncMode), ec::ui(3));
}

TEST_F(PonPortTest, ProtectionRecordsAreRewrittenWhole) {
  auto port = adopt(true, "R5.0.0");
  EXPECT_TRUE(port->setProtectionLogicActivePeriod(100));
  EXPECT_FALSE(port->setProtectionLogicActivePeriod(75));
  // Neither setter wrote: the record already holds 100, and 75 is refused as invalid.
  EXPECT_EQ(frames(), 1u) << "only the record read";
  EXPECT_TRUE(port->setProtectionLogicStandbyPeriod(200));
  // Only the standby field changed; the active period of 100 was carried over from the record read
  // earlier.
  EXPECT_EQ(*olt_emu_->get(pon::kLogicPeriods), ec::record({ec::ui(100), ec::ui(200)}));

  struct Step {
    int count;
    emu::Bytes before;
    emu::Bytes after;
  };
  // Each record is {count, window}. A count of 1 leaves the window at 0, a count of 2 fills an
  // empty window with 500, a window of 200 survives a new count, and a count of 0 clears both
  // fields.
  const Step steps[] = {
      {1, ec::record({ec::ui(0), ec::ui(0)}), ec::record({ec::ui(1), ec::ui(0)})},
      {2, ec::record({ec::ui(1), ec::ui(0)}), ec::record({ec::ui(2), ec::ui(500)})},
      // A window set earlier stays.
      {3, ec::record({ec::ui(2), ec::ui(200)}), ec::record({ec::ui(3), ec::ui(200)})},
      {0, ec::record({ec::ui(3), ec::ui(200)}), ec::record({ec::ui(0), ec::ui(0)})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.count);
    olt_emu_->set(pon::kClusterFail, s.before);
    // Forgets the record from the previous step, so the setter reads the one just placed in the
    // emulator.
    port->attribute("clusterFail")->set_cached(nullptr);
    EXPECT_TRUE(port->setProtectionClusterFailureCount(s.count));
    EXPECT_EQ(*olt_emu_->get(pon::kClusterFail), s.after);
  }
  EXPECT_TRUE(port->setProtectionClusterFailureWindow(700));
  // The window is written alone; the count stays at the 0 left by the last step.
  EXPECT_EQ(*olt_emu_->get(pon::kClusterFail), ec::record({ec::ui(0), ec::ui(700)}));

  // A record that cannot be read is never written.
  port->attribute("protectLogicPeriods")->set_cached(nullptr);
  // With the cache emptied the setter has to read the record first, and that read goes unanswered.
  // Writing one field without knowing the other could overwrite it.
  silence();
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  EXPECT_FALSE(port->setProtectionLogicActivePeriod(50));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to get current Protection Detect Logic Period values"));
  EXPECT_TRUE(sets_of(pon::kLogicPeriods).empty());
}

TEST_F(PonPortTest, ProtectionGatesGiveTheirFallbacks) {
  // R2.2.0 is too old for these settings: getters give fixed fallbacks, setters fail, and no
  // request is sent.
  auto port = adopt(true, "R2.2.0");
  EXPECT_EQ(port->getProtectionTrigger(), "Disabled");
  EXPECT_EQ(port->getProtectionHoldoverState(), false);
  EXPECT_EQ(port->getProtectionLogicPeriods(), nlohmann::ordered_json::object());
  EXPECT_EQ(port->getProtectionClusterFailure(), nlohmann::ordered_json::object());
  EXPECT_FALSE(port->setProtectionClusterFailureCount(2));
  EXPECT_FALSE(port->setProtectionHoldoverState(true));
  EXPECT_EQ(frames(), 0u);
  // The protection state is not behind that release gate; "Managed" goes out as 1.
  EXPECT_TRUE(port->setProtectionState("Managed"));
  EXPECT_EQ(*olt_emu_->get(pon::kProtState), ec::ui(1));
}

// The leaves the tests lay out by hand against the library's dictionary, by
// the names the port's table gives: a slip on either side shows here.
TEST_F(PonPortTest, HandLaidLeavesMatchTheDictionary) {
  auto port = adopt();
  using namespace pon;
  // Names with a mode suffix are looked up directly, so one EPON port can check the GPON leaves
  // too.
  const std::pair<const char*, emu::PaxuAttrKey> rows[] = {
      {"autoBase", kAutoBase}, {"ponMacAddr", kMac}, {"maxRtt", kMaxRtt}, {"mtu", kMtu}, {"operState", kOper},
      {"sfpTxDisableIgnore", kSfpIgnore}, {"linkLearningLimit", kLearning}, {"discoveryPeriod_epon", kEDiscPeriod},
      {"discoveryState_epon", kEDiscState}, {"dsFec_epon", kEDsFec}, {"grantSpacing_epon", kEGrant},
      {"speeds_epon", kESpeedSel}, {"supported_speeds_epon", kESpeedCap}, {"eponLaserOffTime", kLaserOff},
      {"eponLaserOnTime", kLaserOn}, {"eponSyncTime", kSync}, {"unprovMacTable", kUnprovMac}, {"usFec", kUsFec},
      {"zeroOverhead", kZeroOverhead}, {"degThresh", kDegThresh}, {"discoveryPeriod_gpon", kGDiscPeriod},
      {"discoveryState_gpon", kGDiscState}, {"dsFec_gpon", kGDsFec}, {"encMode", kEncMode},
      {"grantSpacing_gpon", kGGrant}, {"keyLifetime", kKeyPeriod}, {"ponId", kPonId},
      {"unprovOsnTable", kUnprovOsn}, {"ponTag", kPonTag}, {"protectionState", kProtState},
      {"protectionMode", kProtMode}, {"protectTrigger", kTrigger}, {"protectLogicState", kLogicState},
      {"protectLogicPeriods", kLogicPeriods}, {"clusterFail", kClusterFail}, {"protectionHoldover", kHoldover},
      {"sharedPolicer", kSharedPolicer}};
  for (const auto& [name, k] : rows) {
    SCOPED_TRACE(name);
    PortAttribute* a = port->attribute(name);
    // ASSERT ends the test here, because the next lines dereference the pointer.
    ASSERT_NE(a, nullptr);
    // The branch is found by name first, then the leaf within it; both numeric codes must match
    // the hand-written key.
    const auto* branch = paxu::paxu_attribute_dict.find(a->branch());
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->code(), k.branch);
    const auto* attr = branch->find_name(a->leaf());
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->leaf, k.leaf);
  }
}

// The defaults form a profile that the port accepts, so each test changes only the field it is
// about.
BurstOverheadProfile profile(int n, int len = 104, std::string preamble = "") {
  BurstOverheadProfile p;
  p.profNum = n;
  p.preambleLen = len;
  p.preamble = std::move(preamble);
  return p;
}

TEST_F(PonPortTest, BurstProfilesAreCheckedBeforeAnyIsWritten) {
  auto port = adopt(false);
  {
    LogCapture cap("WURO");
    // The fifth entry reuses number 0, which keeps every profile number within 0 to 3 and leaves
    // the count as the thing refused.
    EXPECT_FALSE(port->setBurstOverheadProfiles({profile(0), profile(1), profile(2), profile(3), profile(0)}));
    EXPECT_TRUE(cap.has(Level::Error, "No more than four Burst Profiles are supported"));
  }
  // The bad length sits in the middle: profile 0 ahead of it must not be written either.
  EXPECT_FALSE(port->setBurstOverheadProfiles({profile(0), profile(1, 20), profile(2)}));
  // The pattern contains characters that are not hex digits, which this release checks.
  EXPECT_FALSE(port->setBurstOverheadProfiles({profile(0), profile(1, 104, "0011zz")}));
  EXPECT_EQ(frames(), 0u);

  refuse(pon::burst_profile(0), emu::paxu::rc::kUnsupported);
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(port->setBurstOverheadProfiles({profile(0), profile(1), profile(2)}));
    EXPECT_TRUE(cap.has(Level::Error, "Changing Burst Overhead Profiles is not supported on this OLT version"));
  }
  int profile_sets = 0;
  // Adds up the writes of all four profile leaves. The refused write of profile 0 is the one
  // counted; profiles 1 and 2 were not attempted.
  for (int n = 0; n < 4; ++n) profile_sets += static_cast<int>(sets_of(pon::burst_profile(n)).size());
  EXPECT_EQ(profile_sets, 1) << "the refusal stops the rest";
  olt_emu_->clear_attr_faults();
  EXPECT_TRUE(port->setBurstOverheadProfiles({profile(0, 104, "0011223344556677"), profile(1, 30)}));
  // The second field is the preamble length of 30. The last two fields are empty because the
  // profile has no pattern.
  EXPECT_EQ(*olt_emu_->get(S::Pers, pon::burst_profile(1)),
            ec::record({ec::ui(1), ec::ui(30), ec::ui(1), ec::empty(), ec::empty()}));
  // Written to PERS; the running profiles are read back from RAM.
  for (int n : {0, 1}) olt_emu_->set(pon::burst_profile(n), *olt_emu_->get(S::Pers, pon::burst_profile(n)));
  const auto got = port->getBurstOverheadProfiles();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].preamble, "0011223344556677");
  EXPECT_EQ(got[1].preambleLen, 30);
}

TEST_F(PonPortTest, BurstPatternsAreSentOnlyFromR410) {
  auto port = adopt(false, "R4.0.0");
  // The pattern is not sent on this release, so its text is not checked and the call succeeds.
  EXPECT_TRUE(port->setBurstOverheadProfiles({profile(0, 104, "not even hex")}));
  // No pattern bytes: the fields the codec fills in for absent keys are empty.
  const emu::Bytes written = *olt_emu_->get(S::Pers, pon::burst_profile(0));
  const emu::Bytes head = ec::record({ec::ui(1), ec::ui(104), ec::ui(1)});
  // Must hold before the next line, which copies head.size() bytes out of the written record.
  ASSERT_GE(written.size(), head.size());
  EXPECT_EQ(emu::Bytes(written.begin(), written.begin() + head.size()), head);
  for (auto it = written.begin() + head.size(); it != written.end(); ++it) EXPECT_EQ(*it, 0x80);
}

TEST_F(PonPortTest, DegradedThresholdsRewriteTheRecordWithPaxuKeys) {
  {
    auto port = adopt(true);
    // The thresholds belong to GPON, so an EPON port refuses without a request.
    EXPECT_FALSE(port->setDegradedOnuMinSamples(500));
    EXPECT_EQ(frames(), 0u);
  }
  auto port = adopt(false);
  EXPECT_EQ(port->getDegradedOnuThresholdValues(),
            (nlohmann::ordered_json{
                {"bip_error_ratio", 20}, {"min_bip_sample", 100}, {"hec_error_ratio", 30}, {"min_hec_sample", 200}}));
  EXPECT_TRUE(port->setDegradedOnuMinHecSamples(500));
  const auto s = sets_of(pon::kDegThresh);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].first, S::Save);
  // Only the fourth field changes, from 200 to 500; the others come from the record as it was
  // read.
  EXPECT_EQ(s[0].second, ec::record({ec::ui(20), ec::ui(100), ec::ui(30), ec::ui(500)}));
  EXPECT_FALSE(port->setDegradedOnuErrorRatio(101));
}

TEST_F(PonPortTest, SpeedsAreCheckedAgainstWhatTheOltSupports) {
  // The downstream speed comes first, then the upstream one, matching the order in the text form.
  auto pair = [](uint64_t d, uint64_t u) { return ec::sequence({ec::ui(d), ec::ui(u)}); };
  auto cat = [](std::vector<emu::Bytes> v) {
    emu::Bytes out;
    for (auto& b : v) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // Set before adopt(), so the port's refresh already finds these speeds.
  olt_emu_->set(pon::kESpeedCap, cat({pair(10000, 10000), pair(25000, 10000)}));
  olt_emu_->set(pon::kESpeedSel, cat({pair(10000, 10000)}));
  auto port = adopt();
  EXPECT_EQ(port->getSupportedSpeeds(), (std::vector<std::string>{"10Gbps/10Gbps", "25Gbps/10Gbps"}));
  LogCapture cap("WURO");
  // The three refusals differ in cause: a text without two speeds, two speeds that do not form a
  // supported pair, and a downstream speed that is not a supported value at all.
  EXPECT_FALSE(port->setSpeeds({"10Gbps"}));
  EXPECT_TRUE(cap.has(Level::Error, "Illegal Speed value (10Gbps)"));
  EXPECT_FALSE(port->setSpeeds({"10Gbps/25Gbps"}));
  EXPECT_TRUE(cap.has(Level::Error, "Speed (10Gbps/25Gbps) is not supported by the OLT"));
  EXPECT_FALSE(port->setSpeeds({"1Gbps/10Gbps"}));
  EXPECT_TRUE(cap.has(Level::Error, "Downstream Speed (1Gbps) is not one of the supported speed values"));
  EXPECT_TRUE(port->setSpeeds({"10Gbps/10Gbps"}));
  // The pair equals the current selection, so the call succeeds without a write.
  EXPECT_TRUE(sets_of(pon::kESpeedSel).empty());
  EXPECT_TRUE(port->setSpeeds({"25Gbps/10Gbps"}));
  EXPECT_EQ(*olt_emu_->get(pon::kESpeedSel), cat({pair(25000, 10000)}));
}

TEST_F(PonPortTest, PonTagAndOsnTable) {
  olt_emu_->set(pon::kPonTag, ec::octets({1, 2, 3, 4, 5, 6, 7, 8}));
  olt_emu_->set(pon::kUnprovOsn, ec::octets({'A', 'B', 'C', 'D', 0x01, 0x02, 0x0a, 0xff}));
  auto port = adopt(false);
  EXPECT_EQ(port->getPonTag(), "0102030405060708");
  // Two bytes are too short for the eight-byte tag. The next text has the full 16 characters but
  // ends in two that are not hex.
  EXPECT_FALSE(port->setPonTag("0102"));
  EXPECT_FALSE(port->setPonTag("01020304050607zz"));
  EXPECT_EQ(frames(), 1u) << "only the tag read";
  EXPECT_TRUE(port->setPonTag("a1a2a3a4a5a6a7a8"));
  EXPECT_EQ(*olt_emu_->get(S::Pers, pon::kPonTag), ec::octets({0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8}));
  EXPECT_EQ(port->getPonTag(), "0102030405060708") << "the running tag until a reset";
  // Eight bytes become twelve characters: the first four are printed as ASCII, the other four as
  // hex, so 0x01 0x02 0x0a 0xff gives 01020aff.
  EXPECT_EQ(port->getUnprovisionedOsnTable(), (std::vector<std::string>{"ABCD01020aff"}));
  EXPECT_TRUE(port->clearUnprovisionedOsnTable(std::vector<std::string>{"ABCD01020aff"}));
  EXPECT_EQ(port->getUnprovisionedOsnTable(), std::vector<std::string>{});
}

TEST_F(PonPortTest, OltDisableAndEnableGoToThePonPort) {
  {
    // There has been no refresh yet and so no port object; both calls must fail with an error.
    Olt& olt = make({{1, 1, 0}}, true);
    LogCapture cap("WURO");
    EXPECT_FALSE(olt.disable());
    EXPECT_FALSE(olt.enable(std::nullopt));
    EXPECT_TRUE(cap.has(Level::Error, "OLT 02:00:00:00:0a:01  PON Port has not been instantiated"));
  }
  auto port = adopt();
  ASSERT_TRUE(olt_->disable());
  EXPECT_EQ(*olt_emu_->get(pon::kAdmin), pon::en(false));
  olt_emu_->clear_requests();
  LogCapture cap("WURO");
  // The first disable left the state known as disabled, so the second succeeds without a request.
  EXPECT_TRUE(olt_->disable());
  EXPECT_TRUE(cap.has(Level::Info, "Skipping disabling of PON Port - port is already disabled"));
  EXPECT_EQ(frames(), 0u);
  EXPECT_TRUE(olt_->enable(std::chrono::seconds(5)));
  EXPECT_EQ(*olt_emu_->get(pon::kAdmin), pon::en(true));
  EXPECT_EQ(port->getState(), 1);
}

// Readers on other threads copy cached values while the owner writes them;
// a copy is whole and a busy lock never blocks the writer.
TEST_F(PonPortTest, CachedReadsRunBesideWrites) {
  auto port = adopt();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Captures the locals by reference, so the thread has to be joined before the test returns.
  std::thread reader([&] {
    while (!done) {
      // Null while the writer holds the lock; never a torn value.
      const auto v = port->cachedValue("mtu");
      if (!v.is_null()) {
        EXPECT_TRUE(v == 2000 || v == 3000) << v.dump();
      }
      ++reads;
    }
  });
  // Goes on until there have been 50 writes and 50 reads, so a slow reader still overlaps the
  // writer. The values alternate, starting with 3000 against a cached 2000, so no write is skipped
  // as unchanged.
  for (int i = 0; i < 50 || reads < 50; ++i) EXPECT_TRUE(port->setMtu(i % 2 ? 2000 : 3000));
  done = true;
  reader.join();
}

}  // namespace
}  // namespace wuro::olt_testing

namespace wuro::olt_testing {
namespace {

const emu::PaxuAttrKey kStatTx64 = pon::pp(emu::paxu::kBranchGeneric, 0x501B);
const emu::PaxuAttrKey kStatTxGrants = pon::pp(pon::kMpcp, 0x5001);

TEST_F(PonPortTest, CountersAddUpAcrossReads) {
  auto port = adopt();
  olt_emu_->set(kStatTx64, ec::ui(5));
  olt_emu_->set(kStatTxGrants, ec::ui(4));
  // The result is not needed; the call adds the first values, 5 and 4, to the port's totals.
  port->getAllCounters();
  olt_emu_->set(kStatTx64, ec::ui(7));
  // Set again because a counter read asks the OLT to clear. The second 4 thus counts as new, and
  // the total becomes 8.
  olt_emu_->set(kStatTxGrants, ec::ui(4));
  const auto c = port->getAllCounters();
  // 5 from the first read plus 7 from the second.
  EXPECT_EQ(c.value("TX Frames 64", 0), 12);
  EXPECT_EQ(c.value("TX Frames Green", 0), 12);
  EXPECT_EQ(c.value("TX GATEs", 0), 8);
  // In EPON this counter is reported as "TX GATEs". The port's own totals keep it under "TX
  // Bandwidth Reqs", as the check further down shows.
  EXPECT_FALSE(c.contains("TX Bandwidth Reqs"));
  EXPECT_FALSE(c.contains("RX OMCI"));
  EXPECT_FALSE(c.contains("RX Total Octets")) << "both octet counters are zero";
  // Every counter read asked the OLT to clear.
  for (const auto& r : olt_emu_->requests())
    for (const auto& i : r.items)
      if (i.branch == emu::paxu::kBranchGeneric && i.leaf == 0x501B) {
        // An unset flag is the request to clear after reading.
        EXPECT_FALSE(i.flag);
      }
  // A passthru read gives the OLT's values and leaves the totals alone.
  olt_emu_->set(kStatTx64, ec::ui(7));
  const auto p = port->getAllCounters(true, false, true);
  // The OLT's 7 is returned as it stands, while the port's own total remains 12.
  EXPECT_EQ(p.value("TX Frames 64", 0), 7);
  EXPECT_EQ(port->ponPortCtrs().value("TX Frames 64"), 12u);
  port->getPktCounters(true);
  EXPECT_EQ(port->ponPortCtrs().value("TX Frames 64"), 0u) << "clear_on_read restarts the size counters";
  // getPktCounters() restarted only the size counters; the grant total of 8 is untouched.
  EXPECT_EQ(port->ponPortCtrs().value("TX Bandwidth Reqs"), 8u);
  EXPECT_TRUE(port->clearCounters());
  // Zero counters are left out here, so an empty object shows that every total was cleared.
  EXPECT_EQ(port->ponPortCtrs().values(true), nlohmann::ordered_json::object());
}

TEST_F(PonPortTest, PassthruReadKeepsTheOltCountersFromR230) {
  struct Case {
    const char* release;
    bool passthru;
    bool clear_on_read;
    bool keep;
  };
  // The OLT keeps its counters only when all three conditions hold: a passthru read, no
  // clear_on_read, and a release of at least R2.3.0. Each later row breaks one of them.
  const Case cases[] = {{"R2.3.0", true, false, true},
                        {"R2.3.0", true, true, false},
                        {"R2.3.0", false, false, false},
                        {"R2.2.0", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + (c.passthru ? " passthru" : "") + (c.clear_on_read ? " clear" : ""));
    auto port = adopt(true, c.release);
    olt_emu_->set(kStatTx64, ec::ui(9));
    port->getAllCounters(true, c.clear_on_read, c.passthru);
    int seen = 0;
    for (const auto& r : olt_emu_->requests())
      for (const auto& i : r.items)
        if (i.branch == emu::paxu::kBranchGeneric && i.leaf == 0x501B) {
          ++seen;
          EXPECT_EQ(i.flag, c.keep);
        }
    // Without this count the flag check above would pass even if the counter had not been read.
    EXPECT_EQ(seen, 1);
  }
}

TEST_F(PonPortTest, GponCountersNameSegments) {
  auto port = adopt(false);
  olt_emu_->set(pon::pp(emu::paxu::kBranchGeneric, 0x5011), ec::ui(3));  // TX Multi/Broadcast Octets
  const auto c = port->getAllCounters();
  // The total is derived from the octet counters, and only the multicast and broadcast one is set.
  EXPECT_EQ(c.value("TX Total Octets", 0), 3);
  EXPECT_FALSE(c.contains("RX Total Octets"));
  // With false the zero counters are included, which makes it possible to check the names. The
  // total stays at 3, because the earlier read had the OLT clear its value.
  const auto all = port->getAllCounters(false);
  EXPECT_TRUE(all.contains("TX Encrypted Segments"));
  EXPECT_FALSE(all.contains("TX Encrypted Frames"));
  EXPECT_EQ(all.value("TX Total Octets", 0), 3);
}

}  // namespace
}  // namespace wuro::olt_testing
