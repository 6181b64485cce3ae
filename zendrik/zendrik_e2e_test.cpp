// The zendrik program, run as a process inside a controller namespace with
// the test database in the same namespace: start-up and exit statuses, the
// veth pair, signals and the exception report; with the emulated OLT's UMT
// tunnel, Kea and dhclient, the whole DHCPv4 exchange through the relay.
//
//   ns_sub: dhclient ══ sub ┐ ns_emu: OLT + tunnel ┌ nni ══ Kea4 (ns_srv)
//                           └── host ══ zendrik + test database (ns_ctl)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "common/atomic_file.h"
#include "testing/emulator/paxu_test_wire.h"
#include "zendrik/db/umt_mongo.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/dhclient.h"
#include "testing/peers/kea.h"
#include "testing/peers/peer_process.h"
#include "testing/peers/pppoe.h"
#include "testing/peers/tshark.h"
#include "testing/subscriber_world.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/mongo_test_support.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/zendrik/program_fixture.h"
#include "testing/support/zendrik/relay_frames.h"

namespace zendrik {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace peers = testkit::peers;
namespace mt = common::mongo::testing;

// The program with the DHCP relay's service settings in its world.
class ZendrikRun : public testing_program::ProgramFixture {
 protected:
  ZendrikRun() : ProgramFixture(ZENDRIK_PATH) {}
  void SetUp() override {
    ProgramFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before the world is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    auto& svc = spec_.olts[0].onus[0].services[0];
    // Both ids come back in later checks: as the sub-options of DHCPv4 option 82, and as the
    // values of DHCPv6 options 18 and 37.
    svc.dhcp_circuit_id = "olt1/1/1";
    svc.dhcp_remote_id = "r1";
  }

  // On a timeout this records a failure with the program's output and returns a default status, so
  // the caller's own checks still run instead of reading an empty optional.
  peers::ExitStatus exit_of(std::chrono::seconds limit = 20s) {
    auto s = proc_->wait_exit(limit);
    EXPECT_TRUE(s) << "still running:\n" << proc_->output();
    return s.value_or(peers::ExitStatus{});
  }
  // The kernel names of the program's threads.
  std::vector<std::string> thread_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload, a /proc entry that cannot be opened, for example because the
    // process has gone, gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", proc_->pid()), ec)) {
      std::string n = common::logging::slurp(e.path().string() + "/comm");
      while (!n.empty() && n.back() == '\n') n.pop_back();
      out.push_back(n);
    }
    return out;
  }
  bool says(const std::string& text, std::chrono::seconds limit = 15s) {
    return proc_->wait_for_output(text, limit);
  }
};

TEST_F(ZendrikRun, WithoutAProtocolItExitsZeroAndTouchesNothing) {
  const std::string pid = dir_.file("z.pid");
  // Auth is the only protocol named and it is false. The process is expected to write its pid
  // file, say that nothing is enabled and end before it sets up logging or connects to the
  // database.
  run({"-c", write_init(init({{"Auth", false}})), "-p", pid});
  const auto s = exit_of();
  EXPECT_TRUE(s.ok()) << s.code << "\n" << proc_->output();
  EXPECT_NE(proc_->output().find("Zendrik no sidecar enabled"), std::string::npos) << proc_->output();
  EXPECT_EQ(common::logging::slurp(pid), std::to_string(proc_->pid())) << "the pid file comes first";
  EXPECT_EQ(doc("CNTL-ENGINE-STATE", controller_), json::object()) << "no database connection";
  EXPECT_EQ(proc_->output().find("Initializing Logging"), std::string::npos);
}

TEST_F(ZendrikRun, AnUnreadableInitFileExitsOneAndAnUnknownOptionTwo) {
  // Valid JSON without a single setting: the file can be parsed, but the program must still refuse
  // to start. The next run covers a path that does not exist.
  common::logging::spit(dir_.file("empty.json"), "{}");
  run({"--config", dir_.file("empty.json")});
  EXPECT_EQ(exit_of().code, 1);
  EXPECT_NE(proc_->output().find("Zendrik not started"), std::string::npos) << proc_->output();
  run({"-c", dir_.file("missing.json")});
  EXPECT_EQ(exit_of().code, 1);
  EXPECT_NE(proc_->output().find("Configuration File: " + dir_.file("missing.json") + " does not exist"),
            std::string::npos)
      << proc_->output();
  // There is no help option, so this takes the path of an unknown one: the usage text and status
  // 2, which tells a wrong command line from the status 1 of a failed start.
  run({"--help"});
  EXPECT_EQ(exit_of().code, 2);
  EXPECT_NE(proc_->output().find("usage: zendrik"), std::string::npos) << proc_->output();
}

TEST_F(ZendrikRun, WaitsForItsCntlCfgThenRunsAndASigtermStopsItWithStatusZero) {
  run({"-c", write_init(init({{"DHCPv4", true}})), "-p", dir_.file("z.pid")});
  // The controller's document is not written yet. Seeing the wait message first proves that the
  // program really stopped at this point, and the empty engine state and missing threads show that
  // nothing later ran ahead of it.
  ASSERT_TRUE(says(fmt::format("Waiting on CNTL-CFG for {} to be created", controller_))) << proc_->output();
  EXPECT_TRUE(doc("CNTL-ENGINE-STATE", controller_).empty()) << "nothing of step 6 or later ran";
  for (const auto& t : thread_names()) EXPECT_TRUE(t != "MongoDBLsnr" && t != "Stats" && t != "Sniffer") << t;
  write_world();
  // The engine state document appears late in the start-up, so the tests here use it as the sign
  // that the program is running. The checks of threads and interfaces below depend on this wait.
  ASSERT_TRUE(common::eventually([&] { return !doc("CNTL-ENGINE-STATE", controller_).empty(); }, 15s, 100ms))
      << proc_->output();
  const json es = doc("CNTL-ENGINE-STATE", controller_);
  EXPECT_EQ(es["Zendrik"]["Interface"], host_.a);
  EXPECT_EQ(es["Zendrik"]["UMT Interface"], "orvikvirtumt");
  EXPECT_EQ(es["Zendrik"]["Version"], "R5.0.0");
  EXPECT_EQ(es["Zendrik"]["CFG Read Failed"], false);
  // The message is about protocols that have no key in the init file. DHCPv4 has one, so its
  // counterpart must not appear.
  ASSERT_TRUE(says("Controller auth engine enable is not configured in file:")) << proc_->output();
  EXPECT_EQ(proc_->output().find("Controller DHCPv4 engine enable is not configured"), std::string::npos);
  // DHCPv4 only: the cleanup timer runs, no veth pair.
  const std::vector<std::string> threads = thread_names();
  for (const char* t : {"MongoDBLsnr", "Stats", "Sniffer", "LogCfgPoll", "FDB", "FDBClnup"})
    EXPECT_NE(std::find(threads.begin(), threads.end(), t), threads.end()) << t;
  EXPECT_FALSE(testkit::link_exists("orvikvirteap", ns_ctl_));

  // A second signal during the stop changes nothing.
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  ::kill(proc_->pid(), SIGTERM);
  const auto s = exit_of();
  EXPECT_TRUE(s.ok()) << s.code << " " << s.signal << "\n" << proc_->output();
  const std::string out = proc_->output();
  EXPECT_NE(out.find("Zendrik: Signal 15 caught, signaling exit"), std::string::npos) << out;
  // Searching again from one character after the first hit finds a second line if there is one;
  // npos therefore means exactly one.
  const size_t first = out.find("Signal 15 caught");
  EXPECT_EQ(out.find("Signal 15 caught", first + 1), std::string::npos) << "one line: later signals are ignored";
  EXPECT_NE(out.find("Closing Zendrik"), std::string::npos) << out;
}

