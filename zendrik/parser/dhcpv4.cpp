/*
 * Turns DHCPv4 message bytes into a Dhcpv4 value and back, and edits the relay option 82 in
 * between. Parsing reads a fixed part and then a list of options; writing emits the same layout,
 * and the length calculation has to mirror the writer byte for byte. The options vector is the
 * shared state: lookups, text output and the option 82 edits all work on it in wire order. Adding
 * option 82 does not look for an existing one, so remove the old one first to replace it.
 */
#include "zendrik/parser/dhcpv4.h"

#include <fmt/format.h>

#include <algorithm>

#include "zendrik/parser/layers.h"
#include "zendrik/parser/text_escapes.h"

namespace zendrik {
namespace {

constexpr uint8_t kPad = 0;
constexpr uint8_t kEnd = 255;
constexpr uint8_t kOpt82 = 82;

// On false the array is left as it was.
template <size_t N>
bool read_array(WireReader& r, std::array<uint8_t, N>& a) {
  auto b = r.bytes(N);
  if (!b) return false;
  std::copy(b->begin(), b->end(), a.begin());
  return true;
}

std::string dotted_bytes(const Bytes& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s.push_back('.');
    s += std::to_string(v[i]);
  }
  return s;
}

}  // namespace

Decoded<Dhcpv4> Dhcpv4::parse(ByteView message) {
  WireReader r(message);
  // The fields from op to magic add up to exactly 240 bytes, so after this check none of the reads
  // before the option loop can come back empty.
  if (r.remaining() < kFixedLength) return DecodeError::truncated;
  Dhcpv4 m;
  m.op = *r.u8();
  m.htype = *r.u8();
  m.hlen = *r.u8();
  m.hops = *r.u8();
  m.xid = *r.u32();
  m.secs = *r.u16();
  m.flags = *r.u16();
  read_array(r, m.ciaddr);
  read_array(r, m.yiaddr);
  read_array(r, m.siaddr);
  read_array(r, m.giaddr);
  read_array(r, m.chaddr);
  read_array(r, m.sname);
  read_array(r, m.file);
  read_array(r, m.magic);
  while (!r.at_end()) {
    const uint8_t code = *r.u8();
    // PAD and END have no length byte, so both must be caught before the length is read.
    if (code == kPad) continue;
    if (code == kEnd) {
      m.options.push_back({kEnd, {}});
      break;
    }
    auto len = r.u8();
    if (!len) return DecodeError::truncated;
    // A length byte of 7 with 3 bytes left yields a 3-byte value, and write() then emits 3 as its
    // length.
    ByteView v = r.rest().subspan(0, std::min<size_t>(*len, r.remaining()));
    r.skip(v.size());
    m.options.push_back({code, Bytes(v.begin(), v.end())});
  }
  return m;
}

