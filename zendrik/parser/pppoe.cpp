/*
 * Decodes a PPPoE discovery message into header fields, a tag list and trailing padding, encodes
 * it again, and replaces the vendor-specific tags in between. The bytes go through Pppoe::parse
 * into the public fields, modify_vendor_tags swaps the tag list, and write puts the result out.
 * The payload length is not kept as a field: write works it out from the tags, so edits to the
 * list need no further bookkeeping.
 */
#include "zendrik/parser/pppoe.h"

#include <fmt/format.h>

namespace zendrik {
namespace {

constexpr size_t kMaxPayload = 0xFFFF;

void put_vendor_id(Bytes& v) { wuro::put_be(v, kBroadbandForumVendorId, 4); }

// The length goes out as one byte, so value must be at most 255 bytes; 256 would be written as
// length 0.
void put_sub_tag(Bytes& v, uint8_t type, ByteView value) {
  v.push_back(type);
  v.push_back(static_cast<uint8_t>(value.size()));
  v.insert(v.end(), value.begin(), value.end());
}

// The size test must come first, since first(4) needs four bytes to be there.
bool is_bbf_vendor_tag(const PppoeTag& t) {
  return t.value.size() >= 4 && wuro::get_be(ByteView(t.value).first(4)) == kBroadbandForumVendorId;
}

}  // namespace

Decoded<Pppoe> Pppoe::parse(ByteView message) {
  WireReader r(message);
  auto vt = r.u8();
  auto code = r.u8();
  auto session = r.u16();
  auto payload_len = r.u16();
  if (!vt || !code || !session || !payload_len) return DecodeError::truncated;
  Pppoe m;
  m.version = *vt >> 4;
  m.type = *vt & 0x0F;
  m.code = *code;
  m.session_id = *session;
  auto payload = r.bytes(*payload_len);
  if (!payload) return DecodeError::truncated;
  // Tags are read from a reader over the payload alone, so a tag's length cannot reach into the
  // padding behind it.
  WireReader p(*payload);
  while (!p.at_end()) {
    auto type = p.u16();
    auto len = p.u16();
    if (!type || !len) return DecodeError::bad_length;
    auto value = p.bytes(*len);
    if (!value) return DecodeError::bad_length;
    m.tags.push_back({*type, Bytes(value->begin(), value->end())});
  }
  const ByteView rest = r.rest();
  m.padding.assign(rest.begin(), rest.end());
  return m;
}

// Each tag costs 4 bytes, type and length, on top of its value.
size_t Pppoe::payload_length() const {
  size_t n = 0;
  for (const auto& t : tags) n += 4 + t.value.size();
  return n;
}

void Pppoe::write(Bytes& out) const {
  out.push_back(static_cast<uint8_t>(version << 4 | (type & 0x0F)));
  out.push_back(code);
  wuro::put_be(out, session_id, 2);
  wuro::put_be(out, payload_length(), 2);
  for (const auto& t : tags) {
    wuro::put_be(out, t.type, 2);
    wuro::put_be(out, t.value.size(), 2);
    out.insert(out.end(), t.value.begin(), t.value.end());
  }
  out.insert(out.end(), padding.begin(), padding.end());
}

std::string Pppoe::to_text() const {
  std::string s = fmt::format("PPPoE(code=0x{:02x} session=0x{:04x} tags=[", code, session_id);
  for (size_t i = 0; i < tags.size(); ++i) s += fmt::format("{}0x{:04x}", i ? "," : "", tags[i].type);
  s += "])";
  return s;
}

const PppoeTag* Pppoe::find_tag(uint16_t tag_type) const {
  for (const auto& t : tags)
    if (t.type == tag_type) return &t;
  return nullptr;
}

// Both directions fill a list of their own, and tags is replaced only after the size checks have
// passed. That keeps the message unchanged on false.
bool Pppoe::modify_vendor_tags(ByteView circuit_id, ByteView remote_id, bool downstream) {
  std::vector<PppoeTag> vendor;
  std::vector<PppoeTag> others;
  // Copies rather than moves, because a return of false further down must leave tags whole.
  for (auto& t : tags) (t.type == kPppoeVendorSpecificTag ? vendor : others).push_back(t);

  std::vector<PppoeTag> built;
  if (downstream) {
    // However many vendor tags came, and of whichever vendors, the
    // subscriber gets one bare 3561 tag: the ids are the relay's business.
    PppoeTag t{kPppoeVendorSpecificTag, {}};
    put_vendor_id(t.value);
    built.push_back(std::move(t));
  } else {
    if (circuit_id.size() > 255 || remote_id.size() > 255) return false;
    auto relay_tag = [&] {
      PppoeTag t{kPppoeVendorSpecificTag, {}};
      put_vendor_id(t.value);
      put_sub_tag(t.value, kAgentCircuitIdSubTag, circuit_id);
      put_sub_tag(t.value, kAgentRemoteIdSubTag, remote_id);
      return t;
    };
    for (const auto& v : vendor) {
      if (!is_bbf_vendor_tag(v)) continue;
      PppoeTag t = relay_tag();
      // Skips the vendor id. A sub-tag cut short ends the walk, and those copied before it are
      // kept.
      WireReader r(ByteView(v.value).subspan(4));
      while (!r.at_end()) {
        auto st = r.u8();
        auto len = r.u8();
        if (!st || !len) break;
        auto value = r.bytes(*len);
        if (!value) break;
        // relay_tag has already written sub-tags 1 and 2, so the incoming ones are left out and
        // each id appears once.
        if (*st == kAgentCircuitIdSubTag || *st == kAgentRemoteIdSubTag) continue;
        put_sub_tag(t.value, *st, *value);
      }
      built.push_back(std::move(t));
    }
    if (built.empty()) built.push_back(relay_tag());
  }

  // For example, a 12-byte payload without vendor tags that gets ids "c1" and "r" gains 4 + 11
  // bytes and becomes 27.
  size_t payload = 0;
  for (const auto& t : built) payload += 4 + t.value.size();
  for (const auto& t : others) payload += 4 + t.value.size();
  for (const auto& t : built)
    if (t.value.size() > kMaxPayload) return false;
  if (payload > kMaxPayload) return false;

  // The other tags follow in the order they came.
  built.insert(built.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  tags = std::move(built);
  return true;
}

}  // namespace zendrik
