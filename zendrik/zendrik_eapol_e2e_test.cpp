// The zendrik program relaying 802.1X: wpa_supplicant (EAP-MD5, -D wired)
// behind the emulated OLT's subscriber port, the relay in the controller's
// namespace with the test database, and the RelayData stub standing in for
// the authenticator on the veth pair the relay makes.
//
//   ns_sub: wpa_supplicant ══ sub ┐ ns_emu: OLT + tunnel
//                                 └── host ══ zendrik ══ <p>umt ══ <p>eap: stub (ns_ctl)

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "testing/peers/relay_data_stub.h"
#include "testing/peers/wpa_supplicant.h"
#include "testing/support/zendrik/program_fixture.h"

namespace zendrik {
namespace eapol_e2e {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace peers = testkit::peers;
namespace emu = testkit::emu;
using testing_program::kRunOlt;

class ZendrikEapol : public testing_program::ProgramFixture {
 protected:
  ZendrikEapol() : ProgramFixture(ZENDRIK_PATH) {}
  void SetUp() override {
    ProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTKIT_NEED_PROGRAM("wpa_supplicant");
    ns_sub_ = net_.add_namespace();
    sub_ = net_.add_veth(ns_sub_, ns_emu_);
    cpe_ = testkit::link_mac(ns_sub_, sub_.a);
    auto& svc = spec_.olts[0].onus[0].services[0];
    svc.user_name_override = "default";
    svc.nas_identifier = "olt-test";
    svc.nas_port_id = "port-9";
    svc.default_nas_identifier = true;
    start_tunnel(false);
  }
  void TearDown() override {
    supplicant_.reset();
    stub_.reset();
    ProgramFixture::TearDown();
  }

  void set_radius_failures(int retry, int held, int quiet) {
    json cfg = doc("CNTL-CFG", controller_);
    cfg["RADIUS"]["Max Retry"] = retry;
    cfg["RADIUS"]["Held Period"] = held;
    cfg["RADIUS"]["Quiet Period"] = quiet;
    put("CNTL-CFG", cfg);
  }