TEST_F(ZendrikRun, WithoutAnInterfaceItRereadsTheInitFileUntilOneIsThere) {
  write_world();
  json i = init({{"DHCPv4", true}});
  i.erase("interface");
  const std::string path = write_init(i);
  run({"-c", path});
  ASSERT_TRUE(says("UmtBridge: Interface is not configured in file: " + path)) << proc_->output();
  // The wait for an interface comes before the database is opened, so this line must not have been
  // printed yet.
  EXPECT_EQ(proc_->output().find("Starting Database"), std::string::npos);
  // Puts a complete configuration at the path the running program was given. The next reread finds
  // the interface, and the start goes on in the same process without a second run.
  write_init(init({{"DHCPv4", true}}));
  ASSERT_TRUE(common::eventually([&] { return !doc("CNTL-ENGINE-STATE", controller_).empty(); }, 15s, 100ms))
      << proc_->output();
  EXPECT_EQ(doc("CNTL-ENGINE-STATE", controller_)["Zendrik"]["Interface"], host_.a);
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  EXPECT_TRUE(exit_of().ok()) << proc_->output();
}

TEST_F(ZendrikRun, ASignalWhileTheDatabaseIsUnreachableStopsTheStartWithStatusZero) {
  json i = init({{"DHCPv4", true}});
  // Stopped before the program starts, so its first connection attempt already fails and it stays
  // in the retries.
  server_->stop();
  run({"-c", write_init(i)});
  ASSERT_TRUE(says("Starting Database")) << proc_->output();
  std::this_thread::sleep_for(300ms);  // inside the connection retries
  // SIGINT here, which is the 2 in the message below; the SIGTERM of the other tests shows up as
  // 15. Both are an ordinary stop with status 0, even when the start has not finished.
  ASSERT_EQ(::kill(proc_->pid(), SIGINT), 0);
  const auto s = exit_of(30s);
  EXPECT_TRUE(s.ok()) << s.code << "\n" << proc_->output();
  EXPECT_NE(proc_->output().find("Zendrik: Signal 2 caught, signaling exit"), std::string::npos);
}

TEST_F(ZendrikRun, StartUpFailuresExitOneSoTheSupervisorRestartsTheRelay) {
  // One row per failing start: the init document, the text its output must contain, and extra
  // environment for the process. A new failure needs a row here and no change to the loop.
  struct Case {
    const char* what;
    json init;
    std::string message;
    std::vector<std::string> env{};
  };
  write_world();
  // An "ip" first in PATH that cannot be run (not a program).
  const std::string bin = dir_.file("bin");
  std::filesystem::create_directories(bin);
  common::logging::spit(bin + "/ip", "not a program\n");
  // The execute permission makes the PATH search settle on this file. Without it the search would
  // go on to the real ip in a later directory and the veth pair would be created.
  std::filesystem::permissions(bin + "/ip", std::filesystem::perms::owner_all);
  json no_db = init({{"DHCPv4", true}});
  no_db.erase("databaseType");
  // The 14 letters of the "socket" prefix plus "umt" make 17, two more than an interface name may
  // have. "ztnoip" gives a valid 9, so that case can fail only on running the ip command.
  const std::vector<Case> cases = {
      {"database", no_db, "UmtBridge: Database startup failed"},
      {"veth prefix", init({{"Auth", true}, {"UMT interface", "bad prefix"}}),
       "UmtBridge: Invalid UMT interface configured in " + dir_.file("VeltrinInit.json") + ". Zendrik shutting down"},
      // Names over 15 characters: ip refuses them (only logged), then the
      // authenticator socket cannot be bound.
      {"socket", init({{"Auth", true}, {"UMT interface", "abcdefghijklmn"}}),
       "UmtRxThread: Could not bind address: abcdefghijklmnumt error"},
      {"veth commands", init({{"Auth", true}, {"UMT interface", "ztnoip"}}),
       "UmtBridge: Required virtual interfaces cannot be created: ", {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}},
  };
  for (const Case& c : cases) {
    run({"-c", write_init(c.init)}, c.env);
    const auto s = exit_of();
    EXPECT_EQ(s.code, 1) << c.what << "\n" << proc_->output();
    // Signal 0 together with status 1 means that the process left by itself and was not aborted.
    // The "Closing Zendrik" line checked below shows that the clean-up ran on the way out.
    EXPECT_EQ(s.signal, 0) << c.what;
    EXPECT_NE(proc_->output().find(c.message), std::string::npos) << c.what << "\n" << proc_->output();
    EXPECT_NE(proc_->output().find("Caught exception: "), std::string::npos) << c.what;
    EXPECT_NE(proc_->output().find("Closing Zendrik"), std::string::npos) << c.what;
  }
}

TEST_F(ZendrikRun, AuthMakesTheVethPairAndTheStopRemovesIt) {
  write_world();
  // Taking the prefix from the process id keeps parallel runs apart. The remainder has at most
  // five digits, so pid 123456 gives "zt23456" and the longest name, "zt23456umt", has 10
  // characters and stays under the limit of 15.
  const std::string prefix = fmt::format("zt{}", ::getpid() % 100000);
  run({"-c", write_init(init({{"Auth", true}, {"UMT interface", prefix}}))});
  ASSERT_TRUE(common::eventually([&] { return !doc("CNTL-ENGINE-STATE", controller_).empty(); }, 15s, 100ms))
      << proc_->output();
  EXPECT_TRUE(testkit::link_exists(prefix + "eap", ns_ctl_));
  EXPECT_TRUE(testkit::link_exists(prefix + "umt", ns_ctl_));
  EXPECT_EQ(doc("CNTL-ENGINE-STATE", controller_)["Zendrik"]["UMT Interface"], prefix + "umt");
  const auto threads = thread_names();
  // The cleanup timer belongs to DHCP leases, so an Auth-only run has none, while the receive
  // thread runs in both cases.
  EXPECT_EQ(std::find(threads.begin(), threads.end(), "FDBClnup"), threads.end()) << "no lease expiry without DHCP";
  EXPECT_NE(std::find(threads.begin(), threads.end(), "Sniffer"), threads.end());
  ASSERT_EQ(::kill(proc_->pid(), SIGTERM), 0);
  const auto s = exit_of();
  EXPECT_TRUE(s.ok()) << proc_->output();
  EXPECT_FALSE(testkit::link_exists(prefix + "eap", ns_ctl_));
  EXPECT_FALSE(testkit::link_exists(prefix + "umt", ns_ctl_));
}

