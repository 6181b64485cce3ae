/*
 * Turns a byte buffer into containers and typed values with one forward cursor and one remembered
 * error. next() does the framing and joins pieces; the typed readers call it and then check the
 * shape of the result. Once an error is set at_end() is true, so later reads give no data. Callers
 * read the fields in order and end with finish() to catch leftover bytes, while walk_ecs()
 * explores a value of unknown structure with the same reader.
 */
#include "testing/emulator/paxu_ec_reader.h"

#include <algorithm>
#include <utility>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu::paxu {

const char* ec_error_name(EcError e) {
  switch (e) {
    case EcError::None: return "none";
    case EcError::Truncated: return "truncated";
    case EcError::BadCountdown: return "bad piece count";
    case EcError::BadWidth: return "bad integer width";
    case EcError::TooDeep: return "nested too deep";
    case EcError::Trailing: return "trailing bytes";
    case EcError::WrongKind: return "wrong kind of EC";
  }
  return "?";
}

EcReader::EcReader(Bytes b, int depth) : b_(std::move(b)), depth_(depth) {
  // The object is still built, but already failed, so its first read gives nothing.
  if (depth_ > kMaxEcDepth) fail(EcError::TooDeep, 0);
}

// Only the first error is kept, so the kind and offset point at the original cause. The constant
// false lets finish() return this call directly.
bool EcReader::fail(EcError e, size_t at) {
  if (error_ == EcError::None) {
    error_ = e;
    error_at_ = at;
  }
  return false;
}

std::optional<EcItem> EcReader::next() {
  if (at_end()) return std::nullopt;
  const size_t start = pos_;
  uint8_t lb = b_[pos_++];
  EcItem item;
  if (lb == 0x80) {
    item.empty = true;
    return item;
  }
  item.pieces = 0;
  // assumption: the count of each piece is one less than the one before (127
  // may repeat while capped), the last one before the final piece is 1, and
  // an empty EC never interrupts a chain; the library's encoder writes them so.
  std::optional<uint8_t> count;
  // 300 bytes arrive as 82, 128 bytes, 81, 128 bytes, 2C, 44 bytes: two turns of this loop, then
  // the final piece below it.
  while (lb > 0x80) {
    const uint8_t c = lb & 0x7F;
    // The first piece has no earlier count to compare with. After that 0x82 must be followed by
    // 0x81, while 0xFF may follow 0xFF because the count is capped.
    if (count && !(c + 1 == *count || (c == 127 && *count == 127))) {
      fail(EcError::BadCountdown, pos_ - 1);
      return std::nullopt;
    }
    count = c;
    if (b_.size() - pos_ < kMaxVcData) {
      fail(EcError::Truncated, start);
      return std::nullopt;
    }
    item.data.insert(item.data.end(), b_.begin() + static_cast<long>(pos_),
                     b_.begin() + static_cast<long>(pos_ + kMaxVcData));
    pos_ += kMaxVcData;
    ++item.pieces;
    // A counted piece promises another length byte, so ending here is an error, reported at the
    // start of the EC.
    if (pos_ >= b_.size()) {
      fail(EcError::Truncated, start);
      return std::nullopt;
    }
    lb = b_[pos_++];
  }
  // The final piece may only follow count 1. For 82, a piece, then 05, the error offset is that of
  // the 05: 1 + 128 = 129.
  if (lb == 0x80 || (count && *count != 1)) {
    fail(EcError::BadCountdown, pos_ - 1);
    return std::nullopt;
  }
  const size_t len = lb == 0 ? kMaxVcData : lb;
  if (b_.size() - pos_ < len) {
    fail(EcError::Truncated, start);
    return std::nullopt;
  }
  item.data.insert(item.data.end(), b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_ + len));
  pos_ += len;
  ++item.pieces;
  return item;
}

std::optional<uint64_t> EcReader::next_uint() {
  const size_t at = pos_;
  auto e = next();
  if (!e) {
    // next() also returns nothing at a clean end, without an error; here a missing number has to
    // become one.
    if (!failed()) fail(EcError::Truncated, at);
    return std::nullopt;
  }
  if (e->empty) {
    fail(EcError::WrongKind, at);
    return std::nullopt;
  }
  const size_t w = e->data.size();
  if (w != 1 && w != 2 && w != 4 && w != 8) {
    fail(EcError::BadWidth, at);
    return std::nullopt;
  }
  uint64_t v = 0;
  // Most significant byte first: 01 00 gives 1 << 8 | 0 = 256.
  for (uint8_t x : e->data) v = v << 8 | x;
  return v;
}

