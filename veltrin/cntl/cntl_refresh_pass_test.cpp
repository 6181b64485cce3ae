// The stand-in OLT pass on the device seam's fakes: what it asks of the OLT,
// and that it stops before writing anything when the OLT cannot be used.

#include "veltrin/cntl/cntl_refresh_pass.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/collections.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using dev_fakes::DevCall;
using dev_fakes::FakeDevApi;
using nlohmann::ordered_json;

// Both addresses are made up for the tests. The pass under test is run on the first, and the
// second is the OLT that must stay unknown or untouched.
constexpr const char* kRefreshOlt = "02:00:00:00:0c:01";
constexpr const char* kRefreshOther = "02:00:00:00:0c:02";

// The collections on the test server, so that a pass that gets through
// writes its state the way the program does.
class RefreshPassFakes : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this stops the
    // set-up before it uses a db_ that may not be there.
    if (HasFatalFailure()) return;
    attrs_ = std::make_unique<ControllerAttrs>(*db_, "e8:b4:70:00:00:ab", "eth1", "", "R5.1.0", dir_.path(), false,
                                               clock_);
    ASSERT_TRUE(attrs_->set_dev_api(api_));
    attrs_->init_system_status();
    passes_ = std::make_unique<RefreshPasses>(*attrs_);
  }
  void TearDown() override {
    // The passes hold a reference to *attrs_, so they go before it.
    passes_.reset();
    attrs_.reset();
  }
  // Shared with the attributes, so an OLT that a test adds after SetUp is found by the next
  // has_olt or olt_main.
  std::shared_ptr<FakeDevApi> api_ = std::make_shared<FakeDevApi>();
  std::unique_ptr<ControllerAttrs> attrs_;
  std::unique_ptr<RefreshPasses> passes_;
};

TEST_F(RefreshPassFakes, KnowsOnlyTheOltsTheSeamHolds) {
  EXPECT_FALSE(passes_->has_olt(kRefreshOlt));
  api_->add_olt(kRefreshOlt);
  EXPECT_TRUE(passes_->has_olt(kRefreshOlt));
  EXPECT_FALSE(passes_->has_olt(kRefreshOther));
}

TEST_F(RefreshPassFakes, AnUnknownOltIsLoggedAndNothingIsAskedOfAnyOlt) {
  auto other = api_->add_olt(kRefreshOther);
  passes_->olt_main(kRefreshOlt, "", false, *attrs_, true, false);
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT 02:00:00:00:0c:01  No OLT object found"));
  EXPECT_TRUE(other->calls().empty());
  // The pass returned at the missing OLT and never got as far as the state update, which would log
  // this on failure.
  EXPECT_FALSE(cap_.has(lg::Level::Error, "OLT-STATE update failed"));
}

TEST_F(RefreshPassFakes, AFailedRefreshEndsThePassBeforeAnyStateIsWritten) {
  auto olt = api_->add_olt(kRefreshOlt);
  olt->script_result("refresh", false);
  passes_->olt_main(kRefreshOlt, "", false, *attrs_, false, false);
  // olt_main calls refresh() without an argument; the fake records the call with one false.
  EXPECT_EQ(olt->calls(), (std::vector<DevCall>{{"refresh", {false}}}));
  EXPECT_TRUE(cap_.has(lg::Level::Error, "OLT 02:00:00:00:0c:01  OLT refresh failed"));
  // olt_main fills the NNI section only after a successful refresh, so its absence shows that the
  // pass stopped in time.
  EXPECT_FALSE(stored("OLT-STATE", kRefreshOlt).contains("NNI"));
}

TEST_F(RefreshPassFakes, ARefreshedOltGoesOnToItsStateWithTheSeamsAddress) {
  auto olt = api_->add_olt(kRefreshOlt);
  passes_->olt_main(kRefreshOlt, "", false, *attrs_, true, false);
  EXPECT_EQ(olt->calls(), (std::vector<DevCall>{{"refresh", {false}}}));
  EXPECT_FALSE(cap_.has(lg::Level::Error, "OLT refresh failed"));
  // Read twice on purpose: here through the attributes, below from the stored document, since
  // update_olt_state has to reach both.
  const ordered_json st = attrs_->get_olt_state(kRefreshOlt, "test");
  ASSERT_TRUE(st.is_object()) << st.dump();
  EXPECT_EQ(st["NNI"]["MAC Address"], kRefreshOlt) << st.dump();
  EXPECT_EQ(stored("OLT-STATE", kRefreshOlt)["NNI"]["MAC Address"], kRefreshOlt);
}

}  // namespace
}  // namespace veltrin
