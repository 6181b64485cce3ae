// Re-authentication through the relay's own authenticator socket: the "FDB"
// thread on the test clock replays the CPE's stored EAPOL-Start to the
// RelayData stub on the other end of a veth pair.

#include <gtest/gtest.h>

#include "testing/netns.h"
#include "testing/peers/relay_data_stub.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/zendrik/relay_frames.h"
#include "testing/support/zendrik/sidecar_fixture.h"
#include "zendrik/net/sock.h"
#include "zendrik/umtio/eapol_sidecar.h"

namespace zendrik {
namespace eapol_reauth_net {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace rf = testkit::relay;
namespace peers = testkit::peers;

using testing_sidecar::kFixHost;
using testing_sidecar::kFixOlt;

constexpr const char* kReOnu = "ONU00000007";
const rf::Mac6 kReHostMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const rf::Mac6 kReOltMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const rf::Mac6 kReCpeMac{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0x07};

// Turns built bytes back into a parsed Packet, the form in which the sidecar takes its input.
Packet reparsed(const rf::Bytes& b) {
  auto p = Packet::parse(b);
  EXPECT_TRUE(p.ok());
  return p.ok() ? p.value() : Packet{};
}

// Joins two network namespaces with a veth pair: the sidecar sends through sock_ on one end, and
// the stub collects the frames on the other.
class EapolReAuthNet : public testing_sidecar::SidecarFixture {
 protected:
  EapolReAuthNet() : SidecarFixture(FdbFlags{true, false, false, false}, {kReOnu, "OLT-Service 1", 1030}) {
    idle_waiters_ = 2;  // the sidecar's periodic task waits on the test clock too
  }
  void SetUp() override {
    TESTKIT_NEED_ROOT();
    ns_relay_ = net_.add_namespace();
    ns_auth_ = net_.add_namespace();
    veth_ = net_.add_veth(ns_relay_, ns_auth_);
    // A socket stays in the namespace it was created in, so only its creation has to run inside
    // ns_relay_; later sends from the test's own thread still leave through veth_.a.
    testkit::run_in_netns(ns_relay_, [&] { sock_ = std::make_unique<AuthSock>(veth_.a); });
    stub_ = std::make_unique<peers::RelayDataStub>(ns_auth_, veth_.b, peers::RelayDataScript{});

    SidecarFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before the objects it makes are used.
    if (HasFatalFailure()) return;
    set_service(json{{"PON Network", {"s0.cx.c0"}},
                     {"NNI Network", {"s0.cx.c0"}},
                     {"RADIUS", {{"User Name Override", "calling-station-id"}, {"NAS Identifier", "n7"}}}});
    auto& feature = common::logging::get_logger("Zendrik.EapolSidecar");
    feature.set_level(common::logging::to_int(common::logging::Level::Debug));
    EapolAuthPort port;
    port.interface = veth_.a;
    // The port keeps a plain pointer to the socket. sock_ is declared before sidecar_ and so is
    // destroyed after it.
    port.send = [s = sock_.get()](std::span<const uint8_t> f) { return s->send(f); };
    sidecar_ = std::make_unique<EapolSidecar>(*poll_, *db_, *fdb_, *stats_, "stub-eap", kFixHost, std::move(port), clock_);
  }
  void TearDown() override {
    // The null checks cover a SetUp that ended early. The sidecar and the FDB are stopped before
    // the base class takes down what they use.
    if (sidecar_) sidecar_->close();
    if (fdb_) fdb_->stop();
    SidecarFixture::TearDown();
  }

  // The dispatch path: the relay's frame for the authenticator, sent as built.
  void client(const rf::Bytes& eapol) {
    const rf::Bytes inner = rf::ethernet({0x01, 0x80, 0xc2, 0, 0, 3}, kReCpeMac, {{0x8100, 0x0200}}, 0x888E);
    rf::Bytes in = inner;
    in.insert(in.end(), eapol.begin(), eapol.end());
    auto out = sidecar_->process_client_message(reparsed(rf::umt(kReHostMac, kReOltMac, 1030, in)));
    ASSERT_TRUE(out) << common::mongo::testing::dump(log_);
    Built b = out->build();
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(sock_->send(b.bytes), 0);
  }
  // An EAP Success for the CPE: the EAPOL header 1, 0, 0 4 (version, type, length), then code 3,
  // identifier 5 and length 4. It goes straight into the sidecar, not through the stub.
  void success() {
    rf::Bytes f = rf::ethernet(kReCpeMac, {0x02, 0, 0, 0, 0x0e, 0x0a}, {}, 0x888E);
    f.insert(f.end(), {1, 0, 0, 4, 3, 5, 0, 4});
    ASSERT_TRUE(sidecar_->process_server_message(reparsed(f)));
  }
  std::string state() {
    auto e = fdb_->find_entry(rf::mac_str(kReCpeMac));
    return e ? fdb_->fields(*e).value("eapol_state", "") : "<none>";
  }

