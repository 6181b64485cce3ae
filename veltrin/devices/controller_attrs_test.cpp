/*
 * Exercises ControllerAttrs, the object that holds a controller's settings, work queues, device
 * handles and state tables, through its public calls and the log lines it writes. The basic
 * fixture covers what can be set and read back in memory, the purge fixture adds a callback that
 * makes a timer firing visible in the alarm queue, and the state fixture builds its own
 * ControllerAttrs on a working test database. Timer delays run on a manual clock, so a test moves
 * time itself and then waits briefly in real time for the timer thread to react. Tests in one
 * fixture share no state, but the steps inside a test often build on the values left by earlier
 * steps.
 */
#include "veltrin/devices/controller_attrs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/support/common/wait_testing.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/utils/collections.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The expected log texts below spell this address out, so a change here must be made in those
// strings too.
constexpr const char* kCntl = "e8:b4:70:00:00:aa";

using common::eventually;

// Settings and tables only: the database is never reached.
class ControllerAttrsTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom. The log capture has to exist before attrs_ so that
  // messages from its constructor are seen, and db_ and clock_ have to exist before they are
  // handed to it; destruction runs in reverse, so attrs_ goes first.
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  common::ManualClock clock_;
  Collections db_;
  // The false argument leaves the ONU state cache off; the state tests build one object with true
  // to get the cache.
  ControllerAttrs attrs_{db_, kCntl, "eth1", "ns-olt", "R5.1.0", "/opt/veltrin", false, clock_};
};

TEST_F(ControllerAttrsTest, IdentityAndInitialSettings) {
  EXPECT_EQ(attrs_.get_address(), kCntl);
  EXPECT_EQ(attrs_.get_interface(), "eth1");
  EXPECT_EQ(attrs_.get_interface_namespace(), "ns-olt");
  EXPECT_EQ(attrs_.get_version(), "R5.1.0");
  EXPECT_EQ(attrs_.get_working_dir(), "/opt/veltrin");
  EXPECT_FALSE(attrs_.uses_onu_cache());
  EXPECT_EQ(attrs_.get_onu_state_cache(), nullptr);
  // This check covers the constructor as well, because the capture was already running when attrs_
  // was built.
  EXPECT_FALSE(cap_.has(lg::Level::Debug, "ONU Cache is being used"));

  EXPECT_EQ(attrs_.get_max_services(), 8);
  EXPECT_EQ(attrs_.get_max_fw_upgrades(), 4);
  EXPECT_EQ(attrs_.get_srv_cfg_policy(), "Disabled");
  EXPECT_EQ(attrs_.get_alarm_history_duration(), 90);
  EXPECT_EQ(attrs_.get_stats_sample(), 300);
  EXPECT_EQ(attrs_.get_rt_stats_sample(), 1);
  EXPECT_EQ(attrs_.get_upload_interval(), 60);
  EXPECT_EQ(attrs_.get_olt_timeout(), 300);
  EXPECT_EQ(attrs_.get_toggle_wait_time(), 65535);
  EXPECT_EQ(attrs_.get_num_olt_threads(), 48);
  // The OLT work queue takes its bound from the OLT thread count, so both start at 48.
  EXPECT_EQ(attrs_.get_olt_work_queue().get_maxsize(), 48);
  EXPECT_EQ(attrs_.get_num_onu_threads(), 0);
  EXPECT_FALSE(attrs_.is_paused());
  EXPECT_TRUE(attrs_.get_allow_unprov_onus());
  EXPECT_FALSE(attrs_.get_fast_failover());
  EXPECT_EQ(attrs_.get_fast_failover_changes_local(), 0);
  // The local count starts at 0 and the state count at 65535, so the two differ on a new object
  // until one is set.
  EXPECT_EQ(attrs_.get_fast_failover_changes_state(), 65535);
  EXPECT_EQ(attrs_.get_active_system(), nullptr);
  EXPECT_EQ(attrs_.get_system_status(), nullptr);
  EXPECT_EQ(attrs_.get_wuro(), nullptr);
  EXPECT_EQ(attrs_.get_onu_stats_scheduler(), nullptr);
}

