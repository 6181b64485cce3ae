#pragma once
// A failed property in a fuzz target: say which, then stop the way every
// fuzzing engine and the sanitizers recognise as a crash.

#include <cstdio>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)
