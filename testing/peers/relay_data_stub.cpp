/*
 * Plays an EAP-MD5 authenticator on a raw packet socket. The thread in run receives a frame,
 * records it if it parses, asks the RelayDataResponder for replies and sends them. The responder
 * does no I/O: it maps one frame to zero or one reply and keeps an identifier per CPE. One mutex
 * covers the records and the responder, so tests can read results or change the script while the
 * thread runs.
 */
#include "testing/peers/relay_data_stub.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "testing/netns.h"

namespace testkit::peers {

namespace relay_stub_impl {

constexpr uint16_t kRelayDataType = 0x1738;

// 18 bytes hold six digit pairs, five colons and the terminating zero.
std::string mac_of(const uint8_t* p) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
  return buf;
}

StubBytes mac_bytes(const std::string& text) {
  StubBytes b;
  // Steps over two digits and one separator at a time; the separator itself is not checked. Text
  // that is not hex makes std::stoul throw std::invalid_argument, the same type as the size check
  // below.
  for (size_t i = 0; i + 1 < text.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  if (b.size() != 6) throw std::invalid_argument("not a MAC: " + text);
  return b;
}

// The length field counts its own four-byte header. A 16-byte MD5 challenge has 18 bytes of type
// data, so n is 22 and the field reads 00 16.
StubBytes eap_packet(uint8_t code, uint8_t id, const StubBytes& type_data) {
  const size_t n = 4 + type_data.size();
  StubBytes b{code, id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), type_data.begin(), type_data.end());
  return b;
}

}  // namespace relay_stub_impl

// Returns the first item of that type. An absent item and one of zero length both give an empty
// string; look in items to tell them apart.
std::string RelayDataFrame::item(uint8_t type) const {
  for (const auto& [t, v] : items)
    if (t == type) return v;
  return {};
}

std::optional<RelayDataFrame> parse_relay_data_frame(const StubBytes& f) {
  using namespace relay_stub_impl;
  // 14 bytes of Ethernet header and the block's four-byte length field must be there before they
  // are read.
  if (f.size() < 18) return std::nullopt;
  RelayDataFrame r;
  r.raw = f;
  r.dst = mac_of(f.data());
  r.src = mac_of(f.data() + 6);
  r.ether_type = static_cast<uint16_t>(f[12] << 8 | f[13]);
  if (r.ether_type != kRelayDataType) return std::nullopt;
  r.block_length = static_cast<uint32_t>(f[14]) << 24 | static_cast<uint32_t>(f[15]) << 16 |
                   static_cast<uint32_t>(f[16]) << 8 | f[17];
  // The block length counts its own four bytes, so 4 means no items. With a length of 10 the block
  // ends at offset 24 and the items fill 18 to 23.
  const size_t end = 14 + static_cast<size_t>(r.block_length);
  if (r.block_length < 4 || end > f.size()) return std::nullopt;
  for (size_t i = 18; i + 2 <= end;) {
    const uint8_t type = f[i];
    const size_t len = f[i + 1];
    // An item that runs past the block rejects the whole frame, so callers don't see a partly
    // filled item list.
    if (i + 2 + len > end) return std::nullopt;
    r.items.emplace_back(type, std::string(f.begin() + static_cast<long>(i + 2), f.begin() + static_cast<long>(i + 2 + len)));
    i += 2 + len;
  }
  // May be empty, and keeps any padding after the EAPOL body, so users must check its size.
  r.eapol.assign(f.begin() + static_cast<long>(end), f.end());
  return r;
}

StubBytes eap_identity_request(uint8_t id) { return relay_stub_impl::eap_packet(1, id, {1}); }

StubBytes eap_md5_request(uint8_t id, const StubBytes& challenge) {
  // The value size is a single byte, so a challenge can be at most 255 bytes long.
  StubBytes data{4, static_cast<uint8_t>(challenge.size())};
  data.insert(data.end(), challenge.begin(), challenge.end());
  return relay_stub_impl::eap_packet(1, id, data);
}

StubBytes eap_success(uint8_t id) { return relay_stub_impl::eap_packet(3, id, {}); }
StubBytes eap_failure(uint8_t id) { return relay_stub_impl::eap_packet(4, id, {}); }

StubBytes eapol_eap_frame(const std::string& to, const std::string& from, const StubBytes& eap) {
  using namespace relay_stub_impl;
  StubBytes f = mac_bytes(to);
  const StubBytes src = mac_bytes(from);
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), {0x88, 0x8E, 1, 0, static_cast<uint8_t>(eap.size() >> 8), static_cast<uint8_t>(eap.size())});
  f.insert(f.end(), eap.begin(), eap.end());
  return f;
}

StubBytes eap_md5_value(uint8_t id, const std::string& password, const StubBytes& challenge) {
  StubBytes in{id};
  in.insert(in.end(), password.begin(), password.end());
  in.insert(in.end(), challenge.begin(), challenge.end());
  StubBytes out(16);
  unsigned len = 0;
  if (EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != 16)
    throw std::runtime_error("MD5 failed");
  return out;
}

