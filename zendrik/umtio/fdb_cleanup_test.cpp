/*
 * Drives the expiry timer on a ManualClock and checks when a pass comes, which leases it marks and
 * which entries it asks to write. The test thread moves the time, the cleanup thread does the
 * pass, and passes() tells the test that it is done.
 */
#include "zendrik/umtio/fdb_cleanup.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/time_text.h"
#include "zendrik/parser/layers.h"
#include "zendrik/umtio/fdb.h"
#include "zendrik/umtio/fdb_fake_store.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls in real time, as the pass runs on another thread after the manual clock has moved. The 10
// s limit turns a missing pass into a failure instead of a hang.
bool await_cleanup_pass(const FDBCleanup& c, uint64_t n) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (c.passes() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FdbCleanupTest, ExpiredLeasesMarkedAtTheSixtySecondPassOnly) {
  common::ManualClock clock;
  FakeFdbStore store;
  FDB fdb("cntl", store, FdbFlags{false, true, true, false}, clock);
  // The pass comes at second 60: a lease of 30 s is over by then, one of 120 s is not.
  const std::string soon = common::utc_text(clock.wall_now() + 30s);
  const std::string later = common::utc_text(clock.wall_now() + 120s);
  struct Cpe {
    const char* mac;
    json fields;
    const char* v4_after;
    // nullptr means that JSON null is expected, for the CPEs that were given no DHCPv6 state.
    const char* v6_after;
  } cpes[] = {
      {"aa:00:00:00:00:01", {{"dhcp_state", "ACK"}, {"dhcp_expire_time", soon}, {"dhcpv6_state", "bound"}, {"dhcpv6_valid_lifetime", soon}},
       "EXPIRED", "EXPIRED"},
      {"aa:00:00:00:00:02", {{"dhcp_state", "Release"}, {"dhcp_expire_time", soon}}, "Release", nullptr},
      {"aa:00:00:00:00:03", {{"dhcp_state", "NAK"}, {"dhcp_expire_time", soon}}, "NAK", nullptr},
      {"aa:00:00:00:00:04", {{"dhcp_state", "ACK"}, {"dhcp_expire_time", later}, {"dhcpv6_state", "bound"}, {"dhcpv6_valid_lifetime", later}},
       "ACK", "bound"},
      {"aa:00:00:00:00:05", {{"dhcp_state", "ACK"}, {"dhcpv6_state", "bound"}, {"dhcpv6_valid_lifetime", ""}}, "ACK", "bound"},
  };
  for (const auto& c : cpes) {
    auto e = fdb.create_entry(c.mac);
    ASSERT_TRUE(e);
    fdb.lock_and_update_fdb_fields(*e, c.fields);
    fdb.lock_and_update_fdb_field(*e, "onu_id", "ONU-1");
  }
  FDBCleanup cleanup(fdb, clock);
  cleanup.start();
  // Waiting for the sleeper before each step makes sure that the thread has taken its start time
  // and seen the previous second. After 59 steps the clock is one second short of kPeriod.
  for (int i = 0; i < 59; ++i) {
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
  }
  // The lease of the first CPE has run out by now, but the pass is not due.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(cleanup.passes(), 0u);
  EXPECT_EQ(fdb.fields(*fdb.find_entry("aa:00:00:00:00:01"))["dhcp_state"], "ACK");
  // At second 60 the time equals the planned one, which is enough for the pass to run.
  clock.advance(1s);
  ASSERT_TRUE(await_cleanup_pass(cleanup, 1));
  for (const auto& c : cpes) {
    json f = fdb.fields(*fdb.find_entry(c.mac));
    EXPECT_EQ(f["dhcp_state"], c.v4_after) << c.mac;
    EXPECT_EQ(f["dhcpv6_state"], c.v6_after ? json(c.v6_after) : json()) << c.mac;
  }
  cleanup.stop();
  // Only the changed entry asks for a write.
  fdb.write_pass();
  auto w = store.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].cpe_mac, "aa:00:00:00:00:01");
  EXPECT_EQ(fdb.size(), 5u);  // expiry never removes an entry
}

TEST(FdbCleanupTest, NoThreadWithoutDhcp) {
  common::ManualClock clock;
  FakeFdbStore store;
  // DHCPv4 and DHCPv6 are the two middle flags; with both off, start() returns before it makes a
  // thread.
  FDB fdb("cntl", store, FdbFlags{true, false, false, true}, clock);
  FDBCleanup cleanup(fdb, clock);
  cleanup.start();
  EXPECT_FALSE(cleanup.running());
}

}  // namespace
}  // namespace zendrik
