#pragma once

// The set-up every net test of the library shares: the library in one fresh
// namespace, the emulator in another, joined by a veth pair; the management
// interface on the library's end, and on demand the interface's shared
// sniffers or a transmit socket of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "testing/emulator/emulator.h"
#include "testing/netns.h"
#include "testing/support/wuro/lib/net_testing.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/sockets.h"

namespace wuro::net_testing {

// A test fixture base; Base is ::testing::Test or a TestWithParam. Owner
// thread only: the test's thread enters lib_ns_ in open_net() and leaves it
// in TearDown(). A derived TearDown drops what uses the sniffers or the
// emulator (transports, relays) first and then calls this one.
template <class Base = ::testing::Test>
class EmulatorNetTest : public Base {
 protected:
  // Namespaces, veth pair, management interface and the emulator on end b,
  // not started yet: devices are added first, then start_emulator(). Call
  // after TESTKIT_NEED_ROOT().
  void open_net(testkit::emu::Options o = {}) {
    veth_ = join_namespaces(fx_, lib_ns_, emu_ns_);
    mgmt_ = std::make_shared<MgmtInterface>(veth_.a);
    ASSERT_FALSE(mgmt_->getMacAddress().empty()) << "no MAC on " << veth_.a;
    o.netns = emu_ns_;
    o.ifname = veth_.b;
    emu_ = std::make_unique<testkit::emu::Emulator>(o);
  }
  void start_emulator() { emu_->start(); }

  // The interface's shared receive threads and transmit socket.
  GlobalSniffers& open_sniffers(std::shared_ptr<SharedPaxuLookup> lookup = nullptr, common::Clock* clock = nullptr) {
    gs_ = std::make_shared<GlobalSniffers>(mgmt_, 0xA8C8, 0, std::move(lookup), clock);
    return *gs_;
  }
  // A transmit socket of the test's own on the library's end.
  std::shared_ptr<TransmitSocket> open_socket() {
    socket_ = std::make_shared<TransmitSocket>(veth_.a);
    return socket_;
  }

  void TearDown() override {
    gs_.reset();
    socket_.reset();
    emu_.reset();
    setNetworkNamespace("");
  }

  testkit::NetnsFixture fx_;
  std::string lib_ns_, emu_ns_;
  testkit::VethPair veth_;
  std::shared_ptr<MgmtInterface> mgmt_;  // shared: transports and sniffers keep it too
  std::unique_ptr<testkit::emu::Emulator> emu_;
  std::shared_ptr<GlobalSniffers> gs_;  // shared: OLT objects keep it too
  std::shared_ptr<TransmitSocket> socket_;  // shared: the transports send on it too
};

}  // namespace wuro::net_testing
