// Firmware upload throughput (Data blocks per second) to one emulated OLT
// over a veth pair, beside the PAXU Get round-trip time on the same pair:
// each block is one request and its acknowledgement, so the two figures
// show what the exchange costs beyond a bare round trip. Needs root.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_args.h"
#include "testing/support/common/logging_testing.h"
#include "bench/bench_wire.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/paxu_file_receiver.h"
#include "testing/emulator/paxu_personality.h"
#include "testing/images/image_gen.h"
#include "testing/netns.h"
#include "wuro/lib/netns.h"
#include "wuro/lib/paxu/paxu_upgrade.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

using namespace std::chrono;
namespace emu = testkit::emu;

// Times two kinds of exchange with one emulated OLT through the same message object, first the
// Gets and then the whole image upload, and prints both as time per exchange. The emulator gets
// its attribute and its file receiver before it starts. The sniffers come next, because the
// message object takes its sniffer and socket from them, and the upload in turn works through that
// message object. The warm-up, the writing of the image and the final comparison stay outside the
// timed spans.
int main(int argc, char** argv) {
  const auto args = benchargs::counts(argc, argv,
      "usage: firmware_upload [BLOCKS] [GETS]\n"
      "  BLOCKS  file blocks uploaded (default 5000)\n"
      "  GETS    Gets timed beside them (default 5000)\n",
      {5000, 5000});
  const int blocks = static_cast<int>(args[0]);
  const int gets = static_cast<int>(args[1]);
  if (!benchwire::have_root("firmware_upload")) return 1;
  constexpr const char* kOlt = "02:00:00:00:04:01";
  wuro::wuro_logger().set_level(static_cast<int>(common::logging::Level::Critical));
  benchwire::Net net;
  const auto& veth = net.veth;
  auto mgmt = net.mgmt;

  emu::Emulator e(emu::Options{net.emu_ns, veth.b, 0});  // frames counted, not kept
  auto& olt = emu::PaxuPersonality::attach(e.add_device(kOlt), emu::PaxuOptions{.keep_requests = 100});
  olt.set(emu::PaxuAttrKey{emu::paxu::obj::kDevice, 0, 0xDE, 0x07}, emu::paxu::ec::ui(4));
  emu::PaxuFileReceiver rx(olt);
  e.start();
  wuro::GlobalSniffers gs(mgmt, 0xA8C8, 0, std::make_shared<wuro::paxu::PaxuDecodeEncodeLookup>());
  wuro::paxu::PaxuMessagesOptions mo;
  mo.interface = veth.a;
  mo.olt_mac = kOlt;
  mo.cortagEn = true;
  mo.global_sniffer = gs.get_paxu_sniffer();
  mo.socket = gs.get_socket();
  wuro::paxu::Paxu_Messages msgs(std::move(mo));
  // True when the Get brought back a value, so the sum in ok counts the answers. A Get without one
  // still adds its time to the mean, which is divided by gets and not by ok.
  auto get = [&] {
    return msgs
        .get_attribute("Device", "Number of PON Ports", "Device", 0, wuro::paxu::PaxuStore::ram, nullptr,
                       std::chrono::seconds(1))
        .value()
        .has_value();
  };
  for (int i = 0; i < 200; ++i) get();  // warm-up

  int ok = 0;
  auto t0 = steady_clock::now();
  for (int i = 0; i < gets; ++i) ok += get();
  const double get_s = duration<double>(steady_clock::now() - t0).count();

  common::logging::TempDir dir;
  const std::string path = dir.file("bench.img");
  // A whole number of blocks, so the count that the rates below divide by is also what the image
  // holds.
  const auto file = testkit::images::firmware_file_of_size(static_cast<size_t>(blocks) * wuro::paxu::BLOCK_SIZE);
  testkit::images::write_file(path, file);
  wuro::paxu::Upgrade up(path, kOlt, veth.a, 0, &msgs);
  up.set_console(nullptr);
  t0 = steady_clock::now();
  const int code = up.send_file_with_ack();
  const double up_s = duration<double>(steady_clock::now() - t0).count();
  up.done();
  // Read after done() and compared byte for byte, since the result code alone does not show what
  // the receiver stored.
  const bool intact = rx.file_bytes() == file;

  std::printf("PAXU Get round trip:  %10.1f us  (%d of %d answered)\n", 1e6 * get_s / gets, ok, gets);
  // 5000 blocks in 0.5 s print as 10000 blocks/s and 100.0 us per block. A failed upload shows
  // only in the result and stored-file texts; the exit status is 0 either way.
  std::printf("firmware upload:      %10.0f blocks/s  (%.1f us per block, %.2f MB/s; %d blocks of %zu bytes, result %s, %s)\n",
              blocks / up_s, 1e6 * up_s / blocks, file.size() / up_s / 1e6, blocks, wuro::paxu::BLOCK_SIZE,
              wuro::paxu::file_ack_code_name(code).c_str(), intact ? "stored file intact" : "STORED FILE DIFFERS");
  return 0;
}
