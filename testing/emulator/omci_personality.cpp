/*
 * Plays the ONUs behind an emulated OLT: it takes OMCI frames addressed to the device, runs them
 * against a per-ONU store of managed entities and sends the answers. A frame is parsed, routed by
 * vendor id and serial number, matched against the faults a test has set, executed and logged; its
 * answer then goes out at once, after a delay, or when the test releases it. Test handles read and
 * change the same state, so both sides work under the one mutex in OmciCore. Sending takes that
 * mutex itself, so frames are built under the lock and sent after it is released.
 */
#include "testing/emulator/omci_personality.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/thread.h"
#include "testing/emulator/omci_classes.h"
#include "testing/emulator/wire_bytes.h"

namespace testkit::emu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kGetValueBudget = 25;   // baseline Get response: values at contents 3..27
constexpr size_t kGetNextChunk = 29;     // baseline Get Next response data
constexpr size_t kMibRecordValues = 26;  // baseline MIB Upload Next: values after class, instance, mask
// In bytes: 28 * 8 gives alarm numbers 0 to 223, the range set_alarm accepts.
constexpr size_t kAlarmBitmap = 28;
// Data bytes of a baseline download section, behind the one byte that holds the section number.
constexpr size_t kBaselineSection = 31;

using wire::be16;
using wire::be32;
using wire::put32;
void omci_put16(Bytes& b, uint16_t v) { wire::put16(b, v); }

