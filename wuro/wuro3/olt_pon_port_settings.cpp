// The PON port's single-valued settings: ranges, mode and release gates,
// and the settings that may change only while the port is disabled.

#include <fmt/format.h>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

// Text form of a boolean setting. The discovery state and shared policer getters use it to answer
// in words although they read a boolean.
std::string settings_en_text(bool b) { return b ? "Enabled" : "Disabled"; }

}  // namespace

// Both bounds are inclusive. Setters call this before they write, so a refused value is logged and
// not sent: a Sync Time of 7 fails against 8 - 1000, while 8 and 1000 pass.
bool OltPonPort::in_range(const char* what, int v, int lo, int hi) {
  if (v >= lo && v <= hi) return true;
  ERROR("{} {} value of ({}) out of range.  Valid range is ({} - {})", log_ctxt(), what, v, lo, hi);
  return false;
}

// Gate for settings that an enabled port must not take. Callers place it after their own value
// check, so a bad value is refused without a state read.
bool OltPonPort::disabled_only(const char* what) {
  // A state never read is read first: an enabled port must not take these.
  const std::optional<int> s = getState();
  // An unknown state counts as a refusal, because the port could be enabled.
  if (!s) {
    ERROR("{} Unable to get the PON Port state before changing the {}", log_ctxt(), what);
    return false;
  }
  // 1 is the enabled state; a known state other than 1 passes.
  if (*s == 1) {
    ERROR("{} Must be disabled before changing the {}", log_ctxt(), what);
    return false;
  }
  return true;
}

std::optional<std::string> OltPonPort::getGponEncryptionMode(bool forceUpdate) {
  return read_text("encMode", forceUpdate);
}

bool OltPonPort::setGponEncryptionMode(const std::string& encMode) {
  if (!is_gpon()) return false;
  // Broadcast is refused with Integrity: neither is a mode the port may run.
  if (encMode == "Integrity" || encMode == "Broadcast") {
    ERROR("{} Encryption Mode value of ({}) invalid.  Must be 'Disabled', 'Bidirectional', or 'Downstream'",
          log_ctxt(), encMode);
    return false;
  }
  // The mode text is checked first, so an invalid mode gives its own error whatever the port's
  // state is.
  if (!disabled_only("Encryption Mode")) return false;
  return write("encMode", encMode);
}

std::optional<int> OltPonPort::getKeyLifetime(bool forceUpdate) {
  // No answer gives nullopt and leaves the cache unknown: a default cached
  // here would make a later write of that value look unchanged.
  return read_int("keyLifetime", forceUpdate);
}

bool OltPonPort::setKeyLifetime(int keyLifetime) {
  if (!is_gpon()) return false;
  // 60 and 3600 are both accepted. There is no disabled gate here, so the lifetime may change on
  // an enabled port.
  if (keyLifetime < 60 || keyLifetime > 3600) {
    ERROR("{} Key Lifetime value of ({}) out of range.  Valid range is ({} - {})", log_ctxt(), keyLifetime, 60,
          3600);
    return false;
  }
  return write("keyLifetime", keyLifetime);
}

std::optional<bool> OltPonPort::getDsFec(bool forceUpdate) { return read_bool("dsFec", forceUpdate); }

// Accepts JSON true and false or the integers 1 and 0. Anything else, such as 2, 1.0 or "Enabled",
// is refused before a request is sent. In EPON the upstream setting follows the downstream one.
bool OltPonPort::setDsFec(const json& dsFec) {
  bool value = false;
  if (dsFec.is_boolean()) {
    value = dsFec.get<bool>();
  } else if (dsFec.is_number_integer() && (dsFec.get<std::int64_t>() == 0 || dsFec.get<std::int64_t>() == 1)) {
    value = dsFec.get<std::int64_t>() == 1;
  } else {
    ERROR("{} setDsFec() - Invalid dsFec attribute value - {}", log_ctxt(), dsFec.dump());
    return false;
  }
  // The plain name resolves to the entry for the port's mode, for example dsFec_gpon in GPON.
  // Without an entry nothing is written.
  PortAttribute* ds = modeAttribute("dsFec");
  if (!ds) return false;
  // Copied before the write, because a successful write replaces the cached value and the put-back
  // below needs the earlier one.
  const json old = ds->cached();
  if (!ds->set_attr_val(value, px::PaxuStore::pers)) return false;
  // In GPON the first operand is false and the downstream write stands alone. In EPON with FEC on
  // and false requested, a refused upstream write leads to two downstream writes: false, then true
  // again. If the old value was unknown there is nothing to put back.
  if (is_epon() && !write("usFec", value, px::PaxuStore::pers)) {
    // Both FEC directions change together in EPON: put DS back.
    if (old.is_boolean()) ds->set_attr_val(old, px::PaxuStore::pers);
    // The call fails even when the put-back succeeds, since the requested value is not in force.
    return false;
  }
  return true;
}

