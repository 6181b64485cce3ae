/*
 * Checks the take-over memory by itself, then whole claiming passes and OLT adoption on an API
 * that never hears an OLT. With no answers, a pass depends only on its configuration, the state
 * left by earlier passes and the API's current network id, so these tests pin down list
 * rebuilding, defaults and fallbacks. The fixture keeps the API, state and last-pass table as
 * members, so successive passes in one test build on each other.
 */
#include "veltrin/cntl/cntl_olts.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/cntl/cntl_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using json = nlohmann::ordered_json;

constexpr const char* kCntlOlts = "e8:b4:70:00:00:aa";
constexpr const char* kOlt1 = "e8:b4:70:00:01:01";
constexpr const char* kOlt2 = "e8:b4:70:00:01:02";

TEST(PrimaryTakeovers, RemembersOnlyTheLastPass) {
  PrimaryTakeovers t;
  t.record(kOlt1, "02:00:00:00:0e:01");
  EXPECT_FALSE(t.previous(kOlt1)) << "the pass under way is not the previous one";
  t.end_pass();
  EXPECT_EQ(t.previous(kOlt1), "02:00:00:00:0e:01");
  t.record(kOlt2, "02:00:00:00:0e:02");
  // The second end_pass replaces the whole previous set instead of adding to it: kOlt1 drops out
  // because only kOlt2 was recorded since the first one.
  t.end_pass();
  EXPECT_FALSE(t.previous(kOlt1)) << "not taken over in the pass just ended";
  EXPECT_EQ(t.previous(kOlt2), "02:00:00:00:0e:02");
}

// An API whose interface does not exist stays inert: its discovery hears
// nothing, so every pass is one without answers.
class CntlOltsInert : public ::testing::Test {
 protected:
  CntlOltsInert() {
    wuro::set_log_destinations({dir_.file("wuro.log"), dir_.file("no-syslog.sock"), nullptr});
    wuro::OrvikApiServices s;
    // A no-op, so an exit requested by the API cannot end the test process.
    s.exit = [](int) {};
    s.open_interface = [](const std::string& name) { return std::make_shared<const wuro::MgmtInterface>(name, ""); };
    api_ = std::make_unique<wuro::OrvikApi>(nullptr, std::move(s));
  }
  // The API goes first, while the log destinations in dir_ are still set; members, dir_ included,
  // are destroyed only after this body.
  ~CntlOltsInert() override {
    api_.reset();
    wuro::set_log_destinations({});
  }
  // Checked here because ASSERT macros return from the function and cannot be used in a
  // constructor.
  void SetUp() override { ASSERT_TRUE(env_.ok()); }

  // Passes no PrimaryTakeovers, so repeated take-overs are not tracked; new_olts_ is not cleared
  // between calls.
  std::vector<std::string> pass(const json& cfg) {
    return cntl_get_olts(*api_, kCntlOlts, cfg, state_, active_, new_olts_, env_.attrs(), env_.db());
  }

  lg::TempDir dir_;
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  testing::CntlDb env_{kCntlOlts};
  std::unique_ptr<wuro::OrvikApi> api_;
  json state_ = json::object();
  json active_ = json::object();
  std::vector<std::string> new_olts_;
};

