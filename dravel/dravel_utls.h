#pragma once
// dravel's shared utilities: the trace routine over the two router trace
// buffers, the VRF in force and the container's run options, the process
// supervisor's file, commands by argument vector, and the small lock and
// allocation helpers.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"

namespace dravel {

struct DravelCtx;

// Where trace lines go once both buffers exist. Any thread.
class TraceTarget {
 public:
  virtual ~TraceTarget() = default;
  // error_buffer: "dravel/error", else "dravel/event".
  virtual void write(bool error_buffer, std::string_view place, std::string_view message) = 0;
};

// Installs (or, with null, removes) the target that owns both buffers; a
// replaced target is kept alive until no trace call uses it. Any thread.
void dravel_trace_set_target(std::shared_ptr<TraceTarget> target);

// One trace line: level 0 to the error buffer, any other level to the event
// buffer. The message is formatted into 512 bytes, longer text is cut.
// Nothing is written before both buffers exist. Never fails. Any thread.
void dravel_trace(const char* place, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

namespace platform {
class TraceService;
}

// Creates "dravel/error" (32,768 bytes), then "dravel/event" (0x400000) and
// makes them the trace target; 0 or the platform's error, which also goes to
// the router syslog.
int dravel_tracebuf_init(platform::TraceService& trace);

// --- operator messages ----------------------------------------------------

// "PON App failed to %s. %s failed since %s": action ("Install"/"Uninstall"),
// its noun ("Installation"/"Uninstallation") and the reason.
void dravel_oper_config_failed(DravelCtx& ctx, const std::string& action, const std::string& noun,
                               const std::string& reason);
inline void dravel_oper_install_failed(DravelCtx& ctx, const std::string& reason) {
  dravel_oper_config_failed(ctx, "Install", "Installation", reason);
}
// "PON App failed %s".
void dravel_oper_failed(DravelCtx& ctx, const std::string& what);
// "PON App %s".
void dravel_oper_success(DravelCtx& ctx, const std::string& what);

// Builds the place "file:line" (sep ":"; the interface-manager and
// operational-data sources use " : ").
std::string dravel_place(const char* file, int line, const char* sep = ":");

inline constexpr int kTraceError = 0;
inline constexpr int kTraceEvent = 1;
inline constexpr std::size_t kTraceMessageBytes = 512;

#define DRAVEL_TRACE(level, ...) \
  ::dravel::dravel_trace(::dravel::dravel_place(__FILE_NAME__, __LINE__).c_str(), (level), __VA_ARGS__)
#define DRAVEL_ERR(...) DRAVEL_TRACE(::dravel::kTraceError, __VA_ARGS__)
#define DRAVEL_EVT(...) DRAVEL_TRACE(::dravel::kTraceEvent, __VA_ARGS__)

// --- VRF and run options -------------------------------------------------

// The only VRF names ever used: they go into a mount path, into command lines
// (one inside a quoted shell command) and into a file supervisord expands
// "%(...)s" in, so no quote, blank, slash or "%" may pass.
bool dravel_vrf_valid(std::string_view vrf);

// `vrf` when `vrf_configured` is set and `vrf` is not empty, else "default".
std::string dravel_get_vrf(const DravelCtx& ctx);

inline constexpr std::size_t kRunOptionsMax = 511;
inline constexpr const char* kDiskDir = "/data/disk1/dravel";
inline constexpr const char* kSupervisorFile = "/data/disk1/dravel/supervisord.conf";
inline constexpr const char* kDiskInitFile = "/data/disk1/dravel/VeltrinInit.json";
inline constexpr const char* kDiskCaFile = "/data/disk1/dravel/ca.pem";
inline constexpr const char* kContainerInitFile = "/etc/halvo/veltrin/VeltrinInit.json";

// The container's run options (router paths, as the runtime sees them), or
// none when the VRF in force is not a valid name or the text would pass 511
// characters (traced).
std::optional<std::string> dravel_run_options(const DravelCtx& ctx);

// The 25 lines of the supervisor file for a VRF (already checked), each
// without its newline; the three command lines in place of their placeholders.
std::vector<std::string> dravel_conf_lines(const std::string& vrf);

// Writes the supervisor file afresh under the context's root, tracing each
// line. 0, or 1 when the VRF is not valid or the file cannot be written.
int dravel_init_conf_file(DravelCtx& ctx);

// --- commands -----------------------------------------------------------------

// Runs argv without a shell and returns its exit status (-1 when it could not
// run, timed out or died by a signal); -1 without a host context. Never give
// it a secret: the command is traced and argv is visible to every user.
int dravel_run_cmd(DravelCtx* ctx, const std::vector<std::string>& argv);
// The same, handing back how the command ended and what it printed.
common::CommandResult dravel_run_cmd_result(DravelCtx& ctx, const std::vector<std::string>& argv);

namespace platform {
class EventManager;
}
// A worker thread's event loop: block, dispatch, block again on -1; ends
// when the manager is closed. On the worker thread.
void dravel_worker_loop(platform::EventManager& evm);

// --- locks and allocation --------------------------------------------------

// A semaphore with the value 1. Any thread.
using DravelLock = std::binary_semaphore;
std::unique_ptr<DravelLock> dravel_lock_create();
bool dravel_lock_take(DravelLock* lock);
bool dravel_lock_give(DravelLock* lock);
void dravel_lock_delete(std::unique_ptr<DravelLock>& lock);

// Value-initialised (zero-filled) object, or null after tracing
// "No memory for allocation".
template <class T>
std::unique_ptr<T> dravel_alloc() {
  try {
    return std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    DRAVEL_ERR("No memory for allocation");
    return nullptr;
  }
}
template <class T>
void dravel_free(std::unique_ptr<T>& p) {
  p.reset();
}

}  // namespace dravel