TEST_F(ZendrikRun, AFaultInTheFdbThreadEndsTheProcessWithStatusOneAndAReport) {
  write_world();
  // The variable names the thread that is to fail. The fault is raised in a worker and not in the
  // main thread, so it takes the uncaught exception path and not the start-up error path with its
  // clean-up.
  run({"-c", write_init(init({{"DHCPv4", true}}))}, {"ZENDRIK_TEST_FAULT_THREAD=FDB"});
  const auto s = exit_of();
  EXPECT_EQ(s.code, 1) << s.signal << "\n" << proc_->output();
  const std::string report = common::logging::slurp(dir_.file("zendrik_exception.log"));
  EXPECT_NE(report.find("Zendrik Exception Report\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nThread Name:\tFDB\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nVersion:\tR5.0.0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nThreads:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\tSniffer\n"), std::string::npos) << "the receive thread was running" << report;
  EXPECT_NE(report.find("test fault in the FDB thread"), std::string::npos) << report;
  EXPECT_NE(proc_->output().find("Traceback logged to zendrik_exception.log"), std::string::npos) << proc_->output();
  EXPECT_EQ(proc_->output().find("Closing Zendrik"), std::string::npos) << "no clean-up after a thread fault";

  // Without "Tracebacks" the fault still ends the process with status 1, with no report.
  std::filesystem::remove(dir_.file("zendrik_exception.log"));
  json quiet = init({{"DHCPv4", true}});
  quiet["Logging"]["Tracebacks"] = false;
  run({"-c", write_init(quiet)}, {"ZENDRIK_TEST_FAULT_THREAD=FDB"});
  EXPECT_EQ(exit_of().code, 1) << proc_->output();
  EXPECT_NE(proc_->output().find("Exception in thread FDB:"), std::string::npos) << proc_->output();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("zendrik_exception.log")));
}


// The whole path: the emulated OLT's subscriber port (channel 1025, PON
// C-tag 100 with priority 3) and NNI port (C-tag 300) on the relay's
// interface, Kea4 behind the NNI port, dhclient behind the subscriber port.
class ZendrikRelay : public ZendrikRun {
 protected:
  void SetUp() override {
    ZendrikRun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTKIT_NEED_PROGRAM("kea-dhcp4");
    TESTKIT_NEED_PROGRAM("dhclient");
    // The order matters: both veth pairs end in the emulator's namespace, so they exist before the
    // tunnel is started on them. The server's end has its address before Kea comes up, and its /16
    // covers the 10.77.1.x addresses the clients are given.
    ns_sub_ = net_.add_namespace();
    ns_srv_ = net_.add_namespace();
    sub_ = net_.add_veth(ns_sub_, ns_emu_);
    nni_ = net_.add_veth(ns_srv_, ns_emu_);
    testkit::add_address(ns_srv_, nni_.a, "10.77.0.1/16");
    kea_ = std::make_unique<peers::Kea4Server>(peers::Kea4Options{ns_srv_, nni_.a});
    start_tunnel(true);
  }
  void start_relay() { start_relay_with({{"DHCPv4", true}}, {"-p", dir_.file("z.pid")}); }
  // The DHCP frames the relay sent towards the NNI, by inner source MAC and type.
  std::vector<std::pair<std::string, int>> to_nni() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : tunnel_->records()) {
      // A record starts with 23 bytes of tunnel header, followed by the subscriber's frame with at
      // least a 14-byte Ethernet header. Anything shorter is passed over, because the source MAC
      // is read from bytes 6 to 11 of the inner frame.
      if (r.direction != testkit::emu::TunnelDirection::ToNni || r.frame.size() < 23 + 14) continue;
      const testkit::relay::Bytes inner(r.frame.begin() + 23, r.frame.end());
      testkit::relay::Mac6 src{};
      std::copy(inner.begin() + 6, inner.begin() + 12, src.begin());
      out.emplace_back(testkit::relay::mac_str(src), testkit::relay::dhcpv4_type(inner));
    }
    return out;
  }

  std::unique_ptr<peers::Kea4Server> kea_;
};

