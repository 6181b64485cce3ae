/*
 * Shared support for dravel: tracing, operator messages, the container's run options and
 * supervisor file, command running, the event loop and a lock. Trace lines go through dravel_trace
 * to one global target, guarded by a mutex; until dravel_tracebuf_init or a direct call installs
 * one, they are dropped. The run options and the supervisor file both take the VRF name from
 * dravel_get_vrf and check it with dravel_vrf_valid before use; they must agree, because one
 * mounts the namespace that the other enters. Commands pass through dravel_run_cmd_result, which
 * dravel_run_cmd reduces to a single code.
 */
#include "dravel/dravel_utls.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/command.h"
#include "dravel/dravel_host.h"

namespace dravel {

namespace {

std::mutex g_trace_mutex;
std::shared_ptr<TraceTarget> g_trace_target;  // shared: a line in flight keeps a replaced target alive

// The lock covers only the copy of the pointer. Writing happens outside it, so a slow target does
// not hold up other threads, but a target must accept calls from several threads at once.
std::shared_ptr<TraceTarget> trace_target() {
  std::lock_guard lk(g_trace_mutex);
  return g_trace_target;
}

}  // namespace

// A null target turns tracing off.
void dravel_trace_set_target(std::shared_ptr<TraceTarget> target) {
  std::lock_guard lk(g_trace_mutex);
  g_trace_target = std::move(target);
}

void dravel_trace(const char* place, int level, const char* fmt, ...) {
  auto target = trace_target();
  if (!target) return;
  char msg[kTraceMessageBytes];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would need, which can exceed the buffer. The cap
  // keeps the view within the bytes written, without the closing zero.
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof msg - 1);
  // Only kTraceError selects the error buffer; other levels go to the event buffer.
  target->write(level == kTraceError, place ? place : "", std::string_view(msg, len));
}

namespace {

// Holds both buffers; writes only once both exist.
class PlatformTrace final : public TraceTarget {
 public:
  PlatformTrace(std::unique_ptr<platform::TraceBuffer> error, std::unique_ptr<platform::TraceBuffer> event)
      : error_(std::move(error)), event_(std::move(event)) {}
  void write(bool error_buffer, std::string_view place, std::string_view message) override {
    (error_buffer ? error_ : event_)->tbtrace(platform::kTraceRecordFlags, place, message);
  }

 private:
  std::unique_ptr<platform::TraceBuffer> error_, event_;
};

}  // namespace

// Installs the target only when both buffers exist. On failure the previous target stays, and an
// error buffer already made is released on return. Failures are reported by syslog, since the
// trace buffers are not available yet.
int dravel_tracebuf_init(platform::TraceService& trace) {
  auto error = trace.tracebuf_init2("dravel/error", 32768);
  if (!error) {
    trace.zqr_syslog(0, fmt::format("{}: Failed to initiate err tracebuf buffer: {}", "dravel_tracebuf_init",
                                    platform::cerr_strerror(error.status)));
    // A missing handle with status 0 still returns 1, so that 0 always means success.
    return error.status ? error.status : 1;
  }
  auto event = trace.tracebuf_init2("dravel/event", 0x400000);
  if (!event) {
    trace.zqr_syslog(0, fmt::format("{}: Failed to initiate event tracebuf buffer: {}", "dravel_tracebuf_init",
                                    platform::cerr_strerror(event.status)));
    return event.status ? event.status : 1;
  }
  dravel_trace_set_target(std::make_shared<PlatformTrace>(std::move(error.handle), std::move(event.handle)));
  return 0;
}

namespace {

// The arguments passed to oper must match each text's "%s" fields in number and order.
const platform::MessageDescriptor kConfigFailed{"PON_APP", "L2", "CONFIG_FAILED", 2, 0x20050000,
                                                "PON App failed to %s. %s failed since %s"};
const platform::MessageDescriptor kOperationFailed{"PON_APP", "L2", "OPERATION_FAILED", 2, 0x20050001,
                                                   "PON App failed %s"};
const platform::MessageDescriptor kOperationSuccess{"PON_APP", "L2", "OPERATION_SUCCESS", 5, 0x20050002,
                                                    "PON App %s"};

// Does nothing without a platform, so callers need not check for one.
void oper(DravelCtx& ctx, const platform::MessageDescriptor& d, std::vector<std::string> args) {
  if (!ctx.platform) return;
  ctx.platform->trace().oper_errmsg(d, d.severity, args);
}

}  // namespace