// All cases run in order on the same object, so a refused value is compared with whatever the
// earlier cases left. For Max Services, 0 and 9 are refused and the initial 8 stays, then 1 and 8,
// the two ends of the range, are accepted.
TEST_F(ControllerAttrsTest, RangedSettersRefuseOutOfRangeValuesAndKeepTheOldOne) {
  struct Case {
    const char* what;
    // Pointers to member functions let one loop drive four setter and getter pairs; a further
    // setter needs only rows in the table, provided it has the same signature and warning format.
    bool (ControllerAttrs::*set)(int);
    int (ControllerAttrs::*get)() const;
    int value;
    bool accepted;
  };
  const Case cases[] = {
      {"Max Services", &ControllerAttrs::set_max_services, &ControllerAttrs::get_max_services, 0, false},
      {"Max Services", &ControllerAttrs::set_max_services, &ControllerAttrs::get_max_services, 9, false},
      {"Max Services", &ControllerAttrs::set_max_services, &ControllerAttrs::get_max_services, 1, true},
      {"Max Services", &ControllerAttrs::set_max_services, &ControllerAttrs::get_max_services, 8, true},
      {"Max FW Upgrades", &ControllerAttrs::set_max_fw_upgrades, &ControllerAttrs::get_max_fw_upgrades, 0, false},
      {"Max FW Upgrades", &ControllerAttrs::set_max_fw_upgrades, &ControllerAttrs::get_max_fw_upgrades, 17, false},
      {"Max FW Upgrades", &ControllerAttrs::set_max_fw_upgrades, &ControllerAttrs::get_max_fw_upgrades, 1, true},
      {"Max FW Upgrades", &ControllerAttrs::set_max_fw_upgrades, &ControllerAttrs::get_max_fw_upgrades, 16, true},
      {"OLT Threads", &ControllerAttrs::set_num_olt_threads, &ControllerAttrs::get_num_olt_threads, 0, false},
      {"OLT Threads", &ControllerAttrs::set_num_olt_threads, &ControllerAttrs::get_num_olt_threads, 1, true},
      {"ONU Threads", &ControllerAttrs::set_num_onu_threads, &ControllerAttrs::get_num_onu_threads, -1, false},
      {"ONU Threads", &ControllerAttrs::set_num_onu_threads, &ControllerAttrs::get_num_onu_threads, 0, true},
      {"ONU Threads", &ControllerAttrs::set_num_onu_threads, &ControllerAttrs::get_num_onu_threads, 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
    const int before = (attrs_.*c.get)();
    // Clearing the capture here makes the count below cover this one call and not the warnings of
    // earlier cases.
    cap_.clear();
    EXPECT_EQ((attrs_.*c.set)(c.value), c.accepted);
    EXPECT_EQ((attrs_.*c.get)(), c.accepted ? c.value : before);
    // The fragment joins name and value, such as "'Max Services' value: 9", so a refusal must log
    // exactly one such warning and an accepted value none.
    EXPECT_EQ(cap_.count(lg::Level::Warning, std::string("'") + c.what + "' value: " + std::to_string(c.value)),
              c.accepted ? 0u : 1u);
  }
}

TEST_F(ControllerAttrsTest, SetterWarningsReadAsTheControllerWritesThem) {
  // Moving off the default 8 first proves that the warning reports the current value, 5, and not
  // the initial one.
  ASSERT_TRUE(attrs_.set_max_services(5));
  attrs_.set_max_services(9);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "CNTL e8:b4:70:00:00:aa  'Max Services' value: 9 must be in the range (1-8) - "
                                           "keeping existing value: 5"));
  attrs_.set_num_olt_threads(0);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "CNTL: e8:b4:70:00:00:aa  'OLT Threads' value: 0 must be greater than one - "
                                           "keeping existing value: 48"));
  attrs_.set_num_onu_threads(-2);
  EXPECT_TRUE(cap_.has(lg::Level::Warning, "CNTL: e8:b4:70:00:00:aa  'ONU Threads' value: -2 must be zero or greater - "
                                           "keeping existing value: 0"));
}