TEST_F(ZendrikRelay, DhclientGetsALeaseFromKeaThroughTheRelayProgram) {
  start_relay();
  // What dhclient's interface receives, read in its namespace.
  std::unique_ptr<testkit::emu::TestWire> at_client;
  // A socket stays in the namespace it was created in, so it is opened inside the client's
  // namespace and can be read from the test's own afterwards. It is opened before dhclient starts,
  // so the ACK cannot be missed.
  testkit::run_in_netns(ns_sub_, [&] { at_client = std::make_unique<testkit::emu::TestWire>(sub_.a, 0x0800); });
  peers::Dhclient client({ns_sub_, sub_.a});
  const std::string cpe = testkit::link_mac(ns_sub_, sub_.a);
  const auto address = client.wait_bound(20s);
  ASSERT_TRUE(address) << "dhclient:\n" << client.process().output() << "\nzendrik:\n" << proc_->output();
  EXPECT_EQ(address->rfind("10.77.1.", 0), 0u) << *address;

  // Every frame towards the network: channel 0x8000 / 0xFFFF, C-tag 300 with the PON priority copied.
  size_t network = 0;
  // Indexes 21 and 22 below are the last two of the 23 header bytes, directly before the
  // subscriber's frame.
  for (const auto& r : tunnel_->records()) {
    if (r.direction != testkit::emu::TunnelDirection::ToNni) continue;
    ++network;
    EXPECT_EQ(r.channel, 0x8000);
    EXPECT_EQ(r.frame[21], 0xFF);
    EXPECT_EQ(r.frame[22], 0xFF);
    EXPECT_EQ(r.outcome, testkit::emu::TunnelOutcome::Sent);
    EXPECT_EQ(r.tags, (std::vector<testkit::emu::umt::VlanTag>{testkit::emu::umt::c_tag(300, 3)}))
        << testkit::emu::umt::tags_text(r.tags);
  }
  EXPECT_GE(network, 2u) << "DISCOVER and REQUEST";

  // Kea saw the relay's option 82: circuit id "olt1/1/1", remote id "r1".
  std::optional<peers::KeaLease> lease;
  // Polled, since the server's lease data may lag behind the client's bound state. The count check
  // matters because at throws on a row without that column.
  ASSERT_TRUE(common::eventually(
      [&] {
        for (const auto& l : kea_->leases())
          if (l.count("hwaddr") && l.at("hwaddr") == cpe) lease = l;
        return lease.has_value();
      },
      5s, 50ms));
  std::string context = lease->at("user_context");
  // Lowered as a whole, since the hex digits may be printed in either case. The expected value
  // reads 01 08 and the eight bytes of "olt1/1/1", then 02 02 and the two bytes of "r1".
  std::transform(context.begin(), context.end(), context.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(context.find("\"relay-agent-info\""), std::string::npos) << context;
  EXPECT_NE(context.find("0x01086f6c74312f312f3102027231"), std::string::npos) << context;

  // The ACK dhclient took has no option 82.
  bool ack_seen = false;
  // Drains what the wire has collected and ends when recv returns nothing. Type 5 is the ACK;
  // other messages are passed over, and ack_seen keeps the check from passing when no ACK was
  // captured at all.
  while (auto f = at_client->recv(200)) {
    const testkit::relay::Bytes frame(f->begin(), f->end());
    if (testkit::relay::dhcpv4_type(frame) != 5) continue;
    ack_seen = true;
    EXPECT_EQ(testkit::relay::dhcpv4_option(frame, 82), -1) << "option 82 reached the subscriber";
  }
  EXPECT_TRUE(ack_seen);

  // Within two passes of the state writer.
  json cpe_state;
  EXPECT_TRUE(common::eventually(
      [&] {
        // Kept outside the lambda, so that the last state read is printed on failure and checked
        // field by field afterwards.
        cpe_state = doc("CPE-STATE", cpe);
        return cpe_state.contains("DHCP") && cpe_state["DHCP"].value("State", "") == "ACK";
      },
      5s, 100ms))
      << cpe_state.dump(2) << "\n" << proc_->output();
  EXPECT_EQ(cpe_state["DHCP"]["Client IP Addr"], *address);
  EXPECT_EQ(cpe_state["DHCP"]["UNICAST ID"], 1025);
  EXPECT_EQ(cpe_state["DHCP"]["OLT Service ID"], "OLT-Service 0");
  const json onu_cpes = doc("ONU-CPE-STATE", spec_.olts[0].onus[0].id);
  EXPECT_TRUE(onu_cpes.contains("CPEs") && onu_cpes["CPEs"].contains(cpe)) << onu_cpes.dump(2);

  // A statistics request through the listener gets its answer from the "Stats" thread.
  put("UMT-STATS-REQ", {{"_id", "req-cpe"}, {"type", "VeltrinResidentialStatisticsGet"}, {"input", {{"cpe", cpe}}}});
  put("UMT-STATS-REQ", {{"_id", "req-svc"}, {"type", "VeltrinResidentialStatisticsGet"}, {"input", {{"service", "x"}}}});
  json rsp;
  ASSERT_TRUE(common::eventually([&] { return !(rsp = doc("UMT-STATS-RSP", "req-cpe")).empty(); }, 3s, 50ms))
      << proc_->output();
  ASSERT_TRUE(rsp.contains("output") && rsp["output"].is_object()) << rsp.dump(2);
  EXPECT_EQ(rsp["output"].size(), 16u) << rsp.dump(2);
  // DISCOVER and REQUEST from the CPE, OFFER and ACK for it: each counted received and sent.
  EXPECT_EQ(rsp["output"].value("dhcprxpkts", 0), 4) << rsp.dump(2);
  EXPECT_EQ(rsp["output"].value("dhcptxpkts", 0), 4) << rsp.dump(2);
  // The default of -1 makes a missing counter fail the check, where a default of 0 would hide it.
  EXPECT_EQ(rsp["output"].value("rxdhcpnnidrops", -1), 0) << rsp.dump(2);
  json svc;
  ASSERT_TRUE(common::eventually([&] { return !(svc = doc("UMT-STATS-RSP", "req-svc")).empty(); }, 3s, 50ms));
  EXPECT_EQ(svc["output"], (json{{"result", "Not Supported"}})) << svc.dump(2);
}

TEST_F(ZendrikRelay, FeatureAndCpeSelectionsInCntlCfgShapeTheRelayLines) {
  const std::string a = testkit::relay::mac_str(testkit::relay::mac6(1, 0x60));
  json cfg = doc("CNTL-CFG", controller_);
  cfg["Logging"]["Zendrik"] = {{"Console", "INFO"}, {"File", "INFO"}, {"Syslog", "DISABLE"},
                               {"Features", {"dhcpv4"}}, {"CPEs", {a}}};
  // Stored before the relay starts, so the first poll already finds both selections.
  put("CNTL-CFG", cfg);
  start_relay();
  std::unique_ptr<testkit::emu::TestWire> wire;
  testkit::run_in_netns(ns_sub_, [&] { wire = std::make_unique<testkit::emu::TestWire>(sub_.a, 0x0800); });
  uint32_t xid = 0x2000;
  auto discover = [&](uint8_t c) {
    const auto f = testkit::relay::dhcpv4_untagged(testkit::relay::mac6(c, 0x60), 1, ++xid);
    ASSERT_TRUE(wire->send(testkit::emu::Bytes(f.begin(), f.end())));
  };
  const std::string log_file = dir_.file("zendrik.log");
  // DEBUG lines of the selected CPE reach the INFO file handler, under the
  // feature's name, once the first poll has applied the section.
  const std::regex mine("DEBUG    Dhcpv4Sidecar   CPE: " + a + " ");
  ASSERT_TRUE(common::eventually(
      [&] {
        // Sent again on each round, because lines logged before the first poll has applied the
        // section are still held to the INFO level and would not show up.
        discover(1);
        std::this_thread::sleep_for(100ms);
        return std::regex_search(common::logging::slurp(log_file), mine);
      },
      10s, 100ms))
      << common::logging::slurp(log_file);
  // From now on the other CPE's lines are dropped, whatever their level.
  const size_t from = common::logging::slurp(log_file).size();
  // CPE 2 goes first and CPE 1 after it. Once a new line for CPE 1 is in the file, the earlier
  // frame has had its turn, so a missing line for CPE 2 means it was dropped and is not merely
  // late.
  discover(2);
  discover(1);
  ASSERT_TRUE(common::eventually(
      [&] {
        const std::string t = common::logging::slurp(log_file);
        return t.size() > from && std::regex_search(t.substr(from), mine);
      },
      5s, 50ms));
  const std::string text = common::logging::slurp(log_file).substr(from);
  EXPECT_EQ(text.find("CPE: " + testkit::relay::mac_str(testkit::relay::mac6(2, 0x60))), std::string::npos) << text;
  EXPECT_EQ(text.find("Zendrik.Dhcpv4Sidecar"), std::string::npos) << "the name column shows the feature only";
}

TEST_F(ZendrikRelay, ThrottlingFromCntlCfgHoldsBackAFourthNewCpe) {
  // Started before the limits are written, so they have to arrive as a change to a running relay
  // and not through the start-up read.
  start_relay();
  json cfg = doc("CNTL-CFG", controller_);
  cfg["Zendrik"]["Maximum CPEs Allowed"] = 3;
  cfg["Zendrik"]["Maximum CPE Time"] = 60;
  // The program opens its change stream before it writes its engine state,
  // so one write is seen.
  put("CNTL-CFG", cfg);
  ASSERT_TRUE(says("Updated throttling params Maximum CPEs Allowed: 3 Maximum CPE Time 60", 10s)) << proc_->output();
  // The log line alone is not enough: the engine state must show both numbers too before the first
  // frame is sent, so that all three admissions are counted under the new limit.
  ASSERT_TRUE(common::eventually(
      [&] {
        const json es = doc("CNTL-ENGINE-STATE", controller_);
        return es["Zendrik"].value("Maximum CPEs Allowed", 0) == 3 && es["Zendrik"].value("Maximum CPE Time", 0) == 60;
      },
      5s, 100ms));

  std::unique_ptr<testkit::emu::TestWire> wire;
  testkit::run_in_netns(ns_sub_, [&] { wire = std::make_unique<testkit::emu::TestWire>(sub_.a, 0x0800); });
  auto send = [&](uint8_t cpe, uint8_t type) {
    const auto f = testkit::relay::dhcpv4_untagged(testkit::relay::mac6(cpe, 0x50), type, 0x1000u + cpe);
    ASSERT_TRUE(wire->send(testkit::emu::Bytes(f.begin(), f.end())));
  };
  // Counts over the tunnel's whole record list, so the numbers are totals since the start and the
  // checks below compare with totals. Type 1 is DISCOVER and 3 is REQUEST.
  auto seen = [&](uint8_t cpe, int type) {
    const auto all = to_nni();
    return static_cast<size_t>(std::count(all.begin(), all.end(),
                                          std::pair<std::string, int>(testkit::relay::mac_str(testkit::relay::mac6(cpe, 0x50)), type)));
  };
  // Three new CPEs use up the limit of 3 within the 60 seconds. All of them must be seen at the
  // NNI before the fourth is sent, or the order of admission would be open.
  for (uint8_t c = 1; c <= 3; ++c) send(c, 1);
  ASSERT_TRUE(common::eventually([&] { return seen(1, 1) == 1 && seen(2, 1) == 1 && seen(3, 1) == 1; }, 5s, 50ms))
      << proc_->output();
  send(4, 1);
  send(1, 1);  // a repeated DISCOVER of an admitted CPE
  send(1, 3);  // its REQUEST
  ASSERT_TRUE(common::eventually([&] { return seen(1, 3) == 1; }, 5s, 50ms)) << proc_->output();
  // The REQUEST went after the other two: they had their turn and stayed behind.
  EXPECT_EQ(seen(4, 1), 0u);
  // Still the one from the first round: the repeat was held back although this CPE is among the
  // admitted three, while its REQUEST went through.
  EXPECT_EQ(seen(1, 1), 1u);
}

// An ACK of the server for the CPE at `yiaddr` with server id and lease time,
// as Kea's interface would send it (67 to 68, to the CPE's MAC).
testkit::relay::Bytes kea_ack(const testkit::relay::Mac6& cpe, const testkit::relay::Mac6& from, uint32_t xid) {
  namespace rf = testkit::relay;
  rf::Bytes m = rf::dhcpv4_message(cpe, 5, true, xid);
  // Options after END are not read, so it comes off here and the list appended below brings its
  // own 255.
  m.pop_back();  // END
  // In the DHCP header yiaddr follows op to hops, xid, secs with flags, and ciaddr, four bytes
  // each, so it starts at byte 16. The address is 10.77.1.99.
  m[16] = 10, m[17] = 77, m[18] = 1, m[19] = 99;  // yiaddr
  // Option 54 with four bytes is the server id 10.77.0.1. Option 51 is the lease time, where the
  // bytes 14 and 16 give 14 * 256 + 16 = 3600 seconds.
  for (uint8_t b : {54, 4, 10, 77, 0, 1, 51, 4, 0, 0, 14, 16, 255}) m.push_back(b);
  rf::Bytes f = rf::ethernet(cpe, from, {}, 0x0800);
  const rf::Bytes ip = rf::ipv4_udp(67, 68, m);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

TEST_F(ZendrikRelay, AnAckFromAnotherOltMacIsNotRelayedAndCountsANetworkSideDrop) {
  // A record of the controller's counters every second.
  json cfg = doc("CNTL-CFG", controller_);
  cfg["CNTL"]["Statistic Sample"] = 1;
  put("CNTL-CFG", cfg);
  start_relay();
  peers::Dhclient client({ns_sub_, sub_.a});
  ASSERT_TRUE(client.wait_bound(20s)) << client.process().output() << "\n" << proc_->output();
  testkit::relay::Mac6 cpe_mac{};
  {
    const std::string t = testkit::link_mac(ns_sub_, sub_.a);
    // Each byte takes two hex digits and a colon in the text, so byte i starts at 3 * i; for i = 2
    // that is characters 6 and 7.
    for (size_t i = 0; i < 6; ++i) cpe_mac[i] = static_cast<uint8_t>(std::stoi(t.substr(3 * i, 2), nullptr, 16));
  }
  std::unique_ptr<testkit::emu::TestWire> at_kea;
  testkit::run_in_netns(ns_srv_, [&] { at_kea = std::make_unique<testkit::emu::TestWire>(nni_.a, 0x0800); });
  testkit::relay::Mac6 kea_mac{};
  {
    const std::string t = testkit::link_mac(ns_srv_, nni_.a);
    for (size_t i = 0; i < 6; ++i) kea_mac[i] = static_cast<uint8_t>(std::stoi(t.substr(3 * i, 2), nullptr, 16));
  }
  // Counts frames on their way down that the tunnel also delivered. The client's own OFFER and ACK
  // are already among them, so the checks compare with a value taken just before each send.
  auto relayed_down = [&] {
    size_t n = 0;
    for (const auto& r : tunnel_->records())
      if (r.direction == testkit::emu::TunnelDirection::Down && r.outcome == testkit::emu::TunnelOutcome::Sent) ++n;
    return n;
  };
  auto from_nni = [&] { return tunnel_->counters().from_nni; };
  auto send_ack = [&](uint32_t xid) {
    const auto f = kea_ack(cpe_mac, kea_mac, xid);
    ASSERT_TRUE(at_kea->send(testkit::emu::Bytes(f.begin(), f.end())));
  };

  // From the CPE's own OLT the ACK reaches the CPE.
  size_t down = relayed_down();
  // The control case: the same kind of ACK gets through from the right OLT. Without it, the
  // silence after the second one could just as well come from a malformed frame.
  send_ack(0x7001);
  ASSERT_TRUE(common::eventually([&] { return relayed_down() > down; }, 5s, 50ms)) << proc_->output();

  // From another OLT MAC on the same segment it does not.
  testkit::emu::TunnelFaults faults;
  faults.olt_mac = testkit::emu::parse_mac("aa:bb:cc:00:00:99");
  tunnel_->set_faults(faults);
  down = relayed_down();
  const uint64_t up = from_nni();
  send_ack(0x7002);
  // The rising counter proves that the second ACK entered the tunnel towards the relay. The pause
  // after it gives the relay time to send the frame on, so an unchanged count means a drop and not
  // a slow delivery.
  ASSERT_TRUE(common::eventually([&] { return from_nni() > up; }, 5s, 50ms)) << "the OLT tunnelled it";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relayed_down(), down) << "forged ACK relayed";

  // The controller's record counts it as a network-side drop.
  int64_t drops = 0;
  ASSERT_TRUE(common::eventually(
      [&] {
        // The database listens inside the controller's namespace, so this connection is opened
        // there. When it fails, the return leaves only the inner lambda and the next round tries
        // again.
        testkit::run_in_netns(ns_ctl_, [&] {
          UmtMongo db("02:00:00:00:00:77");
          if (!db.start(mt::init_for(*server_))) return;
          const json recs = db.query("STATS-CNTL", {{"device ID", controller_}}, {}, 0);
          // Set to zero on each round, because all records are summed anew and would otherwise be
          // counted several times.
          drops = 0;
          if (recs.is_array())
            for (const auto& r : recs) drops += r["Zendrik"].value("DHCP RX NNI Dropped Packets", 0);
          db.close();
        });
        return drops >= 1;
      },
      10s, 250ms))
      << proc_->output();
  // The wait accepts one or more; this asks for exactly one, so the ACK from the right OLT must
  // not have been counted as a drop.
  EXPECT_EQ(drops, 1);
}


// The link-local address of an interface in a namespace, as text.
std::string v6pp_link_local(const std::string& ns, const std::string& ifname) {
  std::string out;
  testkit::run_in_netns(ns, [&] {
    ifaddrs* all = nullptr;
    // getifaddrs lists the interfaces of the calling thread's namespace, which is why it runs
    // inside the lambda. If it fails, the text stays empty and the caller has to check for that.
    if (::getifaddrs(&all) != 0) return;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
      // The list has one entry per address, so an interface comes up several times, and an entry
      // may carry no address at all. The null check therefore has to come before the family is
      // read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name) continue;
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      out = text;
    }
    ::freeifaddrs(all);
  });
  return out;
}

