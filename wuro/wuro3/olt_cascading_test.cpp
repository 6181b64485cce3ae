// OLT cascading against an emulated OLT in the test's thread: the setters'
// checks, the write order of the master's times, the slave table, the fault
// reports, the shaping through the cascading Traffic Control, and the cache
// after a write made while its lock was busy.

#include "wuro/wuro3/olt_cascading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/emulator/olt_cascading_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/olt.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace cl = emu::casc_leaf;

// The context ends in a blank and every line puts one after it.
constexpr const char* kCascPrefix = "OLT 02:00:00:00:0a:01 Cascading  ";

// Each test drives a real Olt against the emulated device, and the two models below answer for its
// objects and its cascading attributes. A test checks both ends: what the getters return and what
// the models hold or saw written.
class OltCascadingTest : public OltFixture {
 protected:
  // An adopted R4.1.0 OLT whose cascading object is built; with
  // `profiles_first` the profile registry is filled before it.
  std::shared_ptr<OltCascading> build(emu::CascadingModelOptions o = {}, bool profiles_first = true) {
    // The object model comes first because the cascading model is given a pointer to it. Both are
    // in place before getCascading runs, since that call reads every attribute and fails at the
    // first one refused.
    objects_ = std::make_unique<emu::OltObjectModel>(*olt_emu_);
    casc_ = std::make_unique<emu::OltCascadingModel>(*olt_emu_, objects_.get(), o);
    Olt& olt = make();
    EXPECT_TRUE(olt.adopt_device());
    // The order against getCascading matters. With the registry filled first, the object takes
    // rate and burst from the control's profile; filled afterwards, it starts with the default
    // rate.
    if (profiles_first) {
      EXPECT_TRUE(olt.updateProfileList());
    }
    auto c = olt.getCascading();
    if (!profiles_first) {
      EXPECT_TRUE(olt.updateProfileList());
    }
    // Drops the requests made by adoption and construction, so that a request count of 0 in a test
    // means its own calls sent nothing.
    olt_emu_->clear_requests();
    return c;
  }
  // Counts Get items rather than requests: a Get naming the leaf among several others still adds
  // one, and Sets are left out.
  int cascading_gets(uint16_t leaf) const {
    int n = 0;
    for (const auto& r : olt_emu_->requests())
      if (r.kind == emu::PaxuRequestKind::Get)
        for (const auto& i : r.items) n += i.branch == cl::kBranchCascading && i.leaf == leaf;
    return n;
  }

  // Declared before casc_, which holds a pointer to it, so that casc_ is destroyed first.
  std::unique_ptr<emu::OltObjectModel> objects_;
  std::unique_ptr<emu::OltCascadingModel> casc_;
};

using CascWrites = std::vector<std::pair<uint16_t, std::optional<uint64_t>>>;

TEST_F(OltCascadingTest, ConstructionFindsTheCascadingControlAndInitReadsEverything) {
  // The options run in the order request period, response timeout, inactivity timeout, rate,
  // burst. None of the rate, burst, period or timeout values equals its default where one exists,
  // except the inactivity timeout, so a value left unread would show.
  auto c = build({25000, 20000, 384000, 7000000, 300000});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->trafCtrlId(), casc_->traffic_control());
  EXPECT_EQ(c->trafProfId(), casc_->control_profile());
  EXPECT_EQ(c->getMaxRate(), 7000000);
  EXPECT_EQ(c->getMaxBurst(), 300000);
  const json info = c->getInfo();
  // The count runs from the end of build, so it also shows that the rate and burst getters above
  // answered from the cache.
  EXPECT_EQ(olt_emu_->request_count(), 1u);  // only the operational state is always read
  EXPECT_EQ(info["OLT"], kOlt);
  EXPECT_EQ(info["Admin State"], "Disabled");
  EXPECT_EQ(info["ID"], (json{{"group", 0}, {"port", 0}}));
  EXPECT_EQ(info["Request Period"], 25000);
  EXPECT_EQ(info["Response Timeout"], 20000);
  EXPECT_EQ(info["Inactivity Timeout"], 384000);
  EXPECT_EQ(info["Multicast Mac Address"], "01:80:c2:00:00:0e");
  EXPECT_EQ(info["VLAN"], (json{{"tpid", 0x8100}, {"cos", 0}, {"vid", 4000}}));
  EXPECT_EQ(info["Slave Port IDs"], json::array());
  // A successfully built object is kept by the OLT, and later calls return the same one.
  EXPECT_EQ(olt_->getCascading(), c);
}

