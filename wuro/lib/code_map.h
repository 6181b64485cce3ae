#pragma once
// Constant maps between protocol numbers and names, as views over a fixed
// entry list that lives in static storage. Immutable after construction.
//
// The same entry list serves both directions. A code maps to the first entry
// that has it; a name maps to the last entry that has it, so a list in which
// two codes share a name reverses to the later code, as a map filled in list
// order would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wuro {

// One entry of a constant map. Immutable after construction.
struct CodeName {
  std::uint32_t code;
  std::string_view name;
};

// Code to name over an entry list. Immutable after construction; any thread.
class CodeToName {
 public:
  template <std::size_t N>
  constexpr CodeToName(const CodeName (&entries)[N]) : entries_(entries, N) {}

  constexpr std::optional<std::string_view> find(std::uint32_t code) const {
    for (const auto& e : entries_)
      if (e.code == code) return e.name;
    return std::nullopt;
  }
  constexpr bool contains(std::uint32_t code) const { return find(code).has_value(); }
  // A code outside the map is a caller error: throws std::out_of_range.
  std::string_view at(std::uint32_t code) const {
    if (auto n = find(code)) return *n;
    throw std::out_of_range("no name for code " + std::to_string(code));
  }
  // Distinct codes.
  constexpr std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      bool earlier = false;
      for (std::size_t j = 0; j < i; ++j) earlier = earlier || entries_[j].code == entries_[i].code;
      if (!earlier) ++n;
    }
    return n;
  }
  constexpr std::span<const CodeName> entries() const { return entries_; }

 private:
  std::span<const CodeName> entries_;
};

// Name to code over an entry list. Immutable after construction; any thread.
class NameToCode {
 public:
  template <std::size_t N>
  constexpr NameToCode(const CodeName (&entries)[N]) : entries_(entries, N) {}

  constexpr std::optional<std::uint32_t> find(std::string_view name) const {
    for (std::size_t i = entries_.size(); i-- > 0;)
      if (entries_[i].name == name) return entries_[i].code;
    return std::nullopt;
  }
  constexpr bool contains(std::string_view name) const { return find(name).has_value(); }
  // A name outside the map is a caller error: throws std::out_of_range.
  std::uint32_t at(std::string_view name) const {
    if (auto c = find(name)) return *c;
    throw std::out_of_range("no code for name \"" + std::string(name) + "\"");
  }
  // Distinct names.
  constexpr std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      bool later = false;
      for (std::size_t j = i + 1; j < entries_.size(); ++j) later = later || entries_[j].name == entries_[i].name;
      if (!later) ++n;
    }
    return n;
  }
  constexpr std::span<const CodeName> entries() const { return entries_; }

 private:
  std::span<const CodeName> entries_;
};

}  // namespace wuro

// The PAXU vocabulary was the first user; its spelling stays valid.
namespace wuro::paxu {
using wuro::CodeName;
using wuro::CodeToName;
using wuro::NameToCode;
}  // namespace wuro::paxu
