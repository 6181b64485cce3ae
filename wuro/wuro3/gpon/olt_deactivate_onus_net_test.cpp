// The OLT deactivating its GPON ONUs before a reset, over a veth pair: the
// ONU's OMCI MIB reset reaches the emulated ONU first, then the PLOAM
// Deactivate ONU ID with its ONU-ID, which takes it off the PON.

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/emulator/omci_personality.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace olt_deactivate_onus_net_test {

using namespace olt_testing;
namespace mt = emu::omci_mt;

class DeactivateOnusNet : public GponOnuNetTest {
 protected:
  DeactivateOnusNet() : GponOnuNetTest("02:00:00:00:0e:45") {}
};

TEST_F(DeactivateOnusNet, MibResetAndDeactivateTakeTheOnuOff) {
  ASSERT_NO_FATAL_FAILURE(bring_up_onu("R4.1.0", "DEAC", 0x21, emu::OmciOnuProfile{}));
  ASSERT_TRUE(olt_->addOnu(onu_));
  ont_->clear_requests();
  ASSERT_TRUE(olt_->deactivateRegisteredOnus(true));
  const auto log = ont_->requests();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.msg.msg_type == mt::MibReset; }), 1);
  const auto actions = pon_->ploam_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].number, omcc_);
  EXPECT_TRUE(common::eventually([&] { return pon_->link_uint(omcc_, 0x01, 0x0009) == 2u; }));
}

}  // namespace olt_deactivate_onus_net_test
}  // namespace wuro