std::optional<int64_t> EcReader::next_int() {
  const size_t at = pos_;
  auto u = next_uint();
  if (!u) return std::nullopt;
  const size_t bits = 8 * (pos_ - at - 1);  // one length byte: widths 1..8 fit one piece
  if (bits >= 64) return static_cast<int64_t>(*u);
  // Flipping the sign bit and subtracting it extends the sign: FF gives 0x7F - 0x80 = -1, and 7F
  // gives 0xFF - 0x80 = 127. Eight-byte values fill the type and returned above.
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((*u ^ sign) - sign);
}

std::optional<std::string> EcReader::next_text() {
  const size_t at = pos_;
  auto e = next();
  if (!e) {
    if (!failed()) fail(EcError::Truncated, at);
    return std::nullopt;
  }
  return std::string(e->data.begin(), e->data.end());
}

std::optional<std::pair<uint16_t, uint32_t>> EcReader::next_oc() {
  const size_t at = pos_;
  auto e = next();
  if (!e) {
    if (!failed()) fail(EcError::Truncated, at);
    return std::nullopt;
  }
  const Bytes& d = e->data;
  // The object-context VC: branch 0x0C, the type, length 4, the instance.
  if (e->empty || d.size() != 8 || d[0] != kBranchObjectContext || d[3] != 4) {
    fail(EcError::WrongKind, at);
    return std::nullopt;
  }
  const uint16_t type = static_cast<uint16_t>(d[1] << 8 | d[2]);
  const uint32_t inst = static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 |
                        static_cast<uint32_t>(d[6]) << 8 | d[7];
  return std::pair{type, inst};
}

std::optional<EcReader> EcReader::next_record() {
  const size_t at = pos_;
  // Tested before next(), so the cursor stays put and the offset names the refused EC.
  if (depth_ + 1 > kMaxEcDepth) {
    fail(EcError::TooDeep, at);
    return std::nullopt;
  }
  auto e = next();
  if (!e) {
    if (!failed()) fail(EcError::Truncated, at);
    return std::nullopt;
  }
  return EcReader(std::move(e->data), depth_ + 1);
}

std::optional<std::vector<EcItem>> EcReader::rest_as_list() {
  std::vector<EcItem> out;
  if (failed()) return std::nullopt;
  // Has to come before the loop, which would return one empty item instead. In a longer list 0x80
  // is an ordinary element.
  if (b_.size() - pos_ == 1 && b_[pos_] == 0x80) {
    ++pos_;
    return out;
  }
  while (!at_end()) {
    auto e = next();
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  if (failed()) return std::nullopt;
  return out;
}

bool EcReader::finish() {
  if (failed()) return false;
  if (pos_ < b_.size()) return fail(EcError::Trailing, pos_);
  return true;
}

namespace {

void walk_into(EcReader& r, EcWalk& w) {
  w.deepest = std::max(w.deepest, r.depth());
  while (!r.at_end()) {
    auto e = r.next();
    if (!e) break;
    ++w.ecs;
    // The depth test bounds the recursion: an EC at the deepest level counts as a leaf and raises
    // no error.
    if (e->empty || e->data.empty() || r.depth() + 1 > kMaxEcDepth) continue;
    // Data that parses as a record is walked as one; other data is a leaf.
    EcReader child(e->data, r.depth() + 1);
    // A separate tally, merged only on success, so a failed attempt leaves no partial counts
    // behind. Leaf data that happens to parse, such as 01 07, is counted as a record too.
    EcWalk probe;
    walk_into(child, probe);
    if (probe.error == EcError::None && child.finish()) {
      w.ecs += probe.ecs;
      w.deepest = std::max(w.deepest, probe.deepest);
    }
  }
  if (r.failed()) w.error = r.error();
}

}  // namespace

EcWalk walk_ecs(const Bytes& value) {
  EcWalk w;
  EcReader r(value);
  walk_into(r, w);
  if (w.error == EcError::None && !r.finish()) w.error = r.error();
  return w;
}

}  // namespace testkit::emu::paxu
