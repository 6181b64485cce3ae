/*
 * Carries log messages from named loggers, arranged in a tree by the dots in their names, to
 * console, rotating-file and syslog handlers. Logger::dispatch checks the level, builds one Record
 * and walks from the logger towards the root; Handler::handle then filters, formats and emits
 * under the handler's own lock. Handler lists, formatters and display names are replaced whole
 * behind shared pointers, so a thread that is logging keeps the version it started with. File
 * handlers for the same path share one FileWriter, which keeps size and rotation consistent.
 * install builds the handlers a configuration needs before it changes a logger.
 */
#include "common/logging.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/text.h"

namespace common::logging {

namespace {

// Also used for the syslog facilities, where level holds the facility number.
struct NamedLevel {
  std::string_view name;
  int level;
};

constexpr NamedLevel kLevels[] = {
    {"NOTSET", 0},  {"DEBUG", 10},   {"INFO", 20},     {"NOTICE", 25}, {"WARNING", 30},
    {"ERROR", 40},  {"CRITICAL", 50}, {"ALERT", 51},   {"EMERG", 52},
};

// Accepted when a name is parsed but not produced: level_name(30) gives "WARNING", not "WARN".
constexpr NamedLevel kAliases[] = {{"WARN", 30}, {"FATAL", 50}};

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char above 127 can have.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Needs an exact match and does not round: 30 gives "WARNING", 35 gives "Level 35".
std::string level_name(int level) {
  for (const auto& l : kLevels)
    if (l.level == level) return std::string(l.name);
  return fmt::format("Level {}", level);
}

std::optional<int> level_from_name(std::string_view name) {
  for (const auto& l : kLevels)
    if (l.name == name) return l.level;
  for (const auto& l : kAliases)
    if (l.name == name) return l.level;
  return std::nullopt;
}

std::optional<int> level_from_name_any_case(std::string_view name) { return level_from_name(upper(name)); }

// Syslog counts the other way, 0 being the most severe. The tests run from the top down, so a
// level between two names takes the lower one: anything from Warning up to just below Error gives
// 4.
int syslog_severity(int level) {
  if (level >= to_int(Level::Emerg)) return 0;
  if (level >= to_int(Level::Alert)) return 1;
  if (level >= to_int(Level::Critical)) return 2;
  if (level >= to_int(Level::Error)) return 3;
  if (level >= to_int(Level::Warning)) return 4;
  if (level >= to_int(Level::Notice)) return 5;
  if (level >= to_int(Level::Info)) return 6;
  return 7;
}

// Takes a name in any case, or a number from 0 to 23, which also reaches 12 to 15, for which the
// table has no name.
std::optional<int> syslog_facility(std::string_view name) {
  static constexpr NamedLevel kFacilities[] = {
      {"kern", 0},    {"user", 1},    {"mail", 2},     {"daemon", 3},  {"auth", 4},    {"security", 4},
      {"syslog", 5},  {"lpr", 6},     {"news", 7},     {"uucp", 8},    {"cron", 9},    {"authpriv", 10},
      {"ftp", 11},    {"local0", 16}, {"local1", 17},  {"local2", 18}, {"local3", 19}, {"local4", 20},
      {"local5", 21}, {"local6", 22}, {"local7", 23},
  };
  const std::string lower = common::lower(name);
  for (const auto& f : kFacilities)
    if (f.name == lower) return f.level;
  // At most two digits are let through, so std::stoi can neither throw nor overflow. "7" and "07"
  // give 7; "24" passes this test but is refused by the range check.
  if (!lower.empty() && lower.size() <= 2 && std::all_of(lower.begin(), lower.end(), ::isdigit)) {
    int n = std::stoi(lower);
    if (n <= 23) return n;
  }
  return std::nullopt;
}

// ---- Formatter ----

namespace {

std::string format_with(const std::string& pattern, const Record& r, bool utc) {
  using namespace std::chrono;
  const auto since = r.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast rounds towards zero. A time 0.25 s before the epoch gives 0 seconds, which is
  // later than the time itself, so it becomes -1 and the milliseconds come out as 750 instead of
  // -250.
  if (secs > since) secs -= seconds(1);  // floor for times before the epoch
  const int msecs = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char asctime[32];
  size_t n = std::strftime(asctime, sizeof asctime, "%Y-%m-%d %H:%M:%S", &tm);
  // fmt::runtime defers checking of the pattern to this call, so a bad pattern or an unknown field
  // name throws fmt::format_error here.
  return fmt::format(fmt::runtime(pattern), fmt::arg("asctime", std::string_view(asctime, n)),
                     fmt::arg("msecs", msecs), fmt::arg("levelname", level_name(r.level)),
                     fmt::arg("levelno", r.level), fmt::arg("name", r.logger), fmt::arg("message", r.message));
}

}  // namespace

// Formats an empty record once, so that a bad pattern fails at construction. Found later, the
// error would be swallowed by Handler::handle and each line lost without a word.
Formatter::Formatter(std::string pattern, bool utc) : pattern_(std::move(pattern)), utc_(utc) {
  try {
    Record probe;
    (void)format_with(pattern_, probe, utc_);
  } catch (const fmt::format_error& e) {
    throw std::invalid_argument(fmt::format("bad line format '{}': {}", pattern_, e.what()));
  }
}

std::string Formatter::format(const Record& r) const { return format_with(pattern_, r, utc_); }

// ---- Handler ----

Handler::Handler(std::string name, int level)
    : name_(std::move(name)), level_(level), formatter_(std::make_shared<const Formatter>(std::string(kFormatTimestamp))) {}

void Handler::set_formatter(std::shared_ptr<const Formatter> f) {
  std::lock_guard g(fmt_mutex_);
  formatter_ = std::move(f);
}

// Returns a shared owner, so a line can be formatted without holding the lock, and the formatter
// stays alive even if set_formatter replaces it meanwhile.
std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard g(fmt_mutex_);
  return formatter_;
}

// Formatting runs outside emit_mutex_, so threads wait for each other only while writing. Calls to
// emit made from here are serialized, which is why the emit methods use members such as fd_ and
// stalled_ without a lock of their own. A record marked all_handlers skips the level check, and a
// null formatter yields the bare message.
void Handler::handle(const Record& r) noexcept {
  if (!r.all_handlers && r.level < level()) return;
  try {
    auto f = formatter();
    std::string line = f ? f->format(r) : std::string(r.message);
    std::lock_guard g(emit_mutex_);
    emit(r, line);
  } catch (...) {
    // A line that cannot be written is dropped; the caller goes on.
  }
}

StreamHandler::StreamHandler(std::string name, std::FILE* stream, int level)
    : Handler(std::move(name), level), stream_(stream ? stream : stdout) {}

void StreamHandler::emit(const Record&, const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  // One fwrite per line: stdio locks the stream for the call.
  std::fwrite(out.data(), 1, out.size(), stream_);
  // Flushing per line gets it out at once even when the stream is a pipe or file, which stdio
  // buffers in blocks.
  std::fflush(stream_);
}

void StreamHandler::flush() { std::fflush(stream_); }

// ---- FileWriter ----

namespace {

std::mutex g_writers_mutex;
// Weak pointers, so the map does not keep files open: a writer goes away with its last user and
// leaves an expired slot that FileWriter::shared fills again. Access needs g_writers_mutex.
std::map<std::string, std::weak_ptr<FileWriter>>& writers() {
  static auto* m = new std::map<std::string, std::weak_ptr<FileWriter>>();
  return *m;
}

// Brings different spellings of a path, such as "logs/a.log" and "logs/../logs/a.log", to one key.
// weakly_canonical resolves symlinks in the part that exists and accepts a file not yet created.
// If resolving fails, the key falls back to a purely textual form.
std::string writer_key(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

// write may take only part of the data: if 60 of 100 bytes go out, the loop continues at offset 60
// with 40 left. A signal before anything was written is no error, just another try.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

FileWriter::FileWriter(std::string path, uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(std::max(backup_count, 0)) {
  std::lock_guard g(m_);
  open_locked();
  // errno still comes from open, since open_locked returns at once when that fails.
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Two writers on one file would each count only their own bytes and rotate it under the other. The
// registry lock is held while the file is opened, so threads racing for the same path get the same
// writer. The limits of the latest caller apply to all who share it.
std::shared_ptr<FileWriter> FileWriter::shared(const std::string& path, uint64_t max_bytes, int backup_count) {
  const std::string key = writer_key(path);
  std::lock_guard g(g_writers_mutex);
  auto& slot = writers()[key];
  if (auto w = slot.lock()) {
    w->set_limits(max_bytes, backup_count);
    return w;
  }
  auto w = std::make_shared<FileWriter>(path, max_bytes, backup_count);
  slot = w;
  return w;
}

void FileWriter::open_locked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  if (fd_ < 0) return;
  struct stat st {};
  // Starts from the size on disk, so what an earlier run appended counts towards the limit.
  if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

void FileWriter::rotate_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Goes from the oldest backup down, so that no rename overwrites one not yet moved. With
  // backup_count_ 3: .2 replaces .3, .1 becomes .2, then the current file becomes .1 and a new one
  // is opened. With 1 the loop does not run and the current file simply replaces .1.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    std::string from = fmt::format("{}.{}", path_, i);
    std::string to = fmt::format("{}.{}", path_, i + 1);
    ::rename(from.c_str(), to.c_str());  // a missing backup is fine
  }
  ::rename(path_.c_str(), (path_ + ".1").c_str());
  open_locked();
}

bool FileWriter::write_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::lock_guard g(m_);
  // Rotates before a line that would pass the limit. With a limit of 100 and 90 bytes written, a
  // line of 9 characters plus newline still fits; one of 10 rotates first. The size_ > 0 test
  // keeps a line longer than the limit from rotating an empty file. A limit or backup count of 0
  // turns rotation off.
  if (max_bytes_ > 0 && backup_count_ > 0 && size_ > 0 && size_ + out.size() > max_bytes_) rotate_locked();
  // A reopen that failed during rotation is tried again with each line, so logging resumes once
  // the path can be opened.
  if (fd_ < 0) open_locked();
  if (fd_ < 0) return false;
  bool ok = write_all(fd_, out.data(), out.size());
  size_ += out.size();
  return ok;
}

// Does not rotate by itself; the new limits are first applied by the next write_line.
void FileWriter::set_limits(uint64_t max_bytes, int backup_count) {
  std::lock_guard g(m_);
  max_bytes_ = max_bytes;
  backup_count_ = std::max(backup_count, 0);
}

uint64_t FileWriter::max_bytes() const {
  std::lock_guard g(m_);
  return max_bytes_;
}

int FileWriter::backup_count() const {
  std::lock_guard g(m_);
  return backup_count_;
}

RotatingFileHandler::RotatingFileHandler(std::string name, const std::string& path, uint64_t max_bytes,
                                         int backup_count, int level)
    : Handler(std::move(name), level), writer_(FileWriter::shared(path, max_bytes, backup_count)) {}

void RotatingFileHandler::emit(const Record&, const std::string& line) { writer_->write_line(line); }

// ---- SyslogHandler ----

SyslogHandler::SyslogHandler(std::string name, std::string socket_path, int facility, int level,
                             std::chrono::milliseconds send_timeout)
    : Handler(std::move(name), level),
      socket_path_(std::move(socket_path)),
      facility_(facility),
      send_timeout_(send_timeout) {
  // Connecting here makes a missing socket an error at construction, which install can report, and
  // not a silent loss of lines later.
  fd_ = connect_socket();
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), socket_path_);
}

