#pragma once
// Trace buffers as bounded files, and the router log (operator messages and
// syslog lines) as one file of JSON lines, all in the simulator's directory.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravel/platform/trace.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

using dravel::platform::Made;

// One buffer's records. Any thread.
class TraceStore {
 public:
  TraceStore(std::string name, std::string file, std::size_t size);
  void add(std::string_view place, std::string_view text);
  const std::string& file() const { return file_; }
  std::size_t size_limit() const { return size_; }
  std::vector<std::string> lines() const;
  // Real-time wait for a record holding `text`, counting from record `from`.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit, std::size_t from = 0) const;
  std::size_t count() const;  // records written since creation

 private:
  void rewrite_locked();
  std::string name_;
  std::string file_;
  std::size_t size_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;  // records dropped from the front
};

// Any thread.
class SimTrace final : public dravel::platform::TraceService {
 public:
  SimTrace(std::string dir, Faults& faults);
  Made<dravel::platform::TraceBuffer> tracebuf_init2(const std::string& name, std::size_t size) override;
  Status oper_errmsg(const dravel::platform::MessageDescriptor& descr, int severity,
                     const std::vector<std::string>& args) override;
  void zqr_syslog(int level, std::string_view text) override;

  // The store of a created buffer, or null.
  std::shared_ptr<TraceStore> buffer(const std::string& name) const;
  // The router log's entries in order, and a wait for one whose "text" holds `text`.
  std::vector<nlohmann::ordered_json> log() const;
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) const;
  const std::string& log_file() const { return log_file_; }

 private:
  void log_entry(nlohmann::ordered_json j);
  std::string dir_;
  std::string log_file_;
  Faults& faults_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<TraceStore>> buffers_;  // shared with the handles dravel holds
  std::vector<nlohmann::ordered_json> log_;
};

// The printf-style "%s" (and "%d") places of `format` filled with args in order.
std::string fill_format(std::string_view format, const std::vector<std::string>& args);

}  // namespace router_sim
