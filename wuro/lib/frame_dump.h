#pragma once
// Verbose frame dumps on standard output. A protocol that carries secrets
// registers a masker that blanks their values in the copy that is shown, so
// a dump never shows a key, a password or a registration id.

#include "wuro/lib/utils.h"

namespace wuro {

// Overwrites, in place, the bytes of every secret value the frame carries;
// leaves frames of other protocols alone.
using DumpMasker = void (*)(Bytes& frame);

// Any thread; registering the same masker again does nothing.
void add_dump_masker(DumpMasker m);
// The frame as a dump may show it: a copy with every registered masker applied.
Bytes masked_for_dump(ByteView frame);
// hexdump of masked_for_dump.
void dump_frame(ByteView frame);

}  // namespace wuro
