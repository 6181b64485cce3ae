#pragma once
// Opt-in call tracing of the API classes' constructors and public methods.
// At the top of a traced method:
//
//   WURO_TRACECALL("Olt", "setKey", onu_id, wuro::kwarg("verbose", verbose),
//                  wuro::secret(key));
//
// logs INFO "CALL  Olt.setKey(3, verbose=True, ***)" when "Olt" (or "all")
// is traced; with timing it logs "CALL  Olt.setKey(...) : 0.012" when the
// method returns instead. Wrap every password, key and registration id in
// wuro::secret so it never reaches a trace line.

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/clock.h"

namespace wuro {

// Sets the timing flag. Text: empty clears the traced classes, "all" (any
// case) traces every class, any other name is added. Any thread.
void enable_trace(std::string_view classes = "", bool calc_time = false);
// A list replaces the traced classes.
void enable_trace(const std::vector<std::string>& classes, bool calc_time = false);
bool trace_enabled_for(std::string_view class_name);
std::vector<std::string> traced_classes();
bool trace_timing();

// Argument wrappers: references to the caller's values for the duration of
// the traced call. Immutable after construction.
template <class T>
struct SecretArg {
  const T& value;
};
template <class T>
SecretArg<T> secret(const T& v) {
  return {v};
}

template <class T>
struct KeywordArg {
  std::string_view name;
  const T& value;
};
template <class T>
KeywordArg<T> kwarg(std::string_view name, const T& v) {
  return {name, v};
}

inline constexpr std::string_view kSecretMask = "***";

namespace trace_detail {

std::string quote(std::string_view s);
std::string float_repr(double d);

template <class T>
std::string repr(const T& v);

template <class T>
concept JsonLike = requires(const T& v) {
  v.dump();
  v.is_object();
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires(const T& v) {
  typename T::key_type;
  typename T::mapped_type;
  std::begin(v);
};
template <class T>
concept RangeLike = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::string repr(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v ? "True" : "False";
  } else if constexpr (std::is_same_v<D, char>) {
    return quote(std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<D>) {
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<D>, int64_t, uint64_t>>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return float_repr(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return fmt::format("{}", static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return "None";
  } else if constexpr (is_optional<D>::value) {
    return v ? repr(*v) : std::string("None");
  } else if constexpr (JsonLike<D>) {
    // Before the string test: a json converts implicitly to string_view.
    return v.dump();
  } else if constexpr (StringLike<D>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) return "None";
    }
    return quote(std::string_view(v));
  } else if constexpr (std::is_pointer_v<D>) {
    return v ? fmt::format("<object at {}>", fmt::ptr(v)) : std::string("None");
  } else if constexpr (MapLike<D>) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      out += repr(k) + ": " + repr(x);
    }
    return out + "}";
  } else if constexpr (RangeLike<D>) {
    std::string out = "[";
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      out += repr(x);
    }
    return out + "]";
  } else if constexpr (fmt::is_formattable<D>::value) {
    return fmt::format("{}", v);
  } else {
    return "<object>";
  }
}

template <class T>
std::string arg_text(const T& v) {
  return repr(v);
}
template <class T>
std::string arg_text(const SecretArg<T>&) {
  return std::string(kSecretMask);
}
template <class T>
std::string arg_text(const KeywordArg<T>& k) {
  return std::string(k.name) + "=" + arg_text(k.value);
}

void log_call(std::string_view class_name, const std::string& signature);
void log_timed_call(std::string_view class_name, const std::string& signature, common::Clock::duration elapsed);

}  // namespace trace_detail

// The signature text: method name and the arguments' representations.
template <class... A>
std::string trace_signature(std::string_view method, const A&... args) {
  std::string out(method);
  out += "(";
  bool first = true;
  ((out += (first ? "" : ", ") + trace_detail::arg_text(args), first = false), ...);
  return out + ")";
}

// Traces one call for the lifetime of the object. Owner thread only (a
// local of the traced method).
class TraceCall {
 public:
  template <class... A>
  TraceCall(std::string_view class_name, std::string_view method, const A&... args) noexcept {
    try {
      if (!trace_enabled_for(class_name)) return;
      class_name_ = class_name;
      signature_ = trace_signature(method, args...);
      if (trace_timing()) {
        timed_ = true;
        exceptions_ = std::uncaught_exceptions();
        start_ = common::default_clock().now();
      } else {
        trace_detail::log_call(class_name_, signature_);
      }
    } catch (...) {
      timed_ = false;
    }
  }
  ~TraceCall();
  TraceCall(const TraceCall&) = delete;
  TraceCall& operator=(const TraceCall&) = delete;

 private:
  std::string class_name_;
  std::string signature_;
  bool timed_ = false;
  int exceptions_ = 0;
  common::Clock::time_point start_{};
};

}  // namespace wuro

// One per scope, at the top of the traced method.
#define WURO_TRACECALL(class_name, method, ...) \
  ::wuro::TraceCall wuro_tracecall_guard_ { (class_name), (method)__VA_OPT__(, ) __VA_ARGS__ }
