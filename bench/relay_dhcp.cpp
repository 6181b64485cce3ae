// DHCPv4 sessions per second through the relay program. The emulated OLT's
// DORA swarm (N CPEs on virtual subscriber ports, 64 ONUs x 4 services, so
// no ONU-CPE-STATE document grows large) runs with 1, 16 and 64 sessions in
// flight:
//   (a) through zendrik to the emulator's instant DHCP server: relay-bound;
//   (b) through zendrik to kea-dhcp4;
//   (c) straight to kea-dhcp4 over the OLT's data path: Kea alone;
// and each (a) once more with the same CPEs, their entries known (no ONU
// look-up), on the same relay.
// Per run: sessions/s, p50/p99 DORA time, zendrik CPU seconds per 1,000
// sessions (utime + stime of /proc/<pid>/stat) and database operations per
// session (the test server's command counters), both net of the relay's idle
// rate measured just before the run and taken once its state writes have
// settled; and the largest backlog of the relay's packet socket
// (/proc/<pid>/net/packet), the program's own receive queue not being
// visible from outside; from the tunnel's records, the frames inside the
// relay and each message's median time in it. Every relay run but the
// reruns starts a fresh zendrik on emptied state collections. Needs root;
// reports figures and never fails.
//
//   ns_ctl: zendrik + test database ══ host ┐ ns_emu: OLT, tunnel, swarm ┌ nni ══ kea-dhcp4 (ns_srv)

#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "common/atomic_file.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/umt_load.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/kea.h"
#include "testing/peers/peer_process.h"
#include "testing/subscriber_world.h"
#include "testing/support/common/logging_testing.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace emu = testkit::emu;
namespace peers = testkit::peers;
namespace world = testkit::world;

// Drives DHCP session load through a relay process or straight to a server and turns counter
// differences into per-session costs. Rig sets up the namespaces, the test database and the
// relay's init file once; each call of its run method builds a new emulator and swarm, takes
// snapshots before and after the load and returns a Result. The tunnel's records are then reduced
// to per-message times, and print sets the collected results side by side. Order matters: a run
// with known CPEs needs the instant-server run directly before it, because that run leaves the
// relay process alive.
constexpr const char* kUsage =
    "usage: relay_dhcp [CPES [SECONDS]]\n"
    "  CPES     new CPEs per run (default 2048)\n"
    "  SECONDS  limit on one run's swarm (default 60)\n"
    "Runs the DORA swarm through zendrik to the instant server (and again with the CPEs\n"
    "known) and to kea-dhcp4, and straight to kea-dhcp4, with 1, 16 and 64 sessions in\n"
    "flight. Needs root.\n";

constexpr const char* kDb = "halvo";
constexpr const char* kOltMac = "aa:bb:cc:00:00:01";
constexpr const char* kDbUser = "veltrin";
constexpr const char* kDbPassword = "relay-bench";
constexpr size_t kOnus = 64, kServicesPerOnu = 4, kPorts = kOnus * kServicesPerOnu;
// Port n has channel 1025 + n and VID 100 + n, so the 256 ports cover channels 1025 to 1280 and
// VIDs 100 to 355. The database world and the swarm both count from these values and must stay in
// step.
constexpr uint16_t kFirstChannel = 1025, kFirstVid = 100, kNniVid = 300;
constexpr size_t kWindows[] = {1, 16, 64};

// RelayInstantKnown: the same CPEs again on the relay of the run before (their
// entries known, no ONU look-up).
enum class Path { RelayInstant, RelayInstantKnown, RelayKea, KeaAlone };

const char* path_name(Path p) {
  switch (p) {
    case Path::RelayInstant: return "(a) relay, instant server";
    case Path::RelayInstantKnown: return "(a) again, CPEs known";
    case Path::RelayKea: return "(b) relay, kea-dhcp4";
    case Path::KeaAlone: return "(c) kea-dhcp4 alone";
  }
  return "";
}

// CPU seconds of a process, in all and by thread name.
struct Cpu {
  double total = 0;
  std::map<std::string, double> threads;
};

