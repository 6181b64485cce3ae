// OMCI software download throughput to one emulated ONU over a veth pair,
// with baseline (31-byte) and extended (1400-byte) sections in windows of
// 256: sections per second and image bytes per second, the Start and End
// exchanges included. The extended download runs again with one section of
// its first window lost: the window's first, and then its last (which no
// answer can report). Needs root. Arguments: baseline sections, extended
// sections.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "bench/bench_args.h"
#include "bench/bench_wire.h"
#include "testing/support/common/logging_testing.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/omci_personality.h"
#include "wuro/lib/omci/omci_sw_download.h"
#include "wuro/lib/wuro_log.h"

using namespace std::chrono;
namespace emu = testkit::emu;

namespace {

constexpr const char* kOlt = "02:00:00:00:05:01";

struct Figures {
  double seconds = 0;
  bool ok = false;
  bool intact = false;
  int retries = 0;  // windows sent again (sections lost on the way)
  int window = 0;   // at the end
};

Figures run(const benchwire::Net& net, emu::OmciOlt& relay, uint32_t vssn, size_t sections, bool extended,
            const std::string& path, std::optional<emu::OmciFault> loss = std::nullopt) {
  const size_t size = sections * (extended ? wuro::omci::EXTENDED_BLOCK_SIZE : wuro::omci::BLOCK_SIZE);
  emu::Bytes img(size);
  for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()),
                                              static_cast<std::streamsize>(img.size()));
  emu::OmciOnu& onu = relay.add_onu("BNCH", vssn);
  if (loss) onu.add_fault(*loss);
  wuro::omci::OmciSwDownloadRequest r;
  r.interface = net.veth.a;
  r.olt_mac = kOlt;
  r.file = path;
  r.onu_serial = fmt::format("BNCH-{:x}", vssn);
  r.entity_id = 1;
  r.quiet = true;
  r.console = nullptr;
  r.extended = extended;
  r.backoff_delay_ms = 50;
  Figures f;
  r.status = [&f](const wuro::FwUpgradeStatus& s) {
    f.retries = s["Retries"].get<int>();
    f.window = s["Current Window"].get<int>();
  };
  const auto t0 = steady_clock::now();
  const wuro::DownloadOutcome out = wuro::omci::sendOmciSoftwareDownload(r);
  f.seconds = duration<double>(steady_clock::now() - t0).count();
  f.ok = out.ok;
  f.intact = onu.download().committed == img;
  return f;
}

void report(const char* what, size_t sections, size_t section_size, const Figures& f) {
  std::printf("%-14s %8zu sections of %4zu bytes: %10.0f sections/s  %8.2f MB/s  (%.2f s, %d windows again, final window %d, %s, %s)\n",
              what, sections, section_size, sections / f.seconds, sections * section_size / f.seconds / 1e6, f.seconds,
              f.retries, f.window, f.ok ? "Success" : "FAILED", f.intact ? "image intact" : "IMAGE DIFFERS");
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: omci_sw_download [BASELINE] [EXTENDED]\n"
      "  BASELINE  sections of the baseline download (default 20000)\n"
      "  EXTENDED  sections of the extended download (default 4000)\n",
      {20000, 4000});
  const size_t baseline = static_cast<size_t>(args[0]);
  const size_t extended = static_cast<size_t>(args[1]);
  if (!benchwire::have_root("omci_sw_download")) return 1;
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  benchwire::Net net;
  emu::Emulator e(emu::Options{net.emu_ns, net.veth.b, 0});  // frames counted, not kept
  emu::OmciOlt relay(e.add_device(kOlt), emu::OmciOltOptions{emu::parse_mac(net.mgmt->getMacAddress())});
  e.start();
  common::logging::TempDir dir;

  run(net, relay, 0x100, 512, false, dir.file("warm.img"));  // warm-up
  const Figures b = run(net, relay, 0x101, baseline, false, dir.file("baseline.img"));
  const Figures x = run(net, relay, 0x102, extended, true, dir.file("extended.img"));
  const Figures first = run(net, relay, 0x103, extended, true, dir.file("lost_first.img"),
                            emu::OmciFault{.msg_type = emu::omci_mt::DownloadSection, .drop = true});
  const Figures last = run(net, relay, 0x104, extended, true, dir.file("lost_last.img"),
                           emu::OmciFault{.msg_type = emu::omci_mt::DownloadSectionLast, .drop = true});
  report("baseline", baseline, wuro::omci::BLOCK_SIZE, b);
  report("extended", extended, wuro::omci::EXTENDED_BLOCK_SIZE, x);
  report("ext lost first", extended, wuro::omci::EXTENDED_BLOCK_SIZE, first);
  report("ext lost last", extended, wuro::omci::EXTENDED_BLOCK_SIZE, last);
  return b.ok && x.ok && first.ok && last.ok ? 0 : 2;
}