void Dhcpv4::write(Bytes& out) const {
  out.reserve(out.size() + length());
  out.push_back(op);
  out.push_back(htype);
  out.push_back(hlen);
  out.push_back(hops);
  wuro::put_be(out, xid, 4);
  wuro::put_be(out, secs, 2);
  wuro::put_be(out, flags, 2);
  for (const auto* a : {&ciaddr, &yiaddr, &siaddr, &giaddr}) out.insert(out.end(), a->begin(), a->end());
  // For htype 1 the last 10 bytes of the field go out as zeros whatever chaddr holds there; hlen
  // is not consulted.
  if (htype == 1) {
    out.insert(out.end(), chaddr.begin(), chaddr.begin() + 6);
    out.insert(out.end(), 10, 0);
  } else {
    out.insert(out.end(), chaddr.begin(), chaddr.end());
  }
  out.insert(out.end(), sname.begin(), sname.end());
  out.insert(out.end(), file.begin(), file.end());
  out.insert(out.end(), magic.begin(), magic.end());
  for (const Dhcpv4Option& o : options) {
    out.push_back(o.code);
    if (o.code == kEnd) continue;
    const size_t n = std::min<size_t>(o.value.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), o.value.begin(), o.value.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

bool Dhcpv4::fits() const {
  return std::all_of(options.begin(), options.end(), [](const Dhcpv4Option& o) { return o.value.size() <= 255; });
}

size_t Dhcpv4::length() const {
  size_t n = kFixedLength;
  // Option 53 with a one-byte value takes 3 bytes and END takes 1, so a message with just these
  // two is 240 + 3 + 1 = 244 bytes long.
  for (const Dhcpv4Option& o : options) n += o.code == kEnd ? 1 : 2 + std::min<size_t>(o.value.size(), 255);
  return n;
}

std::string Dhcpv4::to_text() const {
  std::string s = fmt::format("DHCPv4(op={} xid=0x{:08x} chaddr={} ciaddr={} yiaddr={} giaddr={} options=", op, xid,
                              chaddr_text(), ipv4_text(ciaddr), ipv4_text(yiaddr), ipv4_text(giaddr));
  for (size_t i = 0; i < options.size(); ++i) {
    if (i) s.push_back(',');
    s += std::to_string(options[i].code);
  }
  return s + ")";
}

bool Dhcpv4::has_magic_cookie() const { return wuro::get_be(ByteView(magic)) == kMagicCookie; }

std::string Dhcpv4::chaddr_text() const {
  if (htype == 1) return mac_text(ByteView(chaddr).first(6));
  std::string s;
  for (uint8_t b : chaddr) s += fmt::format("{:02x}", b);
  return s;
}

std::map<uint8_t, Dhcpv4Value> Dhcpv4::parsed_options() const {
  std::map<uint8_t, Dhcpv4Value> out;
  for (const Dhcpv4Option& o : options) {
    if (o.code == kEnd) continue;
    switch (o.code) {
      case 1:
      case 3:
      case 50:
      case 54:
        out[o.code] = dotted_bytes(o.value);
        break;
      case 51:
      case 53:
      case 58:
      case 59:
        // Eight bytes are the most a uint64_t can hold; a longer value stays bytes, so readers
        // must check which alternative they got.
        if (o.value.size() <= 8)
          out[o.code] = wuro::get_be(o.value);
        else
          out[o.code] = o.value;
        break;
      case 61:
        // Dropping the type byte needs at least one byte, so an empty value is handled apart.
        out[o.code] = o.value.empty() ? std::string() : mac_text(ByteView(o.value).subspan(1));
        break;
      default:
        out[o.code] = o.value;
    }
  }
  return out;
}

// The pointer goes into options and must not be used after an option is added or removed.
const Dhcpv4Option* Dhcpv4::find_option(uint8_t code) const {
  const Dhcpv4Option* found = nullptr;
  for (const Dhcpv4Option& o : options)
    if (o.code == code) found = &o;  // the last one counts, as in the map
  return found;
}

std::optional<uint8_t> Dhcpv4::message_type() const {
  const Dhcpv4Option* o = find_option(static_cast<uint8_t>(Dhcpv4Options::MSG_TYPE));
  if (!o || o->value.empty()) return std::nullopt;
  // The last byte is the low byte of the big-endian number: a value of 00 05 gives 5.
  return o->value.back();
}

bool Dhcpv4::add_opt_82(std::string_view circuit_id, std::string_view remote_id, std::string_view sub_options_text) {
  if (circuit_id.size() > 255 || remote_id.size() > 255) return false;
  Bytes v;
  for (auto [sub, text] : {std::pair<uint8_t, std::string_view>{1, circuit_id}, {2, remote_id}}) {
    if (text.empty()) continue;
    // Each sub-option is code, length, text: circuit id "olt1" becomes 01 04 6f 6c 74 31.
    v.push_back(sub);
    v.push_back(static_cast<uint8_t>(text.size()));
    v.insert(v.end(), text.begin(), text.end());
  }
  const Bytes extra = resolve_escapes(sub_options_text);
  v.insert(v.end(), extra.begin(), extra.end());
  if (v.empty()) return true;
  // Two ids of 200 bytes pass the first check but make 2 * 202 = 404 bytes here. The insertion
  // comes after every check, so a refusal changes nothing.
  if (v.size() > 255) return false;
  // Before END; a message that came without END gets it at the end.
  auto at = !options.empty() && options.back().code == kEnd ? options.end() - 1 : options.end();
  options.insert(at, Dhcpv4Option{kOpt82, std::move(v)});
  return true;
}

void Dhcpv4::remove_opt_82() {
  std::erase_if(options, [](const Dhcpv4Option& o) { return o.code == kOpt82; });
}

}  // namespace zendrik