// A veth hands frames over with the UDP checksum left to a NIC that is not
// there; the relay checks checksums, so the sender must fill them in as a
// real wire's sender would. False when the kernel refuses.
bool v6pp_tx_checksum_off(const std::string& ns, const std::string& dev) {
  bool ok = false;
  testkit::run_in_netns(ns, [&] {
    // The ioctl goes by the interface name, so an unconnected UDP socket will do as its handle. It
    // must be opened in the target namespace, where that name exists.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ethtool_value ev{ETHTOOL_STXCSUM, 0};
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev.c_str());
    ifr.ifr_data = reinterpret_cast<char*>(&ev);
    // ok starts as false, so a socket that cannot be opened and a refused ioctl look the same to
    // the caller.
    ok = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    ::close(fd);
  });
  return ok;
}

// The subscriber's frame inside a tunnelled Encap frame, from its EtherType on.
testkit::relay::Bytes v6pp_payload(const testkit::emu::Bytes& encap, uint16_t* ether_type) {
  // Too short for the 23 header bytes and an Ethernet header: the result is empty and ether_type
  // is left untouched, so callers set it beforehand.
  if (encap.size() < 23 + 14) return {};
  const testkit::emu::Bytes inner(encap.begin() + 23, encap.end());
  // The position depends on the VLAN tags: 12 in an untagged frame, 16 behind one tag. The payload
  // starts two bytes later, at 14 or 18.
  const size_t at = testkit::emu::umt::type_at(inner);
  if (at == 0 || at + 2 > inner.size()) return {};
  *ether_type = static_cast<uint16_t>(inner[at] << 8 | inner[at + 1]);
  return testkit::relay::Bytes(inner.begin() + static_cast<std::ptrdiff_t>(at) + 2, inner.end());
}

