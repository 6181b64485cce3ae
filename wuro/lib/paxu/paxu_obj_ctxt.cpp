#include "wuro/lib/paxu/paxu_obj_ctxt.h"

#include <nlohmann/json.hpp>

#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {

nlohmann::ordered_json to_json(const PaxuObjCtxt& c) {
  // Built in place: the initializer-list form copies every member.
  using json = nlohmann::ordered_json;
  json v(json::value_t::object);
  auto& m = v.get_ref<json::object_t&>();
  m.reserve(3);
  m.Container::emplace_back("branch", json(c.branch));
  m.Container::emplace_back("leaf", json(c.leaf));
  m.Container::emplace_back("value", json(c.value));
  return v;
}

std::optional<std::uint64_t> get_uint_value(ByteView bytes, std::size_t width) {
  if ((width != 1 && width != 2 && width != 4 && width != 8) || bytes.size() < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes[i];
  return v;
}

PaxuObjCtxtParse get_paxu_obj_ctxt_vc(ByteView bytes) {
  if (bytes.size() < 4) {
    ERROR("Byte string is not long enough to contain an Object Context - Length: {}", bytes.size());
    return {std::nullopt, bytes};
  }
  if (bytes[0] != kObjectContextBranch) {
    ERROR("Byte string does not contain an Object Context - Branch: {}", bytes[0]);
    return {std::nullopt, bytes};
  }
  std::size_t width = bytes[3];
  auto value = get_uint_value(bytes.subspan(4), width);
  if (!value) {
    ERROR("Byte string is not long enough to contain VC Value - Length: {}", bytes.size());
    return {std::nullopt, bytes};
  }
  PaxuObjCtxt c;
  c.leaf = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
  c.value = *value;
  return {c, bytes.subspan(4 + width)};
}

}  // namespace wuro::paxu