// utime + stime of a /proc stat line, in seconds.
std::optional<double> stat_seconds(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one on the line ends it.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping the parenthesis and the blank makes f[0] field 3 of the line, so field n is f[n - 3]:
  // utime is f[11] and stime f[12].
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;  // from field 3 (state); utime is field 14, stime 15
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tick;
}

Cpu cpu_of(pid_t pid) {
  Cpu c;
  const std::string base = "/proc/" + std::to_string(pid);
  // A process that cannot be read counts as 0 seconds instead of ending the benchmark.
  c.total = stat_seconds(base + "/stat").value_or(0);
  // With the error code, a task directory that cannot be opened gives an empty loop, not an
  // exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Threads that share a name are added up, so a pool shows as one entry.
    c.threads[name] += stat_seconds((task.path() / "stat").string()).value_or(0);
  }
  return c;
}

// The test server's connection threads of this process.
double db_cpu(const Cpu& c) {
  double s = 0;
  for (const auto& [name, v] : c.threads)
    if (name.rfind("mongo-conn", 0) == 0) s += v;
  return s;
}

using Ops = std::map<std::string, uint64_t>;

uint64_t sum(const Ops& o) {
  uint64_t n = 0;
  for (const auto& [k, v] : o) n += v;
  return n;
}

// Counts only commands that change data. The settling loop in run watches this sum, so the relay's
// background reads do not keep it waiting.
uint64_t writes(const Ops& o) {
  uint64_t n = 0;
  for (const char* k : {"insert", "update", "delete", "findAndModify"})
    if (auto it = o.find(k); it != o.end()) n += it->second;
  return n;
}

// The largest receive backlog (bytes) of the packet sockets of a process's
// namespace, sampled while running.
class BacklogSampler {
 public:
  explicit BacklogSampler(pid_t pid) : file_("/proc/" + std::to_string(pid) + "/net/packet") {
    // Started in the constructor body, when the members the thread uses are already initialised,
    // thread_ being the last of them.
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~BacklogSampler() { finish(); }
  // May be called more than once: the destructor calls it again, and the joinable test makes the
  // second call harmless. Call it before reading max_bytes to get the final figure.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t max_bytes() const { return max_; }
  uint64_t samples() const { return samples_; }

 private:
  void sample() {
    std::ifstream in(file_);
    std::string line;
    // Drops the heading line; Rmem is the seventh column, hence col[6] below.
    std::getline(in, line);  // sk RefCnt Type Proto Iface R Rmem User Inode
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string col[7];
      for (auto& c : col) f >> c;
      // A line with fewer than seven columns is passed over.
      if (!f) continue;
      max_ = std::max<uint64_t>(max_, std::stoull(col[6]));
    }
    ++samples_;
  }
  std::string file_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> max_{0}, samples_{0};
  std::thread thread_;
};

