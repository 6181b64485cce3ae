#pragma once
// Orchestrated mode ("K8S" = "True"): the traceback of a fatal exception
// goes to the orchestrator's termination log.

#include <cstdio>
#include <string>

namespace kesta {

inline constexpr const char* kTerminationLog = "/dev/termination-log";

// Writes the trace as Latin-1 when "K8S" is "True"; on failure prints
// "Cannot open k8s-termination-log: {error}" to out (null: standard output).
void write_termination_log(const std::string& trace, std::FILE* out = nullptr, const std::string& path = kTerminationLog);

// UTF-8 to Latin-1; characters outside it become "?".
std::string to_latin1(const std::string& utf8);

}  // namespace kesta
