// supervisord running stub programs inside a vrf- namespace with the
// layout of the controller container's file, its output on a pipe.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/netns.h"
#include "testing/peers/supervisord.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;

TEST(SupervisordPeer, ProgramsRunInsideTheVrfAndTheirLinesReachThePipe) {
  TESTKIT_NEED_ROOT();
  TESTKIT_NEED_PROGRAM("supervisord");
  NetnsFixture fx;
  const auto vrf = fx.add_namespace("vrf-");
  const auto link = fx.add_veth(vrf, "");
  // Stand-ins for the three daemons: each says where it runs, then stays up.
  auto stub = [&](const std::string& tag) {
    return fmt::format("/bin/sh -c \"echo {}-in-$(ip netns identify); ip -o link show {} >/dev/null && echo {}-sees-link; exec sleep 60\"",
                       tag, link.a, tag);
  };
  common::logging::TempDir work;
  SupervisordOptions o;
  o.programs = {{"halvo-veltrin", "ip netns exec " + vrf + " " + stub("veltrin"), work.path()},
                {"halvo-zendrik", "ip netns exec " + vrf + " " + stub("zendrik"), work.path(), 10},
                // The delayed form of the authenticator's line, with a short delay.
                {"halvo-kesta",
                 fmt::format("bash -c \"sleep 0.2 && exec ip netns exec {} /bin/sh -c 'echo kesta-in-$(ip netns identify); exec sleep 60'\"", vrf),
                 work.path(), 10}};
  Supervisord sup(o);
  for (const char* p : {"halvo-veltrin", "halvo-zendrik", "halvo-kesta"})
    EXPECT_TRUE(sup.wait_running(p, 5s)) << p << "\n" << sup.process().output();
  for (const char* tag : {"veltrin", "zendrik", "kesta"})
    EXPECT_TRUE(sup.process().wait_for_output(fmt::format("{}-in-{}\n", tag, vrf), 3s)) << sup.process().output();
  for (const char* tag : {"veltrin", "zendrik"})
    EXPECT_TRUE(sup.process().wait_for_output(fmt::format("{}-sees-link\n", tag), 3s)) << sup.process().output();

  const auto st = sup.process().stop(5s);
  EXPECT_EQ(st.signal, 0) << "supervisord ends by itself on SIGTERM, after its programs";
  EXPECT_EQ(st.code, 0);
}

TEST(SupervisordPeer, ConfigurationLayout) {
  const auto text = supervisord_config({{"halvo-zendrik", "ip netns exec vrf-a /bin/z -c /etc/i.json", "/opt/v", 10}});
  EXPECT_EQ(text,
            "[supervisord]\nnodaemon=true\n[program:halvo-zendrik]\ndirectory=/opt/v\n"
            "command=ip netns exec vrf-a /bin/z -c /etc/i.json\nstdout_logfile=/dev/fd/1\n"
            "stdout_logfile_maxbytes=0\nredirect_stderr=true\nautostart=true\nstartretries=10\n");
  EXPECT_THROW(supervisord_config({{"x]\n[program:y", "true", ""}}), std::runtime_error);
}

}  // namespace
}  // namespace testkit::peers
