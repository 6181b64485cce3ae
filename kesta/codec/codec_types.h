#pragma once
// What every decoder of the authenticator's frames and datagrams shares:
// byte buffers, the three outcomes of a parse, where the codec's log
// records go, and the RADIUS shared secret that never reaches a log line.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/logging.h"
#include "common/secret_keys.h"
#include "wuro/lib/bytes.h"

namespace kesta {

using wuro::Bytes;
using wuro::ByteView;

enum class ParseErrorKind {
  truncated,     // the input ends inside a field
  bad_length,    // a length field disagrees with the bytes there
  unknown_type,  // a type number no layer here decodes
  bad_value,     // a field holds a value its layer refuses (text that is not UTF-8, ...)
};

std::string_view to_text(ParseErrorKind k);

// Why a message could not be parsed. Plain value type.
struct MessageParseError {
  ParseErrorKind kind = ParseErrorKind::truncated;
  std::string message;
};

// A parse gives a value, nothing (input that is not for this decoder, with
// whatever record the decoder logs), or an error. Wire input never throws.
// A value type.
template <class T>
class Parsed {
 public:
  Parsed(T value) : v_(std::in_place_index<1>, std::move(value)) {}             // NOLINT: implicit by design
  Parsed(MessageParseError e) : v_(std::in_place_index<2>, std::move(e)) {}     // NOLINT
  static Parsed none() { return Parsed(); }

  bool has_value() const { return v_.index() == 1; }
  bool is_none() const { return v_.index() == 0; }
  bool is_error() const { return v_.index() == 2; }
  explicit operator bool() const { return has_value(); }

  // Only with has_value().
  T& value() { return std::get<1>(v_); }
  const T& value() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only with is_error().
  const MessageParseError& error() const { return std::get<2>(v_); }

 private:
  Parsed() = default;
  std::variant<std::monostate, T, MessageParseError> v_;
};

inline MessageParseError parse_error(ParseErrorKind kind, std::string message) {
  return MessageParseError{kind, std::move(message)};
}

// Where the codec's records go: the logger and the component prefix of the
// caller ("Authenticator {id}: Session: {MAC}: "). Plain value type.
struct CodecLog {
  common::logging::Logger* logger = nullptr;  // null: the "Auth" module logger. Not owned.
  std::string prefix;

  common::logging::Logger& target() const;
  void log(common::logging::Level level, std::string_view message) const;
};

// A RADIUS shared secret. Its bytes reach only the digests; every text form
// of it is the mask. Immutable value type.
class SharedSecret {
 public:
  SharedSecret() = default;
  explicit SharedSecret(std::string secret) : secret_(std::move(secret)) {}
  // The UTF-8 bytes the digests are keyed with.
  ByteView bytes() const { return ByteView(reinterpret_cast<const uint8_t*>(secret_.data()), secret_.size()); }
  bool empty() const { return secret_.empty(); }
  bool operator==(const SharedSecret&) const = default;

 private:
  std::string secret_;
};

// Lower-case hexadecimal pairs without separators.
std::string hex_text(ByteView bytes);

}  // namespace kesta

template <>
struct fmt::formatter<kesta::SharedSecret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kesta::SharedSecret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::kSecretValueMask, ctx);
  }
};
