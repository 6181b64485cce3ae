/*
 * Runs DPoE request and answer exchanges with one ONU and turns the answers into JSON values or
 * response codes. The public calls encode their fields as TLVs and pass them to request(), which
 * opens the request engine's gate, tells the receiver which answer to expect, and then sends. The
 * receiver pulls frames from a source (injected, shared thread or own thread), drops those that do
 * not fit, and cuts multi-part answers into segments for joining. The expected answer is state
 * shared by all requests, so it may change only while the gate is held. Statistics and the version
 * record have locks of their own.
 */
#include "wuro/lib/dpoe/dpoe_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "wuro/lib/dpoe/dpoe_codec.h"
#include "wuro/lib/dpoe/dpoe_mcast.h"
#include "wuro/lib/dpoe/dpoe_rules.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {

using nlohmann::ordered_json;

namespace {

// After the last part of a multi-part answer, parts still missing may be
// just behind it (out of order); wait this long for them, not the whole
// time-out.
constexpr common::Clock::duration kStragglerWait = std::chrono::milliseconds(250);
// Passed to wait_ready after the constructor starts its own receive thread, so that the capture
// has time to come up before the first request goes out.
constexpr auto kOwnSnifferReadyWait = std::chrono::seconds(2);

// Big-endian: 0x12 followed by 0x34 gives 0x1234. There is no range check here, so the caller must
// know that at + 1 lies inside b.
std::uint16_t be16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// The byte after a leaf is either a length or a response code. From 0x80 up it is a code with no
// value bytes behind it; 0 stands for the full 128 bytes. So 0x04 gives 4, 0x00 gives 128 and 0x86
// gives 0.
std::size_t value_len(std::uint8_t len_or_code) {
  if (len_or_code >= 0x80) return 0;
  return len_or_code == 0 ? MAX_VC_DATA_SIZE : len_or_code;
}

// A negative span becomes 0, since the cast to unsigned would otherwise turn it into a huge
// number.
std::uint64_t micros(common::Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// A min_us of 0 means that no sample has set it yet, so the first one is taken as it is. Samples
// of 30, 10 and 20 give count 3, total 60, min 10 and max 30. The caller holds the lock that
// guards s.
void add_sample(DpoeTimeStats& s, std::uint64_t us) {
  ++s.count;
  s.total_us += us;
  if (s.min_us == 0 || us < s.min_us) s.min_us = us;
  if (us > s.max_us) s.max_us = us;
}

std::string ref_text(const NameRef& r) {
  return r.is_code() ? fmt::format("{:#x}", r.code()) : r.text();
}

// The unsigned test must come first: the JSON library counts unsigned numbers as integers too, and
// reading one above the int64 range as signed would change its value. Text is returned as it
// stands, without a 0x prefix.
std::string hex_text(const ordered_json& v) {
  if (v.is_number_unsigned()) return fmt::format("{:#x}", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("{:#x}", v.get<std::int64_t>());
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// dump() would put quotes around a string, which would then not match the keys of an enum map. The
// number 5 becomes "5".
std::string value_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A value through an enum table given as {value text: mapped value}.
std::optional<ordered_json> map_enum(const ordered_json& enum_map, const ordered_json& value) {
  // A null map means that no mapping was asked for, and the value passes through. With a map, a
  // value that has no key gives nullopt, which the callers report as no answer rather than handing
  // out the raw value.
  if (enum_map.is_null()) return value;
  if (!enum_map.is_object()) return std::nullopt;
  auto it = enum_map.find(value_text(value));
  if (it == enum_map.end()) return std::nullopt;
  return *it;
}

// Frames from the shared DPoE thread's store for this ONU, which has a
// wake-up of its own: an answer for another ONU does not wake this one.
class GlobalSource final : public DpoeFrameSource {
 public:
  // Frames left in the store for this ONU from before are thrown away, so that a new transport
  // does not start with old answers.
  GlobalSource(std::shared_ptr<Global_Dpoe_Sniffer_Thread> s, std::uint64_t mac) : s_(std::move(s)), mac_(mac) {
    s_->clear_frames(mac_);
  }
  std::optional<Bytes> next_frame(common::Clock::duration timeout) override { return s_->next_frame(mac_, timeout); }
  void clear() override { s_->clear_frames(mac_); }

 private:
  // Shared: the one DPoE thread of the interface.
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> s_;
  // The MAC as the number made by mac_key; it selects this ONU's frames in the shared store.
  std::uint64_t mac_;
};

// Frames from a receive thread that belongs to this transport alone. After finish() there is no
// thread left: next_frame returns empty at once, whatever its time-out, and
// DPoE_Receive::next_frame relies on that quick return to end its wait.
class OwnSource final : public DpoeFrameSource {
 public:
  explicit OwnSource(std::unique_ptr<Dpoe_Sniffer_Thread> t) : t_(std::move(t)) {}
  std::optional<Bytes> next_frame(common::Clock::duration timeout) override {
    if (!t_) return std::nullopt;
    return t_->get_frames(timeout, false);
  }
  // Takes frames with a zero time-out until there are none, so it does not wait for new ones.
  void clear() override {
    if (!t_) return;
    while (t_->get_frames(common::Clock::duration::zero(), false)) {
    }
  }
  void finish() override { t_.reset(); }

 private:
  std::unique_ptr<Dpoe_Sniffer_Thread> t_;
};

const char* pdu_name(DpoePdu k) {
  switch (k) {
    case DpoePdu::Get: return "Get Request";
    case DpoePdu::Set: return "SetRequest";
    case DpoePdu::FileTransfer: return "FileTransfer";
    case DpoePdu::McastRegister: return "Multicast Register";
    case DpoePdu::OamMessage: return "GenMessage";
  }
  return "DPoE";
}

// Four kinds differ just in the opcode given to the frame builder. OamMessage has no DPoE opcode
// and is put together by hand below.
Bytes pdu_body(DpoePdu k, ByteView tlvs) {
  switch (k) {
    case DpoePdu::Get: return build_dpoe_frame_bytes(opcode::GET_REQUEST, tlvs);
    case DpoePdu::Set: return build_dpoe_frame_bytes(opcode::SET_REQUEST, tlvs);
    case DpoePdu::FileTransfer: return build_dpoe_frame_bytes(opcode::FILE_TRANSFER, tlvs);
    case DpoePdu::McastRegister: return build_dpoe_frame_bytes(opcode::MULTICAST_REGISTER, tlvs);
    case DpoePdu::OamMessage: break;
  }
  // These two bytes are DPOE_OAM_FLAGS in network order. The OAM code comes right after the flags
  // in a frame, so for this kind the caller's bytes must start with that code.
  Bytes body{0x00, 0x50};
  body.insert(body.end(), tlvs.begin(), tlvs.end());
  body.push_back(0x00);
  return body;
}

// Says how much of the header the caller gets to see: from the OAM code (byte 17), from the DPoE
// opcode (byte 21), or from the first TLV (byte 22).
std::size_t payload_offset(ResponseType t) {
  return t == ResponseType::VendSpecific ? VEND_SPEC_OPCODE_OFFSET
         : t == ResponseType::DpoeOpcode ? DPOE_OPCODE_OFFSET
                                         : DPOE_VDS_OFFSET;
}

}  // namespace

// ---- pure frame helpers ----

std::optional<MultipartMarker> find_multipart_marker(ByteView f) {
  // Walks the TLVs from byte 22 on: one branch byte, two leaf bytes, one length-or-code byte, then
  // the value. A TLV of length 2 at 22 puts the next one at 22 + 4 + 2 = 28. A length can carry p
  // past the end of the frame, so p is compared with the size before the unsigned subtraction,
  // which would wrap.
  std::size_t p = DPOE_VDS_OFFSET;
  while (p <= f.size() && f.size() - p >= 4) {
    const std::uint8_t branch = f[p];
    if (branch == 0) break;
    const std::uint16_t leaf = be16(f, p + 1);
    const std::uint8_t len = f[p + 3];
    if (branch == Dpoe_Branch && leaf == MULTIPART_LEAF) {
      // A marker needs length 2 and both value bytes present. Otherwise the frame counts as having
      // no marker, and classify passes it on as a whole answer.
      if (len != 2 || f.size() - p < 6) return std::nullopt;
      return MultipartMarker{p, be16(f, p + 4)};
    }
    p += 4 + value_len(len);
  }
  return std::nullopt;
}

// Lists the branch and leaf pairs of a Set, for comparison with the TLVs of the answer. Object
// contexts are left out and a repeated pair is listed once. Bit 15 of the leaf is masked off
// because it is the continuation flag and not part of the leaf number.
std::vector<std::pair<std::uint8_t, std::uint16_t>> tlv_descriptors(ByteView t) {
  std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
  std::size_t p = 0;
  while (p <= t.size() && t.size() - p >= 3) {
    const std::uint8_t branch = t[p];
    if (branch == 0) break;
    const std::uint16_t leaf = be16(t, p + 1) & 0x7FFF;
    if (branch != Dpoe_Branch_Obj_Ctxt &&
        std::find(out.begin(), out.end(), std::pair{branch, leaf}) == out.end())
      out.emplace_back(branch, leaf);
    if (t.size() - p == 3) break;  // a bare descriptor (Get)
    p += 4 + value_len(t[p + 3]);
  }
  return out;
}

// Get descriptors are bare triples: read them as such.
static std::vector<std::pair<std::uint8_t, std::uint16_t>> get_descriptors(ByteView t) {
  std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
  // The TLV walk above would not do here, as it takes a fourth byte for a length. For D7 00 02 D7
  // 00 03 it would read the second D7 as a code, step to byte 4 and stop with one pair; steps of
  // three give both. One or two bytes left over at the end are ignored.
  for (std::size_t p = 0; p + 3 <= t.size(); p += 3) out.emplace_back(t[p], be16(t, p + 1) & 0x7FFF);
  return out;
}

// Compares opcode, object context and first descriptor in that order, and a field the caller left
// unset is not compared. Beyond the context only the first TLV is looked at, so a match does not
// mean that each requested attribute is in the frame.
bool answer_matches(ByteView f, const DpoeExpect& e) {
  // With exactly 22 bytes the opcode is the last byte; the subspan below is then empty but still
  // valid.
  if (f.size() <= DPOE_OPCODE_OFFSET) return false;
  if (e.opcode && f[DPOE_OPCODE_OFFSET] != *e.opcode) return false;
  ByteView rest = f.subspan(DPOE_VDS_OFFSET);
  if (e.context) {
    if (rest.empty() || rest[0] != Dpoe_Branch_Obj_Ctxt) return false;
    auto c = get_dpoe_obj_ctxt_vc(rest);
    // Type and instance must both agree, so an answer about port 1 does not pass for one about
    // port 2.
    if (!c.context || c.context->leaf != e.context->leaf || c.context->value != e.context->value) return false;
    rest = c.rest;
  }
  // When no descriptors were given, or the frame has no TLV after the context, there is nothing
  // that could contradict the request, and the frame is accepted.
  if (e.descriptors.empty() || rest.size() < 3 || rest[0] == 0) return true;
  const std::pair<std::uint8_t, std::uint16_t> first{rest[0], be16(rest, 1) & 0x7FFF};
  // A part may carry nothing in front of its multi-part marker. The marker's leaf is not among the
  // requested ones, so without this line the part would be dropped and the answer never completed.
  if (first.first == Dpoe_Branch && first.second == MULTIPART_LEAF) return true;
  return std::find(e.descriptors.begin(), e.descriptors.end(), first) != e.descriptors.end();
}

// Sorts the per-attribute results of a Set answer into three lists: codes holds the known codes,
// attrs each attribute that came with a code, and failed those whose code is not "no error". D7 00
// 10 80 adds to codes and attrs; D7 00 10 A1 adds to failed as well. An unknown code above 0x80
// goes to attrs and failed but not to codes.
DeviceReply parse_set_response_codes(ByteView pl, int verbose) {
  std::vector<int> codes;
  std::vector<AttrCode> attrs, failed;
  std::size_t p = 0;
  while (p <= pl.size() && pl.size() - p >= 3) {
    const std::uint8_t branch = pl[p];
    if (branch == 0) break;
    if (branch == Dpoe_Branch_Obj_Ctxt) {
      auto c = get_dpoe_obj_ctxt_vc(pl.subspan(p));
      // An unreadable context gives no position to go on from, so the walk ends with what it has.
      if (!c.context) break;
      // c.rest is the tail of pl behind the context, so the difference in size is the new
      // position: 30 bytes in all with 22 left gives p = 8.
      p = pl.size() - c.rest.size();
      continue;
    }
    const std::uint16_t leaf = be16(pl, p + 1);
    if (pl.size() - p < 4) break;
    const std::uint8_t c = pl[p + 3];
    p += 4;
    const AttrCode ac{branch, static_cast<std::uint16_t>(leaf & 0x7FFF), c};
    // The test for 0x80 keeps a plain length from being taken as a code, whatever the table may
    // hold.
    if (auto name = DPoEVariableResponseEnum.find(c); name && c >= 0x80) {
      codes.push_back(c);
      attrs.push_back(ac);
      if (c != RC_NO_ERROR) failed.push_back(ac);
      if (verbose) DEBUG("Response Code for Branch 0x{:0>2X} Leaf 0x{:0>4X}: {}", branch, leaf, *name);
      continue;
    }
    if (c > 0x80) {
      // Not a known code, but not a success either.
      ERROR("Unrecognized Code 0x{:0>2X} for Branch 0x{:0>2X} Leaf 0x{:0>4X}", c, branch, leaf);
      attrs.push_back(ac);
      failed.push_back(ac);
      continue;
    }
    // Here the byte was a length, so this TLV carries a value and no result. It is stepped over,
    // 128 bytes for a length of 0.
    p += value_len(c);
  }
  // A Set returns no value, so the value part is empty and the outcome lies in the three lists.
  return DeviceReply::answer(common::ReadResult::no_answer(), std::move(codes), std::move(attrs), std::move(failed));
}

// ---- own receive thread ----

Dpoe_Sniffer_Thread::Dpoe_Sniffer_Thread(Options o)
    : OAM_Sniffer_Thread(
          Params{o.mgmt_interface, o.target, o.etype, o.verbose, o.timeout, {}, o.clock}) {
  // The key holds the six octets in its low 48 bits, first octet highest, so the shift goes from
  // 40 down to 0. Without a valid key onu_mac_ is not filled in here.
  auto k = mac_key(o.target);
  canonical_ = canonical_mac_or_zero(o.target);
  if (k)
    for (int i = 0; i < 6; ++i) onu_mac_[i] = static_cast<std::uint8_t>(*k >> (8 * (5 - i)));
}

// Linux cuts thread names off at 15 characters. The prefix takes 6 and the last four octets take
// 8, which makes 14. canonical_ must hold at least 8 hex digits, or the start of the substring
// would underflow.
std::string Dpoe_Sniffer_Thread::thread_name() const {
  std::string hex;
  for (char c : canonical_)
    if (c != ':') hex += c;
  return "DPoE  " + hex.substr(hex.size() - 8);
}

// The capture filter states the same conditions as _filter_frame: organization-specific OAM (254)
// with the DPoE OUI, from the ONU to this interface, and no Key Exchange (8). Change the two
// together, or which frames arrive will depend on where the filtering is done.
std::string Dpoe_Sniffer_Thread::filter_text() const {
  const std::string& own = mgmt_interface().getMacAddress();
  return fmt::format(
      "ether src {} && ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && "
      "ether[18:2] == 16 && ether[20] == 0 && ether[21] != 8",
      canonical_, canonical_mac_or_zero(own));
}

// Returns true for a frame to be dropped. Frames under 17 bytes are dropped in either mode; the
// full check is done only when filtering is left to software, as the capture filter has otherwise
// done it.
bool Dpoe_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() < 17) return true;
  if (!software_filtering()) return false;
  const bool src_ok = f.size() >= 12 && std::equal(onu_mac_.begin(), onu_mac_.end(), f.begin() + 6);
  // The size test has to stay first in the chain: it covers the reads up to f[21] that follow it.
  return !(f.size() > 21 && src_ok && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 254 &&
           f[18] == 0x00 && f[19] == 0x10 && f[20] == 0x00 && f[21] != opcode::KEY_EXCHANGE);
}

// ---- send side ----

DPoE_Send::DPoE_Send(OAM_Send::Params p, Transmit transmit)
    : OAM_Send([&] {
        // An injected transmit function takes the place of the socket, so the base is told not to
        // open one. The base is initialized before the members, so transmit is still intact here
        // and is moved into transmit_ afterwards.
        if (transmit) p.open_socket = false;
        return std::move(p);
      }()),
      transmit_(std::move(transmit)) {}

// Returns the bytes that went out. An empty result means failure, and request() reads it that way.
// The time of a failed attempt is counted in the statistics too.
Bytes DPoE_Send::send_frame(ByteView body, const std::string& desc, std::optional<uint8_t> subtype) {
  const auto t0 = std::chrono::steady_clock::now();
  Bytes f;
  if (transmit_) {
    f = build_frame_bytes(body, subtype);
    if (!transmit_(f)) f.clear();
  } else {
    f = OAM_Send::send_frame(body, desc, subtype);
  }
  const auto us = micros(std::chrono::steady_clock::now() - t0);
  // Taken after the send, so a slow send does not block a reader of the statistics.
  std::lock_guard g(stats_m_);
  add_sample(stats_, us);
  return f;
}

DpoeTimeStats DPoE_Send::stats() const {
  std::lock_guard g(stats_m_);
  return stats_;
}
void DPoE_Send::clear_stats() {
  std::lock_guard g(stats_m_);
  stats_ = {};
}

// ---- receive side ----

DPoE_Receive::DPoE_Receive(std::string mac, std::shared_ptr<DpoeFrameSource> source, int verbose,
                           common::Clock* clock, std::stop_token stop)
    : mac_(std::move(mac)), source_(std::move(source)), verbose_(verbose), clock_(clock), stop_(std::move(stop)) {}

void DPoE_Receive::finish() {
  if (source_) source_->finish();
}

void DPoE_Receive::clear_buffer() {
  if (source_) source_->clear();
}

// A time-out raises only its own counter and adds no sample, so the response time figures cover
// answered requests alone.
void DPoE_Receive::record(std::optional<std::uint64_t> us, bool timed_out) {
  std::lock_guard g(stats_m_);
  if (us) add_sample(stats_, *us);
  if (timed_out) ++stats_.timeouts;
}

DpoeTimeStats DPoE_Receive::stats() const {
  std::lock_guard g(stats_m_);
  return stats_;
}
void DPoE_Receive::clear_stats() {
  std::lock_guard g(stats_m_);
  stats_ = {};
}

// Waits for the next frame until the deadline, and returns early when a stop is requested. The
// time left is worked out anew on each round, so frames that were dropped before do not extend the
// wait.
std::optional<Bytes> DPoE_Receive::next_frame(common::Clock::time_point deadline, bool) {
  if (!source_) return std::nullopt;
  const bool stoppable = stop_.stop_possible();
  for (;;) {
    if (stoppable && stop_.stop_requested()) return std::nullopt;
    const auto left = deadline - clock().now();
    if (left <= common::Clock::duration::zero()) return std::nullopt;
    // With no way to be stopped, or with less than one slice left, a single wait covers the rest.
    // Otherwise the wait goes on in slices of kStopPoll, which bounds how long a stop request
    // stays unseen.
    if (!stoppable || left <= kStopPoll) return source_->next_frame(left);
    // The length of the slice is measured because an empty result alone is ambiguous. Without the
    // check, a finished source that returns at once would keep this loop spinning until the
    // deadline.
    const auto t0 = clock().now();
    auto f = source_->next_frame(kStopPoll);
    // A slice that ran out waits on; a source that gave up early (finished)
    // ends the wait.
    if (f || clock().now() - t0 < kStopPoll / 2) return f;
  }
}

// Decides what a received frame is to the request in flight: not an answer, a whole answer, or one
// segment of it. The opcode and the expectation are checked before the marker is looked for, so a
// segment that belongs to another request is not joined in.
AnswerPiece DPoE_Receive::classify(Bytes f, std::uint32_t) {
  if (f.size() <= DPOE_OPCODE_OFFSET) return AnswerPiece::other();
  const std::uint8_t op = f[DPOE_OPCODE_OFFSET];
  if (!DPoEOpcodeEnum.contains(op)) {
    WARNING("Received unknown DPoE Opcode: {}", op);
    return AnswerPiece::other();
  }
  if (!answer_matches(f, expect_)) {
    DEBUG("ONU {}: dropping a frame that does not answer the request in flight (opcode {})", mac_, op);
    return AnswerPiece::other();
  }
  auto marker = find_multipart_marker(f);
  if (!marker) return AnswerPiece::whole(std::move(f), true);
  // Cuts off the marker and all that follows it, which are not part of the value. With the marker
  // at byte 180, segment 0 keeps bytes 0 to 179; a later segment also loses its first 22 bytes and
  // adds 158.
  f.resize(marker->offset);
  // Joining is concatenation: segment 0 whole, every later one from its
  // own object context on.
  if (marker->sequence() > 0) f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(DPOE_VDS_OFFSET));
  return AnswerPiece::segment(marker->sequence(), marker->last(), std::move(f), true);
}

