#pragma once
// The whole 802.1X path as processes: a subscriber namespace behind the
// emulated OLT's subscriber port (channel 1025, C-tag 100), the zendrik
// program with "Auth" on in the controller's namespace, the kesta program
// on the veth zendrik makes there (the "UMT interface" prefix + "eap"), and
// FreeRADIUS in a namespace of its own, reached from the controller's over
// a veth pair with one /24, speaking EAP-MD5 and EAP-TLS with a test PKI.
//
//   ns_sub: supplicant ══ sub ┐ ns_emu: OLT + tunnel
//                             └── host ══ zendrik ══ <p>umt ══ <p>eap: kesta (ns_ctl)
//                                                        kesta ══ radius link ══ FreeRADIUS (ns_srv)
//
// A test may change spec_ and radius_options_ after SetUp, then calls
// start_path(). Tests stop what they start in their own TearDown before
// this one's. Owner thread only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_process.h"
#include "testing/peers/wpa_supplicant.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/subscriber/eap_tls_pki.h"
#include "testing/support/zendrik/program_fixture.h"

namespace testkit::subscriber {

inline constexpr const char* kPathSecret = "p4th-Sh4red-s3cret";
inline constexpr const char* kServerIp = "10.93.0.1";      // FreeRADIUS, in ns_srv
inline constexpr const char* kControllerIp = "10.93.0.2";  // kesta's source, in ns_ctl

class SubscriberPathFixture : public zendrik::testing_program::ProgramFixture {
 protected:
  using json = nlohmann::ordered_json;

  SubscriberPathFixture(std::string zendrik_path, std::string kesta_path)
      : ProgramFixture(std::move(zendrik_path)), kesta_path_(std::move(kesta_path)) {}

  void SetUp() override {
    ProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTKIT_NEED_PROGRAM("freeradius");
    ns_sub_ = net_.add_namespace();
    sub_ = net_.add_veth(ns_sub_, ns_emu_);
    cpe_ = testkit::link_mac(ns_sub_, sub_.a);
    ns_srv_ = net_.add_namespace();
    radius_link_ = net_.add_veth(ns_ctl_, ns_srv_);
    testkit::add_address(ns_ctl_, radius_link_.a, std::string(kControllerIp) + "/24");
    testkit::add_address(ns_srv_, radius_link_.b, std::string(kServerIp) + "/24");

    const std::string pki_dir = dir_.file("pki");
    std::filesystem::create_directory(pki_dir);
    pki_ = make_eap_tls_pki(pki_dir, "alice-tls");

    radius_options_.netns = ns_srv_;
    radius_options_.listen_address = kServerIp;
    radius_options_.clients = {{"kesta", "10.93.0.0/24", kPathSecret}};
    radius_options_.users = {{"alice", "alice-pw"}};
    radius_options_.tls =
        testkit::peers::FreeRadiusTls{pki_.ca_cert, pki_.server_cert, pki_.server_key, {pki_.client_name}};
    radius_options_.log_auth = true;

    spec_.radius_secret = kPathSecret;
    spec_.radius_servers = {{kServerIp, 1812, 1, ""}};
    auto& svc = spec_.olts[0].onus[0].services[0];
    svc.user_name_override = "default";  // the EAP identity goes to the server
    svc.nas_identifier = "olt-test";
    svc.nas_port_id = "port-9";
    svc.default_nas_identifier = true;
    prefix_ = fmt::format("sp{}", ::getpid() % 100000);
  }

  void TearDown() override {
    supplicant_.reset();
    if (kesta_) kesta_->stop();
    ProgramFixture::TearDown();
    radius_.reset();
  }

