#include "common/net/bpf_filter.h"

#include <pcap/pcap.h>

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace common::net {
namespace {
// libpcap's compiler keeps parser state that older releases do not guard.
std::mutex g_pcap_m;
}  // namespace

BpfProgramFilter::BpfProgramFilter(std::string text) : text_(std::move(text)) {
  std::lock_guard g(g_pcap_m);
  pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
  if (!p) throw std::invalid_argument("libpcap unavailable");
  bpf_program prog{};
  if (pcap_compile(p, &prog, text_.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    std::string why = pcap_geterr(p);
    pcap_close(p);
    throw std::invalid_argument(fmt::format("cannot compile filter \"{}\": {}", text_, why));
  }
  insns_.reserve(prog.bf_len);
  for (u_int i = 0; i < prog.bf_len; ++i) {
    const bpf_insn& in = prog.bf_insns[i];
    insns_.push_back(sock_filter{in.code, in.jt, in.jf, in.k});
  }
  pcap_freecode(&prog);
  pcap_close(p);
}

bool BpfProgramFilter::matches(std::span<const uint8_t> frame) const {
  std::vector<bpf_insn> ins;
  ins.reserve(insns_.size());
  for (const auto& s : insns_) ins.push_back(bpf_insn{s.code, s.jt, s.jf, s.k});
  bpf_program prog{static_cast<u_int>(ins.size()), ins.data()};
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  return pcap_offline_filter(&prog, &h, frame.data()) != 0;
}

}  // namespace common::net