// ---- transport ----

namespace {
// Keys that are in the version record from the start. The ordered JSON object keeps the order of
// insertion, so this array also sets the order in which they appear, after "Device".
const char* const kVersionKeys[] = {"SN",     "Build",        "Bitstream", "Filename", "FW_Version", "FW_CRC",
                                    "Boot_Version", "Boot_CRC", "MFG_Date",  "Org_Name", "Firmware"};
// Keys reset at the start of each inventory read, so that an attribute the ONU does not answer
// shows as unknown and not with an older value. Except for "Org_Name", they first enter the record
// at that point.
const char* const kInventoryKeys[] = {"Org_Name",   "Vendor",       "Model_Number", "HW_Version",
                                      "JEDEC_ID",   "Chip_Model",   "Chip_Version", "SW_Bundle"};
constexpr const char* kUnknown = "<unknown>";
}  // namespace

// Sets up the engine, then the frame source and receiver, then the sender. An invalid address is
// logged but does not stop construction; the text is then used as given, and the shared thread is
// passed over for lack of a key.
DPoE_Messages::DPoE_Messages(Options o) : verbose_(o.verbose), clock_(o.clock), onu_(o.onu) {
  auto k = mac_key(o.da);
  if (!k) ERROR("DPoE transport: '{}' is not a MAC address", o.da);
  mac_ = k ? mac_from_key(*k) : o.da;
  RequestEngine::Options eo;
  eo.device = "ONU " + mac_;
  eo.protocol = "DPoE";
  eo.clock = o.clock;
  eo.gate_wait = ReqPending::TIMEOUT;
  eo.first_tag = 1;  // DPoE requests carry no tag
  eo.max_segments = MAX_DPOE_SEGMENTS;
  // Parts of an answer may arrive in any order. Each carries its sequence number from the marker,
  // which gives it its place.
  eo.any_order = true;
  eo.straggler_wait = kStragglerWait;
  engine_ = std::make_unique<RequestEngine>(std::move(eo));
  ver_ = ordered_json::object();
  // The address as the caller wrote it, not the normalized form in mac_.
  ver_["Device"] = o.da;
  for (const char* key : kVersionKeys) ver_[key] = kUnknown;

  // An injected source comes first, then the shared thread of the interface, and a thread of its
  // own only if there is neither. The receiver needs a source before any request can be made.
  std::shared_ptr<DpoeFrameSource> source = o.source;
  if (!source && o.global_sniffer && k) source = std::make_shared<GlobalSource>(o.global_sniffer, *k);
  if (!source) {
    auto mgmt = o.mgmt_interface ? o.mgmt_interface : std::make_shared<const MgmtInterface>(o.interface);
    auto t = std::make_unique<Dpoe_Sniffer_Thread>(
        Dpoe_Sniffer_Thread::Options{mgmt, mac_, o.etype, o.verbose, o.timeout, o.clock});
    // The thread is started and waited for before ownership moves into the source. From then on
    // finish() on the source is what ends it.
    t->start_thread();
    t->wait_ready(kOwnSnifferReadyWait);
    source = std::make_shared<OwnSource>(std::move(t));
  }
  response_ = std::make_unique<DPoE_Receive>(mac_, source, verbose_, clock_, std::move(o.stop));

  OAM_Send::Params sp;
  sp.verbose = o.verbose;
  sp.etype = o.etype;
  sp.da = mac_;
  sp.interface = o.interface;
  sp.subtype = "OAM";
  sp.socket = o.socket;
  sp.ensure_min = o.ensure_min;
  sp.name = "DPoE " + mac_;
  requests_ = std::make_unique<DPoE_Send>(std::move(sp), std::move(o.transmit));
}

