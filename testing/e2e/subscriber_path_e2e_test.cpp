// A subscriber authenticated through the whole path: wpa_supplicant behind
// the emulated OLT, the zendrik program relaying EAPOL to the kesta program,
// kesta asking FreeRADIUS. EAP-MD5, EAP-TLS with a client certificate (whose
// EAP packets span several EAP-Message attributes both ways), and a wrong
// password that the server rejects.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "testing/peers/tshark.h"
#include "testing/support/subscriber/path_fixture.h"

namespace testkit::subscriber {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace peers = testkit::peers;

class SubscriberPath : public SubscriberPathFixture {
 protected:
  SubscriberPath() : SubscriberPathFixture(ZENDRIK_PATH, KESTA_PATH) {}
  void SetUp() override {
    SubscriberPathFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTKIT_NEED_PROGRAM("wpa_supplicant");
  }
  void TearDown() override {
    tap_.reset();
    SubscriberPathFixture::TearDown();
  }

  // The attribute's values in the server's detail records, in arrival order.
  std::vector<std::string> detail_values(const std::string& attribute) const {
    std::vector<std::string> out;
    for (const auto& r : radius_->detail())
      for (const auto& [k, v] : r)
        if (k == attribute) out.push_back(v);
    return out;
  }
  bool cpe_state_becomes(const std::string& want, std::chrono::seconds limit) {
    return common::eventually([&] { return cpe_state() == want; }, limit, 100ms);
  }
  void expect_no_secret_anywhere() {
    const std::string out = all_output();
    EXPECT_EQ(out.find(kPathSecret), std::string::npos) << "the shared secret is in a program's output or log";
  }

  std::unique_ptr<peers::Tshark> tap_;
};

TEST_F(SubscriberPath, Md5SubscriberIsAuthenticatedByTheServerThroughRelayAndAuthenticator) {
  start_path();
  if (HasFatalFailure()) return;
  start_md5_supplicant();
  std::string status;
  ASSERT_TRUE(supplicant_reaches("AUTHENTICATED", 20s, &status)) << status << "\n" << diagnostics();
  EXPECT_NE(status.find("EAP state=SUCCESS"), std::string::npos) << status;
  EXPECT_NE(status.find("suppPortStatus=Authorized"), std::string::npos) << status;

  ASSERT_TRUE(cpe_state_becomes("Success", 10s)) << doc("CPE-STATE", cpe_).dump(2) << diagnostics();

  // What the relay took from the service and the subscriber's frames reached the server.
  for (const auto& [attribute, want] : std::vector<std::pair<std::string, std::string>>{
           {"User-Name", "alice"},
           {"Calling-Station-Id", cpe_},
           {"NAS-Identifier", "olt-test"},
           {"NAS-Port-Id", "port-9"},
           {"NAS-IP-Address", kControllerIp}}) {
    const auto got = detail_values(attribute);
    EXPECT_FALSE(got.empty()) << attribute;
    for (const auto& v : got) EXPECT_EQ(v, want) << attribute;
  }
  EXPECT_TRUE(radius_->process().wait_for_output("Login OK: [alice]", 5s)) << radius_->process().output();
  expect_no_secret_anywhere();
}

TEST_F(SubscriberPath, TlsSubscriberIsAuthenticatedWithEapMessagesSplitAndGathered) {
  TESTKIT_NEED_PROGRAM("tshark");
  peers::TsharkOptions t;
  t.netns = ns_srv_;
  t.interface = radius_link_.b;
  t.capture_filter = "udp port 1812";
  // Only the packets that carry an EAP packet in more than one attribute.
  t.display_filter = "count(radius.eap_fragment) > 1";
  t.fields = {"radius.code", "radius.id"};
  tap_ = std::make_unique<peers::Tshark>(t);
  start_path();
  if (HasFatalFailure()) return;
  start_tls_supplicant();
  std::string status;
  ASSERT_TRUE(supplicant_reaches("AUTHENTICATED", 30s, &status)) << status << "\n" << diagnostics();
  EXPECT_NE(status.find("selectedMethod=13 (EAP-TLS)"), std::string::npos) << status;
  EXPECT_NE(status.find("EAP TLS cipher="), std::string::npos) << status;
  ASSERT_TRUE(cpe_state_becomes("Success", 10s)) << doc("CPE-STATE", cpe_).dump(2) << diagnostics();

  // kesta split the client's certificate into several attributes, and gathered
  // the server's several-attribute challenges (or the handshake would not end).
  bool request = false, challenge = false;
  common::eventually(
      [&] {
        for (const auto& row : tap_->rows()) {
          request = request || row.at(0) == "1";
          challenge = challenge || row.at(0) == "11";
        }
        return request && challenge;
      },
      5s, 100ms);
  EXPECT_TRUE(request) << "no Access-Request with several EAP-Message attributes\n" << tap_->process().output();
  EXPECT_TRUE(challenge) << "no Access-Challenge with several EAP-Message attributes\n" << tap_->process().output();
  EXPECT_TRUE(radius_->process().wait_for_output("Login OK: [" + pki_.client_name + "]", 5s))
      << radius_->process().output();
  expect_no_secret_anywhere();
}

// The statistics monitor writes the server's counters.
TEST_F(SubscriberPath, AnsweredRequestsCountOnTheServerInTheAuthState) {
  start_path();
  if (HasFatalFailure()) return;
  const int64_t before = std::max<int64_t>(total_auth_complete(), 0);
  start_md5_supplicant();
  ASSERT_TRUE(supplicant_reaches("AUTHENTICATED", 20s)) << diagnostics();
  // Identity and MD5 answer: two answered requests.
  EXPECT_TRUE(common::eventually([&] { return total_auth_complete() >= before + 2; }, 10s, 100ms))
      << doc("CNTL-AUTH-STATE", controller_).dump(2);
}

TEST_F(SubscriberPath, WrongPasswordIsRejectedAndTheCpeCountsAFailure) {
  start_path();
  if (HasFatalFailure()) return;
  start_md5_supplicant("alice", "not-alice-pw");
  std::string status;
  ASSERT_TRUE(supplicant_reaches("HELD", 20s, &status)) << status << "\n" << diagnostics();
  EXPECT_NE(status.find("suppPortStatus=Unauthorized"), std::string::npos) << status;
  EXPECT_TRUE(radius_->process().wait_for_output("Login incorrect", 5s)) << radius_->process().output();
  EXPECT_TRUE(common::eventually(
      [&] {
        const json d = doc("CPE-STATE", cpe_);
        return d.contains("802-1X") && d["802-1X"].value("Failure Count", 0) >= 1;
      },
      10s, 100ms))
      << doc("CPE-STATE", cpe_).dump(2);
  EXPECT_NE(cpe_state(), "Success");
  expect_no_secret_anywhere();
}

}  // namespace
}  // namespace testkit::subscriber
