/*
 * Sets up a daemon's logging, follows level changes at run time and reports exceptions that escape
 * a thread. module_init builds the Console, File and Syslog handlers and applies the initial file
 * settings; afterwards LogLevelPoll reads the logging section from its source on its own thread
 * and hands it to log_config, which changes, detaches or re-attaches the handlers kept in
 * handlers_. Separately, the __cxa_throw defined at the end records the stack of a throw in
 * thread-local slots, and describe_exception looks it up on the same thread for the exception
 * hook.
 */
#include "common/daemon_logging.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace common {

namespace lg = common::logging;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr uint64_t kFileSize = 1024000;
constexpr int kFileCount = 3;
constexpr int64_t kMinFileSize = 10240;
// Each rotation renames every backup: a count in the millions would stall
// the logging thread for minutes, so larger counts are refused.
constexpr int64_t kMaxFileCount = 1000;

std::mutex g_modules_mutex;
// Allocated once and not freed, so a Logging object destroyed during static destruction can still
// erase its name. Callers hold g_modules_mutex.
std::set<std::string, std::less<>>& live_modules() {
  static auto* s = new std::set<std::string, std::less<>>();
  return *s;
}

std::atomic<lg::Logger*> g_module_logger{nullptr};

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void drop_handler(lg::Config& cfg, std::string_view name) {
  auto& hs = cfg.handlers;
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const auto& h) { return h.name == name; }), hs.end());
  for (auto& l : cfg.loggers) l.handlers.erase(std::remove(l.handlers.begin(), l.handlers.end(), name), l.handlers.end());
}

std::string shown_in_log(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view kind_name(lg::HandlerKind k) {
  switch (k) {
    case lg::HandlerKind::Console:
      return "Console";
    case lg::HandlerKind::File:
      return "File";
    case lg::HandlerKind::Syslog:
      return "Syslog";
  }
  return "?";
}

// The directory part without a trailing separator, made absolute.
std::string absolute_dir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec);
  if (ec) p = fs::path(dir);
  // Works on the text alone and does not resolve symbolic links: "/var/log/../log/x/" becomes
  // "/var/log/x/", and the loop below takes off the last slash but leaves "/" as it is.
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool k8s_set() { return std::getenv("K8S") != nullptr; }

// ---- Logging ----

Logging::Logging(std::string module, std::string file_path, LoggingOptions opts)
    : module_(std::move(module)),
      default_file_path_(std::move(file_path)),
      opts_(std::move(opts)),
      logger_(lg::get_logger(module_)) {
  std::lock_guard g(g_modules_mutex);
  // Throwing from the constructor means that the destructor does not run, so the name stays
  // registered for the object that holds it.
  if (!live_modules().insert(module_).second) throw std::logic_error("The logger for this module has already been created");
}

Logging::~Logging() {
  lg::Logger* self = &logger_;
  // Clears the pointer only if it still names this logger; one stored later by another Logging
  // object is left in place.
  g_module_logger.compare_exchange_strong(self, nullptr);
  std::lock_guard g(g_modules_mutex);
  live_modules().erase(module_);
}

void Logging::print(std::string_view line) const {
  std::FILE* f = opts_.print ? opts_.print : stdout;
  std::string l(line);
  l.push_back('\n');
  std::fwrite(l.data(), 1, l.size(), f);
  std::fflush(f);
}

std::string Logging::timestamp_format() const {
  // Doubled braces survive this first formatting: with name_width 10 the result holds
  // {levelname:<8} and {name:<10}, for the log formatter to fill in per record.
  return fmt::format("{{asctime}}.{{msecs:03}} {{levelname:<8}} {{name:<{}}} {{message}}", opts_.name_width);
}

std::string Logging::plain_format() const {
  return fmt::format("{{levelname:<8}} {{name:<{}}} {{message}}", opts_.name_width);
}

