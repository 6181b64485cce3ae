/*
 * Drives many simulated DHCPv4 or EAP-MD5 clients through a tunnel and measures how fast their
 * sessions complete. SwarmBase keeps a window of clients in flight: start begins the first ones
 * and each finish begins the next, so progress comes from arriving frames, not from a thread here.
 * A derived swarm supplies begin, which sends a client's opening frame, and on_frame, which finds
 * the client by MAC address, answers it and calls finish at the final message. The DHCP server at
 * the end answers from the network side. Progress shared between threads is guarded by m_, which
 * is released before a frame is sent.
 */
#include "testing/emulator/umt_load.h"
#include "testing/emulator/wire_bytes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace testkit::emu {
namespace {

using wire::be16;
using wire::be32;
using wire::put16;
using wire::put32;
using umt::type_at;

// One's complement sum over big-endian words. Carries are folded back until none is left: 0x1FFFE
// becomes 0xFFFF, whose complement is 0.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

const Mac kPaeGroup{0x01, 0x80, 0xC2, 0x00, 0x00, 0x03};
constexpr uint8_t kEapolVersion = 2;
constexpr uint8_t kEapRequest = 1, kEapResponse = 2, kEapSuccess = 3, kEapFailure = 4;
constexpr uint8_t kEapIdentity = 1, kEapMd5 = 4;

Bytes eapol(const Mac& src, uint8_t type, const Bytes& body) {
  Bytes f(kPaeGroup.begin(), kPaeGroup.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, umt::kEapol);
  f.push_back(kEapolVersion);
  f.push_back(type);
  // Written before padding and counting the body alone, so a receiver can tell the body from the
  // filler behind it.
  put16(f, static_cast<uint16_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  pad_frame(f);
  return f;
}

Bytes eap_response(uint8_t id, uint8_t type, const Bytes& data) {
  Bytes b{kEapResponse, id};
  // The 5 covers code, identifier, the length field itself and the type; a 4-byte identity gives
  // 9.
  put16(b, static_cast<uint16_t>(5 + data.size()));
  b.push_back(type);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

double SwarmFigures::per_second() const {
  const double s = std::chrono::duration<double>(elapsed).count();
  // Zero before any time has passed, which avoids a division by zero.
  return s > 0 ? static_cast<double>(done) / s : 0;
}

// m.options holds ready code-length-value bytes without the message type or the end marker, since
// both are added here. Op 2 makes it a server's frame: ip_src also goes into siaddr and the ports
// become 67 to 68 instead of 68 to 67.
Bytes dhcp4_frame(const Mac& dst, const Mac& src, uint32_t ip_src, uint32_t ip_dst, const Dhcp4& m) {
  Bytes bootp{m.op, 1, 6, 0};
  put32(bootp, m.xid);
  put16(bootp, 0);
  put16(bootp, 0);  // no broadcast flag: answers go unicast to chaddr
  put32(bootp, 0);
  put32(bootp, m.yiaddr);
  put32(bootp, m.op == 2 ? ip_src : 0);
  put32(bootp, 0);
  bootp.insert(bootp.end(), m.chaddr.begin(), m.chaddr.end());
  // chaddr ends at byte 34; the zeros up to 236 cover its padding and the unused server and file
  // names, so the magic cookie lands where parse_dhcp4 looks for it.
  bootp.resize(236, 0);
  bootp.insert(bootp.end(), {99, 130, 83, 99, 53, 1, m.type});
  bootp.insert(bootp.end(), m.options.begin(), m.options.end());
  bootp.push_back(255);

  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, umt::kIpv4);
  Bytes ip{0x45, 0};
  put16(ip, static_cast<uint16_t>(20 + 8 + bootp.size()));
  ip.insert(ip.end(), {0, 0, 0, 0, 64, 17, 0, 0});
  put32(ip, ip_src);
  put32(ip, ip_dst);
  // Must run while bytes 10 and 11 are still zero, as the sum may not include an earlier checksum.
  const uint16_t c = ip_checksum(ip.data(), ip.size());
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  f.insert(f.end(), ip.begin(), ip.end());
  put16(f, m.op == 2 ? 67 : 68);
  put16(f, m.op == 2 ? 68 : 67);
  put16(f, static_cast<uint16_t>(8 + bootp.size()));
  // Zero means no UDP checksum, which IPv4 permits.
  put16(f, 0);
  f.insert(f.end(), bootp.begin(), bootp.end());
  return f;
}

// Gives nullopt for anything but an IPv4 UDP frame with the DHCP cookie, well-formed options and a
// message type. The type is taken out of the options, so that they can go back into dhcp4_frame
// without a second one.
std::optional<Dhcp4> parse_dhcp4(const Bytes& f) {
  const size_t at = type_at(f);
  if (at == 0 || be16(f, at) != umt::kIpv4) return std::nullopt;
  const size_t ip = at + 2;
  if (f.size() < ip + 20 || (f[ip] >> 4) != 4 || f[ip + 9] != 17) return std::nullopt;
  // The low nibble counts 32-bit words: 0x45 puts UDP 20 bytes after the IP header's start.
  const size_t udp = ip + 4 * (f[ip] & 0x0F);
  const size_t b = udp + 8;
  if (f.size() < b + 240 || be32(f, b + 236) != 0x63825363) return std::nullopt;
  Dhcp4 m;
  m.op = f[b];
  m.xid = be32(f, b + 4);
  m.yiaddr = be32(f, b + 16);
  std::copy(f.begin() + static_cast<long>(b + 28), f.begin() + static_cast<long>(b + 34), m.chaddr.begin());
  m.type = 0;
  for (size_t i = b + 240; i < f.size() && f[i] != 255;) {
    // A pad option is a single byte without a length.
    if (f[i] == 0) {
      ++i;
      continue;
    }
    // The first test keeps the read of the length byte inside the frame; the second does the same
    // for the value.
    if (i + 2 > f.size() || i + 2 + f[i + 1] > f.size()) return std::nullopt;
    if (f[i] == 53 && f[i + 1] == 1) m.type = f[i + 2];
    else m.options.insert(m.options.end(), f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + 2 + f[i + 1]));
    i += 2 + f[i + 1];
  }
  if (m.type == 0) return std::nullopt;
  return m;
}

// Returns the value of the first match, and empty both for a missing option and for one of length
// zero. The walk trusts the length bytes and knows no pads, which holds for options from
// parse_dhcp4.
Bytes dhcp4_option(const Dhcp4& m, uint8_t code) {
  for (size_t i = 0; i + 2 <= m.options.size(); i += 2 + m.options[i + 1])
    if (m.options[i] == code) return Bytes(m.options.begin() + static_cast<long>(i + 2),
                                           m.options.begin() + static_cast<long>(i + 2 + m.options[i + 1]));
  return {};
}

// MD5 over identifier, secret and challenge, in that order; changing the order changes the digest
// and the authenticator refuses it.
Bytes eap_md5_response(uint8_t identifier, const std::string& secret, const Bytes& challenge) {
  Bytes in{identifier};
  in.insert(in.end(), secret.begin(), secret.end());
  in.insert(in.end(), challenge.begin(), challenge.end());
  Bytes out(16);
  unsigned len = 0;
  if (EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != 16)
    throw std::runtime_error("MD5 failed");
  return out;
}

SwarmBase::SwarmBase(UmtTunnel& t, SwarmPorts p)
    : t_(t), p_(p), finished_(p.clients, false), began_(p.clients), ended_(p.clients) {
  // Clients are spread by k % ports, which needs a nonzero divisor.
  if (p_.ports == 0) throw std::invalid_argument("a swarm needs a port");
  if (p_.clients > 0xFFFFFF) throw std::invalid_argument("at most 2^24 clients");
}

// Called from the derived constructors' bodies, when the members their on_frame uses already
// exist. The callback holds this, so the swarm must live as long as the tunnel can call it.
void SwarmBase::add_ports() {
  for (size_t i = 0; i < p_.ports; ++i) {
    tags_.push_back({umt::c_tag(static_cast<uint16_t>(p_.first_vid + i))});
    SubPortConfig c;
    c.channel = static_cast<uint16_t>(p_.first_channel + i);
    c.tags = tags_.back();
    c.dhcp4 = p_.dhcp4;
    port_index_.push_back(t_.add_sub_port(c, [this, i](const Bytes& f) { on_frame(i, f); }));
  }
}

// Adds k to the low three bytes as one number: a first address ending 00:00:FE gives client 3 the
// ending 00:01:01. The sum must stay within 24 bits, because client_of subtracts without wrapping.
Mac SwarmBase::client_mac(size_t k) const {
  Mac m = p_.first_mac;
  const uint32_t base = static_cast<uint32_t>(m[3] << 16 | m[4] << 8 | m[5]) + static_cast<uint32_t>(k);
  m[3] = static_cast<uint8_t>(base >> 16);
  m[4] = static_cast<uint8_t>(base >> 8);
  m[5] = static_cast<uint8_t>(base);
  return m;
}

// Uses the same spread as send: with 3 ports, client 7 sits on port 1.
uint16_t SwarmBase::client_channel(size_t k) const { return static_cast<uint16_t>(p_.first_channel + k % p_.ports); }

long SwarmBase::client_of(const Mac& m) const {
  const Mac b = p_.first_mac;
  if (!std::equal(m.begin(), m.begin() + 3, b.begin())) return -1;
  const long k = static_cast<long>(m[3] << 16 | m[4] << 8 | m[5]) - static_cast<long>(b[3] << 16 | b[4] << 8 | b[5]);
  return k >= 0 && static_cast<size_t>(k) < p_.clients ? k : -1;
}

void SwarmBase::send(size_t k, const Bytes& f) { t_.subscriber_input(port_index_[k % p_.ports], f); }

void SwarmBase::start() {
  std::vector<size_t> first;
  {
    std::lock_guard g(m_);
    t0_ = std::chrono::steady_clock::now();
    // A window of 0 counts as 1, otherwise no client would start and none could finish to start
    // the next.
    while (next_ < p_.clients && next_ < std::max<size_t>(1, p_.window)) {
      began_[next_] = t0_;
      first.push_back(next_++);
    }
  }
  // Outside the lock, because an answer delivered from within begin would reach finish, which
  // takes m_.
  for (size_t k : first) begin(k);
}

// Ends session k once; repeated final messages change nothing, so they cannot start extra clients.
// With 10 clients and a window of 4, start begins 0 to 3 and the first finish begins 4.
void SwarmBase::finish(size_t k, bool ok) {
  std::optional<size_t> next;
  {
    std::lock_guard g(m_);
    if (finished_[k]) return;
    finished_[k] = true;
    ++(ok ? done_ : failed_);
    const auto now = std::chrono::steady_clock::now();
    // A failed client keeps the default time point, by which session_times leaves it out.
    if (ok) ended_[k] = now;
    if (done_ + failed_ == p_.clients) t1_ = now;
    if (next_ < p_.clients) {
      began_[next_] = now;
      next = next_++;
    }
  }
  cv_.notify_all();
  if (next) begin(*next);
}

// False when the limit passes first, as when some client never gets a final answer.
bool SwarmBase::wait_done(std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return done_ + failed_ == p_.clients; });
}