// The figures of one run. Without the relay, the fields below the relay flag keep their zeros, and
// print shows dashes for them.
struct Result {
  Path path{};
  size_t window = 0;
  size_t n = 0;
  emu::SwarmFigures fig;
  double p50_ms = 0, p99_ms = 0;
  // Relay runs only.
  bool relay = false;
  double cpu_per_1000 = 0, ops_per_session = 0;
  double idle_cpu_per_s = 0, idle_ops_per_s = 0;
  double db_cpu_per_1000 = 0;  // the test server's connection threads
  uint64_t backlog_max = 0;
  std::map<std::string, double> ops_by_command;  // per session
  std::map<std::string, double> cpu_by_thread;   // per 1,000 sessions
  // Median time inside the relay per message (host side of the tunnel in to
  // out), and the server's from the relayed request to its answer, in us.
  std::map<std::string, double> relay_us, server_us;
  // Frames handed to the relay and not yet out of it (its socket, its
  // receive queue and the one in hand), from the same records: the most at
  // once and the time-weighted mean.
  long inside_max = 0;
  double inside_mean = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy because nth_element reorders it. For an even count this is the upper of the two
// middle values: of four times, the third smallest.
double median_us(std::vector<Clock::duration> t) {
  if (t.empty()) return 0;
  std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
  return std::chrono::duration<double, std::micro>(t[t.size() / 2]).count();
}

// From the tunnel's records: each message's time through the relay and the server's answer time.
void stages(const std::vector<emu::TunnelRecord>& recs, Result& r) {
  using D = emu::TunnelDirection;
  std::map<std::pair<emu::Mac, int>, std::map<D, Clock::time_point>> at;  // (client, type) -> first time seen
  for (const auto& rec : recs) {
    // The DHCP message is parsed from offset 23, so shorter frames cannot hold one; frames that
    // were not sent have no place in the timings.
    if (rec.frame.size() <= 23 || rec.outcome != emu::TunnelOutcome::Sent) continue;
    const auto m = emu::parse_dhcp4(emu::Bytes(rec.frame.begin() + 23, rec.frame.end()));
    if (!m) continue;
    // try_emplace keeps the first time per direction, so a repeated message does not move the time
    // already noted.
    at[{m->chaddr, m->type}].try_emplace(rec.direction, rec.at);
  }
  // Every sent frame counts here, DHCP or not: +1 when it goes into the relay, -1 when it comes
  // out.
  std::vector<std::pair<Clock::time_point, int>> moves;
  for (const auto& rec : recs) {
    if (rec.outcome != emu::TunnelOutcome::Sent) continue;
    const bool in = rec.direction == D::Up || rec.direction == D::FromNni;
    moves.emplace_back(rec.at, in ? 1 : -1);
  }
  // Pairs sort by time and then by step, so at equal times a departure is counted before an
  // arrival and the maximum is not raised by a tie.
  std::sort(moves.begin(), moves.end());
  long inside = 0;
  double weighted = 0;
  // Each level is weighted by how long it lasts. Frames in at 0 and 2 ms and out at 3 and 5 ms
  // give 1 for 2 ms, 2 for 1 ms and 1 for 2 ms: a maximum of 2 and a mean of 6 / 5 = 1.2.
  for (size_t i = 0; i < moves.size(); ++i) {
    inside += moves[i].second;
    r.inside_max = std::max(r.inside_max, inside);
    if (i + 1 < moves.size()) weighted += static_cast<double>(inside) * seconds(moves[i + 1].first - moves[i].first);
  }
  if (moves.size() > 1) r.inside_mean = weighted / seconds(moves.back().first - moves.front().first);
  std::map<int, std::vector<Clock::duration>> relay, server;
  for (const auto& [key, times] : at) {
    const int type = key.second;
    const bool from_client = type == 1 || type == 3;
    // DISCOVER (1) and REQUEST (3) enter from the client side and leave to the server side; the
    // answers travel the other way.
    const D in = from_client ? D::Up : D::FromNni, out = from_client ? D::ToNni : D::Down;
    // A message seen on one side only, such as one lost in between, gives no sample.
    if (times.count(in) && times.count(out)) relay[type].push_back(times.at(out) - times.at(in));
    if (!from_client) {
      // An OFFER (2) is matched with the same client's DISCOVER, other answers with its REQUEST.
      // The server's time runs from the request leaving the relay to the answer arriving at it, so
      // the relay's own work is not in it.
      const auto asked = at.find({key.first, type == 2 ? 1 : 3});
      if (asked != at.end() && asked->second.count(D::ToNni) && times.count(D::FromNni))
        server[type].push_back(times.at(D::FromNni) - asked->second.at(D::ToNni));
    }
  }
  const std::map<int, const char*> names{{1, "DISCOVER"}, {2, "OFFER"}, {3, "REQUEST"}, {5, "ACK"}};
  for (const auto& [type, name] : names) {
    if (relay.count(type)) r.relay_us[name] = median_us(relay[type]);
    if (server.count(type)) r.server_us[name] = median_us(server[type]);
  }
}

// Nearest-rank quantile: with 2,048 times and q = 0.99, ceil(2027.52) - 1 picks index 2027. q must
// be above 0, since rank 0 would wrap around and be clamped to the largest value.
double quantile_ms(std::vector<Clock::duration> t, double q) {
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  const size_t i = std::min(t.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(t.size()))) - 1);
  return std::chrono::duration<double, std::milli>(t[i]).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Holds what outlives a single run: namespaces, links, database, init file, and the relay and Kea
