// kesta: the 802.1X authenticator.

#include <cstdlib>
#include <string>
#include <vector>

#include "kesta/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  kesta::ParsedKestaArgs parsed = kesta::parse_kesta_args(args);
  if (!parsed.args) return parsed.exit_status;
  kesta::KestaEntryOptions opts;
  // Tests point the dump elsewhere; the daemon writes it beside its logs.
  if (const char* dir = std::getenv("KESTA_DUMP_DIRECTORY"); dir && *dir) opts.dump_directory = dir;
  return kesta::run_kesta(*parsed.args, opts);
}
