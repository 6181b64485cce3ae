/*
 * Builds and sends PAXU requests to an OLT and sorts the frames that come back. Paxu_Send writes
 * each request into one reused buffer and passes it to a transmit callback or a socket; the caller
 * must hold an Exchange, which then also drives the wait for the answer in Paxu_Response. There,
 * frames from a shared or private sniffer are classified as whole answers, segments or something
 * else, and data streams are filed for a later fetch. Event frames take another path: the receive
 * callback stores them in two lists, and registered handlers run only when process_events() or
 * process_log_events() is called.
 */
#include "wuro/lib/paxu/paxu_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "wuro/lib/frame_dump.h"
#include "wuro/lib/paxu/paxu_dump_mask.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_obj_ctxt.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

constexpr std::uint8_t kOui[3] = {0x2A, 0xEA, 0x15};
// Destination, source, EtherType and the UMT subtype ahead of every PDU.
constexpr std::size_t kTxHeader = 15;

std::uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

// The first sample replaces the minimum outright, since the initial 0 would otherwise stay the
// smallest value for good. Callers hold the lock of the statistics they pass.
void add_sample(PaxuTimeStats& s, std::uint64_t us) {
  s.min_us = s.count == 0 ? us : std::min(s.min_us, us);
  s.max_us = std::max(s.max_us, us);
  s.total_us += us;
  ++s.count;
}

// Length of the value behind a VC header, as a receiver reads it.
std::size_t vc_value_len(std::uint8_t branch, std::uint16_t raw_leaf, std::uint8_t lr) {
  // For an object context the byte is a plain length, so 0 really means empty.
  if (branch == kObjectContextBranch) return lr < 0x80 ? lr : 0;
  // The flag bit in the leaf overrides the length byte, so it has to be tested first.
  if (raw_leaf & kLeafFlag) return MAX_VC_DATA_SIZE;
  // Outside an object context, 0 stands for a value of the full maximum size, not for an empty
  // one.
  if (lr == 0) return MAX_VC_DATA_SIZE;
  // From 0x80 upwards the byte is a response code with no value behind it, and the next header
  // follows at once.
  return lr < 0x80 ? lr : 0;
}

// The value holds two numbers in this order, each behind its own width byte: 01 01 01 00 reads as
// last = 1 and number = 0.
struct SequenceVc {
  std::size_t offset;  // of the VC's header in the body
  std::uint64_t last;
  std::uint64_t number;
};

// One EC of width 1, 2, 4 or 8 holding a number.
std::optional<std::uint64_t> ec_number(ByteView v, std::size_t& pos) {
  // pos moves only when a number was read, past the width byte and the number, so that a second
  // call continues with the next one.
  if (pos >= v.size()) return std::nullopt;
  const std::size_t w = v[pos];
  auto n = get_uint_value(v.subspan(pos + 1), w);
  if (!n) return std::nullopt;
  pos += 1 + w;
  return n;
}

// Walks the containers header by header until a zero branch byte, which ends the list and also
// covers the padding of short frames.
std::optional<SequenceVc> find_sequence(ByteView b) {
  std::size_t i = 0;
  while (i + PAXU_VC_LEN <= b.size() && b[i] != 0) {
    const std::uint16_t raw_leaf = static_cast<std::uint16_t>((b[i + 1] << 8) | b[i + 2]);
    const std::size_t len = vc_value_len(b[i], raw_leaf, b[i + 3]);
    // A value running past the end makes the rest unreadable, so the search gives up here. The
    // other walkers below clip the length to what is left instead.
    if (i + PAXU_VC_LEN + len > b.size()) return std::nullopt;
    if (b[i] == kBranchGeneric && raw_leaf == kLeafSequenceTlv) {
      ByteView v = b.subspan(i + PAXU_VC_LEN, len);
      std::size_t pos = 0;
      auto last = ec_number(v, pos);
      auto number = last ? ec_number(v, pos) : std::nullopt;
      // With an incomplete sequence value the caller sees no sequence at all, and piece() then
      // handles the frame as a whole answer.
      if (!number) return std::nullopt;
      return SequenceVc{i, *last, *number};
    }
    i += PAXU_VC_LEN + len;
  }
  return std::nullopt;
}

// The tag of a body's leading CorTag context.
std::optional<std::uint64_t> body_tag(ByteView b) {
  // Only the very first container counts; a tag placed after another one is treated as missing.
  // request() writes the tag in exactly this place.
  if (b.size() < PAXU_VC_LEN || b[0] != kObjectContextBranch || ((b[1] << 8) | b[2]) != kCorTagType)
    return std::nullopt;
  return get_uint_value(b.subspan(PAXU_VC_LEN), b[3]);
}

}  // namespace

