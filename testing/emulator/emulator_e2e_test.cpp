// The device_emulator program's command line: every bad value names its
// option and the value given, and ends the program with status 2 before it
// opens anything.

#include <gtest/gtest.h>

#include "common/command.h"

namespace {

using namespace std::chrono_literals;

// Each case runs the real program as a child process. Messages are matched as substrings, so a
// case can pin the whole text or just the part that matters: "--lock-seconds soon" asks only that
// the value be named.
TEST(DeviceEmulatorCommandLine, BadValuesNameTheOptionAndExit2) {
  struct Case {
    // Options that depend on an --olt are given a valid one when the case is about their own
    // value; cases about the dependency itself leave it out.
    std::vector<std::string> args;
    std::string err;  // contained in standard error
  } cases[] = {
      {{"--onu", "ABCD:zz"}, "--onu 'ABCD:zz': the serial must be 1 to 8 hex digits"},
      {{"--onu", "ABCD:123456789"}, "--onu 'ABCD:123456789': the serial must be 1 to 8 hex digits"},
      {{"--onu", "ABCD:"}, "--onu 'ABCD:': the serial must be 1 to 8 hex digits"},
      {{"--onu", "ABC:12"}, "--onu 'ABC:12': must be VEND:serial-hex"},
      {{"--reset-quiet", "1e300"}, "--reset-quiet '1e300': seconds from 0 to 86400"},
      {{"--reset-quiet", "nan"}, "--reset-quiet 'nan': seconds from 0 to 86400"},
      {{"--reset-quiet", "inf"}, "--reset-quiet 'inf': seconds from 0 to 86400"},
      {{"--reset-quiet", "-1"}, "--reset-quiet '-1': seconds from 0 to 86400"},
      {{"--reset-quiet", "2s"}, "--reset-quiet '2s': seconds from 0 to 86400"},
      {{"--seconds", "nan"}, "--seconds 'nan': seconds from 0 to"},
      {{"--seconds", "1e300"}, "--seconds '1e300': seconds from 0 to"},
      {{"--olt", "02:00:00:00:01"}, "--olt '02:00:00:00:01': not a MAC address"},
      {{"--device", "zz"}, "--device 'zz': not a MAC address"},
      {{"--manager", "x"}, "--manager 'x': not a MAC address"},
      {{"--umt-holder", "02:00:00:00:01:01"}, "--umt-holder '02:00:00:00:01:01': must be OLT=HOLDER"},
      {{"--controller", "02:00:00:00:00:01=bad"}, "--controller '02:00:00:00:00:01=bad': not a MAC address"},
      {{"--bank", "7=R4.0.0"}, "--bank '7=R4.0.0': must be N=RELEASE[,SHA] with N 0..3"},
      {{"--olt", "02:00:00:00:01:01", "--dpoe-onu", "02:00:00:00:0e:01,ports=999"}, "--dpoe-onu '02:00:00:00:0e:01,ports=999'"},
      {{"--dpoe-onu", "02:00:00:00:0e:01"}, "--dpoe-onu needs an --olt"},
      {{"--active-bank", "7"}, "--active-bank"},
      {{"--lock-seconds", "soon"}, "soon"},
      {{"--umt-tunnel"}, "--umt-tunnel needs an --olt"},
      {{"--sub-port", "esub,chan=1025"}, "need --umt-tunnel"},
      {{"--olt", "02:00:00:00:01:01", "--umt-tunnel", "--sub-port", "esub,chan=32768"},
       "--sub-port 'esub,chan=32768': a subscriber channel has bit 0x8000 clear"},
      {{"--olt", "02:00:00:00:01:01", "--umt-tunnel", "--sub-port", "esub,tags=c5000"}, "--sub-port 'esub,tags=c5000'"},
      {{"--olt", "02:00:00:00:01:01", "--umt-tunnel", "--nni-port", "enni,chan=3"}, "--nni-port 'enni,chan=3': unknown key"},
      {{"--olt", "02:00:00:00:01:01", "--umt-tunnel", "--umt-host", "nope"}, "--umt-host 'nope'"},
      {{"--epon-onu", "00:11:22:33:44:55"}, "--epon-onu and --gpon-onu need an --olt"},
      {{"--olt", "02:00:00:00:01:01", "--epon-onu", "00:11:22:33:44:55,links=0"},
       "--epon-onu '00:11:22:33:44:55,links=0': bad link count"},
      {{"--olt", "02:00:00:00:01:01", "--gpon-onu", "ABC:1"}, "--gpon-onu 'ABC:1'"},
      {{"--olt", "02:00:00:00:01:01", "--gpon-onu", "ABCD:1,regid=zz"}, "--gpon-onu 'ABCD:1,regid=zz'"},
      {{"--olt", "02:00:00:00:01:01", "--epon-onu", "00:11:22:33:44:55", "--gpon-onu", "ABCD:1"}, "not both"},
      {{"--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    // An interface is already named here, so the complaint about a missing one, tested at the end,
    // cannot take the place of the error under test.
    std::vector<std::string> argv{DEVICE_EMULATOR_PATH, "-i", "lo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    common::CommandOptions o;
    // A value accepted by mistake could leave the program running, so every run is bounded.
    o.timeout = 20s;
    common::CommandResult r = common::run_command(argv, o);
    EXPECT_EQ(r.exit_code, 2) << c.args[0] << " " << r.err;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(r.err.rfind("device_emulator: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0] << ": nothing started";
  }
  // With no arguments at all, the missing interface is the error to be reported.
  common::CommandResult none = common::run_command({DEVICE_EMULATOR_PATH});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("--interface is required"), std::string::npos) << none.err;
}

}  // namespace

#include <atomic>
#include <thread>

#include "testing/emulator/paxu_test_wire.h"
#include "testing/netns.h"

namespace {

// --epon-onu over a veth pair: a PDU tunnelled to the second link's LLID is
// answered straight from that link's MAC, and the program logs it per link.
TEST(DeviceEmulatorEponOnu, TunnelledPduReachesTheLinkByLlidAndIsLogged) {
  TESTKIT_NEED_ROOT();
  testkit::NetnsFixture fx;
  const std::string ns = fx.add_namespace();
  // End a stays with the test, while end b lies in the new namespace, where the program is told to
  // look for it.
  const testkit::VethPair veth = fx.add_veth("", ns);
  common::CommandResult r;
  // run_command returns only when the program has ended, so it gets a thread of its own while the
  // test plays the other side. That thread writes r, which may be read only after the join.
  std::thread prog([&] {
    common::CommandOptions o;
    o.timeout = 30s;
    // The option gives the MAC ending in 50 and two links; the second is expected at the next
    // address, ending in 51.
    r = common::run_command({DEVICE_EMULATOR_PATH, "-n", ns, "-i", veth.b, "--olt", "02:00:00:00:52:01", "--epon-onu",
                             "00:11:22:33:44:50,links=2", "-t", "4"},
                            o);
  });
  testkit::emu::TestWire wire(veth.a);
  const testkit::emu::Mac host = testkit::emu::interface_mac_of(veth.a);
  testkit::emu::Bytes f = testkit::emu::from_hex("02 00 00 00 52 01");
  // The source is this end's own MAC, known only at run time, so the frame is put together from
  // three pieces: destination, source and the fixed rest.
  f.insert(f.end(), host.begin(), host.end());
  // The two MACs fill 12 bytes, so this piece starts with the ethertype. Further in, behind a
  // second pair of MACs, comes the tunnelled PDU with ethertype 88 09.
  const auto rest = testkit::emu::from_hex(
      "a8 c8 ec 00 06 00 01 00 02 ff ff 01 80 c2 00 00 02 02 00 00 00 52 02 88 09 03 00 08 00 "
      "01 10 01 00 00 00 1b 04 b0 2a ea 15 00 00 00 23 fe 07 00 10 00 00 23 00");
  f.insert(f.end(), rest.begin(), rest.end());
  const auto link = testkit::emu::parse_mac("00:11:22:33:44:51");
  bool answered = false;
  // The program needs a moment to open its socket: resend until it answers.
  for (int i = 0; i < 30 && !answered; ++i) {
    // Repeated at most 30 times. Copies sent before the program listens are simply lost, and one
    // answer is enough to end the loop.
    ASSERT_TRUE(wire.send(f));
    // Takes everything that has arrived until recv comes back empty, so other traffic cannot hide
    // the answer or pile up between rounds.
    for (;;) {
      auto a = wire.recv(100);
      if (!a) break;
      // Frame is used just for its src(), so its time is left empty. Byte 14 is the first one
      // behind the Ethernet header; 0x03 there is the OAM subtype, which tells the answer from
      // other frames of the same MAC.
      if (testkit::emu::Frame{*a, {}}.src() == link && (*a)[14] == 0x03) answered = true;
    }
  }
  // The program ends by itself, even when no answer came, and its log is complete only then.
  prog.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // These values can be traced to the frame sent: 236 is the 0xec behind a8 c8, and flags 0x0008
  // with code 0 are the 00 08 00 that follow 88 09 03.
  EXPECT_NE(r.out.find("oam link 00:11:22:33:44:51 llid 2 tunnelled subtype 236 chan_id 2 flags 0x0008 code 0"),
            std::string::npos)
      << r.out;
}

}  // namespace
