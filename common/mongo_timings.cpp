/*
 * Keeps running call statistics per operation in a JSON map and, separately, the latest duration
 * per debug text. Durations come in as seconds and are stored as milliseconds. A successful call
 * updates its entry's extremes, count, sum and average, while a failed one raises only the error
 * count. Readers work under the same mutex and hand out copies, so they do not see half an update.
 * The mutex is not recursive, so a method that holds it must not call another that locks it.
 */
#include "common/mongo_timings.h"

#include <fmt/format.h>

#include <cmath>

namespace common::mongo {

using json = nlohmann::ordered_json;

// With 3 digits, 4.3754 becomes 4375.4, rounds to 4375 and returns 4.375. Halves round away from
// zero.
double round_to(double v, int digits) {
  double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

bool MsgTimings::add(const std::string& operation, double seconds, bool error) {
  std::lock_guard lk(m_);
  // The entry is made even when the first call fails; Min then stays null until a success.
  if (!map_.contains(operation))
    map_[operation] = {{"Min", nullptr}, {"Max", 0}, {"Avg", 0}, {"Worked", 0}, {"Errored", 0}, {"Sum", 0}};
  json& e = map_[operation];
  if (error) {
    e["Errored"] = e["Errored"].get<int64_t>() + 1;
    return false;
  }
  double ms = seconds * 1000.0;
  if (e["Min"].is_null() || e["Min"].get<double>() > ms) e["Min"] = ms;
  // Max starts at 0, so a first call of 0 ms sets Min but is not a new maximum.
  bool new_max = ms > e["Max"].get<double>();
  if (new_max) e["Max"] = ms;
  int64_t worked = e["Worked"].get<int64_t>() + 1;
  e["Worked"] = worked;
  double sum = round_to(e["Sum"].get<double>() + ms, 3);
  e["Sum"] = sum;
  e["Avg"] = round_to(sum / static_cast<double>(worked), 3);
  return new_max;
}

json MsgTimings::clear() {
  std::lock_guard lk(m_);
  // The move leaves map_ null, so it is made an object again before the lock is released;
  // otherwise get would return null instead of an empty object.
  json old = std::move(map_);
  map_ = json::object();
  return old;
}

json MsgTimings::get() const {
  std::lock_guard lk(m_);
  return map_;
}

json MsgTimings::get_list() const {
  std::lock_guard lk(m_);
  json out = json::array();
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    // A copy, because add reads "Sum" from the stored entry on the next call.
    json e = it.value();
    e.erase("Sum");
    e["Operation"] = it.key();
    out.push_back(std::move(e));
  }
  return out;
}

json MsgTimings::get_totals() const {
  std::lock_guard lk(m_);
  double min = 0, max = 0, sum = 0;
  int64_t worked = 0, errored = 0;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    const json& e = it.value();
    if (!e["Min"].is_null()) {
      double m = e["Min"].get<double>();
      // A running total of 0 counts as unset.
      if (min == 0 || m < min) min = m;
    }
    max = std::max(max, e["Max"].get<double>());
    worked += e["Worked"].get<int64_t>();
    errored += e["Errored"].get<int64_t>();
    sum += e["Sum"].get<double>();
  }
  sum = round_to(sum, 3);
  // Weighted by calls, not a mean of the operations' averages. Without a success the division is
  // skipped.
  double avg = worked ? round_to(sum / static_cast<double>(worked), 3) : 0.0;
  return {{"Min Mongo Time", min},
          {"Max Mongo Time", max},
          {"Avg Mongo Time", avg},
          {"Mongo Worked", worked},
          {"Mongo Errored", errored}};
}

int64_t MsgTimings::success() const {
  std::lock_guard lk(m_);
  int64_t n = 0;
  for (const auto& e : map_) n += e["Worked"].get<int64_t>();
  return n;
}

int64_t MsgTimings::errors() const {
  std::lock_guard lk(m_);
  int64_t n = 0;
  for (const auto& e : map_) n += e["Errored"].get<int64_t>();
  return n;
}

void MsgTimings::dump(std::FILE* out) const {
  // get, success and errors each take the lock in turn, so dump must not hold it, and the header
  // counts can include calls made after the copy.
  json m = get();
  std::string text = fmt::format("Mongo calls: {} succeeded, {} failed\n", success(), errors());
  text += fmt::format("{:<30} {:>10} {:>10} {:>10} {:>8} {:>8} {:>12}\n", "Operation", "Avg", "Max", "Min", "Success",
                      "Errors", "Sum");
  for (auto it = m.begin(); it != m.end(); ++it) {
    const json& e = it.value();
    text += fmt::format("{:<30} {:>10.3f} {:>10.3f} {:>10} {:>8} {:>8} {:>12.3f}\n", it.key(), e["Avg"].get<double>(),
                        e["Max"].get<double>(), e["Min"].is_null() ? std::string("-") : fmt::format("{:.3f}", e["Min"].get<double>()),
                        e["Worked"].get<int64_t>(), e["Errored"].get<int64_t>(), e["Sum"].get<double>());
  }
  std::fputs(text.c_str(), out);
}

void DbgTimings::add(const std::string& text, double seconds) {
  std::lock_guard lk(m_);
  // A repeated text replaces its earlier duration.
  map_[text] = seconds * 1000.0;
}

void DbgTimings::clear() {
  std::lock_guard lk(m_);
  map_.clear();
}

std::map<std::string, double> DbgTimings::get() const {
  std::lock_guard lk(m_);
  return map_;
}

void DbgTimings::dump(std::FILE* out) {
  // The swap empties the map under the lock and leaves printing outside it. Entries added
  // meanwhile wait for the next dump.
  std::map<std::string, double> m;
  {
    std::lock_guard lk(m_);
    m.swap(map_);
  }
  for (const auto& [text, ms] : m) std::fputs(fmt::format("{:<70}:  {}\n", text, ms).c_str(), out);
}

}  // namespace common::mongo
