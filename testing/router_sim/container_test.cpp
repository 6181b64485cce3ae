// Run-option checks and image registration of the container stand-in.

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/router_sim/apphost_client_testing.h"
#include "testing/router_sim/loop_runner.h"
#include "testing/router_sim/router_sim.h"
#include "testing/support/common/logging_testing.h"

namespace router_sim {
namespace {

using dravel::platform::ApphostRequest;
using dravel::platform::ApphostRequestType;

// Checks which container run options are accepted, and what registering the container does to the
// disk and to the answers. The fixture joins a simulator, a loop on a thread of its own and a
// client: the test thread sends requests, and the client, whose callbacks were handed over at
// init, is then asked for the answer. That is why init comes before the first send. One test
// leaves the messages out and calls the container directly, and one switches the automatic answers
// off and plays the answering side itself.
constexpr const char* kBase = "--network host --cap-add=SYS_ADMIN --cap-add=NET_ADMIN --log-opt max-size=100m";

// Values count as much as option names: --network host passes while --network bridge is refused. A
// mount needs an absolute source and a target, and a source with a .. step, quotes or 501
// characters is refused too.
TEST(RunOptions, OnlyTheKnownWordsPass) {
  struct Case {
    std::string options;
    bool ok;
    // Compared only for accepted rows, so the 0 in a refused row says nothing about what the
    // parser left in the vector.
    std::size_t mounts;
  } cases[] = {
      {kBase, true, 0},
      {std::string(kBase) + " -v /a/b:/etc/c -v /d:/e/f", true, 2},
      {std::string(kBase) + " --privileged", false, 0},
      {"--network bridge", false, 0},
      {"--cap-add=SYS_PTRACE", false, 0},
      {"--log-opt max-size=1g", false, 0},
      {"-v /a/b", false, 0},
      {"-v", false, 0},
      {"-v relative:/etc/x", false, 0},
      {"-v /a/../etc/shadow:/etc/x", false, 0},
      {"-v '/a':/etc/x", false, 0},
      {std::string(kBase) + " -v /" + std::string(500, 'p') + ":/etc/x", false, 0},
  };
  for (const auto& c : cases) {
    std::vector<ContainerMount> mounts;
    std::string why;
    EXPECT_EQ(parse_run_options(c.options, mounts, why), c.ok) << c.options << ": " << why;
    if (c.ok) {
      EXPECT_EQ(mounts.size(), c.mounts) << c.options;
    }
  }
  // The table only counts mounts; this checks that the word is split at the colon into source and
  // target. The ASSERT keeps mounts[0] from being read when parsing failed.
  std::vector<ContainerMount> mounts;
  std::string why;
  ASSERT_TRUE(parse_run_options("-v /data/disk1/dravel/ca.pem:/etc/halvo/ca.pem", mounts, why));
  EXPECT_EQ(mounts[0].source, "/data/disk1/dravel/ca.pem");
  EXPECT_EQ(mounts[0].target, "/etc/halvo/ca.pem");
}

class ContainerRegisterTest : public ::testing::Test {
 protected:
  // Creates one mount source, supervisord.conf, and deliberately no ca.pem; the registration test
  // needs one source that exists and one that does not.
  ContainerRegisterTest() {
    std::filesystem::create_directories(sim.path("/data/disk1/dravel"));
    common::logging::spit(sim.path("/data/disk1/dravel/supervisord.conf"), "[supervisord]\nnodaemon=true\n");
  }
  // The message id is 100 plus the enum value, so an answer can be tied to its request. Only
  // app_register carries an image path and options; for other types the options argument is
  // dropped.
  ApphostRequest request(ApphostRequestType t, std::string options = "") {
    ApphostRequest r;
    r.type = t;
    r.app_name = "dravel";
    r.context.message_id = 100 + static_cast<std::uint32_t>(t);
    if (t == ApphostRequestType::app_register) {
      r.image_path = kImageRouterPath;
      r.run_options = std::move(options);
    }
    return r;
  }