TEST_F(OltCascadingTest, AnOltWhoseAttributesCannotBeReadHasNoCascadingObjectOnAnyCall) {
  // R4.1.0 without the cascading leaves: each Get is refused.
  Olt& olt = make();
  ASSERT_TRUE(olt.adopt_device());
  EXPECT_EQ(olt.getCascading(), nullptr);
  EXPECT_EQ(olt.getCascading(), nullptr) << "a failed read-out is not handed out later";
  // Once the OLT answers, the next call builds it.
  casc_ = std::make_unique<emu::OltCascadingModel>(*olt_emu_);
  // The failure is not remembered either: once the leaves answer, getCascading tries the whole
  // read-out again.
  EXPECT_NE(olt.getCascading(), nullptr);
}

TEST_F(OltCascadingTest, ConfigStateIsAlwaysWritten) {
  auto c = build();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->setConfigState("Disabled"));
  // The state was already Disabled, coded 2 on the wire, and the write still went out. A setter
  // comparing with the cache would leave this list empty.
  EXPECT_EQ(casc_->cascading_writes(), (CascWrites{{cl::kAdminState, 2}}));
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(c->setConfigState("Boss"));
    EXPECT_TRUE(cap.has(Level::Error, std::string(kCascPrefix) +
                                          "Invalid Admin State value: Boss - must be either 'Disabled', 'Master' or 'Slave'"));
  }
  EXPECT_TRUE(c->setConfigState("Master"));
  EXPECT_EQ(casc_->admin_state(), 1u);
  // The operational state is read from the OLT on each call, while the configured state on the
  // next line may come from the cache that followed the write.
  EXPECT_EQ(c->getOperState(), "Master");
  EXPECT_EQ(c->getConfigState(), "Master");
}

TEST_F(OltCascadingTest, MasterTimesNeverLeaveTheTimeoutAboveThePeriod) {
  auto c = build({25000, 24000});
  ASSERT_NE(c, nullptr);
  {
    LogCapture cap("WURO");
    EXPECT_FALSE(c->setMasterTimes(40000, 30000));
    EXPECT_TRUE(cap.has(Level::Error, std::string(kCascPrefix) +
                                          "Request Period (30000) must be greater than or equal to Response Timeout (40000)"));
    // These three calls keep the period above the timeout, so only the range checks can refuse
    // them: 14999 is one below the least timeout, 1000001 one above the greatest period, 50001 one
    // above the greatest timeout.
    EXPECT_FALSE(c->setMasterTimes(14999, 30000));
    EXPECT_FALSE(c->setMasterTimes(20000, 1000001));
    EXPECT_FALSE(c->setMasterTimes(50001, 1000000));
  }
  EXPECT_EQ(olt_emu_->request_count(), 0u);

  struct Step {
    std::int64_t resp, period;
    // The exact writes expected, in order; a value the OLT already holds must not appear.
    CascWrites order;
  };
  // Against the period the OLT holds: a time-out that fits it goes first.
  const Step steps[] = {
      {20000, 22000, {{cl::kResponseTimeout, 20000}, {cl::kRequestPeriod, 22000}}},  // period first: refused
      {20000, 30000, {{cl::kRequestPeriod, 30000}}},                                 // time-out unchanged
      {45000, 50000, {{cl::kRequestPeriod, 50000}, {cl::kResponseTimeout, 45000}}},  // time-out first: refused
      {15000, 15000, {{cl::kResponseTimeout, 15000}, {cl::kRequestPeriod, 15000}}},
  };
  // Each step starts from the times the one before left. From period 25000 and timeout 24000,
  // writing period 22000 first would put it below the timeout, so 20000 goes first. In the third
  // step 45000 exceeds the held period of 30000, so the period goes first. The last step shows
  // that equal times are allowed.
  for (const auto& s : steps) {
    olt_emu_->clear_requests();
    EXPECT_TRUE(c->setMasterTimes(s.resp, s.period)) << s.resp << "/" << s.period;
    EXPECT_EQ(casc_->cascading_writes(), s.order) << s.resp << "/" << s.period;
    EXPECT_EQ(casc_->response_timeout(), static_cast<uint64_t>(s.resp));
    EXPECT_EQ(casc_->request_period(), static_cast<uint64_t>(s.period));
  }
  // A missing value keeps the current one.
  EXPECT_TRUE(c->setMasterTimes(std::nullopt, 60000));
  EXPECT_EQ(casc_->response_timeout(), 15000u);
  EXPECT_EQ(casc_->request_period(), 60000u);
}

