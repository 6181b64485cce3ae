/*
 * Collects a text report on the running application and its threads and writes it out. Threads are
 * read from /proc, and only the calling thread's stack is walked; the others get a placeholder
 * line. write_core_dump gathers its lines under exception handlers, so a failure part way still
 * leaves a report, then sends the text to a file, an output stream and the error log.
 * thread_stacks reuses the thread listing without needing the application.
 */
#include "kesta/core_dump.h"

#include <asio/version.hpp>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/atomic_file.h"
#include "common/daemon_logging.h"
#include "kesta/authenticator.h"
#include "kesta/client_subsystem.h"
#include "kesta/runtime/exit_flag.h"

namespace kesta {

namespace {

constexpr int kDumpDepth = 30;

const char* dump_bool(bool b) { return b ? "True" : "False"; }

// (kernel id, name) of every thread of this process.
std::vector<std::pair<long, std::string>> dump_threads() {
  std::vector<std::pair<long, std::string>> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty range instead of a
  // throw. A thread may end before its comm file is read; its name is then empty.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    long tid = 0;
    try {
      tid = std::stol(e.path().filename().string());
    } catch (...) {
      continue;
    }
    out.emplace_back(tid, name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> own_stack() {
  void* pcs[kDumpDepth + 2];
  const int n = ::backtrace(pcs, kDumpDepth + 2);
  std::vector<std::string> out;
  char** syms = ::backtrace_symbols(pcs, n);
  // Outermost first, at most the 30 innermost.
  for (int i = n - 1; i >= 0; --i) out.push_back(fmt::format("    {} ", syms ? syms[i] : "?"));
  // backtrace_symbols returns one block that also holds the strings, so a single free is enough,
  // and a null result is allowed here.
  std::free(syms);
  return out;
}

void stack_lines(std::vector<std::string>& lines) {
  const long me = ::gettid();
  for (const auto& [tid, name] : dump_threads()) {
    lines.push_back("");
    lines.push_back(fmt::format("{:-<55}", ""));  // fmt: GCC 12 sees a bounds fault in the filled string
    lines.push_back(fmt::format("Thread '{}' stack trace", name));
    lines.push_back("");
    if (tid == me) {
      for (auto& f : own_stack()) lines.push_back(std::move(f));
    } else {
      lines.push_back(fmt::format("    stack of thread {} not available", tid));
    }
  }
}

}  // namespace

std::vector<std::string> write_core_dump(const Authenticator& app) {
  if (!is_running() || app.closed()) return {};
  std::vector<std::string> lines;
  try {
    lines.insert(lines.end(), {"", "START OF CORE DUMP", "", std::string(62, '=')});
    // ASIO_VERSION packs three numbers as major * 100000 + minor * 100 + patch, and the divisions
    // take them apart again.
    lines.push_back(fmt::format("Run-time: C++ {} ({}), Asio {}.{}.{}", __cplusplus, __VERSION__, ASIO_VERSION / 100000,
                                ASIO_VERSION / 100 % 1000, ASIO_VERSION % 100));
    lines.push_back(fmt::format("Main Application Thread:  {}", app.describe()));
    lines.push_back(fmt::format("        Closed: {}", dump_bool(app.closed())));
    lines.push_back(fmt::format("         Debug: {}", dump_bool(app.debug())));
    lines.push_back(fmt::format("         Timed: {}", dump_bool(app.timed())));
    lines.push_back(fmt::format("     thread ID: {}", ::gettid()));
    // try_lock does not wait, so the dump cannot hang behind a holder. A lock that was free is
    // given back at once, and True in the status line means the attempt failed.
    const bool free_lock = app.lock().try_lock();
    if (free_lock) app.lock().unlock();
    lines.push_back(fmt::format("   lock status: {}", dump_bool(!free_lock)));
    lines.push_back(fmt::format("   Thread Pool: auth_worker pool"));
    lines.push_back(fmt::format("    Event Loop: main event loop"));
    lines.push_back(fmt::format("  Loop Running: {}", dump_bool(!app.event_loop().stopped())));
    lines.insert(lines.end(), {"", "Worker Threads"});
    // Loops are named by address, so the category lists below can print worker names. A loop
    // without an entry gets an empty name from operator[].
    std::map<const asio::io_context*, std::string> names{{&app.event_loop(), "Main"}};
    for (const auto& w : app.workers()) names[&w->event_loop()] = w->describe();
    for (const char* c : Authenticator::kCategories) {
      std::string list;
      for (auto* l : app.threads(c)) list += (list.empty() ? "" : ", ") + names[l];
      lines.push_back(fmt::format("  {}: [{}]", c, list));
    }
    if (auto manager = client_manager_of(app)) {
      // The inner handler limits a failure to the manager's own section; the thread stacks below
      // are still added.
      try {
        for (auto& l : manager->core_dump()) lines.push_back(std::move(l));
      } catch (const std::exception& e) {
        lines.push_back(fmt::format("Exception during Client Manager core dump: {}", e.what()));
      }
    } else {
      lines.push_back("No Client Manager");
    }
    lines.insert(lines.end(), {"", std::string(67, '='), "",
                               fmt::format("Stack Trace for each thread follows: Maximum depth = {}", kDumpDepth)});
    stack_lines(lines);
    lines.insert(lines.end(), {"", std::string(67, '='), "", "END OF CORE DUMP"});
  } catch (const std::exception& e) {
    lines.insert(lines.end(), {"", std::string(67, '='), fmt::format("Exception during core-dump: {}", e.what())});
  }
  // This is also reached after a caught failure, with the lines gathered until then. A file that
  // cannot be written is logged, and the output stream and the log still get the text.
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const std::string path = (std::filesystem::path(app.options().dump_directory) / kCoreDumpFile).string();
  // 0600: the dump shows the configuration, even masked.
  if (common::WErr w = common::write_file_atomic(path, text, 0600); !w)
    common::daemon_log::LOG_ERROR("Failed to open {}: {}", path, w.error);
  std::FILE* f = app.options().out ? app.options().out : stdout;
  std::fputs(text.c_str(), f);
  std::fflush(f);
  common::daemon_log::LOG_ERROR("Core Dump\n{}", text);
  return lines;
}

std::vector<std::string> thread_stacks() {
  std::vector<std::string> lines;
  // Threads are listed here and again inside stack_lines, so one that starts or ends in between
  // can appear in one part only.
  for (const auto& [tid, name] : dump_threads()) lines.push_back(fmt::format("Thread '{}' id {}", name, tid));
  stack_lines(lines);
  return lines;
}

void print_thread_stacks(std::FILE* out) {
  std::FILE* f = out ? out : stdout;
  for (const auto& l : thread_stacks()) std::fprintf(f, "%s\n", l.c_str());
  std::fflush(f);
}

}  // namespace kesta
