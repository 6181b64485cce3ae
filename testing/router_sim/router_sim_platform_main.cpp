// The router platform of the dravel program when it runs on the simulator:
// ROUTER_SIM_DIR names the simulator's directory; its control socket lies
// there (control_socket_path). The simulator runs on the real clock.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/clock.h"
#include "dravel/platform/platform.h"
#include "testing/router_sim/router_sim.h"
#include "testing/router_sim/sim_control.h"

namespace dravel::platform {

Platform& router_platform() {
  const char* dir = std::getenv("ROUTER_SIM_DIR");
  if (!dir || !*dir) {
    std::fputs("dravel: ROUTER_SIM_DIR is not set\n", stderr);
    std::exit(2);
  }
  static common::RealClock clock;
  static router_sim::RouterSim sim(clock, dir);
  // Made after the simulator, so it goes first at exit.
  static router_sim::SimControl control(sim, router_sim::control_socket_path(dir));
  return sim;
}

}  // namespace dravel::platform