SyslogHandler::~SyslogHandler() {
  if (fd_ >= 0) ::close(fd_);
}

int SyslogHandler::connect_socket() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy below copies along, so a path
  // exactly as long as the array is refused.
  if (socket_path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A timeout
  // of zero means to the kernel that send may block without limit.
  tv.tv_sec = static_cast<time_t>(send_timeout_.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((send_timeout_.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, which the constructor reports, so it is saved across the call.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The number in front is facility * 8 + severity: facility 16 (local0) with severity 6 gives
// <134>. A full queue may cost one send timeout; stalled_ then makes later sends non-blocking
// until one succeeds, so a stuck daemon does not delay each line. Other errors close the socket
// and allow one reconnect within the two attempts; an interrupted send uses up an attempt as well.
void SyslogHandler::emit(const Record& r, const std::string& line) {
  std::string dgram = fmt::format("<{}>{}", facility_ * 8 + syslog_severity(r.level), line);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) fd_ = connect_socket();
    if (fd_ < 0) break;
    if (::send(fd_, dgram.data(), dgram.size(), MSG_NOSIGNAL | (stalled_ ? MSG_DONTWAIT : 0)) >= 0) {
      stalled_ = false;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      stalled_ = true;
      break;
    }
    // The syslog daemon went away or restarted: reconnect once.
    ::close(fd_);
    fd_ = -1;
  }
  ++dropped_;
}

// ---- Logger ----

namespace {

std::atomic<std::FILE*> g_last_resort{nullptr};

// Writes the bare message without a formatter, to stderr unless set_last_resort_stream has set
// another stream.
void last_resort(const Record& r) {
  std::FILE* f = g_last_resort.load();
  if (!f) f = stderr;
  std::string out(r.message);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
}

}  // namespace

void set_last_resort_stream(std::FILE* stream) { g_last_resort.store(stream); }

// Both pointers are filled from the start, so snapshots can be dereferenced without a null check.
Logger::Logger(std::string name, Logger* parent, int level)
    : name_(std::move(name)),
      parent_(parent),
      level_(level),
      handlers_(std::make_shared<const HandlerList>()),
      display_(std::make_shared<const std::string>(name_)) {}

// Level 0 means "ask the parent": with "a.b" at 0 and "a" at 20 the result is 20. If the whole
// chain is at 0, so is the result, and no level from 0 up is filtered.
int Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent_) {
    int lv = l->level();
    if (lv != 0) return lv;
  }
  return 0;
}

