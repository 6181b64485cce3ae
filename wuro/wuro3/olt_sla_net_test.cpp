// SLAs over the wire: the API adopts an emulated OLT over a veth pair, its
// refresh lists the OLT's traffic profiles through the production parts,
// and SlaSetter moves two emulated PON links between shared profiles.

#include <gtest/gtest.h>

#include <chrono>

#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/emulator_net_testing.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/orvik_api.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro {
namespace {

using namespace olt_testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr const char* kSlaNetOlt = "02:00:00:00:0a:41";

// One emulated link's upstream SLA as a link holds it.
class UsCarrier final : public SlaCarrier {
 public:
  // Starts on profile 0, one of the OLT's own, so the first SLA set on the link has a profile to
  // move away from.
  UsCarrier(Olt& olt, std::uint32_t control) : olt_(olt), control_(control), profile_(olt.getTrafficProfile(0)) {}
  std::string slaLogCtxt() const override { return "net link"; }
  std::shared_ptr<TrafficProfile> currentProfile(bool) override { return profile_; }
  std::optional<std::uint32_t> controlId(bool) override { return control_; }
  // The one member that talks to the OLT; the others serve local state. The bool parameters are
  // ignored because this carrier holds a single direction.
  DeviceReply writeControl(std::uint32_t c, std::uint32_t p) override { return writeTrafficControlProfile(olt_, c, p); }
  std::optional<Sla> cachedSla(bool) const override { return sla_; }
  void cacheSla(const Sla& s) override { sla_ = s; }
  void cacheProfile(bool, std::shared_ptr<TrafficProfile> p) override { profile_ = std::move(p); }

  // A plain reference: the carrier must not outlive the Olt that adopt() returned.
  Olt& olt_;
  std::uint32_t control_;
  std::shared_ptr<TrafficProfile> profile_;
  // Empty until the first SLA has been cached.
  std::optional<Sla> sla_;
};

class SlaNet : public AdoptedOltNet {
 protected:
  SlaNet() : AdoptedOltNet(kSlaNetOlt) {}
  std::shared_ptr<Olt> adopt(emu::PonMode mode) { return adopt_with({"R4.1.0", mode, true, std::nullopt}); }
};

TEST_F(SlaNet, EqualSlasShareAnEmulatedProfileUntilBothLinksLeaveIt) {
  auto olt = adopt(emu::PonMode::Gpon);
  ASSERT_NE(olt, nullptr);
  // The refresh listed the OLT's own profiles: 0, 1 and, in GPON, 2.
  std::vector<std::uint32_t> ids;
  // The comparison below depends on order too, so the list has to come sorted by id or in the
  // OLT's own order.
  for (const auto& p : olt->getTrafficProfileList()) ids.push_back(p->id());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));

  SlaSetter setter(*olt);
  const auto la = objects_->add_pon_link(), lb = objects_->add_pon_link();
  // Each new link needs its upstream control looked up first, as that is what the setter points at
  // a profile.
  UsCarrier a(*olt, *objects_->sla_control(la, emu::SchedulingPolicy::UpstreamSla));
  UsCarrier b(*olt, *objects_->sla_control(lb, emu::SchedulingPolicy::UpstreamSla));
  // The two SLAs differ in the guaranteed rate alone, which is enough to need separate profiles.
  UpstreamSla gold;
  gold.guarRate = 50000;
  UpstreamSla bronze;
  bronze.guarRate = 1000;

  ASSERT_EQ(setter.setSlaWErr(a, gold), std::make_pair(true, std::string()));
  ASSERT_EQ(setter.setSlaWErr(b, gold), std::make_pair(true, std::string()));
  // Remembered by number, because a.profile_ moves on to another profile below.
  const auto shared = a.profile_->id();
  EXPECT_EQ(b.profile_->id(), shared);
  EXPECT_EQ(objects_->profile_references(shared).size(), 2u);

  ASSERT_EQ(setter.setSlaWErr(a, bronze), std::make_pair(true, std::string()));
  // Link b still refers to the profile, so it has to survive the departure of a.
  EXPECT_TRUE(objects_->profile(shared));
  ASSERT_EQ(setter.setSlaWErr(b, bronze), std::make_pair(true, std::string()));
  // The last reference is gone and the profile is deleted on the OLT; otherwise unused profiles
  // would pile up there.
  EXPECT_FALSE(objects_->profile(shared));
  // Link b joined the profile made for a instead of getting an equal one of its own.
  EXPECT_EQ(a.profile_->id(), b.profile_->id());

  // Baseline for the final check, which covers both calls below.
  const auto before = p_->request_count();
  EXPECT_EQ(setter.setSlaWErr(b, bronze), std::make_pair(true, std::string()));
  UpstreamSla tiny;
  // 100 * 10 / 80 = 12.5 bytes per grant, under the minimum of 50, so validation fails before any
  // request is built.
  tiny.fixedRate = 100;
  tiny.maxGrantPeriod = 10;
  EXPECT_EQ(setter.setSlaWErr(a, tiny),
            std::make_pair(false, std::string("Fixed Rate * Maximum Grant Period is 12.5 Bytes, but must be in range "
                                              "[50, 150000] Bytes")));
  EXPECT_EQ(p_->request_count(), before) << "neither the unchanged nor the invalid SLA sends a frame";
}

}  // namespace
}  // namespace wuro
