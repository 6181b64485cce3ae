/*
 * Carries frames between a host that speaks the encapsulation and an emulated OLT's subscriber and
 * NNI ports. Upstream and network frames are classified, then wrapped with the port's tags and
 * sent to the host, bridged to the other side, or dropped; frames from the host are checked,
 * stripped of the port's tags and sent out of the port their channel names. Ports are real
 * interfaces with a receive thread, or virtual ones with a sink. One mutex, m_, guards the port
 * tables, learned MACs, faults, counters and records, and it is released before a frame leaves,
 * since delivery may lead straight back into the tunnel.
 */
#include "testing/emulator/umt_tunnel.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/net/raw_socket.h"
#include "common/thread.h"
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu {
namespace umt {
namespace {

using wire::be16;
using wire::put16;
bool is_tag_type(uint16_t t) { return t == kCTag || t == kSTag; }

// UDP ports of an IPv4 or IPv6 datagram (no IPv6 extension headers).
std::optional<std::pair<uint16_t, uint16_t>> udp_ports(const Bytes& f, size_t type_at) {
  // The offset must be a nonzero result of umt::type_at(), which guarantees that the two type
  // bytes are there.
  const uint16_t type = be16(f, type_at);
  const size_t ip = type_at + 2;
  size_t udp = 0;
  if (type == kIpv4) {
    if (f.size() < ip + 20 || (f[ip] >> 4) != 4 || f[ip + 9] != 17) return std::nullopt;
    // The low four bits give the header length in 32-bit words, options included: 0x45 gives 5 * 4
    // = 20, so in an untagged frame UDP starts at 14 + 20 = 34.
    udp = ip + 4 * (f[ip] & 0x0F);
  } else if (type == kIpv6) {
    if (f.size() < ip + 40 || (f[ip] >> 4) != 6 || f[ip + 6] != 17) return std::nullopt;
    udp = ip + 40;
  } else {
    return std::nullopt;
  }
  if (f.size() < udp + 8) return std::nullopt;
  return std::pair{be16(f, udp), be16(f, udp + 2)};
}

}  // namespace

// Finds the EtherType behind any tags: offset 12 when untagged, 16 after one tag, 20 after two. 0
// means the frame ends too early and can't be a real offset, as those start at 12.
size_t type_at(const Bytes& f) {
  size_t at = 12;
  while (f.size() >= at + 2 && is_tag_type(be16(f, at))) at += 4;
  return f.size() >= at + 2 ? at : 0;
}

// Priority fills the top three bits and the VID the low twelve; larger values are masked, not
// refused. VID 300 with priority 5 gives 0xA000 | 0x12C = 0xA12C.
VlanTag c_tag(uint16_t vid, uint8_t pcp) { return {kCTag, static_cast<uint16_t>((pcp & 7) << 13 | (vid & 0x0FFF))}; }
VlanTag s_tag(uint16_t vid, uint8_t pcp) { return {kSTag, static_cast<uint16_t>((pcp & 7) << 13 | (vid & 0x0FFF))}; }

// Reads a list such as "s100.c300p5", outermost tag first. Empty text gives no tags, and a
// malformed one throws.
std::vector<VlanTag> parse_tags(std::string_view text) {
  std::vector<VlanTag> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string one(text.substr(pos, dot - pos));
    unsigned vid = 0, pcp = 0;
    char kind = 0, tail = 0;
    // "c300" converts two fields and "c300p5" four, so "c300p", with three, is refused. The digit
    // test on the second character is needed because %u alone would take a blank or a sign there.
    const int n = std::sscanf(one.c_str(), "%c%u%c%u", &kind, &vid, &tail, &pcp);
    const bool ok = (kind == 'c' || kind == 's') && one.size() > 1 && std::isdigit(static_cast<unsigned char>(one[1])) &&
                    ((n == 2) || (n == 4 && tail == 'p' && pcp <= 7 && one.find('p') != std::string::npos &&
                                  std::isdigit(static_cast<unsigned char>(one.back())))) &&
                    vid <= 4095;
    if (!ok) throw std::invalid_argument("a tag is c<VID> or s<VID>, optionally p<PCP>: '" + one + "'");
    out.push_back(kind == 'c' ? c_tag(static_cast<uint16_t>(vid), static_cast<uint8_t>(pcp))
                              : s_tag(static_cast<uint16_t>(vid), static_cast<uint8_t>(pcp)));
    pos = dot + 1;
    // Without this test "c100." would pass: pos would equal the size and the loop would simply
    // end. With no dot left, dot is the size itself, so the last tag doesn't trip it.
    if (dot + 1 == text.size()) throw std::invalid_argument("a tag list ends with '.'");
  }
  return out;
}

std::string tags_text(const std::vector<VlanTag>& tags) {
  std::string s;
  for (const auto& t : tags) {
    if (!s.empty()) s += '.';
    s += fmt::format("{}{}", t.tpid == kSTag ? 's' : 'c', t.vid());
    if (t.pcp()) s += fmt::format("p{}", t.pcp());
  }
  return s;
}

// The layout must match the offsets decode() reads: one byte of subtype at 14, then four two-byte
// fields at 15, 17, 19 and 21.
Bytes header_bytes(const Header& h) {
  Bytes b{h.subtype};
  put16(b, h.length);
  put16(b, h.version);
  put16(b, h.channel);
  put16(b, h.info);
  return b;
}

Bytes encap(const Mac& dst, const Mac& src, const Header& h, const Bytes& inner) {
  Bytes f(dst.begin(), dst.end());
  f.reserve(14 + kHeaderLen + inner.size());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, kEthertype);
  const Bytes hb = header_bytes(h);
  f.insert(f.end(), hb.begin(), hb.end());
  f.insert(f.end(), inner.begin(), inner.end());
  pad_frame(f);
  return f;
}

