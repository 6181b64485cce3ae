#pragma once
// Answers IEEE 1904.2 UMT Solicits of other stations on the management
// network with a Hello naming this controller as a management entity, its
// Tunnel List the OLTs it manages, so that OLTs and other controllers learn
// who manages which OLT.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/thread.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/sockets.h"

namespace wuro {

// The Hello attributes of a management entity managing `olts`, in the order
// they go on the wire.
nlohmann::ordered_json solicit_hello_attributes(const std::string& network_id, const std::vector<std::string>& olts);

// Owner thread only for start and stop; the receive loop runs on its own
// thread and only reads through the functions it was given, which must be
// callable from any thread.
class SolicitListener {
 public:
  struct Options {
    // Shared: the interface's UMT discovery thread, also read by discovery.
    std::shared_ptr<Umt_Discovery_Sniffer_Thread> sniffer;
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // shared: one value serves every thread
    std::function<std::vector<std::string>()> olt_macs;   // snapshot of the managed OLTs, in list order
    std::function<std::string()> network_id;              // our UMT network id
    std::shared_ptr<TransmitSocket> socket;               // shared; none: the sender opens its own
    common::Clock* clock = nullptr;
    // At most one Solicit is answered per period.
    common::Clock::duration period = std::chrono::seconds(1);
  };

  explicit SolicitListener(Options o);
  ~SolicitListener() { stop(); }
  SolicitListener(const SolicitListener&) = delete;
  SolicitListener& operator=(const SolicitListener&) = delete;

  void start();
  // Ask the loop to end; never blocks.
  void finish();
  // finish() and join: the loop wakes at once from its wait.
  void stop();
  bool running() const { return thread_.running(); }

  // The Hello for a Solicit frame, or nullopt when it is not answered: not a
  // Solicit, sent from our own interface, or for another network. Also used
  // by the loop.
  std::optional<Bytes> hello_for(ByteView solicit) const;
  int hellos_sent() const;

 private:
  void run(std::stop_token st);
  common::Clock& clock() const { return o_.clock ? *o_.clock : common::default_clock(); }

  Options o_;
  mutable std::mutex m_;
  std::condition_variable cv_;  // wakes the period wait on stop
  bool stopping_ = false;
  int hellos_ = 0;
  common::OwnedThread thread_;
};

}  // namespace wuro
