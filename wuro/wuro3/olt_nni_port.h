#pragma once
// What the OLT's refresh builds and initialises as its network-side port:
// the NNI port itself (nni_port.h), which refresh tests may stand in for.

#include "wuro/wuro3/nni_port.h"
