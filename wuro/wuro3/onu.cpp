/*
 * Keeps the state that all ONU types share: the link list, the port objects, the exported
 * variables and a bounded event table. The link calls take `lock` and back out when tryLock()
 * fails, so a caller must expect a refusal or an empty list. Events enter through appendEvent()
 * and leave oldest first through getEvent() or getEventTable(). Ports refer to their ONU weakly
 * and still report when it is gone.
 */
#include "wuro/wuro3/onu.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "wuro/lib/tracecall.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;

// `options` stays null if the ONU has expired, or if a port is built inside the ONU's constructor,
// where weak_from_this() is still empty.
UniPort::UniPort(int n, std::weak_ptr<Onu> o) : number(n), onu(std::move(o)) {
  if (auto u = onu.lock()) options = u->getOptions();
}

void UniPort::dump() {
  auto u = onu.lock();
  std::fputs(fmt::format("Number:  {}\nONU:     {}\n\n", number, u ? u->address : "None").c_str(), stdout);
}

json UniPort::getInfo() {
  auto u = onu.lock();
  return json{{"Number", number}, {"ONU", u ? json(u->address) : json(nullptr)}};
}

// The log prefix is copied once; a later change of the ONU's log_ctxt does not reach the port.
OnuPonPort::OnuPonPort(int n, std::weak_ptr<Onu> o) : number(n), onu(std::move(o)) {
  if (auto u = onu.lock()) {
    options = u->getOptions();
    log_ctxt = fmt::format("{}PON Port {} ", u->log_ctxt, number);
  } else {
    log_ctxt = fmt::format("PON Port {} ", number);
  }
}

void OnuPonPort::dump() {
  auto u = onu.lock();
  std::fputs(fmt::format("Number:  {}\nONU:     {}\n\n", number, u ? u->address : "None").c_str(), stdout);
}

json OnuPonPort::getInfo() {
  auto u = onu.lock();
  return json{{"Number", number}, {"ONU", u ? json(u->address) : json(nullptr)}};
}

Onu::Onu(std::string_view address, std::shared_ptr<const Options> options, const std::shared_ptr<Olt>& o)
    : Device(address, std::move(options)), olt(o), lock(false, o ? &o->clock() : nullptr),
      clock_(o ? &o->clock() : nullptr) {
  isOlt = false;
  if (o) {
    if (auto m = o->getPonMode()) ponMode = std::string(*m == PonMode::EPON ? "EPON" : "GPON");
  }
}

Onu::~Onu() = default;

common::Clock& Onu::clock() const { return clock_ ? *clock_ : common::default_clock(); }

void Onu::cleanup() {
  ports.clear();
  ponPort.reset();
}

std::optional<std::uint32_t> Onu::mgmtLinkId() const {
  if (auto l = getMgmtLink()) return l->linkId;
  return std::nullopt;
}

// The base ignores the flag and leaves `links` as it is.
void Onu::removeFromOlt(bool) { cleanup(); }

std::shared_ptr<UniPort> Onu::getUniPort(int portNum) const {
  for (const auto& p : ports)
    if (p && p->getPortNumber() == portNum) return p;
  return nullptr;
}

std::vector<Onu::ClassVariable> Onu::classVariables() const {
  json link_ids = json::array();
  // getLinks() is not const because it takes `lock`; a busy lock shows here as an empty list.
  for (const auto& l : const_cast<Onu*>(this)->getLinks()) link_ids.push_back(l->linkId);
  json port_numbers = json::array();
  for (const auto& p : ports) port_numbers.push_back(p->getPortNumber());
  return {
      {"address", address},
      {"id", id},
      {"parentAddr", parentAddr ? json(*parentAddr) : json(nullptr)},
      {"isOlt", isOlt},
      {"mode", ponMode ? json(*ponMode) : json(nullptr)},
      {"links", link_ids},
      {"ports", port_numbers},
      {"ponPort", ponPort ? json(ponPort->getPortNumber()) : json(nullptr)},
      {"log_ctxt", log_ctxt},
      {"full_log_ctxt", full_log_ctxt},
      {"eventTableMaxSize", eventTableMaxSize},
      {"eventIndex", eventIndex},
      {"eventOverflow", eventOverflow},
  };
}

json Onu::getClassVariables() const {
  json out = json::object();
  for (auto& v : classVariables()) out[v.name] = v.secret ? json(std::string(kSecretMask)) : std::move(v.value);
  return out;
}

bool Onu::addLink(const std::shared_ptr<Link>& link) {
  if (!link) return false;
  if (!lock.tryLock()) return false;
  // Compares the links themselves, not the pointers, so a second object for an equal link is
  // refused too.
  const bool listed = std::any_of(links.begin(), links.end(), [&](const auto& l) { return *l == *link; });
  if (!listed) links.push_back(link);
  lock.unlock();
  if (listed) INFO("{} Link 0x{:08x} is already on ONU list.", log_ctxt, link->linkId);
  return !listed;
}

void Onu::removeLink(const std::shared_ptr<Link>& link) {
  if (!link || !lock.tryLock()) return;
  auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return *l == *link; });
  if (it != links.end()) links.erase(it);
  lock.unlock();
}

// Returns a copy so callers can walk it without the lock. Empty can mean no links or a busy lock.
std::vector<std::shared_ptr<Link>> Onu::getLinks() {
  std::vector<std::shared_ptr<Link>> copy;
  if (!lock.tryLock()) return copy;
  copy = links;
  lock.unlock();
  return copy;
}

// ---- event table ----

bool Onu::appendEvent(int type, std::string text, json detail) {
  json rec = json::object();
  // Counts dropped events too: with 32 entries stored from index 1, the 33rd is lost, and the next
  // one stored after a clear has index 34. The gap shows the loss.
  rec["index"] = eventIndex++;
  rec["timestamp"] = std::chrono::duration<double>(clock().wall_now().time_since_epoch()).count();
  rec["type"] = type;
  rec["text"] = std::move(text);
  rec["detail"] = std::move(detail);
  if (eventTable.size() >= eventTableMaxSize) {
    eventOverflow = true;
    return false;
  }
  eventTable.push_back(std::move(rec));
  return true;
}

bool Onu::getEventTableOverflow() { return std::exchange(eventOverflow, false); }

void Onu::setEventTableMaxSize(std::size_t size) {
  // Shrinking from 32 to 10 entries keeps the ten oldest.
  while (eventTable.size() > size) {
    eventTable.pop_back();
    eventOverflow = true;
  }
  eventTableMaxSize = size;
}

json Onu::getEventTable(bool clear) {
  json out = json::array();
  for (const auto& e : eventTable) out.push_back(e);
  // Leaves the overflow flag and the running index alone.
  if (clear) eventTable.clear();
  return out;
}

json Onu::getEvent(bool clear) {
  if (eventTable.empty()) return json::object();
  json e = eventTable.front();
  if (clear) eventTable.erase(eventTable.begin());
  return e;
}

}  // namespace wuro