// The policy is stored as its text, and cfg_policy_map turns that text into the enum value. The
// two vocabularies differ: "Disabled" becomes NoCheck and "Strict" becomes Disallow.
TEST_F(ControllerAttrsTest, ServiceConfigPolicyIsOneOfThePolicyNames) {
  EXPECT_EQ(cfg_policy_map("Disabled"), UpdatePolicy::NoCheck);
  EXPECT_EQ(cfg_policy_map("Best Effort"), UpdatePolicy::BestEffort);
  EXPECT_EQ(cfg_policy_map("Strict"), UpdatePolicy::Disallow);
  // The lookup is case-sensitive, and an unknown name gives a result that tests false instead of
  // falling back to a policy.
  EXPECT_FALSE(cfg_policy_map("strict"));

  EXPECT_TRUE(attrs_.set_srv_cfg_policy("Strict"));
  // The refused name must leave "Strict" from the line above in place, which the next check and
  // the warning text both confirm.
  EXPECT_FALSE(attrs_.set_srv_cfg_policy("Lenient"));
  EXPECT_EQ(attrs_.get_srv_cfg_policy(), "Strict");
  EXPECT_TRUE(cap_.has(lg::Level::Warning,
                       "CNTL e8:b4:70:00:00:aa  'Service Config Policy' value: 'Lenient'' must be one of "
                       "['Disabled', 'Best Effort', 'Strict'] - keeping existing value: 'Strict'"));
}

TEST_F(ControllerAttrsTest, OltThreadsBecomeTheWorkQueueBound) {
  ASSERT_TRUE(attrs_.set_num_olt_threads(2));
  OltWorkQueue& q = attrs_.get_olt_work_queue();
  EXPECT_EQ(q.get_maxsize(), 2);
  // Builds an entry for a single OLT; the tests below depend only on how many entries the queue
  // already holds.
  auto entry = [](const char* mac) {
    OltWorkEntry e;
    e.olt_mac_addrs = std::vector<std::string>{mac};
    e.olt_gather_stats_cycle = true;
    e.new_olt_addrs = std::vector<std::string>{};
    return e;
  };
  // With a bound of 2, olt-a and olt-b are taken and return 1, and olt-c finds the queue full and
  // returns -1. The same entry with the second argument true is accepted although the bound is
  // reached.
  EXPECT_EQ(q.add(entry("olt-a")), 1);
  EXPECT_EQ(q.add(entry("olt-b")), 1);
  EXPECT_EQ(q.add(entry("olt-c")), -1);
  EXPECT_EQ(q.add(entry("olt-c"), true), 1);
  // A refused thread count must not touch the queue bound either, so the two cannot drift apart.
  ASSERT_FALSE(attrs_.set_num_olt_threads(0));
  EXPECT_EQ(q.get_maxsize(), 2);
}

// The share is the thread count divided by the number of managed OLTs, rounded up and never below
// 1. Ten threads on 4 OLTs give 2.5 and so 3, while 3 on 2 give 2. No threads, or no OLTs to
// divide by, still gives 1.
TEST_F(ControllerAttrsTest, OnuThreadsPerOltRoundUp) {
  struct Case {
    int onu_threads;
    size_t olts;
    int expected;
  };
  const Case cases[] = {{10, 4, 3}, {8, 4, 2}, {1, 4, 1}, {3, 2, 2}, {0, 4, 1}, {10, 0, 1}, {0, 0, 1}, {5, 1, 5}};
  for (const auto& c : cases) {
    ASSERT_TRUE(attrs_.set_num_onu_threads(c.onu_threads));
    std::vector<std::string> olts;
    for (size_t i = 0; i < c.olts; ++i) olts.push_back("olt-" + std::to_string(i));
    // Each call replaces the managed list. The expected values rely on this: if lists added up,
    // the case of 3 threads on 2 OLTs would divide by 14 and give 1 instead of 2.
    attrs_.set_curr_olts(olts);
    EXPECT_EQ(attrs_.get_max_num_onu_threads_per_olt(), c.expected) << c.onu_threads << " threads, " << c.olts << " OLTs";
  }
}

