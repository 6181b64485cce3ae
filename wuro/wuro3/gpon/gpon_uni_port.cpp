/*
 * Maps the attributes of one Ethernet port's managed entity to cached, readable values and back.
 * The constructor fills the caches from a single read; afterwards a getter reads again if its
 * value is unknown or the caller forces it. Setters first load an unknown value, skip the write
 * when nothing would change, and update the cache after the ONU has accepted the write. Speed and
 * duplex share one code on the ONU, so changing either one depends on the cached value of the
 * other. Two static tables translate the codes in both directions.
 */
#include "wuro/wuro3/gpon/gpon_uni_port.h"

#include <fmt/format.h>

#include <cstdio>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_omci_image.h"

namespace wuro {

using nlohmann::ordered_json;

namespace {

struct ConfigInd {
  int code;
  const char* status;
};
// Searched by code and by text, so both columns must stay free of duplicates. Codes 9 to 16 have
// no row and give nullopt.
constexpr ConfigInd kConfigInd[] = {
    {0, "Unknown (No Link)"},
    {1, "10BASE-T full duplex"},
    {2, "100BASE-T full duplex"},
    {3, "Gigabit Ethernet full duplex"},
    {4, "10G Ethernet full duplex"},
    {5, "2.5G Ethernet full duplex"},
    {6, "5G Ethernet full duplex"},
    {7, "25G Ethernet full duplex"},
    {8, "40G Ethernet full duplex"},
    {17, "10BASE-T half duplex"},
    {18, "100BASE-T half duplex"},
    {19, "Gigabit Ethernet half duplex"},
};

struct AutoDetect {
  int code;
  const char* speed;
  const char* duplex;
};
// Each speed and duplex pair must appear once, because the reverse lookup returns the first match.
// "Auto" is a value like the others here: speed Auto has code 0 with Auto, 4 with Full and 20 with
// Half.
constexpr AutoDetect kAutoDetect[] = {
    {0, "Auto", "Auto"},     {1, "10Mbps", "Full"},   {2, "100Mbps", "Full"}, {3, "1Gbps", "Full"},
    {4, "Auto", "Full"},     {5, "10Gbps", "Full"},   {6, "2.5Gbps", "Full"}, {7, "5Gbps", "Full"},
    {8, "25Gbps", "Full"},   {9, "40Gbps", "Full"},   {16, "10Mbps", "Auto"}, {17, "10Mbps", "Half"},
    {18, "100Mbps", "Half"}, {19, "1Gbps", "Half"},   {20, "Auto", "Half"},   {32, "1Gbps", "Auto"},
    {48, "100Mbps", "Auto"},
};

// Must not be a code in kAutoDetect: it marks a pair without a row, and in the constructor a
// missing attribute, which the table then turns into "Unknown" for both speed and duplex.
constexpr int kNoCode = 255;

// An absent attribute and one that is not an integer look the same to callers. The type test comes
// first because get would throw on a string or null.
std::optional<int> int_attr(const ordered_json& attrs, const char* name) {
  auto it = attrs.find(name);
  if (it == attrs.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

template <class T>
std::string text_or_none(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("{}", *v);
}

}  // namespace

std::optional<std::string> configuration_ind_enum(int code) {
  for (const auto& c : kConfigInd)
    if (c.code == code) return c.status;
  return std::nullopt;
}

std::optional<int> port_status_enum(const std::string& status) {
  for (const auto& c : kConfigInd)
    if (status == c.status) return c.code;
  return std::nullopt;
}

std::pair<std::string, std::string> convert_from_auto_detect(int code) {
  for (const auto& a : kAutoDetect)
    if (a.code == code) return {a.speed, a.duplex};
  return {"Unknown", "Unknown"};
}

// Both texts must match exactly, including case: 1Gbps with Half gives 19, while 10Gbps with Half
// has no row and gives 255.
int convert_to_auto_detect(const std::string& speed, const std::string& duplex) {
  for (const auto& a : kAutoDetect)
    if (speed == a.speed && duplex == a.duplex) return a.code;
  return kNoCode;
}

GponUniPort::GponUniPort(int n, std::weak_ptr<Onu> o, std::weak_ptr<GponOmciImage> omci)
    : UniPort(n, std::move(o)), omci_(std::move(omci)) {
  if (auto img = omci_.lock()) {
    log_ctxt = fmt::format("{}UNI Port {} ", img->facts().log_ctxt, number);
    onu_serial_ = img->facts().osn;
  } else {
    log_ctxt = fmt::format("UNI Port {} ", number);
  }
  common::ReadResult got = read();
  // After a failed read the cached values stay empty, so the first getter call tries the ONU
  // again.
  if (!got.has_value()) return;
  const ordered_json& v = got.value();
  // An answer that lacks the attribute caches 0 here, which counts as known: getMtu then returns 0
  // until a forced read or a successful setMtu replaces it.
  mtu = int_attr(v, "max_frame_size").value_or(0);
  auto [s, d] = convert_from_auto_detect(int_attr(v, "autodetection_config").value_or(kNoCode));
  speed = s;
  duplex = d;
  // A missing indication is treated as code 0, "Unknown (No Link)", while a code outside the table
  // becomes "unknown". That text has no row either, so its raw value is also reported as 0.
  portStatus = configuration_ind_enum(int_attr(v, "config_ind").value_or(0)).value_or("unknown");
  if (auto a = int_attr(v, "administrative_state")) adminState = *a != 1;
}

int GponUniPort::meId() const { return GponOmciImage::getBasePptpEthernetUniId() + number; }

common::ReadResult GponUniPort::read() {
  // Locking keeps the OMCI image alive for the duration of the call; once the image is gone, the
  // port reports no answer instead of touching it.
  auto img = omci_.lock();
  if (!img) return common::ReadResult::no_answer();
  return img->getOmciObject("PptpEthernetUni", meId());
}

bool GponUniPort::write(const ordered_json& attrs) {
  auto img = omci_.lock();
  return img && img->setOmciObject("PptpEthernetUni", meId(), attrs);
}

void GponUniPort::dump() {
  std::fputs(fmt::format("Number:       {}\nONU:          {}\nMTU:          {}\nSpeed:        {}\n"
                         "Duplex:       {}\nPort Status:  {}\nAdmin State:  {}\n\n",
                         number, onu_serial_, text_or_none(mtu), text_or_none(speed), text_or_none(duplex),
                         text_or_none(portStatus), text_or_none(adminState))
                 .c_str(),
             stdout);
}

ordered_json GponUniPort::getInfo() {
  auto js = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  // The raw code is not stored but recovered from the cached text, so 0 stands for no link, an
  // unknown text and a status never read alike.
  const int raw = portStatus ? port_status_enum(*portStatus).value_or(0) : 0;
  return ordered_json{{"Number", number},     {"ONU", onu_serial_},        {"MTU", js(mtu)},
                      {"Speed", js(speed)},   {"Duplex", js(duplex)},      {"Port Status", js(portStatus)},
                      {"Port Status Raw", raw}, {"Admin State", js(adminState)}};
}

std::optional<int> GponUniPort::getMtu(bool forceUpdate) {
  if (mtu && !forceUpdate) return mtu;
  common::ReadResult got = read();
  // A failed read returns nullopt even when an older value is cached, and leaves that value in
  // place. An answer without the attribute returns the older value instead.
  if (!got.has_value()) return std::nullopt;
  if (auto v = int_attr(got.value(), "max_frame_size")) mtu = *v;
  return mtu;
}

bool GponUniPort::setMtu(int value) {
  // If this read fails too, mtu stays empty, the comparison below is false and the write is still
  // attempted.
  if (!mtu) getMtu();
  if (mtu == value) {
    INFO("{} Skipping change of MTU ({}) - value is the same", log_ctxt, value);
    return true;
  }
  if (!write(ordered_json{{"max_frame_size", value}})) return false;
  mtu = value;
  return true;
}

std::optional<std::string> GponUniPort::getPortStatus(bool forceUpdate) {
  if (portStatus && !forceUpdate) return portStatus;
  common::ReadResult got = read();
  if (!got.has_value()) return std::nullopt;
  if (auto v = int_attr(got.value(), "config_ind"))
    portStatus = configuration_ind_enum(*v).value_or("Unknown (No Link)");
  return portStatus;
}

int GponUniPort::getPortStatusValue(bool forceUpdate) {
  auto s = getPortStatus(forceUpdate);
  return s ? port_status_enum(*s).value_or(0) : 0;
}

// One read refreshes both values, since they come from the same code. The result tells whether the
// ONU answered, not whether the attribute was in the answer.
bool GponUniPort::readSpeedDuplex() {
  common::ReadResult got = read();
  if (!got.has_value()) return false;
  if (auto v = int_attr(got.value(), "autodetection_config")) {
    auto [s, d] = convert_from_auto_detect(*v);
    if (!s.empty()) speed = s;
    if (!d.empty()) duplex = d;
  }
  return true;
}

std::optional<std::string> GponUniPort::getSpeed(bool forceUpdate) {
  if (speed && !forceUpdate) return speed;
  if (!readSpeedDuplex()) return std::nullopt;
  return speed;
}

std::optional<std::string> GponUniPort::getDuplex(bool forceUpdate) {
  if (duplex && !forceUpdate) return duplex;
  if (!readSpeedDuplex()) return std::nullopt;
  return duplex;
}

// Writes the code for the new speed combined with the cached duplex. With Half cached, 100Mbps
// becomes code 18, but 2.5Gbps is refused because the table has it with Full alone.
bool GponUniPort::setSpeed(const std::string& value) {
  if (!speed) getSpeed();
  if (speed == value) {
    INFO("{} Skipping change of Speed ({}) - value is the same", log_ctxt, value);
    return true;
  }
  // An unknown duplex becomes "None", which matches no row, so the call ends in the error below
  // and writes nothing.
  const std::string d = duplex.value_or("None");
  const int code = convert_to_auto_detect(value, d);
  if (code == kNoCode) {
    ERROR("{} Unsupported combination of Speed : {} & Duplex : {} values", log_ctxt, value, d);
    return false;
  }
  if (!write(ordered_json{{"autodetection_config", code}})) return false;
  speed = value;
  return true;
}

// The counterpart of setSpeed, keeping the cached speed. The order of the two calls matters: from
// 10Gbps Full to 100Mbps Half, setting the speed first passes through code 2 and then 18, whereas
// setting Half first fails, as 10Gbps has no Half row.
bool GponUniPort::setDuplex(const std::string& value) {
  if (!duplex) getDuplex();
  if (duplex == value) {
    INFO("{} Skipping change of Duplex ({}) - value is the same", log_ctxt, value);
    return true;
  }
  const std::string s = speed.value_or("None");
  const int code = convert_to_auto_detect(s, value);
  if (code == kNoCode) {
    ERROR("{} Unsupported combination of Speed : {} & Duplex : {} values", log_ctxt, s, value);
    return false;
  }
  if (!write(ordered_json{{"autodetection_config", code}})) return false;
  duplex = value;
  return true;
}

std::optional<bool> GponUniPort::getAdminState(bool forceUpdate) {
  if (adminState && !forceUpdate) return adminState;
  common::ReadResult got = read();
  if (!got.has_value()) return std::nullopt;
  // The attribute is inverted: 1 means locked and gives false; other integers give true.
  if (auto v = int_attr(got.value(), "administrative_state")) adminState = *v != 1;
  return adminState;
}

bool GponUniPort::setAdminState(bool state) {
  if (!adminState) getAdminState();
  if (adminState == state) {
    INFO("Skipping change of administrative state ({}) - value is the same", state);
    return true;
  }
  // 0 unlocks the port, 1 locks it.
  if (!write(ordered_json{{"administrative_state", state ? 0 : 1}})) return false;
  adminState = state;
  return true;
}

// Not cached, unlike the other states: each call reads the ONU. A value of 1 gives false, and a
// failed read or missing attribute gives nullopt.
std::optional<bool> GponUniPort::getOperState() {
  common::ReadResult got = read();
  if (!got.has_value()) return std::nullopt;
  auto v = int_attr(got.value(), "operational_state");
  if (!v) return std::nullopt;
  return *v != 1;
}

}  // namespace wuro
