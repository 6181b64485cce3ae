#include "wuro/wuro3/upgrade_manager_cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "wuro/lib/dpoe/dpoe_fw_download.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {

namespace {

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

bool parse_fds(const std::string& s, int (&fds)[3]) {
  auto parts = split_list(s);
  if (parts.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    const auto& p = parts[static_cast<size_t>(i)];
    auto r = std::from_chars(p.data(), p.data() + p.size(), fds[i]);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || fds[i] < 0) return false;
  }
  return true;
}

// Exit codes carry 8 bits; a failure never reads as 0.
int exit_code_of(const nlohmann::ordered_json& code) {
  if (code.is_number_integer()) {
    int c = static_cast<int>(code.get<long long>() & 0xff);
    return c == 0 ? 1 : c;
  }
  return 1;
}

std::string cli_code_text(const nlohmann::ordered_json& code) {
  return code.is_string() ? code.get<std::string>() : code.dump();
}

// A list query, asked again while the manager's lock stays busy: busy never
// reads as "none".
template <class Query>
std::vector<std::string> settled(Query q, common::Clock& clock) {
  for (;;) {
    UpgradeList l = q();
    if (!l.busy) return l.onus;
    clock.sleep_for(std::chrono::seconds(1));
  }
}

// The DPoE transfer of the developer command line: the file, then a reset
// of the ONU, then the transport is closed.
int dpoe_transfer_main(const std::string& file, const std::string& interface, const std::string& target, int verbose,
                       common::Clock* clock) {
  try {
    orvik_logger_init();
  } catch (const std::exception& e) {
    std::cerr << "logger: " << e.what() << "\n";
  }
  dpoe::Upgrade up(file, target, interface, verbose, false, dpoe::FINAL_ACK_TIMEOUT, nullptr, clock);
  const int code = up.send_file_with_ack();
  up.send_reset();
  up.done();
  if (code == file_ack::OK) {
    std::cout << "Firmware download completed successfully." << std::endl;
    return 0;
  }
  const std::string name(dpoe::dpoe_file_ack_name(code).value_or("Unknown"));
  std::cout << "Firmware download failed with fx_code '" << name << " (" << code << ")'." << std::endl;
  return exit_code_of(code);
}

}  // namespace

nlohmann::ordered_json fx_code_value(const std::string& fx_code) {
  auto open = fx_code.rfind('(');
  auto close = open == std::string::npos ? std::string::npos : fx_code.find(')', open);
  if (close == std::string::npos) return fx_code;
  std::string inner = fx_code.substr(open + 1, close - open - 1);
  long long v = 0;
  auto r = std::from_chars(inner.data(), inner.data() + inner.size(), v);
  if (r.ec == std::errc() && r.ptr == inner.data() + inner.size() && !inner.empty()) return v;
  return inner;
}

