// kea-dhcp6 against dhclient -6 across a veth pair between two namespaces.

#include <gtest/gtest.h>

#include <memory>

#include "testing/netns.h"
#include "testing/peers/dhclient.h"
#include "testing/peers/kea.h"

namespace testkit::peers {
namespace {

using namespace std::chrono_literals;

TEST(Kea6Peer, DhclientGetsAnAddressFromThePoolBoundByInterface) {
  TESTKIT_NEED_ROOT();
  TESTKIT_NEED_PROGRAM("kea-dhcp6");
  TESTKIT_NEED_PROGRAM("dhclient");
  NetnsFixture fx;
  const auto ns_srv = fx.add_namespace();
  const auto ns_sub = fx.add_namespace();
  // Link-local addresses usable at once: DAD would hold both ends back for
  // a second or more.
  for (const auto& ns : {ns_srv, ns_sub}) write_sysctl(ns, "net/ipv6/conf/default/accept_dad", "0");
  const auto link = fx.add_veth(ns_srv, ns_sub);

  Kea6Server kea({ns_srv, link.a});
  Dhclient client({ns_sub, link.b, true});
  const auto address = client.wait_bound(10s);
  ASSERT_TRUE(address) << "dhclient:\n" << client.process().output() << "\nkea:\n" << kea.process().output();
  EXPECT_EQ(address->rfind("2001:db8:1::1", 0), 0u) << *address << " is outside the pool";

  bool found = false;
  for (const auto& l : kea.leases()) found = found || (l.count("address") && l.at("address") == *address);
  EXPECT_TRUE(found) << common::logging::slurp(kea.lease_file());
  EXPECT_TRUE(std::filesystem::exists(kea.dir() + "/kea-dhcp6-serverid")) << "the DUID file lives in the data directory";
}

}  // namespace
}  // namespace testkit::peers
