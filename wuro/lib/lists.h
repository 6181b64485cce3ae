#pragma once
// LimitedList keeps only its newest entries; SparseList can be assigned at
// any index and reads missing entries as empty. Neither has a lock: owners
// lock around them where threads share them (owner thread only).
//
// Indices of LimitedList follow list rules: negative ones count from the end,
// insert and slice bounds are clamped to the list.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace wuro {

template <class T>
class LimitedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = typename std::vector<T>::iterator;

  explicit LimitedList(size_t maxLen) : max_len_(maxLen) {}

  size_t maxLen() const { return max_len_; }

  void append(T v) {
    items_.push_back(std::move(v));
    trim();
  }
  void insert(std::ptrdiff_t index, T v) {
    items_.insert(items_.begin() + clamp(index), std::move(v));
    trim();
  }
  template <class Range>
  void extend(const Range& r) {
    items_.insert(items_.end(), std::begin(r), std::end(r));
    trim();
  }
  void extend(std::initializer_list<T> r) { extend<std::initializer_list<T>>(r); }
  // Item assignment; false (nothing changed) when the index is outside.
  bool set(std::ptrdiff_t index, T v) {
    auto i = resolve(index);
    if (!i) return false;
    items_[*i] = std::move(v);
    return true;
  }
  // Replaces [start, stop) with the values, which may be more or fewer.
  template <class Range>
  void assign(std::ptrdiff_t start, std::ptrdiff_t stop, const Range& values) {
    size_t b = clamp(start);
    size_t e = std::max(b, clamp(stop));
    items_.erase(items_.begin() + b, items_.begin() + e);
    items_.insert(items_.begin() + b, std::begin(values), std::end(values));
    trim();
  }
  void assign(std::ptrdiff_t start, std::ptrdiff_t stop, std::initializer_list<T> values) {
    assign<std::initializer_list<T>>(start, stop, values);
  }

  // Element access without bounds check, as for a vector.
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  // Empty when the index is outside.
  std::optional<T> get(std::ptrdiff_t index) const {
    auto i = resolve(index);
    if (!i) return std::nullopt;
    return items_[*i];
  }
  // Removes and returns the entry (the last by default); empty when outside.
  std::optional<T> pop(std::ptrdiff_t index = -1) {
    auto i = resolve(index);
    if (!i) return std::nullopt;
    T v = std::move(items_[*i]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*i));
    return v;
  }
  // Removes the first entry equal to v; false when there is none.
  bool remove(const T& v) {
    auto it = std::find(items_.begin(), items_.end(), v);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  iterator erase(const_iterator it) { return items_.erase(it); }
  void clear() { items_.clear(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const std::vector<T>& items() const { return items_; }

 private:
  void trim() {
    if (items_.size() > max_len_)
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - max_len_));
  }
  size_t clamp(std::ptrdiff_t index) const {
    const auto n = static_cast<std::ptrdiff_t>(items_.size());
    if (index < 0) index += n;
    return static_cast<size_t>(std::clamp<std::ptrdiff_t>(index, 0, n));
  }
  std::optional<size_t> resolve(std::ptrdiff_t index) const {
    const auto n = static_cast<std::ptrdiff_t>(items_.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return std::nullopt;
    return static_cast<size_t>(index);
  }

  size_t max_len_;
  std::vector<T> items_;
};

template <class T>
class SparseList {
 public:
  // Indices often come from frames (segment sequence numbers): an index at
  // or past max_size is refused rather than growing the list without bound.
  static constexpr size_t kDefaultMaxSize = 65536;

  explicit SparseList(size_t max_size = kDefaultMaxSize) : max_size_(max_size) {}

  // Extends the list with empty entries up to index first; false (nothing
  // changed) when index >= max_size.
  bool set(size_t index, T v) {
    if (index >= max_size_) return false;
    if (index >= items_.size()) items_.resize(index + 1);
    items_[index] = std::move(v);
    return true;
  }
  // Empty outside the list and in its holes.
  const std::optional<T>& get(size_t index) const { return index < items_.size() ? items_[index] : empty_; }
  const std::optional<T>& operator[](size_t index) const { return get(index); }
  bool has(size_t index) const { return get(index).has_value(); }

  void clear() { items_.clear(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  size_t max_size() const { return max_size_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  size_t max_size_;
  std::vector<std::optional<T>> items_;
  std::optional<T> empty_;
};

}  // namespace wuro
