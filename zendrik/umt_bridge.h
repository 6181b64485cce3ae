#pragma once
// UmtBridge: the relay's start-up in its fixed order, the dispatch loop of
// received frames and the orderly stop.
//
// start and close: the main thread. request_shutdown: any thread (the
// signal watcher); it only sets the shutdown event and ends waits.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"

namespace zendrik {

class UmtMongo;
class MongoChangeListener;
class UmtRxThread;
class ReceiveQueue;
class Dispatcher;
class FDB;
class FDBCleanup;
class FdbStore;
class ZendrikLogging;
class StatsThread;
class LogPollThread;
class Dhcpv4Sidecar;
class Dhcpv6Sidecar;
class PppoeSidecar;
class EapolSidecar;

// A start-up failure the bridge reports: it ends the start-up, and the
// process exits with status 1 so that the supervisor restarts it.
class BridgeStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultVethPrefix = "orvikvirt";
// The test hook of a fault in a thread: when this environment variable
// names a relay thread ("FDB"), that thread throws at its next pass. For
// tests of the exception report only; nothing sets it in production.
inline constexpr const char* kTestFaultThreadEnv = "ZENDRIK_TEST_FAULT_THREAD";

// The path of `ip`: the PATH entry, else the system folders' (a root
// shell's PATH may lack sbin); empty when there is none.
std::string find_ip_program();

// One run of a veth command; what the logs and the callers need.
struct VethCommandRun {
  std::vector<std::string> argv;
  bool started = false;
  int status = -1;  // exit status when it ran
  std::string error;
};
// Runs each command to completion in the caller's namespace (argument
// vector, no shell), logging "{what} CMD: {}" and "{what} CMD Output: {}"
// at DEBUG. Stops at the first one that cannot be run and returns the runs.
std::vector<VethCommandRun> run_veth_commands(const std::string& ip, const std::vector<std::vector<std::string>>& cmds,
                                              const char* what);

class UmtBridge {
 public:
  static constexpr common::Clock::duration kRetryWait = std::chrono::seconds(1);
  static constexpr common::Clock::duration kQueueWait = std::chrono::seconds(1);

  // `init`: the init document with "JSON File"; `version`: the release text.
  UmtBridge(nlohmann::ordered_json init, std::string version, common::Clock& clock = common::default_clock());
  ~UmtBridge();
  UmtBridge(const UmtBridge&) = delete;
  UmtBridge& operator=(const UmtBridge&) = delete;

  // The start-up steps, then the dispatch loop until shutdown. Returns on
  // shutdown; throws BridgeStartError (or what a step raised) on failure.
  void start();
  // Stops everything in order, then removes the veth pair. Idempotent.
  void close();
  void request_shutdown();
  bool shutdown_requested() const { return shutdown_.load(); }
  bool logging_initialised() const { return logging_ != nullptr; }

  // Names of the veth ends from the prefix.
  std::string eap_interface() const { return prefix_ + "eap"; }
  std::string umt_interface() const { return prefix_ + "umt"; }

 private:
  void init_logging();
  bool wait_for_controller_id();
  void start_database();
  bool wait_for_cntl_cfg();
  void create_veth_pair();
  void remove_veth_pair();
  void create_relays();
  void dispatch_loop();
  // Waits one retry interval; false when shutdown came.
  bool retry_wait();

  nlohmann::ordered_json init_;
  const std::string version_;
  common::Clock& clock_;
  std::string json_file_;
  std::string controller_id_;
  std::string prefix_ = kDefaultVethPrefix;
  bool auth_ = false, dhcpv4_ = false, dhcpv6_ = false, pppoe_ = false;
  bool veth_created_ = false;
  bool closed_ = false;

  std::atomic<bool> shutdown_{false};
  std::mutex wait_m_;
  std::condition_variable wait_cv_;
  std::mutex db_m_;  // guards the database's start against request_shutdown
  bool db_starting_ = false;

  // Declared in the order they start: they go in reverse, each after what
  // depends on it.
  std::unique_ptr<ZendrikLogging> logging_;
  std::unique_ptr<UmtMongo> db_;
  std::unique_ptr<MongoChangeListener> listener_;
  std::unique_ptr<StatsThread> stats_;
  std::unique_ptr<ReceiveQueue> queue_;
  std::unique_ptr<UmtRxThread> rx_;
  std::unique_ptr<LogPollThread> log_poll_;
  std::unique_ptr<FdbStore> fdb_store_;
  std::unique_ptr<FDB> fdb_;
  std::unique_ptr<FDBCleanup> fdb_cleanup_;
  std::unique_ptr<Dhcpv4Sidecar> dhcpv4_relay_;
  std::unique_ptr<Dhcpv6Sidecar> dhcpv6_relay_;
  std::unique_ptr<PppoeSidecar> pppoe_relay_;
  std::unique_ptr<EapolSidecar> eapol_relay_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace zendrik