lg::Config Logging::base_config() const {
  const int info = lg::to_int(lg::Level::Info);
  lg::HandlerConfig console;
  console.name = "Console";
  console.kind = lg::HandlerKind::Console;
  console.level = info;
  console.format = timestamp_format();
  console.stream = opts_.console;
  lg::HandlerConfig file;
  file.name = "File";
  file.kind = lg::HandlerKind::File;
  file.level = info;
  file.format = timestamp_format();
  file.path = default_file_path_;
  file.max_bytes = kFileSize;
  file.backup_count = kFileCount;
  lg::HandlerConfig syslog;
  syslog.name = "Syslog";
  syslog.kind = lg::HandlerKind::Syslog;
  syslog.level = info;
  syslog.format = plain_format();
  syslog.socket_path = opts_.syslog_socket;
  syslog.facility = opts_.syslog_facility;
  lg::Config cfg;
  cfg.handlers = {console, file, syslog};
  // The module logger passes Debug while its handlers start at Info, so log_config changes handler
  // levels and leaves this logger's level alone.
  cfg.loggers = {
      {module_, lg::to_int(lg::Level::Debug), false, {"Syslog", "Console", "File"}},
      {"", lg::to_int(lg::Level::Error), true, {"Console"}},
  };
  return cfg;
}

// Fallback when installing the whole configuration fails: a handler that cannot be made is printed
// and left out, and the loggers get those that were built, which may be none.
void Logging::build_one_by_one(const lg::Config& cfg) {
  std::map<std::string, std::shared_ptr<lg::Handler>, std::less<>> built;
  for (lg::HandlerConfig hc : cfg.handlers) {
    if (hc.kind == lg::HandlerKind::Console && opts_.fallback_console) hc.stream = opts_.fallback_console;
    try {
      built[hc.name] = lg::make_handler(hc);
    } catch (const std::system_error& e) {
      if (hc.kind == lg::HandlerKind::Syslog)
        print(fmt::format("Skipping setup for {} Syslog handler because syslog is not available{}", module_,
                          opts_.controller_texts ? "" : "."));
      else
        print(fmt::format("{} {} handler creation failed: {}", module_, kind_name(hc.kind), e.what()));
    } catch (const std::exception& e) {
      print(fmt::format("{} {} handler creation failed: {}", module_, kind_name(hc.kind), e.what()));
    }
  }
  for (const auto& lc : cfg.loggers) {
    lg::Logger& l = lg::get_logger(lc.name);
    std::vector<std::shared_ptr<lg::Handler>> hs;
    for (const auto& name : lc.handlers)
      if (auto it = built.find(name); it != built.end()) hs.push_back(it->second);
    l.set_level(lc.level);
    l.set_propagate(lc.propagate);
    l.set_handlers(std::move(hs));
  }
}

bool Logging::module_init(const json& init_logging) {
  lg::Config cfg = base_config();
  // Syslog and File are dropped before the build where they do not apply: no socket at the
  // configured path, or K8S set to any value, even empty.
  if (!is_socket(opts_.syslog_socket)) drop_handler(cfg, "Syslog");
  if (k8s_set()) drop_handler(cfg, "File");
  if (const lg::HandlerConfig* f = cfg.find_handler("File")) {
    const fs::path dir = fs::path(f->path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) print(fmt::format("File path {}, creation failed: {}", dir.string(), ec.message()));
    }
  }
  if (auto err = lg::install(cfg)) {
    print(fmt::format("{} dictConfig failed: {}", module_, err->message));
    build_one_by_one(cfg);
  }
  // handlers_ keeps a handler after a run-time "DISABLE" detaches it from the logger, which is
  // what lets log_config attach it again later.
  handlers_.clear();
  for (const auto& h : logger_.handlers()) handlers_[h->name()] = h;
  g_module_logger.store(&logger_);
  after_build();

  // Without "Directory" the other initial settings, "Timestamp" included, are not looked at.
  if (init_logging.is_object() && init_logging.contains("Directory")) {
    const json& d = init_logging.at("Directory");
    std::error_code ec;
    bool ok = d.is_string() && !d.get<std::string>().empty();
    if (ok && !fs::is_directory(d.get<std::string>(), ec)) {
      fs::create_directories(d.get<std::string>(), ec);
      if (ec) {
        print(fmt::format("File path {}, creation failed: {}", d.get<std::string>(), ec.message()));
        ok = false;
      }
    }
    if (ok)
      initial_file_settings(init_logging);
    else
      logger_.logf(lg::Level::Error, "Initial Veltrin file path validation failed. Init log filePath {}", shown_in_log(d));
  }
  return true;
}