// Looks for a fragment in any letter case, so "Persistent" gives pers. The tests run in the order
// shown and the first hit wins; text with no known fragment, or none at all, means ram.
PaxuStore paxu_store_of(std::string_view text) {
  std::string up(text);
  // toupper() is undefined for negative values, which a plain char may hold for bytes from 0x80
  // up; hence the cast to unsigned char.
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up.find("SAVE") != std::string::npos) return PaxuStore::save;
  if (up.find("PERS") != std::string::npos) return PaxuStore::pers;
  if (up.find("SYST") != std::string::npos) return PaxuStore::syst;
  return PaxuStore::ram;
}

std::string_view paxu_store_name(PaxuStore store) {
  switch (store) {
    case PaxuStore::ram:
      return "RAM";
    case PaxuStore::save:
      return "SAVE";
    case PaxuStore::pers:
      return "PERS";
    case PaxuStore::syst:
      return "SYST";
  }
  return "RAM";
}

// The store sits in the top two bits and is combined with the GET or SET opcode, so save with set
// gives 0x40 | opcode::SET.
std::uint8_t paxu_config_opcode(PaxuStore store, bool set) {
  std::uint8_t base = 0x00;
  switch (store) {
    case PaxuStore::ram:
      base = 0x00;
      break;
    case PaxuStore::save:
      base = 0x40;
      break;
    case PaxuStore::pers:
      base = 0x80;
      break;
    case PaxuStore::syst:
      base = 0xC0;
      break;
  }
  return static_cast<std::uint8_t>(base | (set ? opcode::SET : opcode::GET));
}

// Yields the part that follows the subtype byte. The two zero bytes at the end close the container
// list, since walkers stop at a zero branch. request() writes the same layout by hand, so a change
// here must be made there too.
Bytes _build_paxu_frame_bytes(std::uint8_t op, ByteView tlvs) {
  Bytes out{0x00, 0x50, 0xFE, kOui[0], kOui[1], kOui[2], op};
  out.reserve(out.size() + tlvs.size() + 2);
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  out.push_back(0x00);
  out.push_back(0x00);
  return out;
}

// Walks the answer and collects one entry per response code; containers that carry a value instead
// are skipped and leave no entry. The failed list is the subset whose code is not kRcNoError. An
// empty body gives a reply without codes.
DeviceReply paxu_response_codes(ByteView b, int verbose) {
  if (b.empty()) return DeviceReply::answer(common::ReadResult::no_answer(), {}, {}, {}, false);
  std::vector<int> codes;
  std::vector<AttrCode> attrs, failed;
  auto add = [&](std::uint8_t branch, std::uint16_t leaf, std::uint8_t code) {
    codes.push_back(code);
    attrs.push_back({branch, leaf, code});
    if (code != kRcNoError) failed.push_back(attrs.back());
  };
  std::size_t i = 0;
  while (i + PAXU_VC_LEN <= b.size() && b[i] != 0) {
    const std::uint8_t branch = b[i];
    const std::uint16_t raw_leaf = static_cast<std::uint16_t>((b[i + 1] << 8) | b[i + 2]);
    // Reports use the leaf without its flag bit, while the raw leaf is kept because the flag
    // decides the value length.
    const std::uint16_t leaf = raw_leaf & 0x7FFF;
    const std::uint8_t lr = b[i + 3];
    i += PAXU_VC_LEN;
    // An object context's byte below 0x80 is always its length (0 included).
    const bool listed = PaxuVariableResponseEnum.contains(lr) && (branch != kObjectContextBranch || lr >= 0x80);
    if (listed) {
      if (verbose)
        DEBUG("Response Code for Branch 0x{:0>2X} Leaf 0x{:0>4X}: {}", branch, leaf, PaxuVariableResponseEnum.at(lr));
      // A code has no value bytes, so i already stands on the next header.
      add(branch, leaf, lr);
    } else if (lr > 0x80) {
      // Not a code this library knows, so not a success either.
      ERROR("Unrecognized Code 0x{:0>2X} for Branch 0x{:0>2X} Leaf 0x{:0>4X}", lr, branch, leaf);
      add(branch, leaf, lr);
    } else {
      // i was moved past the header beforehand, so b.size() - i cannot go below zero, and clipping
      // to it ends the loop on a truncated value.
      i += std::min(vc_value_len(branch, raw_leaf, lr), b.size() - i);
    }
  }
  return DeviceReply::answer(common::ReadResult::no_answer(), std::move(codes), std::move(attrs), std::move(failed));
}

