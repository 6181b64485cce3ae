// Runs a libFuzzer-style target without libFuzzer (the toolchain is GCC):
// every file named on the command line, then a fixed number of seeded random
// and mutated inputs. The sanitizer build turns an over-read into a failure.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  long iterations = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--iterations=", 0) == 0) {
      iterations = std::atol(a.c_str() + 13);
      continue;
    }
    std::ifstream in(a, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (long it = 0; it < iterations; ++it) {
    if (!seeds.empty() && (it & 1)) {
      buf = seeds[rng() % seeds.size()];
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips && !buf.empty(); ++k) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0 && !buf.empty()) buf.resize(rng() % buf.size());
    } else {
      buf.resize(rng() % 1600);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("fuzz: %zu seeds, %ld generated inputs\n", seeds.size(), iterations);
  return 0;
}
