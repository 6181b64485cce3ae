#pragma once
// Per-operation call timings of the controller's database layer, published
// in its statistics, and the optional record of the slowest calls.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace common::mongo {

// Any thread.
class MsgTimings {
 public:
  // The operation names, as the statistics show them.
  static constexpr const char* kReplace = "replace";
  static constexpr const char* kInsert = "insert ";  // as wide as "ins_cap"
  static constexpr const char* kInsertCapped = "ins_cap";
  static constexpr const char* kFindOne = "find_one";
  static constexpr const char* kFind = "find";
  static constexpr const char* kUpdateOne = "update_one";
  static constexpr const char* kDownload = "open_download_stream_by_name";

  // Whether this call set a new "Max". A failure counts in "Errored" only.
  bool add(const std::string& operation, double seconds, bool error);
  // The map of operation name to {"Min", "Max", "Avg", "Worked", "Errored", "Sum"}.
  nlohmann::ordered_json clear();
  nlohmann::ordered_json get() const;
  // One entry per operation, "Operation" added and "Sum" left out.
  nlohmann::ordered_json get_list() const;
  // "Min Mongo Time", "Max Mongo Time", "Avg Mongo Time", "Mongo Worked", "Mongo Errored".
  nlohmann::ordered_json get_totals() const;
  int64_t success() const;
  int64_t errors() const;
  void dump(std::FILE* out = stdout) const;

 private:
  mutable std::mutex m_;  // guards map_
  nlohmann::ordered_json map_ = nlohmann::ordered_json::object();
};

// Any thread.
class DbgTimings {
 public:
  void add(const std::string& text, double seconds);
  void clear();
  std::map<std::string, double> get() const;
  // One line per entry, the text padded to 70 characters; clears the map.
  void dump(std::FILE* out = stdout);

 private:
  mutable std::mutex m_;  // guards map_
  std::map<std::string, double> map_;
};

// Rounded to `digits` decimals, as the statistics show milliseconds.
double round_to(double v, int digits);

}  // namespace common::mongo