// Replaces the file handler when the directory, size or count differ from the current ones, then
// looks at "Timestamp" whatever became of the file part. Equal settings leave the handler alone
// and log nothing.
void Logging::initial_file_settings(const json& init_logging) {
  const bool complete =
      init_logging.contains("Directory") && init_logging.contains("FileCount") && init_logging.contains("FileSize");
  if (!complete) {
    logger_.logf(lg::Level::Info, "Initial {} log config is unspecified/incomplete", module_);
  } else if (auto file = std::dynamic_pointer_cast<lg::RotatingFileHandler>(handler("File")); !file) {
    logger_.logf(lg::Level::Error, "Initial {} log config, File handler not found", module_);
  } else {
    const fs::path current(file->path());
    const std::string current_dir = absolute_dir(current.parent_path().string());
    const std::string dir = absolute_dir(init_logging.at("Directory").get<std::string>());
    const json& size = init_logging.at("FileSize");
    const json& count = init_logging.at("FileCount");
    // Tested first: the comparisons and range checks below read integers, and !numbers
    // short-circuits them. A size such as 1024000.0 is a float and is refused.
    const bool numbers = size.is_number_integer() && count.is_number_integer();
    const bool differ = !numbers || dir != current_dir ||
                        size.get<int64_t>() != static_cast<int64_t>(file->writer().max_bytes()) ||
                        count.get<int64_t>() != file->writer().backup_count();
    if (differ) {
      // Both limits are inclusive: a size of 10240 passes and 10239 does not, and a count may be 0
      // to 1000.
      const bool valid = numbers && size.get<int64_t>() >= kMinFileSize && count.get<int64_t>() >= 0 &&
                         count.get<int64_t>() <= kMaxFileCount && ::access(current_dir.c_str(), W_OK) == 0;
      std::shared_ptr<lg::RotatingFileHandler> moved;
      const std::string path = (fs::path(dir) / current.filename()).string();
      if (valid) {
        try {
          // The new handler is opened while the old one is still in use, so a failure leaves
          // logging as it was. It takes over the old level and formatter.
          moved = std::make_shared<lg::RotatingFileHandler>("File", path, size.get<uint64_t>(),
                                                            static_cast<int>(count.get<int64_t>()), file->level());
          moved->set_formatter(file->formatter());
        } catch (const std::exception&) {
          moved.reset();  // the new place cannot be opened: keep the old one
        }
      }
      if (moved) {
        file->flush();
        // A handler that was detached stays detached, but handlers_ takes the new one either way,
        // so a later enable writes to the new path.
        const bool was_attached = logger_.remove_handler("File");
        if (was_attached) logger_.add_handler(moved);
        handlers_["File"] = moved;
        logger_.logf(lg::Level::Info, "Initial modification to {} log file handler, fileName {}, mxBytes {}, bkupCnt {}",
                     module_, path, size.get<uint64_t>(), count.get<int64_t>());
      } else {
        logger_.logf(lg::Level::Error, "Initial {} log config param validation fail, path {}, fileSize {}, fileCount {}",
                     module_, current_dir, shown_in_log(size), shown_in_log(count));
      }
    }
  }
  if (auto console = handler("Console")) {
    auto ts = init_logging.find("Timestamp");
    // Only an explicit false removes the time; a missing or non-boolean "Timestamp" keeps it.
    if (ts != init_logging.end() && ts->is_boolean() && !ts->get<bool>())
      console->set_formatter(std::make_shared<const lg::Formatter>(plain_format()));
  }
}

std::shared_ptr<lg::Handler> Logging::handler(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

bool Logging::attached(std::string_view name) const { return logger_.handler(name) != nullptr; }

std::string Logging::file_path() const {
  auto f = std::dynamic_pointer_cast<lg::RotatingFileHandler>(handler("File"));
  return f ? f->path() : std::string();
}

std::optional<int> Logging::run_time_level(std::string_view name) const {
  // With aliases the lookup is left to level_from_name; without them the name must match one of
  // the eight below exactly, so "WARN" and "info" are refused.
  if (opts_.level_aliases) return lg::level_from_name(name);
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO",     "NOTICE", "WARNING",
                                                "ERROR", "CRITICAL", "ALERT",  "EMERG"};
  for (auto n : kNames)
    if (n == name) return lg::level_from_name(name);
  return std::nullopt;
}

