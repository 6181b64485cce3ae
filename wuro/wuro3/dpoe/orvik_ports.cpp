/*
 * Reads counters and changes queues for the ports of one ONU, going through the ONU object on
 * every call. Both counter reads log an error and return an empty object when there is no OAM
 * transport, and otherwise leave the reply's return code in dev_rc. The queue change is a read,
 * modify and write of the ONU's queue configuration.
 */
#include "wuro/wuro3/dpoe/orvik_ports.h"

#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// The contains check must come first: operator[] on a const json must not be used with a missing
// key.
long long orvik_counter_of(const json& c, const char* key) {
  return c.contains(key) && c[key].is_number_integer() ? c[key].get<long long>() : 0;
}

}  // namespace

json OrvikOnuPonPort::getAllCounters(bool suppress_zeroes) {
  auto u = getDpoeOnu();
  auto t = u ? u->getOamTransport() : nullptr;
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  auto r = t->get_onu_pon_counters(suppress_zeroes);
  dev_rc = r.rc;
  json c = r.counters.is_object() ? r.counters : json::object();
  const long long rx = orvik_counter_of(c, "RX Unicast Octets") + orvik_counter_of(c, "RX Multi/Broadcast Octets");
  const long long tx = orvik_counter_of(c, "TX Unicast Octets") + orvik_counter_of(c, "TX Multi/Broadcast Octets");
  // With unicast 100 and multi/broadcast 20 the total is 120. A zero total is left out only when
  // zeroes are suppressed.
  if (rx != 0 || !suppress_zeroes) c["RX Total Octets"] = rx;
  if (tx != 0 || !suppress_zeroes) c["TX Total Octets"] = tx;
  return c;
}

json OrvikUniPort::getAllCounters(bool suppress_zeroes) {
  auto u = getDpoeOnu();
  auto t = u ? u->getOamTransport() : nullptr;
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  auto r = t->get_onu_uni_counters(static_cast<std::uint32_t>(number), suppress_zeroes);
  dev_rc = r.rc;
  return r.counters;
}

bool OrvikUniPort::setQueues(const DpoeLlidQueueConfig::Queues& queues) {
  auto u = getDpoeOnu();
  auto cfg = u ? u->getLlidQueueConfig() : std::nullopt;
  if (!cfg) {
    ERROR("{} Unable to get current Port Queue configuration - Unable to change queues", log_ctxt);
    return false;
  }
  // Changes only the local copy; nothing is sent before the write below.
  if (!cfg->setPortQueues(number, queues)) {
    ERROR("{} Unable to modify Port queues", log_ctxt);
    return false;
  }
  // One attempt; the ONU's write notes the default rules before it clears
  // the port rules and puts them back afterwards, whatever the result.
  if (!u->setLlidQueueConfig(*cfg)) {
    ERROR("{} Unable to modify Port Queue configuration - Unable to change queues", log_ctxt);
    return false;
  }
  return true;
}

}  // namespace wuro
