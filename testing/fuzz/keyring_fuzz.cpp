// The keyring data file is read from disk before any check of who wrote it:
// its reader must never throw or over-read, and must accept nothing but the
// file exactly as it was sealed (authenticated header and contents).

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/keyring.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kKey = "key text\nsecond line\n";

// Sealed at the lowest cost the reader takes, so mutated copies stay cheap.
const std::string& sealed() {
  static const std::string image = [] {
    std::string out;
    const common::keyring::KdfParams cheap{common::keyring::kMinLog2N, 8, 1};
    auto e = common::keyring::seal({{"mongo", "veltrin", "s3cret"}, {"other", "u", ""}}, kKey, out, cheap);
    FUZZ_CHECK(e.ok);
    return out;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& good = sealed();
  if (size > 0 && data[0] % 16 == 0) {
    // Mutate the sealed image: pairs of (position, xor), then an optional cut.
    std::string img = good;
    size_t i = 1;
    for (; i + 1 < size && i < 33; i += 2) img[(data[i] * 7u) % img.size()] ^= static_cast<char>(data[i + 1] | 1);
    if (i < size && data[i] % 2) img.resize(data[i] % img.size());
    const auto r = common::keyring::open(img, kKey);
    FUZZ_CHECK(!r.ok() || img == good);  // two flips of one byte may cancel
    return 0;
  }
  const std::string img(reinterpret_cast<const char*>(data), size);
  const auto r = common::keyring::open(img, kKey);
  FUZZ_CHECK(!r.ok() || img == good);
  if (size == 0) {
    // The untouched image opens to what was sealed.
    const auto ok = common::keyring::open(good, kKey);
    FUZZ_CHECK(ok.ok() && ok.find("mongo", "veltrin") && ok.find("mongo", "veltrin")->secret == "s3cret");
  }
  return 0;
}
