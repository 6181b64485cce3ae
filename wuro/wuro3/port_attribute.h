#pragma once
// One cached PAXU attribute of an OLT port: reads go to the OLT only when the
// value is unknown or a fresh read is asked for, writes only when the value
// differs from the one the OLT holds.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/lib/paxu/paxu_transport.h"

namespace wuro {

class Olt;

// What the attributes of one port share. The port owns it and outlives its
// attributes. The lock guards only the cached values, for the moment of a
// copy; it is never held across a request.
struct PortAttributeOwner {
  PortAttributeOwner(std::string log_ctxt_, std::weak_ptr<Olt> olt_, std::string object_type_,
                     common::Clock* clock)
      : log_ctxt(std::move(log_ctxt_)), olt(std::move(olt_)), object_type(std::move(object_type_)),
        lock(false, clock) {}
  const std::string log_ctxt;
  // Non-owning: the OLT owns its ports; a port kept past the OLT's end
  // finds no transport.
  const std::weak_ptr<Olt> olt;
  const std::string object_type;  // "PON Port"
  mutable OrvikLock lock;
};

// Any thread; the cached value is guarded by the owner's lock.
class PortAttribute {
 public:
  static constexpr common::Clock::duration kSetTimeout = std::chrono::seconds(3);

  // `get_enum` maps values read to names; `set_enum` names to values
  // written. With PaxuEnabledDisabledEnum the cached value is a boolean.
  PortAttribute(const PortAttributeOwner& owner, std::string branch, std::string leaf,
                const CodeToName* get_enum = nullptr, const NameToCode* set_enum = nullptr);

  // The cached value unless unknown or forced; then read (3 tries). Null
  // when the OLT did not answer (cache untouched) or answered a code.
  nlohmann::ordered_json get_attr_val(bool forceUpdate = false);
  // Writes only when the value differs from the current one (read first
  // when unknown); one Set, no retries. The cache follows an accepted write.
  bool set_attr_val(const nlohmann::ordered_json& value, paxu::PaxuStore config = paxu::PaxuStore::ram,
                    common::Clock::duration timeout = kSetTimeout);

  // Null when unknown or when the lock is busy.
  nlohmann::ordered_json cached() const;
  // What the OLT holds now. When the lock is busy the value becomes unknown
  // instead, so that a later write of the old value is not skipped.
  void set_cached(nlohmann::ordered_json v);

  const std::string& branch() const { return branch_; }
  const std::string& leaf() const { return leaf_; }
  const std::string& display_name() const { return leaf_; }
  bool is_bool() const;

 private:
  const PortAttributeOwner& owner_;
  const std::string branch_;
  const std::string leaf_;
  const CodeToName* get_enum_;
  const NameToCode* set_enum_;
  // Caches a value read unless the OLT's value changed since `gen` was taken.
  void store_read(nlohmann::ordered_json v, std::uint64_t gen);

  // Moves whenever the OLT's value changes; a cached value of an older
  // generation is unknown.
  std::atomic<std::uint64_t> gen_{0};
  nlohmann::ordered_json value_;  // under owner_.lock
  std::uint64_t value_gen_ = 0;   // under owner_.lock
};

// The name of the first failing code of a Set answer ("" without codes).
std::string first_code_name(const DeviceReply& r);

}  // namespace wuro
