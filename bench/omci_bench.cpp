// MIB upload of a 500-record MIB from the emulated ONU (records per second),
// against 500 bare request/answer round trips on the same veth pair served
// by a minimal echo loop: the difference is what the OMCI engine, the
// sniffer store and the emulator's relay cost per record. Needs root.

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_messages.h"
#include "wuro/lib/sockets.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

constexpr uint16_t kEchoType = 0x88B5;  // local experimental EtherType
constexpr const char* kOlt = "02:00:00:00:01:01";

// Both ends read with a timeout so the loops notice `stop` and lost answers.
int raw_socket(const std::string& ifname) {
  int fd = benchwire::raw_socket(ifname, kEchoType, false);
  timeval tv{0, 200000};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The far end: every frame of the echo type goes back with its addresses swapped.
void echo_loop(const std::string& ns, const std::string& ifname, std::atomic<bool>& stop, std::atomic<bool>& ready) {
  testkit::enter_netns_for_this_thread(ns);
  int fd = raw_socket(ifname);
  ready = true;
  if (fd < 0) return;
  uint8_t buf[256];
  while (!stop) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
    benchwire::swap_addresses(buf);
    (void)::send(fd, buf, static_cast<size_t>(n), 0);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: omci_bench [RECORDS]\n"
      "  RECORDS  MIB upload records (default 500)\n",
      {500});
  const int records = static_cast<int>(args[0]);
  if (!benchwire::have_root("omci_bench")) return 1;
  benchwire::Net net;
  const auto& veth = net.veth;
  auto mgmt = net.mgmt;
  const auto& lib_ns = net.lib_ns;
  const auto& emu_ns = net.emu_ns;

  double mib_s = 0, rt_s = 0;
  size_t got_records = 0;
  {
    emu::Emulator e(emu::Options{emu_ns, veth.b, 0});  // frames counted, not kept
    emu::Device& olt = e.add_device(kOlt);
    emu::OmciOlt relay(olt, emu::OmciOltOptions{emu::parse_mac(mgmt->getMacAddress())});
    emu::OmciOnuProfile profile;
    profile.populate = false;
    profile.keep_requests = 0;
    emu::OmciOnu& onu = relay.add_onu("ABCD", 0x1a2b, profile);
    std::vector<emu::MibRecord> mib;
    for (int i = 0; i < records; ++i) {
      const auto inst = static_cast<uint16_t>(0x8000 + i);
      onu.set_uint("Tcont", inst, "alloc_id", static_cast<uint64_t>(0x400 + i));
      mib.push_back(emu::MibRecord{"Tcont", inst, {"alloc_id", "mode_indicator", "policy"}});
    }
    onu.set_mib_records(mib);
    e.start();

    auto sock = std::make_shared<wuro::TransmitSocket>(veth.a);
    wuro::omci::Wuro_Omci_Messages::Params p;
    p.mgmt = mgmt;
    p.olt_mac = kOlt;
    p.socket = sock;
    wuro::omci::Wuro_Omci_Messages transport(std::move(p));
    wuro::omci::OmciCommon_1904_2 engine(&transport, "ABCD", "1a2b", {}, 0, kOlt);
    const auto t0 = steady_clock::now();
    auto img = engine.mibUpload();
    mib_s = duration<double>(steady_clock::now() - t0).count();
    got_records = img.count("Tcont") ? img["Tcont"].size() : 0;

    // Bare round trips on the same pair, the emulator still listening.
    std::atomic<bool> stop{false}, ready{false};
    std::thread echo(echo_loop, emu_ns, veth.b, std::ref(stop), std::ref(ready));
    while (!ready) std::this_thread::sleep_for(milliseconds(1));
    const auto peer = e.interface_mac();
    const auto own = emu::parse_mac(mgmt->getMacAddress());
    int answered = 0;
    steady_clock::time_point t1, t2;
    // Raw sockets open in the namespace of the thread that opens them.
    std::thread client([&] {
      testkit::enter_netns_for_this_thread(lib_ns);
      int fd = raw_socket(veth.a);
      t1 = steady_clock::now();
      for (int i = 0; i < records && fd >= 0; ++i) {
        uint8_t f[64] = {};
        std::memcpy(f, peer.data(), 6);
        std::memcpy(f + 6, own.data(), 6);
        f[12] = kEchoType >> 8;
        f[13] = kEchoType & 0xff;
        f[14] = static_cast<uint8_t>(i >> 8);
        f[15] = static_cast<uint8_t>(i);
        if (::send(fd, f, sizeof f, 0) < 0) {
          std::perror("omci_bench: send");
          break;
        }
        uint8_t r[256];
        for (int tries = 0; tries < 10; ++tries) {
          ssize_t n = ::recv(fd, r, sizeof r, 0);
          if (n >= 16 && std::memcmp(r + 6, peer.data(), 6) == 0 && r[14] == f[14] && r[15] == f[15]) {
            ++answered;
            break;
          }
        }
      }
      t2 = steady_clock::now();
      if (fd >= 0) ::close(fd);
    });
    client.join();
    rt_s = duration<double>(t2 - t1).count();
    stop = true;
    echo.join();
    std::printf("MIB upload: %zu of %d records in %.3f s = %.0f records/s (%.1f us a record)\n", got_records, records,
                mib_s, got_records / mib_s, 1e6 * mib_s / std::max<size_t>(got_records, 1));
    std::printf("bare round trips: %d of %d in %.3f s = %.0f per s (%.1f us each)\n", answered, records, rt_s,
                answered / rt_s, 1e6 * rt_s / std::max(answered, 1));
    std::printf("MIB upload takes %.2f times the bare round trips\n", mib_s / rt_s);
  }
  wuro::setNetworkNamespace("");
  return got_records == static_cast<size_t>(records) ? 0 : 2;
}