void Logging::invalid_once(const std::string& handler, const std::string& value, const std::string& message) {
  // The poll repeats the same document every few seconds: one line per
  // handler and value, not one per poll.
  auto it = reported_invalid_.find(handler);
  // Holds the last refused value per handler; a valid entry erases it. "FOO", "FOO", "INFO", "FOO"
  // therefore warns twice.
  if (it != reported_invalid_.end() && it->second == value) return;
  reported_invalid_[handler] = value;
  logger_.log(lg::Level::Warning, message);
}

void Logging::log_config(const json& cntl_cfg_logging) {
  if (!cntl_cfg_logging.is_object()) return;
  auto entry = cntl_cfg_logging.find(module_);
  if (entry == cntl_cfg_logging.end() || !entry->is_object() || entry->empty()) return;
  for (const auto& [name, value] : entry->items()) {
    if (handlers_.count(name)) apply_handler_entry(name, value);
    if (!opts_.console_follower.empty() && iequals(name, "Console")) follow_console(value);
  }
}

// Acts on one handler in one of two states. Attached, it can be disabled or given another level;
// detached, a valid level sets it and attaches it again, even when the level is the old one,
// except for "Db", which stays detached. Null and the empty string change nothing in either state.
void Logging::apply_handler_entry(const std::string& name, const json& value) {
  auto h = handler(name);
  const std::string text = shown_in_log(value);
  if (value.is_null() || (value.is_string() && text.empty())) return;
  const std::string prev = lg::level_name(h->level());
  if (attached(name)) {
    if (value.is_string() && text == prev) {
      reported_invalid_.erase(name);
      return;
    }
    if (value.is_string() && text == "DISABLE") {
      reported_invalid_.erase(name);
      if (opts_.controller_texts)
        logger_.logf(lg::Level::Info, "Dynamic disabling of log handler {} from {} ", name, module_);
      else
        logger_.logf(lg::Level::Info, "Dynamic disabling of log handler {} from {}", name, module_);
      // Removed after the line is logged, so the handler being disabled can still receive it.
      logger_.remove_handler(name);
      return;
    }
    std::optional<int> level = value.is_string() ? run_time_level(text) : std::nullopt;
    if (!level) {
      invalid_once(name, text,
                   fmt::format("Dynamic change to {} log handler {} failed, specified level {} is invalid", module_,
                               name, text));
      return;
    }
    reported_invalid_.erase(name);
    h->set_level(*level);
    logger_.logf(lg::Level::Info, "Dynamic change to {} log handler {} level, newLevel {}, prevLevel {}", module_, name,
                 text, prev);
    return;
  }
  // Detached by an earlier "DISABLE".
  if (name == "Db" || (value.is_string() && text == "DISABLE")) return;
  std::optional<int> level = value.is_string() ? run_time_level(text) : std::nullopt;
  if (!level) {
    invalid_once(name, text,
                 fmt::format("Dynamic change to {}, enable log handler {} failed, specified level {} is invalid",
                             module_, name, text));
    return;
  }
  reported_invalid_.erase(name);
  // Set before the handler is attached, so it does not take records at its old level first.
  h->set_level(*level);
  logger_.add_handler(h);
  logger_.logf(lg::Level::Info, "Dynamic change to {}, enabled log handler {}, newLevel {}, prevLevel {}", module_,
               name, text, prev);
}

void Logging::follow_console(const json& value) {
  if (!value.is_string()) return;
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARNING", "WARN", "ERROR", "FATAL", "CRITICAL"};
  const std::string text = value.get<std::string>();
  if (std::find(std::begin(kNames), std::end(kNames), text) == std::end(kNames)) return;
  // The lookup is dereferenced unchecked, so a name added to kNames must be one that
  // level_from_name knows.
  const int level = *lg::level_from_name(text);
  lg::Logger& follower = lg::get_logger(opts_.console_follower);
  if (follower.level() == level) return;
  const std::string prev = lg::level_name(follower.level());
  follower.set_level(level);
  logger_.logf(lg::Level::Info, "Dynamic change to {} logger level, newLevel {}, prevLevel {}", opts_.console_follower,
               text, prev);
}

// ---- LogLevelPoll ----

LogLevelPoll::LogLevelPoll(Logging& logging, LogConfigSource& source, Clock& clock, std::string thread_name,
                           Clock::duration interval)
    : logging_(logging),
      source_(source),
      clock_(clock),
      interval_(interval),
      thread_(std::move(thread_name), with_exception_hook([this](std::stop_token st) { run(st); })) {}

