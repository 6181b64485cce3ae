/*
 * Decides whether a subscriber's frame is let in, using a list keyed by lower-case MAC that holds
 * an expiry time and the last protocol. admit() adds a CPE while there is room and judges the
 * frames of a listed one by protocol; housekeeping() removes expired entries and so frees places.
 * The caller passes in the time.
 */
#include "zendrik/net/admission.h"

#include <algorithm>
#include <cctype>

#include "zendrik/net/net_log.h"
#include "zendrik/parser/packet.h"

namespace zendrik {

namespace lg = common::logging;

namespace {

constexpr std::string_view kAdmissionPrefix = "UmtRxThread: ";
constexpr size_t kDumpHead = 84;
constexpr size_t kDumpTail = 11;

std::string lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string hex_pairs(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string dropped_frame_text(std::string_view hex) {
  const size_t len = hex.size();
  const std::string_view head = hex.substr(0, std::min(len, kDumpHead));
  // A long text shows its last 11 characters; the rule for one shorter than
  // the head keeps the position a negative slice start would give.
  const size_t tail_at = len >= kDumpHead ? std::max(len - std::min(len, kDumpTail), kDumpHead) : kDumpHead - len;
  // With 300 characters the tail starts at 289; with 90 it starts at 84, so head and tail do not
  // overlap. With 50 it starts at 34 and repeats the last 16, and with 30 the position 54 is past
  // the end, so the tail is empty.
  const std::string_view tail = tail_at < len ? hex.substr(tail_at) : std::string_view();
  return fmt::format("Dropping frame: {} ... {}", head, tail);
}

void AdmissionList::housekeeping(const std::optional<std::string>& cpe, common::Clock::time_point now) {
  if (cpe) {
    auto it = list_.find(lower(*cpe));
    // Runs before the erase, so a CPE that has just been seen and is close to its expiry stays.
    if (it != list_.end() && it->second.expire - now < kHousekeeping) it->second.expire += kHousekeeping;
  }
  std::erase_if(list_, [&](const auto& kv) { return kv.second.expire < now; });
}

bool AdmissionList::admit(const Packet& p, const std::optional<std::string>& cpe, int64_t n,
                          common::Clock::duration t, common::Clock::time_point now) {
  if (!cpe) return true;  // the network direction
  const std::string mac = lower(*cpe);
  const std::string_view proto = p.protocol_type();
  bool admitted = false;
  auto it = list_.find(mac);
  if (it != list_.end()) {
    Entry& e = it->second;
    if (proto == "DHCPv4" || proto == "DHCPv6") {
      const bool v4 = proto == "DHCPv4";
      if (e.last_protocol == "EAPOL") {
        // Authenticated first: the address exchange gets the full time.
        admitted = true;
        e.expire = now + t;
        e.last_protocol = std::string(proto);
        component_log(lg::Level::Debug, kAdmissionPrefix, "Extending time for cpe: {}", mac);
      } else if (e.last_protocol == (v4 ? "DHCPv6" : "DHCPv4")) {
        admitted = true;
        // This value equals no single protocol name, so later DHCP frames fall through to the
        // checks below.
        e.last_protocol = "DHCPv4_AND_DHCPv6";
      } else if (v4) {
        const Dhcpv4* d = p.get_layer<Dhcpv4>();
        // Once listed, a new DISCOVER (type 1) is refused while later messages pass; a message
        // without a type passes too.
        admitted = d && d->has_magic_cookie() && d->message_type() != std::optional<uint8_t>(1);
      } else {
        const Dhcpv6* d = p.get_layer<Dhcpv6>();
        admitted = d && d->message_type() != 1;
      }
    } else {
      admitted = true;
    }
  } else if (list_.size() < static_cast<size_t>(std::max<int64_t>(n, 0))) {
    // A negative n counts as 0. With n at 3, a fourth CPE is refused until housekeeping() removes
    // an entry.
    admitted = true;
    list_[mac] = Entry{now + t, std::string(proto)};
  }
  if (!admitted) component_log(lg::Level::Debug, kAdmissionPrefix, "Not allowing {} for cpe: {}", proto, mac);
  return admitted;
}

std::optional<AdmissionList::Entry> AdmissionList::entry(const std::string& mac) const {
  auto it = list_.find(lower(mac));
  if (it == list_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zendrik
