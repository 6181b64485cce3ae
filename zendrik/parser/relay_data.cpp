/*
 * Packs the relay's subscriber settings into a block of type, length and value items behind a
 * 4-byte total length, and places that block inside a stored frame. reauth_frame drives it:
 * RelayData::write appends the block after the frame's first 14 bytes, then the rest of the frame
 * follows.
 */
#include "zendrik/parser/relay_data.h"

#include <fmt/format.h>

#include <cctype>

namespace zendrik {

// An absent default_nas_id counts as true. The cast to unsigned char is needed because toupper is
// undefined for negative values.
RelayData::RelayData(std::string_view uname_override, std::optional<bool> default_nas_id, std::string nas_id,
                     std::string nas_port_id, std::string service_name, std::string onu_id, std::string olt_mac)
    : default_nas_id_(default_nas_id.value_or(true) ? 1 : 0),
      nas_id_(std::move(nas_id)),
      nas_port_id_(std::move(nas_port_id)),
      service_name_(std::move(service_name)),
      onu_id_(std::move(onu_id)),
      olt_mac_(std::move(olt_mac)) {
  uname_override_.reserve(uname_override.size());
  for (char c : uname_override) uname_override_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
}

// Each item's length is a single byte, hence the limit of 255.
bool RelayData::fits() const {
  for (const std::string* s : {&uname_override_, &nas_id_, &nas_port_id_, &service_name_, &onu_id_, &olt_mac_})
    if (s->size() > 255) return false;
  return true;
}

// 18 is the length field itself (4) plus type and length of seven items (14); the lone 1 is the
// flag's value. With all strings empty the result is 19.
size_t RelayData::length() const {
  return 18 + uname_override_.size() + nas_id_.size() + nas_port_id_.size() + 1 + service_name_.size() +
         onu_id_.size() + olt_mac_.size();
}

// The check precedes the first append, so out is untouched on false. Items added here must be
// counted in length() too.
bool RelayData::write(Bytes& out) const {
  if (!fits()) return false;
  wuro::put_be(out, length(), 4);
  auto item = [&out](CustomClientDataType t, std::string_view v) {
    out.push_back(static_cast<uint8_t>(t));
    out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  };
  item(CustomClientDataType::UNAME_OVERRIDE, uname_override_);
  item(CustomClientDataType::NAS_ID, nas_id_);
  item(CustomClientDataType::NAS_PORT_ID, nas_port_id_);
  out.push_back(static_cast<uint8_t>(CustomClientDataType::DEF_NAS_ID));
  out.push_back(1);
  out.push_back(default_nas_id_);
  item(CustomClientDataType::SERVICE_NAME, service_name_);
  item(CustomClientDataType::ONU_ID, onu_id_);
  item(CustomClientDataType::OLT_MAC, olt_mac_);
  return true;
}

std::string RelayData::to_text() const {
  return fmt::format("RelayData(len={} uname_override={} nas_id={} nas_port_id={} def_nas_id={} service={} onu={} olt={})",
                     length(), uname_override_, nas_id_, nas_port_id_, default_nas_id_, service_name_, onu_id_,
                     olt_mac_);
}

// A start of exactly 14 bytes is enough, and the block then ends the frame. With 60 bytes and all
// strings empty the result is 60 + 19 = 79 bytes.
std::optional<Bytes> reauth_frame(ByteView stored_start, const RelayData& data) {
  if (stored_start.size() < 14) return std::nullopt;
  Bytes out(stored_start.begin(), stored_start.begin() + 14);
  if (!data.write(out)) return std::nullopt;
  out.insert(out.end(), stored_start.begin() + 14, stored_start.end());
  return out;
}

}  // namespace zendrik