  // FreeRADIUS, the OLT and the world, zendrik, then kesta with `threads`
  // ("-t"), until kesta has taken the configured server.
  void start_path(int threads = 3) {
    radius_ = std::make_unique<testkit::peers::FreeRadiusServer>(radius_options_);
    start_tunnel(false);
    start_relay_with({{"Auth", true}, {"UMT interface", prefix_}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testkit::link_exists(prefix_ + "eap", ns_ctl_)) << diagnostics();
    start_kesta(threads);
  }

  void start_kesta(int threads) {
    const std::string path = dir_.file("KestaInit.json");
    ASSERT_TRUE(common::write_file_atomic(path, init({{"Auth", true}, {"UMT interface", prefix_}}).dump(2), 0600));
    // Through "ip netns exec", which mounts the namespace's own /sys: kesta
    // reads its EAPOL end's state there, and a plain namespace switch would
    // leave it the test's /sys, without the veth zendrik made.
    std::vector<std::string> argv{"ip", "netns", "exec", ns_ctl_, kesta_path_, "-c", path, "-t", std::to_string(threads)};
    std::vector<std::string> env{"MONGOC_DISABLE_SHM=1", "KESTA_DUMP_DIRECTORY=" + dir_.path()};
    kesta_ = std::make_unique<testkit::peers::PeerProcess>(testkit::peers::SpawnOptions(argv, "", env, dir_.path()));
    ASSERT_TRUE(kesta_->wait_for_output("RadiusConfigMonitor: Configuration is valid", std::chrono::seconds(20)))
        << diagnostics();
    ASSERT_TRUE(kesta_->wait_for_output(fmt::format("Changing server key from 0.0.0.0:0 to {}:1812", kServerIp),
                                        std::chrono::seconds(15)))
        << diagnostics();
  }

  // wpa_supplicant -D wired on the subscriber's port.
  void start_md5_supplicant(const std::string& identity = "alice", const std::string& password = "alice-pw") {
    testkit::peers::WpaSupplicantOptions o{ns_sub_, sub_.a};
    o.identity = identity;
    o.password = password;
    supplicant_ = std::make_unique<testkit::peers::WpaSupplicant>(o);
  }
  void start_tls_supplicant() {
    testkit::peers::WpaSupplicantOptions o{ns_sub_, sub_.a};
    o.identity = pki_.client_name;
    o.ca_cert = pki_.ca_cert;
    o.client_cert = pki_.client_cert;
    o.private_key = pki_.client_key;
    supplicant_ = std::make_unique<testkit::peers::WpaSupplicant>(o);
  }
  // Waits for the supplicant's PAE state; the last STATUS answer goes to `status`.
  bool supplicant_reaches(const std::string& pae_state, std::chrono::seconds limit, std::string* status = nullptr) {
    std::string last;
    const bool ok = common::eventually(
        [&] {
          last = supplicant_->command("STATUS");
          return last.find("Supplicant PAE state=" + pae_state + "\n") != std::string::npos;
        },
        limit, std::chrono::milliseconds(200));
    if (status) *status = last;
    return ok;
  }

  std::string cpe_state() {
    const json d = doc("CPE-STATE", cpe_);
    return d.contains("802-1X") ? d["802-1X"].value("State", "") : "";
  }
  // "Servers"[i]."Total Auth Complete" of CNTL-AUTH-STATE; -1 when absent.
  int64_t total_auth_complete(size_t i = 0) {
    const json d = doc("CNTL-AUTH-STATE", controller_);
    if (!d.contains("Servers") || !d["Servers"].is_array() || d["Servers"].size() <= i) return -1;
    const json& s = d["Servers"][i];
    return s.contains("Total Auth Complete") && s["Total Auth Complete"].is_number_integer()
               ? s["Total Auth Complete"].get<int64_t>()
               : -1;
  }

  // Every program's output and log file, for the secret check and for failures.
  std::string all_output() const {
    std::string out = "zendrik:\n" + (proc_ ? proc_->output() : "") + "\nkesta:\n" + (kesta_ ? kesta_->output() : "");
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.is_regular_file() && e.path().extension() == ".log")
        out += "\n" + e.path().filename().string() + ":\n" + common::logging::slurp(e.path().string());
    return out;
  }
  std::string diagnostics() const {
    return all_output() + "\nwpa_supplicant:\n" + (supplicant_ ? supplicant_->process().output() : "") +
           "\nfreeradius:\n" + (radius_ ? radius_->process().output() : "");
  }

  const std::string kesta_path_;
  std::string cpe_, prefix_;
  testkit::VethPair radius_link_;  // a in ns_ctl_, b in ns_srv_
  EapTlsPki pki_;
  testkit::peers::FreeRadiusOptions radius_options_;
  std::unique_ptr<testkit::peers::FreeRadiusServer> radius_;
  std::unique_ptr<testkit::peers::PeerProcess> kesta_;
  std::unique_ptr<testkit::peers::WpaSupplicant> supplicant_;
};

}  // namespace testkit::subscriber