// Length and version are left unchecked on purpose of the caller: from_host() tests them so that a
// bad header is recorded, not silently lost. The inner frame runs to the end of the buffer, so any
// padding after it is included.
std::optional<Decoded> decode(const Bytes& f) {
  if (f.size() < 14 + kHeaderLen || be16(f, 12) != kEthertype || f[14] != kSubtypeEncap) return std::nullopt;
  Decoded d;
  d.header = {f[14], be16(f, 15), be16(f, 17), be16(f, 19), be16(f, 21)};
  d.inner.assign(f.begin() + 14 + kHeaderLen, f.end());
  return d;
}

// A tag counts only when all four of its bytes are present, so a frame cut inside a tag yields
// just the whole ones before it.
std::vector<VlanTag> tags_of(const Bytes& f) {
  std::vector<VlanTag> out;
  for (size_t at = 12; f.size() >= at + 4 && is_tag_type(be16(f, at)); at += 4) out.push_back({be16(f, at), be16(f, at + 2)});
  return out;
}

// The new tags go straight after the two MACs, outside any the frame has: pushing s200 on a frame
// with c100 gives s200.c100. A frame too short to hold both MACs comes back unchanged.
Bytes push_tags(const Bytes& f, const std::vector<VlanTag>& tags) {
  if (f.size() < 12) return f;
  Bytes out(f.begin(), f.begin() + 12);
  out.reserve(f.size() + 4 * tags.size());
  for (const auto& t : tags) {
    put16(out, t.tpid);
    put16(out, t.tci);
  }
  out.insert(out.end(), f.begin() + 12, f.end());
  return out;
}

Bytes pop_tags(const Bytes& f, size_t n) {
  const size_t have = tags_of(f).size();
  // Capped at the tags present, so asking for too many never cuts into the payload.
  n = std::min(n, have);
  if (n == 0) return f;
  Bytes out(f.begin(), f.begin() + 12);
  out.insert(out.end(), f.begin() + 12 + 4 * n, f.end());
  return out;
}

const char* protocol_name(Protocol p) {
  switch (p) {
    case Protocol::Eapol: return "EAPOL";
    case Protocol::Pppoe: return "PPPoE";
    case Protocol::Dhcp4: return "DHCPv4";
    case Protocol::Dhcp6: return "DHCPv6";
    case Protocol::Other: break;
  }
  return "other";
}

// Only the client's direction counts, DHCPv4 from 68 to 67 and DHCPv6 from 546 to 547. A server's
// reply sent in by a subscriber is Other and so misses the per-protocol redirects.
Protocol classify_upstream(const Bytes& f) {
  const size_t at = type_at(f);
  if (at == 0) return Protocol::Other;
  const uint16_t type = be16(f, at);
  if (type == kEapol) return Protocol::Eapol;
  if (type == kPppoeDiscovery) return Protocol::Pppoe;
  const auto ports = udp_ports(f, at);
  if (!ports) return Protocol::Other;
  if (type == kIpv4 && *ports == std::pair<uint16_t, uint16_t>{68, 67}) return Protocol::Dhcp4;
  if (type == kIpv6 && *ports == std::pair<uint16_t, uint16_t>{546, 547}) return Protocol::Dhcp6;
  return Protocol::Other;
}