// Ends the source's work if finish() was not called by hand before. A second call finds the own
// thread already gone and does nothing.
DPoE_Messages::~DPoE_Messages() { finish(); }

void DPoE_Messages::finish() {
  if (response_) response_->finish();
}

// The path all exchanges take. sent tells whether the frame went out and payload whether an answer
// came back; rc adds the reason. A caller that gets no payload must look at sent to tell a failed
// send from a silent ONU.
DpoeFetch DPoE_Messages::request(const DpoeRequest& q) {
  DpoeFetch out;
  // ex holds the gate until this function returns, so one request at a time uses the receiver's
  // expectation and buffer.
  auto ex = engine_->open();
  if (!ex) {
    // The gate belongs to the request in flight: nothing is sent.
    ERROR("Unable to send {} frame", pdu_name(q.pdu));
    return out;
  }
  const Bytes body = pdu_body(q.pdu, q.tlvs);
  // The description only shows in a verbose send.
  const std::string desc = verbose_ > 0 ? fmt::format("{}: {}", pdu_name(q.pdu), q.desc) : std::string();
  // Run by the engine in the course of the exchange. It notes the result in out as well, so that
  // the caller learns of the send even when no answer follows.
  auto send = [&] {
    out.sent = !requests_->send_frame(body, desc).empty();
    return out.sent;
  };
  // Without an answer to wait for, frames already waiting are drained first and rc keeps its
  // initial value; only sent has a meaning then.
  if (!q.await_answer) {
    response_->drain();
    send();
    return out;
  }
  // Must come before the send, since the answer may arrive right after it and would otherwise be
  // compared with the previous request. It must also stay behind the gate, because the receiver
  // has just one expectation.
  response_->expect(q.expect);
  const RawReply r = ex->request(*response_, q.timeout, send, q.frames_expected);
  switch (r.outcome) {
    case RawReply::Outcome::answered: {
      const std::size_t off = payload_offset(q.payload);
      // An answer with nothing behind the offset gives an empty payload, not a missing one: it
      // still counts as answered.
      out.payload = off < r.body->size() ? Bytes(r.body->begin() + static_cast<std::ptrdiff_t>(off), r.body->end())
                                         : Bytes{};
      out.rc = RC_NO_ERROR;
      response_->record(micros(r.elapsed), false);
      break;
    }
    // Some parts came but not all. No payload is handed out, and since the code is not a time-out,
    // get_with_retries does not ask again.
    case RawReply::Outcome::incomplete: out.rc = static_cast<int>(DpoeRc::UndeterminedError); break;
    case RawReply::Outcome::timed_out:
      // Silence is counted as a time-out only where the request expected frames.
      if (q.frames_expected) response_->record(std::nullopt, true);
      break;
    case RawReply::Outcome::not_sent: break;
  }
  return out;
}

