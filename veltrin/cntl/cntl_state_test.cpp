/*
 * Runs the three state functions against the fixture's test database and a clock the tests can
 * advance. The cases go from an address with nothing stored, through a stored document, to a
 * stopped server, and end with documents whose "CNTL" section is absent or of the wrong type.
 */
#include "veltrin/cntl/cntl_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "veltrin/devices/controller_attrs.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kCntlState = "e8:b4:70:00:00:aa";

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  return buf;
}

class CntlStateTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kCntlState, "eth1", "ns-olt", "R5.1.0", dir_.path(), false, clock_);
  }
  std::unique_ptr<ControllerAttrs> attrs_;
};

TEST_F(CntlStateTest, FreshStateIsTheSkeletonWithThisProcessIdentity) {
  const json state = cntl_get_state(*attrs_, *db_);
  ASSERT_TRUE(state.is_object());
  const json want_cntl = {{"Interface", "eth1"},
                          {"Version", "R5.1.0"},
                          {"Start Time", "2023-11-14 22:13:20"},
                          {"Loop Count", 0},
                          {"System Name", host_name()}};
  for (const auto& [k, v] : want_cntl.items()) EXPECT_EQ(state["CNTL"][k], v) << k;
  // This other address has nothing stored, so reading it gives the plain skeleton. With the
  // identity values copied in, it must match the whole state, which also catches stray extra keys.
  json skeleton = *db_->db_get_state("CNTL", "00:00:00:00:00:01");
  for (const auto& [k, v] : want_cntl.items()) skeleton["CNTL"][k] = v;
  // ordered_json equality also compares key order, which is not under test here.
  EXPECT_EQ(testing::unordered(state), testing::unordered(skeleton));
}

TEST_F(CntlStateTest, StoredStateKeepsItsValuesButRestartsTheCount) {
  json stored = *db_->db_get_state("CNTL", "00:00:00:00:00:01");
  stored["CNTL"]["Loop Count"] = 4711;
  stored["CNTL"]["Start Time"] = "2020-01-01 00:00:00";
  stored["CNTL"]["WURO Version"] = "3.2.1";
  stored["Alarm History"]["Last Alarm ID"] = 12;
  ASSERT_TRUE(db_->db_put_state("CNTL", kCntlState, stored));

  // A quarter second makes the fraction non-zero, so the start time gains six decimals; the fresh
  // state above, on a whole second, shows none.
  clock_.advance(250ms);
  const json state = cntl_get_state(*attrs_, *db_);
  EXPECT_EQ(state["CNTL"]["Loop Count"], 0);
  EXPECT_EQ(state["CNTL"]["Start Time"], "2023-11-14 22:13:20.250000");
  EXPECT_EQ(state["CNTL"]["WURO Version"], "3.2.1");
  EXPECT_EQ(state["Alarm History"]["Last Alarm ID"], 12);
}

TEST_F(CntlStateTest, UnreadableDatabaseGivesNull) {
  server_.stop();
  EXPECT_TRUE(cntl_get_state(*attrs_, *db_).is_null());
}

TEST_F(CntlStateTest, InitAndVersionOnAnyState) {
  // Null, no section, a number as the section, and the full skeleton: the first three make
  // section() create the object that the keys go into.
  for (json state : {json(), json::object(), json{{"CNTL", 5}}, *db_->db_get_state("CNTL", "00:00:00:00:00:01")}) {
    SCOPED_TRACE(state.dump());
    cntl_init_state(state, *attrs_);
    cntl_set_wuro_version(state, "4.0.2");
    EXPECT_EQ(state["CNTL"]["Interface"], "eth1");
    EXPECT_EQ(state["CNTL"]["Loop Count"], 0);
    EXPECT_EQ(state["CNTL"]["WURO Version"], "4.0.2");
  }
}

}  // namespace
}  // namespace veltrin
