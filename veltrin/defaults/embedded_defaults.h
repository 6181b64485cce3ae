#pragma once
// The default documents shipped in veltrin/defaults, compiled into the
// program. Immutable after construction; any thread.

#include <string_view>
#include <vector>

namespace veltrin {

struct EmbeddedDefault {
  std::string_view file_name;  // "OLT-Default-CFG.json"
  std::string_view text;       // the file's JSON text
};

const std::vector<EmbeddedDefault>& embedded_defaults();

// The schema files copied beside the build ("<build>/veltrin/schema_files"),
// for tests and for a program run from the build tree.
std::string_view built_schema_dir();

}  // namespace veltrin