std::optional<bool> OltPonPort::getUsFec(bool forceUpdate) {
  if (is_gpon()) {
    ERROR("{} When in GPON Mode, get the US FEC setting via the Burst Overhead Profiles", log_ctxt());
    return false;
  }
  return read_bool("usFec", forceUpdate);
}

std::optional<int> OltPonPort::getMtu(bool forceUpdate) { return read_int("mtu", forceUpdate); }

bool OltPonPort::setMtu(int mtu) {
  // The minimum rises with the release: an MTU of 1000 is taken on R2.2.0 and refused from R2.3.0
  // on.
  const int lo = fw("R2.3.0") ? 1518 : 512;
  // The maximum depends on the mode: 10000 fits in EPON but exceeds the 9600 allowed otherwise.
  const int hi = is_epon() ? 12500 : 9600;
  if (!in_range("MTU", mtu, lo, hi)) return false;
  return write("mtu", mtu);
}

std::optional<int> OltPonPort::getGrantSpacing(bool forceUpdate) { return read_int("grantSpacing", forceUpdate); }

bool OltPonPort::setGrantSpacing(int grantSpacing, bool persist) {
  auto o = olt();
  // Without an OLT object the mode counts as not EPON, which selects the stricter minimum of 16
  // instead of 8.
  const bool epon = o && o->getPonMode() == PonMode::EPON;
  if (!in_range("Grant Spacing", grantSpacing, epon ? 8 : 16, 1000)) return false;
  if (!disabled_only("Grant Spacing")) return false;
  // The condition groups as (persist && release) ? save : ram. A persistent request on a release
  // before R1.2.0 therefore goes to RAM without an error.
  return write("grantSpacing", grantSpacing, persist && fw("R1.2.0") ? px::PaxuStore::save : px::PaxuStore::ram);
}

std::optional<std::string> OltPonPort::getDiscoveryState(bool forceUpdate) {
  auto v = read_bool("discoveryState", forceUpdate);
  // An unread state stays nullopt, so a caller can tell it from "Disabled".
  if (!v) return std::nullopt;
  return settings_en_text(*v);
}

bool OltPonPort::setDiscoveryState(bool discoveryState) { return write("discoveryState", discoveryState); }

std::optional<int> OltPonPort::getDiscoveryPeriod(bool forceUpdate) {
  return read_int("discoveryPeriod", forceUpdate);
}

bool OltPonPort::setDiscoveryPeriod(std::optional<int> discoveryPeriod) {
  const int lo = fw("R2.3.0") ? 100 : 1000;
  // The empty optional must be tested first, because the later operands dereference it. A period
  // of 500 passes from R2.3.0 on, where the minimum is 100, and fails on earlier releases, where
  // it is 1000.
  if (!discoveryPeriod || *discoveryPeriod == 0 || *discoveryPeriod < lo || *discoveryPeriod > 10000) {
    ERROR("{} Discovery Period value ({}) must be in the range: {} - {} msecs", log_ctxt(),
          discoveryPeriod ? std::to_string(*discoveryPeriod) : "None", lo, 10000);
    return false;
  }
  return write("discoveryPeriod", *discoveryPeriod);
}

std::optional<int> OltPonPort::getEponSyncTime(bool forceUpdate) { return read_int("eponSyncTime", forceUpdate); }

