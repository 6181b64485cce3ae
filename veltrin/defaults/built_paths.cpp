/*
 * Gives the schema directory path that the build defines as a macro.
 */
#include "veltrin/defaults/embedded_defaults.h"

namespace veltrin {

std::string_view built_schema_dir() { return VELTRIN_BUILT_SCHEMA_DIR; }

}  // namespace veltrin
