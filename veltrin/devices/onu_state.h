#pragma once
// One ONU's "ONU-STATE" dictionary behind a lock. Several threads write it,
// each only the fields it owns.

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace veltrin {

// Any thread.
class OnuState {
 public:
  using json = nlohmann::ordered_json;

  explicit OnuState(std::string onu_id, const json& initial = json::object());
  OnuState(const OnuState&) = delete;
  OnuState& operator=(const OnuState&) = delete;

  const std::string& onu_id() const { return onu_id_; }

  json get_dict() const;
  // Applies the fields the way the field update of "ONU-STATE" does, so each
  // written section or field holds in memory what it holds in the database
  // (the writers replace sections with smaller ones): a top-level key
  // replaces its section whole, a dotted top-level key ("GPON.Time") sets
  // only that field, creating the levels on its way. Other sections stay.
  // Returns a copy of the result; empty fields change nothing.
  json update(const json& fields);
  void clear();

 private:
  const std::string onu_id_;
  mutable std::mutex mu_;  // guards dict_
  json dict_;
};

}  // namespace veltrin