// Action "apply", noun "Setup" and reason "timeout" read "PON App failed to apply. Setup failed
// since timeout".
void dravel_oper_config_failed(DravelCtx& ctx, const std::string& action, const std::string& noun,
                               const std::string& reason) {
  oper(ctx, kConfigFailed, {action, noun, reason});
}
void dravel_oper_failed(DravelCtx& ctx, const std::string& what) { oper(ctx, kOperationFailed, {what}); }
void dravel_oper_success(DravelCtx& ctx, const std::string& what) { oper(ctx, kOperationSuccess, {what}); }

std::string dravel_place(const char* file, int line, const char* sep) {
  return fmt::format("{}{}{}", file, sep, line);
}

// Accepts 1 to 59 characters. Slashes, spaces, colons and quotes are excluded because the name is
// placed in a path, in a space-separated option string and inside a quoted bash command, where
// they would change the structure.
bool dravel_vrf_valid(std::string_view vrf) {
  if (vrf.empty() || vrf.size() > 59) return false;
  for (char c : vrf) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string dravel_get_vrf(const DravelCtx& ctx) {
  // Needs both the flag and a name; a configured but empty name falls back to "default" too.
  if (ctx.vrf_configured && !ctx.vrf.empty()) return ctx.vrf;
  return "default";
}

// Builds one space-separated string. No value means the VRF name was refused or the text is too
// long.
std::optional<std::string> dravel_run_options(const DravelCtx& ctx) {
  const std::string vrf = dravel_get_vrf(ctx);
  if (!dravel_vrf_valid(vrf)) {
    DRAVEL_ERR("VRF name refused for the run options");
    return std::nullopt;
  }
  std::string text = "--network host --cap-add=SYS_ADMIN --cap-add=NET_ADMIN --log-opt max-size=100m";
  auto mount = [&](const std::string& src, const std::string& dst) { text += " -v " + src + ":" + dst; };
  mount(kSupervisorFile, "/etc/supervisord.conf");
  mount(kDiskInitFile, kContainerInitFile);
  // The CA file is mounted only when one is configured.
  if (ctx.pem_configured) mount(kDiskCaFile, "/etc/halvo/ca.pem");
  // Mounted under the same path inside, because "ip netns exec" looks namespaces up by name in
  // that directory. VRF "blue" gives "/var/run/netns/vrf-blue" on both sides.
  const std::string ns = "/var/run/netns/vrf-" + vrf;
  mount(ns, ns);
  // Refused rather than cut, since a shortened string would lose or damage a mount.
  if (text.size() > kRunOptionsMax) {
    DRAVEL_ERR("Run options exceed %zu characters", kRunOptionsMax);
    return std::nullopt;
  }
  return text;
}

namespace {

constexpr const char* kVeltrinProg = "/opt/halvo/veltrin/bin/halvo-veltrin";
constexpr const char* kZendrikProg = "/opt/halvo/veltrin/bin/halvo-zendrik";
constexpr const char* kKestaProg = "/opt/halvo/veltrin/bin/halvo-kesta";

// The file's table, closed by "END"; "CMD", "UMT_CMD" and "AUTH_CMD" stand
// for the three command lines.
constexpr const char* kConfTable[] = {
    "[supervisord]",
    "nodaemon=true",
    "[program:halvo-veltrin]",
    "directory=/opt/halvo/veltrin",
    "CMD",
    "stdout_logfile=/dev/fd/1",
    "stdout_logfile_maxbytes=0",
    "redirect_stderr=true",
    "autostart=true",
    "[program:halvo-zendrik]",
    "directory=/opt/halvo/veltrin",
    "UMT_CMD",
    "stdout_logfile=/dev/fd/1",
    "stdout_logfile_maxbytes=0",
    "redirect_stderr=true",
    "autostart=true",
    "startretries=10",
    "[program:halvo-kesta]",
    "directory=/opt/halvo/veltrin",
    "AUTH_CMD",
    "stdout_logfile=/dev/fd/1",
    "stdout_logfile_maxbytes=0",
    "redirect_stderr=true",
    "autostart=true",
    "startretries=10",
    "END",
};

}  // namespace

// Turns each table entry before "END" into one line, in table order, since settings belong to the
// section header above them. The name is inserted unchecked, so callers must validate it first.
// For "blue" the "CMD" entry begins "command=ip netns exec vrf-blue".
std::vector<std::string> dravel_conf_lines(const std::string& vrf) {
  std::vector<std::string> lines;
  for (std::string_view e : kConfTable) {
    if (e == "END") break;
    if (e == "CMD") {
      lines.push_back(fmt::format("command=ip netns exec vrf-{} {} -c {}", vrf, kVeltrinProg, kContainerInitFile));
    } else if (e == "UMT_CMD") {
      lines.push_back(fmt::format("command=ip netns exec vrf-{} {} -c {}", vrf, kZendrikProg, kContainerInitFile));
    } else if (e == "AUTH_CMD") {
      // supervisord splits this like a shell: bash gets the whole delayed
      // command as one argument and removes the quotes around the namespace.
      lines.push_back(fmt::format("command=bash -c \"sleep 5 && exec ip netns exec 'vrf-{}' {} -c {}\"", vrf,
                                  kKestaProg, kContainerInitFile));
    } else {
      lines.emplace_back(e);
    }
  }
  return lines;
}

// Returns 0 once the file is written, or 1 when the name is refused or the write fails. A refused
// name leaves the existing file untouched.
int dravel_init_conf_file(DravelCtx& ctx) {
  DRAVEL_EVT("dravel: Init Conf file");
  const std::string vrf = dravel_get_vrf(ctx);
  if (!dravel_vrf_valid(vrf)) {
    DRAVEL_ERR("VRF name refused for the supervisor file");
    return 1;
  }
  const auto lines = dravel_conf_lines(vrf);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
    DRAVEL_ERR("Supervisor Command[%d]: %s", static_cast<int>(i), lines[i].c_str());
  }
  // Replaced as a whole: the old content never survives, even half-way.
  if (auto r = common::write_file_atomic(ctx.path(kSupervisorFile), text, 0644); !r.ok) {
    DRAVEL_ERR("Failed to write supervisor file: %s", r.error.c_str());
    return 1;
  }
  return 0;
}

