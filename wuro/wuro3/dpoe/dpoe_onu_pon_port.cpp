/*
 * Turns rule templates, counter reads and laser-off requests for an ONU's network-facing port into
 * calls on the OAM transport that the owning ONU hands out. Each request looks the transport up
 * afresh through the weak reference to the ONU. Counter reads and the laser call stop with an
 * ERROR when there is none, while the rule calls hand the null pointer on to the shared rule
 * helpers. The set and clear calls for a rule build it with the same template function, so equal
 * arguments name the same rule. Callers read dev_rc, through getLastReturnCode, to learn how the
 * last request ended.
 */
#include "wuro/wuro3/dpoe/dpoe_onu_pon_port.h"

#include <fmt/format.h>

#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/dpoe/dpoe_onu.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

json to_user_port_queue(int port) {
  return json::array({{{"result_type", "Forward"}},
                      {{"result_type", "Queue"}, {"object_type", "User Port"}, {"object_instance", port}, {"queue_number", 0}}});
}

}  // namespace

// The rule matches on the one-byte link index, not on the LLID itself: lidx 2 and port 0 give
// "LLID Index == 2", forwarded to queue 0 of User Port 0.
json dpoe_pon_default_rule(int lidx, int port) {
  return {{"precedence", 10},
          {"clauses",
           json::array({{{"field_code", "LLID Index"},
                         {"field_instance", 0},
                         {"operator", "=="},
                         {"match_value_length", 1},
                         {"match_value", lidx}}})},
          {"results", to_user_port_queue(port)}};
}

// The LLID value needs a two-byte match: 6014 is 0x177E and would not fit the single byte used for
// a link index.
json dpoe_pon_multicast_rule(int llid, int port) {
  return {{"precedence", 10},
          {"clauses",
           json::array({{{"field_code", "LLID Value"},
                         {"field_instance", 0},
                         {"operator", "=="},
                         {"match_value_length", 2},
                         {"match_value", llid}}})},
          {"results", to_user_port_queue(port)}};
}

// The parameter is moved into the base class, so the body must lock the inherited onu member; o is
// empty by then.
DpoeOnuPonPort::DpoeOnuPonPort(int n, std::weak_ptr<Onu> o) : OnuPonPort(n, std::move(o)) {
  auto u = onu.lock();
  log_ctxt = fmt::format("{}PON Port {} ", u ? u->log_ctxt : std::string(), number);
}

// Null when the ONU is already gone and also when it is not a DpoeOnu.
std::shared_ptr<DpoeOnu> DpoeOnuPonPort::getDpoeOnu() const { return std::dynamic_pointer_cast<DpoeOnu>(onu.lock()); }

namespace {
std::shared_ptr<dpoe::Wuro_Dpoe_Messages> transport_of(const DpoeOnuPonPort& p) {
  auto u = p.getDpoeOnu();
  return u ? u->getOamTransport() : nullptr;
}
}  // namespace

json DpoeOnuPonPort::getPktCounters() {
  auto t = transport_of(*this);
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  auto r = t->get_onu_pon_pkt_counters();
  dev_rc = r.rc;
  return r.counters;
}

json DpoeOnuPonPort::getXcastCounters() {
  auto t = transport_of(*this);
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return json::object();
  }
  auto r = t->get_onu_pon_xcast_counters();
  dev_rc = r.rc;
  return r.counters;
}

// The time is checked only for a timed switch-off; with permanent set, time_msecs is ignored.
// 65535 is the permanent marker, which is why a timed request ends at 65534.
bool DpoeOnuPonPort::disableLaser(long long time_msecs, bool permanent) {
  if (!permanent && (time_msecs < kLaserOffMinMs || time_msecs > kLaserOffMaxMs)) {
    ERROR("{} Time to disable laser ({}) must be between {}-{}", log_ctxt, time_msecs, kLaserOffMinMs, kLaserOffMaxMs);
    return false;
  }
  auto t = transport_of(*this);
  if (!t) {
    ERROR("{} Unable to acquire ONU OAM Transport", log_ctxt);
    return false;
  }
  const long long value = permanent ? kLaserOffPermanent : time_msecs;
  // The laser goes dark: no answer can come back.
  return t->set_attribute("DPoE Actions", "Laser Tx Power Off", value, "Network PON Port", 0, std::chrono::seconds(3),
                          false)
      .ok();
}

// The local shared pointer keeps the transport alive while the helper works with the raw one.
bool DpoeOnuPonPort::addRule(const json& rule) {
  auto t = transport_of(*this);
  return dpoe_add_port_rule(port(t.get()), rule);
}

bool DpoeOnuPonPort::removeRule(const json& rule) {
  auto t = transport_of(*this);
  return dpoe_remove_port_rule(port(t.get()), rule);
}

// Reads the dev_rc of the request just made, so it must be called before another request replaces
// it.
void DpoeOnuPonPort::logTemplateFailure(const char* text) {
  if (dev_rc == kDpoeRcUnsupported)
    WARNING("{} {}", log_ctxt, text);
  else
    ERROR("{} {}", log_ctxt, text);
}

bool DpoeOnuPonPort::setDefaultDataPassingRule(int lidx, int port_num) {
  if (addRule(dpoe_pon_default_rule(lidx, port_num))) return true;
  logTemplateFailure("Unable to add default Downstream Data Passing rule");
  return false;
}

bool DpoeOnuPonPort::clearDefaultDataPassingRule(int lidx, int port_num) {
  if (removeRule(dpoe_pon_default_rule(lidx, port_num))) return true;
  logTemplateFailure("Unable to clear default Downstream Data Passing rule");
  return false;
}

bool DpoeOnuPonPort::setMulticastRule(int llid, int port_num) {
  if (!addRule(dpoe_pon_multicast_rule(llid, port_num))) {
    ERROR("{} Unable to add Downstream Multicast Receive rule", log_ctxt);
    return false;
  }
  INFO("{} Set Multicast Rule for LLID {}", log_ctxt, llid);
  return true;
}

bool DpoeOnuPonPort::clearMulticastRule(int llid, int port_num) {
  if (!removeRule(dpoe_pon_multicast_rule(llid, port_num))) {
    ERROR("{} Unable to clear Downstream Multicast Receive rule", log_ctxt);
    return false;
  }
  INFO("{} Cleared Multicast Rule for LLID {}", log_ctxt, llid);
  return true;
}

bool DpoeOnuPonPort::clearPortRules() {
  auto t = transport_of(*this);
  return dpoe_clear_port_rules(port(t.get()), "Unable to clear Port Rules on Network Port");
}

// Null rules mean "not read yet" and lead to a request even without forceUpdate; an empty array is
// a valid cached answer.
json DpoeOnuPonPort::getPortRules(bool forceUpdate) {
  // A cached answer needs no transport.
  if (rules.is_array() && !forceUpdate) return rules;
  auto t = transport_of(*this);
  return dpoe_get_port_rules(port(t.get()), forceUpdate);
}

json DpoeOnuPonPort::getLastReturnCode(bool raw) const {
  if (raw) return dev_rc ? json(*dev_rc) : json(nullptr);
  if (!dev_rc) return "Unknown";
  // A code that the table does not name comes back as decimal text, not hexadecimal.
  if (auto n = dpoe::DPoEVariableResponseEnum.find(static_cast<std::uint32_t>(*dev_rc))) return std::string(*n);
  return std::to_string(*dev_rc);
}

}  // namespace wuro