TEST_F(CntlOltsInert, WithoutAnswersEveryConfiguredOltIsMissingAndTheListsAreRebuilt) {
  // Leftovers of an earlier pass, in SystemStatus and in the state's lists, which the pass must
  // clear even though no OLT answers.
  env_.attrs().get_system_status()->add_olt(kOlt2, CntlOltState::Primary);
  state_["OLTs"] = {{"Disallowed", {kOlt2}}, {"Primary", {kOlt2}}, {"Secondary Others", {{kOlt2, kCntlOlts}}}};
  // The last pass's OLT is unknown to the API: nothing to lose.
  active_ = {{kOlt2, json::array()}};
  // Given in upper case but expected below as the lower-case kOlt1: the pass normalises configured
  // addresses.
  const json cfg = {{"OLTs",
                     {{"Primary", {"E8:B4:70:00:01:01"}},
                      {"Secondary", {kOlt2}},
                      {"Excluded", {"e8:b4:70:00:01:03"}},
                      {"Secondary Limit", 3}}}};
  EXPECT_TRUE(pass(cfg).empty());

  const json& olts = state_["OLTs"];
  EXPECT_EQ(olts["Primary Missing"], json{kOlt1});
  EXPECT_EQ(olts["Secondary Missing"], json{kOlt2});
  EXPECT_EQ(olts["Excluded Missing"], json{"e8:b4:70:00:01:03"});
  for (const char* l : {"Primary", "Primary Free", "Secondary", "Secondary Free", "Excluded Free", "Unspecified",
                        "Unspecified Free", "Disallowed"})
    EXPECT_EQ(olts[l], json::array()) << l;
  // The "Others" entries map an OLT to the controller holding it, so empty is an object here, not
  // an array.
  for (const char* m : {"Secondary Others", "Excluded Others", "Unspecified Others"})
    EXPECT_EQ(olts[m], json::object()) << m;
  EXPECT_EQ(olts["Secondary Limit"], 3);
  EXPECT_EQ(olts["Unspecified Limit"], 65535);
  EXPECT_EQ(state_["CNTL"]["UMT Discovery Timeout"], 2);
  EXPECT_EQ(state_["MGMT LAN Devices"], json::object());
  EXPECT_EQ(state_["MGMT LAN"]["Name"], "Unnamed");
  EXPECT_EQ(env_.attrs().get_system_status()->get_dict(), json::object());
  EXPECT_TRUE(new_olts_.empty());
  EXPECT_TRUE(env_.syslog("CNTL", kCntlOlts).empty());
  EXPECT_FALSE(cap_.has(lg::Level::Notice, "Lost lock"));
}

TEST_F(CntlOltsInert, NetworkIdAndDiscoveryTimeoutFromTheConfiguration) {
  // The order of the rows matters, as all run on one API: the second expects the "lab-1" set by
  // the first. Sixteen characters are accepted and 17 refused, while a missing or non-string name
  // gives "Unnamed". Timeouts of 0 and 0.5 are kept; "soon" and -1 fall back to 2.
  struct Case {
    json lan;
    json timeout;
    const char* expect_name;
    json expect_timeout;
  } cases[] = {
      {{{"Name", "lab-1"}}, 0, "lab-1", 0},
      // Too long: the id in force stays and is what the state shows.
      {{{"Name", std::string(17, 'n')}}, 1, "lab-1", 1},
      {{{"Name", std::string(16, 'n')}}, 0.5, "nnnnnnnnnnnnnnnn", 0.5},
      {json::object(), "soon", "Unnamed", 2},
      {{{"Name", 7}}, -1, "Unnamed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lan.dump() + " " + c.timeout.dump());
    json cfg = {{"MGMT LAN", c.lan}, {"CNTL", {{"UMT Discovery Timeout", c.timeout}}}, {"OLTs", json::object()}};
    pass(cfg);
    EXPECT_EQ(state_["MGMT LAN"]["Name"], c.expect_name);
    EXPECT_EQ(api_->getUmtNetworkId(), c.expect_name);
    EXPECT_EQ(state_["CNTL"]["UMT Discovery Timeout"], c.expect_timeout);
  }
}

TEST_F(CntlOltsInert, AnOltThatCannotBeAdoptedHasNoObject) {
  EXPECT_EQ(_cntl_get_olt_object(*api_, "not-a-mac"), nullptr);
  EXPECT_EQ(_cntl_get_olt_object(*api_, kOlt1, true), nullptr);
  // Neither failed adoption, with or without take_over, leaves an entry in the API's list.
  EXPECT_TRUE(api_->getOlts().empty());
}

}  // namespace
}  // namespace veltrin