TEST_F(OltCascadingTest, IdInactivityVlanAndMacChecks) {
  auto c = build();
  ASSERT_NE(c, nullptr);
  LogCapture cap("WURO");
  EXPECT_FALSE(c->setId(128, 0));
  EXPECT_TRUE(cap.has(Level::Error, std::string(kCascPrefix) + "Invalid ID value: 128 - must be between 0 and 127"));
  EXPECT_FALSE(c->setId(1, 64));
  EXPECT_FALSE(c->setInactivityTimeout(29999));
  EXPECT_FALSE(c->setInactivityTimeout(1000001));
  // 0x9100 is 37120; the accepted values 33024 and 34984 are 0x8100 and 0x88A8.
  EXPECT_FALSE(c->setVlan(json{{"tpid", 0x9100}}));
  EXPECT_TRUE(cap.has(Level::Error, std::string(kCascPrefix) +
                                        "Invalid VLAN TPID value: 37120 - must be either 33024 or 34984"));
  EXPECT_FALSE(c->setVlan(json{{"cos", 8}}));
  EXPECT_FALSE(c->setVlan(json{{"vid", 4095}}));
  EXPECT_FALSE(c->setMcastMacAddress("01:80:c2:00:00"));
  // All checks come before any traffic, and the keys missing from the VLAN calls need no read
  // because the current VLAN is cached.
  EXPECT_EQ(olt_emu_->request_count(), 0u);

  EXPECT_TRUE(c->setId(1, 63));
  EXPECT_EQ(casc_->id(), (std::vector<uint64_t>{1, 63}));
  // Zero lies below the minimum of 30000 but is accepted as the value that switches the timeout
  // off.
  EXPECT_TRUE(c->setInactivityTimeout(0));
  EXPECT_EQ(casc_->inactivity_timeout(), 0u);
  EXPECT_TRUE(c->setVlan(json{{"vid", 200}}));
  EXPECT_EQ(casc_->vlan(), (std::vector<uint64_t>{0x8100, 0, 200}));
  // The vid of 200 must come from the write just before, not from the value read at construction,
  // so this also checks that the cache follows an accepted write.
  EXPECT_TRUE(c->setVlan(json{{"tpid", 0x88A8}, {"cos", 5}}));
  EXPECT_EQ(casc_->vlan(), (std::vector<uint64_t>{0x88A8, 5, 200}));
  EXPECT_TRUE(c->setMcastMacAddress("01-80-C2-00-00-10"));
  // The forced read fetches the address from the OLT, and it comes back in lower case with colons
  // whatever form was given to the setter.
  EXPECT_EQ(c->getMcastMacAddress(true), "01:80:c2:00:00:10");
}

TEST_F(OltCascadingTest, SlaveTableIsSortedAndChecked) {
  auto c = build();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->setSlavePortIdTable({1, 64}));
  EXPECT_FALSE(c->setSlavePortIdTable({-1}));
  // One bad id rejects the whole table: the valid 1 beside 64 is not written either.
  EXPECT_EQ(olt_emu_->request_count(), 0u);
  EXPECT_TRUE(c->setSlavePortIdTable({5, 2}));
  EXPECT_EQ(casc_->slaves(), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(c->getSlavePortIdTable(), (std::vector<int>{2, 5}));
  EXPECT_TRUE(c->setSlavePortIdTable({2, 5}));
  // Setting the table the OLT already holds adds no second write. The first call cached it sorted,
  // so {2, 5} compares equal to what was given as {5, 2}.
  EXPECT_EQ(casc_->cascading_writes().size(), 1u);
  EXPECT_EQ(c->getSlavePortIdTable(true), (std::vector<int>{2, 5}));
}

TEST_F(OltCascadingTest, FaultReportsAreClearedByTheirRead) {
  auto c = build();
  ASSERT_NE(c, nullptr);
  casc_->set_duplicate_master(1);
  casc_->set_faulty_slaves({3, 9}, 2, 1);
  casc_->set_slave_delays({{3, 1200, 800}, {9, 1500, 900}});
  EXPECT_EQ(c->getDuplicateMasterDetect(), true);
  EXPECT_EQ(c->getDuplicateMasterDetect(), false);
  EXPECT_EQ(c->getErroredSlaves(), (json{{"missed", {3, 9}}, {"late", 2}, {"unexpected", 1}}));
  const auto second = c->getErroredSlaves();
  ASSERT_TRUE(second);
  // Once cleared, the late count reads 65535 rather than 0, and the getter passes it on, so
  // callers must not take it for a real count.
  EXPECT_EQ((*second)["late"], 65535);
  EXPECT_EQ(c->getSlaveResponseDelays(),
            (json{{{"slave_port_id", 3}, {"response_delay", 1200}, {"network_delay", 800}},
                  {{"slave_port_id", 9}, {"response_delay", 1500}, {"network_delay", 900}}}));
  const auto none = c->getSlaveResponseDelays();
  ASSERT_TRUE(none && none->is_array() && none->size() == 1u);
  // A cleared delay report is not an empty array but one entry with a null id; callers must test
  // the id, not the size.
  EXPECT_TRUE((*none)[0]["slave_port_id"].is_null());
  // One Get for each call. A repeated read would find the report already cleared and lose the
  // fault.
  EXPECT_EQ(cascading_gets(cl::kDuplicateMaster), 2);
}

