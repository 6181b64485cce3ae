#pragma once
// A suite whose tests share one running peer (its namespaces, links and
// server): built once before the first test and torn down after the last,
// since starting the server per test would cost seconds each. A world that
// cannot be built fails every test with the reason; without root or the
// program every test skips.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include "testing/netns.h"
#include "testing/peers/peer_process.h"

namespace testkit::peers {

// `class X : public SharedPeerSuite<X, World>` gives `static constexpr const
// char* kProgram`, `static void build(World&)` (may throw) and
// `static bool ready(const World&)`.
template <class Suite, class World>
class SharedPeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_root() || !find_program(Suite::kProgram)) return;
    world_ = std::make_unique<World>();
    try {
      Suite::build(*world_);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { world_.reset(); }
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    TESTKIT_NEED_PROGRAM(Suite::kProgram);
    ASSERT_TRUE(world_ && Suite::ready(*world_)) << "the suite's server did not start: " << setup_error_;
  }
  static inline std::unique_ptr<World> world_;
  static inline std::string setup_error_;
};

}  // namespace testkit::peers