// The option codes and values of a DHCPv6 relay message (34-byte header).
std::vector<std::pair<uint16_t, testkit::relay::Bytes>> v6pp_relay_options(const testkit::relay::Bytes& m) {
  std::vector<std::pair<uint16_t, testkit::relay::Bytes>> out;
  // The 34 bytes are the message type, the hop count and two 16-byte addresses. Each option then
  // has a 2-byte code and a 2-byte length, so a 6-byte value moves i on by 10.
  for (size_t i = 34; i + 4 <= m.size();) {
    const uint16_t code = static_cast<uint16_t>(m[i] << 8 | m[i + 1]);
    const size_t len = static_cast<size_t>(m[i + 2] << 8 | m[i + 3]);
    // A length that runs past the end stops the walk. The options read so far are returned, which
    // is why callers check their number before indexing.
    if (i + 4 + len > m.size()) break;
    out.emplace_back(code, testkit::relay::Bytes(m.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                                 m.begin() + static_cast<std::ptrdiff_t>(i + 4 + len)));
    i += 4 + len;
  }
  return out;
}

uint64_t v6pp_number(const std::string& cell) {
  try {
    // Base 0 goes by the prefix, so "0x09" gives 9 and "3561" is read as decimal. A cell that is
    // no number becomes the largest value, which fails the comparison instead of ending the test
    // with an exception.
    return std::stoull(cell, nullptr, 0);
  } catch (...) {
    return ~0ull;
  }
}

