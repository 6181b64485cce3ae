// Veltrin: the PON controller daemon.

#include "veltrin/cntl/cntl_start.h"

int main(int argc, char** argv) {
  veltrin::CntlArgsParse parsed = veltrin::cntl_parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  return veltrin::cntl_start(*parsed.args);
}
