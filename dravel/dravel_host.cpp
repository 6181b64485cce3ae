/*
 * Defines the context's constructor and destructor here, where the worker types its unique_ptr
 * members own are included.
 */
#include "dravel/dravel_host.h"

#include "dravel/dravel_config_cfgdb.h"
#include "dravel/dravel_ifmon.h"
#include "dravel/dravel_invsvc_client.h"
#include "dravel/dravel_pktio.h"
#include "dravel/dravel_timer_init.h"

namespace dravel {

DravelCtx::DravelCtx() = default;
DravelCtx::~DravelCtx() = default;

}  // namespace dravel
