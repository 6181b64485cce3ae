/*
 * Turns a command line into KestaArgs and carries one run of the authenticator from its pid file
 * to an exit status. parse_kesta_args yields either arguments or a status to exit with, so a
 * caller checks args first. run_kesta then reads the init file, stops early when authentication is
 * off, adds the command-line values under "Authenticator" and drives the application's coroutine
 * on a single loop. An exception thrown from the reading of the init file onwards ends in one
 * handler, which logs it, writes the termination log and returns the failure status.
 */
#include "kesta/entry.h"

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <map>

#include "common/atomic_file.h"
#include "common/daemon_logging.h"
#include "common/init_file.h"
#include "kesta/authenticator.h"
#include "kesta/runtime/exit_flag.h"
#include "kesta/runtime/memory_report.h"
#include "kesta/runtime/signals.h"
#include "kesta/runtime/task_timing.h"
#include "kesta/runtime/termination_log.h"

namespace kesta {

using json = nlohmann::ordered_json;
using namespace common::daemon_log;

namespace {

// A null `out` means standard output. The flush after each line lets a reader of a file or pipe
// see it while the process still runs.
void entry_print(std::FILE* out, const std::string& line) {
  std::FILE* f = out ? out : stdout;
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

// Only a boolean true opens the gate: a missing "CNTL", one that is not an object, or {"Auth": 1}
// all count as off. The type test goes first because get<bool>() throws on other types.
bool entry_auth_on(const json& init) {
  auto c = init.find("CNTL");
  if (c == init.end() || !c->is_object()) return false;
  auto a = c->find("Auth");
  return a != c->end() && a->is_boolean() && a->get<bool>();
}

// Never read or logged: the option is accepted for old command lines only.
constexpr const char* kIgnoredSecret = "UNUSED";

}  // namespace

ParsedKestaArgs parse_kesta_args(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  KestaArgs a;
  std::string radius_ip = "127.0.0.1";
  std::string radius_secret = kIgnoredSecret;
  int db_threads = 0;
  std::string pid_file;
  CLI::App app{"Run stand-alone 802.1x Authenticator", "kesta"};
  app.add_option("-i,--interface", a.interface, "EAPOL interface to listen on (default: the init file's UMT interface + \"eap\")");
  app.add_option("--radius_ip", radius_ip, "-ri: ignored")->capture_default_str();
  app.add_option("--radius_secret", radius_secret, "-rs: ignored")->capture_default_str();
  app.add_option("-c,--config", a.config, "init file")->capture_default_str();
  app.add_flag("-d,--debug", a.debug, "event-loop debug mode and thread-ownership checks");
  app.add_option("-t,--max-threads", a.max_threads, "worker-thread layout")->check(CLI::Range(1, 12))->capture_default_str();
  app.add_option("--db-max-threads", db_threads, "-db: threads for blocking database calls")->check(CLI::Range(1, 31));
  app.add_flag("-T,--timed", a.timed, "per-task run and idle time");
  app.add_option("-l,--leaks", a.leaks, "seconds between memory-use reports (0: off)")->capture_default_str();
  app.add_option("-p,--pid-file", pid_file, "file that receives the process id");
  // Two-letter single-dash options are not a CLI11 form: take them as the long ones.
  static const std::map<std::string, std::string> kTwoLetter = {
      {"-ri", "--radius_ip"}, {"-rs", "--radius_secret"}, {"-db", "--db-max-threads"}};
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    auto eq = s.find('=');
    // The name is compared without its "=value" part, which is put back afterwards: "-db=4"
    // becomes "--db-max-threads=4". Without a '=', substr(0, npos) is the whole argument.
    auto it = kTwoLetter.find(s.substr(0, eq));
    args.push_back(it == kTwoLetter.end() ? s : it->second + (eq == std::string::npos ? "" : s.substr(eq)));
  }
  // CLI11's vector overload of parse takes the arguments last to first, so they are reversed here.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  ParsedKestaArgs r;
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first or the help would exit as
    // a usage error. Here r keeps its defaults: no args, status 0.
    std::FILE* f = out ? out : stdout;
    std::fprintf(f, "%s", app.help().c_str());
    std::fflush(f);
    return r;
  } catch (const CLI::ParseError& e) {
    std::FILE* f = err ? err : stderr;
    std::fprintf(f, "usage: kesta [-h] [-i INTERFACE] [-ri RADIUS_IP] [-rs RADIUS_SECRET] [-c CONFIG] [-d] [-t MAX_THREADS] "
                    "[-db DB_MAX_THREADS] [-T] [-l LEAKS] [-p PID_FILE]\nkesta: error: %s\n",
                 e.what());
    std::fflush(f);
    r.exit_status = kKestaExitUsage;
    return r;
  }
  // Copied only when given, so that "not set" stays distinct from a number; the initial 0 never
  // gets out.
  if (app.count("--db-max-threads")) a.db_max_threads = db_threads;
  if (app.count("--pid-file")) a.pid_file = pid_file;
  r.args = a;
  return r;
}

