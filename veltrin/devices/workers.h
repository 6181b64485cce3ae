#pragma once
// The OLT and ONU worker threads: one worker template over two kinds of
// work. An OLT worker takes one OLT work entry at a time and runs the OLT
// pass for it (or the Type-B pass for a pair); an ONU worker takes one ONU
// entry and runs the ONU pass.

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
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

// What one worker's entries are processed with. Immutable after
// construction; the queue, attributes and passes outlive the worker.
template <class Queue>
struct WorkerParts {
  int number;
  Queue& queue;
  ControllerAttrs& attrs;
  WorkerPasses& passes;
};

// The OLT kind: entries of the OltWorkQueue, the OLT and Type-B passes.
struct OltWork {
  using Queue = OltWorkQueue;
  using Item = OltWorkEntry;
  static constexpr std::string_view kThreadName = "OLT Worker ";
  static void attach(Queue&) {}
  static void detach(Queue&) {}
  // Never throws; every OLT of the entry is reported done.
  static void process(const WorkerParts<Queue>& w, Item entry);
};

// The ONU kind: entries of the OnuWorkQueue, the ONU pass. While its thread
// runs, a worker is attached to the queue as a consumer.
struct OnuWork {
  using Queue = OnuWorkQueue;
  using Item = std::shared_ptr<OnuWorkItem>;
  static constexpr std::string_view kThreadName = "ONU Worker ";
  static void attach(Queue& q) { q.attach_worker(); }
  static void detach(Queue& q) { q.detach_worker(); }
  // Never throws; a waiting entry is marked Done and reported done.
  static void process(const WorkerParts<Queue>& w, Item entry);
};

// Owner thread only; the thread it starts reads the queue, the attributes
// and the passes, which outlive it. stop and finish never block; the
// destructor joins, which takes at most the current entry. The thread body
// runs through the process's exception hook.
template <class Kind>
class Worker {
 public:
  using Queue = typename Kind::Queue;

  Worker(int number, Queue& queue, ControllerAttrs& attrs, WorkerPasses& passes);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start();
  void stop();
  void finish() { stop(); }
  void join() { thread_.join(); }
  bool is_running() const { return running_.load(); }
  int number() const { return parts_.number; }

 private:
  void run(std::stop_token st);

  const WorkerParts<Queue> parts_;
  std::atomic<bool> running_{false};
  common::OwnedThread thread_;
};

using OltWorker = Worker<OltWork>;
using OnuWorker = Worker<OnuWork>;

extern template class Worker<OltWork>;
extern template class Worker<OnuWork>;

}  // namespace veltrin