bool Logger::is_enabled_for(int level) const {
  if (disabled()) return false;
  // A sink on this logger enables all levels, so callers that check first before building a
  // message still feed it. Sinks on ancestors do not count here.
  return capture_count_.load() > 0 || level >= effective_level();
}

void Logger::log(int level, std::string_view message) noexcept { dispatch(level, message, false); }

void Logger::log_all_handlers(int level, std::string_view message) noexcept { dispatch(level, message, true); }

void Logger::dispatch(int level, std::string_view message, bool all_handlers) noexcept {
  try {
    if (disabled()) return;
    const bool captured = capture_count_.load() > 0;
    const bool pass = level >= effective_level();
    if (!captured && !pass) return;
    // The Record holds only views of the display name and the message; this pointer keeps the name
    // alive until the last handler is done, even if set_display_name runs meanwhile.
    auto display = display_snapshot();
    Record r{level, *display, message, default_clock().wall_now(), all_handlers};
    if (captured) deliver_to_captures(r);
    // Sinks on this logger have the record already, whatever its level; handlers and the sinks of
    // ancestors get only what passes.
    if (!pass) return;
    bool any_handler = false;
    // The walk ends at the first logger that does not propagate, after its own handlers have run.
    // Ancestors' levels are not checked again: only the starting logger's effective level and each
    // handler's own level filter.
    for (const Logger* l = this; l; l = l->propagate() ? l->parent_ : nullptr) {
      if (l != this && l->capture_count_.load() > 0) l->deliver_to_captures(r);
      auto hs = l->snapshot();
      if (!hs->empty()) any_handler = true;
      for (const auto& h : *hs) h->handle(r);
    }
    // A handler counts as present even if its level rejected the record, so last_resort speaks
    // only when no handler was found on the way.
    if (!any_handler && level >= to_int(Level::Warning)) last_resort(r);
  } catch (...) {
  }
}

