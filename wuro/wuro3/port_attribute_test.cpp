#include "wuro/wuro3/port_attribute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/common/wait_testing.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;

// A change the cache cannot take while another thread holds the lock must
// not leave the old value behind: a later write of that old value would be
// skipped as "the same" while the OLT holds the new one.
TEST(PortAttributeCache, AChangeWhileTheLockIsBusyLeavesTheValueUnknown) {
  common::ManualClock clock;
  clock.set_auto_advance(true);  // a wait for the busy lock gives up at once
  PortAttributeOwner owner("OLT 02:00:00:00:01:01 PON Port", {}, "PON Port", &clock);
  PortAttribute mtu(owner, "PON Port", "MTU");
  EXPECT_TRUE(mtu.cached().is_null()) << "never read";
  mtu.set_cached(1518);
  EXPECT_EQ(mtu.cached(), json(1518));

  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    if (!owner.lock.tryLock()) return;
    held = true;
    common::eventually([&] { return release.load(); });
    owner.lock.unlock();
  });
  ASSERT_TRUE(common::eventually([&] { return held.load(); }));
  EXPECT_TRUE(mtu.cached().is_null()) << "a busy lock reads as unknown";
  mtu.set_cached(2000);
  release = true;
  holder.join();
  EXPECT_TRUE(mtu.cached().is_null()) << "the old 1518 must not come back";

  mtu.set_cached(2000);
  EXPECT_EQ(mtu.cached(), json(2000));
}

}  // namespace
}  // namespace wuro
