#include "dravel/dravel_host.h"

#include "dravel/dravel_timer_init.h"

namespace dravel {

DravelCtx::DravelCtx() = default;
DravelCtx::~DravelCtx() = default;

}  // namespace dravel
