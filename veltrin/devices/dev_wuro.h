#pragma once
// The seam's adapters over the real device library: each call forwards to
// the wrapped object. Thread: as the wrapped object.

#include <memory>

#include "veltrin/devices/dev_api.h"

namespace wuro {
class OrvikApi;
class Olt;
}  // namespace wuro

namespace veltrin {

// Wraps one library OLT; the adapter shares its ownership.
std::shared_ptr<DevOlt> wrap_wuro_olt(std::shared_ptr<wuro::Olt> olt);
// The library OLT behind an adapter of wrap_wuro_olt; null for any other.
std::shared_ptr<wuro::Olt> unwrap_wuro_olt(const std::shared_ptr<DevOlt>& olt);

// Shared: the main loop that built the API also holds it.
std::shared_ptr<DevApi> wrap_wuro_api(std::shared_ptr<wuro::OrvikApi> api);

}  // namespace veltrin
