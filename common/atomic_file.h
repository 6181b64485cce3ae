#pragma once
// Replaces a file so that readers see either the old or the new content, never
// a torn one: temporary file in the same directory, fsync, rename, fsync dir.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace common {

// The file gets `mode` (before any byte is written, so a secret is never
// readable by others). On failure the old file is untouched and no temporary
// file is left behind.
WErr write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads the whole file into out.
WErr read_file(const std::string& path, std::string& out);

}  // namespace common
