// Veltrin in the container reaches emulated OLTs through dravel's bridge:
// dravel's whole process on the router simulator, the item committed
// through the simulator's configuration database, the container stand-in
// running supervisord from an image that carries the real Veltrin, the test
// database in the VRF's namespace, and one emulated OLT behind each
// router-port veth on the outer VLAN. Needs root.

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/mongo_db.h"
#include "dravel/dravel_host.h"
#include "dravel/dravel_network.h"
#include "dravel/dravel_opdata.h"
#include "dravel/dravel_pktio.h"
#include "dravel/dravel_port_table.h"
#include "dravel/dravel_utls.h"
#include "testing/emulator/free_epon_olt_seed.h"
#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_cli.h"
#include "testing/emulator/paxu_hw_memory.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/peer_process.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/dravel/dravel_rig.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;
namespace emu = testkit::emu;
using namespace std::chrono_literals;
using dravel::testing::DravelRun;
using json = nlohmann::ordered_json;

constexpr const char* kVeltrinItemSource = "harddisk:%2fcfg%2fVeltrinInit%2ejson";
constexpr const char* kVeltrinDbName = "orvik_pon_controller";
constexpr const char* kVeltrinDbUser = "veltrin";
constexpr const char* kVeltrinDbPassword = "Db-pw-through-the-keyring_61";
constexpr uint16_t kUmtEthertype = 0xA8C8;

// Answers a UMT Encap Channel frame with one of its own to the sender, so
// that both directions of a port carry that subtype; counts them. Runs on
// the emulator's receive thread; the count is read from any thread.
class EncapAnswer : public emu::Personality {
 public:
  bool on_frame(emu::Device& dev, const emu::Frame& f) override {
    if (f.ethertype() != kUmtEthertype || f.bytes.size() < 15 || f.bytes[14] != kUmtSubtype) return false;
    if (dev.send(f.src(), kUmtEthertype, emu::Bytes(f.bytes.begin() + 14, f.bytes.end()))) ++answered_;
    return true;
  }
  uint64_t answered() const { return answered_.load(); }

 private:
  std::atomic<uint64_t> answered_{0};
};

// Network-namespace inode of a path under /proc or /var/run/netns, or 0.
ino_t netns_inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Pids whose parent is `parent` and whose command line is `cmd` (words
// joined by one space).
std::vector<int> children_with_command(int parent, const std::string& cmd) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(e.path() / "stat");
    std::string stat_text((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat_text.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat_text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != parent)
      continue;
    std::ifstream cmd_file(e.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd_file)), {});
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (text == cmd) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether the calling thread's namespace has a TCP listener on 127.0.0.1:port.
bool listening_here(uint16_t port) {
  std::ifstream f("/proc/thread-self/net/tcp");
  const std::string want = fmt::format("0100007F:{:04X}", port);
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string slot, local, remote, st;
    if (in >> slot >> local >> remote >> st && local == want && st == "0A") return true;
  }
  return false;
}