  testkit::NetnsFixture net_;
  std::string ns_relay_, ns_auth_;
  testkit::VethPair veth_;
  std::unique_ptr<AuthSock> sock_;
  std::unique_ptr<peers::RelayDataStub> stub_;
  std::unique_ptr<EapolSidecar> sidecar_;
};

TEST_F(EapolReAuthNet, ASuccessOneMinuteOldIsReplayedToTheAuthenticatorAndWritten) {
  fdb_->on_cntl_cfg({{"_id", kFixHost}, {"RADIUS", {{"Reauthentication Period", 1}}}});
  fdb_->start();
  // An EAPOL-Start: version 2, type 1, length 0.
  client({2, 1, 0, 0});
  // Waiting for this frame makes it number 0 at the stub, so the replay is frames()[1].
  ASSERT_TRUE(stub_->wait_frames(1, 5s));
  success();
  // The period of 1 is a minute: nothing may be sent after 59 seconds, and the next second brings
  // the replay.
  run_seconds(59);
  EXPECT_EQ(stub_->frames().size(), 1u) << "nothing before the minute";
  run_seconds(1);
  ASSERT_TRUE(stub_->wait_frames(2, 5s)) << common::mongo::testing::dump(log_);
  const peers::RelayDataFrame replay = stub_->frames()[1];
  // 14 bytes of the stored frame, the RelayData block, the EAPOL-Start header, 00 00.
  EXPECT_EQ(replay.raw.size(), 14 + replay.block_length + 4 + 2);
  // The 14 bytes are two addresses and the type 0x1738; the VLAN tag that the client's frame
  // carried is not among them.
  EXPECT_EQ(rf::Bytes(replay.raw.begin(), replay.raw.begin() + 14), rf::ethernet({0x01, 0x80, 0xc2, 0, 0, 3}, kReCpeMac, {}, 0x1738));
  EXPECT_EQ(replay.eapol, (rf::Bytes{2, 1, 0, 0, 0, 0}));
  // The override "calling-station-id" from the service configuration is expected here in upper
  // case.
  EXPECT_EQ(replay.item(1), "CALLING-STATION-ID");
  EXPECT_EQ(replay.item(2), "n7");
  EXPECT_EQ(replay.item(5), "OLT-Service 1");
  EXPECT_EQ(replay.item(6), kReOnu);
  EXPECT_EQ(replay.item(7), kFixOlt);
  EXPECT_EQ(replay.items.size(), 7u);
  EXPECT_EQ(state(), "Start");
  run_seconds(1);
  // Polls the database, because the write may land after the clock has been moved.
  ASSERT_TRUE(common::eventually([&] {
    auto d = db_->find("CPE-STATE", rf::mac_str(kReCpeMac));
    return d && (*d)["802-1X"]["State"] == "Start";
  }));
}

TEST_F(EapolReAuthNet, ASendOnADownInterfaceIsLoggedAndLeavesTheCpeInSuccess) {
  client({2, 1, 0, 0});
  success();
  // The link goes down only now because client() requires its send to succeed. The FDB thread is
  // not started in this test; re_auth() is called directly.
  net_.set_up(veth_, true, false);
  auto e = fdb_->find_entry(rf::mac_str(kReCpeMac));
  ASSERT_TRUE(e);
  EXPECT_FALSE(fdb_->re_auth(*e));
  EXPECT_EQ(state(), "Success");
  EXPECT_TRUE(log_.has(common::logging::Level::Debug,
                       "FDB: Cannot send EAPOL-START for re-authentication on interface " + veth_.a +
                           ". Interface is down. Error: "))
      << common::mongo::testing::dump(log_);
}

}  // namespace
}  // namespace eapol_reauth_net
}  // namespace zendrik
