#pragma once
// The OLT and ONU worker threads. An OLT worker takes one OLT work entry at a
// time and runs the OLT pass for it (or the Type-B pass for a pair); an ONU
// worker takes one ONU entry and runs the ONU pass.

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "common/thread.h"
#include "veltrin/devices/work_queues.h"

namespace veltrin {

class ControllerAttrs;

// What the workers need of the device library and of the passes: whether the
// library knows a device, and the passes themselves. The controller wires
// the device library's API object and the pass functions behind it. Called
// from every worker thread at once.
class WorkerPasses {
 public:
  virtual ~WorkerPasses() = default;
  virtual bool has_olt(const std::string& olt_mac) = 0;
  virtual bool has_onu(const std::string& olt_mac, const std::string& onu_id) = 0;
  virtual void olt_main(const std::string& olt_mac, const std::string& active_mac, bool gather_stats_cycle,
                        ControllerAttrs& attrs, bool is_new, bool typeb) = 0;
  virtual void cntl_process_olts_typeb(bool gather_stats_cycle, const nlohmann::ordered_json& protect_pair,
                                       const std::vector<std::string>& olt_macs,
                                       const std::vector<std::string>& new_olt_addrs, ControllerAttrs& attrs) = 0;
  virtual void onu_main(ControllerAttrs& attrs, const OnuWorkItem& entry) = 0;
};

// Owner thread only; the thread it starts reads the queue, the attributes
// and the passes, which outlive it. stop and finish never block; the
// destructor joins, which takes at most the current entry.
class OltWorker {
 public:
  OltWorker(int number, OltWorkQueue& queue, ControllerAttrs& attrs, WorkerPasses& passes);
  ~OltWorker();
  OltWorker(const OltWorker&) = delete;
  OltWorker& operator=(const OltWorker&) = delete;

  void start();
  void stop();
  void finish() { stop(); }
  void join() { thread_.join(); }
  bool is_running() const { return running_.load(); }
  int number() const { return number_; }

 private:
  void run(std::stop_token st);
  void process(OltWorkEntry entry);

  int number_;
  OltWorkQueue& queue_;
  ControllerAttrs& attrs_;
  WorkerPasses& passes_;
  std::atomic<bool> running_{false};
  common::OwnedThread thread_;
};

// Owner thread only, as OltWorker. While its thread runs it is attached to
// the queue as a consumer.
class OnuWorker {
 public:
  OnuWorker(int number, OnuWorkQueue& queue, ControllerAttrs& attrs, WorkerPasses& passes);
  ~OnuWorker();
  OnuWorker(const OnuWorker&) = delete;
  OnuWorker& operator=(const OnuWorker&) = delete;

  void start();
  void stop();
  void finish() { stop(); }
  void join() { thread_.join(); }
  bool is_running() const { return running_.load(); }
  int number() const { return number_; }

 private:
  void run(std::stop_token st);
  void process(OnuWorkItem& entry);

  int number_;
  OnuWorkQueue& queue_;
  ControllerAttrs& attrs_;
  WorkerPasses& passes_;
  std::atomic<bool> running_{false};
  common::OwnedThread thread_;
};

}  // namespace veltrin