bool OltPonPort::setEponSyncTime(int synctime, bool persist) {
  if (!in_range("Sync Time", synctime, 8, 1000)) return false;
  if (!disabled_only("Sync Time")) return false;
  return write("eponSyncTime", synctime, persist && fw("R1.2.0") ? px::PaxuStore::save : px::PaxuStore::ram);
}

std::optional<int> OltPonPort::getEponLaserOnTime(bool forceUpdate) {
  return read_int("eponLaserOnTime", forceUpdate);
}

bool OltPonPort::setEponLaserOnTime(int ontime, bool persist) {
  if (!in_range("Laser On Time", ontime, 8, 32)) return false;
  if (!disabled_only("Laser On Time")) return false;
  // Same store rule as for the grant spacing: save needs both persist and R1.2.0.
  return write("eponLaserOnTime", ontime, persist && fw("R1.2.0") ? px::PaxuStore::save : px::PaxuStore::ram);
}

std::optional<int> OltPonPort::getEponLaserOffTime(bool forceUpdate) {
  return read_int("eponLaserOffTime", forceUpdate);
}

bool OltPonPort::setEponLaserOffTime(int offtime, bool persist) {
  if (!in_range("Laser Off Time", offtime, 8, 32)) return false;
  if (!disabled_only("Laser Off Time")) return false;
  return write("eponLaserOffTime", offtime, persist && fw("R1.2.0") ? px::PaxuStore::save : px::PaxuStore::ram);
}

