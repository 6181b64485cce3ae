#pragma once
// The fixed waits of the controller's OLT and Type-B passes, in one place so
// that a test rig can shorten them; every wait still runs on attrs.clock().

#include <chrono>

#include "common/clock.h"

namespace veltrin {

struct PassWaits {
  using D = common::Clock::duration;
  // Discovery switched off before the ONU lists are rebuilt.
  D discovery_off = std::chrono::seconds(1);
  // How long ONU rediscovery of a disallowed OLT is repeated.
  D rediscovery_window = std::chrono::seconds(5);
  // Type-B: re-read of two Standby OLTs, the step inside a controlled
  // failover, and the settling time after a managed switchover.
  D typeb_standby_reread = std::chrono::milliseconds(750);
  D typeb_failover_step = std::chrono::seconds(1);
  D typeb_after_switchover = std::chrono::seconds(5);
  // A protocol filter that is still pending.
  D pending_filter = std::chrono::seconds(3);
  // Hold after a switch-over before the pair is judged again.
  D switchover_hold = std::chrono::seconds(10);
  // An EPON ONU's time to register after its LLID was provisioned.
  D epon_wait_list = std::chrono::seconds(180);
};

}  // namespace veltrin