TEST_F(ControllerAttrsTest, ManagedOltsAreCopied) {
  std::vector<std::string> olts = {"olt-a", "olt-b"};
  attrs_.set_curr_olts(olts);
  // Growing the caller's vector after the call shows that ControllerAttrs keeps its own list and
  // does not refer to this one.
  olts.push_back("olt-c");
  EXPECT_EQ(attrs_.get_curr_olts(), (std::vector<std::string>{"olt-a", "olt-b"}));
  EXPECT_TRUE(attrs_.is_olt_on_controller("olt-b"));
  EXPECT_FALSE(attrs_.is_olt_on_controller("olt-c"));
}

// The local count goes up by one for each call, while the state count is simply set to the value
// given.
TEST_F(ControllerAttrsTest, FastFailoverChangeCounts) {
  attrs_.incr_fast_failover_changes_local();
  attrs_.incr_fast_failover_changes_local();
  EXPECT_EQ(attrs_.get_fast_failover_changes_local(), 2);
  attrs_.set_fast_failover_changes_state(2);
  EXPECT_EQ(attrs_.get_fast_failover_changes_state(), 2);
}

// Ranging entries are kept by OLT and then by ONU, each with a time and a registration id. An id
// that is not given is stored as an empty text, so both keys are present in either case.
TEST_F(ControllerAttrsTest, RangingEntriesPerOltAndOnu) {
  attrs_.set_onu_ranging("olt-a", "ALPH00000001", 1234, "reg-1");
  attrs_.set_onu_ranging("olt-a", "00:11:22:33:44:55", 77);
  EXPECT_EQ(attrs_.get_onu_ranging("olt-a", "ALPH00000001"), (json{{"time", 1234}, {"reg_id", "reg-1"}}));
  EXPECT_EQ(attrs_.get_onu_ranging("olt-a", "00:11:22:33:44:55"), (json{{"time", 77}, {"reg_id", ""}}));
  EXPECT_EQ(attrs_.get_olt_ranging("olt-a").size(), 2u);
  // An unknown OLT or ONU reads as an empty object, not as null or an error.
  EXPECT_EQ(attrs_.get_onu_ranging("olt-b", "ALPH00000001"), json::object());
  EXPECT_EQ(attrs_.get_olt_ranging("olt-b"), json::object());

  // Deleting for an OLT without entries does nothing. With an ONU id only that entry goes and the
  // OLT's others stay; without one, everything under the OLT goes.
  attrs_.del_onu_ranging("olt-b", "ALPH00000001");
  attrs_.del_onu_ranging("olt-b");
  attrs_.del_onu_ranging("olt-a", "ALPH00000001");
  EXPECT_EQ(attrs_.get_olt_ranging("olt-a"), (json{{"00:11:22:33:44:55", {{"time", 77}, {"reg_id", ""}}}}));
  attrs_.del_onu_ranging("olt-a");
  EXPECT_EQ(attrs_.get_olt_ranging("olt-a"), json::object());
}

