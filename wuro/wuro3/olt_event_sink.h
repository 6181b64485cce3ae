#pragma once
// Where an OLT's autonomous events and log-event switch go.

#include <vector>

#include "wuro/lib/paxu/paxu_handlers.h"

namespace wuro {

// The autonomous events an OLT's transport registers, in registration order.
enum class OltEvent {
  LinkRegistration,   // "PON Link" / "Registration Status"
  PonPortState,       // "PON Port" / "Operational State"
  EnvironmentAlerts,  // "Environment and Sensors" / "Alert Flags"
  HardwareFailure,    // "Device" / "Hardware Failure"
  PonInactivity,      // "Protection Switching" / "Alarm Inactivity"
  ProtectionMode,     // "Protection Switching" / "Mode"
  StatNearFull,       // "Device" / "Stat Near Full"
  WarrantySeal,       // "Device" / "Warranty Seal"
  TimingState,        // "Timing" / "Operational State"
  CascadingState,     // "Cascading" / "Operational State"
};

// Any thread: handlers run on the thread that processes the OLT's events.
class OltEventSink {
 public:
  virtual ~OltEventSink() = default;
  virtual void handleEvent(OltEvent event, const paxu::PaxuEntry& entry, const std::vector<paxu::PaxuEntry>& all) = 0;
  // Switches the OLT's log events on or off; false when the OLT refused.
  virtual bool enableLogEvents(bool enable) = 0;
  // A change to GPON forgets the EPON link-registration events.
  virtual void clearRegEvents() = 0;
};

}  // namespace wuro