// Turns a name or a number into an object type, and refuses what is out of range before anything
// is sent: 7 passes, while 8 and -1 do not.
std::optional<std::uint16_t> DPoE_Messages::resolve_oc_type(const NameRef& oc) const {
  std::optional<std::uint32_t> code;
  if (oc.is_name()) code = ObjectContexts.find(oc.name());
  if (oc.is_code() && oc.code() >= 0) code = static_cast<std::uint32_t>(oc.code());
  if (!code || *code > object_type::RESERVED) {
    ERROR("Unrecognized Object Context Type {}", oc.text());
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*code);
}

// Sends one Get for all the descriptors and repeats it only after a time-out. The expected context
// and descriptors are the same on each attempt, so a late answer to an earlier attempt may satisfy
// a later one.
DpoeFetch DPoE_Messages::get_with_retries(std::uint16_t oc_type, std::uint32_t oc_id, ByteView descriptors,
                                          int max_retries, std::string_view desc,
                                          const std::function<void()>& on_timeout) {
  Bytes ctx = build_dpoe_obj_ctxt_vc(oc_type, oc_id);
  // The object context could not be encoded, so there is nothing to send.
  if (ctx.empty()) return {};
  Bytes pdu = ctx;
  pdu.insert(pdu.end(), descriptors.begin(), descriptors.end());
  DpoeExpect e;
  e.opcode = opcode::GET_RESPONSE;
  e.context = DpoeObjCtxt{Dpoe_Branch_Obj_Ctxt, oc_type, oc_id};
  e.descriptors = get_descriptors(descriptors);
  DpoeRequest q{DpoePdu::Get, pdu, desc};
  q.expect = std::move(e);
  DpoeFetch r;
  // max_retries counts all sends, not the extra ones: 3 means at most three frames. Zero or less
  // still gives one.
  for (int attempt = 0; attempt < std::max(max_retries, 1); ++attempt) {
    r = request(q);
    // A failed send, an answer, or any code other than a time-out ends the loop. Repeating helps
    // only against silence.
    if (!r.sent || r.payload || r.rc != RC_TIMED_OUT) return r;
    if (on_timeout) on_timeout();
    // An ONU that is no longer available is not asked again. onu_ is optional; without it all
    // attempts are used.
    if (onu_ && !onu_->isAvailable()) return r;
  }
  return r;
}