SwarmFigures SwarmBase::figures() const {
  std::lock_guard g(m_);
  // The end time is frozen once all clients are counted, so a later call does not lower the rate.
  const auto end = done_ + failed_ == p_.clients ? t1_ : std::chrono::steady_clock::now();
  return {done_, failed_, end - t0_};
}

std::vector<std::chrono::steady_clock::duration> SwarmBase::session_times() const {
  std::lock_guard g(m_);
  std::vector<std::chrono::steady_clock::duration> out;
  for (size_t k = 0; k < finished_.size(); ++k)
    if (finished_[k] && ended_[k] != std::chrono::steady_clock::time_point{}) out.push_back(ended_[k] - began_[k]);
  return out;
}

DhcpSwarm::DhcpSwarm(UmtTunnel& t, SwarmPorts p) : SwarmBase(t, p), yiaddr_(p.clients, 0), requested_(p.clients, false) {
  add_ports();
}

// One entry per client, in client order, empty while unfinished or when the address is 0;
// 0x0A000105 reads 10.0.1.5.
std::vector<std::string> DhcpSwarm::addresses() const {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (size_t k = 0; k < yiaddr_.size(); ++k) {
    const uint32_t a = finished_[k] ? yiaddr_[k] : 0;
    out.push_back(a ? std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
                          "." + std::to_string(a & 255)
                    : "");
  }
  return out;
}