// Big-endian and right-aligned in exactly width bytes. 0x1234 in 4 bytes gives 00 00 12 34; a
// value too wide for the attribute loses its high bytes, so 0x12345 in 2 bytes gives 23 45.
Bytes uint_bytes(uint64_t v, size_t width) {
  Bytes b(width, 0);
  // The bound of 8 matters for attributes wider than a uint64_t: shifting by 64 bits or more would
  // be undefined, so the bytes further left stay zero.
  for (size_t i = 0; i < width && i < 8; ++i) b[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// CRC-32 as bzip2 computes it: MSB first, polynomial 0x04C11DB7, init and final XOR all ones.
uint32_t crc32_bzip2(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    // The byte enters at the top of the register, so its highest bit is the first to be shifted
    // out. end_download compares the result with the checksum the controller sends.
    crc ^= uint32_t{byte} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

}  // namespace

const char* to_string(OmciParseError e) {
  switch (e) {
    case OmciParseError::None:
      return "none";
    case OmciParseError::Truncated:
      return "truncated";
    case OmciParseError::NotOmci:
      return "not OMCI";
    case OmciParseError::BadDeviceId:
      return "bad device identifier";
  }
  // Reached only for a value that is none of the enumerators; without it the function would end
  // with no return value.
  return "?";
}

// Fills either msg or error. The fixed offsets are: addresses at 0 and 6, EtherType at 12, subtype
// at 14, vendor id at 15, serial at 19, transaction id at 23, type at 25, device identifier at 26,
// class at 27, instance at 29, and the format-dependent part from 31.
OmciParsed parse_omci_frame(const Bytes& f) {
  OmciParsed out;
  if (f.size() < 15) {
    // With 14 bytes the EtherType is readable, so a foreign one is reported as such. A frame
    // shorter than that, or one with the OMCI EtherType but no subtype byte, counts as truncated.
    out.error = f.size() >= 14 && be16(f, 12) != kOmciEtherType ? OmciParseError::NotOmci : OmciParseError::Truncated;
    return out;
  }
  if (be16(f, 12) != kOmciEtherType || f[14] != kOmciSubtype) {
    out.error = OmciParseError::NotOmci;
    return out;
  }
  if (f.size() < 31) {
    out.error = OmciParseError::Truncated;
    return out;
  }
  OmciMessage m;
  std::copy(f.begin(), f.begin() + 6, m.dst.begin());
  std::copy(f.begin() + 6, f.begin() + 12, m.src.begin());
  m.vendor_id.assign(f.begin() + 15, f.begin() + 19);
  m.vssn = be32(f, 19);
  m.tid = be16(f, 23);
  m.msg_type = f[25];
  m.device_id = f[26];
  m.class_id = be16(f, 27);
  m.instance = be16(f, 29);
  if (m.device_id == kOmciBaseline) {
    // Only the contents are required. Trailer and padding behind them are neither demanded nor
    // read.
    if (f.size() < 31 + kOmciBaselineContents) {
      out.error = OmciParseError::Truncated;
      return out;
    }
    m.contents.assign(f.begin() + 31, f.begin() + 31 + kOmciBaselineContents);
  } else if (m.device_id == kOmciExtended) {
    if (f.size() < 33) {
      out.error = OmciParseError::Truncated;
      return out;
    }
    const size_t len = be16(f, 31);
    // The size was checked to be at least 33, so the subtraction cannot wrap. A 40-byte frame
    // holds up to 7 content bytes; an announced length of 8 is truncated.
    if (f.size() - 33 < len) {
      out.error = OmciParseError::Truncated;
      return out;
    }
    m.contents.assign(f.begin() + 33, f.begin() + 33 + static_cast<std::ptrdiff_t>(len));
  } else {
    out.error = OmciParseError::BadDeviceId;
    return out;
  }
  // The only place msg is set, so a caller can take its presence as proof that each check above
  // passed.
  out.msg = std::move(m);
  return out;
}

// Writes the fields in the order parse_omci_frame reads them. It does not pad to a minimum frame
// size; send_now does that.
Bytes build_omci_frame(const OmciMessage& m) {
  Bytes f(m.dst.begin(), m.dst.end());
  f.insert(f.end(), m.src.begin(), m.src.end());
  omci_put16(f, kOmciEtherType);
  f.push_back(kOmciSubtype);
  // Exactly four bytes whatever the string's length: a short vendor id is filled with zeros, a
  // long one cut. Otherwise the fields behind it would shift.
  for (size_t i = 0; i < 4; ++i) f.push_back(i < m.vendor_id.size() ? static_cast<uint8_t>(m.vendor_id[i]) : 0);
  put32(f, m.vssn);
  omci_put16(f, m.tid);
  f.push_back(m.msg_type);
  f.push_back(m.device_id);
  omci_put16(f, m.class_id);
  omci_put16(f, m.instance);
  if (m.extended()) {
    omci_put16(f, static_cast<uint16_t>(m.contents.size()));
    f.insert(f.end(), m.contents.begin(), m.contents.end());
  } else {
    Bytes c = m.contents;
    // Baseline contents have a fixed size. The answer functions below rely on this fill and return
    // just their leading bytes, such as a result and an empty mask.
    c.resize(kOmciBaselineContents, 0);
    f.insert(f.end(), c.begin(), c.end());
    // The baseline trailer. Its last byte, 0x28, is 40: the 8 bytes from transaction id through
    // instance plus 32 bytes of contents.
    f.insert(f.end(), {0x00, 0x00, 0x00, 0x28});
  }
  return f;
}

// ---------------------------------------------------------------------------
// State. Everything below is guarded by OmciCore::m.

// One ME instance of an ONU's store; guarded by OmciCore::m.
struct MeInstance {
  // Index position - 1; nullopt: the ONU does not support the attribute.
  // A table attribute holds its rows back to back.
  std::vector<std::optional<Bytes>> values;
  Bytes alarms = Bytes(kAlarmBitmap, 0);
  // Set only by create_contents. A MIB reset erases the instances that have it and keeps those the
  // ONU or the test put in.
  bool olt_created = false;
};

using MeKey = std::pair<uint16_t, uint16_t>;  // class, instance

// A fault with the requests it still applies to (< 0: all).
struct PendingFault {
  OmciFault f;
  int left;
};

// Everything one emulated ONU keeps; guarded by OmciCore::m.
struct OmciOnuState {
  // Owned here while it refers back to this state, so add_onu creates it last, when the rest is in
  // place.
  std::unique_ptr<OmciOnu> handle;
  OmciOnuProfile profile;
  // Sorted by class, then instance. The MIB upload and the me_type_table depend on a class's
  // instances lying next to each other.
  std::map<MeKey, MeInstance> store;
  bool registered = true;
  std::vector<PendingFault> faults;
  RequestLog<OmciRequest> log;
  MibOrderOptions order;
  std::vector<MibRecord> explicit_records;
  bool me_types_fixed = false;            // a test set the me_type_table itself
  std::vector<uint16_t> extra_me_types;  // listed behind the held classes
  std::vector<uint16_t> mib_hidden;      // classes the generated upload leaves out
  std::vector<Bytes> mib_snapshot;                                      // contents of each MIB Upload Next answer
  std::vector<Bytes> alarm_snapshot;                                    // contents of each Get All Alarms Next answer
  std::map<std::tuple<uint16_t, uint16_t, int>, Bytes> table_snapshot;  // taken by Get, read by Get Next
  // Complete answer frames kept back by a hold fault until the test calls release_held.
  std::vector<Bytes> held;
  // The number of the last alarm message; 0 means none was sent yet.
  uint8_t alarm_seq = 0;
  int reboots = 0;
  int mib_resets = 0;
  std::optional<Bytes> time_sync;
  OmciDownloadState dl;
  std::map<uint8_t, Bytes> window;  // sections of the open window by number
  // The last acknowledged window's closing request: the same transaction id
  // again is a retransmission (its answer was lost) and is answered again.
  std::optional<uint16_t> last_ack_tid;
  // The contents of that window's answer, returned unchanged to a retransmission.
  Bytes last_ack;
  // How many more EndSoftwareDownload requests are answered with DeviceBusy before one is judged.
  int end_busy = 0;
};

// The relay's state, shared by the test's handle and the device's personality.
// Any thread: members below `m` are guarded by it (dev and the class tables are
// immutable after construction).
struct OmciCore {
  explicit OmciCore(Device& d, OmciOltOptions o) : dev(d), controller(o.controller) {}

  Device& dev;
  std::mutex m;
  std::condition_variable cv;  // a request was logged
  bool detached = false;
  // Where autonomous messages go. It starts from the options and then follows the source address
  // of each request that reaches a registered ONU.
  std::optional<Mac> controller;
  // The states sit behind unique_ptr and are not erased, so the handles given to a test stay valid
  // as long as the core does.
  std::map<std::pair<std::string, uint32_t>, std::unique_ptr<OmciOnuState>> onus;
  // Frames that could not be parsed, and requests for an ONU that is unknown or not registered.
  RequestLog<OmciRequest> unrouted;

  // Delayed answers, sent by a thread started on first use.
  std::condition_variable_any delayed_cv;
  // Sorted by due time; frames with the same time keep the order they were added in, so duplicates
  // leave in sequence.
  std::multimap<Clock::time_point, Bytes> delayed;
  common::OwnedThread sender;

  bool on_frame(Device& d, const Frame& f);
  void schedule(Clock::time_point due, std::vector<Bytes> frames);  // lock held
  void run_sender(std::stop_token st);
  void detach();
  std::function<bool(const Bytes&)> sender_override;  // set by tests without a link
  // pad: false sends a runt as it stands (a truncated frame a test injects).
  bool send_now(Bytes frame, bool pad = true) {
    // Must be called without the lock, since it takes the mutex itself. The override is copied
    // under the lock and called outside it, so it may call back into the handles without a
    // deadlock.
    std::function<bool(const Bytes&)> f;
    {
      std::lock_guard g(m);
      if (detached) return false;  // the device (and its emulator) may be gone
      f = sender_override;
    }
    if (pad) pad_frame(frame);
    return f ? f(frame) : dev.emulator().inject(frame);
  }
};

// Runs on the emulator's receive thread; the core does the work.
class OmciRelayPersonality : public Personality {
 public:
  explicit OmciRelayPersonality(std::shared_ptr<OmciCore> c) : core_(std::move(c)) {}
  // The handle's destructor calls detach too. Whichever side goes first stops the sender and makes
  // later send_now calls return false.
  ~OmciRelayPersonality() override { core_->detach(); }
  bool on_frame(Device& dev, const Frame& f) override { return core_->on_frame(dev, f); }

 private:
  std::shared_ptr<OmciCore> core_;  // shared with the test's OmciOlt handle; either may go first
};

namespace {

// Turns a lookup miss into an exception, so a misspelt class in a test fails at the call and the
// code below can work with a reference.
const OmciClassDef& need_class(std::string_view name) {
  const OmciClassDef* c = omci_class(name);
  if (!c) throw std::invalid_argument(fmt::format("unknown OMCI class {}", name));
  return *c;
}

// The position returned is 1-based, as in the attribute mask; index the values with position - 1.
int need_attr(const OmciClassDef& c, std::string_view attr) {
  int p = c.position(attr);
  if (!p) throw std::invalid_argument(fmt::format("class {} has no attribute {}", c.name, attr));
  return p;
}

// Gives each attribute a value, so all start as supported; an attribute becomes unsupported only
// when its optional is reset later.
MeInstance default_instance(const OmciClassDef& c) {
  MeInstance mi;
  for (const auto& a : c.attrs) mi.values.emplace_back(a.table ? Bytes{} : uint_bytes(a.def, a.width));
  return mi;
}

// Returns the instance and creates it with defaults when it is missing. One created here does not
// count as made by the controller, so it survives a MIB reset.
MeInstance& instance_for_write(OmciOnuState& st, const OmciClassDef& c, uint16_t inst) {
  auto it = st.store.find({c.id, inst});
  if (it == st.store.end()) it = st.store.emplace(MeKey{c.id, inst}, default_instance(c)).first;
  return it->second;
}

// Texts have a fixed width: a short one is filled with zeros at the end, a long one is cut.
void put_text(OmciOnuState& st, const OmciClassDef& c, uint16_t inst, std::string_view attr, std::string_view text) {
  const int p = need_attr(c, attr);
  Bytes b(text.begin(), text.end());
  b.resize(c.attr(p)->width, 0);
  instance_for_write(st, c, inst).values[static_cast<size_t>(p) - 1] = b;
}

void put_uint(OmciOnuState& st, const OmciClassDef& c, uint16_t inst, std::string_view attr, uint64_t v) {
  const int p = need_attr(c, attr);
  instance_for_write(st, c, inst).values[static_cast<size_t>(p) - 1] = uint_bytes(v, c.attr(p)->width);
}

// Builds the ONU's initial MIB; add_onu calls it once with the lock held. OntData 0 is created in
// either case, and a profile with populate off gets nothing more.
void populate(OmciOnuState& st, const std::string& vendor, uint32_t vssn) {
  const auto& p = st.profile;
  instance_for_write(st, need_class("OntData"), 0);
  if (!p.populate) return;
  const auto& onug = need_class("OnuG");
  Bytes serial(vendor.begin(), vendor.end());
  serial.resize(4, 0);
  // Four characters of vendor id, then the number in big-endian: "ABCD" with 0x01020304 becomes 41
  // 42 43 44 01 02 03 04.
  for (uint8_t b : uint_bytes(vssn, 4)) serial.push_back(b);
  put_text(st, onug, 0, "vendor_id", vendor);
  put_text(st, onug, 0, "version", p.version);
  instance_for_write(st, onug, 0).values[static_cast<size_t>(onug.position("serial_number")) - 1] = serial;
  const auto& onu2 = need_class("Onu2G");
  put_text(st, onu2, 0, "equipment_id", p.equipment_id);
  put_uint(st, onu2, 0, "total_priority_queue_number", p.tconts);
  put_uint(st, onu2, 0, "total_gem_port_id_number", 64);
  const auto& ani = need_class("AniG");
  put_uint(st, ani, 0x8001, "total_tcont_number", p.tconts);
  put_uint(st, ani, 0x8001, "gem_block_length", 48);
  const auto& img = need_class("SoftwareImage");
  // Two images: image 0 starts as both committed and active, and both are valid.
  for (uint16_t i = 0; i < 2; ++i) {
    put_text(st, img, i, "version", p.version);
    put_uint(st, img, i, "is_committed", i == 0);
    put_uint(st, img, i, "is_active", i == 0);
    put_uint(st, img, i, "is_valid", 1);
  }
  const auto& cp = need_class("CircuitPack");
  put_uint(st, cp, 0x0180, "type", 47);
  put_uint(st, cp, 0x0180, "number_of_ports", p.uni_ports);
  put_text(st, cp, 0x0180, "vendor_id", vendor);
  put_text(st, cp, 0x0180, "version", p.version);
  instance_for_write(st, cp, 0x0180).values[static_cast<size_t>(cp.position("serial_number")) - 1] = serial;
  const auto& tc = need_class("Tcont");
  const auto& pq = need_class("PriorityQueue");
  for (uint16_t i = 0; i < p.tconts; ++i) {
    instance_for_write(st, tc, static_cast<uint16_t>(0x8000 + i));
    // The upper half names the Tcont created just above: for i = 1 the value is 0x80010000, which
    // points to instance 0x8001.
    put_uint(st, pq, static_cast<uint16_t>(0x8000 + i), "related_port", uint32_t{0x8000u + i} << 16);
    put_uint(st, pq, static_cast<uint16_t>(0x8000 + i), "maximum_queue_size", 100);
    put_uint(st, pq, static_cast<uint16_t>(0x8000 + i), "allocated_queue_size", 100);
  }
  // Numbers given in the profile win over the count. With none given, uni_ports = 4 yields 1 to 4
  // and so the instances 0x0101 to 0x0104.
  std::vector<uint16_t> unis = p.uni_numbers;
  if (unis.empty())
    for (uint16_t i = 1; i <= p.uni_ports; ++i) unis.push_back(i);
  // The UNI card in slot 1. reading: its number_of_ports counts the UNIs
  // the ONU has, whatever their numbers; type 47 is 10/100/1000BASE-T.
  put_uint(st, cp, 0x0101, "type", 47);
  put_uint(st, cp, 0x0101, "number_of_ports", unis.size());
  put_text(st, cp, 0x0101, "vendor_id", vendor);
  const auto& uni = need_class("PptpEthernetUni");
  for (uint16_t n : unis) instance_for_write(st, uni, static_cast<uint16_t>(0x0100 + n));
  const auto& om = need_class("Omci");
  MeInstance& o = instance_for_write(st, om, 0);
  // Index 1 is position 2, a table with one byte per message type. Position 1, the table of
  // classes, is left empty here because get_contents fills it from the store.
  o.values[1] = Bytes{omci_mt::Create,
                      omci_mt::Delete,
                      omci_mt::Set,
                      omci_mt::Get,
                      omci_mt::GetAllAlarms,
                      omci_mt::GetAllAlarmsNext,
                      omci_mt::MibUpload,
                      omci_mt::MibUploadNext,
                      omci_mt::MibReset,
                      omci_mt::Test,
                      omci_mt::StartSoftwareDownload,
                      omci_mt::DownloadSectionLast,
                      omci_mt::EndSoftwareDownload,
                      omci_mt::ActivateImage,
                      omci_mt::CommitImage,
                      omci_mt::SynchronizeTime,
                      omci_mt::Reboot,
                      omci_mt::GetNext,
                      omci_mt::GetCurrentData};
}

// One record per run of attributes that fit; positions ascending.
std::vector<Bytes> instance_records(const OmciClassDef& c, uint16_t inst, const MeInstance& mi, size_t max_attrs) {
  std::vector<Bytes> out;
  uint16_t mask = 0;
  Bytes values;
  size_t n = 0;
  // Closes the record in progress as class, instance, mask and values, then starts an empty one
  // for the same instance.
  auto flush = [&] {
    Bytes r;
    omci_put16(r, c.id);
    omci_put16(r, inst);
    omci_put16(r, mask);
    r.insert(r.end(), values.begin(), values.end());
    out.push_back(r);
    mask = 0;
    values.clear();
    n = 0;
  };
  for (int p = 1; p <= static_cast<int>(c.attrs.size()); ++p) {
    const auto& a = *c.attr(p);
    const auto& v = mi.values[static_cast<size_t>(p) - 1];
    // Tables and unsupported attributes are left out of the upload, and their mask bits stay
    // clear.
    if (a.table || !v) continue;
    // Starts a new record before a value that would not fit. With widths 20, 4 and 4 the first two
    // make 24 bytes, and the third would make 28, over the limit of 26, so it opens a second
    // record. A max_attrs of 0 sets no limit on the number of attributes.
    if (values.size() + v->size() > kMibRecordValues || (max_attrs && n == max_attrs)) flush();
    mask |= OmciClassDef::mask_bit(p);
    values.insert(values.end(), v->begin(), v->end());
    ++n;
  }
  // An instance with nothing to report still yields one record with an empty mask, so the
  // controller learns that it exists.
  if (mask || out.empty()) flush();
  return out;
}

// Produces the contents of all MIB Upload Next answers, in order. Records set by the test replace
// the generated ones entirely, and neither the order options nor the hidden classes apply to them.
std::vector<Bytes> mib_records(const OmciOnuState& st) {
  std::vector<Bytes> out;
  if (!st.explicit_records.empty()) {
    for (const auto& r : st.explicit_records) {
      // set_mib_records checked classes, attributes and widths beforehand, so these lookups do not
      // throw while a request is being served.
      const auto& c = need_class(r.cls);
      auto it = st.store.find({c.id, r.instance});
      std::vector<int> pos;
      for (const auto& a : r.attrs) pos.push_back(need_attr(c, a));
      // The receiver assigns values by walking the mask from its highest bit, so they must follow
      // in ascending position whatever order the test listed them in.
      std::sort(pos.begin(), pos.end());
      Bytes rec;
      omci_put16(rec, c.id);
      omci_put16(rec, r.instance);
      uint16_t mask = 0;
      for (int p : pos) mask |= OmciClassDef::mask_bit(p);
      omci_put16(rec, mask);
      for (int p : pos) {
        const auto* v = it != st.store.end() ? &it->second.values[static_cast<size_t>(p) - 1] : nullptr;
        // A missing instance, an unsupported attribute and a table all become zeros of the
        // attribute's width. Leaving the bytes out would shift each value behind them.
        if (v && *v && !c.attr(p)->table)
          rec.insert(rec.end(), (*v)->begin(), (*v)->end());
        else
          rec.resize(rec.size() + c.attr(p)->width, 0);
      }
      out.push_back(rec);
    }
    return out;
  }
  // Per class, the record groups of its instances in ascending order.
  std::vector<std::vector<std::vector<Bytes>>> per_class;
  uint16_t last = 0xFFFF;
  for (const auto& [key, mi] : st.store) {
    if (key.first == 2) continue;  // OntData is the upload's own ME
    if (std::find(st.mib_hidden.begin(), st.mib_hidden.end(), key.first) != st.mib_hidden.end()) continue;
    const auto* c = omci_class(key.first);
    if (!c) continue;
    // The store is sorted by class, so a change of class id is enough to start a new group; 0xFFFF
    // stands for no class yet.
    if (key.first != last) per_class.emplace_back();
    last = key.first;
    per_class.back().push_back(instance_records(*c, key.second, mi, st.order.max_attrs_per_record));
  }
  if (st.order.order == MibOrder::ByClass) {
    for (auto& cls : per_class)
      for (auto& inst : cls) out.insert(out.end(), inst.begin(), inst.end());
  } else {
    // Round robin: the first instance of each class, then the second of each, and so on. A class
    // with instances 1 and 2 beside one with only instance 1 comes out as first/1, second/1,
    // first/2. A round that adds nothing ends the loop, which also covers an empty store.
    for (size_t round = 0;; ++round) {
      bool any = false;
      for (auto& cls : per_class)
        if (round < cls.size()) {
          out.insert(out.end(), cls[round].begin(), cls[round].end());
          any = true;
        }
      if (!any) break;
    }
  }
  return out;
}

constexpr uint16_t kOmciClass = 287;

// The Omci me_type_table as the store stands: the held classes, then the added ids.
// reading: an ONU lists the classes it supports; the emulator takes those it
// holds an instance of as supported, so a class a test wants creatable but
// not yet held is added by id.
Bytes held_me_types(const OmciOnuState& st) {
  // Held classes need only a comparison with the last id because the store is sorted, while added
  // ids are searched for in the whole list. With classes 2 and 7 held and 7 and 300 added, the
  // rows are 00 02 00 07 01 2C.
  std::vector<uint16_t> ids;
  for (const auto& [key, mi] : st.store)
    if (ids.empty() || ids.back() != key.first) ids.push_back(key.first);
  for (uint16_t id : st.extra_me_types)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  Bytes rows;
  for (uint16_t id : ids) omci_put16(rows, id);
  return rows;
}

struct Answer {
  std::optional<Bytes> contents;  // nullopt: this request gets no answer
};

// Get and Get Current Data. Baseline layout: result, mask, values (25 bytes),
// optional-attribute mask at 28, attribute-execution mask at 30.
Bytes get_contents(OmciOnuState& st, const OmciMessage& req, bool extended) {
  const OmciClassDef* c = omci_class(req.class_id);
  // The result with an empty attribute mask; build_omci_frame fills up a baseline answer.
  if (!c) return {omci_result::UnknownEntity, 0, 0};
  auto it = st.store.find({req.class_id, req.instance});
  if (it == st.store.end()) return {omci_result::UnknownInstance, 0, 0};
  // Refreshed on each Get so the list follows instances created or deleted since. A table the test
  // set itself is left alone.
  if (req.class_id == kOmciClass && !st.me_types_fixed) it->second.values[0] = held_me_types(st);
  const uint16_t want = be16(req.contents, 0);
  uint16_t got = 0, unsupported = 0, failed = 0;
  Bytes values;
  const size_t budget = extended ? 1900 : kGetValueBudget;
  for (int p = 1; p <= 16; ++p) {
    const uint16_t bit = OmciClassDef::mask_bit(p);
    if (!(want & bit)) continue;
    const OmciAttrDef* a = c->attr(p);
    // Null when the mask names a position the class does not have. That is reported like an
    // attribute this ONU does not support.
    const auto* v = a ? &it->second.values[static_cast<size_t>(p) - 1] : nullptr;
    if (!v || !*v) {
      unsupported |= bit;
      continue;
    }
    Bytes val;
    if (a->table) {
      // A table answers with its size in bytes, not its rows. The rows are frozen here so that the
      // Get Next requests that follow read one consistent table even if it changes meanwhile.
      st.table_snapshot[{req.class_id, req.instance, p}] = **v;
      put32(val, static_cast<uint32_t>((*v)->size()));
    } else {
      val = **v;
    }
    // A value that does not fit is marked as failed and the loop goes on, so a smaller one behind
    // it may still get in. With widths 24, 4 and 1 against 25 bytes, the first and third are
    // returned and the second fails.
    if (values.size() + val.size() > budget) {
      failed |= bit;
      continue;
    }
    got |= bit;
    values.insert(values.end(), val.begin(), val.end());
  }
  const uint8_t result = (unsupported || failed) ? omci_result::AttrFailed : omci_result::Success;
  Bytes out{result};
  omci_put16(out, got);
  if (extended) {
    // The extended form puts both masks before the values; the baseline form has them at fixed
    // places behind.
    omci_put16(out, unsupported);
    omci_put16(out, failed);
    out.insert(out.end(), values.begin(), values.end());
    return out;
  }
  out.insert(out.end(), values.begin(), values.end());
  // 1 byte of result, 2 of mask and 25 of values make 28, so the two masks land at 28 and 30
  // however few values there are.
  out.resize(28, 0);
  omci_put16(out, unsupported);
  omci_put16(out, failed);
  return out;
}

Bytes get_next_contents(OmciOnuState& st, const OmciMessage& req) {
  const OmciClassDef* c = omci_class(req.class_id);
  if (!c) return {omci_result::UnknownEntity, 0, 0};
  auto it = st.store.find({req.class_id, req.instance});
  if (it == st.store.end()) return {omci_result::UnknownInstance, 0, 0};
  const uint16_t mask = be16(req.contents, 0);
  const uint16_t seq = be16(req.contents, 2);
  int pos = 0;
  // The mask must have exactly one bit set. With none or several, no position matches, pos stays 0
  // and the attribute lookup below gives null.
  for (int p = 1; p <= 16; ++p)
    if (mask == OmciClassDef::mask_bit(p)) pos = p;
  const OmciAttrDef* a = c->attr(pos);
  if (!a || !a->table || !it->second.values[static_cast<size_t>(pos) - 1]) return {omci_result::ParamError, 0, 0};
  auto snap = st.table_snapshot.find({req.class_id, req.instance, pos});
  // Reads the rows frozen by the last Get, or the live table when no Get came before.
  const Bytes& rows = snap != st.table_snapshot.end() ? snap->second : *it->second.values[static_cast<size_t>(pos) - 1];
  const size_t from = size_t{seq} * kGetNextChunk;
  // Asking past the end is an error, and so is the first chunk of an empty table.
  if (from >= rows.size()) return {omci_result::ParamError, 0, 0};
  Bytes out{omci_result::Success};
  omci_put16(out, mask);
  // The last chunk may be short: 60 bytes come as 29, 29 and 2. In a baseline answer zeros follow
  // it, so the controller needs the size from the Get to find the end.
  const size_t n = std::min(kGetNextChunk, rows.size() - from);
  out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(from),
             rows.begin() + static_cast<std::ptrdiff_t>(from + n));
  return out;
}

// A row Set on a table: rows keyed by their first half (the filter of a VLAN
// rule); a second half of all 0xFF deletes the row with that key.
void set_table_row(Bytes& rows, const Bytes& row) {
  const size_t w = row.size();
  const size_t key = w / 2;
  const bool del = w >= 2 && std::all_of(row.begin() + static_cast<std::ptrdiff_t>(key), row.end(),
                                         [](uint8_t b) { return b == 0xFF; });
  // A matching row is replaced or removed in place, so the other rows keep their order; a new key
  // goes to the end.
  for (size_t at = 0; at + w <= rows.size(); at += w) {
    if (std::equal(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(key),
                   rows.begin() + static_cast<std::ptrdiff_t>(at))) {
      if (del)
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(at + w));
      else
        std::copy(row.begin(), row.end(), rows.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
  }
  // Deleting a key that is not in the table changes nothing.
  if (!del) rows.insert(rows.end(), row.begin(), row.end());
}

// Set answer: result, optional-attribute mask (unsupported), attribute-execution mask (refused).
Bytes set_contents(OmciOnuState& st, const OmciMessage& req, bool extended) {
  const OmciClassDef* c = omci_class(req.class_id);
  if (!c) return {omci_result::UnknownEntity, 0, 0, 0, 0};
  if (!c->set) return {omci_result::CmdNotSupported, 0, 0, 0, 0};
  auto it = st.store.find({req.class_id, req.instance});
  if (it == st.store.end()) return {omci_result::UnknownInstance, 0, 0, 0, 0};
  const uint16_t mask = be16(req.contents, 0);
  uint16_t unsupported = 0, failed = 0;
  // Writes are collected first and applied after the whole request has been read, so a request
  // that turns out too short leaves the store as it was.
  std::vector<std::pair<int, Bytes>> writes;
  size_t at = 2;
  for (int p = 1; p <= 16; ++p) {
    const uint16_t bit = OmciClassDef::mask_bit(p);
    if (!(mask & bit)) continue;
    const OmciAttrDef* a = c->attr(p);
    if (!a) {  // past the class's last attribute: its width is unknown, nothing more can be read
      unsupported |= bit;
      continue;
    }
    if (at + a->width > req.contents.size()) return {omci_result::ParamError, 0, 0, 0, 0};
    Bytes v(req.contents.begin() + static_cast<std::ptrdiff_t>(at),
            req.contents.begin() + static_cast<std::ptrdiff_t>(at + a->width));
    // Moves on even when the attribute is then refused: the controller sent its value, and the
    // next one starts behind it.
    at += a->width;
    if (!it->second.values[static_cast<size_t>(p) - 1])
      unsupported |= bit;
    else if (!(a->access & kOmciW))
      failed |= bit;
    else
      writes.emplace_back(p, std::move(v));
  }
  // The accepted attributes are written even when others were refused. The answer is then
  // AttrFailed, with the masks naming the refused ones.
  for (auto& [p, v] : writes) {
    auto& slot = *it->second.values[static_cast<size_t>(p) - 1];
    if (c->attr(p)->table)
      set_table_row(slot, v);
    else
      slot = std::move(v);
  }
  Bytes out{(unsupported || failed) ? omci_result::AttrFailed : omci_result::Success};
  if (extended && out[0] == omci_result::Success) return out;  // the extended form carries the masks only on failure
  omci_put16(out, unsupported);
  omci_put16(out, failed);
  return out;
}

Bytes create_contents(OmciOnuState& st, const OmciMessage& req) {
  const OmciClassDef* c = omci_class(req.class_id);
  if (!c) return {omci_result::UnknownEntity, 0, 0};
  if (!c->create) return {omci_result::CmdNotSupported, 0, 0};
  // An existing instance is refused and keeps its values.
  if (st.store.count({req.class_id, req.instance})) return {omci_result::InstanceExists, 0, 0};
  MeInstance mi = default_instance(*c);
  mi.olt_created = true;
  size_t at = 0;
  for (int p = 1; p <= static_cast<int>(c->attrs.size()); ++p) {
    const OmciAttrDef& a = *c->attr(p);
    // A Create carries no mask, just the set-by-create values back to back in position order. The
    // other attributes keep their defaults and take up no bytes in the request.
    if (!(a.access & kOmciC)) continue;
    Bytes v(a.width, 0);  // an extended request may stop short: the rest reads as zeros
    for (size_t i = 0; i < a.width && at + i < req.contents.size(); ++i) v[i] = req.contents[at + i];
    at += a.width;
    mi.values[static_cast<size_t>(p) - 1] = std::move(v);
  }
  st.store.emplace(MeKey{req.class_id, req.instance}, std::move(mi));
  return {omci_result::Success, 0, 0};
}

Bytes delete_contents(OmciOnuState& st, const OmciMessage& req) {
  const OmciClassDef* c = omci_class(req.class_id);
  if (!c) return {omci_result::UnknownEntity};
  if (!c->create) return {omci_result::CmdNotSupported};
  // erase returns the number of removed entries, so 0 means there was no such instance.
  if (!st.store.erase({req.class_id, req.instance})) return {omci_result::UnknownInstance};
  return {omci_result::Success};
}

Bytes start_download(OmciOnuState& st, const OmciMessage& req) {
  if (req.class_id != 7) return {omci_result::UnknownEntity, 0, 0};
  if (!st.store.count({req.class_id, req.instance})) return {omci_result::UnknownInstance, 0, 0};
  if (req.contents.size() < 6) return {omci_result::ParamError, 0, 0};
  // A new download drops the counters, the committed bytes and the open window. The remembered
  // transaction id goes too, or a window of this download could pass for a repeat of an earlier
  // one.
  st.dl = {};
  st.window.clear();
  st.last_ack_tid.reset();
  st.dl.in_progress = true;
  st.dl.instance = req.instance;
  // The smaller of the two offers wins, and the answer returns it. A request of 31 against a
  // profile limit of 15 gives 15, which means windows of 16 sections.
  st.dl.window_minus_one = std::min(req.contents[0], st.profile.max_window_minus_one);
  st.dl.image_size = be32(req.contents, 1);
  // No per-instance results follow: the image is not on a separate circuit pack.
  return {omci_result::Success, st.dl.window_minus_one, 0};
}

// Sections of a window are kept until its last one arrives; then they are
// committed in order. When one is missing the answer names the first
// missing section and the others stay, so the controller need only send
// what is missing and the last section again.
std::optional<Bytes> download_section(OmciOnuState& st, const OmciMessage& req) {
  // Counts each section that arrives, including repeats and those sent when no download is open.
  ++st.dl.sections_received;
  const bool last = req.msg_type == omci_mt::DownloadSectionLast;
  const uint8_t number = req.contents.empty() ? 0 : req.contents[0];
  if (st.dl.in_progress && !req.contents.empty()) {
    Bytes data(req.contents.begin() + 1, req.contents.end());
    if (!req.extended() && data.size() > kBaselineSection) data.resize(kBaselineSection);
    // Keyed by section number, so a section sent again replaces the earlier copy and the order of
    // arrival does not matter.
    st.window[number] = std::move(data);
  }
  // Only the last section of a window is answered.
  if (!last) return std::nullopt;
  // The acknowledged window was cleared, so a repeated closing request finds at most its own
  // section here. Without this check it would be taken for a new window with its first sections
  // missing. More than one section means a real new window, even under the same transaction id.
  if (st.last_ack_tid == req.tid && st.window.size() <= 1) {
    st.window.clear();
    return st.last_ack;
  }
  if (!st.dl.in_progress) {
    st.window.clear();
    return Bytes{omci_result::ProcError, number};
  }
  Bytes joined;
  // The counter is wider than the section number on purpose: a uint8_t could not exceed 255, and
  // the loop would not end for a window of 256 sections.
  for (unsigned n = 0; n <= number; ++n) {
    auto it = st.window.find(static_cast<uint8_t>(n));
    if (it == st.window.end()) {
      // Sections above the last one are left from a larger window sent before.
      st.window.erase(st.window.upper_bound(number), st.window.end());
      // With sections 0, 1 and 3 received and 3 the last, the answer names 2. The others stay, and
      // sending 2 and 3 again completes the window.
      return Bytes{omci_result::ProcError, static_cast<uint8_t>(n)};
    }
    joined.insert(joined.end(), it->second.begin(), it->second.end());
  }
  // Reached only with sections 0 to number all present, so the committed image has no gaps.
  st.dl.committed.insert(st.dl.committed.end(), joined.begin(), joined.end());
  // Baseline sections are zero-filled to 31 bytes: the image size says where it ends.
  if (st.dl.committed.size() > st.dl.image_size) st.dl.committed.resize(st.dl.image_size);
  ++st.dl.windows_acknowledged;
  st.window.clear();
  st.last_ack_tid = req.tid;
  st.last_ack = Bytes{omci_result::Success, number};
  return st.last_ack;
}

Bytes end_download(OmciOnuState& st, const OmciMessage& req) {
  ++st.dl.end_requests;
  const uint32_t crc = be32(req.contents, 0);
  const uint32_t size = be32(req.contents, 4);
  uint8_t result;
  // Tested before the busy counter, so an abort succeeds at once and does not use up a busy
  // answer.
  if (crc == 0 && size == 0) {
    st.dl.in_progress = false;  // the controller aborts
    ++st.dl.aborts;
    result = omci_result::Success;
  } else if (st.end_busy > 0) {
    // Each busy answer uses up one; the download stays open for the controller to ask again.
    --st.end_busy;
    result = omci_result::DeviceBusy;
  } else if (!st.dl.in_progress || size != st.dl.committed.size() || size != st.dl.image_size ||
             crc != crc32_bzip2(st.dl.committed)) {
    // Changes nothing else: the download stays open with its committed bytes.
    result = omci_result::ProcError;
  } else {
    st.dl.in_progress = false;
    auto it = st.store.find({7, st.dl.instance});
    // Index 3 is the attribute's position 4. Only the flag is set; activating and committing are
    // separate requests.
    if (it != st.store.end()) it->second.values[3] = Bytes{1};  // is_valid
    result = omci_result::Success;
  }
  // The overall result, then a list of one entry: the instance and its own result.
  Bytes out{result, 1};
  omci_put16(out, req.instance);
  out.push_back(result);
  return out;
}

// Sets the flag at this index on the requested image and clears it on the other images, so only
// one can be active or committed at a time. The index is 1 for committed and 2 for active.
Bytes image_flag(OmciOnuState& st, const OmciMessage& req, size_t index) {
  if (req.class_id != 7) return {omci_result::UnknownEntity};
  if (!st.store.count({7, req.instance})) return {omci_result::UnknownInstance};
  for (auto& [key, mi] : st.store)
    if (key.first == 7) mi.values[index] = Bytes{static_cast<uint8_t>(key.second == req.instance)};
  return {omci_result::Success};
}

// Carries out one request on the ONU's store and returns the contents of its answer. Runs with the
// lock held. Message types that are not handled get no answer at all.
Answer execute(OmciOnuState& st, const OmciMessage& req, bool ext_answer) {
  using namespace omci_mt;
  switch (req.msg_type) {
    case Get:
    case GetCurrentData:
      return {get_contents(st, req, ext_answer)};
    case GetNext:
      return {get_next_contents(st, req)};
    case Set:
      return {set_contents(st, req, ext_answer)};
    case Create:
      return {create_contents(st, req)};
    case Delete:
      return {delete_contents(st, req)};
    case MibUpload: {
      // The upload is frozen here and its record count returned, so later changes to the store do
      // not disturb the Next requests.
      st.mib_snapshot = mib_records(st);
      Bytes out;
      omci_put16(out, static_cast<uint16_t>(st.mib_snapshot.size()));
      return {out};
    }
    case MibUploadNext: {
      const uint16_t seq = be16(req.contents, 0);
      if (seq < st.mib_snapshot.size()) return {st.mib_snapshot[seq]};
      // Past the end, a record of zeros for class, instance and mask.
      return {Bytes(6, 0)};
    }
    case GetAllAlarms: {
      st.alarm_snapshot.clear();
      // Mode 1 leaves out the instances whose alarm reporting control is on.
      const bool skip_arc = !req.contents.empty() && req.contents[0] == 1;
      for (const auto& [key, mi] : st.store) {
        const OmciClassDef* c = omci_class(key.first);
        // 0 for a class without the attribute, in which case the instance is not skipped.
        const int arc = c ? c->position("arc") : 0;
        if (skip_arc && arc && mi.values[static_cast<size_t>(arc) - 1] == Bytes{1}) continue;
        // Only instances with at least one alarm raised are listed; the count below is the number
        // of Next answers.
        if (std::any_of(mi.alarms.begin(), mi.alarms.end(), [](uint8_t b) { return b != 0; })) {
          Bytes r;
          omci_put16(r, key.first);
          omci_put16(r, key.second);
          r.insert(r.end(), mi.alarms.begin(), mi.alarms.end());
          st.alarm_snapshot.push_back(r);
        }
      }
      Bytes out;
      omci_put16(out, static_cast<uint16_t>(st.alarm_snapshot.size()));
      return {out};
    }
    case GetAllAlarmsNext: {
      const uint16_t seq = be16(req.contents, 0);
      if (seq < st.alarm_snapshot.size()) return {st.alarm_snapshot[seq]};
      return {Bytes(4, 0)};
    }
    case MibReset: {
      ++st.mib_resets;
      // erase returns the following entry, which keeps the iterator valid while the loop removes
      // what the controller created.
      for (auto it = st.store.begin(); it != st.store.end();)
        it = it->second.olt_created ? st.store.erase(it) : std::next(it);
      // Resets OntData to a single zero byte, creating the instance again if a test had removed
      // it.
      st.store[{2, 0}].values = {Bytes{0}};
      // Records frozen before the reset no longer match the store. Until a new upload, Next
      // requests get the zero record.
      st.mib_snapshot.clear();
      st.table_snapshot.clear();
      return {Bytes{omci_result::Success}};
    }
    case Reboot:
      // Only counted: the store, faults and log stay as they are.
      ++st.reboots;
      return {Bytes{omci_result::Success}};
    case SynchronizeTime:
      // Keeps at most the first seven bytes; a shorter request is stored as it came.
      st.time_sync = Bytes(req.contents.begin(), req.contents.begin() + std::min<size_t>(7, req.contents.size()));
      return {Bytes{omci_result::Success}};
    case Test: {
      if (!omci_class(req.class_id)) return {Bytes{omci_result::UnknownEntity}};
      if (!st.store.count({req.class_id, req.instance})) return {Bytes{omci_result::UnknownInstance}};
      // Only accepts the test. Its outcome is a separate message that the test code sends with
      // send_test_result.
      return {Bytes{omci_result::Success}};
    }
    case StartSoftwareDownload:
      return {start_download(st, req)};
    case DownloadSection:
    case DownloadSectionLast:
      return {download_section(st, req)};
    case EndSoftwareDownload:
      return {end_download(st, req)};
    case ActivateImage: {
      // reading: the ONU reboots into the activated image; the emulated
      // reboot is instant, so the flip shows at once and counts as a reboot.
      Bytes out = image_flag(st, req, 2);
      // A refused activation does not count as a reboot.
      if (out[0] == omci_result::Success) ++st.reboots;
      return {out};
    }
    case CommitImage:
      return {image_flag(st, req, 1)};
    default:
      return {};
  }
}

bool is_section(uint8_t request_type) {
  return request_type == omci_mt::DownloadSection || request_type == omci_mt::DownloadSectionLast;
}

bool has_result_byte(uint8_t request_type) {
  using namespace omci_mt;
  // The answers to these four start with a count or a record. A fault that sets a result code has
  // no place for it there, so on_frame executes them as usual.
  return request_type != MibUpload && request_type != MibUploadNext && request_type != GetAllAlarms &&
         request_type != GetAllAlarmsNext;
}

// The answer a chosen result code gives: the result where the request's
// answer carries it, zeros behind it.
Bytes forced_contents(const OmciMessage& req, uint8_t result) {
  using namespace omci_mt;
  // Zeros behind the result keep the masks empty. Sections return their number, and the end of a
  // download repeats the code in its one-entry list.
  Bytes out{result};
  switch (req.msg_type) {
    case DownloadSectionLast:
    case DownloadSection:
      out.push_back(req.contents.empty() ? 0 : req.contents[0]);
      break;
    case StartSoftwareDownload:
      out.insert(out.end(), {0, 0});
      break;
    case EndSoftwareDownload:
      out.insert(out.end(), {1, static_cast<uint8_t>(req.instance >> 8), static_cast<uint8_t>(req.instance), result});
      break;
    default:
      out.insert(out.end(), 4, 0);
  }
  return out;
}

}  // namespace

// Returns false for a frame that is not OMCI for this device, or once detached. Otherwise it
// returns true even when nothing is answered, since the frame was still consumed.
bool OmciCore::on_frame(Device& d, const Frame& f) {
  if (f.ethertype() != kOmciEtherType || f.dst() != d.mac() || f.bytes.size() < 15 || f.bytes[14] != kOmciSubtype)
    return false;
  OmciParsed parsed = parse_omci_frame(f.bytes);
  std::vector<Bytes> now;
  {
    std::lock_guard g(m);
    if (detached) return false;
    OmciRequest logged{parsed.msg.value_or(OmciMessage{}), f.bytes, f.at, false};
    if (!parsed.msg) {
      unrouted.add(std::move(logged));
      cv.notify_all();
      return true;
    }
    const OmciMessage& req = *parsed.msg;
    auto it = onus.find({req.vendor_id, req.vssn});
    // An unregistered ONU behaves as if it were absent: the request is logged as unrouted and its
    // state is not touched.
    if (it == onus.end() || !it->second->registered) {
      unrouted.add(std::move(logged));
      cv.notify_all();
      return true;
    }
    OmciOnuState& st = *it->second;
    controller = req.src;

    std::optional<OmciFault> fault;
    // The first fault that matches wins, in the order they were added, and at most one applies to
    // a request. A filter that is not set matches anything.
    for (auto fi = st.faults.begin(); fi != st.faults.end(); ++fi) {
      if (fi->f.msg_type && *fi->f.msg_type != req.msg_type) continue;
      if (fi->f.class_id && *fi->f.class_id != req.class_id) continue;
      if (fi->f.section && (!is_section(req.msg_type) || req.contents.empty() || req.contents[0] != *fi->f.section))
        continue;
      fault = fi->f;
      // The fault was copied above because erase ends the stored one, and the loop is left at once
      // because erase also invalidates the iterator. A fault with times = 2 goes from 2 to 1 to 0
      // and is then removed; a negative count stays.
      if (fi->left > 0 && --fi->left == 0) st.faults.erase(fi);
      break;
    }
    // A fault can force the extended format on the answer to a baseline request.
    const bool ext_answer = req.extended() || (fault && fault->extended);

    Answer a;
    if (fault && fault->drop) {
      // The request is not executed, so the store looks as if it had been lost on the way in.
      a = {};
    } else if (fault && fault->result && has_result_byte(req.msg_type)) {
      if (req.msg_type == omci_mt::DownloadSectionLast || req.msg_type == omci_mt::DownloadSection) {
        ++st.dl.sections_received;
        st.window.clear();  // the window is refused: the controller sends it again
      }
      // A forced result also skips execution. A section that does not close a window gets no
      // answer normally, so none is made up for it.
      if (req.msg_type != omci_mt::DownloadSection) a.contents = forced_contents(req, *fault->result);
    } else {
      a = execute(st, req, ext_answer);
    }
    // A held answer is logged as not answered, a delayed one as answered, although neither has
    // left yet.
    logged.answered = a.contents.has_value() && !(fault && fault->hold);
    // Logged after execution and under the same lock, so a test woken by wait_requests sees the
    // request's effects.
    st.log.add(std::move(logged));
    cv.notify_all();
    if (!a.contents) return true;

    OmciMessage rsp;
    rsp.dst = req.src;
    rsp.src = d.mac();
    rsp.vendor_id = req.vendor_id;
    rsp.vssn = req.vssn;
    rsp.tid = req.tid;
    // Flipping one bit always gives a different id: 0x0001 becomes 0x4001. An id set in the fault
    // takes precedence over this.
    if (fault && fault->wrong_tid) rsp.tid = req.tid ^ 0x4000;
    if (fault && fault->tid) rsp.tid = *fault->tid;
    rsp.msg_type = omci_mt::response_to(req.msg_type);
    rsp.device_id = ext_answer ? kOmciExtended : kOmciBaseline;
    rsp.class_id = req.class_id;
    rsp.instance = req.instance;
    rsp.contents = std::move(*a.contents);
    // The original plus the duplicates, so 2 duplicates make 3 identical frames; a negative number
    // counts as none.
    std::vector<Bytes> frames(1 + static_cast<size_t>(std::max(0, fault ? fault->duplicates : 0)),
                              build_omci_frame(rsp));
    // Checked before the delay, so a fault with both only holds.
    if (fault && fault->hold) {
      st.held.insert(st.held.end(), frames.begin(), frames.end());
    } else if (fault && fault->delay.count() > 0) {
      schedule(Clock::now() + fault->delay, std::move(frames));
    } else {
      now = std::move(frames);
    }
  }
  // Outside the locked block, because send_now locks the same mutex.
  for (const auto& fr : now) send_now(fr);
  return true;
}

void OmciCore::schedule(Clock::time_point due, std::vector<Bytes> frames) {
  for (auto& fr : frames) delayed.emplace(due, std::move(fr));
  // The new thread first waits for the mutex the caller holds, so it starts working only once the
  // caller has let go.
  if (!sender.running()) sender = common::OwnedThread("omci-emu-tx", [this](std::stop_token st) { run_sender(st); });
  delayed_cv.notify_all();
}

// Sends queued frames when they are due. After each wait the loop starts over and looks at the
// queue again, because it may have changed in the meantime.
void OmciCore::run_sender(std::stop_token st) {
  std::unique_lock lk(m);
  while (!st.stop_requested()) {
    if (delayed.empty()) {
      delayed_cv.wait(lk, st, [&] { return !delayed.empty(); });
      continue;
    }
    const auto due = delayed.begin()->first;
    if (Clock::now() < due) {
      // Sleeps until the first frame is due, and wakes early only for a stop or when a frame with
      // an earlier time was queued.
      delayed_cv.wait_until(lk, st, due, [&] { return !delayed.empty() && delayed.begin()->first < due; });
      continue;
    }
    Bytes fr = std::move(delayed.begin()->second);
    // Taken out of the queue before the lock is dropped, so the sending works on a frame nobody
    // else can reach.
    delayed.erase(delayed.begin());
    lk.unlock();
    send_now(fr);
    lk.lock();
  }
}

void OmciCore::detach() {
  common::OwnedThread t;
  {
    std::lock_guard g(m);
    detached = true;
    // The thread is moved out under the lock but joined outside it. run_sender needs the mutex to
    // leave its wait, so joining while holding it would deadlock.
    t = std::move(sender);
  }
  t.join();
}

// ---------------------------------------------------------------------------

OmciOlt::OmciOlt(Device& olt, OmciOltOptions o) : dev_(olt), core_(std::make_shared<OmciCore>(olt, o)) {
  // The device owns the personality, and the core is shared between it and this handle, so either
  // can be destroyed first.
  olt.add(std::make_unique<OmciRelayPersonality>(core_));
}

OmciOlt::~OmciOlt() { core_->detach(); }

OmciOnu& OmciOlt::add_onu(const std::string& vendor_id, uint32_t vssn, const OmciOnuProfile& p) {
  if (vendor_id.size() != 4) throw std::invalid_argument("an ONU vendor id has 4 characters: " + vendor_id);
  std::lock_guard g(core_->m);
  auto& slot = core_->onus[{vendor_id, vssn}];
  // Adding the same ids again returns the existing handle and ignores the new profile.
  if (!slot) {
    slot = std::make_unique<OmciOnuState>();
    slot->profile = p;
    slot->log.set_keep(p.keep_requests);
    populate(*slot, vendor_id, vssn);
    slot->handle.reset(new OmciOnu(*core_, *slot, vendor_id, vssn));
  }
  return *slot->handle;
}

// Also finds an ONU that is currently not registered; null when the pair was not added.
OmciOnu* OmciOlt::find_onu(const std::string& vendor_id, uint32_t vssn) {
  std::lock_guard g(core_->m);
  auto it = core_->onus.find({vendor_id, vssn});
  return it == core_->onus.end() ? nullptr : it->second->handle.get();
}

// Handles the frame on the calling thread as if the device had received it. An immediate answer is
// sent before this returns.
bool OmciOlt::deliver(const Bytes& frame) { return core_->on_frame(dev_, Frame{frame, Clock::now()}); }

void OmciOlt::set_sender(std::function<bool(const Bytes&)> send) {
  std::lock_guard g(core_->m);
  core_->sender_override = std::move(send);
}

std::vector<OmciRequest> OmciOlt::unrouted() const {
  std::lock_guard g(core_->m);
  return core_->unrouted.items();
}

// The number as 8 lower-case hex digits: "ABCD" with 0x1a2b gives ABCD00001a2b.
std::string OmciOnu::serial() const { return fmt::format("{}{:08x}", vendor_, vssn_); }

void OmciOnu::add(std::string_view cls, uint16_t inst) {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  // An instance that exists already keeps its values.
  if (!st_.store.count({c.id, inst})) st_.store.emplace(MeKey{c.id, inst}, default_instance(c));
}

void OmciOnu::remove(std::string_view cls, uint16_t inst) {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  st_.store.erase({c.id, inst});
}

bool OmciOnu::has(std::string_view cls, uint16_t inst) const {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  return st_.store.count({c.id, inst}) > 0;
}

std::vector<uint16_t> OmciOnu::instances(std::string_view cls) const {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  std::vector<uint16_t> out;
  for (const auto& [key, mi] : st_.store)
    if (key.first == c.id) out.push_back(key.second);
  return out;
}

void OmciOnu::set_bytes(std::string_view cls, uint16_t inst, std::string_view attr, const Bytes& v) {
  const auto& c = need_class(cls);
  const int p = need_attr(c, attr);
  Bytes b = v;
  // Fitted to the attribute's width with zeros at the end. For a table that is a single row;
  // set_table takes several.
  b.resize(c.attr(p)->width, 0);
  std::lock_guard g(core_.m);
  instance_for_write(st_, c, inst).values[static_cast<size_t>(p) - 1] = std::move(b);
}

void OmciOnu::set_uint(std::string_view cls, uint16_t inst, std::string_view attr, uint64_t v) {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  put_uint(st_, c, inst, attr, v);
}

void OmciOnu::set_text(std::string_view cls, uint16_t inst, std::string_view attr, std::string_view v) {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  put_text(st_, c, inst, attr, v);
}

// No value means either that the instance is missing or that the attribute is unsupported; has
// tells the two apart.
std::optional<Bytes> OmciOnu::get_bytes(std::string_view cls, uint16_t inst, std::string_view attr) const {
  const auto& c = need_class(cls);
  const int p = need_attr(c, attr);
  std::lock_guard g(core_.m);
  auto it = st_.store.find({c.id, inst});
  if (it == st_.store.end()) return std::nullopt;
  return it->second.values[static_cast<size_t>(p) - 1];
}

std::optional<uint64_t> OmciOnu::get_uint(std::string_view cls, uint16_t inst, std::string_view attr) const {
  auto b = get_bytes(cls, inst, attr);
  if (!b || b->size() > 8) return std::nullopt;
  uint64_t v = 0;
  // Big-endian, the reverse of uint_bytes: 01 02 gives 258. Values wider than 8 bytes were refused
  // above.
  for (uint8_t x : *b) v = v << 8 | x;
  return v;
}

std::optional<std::string> OmciOnu::get_text(std::string_view cls, uint16_t inst, std::string_view attr) const {
  auto b = get_bytes(cls, inst, attr);
  if (!b) return std::nullopt;
  std::string s(b->begin(), b->end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

void OmciOnu::unsupport(std::string_view cls, uint16_t inst, std::string_view attr) {
  const auto& c = need_class(cls);
  const int p = need_attr(c, attr);
  std::lock_guard g(core_.m);
  // Dropping the value marks the attribute as unsupported: a Get then names it in the
  // optional-attribute mask and the generated upload skips it. Writing a value through the setters
  // makes it supported again.
  instance_for_write(st_, c, inst).values[static_cast<size_t>(p) - 1].reset();
}

void OmciOnu::set_table(std::string_view cls, uint16_t inst, std::string_view attr, const Bytes& rows) {
  const auto& c = need_class(cls);
  const int p = need_attr(c, attr);
  if (!c.attr(p)->table) throw std::invalid_argument(fmt::format("{} {} is not a table", cls, attr));
  std::lock_guard g(core_.m);
  // From now on get_contents no longer replaces this table with the classes held in the store.
  if (c.id == kOmciClass && p == 1) st_.me_types_fixed = true;
  instance_for_write(st_, c, inst).values[static_cast<size_t>(p) - 1] = rows;
}

void OmciOnu::hide_from_mib(std::string_view cls) {
  const auto& c = need_class(cls);
  std::lock_guard g(core_.m);
  // Affects only the generated upload; the instances still answer Get and Set.
  st_.mib_hidden.push_back(c.id);
}

void OmciOnu::add_me_types(const std::vector<uint16_t>& ids) {
  std::lock_guard g(core_.m);
  // Ids that are already listed do no harm, because held_me_types drops repeats.
  st_.extra_me_types.insert(st_.extra_me_types.end(), ids.begin(), ids.end());
}

// The fields before the TLV take 2 + 1 + 4 + 6 + 3 = 16 bytes. The TLV is appended as given,
// without padding.
Bytes rmep_database_row(uint16_t rmep_id, uint8_t state, uint32_t failed_ok_time, const Mac& mac, uint8_t rdi,
                        uint8_t port_status, uint8_t interface_status, const Bytes& sender_id_tlv) {
  Bytes row;
  omci_put16(row, rmep_id);
  row.push_back(state);
  put32(row, failed_ok_time);
  row.insert(row.end(), mac.begin(), mac.end());
  row.insert(row.end(), {rdi, port_status, interface_status});
  row.insert(row.end(), sender_id_tlv.begin(), sender_id_tlv.end());
  return row;
}

Bytes OmciOnu::table(std::string_view cls, uint16_t inst, std::string_view attr) const {
  return get_bytes(cls, inst, attr).value_or(Bytes{});
}

void OmciOnu::set_mib_order(MibOrderOptions o) {
  std::lock_guard g(core_.m);
  st_.order = o;
}

void OmciOnu::set_mib_records(std::vector<MibRecord> records) {
  for (const auto& r : records) {
    const auto& c = need_class(r.cls);
    size_t width = 0;
    for (const auto& a : r.attrs) width += c.attr(need_attr(c, a))->width;
    // Checked here so that a record that cannot fit fails in the test's own call and not later
    // while an upload is served.
    if (width > kMibRecordValues)
      throw std::invalid_argument(
          fmt::format("a MIB upload record of {} carries {} bytes, at most 26 fit", r.cls, width));
  }
  std::lock_guard g(core_.m);
  // An empty list brings the generated upload back.
  st_.explicit_records = std::move(records);
}

void OmciOnu::set_alarm(std::string_view cls, uint16_t inst, int alarm, bool on) {
  const auto& c = need_class(cls);
  if (alarm < 0 || alarm >= static_cast<int>(kAlarmBitmap * 8))
    throw std::invalid_argument("alarm number out of range");
  std::lock_guard g(core_.m);
  auto& bits = instance_for_write(st_, c, inst).alarms;
  // Alarm 0 is the highest bit of the first byte; alarm 10 is bit 0x20 of byte 1. This changes the
  // bitmap only, and send_alarm reports it.
  const uint8_t bit = static_cast<uint8_t>(0x80 >> (alarm % 8));
  if (on)
    bits[static_cast<size_t>(alarm) / 8] |= bit;
  else
    bits[static_cast<size_t>(alarm) / 8] &= static_cast<uint8_t>(~bit);
}

namespace {

const MeInstance& existing(const OmciOnuState& st, const OmciClassDef& c, uint16_t inst) {
  auto it = st.store.find({c.id, inst});
  if (it == st.store.end()) throw std::invalid_argument(fmt::format("the ONU has no {} {}", c.name, inst));
  return it->second;
}

// Builds an autonomous message of an ONU; lock held. Empty when no controller is known.
Bytes autonomous(OmciCore& core, const OmciOnu& onu, uint8_t type, uint16_t cls, uint16_t inst, Bytes contents,
                 bool extended = false) {
  if (!core.controller) return {};
  OmciMessage m;
  m.dst = *core.controller;
  m.src = core.dev.mac();
  m.vendor_id = onu.vendor_id();
  m.vssn = onu.vssn();
  m.tid = 0;
  m.msg_type = type;
  m.device_id = extended ? kOmciExtended : kOmciBaseline;
  m.class_id = cls;
  m.instance = inst;
  m.contents = std::move(contents);
  return build_omci_frame(m);
}

}  // namespace

bool OmciOnu::send_alarm(std::string_view cls, uint16_t inst, bool extended) {
  const auto& c = need_class(cls);
  Bytes fr;
  {
    std::lock_guard g(core_.m);
    Bytes contents = existing(st_, c, inst).alarms;
    // Baseline: the bitmap zero-filled to 31 bytes, the sequence number in
    // the last content byte; extended: the 28-byte bitmap and the number.
    contents.resize(extended ? kAlarmBitmap : 31, 0);
    // Skips 0 when it wraps. The number moves on even when no controller is known and nothing is
    // sent.
    st_.alarm_seq = static_cast<uint8_t>(st_.alarm_seq == 255 ? 1 : st_.alarm_seq + 1);  // 1..255
    contents.push_back(st_.alarm_seq);
    fr = autonomous(core_, *this, omci_mt::Alarm, c.id, inst, std::move(contents), extended);
  }
  return !fr.empty() && core_.send_now(fr);
}

bool OmciOnu::send_raw(const Bytes& message) {
  Bytes fr;
  {
    std::lock_guard g(core_.m);
    if (!core_.controller) return false;
    fr.assign(core_.controller->begin(), core_.controller->end());
    const Mac src = core_.dev.mac();
    fr.insert(fr.end(), src.begin(), src.end());
    omci_put16(fr, kOmciEtherType);
    fr.push_back(kOmciSubtype);
    // The message starts with the vendor id, right behind the subtype. Nothing in it is checked or
    // completed, so a test can send malformed headers.
    fr.insert(fr.end(), message.begin(), message.end());
  }
  return core_.send_now(fr, false);
}

bool OmciOnu::send_avc(std::string_view cls, uint16_t inst, const std::vector<std::string>& attrs) {
  const auto& c = need_class(cls);
  std::vector<int> pos;
  for (const auto& a : attrs) pos.push_back(need_attr(c, a));
  // The same rule as for requests: values follow the mask in ascending position.
  std::sort(pos.begin(), pos.end());
  Bytes fr;
  {
    std::lock_guard g(core_.m);
    const MeInstance& mi = existing(st_, c, inst);
    uint16_t mask = 0;
    Bytes values;
    for (int p : pos) {
      const auto& v = mi.values[static_cast<size_t>(p) - 1];
      // An unsupported attribute is sent as zeros of its width, and a table as its size in bytes.
      Bytes val = v ? *v : Bytes(c.attr(p)->width, 0);
      if (c.attr(p)->table) {
        val.clear();
        put32(val, v ? static_cast<uint32_t>(v->size()) : 0);
      }
      // Two bytes of the 32 go to the mask, which leaves 30. Exceeding that throws before anything
      // is sent.
      if (values.size() + val.size() > 30)
        throw std::invalid_argument("an attribute value change carries at most 30 bytes of values");
      mask |= OmciClassDef::mask_bit(p);
      values.insert(values.end(), val.begin(), val.end());
    }
    Bytes contents;
    omci_put16(contents, mask);
    contents.insert(contents.end(), values.begin(), values.end());
    fr = autonomous(core_, *this, omci_mt::AttributeValueChange, c.id, inst, std::move(contents));
  }
  return !fr.empty() && core_.send_now(fr);
}

bool OmciOnu::send_test_result(std::string_view cls, uint16_t inst, const Bytes& contents) {
  const auto& c = need_class(cls);
  Bytes fr;
  {
    std::lock_guard g(core_.m);
    // The instance need not exist here, unlike for alarms and value changes, and the contents go
    // out as given.
    fr = autonomous(core_, *this, omci_mt::TestResult, c.id, inst, contents);
  }
  return !fr.empty() && core_.send_now(fr);
}

void OmciOnu::add_fault(const OmciFault& f) {
  // on_frame counts down only from values above 0, so a fault with 0 would never be used up.
  if (f.times == 0) throw std::invalid_argument("a fault applies to at least one request");
  std::lock_guard g(core_.m);
  st_.faults.push_back({f, f.times});
}

void OmciOnu::clear_faults() {
  std::lock_guard g(core_.m);
  st_.faults.clear();
}

size_t OmciOnu::release_held() {
  std::vector<Bytes> frames;
  {
    std::lock_guard g(core_.m);
    // Taken out under the lock and sent after it. The count returned is what was held, whether or
    // not each send succeeded.
    frames.swap(st_.held);
  }
  for (const auto& fr : frames) core_.send_now(fr);
  return frames.size();
}

void OmciOnu::set_registered(bool on) {
  std::lock_guard g(core_.m);
  // The store, faults and log are kept while the ONU is unregistered.
  st_.registered = on;
}

bool OmciOnu::registered() const {
  std::lock_guard g(core_.m);
  return st_.registered;
}

std::vector<OmciRequest> OmciOnu::requests() const {
  std::lock_guard g(core_.m);
  return st_.log.items();
}

std::vector<OmciRequest> OmciOnu::requests_of(uint8_t msg_type) const {
  std::lock_guard g(core_.m);
  return st_.log.items_if([&](const OmciRequest& r) { return r.msg.msg_type == msg_type; });
}

void OmciOnu::clear_requests() {
  std::lock_guard g(core_.m);
  st_.log.clear();
}

bool OmciOnu::wait_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(core_.m);
  // One condition variable serves all ONUs, so a request for another one also wakes this; the
  // predicate decides. Returns false when the limit passes first.
  return core_.cv.wait_for(lk, limit, [&] { return st_.log.count() >= n; });
}

int OmciOnu::reboots() const {
  std::lock_guard g(core_.m);
  return st_.reboots;
}

int OmciOnu::mib_resets() const {
  std::lock_guard g(core_.m);
  return st_.mib_resets;
}

std::optional<Bytes> OmciOnu::last_time_sync() const {
  std::lock_guard g(core_.m);
  return st_.time_sync;
}

OmciDownloadState OmciOnu::download() const {
  std::lock_guard g(core_.m);
  // A copy taken under the lock, so a test sees one consistent moment of the download.
  return st_.dl;
}

void OmciOnu::set_end_download_busy(int polls) {
  std::lock_guard g(core_.m);
  st_.end_busy = polls;
}

}  // namespace testkit::emu
