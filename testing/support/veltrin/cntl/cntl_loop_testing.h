#pragma once
// The controller's main loop on two emulated OLTs, set up as the program sets
// it up: defaults created, the state read and initialised, then the loop's
// own set-up. A base for the net tests that run whole passes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "testing/support/veltrin/cntl/cntl_testing.h"
#include "veltrin/cntl/cntl_main.h"
#include "veltrin/cntl/cntl_services.h"
#include "veltrin/cntl/cntl_state.h"

namespace veltrin::testing {

class CntlLoopNetTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  // What the workers run, built once the attributes exist; null: the loop's
  // default.
  using MakePasses = std::function<std::unique_ptr<WorkerPasses>(ControllerAttrs&)>;

  // cfg_fields: CNTL-CFG fields set before the loop's set-up. Call from the
  // test's SetUp after TESTKIT_NEED_ROOT; it fails the test when a step does.
  void start_loop(bool olt_state_copy, const json& cfg_fields = json::object(), const MakePasses& make_passes = {}) {
    // The loop reaches the API's interface by name, so this thread stays in
    // the API's namespace, and the test server listens there too.
    net_.start();
    db_ = std::make_unique<CntlDb>(net_.cntl_mac(), olt_state_copy);
    ASSERT_TRUE(db_->ok());
    // Not owned here: the network fixture owns the API and outlives the loop.
    ASSERT_TRUE(attrs().set_wuro(std::shared_ptr<wuro::OrvikApi>(&net_.api(), [](wuro::OrvikApi*) {})));
    Collections& db = db_->db();
    ASSERT_TRUE(db.db_create_defaults());
    state_ = db.db_get_state("CNTL", cntl()).value_or(json::object());
    ASSERT_FALSE(db.db_get_config("CNTL", cntl(), &state_).empty());
    cntl_init_state(state_, attrs());
    if (!cfg_fields.empty()) {
      ASSERT_TRUE(set_cfg(cfg_fields));
    }
    CntlMainServices s = cntl_real_services(attrs());
    s.status_out = &out_;
    if (make_passes) {
      passes_ = make_passes(attrs());
      s.passes = passes_.get();
    }
    loop_ = std::make_unique<CntlMain>(state_, attrs(), db, s);
    loop_->setup();
  }
  void TearDown() override {
    loop_.reset();
    passes_.reset();
    db_.reset();
    net_.stop();
  }

  ControllerAttrs& attrs() { return db_->attrs(); }
  std::string cntl() { return net_.cntl_mac(); }
  bool set_cfg(const json& fields) { return db_->db().db().set_fields("CNTL-CFG", cntl(), fields); }

  TwoOltNet net_;
  std::unique_ptr<CntlDb> db_;
  json state_;
  std::ostringstream out_;
  // Outlives the loop, which only points at it.
  std::unique_ptr<WorkerPasses> passes_;
  std::unique_ptr<CntlMain> loop_;
};

}  // namespace veltrin::testing