// An empty result covers both success and a reply without any code; callers that must tell these
// apart have to look at the reply itself.
std::optional<int> error_rc(const DeviceReply& r) {
  if (auto c = r.code(); c && *c != kRcNoError) return c;
  return std::nullopt;
}

// ---- PaxuCodecChoice ----

void PaxuCodecChoice::set_version(std::string version) {
  std::lock_guard g(m_);
  version_ = std::move(version);
  // Forgetting the cached table makes the next table() call look it up for the new version;
  // otherwise the codecs of the old one would stay in use.
  table_ = nullptr;
}

std::string PaxuCodecChoice::version() const {
  std::lock_guard g(m_);
  return version_;
}

// Looks the table up on first use and keeps the pointer until the version changes. The reference
// is used after the lock is released, so the source has to keep its tables alive. Without a source
// the common default dictionary serves.
const PaxuCodecTable& PaxuCodecChoice::table() {
  std::lock_guard g(m_);
  if (!table_) table_ = source_ ? &source_->get_decode_encode_dict(olt_mac_, version_) : &paxu_decode_encode_dict();
  return *table_;
}

// ---- Paxu_Send ----

Paxu_Send::Paxu_Send(OAM_Send::Params p, Transmit transmit)
    : OAM_Send([&] {
        // The base class is constructed before any member, so the parameters have to be adjusted
        // inside its initializer. With a callback no socket is needed, and the callback must be
        // tested here, before it is moved into transmit_.
        if (p.name.empty()) p.name = "PAXU " + p.da;
        if (transmit) p.open_socket = false;
        return std::move(p);
      }()),
      transmit_(std::move(transmit)) {
  add_dump_masker(&mask_paxu_secrets);
  // Addresses, EtherType and subtype are the same for every request; an
  // empty body also tells how far a short frame is padded.
  tx_ = build_frame_bytes({});
  // The padded length has to be read before the buffer is cut back to the fixed header of 6 + 6 +
  // 2 + 1 = 15 bytes, which each request then builds upon.
  min_len_ = tx_.size();
  tx_.resize(kTxHeader);
  tx_.reserve(256);
}

// Builds a frame of its own and leaves tx_ alone, so a view returned by request() stays valid. If
// the callback refuses the frame, the result is empty; the time is recorded either way.
Bytes Paxu_Send::send_frame(ByteView body, const std::string& desc, std::optional<uint8_t> subtype) {
  const auto t0 = std::chrono::steady_clock::now();
  Bytes f;
  if (transmit_) {
    f = build_frame_bytes(body, subtype);
    if (!transmit_(f)) f.clear();
  } else {
    f = OAM_Send::send_frame(body, desc, subtype);
  }
  const auto us = micros_since(t0);
  std::lock_guard g(stats_m_);
  add_sample(stats_, us);
  return f;
}

// Returns a view of tx_, which holds only until the next request overwrites the buffer; an empty
// view means that nothing was sent. The buffer has no lock here, so a held exchange is a
// precondition, tested before the buffer is touched.
ByteView Paxu_Send::request(const Exchange& ex, std::uint8_t op, ByteView tlvs, std::optional<std::uint32_t> tag,
                            std::string_view what, std::string_view desc) {
  if (!ex.holds()) {
    ERROR("OLT {}  Unable to send {}", dst(), what);
    return {};
  }
  // The same bytes as _build_paxu_frame_bytes behind build_frame_bytes, with
  // the CorTag context first, written into the reused buffer.
  tx_.resize(kTxHeader);
  tx_.insert(tx_.end(), {0x00, 0x50, 0xFE, kOui[0], kOui[1], kOui[2], op});
  if (tag) {
    const std::uint32_t t = *tag;
    // A four-byte value, highest byte first: tag 0x12345678 is written as 12 34 56 78 behind
    // length 4, the form body_tag() reads back.
    tx_.insert(tx_.end(), {kObjectContextBranch, static_cast<std::uint8_t>(kCorTagType >> 8),
                           static_cast<std::uint8_t>(kCorTagType), 4, static_cast<std::uint8_t>(t >> 24),
                           static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 8),
                           static_cast<std::uint8_t>(t)});
  }
  tx_.insert(tx_.end(), tlvs.begin(), tlvs.end());
  tx_.insert(tx_.end(), {0x00, 0x00});
  // Short requests are filled with zeros up to the length of the padded empty frame; longer ones
  // stay as they are.
  if (tx_.size() < min_len_) tx_.resize(min_len_, 0);
  if (!transmit_tx(what, desc)) return {};
  return tx_;
}

