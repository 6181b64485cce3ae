#pragma once
// The main loop's parts as the program runs them: every hook of
// CntlMainServices that exists so far, filled with the real function.

#include <memory>

#include "veltrin/cntl/cntl_main.h"
#include "veltrin/devices/alarm_worker.h"

namespace veltrin {

class ControllerAttrs;

// The histories the timed purge may touch: an OLT's when this controller
// manages it, an ONU's when the device library knows it on such an OLT.
AlarmPurgeScope cntl_alarm_purge_scope(ControllerAttrs& attrs);

// The Alarm Worker: worker 1 on the attributes' alarm queue, not started.
std::unique_ptr<AlarmWorker> make_alarm_worker(ControllerAttrs& attrs);

// The real services. Also sets the attributes' purge check, so that the ONU
// purge timer queues the purge for the Alarm Worker. The hooks hold the
// attributes, which outlive the loop.
CntlMainServices cntl_real_services(ControllerAttrs& attrs);

}  // namespace veltrin
