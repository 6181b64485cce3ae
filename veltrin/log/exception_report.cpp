#include "veltrin/log/exception_report.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/logging.h"
#include "veltrin/log/veltrin_logger.h"

namespace veltrin {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

// Rotation renames every backup; a huge count would stall the failing thread.
constexpr int kMaxReportCount = 1000;

std::string local_time_micro(common::Clock::wall_time t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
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
  ExceptionReport(std::string path, std::string version, uint64_t size, int count,
                  common::ExceptionHook previous)
      : path_(std::move(path)), version_(std::move(version)), size_(size), count_(count),
        previous_(std::move(previous)) {
    std::lock_guard g(m_);
    (void)sampler_.sample();  // the first CPU figure of a report covers the time since now
  }

  void operator()(const common::EscapedException& x) {
    {
      std::lock_guard g(m_);
      write(x);
    }
    if (previous_) previous_(x);
  }

 private:
  void write(const common::EscapedException& x) {
    const std::string text =
        build_exception_report(x, version_, common::default_clock().wall_now(), static_cast<long>(::getpid()),
                               sampler_.sample());
    try {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
      if (!writer_) writer_ = lg::FileWriter::shared(path_, size_, count_);
      if (!writer_->write_line(text)) throw std::runtime_error("write failed");
      LOG_ALERT("Traceback logged to {}", kExceptionReportFile);
    } catch (const std::exception& e) {
      LOG_ERROR("Exception report {} cannot be written: {}", path_, e.what());
    }
  }

  const std::string path_;
  const std::string version_;
  const uint64_t size_;
  const int count_;
  const common::ExceptionHook previous_;
  std::mutex m_;
  SystemUsageSampler sampler_;
  std::shared_ptr<lg::FileWriter> writer_;  // shared: the core keeps one writer per path
};

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

SystemUsageSampler::SystemUsageSampler(std::string proc_root) : proc_root_(std::move(proc_root)) {}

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
  for (int i = 0; i < 8 && (cpu >> v); ++i) {
    total += v;
    if (i == 3 || i == 4) idle += v;
  }
  if (total == 0) return std::nullopt;
  const uint64_t busy = total - idle;
  SystemUsage u;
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
  if (mem_total == 0) return std::nullopt;
  u.avail_memory_percent = 100.0 * static_cast<double>(mem_avail) / static_cast<double>(mem_total);
  return u;
}

std::string build_exception_report(const common::EscapedException& x, std::string_view version,
                                   common::Clock::wall_time when, long pid, const std::optional<SystemUsage>& usage) {
  std::vector<std::string> lines;
  lines.push_back("Controller Exception Report");
  lines.push_back(fmt::format("{:<14}{}", "Time:", local_time_micro(when)));
  lines.push_back(fmt::format("{:<14}{}", "Version:", version));
  lines.push_back(fmt::format("{:<14}{}", "Process ID:", pid));
  lines.push_back(fmt::format("{:<14}{}", "Thread Name:", x.thread_name));
  if (usage) {
    lines.push_back(fmt::format("{:<14}{:.1f} %", "CPU:", usage->cpu_percent));
    lines.push_back(fmt::format("{:<14}{:.1f} %", "Avail VRAM:", usage->avail_memory_percent));
  }
  lines.push_back("");
  lines.push_back(std::string(common::kTraceHeading));
  for (const auto& l : common::exception_trace_lines(x)) {
    lines.push_back(l);
    lines.push_back("");
  }
  lines.push_back("");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void setup_thread_excepthook() {
  common::enable_throw_traces();
  common::install_terminate_hook();
}

std::string report_caught_exception() {
  common::EscapedException x = common::describe_exception(std::current_exception());
  common::call_exception_hook(x);
  return x.message.empty() ? x.type : x.message;
}

void log_exceptions(const std::string& directory, std::string_view version, uint64_t file_size, int file_count) {
  std::string dir = directory;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  const int count = std::clamp(file_count, 0, kMaxReportCount);
  // The hook is copied out of the process slot for each call, so the writer
  // it belongs to is shared by the copies.
  common::ExceptionHook previous = common::set_exception_hook(nullptr);
  auto report = std::make_shared<ExceptionReport>(dir + std::string(kExceptionReportFile), std::string(version),
                                                  file_size, count, std::move(previous));
  common::set_exception_hook([report](const common::EscapedException& x) { (*report)(x); });
}

bool cntl_setup_exception_report(const json& init, std::string_view version) {
  if (!init.is_object() || !init.contains("Logging") || !init["Logging"].is_object()) return false;
  const json& section = init["Logging"];
  auto tb = section.find("Tracebacks");
  if (tb == section.end() || !tb->is_boolean() || !tb->get<bool>()) return false;
  std::string dir = "/var/log/orvik";
  if (auto d = section.find("Directory"); d != section.end() && d->is_string()) dir = d->get<std::string>();
  uint64_t size = kExceptionReportSize;
  if (auto s = section.find("FileSize"); s != section.end() && s->is_number_integer() && s->get<int64_t>() > 0)
    size = s->get<uint64_t>();
  int count = kExceptionReportCount;
  if (auto c = section.find("FileCount"); c != section.end() && c->is_number_integer() && c->get<int64_t>() >= 0)
    count = static_cast<int>(std::min<int64_t>(c->get<int64_t>(), kMaxReportCount));
  log_exceptions(dir, version, size, count);
  return true;
}

}  // namespace veltrin
