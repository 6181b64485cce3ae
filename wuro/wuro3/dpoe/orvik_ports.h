#pragma once
// The ports of the maker's own EPON ONU: the PON port and the one user port
// add a full counter read over the maker's counter branch, and the user
// port writes its queues with the maker's own messages.
//
// Owner thread only (the ONU's), like the ports they extend.

#include <nlohmann/json.hpp>

#include <memory>

#include "wuro/wuro3/dpoe/dpoe_onu_pon_port.h"
#include "wuro/wuro3/dpoe/dpoe_queue_config.h"
#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

namespace wuro {

class OrvikOnuPonPort : public DpoeOnuPonPort {
 public:
  using DpoeOnuPonPort::DpoeOnuPonPort;

  // The PON counters with "RX Total Octets" and "TX Total Octets" (unicast
  // plus multi/broadcast, a missing part counting 0); empty without a
  // transport.
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true);
};

class OrvikUniPort : public DpoeUniPort {
 public:
  using DpoeUniPort::DpoeUniPort;

  // The Ethernet counters of this user port; empty without a transport.
  nlohmann::ordered_json getAllCounters(bool suppress_zeroes = true);
  // Replaces this port's entry of the ONU's queue configuration and writes
  // it through the ONU, which puts the cleared port rules back.
  bool setQueues(const DpoeLlidQueueConfig::Queues& queues);
};

}  // namespace wuro
