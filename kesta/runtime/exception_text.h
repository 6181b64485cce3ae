#pragma once
// The text a loop's task logs for an exception it caught:
// "{exception}: {stack of up to 30 frames}". Any thread.

#include <exception>
#include <string>

namespace kesta {

std::string exception_text(std::exception_ptr e);

}  // namespace kesta