// Reads one attribute and returns the decoded value with a response code. If branch, leaf or
// object type cannot be resolved, nothing is sent and the result is no value with rc 0, so callers
// have to look at the value and not at rc alone.
DpoeValueRc DPoE_Messages::get_attribute(const NameRef& branch, const NameRef& leaf, const NameRef& oc_type,
                                         std::uint32_t oc_id, const ordered_json& enum_map, bool multi_tlvs,
                                         int max_retries) {
  DpoeValueRc out{common::ReadResult::no_answer(), 0};
  std::optional<std::uint8_t> b;
  if (branch.is_name()) b = lookup_.get_branch_id(branch.name());
  // A branch given as a number must fit in one byte and must not be 0, which marks the end of the
  // TLVs.
  if (branch.is_code() && branch.code() > 0 && branch.code() <= 0xFF) b = static_cast<std::uint8_t>(branch.code());
  if (!b || *b == 0) {
    ERROR("Unrecognized Branch {}", branch.text());
    return out;
  }
  const DpoeLeaf* rec = lookup_.get_attribute_info(*b, leaf);
  if (!rec) {
    ERROR("Unrecognized Leaf {} on Branch {}", leaf.text(), branch.text());
    return out;
  }
  auto oc = resolve_oc_type(oc_type);
  if (!oc) return out;

  Bytes vd = build_dpoe_vd(*b, rec->leaf);
  auto r = get_with_retries(*oc, oc_id, vd, max_retries, fmt::format("{}/{}", ref_text(branch), ref_text(leaf)), [&] {
    WARNING("Timed Out on response for {}/{}/{}/{} from ONU {}", ref_text(branch), ref_text(leaf), oc_type.text(),
            oc_id, mac_);
  });
  out.rc = r.rc;
  if (!r.payload) return out;
  auto records = get_tlvs_from_frame(*r.payload, lookup_, rec, verbose_ > 0);
  ordered_json values = ordered_json::array();
  bool found = false;
  std::optional<common::ReadResult> broken;
  for (const auto& t : records) {
    // The answer may hold TLVs other than the one asked for; they affect neither the value nor rc.
    if (t.branch != *b || t.leaf != rec->leaf) continue;
    // Success is reported as 0 and not as the wire code 0x80; other codes keep their number, so
    // 0x86 becomes 134.
    out.rc = t.rc == DpoeRc::NoError ? 0 : static_cast<int>(t.rc);
    // In list mode each matching TLV adds one item, as a table can be spread over several of them.
    // enum_map is not applied to the items.
    if (multi_tlvs) {
      // One unreadable piece makes the whole list unreadable: never a shorter list.
      if (t.value.is_no_answer() && !broken) broken = t.value;
      if (t.value.has_value()) values.push_back(t.value.value());
      found = true;
      continue;
    }
    // Outside list mode the value comes from the first matching TLV.
    if (found) continue;
    found = true;
    if (!t.value.has_value()) {
      out.value = t.value;
      continue;
    }
    auto mapped = map_enum(enum_map, t.value.value());
    if (!mapped) {
      ERROR("Value: {} not found in enum {} for branch {} leaf {}", value_text(t.value.value()), enum_map.dump(),
            branch.text(), leaf.text());
      // The value is not in the enum map. It is withheld, but its response codes are kept so that
      // the caller can see that the ONU did answer.
      out.value = common::ReadResult::no_answer(t.value.codes());
      continue;
    }
    out.value = common::ReadResult::of(std::move(*mapped), t.value.codes());
  }
  // If no TLV matched, the value stays "no answer" and does not become an empty list, which would
  // read as an empty table.
  if (multi_tlvs && found) out.value = broken ? *broken : common::ReadResult::of(std::move(values));
  return out;
}

// Reads several attributes with a single Get. The results follow the order of the answer and not
// of the tree, and an attribute that the ONU leaves out has no result, so callers must match by
// branch and leaf instead of by position.
DpoeAttrsRc DPoE_Messages::get_attributes(const ordered_json& tree, const NameRef& oc_type, std::uint32_t oc_id,
                                          int max_retries) {
  DpoeAttrsRc out;
  auto oc = resolve_oc_type(oc_type);
  if (!oc) return out;
  // item points into the caller's tree, which outlives the entry, and is used later to get the
  // branch, leaf and enum map as the caller wrote them.
  struct Entry {
    std::uint8_t branch;
    const DpoeLeaf* rec;
    const ordered_json* item;
  };
  std::vector<Entry> entries;
  Bytes vds;
  if (tree.is_array()) {
    for (const auto& item : tree) {
      // A malformed entry here, or an unknown branch or leaf below, ends the collection. The
      // entries before it are still requested; those after it are not.
      if (!item.is_object()) break;
      // A missing member yields a temporary null, and binding it to the reference keeps it alive
      // for this round of the loop.
      const ordered_json& bj = item.contains("branch") ? item["branch"] : ordered_json();
      const ordered_json& lj = item.contains("leaf") ? item["leaf"] : ordered_json();
      NameRef bref = NameRef::from_json(bj), lref = NameRef::from_json(lj);
      std::optional<std::uint8_t> b;
      if (bref.is_name()) b = lookup_.get_branch_id(bref.name());
      if (bref.is_code() && bref.code() > 0 && bref.code() <= 0xFF) b = static_cast<std::uint8_t>(bref.code());
      if (!b || *b == 0) {
        ERROR("Unrecognized Branch {}", bref.text());
        break;
      }
      const DpoeLeaf* rec = lookup_.get_attribute_info(*b, lref);
      if (!rec) {
        ERROR("Unrecognized Leaf {} on Branch {}", lref.text(), bref.text());
        break;
      }
      entries.push_back({*b, rec, &item});
      auto vd = build_dpoe_vd(*b, rec->leaf);
      vds.insert(vds.end(), vd.begin(), vd.end());
    }
  }
  if (entries.empty()) return out;
  auto r = get_with_retries(*oc, oc_id, vds, max_retries, "Get Attributes");
  out.rc = r.rc;
  if (!r.payload) return out;
  // No single leaf is passed as a hint, since the answer can hold any of the requested ones.
  for (const auto& t : get_tlvs_from_frame(*r.payload, lookup_, nullptr, verbose_ > 0)) {
    // Ties the TLV to the entry that asked for it. If the tree names the same attribute twice, the
    // first entry is used.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.branch == t.branch && e.rec->leaf == t.leaf; });
    if (it == entries.end()) continue;
    DpoeAttrResult res;
    // Copied from the request, so a caller that asked by name gets the name back and one that
    // asked by number gets the number.
    res.branch = (*it->item)["branch"];
    res.leaf = (*it->item)["leaf"];
    res.rc = t.rc == DpoeRc::NoError ? 0 : static_cast<int>(t.rc);
    res.value = t.value;
    if (t.value.has_value()) {
      const ordered_json enum_map = it->item->contains("enum") ? (*it->item)["enum"] : ordered_json();
      auto mapped = map_enum(enum_map, t.value.value());
      if (mapped) {
        res.value = common::ReadResult::of(std::move(*mapped), t.value.codes());
      } else {
        ERROR("Value: {} not found in enum {} for branch {:#x} leaf {:#x}", value_text(t.value.value()),
              enum_map.dump(), it->branch, it->rec->leaf);
        res.value = common::ReadResult::no_answer(t.value.codes());
      }
    }
    out.results.push_back(std::move(res));
  }
  return out;
}

