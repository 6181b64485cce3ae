#pragma once
// The positional counts of a benchmark's command line. "--help" prints the
// usage and ends; anything that is not a positive whole number, or one count
// too many, is refused (a figure from zero calls would mean nothing).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace benchargs {

inline std::vector<long> counts(int argc, char **argv, const char *usage,
                                std::initializer_list<long> defaults) {
  std::vector<long> v(defaults);
  if (argc - 1 > static_cast<int>(v.size())) {
    std::fprintf(stderr, "%s", usage);
    std::exit(2);
  }
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf("%s", usage);
      std::exit(0);
    }
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(argv[i], &end, 10);
    if (errno || end == argv[i] || *end || n <= 0) {
      std::fprintf(stderr, "%s", usage);
      std::exit(2);
    }
    v[static_cast<size_t>(i - 1)] = n;
  }
  return v;
}

} // namespace benchargs
