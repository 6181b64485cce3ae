/*
 * Checks cntl_get_networks against real kernel interfaces instead of a made-up address list. A
 * namespace with one veth end and known addresses is set up through the ip tool, the lookup runs
 * inside it, and the MAC address is compared with what ip itself prints. It needs root.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "common/command.h"
#include "testing/netns.h"
#include "veltrin/cntl/cntl_stats.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const common::CommandResult r = common::run_command(argv);
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  return r.out;
}

TEST(CntlNetworksNet, InterfacesOfANamespace) {
  TESTKIT_NEED_ROOT();
  testkit::NetnsFixture net;
  const std::string ns = net.add_namespace();
  const std::string peer_ns = net.add_namespace();
  const testkit::VethPair v = net.add_veth(ns, peer_ns);
  ip({"-n", ns, "addr", "add", "10.77.1.2/24", "dev", v.a});
  ip({"-n", ns, "addr", "add", "10.77.9.2/16", "dev", v.a});
  // nodad skips duplicate address detection, so the address is usable at once.
  ip({"-n", ns, "addr", "add", "2001:db8:77::2/64", "dev", v.a, "nodad"});

  // "name state mac flags"
  std::istringstream brief(ip({"-n", ns, "-br", "link", "show", "dev", v.a}));
  std::string name, link_state, mac;
  brief >> name >> link_state >> mac;

  json nets;
  testkit::run_in_netns(ns, [&] { nets = cntl_get_networks(); });
  // The namespace also has its own "lo", which cntl_networks leaves out, so one entry remains.
  ASSERT_EQ(nets.size(), 1u) << nets.dump();
  ASSERT_TRUE(nets.contains(v.a)) << nets.dump();
  const json& n = nets[v.a];
  ASSERT_EQ(mac.size(), 17u);
  EXPECT_EQ(n["MAC Address"], mac);
  EXPECT_EQ(n["IPv4"], json::parse(R"([{"Address": "10.77.1.2", "Netmask": "255.255.255.0"},
                                       {"Address": "10.77.9.2", "Netmask": "255.255.0.0"}])"));
  // The kernel may add a link-local address of its own, so the loop looks for the assigned one and
  // does not expect an exact list.
  bool global = false;
  for (const json& a : n["IPv6"]) {
    EXPECT_EQ(a["Address"].get<std::string>().find('%'), std::string::npos);
    if (a["Address"] == "2001:db8:77::2") global = a["Netmask"] == "ffff:ffff:ffff:ffff::";
  }
  EXPECT_TRUE(global) << n.dump();
}

}  // namespace
}  // namespace veltrin