// Sends encoded TLVs in one Set and merges two kinds of failure: those the ONU reports and those
// in refused, which could not be encoded and were never sent. Without the merge, a Set with some
// fields left out could look complete.
DeviceReply DPoE_Messages::send_set(std::uint16_t oc_type, std::uint32_t oc_id, ByteView tlvs,
                                    std::vector<AttrCode> refused, std::string_view desc,
                                    common::Clock::duration timeout,
                                    bool resp_expected) {
  // Nothing encodable: nothing is sent, so nothing is reported as done.
  if (tlvs.empty()) return DeviceReply::no_answer();
  // The object context has to come first: it says which object the TLVs behind it apply to.
  Bytes pdu = build_dpoe_obj_ctxt_vc(oc_type, oc_id);
  if (pdu.empty()) return DeviceReply::no_answer();
  pdu.insert(pdu.end(), tlvs.begin(), tlvs.end());
  DpoeRequest q{DpoePdu::Set, pdu, desc, timeout, resp_expected};
  if (!resp_expected) {
    if (!request(q).sent) return DeviceReply::no_answer();
    // The caller asked not to wait: it is told that the frame went out.
    return DeviceReply::answer(common::ReadResult::no_answer(), {RC_NO_ERROR}, {}, std::move(refused));
  }
  q.expect.opcode = opcode::SET_RESPONSE;
  q.expect.context = DpoeObjCtxt{Dpoe_Branch_Obj_Ctxt, oc_type, oc_id};
  // The answer must start with one of the attributes that were set, which keeps an answer to a
  // different Set on the same object from being accepted.
  q.expect.descriptors = tlv_descriptors(tlvs);
  auto r = request(q);
  // No answer does not prove that nothing changed: the frame may have gone out and been carried
  // out.
  if (!r.payload) return DeviceReply::no_answer();
  DeviceReply answer = response_->fetch_response_codes_bytes(*r.payload);
  if (refused.empty()) return answer;
  std::vector<AttrCode> failed = answer.failed();
  // The ONU's own failures come first, then the fields that were never sent.
  failed.insert(failed.end(), refused.begin(), refused.end());
  return DeviceReply::answer(common::ReadResult::no_answer(), answer.codes(), answer.attrs(), std::move(failed));
}

DeviceReply DPoE_Messages::set_attributes(const ordered_json& fields, const NameRef& oc_type, std::uint32_t oc_id,
                                          common::Clock::duration timeout, bool resp_expected) {
  std::vector<AttrCode> refused;
  // Fields that cannot be encoded end up in refused while the others are still sent. If none can
  // be encoded, tlvs is empty and send_set sends nothing.
  Bytes tlvs = handle_dpoe_set(fields, lookup_, &refused);
  auto oc = resolve_oc_type(oc_type);
  if (!oc) return DeviceReply::no_answer();
  std::string desc = "Set Attributes";
  // A single field is named in the send description; several share the general text.
  if (fields.is_array() && fields.size() == 1 && fields[0].is_object())
    desc = fmt::format("{}/{}", value_text(fields[0].value("branch", ordered_json())),
                       value_text(fields[0].value("leaf", ordered_json())));
  return send_set(*oc, oc_id, tlvs, std::move(refused), desc, timeout, resp_expected);
}

DeviceReply DPoE_Messages::set_attribute(const NameRef& branch, const NameRef& leaf, const ordered_json& value,
                                         const NameRef& oc_type, std::uint32_t oc_id, common::Clock::duration timeout,
                                         bool resp_expected) {
  // A numeric reference has to stay a number in JSON; as text it would be looked up as a name. The
  // one field then goes through set_attributes as a list of one, so both calls share the same
  // encoding.
  auto to_json = [](const NameRef& r) { return r.is_code() ? ordered_json(r.code()) : ordered_json(r.text()); };
  ordered_json fields = ordered_json::array({{{"branch", to_json(branch)}, {"leaf", to_json(leaf)}, {"value", value}}});
  return set_attributes(fields, oc_type, oc_id, timeout, resp_expected);
}

// Multiples of thresh_TQ, capped at the largest 16-bit value: 20000 with a count of 4 gives 20000,
// 40000, 60000 and 65535. The product is formed in long long so that it cannot overflow an int
// before the cap. A count of zero or less gives an empty list.
std::vector<int> DPoE_Messages::create_threshes_from_tq(int thresh_TQ, int thresh_count) {
  std::vector<int> out;
  for (int k = 1; k <= thresh_count; ++k)
    out.push_back(static_cast<int>(std::min<long long>(static_cast<long long>(thresh_TQ) * k, 65535)));
  return out;
}

bool DPoE_Messages::set_report_thresholds(std::uint32_t link, int thresh_TQ, int thresh_count,
                                          const std::optional<std::vector<int>>& tq_list) {
  // A tq_list replaces the computed thresholds, but num_queue_sets is thresh_count either way, so
  // the two should be chosen to agree.
  ordered_json v = {{"num_queue_sets", thresh_count},
                    {"values", 1},
                    {"thresholds", tq_list ? *tq_list : create_threshes_from_tq(thresh_TQ, thresh_count)}};
  return set_attribute("DPoE Attributes", "Report Thresholds", v, "Unicast Logical Link", link).ok();
}

// The parts hold their decimal digits in hex form, so 0x12 has to print as 12 and not as 18. A
// part that is zero or missing is left empty and the dots stay: with nothing known the result is
// "..".
std::string format_mfg_date(const ordered_json& d) {
  auto part = [&](const char* k) -> std::string {
    if (!d.is_object() || !d.contains(k) || !d[k].is_number_integer()) return "";
    auto v = d[k].get<std::int64_t>();
    return v == 0 ? "" : fmt::format("{:x}", v);
  };
  return part("year") + "." + part("month") + "." + part("day");
}