Protocol classify_network(const Bytes& f) {
  const size_t at = type_at(f);
  if (at == 0) return Protocol::Other;
  const uint16_t type = be16(f, at);
  if (type == kPppoeDiscovery) {
    // The server's half of discovery: PADO, PADS, PADT.
    if (f.size() < at + 4) return Protocol::Other;
    // The code follows the two type bytes and the version/type byte, at offset 15 when untagged. A
    // client's PADI or PADR arriving from the network is Other.
    const uint8_t code = f[at + 3];
    return code == 0x07 || code == 0x65 || code == 0xA7 ? Protocol::Pppoe : Protocol::Other;
  }
  const auto ports = udp_ports(f, at);
  if (!ports) return Protocol::Other;
  if (type == kIpv4 && *ports == std::pair<uint16_t, uint16_t>{67, 68}) return Protocol::Dhcp4;
  // Kea6 answers a relayed message from 547 to 547.
  if (type == kIpv6 && ports->first == 547 && (ports->second == 546 || ports->second == 547)) return Protocol::Dhcp6;
  return Protocol::Other;
}

}  // namespace umt

namespace {

// Splits "eth0,chan=1025,tags=c100" into the name "eth0" and two pairs. A value may itself hold
// '=', as only the first one splits; a trailing comma leaves an empty item, which throws.
std::vector<std::pair<std::string, std::string>> split_spec(std::string_view text, std::string* first) {
  std::vector<std::pair<std::string, std::string>> kv;
  size_t pos = 0, comma = text.find(',');
  *first = std::string(text.substr(0, comma));
  while (comma != std::string_view::npos) {
    pos = comma + 1;
    comma = text.find(',', pos);
    const std::string item(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) throw std::invalid_argument("expected key=value: '" + item + "'");
    kv.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return kv;
}

uint16_t parse_u16(const std::string& v) {
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. errno is cleared first
  // because strtoul sets it only on overflow, and a leading minus is refused since strtoul would
  // wrap it round.
  const unsigned long n = std::strtoul(v.c_str(), &end, 0);
  if (v.empty() || v[0] == '-' || *end || errno || n > 0xFFFF) throw std::invalid_argument("not a 16-bit number: '" + v + "'");
  return static_cast<uint16_t>(n);
}

Redirect parse_redirect(const std::string& v) {
  if (v == "umt") return Redirect::Umt;
  if (v == "pass") return Redirect::Pass;
  if (v == "drop") return Redirect::Drop;
  throw std::invalid_argument("a redirect is umt, pass or drop: '" + v + "'");
}

// Interface names become socket addresses only, but keep them to what ip(8) makes.
void check_ifname(const std::string& name) {
  // An empty name passes, and open_port() takes it to mean a virtual port. The length must stay
  // below IFNAMSIZ to leave room for the terminating zero.
  const bool ok = name.size() < IFNAMSIZ && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
                  });
  if (!ok) throw std::invalid_argument("not an interface name: '" + name + "'");
}

}  // namespace

// Keys not given keep the defaults of SubPortConfig, and when a key is repeated the last one wins.
SubPortConfig parse_sub_port(std::string_view text) {
  SubPortConfig c;
  for (const auto& [k, v] : split_spec(text, &c.ifname)) {
    if (k == "chan") c.channel = parse_u16(v);
    else if (k == "info") c.channel_info = parse_u16(v);
    else if (k == "tags") c.tags = umt::parse_tags(v);
    else if (k == "ns") c.netns = v;
    else if (k == "eapol") c.eapol = parse_redirect(v);
    else if (k == "pppoe") c.pppoe = parse_redirect(v);
    else if (k == "dhcp4") c.dhcp4 = parse_redirect(v);
    else if (k == "dhcp6") c.dhcp6 = parse_redirect(v);
    else throw std::invalid_argument("unknown key '" + k + "'");
  }
  check_ifname(c.ifname);
  if (c.channel & umt::kNetworkBit) throw std::invalid_argument("a subscriber channel has bit 0x8000 clear");
  return c;
}

