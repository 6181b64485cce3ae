#pragma once
// The third-party components the controller is built with, for the start-up
// log. Any thread.

#include <string>
#include <vector>

namespace veltrin {

// Sorted texts "name==version", one per component the program links.
std::vector<std::string> get_component_versions();

}  // namespace veltrin
