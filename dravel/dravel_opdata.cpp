/*
 * Publishes dravel's operational data and builds the record that a read returns. dravel_edm_init
 * binds, registers a function set whose get goes through the host's hook on the main event loop,
 * and then registers four record layouts. For a read, dravel_edm_get has dravel_details_value
 * build a value tree from the context, encodes it and fills the request only when that succeeded.
 * The tree is positional, so its order and kinds must follow the layout strings; a change to one
 * needs the same change in the other.
 */
#include "dravel/dravel_opdata.h"

#include <unistd.h>

#include <cstdio>

#include "dravel/dravel_apphost.h"
#include "dravel/dravel_config_cfgdb.h"
#include "dravel/dravel_host.h"

// This source's trace places put a blank on each side of the colon.
#pragma push_macro("DRAVEL_TRACE")
#undef DRAVEL_TRACE
// The string made by dravel_place is a temporary that lives to the end of the full expression, so
// its c_str() stays valid for the whole trace call.
#define DRAVEL_TRACE(level, ...) \
  ::dravel::dravel_trace(::dravel::dravel_place(__FILE_NAME__, __LINE__, " : ").c_str(), (level), __VA_ARGS__)

namespace dravel {

int dravel_edm_init(DravelCtx& ctx) {
  // Registration runs once per process, and so does this check.
  auto& opdata = ctx.platform->opdata();
  // A library that is absent or unreadable is reported as "not found" whatever errno says, and the
  // bind is not tried.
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
  // The get function keeps this pointer, so the context must outlive the registration.
  DravelCtx* host = &ctx;
  platform::OpdataFunctions f;
  // Both listings succeed without adding a name, so a listing comes back empty rather than as an
  // error.
  f.list = [](const std::string&, std::vector<std::string>&) { return platform::kOk; };
  f.data_list = [](const std::string&, std::vector<std::string>&) { return platform::kOk; };
  // The hook is looked up at each read, so one set after registration still takes effect; without
  // a hook the read fails.
  f.get = [host](platform::OpdataGetRequest& req) {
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
  // The last layout refers to $1, $3 and $2, which the three rows before it define. In the first,
  // D, ten s, DDD and ss make the 16 fields that dravel_details_value fills in that order.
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
  // The handles move into the context after the last failure exit, so a failed start leaves both
  // members as they were.
  ctx.opdata_conn = std::move(conn.handle);
  ctx.opdata_fns = std::move(fns.handle);
  return 0;
}

namespace {

using platform::RecValue;

constexpr uint32_t kOpdataDatatype = 7;

// The flag alone decides: a valid but empty text stays empty and does not become "NA".
std::string text_or_na(uint32_t valid, const std::string& v) { return valid ? v : "NA"; }

const char* standby_text(uint32_t s) {
  static const char* const names[] = {"STANDBY DOWN", "STANDBY UP", "STANDBY READY", "STANDBY NOT READY"};
  // The bound keeps the index inside the table: 3 gives "STANDBY NOT READY", 4 and above give
  // "NA".
  return s < 4 ? names[s] : "NA";
}

// The lowest 32 bits: the record's field is 32 bits wide.
RecValue low32(const std::atomic<uint64_t>& v) {
  // With 2^32 + 5 counted the reader gets 5. The relaxed load is enough because each counter is
  // reported by itself.
  return RecValue::d(static_cast<uint32_t>(v.load(std::memory_order_relaxed)));
}

// An unused slot gives zeros and empty texts, so leftovers of an earlier port do not show. Both
// branches must list the same 14 kinds in the same order.
RecValue sfp_value(const DravelPortEntry& e) {
  if (!e.valid) {
    return RecValue::rec({RecValue::d(0), RecValue::d(0), RecValue::d(0), RecValue::d(0), RecValue::d(0),
                          RecValue::s(""), RecValue::d(0), RecValue::s(""), RecValue::s(""), RecValue::d(0),
                          RecValue::h(0), RecValue::h(0), RecValue::h(0), RecValue::h(0)});
  }
  return RecValue::rec({RecValue::d(1), RecValue::d(e.rack), RecValue::d(e.slot), RecValue::d(e.instance),
                        RecValue::d(e.port), RecValue::s(""), RecValue::d(e.ifhandle), RecValue::s(""),
                        RecValue::s(dravel_mac_text(e.mac)), RecValue::d(e.state), RecValue::h(e.ingress),
                        RecValue::h(e.egress), RecValue::h(e.umt_tx), RecValue::h(e.umt_rx)});
}

}  // namespace

std::string dravel_mac_text(const std::array<uint8_t, 6>& mac) {
  // Six pairs, five colons and the terminating zero make 18.
  char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return b;
}

std::optional<RecValue> dravel_details_value(DravelCtx& ctx) {
  if (!ctx.configured) {
    // Configured 0 and nothing else.
    std::vector<RecValue> app(16, RecValue::s(""));
    // These are the numeric places of the 16; the others stay empty strings.
    for (int i : {0, 11, 12, 13}) app[i] = RecValue::d(0);
    return RecValue::rec({RecValue::rec(std::move(app)), RecValue::arr({}),
                          RecValue::rec(std::vector<RecValue>(6, RecValue::s("")))});
  }
  if (!ctx.table_lock) return std::nullopt;
  std::array<DravelPortEntry, kPortTableSize> ports;
  if (!dravel_lock_take(ctx.table_lock.get())) {
    DRAVEL_ERR("OPDATA Get: Cannot get lock");
    return std::nullopt;
  }
  // Only the copy is made under the lock, so threads that update ports do not wait while the texts
  // are built.
  ports = ctx.port_table;
  dravel_lock_give(ctx.table_lock.get());

  RecValue app = RecValue::rec({
      RecValue::d(1),
      RecValue::s(dravel_mac_text(ctx.chassis_mac)),
      RecValue::s(ctx.json_path),
      RecValue::s(ctx.vrf_configured ? ctx.vrf : "default"),
      RecValue::s(ctx.pem_configured ? ctx.pem_path : "Not Configured"),
      RecValue::s(text_or_na(ctx.info_valid, ctx.apphost_app_state)),
      RecValue::s(text_or_na(ctx.info_valid, ctx.container_state)),
      RecValue::s(text_or_na(ctx.info_valid, dravel_app_state_name(ctx.app_state))),
      RecValue::s(standby_text(ctx.standby_state)),
      RecValue::s(""),
      RecValue::s(ctx.network_state),
      low32(ctx.app_net_ingress),
      low32(ctx.app_net_egress),
      low32(ctx.broadcast_sent),
      RecValue::s(""),
      RecValue::s(ctx.db_password_configured ? "Configured" : "Not Configured"),
  });
  std::vector<RecValue> sfp;
  sfp.reserve(ports.size());
  // Unused slots are included, so a position in the array equals the index in the port table.
  for (const auto& e : ports) sfp.push_back(sfp_value(e));
  std::vector<RecValue> stats;
  for (const auto& t : ctx.container_stats) stats.push_back(RecValue::s(text_or_na(ctx.stats_valid, t)));
  return RecValue::rec({std::move(app), RecValue::arr(std::move(sfp)), RecValue::rec(std::move(stats))});
}

platform::Status dravel_edm_get(DravelCtx* ctx, platform::OpdataGetRequest* req) {
  if (!req) {
    DRAVEL_ERR("info is null");
    return platform::kOpdataGetFailed;
  }
  DRAVEL_EVT("OPDATA GET request: item_name(%s), datatype(%ld) ", req->item_name.c_str(), req->datatype);
  if (!ctx || !ctx->platform) {
    DRAVEL_ERR("OPDATA CTX is null");
    return platform::kOpdataGetFailed;
  }
  // This check comes first even for an unconfigured host, for which dravel_details_value would
  // answer without the lock.
  if (!ctx->table_lock) {
    DRAVEL_ERR("OPDATA Get: no table lock");
    return platform::kOpdataGetFailed;
  }
  auto value = dravel_details_value(*ctx);
  if (!value) return platform::kOpdataGetFailed;
  std::vector<unsigned char> buf;
  // Encoding goes to a local buffer, so a failed read leaves the request untouched. The encoder's
  // own code is passed on instead of the general one.
  if (platform::Status rc = ctx->platform->opdata().rec_encode("dravel_details", *value, buf); rc != 0) {
    DRAVEL_ERR("OPDATA rec_encode failed (%s)", platform::cerr_strerror(rc).c_str());
    return rc;
  }
  req->buffer = std::move(buf);
  req->out_datatype = kOpdataDatatype;
  return platform::kOk;
}

}  // namespace dravel

// Sources built after this one in the same unit keep the usual place.
#pragma pop_macro("DRAVEL_TRACE")