// processes. Runs share this state and must go one after another.
class Rig {
 public:
  Rig(size_t cpes, std::chrono::seconds limit) : cpes_(cpes), limit_(limit) {
    ns_ctl_ = net_.add_namespace();
    ns_emu_ = net_.add_namespace();
    ns_srv_ = net_.add_namespace();
    host_ = net_.add_veth(ns_ctl_, ns_emu_);
    nni_ = net_.add_veth(ns_srv_, ns_emu_);
    // The MAC address of this link end doubles as the controller's id: the world is written with
    // it, the tunnel is given it, and start_zendrik looks up the engine state under it.
    controller_ = testkit::link_mac(ns_ctl_, host_.a);
    testkit::add_address(ns_srv_, nni_.a, "10.77.0.1/16");

    testkit::mongo::ServerOptions o;
    o.users = {{kDbUser, kDbPassword}};
    o.replica_set = "rs0";  // the relay's change listener needs a stream
    server_ = std::make_unique<testkit::mongo::TestServer>(o);
    common::WErr started;
    // Started inside ns_ctl because the relay runs there and reaches the database at 127.0.0.1.
    // The result is carried out of the lambda and checked afterwards.
    testkit::run_in_netns(ns_ctl_, [&] { started = server_->start(); });
    if (!started) throw std::runtime_error("test database: " + started.error);

    world::WorldSpec w;
    w.controller_id = controller_;
    w.olts[0].mac = kOltMac;
    w.olts[0].onus.clear();
    for (size_t o = 0; o < kOnus; ++o) {
      world::WorldOnu onu;
      char id[16];
      // Twelve characters, which fit the buffer with the terminator: the ids run from ALPHe0000001
      // to ALPHe0000040, as 64 is 40 in hex.
      std::snprintf(id, sizeof id, "ALPHe%07zx", o + 1);
      onu.id = id;
      onu.services.clear();
      for (size_t s = 0; s < kServicesPerOnu; ++s) {
        // Numbers the services across all ONUs. For o = 2 and s = 1 the port is 9, which gives
        // channel 1034, VID 109, circuit id ALPHe0000003/1 and remote id r9.
        const size_t port = o * kServicesPerOnu + s;
        world::WorldService svc;
        svc.index = static_cast<int>(s);
        svc.unicast_id = kFirstChannel + static_cast<int64_t>(port);
        svc.pon_network = {"s0.c" + std::to_string(kFirstVid + port) + ".c0"};
        svc.nni_network = {"s0.c" + std::to_string(kNniVid) + ".c0"};
        svc.dhcp_circuit_id = std::string(id) + "/" + std::to_string(s);
        svc.dhcp_remote_id = "r" + std::to_string(port);
        onu.services.push_back(svc);
      }
      w.olts[0].onus.push_back(std::move(onu));
    }
    in_ctl([&] { world::write_world(uri(), kDb, w); });

    json init = {{"databaseType", "MongoDB"},
                 {"MongoDB",
                  {{"name", kDb},
                   {"host", "127.0.0.1"},
                   {"port", std::to_string(server_->port())},
                   {"auth_enable", true},
                   {"username", kDbUser},
                   {"password", kDbPassword},
                   {"auth_db", "admin"}}},
                 {"interface", host_.a},
                 {"interface_namespace", ""},
                 {"CNTL", {{"DHCPv4", true}}},
                 {"Logging", {{"Directory", dir_.path()}, {"FileSize", 1000000}, {"FileCount", 2}, {"Tracebacks", true}}}};
    init_path_ = dir_.file("VeltrinInit.json");
    // The file carries the database password, so mode 0600 limits it to its owner.
    if (!common::write_file_atomic(init_path_, init.dump(2), 0600)) throw std::runtime_error("cannot write the init file");
  }

  // The relay goes first, while its database still answers; the server is stopped last.
  ~Rig() {
    zendrik_.reset();
    kea_.reset();
    server_->stop();
  }