TEST_F(ControllerAttrsTest, CascadingTables) {
  attrs_.set_casc_config_all(json{{"olt-a", {{"Mode", "Leaf"}}}});
  EXPECT_EQ(attrs_.get_casc_config_olt("olt-a"), (json{{"Mode", "Leaf"}}));
  EXPECT_EQ(attrs_.get_casc_config_olt("olt-b"), json::object());
  // Setting the whole table replaces it and does not merge, so olt-a is gone once a table holding
  // only olt-b is stored.
  attrs_.set_casc_config_all(json{{"olt-b", json::object()}});
  EXPECT_EQ(attrs_.get_casc_config_olt("olt-a"), json::object());

  // The value given here is read back through get_casc_status, and clear_casc_status removes it;
  // it belongs to the status table, not to the one filled by set_casc_config_all.
  attrs_.set_casc_config_olt("olt-a", "Connected");
  EXPECT_EQ(attrs_.get_casc_status(), (json{{"olt-a", "Connected"}}));
  attrs_.clear_casc_status();
  EXPECT_EQ(attrs_.get_casc_status(), json::object());
}

// A null pointer is refused with false and leaves an object stored earlier in place, so these
// setters cannot be used to clear a handle.
TEST_F(ControllerAttrsTest, DeviceLibraryObjectsAreStoredOnlyWhenGiven) {
  EXPECT_FALSE(attrs_.set_wuro(nullptr));
  EXPECT_FALSE(attrs_.set_upg_mgr(nullptr));
  EXPECT_FALSE(attrs_.set_swi_cfg(nullptr));
  // The held types are opaque here; any owner stands in for them.
  auto keep = std::make_shared<int>(1);
  // The aliasing constructor shares ownership with keep while pointing at the cast address. That
  // pointer may be stored and compared but must not be dereferenced, since no OrvikApi object
  // lives there.
  std::shared_ptr<OrvikApi> api(keep, reinterpret_cast<OrvikApi*>(keep.get()));
  EXPECT_TRUE(attrs_.set_wuro(api));
  EXPECT_EQ(attrs_.get_wuro(), api);
  EXPECT_FALSE(attrs_.set_wuro(nullptr));
  EXPECT_EQ(attrs_.get_wuro(), api);

  std::shared_ptr<OnuStatsScheduler> sched(keep, reinterpret_cast<OnuStatsScheduler*>(keep.get()));
  ControllerAttrs* seen = nullptr;
  // The factory runs before the call returns, receives this same ControllerAttrs, and what it
  // returns is what the getter hands out afterwards.
  attrs_.create_onu_stats_scheduler([&](ControllerAttrs& a) {
    seen = &a;
    return sched;
  });
  EXPECT_EQ(seen, &attrs_);
  EXPECT_EQ(attrs_.get_onu_stats_scheduler(), sched);
}

TEST_F(ControllerAttrsTest, TablesStartFromTheStoredOnes) {
  // Both tables are null until their init call. The stored text "Primary" is read back as the enum
  // value CntlOltState::Primary.
  attrs_.init_system_status(json{{"olt-a", {{"OLT State", "Primary"}, {"ONUs", json::object()}, {"ONU Active Count", 0}}}});
  attrs_.init_active_system(json{{"olt-a", {"ALPH00000001"}}});
  ASSERT_NE(attrs_.get_system_status(), nullptr);
  EXPECT_EQ(attrs_.get_system_status()->get_olt_state("olt-a"), CntlOltState::Primary);
  EXPECT_EQ(attrs_.get_active_system()->get_dict(), (json{{"olt-a", {"ALPH00000001"}}}));
  // Calling init without a table starts over with an empty one, dropping the olt-a entry loaded
  // above.
  attrs_.init_active_system();
  EXPECT_EQ(attrs_.get_active_system()->get_dict(), json::object());
}

