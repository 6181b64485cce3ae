// The device_emulator program with its tunnel flags, as demo and end-to-end
// runs start it: --umt-tunnel, --sub-port and --nni-port over veth pairs.

#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include <thread>

#include "common/command.h"
#include "testing/emulator/paxu_test_wire.h"
#include "testing/emulator/umt_test_frames.h"
#include "testing/emulator/umt_tunnel.h"
#include "testing/netns.h"

namespace testkit::emu {
namespace {

using namespace std::chrono_literals;
using namespace umt_frames;

TEST(DeviceEmulatorTunnel, FlagsGiveTheOltItsPortsAndTunnel) {
  TESTKIT_NEED_ROOT();
  NetnsFixture fx;
  const std::string ns = fx.add_namespace();
  // As the calls below use them, each .b end goes to the program inside ns, while the .a ends stay
  // with the test as controller host, subscriber and server side.
  const VethPair host = fx.add_veth("", ns), sub = fx.add_veth("", ns), nni = fx.add_veth("", ns);
  const Mac host_mac = interface_mac_of(host.a);
  const Mac olt = parse_mac("aa:bb:cc:00:00:01");
  const Mac cpe = parse_mac("02:00:00:00:50:01");

  // Written by the program's thread, so it may be read only after the join below.
  common::CommandResult run;
  std::thread program([&] {
    common::CommandOptions o;
    o.timeout = 30s;
    run = common::run_command({DEVICE_EMULATOR_PATH, "-n", ns, "-i", host.b, "--olt", mac_text(olt), "--umt-tunnel",
                               "--umt-host", mac_text(host_mac), "--sub-port", sub.b + ",chan=1025,tags=c100p3",
                               "--nni-port", nni.b + ",tags=c300", "-t", "4"},
                              o);
  });
  {
    TestWire h(host.a), s(sub.a, ETH_P_ALL, true), n(nni.a, ETH_P_ALL, true);
    const Bytes discover = eth(kBroadcast, cpe, 0x0800, ipv4_udp(68, 67, Bytes(250, 0x61)));
    // The program needs a moment to open its ports; send until one arrives.
    std::optional<Bytes> up;
    // At most 30 sends, each followed by a wait of up to 100 ms, so about 3 s in all.
    for (int i = 0; i < 30 && !up; ++i) {
      s.send(discover);
      up = h.recv(100);
    }
    ASSERT_TRUE(up) << "no Encap frame from the program";
    // 23 bytes are the 14 of the Ethernet header plus the 9 of the Encap header; channel 1025
    // shows as 04 01.
    EXPECT_EQ(to_hex(Bytes(up->begin(), up->begin() + 23)),
              to_hex(Bytes(host_mac.begin(), host_mac.end())) + " aa bb cc 00 00 01 a8 c8 ec 00 06 00 01 04 01 ff ff");
    // c100p3 gives the TCI 3 << 13 | 100 = 0x6064, pushed in front of the EtherType.
    EXPECT_EQ(Bytes(up->begin() + 23, up->end()), umt::push_tags(discover, {umt::c_tag(100, 3)}));

    ASSERT_TRUE(h.send(umt::encap(olt, host_mac, {236, 6, 1, 0x8000, 0xFFFF}, umt::push_tags(discover, {umt::c_tag(300)}))));
    std::optional<Bytes> out;
    // Skips frames from other sources, such as the kernel's own on a fresh link, and gives up
    // after one second of silence.
    for (int i = 0; i < 50 && !out; ++i) {
      auto f = n.recv(1000);
      if (!f) break;
      if (Frame{*f, {}}.src() == cpe) out = f;
    }
    ASSERT_TRUE(out) << "nothing reached the NNI port";
    // Equality with the untagged discover proves that tag 300 was popped.
    EXPECT_EQ(*out, discover) << "untagged";
  }
  // Waits for the program to exit, which makes run complete for the checks below.
  program.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("UMT tunnel with 1 subscriber port(s) and an NNI port"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace testkit::emu
