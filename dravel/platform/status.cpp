/*
 * Maps each known platform status code to a fixed English text and puts the number into the text
 * of a code it does not know.
 */
#include "dravel/platform/status.h"

#include <fmt/format.h>

namespace dravel::platform {

std::string cerr_strerror(Status s) {
  switch (s) {
    case kOk: return "Success";
    case kApphostAlreadyInitialized: return "Apphost module already initialized";
    case kApphostActivated: return "Application already activated";
    case kOpdataGetFailed: return "Operational data request failed";
    case kFailed: return "Operation failed";
    case kNotFound: return "Not found";
    case kInvalidArgument: return "Invalid argument";
    case kNoMemory: return "Out of memory";
    case kNotConnected: return "Not connected";
    case kExists: return "Already exists";
    case kBusy: return "Resource busy";
    // The cast prints a negative code without a minus sign: -1 gives "Unknown error 0xffffffff".
    default: return fmt::format("Unknown error 0x{:x}", static_cast<unsigned>(s));
  }
}

}  // namespace dravel::platform
