#pragma once
// Bounds-checked reader of PAXU element containers (ECs), written by hand
// from the documented wire form, never with the library's decoder. One
// length byte, then the data:
//   0x01..0x7F  that many bytes; 0x00: 128 bytes (a whole EC or the last piece)
//   0x80        the empty EC, no data
//   0x81..0xFF  a piece of exactly 128 bytes; the low 7 bits count the pieces
//               still to follow (capped at 127); the pieces join into one EC
// A record is a run of ECs; a sequence is an EC whose data is a record, so
// records nest; a list is a record of ECs of one kind.
//
// Input from the wire never throws and is never read past its end: a
// malformed container sets an error (kind and offset) and every later read
// fails. EcReader: owner thread only (a plain value).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/emulator/emulator.h"

namespace testkit::emu::paxu {

enum class EcError : uint8_t {
  None,
  Truncated,     // an EC or piece runs past the end
  BadCountdown,  // a piece's count does not follow the one before, or a chain ends in 0x80
  BadWidth,      // an integer of another width than 1, 2, 4 or 8
  TooDeep,       // records nested deeper than kMaxEcDepth
  Trailing,      // bytes left where the value should end
  WrongKind,     // not the expected EC (e.g. an empty EC where a number must be)
};
const char* ec_error_name(EcError e);

inline constexpr int kMaxEcDepth = 8;

struct EcItem {
  bool empty = false;  // the 0x80 EC
  Bytes data{};        // joined over its pieces
  size_t pieces = 1;
};

class EcReader {
 public:
  // Reads `b` as a record at nesting level `depth` (0 for a VC value).
  explicit EcReader(Bytes b, int depth = 0);

  bool at_end() const { return failed() || pos_ >= b_.size(); }
  bool failed() const { return error_ != EcError::None; }
  EcError error() const { return error_; }
  size_t error_offset() const { return error_at_; }
  int depth() const { return depth_; }

  // The next EC; nullopt at the end or on an error.
  std::optional<EcItem> next();
  // The next EC read as a big-endian unsigned / two's-complement signed
  // number; the empty EC is WrongKind.
  std::optional<uint64_t> next_uint();
  std::optional<int64_t> next_int();
  // Text or octets: the empty EC gives "".
  std::optional<std::string> next_text();
  // An object context EC: (type, instance).
  std::optional<std::pair<uint16_t, uint32_t>> next_oc();
  // The next EC's data as a nested record; an empty EC gives an empty one.
  std::optional<EcReader> next_record();
  // Every EC left, in order (a list). A lone 0x80 is the empty list.
  std::optional<std::vector<EcItem>> rest_as_list();
  // True when the record was read to its end without an error; sets
  // Trailing when bytes are left.
  bool finish();

 private:
  bool fail(EcError e, size_t at);

  Bytes b_;
  size_t pos_ = 0;
  int depth_ = 0;
  EcError error_ = EcError::None;
  size_t error_at_ = 0;
};

// Walks a whole value: every EC of the record, descending into each EC's
// data as a record while it parses as one, up to kMaxEcDepth. Returns the
// number of ECs seen, or the first error of the top level. For checks and
// fuzzing: it proves that no input makes the reader over-read.
struct EcWalk {
  size_t ecs = 0;
  int deepest = 0;
  EcError error = EcError::None;
};
EcWalk walk_ecs(const Bytes& value);

}  // namespace testkit::emu::paxu