std::int64_t OltPonPort::getPonId(bool forceUpdate) {
  if (!is_gpon()) {
    ERROR("{} PON-ID is only valid in XGS-PON mode", log_ctxt());
    return 0;
  }
  // 0 for an unreadable value, which is not cached.
  const json v = read("ponId", forceUpdate);
  // The value is used only when it is an integer; null from a failed read takes the 0 branch.
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

bool OltPonPort::setPonId(std::int64_t ponId) {
  if (!is_gpon()) {
    ERROR("{} PON-ID is only valid in XGS-PON mode", log_ctxt());
    return false;
  }
  return write("ponId", ponId);
}

// The forced update bypasses the cache on each call.
std::optional<int> OltPonPort::getLinkLearningLimit() { return read_int("linkLearningLimit", true); }

bool OltPonPort::setLinkLearningLimit(int limit) {
  if (!in_range("Link Learning Limit", limit, MIN_LEARNING_LIMIT, MAX_LEARNING_LIMIT)) return false;
  return write("linkLearningLimit", limit);
}

std::optional<std::uint64_t> OltPonPort::getGponSuperframeCounter() {
  if (!is_gpon()) {
    ERROR("{} GPON Superframe Counter is only supported for GPON", log_ctxt());
    return std::nullopt;
  }
  // Forced, because the counter keeps moving and a cached value would be stale.
  const json v = read("superframe", true);
  // A value held as a signed JSON number fails this test too and gives nullopt.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<bool> OltPonPort::getAutoAllocIdAssignment(bool forceUpdate) {
  if (!is_gpon()) return std::nullopt;
  // The release gate only warns; the read still goes to the attribute.
  if (fw("R2.3.0")) WARNING("{} Auto Alloc-ID Assignment has been deprecated in the OLT", log_ctxt());
  return read_bool("autoAlloc", forceUpdate);
}

bool OltPonPort::setAutoAllocIdAssignment(bool autoAlloc) {
  if (!is_gpon()) {
    ERROR("{} Auto Alloc-ID Assignment is only valid in XGS-PON mode", log_ctxt());
    return false;
  }
  if (fw("R2.3.0")) WARNING("{} Auto Alloc-ID Assignment has been deprecated in the OLT", log_ctxt());
  return write("autoAlloc", autoAlloc);
}

std::optional<bool> OltPonPort::getAutoOnuIdAssignment(bool forceUpdate) {
  if (!is_gpon()) return std::nullopt;
  // "autoBase" also backs the LLID assignment. The mode checks decide which of the two a caller
  // may use: ONU-ID in GPON, LLID in EPON.
  return read_bool("autoBase", forceUpdate);
}

bool OltPonPort::setAutoOnuIdAssignment(bool autoOnuIdAssign) {
  if (!is_gpon()) return false;
  return write("autoBase", autoOnuIdAssign);
}

std::optional<bool> OltPonPort::getAutoLlidAssignment(bool forceUpdate) {
  if (!is_epon()) return std::nullopt;
  return read_bool("autoBase", forceUpdate);
}

bool OltPonPort::setAutoLlidAssignment(bool autoLlidAssign) {
  if (!is_epon()) return false;
  return write("autoBase", autoLlidAssign);
}

std::optional<bool> OltPonPort::getEponZeroOverheadEncryption(bool forceUpdate) {
  if (!is_epon()) return std::nullopt;
  return read_bool("zeroOverhead", forceUpdate);
}

bool OltPonPort::setEponZeroOverheadEncryption(bool overhead) {
  if (!is_epon()) {
    ERROR("{} Zero Overhead Encryption is only valid in 10G-EPON mode", log_ctxt());
    return false;
  }
  return write("zeroOverhead", overhead);
}

std::optional<bool> OltPonPort::getSfpTxDisableIgnore(bool forceUpdate) {
  // Older releases get a fixed false with no request sent, while the setter reports an error for
  // them.
  if (!fw("R4.1.0")) return false;
  return read_bool("sfpTxDisableIgnore", forceUpdate);
}

bool OltPonPort::setSfpTxDisableIgnore(bool ignore) {
  if (!fw("R4.1.0")) {
    ERROR("{} Setting SFP TX Disable Ignore is not supported on this OLT version", log_ctxt());
    return false;
  }
  return write("sfpTxDisableIgnore", ignore);
}

std::optional<int> OltPonPort::getMaxRoundTripTime(bool forceUpdate) {
  // Before R2.2.0 the time is a fixed 250, answered without a request.
  if (!fw("R2.2.0")) return 250;
  return read_int("maxRtt", forceUpdate);
}

bool OltPonPort::setMaxRoundTripTime(int max_rtt) {
  if (!fw("R2.2.0")) {
    ERROR("{} Setting the {} is not supported on this OLT version", log_ctxt(), "Maximum Round Trip Time");
    return false;
  }
  // The accepted set grows with the release: 350 is refused on R3.2.0 and taken from R4.0.0, and
  // 650 and 40450 need R5.0.0. The error text lists the values in the order they were added.
  std::vector<int> valid{150, 250, 450};
  if (fw("R4.0.0")) valid.push_back(350);
  if (fw("R5.0.0")) {
    valid.push_back(650);
    valid.push_back(40450);
  }
  if (std::find(valid.begin(), valid.end(), max_rtt) == valid.end()) {
    ERROR("{} Invalid {} value: {} - valid values are [{}]", log_ctxt(), "Maximum Round Trip Time", max_rtt,
          fmt::join(valid, ", "));
    return false;
  }
  PortAttribute* a = attribute("maxRtt");
  // Taken before the write, which would otherwise replace it in the cache. With 250 running and
  // 350 written, the getter goes on answering 250.
  const json running = a->get_attr_val();
  if (!a->set_attr_val(max_rtt, px::PaxuStore::pers)) return false;
  // Applied at the next OLT reset: the cache keeps the running value.
  a->set_cached(running);
  return true;
}

std::optional<std::string> OltPonPort::getSharedDownstreamPolicer(bool forceUpdate) {
  // The fixed "Disabled" for older releases sends no request.
  if (!fw("R3.1.0")) return "Disabled";
  auto v = read_bool("sharedPolicer", forceUpdate);
  if (!v) return std::nullopt;
  return settings_en_text(*v);
}

bool OltPonPort::setSharedDownstreamPolicer(const std::string& state) {
  if (!fw("R3.1.0")) {
    ERROR("{} Setting Shared Downstream Policer is not supported on this OLT version", log_ctxt());
    return false;
  }
  // Checked after the release, so an old release in EPON mode reports the version error.
  if (!is_gpon()) {
    ERROR("{} Setting Shared Downstream Policer is not supported in 10G-EPON mode", log_ctxt());
    return false;
  }
  // The comparison is exact: "Enabled" writes true and other text writes false.
  return write("sharedPolicer", state == "Enabled");
}

}  // namespace wuro
