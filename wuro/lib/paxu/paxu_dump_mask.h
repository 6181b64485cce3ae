#pragma once
// Blanks the values of secret PAXU attributes (keys, key names, registration
// ids) in a frame copy that a verbose dump shows.

#include "wuro/lib/utils.h"

namespace wuro::paxu {

// Leaves anything that is not a PAXU Get answer, Set, Set answer or event as
// it is; a value cut short by the frame's end is blanked as far as it goes.
void mask_paxu_secrets(Bytes& frame);

}  // namespace wuro::paxu
