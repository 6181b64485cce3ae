/*
 * Turns the allocator totals from mallinfo2 into printed differences. The first snapshot is taken
 * at construction; report compares with the latest reported one and then moves it on, while
 * final_report compares with the first and moves nothing.
 */
#include "kesta/runtime/memory_report.h"

#include <fmt/format.h>
#include <malloc.h>

namespace kesta {

MemorySnapshot memory_snapshot() {
  const struct mallinfo2 m = ::mallinfo2();
  // The braces fill MemorySnapshot by position, so this order must match its field order.
  return {static_cast<int64_t>(m.arena), static_cast<int64_t>(m.hblkhd), static_cast<int64_t>(m.uordblks),
          static_cast<int64_t>(m.fordblks)};
}

// start_ is declared before last_, so it is ready to be copied here.
MemoryReport::MemoryReport(std::FILE* out) : out_(out), start_(memory_snapshot()), last_(start_) {}

// The signed fields let a drop show as one: 1000 bytes in use, then 800, prints "800 bytes
// (-200)".
std::string MemoryReport::diff(const char* title, const MemorySnapshot& a, const MemorySnapshot& b) const {
  std::string text = fmt::format("{}\n", title);
  if (!b.available()) return text + "  memory snapshots are not available\n";
  text += fmt::format("  in use: {} bytes ({:+})\n", b.in_use, b.in_use - a.in_use);
  text += fmt::format("  arena: {} bytes ({:+})\n", b.arena, b.arena - a.arena);
  text += fmt::format("  mmapped: {} bytes ({:+})\n", b.mmapped, b.mmapped - a.mmapped);
  text += fmt::format("  free in arena: {} bytes ({:+})\n", b.free, b.free - a.free);
  return text;
}

std::string MemoryReport::report() {
  const MemorySnapshot now = memory_snapshot();
  std::string text = diff("Memory use since the previous snapshot:", last_, now);
  last_ = now;
  std::FILE* f = out_ ? out_ : stdout;
  std::fputs(text.c_str(), f);
  std::fflush(f);
  return text;
}

std::string MemoryReport::final_report() {
  std::string text = diff("Memory use since start:", start_, memory_snapshot());
  text += "Most common object kinds: not available\n";
  std::FILE* f = out_ ? out_ : stdout;
  std::fputs(text.c_str(), f);
  std::fflush(f);
  return text;
}

}  // namespace kesta