NniPortConfig parse_nni_port(std::string_view text) {
  NniPortConfig c;
  for (const auto& [k, v] : split_spec(text, &c.ifname)) {
    if (k == "tags") c.tags = umt::parse_tags(v);
    else if (k == "ns") c.netns = v;
    else throw std::invalid_argument("unknown key '" + k + "'");
  }
  check_ifname(c.ifname);
  return c;
}

// A port with sockets of its own, or a virtual one with a sink.
struct UmtTunnel::Port {
  std::string ifname;
  FrameSink sink;
  // The receive thread owns rx; frames leave from any thread, so tx is a
  // second socket used one sender at a time.
  std::unique_ptr<common::net::RawSocket> rx, tx;
  std::mutex tx_m;
  std::atomic<uint64_t> send_failures{0};
  common::OwnedThread thread;

  // Joined before the members are destroyed, because the receive loop uses rx through a plain
  // pointer.
  ~Port() { thread.join(); }
  void send(const Bytes& f) {
    // A sink is called without tx_m, so it may be entered by several threads at once and must
    // guard its own state.
    if (sink) {
      sink(f);
      return;
    }
    std::lock_guard g(tx_m);
    if (tx->send(f) != 0) ++send_failures;
  }
};

UmtTunnel& UmtTunnel::attach(Device& olt, TunnelConfig c) {
  auto t = std::make_unique<UmtTunnel>(olt, std::move(c));
  // Taken before the move, which leaves t empty; the device owns the tunnel from then on, so the
  // reference is good only as long as the device keeps it.
  UmtTunnel& ref = *t;
  olt.add(std::move(t));
  return ref;
}

// The record limit is read from c_, as c has already been moved from; this relies on c_ being
// declared before records_.
UmtTunnel::UmtTunnel(Device& olt, TunnelConfig c) : olt_(olt), c_(std::move(c)), records_(c_.keep_records) {}

UmtTunnel::~UmtTunnel() { stop(); }

void UmtTunnel::stop() {
  // The pointers are copied under m_ but joined without it: a receive thread may be waiting for m_
  // in from_subscriber() or from_nni(), and a join under the lock would never end.
  std::vector<Port*> ports;
  {
    std::lock_guard g(m_);
    for (auto& p : subs_) ports.push_back(p.get());
    if (nni_) ports.push_back(nni_.get());
  }
  for (Port* p : ports) p->thread.join();
}

// An empty interface name gives a virtual port with neither sockets nor thread; its frames come in
// through subscriber_input() or nni_input(). Otherwise both sockets are open before the thread
// starts, and a failure throws with nothing left running.
std::unique_ptr<UmtTunnel::Port> UmtTunnel::open_port(const std::string& ifname, const std::string& netns,
                                                      FrameSink sink, std::function<void(const Bytes&)> on_rx) {
  auto p = std::make_unique<Port>();
  p->ifname = ifname;
  if (ifname.empty()) {
    if (!sink) throw std::invalid_argument("a virtual port needs a sink");
    p->sink = std::move(sink);
    return p;
  }
  const std::string ns = netns.empty() ? olt_.emulator().options().netns : netns;
  // Bound to the local experimental EtherType 0x88B5, which nothing here
  // sends, so the send-only socket queues no copies of the port's traffic.
  p->tx = std::make_unique<common::net::RawSocket>(ifname, 0x88B5, ns);
  p->rx = std::make_unique<common::net::RawSocket>(ifname, 0, ns);
  for (auto* sock : {p->tx.get(), p->rx.get()})
    if (const int e = sock->open(); e != 0)
      throw std::runtime_error(fmt::format("cannot open a raw socket on {}: {}", ifname, std::strerror(e)));
  // Bounded receives, so stop is seen.
  p->rx->set_receive_timeout(std::chrono::milliseconds(20));
  p->rx->set_receive_buffer(4 << 20);
  // The socket lives on the heap, so this pointer stays good when the Port's owner is later moved
  // into the tunnel's table.
  common::net::RawSocket* rx = p->rx.get();
  // Linux allows 15 characters in a thread name: 4 for "umt " and up to 11 of the interface's.
  p->thread = common::OwnedThread("umt " + ifname.substr(0, 11), [rx, on_rx](std::stop_token st) {
    std::vector<uint8_t> buf(9216 + 4);
    while (!st.stop_requested()) {
      const auto got = rx->receive(buf);
      // An empty receive, as after the 20 ms timeout, goes back to the stop test.
      if (got.size == 0) continue;
      on_rx(Bytes(buf.begin(), buf.begin() + static_cast<long>(got.size)));
    }
  });
  return p;
}