TEST_F(ControllerAttrsTest, AlarmQueueIsOneQueueWithItsLength) {
  auto& q = attrs_.get_alarm_queue("ONU", "ALPH00000001");
  // The device type and id do not select a queue: both calls must return the very same object, so
  // ONU and OLT alarms share one order.
  EXPECT_EQ(&q, &attrs_.get_alarm_queue("OLT", "olt-a"));
  q.put(json{{"deviceType", "ONU"}});
  q.put(json{{"deviceType", "OLT"}});
  EXPECT_EQ(attrs_.get_alarm_queue_length(), 2u);
  // A zero timeout takes what is already queued without waiting. The entry put first comes out
  // first, and the length falls from 2 to 1.
  EXPECT_EQ(q.get(0s), (json{{"deviceType", "ONU"}}));
  EXPECT_EQ(attrs_.get_alarm_queue_length(), 1u);
}

TEST_F(ControllerAttrsTest, EmptyStateUpdatesAreRefusedBeforeTheDatabase) {
  EXPECT_FALSE(attrs_.update_onu_state("ALPH00000001", json::object()));
  EXPECT_FALSE(attrs_.update_olt_state("olt-a", json::object()));
  // With the ONU cache off, deleting reports success even for an ONU that was never stored;
  // compare the cached case, where a second delete returns false.
  EXPECT_TRUE(attrs_.delete_onu_state("ALPH00000001"));
}

TEST_F(ControllerAttrsTest, DeviceSeamFollowsTheApiUnlessATestSetsItsOwn) {
  EXPECT_EQ(attrs_.get_dev_api(), nullptr);
  EXPECT_FALSE(attrs_.set_dev_api(nullptr));
  // Only the wrapper is built: nothing is called on the stand-in API.
  auto keep = std::make_shared<int>(1);
  std::shared_ptr<OrvikApi> api(keep, reinterpret_cast<OrvikApi*>(keep.get()));
  // Storing the library API is enough to make the device seam available; no separate set_dev_api
  // call is needed.
  ASSERT_TRUE(attrs_.set_wuro(api));
  ASSERT_NE(attrs_.get_dev_api(), nullptr);
  EXPECT_EQ(dynamic_cast<dev_fakes::FakeDevApi*>(attrs_.get_dev_api().get()), nullptr);

  auto fake = std::make_shared<dev_fakes::FakeDevApi>();
  // A seam set explicitly takes the place of the one derived from the API, and a later null does
  // not remove it. The stored library API itself is left alone.
  EXPECT_TRUE(attrs_.set_dev_api(fake));
  EXPECT_EQ(attrs_.get_dev_api(), fake);
  EXPECT_FALSE(attrs_.set_dev_api(nullptr));
  EXPECT_EQ(attrs_.get_dev_api(), fake);
  EXPECT_EQ(attrs_.get_wuro(), api);
}