void LogLevelPoll::stop() {
  thread_.request_stop();
  {
    std::lock_guard g(m_);
    cv_.notify_all();
  }
  thread_.join();
}

uint64_t LogLevelPoll::passes() const {
  std::lock_guard g(passes_m_);
  return passes_;
}

// Waits in real time, not on clock_, so a test can step a manual clock and then wait for the pass
// it causes.
bool LogLevelPoll::wait_passes(uint64_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lk(passes_m_);
  return passes_cv_.wait_for(lk, real_limit, [&] { return passes_ >= n; });
}

// run() can start before the constructor has returned, so what it uses has to be initialised
// before thread_.
void LogLevelPoll::run(std::stop_token st) {
  std::stop_callback wake(st, [this] {
    // m_ is taken so the notification cannot fall between the wait's check of the stop request and
    // its sleep, where it would be lost for a whole interval.
    std::lock_guard g(m_);
    cv_.notify_all();
  });
  while (!st.stop_requested()) {
    try {
      if (auto section = source_.logging_section()) logging_.log_config(*section);
    } catch (const std::exception& e) {
      logging_.logger().logf(lg::Level::Error, "Logging poll failed: {}", e.what());
    }
    {
      std::lock_guard g(passes_m_);
      // A pass is counted even when the source or log_config threw, so waiting on the count does
      // not hang on errors.
      ++passes_;
    }
    passes_cv_.notify_all();
    std::unique_lock lk(m_);
    clock_.wait_for(cv_, lk, interval_, [&] { return st.stop_requested(); });
  }
}

lg::Logger* daemon_log::module_logger() { return g_module_logger.load(); }

// ---- Exceptions that escape a thread ----

