// The dictionary, the codec tables and the codecs are shared by every OLT
// transport of an interface: concurrent use must give the same answers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/paxu_lookup.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

TEST(PaxuShared, ConcurrentLookupsAndCodecsAgree) {
  const Bytes lock_value{0x00, 0x04, 0x01, 0x3C, 0x01, 0x01};
  const json lock{{"expires_in", 60}, {"force", 1}};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      PaxuDecodeEncodeLookup tables;
      PaxuLookup lookup;
      const char* versions[] = {"R4.1.0", "R3.1.1", "R2.9.9", ""};
      for (int i = 0; i < 300; ++i) {
        if (lookup.get_attribute_id("Device", "Management Lock") != 0x002E) ++mismatches;
        const auto& table = tables.get_decode_encode_dict("00:11:22:33:44:55", versions[(t + i) % 4]);
        const auto* e = table.find("Device Management Lock");
        if (!e) {
          ++mismatches;
          continue;
        }
        auto r = (*e->decode)(lock_value);
        if (!r.has_value() || r.value() != lock) ++mismatches;
        if ((*e->encode)(lock) != Bytes({0x04, 0x01, 0x3C, 0x01, 0x01})) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace wuro::paxu