TEST_F(ControllerAttrsTest, PassWaitsDefaultToTheFixedWaitsAndCanBeShortened) {
  using D = common::Clock::duration;
  const PassWaits& w = attrs_.get_pass_waits();
  const struct {
    const char* name;
    D got;
    D want;
  } cases[] = {
      {"discovery off", w.discovery_off, 1s},
      {"rediscovery window", w.rediscovery_window, 5s},
      {"Type-B standby re-read", w.typeb_standby_reread, 750ms},
      {"Type-B failover step", w.typeb_failover_step, 1s},
      {"Type-B after switchover", w.typeb_after_switchover, 5s},
      {"pending filter", w.pending_filter, 3s},
      {"switch-over hold", w.switchover_hold, 10s},
      {"EPON wait list", w.epon_wait_list, 180s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Only two waits are shortened, and the last check shows that a member left alone still reads
  // its default of 10 s.
  PassWaits quick;
  quick.epon_wait_list = 20ms;
  quick.discovery_off = 1ms;
  attrs_.set_pass_waits(quick);
  EXPECT_EQ(attrs_.get_pass_waits().epon_wait_list, 20ms);
  EXPECT_EQ(attrs_.get_pass_waits().discovery_off, 1ms);
  EXPECT_EQ(attrs_.get_pass_waits().switchover_hold, 10s);
}

// Replaces the purge check with a callback that queues a record, so a firing shows up as a longer
// alarm queue. The callback must be in place before a timer is started, hence SetUp.
class PurgeTimerTest : public ControllerAttrsTest {
 protected:
  void SetUp() override {
    attrs_.set_purge_check([this](ControllerAttrs& a, std::string_view type, int days, WorkFifo<json>& q) {
      EXPECT_EQ(&a, &attrs_);
      EXPECT_EQ(&q, &attrs_.get_alarm_queue());
      q.put(json{{"deviceType", std::string(type)}, {"operation", "purge"}, {"days", days}});
    });
  }
};

// Without an argument the timer waits an hour, with true only a short time. The second kick finds
// a timer pending and changes nothing; had it shortened the wait, the record would already appear
// at 59 minutes.
TEST_F(PurgeTimerTest, FiresOnceAfterTheHourAndTwoKicksArmOneTimer) {
  attrs_.set_alarm_history_duration(30);
  attrs_.kick_onu_purge_alarm_timer();
  attrs_.kick_onu_purge_alarm_timer(true);
  ASSERT_TRUE(attrs_.onu_purge_alarm_timer_pending());
  // The timer thread and nothing else waits on the test clock.
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(59min);
  // Absence cannot be polled for, so this real pause gives a timer that fired too early the time
  // to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(attrs_.get_alarm_queue_length(), 0u);
  // This completes the 60 minutes. The record is queued by another thread, so the check polls for
  // it.
  clock_.advance(1min);
  ASSERT_TRUE(eventually([&] { return attrs_.get_alarm_queue_length() == 1; }));
  // Taking the record also empties the queue, which lets the last check wait for a length of 1
  // again.
  EXPECT_EQ(*attrs_.get_alarm_queue().get(0s), (json{{"deviceType", "ONU"}, {"operation", "purge"}, {"days", 30}}));
  // Checked without polling: the timer must stop counting as pending before its record becomes
  // visible, or this line would fail now and then.
  EXPECT_FALSE(attrs_.onu_purge_alarm_timer_pending());

  // The alarm worker arms the next one after handling the purge.
  attrs_.kick_onu_purge_alarm_timer(true);
  ASSERT_TRUE(attrs_.onu_purge_alarm_timer_pending());
  ASSERT_TRUE(clock_.await_waiters(1));
  // One second is enough here because the kick with true chose the short delay.
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return attrs_.get_alarm_queue_length() == 1; }));
}