  // Does one measurement and returns its figures. run_no selects the clients' MAC addresses: a
  // fresh number means unknown CPEs, and RelayInstantKnown must get the number of the run before
  // it.
  Result run(Path path, size_t window, uint8_t run_no) {
    Result r;
    r.path = path;
    r.window = window;
    r.n = cpes_;
    r.relay = path != Path::KeaAlone;
    if (r.relay && path != Path::RelayInstantKnown) start_zendrik();
    if (path != Path::RelayInstant && !kea_) {
      peers::Kea4Options k{ns_srv_, nni_.a};
      // 250 x 256 = 64,000 addresses inside the server's /16, clear of its own 10.77.0.1. Kea is
      // kept between runs, so leases of earlier runs still occupy the pool.
      k.pool = "10.77.1.0 - 10.77.250.255";
      kea_ = std::make_unique<peers::Kea4Server>(k);
    }

    emu::Emulator e(emu::Options{ns_emu_, host_.b, 0});
    // A session has four messages, each entering and leaving the relay, which makes eight records;
    // 64 are spare. With 2,048 CPEs that is 16,448. Kea alone needs none, since stages is not
    // called for it.
    auto& tunnel = emu::UmtTunnel::attach(
        e.add_device(kOltMac), emu::TunnelConfig{emu::parse_mac(controller_), true, r.relay ? 8 * cpes_ + 64 : 0, r.relay});
    emu::SwarmPorts sp;
    sp.ports = kPorts;
    sp.first_channel = kFirstChannel;
    sp.first_vid = kFirstVid;
    sp.clients = cpes_;
    sp.first_mac = {0x02, 0x10, run_no, 0, 0, 0};  // new CPEs every run
    sp.window = window;
    // Kea alone gets the DHCP frames over the data path; in the other cases they go through the
    // tunnel to the relay.
    sp.dhcp4 = path == Path::KeaAlone ? emu::Redirect::Pass : emu::Redirect::Umt;
    emu::DhcpSwarm swarm(tunnel, sp);
    std::unique_ptr<emu::InstantDhcpServer> instant;
    if (path == Path::RelayInstant || path == Path::RelayInstantKnown)
      instant = std::make_unique<emu::InstantDhcpServer>(tunnel, emu::InstantDhcpConfig{{emu::umt::c_tag(kNniVid)}});
    else
      tunnel.set_nni_port({nni_.b, "", {emu::umt::c_tag(kNniVid)}});
    // Started only when tunnel, swarm and server side are connected.
    e.start();

    // The relay at rest: its background reads and writes, and CPU.
    Cpu cpu0, cpu1;
    Ops ops0, ops1;
    Clock::time_point t0, t1;
    double db0 = 0, db1 = 0;
    if (r.relay) {
      // One second to calm down, then two seconds of measuring. If the relay uses 0.02 CPU seconds
      // in those two, the idle rate is 0.01 per second, and a run of 10 s has 0.1 s taken off.
      std::this_thread::sleep_for(1s);
      cpu0 = cpu_of(zendrik_->pid());
      db0 = db_cpu(cpu_of(::getpid()));
      ops0 = server_->stats().commands;
      t0 = Clock::now();
      std::this_thread::sleep_for(2s);
      cpu1 = cpu_of(zendrik_->pid());
      db1 = db_cpu(cpu_of(::getpid()));
      ops1 = server_->stats().commands;
      t1 = Clock::now();
      r.idle_cpu_per_s = (cpu1.total - cpu0.total) / seconds(t1 - t0);
      r.idle_ops_per_s = static_cast<double>(sum(ops1) - sum(ops0)) / seconds(t1 - t0);
    }

    std::unique_ptr<BacklogSampler> backlog;
    if (r.relay) backlog = std::make_unique<BacklogSampler>(zendrik_->pid());
    // The starting snapshots come right before the swarm, so that the idle measurement above is
    // not charged to the sessions.
    const Cpu cpu_s = r.relay ? cpu_of(zendrik_->pid()) : Cpu{};
    const Ops ops_s = server_->stats().commands;
    const double db_s = db_cpu(cpu_of(::getpid()));
    const auto ts = Clock::now();
    swarm.start();
    swarm.wait_done(limit_);
    r.fig = swarm.figures();
    const auto times = swarm.session_times();
    r.p50_ms = quantile_ms(times, 0.50);
    r.p99_ms = quantile_ms(times, 0.99);

    if (r.relay) {
      // Until the state writes have stopped for more than one writer pass.
      Ops last = server_->stats().commands;
      auto quiet_since = Clock::now();
      // Ends after 1.5 s without a new write, or after 15 s in any case, so a relay that keeps
      // writing cannot hold up the benchmark.
      for (const auto give_up = Clock::now() + 15s; Clock::now() < give_up && Clock::now() - quiet_since < 1500ms;) {
        std::this_thread::sleep_for(100ms);
        const Ops now = server_->stats().commands;
        if (writes(now) != writes(last)) quiet_since = Clock::now();
        last = now;
      }
      // Taken after the settling wait, so writes that trail the last session are charged to the
      // sessions too.
      const Cpu cpu_e = cpu_of(zendrik_->pid());
      const Ops ops_e = server_->stats().commands;
      const double db_e = db_cpu(cpu_of(::getpid()));
      // Covers the swarm and the settling wait, the same stretch as the counters; the idle rates
      // are multiplied by all of it.
      const double span = seconds(Clock::now() - ts);
      backlog->finish();
      r.backlog_max = backlog->max_bytes();
      // Turns a total into a cost per 1,000 finished sessions: 2,000 done give 0.5, so 3 CPU
      // seconds become 1.5. With none done the factor is 0, which avoids dividing by zero.
      const double k = r.fig.done ? 1000.0 / static_cast<double>(r.fig.done) : 0;
      r.cpu_per_1000 = (cpu_e.total - cpu_s.total - r.idle_cpu_per_s * span) * k;
      r.db_cpu_per_1000 = (db_e - db_s - (db1 - db0) / seconds(t1 - t0) * span) * k;
      const double idle_span = seconds(t1 - t0);
      // A thread missing from a snapshot counts as 0, as when it was started later.
      auto at = [](const Cpu& c, const std::string& name) {
        const auto it = c.threads.find(name);
        return it == c.threads.end() ? 0.0 : it->second;
      };
      for (const auto& [name, s] : cpu_e.threads) {
        const double d = s - at(cpu_s, name) - (at(cpu1, name) - at(cpu0, name)) / idle_span * span;
        // Leaves out shares that would round to almost nothing, and negative ones, which arise
        // when a thread did less than its idle rate predicts.
        if (d * k >= 0.005) r.cpu_by_thread[name] = d * k;
      }
      const double per = r.fig.done ? 1.0 / static_cast<double>(r.fig.done) : 0;
      r.ops_per_session = (static_cast<double>(sum(ops_e) - sum(ops_s)) - r.idle_ops_per_s * span) * per;
      for (const auto& [name, v] : ops_e) {
        const uint64_t before = ops_s.count(name) ? ops_s.at(name) : 0;
        // Commands during the two idle seconds; one that had not occurred by then has no entry and
        // counts as 0.
        const uint64_t idle = (ops1.count(name) ? ops1.at(name) : 0) - (ops0.count(name) ? ops0.at(name) : 0);
        const double d = (static_cast<double>(v - before) - static_cast<double>(idle) / idle_span * span) * per;
        if (d >= 0.005) r.ops_by_command[name] = d;
      }
    }
    // The emulator is stopped before the tunnel's records are evaluated.
    e.stop();
    if (r.relay) stages(tunnel.records(), r);
    // After RelayInstant the process stays up with its CPE entries, which the RelayInstantKnown
    // run relies on. The other relay runs end it here.
    if (r.relay && path != Path::RelayInstant) {
      // A bad exit is reported with the end of the output, but the run's figures are still
      // returned.
      const auto s = zendrik_->stop();
      if (!s.ok()) std::fprintf(stderr, "zendrik ended with %d/%d:\n%s\n", s.code, s.signal, tail(zendrik_->output()).c_str());
      zendrik_.reset();
    }
    return r;
  }