void Logger::deliver_to_captures(const Record& r) const {
  std::lock_guard g(capture_mutex_);
  // Passes copies, since the record's views are valid only during dispatch.
  for (RecordSink* c : captures_) c->add(r.level, std::string(r.logger), std::string(r.message));
}

void Logger::attach_sink(RecordSink* sink) {
  std::lock_guard g(capture_mutex_);
  captures_.push_back(sink);
  capture_count_.fetch_add(1);
}

// Takes the lock that deliver_to_captures holds while calling sinks, so it waits for a delivery on
// another thread to finish.
void Logger::detach_sink(RecordSink* sink) {
  std::lock_guard g(capture_mutex_);
  captures_.erase(std::remove(captures_.begin(), captures_.end(), sink), captures_.end());
  capture_count_.fetch_sub(1);
}

std::shared_ptr<const Logger::HandlerList> Logger::snapshot() const {
  std::lock_guard g(m_);
  return handlers_;
}

std::shared_ptr<const std::string> Logger::display_snapshot() const {
  std::lock_guard g(m_);
  return display_;
}

// Changes only the name shown in records; the logger is still looked up under its original name.
void Logger::set_display_name(std::string name) {
  auto p = std::make_shared<const std::string>(std::move(name));
  std::lock_guard g(m_);
  display_ = std::move(p);
}

