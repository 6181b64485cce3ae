// One getAllCounters pass over the links of an emulated XGS-PON OLT whose
// object and link models are answered in process, serial as the OLT's
// worker runs it: PAXU requests per link and milliseconds per pass.
//   link_counters [links] [passes]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_olt_rig.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/support/wuro/wuro3/onu_testing.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

// Puts a chosen number of data links on an in-process OLT, gives each a counter value and reads
// all their counters in turn for several passes. Time and requests are summed over the passes and
// averaged only when printed. The OLT has to refresh successfully before links are added.
constexpr const char* kMac = "02:00:00:00:07:31";

struct Rig : bench::OltRig {
  Rig() : OltRig(kMac) {
    p->set_firmware_release("R4.1.0", "a1b2c3d");
    emu::PonPortOptions po;
    po.mode = emu::PonMode::Gpon;
    pon = std::make_unique<emu::OltPonPortModel>(*p, po);
    objects = std::make_unique<emu::OltObjectModel>(*p);
    links = std::make_unique<emu::OltLinkModel>(*p, *objects);
  }
  // Undoes the construction in reverse: links was built on objects, and all three models on p,
  // which belongs to the base and is still there while this body runs.
  ~Rig() {
    links.reset();
    objects.reset();
    pon.reset();
  }
  std::unique_ptr<emu::OltPonPortModel> pon;
  std::unique_ptr<emu::OltObjectModel> objects;
  std::unique_ptr<emu::OltLinkModel> links;
};

}  // namespace

int main(int argc, char** argv) {
  const int kLinks = argc > 1 ? std::atoi(argv[1]) : 256;
  const int kPasses = argc > 2 ? std::atoi(argv[2]) : 5;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));

  Rig rig;
  auto olt = rig.make_olt();
  if (!olt->refresh()) {
    std::printf("refresh failed\n");
    return 1;
  }
  std::vector<std::shared_ptr<wuro::onu_testing::TestLink>> links;
  for (int i = 0; i < kLinks; ++i) {
    const auto id = rig.links->add_link();
    // A different nonzero value per link, 1000 for the first and 1255 for the last of 256.
    rig.links->set_counter(id, "TX Unicast Octets", 1000 + static_cast<std::uint64_t>(i));
    links.push_back(std::make_shared<wuro::onu_testing::TestLink>(id, olt, nullptr, nullptr, wuro::link_type::Data));
  }
  double total_ms = 0;
  std::size_t total_requests = 0, empty = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    // Read outside the timed span, so the count adds nothing to the measured time.
    const auto before = rig.p->request_count();
    const auto t0 = steady_clock::now();
    for (const auto& l : links)
      if (l->getAllCounters(true, false, false).empty()) ++empty;
    total_ms += duration<double, std::milli>(steady_clock::now() - t0).count();
    total_requests += rig.p->request_count() - before;
  }
  // With the defaults there are 256 * 5 = 1280 reads, so 2560 requests would print as 2.00 per
  // link. The empty results are a total over all passes, not a mean.
  std::printf("getAllCounters over %d links: %.2f requests per link, %.3f ms per pass (%.4f ms per link), %d passes, "
              "%zu empty results\n",
              kLinks, static_cast<double>(total_requests) / (static_cast<double>(kLinks) * kPasses),
              total_ms / kPasses, total_ms / kPasses / kLinks, kPasses, empty);
  return 0;
}