// DHCPv6 and PPPoE through the program: the emulated OLT's subscriber port
// (channel 1025, PON C-tag 100) and NNI port (C-tag 300), a server behind
// the NNI port and its client behind the subscriber port.
class ZendrikV6PppoeRelay : public ZendrikRun {
 protected:
  void SetUp() override {
    ZendrikRun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TESTKIT_NEED_PROGRAM("tshark");
    ns_sub_ = net_.add_namespace();
    ns_srv_ = net_.add_namespace();
    // Link-local addresses usable at once: dhclient -6 and Kea wait for DAD otherwise.
    for (const auto& ns : {ns_sub_, ns_srv_}) testkit::write_sysctl(ns, "net/ipv6/conf/default/accept_dad", "0");
    // Created after the sysctl loop, since a new interface takes over the "default" settings as
    // they are at that moment.
    sub_ = net_.add_veth(ns_sub_, ns_emu_);
    nni_ = net_.add_veth(ns_srv_, ns_emu_);
    ASSERT_TRUE(v6pp_tx_checksum_off(ns_sub_, sub_.a));
    ASSERT_TRUE(v6pp_tx_checksum_off(ns_srv_, nni_.a));
    auto& svc = spec_.olts[0].onus[0].services[0];
    // In hex this is 0x0de9, which is how it appears in the byte comparisons of both tests.
    svc.dhcp_enterprise_number = 3561;
    svc.pppoe_circuit_id = "olt1/1/1";
    svc.pppoe_remote_id = "r1";
    start_tunnel(true);
  }
  void start_relay(const char* protocol) { start_relay_with({{protocol, true}}, {"-p", dir_.file("z.pid")}); }
  // The tunnel's records of one direction whose subscriber frame has that EtherType.
  std::vector<std::pair<testkit::emu::TunnelRecord, testkit::relay::Bytes>> frames(testkit::emu::TunnelDirection d,
                                                                                 uint16_t type) const {
    std::vector<std::pair<testkit::emu::TunnelRecord, testkit::relay::Bytes>> out;
    for (const auto& r : tunnel_->records()) {
      // Starts at zero, which is what remains when a frame cannot be parsed; such a record then
      // matches none of the types asked for.
      uint16_t t = 0;
      auto payload = v6pp_payload(r.frame, &t);
      if (r.direction == d && t == type && r.outcome == testkit::emu::TunnelOutcome::Sent)
        out.emplace_back(r, std::move(payload));
    }
    return out;
  }
};

TEST_F(ZendrikV6PppoeRelay, Dhclient6IsBoundThroughTheRelayAndKea6) {
  TESTKIT_NEED_PROGRAM("kea-dhcp6");
  TESTKIT_NEED_PROGRAM("dhclient");
  peers::Kea6Server kea({ns_srv_, nni_.a});
  start_relay("DHCPv6");
  peers::TsharkOptions to;
  to.netns = ns_srv_;
  to.interface = nni_.a;
  // Filters in two stages: port 547 at capture, then message type 12, RELAY-FORW, for the rows.
  // The tap starts before the client, so that the SOLICIT is among them.
  to.capture_filter = "udp port 547";
  to.display_filter = "dhcpv6.msgtype == 12";
  to.fields = {"dhcpv6.hopcount", "dhcpv6.linkaddr", "dhcpv6.peeraddr", "dhcpv6.option.type",
               "dhcpv6.remoteid.enterprise"};
  peers::Tshark tap(to);
  const std::string cpe = testkit::link_mac(ns_sub_, sub_.a);
  // Read before the client starts, to be compared with the peer address the relay puts in its
  // messages.
  const std::string client_ll = v6pp_link_local(ns_sub_, sub_.a);
  ASSERT_FALSE(client_ll.empty());

  peers::Dhclient client({ns_sub_, sub_.a, true});
  const auto address = client.wait_bound(30s);
  ASSERT_TRUE(address) << "dhclient:\n"
                       << client.process().output() << "\nzendrik:\n"
                       << proc_->output() << "\nkea:\n"
                       << kea.process().output();
  EXPECT_EQ(address->rfind("2001:db8:1::", 0), 0u) << *address;
  EXPECT_TRUE(common::eventually(
      [&] {
        for (const auto& l : kea.leases())
          if (l.count("address") && l.at("address") == *address) return true;
        return false;
      },
      5s, 50ms))
      << common::logging::slurp(kea.lease_file());

  // What left the NNI port: RELAY-FORW, hop 0, link ::, peer the client's link-local.
  const auto rows = tap.wait_rows(2, 5s);
  ASSERT_GE(rows.size(), 2u) << "SOLICIT and REQUEST relayed\n" << tap.process().output();
  // The columns follow the order of to.fields: hop count, link address, peer address, first option
  // type and enterprise number.
  for (const auto& row : rows) {
    EXPECT_EQ(row[0], "0");
    EXPECT_EQ(row[1], "::");
    EXPECT_EQ(row[2], client_ll);
    EXPECT_EQ(row[3], "9") << "RELAY_MSG first";
    EXPECT_EQ(row[4], "3561");
  }
  // Its options in order, byte by byte as the tunnel carried them.
  const auto up = frames(testkit::emu::TunnelDirection::ToNni, 0x86DD);
  ASSERT_FALSE(up.empty());
  for (const auto& [rec, ip6] : up) {
    // The IPv6 header takes 40 bytes, UDP 8 and the relay header 34. Only beyond that can there be
    // options, so this guards the offsets used below.
    ASSERT_GT(ip6.size(), 48u + 34u);
    EXPECT_EQ(rec.channel, 0x8000);
    const testkit::relay::Bytes msg(ip6.begin() + 48, ip6.end());
    EXPECT_EQ(msg[0], 12);
    const auto opts = v6pp_relay_options(msg);
    ASSERT_EQ(opts.size(), 3u);
    EXPECT_EQ(opts[0].first, 9);
    EXPECT_EQ(opts[1].first, 18);
    EXPECT_EQ(opts[1].second, (testkit::relay::Bytes{'o', 'l', 't', '1', '/', '1', '/', '1'}));
    EXPECT_EQ(opts[2].first, 37);
    // The remote id starts with the enterprise number in four bytes, 13 * 256 + 233 = 3561,
    // followed by the configured "r1".
    EXPECT_EQ(opts[2].second, (testkit::relay::Bytes{0x00, 0x00, 0x0d, 0xe9, 'r', '1'}));
  }
  // Down to the CPE: the unwrapped message, 547 to 546, on its channel with its tag.
  const auto down = frames(testkit::emu::TunnelDirection::Down, 0x86DD);
  ASSERT_GE(down.size(), 2u) << "ADVERTISE and REPLY";
  for (const auto& [rec, ip6] : down) {
    EXPECT_EQ(rec.channel, 1025);
    ASSERT_EQ(rec.tags.size(), 1u);
    EXPECT_EQ(rec.tags[0].vid(), 100);
    ASSERT_GT(ip6.size(), 48u);
    // UDP starts at byte 40 with the source port, then the destination port; the DHCPv6 message
    // type is at 48. Type 2 is ADVERTISE and 7 is REPLY, so a wrapped RELAY-REPL, type 13, would
    // fail here.
    EXPECT_EQ(ip6[40] << 8 | ip6[41], 547);
    EXPECT_EQ(ip6[42] << 8 | ip6[43], 546);
    EXPECT_TRUE(ip6[48] == 2 || ip6[48] == 7) << int(ip6[48]);
  }

  json cpe_state;
  EXPECT_TRUE(common::eventually(
      [&] {
        cpe_state = doc("CPE-STATE", cpe);
        return cpe_state.contains("DHCPV6") && cpe_state["DHCPV6"].value("State", "") == "Bound";
      },
      5s, 100ms))
      << cpe_state.dump(2) << "\n" << proc_->output();
  EXPECT_EQ(cpe_state["DHCPV6"]["Client IP Addr"], *address);
  EXPECT_EQ(cpe_state["DHCPV6"].value("Server ID Decoded", "").rfind("Type: ", 0), 0u) << cpe_state.dump(2);
  EXPECT_EQ(cpe_state["DHCPV6"]["UNICAST ID"], 1025);
}

