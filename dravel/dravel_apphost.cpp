/*
 * Takes an application hosted by Apphost through its life by asynchronous requests. Answers come
 * back through two callbacks: the notification callback deals with setting up and losing the
 * connection, the response callback moves app_state on and sends the next request. The way up is
 * connect, register the client, register the app, activate; the way down is deactivate, then
 * unregister. DravelCtx carries the state, the keyring flags and the last info and stats texts
 * between these functions. Retries and delayed questions run from timers.
 */
#include "dravel/dravel_apphost.h"

#include "dravel/dravel_cfg_file.h"
#include "dravel/dravel_host.h"
#include "dravel/dravel_timer_init.h"

namespace dravel {

using platform::cerr_strerror;

namespace {

// The text lives in a per-thread buffer that the next call on the same thread overwrites, so use
// the pointer at once and call this only once per log statement.
const char* err_text(int status) {
  thread_local std::string text;
  text = cerr_strerror(status);
  return text.c_str();
}

std::string cut31(const std::string& s) { return s.substr(0, 31); }

}  // namespace

// The types sent from this code are 0 to register the client, 2 to register the app, 3 to
// unregister it, 4 to activate, 5 to deactivate, 10 for exec, 11 for info and 12 for stats. The
// ids do not follow the order of the types: 2 gives 101 but 1 gives 104. An unknown type gives 0.
uint32_t dravel_apphost_message_id(int type) {
  switch (type) {
    case 0: return 100;
    case 1: return 104;
    case 2: return 101;
    case 3: return 105;
    case 4: return 102;
    case 5: return 103;
    case 10: return 109;
    case 11: return 106;
    case 12: return 107;
    default: return 0;
  }
}

// The table is indexed by the state value, so its order must stay that of the state constants.
const char* dravel_app_state_name(uint32_t state) {
  static const char* const names[] = {"NOT READY",  "INITIALISING", "INITIALIZED", "CLIENT_REGISTERING",
                                      "CLIENT_REGISTERED", "REGISTERING", "REGISTERED", "ACTIVATING",
                                      "ACTIVATED",  "DEACTIVATING", "DEACTIVATED"};
  return state < std::size(names) ? names[state] : "NA";
}

std::string dravel_apphost_state_text(int index) {
  static const char* const names[] = {"UNKNOWN", "DEACTIVATED", "ACTIVATED", "APPHOST ERROR", "INVALID_STATE"};
  return index >= 0 && index < static_cast<int>(std::size(names)) ? names[index] : "NA";
}

// dravel_set_keyring() compares the stored text with "Running", so a change to that entry would
// stop the keyring from being pushed.
std::string dravel_container_state_text(int index) {
  static const char* const names[] = {"Unknown", "Created", "Restarting", "Running", "Paused", "Exited", "Dead"};
  return index >= 0 && index < static_cast<int>(std::size(names)) ? names[index] : "NA";
}

// A return of 0 means only that the request was handed over; the outcome arrives later in
// dravel_apphost_response_cb(). Registering the app (2) and exec (10) are the two types that carry
// data of their own. Without run options a registration is refused before anything is sent.
int dravel_apphost_send_request(int type, DravelCtx* ctx) {
  if (!ctx || !ctx->platform) return platform::kInvalidArgument;
  platform::ApphostRequest req;
  req.kind = 2;
  req.type = static_cast<platform::ApphostRequestType>(type);
  req.context.message_id = dravel_apphost_message_id(type);
  req.context.user = ctx;
  req.app_name = kAppName;
  if (type == 2) {
    const auto options = dravel_run_options(*ctx);
    if (!options) {
      DRAVEL_ERR("Apphost req request (%d) not sent: no run options", type);
      return platform::kInvalidArgument;
    }
    req.image_path = kImagePath;
    req.image_extra = "";
    req.run_options = *options;
  } else if (type == 10) {
    // The password reaches the tool on its standard input: in argv it would
    // show in the container's process list.
    req.exec_argv = {kNimbrelPath, "-g", "--password-stdin"};
    req.exec_stdin = ctx->db_password + "\n";
  }
  const int status = ctx->platform->apphost().apphost_send_msg_async(req);
  DRAVEL_EVT("Apphost req request (%d) sent", type);
  return status;
}

namespace {

// Ends when a connect request is accepted, when the attempts are used up, or when the timer has
// taken over the next one. The count is kept in ctx because with a timer each attempt is a
// separate call.
void connect_attempt(DravelCtx& ctx) {
  for (;;) {
    const int status = ctx.platform->apphost().apphost_connect_async();
    if (status == 0) {
      DRAVEL_EVT("Connecting to Apphost...");
      ctx.connect_attempts = 0;
      return;
    }
    DRAVEL_ERR("Failed to connect to Apphost %s", err_text(status));
    // The failure is counted before the comparison, so kConnectAttempts is the number of failed
    // calls after which exit_status is set.
    if (++ctx.connect_attempts >= kConnectAttempts) {
      DRAVEL_ERR("Connection to Apphost AIPC server failed");
      ctx.exit_status = 2;
      return;
    }
    // The pause runs on the timer so the loop keeps serving other events;
    // without a timer the attempts follow one another at once.
    if (ctx.timer && dravel_connect_timer_start(ctx.timer.get())) return;
  }
}

}  // namespace

// Begins a new series of attempts. A timer left from an earlier series is stopped first, so that
// two series do not run side by side, and the handler is set before the first attempt because that
// attempt may already start the timer.
void dravel_apphost_connect(DravelCtx& ctx) {
  if (!ctx.platform) return;
  ctx.connect_attempts = 0;
  if (ctx.timer) {
    dravel_connect_timer_stop(ctx.timer.get());
    ctx.timer->connect_handler = [](DravelCtx& c) { connect_attempt(c); };
  }
  connect_attempt(ctx);
}

void dravel_apphost_notification_cb(const platform::ApphostNotification& n, DravelCtx* ctx) {
  if (!ctx) return;
  DRAVEL_EVT("Apphost client notification received %d", n.type);
  switch (n.type) {
    case platform::kApphostNotifInitDone:
      DRAVEL_EVT("Apphost init request has completed");
      if (n.status == 0) {
        DRAVEL_EVT("Connecting to Apphost");
        dravel_apphost_connect(*ctx);
      } else {
        DRAVEL_ERR("Failed to initialize Apphost %s", err_text(n.status));
      }
      break;
    case platform::kApphostNotifConnectDone:
      DRAVEL_EVT("Apphost connect request has completed");
      if (n.status == 0) {
        DRAVEL_EVT("Connected to Apphost");
        if (ctx->app_state == kInitialising) ctx->app_state = kInitialized;
        DRAVEL_EVT("dravel: Client Registering");
        ctx->app_state = kClientRegistering;
        // The chain goes on in dravel_apphost_response_cb() when the client registration is
        // answered.
        if (int rc = dravel_apphost_send_request(0, ctx); rc != 0)
          DRAVEL_ERR("Failed to register Client DRAVEL_APP %s", err_text(rc));
      } else {
        DRAVEL_ERR("Failed to connect with Apphost %s", err_text(n.status));
      }
      break;
    case platform::kApphostNotifConnectionClosed:
      DRAVEL_EVT("Apphost connect request has been closed");
      DRAVEL_EVT("Disconnect reason %d", n.status);
      // An activated app keeps its state while the connection is down; other states fall back to
      // kInitialising. Either way a successful reconnect sets kClientRegistering and registers the
      // client again.
      if (ctx->app_state == kActivated)
        DRAVEL_EVT("Apphost server disconnected");
      else
        ctx->app_state = kInitialising;
      // An exec sent on the closed connection gets no answer any more.
      ctx->keyring_exec_in_flight = 0;
      DRAVEL_EVT("Re-connecting to Apphost");
      dravel_apphost_connect(*ctx);
      break;
    default:
      DRAVEL_ERR("Unsupported Apphost notification %d", n.type);
      break;
  }
}

void dravel_apphost_response_cb(const platform::ApphostResponse& r, DravelCtx* ctx) {
  if (!ctx) return;
  switch (r.type) {
    case platform::kApphostRespClientReg:
      DRAVEL_EVT("Apphost clientreg response");
      // A failed registration, here or for the app below, leaves app_state as it was and sends no
      // further request, so the chain stops at that step.
      if (r.result != 0) {
        DRAVEL_ERR("Failed to register Apphost client %s", err_text(r.result));
        break;
      }
      ctx->app_state = kClientRegistered;
      // Without a configuration the chain rests at kClientRegistered.
      if (ctx->configured) {
        DRAVEL_EVT("Registering DRAVEL_APP");
        if (int rc = dravel_apphost_send_request(2, ctx); rc == 0)
          ctx->app_state = kRegistering;
        else
          DRAVEL_ERR("Failed to register DRAVEL_APP %s", err_text(rc));
      }
      break;
    case platform::kApphostRespClientUnreg:
      DRAVEL_EVT("Apphost app client unregister response");
      break;
    case platform::kApphostRespAppReg:
      DRAVEL_EVT("Apphost app reg response");
      if (r.result != 0) {
        DRAVEL_ERR("Failed to register Apphost app %s", err_text(r.result));
        break;
      }
      ctx->app_state = kRegistered;
      DRAVEL_EVT("dravel: Activating APP");
      // The network hook runs before activation is requested. Its failure is logged and does not
      // hold the activation back.
      if (ctx->hooks.network_init) {
        if (int rc = ctx->hooks.network_init(*ctx); rc != 0)
          DRAVEL_ERR("Network Init Failed - activate DRAVEL_APP %s", err_text(rc));
      }
      if (int rc = dravel_apphost_send_request(4, ctx); rc != 0)
        DRAVEL_ERR("Failed to activate DRAVEL_APP %s", err_text(rc));
      ctx->app_state = kActivating;
      break;
    case platform::kApphostRespAppUnreg:
      DRAVEL_EVT("Apphost app unregister response");
      ctx->app_state = kClientRegistered;
      break;
    case platform::kApphostRespActivate:
      DRAVEL_EVT("Apphost app activation response");
      // Two results count as success, 0 and kApphostActivated.
      if (r.result == 0 || r.result == platform::kApphostActivated) {
        ctx->app_state = kActivated;
        if (ctx->timer) {
          DRAVEL_EVT("OPDATA Timer started");
          dravel_edm_timer_start(ctx->timer.get());
        }
        dravel_oper_success(*ctx, "started successfully");
        // The state is asked 5 s later; the loop serves other events meanwhile.
        auto ask = [](DravelCtx& c) {
          if (int rc = dravel_apphost_send_request(11, &c); rc != 0)
            DRAVEL_ERR("failed to send info request to apphost %s", err_text(rc));
        };
        // The handler must be in place before the timer starts.
        if (ctx->timer) ctx->timer->info_handler = ask;
        if (!dravel_info_timer_start(ctx->timer.get())) ask(*ctx);
      } else {
        dravel_oper_failed(*ctx, "to activate PON App");
        DRAVEL_ERR("Failed to activate DRAVEL_APP %s", err_text(r.result));
      }
      break;
    case platform::kApphostRespDeactivate:
      DRAVEL_EVT("Apphost app deactivation response %d", r.result);
      if (r.result == 0) {
        dravel_oper_success(*ctx, "stopped successfully");
      } else {
        DRAVEL_ERR("Failed to deactivate DRAVEL APP %s", err_text(r.result));
        dravel_oper_failed(*ctx, "to deactivate PON App");
      }
      DRAVEL_EVT("dravel:  Deactivated PON Controller");
      // The unregister request follows whether or not deactivation succeeded. Its answer later
      // replaces kDeactivated with kClientRegistered, and that is what dravel_reconfig_retry()
      // waits for.
      if (int rc = dravel_apphost_send_request(3, ctx); rc != 0)
        DRAVEL_ERR("Failed to send Unreg to AppHost %s", err_text(rc));
      if (ctx->hooks.network_deinit) ctx->hooks.network_deinit(*ctx);
      DRAVEL_EVT("dravel:  Deactivation - done");
      ctx->app_state = kDeactivated;
      break;
    case platform::kApphostRespExec:
      DRAVEL_EVT("AppHost app exec response rc;%d", r.result);
      // Any answer ends the run in flight, but only success clears the pending mark, so a failed
      // push stays due.
      ctx->keyring_exec_in_flight = 0;
      if (r.result == 0)
        ctx->keyring_push_pending = 0;
      else
        DRAVEL_ERR("Failed to exec command to DRAVEL APP %s", err_text(r.result));
      break;
    case platform::kApphostRespInfo:
      if (r.result != 0) {
        DRAVEL_ERR("Failed to get Apphost app info ");
        // Only the flag changes; the texts from the last good answer stay in place, so check
        // info_valid before using them.
        ctx->info_valid = 0;
      } else {
        ctx->apphost_app_state = cut31(dravel_apphost_state_text(r.app_state_index));
        ctx->container_state = cut31(dravel_container_state_text(r.container_state_index));
        ctx->info_valid = 1;
      }
      // Each info answer gives a pending push another try, so a failed exec is repeated at the
      // pace of the periodic info requests.
      if (ctx->keyring_push_pending) dravel_set_keyring(*ctx);
      break;
    case platform::kApphostRespStats:
      if (r.result == 0) {
        // The bound comes from container_stats, so r.stats must hold at least as many entries.
        for (std::size_t i = 0; i < ctx->container_stats.size(); ++i) ctx->container_stats[i] = cut31(r.stats[i]);
        ctx->stats_valid = 1;
      } else {
        DRAVEL_ERR("Failed to get Apphost stats info %s", err_text(r.result));
        ctx->stats_valid = 0;
      }
      break;
    default:
      DRAVEL_ERR("Unsupported Apphost resp type %d", r.type);
      break;
  }
}

// Sends the database password to the tool in the container, which must be running. This function
// leaves keyring_push_pending alone; a successful exec answer clears it.
void dravel_set_keyring(DravelCtx& ctx) {
  DRAVEL_EVT("Handle activation response container_state:%s", ctx.container_state.c_str());
  if (ctx.container_state == "Running" && ctx.pending_db_password) {
    // One run of the tool at a time: each run replaces the key file, and two
    // overlapping runs could leave a keyring sealed under the other's key.
    if (ctx.keyring_exec_in_flight) {
      DRAVEL_EVT("dravel: PON Controller - keyring exec in flight");
      return;
    }
    DRAVEL_EVT("dravel: PON Controller - set keyring");
    if (dravel_apphost_send_request(10, &ctx) == 0) {
      // Set only after the request was accepted. Set earlier, a refused request would block later
      // pushes, as no answer would come to clear it.
      ctx.keyring_exec_in_flight = 1;
      DRAVEL_EVT("dravel:  keyring file create done");
    } else {
      DRAVEL_ERR("failed to send exec request to apphost");
    }
    return;
  }
  DRAVEL_EVT("dravel: PON Controller - skip keyring");
}

// Info and stats are asked for only while the app is activated. If either request cannot be sent,
// the function returns early and the deferred port deletions wait for the next run.
void dravel_periodic_handler(DravelCtx& ctx) {
  if (ctx.app_state == kActivated) {
    if (dravel_apphost_send_request(11, &ctx) != 0) {
      DRAVEL_ERR("failed to send info request to apphost");
      return;
    }
    if (dravel_apphost_send_request(12, &ctx) != 0) {
      DRAVEL_ERR("failed to send stats request to apphost");
      return;
    }
  }
  if (ctx.hooks.deferred_port_deletions) ctx.hooks.deferred_port_deletions(ctx);
}

// Closes the veth side and stops the periodic timer before asking for deactivation. The state
// becomes kDeactivating even when the request could not be sent.
void dravel_deactivate_app(DravelCtx& ctx) {
  DRAVEL_EVT("dravel: Deactivating APP");
  if (ctx.hooks.veth_close && ctx.hooks.veth_close(ctx))
    DRAVEL_EVT("dravel: Deactivating APP - Stopped socket thread");
  if (ctx.timer) {
    dravel_edm_timer_stop(ctx.timer.get());
    DRAVEL_EVT("OPDATA Timer stopped");
  }
  if (int rc = dravel_apphost_send_request(5, &ctx); rc != 0)
    DRAVEL_ERR("Failed to deactivate DRAVEL_APP %s", err_text(rc));
  ctx.app_state = kDeactivating;
}

// Returns false when no reconfiguration is asked for, with nothing done. True means the command
// has been dealt with: either nothing changed, or a restart is under way.
bool dravel_reconfig_check(DravelCtx& ctx) {
  if (!ctx.reconfig) return false;
  if (!ctx.changed) {
    DRAVEL_EVT("Same command entered again, Do No OP");
    return true;
  }
  // Deactivation is only requested here and finishes later, so the new configuration goes through
  // dravel_reconfig_retry(), which checks the state first.
  dravel_deactivate_app(ctx);
  if (ctx.timer)
    dravel_reconfig_retry(ctx.timer.get());
  else
    DRAVEL_ERR("dravel_reconfig_retry: timer_ptr is NULL");
  dravel_oper_success(ctx, "restarting now, as configuration file or the vrf changed. It may take some time, please wait");
  return true;
}

void dravel_reconfig_retry(DravelTimer* t) {
  if (!t || !t->host) {
    DRAVEL_ERR("dravel_reconfig_retry: timer_ptr is NULL");
    return;
  }
  DravelCtx& ctx = *t->host;
  // The count is read here but not raised: at 9 another pass is still allowed, at 10 the attempts
  // end with an install failure.
  if (t->retry_count > 9) {
    dravel_oper_install_failed(ctx, " all attempts to configure dravel cmd have Failed. Please Re-check the config and "
                                    "try after removing existing config using <no dravel>");
    ctx.changed = 0;
    dravel_timer_stop(t);
    return;
  }
  // States from kRegistering up include kDeactivating and kDeactivated, so the new files wait
  // until the unregister answer has brought the state back to kClientRegistered. Until then each
  // pass starts the timer again and leaves the configuration untouched.
  if (ctx.app_state >= kRegistering) {
    t->retry_handler = [](DravelTimer& tt) { dravel_reconfig_retry(&tt); };
    dravel_timer_start(t);
    return;
  }
  // Applies the values held in the pending fields. The PEM path is passed on only with TLS;
  // otherwise it is empty.
  dravel_cfg_file_apply_files(ctx, ctx.pending_tls, ctx.pending_vrf_configured,
                              ctx.pending_tls ? ctx.pem_path : std::string(), ctx.pending_db_password);
  DRAVEL_EVT("Re-Config of dravel cfg-file cmd Successful (retry count %d)", t->retry_count);
  dravel_timer_stop(t);
}

}  // namespace dravel