  // The order of these members matters: sim is built on clock, and loop takes its event manager
  // from sim. Destruction runs backwards, so the loop thread is closed and joined before the
  // simulator goes.
  common::ManualClock clock;
  RouterSim sim{clock};
  LoopRunner loop{sim.events().event_manager_create("/run/evloop/dravel/main", 0x70000004).handle};
  ApphostClient client;
};

TEST_F(ContainerRegisterTest, RegistrationUnpacksTheImageOnlyForAcceptedOptions) {
  auto& ah = sim.apphost();
  ASSERT_EQ(ah.apphost_init_async(loop.evm(), client.notification_cb(), client.response_cb()), 0);
  ASSERT_TRUE(client.notification(dravel::platform::kApphostNotifInitDone));
  // Sent before client_register on purpose: the request itself is taken (0), and the refusal
  // arrives only in the response.
  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::app_info)), 0);
  auto early = client.response(dravel::platform::kApphostRespInfo);
  ASSERT_TRUE(early);
  EXPECT_NE(early->result, 0) << "no client registered yet";
  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::client_register)), 0);
  auto reg = client.response(dravel::platform::kApphostRespClientReg);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->result, 0);
  EXPECT_EQ(reg->context.message_id, 100u) << "the context comes back";

  const std::string good = std::string(kBase) + " -v /data/disk1/dravel/supervisord.conf:/etc/supervisord.conf";
  const std::string missing = std::string(kBase) + " -v /data/disk1/dravel/ca.pem:/etc/halvo/ca.pem";
  // These options are well formed, so the refusal comes from the absent ca.pem. The check for /bin
  // below shows that nothing was unpacked before the refusal.
  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::app_register, missing)), 0);
  auto r1 = client.response(dravel::platform::kApphostRespAppReg, 1);
  ASSERT_TRUE(r1);
  EXPECT_NE(r1->result, 0) << "a mount source must exist";
  EXPECT_FALSE(std::filesystem::exists(sim.container().image_dir() + "/bin"));

  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::app_register, good)), 0);
  // Asks for the second answer of this type; the first one is the refusal already held in r1.
  auto r2 = client.response(dravel::platform::kApphostRespAppReg, 2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->result, 0) << sim.container().last_error();
  for (const char* p : {"nimbrel", "halvo-veltrin", "halvo-zendrik", "halvo-kesta"})
    EXPECT_TRUE(std::filesystem::is_regular_file(sim.container().image_dir() + "/bin/" + p)) << p;

  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::app_info)), 0);
  auto info = client.response(dravel::platform::kApphostRespInfo, 2);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->container_state_index, kContainerCreated);
  EXPECT_EQ(info->app_state_index, 1);

  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::app_unregister)), 0);
  auto un = client.response(dravel::platform::kApphostRespAppUnreg);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->result, 0);
  EXPECT_FALSE(std::filesystem::exists(sim.container().image_dir()));
  // Refused requests are recorded as well. The order is app_info, client_register, app_register
  // (missing), app_register (good), app_info, app_unregister, which makes six, with the accepted
  // registration at index 3.
  const auto recorded = sim.apphost_sim().requests();
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[3].run_options, good);
  EXPECT_EQ(recorded[3].image_path, kImageRouterPath);
}

TEST_F(ContainerRegisterTest, AMissingImageOrASecondRegistrationIsRefused) {
  auto& c = sim.container();
  // The simulator's constructor put the image there, so it has to be taken away first. The refused
  // attempt must leave the container unregistered, or the retry after the copy would get kExists.
  std::filesystem::remove(sim.path(kImageRouterPath));
  EXPECT_NE(c.register_app(kImageRouterPath, kBase), 0);
  EXPECT_FALSE(c.registered());
  std::filesystem::copy_file(built_image_path(), sim.path(kImageRouterPath));
  ASSERT_EQ(c.register_app(kImageRouterPath, kBase), 0);
  EXPECT_EQ(c.register_app(kImageRouterPath, kBase), dravel::platform::kExists);
  EXPECT_NE(c.deactivate(), 0) << "nothing runs";
  EXPECT_EQ(c.unregister(), 0);
  EXPECT_NE(c.unregister(), 0);
}

TEST_F(ContainerRegisterTest, TheTestCanAnswerRequestsItself) {
  // With answer_requests off, a request is recorded but neither carried out nor answered, which
  // leaves the response to the test.
  sim.apphost_sim().set_behaviour({.notify_init = false, .notify_connect = true, .answer_requests = false});
  auto& ah = sim.apphost();
  ASSERT_EQ(ah.apphost_init_async(loop.evm(), client.notification_cb(), client.response_cb()), 0);
  EXPECT_EQ(ah.apphost_init_async(loop.evm(), client.notification_cb(), client.response_cb()),
            dravel::platform::kApphostAlreadyInitialized);
  ASSERT_EQ(ah.apphost_send_msg_async(request(ApphostRequestType::app_activate)), 0);
  // Waits until the request has reached the simulator, so that the response cannot overtake it.
  ASSERT_TRUE(sim.apphost_sim().wait_requests(ApphostRequestType::app_activate, 1));
  dravel::platform::ApphostResponse r;
  r.type = dravel::platform::kApphostRespActivate;
  r.result = dravel::platform::kApphostActivated;
  ASSERT_TRUE(sim.apphost_sim().respond(r));
  auto got = client.response(dravel::platform::kApphostRespActivate);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result, dravel::platform::kApphostActivated);
  EXPECT_EQ(sim.container().state_index(), kContainerUnknown) << "the stand-in did nothing";
  EXPECT_FALSE(client.notification(dravel::platform::kApphostNotifInitDone, std::chrono::milliseconds(50)));
  // A notification sent by hand still arrives, so the missing init notification above is due to
  // notify_init being false and not to a dead channel.
  ASSERT_TRUE(sim.apphost_sim().notify(dravel::platform::kApphostNotifConnectionClosed, 7));
  EXPECT_TRUE(client.notification(dravel::platform::kApphostNotifConnectionClosed));
}

}  // namespace
}  // namespace router_sim
