#pragma once
// Test helper: the controller's logger set up with every handler writing into
// a temporary directory, so tests read what the collections layer logs
// through a LogCapture on "Veltrin". Owner thread only.

#include <string>

#include "common/init_file.h"
#include "testing/support/common/logging_testing.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/version.h"

namespace veltrin::testing {

class ControllerLogFixture {
 public:
  ControllerLogFixture() {
    nlohmann::ordered_json init = common::init_file_defaults(VERSION);
    init["Logging"]["Directory"] = dir_.file("log");
    VeltrinLogDestinations d;
    d.file_path = dir_.file("veltrin.log");
    d.syslog_socket = dir_.file("no-syslog.sock");
    d.console = console_.f;
    d.fallback_console = console_.f;
    d.print = console_.f;
    cntl_log_init(init, d);
  }
  // The handlers write to this object's stream, which closes with it.
  ~ControllerLogFixture() {
    for (const char* name : {"", "Veltrin"}) common::logging::get_logger(name).set_handlers({});
  }
  ControllerLogFixture(const ControllerLogFixture&) = delete;
  ControllerLogFixture& operator=(const ControllerLogFixture&) = delete;

 private:
  common::logging::TempDir dir_;
  common::logging::Stream console_;
};

}  // namespace veltrin::testing
