#pragma once
// The zendrik program run as a process: the controller's namespace with its
// veth end towards the emulator's namespace, the test database started in
// the controller's namespace, the world of one OLT, ONU and service, files
// for one run, and on demand the emulated OLT's UMT tunnel with a subscriber
// port (channel 1025, PON C-tag 100 with priority 3) and an NNI port (C-tag
// 300). Tests stop what they start in their own TearDown before this one's.
// Owner thread only.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/peer_process.h"
#include "testing/subscriber_world.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/common/wait_testing.h"

namespace zendrik::testing_program {

inline constexpr const char* kRunDb = "halvo";
inline constexpr const char* kRunOlt = "aa:bb:cc:00:00:01";

class ProgramFixture : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  // program: the path of the zendrik binary the test program was built with.
  explicit ProgramFixture(std::string program) : program_(std::move(program)) {}

  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_ctl_ = net_.add_namespace();
    ns_emu_ = net_.add_namespace();
    host_ = net_.add_veth(ns_ctl_, ns_emu_);
    controller_ = testkit::link_mac(ns_ctl_, host_.a);
    auto o = common::mongo::testing::server_options();
    o.replica_set = "rs0";  // the change listener needs a stream
    server_ = std::make_unique<testkit::mongo::TestServer>(o);
    common::WErr started;
    testkit::run_in_netns(ns_ctl_, [&] { started = server_->start(); });
    ASSERT_TRUE(started) << started.error;
    spec_.controller_id = controller_;
    spec_.olts[0].mac = kRunOlt;
    auto& svc = spec_.olts[0].onus[0].services[0];
    svc.unicast_id = 1025;
    svc.pon_network = {"s0.c100.c0"};
    svc.nni_network = {"s0.c300.c0"};
  }
  void TearDown() override {
    if (proc_) proc_->stop();
    if (emu_) emu_->stop();
  }

  // The emulated OLT on the controller's veth, its subscriber port on sub_
  // and, when asked, its NNI port on nni_; then the world is written.
  void start_tunnel(bool with_nni) {
    namespace emu = testkit::emu;
    emu_ = std::make_unique<emu::Emulator>(emu::Options{ns_emu_, host_.b});
    tunnel_ = &emu::UmtTunnel::attach(emu_->add_device(kRunOlt), emu::TunnelConfig{emu::parse_mac(controller_)});
    tunnel_->add_sub_port({sub_.b, "", 1025, 0xFFFF, {emu::umt::c_tag(100, 3)}});
    if (with_nni) tunnel_->set_nni_port({nni_.b, "", {emu::umt::c_tag(300)}});
    emu_->start();
    write_world();
  }

  json init(json cntl) const {
    json doc = common::mongo::testing::init_for(*server_);
    doc["interface"] = host_.a;
    doc["interface_namespace"] = "";
    doc["CNTL"] = std::move(cntl);
    doc["Logging"] = {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}, {"Tracebacks", true}};
    return doc;
  }
  std::string write_init(const json& doc) {
    const std::string path = dir_.file("VeltrinInit.json");
    EXPECT_TRUE(common::write_file_atomic(path, doc.dump(2), 0600));
    return path;
  }
  void write_world() {
    testkit::run_in_netns(ns_ctl_, [&] { testkit::world::write_world(uri(), kRunDb, spec_); });
  }
  void put(const std::string& coll, const json& doc) {
    testkit::run_in_netns(ns_ctl_, [&] { testkit::world::write_document(uri(), kRunDb, coll, doc); });
  }
  json doc(const std::string& coll, const std::string& id) {
    json out;
    testkit::run_in_netns(ns_ctl_, [&] { out = testkit::world::read_document(uri(), kRunDb, coll, id); });
    return out;
  }
  std::string uri() const {
    return server_->uri_for(common::mongo::testing::kUser, common::mongo::testing::kPassword);
  }

  // Starts the program in the controller's namespace.
  testkit::peers::PeerProcess& run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("MONGOC_DISABLE_SHM=1");
    proc_ = std::make_unique<testkit::peers::PeerProcess>(
        testkit::peers::SpawnOptions(argv, ns_ctl_, env, dir_.path()));
    return *proc_;
  }
  // Runs the program with that CNTL section until it reports its engine state.
  void start_relay_with(json cntl, const std::vector<std::string>& more_args = {}) {
    std::vector<std::string> args{"-c", write_init(init(std::move(cntl)))};
    args.insert(args.end(), more_args.begin(), more_args.end());
    run(args);
    ASSERT_TRUE(common::eventually([&] { return !doc("CNTL-ENGINE-STATE", controller_).empty(); },
                                   std::chrono::seconds(15), std::chrono::milliseconds(100)))
        << proc_->output();
  }

  const std::string program_;
  testkit::NetnsFixture net_;
  std::string ns_ctl_, ns_emu_;
  testkit::VethPair host_;
  std::string controller_;
  // The subscriber's and the server's side, for tests that add them.
  std::string ns_sub_, ns_srv_;
  testkit::VethPair sub_, nni_;
  std::unique_ptr<testkit::mongo::TestServer> server_;
  common::logging::TempDir dir_;
  testkit::world::WorldSpec spec_;
  std::unique_ptr<testkit::emu::Emulator> emu_;
  testkit::emu::UmtTunnel* tunnel_ = nullptr;
  std::unique_ptr<testkit::peers::PeerProcess> proc_;
};

}  // namespace zendrik::testing_program
