/*
 * Runs the application with only its client entries over a real veth pair, which needs root. The
 * application's loop runs on a runner thread while the test thread works from outside. One test
 * sends Starts until an EAP request comes back, then closes the application and checks that the
 * session was released. The other drives a manual clock until a down interface ends the
 * application with status 1.
 */
#include "kesta/client_subsystem.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>

#include <future>
#include <thread>

#include "testing/support/kesta/app_runner.h"
#include "testing/netns.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/kesta/client_fakes.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/relay_end.h"

namespace kesta {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using common::logging::Level;
namespace tk = testkit::kesta;

// The application with only its "Client" entries, the EAPOL end of a veth
// pair as its client interface and, with three threads, the sessions on a
// worker thread of their own.
class ClientSubsystemNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    clear_exit_flag();
    ns_ = fx_.add_namespace();
    veth_ = fx_.add_veth("", ns_);
  }
  void TearDown() override {
    // Without the guard the loop may run out of work. stop() also ends it with handlers pending,
    // so join() returns after a test that failed midway; destroying a joinable thread would
    // terminate the process.
    work_.reset();
    if (runner_.joinable()) {
      loop_.stop();
      runner_.join();
    }
    clear_exit_flag();
  }
  std::unique_ptr<Authenticator> make_app() {
    SubsystemTables t({"Client"}, {}, {"Client"});
    ClientSubsystemSeams seams;
    seams.radius = &radius_;
    set_client_subsystem(t, std::move(seams));
    AuthenticatorOptions o;
    o.interface = veth_.a;
    o.out = out_.f;
    json config = {{"CNTL", {{"Auth", true}}},
                   {"interface", veth_.a},
                   {"interface_namespace", ""},
                   {"Authenticator", {{"Debug", true}, {"Threading", 3}, {"Timed", false}, {"Database Threading", 1}}}};
    return std::make_unique<Authenticator>(config, loop_, std::move(t), o);
  }
  std::future<void> run(Authenticator& app) { return testkit::kesta::run_main_task(loop_, app, runner_); }

  tk::CapturedAuthLog log_;
  common::logging::Stream out_;
  testkit::NetnsFixture fx_;
  std::string ns_;
  testkit::VethPair veth_;
  tk::ScriptedRadius radius_;
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread runner_;
};

TEST_F(ClientSubsystemNetTest, StartServesSubscribersOnTheClientInterfaceAndShutdownReleasesThem) {
  auto app = make_app();
  auto done = run(*app);
  tk::RelayEnd relay(veth_.b, ns_);
  std::optional<tk::Bytes> frame;
  // The listener opens once the start has run; Starts sent before are lost.
  ASSERT_TRUE(common::eventually([&] {
    relay.send(tk::start_frame(tk::cpe_mac(1)));
    // Up to 20 polls, 5 ms apart, wait for an answer to this Start; after that the outer retry
    // sends another.
    for (int i = 0; i < 20 && !frame; ++i) {
      frame = relay.poll();
      if (!frame) std::this_thread::sleep_for(5ms);
    }
    return frame.has_value();
  }));
  // Bytes 6 to 11 are the source address of the Ethernet header.
  EXPECT_EQ(tk::mac_text({(*frame)[6], (*frame)[7], (*frame)[8], (*frame)[9], (*frame)[10], (*frame)[11]}),
            app->device_id());
  // 14 bytes of Ethernet and 4 of EAPOL put the EAP code at offset 18.
  EXPECT_EQ((*frame)[18], 1);  // an EAP Request
  EXPECT_TRUE(log_.has(Level::Info, "Client Manager: Session: 02:00:00:00:00:01: Created"));
  // Holding the manager and the session here lets the checks read both after the application has
  // closed.
  auto manager = client_manager_of(*app);
  ASSERT_TRUE(manager);
  auto session = manager->get_client("02:00:00:00:00:01", false);
  ASSERT_TRUE(session);
  EXPECT_NE(&session->event_loop(), &loop_);  // a "Client Session" thread

  app->close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(app->exit_status(), 0);
  EXPECT_TRUE(log_.has(Level::Info, "Client Manager: Shutting down client interface"));
  EXPECT_TRUE(log_.has(Level::Info, "Client Manager: Shutting down client session: 02:00:00:00:00:01"));
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_TRUE(session->closed());
}

TEST_F(ClientSubsystemNetTest, AnEapolEndThatStaysDownShutsTheDaemonDown) {
  // The link state is set before the start, so the start already meets the interface down.
  fx_.set_up(veth_, true, false);
  common::ManualClock clock;
  common::ScopedDefaultClock use(clock);
  auto app = make_app();
  auto done = run(*app);
  for (int i = 0; i < 5; ++i) {
    // Advancing before a waiter is registered could move the clock past a wait not yet begun, and
    // the round would stall.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
    const std::string waiting = "Waiting for EAPOL Interface " + veth_.a;
    // Each simulated second adds exactly one record, so round i = 2 expects three.
    ASSERT_TRUE(common::eventually([&] { return log_.count(Level::Debug, waiting) == static_cast<size_t>(i + 1); }));
  }
  // The main loop's own pauses run on the test clock too.
  ASSERT_TRUE(common::eventually([&] {
    clock.advance(100ms);
    return done.wait_for(1ms) == std::future_status::ready;
  }));
  done.get();
  EXPECT_TRUE(log_.has(Level::Warning, "EAPOL Interface " + veth_.a + " down"));
  EXPECT_EQ(app->exit_status(), 1);
}

}  // namespace
}  // namespace kesta