 private:
  template <class F>
  void in_ctl(F&& f) {
    testkit::run_in_netns(ns_ctl_, std::forward<F>(f));
  }
  std::string uri() const { return server_->uri_for(kDbUser, kDbPassword); }

  static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }

  // Empties what the relay writes, so each run starts from no CPEs.
  void clear_state() {
    in_ctl([&] {
      mongoc_client_t* c = mongoc_client_new(uri().c_str());
      if (!c) throw std::runtime_error("cannot connect to the test database");
      for (const char* name : {"CPE-STATE", "ONU-CPE-STATE", "CNTL-ENGINE-STATE"}) {
        mongoc_collection_t* coll = mongoc_client_get_collection(c, kDb, name);
        // An empty filter matches every document of the collection.
        bson_t empty = BSON_INITIALIZER;
        bson_error_t err;
        // A failed deletion is only reported, and the remaining collections are still cleared.
        if (!mongoc_collection_delete_many(coll, &empty, nullptr, nullptr, &err))
          std::fprintf(stderr, "clearing %s: %s\n", name, err.message);
        bson_destroy(&empty);
        mongoc_collection_destroy(coll);
      }
      mongoc_client_destroy(c);
    });
  }

  // Returns once the relay has written its engine state document. If the process ends early or 20
  // s pass, the document is still empty and the exception carries the end of the relay's output.
  void start_zendrik() {
    clear_state();
    zendrik_ = std::make_unique<peers::PeerProcess>(peers::SpawnOptions(
        {ZENDRIK_PATH, "-c", init_path_}, ns_ctl_, {"MONGOC_DISABLE_SHM=1"}, dir_.path()));
    const auto give_up = Clock::now() + 20s;
    json es;
    while (Clock::now() < give_up) {
      in_ctl([&] { es = world::read_document(uri(), kDb, "CNTL-ENGINE-STATE", controller_); });
      if (!es.empty()) break;
      if (!zendrik_->running()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (es.empty()) throw std::runtime_error("zendrik did not start:\n" + tail(zendrik_->output()));
  }

  size_t cpes_;
  std::chrono::seconds limit_;
  // Declared before the server and the child processes, and therefore destroyed after them: the
  // namespaces outlast what runs inside.
  testkit::NetnsFixture net_;
  std::string ns_ctl_, ns_emu_, ns_srv_;
  testkit::VethPair host_, nni_;
  std::string controller_;
  common::logging::TempDir dir_;
  std::string init_path_;
  std::unique_ptr<testkit::mongo::TestServer> server_;
  std::unique_ptr<peers::PeerProcess> zendrik_;
  std::unique_ptr<peers::Kea4Server> kea_;
};

// Also called after a failed run, so the list may be incomplete; the ratios at the end cope with
// missing paths.
void print(const std::vector<Result>& rs) {
  std::printf("\n%-27s %6s %11s %9s %8s %8s %11s %10s %10s %8s\n", "", "flight", "done/N", "sess/s", "p50 ms",
              "p99 ms", "CPU s/1000", "DB ops/s'n", "in relay", "sock KiB");
  for (const Result& r : rs) {
    char done[32];
    std::snprintf(done, sizeof done, "%zu/%zu", r.fig.done, r.n);
    std::printf("%-27s %6zu %11s %9.0f %8.2f %8.2f", path_name(r.path), r.window, done, r.fig.per_second(), r.p50_ms,
                r.p99_ms);
    if (r.relay)
      std::printf(" %11.3f %10.2f %5ld/%4.1f %8.1f\n", r.cpu_per_1000, r.ops_per_session, r.inside_max, r.inside_mean,
                  static_cast<double>(r.backlog_max) / 1024);
    else
      std::printf(" %11s %10s %10s %8s\n", "-", "-", "-", "-");
  }
  std::printf("\nper run (relay): idle rates subtracted; DB operations per session and CPU s per 1,000 by thread\n");
  for (const Result& r : rs) {
    if (!r.relay) continue;
    std::printf("%s, %zu in flight: idle %.3f CPU s/s, %.1f ops/s;", path_name(r.path), r.window, r.idle_cpu_per_s,
                r.idle_ops_per_s);
    for (const auto& [k, v] : r.ops_by_command) std::printf(" %s %.2f", k.c_str(), v);
    std::printf(";");
    for (const auto& [k, v] : r.cpu_by_thread) std::printf(" %s %.3f", k.c_str(), v);
    std::printf("; test server %.3f CPU s per 1,000", r.db_cpu_per_1000);
    std::printf("\n    median us in the relay:");
    for (const auto& [k, v] : r.relay_us) std::printf(" %s %.0f", k.c_str(), v);
    std::printf("; at the server:");
    for (const auto& [k, v] : r.server_us) std::printf(" %s %.0f", k.c_str(), v);
    std::printf("\n");
  }
  std::printf("CPU s/1000: zendrik's utime + stime per 1,000 sessions done; DB ops/s'n: test server commands per\n"
              "session; in relay: frames inside the relay, most at once / mean (from the tunnel's records);\n"
              "sock KiB: most bytes queued on the relay's packet socket (/proc/<pid>/net/packet Rmem). The\n"
              "relay's own receive queue is not visible from outside the program.\n");
  std::printf("\ngoals: (a) >= (c); (b) >= 80%% of (c)\n");
  for (size_t w : kWindows) {
    // Sessions per second of the first result for this path and window, or 0 if there is none.
    auto rate = [&](Path p) {
      for (const Result& r : rs)
        if (r.path == p && r.window == w) return r.fig.per_second();
      return 0.0;
    };
    const double a = rate(Path::RelayInstant), known = rate(Path::RelayInstantKnown), b = rate(Path::RelayKea),
                 c = rate(Path::KeaAlone);
    // Without a rate for Kea alone there is nothing to divide by, so the window is skipped. With a
    // = 900, b = 820 and c = 1000, (a)/(c) is 0.90 and not met, while (b)/(c) is 0.82 and met.
    if (c <= 0) continue;
    std::printf("%2zu in flight: (a)/(c) %.2f (%s), (b)/(c) %.2f (%s); (a) with CPEs known/(c) %.2f\n", w, a / c,
                a >= c ? "met" : "not met", b / c, b >= 0.8 * c ? "met" : "not met", known / c);
  }
}

}  // namespace

