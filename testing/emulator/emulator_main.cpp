// Standalone device emulator for end-to-end runs: plays the given devices on an
// interface (optionally inside a namespace) until SIGINT or SIGTERM. Plain
// devices only record; emulated OLTs answer discovery, PAXU (with hardware
// access, remote command line and file transfer into their firmware banks,
// the management lock and resets) and OMCI for the ONUs given; EPON ONUs
// answer DPoE behind the first OLT; emulated controllers answer UMT
// Solicits with the OLTs they hold.

#include <CLI/CLI.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_cli.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_hw_memory.h"
#include "testing/emulator/paxu_personality.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

struct OnuSpec {
  std::string vendor;
  uint32_t vssn = 0;
};

// "VEND:1a2b3c4d": a 4-character vendor id and the serial in hex.
OnuSpec parse_onu(const std::string& text) {
  const auto colon = text.find(':');
  if (colon != 4 || text.size() <= 5 || text.size() > 13)
    throw std::invalid_argument("ONU must be VEND:serial-hex, got '" + text + "'");
  size_t used = 0;
  const unsigned long v = std::stoul(text.substr(5), &used, 16);
  if (used != text.size() - 5) throw std::invalid_argument("bad ONU serial in '" + text + "'");
  return {text.substr(0, 4), static_cast<uint32_t>(v)};
}

struct BankSpec {
  int bank = 0;
  std::string release;
  std::string sha;
};

// "2=R4.0.0" or "2=R4.0.0,abcd1234": a bank 0..3 with the release it holds.
BankSpec parse_bank(const std::string& text) {
  const auto eq = text.find('=');
  if (eq != 1 || text[0] < '0' || text[0] > '3' || text.size() < 3)
    throw std::invalid_argument("bank must be N=RELEASE[,SHA] with N 0..3, got '" + text + "'");
  BankSpec b{text[0] - '0', text.substr(2), "0123abcd"};
  if (auto comma = b.release.find(','); comma != std::string::npos) {
    b.sha = b.release.substr(comma + 1);
    b.release.resize(comma);
  }
  return b;
}
// "OLT=HOLDER": two MACs.
std::pair<testkit::emu::Mac, testkit::emu::Mac> parse_holder(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("holder must be OLT=HOLDER, got '" + text + "'");
  return {testkit::emu::parse_mac(text.substr(0, eq)), testkit::emu::parse_mac(text.substr(eq + 1))};
}

struct ControllerSpec {
  std::string mac;
  std::vector<testkit::emu::Mac> olts;
};

