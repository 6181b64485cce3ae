/*
 * Emulates an ONU that answers DPoE OAM requests. on_frame() filters a frame, parse() cuts it into
 * items and values, answer_get(), answer_set() or answer_mcast() works out the reply, shape()
 * splits Get and Set replies into frames, and deliver() sends them; a handler set for an opcode
 * replaces the built-in answer. Attributes, objects, rules and counters are shared state under m_:
 * helpers such as preload() expect the caller to hold it, while sending and hooks run outside it.
 * A change of queues needs rebuild_topology(), preload() and refresh_derived(), in that order.
 */
#include "testing/emulator/dpoe_personality.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/emulator/dpoe_uni_model.h"
#include "testing/emulator/vc_walk.h"

namespace testkit::emu {

namespace {

using namespace dpoe;

void dpoe_put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The value is written big-endian from the last byte backwards, and whatever does not fit in width
// is dropped: be(300, 2) gives 01 2C, be(300, 1) just 2C. Counters rely on this to wrap at their
// own width.
Bytes be(uint64_t v, int width) {
  Bytes b(static_cast<size_t>(width));
  for (int i = width - 1; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}

uint64_t read_be(const Bytes& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Requests and replies share this rule: context_tlv() writes ids at this width, and parse()
// refuses a context whose length byte differs from it.
uint8_t id_width(uint8_t type) { return type == obj::kQueue ? 4 : type == obj::kMcastLink ? 2 : 1; }

// The layout is branch, a zero byte, object type, id width, then the id in big-endian. User port 1
// therefore ends in 01 01, a width of one and an id of one.
Bytes context_tlv(const DpoeObject& o) {
  Bytes b{branch::kObjectContext, 0x00, o.type, id_width(o.type)};
  return cat(b, be(o.id, id_width(o.type)));
}

Bytes code_tlv(uint8_t br, uint16_t lf, uint8_t code) {
  Bytes b{br};
  dpoe_put16(b, lf);
  b.push_back(code);
  return b;
}

// The containers of one answered value: 128-byte pieces with leaf bit 15 set
// and length byte 0, then the last piece without the bit. An empty value is
// answered as "No Error" without value bytes.
Bytes value_tlvs(uint8_t br, uint16_t lf, const Bytes& v) {
  if (v.empty()) return code_tlv(br, lf, rc::kNoError);
  Bytes out;
  size_t pos = 0;
  // Strictly greater, so that the last 128 bytes go out as the final piece without the bit. 300
  // bytes become 128, 128 and 44; 256 bytes become one flagged piece and one final piece.
  while (v.size() - pos > kMaxVcData) {
    out.push_back(br);
    dpoe_put16(out, static_cast<uint16_t>(lf | 0x8000));
    out.push_back(0);
    out.insert(out.end(), v.begin() + static_cast<long>(pos), v.begin() + static_cast<long>(pos + kMaxVcData));
    pos += kMaxVcData;
  }
  const size_t len = v.size() - pos;
  out.push_back(br);
  dpoe_put16(out, lf);
  // A full piece writes length 0 because 128 is 0x80, which would read as a code.
  out.push_back(static_cast<uint8_t>(len == kMaxVcData ? 0 : len));
  out.insert(out.end(), v.begin() + static_cast<long>(pos), v.end());
  return out;
}

// Every unit cut into its containers: a container whose leaf has bit 15 set
// holds 128 bytes, any other the length its byte gives (0: 128, 0x80 and
// above: a code, no bytes).
std::vector<Bytes> containers_of(const std::vector<Bytes>& units) {
  std::vector<Bytes> out;
  for (const Bytes& u : units) {
    size_t pos = 0;
    while (pos + 4 <= u.size()) {
      const bool cont = u[pos + 1] & 0x80;
      const uint8_t lb = u[pos + 3];
      const size_t len = cont || lb == 0 ? kMaxVcData : lb >= 0x80 ? 0 : lb;
      const size_t end = std::min(u.size(), pos + 4 + len);
      out.emplace_back(u.begin() + static_cast<long>(pos), u.begin() + static_cast<long>(end));
      pos = end;
    }
    // An object context (or anything shorter than a header) stays whole.
    if (pos < u.size()) {
      // Fewer than four bytes are left here. When containers were cut before them, they join the
      // last one of the same unit, so splitting loses no bytes.
      if (pos == 0) out.push_back(u);
      else out.back().insert(out.back().end(), u.begin() + static_cast<long>(pos), u.end());
    }
  }
  return out;
}

// Counters the controller reads, by object kind (leaves of "DPoE Attributes"
// unless listed under another branch).
const std::vector<uint16_t>& port_counters() {
  static const std::vector<uint16_t> v{
      0x0202, 0x0223, 0x0224, 0x0227, 0x0201, 0x0222, 0x0226, 0x0225, 0x0203, 0x0204, 0x0205, 0x0206, 0x0207,
      0x0208, 0x0209, 0x020A, 0x020B, 0x020C, 0x020D, 0x020E, 0x020F, 0x0210, 0x0211, 0x0228, 0x0229, 0x022A,
      0x022B, 0x022C, 0x022D, 0x022F, 0x0230, 0x0231, 0x0232, 0x0233, 0x0234, 0x0235, 0x0236};
  return v;
}
const std::vector<uint16_t>& clause30_counters() {
  static const std::vector<uint16_t> v{0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x000A, 0x000B,
                                       0x000E, 0x0012, 0x0013, 0x0015, 0x0016, 0x0019, 0x0062, 0x0063};
  return v;
}
const std::vector<uint16_t>& orvik_counters() {
  static const std::vector<uint16_t> v = [] {
    std::vector<uint16_t> l;
    for (uint16_t x = 0x0200; x <= 0x0237; ++x)
      if (x != 0x020F) l.push_back(x);
    return l;
  }();
  return v;
}
const std::vector<uint16_t>& queue_counters() {
  static const std::vector<uint16_t> v{0x0202, 0x0223, 0x0224, 0x0227, 0x0201, 0x0222,
                                       0x0226, 0x0225, 0x0214, 0x0215, 0x0216};
  return v;
}
const std::vector<uint16_t>& mcast_counters() {
  static const std::vector<uint16_t> v{0x0201, 0x0222, 0x0226, 0x0225};
  return v;
}

bool is_port(const DpoeObject& o) { return o.type == obj::kPonPort || o.type == obj::kUserPort; }

// LLID and Queue Config value: num_llids, per LLID count and sizes, num_ports,
// per port count and sizes. Nullopt when it does not parse whole.
std::optional<std::pair<std::vector<std::vector<uint8_t>>, std::vector<std::vector<uint8_t>>>> parse_llid_queue(
    const Bytes& v) {
  // pos is shared by both calls of list(), so the port part starts where the link part ended. For
  // 01 01 50 02 01 50 01 50 the first call reads one link with one queue of 0x50 and stops at
  // offset 3; the second reads two ports with one such queue each.
  size_t pos = 0;
  auto list = [&](std::vector<std::vector<uint8_t>>& out) {
    if (pos >= v.size()) return false;
    const uint8_t n = v[pos++];
    for (uint8_t i = 0; i < n; ++i) {
      if (pos >= v.size()) return false;
      const uint8_t q = v[pos++];
      if (pos + q > v.size()) return false;
      out.emplace_back(v.begin() + static_cast<long>(pos), v.begin() + static_cast<long>(pos + q));
      pos += q;
    }
    return true;
  };
  std::vector<std::vector<uint8_t>> links, ports;
  // Links have to be read before ports, and bytes left after the ports make the value invalid too.
  // run_set() changes nothing on nullopt, so half a configuration is not applied.
  if (!list(links) || !list(ports) || pos != v.size()) return std::nullopt;
  return std::make_pair(std::move(links), std::move(ports));
}

Bytes llid_queue_value(const std::vector<std::vector<uint8_t>>& links,
                       const std::vector<std::vector<uint8_t>>& ports) {
  Bytes v;
  for (const auto* l : {&links, &ports}) {
    v.push_back(static_cast<uint8_t>(l->size()));
    for (const auto& q : *l) {
      v.push_back(static_cast<uint8_t>(q.size()));
      v.insert(v.end(), q.begin(), q.end());
    }
  }
  return v;
}

// One count byte, then four bytes per queue: sizes {80} give 01 00 00 00 50, and no queues give a
// single 00.
Bytes queue_config_value(const std::vector<uint8_t>& sizes) {
  Bytes v{static_cast<uint8_t>(sizes.size())};
  for (uint8_t s : sizes) v = cat(v, be(s, 4));
  return v;
}

}  // namespace

// The base class is built first, so c.keep_requests is read before c is moved into c_.
DpoeOnu::DpoeOnu(const Mac& mac, DpoeOnuConfig c) : ScriptedReplies(c.keep_requests), mac_(mac), c_(std::move(c)) {
  // These counts travel as single bytes in the derived attributes, and link and port ids are one
  // byte wide in an object context, so larger values could not be told apart on the wire.
  if (c_.user_ports < 0 || c_.user_ports > 255 || c_.link_queues.size() > 255 || c_.port_queues.size() > 255)
    throw std::invalid_argument("DPoE ONU: at most 255 user ports, links and queue ports");
  std::lock_guard g(m_);
  objects_.insert({obj::kOnu, 0});
  objects_.insert({obj::kPonPort, 0});
  for (uint16_t m : c_.mcast_llids) objects_.insert({obj::kMcastLink, m});
  store_[{{obj::kOnu, 0}, branch::kAttributes, leaf::kDeviceId}] = Bytes(mac_.begin(), mac_.end());
  // Objects have to exist first, because preload() walks objects_ to decide which attributes to
  // add. refresh_derived() runs last and overwrites with the values the configuration dictates.
  rebuild_topology();
  if (c_.preload) preload();
  refresh_derived();
}

DpoeOnu& DpoeOnu::attach(Device& dev, DpoeOnuConfig c) {
  auto p = std::make_unique<DpoeOnu>(dev.mac(), std::move(c));
  // The reference is taken before the pointer moves into the device; the ONU itself stays at the
  // same address. dev_ is set ahead of add(), so it does not depend on a first frame arriving.
  DpoeOnu& ref = *p;
  {
    std::lock_guard g(ref.m_);
    ref.dev_ = &dev;
  }
  dev.add(std::move(p));
  return ref;
}

DpoeOnu& DpoeOnu::attach(Emulator& emu, const std::string& mac, DpoeOnuConfig c) {
  return attach(emu.add_device(mac), std::move(c));
}

DpoeOnu& DpoeOnu::attach_behind(Device& olt, const std::string& mac, DpoeOnuConfig c) {
  c.olt = olt.mac();
  return attach(olt.emulator(), mac, std::move(c));
}

// Returns a copy that follows the wire: a Set of the LLID and queue configuration rewrites
// link_queues and port_queues in c_.
DpoeOnuConfig DpoeOnu::config() const {
  std::lock_guard g(m_);
  return c_;
}

void DpoeOnu::set_queues(std::vector<std::vector<uint8_t>> link_queues, std::vector<std::vector<uint8_t>> port_queues) {
  if (link_queues.size() > 255 || port_queues.size() > 255)
    throw std::invalid_argument("DPoE ONU: at most 255 links and queue ports");
  std::lock_guard g(m_);
  c_.link_queues = std::move(link_queues);
  c_.port_queues = std::move(port_queues);
  rebuild_topology();
  if (c_.preload) preload();
  refresh_derived();
}

// Links, user ports and queues follow the configuration; objects that go take
// their attributes and rules with them.
void DpoeOnu::rebuild_topology() {
  // want is the full set the configuration asks for. Link queues {{80, 80}, {80}} give links 0 and
  // 1 and three link queues; the sizes play no part here, only their number.
  std::set<DpoeObject> want;
  for (int p = 0; p < c_.user_ports; ++p) want.insert({obj::kUserPort, static_cast<uint32_t>(p)});
  for (size_t l = 0; l < c_.link_queues.size(); ++l) {
    want.insert({obj::kLink, static_cast<uint32_t>(l)});
    for (size_t q = 0; q < c_.link_queues[l].size(); ++q)
      want.insert({obj::kQueue, queue_id(obj::kLink, static_cast<uint8_t>(l), static_cast<uint8_t>(q))});
  }
  for (size_t p = 0; p < c_.port_queues.size(); ++p)
    for (size_t q = 0; q < c_.port_queues[p].size(); ++q)
      want.insert({obj::kQueue, queue_id(obj::kUserPort, static_cast<uint8_t>(p), static_cast<uint8_t>(q))});
  // Only these kinds follow the configuration. The ONU, its PON port and the multicast links are
  // left alone, so a queue change does not remove multicast links.
  auto managed = [](const DpoeObject& o) {
    return o.type == obj::kUserPort || o.type == obj::kLink || o.type == obj::kQueue;
  };
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (managed(*it) && !want.count(*it)) {
      const DpoeObject gone = *it;
      std::erase_if(store_, [&](const auto& e) { return e.first.obj == gone; });
      std::erase_if(counters_, [&](const DpoeAttrKey& k) { return k.obj == gone; });
      rules_.erase(gone);
      it = objects_.erase(it);
    } else {
      ++it;
    }
  }
  // Objects that stayed keep their attributes, as insert() ignores duplicates. A managed object
  // that remove_object() took away returns here as long as the configuration still names it.
  objects_.insert(want.begin(), want.end());
}

// Attributes that describe the ONU's make-up are rewritten from it.
void DpoeOnu::refresh_derived() {
  const DpoeObject onu{obj::kOnu, 0};
  // Plain assignment, unlike put in preload(): what a Set or a test wrote to these leaves is
  // replaced each time the queues or the multicast links change.
  auto put = [&](DpoeObject o, uint16_t lf, Bytes v) { store_[{o, branch::kAttributes, lf}] = std::move(v); };
  put(onu, leaf::kNumSInterfaces, be(static_cast<uint64_t>(c_.user_ports), 1));
  put(onu, leaf::kLlidQueueConfig, llid_queue_value(c_.link_queues, c_.port_queues));
  put(onu, leaf::kOnuPortConfig,
      Bytes{static_cast<uint8_t>(c_.link_queues.size()), static_cast<uint8_t>(c_.user_ports)});
  Bytes ml;
  for (const auto& o : objects_)
    if (o.type == obj::kMcastLink) dpoe_put16(ml, static_cast<uint16_t>(o.id));
  // With no multicast link the list is empty but still stored, so a Get is answered "No Error"
  // rather than missing_code_.
  put(onu, leaf::kMulticastLlid, ml);
  if (!c_.preload) return;
  for (size_t l = 0; l < c_.link_queues.size(); ++l)
    put({obj::kLink, static_cast<uint32_t>(l)}, 0x0115, queue_config_value(c_.link_queues[l]));
  for (int p = 0; p < c_.user_ports; ++p) {
    const size_t i = static_cast<size_t>(p);
    put({obj::kUserPort, static_cast<uint32_t>(p)}, 0x0115,
        queue_config_value(i < c_.port_queues.size() ? c_.port_queues[i] : std::vector<uint8_t>{}));
  }
}

// Plausible values for the attributes the controller reads in bulk; only
// those not stored yet, so a rebuild keeps what tests or Sets wrote.
void DpoeOnu::preload() {
  // try_emplace lets the first writer win, inside this function too: with maker set, its values
  // for 0x0006 and 0x0013 go in first and the general ones below leave them alone. The maker block
  // therefore has to stay above them.
  auto put = [&](DpoeObject o, uint8_t br, uint16_t lf, Bytes v) { store_.try_emplace({o, br, lf}, std::move(v)); };
  // A value already stored is kept, but the key is entered in counters_ each time. That set is
  // what add_to_counters(), counters() and the Clear Counters action work on.
  auto counter = [&](DpoeObject o, uint8_t br, uint16_t lf, int width) {
    const DpoeAttrKey k{o, br, lf};
    store_.try_emplace(k, be(0, width));
    counters_.insert(k);
  };
  const uint8_t D7 = branch::kAttributes;
  const DpoeObject onu{obj::kOnu, 0};
  if (c_.maker) {
    // reading: the maker's ONU answers Manufacturer Info with its serial
    // number, a NUL, its release and a comma before the build; its hardware
    // version carries "FA" and a trailing NUL, both dropped by the reader.
    const std::string fw = fmt::format("EMU{:02X}{:02X}{:02X}", mac_[3], mac_[4], mac_[5]) +
                           std::string(1, '\0') + "R2.1.0,emu-build";
    put(onu, D7, 0x0006, text_bytes(fw));
    // The NUL is appended as a char, because one inside the literal would end the string when
    // std::string is built from it.
    put(onu, D7, 0x0013, text_bytes(std::string("FA1.0") + '\0'));
  }
  put(onu, D7, 0x0003, Bytes{0x01, 0x02, 0x12, 0x34, 0x56, 0x78, 0x03, 0x04, 0x9A, 0xBC, 0xDE, 0xF0});
  put(onu, D7, 0x0004, Bytes{0x00, 0x7F, 0x00, 0x00, 0x65, 0x55, 0x00, 0x00, 0x00, 0x01});
  put(onu, D7, 0x0005, Bytes{0x20, 0x24, 0x03, 0x15});
  put(onu, D7, 0x0006, text_bytes(fmt::format("EMU{:02X}{:02X}{:02X}", mac_[3], mac_[4], mac_[5])));
  put(onu, D7, 0x0007, Bytes{0x00, 0x08, 0x00, 0x00});
  put(onu, D7, leaf::kNumNetworkPorts, Bytes{0x01});
  put(onu, D7, 0x000A, Bytes{0x08, 0x08, 0x01, 0x08, 0x08, 0x01, 0x10, 0x00, 0x08, 0x00, 0x08, 0x00});
  put(onu, D7, 0x000E, text_bytes("OrViK"));
  put(onu, D7, 0x000F, text_bytes("20240315000002024031500000"));
  put(onu, D7, 0x0010, Bytes(static_cast<size_t>(c_.user_ports), 0x00));
  put(onu, D7, 0x0011, text_bytes("OrViK"));
  put(onu, D7, 0x0012, text_bytes("EMU-DONU"));
  put(onu, D7, 0x0013, text_bytes("1.0"));
  put(onu, D7, 0x0014, Bytes{0x00, 0x01});
  put(onu, D7, 0x0015, text_bytes("EMU-SW-1.0"));
  put(onu, D7, 0x0101, be(1024, 4));
  put(onu, D7, 0x0102, be(300, 2));
  put(onu, D7, leaf::kDynamicMacTable, Bytes{});
  put(onu, D7, leaf::kStaticMacTable, Bytes{});
  put(onu, D7, 0x0109, be(64, 2));
  put(onu, D7, 0x010B, Bytes{0x00});
  put(onu, D7, 0x010E, text_bytes("emu-donu.bin"));
  put(onu, D7, 0x0112, be(2000, 2));
  put(onu, D7, 0x022E, Bytes{0x00});
  put(onu, D7, 0x0608, Bytes{0x00, 0x08, 0x00, 0x01, 0x00, 0x40, 0x00, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00});
  put(onu, D7, 0x0704, Bytes{0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10});
  put(onu, D7, 0x0705, be(200, 4));

  auto tpids = [&](DpoeObject o) {
    put(o, D7, 0x0105, Bytes{0x01, 0x3F, 0x01, 0x3F});
    put(o, D7, 0x0503, Bytes{0x81, 0x00, 0x00});
    put(o, D7, 0x0504, Bytes{0x88, 0xA8, 0x00});
    put(o, D7, 0x0506, Bytes{0x88, 0xE7, 0x00});
    put(o, D7, 0x0507, Bytes{0x88, 0xA8, 0x00});
  };
  const DpoeObject pon{obj::kPonPort, 0};
  tpids(pon);
  put(pon, D7, 0x0605, Bytes{0x00, 0x00});
  put(pon, D7, 0x021D, be(0x2800, 2));
  put(pon, D7, 0x021E, be(0x8000, 2));
  put(pon, D7, 0x021F, be(0x1000, 2));
  put(pon, D7, 0x0220, be(0x3000, 2));
  put(pon, D7, 0x0221, be(0x0800, 2));

  // Only objects present now are filled, which is why set_queues() and add_mcast_link() run
  // preload() again after they have added some.
  for (const auto& o : objects_) {
    switch (o.type) {
      case obj::kPonPort:
        for (uint16_t lf : port_counters()) counter(o, D7, lf, 8);
        for (uint16_t lf : clause30_counters()) counter(o, branch::kClause30, lf, 8);
        // These two are four bytes wide, the counters around them eight; set_counter() and
        // add_to_counters() keep the width chosen here.
        counter(o, branch::kClause30, 0x0124, 4);
        counter(o, branch::kClause30, 0x0125, 4);
        for (uint16_t lf : orvik_counters()) counter(o, branch::kOrvik, lf, 8);
        break;
      case obj::kUserPort: {
        DpoeUniModel::preload(store_, o);
        tpids(o);
        put(o, D7, leaf::kDynamicMacTable, Bytes{});
        put(o, D7, leaf::kStaticMacTable, Bytes{});
        for (uint16_t lf : {0x0106, 0x010A, 0x010B, 0x010C, 0x010F, 0x0403}) put(o, D7, lf, Bytes{0x00});
        put(o, D7, 0x0107, be(0, 2));
        put(o, D7, 0x0108, be(64, 2));
        put(o, D7, 0x0109, be(64, 2));
        put(o, D7, 0x0113, be(2000, 2));
        put(o, D7, 0x0601, be(0, 4));
        put(o, D7, 0x0701, Bytes{0x00, 0x00, 0x00});
        put(o, D7, 0x0702, Bytes{0x00, 0x00, 0x00});
        Mac pm = mac_;
        // Each port's address is derived from the ONU's: with a last byte of 01, port 0 ends in 02
        // and port 1 in 03. The cast wraps within that byte, so FF is followed by 00 and no carry
        // reaches the byte before.
        pm[5] = static_cast<uint8_t>(pm[5] + 1 + o.id);
        put(o, branch::kClause30, 0x001D, Bytes(pm.begin(), pm.end()));
        put(o, branch::kClause30, 0x005A, Bytes{0x02});
        for (uint16_t lf : port_counters()) counter(o, D7, lf, 8);
        counter(o, D7, 0x0237, 8);
        counter(o, D7, 0x0238, 8);
        for (uint16_t lf : clause30_counters()) counter(o, branch::kClause30, lf, 8);
        for (uint16_t lf : orvik_counters()) counter(o, branch::kOrvik, lf, 8);
        break;
      }
      case obj::kLink:
        put(o, D7, 0x000B, Bytes{0x04, 0x01, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00});
        put(o, D7, 0x000C, Bytes{0x01});
        put(o, D7, 0x000D, Bytes{0x0A, 0x01});
        put(o, D7, 0x0401, be(0, 2));
        put(o, D7, 0x0402, Bytes{0x00});
        put(o, D7, 0x0605, Bytes{0x00, 0x00});
        for (uint16_t lf : port_counters()) counter(o, D7, lf, 8);
        counter(o, D7, 0x0217, 8);
        for (uint16_t lf : orvik_counters()) counter(o, branch::kOrvik, lf, 8);
        break;
      case obj::kQueue:
        put(o, D7, 0x0604, Bytes{0x00, 0x40, 0x00, 0x00, 0x00, 0x00});
        put(o, D7, 0x0606, Bytes{0x00, 0x40, 0x00, 0x00, 0x00, 0x00});
        put(o, D7, 0x0607, Bytes(7, 0x00));
        put(o, D7, 0x0609, Bytes{0x00});
        put(o, D7, 0x0212, Bytes{0x00});
        put(o, D7, 0x0213, be(0, 8));
        for (uint16_t lf : queue_counters()) counter(o, D7, lf, 8);
        break;
      case obj::kMcastLink:
        put(o, D7, 0x0605, Bytes{0x00, 0x00});
        for (uint16_t lf : mcast_counters()) counter(o, D7, lf, 8);
        break;
      default:
        break;
    }
  }
}

std::vector<DpoeObject> DpoeOnu::objects() const {
  std::lock_guard g(m_);
  return std::vector<DpoeObject>(objects_.begin(), objects_.end());
}

bool DpoeOnu::has_object(const DpoeObject& o) const {
  std::lock_guard g(m_);
  return objects_.count(o) > 0;
}

// A multicast link takes the longer path so that the ONU's list of multicast LLIDs and, with
// preload, the link's default attributes follow. Other kinds are entered as an object without
// attributes.
void DpoeOnu::add_object(const DpoeObject& o) {
  std::lock_guard g(m_);
  if (o.type == obj::kMcastLink) add_mcast_link(static_cast<uint16_t>(o.id));
  else objects_.insert(o);
}

// Multicast links lose their attributes too. For other kinds only the object goes: its attributes
// stay in store_, but Get and Set answer missing_object_code_ because they look at objects_ first.
void DpoeOnu::remove_object(const DpoeObject& o) {
  std::lock_guard g(m_);
  if (o.type == obj::kMcastLink) remove_mcast_links(static_cast<uint16_t>(o.id));
  else objects_.erase(o);
}

void DpoeOnu::add_mcast_link(uint16_t llid) {
  objects_.insert({obj::kMcastLink, llid});
  if (c_.preload) preload();
  refresh_derived();
}

// One multicast link, or all of them; their attributes go with them.
void DpoeOnu::remove_mcast_links(std::optional<uint16_t> llid) {
  auto gone = [&](const DpoeObject& o) { return o.type == obj::kMcastLink && (!llid || o.id == *llid); };
  std::erase_if(objects_, gone);
  std::erase_if(store_, [&](const auto& e) { return gone(e.first.obj); });
  std::erase_if(counters_, [&](const DpoeAttrKey& k) { return gone(k.obj); });
  refresh_derived();
}

// The object is entered as well, since answer_get() refuses a key whose object is unknown even
// when store_ holds a value for it.
void DpoeOnu::set(const DpoeAttrKey& k, Bytes value) {
  std::lock_guard g(m_);
  store_[k] = std::move(value);
  objects_.insert(k.obj);
}

std::optional<Bytes> DpoeOnu::get(const DpoeAttrKey& k) const {
  std::lock_guard g(m_);
  auto it = store_.find(k);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

// A Get of the key is then answered with missing_code_. With preload on, the next queue change or
// added multicast link brings a preloaded default back, because preload() fills in what is absent.
void DpoeOnu::erase(const DpoeAttrKey& k) {
  std::lock_guard g(m_);
  store_.erase(k);
  counters_.erase(k);
}

// There is no lock here because set() takes m_ itself; get_uint() leaves it to get() in the same
// way.
void DpoeOnu::set_uint(const DpoeAttrKey& k, uint64_t v, int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8)
    throw std::invalid_argument("DPoE integer width must be 1, 2, 4 or 8");
  set(k, be(v, width));
}

std::optional<uint64_t> DpoeOnu::get_uint(const DpoeAttrKey& k) const {
  auto v = get(k);
  // A value that is empty or wider than 64 bits yields nullopt like an absent one. Odd widths such
  // as 3 are accepted.
  if (!v || v->empty() || v->size() > 8) return std::nullopt;
  return read_be(*v);
}

void DpoeOnu::set_text(const DpoeAttrKey& k, std::string_view v) { set(k, text_bytes(v)); }

void DpoeOnu::set_counter(const DpoeAttrKey& k, uint64_t v) {
  std::lock_guard g(m_);
  auto it = store_.find(k);
  // A known counter keeps its stored width, so 0x100000001 written to a four-byte counter is
  // stored as 00 00 00 01. A key that was no counter before becomes one of eight bytes, whatever
  // size its old value had.
  const int width = it != store_.end() && counters_.count(k) && !it->second.empty() && it->second.size() <= 8
                        ? static_cast<int>(it->second.size())
                        : 8;
  store_[k] = be(v, width);
  counters_.insert(k);
  objects_.insert(k.obj);
}

void DpoeOnu::add_to_counters(uint64_t delta) {
  std::lock_guard g(m_);
  for (const auto& k : counters_) {
    Bytes& v = store_[k];
    // be() cuts to the stored size, so each counter wraps at its own width: FF FF FF FF plus 1
    // becomes 00 00 00 00.
    v = be(read_be(v) + delta, static_cast<int>(v.size()));
  }
}

std::vector<DpoeAttrKey> DpoeOnu::counters() const {
  std::lock_guard g(m_);
  return std::vector<DpoeAttrKey>(counters_.begin(), counters_.end());
}

void DpoeOnu::set_missing_code(uint8_t code) {
  std::lock_guard g(m_);
  missing_code_ = code;
}

// Used for Get and Set alike, once per attribute, and ahead of a plan's code and of scripted
// faults.
void DpoeOnu::set_missing_object_code(uint8_t code) {
  std::lock_guard g(m_);
  missing_object_code_ = code;
}

void DpoeOnu::set_rules_unsupported(bool on) {
  std::lock_guard g(m_);
  rules_unsupported_ = on;
}

// Stays armed until a Set with an Add or Delete rule action arrives. on_frame() drops the reply
// only after that Set has run, so the sender gets no answer although the rules may have changed.
void DpoeOnu::lose_next_rule_answer() {
  std::lock_guard g(m_);
  lose_rule_answer_ = true;
}

namespace {
bool is_rule_action(const DpoeAttrKey& k) {
  return k.branch == branch::kActions &&
         (k.leaf == action::kClearPortIngressRules || k.leaf == action::kAddPortIngressRule ||
          k.leaf == action::kDeletePortIngressRule);
}
}  // namespace

// reading: an ONU without rule support refuses the actions (Add, Delete and
// Clear alike) with Unsupported, while the rule containers before an action
// and the reads of a port's rules are still answered.
std::optional<uint8_t> DpoeOnu::rule_action_fault(const DpoeAttrKey& k) const {
  if (rules_unsupported_ && is_port(k.obj) && is_rule_action(k)) return rc::kUnsupported;
  return std::nullopt;
}

bool DpoeOnu::take_lost_rule_answer(const DpoeRequest& r) {
  if (!lose_rule_answer_) return false;
  // A Clear does not count: it neither loses its answer nor uses up the fault. The flag is reset
  // below, so one call costs one answer.
  const bool carries = std::any_of(r.values.begin(), r.values.end(), [](const DpoeSetValue& v) {
    return is_rule_action(v.key) && v.key.leaf != action::kClearPortIngressRules;
  });
  if (carries) lose_rule_answer_ = false;
  return carries;
}

// reading: a new LLID and queue configuration re-lays the ONU's queues, and
// the port ingress rules that pointed at them go with it, on every port.
void DpoeOnu::clear_rules_on_queue_write() { rules_.clear(); }

std::vector<std::vector<Bytes>> DpoeOnu::rules(const DpoeObject& port) const {
  std::lock_guard g(m_);
  auto it = rules_.find(port);
  return it == rules_.end() ? std::vector<std::vector<Bytes>>{} : it->second;
}

// The containers are kept in order and unmerged, as an Add action leaves them; a Delete action has
// to present the same sequence to match.
void DpoeOnu::add_rule(const DpoeObject& port, std::vector<Bytes> containers) {
  std::lock_guard g(m_);
  rules_[port].push_back(std::move(containers));
  objects_.insert(port);
}

void DpoeOnu::clear_rules(const DpoeObject& port) {
  std::lock_guard g(m_);
  rules_.erase(port);
}

std::vector<uint16_t> DpoeOnu::mcast_llids() const {
  std::lock_guard g(m_);
  std::vector<uint16_t> out;
  for (const auto& o : objects_)
    if (o.type == obj::kMcastLink) out.push_back(static_cast<uint16_t>(o.id));
  return out;
}

std::vector<DpoeMcastRegistration> DpoeOnu::registrations() const {
  std::lock_guard g(m_);
  return registrations_;
}

void DpoeOnu::set_mcast_status(uint8_t status) {
  std::lock_guard g(m_);
  mcast_status_ = status;
}

// reading: every unicast link receives the default flood LLID until it is
// deregistered from it.
std::set<uint16_t>& DpoeOnu::link_mcast(uint16_t ucast_llid) {
  // An existing set is returned unchanged, so the default applies once: a flood LLID that has been
  // deregistered does not come back with the next request.
  return link_mcast_.try_emplace(ucast_llid, std::set<uint16_t>{kDefaultFloodLlid}).first->second;
}

std::vector<uint16_t> DpoeOnu::link_mcast_llids(uint16_t ucast_llid) const {
  std::lock_guard g(m_);
  auto it = link_mcast_.find(ucast_llid);
  if (it == link_mcast_.end()) return {kDefaultFloodLlid};
  return std::vector<uint16_t>(it->second.begin(), it->second.end());
}

void DpoeOnu::refuse_registrations_for(uint16_t ucast_llid, bool on) {
  std::lock_guard g(m_);
  if (on) refused_ucast_.insert(ucast_llid);
  else refused_ucast_.erase(ucast_llid);
}

std::vector<DpoeEventTlv> DpoeOnu::outstanding_alarms() const {
  std::lock_guard g(m_);
  return alarms_;
}

// The D-ONU's learning and flooding settings and its capabilities; nullopt
// for other leaves.
std::optional<uint8_t> DpoeOnu::learning_set(const DpoeSetValue& v) {
  const DpoeAttrKey& k = v.key;
  if (k.branch != branch::kAttributes || (k.obj.type != obj::kOnu && k.obj.type != obj::kUserPort))
    return std::nullopt;
  const Bytes& b = v.value;
  auto store_if = [&](bool ok) -> uint8_t {
    if (!ok) return rc::kBadParameters;
    store_[k] = b;
    return rc::kNoError;
  };
  switch (k.leaf) {
    // reading: the age limit (10 ms units) and the aggregate limit (0: no
    // learning) are 16-bit settings.
    case learn::kAgeLimit:
    case learn::kAggregateLimit: return store_if(b.size() == 2);
    // reading: flooding unknown destinations is on (1) or off (0).
    case learn::kFloodUnknown: return store_if(b.size() == 1 && b[0] <= 1);
    // reading: the table size and the capabilities describe the hardware
    // and cannot be written.
    case learn::kTableSize:
    case learn::kMaxFrameSizeCap:
    case learn::kRateLimiterCaps: return rc::kUnsupported;
    default: return std::nullopt;
  }
}

std::vector<DpoeAction> DpoeOnu::actions() const {
  std::lock_guard g(m_);
  return actions_;
}

int DpoeOnu::resets() const {
  std::lock_guard g(m_);
  return resets_;
}

// A handler replaces the built-in answer for its opcode, Get and Set included, because on_frame()
// looks in hooks_ first. A second call for the same opcode replaces the first. gated puts the
// requests into the same arrival and overlap accounting as built-in ones.
void DpoeOnu::set_opcode_handler(uint8_t opcode, DpoeOpcodeHandler h, bool gated) {
  std::lock_guard g(m_);
  hooks_[opcode] = Hook{std::move(h), gated};
}

DpoeRequest DpoeOnu::parse(const Frame& f) const {
  DpoeRequest r;
  r.at = f.at;
  r.src = f.src();
  const Bytes& b = f.bytes;
  // The caller has to make sure the frame holds a whole header, as on_frame() does. The body runs
  // to the end of the frame, padding included.
  r.opcode = b[21];
  r.body.assign(b.begin() + kHeaderLen, b.end());
  switch (r.opcode) {
    case op::kGet: r.kind = DpoeRequestKind::Get; break;
    case op::kSet: r.kind = DpoeRequestKind::Set; break;
    case op::kMcastRegister: r.kind = DpoeRequestKind::MulticastRegister; break;
    // A file PDU is not a list of containers, so it leaves with its raw body and does not go
    // through the walk below.
    case op::kFileTransfer: r.kind = DpoeRequestKind::FileTransfer; return r;
    default: return r;
  }
  const size_t n = b.size();
  if (r.kind == DpoeRequestKind::MulticastRegister) {
    // One flags byte and two LLIDs make five bytes, all of which answer_mcast() reads by index. A
    // shorter record sets error, and on_frame() then gives no answer.
    if (n < kHeaderLen + 5) r.error = "multicast register record cut short";
    return r;
  }
  DpoeObject ctx{};
  bool have_ctx = false;
  // join collects one value that came in several containers. Pieces of 128, 128 and 44 bytes end
  // as one entry of 300 bytes in values with three length bytes, while items keeps the three
  // apart.
  std::optional<DpoeSetValue> join;
  auto close_join = [&] {
    if (join) r.values.push_back(std::move(*join));
    join.reset();
  };
  auto value_of = [&](const VcUnit& u) {
    return Bytes(b.begin() + static_cast<long>(u.value_at), b.begin() + static_cast<long>(u.value_at + u.value_len));
  };
  auto on_context = [&](const VcUnit& u, bool fits) -> std::string {
    const uint8_t len = u.length_byte;
    if (u.raw_leaf > obj::kMcastLink + 1 || len != id_width(static_cast<uint8_t>(u.raw_leaf)) || !fits)
      return fmt::format("bad object context: type {} width {}", u.raw_leaf, len);
    // A new context ends the value being joined, even when the same object and leaf follow.
    close_join();
    DpoeTlv it;
    it.branch = u.branch;
    it.leaf = u.raw_leaf;
    it.length_or_code = len;
    it.value = value_of(u);
    ctx = DpoeObject{static_cast<uint8_t>(u.raw_leaf), static_cast<uint32_t>(read_be(it.value))};
    // The first context becomes the request's object, which shape() puts before each reply part.
    // Later ones only move ctx, the object the following TLVs belong to.
    if (!have_ctx) r.obj = ctx;
    have_ctx = true;
    it.obj = ctx;
    r.items.push_back(std::move(it));
    return {};
  };
  auto on_unit = [&](const VcUnit& u) -> std::string {
    if (!have_ctx) {
      // TLVs before any object context are the D-ONU's own.
      r.no_context = true;
      have_ctx = true;
      ctx = DpoeObject{obj::kOnu, 0};
      r.obj = ctx;
    }
    DpoeTlv it;
    it.branch = u.branch;
    it.leaf = u.leaf();
    it.flag = u.flag();
    it.obj = ctx;
    if (r.kind != DpoeRequestKind::Get) {
      const uint8_t lb = u.length_byte;
      it.length_or_code = lb;
      it.value = value_of(u);
      const DpoeAttrKey key{ctx, u.branch, it.leaf};
      // A 128-byte piece may be continued by the next container of the same
      // leaf; anything else ends the value being joined.
      if (join && !(join->key == key)) close_join();
      if (!join) join = DpoeSetValue{key, {}, lb >= 0x80, {}};
      join->value.insert(join->value.end(), it.value.begin(), it.value.end());
      join->length_bytes.push_back(lb);
      // A shorter piece is the last one. A piece of 128 leaves the value open, so a value of
      // exactly 128 bytes is closed by the next key, the next context or the close_join() after
      // the walk.
      if (u.value_len != kMaxVcData) close_join();
    }
    r.items.push_back(std::move(it));
    return {};
  };
  const auto end = walk_vcs(b, kHeaderLen, branch::kObjectContext, r.kind == DpoeRequestKind::Get,
                            "container header cut short", on_context, on_unit);
  // On an error the value being joined is dropped, while the items and values completed before it
  // stay in the recorded request.
  if (!end.error.empty()) {
    r.error = end.error;
    return r;
  }
  close_join();
  if (!end.ended) r.error = "no end marker";
  if (!have_ctx) {
    r.no_context = true;
    r.obj = DpoeObject{obj::kOnu, 0};
  }
  return r;
}

std::optional<uint8_t> DpoeOnu::take_fault(const DpoeAttrKey& k, bool is_set) {
  if (auto f = take_fault_for(k, is_set)) return f->code;
  return std::nullopt;
}

// The units come out in request order, so shape() can split between them. Missing object, plan
// code, scripted fault and stored value are tried in that order, and the first that applies
// decides.
std::vector<Bytes> DpoeOnu::answer_get(const DpoeRequest& r, std::optional<uint8_t> code_all) {
  std::vector<Bytes> units;
  // The answer echoes every object context but the leading one, which
  // shape() puts in front of each part.
  bool first_ctx = !r.no_context;
  for (const DpoeTlv& it : r.items) {
    if (it.branch == branch::kObjectContext) {
      if (!first_ctx) units.push_back(context_tlv(it.obj));
      first_ctx = false;
      continue;
    }
    const DpoeAttrKey k{it.obj, it.branch, it.leaf};
    if (!objects_.count(k.obj)) {
      units.push_back(code_tlv(k.branch, k.leaf, missing_object_code_));
      continue;
    }
    if (code_all) {
      units.push_back(code_tlv(k.branch, k.leaf, *code_all));
      continue;
    }
    if (auto code = take_fault(k, false)) {
      units.push_back(code_tlv(k.branch, k.leaf, *code));
      continue;
    }
    // Rules live in rules_, not in store_, so this case has to come before the lookup below.
    if (k.branch == branch::kAttributes && k.leaf == leaf::kPortIngressRule && is_port(k.obj)) {
      // Every stored rule's containers, as they were set; no rules, no containers.
      if (auto rs = rules_.find(k.obj); rs != rules_.end())
        for (const auto& rule : rs->second)
          for (const auto& c : rule) units.push_back(value_tlvs(k.branch, k.leaf, c));
      continue;
    }
    auto sv = store_.find(k);
    if (sv == store_.end()) {
      units.push_back(code_tlv(k.branch, k.leaf, missing_code_));
      continue;
    }
    units.push_back(value_tlvs(k.branch, k.leaf, sv->second));
  }
  return units;
}

// Cases run from the special to the general: the UNI model, learning settings, actions, rule
// containers, the queue configuration, and at last a plain store. An attribute that none of them
// handles is therefore accepted and can be read back by a Get.
uint8_t DpoeOnu::run_set(const DpoeSetValue& v, std::vector<Bytes>& pending_rule) {
  const DpoeAttrKey& k = v.key;
  if (auto c = DpoeUniModel::set(store_, v)) {
    if (*c == rc::kNoError && k.branch == branch::kActions) actions_.push_back(DpoeAction{k.obj, k.branch, k.leaf, v.value});
    return *c;
  }
  if (auto c = learning_set(v)) return *c;
  if (k.branch == branch::kActions || k.branch == branch::kClause30Actions) {
    auto mac_list = [&](uint16_t lf, bool add) -> uint8_t {
      // Addresses are packed six bytes each: 12 bytes are two entries, 13 are refused before the
      // table changes.
      if (v.value.empty() || v.value.size() % 6) return rc::kBadParameters;
      Bytes& t = store_[{k.obj, branch::kAttributes, lf}];
      for (size_t i = 0; i < v.value.size(); i += 6) {
        const Bytes m(v.value.begin() + static_cast<long>(i), v.value.begin() + static_cast<long>(i + 6));
        // at stays at t.size() when the address is not in the table. Adding a known address or
        // deleting an unknown one thus changes nothing and still succeeds.
        size_t at = t.size();
        for (size_t j = 0; j + 6 <= t.size(); j += 6)
          if (std::equal(m.begin(), m.end(), t.begin() + static_cast<long>(j))) at = j;
        if (add && at == t.size()) t.insert(t.end(), m.begin(), m.end());
        if (!add && at != t.size()) t.erase(t.begin() + static_cast<long>(at), t.begin() + static_cast<long>(at + 6));
      }
      return rc::kNoError;
    };
    // On the ONU object the clear reaches the tables of all objects, otherwise only that of the
    // object addressed. The keys stay with an empty value, so a later read answers "No Error"
    // rather than missing_code_.
    auto clear_table = [&](uint16_t lf) {
      for (auto& [key, val] : store_)
        if (key.branch == branch::kAttributes && key.leaf == lf && (k.obj.type == obj::kOnu || key.obj == k.obj))
          val.clear();
    };
    uint8_t code = rc::kNoError;
    if (k.branch == branch::kActions) {
      switch (k.leaf) {
        case action::kResetOnu:
          ++resets_;
          // Not under m_: the hook drives the PON and this ONU's state.
          if (reset_hook_ && dev_) dev_->emulator().after(std::chrono::microseconds(0), reset_hook_);
          break;
        case action::kClearDynamicMacTable: clear_table(leaf::kDynamicMacTable); break;
        case action::kClearStaticMacTable: clear_table(leaf::kStaticMacTable); break;
        case action::kAddDynamicMac: code = mac_list(leaf::kDynamicMacTable, true); break;
        case action::kDeleteDynamicMac: code = mac_list(leaf::kDynamicMacTable, false); break;
        case action::kAddStaticMac: code = mac_list(leaf::kStaticMacTable, true); break;
        case action::kDeleteStaticMac: code = mac_list(leaf::kStaticMacTable, false); break;
        case action::kConfigMulticastLlid: {
          // action u8 (0 add, 1 delete, 2 delete all), LLID u16.
          if (v.value.size() != 3 || v.value[0] > 2) {
            code = rc::kBadParameters;
            break;
          }
          const uint16_t llid = static_cast<uint16_t>(v.value[1] << 8 | v.value[2]);
          if (v.value[0] == 0) add_mcast_link(llid);
          else if (v.value[0] == 1) remove_mcast_links(llid);
          else remove_mcast_links(std::nullopt);
          break;
        }
        // reading: the summary is sent as one Event Notification of every
        // alarm still raised, after the action's answer.
        case action::kRetrieveAlarmSummary:
          if (k.obj.type != obj::kOnu) {
            code = rc::kBadParameters;
            break;
          }
          // alarms_ is captured by copy because send_dpoe_events() edits alarms_ while it walks
          // the list it was given. With no alarm raised nothing is sent, yet the action succeeds.
          if (dev_ && !alarms_.empty())
            dev_->emulator().after(std::chrono::microseconds(500), [this, a = alarms_] { send_dpoe_events(a); });
          break;
        case action::kClearCounters:
          for (const auto& c : counters_)
            if (k.obj.type == obj::kOnu || c.obj == k.obj) {
              // The bytes are zeroed in place, so a counter keeps its width.
              Bytes& val = store_[c];
              std::fill(val.begin(), val.end(), uint8_t{0});
            }
          break;
        case action::kClearPortIngressRules:
          if (!is_port(k.obj)) code = rc::kBadParameters;
          else rules_.erase(k.obj);
          break;
        case action::kAddPortIngressRule:
          // The rule consists of the containers that came before this action in the same Set for
          // the same port; without any there is nothing to add. The clear() below is still needed,
          // as a move leaves the vector in an unspecified state.
          if (!is_port(k.obj) || pending_rule.empty()) code = rc::kBadParameters;
          else rules_[k.obj].push_back(std::move(pending_rule));
          pending_rule.clear();
          break;
        case action::kDeletePortIngressRule: {
          // Failure is the starting point: success needs a stored rule whose containers match in
          // number, order and bytes. Of several equal rules the first goes and the others stay.
          code = rc::kBadParameters;
          if (is_port(k.obj) && !pending_rule.empty()) {
            auto& rs = rules_[k.obj];
            if (auto it = std::find(rs.begin(), rs.end(), pending_rule); it != rs.end()) {
              rs.erase(it);
              code = rc::kNoError;
            }
          }
          pending_rule.clear();
          break;
        }
        // reading: the link forwards (1) from Enable User Traffic until Disable User Traffic (0).
        case action::kEnableUserTraffic:
        case action::kDisableUserTraffic:
          if (k.obj.type != obj::kLink) {
            code = rc::kBadParameters;
            break;
          }
          store_[DpoeAttrKey{k.obj, branch::kAttributes, leaf::kForwardingState}] =
              Bytes{static_cast<uint8_t>(k.leaf == action::kEnableUserTraffic ? 1 : 0)};
          break;
        // Other actions have no effect of their own here but count as successful, so they are
        // recorded and reach the hook below.
        default: break;
      }
    }
    if (code == rc::kNoError) {
      // Refused actions are not recorded. The hook gets its own copy, as actions_ can grow and
      // move its entries before the timer runs.
      actions_.push_back(DpoeAction{k.obj, k.branch, k.leaf, v.value});
      // Not under m_: the hook may drive the PON.
      if (action_hook_ && dev_)
        dev_->emulator().after(std::chrono::microseconds(0), [h = action_hook_, a = actions_.back()] { h(a); });
    }
    return code;
  }
  if (k.branch == branch::kAttributes && k.leaf == leaf::kPortIngressRule) {
    if (!is_port(k.obj) || v.value.empty()) return rc::kBadParameters;
    // The container is only held until an Add or Delete action of the same Set picks it up.
    // Without one it is answered with kNoError and no rule changes.
    pending_rule.push_back(v.value);
    return rc::kNoError;
  }
  if (k.branch == branch::kAttributes && k.leaf == leaf::kLlidQueueConfig && k.obj.type == obj::kOnu) {
    // Parsing comes before any change, so a malformed value leaves queues, objects and rules as
    // they were.
    auto parsed = parse_llid_queue(v.value);
    if (!parsed) return rc::kBadParameters;
    c_.link_queues = std::move(parsed->first);
    c_.port_queues = std::move(parsed->second);
    rebuild_topology();
    if (c_.preload) preload();
    refresh_derived();
    clear_rules_on_queue_write();
    // Not under m_: the hook drives the PON's registrations.
    if (queue_hook_ && dev_) {
      // Hook and link count are copied under the lock, since both may have changed by the time the
      // timer runs.
      auto h = queue_hook_;
      const size_t n = c_.link_queues.size();
      dev_->emulator().after(std::chrono::microseconds(0), [h, n] { h(n); });
    }
    return rc::kNoError;
  }
  store_[k] = v.value;
  return rc::kNoError;
}

std::vector<Bytes> DpoeOnu::answer_set(const DpoeRequest& r, std::optional<uint8_t> code_all) {
  std::vector<Bytes> units;
  std::vector<Bytes> pending_rule;  // the rule containers an Add or Delete action acts on
  // last starts as the object shape() puts in front, so a context is echoed only when the object
  // changes.
  DpoeObject last = r.obj;
  for (const DpoeSetValue& v : r.values) {
    const DpoeAttrKey& k = v.key;
    if (!(k.obj == last)) {
      units.push_back(context_tlv(k.obj));
      last = k.obj;
      // An Add for port 1 must not pick up containers sent for port 0.
      pending_rule.clear();
    }
    uint8_t code;
    // Only the last branch runs the Set. A plan code for the whole request leaves scripted faults
    // unasked, and a rule container refused here is missing when a following Add or Delete looks
    // for it.
    if (!objects_.count(k.obj)) code = missing_object_code_;
    else if (code_all) code = *code_all;
    else if (auto f = take_fault(k, true)) code = *f;
    else if (auto rf = rule_action_fault(k)) code = *rf;
    else code = run_set(v, pending_rule);
    units.push_back(code_tlv(k.branch, k.leaf, code));
  }
  return units;
}

Bytes DpoeOnu::answer_mcast(const DpoeRequest& r) {
  const Bytes& b = r.body;
  DpoeMcastRegistration reg;
  reg.action_flags = b[0];
  reg.mcast_llid = static_cast<uint16_t>(b[1] << 8 | b[2]);
  reg.ucast_llid = static_cast<uint16_t>(b[3] << 8 | b[4]);
  reg.status = mcast_status_;
  // Only 2 (deregister) and 3 (register) can succeed; other flags and refused links get status 0.
  // A scripted status other than 1 is sent as it is but changes no links.
  if (reg.action_flags != 2 && reg.action_flags != 3) reg.status = 0;
  auto& held = link_mcast(reg.ucast_llid);
  if (refused_ucast_.count(reg.ucast_llid)) reg.status = 0;
  if (reg.status == 1) {
    if (reg.action_flags == 3) {
      held.insert(reg.mcast_llid);
      add_mcast_link(reg.mcast_llid);
    } else {
      held.erase(reg.mcast_llid);
      // The multicast link stays while another link still receives it.
      const bool still = std::any_of(link_mcast_.begin(), link_mcast_.end(),
                                     [&](const auto& e) { return e.second.count(reg.mcast_llid) > 0; });
      if (!still) remove_mcast_links(reg.mcast_llid);
    }
  }
  // Logged whatever the status, so registrations() shows refused attempts too.
  registrations_.push_back(reg);
  Bytes out{reg.status};
  dpoe_put16(out, reg.mcast_llid);
  dpoe_put16(out, reg.ucast_llid);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Builds what follows the Ethernet header: eight bytes up to the opcode, then the body. A body of
// 7 bytes makes 15, padded with zeros to 46, the least an Ethernet payload may hold; with the
// 14-byte header that is a 60-byte frame.
Bytes DpoeOnu::frame_payload(uint8_t opcode, const Bytes& body) const {
  Bytes p{kSubtype, 0x00, 0x50, kOamCode, kOui[0], kOui[1], kOui[2], opcode};
  p.insert(p.end(), body.begin(), body.end());
  if (c_.pad_to_min && p.size() < 46) p.resize(46, 0);
  return p;
}

std::vector<Bytes> DpoeOnu::shape(const std::optional<DpoeObject>& ctx, std::vector<Bytes> units, uint8_t opcode,
                                  const DpoeReplyPlan& p) const {
  std::vector<Bytes> out;
  // silent wins over the rest of the plan. The request itself has already been carried out.
  if (p.silent) return out;
  const Bytes head = p.context ? context_tlv(*p.context) : ctx ? context_tlv(*ctx) : Bytes{};
  if (p.split_values) units = containers_of(units);
  const uint8_t code = p.opcode.value_or(opcode);
  if (p.unknown_opcode_first) out.push_back(frame_payload(*p.unknown_opcode_first, cat(head, Bytes{0, 0})));

  size_t total = head.size();
  for (const auto& u : units) total += u.size();
  std::vector<std::vector<size_t>> parts;
  if (p.parts > 1) {
    // The cap keeps part numbers clear of bit 15, which marks the last part. Units are spread
    // evenly and in order: five units in two parts go 3 and 2. With more parts than units, some
    // parts carry no unit but still get a marker.
    const size_t n = static_cast<size_t>(std::min(p.parts, 0x7FFF));
    parts.resize(n);
    for (size_t i = 0; i < units.size(); ++i) parts[i * n / units.size()].push_back(i);
  } else if (kHeaderLen + total + 2 > c_.max_frame) {
    // Room for the header, the context, the marker and the end marker.
    const size_t room = c_.max_frame > kHeaderLen + head.size() + 8 ? c_.max_frame - kHeaderLen - head.size() - 8 : 64;
    parts.emplace_back();
    size_t used = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      // Units are not cut here, so one larger than room gets a part of its own.
      if (!parts.back().empty() && used + units[i].size() > room) {
        parts.emplace_back();
        used = 0;
      }
      parts.back().push_back(i);
      used += units[i].size();
    }
  }
  // No parts means the reply goes out as one frame, without a multipart marker.
  if (parts.empty()) {
    Bytes body = head;
    for (const auto& u : units) body = cat(body, u);
    out.push_back(frame_payload(code, cat(body, Bytes{0, 0})));
    return out;
  }
  std::vector<Bytes> bodies(parts.size());
  for (size_t s = 0; s < parts.size(); ++s) {
    Bytes& body = bodies[s];
    body = head;
    for (size_t i : parts[s]) body = cat(body, units[i]);
    // Parts count from 0 and the last has bit 15 set: three parts are numbered 0x0000, 0x0001 and
    // 0x8002.
    const uint16_t seq = static_cast<uint16_t>(s | (s + 1 == parts.size() ? 0x8000 : 0));
    body = cat(body, Bytes{branch::kAttributes, 0x00, static_cast<uint8_t>(leaf::kMultipart), 0x02,
                           static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0x00, 0x00});
  }
  std::vector<int> order = p.order;
  if (order.empty())
    for (size_t s = 0; s < parts.size(); ++s) order.push_back(static_cast<int>(s));
  // order may repeat a part or leave one out; numbers outside the range are skipped. The sequence
  // numbers were fixed above, so a part keeps its own whatever the sending order.
  for (int s : order) {
    if (s < 0 || static_cast<size_t>(s) >= bodies.size()) continue;
    if (p.drop_part && *p.drop_part == s) continue;
    out.push_back(frame_payload(code, bodies[static_cast<size_t>(s)]));
  }
  return out;
}

void DpoeOnu::record(DpoeRequest r) {
  requests_.add(std::move(r));
  cv_.notify_all();
}

void DpoeOnu::count_answer() {
  std::lock_guard g(m_);
  ++answers_;
  cv_.notify_all();
}

// Late answers first; when seq is given, the last entry is the answer of that
// request in flight. It counts as answered just before its last frame goes
// out, so the library's next request can never arrive before the bookkeeping.
void DpoeOnu::deliver(Device& dev, std::vector<Outgoing> out, std::optional<uint64_t> seq) {
  for (size_t i = 0; i < out.size(); ++i) {
    const bool current = seq && i + 1 == out.size();
    const auto& ps = out[i].payloads;
    for (size_t j = 0; j < ps.size(); ++j) {
      if (current && j + 1 == ps.size()) finish(*seq);
      dev.send(out[i].dst, kEthertype, ps[j]);
    }
    // An answer without frames still has to reach finish(), as the loop above had no last frame to
    // do it before.
    if (current && ps.empty()) finish(*seq);
    if (!current) count_answer();
  }
}

void DpoeOnu::dispatch_answer(Device& dev, std::vector<Outgoing> out, std::optional<uint64_t> seq) {
  std::chrono::microseconds delay;
  {
    std::lock_guard g(m_);
    delay = delay_;
  }
  // Only an answer in flight is delayed. Late answers alone go out at once, but those that share a
  // batch with a current one wait along with it.
  if (!seq || delay.count() == 0) {
    deliver(dev, std::move(out), seq);
    return;
  }
  dev.emulator().after(delay, [this, &dev, out = std::move(out), seq]() mutable { deliver(dev, std::move(out), seq); });
}

// True means the frame was meant for this ONU and is used up, even when it gets no answer; false
// means it was not.
bool DpoeOnu::on_frame(Device& dev, const Frame& f) {
  const Bytes& b = f.bytes;
  // The length test comes first, because the tests after it read fixed offsets and b[21] is read
  // further down.
  if (b.size() < kHeaderLen || f.ethertype() != kEthertype || b[14] != kSubtype || b[17] != kOamCode ||
      b[18] != kOui[0] || b[19] != kOui[1] || b[20] != kOui[2])
    return false;
  if (f.dst() != mac_) return false;  // requests are unicast to the ONU's base link
  std::optional<Hook> hook;
  {
    std::lock_guard g(m_);
    // A quiet ONU takes the frame but does not record the request, use up a plan or advance the
    // arrival count.
    if (quiet_) return true;
    if (!dev_) dev_ = &dev;
    last_src_ = f.src();
    if (auto it = hooks_.find(b[21]); it != hooks_.end()) hook = it->second;
  }
  const Mac dst = f.src();
  if (hook) {
    DpoeRequest r;
    uint64_t seq = 0;
    {
      std::lock_guard g(m_);
      r = parse(f);
      if (hook->gated) {
        seq = ++arrivals_;
        r.overlapped = !open_.empty();
        if (r.overlapped) ++overlaps_;
      }
    }
    // The handler runs without m_ held, so it may call this ONU's locking methods. The request is
    // recorded after it returns, so that answered can tell whether the handler gave frames.
    std::vector<DpoeReplyFrame> frames = hook->fn(r);
    Outgoing o{dst, {}};
    std::vector<Outgoing> out;
    {
      std::lock_guard g(m_);
      for (const auto& fr : frames) o.payloads.push_back(frame_payload(fr.opcode, fr.body));
      r.answered = !o.payloads.empty();
      if (r.answered) out.push_back(std::move(o));
      // seq enters open_ only when there is an answer, since deliver() is what finishes it; a
      // silent handler would otherwise leave its request in flight.
      if (hook->gated && r.answered) open_.insert(seq);
      record(std::move(r));
    }
    if (out.empty()) return true;
    if (hook->gated) dispatch_answer(dev, std::move(out), seq);
    else
      for (const auto& p : out[0].payloads) dev.send(dst, kEthertype, p);
    return true;
  }

  std::vector<Outgoing> out;
  uint64_t seq = 0;
  bool in_flight = false;
  {
    std::lock_guard g(m_);
    DpoeRequest r = parse(f);
    seq = ++arrivals_;
    r.overlapped = !open_.empty();
    if (r.overlapped) ++overlaps_;
    // A request with an error, or an opcode without a built-in answer, is still recorded but gets
    // no answer and uses up no plan.
    const bool known = r.error.empty() && (r.kind == DpoeRequestKind::Get || r.kind == DpoeRequestKind::Set ||
                                           r.kind == DpoeRequestKind::MulticastRegister);
    // Late answers to earlier requests go out ahead of whatever this one gets.
    out.swap(late_);
    if (known) {
      const DpoeReplyPlan plan = next_plan();
      std::vector<Bytes> payloads;
      if (r.kind == DpoeRequestKind::MulticastRegister) {
        // The registration is carried out before the plan's silence is looked at, so a missing
        // answer can leave the ONU changed, as with a Set.
        Bytes body = answer_mcast(r);
        if (!plan.silent) {
          if (plan.unknown_opcode_first) payloads.push_back(frame_payload(*plan.unknown_opcode_first, Bytes{0, 0}));
          payloads.push_back(frame_payload(plan.opcode.value_or(op::kMcastRegisterResp), body));
        }
      } else {
        const bool get = r.kind == DpoeRequestKind::Get;
        std::vector<Bytes> units = get ? answer_get(r, plan.code) : answer_set(r, plan.code);
        payloads = shape(r.no_context ? std::nullopt : std::optional<DpoeObject>(r.obj), std::move(units),
                         get ? op::kGetResponse : op::kSetResponse, plan);
        if (!get && take_lost_rule_answer(r)) payloads.clear();
      }
      r.answered = !payloads.empty();
      if (!payloads.empty()) {
        Outgoing o{dst, std::move(payloads)};
        // Late answers leave with the next request that has no handler of its own; held ones wait
        // for release_held(). Neither enters open_, so the next request does not count as
        // overlapping with them.
        if (plan.late) late_.push_back(std::move(o));
        else if (plan.hold) held_.push_back(std::move(o));
        else {
          out.push_back(std::move(o));
          in_flight = true;
        }
      }
    }
    // Entered while the lock is held and thus before deliver() can finish it.
    if (in_flight) open_.insert(seq);
    record(std::move(r));
  }
  if (out.empty()) return true;
  dispatch_answer(dev, std::move(out), in_flight ? std::optional<uint64_t>(seq) : std::nullopt);
  return true;
}

size_t DpoeOnu::release_held() {
  std::vector<Outgoing> held;
  Device* dev;
  {
    std::lock_guard g(m_);
    // The answers are taken out under the lock and sent without it, so a second call does not send
    // them again. Without a seq, deliver() counts each one after its frames have gone out.
    held.swap(held_);
    dev = dev_;
  }
  if (!dev) return 0;
  const size_t n = held.size();
  deliver(*dev, std::move(held), std::nullopt);
  return n;
}

bool DpoeOnu::send_raw(uint8_t opcode, const Bytes& body) {
  Device* dev;
  Mac dst;
  Bytes payload;
  {
    std::lock_guard g(m_);
    dev = dev_;
    if (!dev || !(host_ || last_src_)) return false;
    // A known host_ goes before the last requester.
    dst = host_ ? *host_ : *last_src_;
    payload = frame_payload(opcode, body);
  }
  return dev->send(dst, kEthertype, payload);
}

bool DpoeOnu::send_event_notification(bool dying_gasp, std::optional<Mac> dst) {
  Device* dev;
  Mac to;
  Bytes payload;
  {
    std::lock_guard g(m_);
    dev = dev_;
    if (!dst) dst = host_ ? host_ : last_src_;
    if (!dev || !dst) return false;
    to = *dst;
    // The number is shared with send_dpoe_events(), so both kinds of notification form one series.
    const uint16_t seq = ++event_seq_;
    // 0x02 is the Dying Gasp bit of the OAM flags in IEEE 802.3, set on top of the usual 0x50.
    const uint8_t flags_low = dying_gasp ? 0x52 : 0x50;
    payload = {kSubtype, 0x00, flags_low, 0x01, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0x00};
    if (c_.pad_to_min) payload.resize(46, 0);
  }
  return dev->send(to, kEthertype, payload);
}

void DpoeOnu::set_quiet(bool quiet) {
  std::lock_guard g(m_);
  quiet_ = quiet;
}

bool DpoeOnu::quiet() const {
  std::lock_guard g(m_);
  return quiet_;
}

void DpoeOnu::set_reset_hook(std::function<void()> fn) {
  std::lock_guard g(m_);
  reset_hook_ = std::move(fn);
}

void DpoeOnu::set_queue_hook(std::function<void(size_t)> fn) {
  std::lock_guard g(m_);
  queue_hook_ = std::move(fn);
}

void DpoeOnu::set_action_hook(std::function<void(const DpoeAction&)> fn) {
  std::lock_guard g(m_);
  action_hook_ = std::move(fn);
}

bool DpoeOnu::send_dpoe_events(const std::vector<DpoeEventTlv>& events, std::optional<Mac> dst) {
  Device* dev;
  Mac to;
  Bytes payload;
  {
    std::lock_guard g(m_);
    dev = dev_;
    if (!dst) dst = host_ ? host_ : last_src_;
    // Checked before alarms_ is touched: with no destination the call returns false and the alarm
    // list stays as it was.
    if (!dev || !dst) return false;
    to = *dst;
    const uint16_t seq = ++event_seq_;
    payload = {kSubtype, 0x00, 0x50, 0x01, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    for (const auto& e : events) {
      auto same = [&](const DpoeEventTlv& x) {
        return x.code == e.code && x.object_type == e.object_type && x.instance == e.instance;
      };
      // Removing the old entry first keeps one entry per code, object type and instance. A raised
      // alarm is then added at the end, a cleared one stays out, and clearing an alarm that was
      // not raised changes nothing.
      std::erase_if(alarms_, same);
      if (e.raised) alarms_.push_back(e);
      const bool queue = e.object_type == obj::kQueue;
      Bytes tlv = {0xFE, 0, kOui[0], kOui[1], kOui[2], e.code, static_cast<uint8_t>(e.raised ? 1 : 0),
                   static_cast<uint8_t>(e.object_type >> 8), static_cast<uint8_t>(e.object_type)};
      // Queue ids take four bytes, other instances two, so the TLV is 13 bytes long for a queue
      // and 11 for the rest.
      if (queue) {
        tlv.push_back(static_cast<uint8_t>(e.instance >> 24));
        tlv.push_back(static_cast<uint8_t>(e.instance >> 16));
      }
      tlv.push_back(static_cast<uint8_t>(e.instance >> 8));
      tlv.push_back(static_cast<uint8_t>(e.instance));
      // reading: the length counts the whole TLV, its type and length bytes included.
      tlv[1] = static_cast<uint8_t>(tlv.size());
      payload.insert(payload.end(), tlv.begin(), tlv.end());
    }
    // The zero byte ends the TLV list, also when events is empty.
    payload.push_back(0x00);
    if (c_.pad_to_min && payload.size() < 46) payload.resize(46, 0);
  }
  return dev->send(to, kEthertype, payload);
}

// The MAC comes first, the options after it in any order. "MAC,ports=2,links=1" gives two user
// ports and one link, each with one queue of 80. A repeated option overrides the earlier one.
DpoeOnuSpec parse_dpoe_onu_spec(const std::string& text) {
  DpoeOnuSpec s;
  std::istringstream in(text);
  std::string part;
  bool first = true;
  while (std::getline(in, part, ',')) {
    if (first) {
      parse_mac(part);  // throws for a bad MAC
      s.mac = part;
      first = false;
      continue;
    }
    const auto eq = part.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("DPoE ONU option must be key=value: '" + part + "'");
    const std::string key = part.substr(0, eq), val = part.substr(eq + 1);
    size_t used = 0;
    unsigned long n = 0;
    // stoul() throws for text without digits and on overflow; both end in the range message below.
    try {
      n = std::stoul(val, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    // used has to cover the whole text, so "3x" fails, and "-1" wraps to a huge number that fails
    // the limit. The test comes before the key is looked at, so an unknown key with a bad number
    // reports the number.
    if (used == 0 || used != val.size() || n > 255)
      throw std::invalid_argument("DPoE ONU option " + key + " needs a number 0..255: '" + part + "'");
    if (key == "ports") {
      s.config.user_ports = static_cast<int>(n);
      s.config.port_queues.assign(n, std::vector<uint8_t>{80});
    } else if (key == "links") {
      s.config.link_queues.assign(n, std::vector<uint8_t>{80});
    } else if (key == "maker") {
      s.config.maker = n != 0;
    } else {
      throw std::invalid_argument("unknown DPoE ONU option '" + key + "'");
    }
  }
  // first is still set only when the text was empty.
  if (first) throw std::invalid_argument("DPoE ONU needs a MAC address");
  return s;
}

}  // namespace testkit::emu
