/*
 * Builds the text of an exception report and connects it to the common exception handling. The
 * helpers read the process's own state from /proc and format it as single strings or lists, which
 * zendrik_exception_report joins with the exception's details and trace. log_exceptions hands that
 * function over as the layout callback, along with file limits taken from the JSON settings.
 * setup_thread_excepthook separately installs a hook that prints an exception and decides whether
 * the process ends.
 */
#include "zendrik/zendrik_report.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "zendrik/net/net_log.h"

namespace zendrik {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

namespace {

// Local time, date_time without colons: 2024-04-23_065440.123456.
std::string report_time(common::Clock::wall_time t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero, so a time before the epoch needs one second less to keep
  // the microseconds positive: -0.25 s becomes second -1 plus 750000.
  if (secs > since) secs -= seconds(1);
  const auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return fmt::format("{}.{:06}", std::string_view(buf, n), micros);
}

// Copies the stream to its end without asking for a size, since /proc files report a size of 0. A
// file that can't be opened gives an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "MemTotal:  123 kB" lines as bytes by key.
std::vector<std::pair<std::string, uint64_t>> kb_lines(const std::string& text, std::initializer_list<const char*> keys) {
  std::vector<std::pair<std::string, uint64_t>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    uint64_t kb = 0;
    // Skips lines whose second field is no number or whose first lacks the colon. "VmRSS: 2048 kB"
    // passes and is stored as 2097152 bytes.
    if (!(l >> key >> kb) || key.empty() || key.back() != ':') continue;
    key.pop_back();
    for (const char* k : keys)
      if (key == k) out.emplace_back(key, kb * 1024);
  }
  return out;
}

// A missing key counts as 0, so an unreadable /proc file still gives a complete line of zeros.
uint64_t value_of(const std::vector<std::pair<std::string, uint64_t>>& v, const char* key) {
  for (const auto& [k, n] : v)
    if (k == key) return n;
  return 0;
}

std::string system_memory() {
  auto m = kb_lines(read_all("/proc/meminfo"), {"MemTotal", "MemAvailable", "MemFree", "Buffers", "Cached"});
  const uint64_t total = value_of(m, "MemTotal"), avail = value_of(m, "MemAvailable"), free = value_of(m, "MemFree");
  // The sum is capped at total because the subtraction is unsigned and would wrap to a huge number
  // if the parts exceeded it.
  const uint64_t used = total - std::min(total, free + value_of(m, "Buffers") + value_of(m, "Cached"));
  // With 8 GB total and 6 GB available this gives 25.0; a total of 0 skips the division.
  const double percent = total ? 100.0 * static_cast<double>(total - avail) / static_cast<double>(total) : 0;
  return fmt::format("{{'total': {}, 'available': {}, 'percent': {:.1f}, 'used': {}, 'free': {}}}", total, avail,
                     percent, used, free);
}

std::string process_memory() {
  auto m = kb_lines(read_all("/proc/self/status"), {"VmRSS", "VmSize", "RssFile", "VmData"});
  return fmt::format("{{'rss': {}, 'vms': {}, 'shared': {}, 'data': {}}}", value_of(m, "VmRSS"), value_of(m, "VmSize"),
                     value_of(m, "RssFile"), value_of(m, "VmData"));
}

std::string command_line() {
  const std::string raw = read_all("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t from = 0;
  // Arguments are separated by NUL bytes, so spaces and empty arguments survive. A last argument
  // without a NUL ends at the end of the data.
  while (from < raw.size()) {
    size_t to = raw.find('\0', from);
    if (to == std::string::npos) to = raw.size();
    args.push_back(raw.substr(from, to - from));
    from = to + 1;
  }
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", '" : "'") + args[i] + "'";
  return out + "]";
}

std::vector<std::string> thread_names() {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread may exit during the walk; its comm file then reads as empty and it is listed with a
    // blank name.
    std::string name = read_all(e.path().string() + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    long tid = 0;
    try {
      tid = std::stol(e.path().filename().string());
    } catch (...) {
    }
    found.emplace_back(tid, name);
  }
  // Sorts by numeric thread id, so 9 comes before 10, which sorting the directory names as text
  // would reverse.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [tid, name] : found) out.push_back(std::move(name));
  return out;
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::string zendrik_exception_report(const common::EscapedException& x, const std::string& version,
                                     common::Clock::wall_time when, long pid,
                                     const std::optional<common::SystemUsage>& usage) {
  std::vector<std::string> lines;
  lines.push_back("Zendrik Exception Report");
  lines.push_back("Time:\t\t" + report_time(when));
  lines.push_back("Version:\t" + version);
  lines.push_back(fmt::format("Process ID:\t{}", pid));
  lines.push_back("Thread Name:\t" + x.thread_name);
  // The first number is the pthread handle of the thread building the report; the one in brackets
  // comes from the exception record.
  lines.push_back(fmt::format("Thread ID:\t{} ({})", static_cast<unsigned long>(::pthread_self()), x.thread_id));
  // Without a usage sample the memory lines are left out too, although they are read separately
  // from /proc.
  if (usage) {
    lines.push_back(fmt::format("CPU:\t\t{:.1f} %", usage->cpu_percent));
    lines.push_back(fmt::format("Avail VRAM:\t{:.1f} %", usage->avail_memory_percent));
    lines.push_back("System Memory" + system_memory());
    lines.push_back("Process Memory" + process_memory());
  }
  lines.push_back("Command Line:\t" + command_line());
  lines.push_back("Working dir:\t" + working_dir());
  lines.push_back("Threads:");
  for (const auto& t : thread_names()) lines.push_back("\t" + t);
  lines.push_back("");
  lines.push_back(std::string(common::kTraceHeading));
  for (const auto& l : common::exception_trace_lines(x)) lines.push_back(l);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;  // the writer's line end makes the second line break
}

void setup_thread_excepthook() {
  common::set_exception_hook([](const common::EscapedException& x) {
    common::print_exception(x);
    // On Linux the main thread's id equals the process id. An exception in another thread ends the
    // whole process with status 1; _exit skips the stdio flush, so it is done first.
    if (::gettid() != ::getpid()) {
      std::fflush(nullptr);
      ::_exit(1);
    }
  });
  common::setup_thread_excepthook();
}

// Each setting is checked on its own, so a missing or wrongly typed value keeps its default
// without affecting the others.
void log_exceptions(const json& init_logging, const std::string& version) {
  std::string dir = "/var/log/orvik";
  uint64_t size = common::kExceptionReportSize;
  int count = common::kExceptionReportCount;
  if (init_logging.is_object()) {
    if (auto it = init_logging.find("Directory"); it != init_logging.end() && it->is_string() && !it->get<std::string>().empty())
      dir = it->get<std::string>();
    if (auto it = init_logging.find("FileSize"); it != init_logging.end() && it->is_number_integer() &&
                                                 it->get<int64_t>() > 0)
      size = it->get<uint64_t>();
    // Clamped as 64-bit before narrowing to int: -5 becomes 0 and 5000 becomes 1000.
    if (auto it = init_logging.find("FileCount"); it != init_logging.end() && it->is_number_integer())
      count = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 1000));
  }
  common::ExceptionReportOptions o;
  o.program = "Zendrik";
  o.file_name = kExceptionReportFile;
  o.version = version;
  o.file_size = size;
  o.file_count = count;
  o.log = [](lg::Level level, const std::string& m) { zendrik_logger().log(level, m); };
  // Captures version by copy, because the parameter is a reference and the callback can run after
  // this function returns.
  o.layout = [version](const common::EscapedException& x, common::Clock::wall_time when, long pid,
                       const std::optional<common::SystemUsage>& usage) {
    return zendrik_exception_report(x, version, when, pid, usage);
  };
  common::log_exceptions(dir, std::move(o));
}

}  // namespace zendrik
