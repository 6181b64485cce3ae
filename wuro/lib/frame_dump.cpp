/*
 * Keeps one process-wide list of maskers behind a mutex and runs a copy of each frame through them
 * before it is printed.
 */
#include "wuro/lib/frame_dump.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace wuro {
namespace {

std::mutex& maskers_mutex() {
  static std::mutex m;
  return m;
}

std::vector<DumpMasker>& maskers() {
  static std::vector<DumpMasker> v;
  return v;
}

}  // namespace

void add_dump_masker(DumpMasker m) {
  if (!m) return;
  std::lock_guard g(maskers_mutex());
  auto& v = maskers();
  if (std::find(v.begin(), v.end(), m) == v.end()) v.push_back(m);
}

Bytes masked_for_dump(ByteView frame) {
  Bytes copy(frame.begin(), frame.end());
  // Held while the maskers run, so a masker must not call add_dump_masker.
  std::lock_guard g(maskers_mutex());
  for (DumpMasker m : maskers()) m(copy);
  return copy;
}

void dump_frame(ByteView frame) { hexdump(masked_for_dump(frame)); }

}  // namespace wuro
