#pragma once
// Outcome of a device read, shared by PAXU, OMCI and DPoE.
// Immutable after construction.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace common {

enum class ReadStatus {
  NoAnswer,  // no answer, or an answer without valid data
  Empty,     // the device answered that the value is empty
  Value,
};

class ReadResult {
 public:
  ReadResult() = default;

  static ReadResult no_answer(std::vector<int> codes = {}) {
    return ReadResult(ReadStatus::NoAnswer, nullptr, std::move(codes));
  }
  static ReadResult empty(std::vector<int> codes = {}) {
    return ReadResult(ReadStatus::Empty, nullptr, std::move(codes));
  }
  static ReadResult of(nlohmann::ordered_json value, std::vector<int> codes = {}) {
    return ReadResult(ReadStatus::Value, std::move(value), std::move(codes));
  }

  ReadStatus status() const { return status_; }
  bool has_value() const { return status_ == ReadStatus::Value; }
  bool is_empty() const { return status_ == ReadStatus::Empty; }
  bool is_no_answer() const { return status_ == ReadStatus::NoAnswer; }
  explicit operator bool() const { return has_value(); }

  // Only meaningful when has_value(); otherwise null.
  const nlohmann::ordered_json& value() const { return value_; }
  const std::vector<int>& codes() const { return codes_; }
  // First response code, or `fallback` when the read carried none.
  int code(int fallback = -1) const { return codes_.empty() ? fallback : codes_.front(); }

 private:
  ReadResult(ReadStatus s, nlohmann::ordered_json v, std::vector<int> c)
      : status_(s), value_(std::move(v)), codes_(std::move(c)) {}

  ReadStatus status_ = ReadStatus::NoAnswer;
  nlohmann::ordered_json value_;
  std::vector<int> codes_;
};

// Result of the operations whose names end in WErr.
struct WErr {
  bool ok = false;
  std::string error;

  static WErr success() { return {true, {}}; }
  static WErr failure(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace common