// Sends what request() left in tx_. The callback has priority over the socket, and with neither
// the result is false. Failed attempts are timed and counted like successful ones.
bool Paxu_Send::transmit_tx(std::string_view what, std::string_view desc) {
  const auto t0 = std::chrono::steady_clock::now();
  bool sent = false;
  if (verbose() > 0) {
    std::printf("TX -----> %s %.*s: %.*s\n", dst().c_str(), static_cast<int>(what.size()), what.data(),
                static_cast<int>(desc.size()), desc.data());
    dump_frame(tx_);
    std::printf("\n");
  }
  if (transmit_) {
    sent = transmit_(tx_);
  } else if (TransmitSocket* sock = socket()) {
    TransmitSocket::SendStatus st;
    const std::size_t n = sock->send(tx_, &st);
    // A partly sent frame counts as a failure, since the OLT cannot use it; the two messages below
    // tell it apart from a frame that did not go out at all.
    sent = n == tx_.size();
    if (!sent && n > 0) WARNING("{}  Not all bytes sent in message", dst());
    else if (!sent && st == TransmitSocket::SendStatus::Failed)
      ERROR("Socket {}  {}  Frame not sent!", sock->name(), dst());
  }
  const auto us = micros_since(t0);
  // The lock is taken after the send, so readers of the statistics never wait for the socket.
  std::lock_guard g(stats_m_);
  add_sample(stats_, us);
  return sent;
}

ByteView Paxu_Send::get_request(const Exchange& ex, ByteView tlvs, PaxuStore config, std::string_view desc,
                                std::optional<std::uint32_t> tag) {
  return request(ex, paxu_config_opcode(config, false), tlvs, tag, "Get Request", desc);
}

ByteView Paxu_Send::set_request(const Exchange& ex, ByteView tlvs, PaxuStore config, std::string_view desc,
                                std::optional<std::uint32_t> tag) {
  return request(ex, paxu_config_opcode(config, true), tlvs, tag, "Set Request", desc);
}

// Register requests go out without a tag, which fits piece(): it accepts hardware answers without
// checking for one.
ByteView Paxu_Send::get_register_request(const Exchange& ex, ByteView tlvs, std::string_view desc) {
  return request(ex, opcode::READ_HW, tlvs, std::nullopt, "Read HW Request", desc);
}

ByteView Paxu_Send::set_register_request(const Exchange& ex, ByteView tlvs, std::string_view desc) {
  return request(ex, opcode::WRITE_HW, tlvs, std::nullopt, "Write HW Request", desc);
}

// Sent without a tag too, and piece() leaves out the tag check for answers with this opcode.
ByteView Paxu_Send::file_transfer(const Exchange& ex, ByteView tlvs, std::string_view desc) {
  return request(ex, opcode::FILE_TRANSFER, tlvs, std::nullopt, "File Transfer", desc);
}

// Needs no exchange, because it goes through send_frame() and its separate buffer. The description
// is formatted only when it will be printed.
Bytes Paxu_Send::data_stream(ByteView tlvs, std::string_view desc) {
  return send_frame(_build_paxu_frame_bytes(opcode::DATA_STREAM, tlvs),
                    verbose() > 0 ? fmt::format("Data Stream: {}", desc) : std::string());
}

// Times are in microseconds and the average is cut to a whole number: samples of 10 and 15 give 25
// / 2 = 12. With no samples it is 0, which avoids dividing by zero.
json Paxu_Send::get_paxu_msg_stats() const {
  std::lock_guard g(stats_m_);
  return json{{"PAXU Requests", stats_.count},
              {"PAXU Time to Send Min", stats_.min_us},
              {"PAXU Time to Send Max", stats_.max_us},
              {"PAXU Time to Send Avg", stats_.count ? stats_.total_us / stats_.count : 0}};
}

void Paxu_Send::clear_paxu_msg_stats() {
  std::lock_guard g(stats_m_);
  stats_ = {};
}

// ---- Paxu_Response ----

