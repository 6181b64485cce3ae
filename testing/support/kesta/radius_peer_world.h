#pragma once
// One FreeRADIUS in a namespace of its own, reached from a second namespace
// over a veth pair with one /24 between them: the world of the peer suites
// that talk to the server over a plain UDP socket. Owner thread only.

#include <memory>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/peers/freeradius.h"

namespace testkit::kesta {

struct RadiusPeerWorld {
  testkit::NetnsFixture fx;
  std::string ns_srv, ns_cli;
  testkit::VethPair link;
  std::unique_ptr<testkit::peers::FreeRadiusServer> radius;
  std::string server_ip;  // "{subnet}.1", in ns_srv
  std::string client_ip;  // "{subnet}.2", in ns_cli
};

// `subnet` is the first three octets ("10.81.0"); the server knows the
// /24 as client `client` with `secret`. Throws std::runtime_error.
inline void build_radius_peer_world(RadiusPeerWorld& w, const std::string& subnet, const std::string& client,
                                    const std::string& secret, std::vector<testkit::peers::RadiusUser> users) {
  w.ns_srv = w.fx.add_namespace();
  w.ns_cli = w.fx.add_namespace();
  w.link = w.fx.add_veth(w.ns_srv, w.ns_cli);
  w.server_ip = subnet + ".1";
  w.client_ip = subnet + ".2";
  testkit::add_address(w.ns_srv, w.link.a, w.server_ip + "/24");
  testkit::add_address(w.ns_cli, w.link.b, w.client_ip + "/24");
  testkit::peers::FreeRadiusOptions o;
  o.netns = w.ns_srv;
  o.clients = {{client, subnet + ".0/24", secret}};
  o.users = std::move(users);
  w.radius = std::make_unique<testkit::peers::FreeRadiusServer>(o);
}

}  // namespace testkit::kesta
