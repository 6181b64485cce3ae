// Standalone device emulator for end-to-end runs: plays the given devices on an
// interface (optionally inside a namespace) until SIGINT or SIGTERM. Plain
// devices only record; emulated OLTs answer discovery, PAXU (with hardware
// access, remote command line and file transfer into their firmware banks,
// the management lock and resets) and OMCI for the ONUs given; EPON ONUs
// answer DPoE behind the first OLT; emulated controllers answer UMT
// Solicits with the OLTs they hold. With --umt-tunnel the first OLT tunnels
// its subscriber ports' control frames to the host and its NNI port's answers
// back (--sub-port, --nni-port).

#include <CLI/CLI.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/emulator/discovery_personality.h"
#include "testing/emulator/dpoe_personality.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/emulator/paxu_cli.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_hw_memory.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/emulator/umt_tunnel.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

struct OnuSpec {
  std::string vendor;
  uint32_t vssn = 0;
};

// A bad value on the command line: the option, the value and why.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Runs parse(value); any failure becomes a UsageError naming the option.
template <class F>
auto parse_option(const char* option, const std::string& value, F parse) {
  try {
    return parse(value);
  } catch (const std::exception& e) {
    throw UsageError(std::string(option) + " '" + value + "': " + e.what());
  }
}

// "VEND:1a2b3c4d": a 4-character vendor id and the serial in hex.
OnuSpec parse_onu(const std::string& text) {
  if (text.find(':') != 4) throw std::invalid_argument("must be VEND:serial-hex with a 4-character vendor id");
  const std::string serial = text.substr(5);
  const bool hex = std::all_of(serial.begin(), serial.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (serial.empty() || serial.size() > 8 || !hex)
    throw std::invalid_argument("the serial must be 1 to 8 hex digits");
  return {text.substr(0, 4), static_cast<uint32_t>(std::stoul(serial, nullptr, 16))};
}

// Seconds as a finite decimal number from 0 to `max`.
double parse_seconds(const std::string& text, double max) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v) || v < 0 || v > max)
    throw std::invalid_argument("seconds from 0 to " + std::to_string(static_cast<long>(max)));
  return v;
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
    throw std::invalid_argument("must be N=RELEASE[,SHA] with N 0..3");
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
  if (eq == std::string::npos) throw std::invalid_argument("must be OLT=HOLDER");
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
  std::string reset_quiet_text = "1", seconds_text = "0";
  bool legacy_firmware = false;
  bool verbose = false;
  bool umt_tunnel = false, no_data_path = false;
  std::string umt_host;
  std::vector<std::string> sub_ports;
  std::string nni_port;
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
  app.add_option("--reset-quiet", reset_quiet_text, "seconds an OLT stays quiet after a reset (0 to 86400)");
  app.add_option("--manager", managers, "MAC of a host named as managing every OLT (repeatable; none: unmanaged)");
  app.add_option("--umt-holder", umt_holders,
                 "OLT=HOLDER: the host one OLT's Hello names as holding it (repeatable; overrides --manager)");
  app.add_flag("--empty-tunnel-list", empty_tunnel_list, "free OLTs announce an empty Tunnel List instead of none");
  app.add_option("--umt-silent", umt_silent, "MAC of an OLT that answers no discovery (repeatable)");
  app.add_option("--controller", controllers,
                 "an emulated controller answering Solicits, as MAC[=OLT,OLT...] with the OLTs it holds (repeatable)");
  app.add_option("--network-id", network_id, "network id the OLTs announce");
  app.add_option("--onu", onus, "ONU behind every OLT, as VEND:serial-hex (repeatable)");
  std::vector<std::string> epon_onus, gpon_onus;
  app.add_option("--epon-onu", epon_onus, "ONU on the first OLT's EPON, as MAC[,links=N][,orvik][,hb] (repeatable)");
  app.add_option("--gpon-onu", gpon_onus,
                 "ONU on the first OLT's GPON, as VEND:serial[,unprovisioned][,regid=HEX] (repeatable)");
  app.add_option("--dpoe-onu", dpoe_onus, "EPON ONU behind the first OLT, as MAC[,ports=N][,links=L] (repeatable)");
  app.add_option("--keep-received", o.keep_received, "received frames kept for -v (0: counted only)");
  app.add_flag("--umt-tunnel", umt_tunnel, "the first OLT tunnels subscriber frames to the host (UMT Encap Channel)");
  app.add_option("--umt-host", umt_host, "MAC the tunnel sends to (default: the source of the first Encap frame received)");
  app.add_option("--sub-port", sub_ports,
                 "a subscriber port of the tunnel, as IF,chan=1025,tags=c100[,info=N][,ns=NS][,eapol|pppoe|dhcp4|dhcp6=umt|pass|drop] "
                 "(repeatable)");
  app.add_option("--nni-port", nni_port, "the tunnel's NNI port, as IF[,tags=c300][,ns=NS]");
  app.add_flag("--no-data-path", no_data_path, "the tunnel bridges nothing but its control frames");
  app.add_option("-t,--seconds", seconds_text, "stop after this many seconds (0: run until signalled)");
  app.add_flag("-v,--verbose", verbose, "print every received frame");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "device_emulator: %s\n", e.what());
    return 2;
  }

  // Every value is checked before anything starts: a bad one is a usage error.
  std::vector<OnuSpec> onu_specs;
  std::optional<testkit::emu::Mac> holder;
  std::vector<testkit::emu::Mac> manager_macs, silent;
  std::vector<std::pair<testkit::emu::Mac, testkit::emu::Mac>> holders;
  std::vector<ControllerSpec> controller_specs;
  std::vector<BankSpec> bank_specs;
  std::vector<testkit::emu::DpoeOnuSpec> dpoe_specs;
  std::vector<testkit::emu::EponOnuSpec> epon_specs;
  std::vector<testkit::emu::GponOnuSpec> gpon_specs;
  double reset_quiet = 0, seconds = 0;
  std::vector<testkit::emu::SubPortConfig> sub_specs;
  std::optional<testkit::emu::NniPortConfig> nni_spec;
  std::optional<testkit::emu::Mac> tunnel_host;
  try {
    const auto mac = [](const std::string& t) { return testkit::emu::parse_mac(t); };
    for (const auto& t : devices) parse_option("--device", t, mac);
    for (const auto& t : olts) parse_option("--olt", t, mac);
    for (const auto& t : onus) onu_specs.push_back(parse_option("--onu", t, parse_onu));
    if (!lock_holder.empty()) holder = parse_option("--lock-holder", lock_holder, mac);
    for (const auto& t : managers) manager_macs.push_back(parse_option("--manager", t, mac));
    for (const auto& t : umt_holders) holders.push_back(parse_option("--umt-holder", t, parse_holder));
    for (const auto& t : umt_silent) silent.push_back(parse_option("--umt-silent", t, mac));
    for (const auto& t : controllers) controller_specs.push_back(parse_option("--controller", t, parse_controller));
    for (const auto& t : banks) bank_specs.push_back(parse_option("--bank", t, parse_bank));
    for (const auto& t : dpoe_onus) dpoe_specs.push_back(parse_option("--dpoe-onu", t, testkit::emu::parse_dpoe_onu_spec));
    if (!dpoe_onus.empty() && olts.empty()) throw UsageError("--dpoe-onu needs an --olt");
    for (const auto& t : epon_onus) epon_specs.push_back(parse_option("--epon-onu", t, testkit::emu::parse_epon_onu_spec));
    for (const auto& t : gpon_onus) gpon_specs.push_back(parse_option("--gpon-onu", t, testkit::emu::parse_gpon_onu_spec));
    if ((!epon_onus.empty() || !gpon_onus.empty()) && olts.empty()) throw UsageError("--epon-onu and --gpon-onu need an --olt");
    if (!epon_onus.empty() && !gpon_onus.empty()) throw UsageError("one OLT's PON is EPON or GPON, not both");
    for (const auto& t : sub_ports) sub_specs.push_back(parse_option("--sub-port", t, testkit::emu::parse_sub_port));
    if (!nni_port.empty()) nni_spec = parse_option("--nni-port", nni_port, testkit::emu::parse_nni_port);
    if (!umt_host.empty()) tunnel_host = parse_option("--umt-host", umt_host, mac);
    if (umt_tunnel && olts.empty()) throw UsageError("--umt-tunnel needs an --olt");
    if (!umt_tunnel && (!sub_ports.empty() || nni_spec || tunnel_host || no_data_path))
      throw UsageError("--sub-port, --nni-port, --umt-host and --no-data-path need --umt-tunnel");
    reset_quiet = parse_option("--reset-quiet", reset_quiet_text, [](const std::string& t) { return parse_seconds(t, 86400); });
    seconds = parse_option("--seconds", seconds_text, [](const std::string& t) { return parse_seconds(t, 1e7); });
  } catch (const UsageError& e) {
    std::fprintf(stderr, "device_emulator: %s\n", e.what());
    return 2;
  }

  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  testkit::emu::Emulator emu(o);
  // Declared after the emulator: relays go first, they may still be sending.
  std::vector<std::unique_ptr<testkit::emu::OmciOlt>> relays;
  // The first OLT's PON, when ONUs are given for it; goes before the relays.
  std::unique_ptr<testkit::emu::OltPonPortModel> pon_port;
  std::unique_ptr<testkit::emu::OltObjectModel> pon_objects;
  std::unique_ptr<testkit::emu::OltLinkModel> pon_links;
  std::unique_ptr<testkit::emu::EmulatedPon> pon;
  try {
    testkit::emu::DiscoveryConfig disc;
    disc.network_id = network_id;
    // An OLT held by another host names it in discovery too.
    if (manager_macs.empty() && holder) manager_macs.push_back(*holder);
    if (!manager_macs.empty()) {
      disc.managers = manager_macs;
    } else if (empty_tunnel_list) {
      disc.managers.emplace();
    }
    for (const auto& d : devices) emu.add_device(d);
    testkit::emu::PaxuPersonality* first_paxu = nullptr;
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
      if (!first_paxu) first_paxu = &paxu;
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
    if (!epon_specs.empty() || !gpon_specs.empty()) {
      auto& dev = *emu.find_device(testkit::emu::parse_mac(olts.front()));
      testkit::emu::PaxuPersonality* paxu = first_paxu;
      testkit::emu::PonPortOptions po;
      po.mode = epon_specs.empty() ? testkit::emu::PonMode::Gpon : testkit::emu::PonMode::Epon;
      pon_port = std::make_unique<testkit::emu::OltPonPortModel>(*paxu, po);
      pon_objects = std::make_unique<testkit::emu::OltObjectModel>(*paxu);
      pon_links = std::make_unique<testkit::emu::OltLinkModel>(*paxu, *pon_objects);
      pon = std::make_unique<testkit::emu::EmulatedPon>(dev, *paxu, *pon_objects, *pon_port, *pon_links,
                                                        relays.front().get());
      bool heartbeats = false;
      for (const auto& e : epon_specs) {
        pon->add_epon_onu(e.mac, e.options);
        heartbeats = heartbeats || e.options.heartbeated;
      }
      for (const auto& g : gpon_specs) pon->add_gpon_onu(g.vendor, g.vssn, g.options);
      if (heartbeats) pon->start_heartbeats();
    }
    for (const auto& c : controller_specs) {
      testkit::emu::UmtControllerConfig cc;
      cc.olts = c.olts;
      cc.network_id = network_id;
      testkit::emu::UmtController::attach(emu.add_device(c.mac), cc);
    }
    if (umt_tunnel) {
      auto& tunnel = testkit::emu::UmtTunnel::attach(*emu.find_device(testkit::emu::parse_mac(olts.front())),
                                                     {.host = tunnel_host, .data_path = !no_data_path});
      for (const auto& spec : sub_specs) tunnel.add_sub_port(spec);
      if (nni_spec) tunnel.set_nni_port(*nni_spec);
    }
    for (const auto& spec : dpoe_specs)
      testkit::emu::DpoeOnu::attach_behind(*emu.find_device(testkit::emu::parse_mac(olts.front())), spec.mac, spec.config);
    emu.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emulator: %s\n", e.what());
    return 1;
  }
  std::printf("emulator: %zu device(s), %zu OLT(s) with %zu ONU(s) each, %zu EPON ONU(s), %zu controller(s) on %s\n",
              devices.size(), olts.size(), onus.size(), dpoe_onus.size(), controllers.size(), o.ifname.c_str());
  if (umt_tunnel)
    std::printf("emulator: UMT tunnel with %zu subscriber port(s)%s\n", sub_specs.size(), nni_spec ? " and an NNI port" : "");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t shown = 0, oam_shown = 0;
  while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pon) {
      const auto frames = pon->all_frames();
      for (; oam_shown < frames.size(); ++oam_shown) {
        const auto& r = frames[oam_shown];
        std::printf("oam link %s llid %u %s subtype %u chan_id %u flags 0x%04x code %u\n",
                    testkit::emu::mac_text(r.link).c_str(), r.llid, r.tunnelled ? "tunnelled" : "direct", r.subtype,
                    r.chan_id, r.flags, r.code);
      }
      std::fflush(stdout);
    }
    if (!verbose) continue;
    for (const size_t n = emu.received_count(); shown < n; ++shown)
      if (auto f = emu.received_frame(shown)) std::printf("rx %s\n", testkit::emu::to_hex(f->bytes).c_str());
    std::fflush(stdout);
  }
  pon.reset();
  pon_links.reset();
  pon_objects.reset();
  pon_port.reset();
  relays.clear();
  emu.stop();
  std::printf("emulator: received %zu frame(s)\n", emu.received_count());
  return 0;
}