Paxu_Response::Paxu_Response(Options o)
    : o_(std::move(o)), clock_(o_.clock), events_lock_(false, o_.clock), log_events_lock_(false, o_.clock) {
  // The callback holds a bare this pointer, so it must be withdrawn from the source before this
  // object goes away; finish() sees to that.
  auto cb = [this](const Bytes& f) { return _frame_rx_cb(f); };
  if (o_.global_sniffer) {
    source_ = o_.global_sniffer;
    source_->addCallback(o_.da, cb);
    // Looked up once: every request drains and reads this queue.
    if ((global_ = dynamic_cast<Global_Paxu_Sniffer_Thread*>(source_.get()))) queue_ = global_->queue(o_.da);
    // Leaving here keeps own_sniffer_ null: either a shared source or a private sniffer is set,
    // never both, and the methods below choose their path by that.
    return;
  }
  auto mgmt = o_.mgmt_interface ? o_.mgmt_interface : std::make_shared<const MgmtInterface>(o_.interface);
  own_sniffer_ = std::make_unique<Paxu_Sniffer_Thread>(Paxu_Sniffer_Thread::Options{
      mgmt, o_.da, o_.etype, o_.verbose, o_.timeout, false, cb, o_.clock});
  own_sniffer_->start_thread();
  // The first request must not go out before the socket and filter are in place.
  own_sniffer_->wait_ready(std::chrono::seconds(2));
}

Paxu_Response::~Paxu_Response() { finish(); }

void Paxu_Response::finish() {
  // Makes repeated calls harmless, such as an explicit one followed by the destructor: only the
  // first one detaches or stops anything.
  if (finished_.exchange(true)) return;
  if (source_) {
    // Returns once a handler call the receive thread is making has ended.
    source_->removeCallback(o_.da);
  } else if (own_sniffer_) {
    if (o_.verbose) DEBUG("Closing Paxu Sniffer");
    own_sniffer_->stop();
  }
}

FrameSource* Paxu_Response::source() const {
  if (source_) return source_.get();
  return own_sniffer_.get();
}

// Throws away waiting frames, since a late answer to an earlier request could otherwise be read as
// the answer to the next. The private sniffer and the per-address queue are emptied directly; a
// source of another kind is read with zero wait until it has nothing left, at most 1000 times.
void Paxu_Response::clear_buffer() {
  if (own_sniffer_) {
    own_sniffer_->clear();
    return;
  }
  if (queue_) {
    queue_->clear();
    return;
  }
  if (global_) return;  // no queue: the address is not one
  // Another source: take frames until none is waiting, bounded by its queue.
  for (int i = 0; i < 1000 && source_->get_frame_from_addr(common::Clock::duration::zero(), false, o_.da); ++i) {
  }
}

void Paxu_Response::record(const RawReply& r, std::uint64_t us, bool frames_expected) {
  std::lock_guard g(stats_m_);
  // Only real answers enter the minimum, maximum and average. A missing answer counts as a
  // time-out if one was expected and the request did go out.
  if (r.answered()) add_sample(stats_, us);
  else if (frames_expected && r.outcome != RawReply::Outcome::not_sent) ++stats_.timeouts;
}

// The deadline is a fixed point in time, so a caller looping over several frames spends one time
// budget in total instead of a new one per frame. Once it has passed, nothing is returned, even if
// a frame is waiting.
std::optional<Bytes> Paxu_Response::next_frame(common::Clock::time_point deadline, bool expected) {
  FrameSource* src = source();
  if (!src) return std::nullopt;
  const auto left = deadline - clock().now();
  if (left <= common::Clock::duration::zero()) return std::nullopt;
  // queue_ is set only together with global_, and reading it directly saves finding the queue by
  // address for each frame.
  if (queue_) return global_->get_frame_from_queue(*queue_, left, expected, o_.da);
  return src->get_frame_from_addr(left, expected, o_.da);
}

bool Paxu_Response::tag_matches(ByteView body, std::uint32_t expected) const {
  auto tag = body_tag(body);
  if (!tag) {
    WARNING("OLT {}  Dropping PAXU response with mismatched correlation tag: {:08x}", o_.da, expected);
    return false;
  }
  // The received tag is compared in 64 bits, so a wider one that merely ends in the expected 32
  // bits does not match.
  if (*tag != expected) {
    WARNING("OLT {}  Dropping PAXU response with wrong correlation tag: {:08x} != {:08x} ", o_.da, expected, *tag);
    return false;
  }
  return true;
}

// Whether tags are checked is read anew for each frame; when they are off, piece() gets no tag and
// lets every answer through.
AnswerPiece Paxu_Response::classify(Bytes frame, std::uint32_t tag) {
  return piece(std::move(frame), tags_on_.load() ? std::optional<std::uint32_t>(tag) : std::nullopt);
}

