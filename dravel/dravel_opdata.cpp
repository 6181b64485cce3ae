#include "dravel/dravel_opdata.h"

#include <unistd.h>

#include "dravel/dravel_config_cfgdb.h"
#include "dravel/dravel_host.h"

// This source's trace places put a blank on each side of the colon.
#undef DRAVEL_TRACE
#define DRAVEL_TRACE(level, ...) \
  ::dravel::dravel_trace(::dravel::dravel_place(__FILE_NAME__, __LINE__, " : ").c_str(), (level), __VA_ARGS__)

namespace dravel {

int dravel_edm_init(DravelCtx& ctx) {
  // Registration runs once per process, and so does this check.
  auto& opdata = ctx.platform->opdata();
  if (::access(ctx.path(kCfgdbLibrary).c_str(), R_OK) != 0) {
    DRAVEL_ERR("OPDATA cfgdb_bind failed (%s)", platform::cerr_strerror(platform::kNotFound).c_str());
    return 1;
  }

  auto conn = opdata.bind("/oper/dravel/gl/");
  if (!conn) {
    DRAVEL_ERR("OPDATA cfgdb_bind failed (%s)", platform::cerr_strerror(conn.status).c_str());
    return 1;
  }
  int coid = 0;
  if (int rc = conn.handle->coid(coid); rc != 0) {
    DRAVEL_ERR("cfgdb_conn_to_coid failed (%s)", platform::cerr_strerror(rc).c_str());
    return 1;
  }
  DRAVEL_EVT("Successfully bind OPDATA cfgdb");
  DravelCtx* host = &ctx;
  platform::OpdataFunctions f;
  f.list = [](const std::string&, std::vector<std::string>&) { return platform::kOk; };
  f.data_list = [](const std::string&, std::vector<std::string>&) { return platform::kOk; };
  f.get = [host](platform::OpdataGetRequest& req) {
    DRAVEL_EVT("OPDATA GET request: item_name(%s), datatype(%ld) ", req.item_name.c_str(), req.datatype);
    return host->hooks.opdata_get ? host->hooks.opdata_get(*host, req) : platform::kOpdataGetFailed;
  };
  auto fns = opdata.edm_fns_init({"detail", "info"}, std::move(f));
  if (!fns) {
    DRAVEL_ERR("cfgdb_edm_fns_init failed (%s)", platform::cerr_strerror(fns.status).c_str());
    return 1;
  }
  if (int rc = opdata.register_edm2(*conn.handle, *fns.handle, *ctx.main_evloop); rc != 0) {
    DRAVEL_ERR("cfgdb_register_edm2 failed (%s)", platform::cerr_strerror(rc).c_str());
    return 1;
  }
  DRAVEL_EVT("Successfully registered OPDATA");
  static const char* const records[][2] = {
      {"dravel_internal_info", "$1=DssssssssssDDDss"},
      {"dravel_stats_internal_info", "$2=ssssss"},
      {"dravel_sfp_info", "$3=DDDDDsDssDHHHH"},
      {"dravel_details", "$4=$1.a($3)$2."},
  };
  for (const auto& r : records) {
    if (int rc = opdata.record_register(r[0], r[1], "libdravel_show_descr.dll"); rc != 0) {
      DRAVEL_ERR("Bag register failed (%s)", platform::cerr_strerror(rc).c_str());
      return 1;
    }
  }
  DRAVEL_EVT("Successfully registered records");
  DRAVEL_EVT("Dravel OPDATA initialization completed");
  ctx.opdata_conn = std::move(conn.handle);
  ctx.opdata_fns = std::move(fns.handle);
  return 0;
}

}  // namespace dravel