// Gives the exit code only for a command that ran to its own end. A null context, a failed start,
// a timeout and death by signal all give -1.
int dravel_run_cmd(DravelCtx* ctx, const std::vector<std::string>& argv) {
  if (!ctx) return -1;
  const auto r = dravel_run_cmd_result(*ctx, argv);
  return r.started && !r.timed_out && r.term_signal == 0 ? r.exit_code : -1;
}

common::CommandResult dravel_run_cmd_result(DravelCtx& ctx, const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  // A runner set in the context replaces the real one; the tests use this. The joined text serves
  // only the trace, while the runner gets the separate arguments.
  auto r = ctx.cmd_runner ? ctx.cmd_runner(argv) : common::run_command(argv);
  int status = -1;
  if (r.started && !r.timed_out && r.term_signal == 0) status = r.exit_code;
  if (status != 0)
    DRAVEL_ERR("CMD %s returned Error code %d", text.c_str(), status);
  else
    DRAVEL_EVT("CMD %s - success", text.c_str());
  return r;
}

// Blocks the calling thread until the manager is closed, which therefore has to happen from a
// handler or another thread. Any result other than closed or event just waits again.
void dravel_worker_loop(platform::EventManager& evm) {
  for (;;) {
    platform::Event ev;
    const auto r = evm.block(ev);
    if (r == platform::BlockResult::closed) return;
    if (r == platform::BlockResult::event) evm.dispatch(ev);
  }
}

std::unique_ptr<DravelLock> dravel_lock_create() {
  try {
    // Starts with one permit, so the first take succeeds at once. Running out of memory gives
    // null, which take and give answer with false.
    return std::make_unique<DravelLock>(1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool dravel_lock_take(DravelLock* lock) {
  if (!lock) return false;
  // Waits without a time limit. A holder that takes the lock again waits for a give as well.
  lock->acquire();
  return true;
}

// Call it only after a take that returned true; an extra give would break the one-holder rule.
bool dravel_lock_give(DravelLock* lock) {
  if (!lock) return false;
  lock->release();
  return true;
}

// No thread may hold or wait for the lock here. The pointer becomes null, so later takes through
// it return false.
void dravel_lock_delete(std::unique_ptr<DravelLock>& lock) { lock.reset(); }

}  // namespace dravel