// Decides what a frame means for a waiting request. Kind "other" does not end the wait, so short
// frames, unknown opcodes and data streams cannot be mistaken for an answer. The order matters:
// data streams and hardware answers are dealt with before any search for a sequence or a tag.
AnswerPiece Paxu_Response::piece(Bytes f, std::optional<std::uint32_t> tag) {
  if (f.size() <= PAXU_OPCODE_OFFSET) return AnswerPiece::other();
  const std::uint8_t op = f[PAXU_OPCODE_OFFSET];
  if (!PaxuOpcodeEnum.contains(op)) {
    WARNING("OLT {}  Received unknown PAXU Opcode: {}", o_.da, op);
    return AnswerPiece::other();
  }
  ByteView body = ByteView(f).subspan(PAXU_CORR_TAG_OFFSET);
  if (op == opcode::DATA_STREAM) {
    // Filed here whichever caller was reading, and handed out later by fetch_data_stream().
    std::lock_guard g(ds_m_);
    data_stream_list_.append(Bytes(body.begin(), body.end()));
    return AnswerPiece::other();
  }
  // Hardware answers carry no tag.
  if (op == opcode::READ_HW_RESPONSE || op == opcode::WRITE_HW_RESPONSE) {
    f.erase(f.begin(), f.begin() + PAXU_CORR_TAG_OFFSET);
    return AnswerPiece::whole(std::move(f), true);
  }
  const bool check = tag && op != opcode::FILE_TRANSFER;
  if (auto seq = find_sequence(body)) {
    // The tag is in the first segment only; the engine keeps the later ones with it.
    Bytes part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(seq->offset));
    // Segment 0 is checked against the tag; later ones pass without a check, which also avoids a
    // warning for each of them. The part ends just before the sequence container, so neither that
    // container nor anything behind it gets into the answer.
    const bool ours = seq->number != 0 || !check || tag_matches(part, *tag);
    return AnswerPiece::segment(static_cast<std::size_t>(seq->number),
                                seq->last != 2, std::move(part), ours);
  }
  // The tag must be checked before the erase below, because body is a view into f and its bytes
  // move.
  const bool ours = !check || tag_matches(body, *tag);
  // The body is moved down in place: the frame is not copied again.
  f.erase(f.begin(), f.begin() + PAXU_CORR_TAG_OFFSET);
  return AnswerPiece::whole(std::move(f), ours);
}

std::optional<Bytes> Paxu_Response::fetch_response_bytes(Exchange& ex, common::Clock::duration timeout,
                                                         bool frames_expected) {
  const auto t0 = std::chrono::steady_clock::now();
  RawReply r = ex.await(*this, timeout, frames_expected);
  // record() has to see the reply before its body is moved out.
  record(r, micros_since(t0), frames_expected);
  return std::move(r.body);
}

DeviceReply Paxu_Response::fetch_response_codes_bytes(ByteView body) const {
  return paxu_response_codes(body, o_.verbose);
}

std::vector<std::string> Paxu_Response::fetch_data_stream(common::Clock::duration timeout) {
  // next_frame() returns nothing when no time is left, so without this minimum a zero time-out
  // would miss frames that are already queued.
  if (timeout <= common::Clock::duration::zero()) timeout = std::chrono::milliseconds(1);
  // Rounds of one time-out each; data streams are filed and do not end a
  // round, any other answer starts the next one.
  for (bool again = true; again;) {
    again = false;
    const auto deadline = clock().now() + timeout;
    while (auto f = next_frame(deadline, false)) {
      // No tag is passed because no request is being matched; the frame is only sorted, which
      // files it if it is a data stream.
      if (piece(std::move(*f), std::nullopt).kind != AnswerPiece::Kind::other) {
        again = true;
        break;
      }
    }
  }
  std::vector<Bytes> bodies;
  {
    // Copied and emptied under one lock, so each stream is returned once, including those filed
    // while other requests were waiting. The decoding below runs without the lock.
    std::lock_guard g(ds_m_);
    bodies.assign(data_stream_list_.begin(), data_stream_list_.end());
    data_stream_list_.clear();
  }
  std::vector<std::string> texts;
  for (const auto& b : bodies) {
    if (b.size() < 8 || b[0] != 0x5D || b[1] != 0x01) continue;
    // Bytes 6 and 7 give the text length, high byte first, and the text starts at byte 8. The
    // length is clipped to what arrived: 01 2C claims 300, but a body of 108 bytes yields 100.
    // Streams that start differently or carry no text are skipped.
    const std::size_t len = (static_cast<std::size_t>(b[6]) << 8) | b[7];
    if (len == 0) continue;
    ByteView text = ByteView(b).subspan(8, std::min(len, b.size() - 8));
    texts.push_back(octets_to_text(text));
  }
  return texts;
}

