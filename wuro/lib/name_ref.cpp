#include "wuro/lib/name_ref.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace wuro {

NameRef NameRef::from_json(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return NameRef(static_cast<std::int64_t>(u));
    return NameRef(Kind::Other, v.dump());
  }
  if (v.is_number_integer()) return NameRef(v.get<std::int64_t>());
  if (v.is_string()) return NameRef(std::string_view(v.get_ref<const std::string&>()));
  return NameRef(Kind::Other, v.dump());
}

std::string NameRef::text() const {
  switch (kind_) {
    case Kind::Code: return std::to_string(code_);
    case Kind::Name: return std::string(name_);
    case Kind::Other: break;
  }
  return shown_;
}

}  // namespace wuro
