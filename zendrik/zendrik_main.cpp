// zendrik: the subscriber control relay.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/daemon_logging.h"
#include "zendrik/startup.h"

// When parse_args yields no arguments, its exit status ends the process before startup runs.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  zendrik::ParsedArgs parsed = zendrik::parse_args(args);
  if (!parsed.args) return parsed.exit_status;
  try {
    return zendrik::startup(*parsed.args);
  } catch (...) {
    // The handler takes exceptions of any type, and current_exception is only usable inside it.
    // Each trace line gets a leading newline, so the trace starts below its prefix.
    const common::EscapedException x = common::describe_exception(std::current_exception());
    std::printf("Zendrik: Runtime Exception Occurred: %s - %s\n", x.type.c_str(), x.message.c_str());
    std::string trace;
    for (const auto& l : common::exception_trace_lines(x)) trace += "\n" + l;
    std::printf("Zendrik: %s\n", trace.c_str());
    std::fflush(stdout);
    return zendrik::kExitFailure;
  }
}
