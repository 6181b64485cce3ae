#pragma once
// Counters of one device object kept across reads: the OLT clears most of
// its counters as they are read, so the object adds each read to its own
// totals. Also the derived values every counter set offers (the "Green"
// frame sums, the octet totals). Port, channel and link objects share it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wuro {

// Owner thread only (the caller's statistics pass).
class CounterAccumulator {
 public:
  // How one read is treated.
  struct ReadOptions {
    bool passthru = false;        // the values as read; the totals stay as they are
    bool clear_on_read = false;   // the totals restart after this read
    bool suppress_zeroes = false;
  };

  // The names in display order, each starting at 0.
  explicit CounterAccumulator(std::vector<std::string> names);

  // Adds every numeric value whose name is kept; other names are ignored.
  void add(const nlohmann::ordered_json& values);
  // All kept names in order; without zeroes when asked.
  nlohmann::ordered_json values(bool suppress_zeroes = false) const;
  // The kept values of `names`, in the order given.
  nlohmann::ordered_json values_of(const std::vector<std::string>& names) const;
  void clear();
  void clear(const std::vector<std::string>& names);
  std::uint64_t value(const std::string& name) const;
  bool has(const std::string& name) const;
  const std::vector<std::string>& names() const { return names_; }

  // The common read: a passthru read gives `read` itself (zeroes dropped
  // when asked); otherwise `read` is added and the totals are given. With
  // clear_on_read the totals restart afterwards. `derive` runs on the set
  // given, before zeroes are dropped.
  template <typename Derive>
  nlohmann::ordered_json collect(nlohmann::ordered_json read, const ReadOptions& o, Derive&& derive) {
    nlohmann::ordered_json out;
    if (o.passthru) {
      derive(read);
      out = std::move(read);
    } else {
      add(read);
      out = values();
      derive(out);
    }
    if (o.suppress_zeroes) drop_zeroes(out);
    if (o.clear_on_read) clear();
    return out;
  }

  // "TX Frames Green" and "RX Frames Green": the sums of the seven TX and
  // the seven RX frame-size counters present in `set`. Nothing for an
  // empty set.
  static void add_green_sums(nlohmann::ordered_json& set);
  // `total` = the sum of `parts` present in `set`; left out when every part
  // is absent, or when it is 0 and zeroes are suppressed.
  static void add_total(nlohmann::ordered_json& set, const std::string& total,
                        const std::vector<std::string>& parts, bool suppress_zeroes);
  static void drop_zeroes(nlohmann::ordered_json& set);
  // Renames keys in place, keeping their position.
  static void rename(nlohmann::ordered_json& set, const std::vector<std::pair<std::string, std::string>>& renames);

 private:
  std::vector<std::string> names_;
  std::vector<std::uint64_t> values_;
};

}  // namespace wuro
