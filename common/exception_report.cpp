/*
 * Writes a report for an exception that escaped or was caught and handed over, then passes it to
 * the hook installed before. log_exceptions puts an ExceptionReport in the process-wide hook slot,
 * and report_caught_exception feeds that slot from a catch block. Each report samples CPU and
 * memory use, lays out the text, writes it through a file writer and logs the outcome. A mutex
 * serializes reports, because the sampler derives CPU use from counters kept since its previous
 * call.
 */
#include "common/exception_report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace common {

namespace lg = common::logging;

namespace {

// Rotation renames every backup; a huge count would stall the failing thread.
constexpr int kMaxReportCount = 1000;

std::string local_time_micro(Clock::wall_time t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast rounds toward zero, so times before the epoch need a step down to keep the
  // fraction positive: -0.25 s becomes second -1 plus 750000 microseconds.
  if (secs > since) secs -= seconds(1);
  const auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06}", std::string_view(buf, n), micros);
}

// One report writer per log_exceptions call. Any thread: the hook may run
// on any of them, one report at a time.
class ExceptionReport {
 public:
  ExceptionReport(std::string path, ExceptionReportOptions opts, ExceptionHook previous)
      : path_(std::move(path)), opts_(std::move(opts)), previous_(std::move(previous)) {
    std::lock_guard g(m_);
    (void)sampler_.sample();  // the first CPU figure of a report covers the time since now
  }

  void operator()(const EscapedException& x) {
    {
      // opts_.layout and opts_.log run under this lock, which is not recursive, so neither may
      // raise another report on the same thread.
      std::lock_guard g(m_);
      write(x);
    }
    // The lock is released by now, so a slow earlier hook does not hold up other reports. It also
    // has to run before the exit below.
    if (previous_) previous_(x);
    if (opts_.exit_after) {
      // _exit skips destructors and atexit handlers and does not flush stdio, hence the explicit
      // flush of all open output streams.
      std::fflush(nullptr);
      ::_exit(1);
    }
  }

 private:
  void log(lg::Level level, const std::string& message) {
    if (opts_.log)
      opts_.log(level, message);
    else
      lg::root_logger().log(level, message);
  }

  void write(const EscapedException& x) {
    const auto when = default_clock().wall_now();
    const long pid = static_cast<long>(::getpid());
    // Either branch takes exactly one sample, so the next report's CPU figure starts from this
    // one.
    const std::string text = opts_.layout ? opts_.layout(x, when, pid, sampler_.sample())
                                          : build_exception_report(opts_.program, x, opts_.version, when, pid,
                                                                   sampler_.sample());
    // A failure in here is logged instead of thrown, so the earlier hook and the exit still get
    // their turn.
    try {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
      // Created on the first report. If this throws, writer_ stays empty and the next report tries
      // again.
      if (!writer_) writer_ = lg::FileWriter::shared(path_, opts_.file_size, opts_.file_count);
      if (!writer_->write_line(text)) throw std::runtime_error("write failed");
      log(lg::Level::Alert, fmt::format("Traceback logged to {}", opts_.file_name));
    } catch (const std::exception& e) {
      log(lg::Level::Error, fmt::format("Exception report {} cannot be written: {}", path_, e.what()));
    }
  }

  const std::string path_;
  const ExceptionReportOptions opts_;
  const ExceptionHook previous_;
  // Guards sampler_ and writer_, the members that change between reports.
  std::mutex m_;
  SystemUsageSampler sampler_;
  std::shared_ptr<lg::FileWriter> writer_;  // shared: the core keeps one writer per path
};

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  // Reads to the end of the stream instead of asking for a size, since files under /proc report a
  // size of zero.
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace
SystemUsageSampler::SystemUsageSampler(std::string proc_root) : proc_root_(std::move(proc_root)) {}

