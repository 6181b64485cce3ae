/*
 * Loads the controller's stored state document and overwrites the identity keys in its "CNTL"
 * section for this run. cntl_get_state reads the document and lets cntl_init_state fill it in
 * place, so keys that are not reassigned keep their stored values.
 */
#include "veltrin/cntl/cntl_state.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <climits>
#include <string>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

std::string host_name() {
  // One byte more than gethostname may fill, and zeroed, so the text stays terminated even when
  // the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A stored state whose section is not an object gets a fresh one rather
// than a type error.
using common::section;

}  // namespace

json cntl_get_state(ControllerAttrs& attrs, Collections& db) {
  std::optional<json> state = db.db_get_state("CNTL", attrs.get_address());
  if (!state) return json();
  cntl_init_state(*state, attrs);
  return std::move(*state);
}

void cntl_init_state(json& state, const ControllerAttrs& attrs) {
  json& cntl = section(state, "CNTL");
  cntl["Interface"] = attrs.get_interface();
  cntl["Version"] = attrs.get_version();
  cntl["Start Time"] = common::utc_text(attrs.clock().wall_now(), common::Fraction::IfNonZero);
  cntl["Loop Count"] = 0;
  cntl["System Name"] = host_name();
}

void cntl_set_wuro_version(json& state, std::string_view version) {
  section(state, "CNTL")["WURO Version"] = std::string(version);
}

}  // namespace veltrin
