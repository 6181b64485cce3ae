// The device_emulator program's command line: every bad value names its
// option and the value given, and ends the program with status 2 before it
// opens anything.

#include <gtest/gtest.h>

#include "common/command.h"

namespace {

using namespace std::chrono_literals;

TEST(DeviceEmulatorCommandLine, BadValuesNameTheOptionAndExit2) {
  struct Case {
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
      {{"--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{DEVICE_EMULATOR_PATH, "-i", "lo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    common::CommandOptions o;
    o.timeout = 20s;
    common::CommandResult r = common::run_command(argv, o);
    EXPECT_EQ(r.exit_code, 2) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err.rfind("device_emulator: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0] << ": nothing started";
  }
  common::CommandResult none = common::run_command({DEVICE_EMULATOR_PATH});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("--interface is required"), std::string::npos) << none.err;
}

}  // namespace