size_t UmtTunnel::add_sub_port(SubPortConfig c, FrameSink virtual_sink) {
  if (c.channel & umt::kNetworkBit) throw std::invalid_argument("a subscriber channel has bit 0x8000 clear");
  size_t index;
  {
    std::lock_guard g(m_);
    if (by_channel_.count(c.channel)) throw std::invalid_argument(fmt::format("channel {} is taken", c.channel));
    index = sub_cfg_.size();
    // Reserved first: the port's thread may deliver before it is stored.
    sub_cfg_.push_back(c);
    by_channel_[c.channel] = index;
    // The null entry keeps the index aligned with sub_cfg_. Until the port is stored, from_host()
    // treats its channel as unknown and flooding skips it.
    subs_.push_back(nullptr);
  }
  std::unique_ptr<Port> p;
  try {
    p = open_port(c.ifname, c.netns, std::move(virtual_sink), [this, index](const Bytes& f) { from_subscriber(index, f); });
  } catch (...) {
    // Freeing the channel lets a later call use it again, while keeping the slot leaves the other
    // ports' indexes unchanged.
    std::lock_guard g(m_);
    by_channel_.erase(c.channel);  // the slot stays, unreachable
    throw;
  }
  std::lock_guard g(m_);
  subs_[index] = std::move(p);
  return index;
}

void UmtTunnel::set_nni_port(NniPortConfig c, FrameSink virtual_sink) {
  {
    std::lock_guard g(m_);
    if (nni_cfg_) throw std::logic_error("the tunnel has its NNI port");
    // Set before the port opens, because its receive thread may call from_nni() at once, and that
    // reads these tags.
    nni_cfg_ = c;
  }
  auto p = open_port(c.ifname, c.netns, std::move(virtual_sink), [this](const Bytes& f) { from_nni(f); });
  std::lock_guard g(m_);
  nni_ = std::move(p);
}

void UmtTunnel::subscriber_input(size_t port, const Bytes& frame) {
  {
    // Checked in a scope of its own: from_subscriber() locks m_ again, which would deadlock if it
    // were still held.
    std::lock_guard g(m_);
    if (port >= subs_.size() || !subs_[port] || !subs_[port]->sink) throw std::invalid_argument("not a virtual port");
  }
  from_subscriber(port, frame);
}

void UmtTunnel::nni_input(const Bytes& frame) {
  {
    std::lock_guard g(m_);
    if (!nni_ || !nni_->sink) throw std::invalid_argument("not a virtual NNI port");
  }
  from_nni(frame);
}

void UmtTunnel::set_faults(const TunnelFaults& f) {
  std::lock_guard g(m_);
  faults_ = f;
  // Counting restarts, so a drop_every of 3 hits the third, sixth and ninth frames after this
  // call.
  host_frames_ = 0;
}

void UmtTunnel::set_data_path(bool on) {
  std::lock_guard g(m_);
  c_.data_path = on;
}

void UmtTunnel::set_host(const Mac& host) {
  std::lock_guard g(m_);
  c_.host = host;
}

std::vector<TunnelRecord> UmtTunnel::records() const {
  std::lock_guard g(m_);
  return records_.items();
}

size_t UmtTunnel::record_count() const {
  std::lock_guard g(m_);
  return records_.count();
}

void UmtTunnel::clear_records() {
  std::lock_guard g(m_);
  records_.clear();
}