// Takes no lock, so callers must serialize calls on one sampler. On a first call the counters
// start from zero and the CPU figure covers the time since boot.
std::optional<SystemUsage> SystemUsageSampler::sample() {
  std::string stat, meminfo;
  if (!read_text(proc_root_ + "/stat", stat) || !read_text(proc_root_ + "/meminfo", meminfo)) return std::nullopt;
  // "cpu  user nice system idle iowait irq softirq steal ..."; idle and
  // iowait are the time not used.
  std::istringstream cpu(stat);
  std::string label;
  cpu >> label;
  if (label != "cpu") return std::nullopt;
  uint64_t total = 0, idle = 0, v = 0;
  // Stops after eight fields because the guest times that follow are already counted in user and
  // nice. For "cpu 10 0 5 80 5 0 0 0", total is 100, idle 85 and busy 15.
  for (int i = 0; i < 8 && (cpu >> v); ++i) {
    total += v;
    if (i == 3 || i == 4) idle += v;
  }
  if (total == 0) return std::nullopt;
  const uint64_t busy = total - idle;
  SystemUsage u;
  // The tests prevent a division by zero and unsigned wraparound. Going from total 1000, busy 300
  // to total 1200, busy 350 gives 100 * 50 / 200 = 25 percent.
  if (total > last_total_ && busy >= last_busy_)
    u.cpu_percent = 100.0 * static_cast<double>(busy - last_busy_) / static_cast<double>(total - last_total_);
  last_busy_ = busy;
  last_total_ = total;

  uint64_t mem_total = 0, mem_avail = 0;
  std::istringstream mem(meminfo);
  std::string key;
  uint64_t kb = 0;
  std::string line;
  while (std::getline(mem, line)) {
    std::istringstream l(line);
    if (!(l >> key >> kb)) continue;
    if (key == "MemTotal:") mem_total = kb;
    if (key == "MemAvailable:") mem_avail = kb;
  }
  // The CPU counters have already moved on, so even after this return the next sample measures
  // from here.
  if (mem_total == 0) return std::nullopt;
  u.avail_memory_percent = 100.0 * static_cast<double>(mem_avail) / static_cast<double>(mem_total);
  return u;
}

std::string build_exception_report(std::string_view program, const EscapedException& x, std::string_view version,
                                   Clock::wall_time when, long pid, const std::optional<SystemUsage>& usage) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} Exception Report", program));
  lines.push_back(fmt::format("{:<14}{}", "Time:", local_time_micro(when)));
  lines.push_back(fmt::format("{:<14}{}", "Version:", version));
  lines.push_back(fmt::format("{:<14}{}", "Process ID:", pid));
  lines.push_back(fmt::format("{:<14}{}", "Thread Name:", x.thread_name));
  if (usage) {
    lines.push_back(fmt::format("{:<14}{:.1f} %", "CPU:", usage->cpu_percent));
    lines.push_back(fmt::format("{:<14}{:.1f} %", "Avail VRAM:", usage->avail_memory_percent));
  }
  lines.push_back("");
  lines.push_back(std::string(kTraceHeading));
  for (const auto& l : exception_trace_lines(x)) {
    lines.push_back(l);
    lines.push_back("");
  }
  // Lines are joined with newlines between them, so this empty entry adds a closing one: a last
  // trace line "a" ends the text as "a", newline, newline.
  lines.push_back("");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void setup_thread_excepthook() {
  enable_throw_traces();
  install_terminate_hook();
}

// Call it inside a catch block, where current_exception is set. A hook that exits the process
// keeps it from returning; otherwise the caller gets the message, or the type name when the
// message is empty.
std::string report_caught_exception() {
  EscapedException x = describe_exception(std::current_exception());
  call_exception_hook(x);
  return x.message.empty() ? x.type : x.message;
}

// Repeated calls chain: after one for directory A and one for B, an exception is reported in B
// first, then in A.
void log_exceptions(const std::string& directory, ExceptionReportOptions opts) {
  std::string dir = directory;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  opts.file_count = std::clamp(opts.file_count, 0, kMaxReportCount);
  // Only the base name: the file stays in the directory it belongs to.
  opts.file_name = std::filesystem::path(opts.file_name).filename().string();
  const std::string file = opts.file_name;
  // The hook is copied out of the process slot for each call, so the writer
  // it belongs to is shared by the copies.
  ExceptionHook previous = set_exception_hook(nullptr);
  auto report = std::make_shared<ExceptionReport>(dir + file, std::move(opts), std::move(previous));
  // ExceptionReport holds a mutex and cannot be copied, so the lambda captures the pointer, which
  // also keeps the report alive while a call is running.
  set_exception_hook([report](const EscapedException& x) { (*report)(x); });
}

}  // namespace common