std::string Logger::display_name() const { return *display_snapshot(); }

// Copies the list, extends the copy and swaps it in, because a dispatch may be iterating the old
// one. Null and an object already present are ignored; a different handler with the same name is
// added.
void Logger::add_handler(std::shared_ptr<Handler> h) {
  if (!h) return;
  std::lock_guard g(m_);
  for (const auto& x : *handlers_)
    if (x == h) return;
  auto next = std::make_shared<HandlerList>(*handlers_);
  next->push_back(std::move(h));
  handlers_ = std::move(next);
}

// Removes all handlers of that name from this logger, not from its ancestors. Without a match the
// copy is discarded and the list stays as it was.
bool Logger::remove_handler(std::string_view name) {
  std::lock_guard g(m_);
  auto next = std::make_shared<HandlerList>(*handlers_);
  auto it = std::remove_if(next->begin(), next->end(), [&](const auto& h) { return h->name() == name; });
  if (it == next->end()) return false;
  next->erase(it, next->end());
  handlers_ = std::move(next);
  return true;
}

// Takes the list as it is, without the checks of add_handler. Entries must not be null, since
// dispatch calls through each of them.
void Logger::set_handlers(std::vector<std::shared_ptr<Handler>> hs) {
  auto next = std::make_shared<const HandlerList>(std::move(hs));
  std::lock_guard g(m_);
  handlers_ = std::move(next);
}

std::shared_ptr<Handler> Logger::handler(std::string_view name) const {
  auto hs = snapshot();
  for (const auto& h : *hs)
    if (h->name() == name) return h;
  return nullptr;
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const { return *snapshot(); }

// ---- Registry ----

class Registry {
 public:
  Logger& get(std::string_view name) {
    if (name == "root") name = "";
    std::lock_guard g(m_);
    return get_locked(name);
  }

 private:
  // Creates missing ancestors first: asking for "a.b.c" also makes "a.b", "a" and the root "". The
  // root starts at Warning, the others at 0 and so inherit. The caller holds m_, which the
  // recursion does not take again.
  Logger& get_locked(std::string_view name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    Logger* parent = nullptr;
    if (!name.empty()) {
      auto dot = name.rfind('.');
      parent = &get_locked(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot));
    }
    std::unique_ptr<Logger> l(new Logger(std::string(name), parent, name.empty() ? to_int(Level::Warning) : 0));
    Logger& ref = *l;
    loggers_.emplace(std::string(name), std::move(l));
    return ref;
  }

  std::mutex m_;
  // Loggers are held by pointer and not removed, so references from get and the parent pointers
  // stay valid as the map grows. std::less<> allows lookup by string_view without building a
  // string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
};