int onu_fw_upgrade_main(int argc, char** argv, const UpgradeCliSettings& settings) {
  CLI::App app{"Downloads firmware to ONUs with the upgrade manager.", "onu_fw_upgrade"};
  FwDownloadArgs a;
  a.opts.quiet = false;
  a.olt_id = settings.default_olt_mac;
  std::string onus, job_fds, netns;
  bool process_mode = false, thread_mode = false;
  // The command line gives the time-outs in seconds.
  double end_timeout_s = common::Clock::in_seconds(a.opts.end_download_timeout);
  double omci_timeout_s = common::Clock::in_seconds(a.opts.omci_timeout);
  // Required options are checked after parsing, so that an unknown option
  // is reported as such and not hidden behind a missing one.
  CLI::Option* entity = app.add_option("-e", a.entity_id, "software image entity id (required)");
  CLI::Option* file = app.add_option("-f", a.file, "firmware file (required)");
  CLI::Option* iface = app.add_option("-i", a.interface, "management interface (required)");
  CLI::Option* onu_opt = app.add_option("-u", onus, "ONU id, or a comma-separated list with -p or -t (required)");
  app.add_option("-b", a.opts.backoff_divisor, "window back-off divisor");
  app.add_option("-d", a.opts.backoff_delay_ms, "back-off delay in ms");
  app.add_option("-w", a.opts.window_size, "maximum window size");
  app.add_option("-o", a.olt_id, "OLT MAC address");
  app.add_flag("-p", process_mode, "run the downloads as processes");
  app.add_flag("-t", thread_mode, "run the downloads as threads");
  app.add_flag("-q", a.opts.quiet, "quiet");
  app.add_option("-r", a.opts.max_retries, "maximum retries");
  app.add_flag("-x", a.opts.extended, "extended OMCI");
  app.add_flag("-v", a.opts.verbose, "verbosity (repeatable)");
  app.add_option("--job", job_fds, "run one job of the manager on these descriptors");
  app.add_option("--end-timeout", end_timeout_s, "end-download time-out in s (0: automatic)");
  app.add_option("--omci-timeout", omci_timeout_s, "OMCI response time-out in s");
  app.add_flag("--ensure-min", a.opts.ensure_min, "pad DPoE frames to the minimum size");
  app.add_option("--netns", netns, "management network namespace");

  CLI::App* dpoe_cmd = app.add_subcommand(
      "dpoe", "Sends a firmware file to a DPoE ONU with the file transfer, then resets the ONU.");
  std::string dpoe_file, dpoe_target;
  const char* env_iface = std::getenv("ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE");
  std::string dpoe_iface = env_iface ? env_iface : "";
  int dpoe_verbose = 0;
  CLI::Option* dpoe_file_opt = dpoe_cmd->add_option("-f", dpoe_file, "firmware file (required)");
  CLI::Option* dpoe_iface_opt = dpoe_cmd->add_option(
      "-i", dpoe_iface, "management interface (required unless ORVIK_DEFAULT_MANAGED_DEVICE_INTERFACE is set)");
  CLI::Option* dpoe_target_opt = dpoe_cmd->add_option("-t", dpoe_target, "target ONU MAC address (required)");
  dpoe_cmd->add_flag("-v", dpoe_verbose, "verbosity (repeatable)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  a.opts.end_download_timeout = common::Clock::seconds(end_timeout_s);
  a.opts.omci_timeout = common::Clock::seconds(omci_timeout_s);
  // The first missing required option, named; exit code 2 like every usage error.
  auto missing = [](std::initializer_list<std::pair<CLI::Option*, bool>> opts) -> int {
    for (const auto& [o, given] : opts) {
      if (given) continue;
      std::cerr << "onu_fw_upgrade: " << o->get_name() << " is required\nRun with --help for more information.\n";
      return 2;
    }
    return 0;
  };
  if (dpoe_cmd->parsed()) {
    if (int rc = missing({{dpoe_file_opt, dpoe_file_opt->count() > 0},
                          {dpoe_iface_opt, !dpoe_iface.empty()},
                          {dpoe_target_opt, dpoe_target_opt->count() > 0}}))
      return rc;
    return dpoe_transfer_main(dpoe_file, dpoe_iface, dpoe_target, dpoe_verbose, settings.clock);
  }
  if (int rc = missing({{entity, entity->count() > 0},
                        {file, file->count() > 0},
                        {iface, iface->count() > 0},
                        {onu_opt, onu_opt->count() > 0}}))
    return rc;
  if (!netns.empty()) a.opts.mgmt_netns = netns;
  if (!a.opts.quiet) {
    try {
      orvik_logger_init();
    } catch (const std::exception& e) {
      std::cerr << "logger: " << e.what() << "\n";
    }
  }

  common::RealClock clock;
  if (!job_fds.empty()) {
    int fds[3];
    if (!parse_fds(job_fds, fds)) {
      std::cerr << "--job needs three descriptors: " << job_fds << "\n";
      return 2;
    }
    a.onu_id = onus;
    auto status_q = MailboxQueue::adopt(fds[0], fds[1]);
    auto result_q = MailboxQueue::adopt(fds[2], -1);
    const JobRunner runner = settings.runner ? settings.runner : JobRunner(run_firmware_download);
    auto out = run_upgrade_job(a, runner, status_q.get(), result_q.get(), UpgradeModeEnum::Process, clock);
    return out.ok ? 0 : exit_code_of(out.code);
  }

  const auto onu_list = split_list(onus);
  if (onu_list.empty()) {
    std::cerr << "no ONU id given\n";
    return 2;
  }
  if (process_mode && thread_mode) {
    std::cerr << "-p and -t exclude each other\n";
    return 2;
  }
  const UpgradeModeEnum mode =
      process_mode ? UpgradeModeEnum::Process : thread_mode ? UpgradeModeEnum::Thread : UpgradeModeEnum::Inline;
  if (mode == UpgradeModeEnum::Inline && onu_list.size() != 1) {
    std::cerr << "inline mode downloads to one ONU\n";
    return 2;
  }
  UpgradeManager::Settings ms;
  ms.helper_path = settings.helper_path.empty() ? self_exe() : settings.helper_path;
  ms.runner = settings.runner;
  UpgradeManager mgr(mode, ms);

  if (mode == UpgradeModeEnum::Inline) {
    auto out = mgr.download_firmware(a.interface, a.olt_id, onu_list[0], a.entity_id, a.file, a.opts);
    if (out.ok) {
      std::cout << "Firmware download completed successfully." << std::endl;
      return 0;
    }
    std::cout << "Firmware download failed with fx_code '" << cli_code_text(out.code) << "'." << std::endl;
    return exit_code_of(out.code);
  }

  bool all_started = true;
  for (const auto& onu : onu_list) {
    auto out = mgr.download_firmware(a.interface, a.olt_id, onu, a.entity_id, a.file, a.opts);
    all_started = all_started && out.ok;
  }
  std::cout << "Waiting for firmware upgrades to compete..." << std::endl;
  while (!settled([&] { return mgr.get_inprogress(); }, clock).empty()) clock.sleep_for(std::chrono::seconds(1));
  std::cout << "All upgrades completed." << std::endl;

  nlohmann::ordered_json failed_code;  // null while everything succeeded
  for (const auto& onu : settled([&] { return mgr.get_completed(a.olt_id); }, clock)) {
    auto st = mgr.get_status(a.olt_id, onu);
    if (st.value("Status", "") == "Success") {
      std::cout << "SUCCESS: ONU " << onu << " firmware upgrade file " << a.file << " to bank " << a.entity_id
                << " successfully completed" << std::endl;
    } else {
      auto code = fx_code_value(st.value("FX Code", ""));
      std::cout << "ERROR:  ONU " << onu << " firmware upgrade file " << a.file << " to bank " << a.entity_id
                << " failed(" << cli_code_text(code) << ")" << std::endl;
      if (failed_code.is_null()) failed_code = code;
    }
    mgr.cleanup(a.olt_id, onu);
  }
  if (!all_started && failed_code.is_null()) failed_code = "start failed";
  if (failed_code.is_null()) {
    std::cout << "Firmware download completed successfully." << std::endl;
    return 0;
  }
  std::cout << "Firmware download failed with fx_code '" << cli_code_text(failed_code) << "'." << std::endl;
  return exit_code_of(failed_code);
}

}  // namespace wuro
