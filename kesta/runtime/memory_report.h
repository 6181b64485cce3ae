#pragma once
// "-l": memory use from the allocator's totals, at start, at most every N
// seconds and at exit. Owner thread only.

#include <cstdint>
#include <cstdio>
#include <string>

namespace kesta {

struct MemorySnapshot {
  int64_t arena = 0;     // bytes taken from the system with brk
  int64_t mmapped = 0;   // bytes in mmap'ed blocks
  int64_t in_use = 0;    // bytes handed out
  int64_t free = 0;      // bytes free inside the arena
  // False when the allocator keeps no totals (all zero: a sanitizer's own).
  bool available() const { return arena || mmapped || in_use || free; }
};
MemorySnapshot memory_snapshot();

class MemoryReport {
 public:
  // Takes the first snapshot. Prints go to out (null: standard output).
  explicit MemoryReport(std::FILE* out = nullptr);
  // Differences since the previous snapshot; returns the text printed.
  std::string report();
  // Differences since start, then the object kinds (not available here).
  std::string final_report();

 private:
  std::string diff(const char* title, const MemorySnapshot& from, const MemorySnapshot& to) const;
  std::FILE* out_;
  MemorySnapshot start_, last_;
};

}  // namespace kesta
