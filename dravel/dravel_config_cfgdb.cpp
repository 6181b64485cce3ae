/*
 * Connects dravel to the router's configuration database and routes its verify and apply calls to
 * the host's hooks. The steps run in order: check the library file, bind, create the function set,
 * fill in both callbacks, then register on the main event manager. The first failure is traced and
 * returned.
 */
#include "dravel/dravel_config_cfgdb.h"

#include <unistd.h>

#include "dravel/dravel_host.h"

namespace dravel {

int dravel_cfgdb_register(DravelCtx& ctx) {
  // Registration runs once per process, and so does this check.
  auto& cfgdb = ctx.platform->cfgdb();
  if (::access(ctx.path(kCfgdbLibrary).c_str(), R_OK) != 0) {
    DRAVEL_ERR("Failed to connect to cfgdb: %s", platform::cerr_strerror(platform::kNotFound).c_str());
    return platform::kNotFound;
  }

  auto conn = cfgdb.bind("/cfg/gl/dravel/");
  if (!conn) {
    DRAVEL_ERR("Failed to connect to cfgdb: %s", platform::cerr_strerror(conn.status).c_str());
    // A failure that carries status 0 becomes kFailed, since returning 0 would report success.
    return conn.status ? conn.status : platform::kFailed;
  }
  DRAVEL_EVT("Successfully connected to cfgdb");
  auto fns = cfgdb.verify_apply_fns_init();
  if (!fns) {
    DRAVEL_ERR("Failed to initialize verify/apply functions: %s", platform::cerr_strerror(fns.status).c_str());
    return fns.status ? fns.status : platform::kFailed;
  }
  DRAVEL_EVT("Successfully initialized verify/apply functions");
  // The callbacks keep this pointer and look up the hooks when called, so the context must outlive
  // the registration.
  DravelCtx* host = &ctx;
  fns.handle->set_verify([host](const platform::CfgItem& item) {
    DRAVEL_EVT("ev=%s type=%d ", item.path.c_str(), item.event);
    const bool ok = host->hooks.cfg_verify ? host->hooks.cfg_verify(*host, item) : true;
    if (!ok) DRAVEL_ERR("backend verification failed");
    return ok;
  });
  fns.handle->set_apply([host](const platform::CfgItem& item) {
    DRAVEL_EVT("ev=%s type=%d", item.path.c_str(), item.event);
    const int rc = host->hooks.cfg_apply ? host->hooks.cfg_apply(*host, item) : 0;
    if (rc != 0) DRAVEL_ERR("backend apply failed");
    return rc;
  });
  if (int rc = cfgdb.register_verify_apply(*conn.handle, *fns.handle, *ctx.main_evloop, 1, 7, 21); rc != 0) {
    DRAVEL_ERR("Failed to register verification functions: %s", platform::cerr_strerror(rc).c_str());
    return rc;
  }
  DRAVEL_EVT("Successfully registered verification functions");
  // Ownership moves to the context only after success; on an earlier return the local handles are
  // destroyed.
  ctx.cfgdb_conn = std::move(conn.handle);
  ctx.cfgdb_fns = std::move(fns.handle);
  return 0;
}

}  // namespace dravel