// Finds the first container for the branch and leaf and returns its value with the length byte in
// front: DE 00 28 02 00 01 gives 02 00 01. The second result is the length or code byte of the
// last container visited, so it is set even if the wanted one is absent, and empty only if there
// was none.
std::pair<std::optional<Bytes>, std::optional<std::uint8_t>> Paxu_Response::get_paxu_vc(std::uint8_t branch,
                                                                                         std::uint16_t leaf,
                                                                                         ByteView b) const {
  std::optional<std::uint8_t> last;
  std::size_t i = 0;
  while (i + PAXU_VC_LEN <= b.size() && b[i] != 0) {
    const std::uint16_t raw_leaf = static_cast<std::uint16_t>((b[i + 1] << 8) | b[i + 2]);
    const std::uint8_t lr = b[i + 3];
    const std::size_t len = std::min(vc_value_len(b[i], raw_leaf, lr), b.size() - i - PAXU_VC_LEN);
    last = lr;
    if (b[i] == branch && (raw_leaf & 0x7FFF) == leaf) {
      // A response code stands where the value should be: there are no bytes to return, but the
      // caller gets the code as the second result.
      if (lr >= 0x80 && b[i] != kObjectContextBranch) return {std::nullopt, last};
      Bytes out{lr};
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(i + PAXU_VC_LEN),
                 b.begin() + static_cast<std::ptrdiff_t>(i + PAXU_VC_LEN + len));
      return {out, last};
    }
    i += PAXU_VC_LEN + len;
  }
  return {std::nullopt, last};
}

// Runs on the receive thread. False leaves the frame to the normal answer path; event frames give
// true even when they are dropped. The entries decoded here only choose the list: the raw body is
// stored, and the process methods decode it again.
bool Paxu_Response::_frame_rx_cb(const Bytes& frame) {
  if (frame.size() <= PAXU_OPCODE_OFFSET || frame[PAXU_OPCODE_OFFSET] != opcode::EVENT) return false;
  // With no handler registered, events are dropped at once instead of piling up.
  if (!events_en_.load()) return true;
  ByteView body = ByteView(frame).subspan(PAXU_CORR_TAG_OFFSET);
  auto entries = get_tlvs_from_frame(body, *o_.lookup, o_.codecs->table(), true);
  const bool is_log = find_entry_by_b_l(entries, kBranchLogging, kLeafLastLog) != nullptr;
  OrvikLock& lock = is_log ? log_events_lock_ : events_lock_;
  // The wait is limited so that a busy consumer cannot hold up the receive thread for long; the
  // event is lost in that case.
  if (!lock.tryLock(std::chrono::seconds(1))) return true;
  (is_log ? log_event_list_ : event_list_).append(Bytes(body.begin(), body.end()));
  lock.unlock();
  return true;
}

// Turns names or codes into a checked pair. Zero stands for "not found" on the way, so neither
// part may be 0. A leaf name is looked up only within a resolved branch, and the limit of 0x7FFF
// leaves out the flag bit that received leaves may carry.
std::optional<std::pair<std::uint8_t, std::uint16_t>> Paxu_Response::resolve(const PaxuRef& branch,
                                                                             const PaxuRef& leaf) const {
  const PaxuLookup& lookup = *o_.lookup;
  std::int64_t b = 0;
  if (branch.is_code()) {
    b = branch.code();
  } else if (branch.is_name()) {
    b = lookup.get_branch_id(branch.name()).value_or(0);
  }
  std::int64_t l = 0;
  if (leaf.is_code()) {
    l = leaf.code();
  } else if (leaf.is_name() && b > 0 && b <= 0xFF) {
    l = lookup.get_attribute_id(b, leaf);
  }
  if (b <= 0 || b > 0xFF || l <= 0 || l > 0x7FFF) return std::nullopt;
  return std::make_pair(static_cast<std::uint8_t>(b), static_cast<std::uint16_t>(l));
}

bool Paxu_Response::register_event_cb(const PaxuRef& branch, const PaxuRef& leaf, PaxuEventHandler handler) {
  auto bl = resolve(branch, leaf);
  if (!bl || !handler) {
    ERROR("Unable to register callback for Branch: {} Leaf: {}", branch.text(), leaf.text());
    return false;
  }
  std::lock_guard g(handlers_m_);
  auto it = std::find_if(handlers_.begin(), handlers_.end(),
                         [&](const Handler& h) { return h.branch == bl->first && h.leaf == bl->second; });
  if (it != handlers_.end()) {
    // One handler per branch and leaf: registering again replaces the earlier one.
    it->fn = std::move(handler);
  } else {
    handlers_.push_back({bl->first, bl->second, std::move(handler)});
  }
  events_en_ = true;
  return true;
}