TEST_F(PurgeTimerTest, StopCancelsAPendingTimer) {
  attrs_.kick_onu_purge_alarm_timer(true);
  ASSERT_TRUE(clock_.await_waiters(1));
  attrs_.stop_onu_purge_alarm_timer();
  EXPECT_FALSE(attrs_.onu_purge_alarm_timer_pending());
  // Two hours is past both the short and the full delay, so a timer that survived the stop would
  // have fired.
  clock_.advance(2h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(attrs_.get_alarm_queue_length(), 0u);
  // Stopping again with nothing pending must be harmless.
  attrs_.stop_onu_purge_alarm_timer();
}

// ONU and OLT state through a test server.
class ControllerAttrsStateTest : public testing::StateCacheTest {
 protected:
  // Reads the document from the database side, so a test can tell what was really written from
  // what ControllerAttrs returns.
  json stored_onu(const std::string& id) { return stored("ONU-STATE", id); }
};

TEST_F(ControllerAttrsStateTest, WithoutTheCacheOnuStateGoesStraightToTheDatabase) {
  ControllerAttrs attrs(*db_, kCntl, "eth1", "", "R5.1.0", dir_.path(), false, clock_);
  // A missing document reads as the empty state skeleton; a failed read as nothing.
  EXPECT_EQ(attrs.get_onu_state("ALPH00000001", "test")["ONU"]["FW Version"], "UNKNOWN");
  EXPECT_FALSE(cap_.has(lg::Level::Error, "Unable to retrieve ONU-STATE"));
  server_.fail_command("find", 2, 1, "injected");
  EXPECT_EQ(attrs.get_onu_state("ALPH00000001", "test"), json::object());
  EXPECT_TRUE(cap_.has(lg::Level::Error, "ONU: ALPH00000001  Unable to retrieve ONU-STATE from the database"));

  ASSERT_TRUE(attrs.update_onu_state("ALPH00000001", json{{"ONU", {{"Status", "Registered"}}}}));
  // A dotted key changes one nested field. Status from the update above must survive next to the
  // new Alarm, where replacing the whole "ONU" object would have lost it.
  ASSERT_TRUE(attrs.update_onu_state("ALPH00000001", json{{"ONU.Alarm", "None"}}));
  const json s = stored_onu("ALPH00000001");
  EXPECT_EQ(s["ONU"]["Status"], "Registered");
  EXPECT_EQ(s["ONU"]["Alarm"], "None");
  EXPECT_EQ(attrs.get_onu_state("ALPH00000001")["ONU"]["Status"], "Registered");
  EXPECT_TRUE(attrs.delete_onu_state("ALPH00000001"));
}

TEST_F(ControllerAttrsStateTest, WithTheCacheOnuStateIsReadOnceAndWrittenThrough) {
  ControllerAttrs attrs(*db_, kCntl, "eth1", "", "R5.1.0", dir_.path(), true, clock_);
  EXPECT_TRUE(cap_.has(lg::Level::Debug, "CNTL e8:b4:70:00:00:aa  ONU Cache is being used"));
  ASSERT_NE(attrs.get_onu_state_cache(), nullptr);
  // Written through the database object directly, so the first read below has to load it from
  // there and cannot find it in the cache.
  ASSERT_TRUE(db_->db_update_state("ONU", "ALPH00000002", json{{"ONU", {{"Status", "Registered"}}}}));
  EXPECT_EQ(attrs.get_onu_state("ALPH00000002")["ONU"]["Status"], "Registered");
  // One update must reach both sides: the stored document and the next cached read each show
  // "Dying Gasp".
  ASSERT_TRUE(attrs.update_onu_state("ALPH00000002", json{{"ONU", {{"Status", "Dying Gasp"}}}}));
  EXPECT_EQ(stored_onu("ALPH00000002")["ONU"]["Status"], "Dying Gasp");
  EXPECT_EQ(attrs.get_onu_state("ALPH00000002")["ONU"]["Status"], "Dying Gasp");
  EXPECT_TRUE(attrs.delete_onu_state("ALPH00000002"));
  // The first delete removed the cached entry, so the second finds nothing and reports false.
  EXPECT_FALSE(attrs.delete_onu_state("ALPH00000002"));
}

TEST_F(ControllerAttrsStateTest, OltStateGoesThroughTheCache) {
  // The false argument concerns ONU state only; OLT state is cached regardless.
  ControllerAttrs attrs(*db_, kCntl, "eth1", "", "R5.1.0", dir_.path(), false, clock_);
  ASSERT_TRUE(attrs.update_olt_state("e8:b4:70:00:00:01", json{{"OLT", {{"Status", "Online"}}}}));
  EXPECT_EQ(attrs.get_olt_state("e8:b4:70:00:00:01")["OLT"]["Status"], "Online");
  auto obj = attrs.get_olt_state_obj("e8:b4:70:00:00:01");
  ASSERT_NE(obj, nullptr);
  // Repeated calls return the same shared object, so holders of it see one state per OLT and not
  // separate copies.
  EXPECT_EQ(obj, attrs.get_olt_state_obj("e8:b4:70:00:00:01"));
  EXPECT_EQ(stored("OLT-STATE", "e8:b4:70:00:00:01")["OLT"]["Status"], "Online");
  EXPECT_TRUE(attrs.delete_olt_state("e8:b4:70:00:00:01"));
}

}  // namespace
}  // namespace veltrin
