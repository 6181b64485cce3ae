// The relay's per-frame codec cost: parse plus build of an upstream DHCPv4
// DISCOVER whose option 82 is rewritten, and of a DHCPv6 SOLICIT wrapped in
// RELAY-FORW. Each iteration starts from the received bytes, as the relays do.

#include <benchmark/benchmark.h>

#include "zendrik/parser/packet.h"
#include "zendrik/parser/packet_test_frames.h"

namespace {

using namespace zendrik;

void BM_DiscoverOption82(benchmark::State& state) {
  const Bytes frame = golden::discover();
  size_t bytes = 0;
  for (auto _ : state) {
    auto p = Packet::parse(frame);
    Dhcpv4* d = p->get_layer<Dhcpv4>();
    d->remove_opt_82();
    d->add_opt_82("olt1", "onu-7", "\\x09\\x03abc");
    Built b = p->build();
    bytes += b.bytes.size();
    benchmark::DoNotOptimize(b.bytes.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DiscoverOption82);

void BM_SolicitToRelayForw(benchmark::State& state) {
  const Bytes frame = golden::solicit();
  size_t bytes = 0;
  for (auto _ : state) {
    auto p = Packet::parse(frame);
    Bytes client;
    p->get_layer<Dhcpv6>()->write(client);
    Dhcpv6 forw;
    forw.msg_type = static_cast<uint8_t>(Dhcpv6MessageType::RELAY_FORW);
    forw.peer_address = p->get_layer<Ipv6>()->src;
    forw.add_relay_fowd_opts(client, "olt1", "onu-7", 3561, "");
    *p->get_layer<Dhcpv6>() = std::move(forw);
    p->get_layer<Udp>()->src_port = 547;
    Built b = p->build();
    bytes += b.bytes.size();
    benchmark::DoNotOptimize(b.bytes.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SolicitToRelayForw);

}  // namespace
