// One SLA change on each path of the SLA algorithm (skip, reuse of a
// profile another link holds, create), against an emulated OLT's object
// model answered in process: PAXU requests and milliseconds per change.
// Then updateProfileList of a fresh OLT object over 200 emulated profiles.
//   olt_sla [changes per path] [profiles]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_olt_rig.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/support/wuro/lib/paxu/paxu_testing.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/traffic_profile.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

constexpr const char* kMac = "02:00:00:00:07:01";

// The OLT's emulator and its object model, answered in the caller's thread.
struct Rig : bench::OltRig {
  Rig() : OltRig(kMac) { model = std::make_unique<emu::OltObjectModel>(*p); }
  std::shared_ptr<wuro::Olt> make_olt() {
    auto olt = OltRig::make_olt();
    olt->refresh();
    return olt;
  }
  ~Rig() { model.reset(); }
  std::unique_ptr<emu::OltObjectModel> model;
};

// An emulated PON link's upstream SLA, held as a link holds it.
class Carrier final : public wuro::SlaCarrier {
 public:
  Carrier(wuro::Olt& olt, std::uint32_t control) : olt_(olt), control_(control), profile_(olt.getTrafficProfile(0)) {}
  std::string slaLogCtxt() const override { return "bench"; }
  std::shared_ptr<wuro::TrafficProfile> currentProfile(bool) override { return profile_; }
  std::optional<std::uint32_t> controlId(bool) override { return control_; }
  wuro::DeviceReply writeControl(std::uint32_t c, std::uint32_t p) override {
    return wuro::writeTrafficControlProfile(olt_, c, p);
  }
  std::optional<wuro::Sla> cachedSla(bool) const override { return sla_; }
  void cacheSla(const wuro::Sla& s) override { sla_ = s; }
  void cacheProfile(bool, std::shared_ptr<wuro::TrafficProfile> p) override { profile_ = std::move(p); }

 private:
  wuro::Olt& olt_;
  std::uint32_t control_;
  std::shared_ptr<wuro::TrafficProfile> profile_;
  std::optional<wuro::Sla> sla_;
};

struct Figure {
  std::size_t requests = 0;
  double ms = 0;
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int kChanges = argc > 1 ? std::atoi(argv[1]) : 200;
  const int kProfiles = argc > 2 ? std::atoi(argv[2]) : 200;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));

  Rig rig;
  auto olt = rig.make_olt();
  olt->updateProfileList();
  wuro::SlaSetter setter(*olt);
  const auto link_a = rig.model->add_pon_link(), link_b = rig.model->add_pon_link();
  Carrier a(*olt, *rig.model->sla_control(link_a, emu::SchedulingPolicy::UpstreamSla));
  Carrier b(*olt, *rig.model->sla_control(link_b, emu::SchedulingPolicy::UpstreamSla));

  Figure skip, reuse, create;
  const auto timed = [&](Figure& f, Carrier& c, const wuro::UpstreamSla& s) {
    const auto before = rig.p->request_count();
    const auto t0 = steady_clock::now();
    if (!setter.setSlaWErr(c, s).first) ++f.failed;
    f.ms += duration<double, std::milli>(steady_clock::now() - t0).count();
    f.requests += rig.p->request_count() - before;
  };
  for (int i = 0; i < kChanges; ++i) {
    wuro::UpstreamSla s;
    s.guarRate = 1000 + i;
    timed(create, a, s);  // values no profile holds: create, write, delete the old one once unused
    timed(reuse, b, s);   // the profile link a just got
    timed(skip, b, s);    // unchanged
  }
  const auto line = [&](const char* path, const Figure& f) {
    std::printf("SLA change, %-6s: %.1f requests and %.3f ms per change (%d changes, %d failed)\n", path,
                static_cast<double>(f.requests) / kChanges, f.ms / kChanges, kChanges, f.failed);
  };
  line("skip", skip);
  line("reuse", reuse);
  line("create", create);

  // Profiles on the OLT that a fresh OLT object has not seen yet.
  while (static_cast<int>(olt->getTrafficProfileList().size()) < kProfiles)
    if (!olt->createTrafficProfile()) break;
  const auto listed = olt->getTrafficProfileList().size();
  auto fresh = rig.make_olt();
  const auto before = rig.p->request_count();
  const auto t0 = steady_clock::now();
  const bool ok = fresh->updateProfileList();
  const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::printf("updateProfileList over %zu profiles (%s): %zu requests, %.3f ms, %zu listed\n", listed,
              ok ? "read" : "failed", rig.p->request_count() - before, ms, fresh->getTrafficProfileList().size());
  fresh->cleanup(false);
  olt->cleanup(false);
  return 0;
}