TEST_F(ZendrikV6PppoeRelay, PppoeDiscoveryFindsASessionThroughTheRelay) {
  TESTKIT_NEED_PROGRAM("pppoe-server");
  TESTKIT_NEED_PROGRAM("pppoe");
  peers::PppoeServer server({ns_srv_, nni_.a});
  start_relay("PPPoE");
  peers::TsharkOptions to;
  to.netns = ns_srv_;
  to.interface = nni_.a;
  to.capture_filter = "pppoed";
  // No field shows a known tag's type: the slice at the first tag does.
  to.display_filter = "(pppoe.code == 0x09 || pppoe.code == 0x19) && pppoed[6:2] == 01:05";
  to.fields = {"pppoe.code", "pppoed.tags.vendor_id", "pppoed.tags.circuit_id", "pppoed.tags.remote_id"};
  peers::Tshark tap(to);
  std::unique_ptr<testkit::emu::TestWire> at_client;
  // 0x8863 is the EtherType of PPPoE discovery; session frames use another one and are not
  // captured. Opened before the client, so that the PADO is seen too.
  testkit::run_in_netns(ns_sub_, [&] { at_client = std::make_unique<testkit::emu::TestWire>(sub_.a, 0x8863); });
  const std::string cpe = testkit::link_mac(ns_sub_, sub_.a);

  peers::PppoeDiscovery client(ns_sub_, sub_.a);
  const auto session = client.wait(15s);
  ASSERT_TRUE(session) << "pppoe:\n"
                       << client.process().output() << "\nzendrik:\n"
                       << proc_->output() << "\npppoe-server:\n"
                       << server.process().output();
  EXPECT_GT(session->session_id, 0u);
  // The client must learn the server's own MAC and not one of the relay, since it addresses its
  // session frames to it.
  EXPECT_EQ(session->ac_mac, testkit::link_mac(ns_srv_, nni_.a));

  // At the NNI: PADI and PADR, each with the agent's tag first.
  const auto rows = tap.wait_rows(2, 5s);
  ASSERT_GE(rows.size(), 2u) << tap.process().output();
  // A set, so a repeated PADI or PADR does no harm, while a missing one of the two does.
  std::set<uint64_t> codes;
  for (const auto& row : rows) {
    codes.insert(v6pp_number(row[0]));
    EXPECT_EQ(v6pp_number(row[1]), 3561u);
    EXPECT_EQ(row[2], "olt1/1/1");
    EXPECT_EQ(row[3], "r1");
  }
  EXPECT_EQ(codes, (std::set<uint64_t>{0x09, 0x19}));

  // The server's PADT follows once its pppd fails.
  ASSERT_TRUE(common::eventually(
      [&] {
        // The payload begins with version and type, so the code is byte 1, and 0xa7 is PADT. The
        // sets of codes below need this frame, so they are built only after the wait.
        for (const auto& [rec, m] : frames(testkit::emu::TunnelDirection::Down, 0x8863))
          if (m.size() > 1 && m[1] == 0xa7) return true;
        return false;
      },
      10s, 50ms))
      << server.process().output() << "\n" << proc_->output();
  // Towards the client: PADO, PADS, PADT on its channel, with its PON tag
  // and the bare vendor tag first.
  std::set<uint8_t> down_codes;
  for (const auto& [rec, m] : frames(testkit::emu::TunnelDirection::Down, 0x8863)) {
    down_codes.insert(m[1]);
    EXPECT_EQ(rec.channel, 1025);
    ASSERT_EQ(rec.tags.size(), 1u);
    EXPECT_EQ(rec.tags[0].vid(), 100);
    ASSERT_GE(m.size(), 14u);
    // Six bytes of PPPoE header come first, then the tag: type 0x0105, length 4 and the vendor
    // number 3561. A length of 4 leaves no room for the circuit and remote ids, so they did not
    // travel on to the client.
    EXPECT_EQ(testkit::relay::Bytes(m.begin() + 6, m.begin() + 14),
              (testkit::relay::Bytes{0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x0d, 0xe9}));
  }
  EXPECT_EQ(down_codes, (std::set<uint8_t>{0x07, 0x65, 0xa7}));
  std::set<uint8_t> received;
  while (auto f = at_client->recv(200)) {
    const testkit::emu::Bytes& b = *f;
    // Here the Ethernet header is still in front, so the code sits at 14 + 1 = 15, where the
    // tunnel payload above has it at 1.
    if (b.size() >= 22) received.insert(b[15]);
  }
  EXPECT_EQ(received, (std::set<uint8_t>{0x07, 0x65, 0xa7})) << "what the client's interface got";

  json cpe_state;
  EXPECT_TRUE(common::eventually(
      [&] {
        cpe_state = doc("CPE-STATE", cpe);
        return cpe_state.contains("PPPoE") && cpe_state["PPPoE"].value("State", "") == "PADT";
      },
      5s, 100ms))
      << cpe_state.dump(2) << "\n" << proc_->output();
  // The session number must still be in the state after the PADT, and match the one the client was
  // given.
  EXPECT_NE(cpe_state["PPPoE"].value("Session ID", 0), 0) << cpe_state.dump(2);
  EXPECT_EQ(cpe_state["PPPoE"].value("Session ID", 0), static_cast<int>(session->session_id));
}

}  // namespace
}  // namespace zendrik
