#include "wuro/wuro3/port_attribute.h"

#include <fmt/format.h>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;

std::string first_code_name(const DeviceReply& r) {
  for (int c : r.codes())
    if (c != 0x80) return paxu::response_code_name(c);
  return r.codes().empty() ? std::string() : paxu::response_code_name(r.codes().front());
}

PortAttribute::PortAttribute(const PortAttributeOwner& owner, std::string branch, std::string leaf,
                             const CodeToName* get_enum, const NameToCode* set_enum)
    : owner_(owner), branch_(std::move(branch)), leaf_(std::move(leaf)), get_enum_(get_enum), set_enum_(set_enum) {}

bool PortAttribute::is_bool() const { return get_enum_ == &paxu::PaxuEnabledDisabledEnum; }

json PortAttribute::cached() const {
  // A busy lock counts as unknown: traffic never waits on a cache copy.
  if (!owner_.lock.tryLock()) return nullptr;
  json v = value_gen_ == gen_.load() ? value_ : json();
  owner_.lock.unlock();
  return v;
}

void PortAttribute::set_cached(json v) {
  if (!owner_.lock.tryLock()) {
    gen_.fetch_add(1);
    return;
  }
  value_ = std::move(v);
  value_gen_ = gen_.fetch_add(1) + 1;
  owner_.lock.unlock();
}

void PortAttribute::store_read(json v, std::uint64_t gen) {
  // A busy lock leaves the cache as it was: a read changes nothing on the OLT.
  if (!owner_.lock.tryLock()) return;
  if (gen == gen_.load()) {
    value_ = std::move(v);
    value_gen_ = gen;
  }
  owner_.lock.unlock();
}

json PortAttribute::get_attr_val(bool forceUpdate) {
  const std::uint64_t gen = gen_.load();
  json copy = cached();
  if (!copy.is_null() && !forceUpdate) return copy;
  auto olt = owner_.olt.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", owner_.log_ctxt);
    return copy;
  }
  const common::ReadResult r = olt->paxu().paxu_get(leaf_, [&] {
    return m->get_attribute(branch_, leaf_, owner_.object_type, 0, paxu::PaxuStore::ram, get_enum_);
  });
  if (r.is_no_answer() && r.codes().empty()) {
    ERROR("{} Unable to get Branch: {} Leaf: {} value", owner_.log_ctxt, branch_, leaf_);
    return nullptr;
  }
  json v = r.has_value() ? r.value() : json();
  DEBUG("{} Retrieved Branch: {} Leaf: {} value: {}", owner_.log_ctxt, branch_, leaf_, v.dump());
  if (is_bool() && !v.is_null()) v = v.is_string() && v.get<std::string>() == "Enabled";
  store_read(v, gen);
  return v;
}

bool PortAttribute::set_attr_val(const json& value, paxu::PaxuStore config, common::Clock::duration timeout) {
  auto olt = owner_.olt.lock();
  auto m = olt ? olt->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", owner_.log_ctxt);
    return false;
  }
  const bool en_dis = set_enum_ == &paxu::PaxuEnabledDisabled;
  json current = get_attr_val(false);
  if (en_dis && value.is_string() && !current.is_null())
    current = (current.is_boolean() ? current.get<bool>() : !current.empty()) ? "Enabled" : "Disabled";
  if (!current.is_null() && current == value) {
    INFO("{} Skipping change of {} ({}) - value is the same", owner_.log_ctxt, display_name(),
         value.is_string() ? value.get<std::string>() : value.dump());
    return true;
  }
  json wire = value;
  json to_cache = value;
  if (set_enum_) {
    json name = value;
    if (en_dis && value.is_boolean()) name = value.get<bool>() ? "Enabled" : "Disabled";
    std::optional<std::uint32_t> code;
    if (name.is_string()) code = set_enum_->find(name.get<std::string>());
    if (!code) {
      std::string names;
      for (const auto& e : set_enum_->entries()) {
        const std::string q = fmt::format("'{}'", e.name);
        if (names.find(q) != std::string::npos) continue;
        if (!names.empty()) names += ", ";
        names += q;
      }
      ERROR("{} Invalid {} '{}'.  Must be one of {}", owner_.log_ctxt, display_name(),
            name.is_string() ? name.get<std::string>() : name.dump(), names);
      return false;
    }
    wire = *code;
    if (en_dis) to_cache = name.get<std::string>() == "Enabled";
  }
  const DeviceReply r = m->set_attribute(branch_, leaf_, wire, owner_.object_type, 0, config, timeout);
  if (r.ok()) {
    set_cached(std::move(to_cache));
    return true;
  }
  if (!r.codes().empty())
    ERROR("{} Failed to set {} to {} - {}", owner_.log_ctxt, display_name(),
          value.is_string() ? value.get<std::string>() : value.dump(), first_code_name(r));
  return false;
}

}  // namespace wuro