// "MAC" or "MAC=OLT[,OLT...]".
ControllerSpec parse_controller(const std::string& text) {
  const auto eq = text.find('=');
  ControllerSpec c{text.substr(0, eq), {}};
  testkit::emu::parse_mac(c.mac);
  if (eq == std::string::npos) return c;
  std::string rest = text.substr(eq + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    const auto comma = rest.find(',', pos);
    c.olts.push_back(testkit::emu::parse_mac(rest.substr(pos, comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return c;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"device emulator"};
  testkit::emu::Options o;
  std::vector<std::string> devices, olts, onus, managers, dpoe_onus, umt_holders, umt_silent, controllers;
  bool empty_tunnel_list = false;
  std::string release = "R4.1.0", seed_file, network_id = "wuro-pon", build_sha = "0123abcd", lock_holder;
  std::vector<std::string> banks;
  int active_bank = 0;
  unsigned lock_seconds = 600;
  double reset_quiet = 1;
  bool legacy_firmware = false;
  bool verbose = false;
  double seconds = 0;
  app.add_option("-n,--netns", o.netns, "network namespace of the interface");
  app.add_option("-i,--interface", o.ifname, "interface to play the devices on")->required();
  app.add_option("-d,--device", devices, "MAC address of a recording-only device (repeatable)");
  app.add_option("--olt", olts, "MAC address of an emulated OLT (repeatable)");
  app.add_option("--release", release, "firmware release the OLTs' attributes are preloaded from");
  app.add_option("--seed", seed_file, "file of further attribute preloads for every OLT");
  app.add_option("--build-sha", build_sha, "build SHA of the OLTs' running firmware");
  app.add_option("--bank", banks, "firmware bank holding a release, as N=RELEASE[,SHA] (repeatable)");
  app.add_option("--active-bank", active_bank, "bank the OLTs run from (0..3)")->check(CLI::Range(0, 3));
  app.add_flag("--legacy-firmware", legacy_firmware, "OLTs report no firmware bank table");
  app.add_option("--lock-holder", lock_holder, "MAC of another host holding every OLT's management lock");
  app.add_option("--lock-seconds", lock_seconds, "expiry of that lock, seconds");
  app.add_option("--reset-quiet", reset_quiet, "seconds an OLT stays quiet after a reset");
  app.add_option("--manager", managers, "MAC of a host named as managing every OLT (repeatable; none: unmanaged)");
  app.add_option("--umt-holder", umt_holders,
                 "OLT=HOLDER: the host one OLT's Hello names as holding it (repeatable; overrides --manager)");
  app.add_flag("--empty-tunnel-list", empty_tunnel_list, "free OLTs announce an empty Tunnel List instead of none");
  app.add_option("--umt-silent", umt_silent, "MAC of an OLT that answers no discovery (repeatable)");
  app.add_option("--controller", controllers,
                 "an emulated controller answering Solicits, as MAC[=OLT,OLT...] with the OLTs it holds (repeatable)");
  app.add_option("--network-id", network_id, "network id the OLTs announce");
  app.add_option("--onu", onus, "ONU behind every OLT, as VEND:serial-hex (repeatable)");
  app.add_option("--dpoe-onu", dpoe_onus, "EPON ONU behind the first OLT, as MAC[,ports=N][,links=L] (repeatable)");
  app.add_option("-t,--seconds", seconds, "stop after this many seconds (0: run until signalled)");
  app.add_flag("-v,--verbose", verbose, "print every received frame");
  CLI11_PARSE(app, argc, argv);

  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  testkit::emu::Emulator emu(o);
  // Declared after the emulator: relays go first, they may still be sending.
  std::vector<std::unique_ptr<testkit::emu::OmciOlt>> relays;
  try {
    std::vector<OnuSpec> onu_specs;
    for (const auto& t : onus) onu_specs.push_back(parse_onu(t));
    testkit::emu::DiscoveryConfig disc;
    disc.network_id = network_id;
    std::optional<testkit::emu::Mac> holder;
    if (!lock_holder.empty()) holder = testkit::emu::parse_mac(lock_holder);
    // An OLT held by another host names it in discovery too.
    if (managers.empty() && holder) managers.push_back(lock_holder);
    if (!managers.empty()) {
      disc.managers.emplace();
      for (const auto& m : managers) disc.managers->push_back(testkit::emu::parse_mac(m));
    } else if (empty_tunnel_list) {
      disc.managers.emplace();
    }
    std::vector<std::pair<testkit::emu::Mac, testkit::emu::Mac>> holders;
    for (const auto& h : umt_holders) holders.push_back(parse_holder(h));
    std::vector<testkit::emu::Mac> silent;
    for (const auto& m : umt_silent) silent.push_back(testkit::emu::parse_mac(m));
    std::vector<ControllerSpec> controller_specs;
    for (const auto& c : controllers) controller_specs.push_back(parse_controller(c));
    std::vector<BankSpec> bank_specs;
    for (const auto& b : banks) bank_specs.push_back(parse_bank(b));
    if (reset_quiet < 0) throw std::invalid_argument("--reset-quiet must not be negative");
    for (const auto& d : devices) emu.add_device(d);
    for (const auto& mac : olts) {
      auto& dev = emu.add_device(mac);
      testkit::emu::DiscoveryConfig own = disc;
      for (const auto& [olt, holder] : holders)
        if (olt == dev.mac()) own.managers = std::vector<testkit::emu::Mac>{holder};
      auto& discovery = testkit::emu::DiscoveryPersonality::attach(dev, own);
      if (std::find(silent.begin(), silent.end(), dev.mac()) != silent.end()) discovery.set_silent(true);
      auto& paxu = testkit::emu::PaxuPersonality::attach(
          dev, {.release = release,
                .seed_file = seed_file,
                .build_sha = build_sha,
                .reset_quiet = std::chrono::milliseconds(static_cast<long>(reset_quiet * 1000))});
      for (const auto& b : bank_specs) {
        testkit::emu::OltFirmwareVersion v = paxu.running_firmware();
        v.release = b.release;
        v.build_sha = b.sha;
        paxu.set_bank(b.bank, v);
      }
      if (active_bank != 0) paxu.set_active_bank(active_bank);
      if (legacy_firmware) paxu.set_legacy_firmware(true);
      if (holder) paxu.hold_lock(*holder, lock_seconds);
      // Its Hellos name whichever host holds its management lock.
      discovery.set_holder_source([&paxu] { return paxu.lock_holder(); });
      // The hooks keep these alive with the personality.
      testkit::emu::PaxuHwMemory::attach(paxu);
      testkit::emu::PaxuCli::attach(paxu);
      testkit::emu::PaxuFileReceiver receiver(paxu);
      auto& relay = *relays.emplace_back(std::make_unique<testkit::emu::OmciOlt>(dev));
      for (const auto& s : onu_specs) relay.add_onu(s.vendor, s.vssn);
    }
    for (const auto& c : controller_specs) {
      testkit::emu::UmtControllerConfig cc;
      cc.olts = c.olts;
      cc.network_id = network_id;
      testkit::emu::UmtController::attach(emu.add_device(c.mac), cc);
    }
    if (!dpoe_onus.empty() && olts.empty()) throw std::invalid_argument("--dpoe-onu needs an --olt");
    for (const auto& t : dpoe_onus) {
      auto spec = testkit::emu::parse_dpoe_onu_spec(t);
      testkit::emu::DpoeOnu::attach_behind(*emu.find_device(testkit::emu::parse_mac(olts.front())), spec.mac, spec.config);
    }
    emu.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emulator: %s\n", e.what());
    return 1;
  }
  std::printf("emulator: %zu device(s), %zu OLT(s) with %zu ONU(s) each, %zu EPON ONU(s), %zu controller(s) on %s\n",
              devices.size(), olts.size(), onus.size(), dpoe_onus.size(), controllers.size(), o.ifname.c_str());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t shown = 0;
  while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!verbose) continue;
    auto frames = emu.received();
    for (; shown < frames.size(); ++shown) std::printf("rx %s\n", testkit::emu::to_hex(frames[shown].bytes).c_str());
    std::fflush(stdout);
  }
  relays.clear();
  emu.stop();
  std::printf("emulator: received %zu frame(s)\n", emu.received_count());
  return 0;
}