namespace {

constexpr int kMaxFrames = 64;
constexpr int kTraceSlots = 4;

struct ThrowTrace {
  const void* object = nullptr;
  int frames = 0;
  void* pcs[kMaxFrames];
};

// Plain arrays: the recorder runs inside every throw and must not allocate.
thread_local ThrowTrace t_traces[kTraceSlots];
// The slots are used as a ring, so the fifth throw on a thread overwrites the first. Unsigned wrap
// keeps the sequence, as 4 divides its range.
thread_local unsigned t_next_trace = 0;
std::atomic<bool> g_throw_traces{false};

// thrower: the return address inside the function that threw.
__attribute__((noinline)) void record_throw(const void* object, const void* thrower) {
  ThrowTrace& t = t_traces[t_next_trace++ % kTraceSlots];
  void* pcs[kMaxFrames + 4];
  const int n = ::backtrace(pcs, kMaxFrames + 4);
  // Leave out the frames of the recording itself, however many the
  // optimiser and the sanitizers left.
  int skip = 0;
  while (skip < n && pcs[skip] != thrower) ++skip;
  // If the thrower is not found, the whole stack is kept rather than none of it.
  if (skip == n) skip = 0;
  // With n = 68 and skip = 2, 66 frames remain and 64 are kept.
  t.frames = std::min(n - skip, kMaxFrames);
  std::memcpy(t.pcs, pcs + skip, sizeof(void*) * static_cast<size_t>(t.frames));
  t.object = object;
}

std::string demangle(const char* name) {
  if (!name) return "unknown";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// "module(mangled+0x1c) [0x...]" with the name demangled.
std::string frame_text(const char* sym) {
  std::string s(sym);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // Without a name there is nothing to demangle: "app(+0x1c) [0x5]" comes back unchanged, while
  // "app(_Z1fv+0x1c) [0x5]" becomes "app(f()+0x1c) [0x5]".
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  return s.substr(0, open + 1) + demangle(mangled.c_str()) + s.substr(plus);
}

std::vector<std::string> symbolise(void* const* pcs, int n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  char** syms = ::backtrace_symbols(pcs, n);
  for (int i = 0; i < n; ++i) out.push_back(syms ? frame_text(syms[i]) : fmt::format("{}", pcs[i]));
  std::free(syms);
  return out;
}

std::mutex g_hook_mutex;
ExceptionHook& hook_slot() {
  // Not destroyed, so a thread that fails during process exit still finds a valid hook. Callers
  // hold g_hook_mutex.
  static auto* h = new ExceptionHook();
  return *h;
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  static std::atomic<bool> once{false};
  // The flag stops a second report if the hook itself ends in terminate or another thread fails at
  // the same time. terminate can also be called with no current exception, and then nothing is
  // reported.
  if (!once.exchange(true)) {
    if (std::exception_ptr e = std::current_exception()) call_exception_hook(describe_exception(e));
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void enable_throw_traces(bool on) {
  if (on) {
    // The first backtrace loads the unwinder; do it here, not inside a throw.
    void* pcs[2];
    ::backtrace(pcs, 2);
  }
  g_throw_traces.store(on);
}

// Call it on the thread that threw: the name, id and recorded traces all belong to the current
// thread. When no record matches, the frames are those of the place where the exception is
// described, and thrown_here is not set.
EscapedException describe_exception(std::exception_ptr e) {
  EscapedException x;
  x.thread_name = thread_name();
  x.thread_id = ::gettid();
  const void* object = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    x.type = demangle(typeid(ex).name());
    x.message = ex.what();
    // The most-derived object is the one the throw recorded.
    object = dynamic_cast<const void*>(&ex);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    x.type = demangle(t ? t->name() : nullptr);
  }
  if (object) {
    for (const ThrowTrace& t : t_traces) {
      if (t.object == object && t.frames > 0) {
        x.frames = symbolise(t.pcs, t.frames);
        x.thrown_here = true;
        break;
      }
    }
  }
  if (!x.thrown_here) {
    void* pcs[kMaxFrames + 1];
    const int n = ::backtrace(pcs, kMaxFrames + 1);
    // The first entry is this function's own frame. An empty backtrace gives n - 1 = -1, which
    // symbolise answers with an empty list.
    x.frames = symbolise(pcs + 1, n - 1);
  }
  return x;
}

std::vector<std::string> exception_trace_lines(const EscapedException& x) {
  std::vector<std::string> out;
  for (size_t i = 0; i < x.frames.size(); ++i) out.push_back(fmt::format("  #{} {}", i, x.frames[i]));
  out.push_back(x.message.empty() ? x.type : fmt::format("{}: {}", x.type, x.message));
  return out;
}

ExceptionHook set_exception_hook(ExceptionHook hook) {
  std::lock_guard g(g_hook_mutex);
  ExceptionHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  // The returned hook is callable even when none was set, so a new hook can chain to it without a
  // test.
  if (!previous) previous = [](const EscapedException& x) { print_exception(x); };
  return previous;
}

void call_exception_hook(const EscapedException& x) noexcept {
  try {
    // Copied under the lock and called outside it, so a hook may itself call set_exception_hook
    // without deadlock.
    ExceptionHook h;
    {
      std::lock_guard g(g_hook_mutex);
      h = hook_slot();
    }
    if (h)
      h(x);
    else
      print_exception(x);
  } catch (...) {
  }
}

void print_exception(const EscapedException& x, std::FILE* out) {
  std::string text = fmt::format("Exception in thread {}:\n{}\n", x.thread_name, kTraceHeading);
  for (const auto& l : exception_trace_lines(x)) text += l + "\n";
  std::FILE* f = out ? out : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// An exception that leaves body is reported and ends there: the wrapper returns normally and
// std::terminate is not reached.
std::function<void(std::stop_token)> with_exception_hook(std::function<void(std::stop_token)> body) {
  return [b = std::move(body)](std::stop_token st) {
    try {
      b(st);
    } catch (...) {
      call_exception_hook(describe_exception(std::current_exception()));
    }
  };
}

void install_terminate_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a second call previous is on_terminate itself; storing it would make the handler call
  // itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace common

// Records the stack of every throw while throw traces are on, then throws as
// usual. The runtime's own function is found behind this one.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  // Looked up at the first throw and kept. RTLD_NEXT skips this definition; a plain call to
  // __cxa_throw would come back here.
  static const Throw real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  // Relaxed is enough, since the flag guards no other data. The return address lies in the
  // throwing function, and record_throw uses it to find where to start.
  if (common::g_throw_traces.load(std::memory_order_relaxed))
    common::record_throw(object, __builtin_extract_return_addr(__builtin_return_address(0)));
  if (!real) std::abort();
  real(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