TEST_F(OltCascadingTest, ShapingMovesTheControlToAProfileWithTheValues) {
  auto c = build();
  ASSERT_NE(c, nullptr);
  const auto old_profile = casc_->control_profile();
  ASSERT_TRUE(old_profile);
  EXPECT_FALSE(c->setMaxRate(975));
  EXPECT_FALSE(c->setMaxRate(63962161));
  EXPECT_FALSE(c->setMaxBurst(16383));
  // Equal to the rate already cached, so the call succeeds without a request.
  EXPECT_TRUE(c->setMaxRate(10000000));  // the cached rate
  EXPECT_EQ(olt_emu_->request_count(), 0u);

  EXPECT_TRUE(c->setMaxRate(5000000));
  const auto now = casc_->control_profile();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *old_profile);
  EXPECT_EQ(c->trafProfId(), now);
  const auto p = objects_->profile(*now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->numbers.at("Best Effort Rate"), 5000000u);
  // Changing the rate carries the burst over: the new profile holds both values, here the default
  // 256000 bytes.
  EXPECT_EQ(p->numbers.at("Best Effort MBS"), 256000u);
  const auto profiles = objects_->profiles();
  EXPECT_EQ(std::count(profiles.begin(), profiles.end(), *old_profile), 0) << "the unused profile is deleted";
  EXPECT_EQ(c->getMaxRate(), 5000000);

  EXPECT_TRUE(c->setMaxBurst(512000));
  EXPECT_EQ(objects_->profile(*casc_->control_profile())->numbers.at("Best Effort MBS"), 512000u);
  EXPECT_EQ(c->getMaxBurst(), 512000);
}

TEST_F(OltCascadingTest, ShapingToTheValuesTheControlsProfileHoldsSucceeds) {
  // Built before the registry knows the profile: the cached rate is the default.
  auto c = build({100000, 20000, 384000, 5000000, 256000}, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getMaxRate(), 10000000);
  const auto profile = casc_->control_profile();
  const auto before = objects_->profiles();
  // The cached 10000000 differs from 5000000, so the call is not cut short by the cache. It finds
  // that the control's profile already holds 5000000 and 256000, and succeeds by updating the
  // cached rate alone.
  EXPECT_TRUE(c->setMaxRate(5000000));
  EXPECT_EQ(c->getMaxRate(), 5000000);
  EXPECT_EQ(casc_->control_profile(), profile);
  EXPECT_EQ(objects_->profiles(), before);
  EXPECT_EQ(objects_->creates_of(emu::paxu::obj::kTrafficProfile), 0);
}

TEST_F(OltCascadingTest, WriteWhileTheLockIsBusyLeavesTheValueUnknown) {
  auto c = build();
  ASSERT_NE(c, nullptr);
  // Makes sure 384000 is cached, so that there is an old value to become outdated.
  ASSERT_EQ(c->getInactivityTimeout(), 384000);
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    if (!c->my_lock().tryLock()) return;
    held = true;
    common::eventually([&] { return done.load(); });
    c->my_lock().unlock();
  });
  ASSERT_TRUE(common::eventually([&] { return held.load(); }));
  // The OLT accepts the write, but the cache cannot be updated while the other thread holds the
  // lock. The write still moves the generation, so the cached 384000 belongs to an older one and
  // counts as unknown.
  const bool written = c->setInactivityTimeout(500000);
  done = true;
  holder.join();
  // Checked only after the join, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  ASSERT_TRUE(written);
  EXPECT_EQ(casc_->inactivity_timeout(), 500000u);
  const int reads = cascading_gets(cl::kInactivityTimeout);
  // The old cached value would skip this write back as "the same".
  EXPECT_EQ(c->getInactivityTimeout(), 500000);
  // Exactly one more read: the getter, though not forced, asked the OLT because the value was
  // unknown.
  EXPECT_EQ(cascading_gets(cl::kInactivityTimeout), reads + 1);
  EXPECT_TRUE(c->setInactivityTimeout(384000));
  EXPECT_EQ(casc_->inactivity_timeout(), 384000u);
}

}  // namespace
}  // namespace wuro::olt_testing
