#pragma once
// dravel's client of the application manager: connect, client and image
// registration, activation, state and statistics polls, the password tool
// run inside the container, deactivation and the restart after a changed
// configuration. Main thread only: everything runs on the main event loop.

#include <string>

#include "dravel/platform/apphost.h"

namespace dravel {

struct DravelCtx;
struct DravelTimer;

inline constexpr const char* kAppName = "dravel";
inline constexpr const char* kImagePath = "/opt/router/halvo/ZQR/apphost/images/dravel-docker.tar.gz";
inline constexpr const char* kNimbrelPath = "/opt/halvo/veltrin/bin/nimbrel";
inline constexpr int kConnectAttempts = 60;

// The message id of a request type; 0 for a type dravel does not send.
uint32_t dravel_apphost_message_id(int type);
// The name of an application state ("NOT READY" ... "DEACTIVATED").
const char* dravel_app_state_name(uint32_t state);
// State texts of response 12.
std::string dravel_apphost_state_text(int index);
std::string dravel_container_state_text(int index);

// Sends one request; returns the send status.
int dravel_apphost_send_request(int type, DravelCtx* ctx);

void dravel_apphost_notification_cb(const platform::ApphostNotification& n, DravelCtx* ctx);
void dravel_apphost_response_cb(const platform::ApphostResponse& r, DravelCtx* ctx);

// Starts the connect attempts: up to 60, 1 s apart on the timer, without
// holding the loop; after the 60th failure the process ends with status 2.
void dravel_apphost_connect(DravelCtx& ctx);

// The password push; at most one exec of the tool is unanswered at a time.
void dravel_set_keyring(DravelCtx& ctx);
void dravel_periodic_handler(DravelCtx& ctx);
void dravel_deactivate_app(DravelCtx& ctx);
// true: the apply is to stop here.
bool dravel_reconfig_check(DravelCtx& ctx);
void dravel_reconfig_retry(DravelTimer* t);

}  // namespace dravel