int run_kesta(const KestaArgs& args, const KestaEntryOptions& opts) {
  // Declared before the signal handlers and the application, which both use it, so it is destroyed
  // after them.
  asio::io_context main_loop{1};
  SignalHandlers signals(main_loop);
  if (args.pid_file) {
    // Before anything else, so the supervisor finds the process at once.
    common::WErr w = common::write_file_atomic(*args.pid_file, std::to_string(::getpid()), 0644);
    // A pid file that can't be written is reported and the run goes on.
    if (!w) entry_print(opts.out, fmt::format("Authenticator: pid file {} not written: {}", *args.pid_file, w.error));
  }
  // Lives outside the application's block because the options hand out a pointer to it and its
  // final report comes after the application is destroyed.
  std::optional<MemoryReport> memory;
  try {
    std::optional<json> init = common::read_config(args.config, opts.out);
    if (!init) {
      entry_print(opts.out, "Authentication Engine not started");
      return kKestaExitFailure;
    }
    // Authentication switched off is a normal end with status 0, unlike an init file that can't be
    // read.
    if (!entry_auth_on(*init)) {
      entry_print(opts.out, fmt::format("Authentication Engine is not enabled in {}", args.config));
      return kKestaExitOk;
    }
    set_task_timing(args.timed);
    if (args.leaks > 0) memory.emplace(opts.out);
    (*init)["Authenticator"] = {{"Debug", args.debug},
                                {"Leaks", args.leaks},
                                {"Threading", args.max_threads},
                                {"Timed", args.timed},
                                {"Database Threading", args.db_max_threads ? json(*args.db_max_threads) : json("")}};
    SubsystemTables tables = SubsystemTables::standard();
    // The hook is optional, and calling an empty std::function would throw. It has to run before
    // the tables are moved into the application.
    if (opts.register_subsystems) opts.register_subsystems(tables);
    AuthenticatorOptions ao;
    ao.interface = args.interface;
    ao.dump_directory = opts.dump_directory;
    ao.signals = &signals;
    ao.out = opts.out;
    // The same condition as the emplace above, so the optional is never dereferenced empty. Zero
    // and negative values both mean no reports.
    if (args.leaks > 0) {
      ao.memory = &*memory;
      ao.memory_interval = std::chrono::seconds(args.leaks);
    }
    int status = kKestaExitOk;
    {
      Authenticator app(std::move(*init), main_loop, std::move(tables), ao);
      bool done = false;
      std::exception_ptr failure;
      // The handler stores the exception instead of letting it escape, so the loop can still be
      // drained before the failure is rethrown.
      asio::co_spawn(main_loop, app.run(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
      // Stops as soon as the coroutine completes, where run() would carry on while other work was
      // pending. run_one() returns 0 once the loop is stopped or out of work.
      while (!done && main_loop.run_one() > 0) {
      }
      LOG_NOTICE("Authenticator: Closing main thread's event loop");
      // A loop that ran out of work stays stopped until restart(), and run_for would then return
      // at once. The 50 ms let handlers already posted finish while the application still exists.
      main_loop.restart();
      main_loop.run_for(std::chrono::milliseconds(50));
      if (failure) std::rethrow_exception(failure);
      status = app.exit_status();
    }
    if (memory) memory->final_report();
    entry_print(opts.out, "DONE");
    return status;
  } catch (...) {
    const common::EscapedException x = common::describe_exception(std::current_exception());
    LOG_ALERT("Authenticator: Runtime Exception Occurred: {} - {}", x.type, x.message);
    entry_print(opts.out, fmt::format("Authenticator: Runtime Exception Occurred: {} - {}", x.type, x.message));
    std::string trace;
    // Newlines go between the lines only: a, b, c become "a\nb\nc".
    for (const auto& l : common::exception_trace_lines(x)) trace += (trace.empty() ? "" : "\n") + l;
    write_termination_log(trace, opts.out);
    LOG_ALERT("Authenticator: {}", trace);
    return kKestaExitFailure;
  }
}

}  // namespace kesta
