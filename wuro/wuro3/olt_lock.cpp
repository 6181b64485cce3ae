// The management lock and reset detection.

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

constexpr int kForceTake = 1;
constexpr int kForceExpiry = 2;
constexpr std::uint32_t kRegisterReadFailed = 0xFFFFFFFF;

bool holds_marker(const json& cookies) {
  if (!cookies.is_array()) return false;
  for (const auto& c : cookies)
    if (c.is_object() && c.value("key", json()) == json(WURO_COOKIE_KEY)) return true;
  return false;
}

}  // namespace

bool Olt::writeManagementLock(int expires_in, int force, bool tuple_form) {
  auto m = getOamTransport();
  if (!m) return false;
  auto r = m->set_attribute("Device", "Management Lock", json{{"expires_in", expires_in}, {"force", force}}, "Device");
  if (r.ok()) return true;
  // No codes: the OLT did not answer, which the caller's result tells.
  if (!r.codes().empty()) {
    if (tuple_form)
      ERROR("OLT {}  Failed to set Management Lock to ({}, {}) - {}", address, expires_in, force,
            responseName(r.codes()));
    else
      ERROR("OLT {}  Failed to set Management Lock to {},{} - {}", address, expires_in, force, responseName(r.codes()));
  }
  return false;
}

bool Olt::takeover(const std::string& other_host) {
  if (!other_host.empty())
    INFO("OLT {}  Taking over OLT already being managed by Host {}", address, other_host);
  else
    INFO("OLT {}  Taking over OLT", address);
  if (!writeManagementLock(host_timeout(), kForceTake, true)) return false;
  takeover_olt_ = false;
  return true;
}

bool Olt::setManagementTimeout(int timeout) {
  if (timeout < 0 || timeout > MAX_MANAGEMENT_TIMEOUT) {
    ERROR("OLT {}  Management Timeout ({}) must be between 0 and {} seconds", address, timeout,
          MAX_MANAGEMENT_TIMEOUT);
    return false;
  }
  if (!writeManagementLock(timeout, kForceExpiry, true)) return false;
  host_timeout_ = timeout;
  return true;
}

bool Olt::releaseOlt() {
  const bool ok = setManagementTimeout(0);
  if (ok)
    INFO("OLT {}  Released from management control", address);
  else
    ERROR("OLT {}  Unable to release management control", address);
  return ok;
}

bool Olt::takeExclusiveControl(int timeout) {
  if (!writeManagementLock(timeout, kForceTake, false)) return false;
  host_timeout_ = timeout;
  return true;
}

void Olt::clearOltReset() {
  auto m = getOamTransport();
  if (!m) return;
  if (!chkFwVersion("R1.3.0")) {
    if (!m->send_reg_write_req(WURO_RESET_REGISTER, WURO_RESET_MARKER))
      ERROR("OLT {}  Failed to set the reset marker register", address);
    return;
  }
  // One read: a retry could overlap a slow answer.
  auto r = m->get_attribute("Device", "Cookies", "Device");
  if (!r.value().has_value() || !r.value().value().is_array()) return;
  // Empty fields read back as null; they are written back as empty texts.
  json cookies = json::array();
  for (const auto& c : r.value().value()) {
    json row = json::object();
    for (const char* field : {"key", "value"}) {
      json v = c.is_object() ? c.value(field, json()) : json();
      row[field] = v.is_string() ? v : json("");
    }
    cookies.push_back(std::move(row));
  }
  // The OLT's empty table is one row of empty fields.
  if (!cookies.empty() && cookies.front()["key"] == "") cookies = json::array();
  if (holds_marker(cookies)) return;
  cookies.push_back(WURO_COOKIE());
  auto w = m->set_attribute("Device", "Cookies", cookies, "Device");
  if (!w.ok() && !w.codes().empty()) ERROR("OLT {}  Failed to set Cookies - {}", address, responseName(w.codes()));
}

bool Olt::hasOltReset() {
  auto m = getOamTransport();
  if (!m) return false;
  bool was_reset = false;
  if (chkFwVersion("R1.3.0")) {
    auto r = paxu_.paxu_get("hasOltReset", [&] { return m->get_attribute("Device", "Cookies", "Device"); });
    if (r.is_no_answer()) {
      // An OLT that does not answer may be busy or cut off: no verdict.
      WARNING("OLT {}  No answer to the reset check", address);
      return false;
    }
    was_reset = r.has_value() && !holds_marker(r.value());
  } else {
    auto v = m->send_reg_read_req(WURO_RESET_REGISTER);
    was_reset = v.size() == 1 && v.front() == kRegisterReadFailed;
  }
  if (was_reset) {
    INFO("OLT {}  Reset detected", address);
    setIsGone(true);
  }
  return was_reset;
}

}  // namespace wuro
