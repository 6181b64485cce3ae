#include "testing/peers/supervisord.h"

#include <stdexcept>

#include <fmt/format.h>

namespace testkit::peers {

std::string supervisord_config(const std::vector<SupervisedProgram>& programs) {
  std::string t = "[supervisord]\nnodaemon=true\n";
  for (const auto& p : programs) {
    if (p.name.find_first_of("[]\n\r") != std::string::npos || p.command.find_first_of("\n\r") != std::string::npos ||
        p.directory.find_first_of("\n\r") != std::string::npos)
      throw std::runtime_error("supervisord: a program's name, command or directory breaks the file's lines");
    t += fmt::format("[program:{}]\n", p.name);
    if (!p.directory.empty()) t += fmt::format("directory={}\n", p.directory);
    t += fmt::format("command={}\n", p.command);
    t += "stdout_logfile=/dev/fd/1\nstdout_logfile_maxbytes=0\nredirect_stderr=true\nautostart=true\n";
    if (p.startretries) t += fmt::format("startretries={}\n", p.startretries);
  }
  return t;
}

Supervisord::Supervisord(SupervisordOptions opts) : opts_(std::move(opts)) {
  write_file(config_file(), opts_.config_text.empty() ? supervisord_config(opts_.programs) : opts_.config_text);
  // The file as dravel writes it names no log or pid file: supervisord puts
  // them in its working directory, the temporary one here.
  proc_ = std::make_unique<PeerProcess>(
      SpawnOptions{{"supervisord", "-n", "-c", config_file()}, opts_.netns, {}, dir_.path()});
  if (!proc_->wait_for_output("supervisord started with pid", opts_.ready_limit))
    throw std::runtime_error("supervisord did not start; output:\n" + proc_->output());
}

Supervisord::~Supervisord() {
  // It stops its programs (each in its own process group) before it exits.
  if (proc_) proc_->stop(std::chrono::seconds(5));
}

bool Supervisord::wait_running(const std::string& program, Duration limit) {
  return proc_->wait_for_output(fmt::format("success: {} entered RUNNING state", program), limit);
}

}  // namespace testkit::peers
