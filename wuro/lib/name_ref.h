#pragma once
// A branch, leaf or object type as a caller names it, for the protocol
// dictionaries' look-ups.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wuro {

// A code, a name, or a value of some other kind, which resolves to nothing.
// A name is a view: the text must outlive the call it is passed to.
// Immutable after construction.
class NameRef {
 public:
  NameRef(std::string_view name) : kind_(Kind::Name), name_(name) {}
  NameRef(const char* name) : kind_(Kind::Name), name_(name) {}
  NameRef(const std::string& name) : kind_(Kind::Name), name_(name) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  NameRef(T code) : kind_(Kind::Code), code_(static_cast<std::int64_t>(code)) {}

  // Integer numbers are codes and strings are names; anything else (floats,
  // booleans, null, arrays, objects, integers past int64) is of another kind.
  // Views into `v`.
  static NameRef from_json(const nlohmann::ordered_json& v);

  bool is_code() const { return kind_ == Kind::Code; }
  bool is_name() const { return kind_ == Kind::Name; }
  std::int64_t code() const { return code_; }
  std::string_view name() const { return name_; }
  // As passed: a code in decimal, a name as it is, another value as JSON.
  std::string text() const;

 private:
  enum class Kind { Code, Name, Other };
  NameRef(Kind k, std::string shown) : kind_(k), shown_(std::move(shown)) {}

  Kind kind_;
  std::int64_t code_ = 0;
  std::string_view name_;
  std::string shown_;
};

}  // namespace wuro