namespace {
// Never destroyed: threads may log while the process exits.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}
}  // namespace

Logger& get_logger(std::string_view name) { return registry().get(name); }
Logger& root_logger() { return registry().get(""); }

// ---- Configuration ----

HandlerConfig* Config::find_handler(std::string_view name) {
  for (auto& h : handlers)
    if (h.name == name) return &h;
  return nullptr;
}

LoggerConfig* Config::find_logger(std::string_view name) {
  for (auto& l : loggers)
    if (l.name == name) return &l;
  return nullptr;
}

std::shared_ptr<Handler> make_handler(const HandlerConfig& hc) {
  // Built first, so a bad pattern throws before a file is opened or a socket connected.
  auto f = std::make_shared<const Formatter>(hc.format, hc.utc);
  std::shared_ptr<Handler> h;
  switch (hc.kind) {
    case HandlerKind::Console:
      h = std::make_shared<StreamHandler>(hc.name, hc.stream, hc.level);
      break;
    case HandlerKind::File:
      h = std::make_shared<RotatingFileHandler>(hc.name, hc.path, hc.max_bytes, hc.backup_count, hc.level);
      break;
    case HandlerKind::Syslog:
      h = std::make_shared<SyslogHandler>(hc.name, hc.socket_path, hc.facility, hc.level);
      break;
  }
  h->set_formatter(std::move(f));
  return h;
}

namespace {
std::mutex g_install_mutex;
}

// Works in two passes under one lock. The first builds each handler that some logger names; if one
// fails, the function returns before a logger's level, propagation or handler list has changed.
// The second applies the settings. Loggers absent from cfg keep theirs, and handlers no logger
// names are not built.
std::optional<InstallError> install(const Config& cfg) {
  try {
    std::lock_guard g(g_install_mutex);
    std::map<std::string, std::shared_ptr<Handler>, std::less<>> built;
    for (const auto& lc : cfg.loggers) {
      for (const auto& hn : lc.handlers) {
        // A handler named by several loggers is built once and shared, so its lines go through one
        // lock and one stream or socket.
        if (built.count(hn)) continue;
        auto it = std::find_if(cfg.handlers.begin(), cfg.handlers.end(), [&](const auto& h) { return h.name == hn; });
        if (it == cfg.handlers.end())
          return InstallError{hn, fmt::format("Unable to configure logger '{}': no handler '{}'", lc.name, hn), false};
        try {
          built[hn] = make_handler(*it);
        } catch (const std::system_error& e) {
          // The last field is true only when the system reports a missing file or directory, which
          // lets the caller tell an absent log directory or socket from other failures.
          return InstallError{hn, fmt::format("Unable to configure handler '{}': {}", hn, e.what()),
                              e.code() == std::errc::no_such_file_or_directory};
        } catch (const std::exception& e) {
          return InstallError{hn, fmt::format("Unable to configure handler '{}': {}", hn, e.what()), false};
        }
      }
    }
    for (const auto& lc : cfg.loggers) {
      Logger& l = get_logger(lc.name);
      std::vector<std::shared_ptr<Handler>> hs;
      // at cannot fail here, because the first pass built or rejected each of these names.
      for (const auto& hn : lc.handlers) hs.push_back(built.at(hn));
      l.set_level(lc.level);
      l.set_propagate(lc.propagate);
      l.set_handlers(std::move(hs));
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return InstallError{"", e.what(), false};
  }
}

}  // namespace common::logging
