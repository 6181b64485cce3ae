#pragma once
// Application manager: dravel's container is registered, activated, polled
// and removed through asynchronous requests; outcomes come back as typed
// notifications and responses on the event manager given at init.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravel/platform/events.h"
#include "dravel/platform/status.h"

namespace dravel::platform {

// Notification types.
inline constexpr int kApphostNotifInitDone = 0;
inline constexpr int kApphostNotifConnectDone = 1;
inline constexpr int kApphostNotifConnectionClosed = 2;

struct ApphostNotification {
  int type = 0;
  Status status = kOk;  // type 0 and 1: the outcome; type 2: the disconnect reason
};

// Request types and their message ids.
enum class ApphostRequestType : int {
  client_register = 0,    // 100
  client_unregister = 1,  // 104
  app_register = 2,       // 101: image path, an empty text, run options
  app_unregister = 3,     // 105
  app_activate = 4,       // 102
  app_deactivate = 5,     // 103
  app_exec = 10,          // 109: a command run in the container
  app_info = 11,          // 106: the container's state
  app_stats = 12,         // 107: the container's statistics
};

// Response types.
inline constexpr int kApphostRespClientReg = 1;
inline constexpr int kApphostRespClientUnreg = 2;
inline constexpr int kApphostRespAppReg = 3;
inline constexpr int kApphostRespAppUnreg = 4;
inline constexpr int kApphostRespActivate = 5;
inline constexpr int kApphostRespDeactivate = 6;
inline constexpr int kApphostRespExec = 11;
inline constexpr int kApphostRespInfo = 12;
inline constexpr int kApphostRespStats = 13;

// Request context: comes back unchanged with the request's response.
struct ApphostRequestContext {
  std::uint32_t message_id = 0;
  void* user = nullptr;  // not owned; the sender's own
};

struct ApphostRequest {
  int kind = 2;  // fixed by dravel; its meaning is the platform's
  ApphostRequestType type = ApphostRequestType::client_register;
  ApphostRequestContext context;
  std::string app_name;  // "dravel"
  // app_register:
  std::string image_path;
  std::string image_extra;  // sent empty
  std::string run_options;  // at most 511 characters
  // app_exec: the command by argument vector (no shell) and what it reads
  // on its standard input. Secrets go in exec_stdin, never in exec_argv.
  std::vector<std::string> exec_argv;
  std::string exec_stdin;
};

struct ApphostResponse {
  int type = 0;
  Status result = kOk;
  ApphostRequestContext context;
  // Type 12: the manager's state index (0..4) and the runtime's (0..6).
  int app_state_index = -1;
  int container_state_index = -1;
  // Type 13: CPU percentage, memory usage, network I/O, block I/O, memory
  // percentage, process ids.
  std::array<std::string, 6> stats;
};

using ApphostNotificationCb = std::function<void(const ApphostNotification&)>;
using ApphostResponseCb = std::function<void(const ApphostResponse&)>;

// Owner thread of the event manager given to init.
class Apphost {
 public:
  virtual ~Apphost() = default;
  // The completion arrives as notification 0; kApphostAlreadyInitialized
  // when the module is up already.
  virtual Status apphost_init_async(EventManager& evm, ApphostNotificationCb on_notification,
                                    ApphostResponseCb on_response) = 0;
  // The completion arrives as notification 1.
  virtual Status apphost_connect_async() = 0;
  // The outcome arrives as a response carrying request.context.
  virtual Status apphost_send_msg_async(const ApphostRequest& request) = 0;
};

}  // namespace dravel::platform
