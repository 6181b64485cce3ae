/*
 * Plays the parties of UMT discovery on emulated devices: one personality answers Solicits and OAM
 * Information PDUs, a second answers Solicits as a controller, and a third sends Solicits and
 * collects the Hellos. The payload builders return bytes from the subtype on; these are padded and
 * get their Ethernet header when sent, whereas the parsers index into whole frames, where the
 * subtype is byte 14. Configuration and collected Hellos are guarded by a mutex, and the answering
 * code copies what it needs under the lock and sends after releasing it.
 */
#include "testing/emulator/discovery_personality.h"

#include <algorithm>

namespace testkit::emu {
namespace {

constexpr uint16_t kUmt = 0xA8C8;
constexpr uint8_t kSubtypeOam = 3;
constexpr uint8_t kSubtypeDiscovery = 253;
constexpr uint8_t kSolicit = 1;
constexpr uint8_t kHello = 2;
constexpr uint8_t kMakerOui[3] = {0x2A, 0xEA, 0x15};
// The value alone; on the wire the TLV's length byte says 16, because it counts the two header
// bytes too.
constexpr size_t kInfoValueLen = 14;

// 802.3 OAM flags of the discovery state: the local pair, and the remote
// pair two bits above it.
constexpr uint16_t kLocalEvaluating = 0x0008;
constexpr uint16_t kLocalStable = 0x0010;
constexpr uint16_t kLocalBits = kLocalEvaluating | kLocalStable;
// Evaluating 0x0008 becomes 0x0020 in the remote pair, and stable 0x0010 becomes 0x0040.
constexpr int kRemoteShift = 2;
constexpr uint16_t kFlagsBad = 0x0001;  // link fault, no discovery state

// High byte first, as on the wire: 0x0102 gives 01 02. Anything above 16 bits is cut off.
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// 1904.2 discovery TLV: type, 16-bit value length, value.
void put_tlv(Bytes& b, uint8_t type, const Bytes& value) {
  b.push_back(type);
  // The length covers the value only, unlike in Information TLVs. Type 5 with the single byte 128
  // is written as 05 00 01 80.
  put16(b, value.size());
  b.insert(b.end(), value.begin(), value.end());
}

Bytes mac_bytes(const Mac& m) { return Bytes(m.begin(), m.end()); }

// The plain value is 13 bytes: two addresses of six and one more byte. extra appends filler, A0,
// A1 and so on, to make a descriptor longer than that.
Bytes tunnel_descriptor(const Mac& remote, const Mac& local, size_t extra) {
  Bytes v = mac_bytes(remote);
  v.insert(v.end(), local.begin(), local.end());
  v.push_back(3);
  for (size_t i = 0; i < extra; ++i) v.push_back(static_cast<uint8_t>(0xA0 + i));
  return v;
}

// The raw values of the two TLVs, without their headers. A member stays empty if its TLV was
// absent or had an unexpected length.
struct InfoSeen {
  std::optional<Bytes> local;
  std::optional<Bytes> remote;
};

// Walks 802.3 Information TLVs (length counts the 2 header bytes).
InfoSeen parse_info(const Bytes& f) {
  InfoSeen s;
  // Skips 14 bytes of Ethernet header, the subtype, two flag bytes and the code.
  size_t i = 18;
  while (i + 2 <= f.size()) {
    const uint8_t type = f[i];
    const size_t len = f[i + 1];
    // Type 0 ends the list, and zero padding reads the same way. A length below 2 would not get
    // past the TLV's own header, and a length of 0 would loop forever; a TLV running past the
    // frame ends the walk with what was found so far.
    if (type == 0 || len < 2 || i + len > f.size()) break;
    if ((type == 1 || type == 2) && len == kInfoValueLen + 2) {
      Bytes v(f.begin() + static_cast<long>(i) + 2, f.begin() + static_cast<long>(i + len));
      (type == 1 ? s.local : s.remote) = std::move(v);
    }
    i += len;
  }
  return s;
}

Bytes padded(Bytes p) {
  // 46 bytes is the smallest Ethernet payload; longer ones are left as they are.
  if (p.size() < 46) p.resize(46, 0);
  return p;
}

}  // namespace

Bytes discovery_local_info(const DiscoveryConfig& c) {
  Bytes v{0x01, 0x00, 0x00, 0x00, 0x1B, 0x04, 0xB0, kMakerOui[0], kMakerOui[1], kMakerOui[2]};
  // Appends the most significant byte first, so 0x01020304 gives 01 02 03 04. Seven fixed bytes,
  // three of kMakerOui and these four make up the 14 of kInfoValueLen. The result depends only on
  // the configuration, which lets on_information recognise it when a peer echoes it.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(c.vendor_specific_info >> s));
  return v;
}

Bytes discovery_hello_payload(const Mac& olt, const DiscoveryConfig& c) {
  Bytes tlvs;
  put_tlv(tlvs, 253, Bytes(kMakerOui, kMakerOui + 3));
  if (c.controller_priority) put_tlv(tlvs, 5, Bytes{*c.controller_priority});
  put_tlv(tlvs, 7, Bytes{c.device_type});
  Bytes id(c.network_id.begin(), c.network_id.end());
  // The field has a fixed width: "lab" gets 13 zero bytes behind it, and a name longer than 16
  // bytes is cut.
  id.resize(16, 0);
  put_tlv(tlvs, 6, id);
  put_tlv(tlvs, 15, mac_bytes(olt));
  put_tlv(tlvs, 8, Bytes{3});
  if (c.max_tunnels) {
    Bytes v;
    put16(v, *c.max_tunnels);
    put_tlv(tlvs, 10, v);
  }
  // Without a value the list TLV is left out altogether; an empty vector still sends it with
  // length 0. Readers can tell the two apart.
  if (c.managers) {
    Bytes list;
    // The fault puts an unknown TLV first, makes each real descriptor two bytes too long and adds
    // one of only four bytes at the end. The lengths themselves stay truthful, so a reader that
    // steps by length can still find the real descriptors.
    const bool bad = c.fault == DiscoveryFault::MalformedTunnel;
    if (bad) put_tlv(list, 99, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    for (const Mac& m : *c.managers) put_tlv(list, 13, tunnel_descriptor(m, olt, bad ? 2 : 0));
    if (bad) put_tlv(list, 13, Bytes{0x01, 0x02, 0x03, 0x04});
    put_tlv(tlvs, 12, list);
  }
  Bytes p{kSubtypeDiscovery, kHello};
  // All the TLVs built above travel as the value of one type 254 TLV; the closing type 255 TLV
  // stands outside it.
  put_tlv(p, 254, tlvs);
  put_tlv(p, 255, Bytes{0});
  return p;
}

Bytes discovery_info_payload(uint16_t flags, const Bytes& local_info, const std::optional<Bytes>& remote_info,
                             const std::optional<std::array<uint8_t, 3>>& version) {
  Bytes p{kSubtypeOam};
  put16(p, flags);
  p.push_back(0);  // Information
  p.push_back(1);
  // Information lengths include the type and length bytes, so 14 bytes of value are announced as
  // 16.
  p.push_back(static_cast<uint8_t>(local_info.size() + 2));
  p.insert(p.end(), local_info.begin(), local_info.end());
  if (remote_info) {
    p.push_back(2);
    p.push_back(static_cast<uint8_t>(remote_info->size() + 2));
    p.insert(p.end(), remote_info->begin(), remote_info->end());
  }
  if (version) {
    // Length 8 is two header bytes, three of kMakerOui and three of version.
    p.insert(p.end(), {254, 8, kMakerOui[0], kMakerOui[1], kMakerOui[2]});
    p.insert(p.end(), version->begin(), version->end());
  }
  p.push_back(0);
  return p;
}

DiscoveryPersonality& DiscoveryPersonality::attach(Device& dev, DiscoveryConfig c) {
  auto p = std::make_unique<DiscoveryPersonality>(std::move(c));
  // Taken before the move, since p is empty afterwards. The device owns the personality, so the
  // reference must not outlive it.
  DiscoveryPersonality& ref = *p;
  dev.add(std::move(p));
  return ref;
}

void DiscoveryPersonality::set_managers(std::optional<std::vector<Mac>> managers) {
  std::lock_guard g(m_);
  c_.managers = std::move(managers);
}

DiscoveryConfig DiscoveryPersonality::config() const {
  std::lock_guard g(m_);
  return c_;
}

bool DiscoveryPersonality::on_frame(Device& dev, const Frame& f) {
  // Sixteen bytes are needed to read the subtype and the byte after it. False leaves the frame
  // unhandled; true means it was taken, even if nothing is sent back.
  if (f.ethertype() != kUmt || f.bytes.size() < 16) return false;
  const uint8_t subtype = f.bytes[14];
  if (subtype == kSubtypeDiscovery && f.bytes[15] == kSolicit) return on_solicit(dev, f);
  // Information PDUs must be addressed to this device and reach as far as the code byte at 17. A
  // Solicit is not checked for its destination, since it may be a broadcast.
  if (subtype == kSubtypeOam && f.dst() == dev.mac() && f.bytes.size() >= 18 && f.bytes[17] == 0)
    return on_information(dev, f);
  return false;
}

void DiscoveryPersonality::set_holder_source(std::function<std::optional<Mac>()> holder) {
  std::lock_guard g(m_);
  holder_ = std::move(holder);
}

bool DiscoveryPersonality::on_solicit(Device& dev, const Frame& f) {
  // Counted before the silent check, so Solicits that get no answer are counted too.
  ++solicits_;
  DiscoveryConfig c;
  std::function<std::optional<Mac>()> holder;
  {
    std::lock_guard g(m_);
    c = c_;
    // Copied like the configuration, so that the callback runs without the lock held.
    holder = holder_;
  }
  if (silent_ || c.fault == DiscoveryFault::Silent) return true;
  // Reading of the device: the first Tunnel Descriptor names the host whose
  // management lock the OLT honours, so it follows the lock as hosts take,
  // renew, give up or let it expire; the configured managers stand only
  // while no host holds it.
  if (holder)
    if (auto h = holder()) c.managers = std::vector<Mac>{*h};
  // The answer goes to the Solicit's source address and counts only if the send succeeds.
  if (dev.send(f.src(), kUmt, padded(discovery_hello_payload(dev.mac(), c)))) ++hellos_;
  return true;
}

bool DiscoveryPersonality::on_information(Device& dev, const Frame& f) {
  ++info_received_;
  const DiscoveryConfig c = config();
  // With the Silent fault the first Information PDU is still answered and later ones are not, so
  // the handshake starts and then stalls. silent_ suppresses the first answer as well.
  if (silent_ || (c.fault == DiscoveryFault::Silent && info_answers_ > 0)) return true;
  const InfoSeen seen = parse_info(f.bytes);
  const Bytes own = discovery_local_info(c);
  // Each answer is worked out from the PDU it answers, so a peer that starts
  // the handshake over (no echo of our Local Information) finds us
  // evaluating again, and two hosts may each run one at the same time.
  // Reading of the handshake: we are stable once the peer echoes our Local
  // Information, evaluating before. The remote pair copies the peer's local
  // pair (802.3 clause 57).
  const bool stable = seen.remote && *seen.remote == own;
  // Reflects the latest PDU only; with two hosts in a handshake it follows whichever was heard
  // last.
  stable_ = stable;
  const uint16_t peer_flags = static_cast<uint16_t>(f.bytes[15] << 8 | f.bytes[16]);
  // A peer that is evaluating and has not echoed us gets 0x0008 | 0x0020 = 0x0028. A stable peer
  // that echoes us gets 0x0010 | 0x0040 = 0x0050.
  uint16_t flags = static_cast<uint16_t>((stable ? kLocalStable : kLocalEvaluating) |
                                         (peer_flags & kLocalBits) << kRemoteShift);
  if (c.fault == DiscoveryFault::BadFlags) flags = kFlagsBad;
  // Echoes the peer's own Local Information, the same thing this side waits for before it calls
  // itself stable. If the peer sent none of the right length, the TLV is left out.
  std::optional<Bytes> remote = seen.local;
  if (c.fault == DiscoveryFault::MissingTlv) remote.reset();
  std::array<uint8_t, 3> version = c.paxu_version;
  if (c.fault == DiscoveryFault::PaxuVersion100) version = {1, 0, 0};
  Bytes payload = discovery_info_payload(flags, own, remote, version);
  // The PDU from the subtype byte on: Device::send puts the header in front.
  if (dev.send(f.src(), kUmt, padded(std::move(payload)))) ++info_answers_;
  return true;
}

Bytes discovery_solicit_payload(const std::string& network_id) {
  Bytes tlvs;
  put_tlv(tlvs, 253, Bytes(kMakerOui, kMakerOui + 3));
  // A fixed value in the place where a controller's Hello carries its configured priority.
  put_tlv(tlvs, 5, Bytes{128});
  Bytes id(network_id.begin(), network_id.end());
  id.resize(16, 0);
  put_tlv(tlvs, 6, id);
  put_tlv(tlvs, 7, Bytes{1});
  put_tlv(tlvs, 8, Bytes{3});
  Bytes p{kSubtypeDiscovery, kSolicit};
  put_tlv(p, 254, tlvs);
  put_tlv(p, 255, Bytes{0});
  return p;
}

Bytes discovery_controller_hello_payload(const Mac& controller, const UmtControllerConfig& c) {
  Bytes tlvs;
  put_tlv(tlvs, 253, Bytes(kMakerOui, kMakerOui + 3));
  put_tlv(tlvs, 5, Bytes{c.priority});
  Bytes id(c.network_id.begin(), c.network_id.end());
  id.resize(16, 0);
  put_tlv(tlvs, 6, id);
  put_tlv(tlvs, 7, Bytes{1});
  put_tlv(tlvs, 8, Bytes{3});
  Bytes max;
  put16(max, c.max_tunnels);
  put_tlv(tlvs, 10, max);
  if (c.olts) {
    Bytes list;
    // Descriptors are written from the sender's side: here the OLT is the remote address and the
    // controller the local one, the reverse of the device's Hello.
    for (const Mac& olt : *c.olts) put_tlv(list, 13, tunnel_descriptor(olt, controller, 0));
    put_tlv(tlvs, 12, list);
  }
  Bytes p{kSubtypeDiscovery, kHello};
  put_tlv(p, 254, tlvs);
  put_tlv(p, 255, Bytes{0});
  return p;
}

UmtController& UmtController::attach(Device& dev, UmtControllerConfig c) {
  auto p = std::make_unique<UmtController>(std::move(c));
  UmtController& ref = *p;
  dev.add(std::move(p));
  return ref;
}

void UmtController::set_olts(std::optional<std::vector<Mac>> olts) {
  std::lock_guard g(m_);
  // Takes effect from the next Solicit, as each answer works on a fresh copy of the configuration.
  c_.olts = std::move(olts);
}

bool UmtController::on_frame(Device& dev, const Frame& f) {
  if (f.ethertype() != kUmt || f.bytes.size() < 16 || f.bytes[14] != kSubtypeDiscovery || f.bytes[15] != kSolicit)
    return false;
  // A controller never answers its own Solicit.
  if (f.src() == dev.mac()) return true;
  UmtControllerConfig c;
  {
    std::lock_guard g(m_);
    c = c_;
  }
  if (dev.send(f.src(), kUmt, padded(discovery_controller_hello_payload(dev.mac(), c)))) ++hellos_;
  return true;
}

namespace {

// Walks 1904.2 discovery TLVs (type, 16-bit length, value) of [pos, end);
// the vendor-specific TLV's value is walked as TLVs of its own.
void walk_hello_tlvs(const Bytes& f, size_t pos, size_t end, ReceivedHello& h) {
  // Does no bounds check of its own; the caller must know that six bytes follow index i.
  auto mac_at = [&](size_t i) {
    Mac m{};
    std::copy(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + 6), m.begin());
    return m;
  };
  while (pos + 3 <= end) {
    const uint8_t type = f[pos];
    const size_t len = static_cast<size_t>(f[pos + 1] << 8 | f[pos + 2]);
    const size_t v = pos + 3;
    // A TLV that claims more than its container holds ends the walk, and the fields already read
    // are kept.
    if (v + len > end) return;
    switch (type) {
      // The inner walk is limited to this TLV's value, which is at least three bytes shorter than
      // its container, so nesting comes to an end.
      case 254: walk_hello_tlvs(f, v, v + len, h); break;
      case 6: {
        std::string id(f.begin() + static_cast<long>(v), f.begin() + static_cast<long>(v + len));
        while (!id.empty() && id.back() == '\0') id.pop_back();
        // Trailing zeros have been removed, which undoes the padding to 16 bytes done by the
        // builders.
        h.network_id = id;
        break;
      }
      case 7:
        if (len >= 1) h.device_type = f[v];
        break;
      case 10:
        if (len >= 2) h.max_tunnels = static_cast<uint16_t>(f[v] << 8 | f[v + 1]);
        break;
      case 12: {
        // Set before any entry is read, so an empty list differs from a missing one.
        h.has_tunnel_list = true;
        size_t e = v;
        while (e + 3 <= v + len) {
          const size_t elen = static_cast<size_t>(f[e + 1] << 8 | f[e + 2]);
          if (e + 3 + elen > v + len) break;
          // Longer descriptors are accepted and their extra bytes ignored; other types and short
          // descriptors are skipped. From a list with the malformed fault, the 15-byte entries are
          // read, while the unknown one and the 4-byte one are not.
          if (f[e] == 13 && elen >= 13) {
            h.tunnel_remotes.push_back(mac_at(e + 3));
            h.tunnel_locals.push_back(mac_at(e + 9));
          }
          e += 3 + elen;
        }
        break;
      }
      default: break;
    }
    pos = v + len;
  }
}

}  // namespace

std::optional<ReceivedHello> parse_received_hello(const Bytes& f) {
  // The size check comes first and covers the header bytes read here and copied below.
  if (f.size() < 16 || f[12] != (kUmt >> 8) || f[13] != (kUmt & 0xFF) || f[14] != kSubtypeDiscovery ||
      f[15] != kHello)
    return std::nullopt;
  ReceivedHello h;
  std::copy(f.begin(), f.begin() + 6, h.dst.begin());
  std::copy(f.begin() + 6, f.begin() + 12, h.src.begin());
  // Keeps everything from the subtype on, including any padding.
  h.payload.assign(f.begin() + 14, f.end());
  walk_hello_tlvs(f, 16, f.size(), h);
  return h;
}

UmtSolicitor& UmtSolicitor::attach(Device& dev) {
  // Unlike the other two, this one is given the device at construction, because send_solicit
  // starts on its own and has no incoming frame to answer.
  auto p = std::make_unique<UmtSolicitor>(dev);
  UmtSolicitor& ref = *p;
  dev.add(std::move(p));
  return ref;
}

bool UmtSolicitor::on_frame(Device& dev, const Frame& f) {
  // Hellos meant for another address are left alone, including the answers to a Solicit sent with
  // a different src.
  if (f.dst() != dev.mac()) return false;
  auto h = parse_received_hello(f.bytes);
  if (!h) return false;
  {
    std::lock_guard g(m_);
    hellos_.push_back(std::move(*h));
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
  return true;
}

bool UmtSolicitor::send_solicit(const std::string& network_id, std::optional<Mac> src, std::optional<Mac> dst) {
  const Mac s = src.value_or(dev_.mac());
  const Mac d = dst.value_or(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // The whole frame is built by hand and injected, since Device::send would supply the header
  // itself and src may differ from the device's address. Without arguments it goes out as a
  // broadcast from the device.
  Bytes f(d.begin(), d.end());
  f.insert(f.end(), s.begin(), s.end());
  f.push_back(kUmt >> 8);
  f.push_back(kUmt & 0xFF);
  const Bytes p = padded(discovery_solicit_payload(network_id));
  f.insert(f.end(), p.begin(), p.end());
  return dev_.emulator().inject(f);
}

std::vector<ReceivedHello> UmtSolicitor::hellos() const {
  std::lock_guard g(m_);
  return hellos_;
}

void UmtSolicitor::clear_hellos() {
  std::lock_guard g(m_);
  // Clear before a new round: wait_hellos counts everything received since the last clear, not
  // since the wait began.
  hellos_.clear();
}

bool UmtSolicitor::wait_hellos(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  // Returns at once if enough Hellos are already there, and false if the limit passes first.
  return cv_.wait_for(g, limit, [&] { return hellos_.size() >= n; });
}

}  // namespace testkit::emu