// Copies decoded attributes into the version record, choosing the key by attribute name. Records
// without a value are skipped, so their keys keep what they held. The lock covers the whole loop,
// and a reader does not see a half-filled record.
void DPoE_Messages::fill_version(const std::vector<DpoeTlvRecord>& records, bool fw_info_only) {
  std::lock_guard g(ver_m_);
  for (const auto& t : records) {
    if (!t.value.has_value()) continue;
    const ordered_json& v = t.value.value();
    const std::string_view name = lookup_.get_attribute_name(t.branch, t.leaf);
    auto set_from = [&](const char* key, const char* member) {
      if (v.is_object() && v.contains(member)) ver_[key] = hex_text(v[member]);
    };
    if (name == "Firmware Info") {
      set_from("Boot_Version", "boot_ver");
      set_from("Boot_CRC", "boot_crc");
      set_from("FW_Version", "firmware_ver");
      set_from("FW_CRC", "firmware_crc");
    } else if (name == "Chipset Info") {
      set_from("Chip_Model", "model");
      set_from("Chip_Version", "version");
      set_from("JEDEC_ID", "jedec_id");
    } else if (name == "Manufacturer Info") {
      // The same attribute goes to different keys: "Firmware" for a firmware query, "SN"
      // otherwise.
      ver_[fw_info_only ? "Firmware" : "SN"] = value_text(v);
    } else if (name == "Date of Manufacture") {
      if (v.is_object()) ver_["MFG_Date"] = format_mfg_date(v);
    } else if (name == "Software Bundle") {
      std::string s = value_text(v);
      // The text can be padded with spaces or NUL bytes. Both are removed from both ends, and a
      // text of nothing but padding becomes empty.
      auto strip = [](char c) { return c == ' ' || c == '\0'; };
      while (!s.empty() && strip(s.back())) s.pop_back();
      std::size_t i = 0;
      while (i < s.size() && strip(s[i])) ++i;
      ver_["SW_Bundle"] = s.substr(i);
    } else if (name == "Firmware Filename") {
      ver_["Filename"] = value_text(v);
    } else if (name == "ONU Manufacturer Organization Name") {
      ver_["Org_Name"] = value_text(v);
    } else if (name == "Vendor Name") {
      ver_["Vendor"] = value_text(v);
    } else if (name == "Model Number") {
      ver_["Model_Number"] = value_text(v);
    } else if (name == "Hardware Version") {
      ver_["HW_Version"] = value_text(v);
    }
  }
}

// Resets the inventory keys, reads the attributes with one Get and returns the whole record,
// including what earlier calls put there. Attributes that were not answered stay unknown.
DpoeVersionRc DPoE_Messages::get_onu_inventory_info(bool is_orvik) {
  {
    // Held for the reset alone. fill_version and version_record take the same lock further down,
    // and the exchange in between can last as long as its time-outs.
    std::lock_guard g(ver_m_);
    for (const char* k : kInventoryKeys) ver_[k] = kUnknown;
  }
  std::vector<const char*> leaves = {"Firmware Info",        "Firmware Filename", "ONU Manufacturer Organization Name",
                                     "Vendor Name",          "Model Number",      "Hardware Version",
                                     "Manufacturer Info",    "Software Bundle",   "Date of Manufacture"};
  if (!is_orvik) leaves.push_back("Chipset Info");
  ordered_json tree = ordered_json::array();
  for (const char* l : leaves) tree.push_back({{"branch", "DPoE Attributes"}, {"leaf", l}});
  auto r = get_attributes(tree, "D-ONU");
  std::vector<DpoeTlvRecord> recs;
  for (const auto& a : r.results) {
    if (!a.value.has_value()) continue;
    // The results carry the leaf by name as it was asked for; fill_version works on leaf numbers,
    // so the name is resolved once more.
    const DpoeLeaf* rec = lookup_.get_attribute_info("DPoE Attributes", NameRef::from_json(a.leaf));
    if (rec) recs.push_back({Dpoe_Branch, rec->leaf, DpoeRc::NoError, a.value});
  }
  // is_orvik goes in as fw_info_only, so for such an ONU the Manufacturer Info lands in "Firmware"
  // and "SN" is left alone.
  fill_version(recs, is_orvik);
  return {version_record(), r.rc};
}

// The short form of the inventory read, with four attributes. It resets nothing first, so an
// attribute without an answer keeps its value from an earlier call.
DpoeVersionRc DPoE_Messages::get_fw_info() {
  ordered_json tree = ordered_json::array();
  for (const char* l : {"Firmware Info", "Firmware Filename", "Date of Manufacture", "Manufacturer Info"})
    tree.push_back({{"branch", "DPoE Attributes"}, {"leaf", l}});
  auto r = get_attributes(tree, "D-ONU");
  std::vector<DpoeTlvRecord> recs;
  for (const auto& a : r.results) {
    if (!a.value.has_value()) continue;
    const DpoeLeaf* rec = lookup_.get_attribute_info("DPoE Attributes", NameRef::from_json(a.leaf));
    if (rec) recs.push_back({Dpoe_Branch, rec->leaf, DpoeRc::NoError, a.value});
  }
  fill_version(recs, true);
  return {version_record(), r.rc};
}

// Returns a copy made under the lock, which the caller can use while the record is being updated.
ordered_json DPoE_Messages::version_record() const {
  std::lock_guard g(ver_m_);
  return ver_;
}

// Reads the table in list mode, as its entries may come in several TLVs. The list is null both for
// an empty table and for a failed read; rc tells them apart.
DpoeListRc DPoE_Messages::get_uni_port_mac_table(std::uint32_t port_num, bool dynamic) {
  auto r = get_attribute("DPoE Attributes", dynamic ? "Dynamic MAC Table" : "Static MAC Table", "User Port", port_num,
                         nullptr, true);
  DpoeListRc out{nullptr, r.rc};
  std::vector<std::string> macs;
  if (r.value.has_value()) {
    for (const auto& v : r.value.value()) {
      // A TLV can decode to a list of entries or to a single one; both are brought into list form.
      // An entry is either the address text itself or an object with an "address" member.
      const ordered_json list = v.is_array() ? v : ordered_json::array({v});
      for (const auto& m : list) {
        if (m.is_string()) macs.push_back(m.get<std::string>());
        else if (m.is_object() && m.contains("address") && m["address"].is_string())
          macs.push_back(m["address"].get<std::string>());
      }
    }
  }
  if (macs.empty()) {
    if (r.rc == RC_TIMED_OUT) WARNING("Timed out waiting for a response for {}()", "get_uni_port_mac_table");
    return out;
  }
  std::sort(macs.begin(), macs.end());
  out.list = macs;
  return out;
}

namespace {
// Turns [count, sizes] pairs into the objects the encoder takes. Null stands for a default of one
// entry with one queue of size 80. Elements that are not pairs are skipped, and input that is
// neither null nor an array gives an empty list.
ordered_json queue_sizes_list(const ordered_json& pairs) {
  const ordered_json p = pairs.is_null() ? ordered_json::array({ordered_json::array({1, {80}})}) : pairs;
  ordered_json out = ordered_json::array();
  if (!p.is_array()) return out;
  for (const auto& e : p) {
    if (!e.is_array() || e.size() != 2) continue;
    out.push_back({{"num_queues", e[0]}, {"q_sizes", e[1]}});
  }
  return out;
}

// The reverse of queue_sizes_list, for a decoded answer. The count member limits the result: a
// count of 2 with four entries gives two pairs. If it is missing or negative, the length of the
// list is used.
ordered_json pairs_from(const ordered_json& cfg, const char* count_key, const char* list_key) {
  ordered_json out = ordered_json::array();
  if (!cfg.is_object() || !cfg.contains(list_key) || !cfg[list_key].is_array()) return out;
  std::size_t n = cfg[list_key].size();
  if (cfg.contains(count_key) && cfg[count_key].is_number_integer() && cfg[count_key].get<std::int64_t>() >= 0)
    n = static_cast<std::size_t>(cfg[count_key].get<std::int64_t>());
  for (const auto& e : cfg[list_key]) {
    if (out.size() >= n) break;
    // Needed before value() below, which throws on anything but an object.
    if (!e.is_object()) continue;
    out.push_back(ordered_json::array({e.value("num_queues", 0), e.value("q_sizes", ordered_json::array())}));
  }
  return out;
}
}  // namespace