void DhcpSwarm::begin(size_t k) {
  const Mac me = client_mac(k);
  send(k, dhcp4_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, me, 0, 0xFFFFFFFF,
                      {1, 1, static_cast<uint32_t>(k + 1), me, 0, {}}));
}

void DhcpSwarm::on_frame(size_t, const Bytes& f) {
  auto m = parse_dhcp4(f);
  if (!m || m->op != 2) return;
  const long k = client_of(m->chaddr);
  // The transaction id must be the k + 1 that begin sent, so a reply with another id is ignored.
  if (k < 0 || m->xid != static_cast<uint32_t>(k + 1)) return;
  const size_t c = static_cast<size_t>(k);
  if (m->type == 2) {  // OFFER: one REQUEST per client, however many offers come
    {
      std::lock_guard g(m_);
      if (requested_[c]) return;
      requested_[c] = true;
    }
    Bytes opts{50, 4};
    // Option 50 asks for the offered address, high byte first; option 54 below names the server
    // whose offer is taken.
    for (int s = 24; s >= 0; s -= 8) opts.push_back(static_cast<uint8_t>(m->yiaddr >> s));
    const Bytes server = dhcp4_option(*m, 54);
    if (server.size() == 4) {
      opts.insert(opts.end(), {54, 4});
      opts.insert(opts.end(), server.begin(), server.end());
    }
    send(c, dhcp4_frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, m->chaddr, 0, 0xFFFFFFFF,
                        {1, 3, m->xid, m->chaddr, 0, opts}));
  } else if (m->type == 5 || m->type == 6) {  // ACK or NAK
    {
      // Scoped so the lock is gone before finish takes it again.
      std::lock_guard g(m_);
      yiaddr_[c] = m->yiaddr;
    }
    finish(c, m->type == 5);
  }
}

