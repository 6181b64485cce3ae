#pragma once
// The diagnostic dump of SIGUSR1 and the thread list of SIGUSR2. Both run
// on the main event loop (the signal handlers only post there).

#include <cstdio>
#include <string>
#include <vector>

namespace kesta {

class Authenticator;

inline constexpr const char* kCoreDumpFile = "kesta-coredump.txt";

// Writes the dump to "{dump directory}/kesta-coredump.txt" (mode 0600,
// replaced whole), to the program's output and to the ERROR log, every
// secret masked. Nothing while exit is signalled or the application is
// closed. Returns the lines, empty when nothing was written.
std::vector<std::string> write_core_dump(const Authenticator& app);

// Every thread of the process with its name and kernel id; the stack of
// the calling thread, and a line saying it is not available for the others.
std::vector<std::string> thread_stacks();
void print_thread_stacks(std::FILE* out);

}  // namespace kesta
