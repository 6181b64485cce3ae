#pragma once
// The controller's name for the shared release text.

#include "common/version.h"

namespace veltrin {

using common::VERSION;

}  // namespace veltrin
