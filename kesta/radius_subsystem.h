#pragma once
// The "RADIUS" entries of the start and shutdown tables: the RADIUS server
// session manager with its configuration monitor, started by the manager's
// main task on the main loop.

#include <memory>

#include "kesta/authenticator.h"
#include "kesta/client/retransmit_schedule.h"
#include "kesta/radius/radius_startup.h"

namespace kesta {

// What the entries take from the subsystems started before "RADIUS".
// Pointers not owned; each outlives the application's shutdown.
struct RadiusSubsystemSeams {
  StatsSampleSink* statistics = nullptr;  // null: the sample rate goes nowhere
  RadiusCountsSink* counts = nullptr;     // null: the counts are not written
  asio::io_context* counts_loop = nullptr;
};

// Sets the "RADIUS" start and shutdown functions. The start makes the side
// (app.server_manager) unless one exists and starts the manager's main
// task; the shutdown closes the manager. Owner thread, before the
// application is built.
void set_radius_subsystem(SubsystemTables& tables, RadiusSubsystemSeams seams = {});

// The side the start made; null before it.
std::shared_ptr<RadiusSide> radius_side_of(const Authenticator& app);
std::shared_ptr<RadiusServerSessionManager> radius_manager_of(const Authenticator& app);
// The running configuration's retransmission values (the defaults before
// the first valid configuration).
RetransmitSettings radius_retransmit_settings(const Authenticator& app);

}  // namespace kesta
