// EAP-MD5 authentications per second. A swarm of scripted supplicants, each
// exchange on a MAC never used before, with 1, 16, 64 and 256 exchanges in
// flight:
//   (a) straight to FreeRADIUS as a RADIUS client (identity, challenge, MD5
//       answer, accept): FreeRADIUS alone;
//   (b) as RelayData frames on the kesta program's EAPOL end: kesta and
//       FreeRADIUS, with kesta's "-t" 1, 3 and 12 and its file log at INFO
//       and at WARNING (kesta logs several INFO lines per frame);
//   (c) behind the emulated OLT's virtual subscriber ports (64 ports, the
//       emulator's EapSwarm), through the zendrik program and kesta ("-t" 3,
//       file log INFO and WARNING) to FreeRADIUS: the whole path;
// and, as an EAP-TLS reference for (a), eapol_test's repetitions.
// (b) finishes the exchanges open at the end of a window before the next
// point (else kesta's retransmissions to them land in the next one); (c)
// starts both programs afresh on emptied state collections for every point.
// Per point: auth/s over the window, p50/p99 completion time (first frame to
// Success / Access-Accept), kesta's CPU seconds per 1,000 authentications
// (utime + stime of /proc/<pid>/stat), and retransmissions: requests the
// swarm got again (kesta resent an EAP request) or sent again (no answer in
// a second), and kesta's own "Retransmit" log lines where its log has them;
// UDP receive-buffer drops (RcvbufErrors) in the namespaces of the RADIUS
// sockets ((c): kesta's + FreeRADIUS's).
// Needs root; reports figures and never fails.
//
//   swarm (ns_cli) ══ <p>eap: kesta (test namespace) ── RADIUS in ns_srv ── FreeRADIUS 127.0.0.1
//   swarm (ns_srv) ──────────────────────────────────────────────────────── FreeRADIUS 127.0.0.1
//   (c) EapSwarm (ns_emu) ══ host ══ zendrik ══ <p>eap: kesta (ns_ctl) ══ radius link ══ FreeRADIUS (ns_srv)

#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_args.h"
#include "common/atomic_file.h"
#include "common/net/raw_socket.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/umt_load.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/mongo/test_server.h"
#include "testing/netns.h"
#include "testing/peers/freeradius.h"
#include "testing/peers/peer_process.h"
#include "testing/subscriber_world.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/kesta/client_frames.h"
#include "testing/support/kesta/eapol_end.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace peers = testkit::peers;
namespace world = testkit::world;
namespace tk = testkit::kesta;
namespace emu = testkit::emu;
using Bytes = std::vector<uint8_t>;

constexpr const char* kUsage =
    "usage: auth_rate [MILLISECONDS [TLS_RUNS [PATHS]]]\n"
    "  MILLISECONDS  measuring window of one point (default 3000)\n"
    "  TLS_RUNS      eapol_test EAP-TLS repetitions (default 50)\n"
    "  PATHS         which paths to run: 1 (a), 2 (b), 4 (c) added up (default 7)\n"
    "Runs the EAP-MD5 swarm straight to FreeRADIUS and through kesta (-t 1, 3, 12;\n"
    "file log INFO and WARNING) with 1, 16, 64 and 256 exchanges in flight. Needs root.\n";

constexpr const char* kDb = "halvo";
constexpr const char* kDbUser = "veltrin";
constexpr const char* kDbPassword = "auth-bench";
// Made for this run; eapol_test takes it on its command line, nothing else does.
constexpr const char* kSecret = "bench-rad-secret";
constexpr const char* kDevice = "00:00:00:00:00:00";  // "lo" in ns_srv
// Window here means exchanges in flight, not time. All three paths step through the same four
// sizes, so their rows can be compared.
constexpr size_t kWindows[] = {1, 16, 64, 256};
constexpr auto kResend = 1s;  // (a): no answer within this, send again
// FreeRADIUS holds each answered request for 5 s: room for 15,000 a second.
constexpr unsigned kMaxRequests = 1 << 17;

// Reads the ticks a process has used so far; callers take the difference of two readings. It gives
// nullopt when the process is gone or the line is too short, and the tables then show "-".
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so fields are counted from the last ')'. After it f[0] is field 3 (state), which makes f[11]
  // and f[12] fields 14 and 15, utime and stime. With 100 ticks a second, 150 + 50 ticks give 2.0
  // seconds.
  if (!std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The namespace's UDP receive-buffer drops (RcvbufErrors of /proc/net/snmp).
uint64_t udp_rcvbuf_errors(const std::string& ns) {
  uint64_t out = 0;
  testkit::run_in_netns(ns, [&] {
    // thread-self is needed because a network namespace belongs to a thread: plain /proc/net
    // follows the process's main thread and could show the wrong namespace's counters.
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(in, line);) {
      // The file has two lines starting "Udp: ", first the column names, then the values. The
      // colon and space in the prefix keep the UdpLite lines out.
      if (line.rfind("Udp: ", 0) != 0) continue;
      if (names.empty()) {
        names = line;
      } else {
        values = line;
        break;
      }
    }
    std::istringstream n(names), v(values);
    // Walks both lines in step, so the column is found by name wherever it stands. The first pair
    // is the "Udp:" label itself and matches nothing; without the column the result stays 0.
    for (std::string name, value; n >> name && v >> value;)
      if (name == "RcvbufErrors") out = std::stoull(value);
  });
  return out;
}

Bytes md5(const Bytes& in) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), h, &n, EVP_md5(), nullptr);
  return Bytes(h, h + 16);
}

// The EAP-MD5 answer value: MD5(id, password, challenge).
Bytes md5_value(uint8_t id, const std::string& pw, const uint8_t* challenge, size_t n) {
  Bytes in{id};
  in.insert(in.end(), pw.begin(), pw.end());
  in.insert(in.end(), challenge, challenge + n);
  return md5(in);
}