// Returns 1 without root or when an exception ends the runs; missed goals do not change the exit
// code.
int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv, kUsage, {2048, 60});
  if (!benchwire::have_root("relay_dhcp")) return 1;
  const bool kea = peers::find_program("kea-dhcp4").has_value();
  if (!kea) std::printf("relay_dhcp: kea-dhcp4 is not installed (scripts/setup installs it): (a) only\n");
  mongoc_init();
  const size_t cpes = static_cast<size_t>(args[0]);
  std::printf("relay_dhcp: %zu new CPEs per run on %zu ONUs x %zu services; %u CPUs, load average %s\n", cpes, kOnus,
              kServicesPerOnu, std::thread::hardware_concurrency(), load_average().c_str());
  std::vector<Result> results;
  try {
    // Lives inside the try block, so its processes and database are gone before mongoc_cleanup on
    // either way out.
    Rig rig(cpes, std::chrono::seconds(args[1]));
    auto one = [&](Path p, size_t w, uint8_t cpes_of) {
      results.push_back(rig.run(p, w, cpes_of));
      const Result& r = results.back();
      std::printf("  %s, %zu in flight: %zu done, %zu failed, %.0f sessions/s\n", path_name(p), w, r.fig.done,
                  r.fig.failed, r.fig.per_second());
      // Shows each run's line at once, even when the output goes to a pipe.
      std::fflush(stdout);
    };
    uint8_t run_no = 0;
    for (Path p : {Path::RelayInstant, Path::RelayKea, Path::KeaAlone})
      for (size_t w : kWindows) {
        if (!kea && p != Path::RelayInstant) continue;
        // Each new run gets its own number, starting at 1, and with it its own range of client
        // addresses.
        one(p, w, ++run_no);
        // Reuses the number just spent, which gives the same CPEs, and follows directly while the
        // relay is still up.
        if (p == Path::RelayInstant) one(Path::RelayInstantKnown, w, run_no);
      }
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "relay_dhcp: %s\n", ex.what());
    print(results);
    mongoc_cleanup();
    return 1;
  }
  print(results);
  std::printf("load average at the end %s\n", load_average().c_str());
  mongoc_cleanup();
  return 0;
}