RelayDataResponder::RelayDataResponder(std::string own_mac, RelayDataScript script)
    : own_(std::move(own_mac)), script_(std::move(script)) {}

// Offsets into eapol: 1 is the EAPOL type, 4 the EAP code, 5 the identifier, 8 the EAP type, 9 the
// MD5 value size, and the value starts at 10. Frames that fit no step get no reply.
std::vector<StubBytes> RelayDataResponder::answer(const StubBytes& frame) {
  auto r = parse_relay_data_frame(frame);
  if (!r || r->eapol.size() < 4) return {};
  const std::string cpe = r->src;
  const uint8_t type = r->eapol[1];
  // A CPE seen for the first time starts at 0, so its first Identity request carries identifier 1.
  // The byte wraps from 255 to 0.
  uint8_t& next = next_id_[cpe];
  if (type == 1) {  // EAPOL-Start: a new exchange
    ++next;
    return {eapol_eap_frame(cpe, own_, eap_identity_request(next))};
  }
  // Past this point the frame is an EAP Response (code 2) long enough to hold its type byte.
  if (type != 0 || r->eapol.size() < 4 + 5 || r->eapol[4] != 2) return {};
  const uint8_t id = r->eapol[5];
  const uint8_t eap_type = r->eapol[8];
  if (eap_type == 1) {
    next = static_cast<uint8_t>(id + 1);
    return {eapol_eap_frame(cpe, own_, eap_md5_request(next, script_.challenge))};
  }
  if (eap_type != 4 || r->eapol.size() < 4 + 6) return {};
  const size_t value_len = r->eapol[9];
  // The min keeps the copy inside the frame: a claimed size of 16 with 5 bytes present gives 5
  // bytes, which then fail the comparison.
  const StubBytes value(r->eapol.begin() + 10, r->eapol.begin() + static_cast<long>(std::min(r->eapol.size(), 10 + value_len)));
  StubOutcome o = script_.then;
  // The scripted outcome is used up before the digest is compared, so a wrong digest also consumes
  // an entry.
  if (!script_.outcomes.empty()) {
    o = script_.outcomes.front();
    script_.outcomes.pop_front();
  }
  if (value != eap_md5_value(id, script_.password, script_.challenge)) o = StubOutcome::Failure;
  sent_.push_back(o);
  return {eapol_eap_frame(cpe, own_, o == StubOutcome::Success ? eap_success(id) : eap_failure(id))};
}

RelayDataStub::RelayDataStub(const std::string& netns, const std::string& ifname, RelayDataScript script)
    : own_(link_mac(netns, ifname)), responder_(own_, std::move(script)) {
  // A socket keeps the namespace it was made in.
  run_in_netns(netns, [&] {
    // Protocol 0 receives nothing until bind names the protocol and the interface, so no frame
    // from another link slips in between.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(relay_stub_impl::kRelayDataType);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (fd_ >= 0 && (sll.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  });
  if (fd_ < 0) throw std::runtime_error("cannot open the stub's socket on " + ifname);
  // Started last, since run uses the socket, the responder and the mutex at once.
  thread_ = std::thread([this] { run(); });
}

RelayDataStub::~RelayDataStub() {
  stop_ = true;
  // run notices stop_ within one 20 ms poll. Joining before the close keeps the thread off a
  // closed descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

bool RelayDataStub::send(const StubBytes& f) {
  return ::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
}

void RelayDataStub::run() {
  uint8_t buf[2048];
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Skips frames sent from this end, which must be neither recorded nor answered.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    const StubBytes frame(buf, buf + n);
    std::vector<StubBytes> out;
    {
      // The frame is recorded before its reply goes out, so a test that has seen the reply also
      // finds the frame in frames().
      std::lock_guard lk(m_);
      if (auto r = parse_relay_data_frame(frame)) frames_.push_back(std::move(*r));
      out = responder_.answer(frame);
    }
    for (const auto& f : out) send(f);
  }
}

std::vector<RelayDataFrame> RelayDataStub::frames() const {
  std::lock_guard lk(m_);
  return frames_;
}

// Takes the lock afresh for each poll through frames(), so the receiving thread can add frames
// during the wait.
bool RelayDataStub::wait_frames(size_t n, Duration limit) const {
  return wait_until([&] { return frames().size() >= n; }, limit);
}

std::vector<StubOutcome> RelayDataStub::sent_outcomes() const {
  std::lock_guard lk(m_);
  return responder_.sent_outcomes();
}

// Applies from the next frame on. Changing the challenge or password in the middle of an exchange
// makes the pending response fail its digest check.
void RelayDataStub::set_script(RelayDataScript s) {
  std::lock_guard lk(m_);
  responder_.set_script(std::move(s));
}

bool RelayDataStub::send_eap(const std::string& cpe_mac, const StubBytes& eap) {
  return send(eapol_eap_frame(cpe_mac, own_, eap));
}

}  // namespace testkit::peers
