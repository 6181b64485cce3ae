/*
 * Turns error kinds and bytes into text, and passes the codec's log records to the caller's logger
 * with its prefix in front.
 */
#include "kesta/codec/codec_types.h"

#include "common/daemon_logging.h"

namespace kesta {

std::string_view to_text(ParseErrorKind k) {
  switch (k) {
    case ParseErrorKind::truncated:
      return "truncated";
    case ParseErrorKind::bad_length:
      return "bad length";
    case ParseErrorKind::unknown_type:
      return "unknown type";
    case ParseErrorKind::bad_value:
      return "bad value";
  }
  // Reached only by a value outside the enumeration. With no default label, compilers can warn
  // about a kind that has no case.
  return "unknown";
}

common::logging::Logger& CodecLog::target() const {
  return logger ? *logger : common::logging::get_logger(common::kAuthModule);
}

void CodecLog::log(common::logging::Level level, std::string_view message) const {
  common::logging::Logger& l = target();
  // Checked before the prefix is joined, so a disabled level builds no string.
  if (!l.is_enabled_for(common::logging::to_int(level))) return;
  if (prefix.empty()) {
    l.log(level, message);
    return;
  }
  std::string line;
  line.reserve(prefix.size() + message.size());
  line.append(prefix).append(message);
  l.log(level, line);
}

std::string hex_text(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x2a gives "2", then "a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace kesta