void Paxu_Response::deregister_event_cb(const PaxuRef& branch, const PaxuRef& leaf) {
  auto bl = resolve(branch, leaf);
  if (!bl) return;
  std::lock_guard g(handlers_m_);
  std::erase_if(handlers_, [&](const Handler& h) { return h.branch == bl->first && h.leaf == bl->second; });
  // Removing the last handler also stops the collecting of events. This happens under the lock, so
  // it cannot undo a registration made at the same moment.
  events_en_ = !handlers_.empty();
}

// Handlers are called from a copy, without the lock, so they may register or deregister
// themselves. In return, one removed during a round can still be called until that round ends.
std::vector<Paxu_Response::Handler> Paxu_Response::handlers_copy() const {
  std::lock_guard g(handlers_m_);
  return handlers_;
}

// Delivers the stored events on the calling thread. The list is taken over and emptied in one
// step, so the receive thread waits only for the copy and not for the handlers. If the lock is not
// free within a second, the events stay for the next call.
void Paxu_Response::process_events() {
  if (!events_lock_.tryLock(std::chrono::seconds(1))) return;
  std::vector<Bytes> frames(event_list_.begin(), event_list_.end());
  event_list_.clear();
  events_lock_.unlock();
  const auto handlers = handlers_copy();
  for (const auto& body : frames) {
    auto entries = get_tlvs_from_frame(body, *o_.lookup, o_.codecs->table(), true);
    for (const auto& h : handlers)
      for (const auto& e : entries)
        if (e.branch == h.branch && e.leaf == h.leaf && e.branch != kObjectContextBranch) {
          // Each handler is called at most once per frame, with the first matching entry; it also
          // gets all entries, so it can look for further ones itself.
          h.fn(e, entries);
          break;
        }
  }
}

// Only the handler for the last-log leaf is served here, since log frames are kept apart on
// arrival. The list is emptied before that handler is looked up, so without one the collected
// frames are discarded.
void Paxu_Response::process_log_events() {
  if (!log_events_lock_.tryLock(std::chrono::seconds(1))) return;
  std::vector<Bytes> frames(log_event_list_.begin(), log_event_list_.end());
  log_event_list_.clear();
  log_events_lock_.unlock();
  PaxuEventHandler fn;
  for (const auto& h : handlers_copy())
    if (h.branch == kBranchLogging && h.leaf == kLeafLastLog) fn = h.fn;
  if (!fn) return;
  for (const auto& body : frames) {
    auto entries = get_tlvs_from_frame(body, *o_.lookup, o_.codecs->table(), true);
    if (const auto* e = find_entry_by_b_l(entries, kBranchLogging, kLeafLastLog)) fn(*e, entries);
  }
}

// A result of 0 can also mean that the lock was not free within a second, so it does not prove
// that the list is empty.
std::size_t Paxu_Response::pending_events() const {
  if (!events_lock_.tryLock(std::chrono::seconds(1))) return 0;
  std::size_t n = event_list_.size();
  events_lock_.unlock();
  return n;
}

std::size_t Paxu_Response::pending_log_events() const {
  if (!log_events_lock_.tryLock(std::chrono::seconds(1))) return 0;
  std::size_t n = log_event_list_.size();
  log_events_lock_.unlock();
  return n;
}

void Paxu_Response::change_timeout_warnings(bool state) {
  if (auto* s = source()) s->change_timeout_warnings(state);
}

void Paxu_Response::clear_timeout_warnings() {
  if (auto* s = source()) s->clear_timeout_warnings();
}

json Paxu_Response::get_paxu_msg_stats() const {
  std::lock_guard g(stats_m_);
  return json{{"PAXU Responses", stats_.count},
              {"PAXU Resp Time Min", stats_.min_us},
              {"PAXU Resp Time Max", stats_.max_us},
              {"PAXU Resp Time Avg", stats_.count ? stats_.total_us / stats_.count : 0},
              {"PAXU Timeouts", stats_.timeouts}};
}

void Paxu_Response::clear_paxu_msg_stats() {
  std::lock_guard g(stats_m_);
  stats_ = {};
}

void PaxuWrapper::report(std::string_view function, const char* what) {
  ERROR("Unexpected or no response received for {}() request - {}", function, what);
}

}  // namespace wuro::paxu
