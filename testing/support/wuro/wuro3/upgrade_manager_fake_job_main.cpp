// The upgrade manager's helper program with a scripted download in place of
// the real ones, for the manager's process-mode tests. The file argument
// picks the script:
//   ok          three "Downloading" records, then "Success"; ok, code 0
//   fail        a "Failed" record; not ok, code 6
//   throw       throws "boom"
//   die         one "Downloading" record, then exits without a result
//   gate:PATH   "Downloading" until PATH exists (at most 30 s), then as ok
//   echo        a "Success" record whose "FX Code" holds the job's arguments as JSON

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "wuro/wuro3/upgrade_manager_cli.h"

namespace {

wuro::FwUpgradeStatus record(const wuro::FwDownloadArgs& a, const char* status, int progress, std::string fx) {
  return wuro::FwUpgradeStatus{{"Bank", a.entity_id},     {"Current Window", 0},
                               {"File", a.file},          {"FX Code", fx},
                               {"Negotiated Window", 0},  {"PID", static_cast<long>(::getpid())},
                               {"Progress", progress},    {"Retries", 0},
                               {"Sent Blocks", progress}, {"Status", status},
                               {"Total Blocks", 100},     {"Upgrade Duration", "0:00:01"}};
}

wuro::DownloadOutcome scripted(const wuro::FwDownloadArgs& a, const wuro::StatusPost& post) {
  auto send = [&](const wuro::FwUpgradeStatus& r) {
    if (post) post(r);
  };
  const std::string& f = a.file;
  if (f == "ok" || f.rfind("gate:", 0) == 0) {
    if (f != "ok") {
      const std::string path = f.substr(5);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      struct stat st;
      while (::stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end) {
        send(record(a, "Downloading", 1, wuro::fx_code_text("", 0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (int p : {33, 66, 100}) send(record(a, "Downloading", p, wuro::fx_code_text("Success", 0)));
    send(record(a, "Success", 100, wuro::fx_code_text("Success", 0)));
    return {true, 0};
  }
  if (f == "fail") {
    send(record(a, "Failed", 40, wuro::fx_code_text("Device Busy", 6)));
    return {false, 6};
  }
  if (f == "throw") throw std::runtime_error("boom");
  if (f == "die") {
    send(record(a, "Downloading", 10, wuro::fx_code_text("", 0)));
    ::_exit(9);
  }
  if (f == "echo") {
    const auto& o = a.opts;
    nlohmann::ordered_json j = {{"interface", a.interface},
                                {"olt", a.olt_id},
                                {"onu", a.onu_id},
                                {"entity", a.entity_id},
                                {"window", o.window_size},
                                {"divisor", o.backoff_divisor},
                                {"delay", o.backoff_delay_ms},
                                {"retries", o.max_retries},
                                {"verbose", o.verbose},
                                {"quiet", o.quiet},
                                {"end_timeout", common::Clock::in_seconds(o.end_download_timeout)},
                                {"omci_timeout", common::Clock::in_seconds(o.omci_timeout)},
                                {"ensure_min", o.ensure_min},
                                {"netns", o.mgmt_netns ? nlohmann::ordered_json(*o.mgmt_netns) : nullptr},
                                {"extended", o.extended}};
    auto r = record(a, "Success", 100, j.dump());
    send(r);
    return {true, 0};
  }
  return {false, "unknown script"};
}

}  // namespace

int main(int argc, char** argv) {
  wuro::UpgradeCliSettings s;
  s.runner = scripted;
  return wuro::onu_fw_upgrade_main(argc, argv, s);
}
