// The dravel program: the router's process manager starts it without
// arguments. The platform it runs on is linked in by the router build.

#include "dravel/dravel_startup.h"

namespace dravel::platform {
// Provided by the router's platform library.
Platform& router_platform();
}  // namespace dravel::platform

int main() { return dravel::dravel_main(dravel::platform::router_platform()); }