// Puts the low 40 bits of n behind 0x02, the first byte of a locally administered unicast address.
// So n = 258 gives 02:00:00:00:01:02, and addresses stay distinct as long as n stays below 2^40.
tk::Mac mac_of(uint64_t n) {
  return {0x02, static_cast<uint8_t>(n >> 32), static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
// Packs the six bytes, first byte highest, into an integer usable as a map key. It is not the
// inverse of mac_of, as the 0x02 stays in: the address made from 1 becomes 0x020000000001.
uint64_t key_of(const uint8_t* m) {
  uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k = k << 8 | m[i];
  return k;
}

struct Point {
  // In (a) resent counts requests repeated after kResend, in (b) slots given up after 5 s of
  // silence. again counts EAP requests kesta repeated and stays 0 in (a).
  size_t done = 0, failed = 0, resent = 0, again = 0;
  double seconds = 0;
  // Only successful exchanges add a time here, in milliseconds, so there are as many entries as
  // done counts.
  std::vector<double> ms;  // completion times
};

// Takes the vector by value because it sorts it. The index is p times the count, rounded down and
// held to the last element: for four values and p = 0.5 that is index 2, the third smallest.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- (a): RADIUS client ----

Bytes attr(uint8_t type, const Bytes& v) {
  // The length byte counts the type and length bytes too, so "alice" gets length 7. As it is one
  // byte, the value may be at most 253 bytes long.
  Bytes out{type, static_cast<uint8_t>(v.size() + 2)};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// An Access-Request with its Message-Authenticator; `auth` gets its request authenticator.
Bytes access_request(uint8_t id, const std::string& mac, const Bytes& eap, const Bytes& state) {
  // The packet starts with code 1 (Access-Request), the identifier and two length bytes, which
  // stay zero until the attributes are all in.
  Bytes p{1, id, 0, 0};
  Bytes auth(16);
  RAND_bytes(auth.data(), 16);
  p.insert(p.end(), auth.begin(), auth.end());
  const auto add = [&](const Bytes& a) { p.insert(p.end(), a.begin(), a.end()); };
  add(attr(1, Bytes{'a', 'l', 'i', 'c', 'e'}));
  add(attr(31, Bytes(mac.begin(), mac.end())));
  add(attr(61, Bytes{0, 0, 0, 15}));
  add(attr(79, eap));
  // The State from a challenge goes back unchanged with the answer, which lets the server tie the
  // second request to the first. The opening request has none and leaves the attribute out.
  if (!state.empty()) add(attr(24, state));
  // The Message-Authenticator is an HMAC over the whole packet with its own 16 bytes zero and the
  // final length in place. So the zeroed attribute goes in first, then the length is written, and
  // only then the hash. Its offset is kept because the result lands two bytes further on, behind
  // type and length; any later change to the packet would break it.
  const size_t ma = p.size();
  add(attr(80, Bytes(16)));
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  unsigned int n = 0;
  HMAC(EVP_md5(), kSecret, static_cast<int>(std::strlen(kSecret)), p.data(), p.size(), p.data() + ma + 2, &n);
  return p;
}

// One attribute's value of a RADIUS answer, empty when missing.
Bytes answer_attr(const uint8_t* d, size_t n, uint8_t type) {
  // Attributes begin behind the 20-byte header. A length below 2 or one reaching past the packet
  // ends the walk, so a malformed answer can cause neither an endless loop nor a read beyond n.
  // Only the first attribute of the type is returned, which is enough for a short MD5 challenge.
  for (size_t i = 20; i + 2 <= n && d[i + 1] >= 2 && i + d[i + 1] <= n; i += d[i + 1])
    if (d[i] == type) return Bytes(d + i + 2, d + i + d[i + 1]);
  return {};
}

// FreeRADIUS alone: `inflight` sockets, each with one exchange at a time.
Point radius_alone(size_t inflight, Clock::duration window, uint64_t& next_mac) {
  struct Slot {
    int fd = -1;
    // Raised before each new request, wrapping after 255, and compared with the answer's
    // identifier. Each slot has its own socket and one request outstanding, so a single byte is
    // enough to tell a current answer from an old one.
    uint8_t id = 0;
    std::string mac;
    Clock::time_point started, sent;
    // The whole packet is kept so that a repeat carries the same identifier and authenticator; the
    // server can then treat it as a duplicate and not as a new request.
    Bytes last;
    // 1 while the identity waits for its challenge, 2 once the MD5 answer is out. A challenge is
    // taken only in step 1.
    int step = 0;
  };
  std::vector<Slot> slots(inflight);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1812);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Point pt;
  const auto send = [&](Slot& s, Bytes p) {
    s.last = std::move(p);
    s.sent = Clock::now();
    ::sendto(s.fd, s.last.data(), s.last.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Starts the slot's next exchange on an unused MAC. The start time is set here and not touched
  // by repeats, so a lost packet shows up in the completion time.
  const auto begin = [&](Slot& s) {
    s.mac = tk::mac_text(mac_of(next_mac++));
    s.started = Clock::now();
    s.step = 1;
    send(s, access_request(++s.id, s.mac, tk::eap(2, 0, 1, Bytes{'a', 'l', 'i', 'c', 'e'}), {}));
  };
  for (auto& s : slots) {
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    begin(s);
  }
  const auto t0 = Clock::now(), end = t0 + window;
  std::vector<pollfd> pfd(inflight);
  uint8_t buf[4096];
  while (Clock::now() < end) {
    // The wait is capped at 10 ms so that the check for overdue requests and for the end of the
    // window also runs when no answer arrives.
    for (size_t i = 0; i < inflight; ++i) pfd[i] = {slots[i].fd, POLLIN, 0};
    ::poll(pfd.data(), pfd.size(), 10);
    const auto now = Clock::now();
    for (size_t i = 0; i < inflight; ++i) {
      Slot& s = slots[i];
      if (!(pfd[i].revents & POLLIN)) {
        if (now - s.sent > kResend) {
          ++pt.resent;
          s.sent = now;
          ::sendto(s.fd, s.last.data(), s.last.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        continue;
      }
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      // Drops anything shorter than a RADIUS header and late answers to an earlier request. The
      // slot keeps its state and its resend timer goes on running.
      if (n < 20 || buf[1] != s.id) continue;
      const uint8_t code = buf[0];
      if (code == 11 && s.step == 1) {
        const Bytes eap = answer_attr(buf, static_cast<size_t>(n), 79);
        const Bytes state = answer_attr(buf, static_cast<size_t>(n), 24);
        // The EAP packet holds code, identifier, two length bytes, the type at 4 (4 is
        // MD5-Challenge), the value size at 5 and the challenge at 6 to 21, hence at least 22
        // bytes.
        if (eap.size() < 22 || eap[4] != 4) continue;
        // The braces make a vector of one byte with the value 16, the size byte ahead of the hash;
        // parentheses would make sixteen zero bytes.
        Bytes value{16};
        const Bytes h = md5_value(eap[1], "alice-pw", eap.data() + 6, 16);
        value.insert(value.end(), h.begin(), h.end());
        s.step = 2;
        send(s, access_request(++s.id, s.mac, tk::eap(2, eap[1], 4, value), state));
      } else if (code == 2 || code == 3) {
        // Code 2 is Access-Accept and 3 Access-Reject. Either way the slot starts over at once,
        // which keeps the number in flight constant for the whole window.
        if (code == 2) {
          ++pt.done;
          pt.ms.push_back(std::chrono::duration<double, std::milli>(now - s.started).count());
        } else {
          ++pt.failed;
        }
        begin(s);
      }
    }
  }
  // The time actually elapsed is used, since the last round can run past the window. Exchanges
  // still open at this point are dropped and counted nowhere.
  pt.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& s : slots) ::close(s.fd);
  return pt;
}

// ---- (b): RelayData frames on kesta's EAPOL end ----

Point through_kesta(const std::string& relay_if, const std::string& ns, size_t inflight, Clock::duration window,
                    uint64_t& next_mac) {
  // Two sockets because the directions differ: kesta's answers arrive as EAPOL, EtherType 0x888E,
  // while the swarm's relay frames go out under the other type.
  common::net::RawSocket rx(relay_if, 0x888E, ns), tx(relay_if, 0x1738, ns);
  if (rx.open() != 0 || tx.open() != 0) throw std::runtime_error("cannot open the relay end " + relay_if);
  struct Slot {
    tk::Mac mac;
    Clock::time_point started, last;
    // No one-byte identifier equals -1, so the first request of an exchange can't be mistaken for
    // a repeated one.
    int last_id = -1;
    Bytes last_answer;
    bool open = true;
  };
  std::vector<Slot> slots(inflight);
  // Leads from a received frame's destination MAC to the slot index. All exchanges share one
  // socket here, so the address is the only thing that tells them apart.
  std::unordered_map<uint64_t, size_t> by_mac;
  Point pt;
  const auto send = [&](const Bytes& f) { tx.send(f); };
  const auto begin = [&](size_t i) {
    Slot& s = slots[i];
    // The old address must leave the map before the slot is reset, as the reset discards it. Late
    // frames for the finished exchange then find no slot and are ignored.
    by_mac.erase(key_of(s.mac.data()));
    s = Slot{};
    s.mac = mac_of(next_mac++);
    s.started = s.last = Clock::now();
    by_mac[key_of(s.mac.data())] = i;
    send(tk::start_frame(s.mac));
  };
  for (size_t i = 0; i < inflight; ++i) begin(i);
  const auto t0 = Clock::now(), end = t0 + window;
  std::vector<uint8_t> buf(4100);
  // After the window the open exchanges are finished, not left to kesta's
  // retransmissions in the next point; only those within the window count.
  size_t open = inflight;
  bool draining = false;
  Clock::time_point drained{};
  // Ends a slot's exchange. Within the window a new one takes its place; while draining the slot
  // is closed instead and open counts down to zero, which ends the loop.
  const auto finish = [&](size_t i) {
    if (!draining) return begin(i);
    slots[i].open = false;
    --open;
  };
  for (;;) {
    // Happens once, at the first pass after the window. The elapsed time is fixed here, so the
    // time spent draining does not lower the rate.
    if (!draining && Clock::now() >= end) {
      draining = true;
      pt.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      // One second more than the 5 s of silence after which a slot is given up below, so slots
      // that hear nothing are normally closed by that rule before this limit ends the loop.
      drained = Clock::now() + 6s;
    }
    if (draining && (open == 0 || Clock::now() >= drained)) break;
    pollfd p{rx.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      buf.resize(4100);
      const auto r = rx.receive(buf);
      if (!r.error && r.size >= 22) {  // an EAP Success is 22 bytes on the veth
        // The frame's destination is the supplicant's own MAC, so its first six bytes give the
        // key.
        auto it = by_mac.find(key_of(buf.data()));
        if (it != by_mac.end()) {
          Slot& s = slots[it->second];
          // Behind 14 bytes of Ethernet header and 4 of EAPOL header, the EAP code is at 18, the
          // identifier at 19 and the type at 22. An MD5 request has its value size at 23 and its
          // challenge at 24 to 39, hence the test for 40 bytes further down.
          const uint8_t code = buf[18], id = buf[19];
          const auto now = Clock::now();
          s.last = now;
          // A closed slot keeps its entry in the map, so frames can still reach it during the
          // drain. Without this branch a late Success would lower open a second time.
          if (!s.open) {
            // finished already
          } else if (code == 3 || code == 4) {
            // The elapsed time is already fixed, so results from the drain would raise the rate
            // wrongly; such exchanges are only closed.
            if (draining) {
              // outside the window
            } else if (code == 3) {
              ++pt.done;
              pt.ms.push_back(std::chrono::duration<double, std::milli>(now - s.started).count());
            } else {
              ++pt.failed;
            }
            // The index is passed by value on purpose: begin erases the map entry that the
            // iterator refers to, so the iterator must not be used after this call.
            finish(it->second);
          } else if (code == 1 && id == s.last_id) {
            ++pt.again;  // kesta sent the request again
            // This branch has to come before those that look at the type, or a repeated request
            // would be answered as a new one and not be counted. The stored frame goes out again
            // unchanged.
            send(s.last_answer);
          } else if (code == 1 && r.size >= 23 && buf[22] == 1) {
            s.last_id = id;
            s.last_answer = tk::identity_response(s.mac, id, "alice");
            send(s.last_answer);
          } else if (code == 1 && r.size >= 40 && buf[22] == 4) {
            s.last_id = id;
            Bytes value{16};
            const Bytes h = md5_value(id, "alice-pw", buf.data() + 24, 16);
            value.insert(value.end(), h.begin(), h.end());
            s.last_answer = tk::relay_frame(s.mac, tk::eapol(0, tk::eap(2, id, 4, value)));
            send(s.last_answer);
          }
        }
      }
    }
    // A lost start: nothing for 5 s, start that slot over on a new MAC.
    const auto now = Clock::now();
    // Any frame for a slot renews its time, so this catches only exchanges that have gone quiet.
    // While draining, finish closes such a slot and starts nothing new.
    for (size_t i = 0; i < inflight; ++i)
      if (slots[i].open && now - slots[i].last > 5s) {
        ++pt.resent;
        finish(i);
      }
  }
  if (open) std::printf("  %zu exchanges still open 6 s after the window\n", open);
  // Logoffs would cost kesta work in the next point; the sessions stay.
  return pt;
}

// ---- the rig ----

class Rig {
 public:
  // FreeRADIUS and the swarm's relay end get a namespace each, while kesta stays in the test's own
  // and reaches the server through the interface_namespace setting. A failure here throws and ends
  // paths (a) and (b).
  Rig() {
    ns_srv_ = net_.add_namespace();
    ns_cli_ = net_.add_namespace();
    end_ = tk::add_named_eapol_end(net_, ns_cli_);
    peers::FreeRadiusOptions ro;
    ro.netns = ns_srv_;
    ro.listen_address = "127.0.0.1";
    ro.clients = {{"bench", "127.0.0.1", kSecret}};
    ro.users = {{"alice", "alice-pw"}};
    ro.max_requests = kMaxRequests;
    radius_ = std::make_unique<peers::FreeRadiusServer>(ro);

    testkit::mongo::ServerOptions o;
    o.users = {{kDbUser, kDbPassword}};
    o.replica_set = "rs0";
    server_ = std::make_unique<testkit::mongo::TestServer>(o);
    if (auto s = server_->start(); !s) throw std::runtime_error("test database: " + s.error);
  }
  ~Rig() {
    if (kesta_) kesta_->stop();
  }

  // A fresh kesta with that thread count and file level; false when it did not come up.
  bool start_kesta(int threads, const std::string& file_level) {
    // The old process must be gone first, because its successor uses the same EAPOL end. The
    // configuration documents are then written before the new one starts and reads them.
    if (kesta_) kesta_->stop();
    kesta_.reset();
    world::WorldSpec w;
    w.controller_id = kDevice;
    w.radius_secret = kSecret;
    w.radius_servers = {{"127.0.0.1", 1812, 1, ""}};
    // NOTICE on the console: the readiness lines, not one per frame.
    w.logging = {{"Auth", {{"Console", "NOTICE"}, {"File", file_level}, {"Syslog", "DISABLE"}}}};
    world::write_document(uri(), kDb, "CNTL-CFG", world::cntl_cfg(w));
    world::write_document(uri(), kDb, "CNTL-ENGINE-STATE", world::cntl_engine_state(w));
    world::write_document(uri(), kDb, "CNTL-STATE", world::cntl_state(w));
    // Each pairing of thread count and level gets its own directory, for example kesta-3-INFO, so
    // log_counts sees the lines of the current kesta only.
    log_dir_ = dir_.file(fmt::format("kesta-{}-{}", threads, file_level));
    std::filesystem::create_directories(log_dir_);
    json init = {{"databaseType", "MongoDB"},
                 {"MongoDB",
                  {{"name", kDb},
                   {"host", "127.0.0.1"},
                   {"port", std::to_string(server_->port())},
                   {"auth_enable", true},
                   {"username", kDbUser},
                   {"password", kDbPassword},
                   {"auth_db", "admin"}}},
                 {"interface", "lo"},
                 {"interface_namespace", ns_srv_},
                 {"CNTL", {{"Auth", true}, {"UMT interface", end_.umt_interface}}},
                 {"Logging", {{"Directory", log_dir_}, {"FileSize", 200000000}, {"FileCount", 2}}}};
    const std::string path = log_dir_ + "/VeltrinInit.json";
    // Mode 0600 because the file holds the database password. On failure kesta_ stays empty, which
    // the caller has to allow for when it prints the output.
    if (!common::write_file_atomic(path, init.dump(2), 0600)) return false;
    kesta_ = std::make_unique<peers::PeerProcess>(peers::SpawnOptions(
        {KESTA_PATH, "-c", path, "-t", std::to_string(threads)}, "",
        {"MONGOC_DISABLE_SHM=1", "KESTA_DUMP_DIRECTORY=" + log_dir_}, log_dir_));
    // Waits for the line that shows kesta has taken its RADIUS server; frames sent earlier would
    // measure the startup. After a timeout kesta_ stays set so that the caller can still print
    // what it said.
    return kesta_->wait_for_output("Changing server key from 0.0.0.0:0 to 127.0.0.1:1812", 30s);
  }
  struct LogCounts {
    size_t retransmissions = 0, to_server = 0;
    uintmax_t bytes = 0;
  };
  // kesta's "Retransmit" lines in its file log, those to the server apart, and the log's size.
  LogCounts log_counts() const {
    LogCounts c;
    for (const auto& e : std::filesystem::directory_iterator(log_dir_)) {
      // The prefix also matches rotated files. The totals run from the start of this kesta, so a
      // point's share is the difference of two calls.
      if (e.path().filename().string().rfind("Auth.log", 0) != 0) continue;
      c.bytes += e.file_size();
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("Retransmit") == std::string::npos) continue;
        // Lines about the server are counted here as well, so to_server is a part of
        // retransmissions and not an addition to it.
        ++c.retransmissions;
        if (line.find("Retransmit access request") != std::string::npos) ++c.to_server;
      }
    }
    return c;
  }
  std::string uri() const { return server_->uri_for(kDbUser, kDbPassword); }

  // Members are destroyed in reverse order: kesta first, then the database and FreeRADIUS, and the
  // directories and namespaces they run in last. Keep this order when adding members.
  testkit::NetnsFixture net_;
  common::logging::TempDir dir_;
  std::string ns_srv_, ns_cli_, log_dir_;
  tk::EapolEnd end_;
  std::unique_ptr<peers::FreeRadiusServer> radius_;
  std::unique_ptr<testkit::mongo::TestServer> server_;
  std::unique_ptr<peers::PeerProcess> kesta_;
};

// ---- (c): the whole path ----

class PathRig {
 public:
  // 16 ONUs with 4 services each make the 64 ports.
  static constexpr size_t kOnus = 16, kServicesPerOnu = 4, kPorts = kOnus * kServicesPerOnu;
  static constexpr uint16_t kFirstChannel = 1025, kFirstVid = 100;
  static constexpr const char* kOltMac = "aa:bb:cc:00:00:01";
  // The constructor creates this many users for FreeRADIUS, user0 to user2047. A run with more
  // clients would have some that the server does not know.
  static constexpr size_t kMaxClients = 2048;

  PathRig() {
    ns_ctl_ = net_.add_namespace();
    ns_emu_ = net_.add_namespace();
    ns_srv_ = net_.add_namespace();
    host_ = net_.add_veth(ns_ctl_, ns_emu_);
    radius_link_ = net_.add_veth(ns_ctl_, ns_srv_);
    // The MAC of the controller's end of the host link doubles as the controller id in the
    // documents and as the address the emulated tunnel talks to, so all three agree.
    controller_ = testkit::link_mac(ns_ctl_, host_.a);
    testkit::add_address(ns_ctl_, radius_link_.a, "10.94.0.2/24");
    testkit::add_address(ns_srv_, radius_link_.b, "10.94.0.1/24");
    peers::FreeRadiusOptions ro;
    ro.netns = ns_srv_;
    ro.listen_address = "10.94.0.1";
    ro.clients = {{"kesta", "10.94.0.0/24", kSecret}};
    // The swarm's client k says "user{k}"; the server checks it against User-Name.
    for (size_t k = 0; k < kMaxClients; ++k) ro.users.push_back({fmt::format("user{}", k), "alice-pw"});
    ro.max_requests = kMaxRequests;
    radius_ = std::make_unique<peers::FreeRadiusServer>(ro);
    testkit::mongo::ServerOptions o;
    o.users = {{kDbUser, kDbPassword}};
    o.replica_set = "rs0";  // the relay's change listener needs a stream
    server_ = std::make_unique<testkit::mongo::TestServer>(o);
    common::WErr started;
    testkit::run_in_netns(ns_ctl_, [&] { started = server_->start(); });
    if (!started) throw std::runtime_error("test database: " + started.error);
    // The process id keeps interface names of parallel runs apart. The remainder holds the prefix
    // to seven characters, so with "eap" added it stays well under the 15 that Linux allows.
    prefix_ = fmt::format("ar{}", ::getpid() % 100000);
  }
  ~PathRig() {
    if (kesta_) kesta_->stop();
    if (zendrik_) zendrik_->stop();
  }

  // The world, zendrik and kesta afresh; false when one did not come up.
  bool start(const std::string& file_level, int threads) {
    // kesta goes first, as it works on the interface that zendrik provides; the start further down
    // runs in the opposite order.
    if (kesta_) kesta_->stop();
    if (zendrik_) zendrik_->stop();
    kesta_.reset();
    zendrik_.reset();
    world::WorldSpec w;
    w.controller_id = controller_;
    w.olts[0].mac = kOltMac;
    w.olts[0].onus.clear();
    w.radius_secret = kSecret;
    w.radius_servers = {{"10.94.0.1", 1812, 1, ""}};
    w.logging = {{"Auth", {{"Console", "NOTICE"}, {"File", file_level}, {"Syslog", "DISABLE"}}},
                 {"Zendrik", {{"Console", "WARNING"}, {"File", file_level}, {"Syslog", "DISABLE"}, {"MongoDB", "DISABLE"}}}};
    for (size_t o = 0; o < kOnus; ++o) {
      world::WorldOnu onu;
      onu.id = fmt::format("ALPHe{:07x}", o + 1);
      onu.services.clear();
      for (size_t v = 0; v < kServicesPerOnu; ++v) {
        // Numbers the services through all ONUs, so ONU 3, service 2 is port 14 with channel 1039
        // and VLAN 114. The swarm derives its channels and VLANs from the same two first values,
        // so both sides must change together.
        const size_t port = o * kServicesPerOnu + v;
        world::WorldService svc;
        svc.index = static_cast<int>(v);
        svc.unicast_id = kFirstChannel + static_cast<int64_t>(port);
        svc.pon_network = {"s0.c" + std::to_string(kFirstVid + port) + ".c0"};
        svc.user_name_override = "default";  // the EAP identity goes to the server
        onu.services.push_back(svc);
      }
      w.olts[0].onus.push_back(std::move(onu));
    }
    run_dir_ = dir_.file(fmt::format("path-{}-{}", threads, file_level));
    std::filesystem::create_directories(run_dir_);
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
                 {"CNTL", {{"Auth", true}, {"UMT interface", prefix_}}},
                 {"Logging", {{"Directory", run_dir_}, {"FileSize", 200000000}, {"FileCount", 2}}}};
    const std::string path = run_dir_ + "/VeltrinInit.json";
    if (!common::write_file_atomic(path, init.dump(2), 0600)) return false;
    testkit::run_in_netns(ns_ctl_, [&] { world::write_world(uri(), kDb, w); });
    zendrik_ = std::make_unique<peers::PeerProcess>(
        peers::SpawnOptions({ZENDRIK_PATH, "-c", path}, ns_ctl_, {"MONGOC_DISABLE_SHM=1"}, run_dir_));
    const auto give_up = Clock::now() + 20s;
    bool up = false;
    // kesta can't start before its EAPOL interface exists, so this looks for it every 100 ms for
    // up to 20 s, and stops early if zendrik has exited.
    while (!up && Clock::now() < give_up && zendrik_->running()) {
      std::this_thread::sleep_for(100ms);
      up = testkit::link_exists(prefix_ + "eap", ns_ctl_);
    }
    if (!up) {
      std::printf("zendrik did not make %seap:\n%s\n", prefix_.c_str(), zendrik_->output().c_str());
      return false;
    }
    // Through "ip netns exec": kesta reads its EAPOL end's state in the namespace's own /sys.
    kesta_ = std::make_unique<peers::PeerProcess>(peers::SpawnOptions(
        {"ip", "netns", "exec", ns_ctl_, KESTA_PATH, "-c", path, "-t", std::to_string(threads)}, "",
        {"MONGOC_DISABLE_SHM=1", "KESTA_DUMP_DIRECTORY=" + run_dir_}, run_dir_));
    if (!kesta_->wait_for_output("Changing server key from 0.0.0.0:0 to 10.94.0.1:1812", 30s)) {
      std::printf("kesta did not take its server:\n%s\n", kesta_->output().c_str());
      return false;
    }
    return true;
  }

  // Empties what the relay writes, so that each point starts from no CPEs.
  void clear_state() {
    testkit::run_in_netns(ns_ctl_, [&] {
      mongoc_client_t* c = mongoc_client_new(uri().c_str());
      if (!c) throw std::runtime_error("cannot connect to the test database");
      for (const char* name : {"CPE-STATE", "ONU-CPE-STATE", "CNTL-ENGINE-STATE"}) {
        mongoc_collection_t* coll = mongoc_client_get_collection(c, kDb, name);
        // An empty filter matches every document, so each collection is emptied but not dropped.
        // The filter and the collection handle are released before the client they came from.
        bson_t empty = BSON_INITIALIZER;
        mongoc_collection_delete_many(coll, &empty, nullptr, nullptr, nullptr);
        bson_destroy(&empty);
        mongoc_collection_destroy(coll);
      }
      mongoc_client_destroy(c);
    });
  }

  // One swarm of `clients` new CPEs with `window` in flight.
  void run(size_t window, size_t clients, uint8_t run_no, const std::string& label) {
    emu::Emulator e(emu::Options{ns_emu_, host_.b, 0});
    auto& tunnel = emu::UmtTunnel::attach(e.add_device(kOltMac), emu::TunnelConfig{emu::parse_mac(controller_), true, 0});
    emu::SwarmPorts sp;
    sp.ports = kPorts;
    sp.first_channel = kFirstChannel;
    sp.first_vid = kFirstVid;
    sp.clients = clients;
    // The run number in the third byte gives each run its own range of 2^24 addresses, so no CPE
    // of an earlier point appears again.
    sp.first_mac = {0x02, 0x30, run_no, 0, 0, 0};  // new CPEs every run
    sp.window = window;
    emu::EapSwarm swarm(tunnel, sp, "user", "alice-pw");
    e.start();
    std::this_thread::sleep_for(300ms);
    // These readings come after the emulator's start and the pause, directly before the swarm
    // starts, so the differences leave out what went before.
    const auto k0 = cpu_seconds(kesta_->pid()), z0 = cpu_seconds(zendrik_->pid());
    const uint64_t ops0 = db_commands();
    const uint64_t kd0 = udp_rcvbuf_errors(ns_ctl_), rd0 = udp_rcvbuf_errors(ns_srv_);
    swarm.start();
    // A swarm that does not finish within 60 s is still reported; the row then ends with how many
    // of its clients were done.
    const bool all = swarm.wait_done(60s);
    const auto k1 = cpu_seconds(kesta_->pid()), z1 = cpu_seconds(zendrik_->pid());
    const uint64_t ops1 = db_commands();
    const uint64_t kd = udp_rcvbuf_errors(ns_ctl_) - kd0, rd = udp_rcvbuf_errors(ns_srv_) - rd0;
    const auto f = swarm.figures();
    std::vector<double> ms;
    for (const auto d : swarm.session_times()) ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    e.stop();
    // Scales the CPU time to 1,000 authentications: 1.2 s over 400 of them gives 3.000. A missing
    // reading or no success at all gives "-", which also avoids a division by zero.
    const auto per = [&](std::optional<double> a, std::optional<double> b) {
      return a && b && f.done ? fmt::format("{:.3f}", (*b - *a) * 1000.0 / static_cast<double>(f.done)) : std::string("-");
    };
    // Follows the columns of print_header. The resent and again columns show "-", and the drops
    // appear as two numbers, the controller namespace's plus the FreeRADIUS namespace's.
    std::printf("%-34s %8zu %9.0f %9.2f %9.2f %13s %8zu %8s %8s %4llu+%-4llu zendrik %s s/1000, %.1f DB "
                "commands/auth%s\n",
                label.c_str(), window, f.per_second(), pct(ms, 0.5), pct(ms, 0.99), per(k0, k1).c_str(), f.failed, "-",
                "-", static_cast<unsigned long long>(kd), static_cast<unsigned long long>(rd), per(z0, z1).c_str(), f.done ? static_cast<double>(ops1 - ops0) / static_cast<double>(f.done) : 0.0,
                all ? "" : fmt::format(", {} of {} done in 60 s", f.done, clients).c_str());
    std::fflush(stdout);
  }

  std::string uri() const { return server_->uri_for(kDbUser, kDbPassword); }
  // Sums the server's counters over all command names, whichever client sent them, so the figure
  // per authentication covers zendrik and kesta together.
  uint64_t db_commands() const {
    uint64_t n = 0;
    for (const auto& [name, count] : server_->stats().commands) n += count;
    return n;
  }

  testkit::NetnsFixture net_;
  common::logging::TempDir dir_;
  std::string ns_ctl_, ns_emu_, ns_srv_, controller_, prefix_, run_dir_;
  testkit::VethPair host_, radius_link_;
  std::unique_ptr<peers::FreeRadiusServer> radius_;
  std::unique_ptr<testkit::mongo::TestServer> server_;
  std::unique_ptr<peers::PeerProcess> zendrik_, kesta_;
};

void print_header() {
  // The widths here are repeated in print_row and in PathRig::run; change all three together or
  // the table loses its alignment.
  std::printf("%-34s %8s %9s %9s %9s %13s %8s %8s %8s %9s\n", "path", "inflight", "auth/s", "p50 ms", "p99 ms",
              "cpu s/1000", "failed", "resent", "again", "udp drops");
}
void print_row(const std::string& path, size_t inflight, const Point& p, std::optional<double> cpu, uint64_t drops) {
  const double rate = p.seconds > 0 ? static_cast<double>(p.done) / p.seconds : 0;
  std::printf("%-34s %8zu %9.0f %9.2f %9.2f %13s %8zu %8zu %8zu %9llu\n", path.c_str(), inflight, rate,
              pct(p.ms, 0.5), pct(p.ms, 0.99),
              cpu && p.done ? fmt::format("{:.3f}", *cpu * 1000.0 / static_cast<double>(p.done)).c_str() : "-",
              p.failed, p.resent, p.again, static_cast<unsigned long long>(drops));
  std::fflush(stdout);
}

// eapol_test's EAP-TLS runs against a server with the test PKI: wall time per run.
void tls_reference(Rig& rig, long runs) {
  const std::string pki = rig.dir_.file("pki");
  std::filesystem::create_directories(pki);
  const auto mk = [](const std::vector<std::string>& a) { return common::run_command(a).ok(); };
  const auto at = [&](const char* f) { return pki + "/" + f; };
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it. Section s is for the server's certificate and c for the client's.
  std::ofstream(at("ext.cnf")) << "[s]\nextendedKeyUsage=serverAuth\n[c]\nextendedKeyUsage=clientAuth\n";
  bool ok = mk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("ca.key"), "-out",
                at("ca.pem"), "-days", "1", "-subj", "/CN=bench CA"});
  for (const char* who : {"server", "client"}) {
    const std::string key = at(who) + std::string(".key"), csr = at(who) + std::string(".csr"),
                      cert = at(who) + std::string(".pem");
    // Makes a key and request, then a certificate signed by the CA. After a failure the remaining
    // commands are skipped. The serials 2 and 3 differ because both certificates come from one
    // issuer, and the client's name is the one FreeRADIUS is given as its TLS user.
    ok = ok && mk({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                   std::string("/CN=") + (who[0] == 's' ? "radius.bench" : "tls-user")}) &&
         mk({"openssl", "x509", "-req", "-in", csr, "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-set_serial",
             who[0] == 's' ? "2" : "3", "-days", "1", "-extfile", at("ext.cnf"), "-extensions", who[0] == 's' ? "s" : "c",
             "-out", cert});
  }
  if (!ok) {
    std::printf("EAP-TLS reference: could not make the test PKI\n");
    return;
  }
  peers::FreeRadiusOptions ro;
  ro.netns = rig.ns_srv_;
  ro.listen_address = "127.0.0.2";
  ro.clients = {{"bench", "127.0.0.0/8", kSecret}};
  ro.tls = peers::FreeRadiusTls{at("ca.pem"), at("server.pem"), at("server.key"), {"tls-user"}};
  std::unique_ptr<peers::FreeRadiusServer> tls_server;
  // Caught here and not in main, so a server that does not start costs only this reference line.
  try {
    tls_server = std::make_unique<peers::FreeRadiusServer>(ro);
  } catch (const std::exception& e) {
    std::printf("EAP-TLS reference: %s\n", e.what());
    return;
  }
  const std::string conf = pki + "/eapol_test.conf";
  std::ofstream(conf) << fmt::format(
      "network={{\n\tkey_mgmt=IEEE8021X\n\teap=TLS\n\tidentity=\"tls-user\"\n\tca_cert=\"{}\"\n\tclient_cert=\"{}\"\n"
      "\tprivate_key=\"{}\"\n\tphase1=\"tls_disable_tlsv1_3=1\"\n\teapol_flags=0\n}}\n",
      at("ca.pem"), at("client.pem"), at("client.key"));
  const auto t0 = Clock::now();
  // The -r option gives the repetitions after the first run, so 50 runs need -r 49. The time
  // measured around the process includes its start.
  peers::PeerProcess p(peers::SpawnOptions({"eapol_test", "-c", conf, "-a", "127.0.0.2", "-s", kSecret, "-r",
                                            std::to_string(runs - 1), "-t", "10"},
                                           rig.ns_srv_, {}, pki));
  const auto st = p.wait_exit(120s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t ok_runs = 0;
  // Counts the success lines in the output; stepping one past each match keeps the search from
  // finding the same one again.
  for (size_t pos = 0; (pos = p.output().find("CTRL-EVENT-EAP-SUCCESS", pos)) != std::string::npos; ++pos) ++ok_runs;
  if (!st || !st->ok())
    std::printf("EAP-TLS reference: eapol_test did not succeed (%zu successes seen)\n", ok_runs);
  std::printf("(a) EAP-TLS, eapol_test -r: %ld runs in %.2f s, %zu EAP-Success, %.1f auth/s, %.1f ms each, 1 in flight\n",
              runs, secs, ok_runs, ok_runs / secs, secs * 1000.0 / static_cast<double>(runs));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv, kUsage, {3000, 50, 7});
  const long paths = args[2];
  if (::geteuid() != 0) {
    std::fprintf(stderr, "auth_rate needs root (network namespaces)\n");
    return 0;
  }
  const auto window = std::chrono::milliseconds(args[0]);
  // Each rig has its own try block, so a failure in (a) or (b) does not keep (c) from running, and
  // the first rig is gone before the second is built.
  try {
    Rig rig;
    // One counter for all points of (a) and (b), warm-ups included; passing it by reference is
    // what keeps any MAC from being used twice.
    uint64_t next_mac = 1;
    print_header();
    for (size_t n : kWindows) {
      if (!(paths & 1)) break;
      Point p;
      // A sixth of the window, 500 ms by default, whose result is thrown away. The drop counter is
      // read afterwards so that the warm-up does not enter the row.
      testkit::run_in_netns(rig.ns_srv_, [&] { radius_alone(n, window / 6, next_mac); });  // warm-up
      const uint64_t drops0 = udp_rcvbuf_errors(rig.ns_srv_);
      testkit::run_in_netns(rig.ns_srv_, [&] { p = radius_alone(n, window, next_mac); });
      print_row("(a) FreeRADIUS alone", n, p, std::nullopt, udp_rcvbuf_errors(rig.ns_srv_) - drops0);
    }
    for (const std::string level : {"INFO", "WARNING"}) {
      if (!(paths & 2)) break;
      for (int threads : {1, 3, 12}) {
        if (!rig.start_kesta(threads, level)) {
          std::printf("kesta -t %d (%s) did not come up:\n%s\n", threads, level.c_str(),
                      rig.kesta_ ? rig.kesta_->output().c_str() : "");
          continue;
        }
        for (size_t n : kWindows) {
          through_kesta(rig.end_.relay, rig.ns_cli_, n, window / 6, next_mac);  // warm-up
          // The log totals, CPU time and drop counter all run on from earlier points, so they are
          // read here after the warm-up and again after the measured run.
          const auto log0 = rig.log_counts();
          const auto c0 = cpu_seconds(rig.kesta_->pid());
          const uint64_t drops0 = udp_rcvbuf_errors(rig.ns_srv_);
          const Point p = through_kesta(rig.end_.relay, rig.ns_cli_, n, window, next_mac);
          const auto c1 = cpu_seconds(rig.kesta_->pid());
          const uint64_t drops = udp_rcvbuf_errors(rig.ns_srv_) - drops0;
          const auto log1 = rig.log_counts();
          std::optional<double> cpu;
          if (c0 && c1) cpu = *c1 - *c0;
          print_row(fmt::format("(b) kesta -t {:<2} file {}", threads, level), n, p, cpu, drops);
          // If nothing got through, larger sizes would not help: the rest for this kesta are
          // skipped and the next thread count gets a fresh process.
          if (p.done == 0) {
            std::printf("no authentication through kesta; its output:\n%s\n", rig.kesta_->output().c_str());
            break;
          }
          if (level == "INFO")
            std::printf("%-34s %8s log: %zu retransmissions (%zu of them to the server), %.0f bytes per auth\n", "",
                        "", log1.retransmissions - log0.retransmissions, log1.to_server - log0.to_server,
                        p.done ? static_cast<double>(log1.bytes - log0.bytes) / static_cast<double>(p.done) : 0.0);
        }
      }
    }
    if (paths & 1) tls_reference(rig, args[1]);
  } catch (const std::exception& e) {
    std::printf("auth_rate: %s\n", e.what());
  }
  try {
    if (!(paths & 4)) return 0;
    PathRig path;
    uint8_t run_no = 1;
    for (const std::string level : {"INFO", "WARNING"}) {
      for (size_t n : kWindows) {
        // Fresh programs on emptied state: the figures do not depend on the points before.
        path.clear_state();
        // Leaves only the loop over the sizes; the next log level is still tried.
        if (!path.start(level, 3)) break;
        // About the window's length at the rates seen through kesta alone.
        const size_t clients = std::min(PathRig::kMaxClients, std::max<size_t>(n * 8, static_cast<size_t>(args[0]) / (n == 1 ? 4 : 1)));
        // With the default 3000 ms, one exchange in flight gets 750 clients, and the other sizes
        // would get 3000 but are held to 2048. The run number goes from 1 to 8 over the two
        // levels, giving each run its own addresses.
        path.run(n, clients, run_no++, fmt::format("(c) path, kesta -t 3, file {}", level));
      }
    }
  } catch (const std::exception& e) {
    std::printf("auth_rate: %s\n", e.what());
  }
  return 0;
}