  // The relay with Auth on, then the stub on the authenticator's end.
  void start_relay(peers::RelayDataScript script) {
    prefix_ = fmt::format("ze{}", ::getpid() % 100000);
    start_relay_with({{"Auth", true}, {"UMT interface", prefix_}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testkit::link_exists(prefix_ + "eap", ns_ctl_));
    stub_ = std::make_unique<peers::RelayDataStub>(ns_ctl_, prefix_ + "eap", std::move(script));
  }
  void start_supplicant() {
    supplicant_ = std::make_unique<peers::WpaSupplicant>(peers::WpaSupplicantOptions{ns_sub_, sub_.a});
  }
  std::string state() {
    const json d = doc("CPE-STATE", cpe_);
    return d.contains("802-1X") ? d["802-1X"].value("State", "") : "";
  }
  bool state_becomes(const std::string& want, std::chrono::seconds limit) {
    return common::eventually([&] { return state() == want; }, limit, 100ms);
  }
  size_t tunnelled(emu::TunnelDirection d, emu::TunnelOutcome o = emu::TunnelOutcome::Sent) const {
    size_t n = 0;
    for (const auto& r : tunnel_->records())
      if (r.direction == d && r.outcome == o) ++n;
    return n;
  }
  std::string diagnostics() const {
    return "zendrik:\n" + (proc_ ? proc_->output() : "") +
           "\nwpa_supplicant:\n" + (supplicant_ ? supplicant_->process().output() : "");
  }

  std::string cpe_, prefix_;
  std::unique_ptr<peers::RelayDataStub> stub_;
  std::unique_ptr<peers::WpaSupplicant> supplicant_;
};

TEST_F(ZendrikEapol, EapolStartReachesTheStubAsRelayDataAndTheSupplicantIsAuthorized) {
  start_relay({});
  start_supplicant();
  ASSERT_TRUE(stub_->wait_frames(1, 10s)) << diagnostics();
  const peers::RelayDataFrame first = stub_->frames()[0];
  // No tag: the EtherType follows the MACs; the CPE's MAC is the source.
  EXPECT_EQ(first.raw[12], 0x17);
  EXPECT_EQ(first.raw[13], 0x38);
  EXPECT_EQ(first.src, cpe_);
  EXPECT_EQ(first.dst, "01:80:c2:00:00:03");
  const std::vector<std::pair<uint8_t, std::string>> items = {
      {1, "DEFAULT"}, {2, "olt-test"},      {3, "port-9"},  {4, std::string(1, '\x01')},
      {5, "OLT-Service 0"}, {6, spec_.olts[0].onus[0].id}, {7, kRunOlt}};
  EXPECT_EQ(first.items, items);
  EXPECT_EQ(first.item(7).size(), 17u) << "the OLT MAC as text";
  ASSERT_GE(first.eapol.size(), 4u);
  EXPECT_EQ(first.eapol[1], 1) << "EAPOL-Start";
  EXPECT_EQ(first.eapol[2], 0);
  EXPECT_EQ(first.eapol[3], 0);

  // Identity, MD5 and Success went through: the supplicant is authorized.
  std::string status;
  EXPECT_TRUE(common::eventually(
      [&] {
        status = supplicant_->command("STATUS");
        return status.find("suppPortStatus=Authorized") != std::string::npos;
      },
      15s, 200ms))
      << status << "\n" << diagnostics();
  EXPECT_EQ(stub_->sent_outcomes(), std::vector<peers::StubOutcome>{peers::StubOutcome::Success});
  // The answers went down with the CPE's tag on its channel: none refused by the OLT.
  EXPECT_GE(tunnelled(emu::TunnelDirection::Down), 3u) << "Identity, MD5 and Success";
  EXPECT_EQ(tunnelled(emu::TunnelDirection::Down, emu::TunnelOutcome::TagMismatch), 0u);
  EXPECT_EQ(tunnelled(emu::TunnelDirection::Down, emu::TunnelOutcome::UnknownChannel), 0u);
  ASSERT_TRUE(state_becomes("Success", 5s)) << doc("CPE-STATE", cpe_).dump(2);
  const json d = doc("CPE-STATE", cpe_)["802-1X"];
  EXPECT_EQ(d["UNICAST ID"], 1025);
  EXPECT_EQ(d["Stored PON Tag List"], json::array({json::array({0x8100, 0x6064})}));
  EXPECT_EQ(d["Failure Count"], 0);
  EXPECT_TRUE(d["EAPOL Start"].is_string());
}

TEST_F(ZendrikEapol, ThreeFailuresGiveQuietQuietHeldAndHeldDropsBothWays) {
  set_radius_failures(3, 60, 10);
  peers::RelayDataScript script;
  script.outcomes = {peers::StubOutcome::Failure, peers::StubOutcome::Failure, peers::StubOutcome::Failure};
  start_relay(script);
  start_supplicant();
  ASSERT_TRUE(state_becomes("Quiet", 15s)) << doc("CPE-STATE", cpe_).dump(2) << diagnostics();
  for (const char* next : {"Quiet", "Held"}) {
    // The quiet period ends on the periodic task; then the stub asks again.
    ASSERT_TRUE(state_becomes("Unknown", 16s)) << doc("CPE-STATE", cpe_).dump(2) << diagnostics();
    ASSERT_TRUE(stub_->send_eap(cpe_, peers::eap_identity_request(100)));
    ASSERT_TRUE(state_becomes(next, 10s)) << doc("CPE-STATE", cpe_).dump(2) << diagnostics();
  }
  EXPECT_EQ(stub_->sent_outcomes().size(), 3u);
  EXPECT_EQ(doc("CPE-STATE", cpe_)["802-1X"]["Failure Count"], 3);

  // Held: the stub's request does not reach the CPE, the CPE's frames do not reach the stub.
  const size_t up = tunnelled(emu::TunnelDirection::Up);
  const size_t down = tunnelled(emu::TunnelDirection::Down);
  const size_t at_stub = stub_->frames().size();
  ASSERT_TRUE(stub_->send_eap(cpe_, peers::eap_identity_request(101)));
  supplicant_->command("LOGOFF");
  supplicant_->command("LOGON");
  ASSERT_TRUE(common::eventually([&] { return tunnelled(emu::TunnelDirection::Up) > up; }, 5s, 50ms))
      << "the OLT tunnelled the CPE's frames\n" << diagnostics();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tunnelled(emu::TunnelDirection::Down), down);
  EXPECT_EQ(stub_->frames().size(), at_stub);
  EXPECT_EQ(state(), "Held");
}

}  // namespace
}  // namespace eapol_e2e
}  // namespace zendrik