EapSwarm::EapSwarm(UmtTunnel& t, SwarmPorts p, std::string identity, std::string password)
    : SwarmBase(t, p), identity_(std::move(identity)), password_(std::move(password)) {
  add_ports();
}

void EapSwarm::begin(size_t k) { send(k, eapol(client_mac(k), 1, {})); }  // EAPOL-Start

void EapSwarm::on_frame(size_t, const Bytes& f) {
  const size_t at = type_at(f);
  // at is the EtherType's offset; behind it must fit 2 bytes of type, 4 of EAPOL header and 4 of
  // EAP header.
  if (at == 0 || be16(f, at) != umt::kEapol || f.size() < at + 2 + 4 + 4) return;
  Mac dst{};
  std::copy(f.begin(), f.begin() + 6, dst.begin());
  const long k = client_of(dst);
  const size_t eap = at + 6;
  if (k < 0 || f[at + 3] != 0) return;  // EAP packets only
  const uint8_t code = f[eap], id = f[eap + 1];
  const size_t len = be16(f, eap + 2);
  // The EAP length decides where the packet ends, as the frame may carry padding.
  if (len < 4 || eap + len > f.size()) return;
  const size_t c = static_cast<size_t>(k);
  if (code == kEapSuccess || code == kEapFailure) {
    finish(c, code == kEapSuccess);
    return;
  }
  // Requests of other types get no answer.
  if (code != kEapRequest || len < 5) return;
  const uint8_t type = f[eap + 4];
  const Mac me = client_mac(c);
  if (type == kEapIdentity) {
    const std::string who = identity(c);
    send(c, eapol(me, 0, eap_response(id, kEapIdentity, Bytes(who.begin(), who.end()))));
  } else if (type == kEapMd5 && len >= 6 && f[eap + 5] + 6u <= len) {
    // The byte at eap + 5 is the challenge's size; whatever follows the challenge is ignored.
    const Bytes challenge(f.begin() + static_cast<long>(eap + 6), f.begin() + static_cast<long>(eap + 6 + f[eap + 5]));
    Bytes value{16};
    const Bytes digest = eap_md5_response(id, password_, challenge);
    value.insert(value.end(), digest.begin(), digest.end());
    send(c, eapol(me, 0, eap_response(id, kEapMd5, value)));
  }
}

InstantDhcpServer::InstantDhcpServer(UmtTunnel& t, InstantDhcpConfig c) : t_(t), c_(std::move(c)) {
  t_.set_nni_port({"", "", c_.nni_tags}, [this](const Bytes& f) { on_frame(f); });
}

uint64_t InstantDhcpServer::discovers() const {
  std::lock_guard g(m_);
  return discovers_;
}

uint64_t InstantDhcpServer::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

void InstantDhcpServer::on_frame(const Bytes& f) {
  auto m = parse_dhcp4(f);
  if (!m || m->op != 1 || (m->type != 1 && m->type != 3)) return;
  uint32_t address;
  {
    std::lock_guard g(m_);
    ++(m->type == 1 ? discovers_ : requests_);
    // A known MAC keeps its address, so DISCOVER and REQUEST get the same one. A new MAC gets the
    // first address plus the number of leases before it: the third client gets first_address + 2.
    address = leased_.try_emplace(m->chaddr, c_.first_address + static_cast<uint32_t>(leased_.size())).first->second;
  }
  Bytes opts{54, 4};
  for (int s = 24; s >= 0; s -= 8) opts.push_back(static_cast<uint8_t>(c_.server_ip >> s));
  // Lease time 0x0E10, 3600 seconds, and subnet mask 255.255.0.0.
  opts.insert(opts.end(), {51, 4, 0, 0, 0x0E, 0x10, 1, 4, 255, 255, 0, 0});
  // Option 82 comes back as sent.
  const Bytes o82 = dhcp4_option(*m, 82);
  if (!o82.empty()) {
    opts.insert(opts.end(), {82, static_cast<uint8_t>(o82.size())});
    opts.insert(opts.end(), o82.begin(), o82.end());
  }
  // A DISCOVER is answered with an OFFER (2), a REQUEST with an ACK (5); no request is refused.
  t_.nni_input(dhcp4_frame(m->chaddr, c_.mac, c_.server_ip, address,
                           {2, static_cast<uint8_t>(m->type == 1 ? 2 : 5), m->xid, m->chaddr, address, opts}));
}

}  // namespace testkit::emu