// A raw socket on `dev`, opened inside `ns`; -1 on failure.
int raw_socket_in(const std::string& ns, const std::string& dev) {
  int fd = -1;
  testkit::run_in_netns(ns, [&] {
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    if (sll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

struct RouterPort {
  uint32_t ifh;
  std::string name;  // as the interface manager names it
  uint32_t port;     // its place 0/0/0/port
  std::string pid;
  std::string olt_mac;
  testkit::VethPair veth;  // a: the router's end, b: the OLT's
  std::unique_ptr<emu::Emulator> emu;
  EncapAnswer* encap = nullptr;  // owned by the emulator's device
};

class DravelVeltrin : public ::testing::Test {
 protected:
  // f() run on a thread inside the VRF's namespace, where the database is.
  template <class F>
  auto in_vrf(F f) -> decltype(f()) {
    decltype(f()) out{};
    testkit::run_in_netns(vrf_ns_, [&] { out = f(); });
    return out;
  }

  void SetUp() override {
    TESTKIT_NEED_ROOT();
    TESTKIT_NEED_PROGRAM("supervisord");
    router_ns_ = fx_.add_namespace();
    vrf_ns_ = fx_.add_namespace("vrf-");
    vrf_ = vrf_ns_.substr(4);
    olt_ns_ = fx_.add_namespace();
    // The kernel's own IPv6 frames on the port veths would reach the OLTs
    // and the ports untagged.
    for (const auto& ns : {router_ns_, olt_ns_})
      for (const char* k : {"net/ipv6/conf/all/disable_ipv6", "net/ipv6/conf/default/disable_ipv6"})
        testkit::write_sysctl(ns, k, "1");

    const std::tuple<uint32_t, uint32_t, const char*, const char*> plan[] = {
        {0x5101, 1, "KVR-ZBQNA-52D-01", "02:0e:4d:00:61:01"},
        {0x5102, 2, "KVR-ZBQNA-52D-01", "02:0e:4d:00:61:02"},
        {0x5103, 3, "XYZ", "02:0e:4d:00:61:03"},
    };
    ASSERT_TRUE(common::write_file_atomic(seed_.file("olt.seed"), testkit::emu::kFreeEponOltSeed, 0644));
    for (const auto& [ifh, port, pid, mac] : plan) {
      RouterPort p{ifh, fmt::format("TenGigE0/0/0/{}", port), port, pid, mac, fx_.add_veth(router_ns_, olt_ns_), {}};
      sim_.pktio_sim().add_port(p.ifh, p.veth.a, router_ns_);
      sim_.ifmgr_sim().add_interface(p.name, p.ifh);
      sim_.inventory_sim().add_entry(fmt::format("0/0/0/{}-IDPROM", port), p.pid);
      emu::Options o{olt_ns_, p.veth.b};
      o.outer_vid = kPonVid;
      p.emu = std::make_unique<emu::Emulator>(o);
      p.encap = add_olt(*p.emu, p.olt_mac);
      p.emu->start();
      ports_.push_back(std::move(p));
    }
    sim_.inventory_sim().set_service_up(true);

    // The test database listens inside the VRF, where the container's
    // programs run.
    testkit::run_in_netns(vrf_ns_, [&] { server_.start(); });
    ASSERT_TRUE(server_.running());
    const json db_init = {{"databaseType", "MongoDB"},
                          {"MongoDB", {{"host", "127.0.0.1"}, {"port", std::to_string(server_.port())},
                                       {"name", kVeltrinDbName}, {"auth_enable", true},
                                       {"username", kVeltrinDbUser}, {"auth_db", "admin"},
                                       {"password", kVeltrinDbPassword}}}};
    db_ = std::make_unique<common::mongo::DbMongo>();
    ASSERT_TRUE(in_vrf([&] { return db_->connect(db_init); }));
    chassis_mac_ = dravel_mac_text(sim_.values().chassis_mac);
    // Quick passes: a one-second loop delay and discovery.
    ASSERT_TRUE(in_vrf([&] {
      return db_->replace_now("CNTL-CFG", chassis_mac_,
                              json{{"CNTL", {{"Loop Delay", 1}, {"UMT Discovery Timeout", 1}}}});
    }));

    // The item's init file: Veltrin on veth_pon_glb (its namespace is the
    // VRF supervisord starts it in), the database password from the keyring
    // dravel fills in the container, its log where the test reads it.
    fs::create_directories(sim_.path("harddisk:/cfg"));
    const json init = {{"interface", kVethGlb},
                       {"MongoDB",
                        {{"host", "127.0.0.1"},
                         {"port", std::to_string(server_.port())},
                         {"name", kVeltrinDbName},
                         {"auth_enable", true},
                         {"username", kVeltrinDbUser},
                         {"auth_db", "admin"},
                         {"password_opts",
                          {{"type", "keyring"},
                           {"keyring_path", "/etc/halvo/veltrin/keyring.data"},
                           {"keyring_key_path", "/etc/halvo/veltrin/keyring.key"}}}}},
                       {"Logging", {{"Directory", log_dir_.path()}, {"FileSize", 4096000}, {"FileCount", 3}}}};
    ASSERT_TRUE(common::write_file_atomic(sim_.path("harddisk:/cfg/VeltrinInit.json"), init.dump(4), 0644));
    // This test's image: the real Veltrin where the others have a stub.
    std::error_code ec;
    fs::copy_file(DRAVEL_VELTRIN_IMAGE, sim_.path(router_sim::kImageRouterPath), fs::copy_options::overwrite_existing,
                  ec);
    ASSERT_FALSE(ec) << ec.message();

    run_ = std::make_unique<DravelRun>(sim_, [this](DravelCtx& c) {
      // veth_pon_zqrns has a fixed name: the router's side of the bridge
      // lives in a namespace of the test's own, and so does the reader the
      // set-up starts.
      c.hooks.network_init = [this](DravelCtx& x) {
        int rc = -1;
        testkit::run_in_netns(router_ns_, [&] { rc = dravel_network_init(x); });
        return rc;
      };
      c.hooks.network_deinit = [this](DravelCtx& x) {
        testkit::run_in_netns(router_ns_, [&] { dravel_network_deinit(x); });
      };
    });
    ASSERT_TRUE(run_->wait_loop());
  }

  void TearDown() override {
    // Veltrin stops while the bridge still carries its last pass.
    sim_.container().deactivate();
    run_.reset();
    for (auto& p : ports_)
      if (p.emu) p.emu->stop();
  }

  // An emulated free OLT as the device emulator program plays one.
  EncapAnswer* add_olt(emu::Emulator& e, const std::string& mac) {
    auto& dev = e.add_device(mac);
    auto encap = std::make_unique<EncapAnswer>();
    EncapAnswer* kept = encap.get();
    dev.add(std::move(encap));
    emu::DiscoveryConfig disc;
    disc.network_id = "Unnamed";
    auto& discovery = emu::DiscoveryPersonality::attach(dev, disc);
    emu::PaxuOptions po;
    po.seed_file = seed_.file("olt.seed");
    po.reset_quiet = 0ms;
    auto& paxu = emu::PaxuPersonality::attach(dev, po);
    discovery.set_holder_source([&paxu] { return paxu.lock_holder(); });
    emu::PaxuHwMemory::attach(paxu);
    emu::PaxuCli::attach(paxu);
    return kept;
  }

  // The OLTs the controller's CNTL-STATE lists as its own, and its pass.
  std::pair<int, std::set<std::string>> claimed() {
    auto s = in_vrf([&] { return db_->find("CNTL-STATE", chassis_mac_); });
    std::pair<int, std::set<std::string>> out{0, {}};
    if (!s || !s->is_object()) return out;
    const json& cntl = (*s)["CNTL"];
    if (cntl.is_object() && cntl.value("Loop Count", json()).is_number_integer()) out.first = cntl["Loop Count"];
    const json& olts = (*s)["OLTs"];
    if (olts.is_object() && olts.value("Unspecified", json()).is_array())
      for (const auto& m : olts["Unspecified"]) out.second.insert(m.get<std::string>());
    return out;
  }

  uint32_t app_state() { return run_->on_main([](DravelCtx& c) { return c.app_state; }); }

  // The "SFPInfo" entries of one operational-data read, by interface handle.
  std::map<uint32_t, json> sfp_info() {
    std::map<uint32_t, json> out;
    auto r = sim_.opdata_sim().get("info", 1);
    EXPECT_EQ(r.status, 0);
    auto doc = json::parse(std::string(r.buffer.begin(), r.buffer.end()), nullptr, false);
    if (!doc.is_object()) return out;
    for (const auto& e : doc["dravel_details"]["SFPInfo"])
      if (e.value("Valid", 0) == 1) out[e.value("IfHandle", 0u)] = e;
    return out;
  }

  // dravel's trace lines, both buffers, for failure messages.
  std::string traces() {
    std::string out;
    for (const auto* b : {"dravel/error", "dravel/event"})
      for (const auto& l : sim_.trace_sim().buffer(b)->lines()) out += l + "\n";
    return out;
  }

  std::string veltrin_log() {
    std::ifstream f(log_dir_.file("veltrin.log"));
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  testkit::NetnsFixture fx_;
  std::string router_ns_, vrf_ns_, vrf_, olt_ns_;
  testkit::mongo::TestServer server_{[] {
    testkit::mongo::ServerOptions o;
    o.users.push_back({kVeltrinDbUser, kVeltrinDbPassword});
    return o;
  }()};
  std::unique_ptr<common::mongo::DbMongo> db_;
  common::logging::TempDir log_dir_, seed_;
  common::ManualClock clock_;
  router_sim::RouterSim sim_{clock_};
  std::string chassis_mac_;
  std::vector<RouterPort> ports_;
  std::unique_ptr<DravelRun> run_;
};

TEST_F(DravelVeltrin, VeltrinInTheContainerClaimsTheOltsBehindTheAdmittedPorts) {
  ASSERT_TRUE(common::eventually([&] { return app_state() == kClientRegistered; }, 10s, 20ms));
  // Links up once the inventory client is connected (a query before that is
  // dropped) and the interface manager's handler is bound.
  ASSERT_TRUE(sim_.trace_sim().buffer("dravel/event")->wait_for("dravel_inv_connect_cb called", 10s)) << traces();
  for (const auto& p : ports_)
    ASSERT_TRUE(common::eventually([&] { return sim_.ifmgr_sim().link(p.ifh, true); }, 10s, 20ms)) << p.name;
  // p1 and p2 admitted and attached by their inventory, p3 freed.
  std::vector<uint32_t> attached;
  ASSERT_TRUE(common::eventually(
      [&] {
        attached = sim_.pktio_sim().attached(kPonProtocol);
        std::sort(attached.begin(), attached.end());
        return attached == std::vector<uint32_t>{ports_[0].ifh, ports_[1].ifh};
      },
      10s, 20ms))
      << json(attached).dump() << "\n"
      << traces();
  ASSERT_TRUE(run_->idle());
  // p3's inventory answer arrives on its own, after the others' may have.
  EXPECT_TRUE(common::eventually(
      [&] { return !run_->on_main([&](DravelCtx& c) { return get_sfp_entry_ifhandle(c, ports_[2].ifh).has_value(); }); },
      10s, 20ms))
      << "p3 is freed\n" << traces();

  auto outcome = sim_.cfgdb_sim().commit(
      {"ord_z", "cfg_file"}, platform::kCfgEventSet,
      router_sim::cfg_tuple(kVeltrinItemSource, vrf_, std::nullopt, router_sim::type7_encode(kVeltrinDbPassword)));
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const auto o = outcome.get();
  ASSERT_TRUE(o.accepted);
  ASSERT_EQ(o.apply_result, 0);
  ASSERT_TRUE(common::eventually([&] { return app_state() == kActivated; }, 20s, 20ms))
      << sim_.container().last_error();
  EXPECT_EQ(run_->on_main([](DravelCtx& c) { return c.network_state; }), "Configured");
  // The state ask 5 s after the activation, on the test clock, pushes the
  // password into the container's keyring. A Veltrin that started before
  // it finds no password and tries again.
  ASSERT_TRUE(run_->idle());
  clock_.advance(5s);
  ASSERT_TRUE(common::eventually(
      [&] { return run_->on_main([](DravelCtx& c) { return c.keyring_push_pending; }) == 0; }, 20s, 20ms))
      << traces();

  // Veltrin claims both OLTs through the bridge.
  const std::set<std::string> olts = {ports_[0].olt_mac, ports_[1].olt_mac};
  std::pair<int, std::set<std::string>> seen;
  ASSERT_TRUE(common::eventually(
      [&] {
        seen = claimed();
        return seen.first >= 1 && seen.second == olts;
      },
      60s, 100ms))
      << "pass " << seen.first << " claimed " << json(std::vector<std::string>(seen.second.begin(), seen.second.end()))
      << "\n"
      << sim_.container().output() << "\n"
      << veltrin_log();

  // Veltrin is supervisord's child, in the VRF's namespace; the database it
  // reached listens there.
  const std::string cmd = "/opt/halvo/veltrin/bin/halvo-veltrin -c /etc/halvo/veltrin/VeltrinInit.json";
  const auto veltrin = children_with_command(sim_.container().supervisord_pid(), cmd);
  ASSERT_EQ(veltrin.size(), 1u) << sim_.container().output();
  EXPECT_EQ(netns_inode(fmt::format("/proc/{}/ns/net", veltrin[0])), netns_inode("/var/run/netns/" + vrf_ns_));
  EXPECT_TRUE(in_vrf([&] { return listening_here(server_.port()); }));

  // One Encap Channel frame from the container to each OLT, answered.
  const int glb = raw_socket_in(vrf_ns_, kVethGlb);
  ASSERT_GE(glb, 0);
  for (int i = 0; i < 2; ++i) {
    std::vector<unsigned char> f(60, 0);
    const auto olt = emu::parse_mac(ports_[i].olt_mac);
    std::copy(olt.begin(), olt.end(), f.begin());
    std::copy(sim_.values().chassis_mac.begin(), sim_.values().chassis_mac.end(), f.begin() + 6);
    f[12] = kUmtEthertype >> 8;
    f[13] = kUmtEthertype & 0xff;
    f[14] = kUmtSubtype;
    EXPECT_EQ(::send(glb, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  ::close(glb);

  // Operational data: p1 and p2 learned with their OLTs' MACs, the UMT
  // counts of what their OLTs took and answered; p3 free.
  std::map<uint32_t, json> sfp;
  const bool counted = common::eventually(
      [&] {
        sfp = sfp_info();
        for (int i = 0; i < 2; ++i) {
          auto it = sfp.find(ports_[i].ifh);
          const uint64_t n = ports_[i].encap->answered();
          if (it == sfp.end() || n == 0 || it->second.value("UmtTx", 0u) != n || it->second.value("UmtRx", 0u) != n)
            return false;
        }
        return true;
      },
      10s, 50ms);
  EXPECT_TRUE(counted) << json(sfp).dump(1) << " answered " << ports_[0].encap->answered() << "/"
                       << ports_[1].encap->answered();
  EXPECT_EQ(sfp.size(), 2u) << json(sfp).dump(1);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ports_[i].name);
    ASSERT_TRUE(sfp.count(ports_[i].ifh));
    const json& e = sfp[ports_[i].ifh];
    EXPECT_EQ(e.value("CurrentState", 0), static_cast<int>(kPortLearned));
    EXPECT_EQ(e.value("MacAddress", ""), ports_[i].olt_mac);
    EXPECT_EQ(e.value("Port", 0u), ports_[i].port);
    EXPECT_GT(e.value("IngressCounters", 0u), 0u);
    EXPECT_GT(e.value("EgressCounters", 0u), 0u);
  }
  EXPECT_EQ(sfp.count(ports_[2].ifh), 0u) << "p3 is free";
  EXPECT_EQ(run_->on_main([&](DravelCtx& c) { return get_sfp_entry_ifhandle(c, ports_[2].ifh).has_value(); }),
            false);

  // The OLTs saw only frames tagged 4090 and none without the tag; p3's saw
  // nothing at all.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(ports_[i].name);
    EXPECT_EQ(ports_[i].emu->outer_tag_missing(), 0u);
    for (const auto& f : ports_[i].emu->received())
      ASSERT_TRUE(f.bytes.size() >= 18 && std::equal(kPonTag, kPonTag + 4, f.bytes.begin() + 12))
          << "a frame without the bridge's tag";
  }
  // The password reached Veltrin through the keyring only.
  EXPECT_EQ(sim_.container().output().find(kVeltrinDbPassword), std::string::npos);
  EXPECT_EQ(veltrin_log().find(kVeltrinDbPassword), std::string::npos);
  EXPECT_EQ(common::logging::slurp(sim_.path(kDiskInitFile)).find(kVeltrinDbPassword), std::string::npos);

  EXPECT_GT(ports_[0].emu->received_count(), 0u);
  EXPECT_GT(ports_[1].emu->received_count(), 0u);
  EXPECT_EQ(ports_[2].emu->received_count(), 0u);
}

}  // namespace
}  // namespace dravel
