#pragma once
// A failed property in a fuzz target: say which, then stop the way every
// fuzzing engine and the sanitizers recognise as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)

// An OAM answer's branch/leaf TLVs walk from offset 22 to the end marker as
// the library walks them: an object context (`context_branch`) is as long as
// its length byte, a continued leaf carries 128 bytes, length 0 means 128 and
// 0x80 and above carry nothing.
inline void fuzz_check_oam_tlvs(const std::vector<uint8_t>& f, uint8_t context_branch) {
  size_t pos = 22;
  while (pos < f.size() && f[pos] != 0) {
    FUZZ_CHECK(pos + 4 <= f.size());
    const bool context = f[pos] == context_branch;
    const bool cont = !context && (f[pos + 1] & 0x80);
    const uint8_t lb = f[pos + 3];
    const size_t len = context ? lb : cont ? 128 : lb < 0x80 ? (lb == 0 ? 128 : lb) : 0;
    FUZZ_CHECK(pos + 4 + len <= f.size());
    pos += 4 + len;
  }
  FUZZ_CHECK(pos + 2 <= f.size());
}
