#pragma once
// The name of the code that made a PAXU Set fail, for log lines and the
// texts returned to the controller.

#include <string>
#include <vector>

namespace wuro {

// The first code other than "No Error", by name (or "0x.." when it has
// none); the first code when all are "No Error"; empty without codes.
std::string paxu_response_name(const std::vector<int>& codes);

}  // namespace wuro