// The counts are taken from the converted lists and not from the arguments, so they agree with the
// entries sent even when some input was skipped.
DeviceReply DPoE_Messages::set_llid_and_queue_config(const ordered_json& llid_list, const ordered_json& port_list) {
  ordered_json llids = queue_sizes_list(llid_list), ports = queue_sizes_list(port_list);
  ordered_json v = {{"num_llids", llids.size()},
                    {"llid_queue_sizes", llids},
                    {"num_ports", ports.size()},
                    {"port_queue_sizes", ports}};
  return set_attribute("DPoE Attributes", "LLID and Queue Config", v, "D-ONU", 0);
}

DpoeLlidQueueConfig DPoE_Messages::get_llid_and_queue_config() {
  auto r = get_attribute("DPoE Attributes", "LLID and Queue Config", "D-ONU", 0);
  DpoeLlidQueueConfig out{nullptr, nullptr, r.rc};
  if (!r.value.has_value()) return out;
  auto llids = pairs_from(r.value.value(), "num_llids", "llid_queue_sizes");
  auto ports = pairs_from(r.value.value(), "num_ports", "port_queue_sizes");
  // A configuration is returned only when both halves are there. With either one empty, both stay
  // null and rc shows how the request went.
  if (llids.empty() || ports.empty()) return out;
  out.llids = std::move(llids);
  out.ports = std::move(ports);
  return out;
}

// ---- port ingress rules ----

DeviceReply DPoE_Messages::rule_action(const ordered_json& rule, std::uint32_t port_num, std::string_view action) {
  std::string port = rule.is_object() && rule.contains("port") && rule["port"].is_string()
                         ? rule["port"].get<std::string>()
                         : std::string();
  // The port's name picks the object type: text that contains "pon" means the PON port, and
  // anything else, or no name at all, the user port.
  const char* oc = port.find("pon") != std::string::npos ? "Network PON Port" : "User Port";
  // The action field has no value of its own; the rule it concerns travels in the field before it,
  // in the same Set. Keep this order and do not split the two.
  ordered_json fields = ordered_json::array(
      {{{"branch", "DPoE Attributes"}, {"leaf", "Port Ingress Rule"}, {"value", rule}},
       {{"branch", "DPoE Actions"}, {"leaf", std::string(action)}, {"value", nullptr}}});
  return set_attributes(fields, oc, port_num, std::chrono::seconds(3), true);
}

DeviceReply DPoE_Messages::add_port_ingress_rule(const ordered_json& rule, std::uint32_t port_num) {
  return rule_action(rule, port_num, "Add Port Ingress Rule");
}
DeviceReply DPoE_Messages::delete_port_ingress_rule(const ordered_json& rule, std::uint32_t port_num) {
  return rule_action(rule, port_num, "Delete Port Ingress Rule");
}

// Reads the rules in list mode and has _xlate_rules turn the TLV values into rules. The list stays
// null when there are none, so callers check rc to tell no rules from no answer.
DpoeListRc DPoE_Messages::get_rules(std::uint16_t oc_type, std::uint32_t port_num, std::string_view op_name) {
  // Passed as an int so that it is taken as a type number and not as a name.
  auto r = get_attribute("DPoE Attributes", "Port Ingress Rule", static_cast<int>(oc_type), port_num, nullptr, true);
  DpoeListRc out{nullptr, r.rc};
  if (r.value.has_value()) {
    ordered_json rules = _xlate_rules(r.value.value());
    if (rules.is_array() && !rules.empty()) out.list = std::move(rules);
  }
  if (out.list.is_null() && r.rc == RC_TIMED_OUT) WARNING("Timed out waiting for a response for {}()", op_name);
  return out;
}

DpoeListRc DPoE_Messages::get_pon_port_ingress_rules(std::uint32_t port_num) {
  return get_rules(object_type::NETWORK_PON_PORT, port_num, "get_pon_port_ingress_rules");
}
DpoeListRc DPoE_Messages::get_uni_port_ingress_rules(std::uint32_t port_num) {
  return get_rules(object_type::USER_PORT, port_num, "get_uni_port_ingress_rules");
}

// ---- multicast ----

DpoeMcastResult DPoE_Messages::multicast_register(std::uint8_t action, std::uint16_t mcast_llid,
                                                  std::uint16_t ucast_llid) {
  DpoeMcastResult out;
  Bytes req = build_mcast_req(&MulticastRegister::instance(),
                              {{"action_flags", action}, {"mcast_llid", mcast_llid}, {"ucast_llid", ucast_llid}});
  if (req.empty()) return out;
  DpoeRequest q{DpoePdu::McastRegister, req, "Multicast Register"};
  // This request has no object context and no descriptors to compare, so the answer is recognized
  // by its opcode alone.
  q.expect.opcode = opcode::MULTICAST_REGISTER_RESP;
  auto r = request(q);
  if (!r.payload) return out;
  auto rsp = build_mcast_rsp(&MulticastResponse::instance(), *r.payload);
  // Says only that an answer came. What the ONU made of the request is in status, where a missing
  // field reads as 0.
  out.rc = RC_NO_ERROR;
  out.status = rsp.value("status_flags", 0);
  out.mcast_llid = rsp.value("mcast_llid", std::uint16_t{0});
  out.ucast_llid = rsp.value("ucast_llid", std::uint16_t{0});
  return out;
}

// ---- statistics ----

ordered_json DPoE_Messages::get_oam_msg_stats() const {
  // Two snapshots, each taken under its own lock. A request that ends between them can show in one
  // and not in the other.
  const DpoeTimeStats s = requests_->stats();
  const DpoeTimeStats r = response_->stats();
  ordered_json out = ordered_json::object();
  out["OMCI/OAM Requests"] = s.count;
  out["OMCI/OAM Time to Send Min"] = s.min_us;
  out["OMCI/OAM Time to Send Max"] = s.max_us;
  // Whole microseconds, rounded down: 25 over 2 samples gives 12. The test avoids a division by
  // zero before the first sample.
  out["OMCI/OAM Time to Send Avg"] = s.count ? s.total_us / s.count : 0;
  out["OMCI/OAM Responses"] = r.count;
  out["OMCI/OAM Resp Time Min"] = r.min_us;
  out["OMCI/OAM Resp Time Max"] = r.max_us;
  out["OMCI/OAM Resp Time Avg"] = r.count ? r.total_us / r.count : 0;
  out["OMCI/OAM Timeouts"] = r.timeouts;
  return out;
}

void DPoE_Messages::clear_oam_msg_stats() {
  requests_->clear_stats();
  response_->clear_stats();
}

}  // namespace wuro::dpoe