// Looks through the records already kept before it waits, then again on each new one; returns the
// record's index, or -1 at the limit. The predicate runs under m_, so it must not call back into
// the tunnel. Passing an earlier record_count() as `from` skips what came before.
int UmtTunnel::wait_record(const std::function<bool(const TunnelRecord&)>& pred, std::chrono::milliseconds limit,
                           size_t from) const {
  std::unique_lock lk(m_);
  int found = -1;
  cv_.wait_for(lk, limit, [&] {
    for (size_t i = std::max(from, records_.first()); i < records_.count(); ++i)
      if (pred(*records_.at(i))) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

TunnelCounters UmtTunnel::counters() const {
  std::lock_guard g(m_);
  return counters_;
}

// Stamps the time itself, overwriting what the caller set, and wakes wait_record().
void UmtTunnel::record(TunnelRecord r) {
  // Under m_.
  r.at = std::chrono::steady_clock::now();
  records_.add(std::move(r));
  cv_.notify_all();
}

// Claims only encapsulated frames addressed to this OLT. One with a wrong length or version field
// is still claimed, so that from_host() can record it as BadHeader.
bool UmtTunnel::on_frame(Device& dev, const Frame& f) {
  if (f.ethertype() != umt::kEthertype || f.bytes.size() < 14 + umt::kHeaderLen || f.bytes[14] != umt::kSubtypeEncap ||
      f.dst() != dev.mac())
    return false;
  from_host(f);
  return true;
}

void UmtTunnel::from_host(const Frame& f) {
  auto d = umt::decode(f.bytes);
  if (!d) return;
  const uint16_t chan = d->header.channel;
  // The top bit picks the side: channel 0x8000 goes to the NNI, while 1025 (0x0401) is looked up
  // among the subscriber ports.
  const bool network = chan & umt::kNetworkBit;
  TunnelRecord r{network ? TunnelDirection::ToNni : TunnelDirection::Down, TunnelOutcome::Sent, chan,
                 umt::tags_of(d->inner), f.bytes};
  Port* out = nullptr;
  size_t pop = 0;
  {
    std::lock_guard g(m_);
    // With no host configured, the sender of the first decoded frame becomes the host, even if its
    // header is then rejected; later senders don't replace it.
    if (!c_.host) c_.host = f.src();
    // Stays null unless a destination was found, so the tag check below runs only for frames that
    // have a port.
    const std::vector<umt::VlanTag>* want = nullptr;
    if (d->header.length != umt::kLength || d->header.version != umt::kVersion) {
      r.outcome = TunnelOutcome::BadHeader;
    } else if (network) {
      if (!nni_) r.outcome = TunnelOutcome::NoNniPort;
      else out = nni_.get(), want = &nni_cfg_->tags;
    } else if (auto it = by_channel_.find(chan); it == by_channel_.end() || !subs_[it->second]) {
      r.outcome = TunnelOutcome::UnknownChannel;
    } else {
      r.port = static_cast<int>(it->second);
      out = subs_[it->second].get();
      want = &sub_cfg_[it->second].tags;
    }
    if (want) {
      // assumption: the OLT matches a service by tag type and VID; priority is the relay's to set.
      bool match = r.tags.size() >= want->size();
      // Compared from the outermost tag inwards. Tags beyond the port's own are allowed and stay
      // on: for a port with c100, a frame with c100.c5 matches and leaves with c5. A port without
      // tags accepts any frame as it is.
      for (size_t i = 0; match && i < want->size(); ++i)
        match = r.tags[i].tpid == (*want)[i].tpid && r.tags[i].vid() == (*want)[i].vid();
      if (!match) {
        r.outcome = TunnelOutcome::TagMismatch;
        out = nullptr;
      }
      pop = want->size();
    }
    if (out) ++(network ? counters_.to_nni : counters_.down);
    else ++counters_.rejected;
    record(r);
  }
  // Sent with m_ released, since a sink may answer straight into the tunnel. The pointer stays
  // valid because ports are not removed while the tunnel lives.
  if (out) out->send(umt::pop_tags(d->inner, pop));
}

void UmtTunnel::from_subscriber(size_t port, const Bytes& frame) {
  if (frame.size() < 14) return;
  const umt::Protocol proto = umt::classify_upstream(frame);
  umt::Header h;
  Bytes inner;
  Port* bridge_to = nullptr;
  {
    std::lock_guard g(m_);
    const SubPortConfig& c = sub_cfg_[port];
    Mac src{};
    std::copy(frame.begin() + 6, frame.begin() + 12, src.begin());
    // Group addresses, with the lowest bit of the first byte set, are never a station's own and
    // are not learned. A MAC seen on another port moves there, and redirected frames teach as
    // well, so later bridging down finds the client.
    if (!(src[0] & 1)) learned_[src] = port;
    Redirect rd = Redirect::Pass;
    switch (proto) {
      case umt::Protocol::Eapol: rd = c.eapol; break;
      case umt::Protocol::Pppoe: rd = c.pppoe; break;
      case umt::Protocol::Dhcp4: rd = c.dhcp4; break;
      case umt::Protocol::Dhcp6: rd = c.dhcp6; break;
      case umt::Protocol::Other: break;
    }
    // Tested first, so redirected protocols reach the host even with the data path off or no NNI
    // port. Passed ones need both.
    if (rd == Redirect::Umt) {
      h.channel = c.channel;
      h.info = c.channel_info;
      inner = umt::push_tags(frame, c.tags);
    } else if (rd == Redirect::Drop || !c_.data_path || !nni_) {
      ++counters_.filtered;
      return;
    } else {
      ++counters_.bridged_up;
      bridge_to = nni_.get();
    }
  }
  // A bridged frame leaves as it came, without the port's tags; only the copy for the host carries
  // them.
  if (bridge_to) bridge_to->send(frame);
  else to_host(TunnelDirection::Up, static_cast<int>(port), h, inner);
}

void UmtTunnel::from_nni(const Bytes& frame) {
  if (frame.size() < 14) return;
  // network_redirect is fixed at construction.
  if (c_.network_redirect && umt::classify_network(frame) != umt::Protocol::Other) {
    Bytes inner;
    {
      std::lock_guard g(m_);
      inner = umt::push_tags(frame, nni_cfg_->tags);
    }
    to_host(TunnelDirection::FromNni, -1, {umt::kSubtypeEncap, umt::kLength, umt::kVersion, umt::kNetworkChannel, umt::kNetworkInfo},
            inner);
    return;
  }
  std::vector<Port*> out;
  {
    std::lock_guard g(m_);
    if (!c_.data_path) {
      ++counters_.filtered;
      return;
    }
    Mac dst{};
    std::copy(frame.begin(), frame.begin() + 6, dst.begin());
    auto it = learned_.find(dst);
    // A learned port that was never stored falls through to flooding.
    if (it != learned_.end() && subs_[it->second]) {
      out.push_back(subs_[it->second].get());
    } else {
      // Broadcast, multicast and unknown unicast reach every subscriber port.
      for (auto& p : subs_)
        if (p) out.push_back(p.get());
    }
    // Counts copies, not frames: a broadcast to four ports adds 4.
    counters_.bridged_down += out.size();
  }
  for (Port* p : out) p->send(frame);
}

void UmtTunnel::to_host(TunnelDirection dir, int port, umt::Header h, const Bytes& inner) {
  Bytes f;
  int copies = 1;
  common::Clock::duration delay{};
  {
    std::lock_guard g(m_);
    TunnelRecord r{dir, TunnelOutcome::Sent, h.channel, umt::tags_of(inner), {}, port};
    // Leaves before host_frames_ moves on, so frames sent while no host is known don't shift which
    // ones the faults hit. They still count as fault_drops.
    if (!c_.host) {
      r.outcome = TunnelOutcome::NoHost;
      ++counters_.fault_drops;
      record(std::move(r));
      return;
    }
    const uint64_t n = ++host_frames_;
    // 0 turns a fault off. Both directions share the one count, so frames from the NNI move the
    // turn of upstream ones.
    const auto every = [n](unsigned k) { return k != 0 && n % k == 0; };
    if (faults_.length) h.length = *faults_.length;
    if (faults_.version) h.version = *faults_.version;
    if (faults_.channel && dir == TunnelDirection::Up) h.channel = *faults_.channel;
    r.channel = h.channel;
    f = umt::encap(*c_.host, faults_.olt_mac.value_or(olt_.mac()), h, inner);
    r.frame = f;
    // Dropping wins over delay and duplication: with drop_every 2 and delay_every 4, frame 4 is
    // dropped and no frame is ever delayed. Delay and duplication can meet, and then both copies
    // are late.
    if (every(faults_.drop_every)) {
      r.outcome = TunnelOutcome::Dropped;
      copies = 0;
      ++counters_.fault_drops;
    } else if (every(faults_.delay_every)) {
      r.outcome = TunnelOutcome::Delayed;
      delay = faults_.delay;
    }
    if (copies && every(faults_.duplicate_every)) copies = 2;
    // A duplicated frame counts once, and a dropped one only as a fault drop.
    if (copies) ++(dir == TunnelDirection::Up ? counters_.up : counters_.from_nni);
    record(std::move(r));
  }
  Emulator& emu = olt_.emulator();
  for (int i = 0; i < copies; ++i) {
    // The delayed call holds its own copy of the frame, as this function has returned by then, but
    // only a reference to the emulator, which must outlive its pending timers.
    if (delay > common::Clock::duration::zero())
      emu.after(std::chrono::duration_cast<std::chrono::microseconds>(delay), [&emu, f] { emu.inject(f); });
    else
      emu.inject(f);
  }
}

}  // namespace testkit::emu
