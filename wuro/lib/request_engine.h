#pragma once
// The request engine of one device, for every management protocol: it owns
// the device's gate (one request in flight), the correlation tag, the single
// deadline of a request and the joining of multi-part answers. A protocol
// plugs in through AnswerSource: it says how to empty the device's store, how
// to read the next frame from it and what a frame is to the request in flight.
//
// The gate is held by an Exchange, a move-only object whose destructor frees
// it: a caller that sends and never reads the answer leaves the gate free,
// and no path can leave it held.
//
// How the protocols use it:
// - PAXU (wuro/lib/paxu): one engine per OLT with 31-bit tags; the answer
//   carries the tag in its first object context (segment 0 of a multi-part
//   answer); hardware and file-transfer answers are matched without one.
// - DPoE: one engine per ONU, tags unused (requests carry none). The adapter
//   keeps what the request asked for and its classify() marks a frame ours
//   when it answers that (today's answer_matches); the multi-part marker
//   gives the segment number and the last flag, and payloads are cut so that
//   joining is concatenation (segment 0 whole, later ones from their VDs).
//   A request sent without awaiting its answer simply drops its Exchange.
// - OMCI: one engine per ONU with tag_min 1 and tag_max 0xFFFF: the tag is
//   the transaction id. next_frame() asks the ONU's queue for the frame of
//   that id (OltOmciQueue::get_frame does the matching) and classify()
//   checks the id again; answers are single frames (kind whole). Retries
//   send again inside the same Exchange with the same tag.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/req_pending.h"

namespace wuro {

// What one received frame is to the request in flight, as its protocol reads
// it. Immutable after construction.
struct AnswerPiece {
  enum class Kind : std::uint8_t { other, whole, segment };
  Kind kind = Kind::other;
  // A whole answer, or segment 0 of a set: it answers the request in flight
  // (carries its tag, or matches what it asked for). Later segments carry no
  // tag and are taken with the segment 0 before them.
  bool ours = false;
  std::size_t number = 0;  // segment number, from 0
  bool last = false;       // the last segment of its set
  Bytes payload;           // what the answer keeps of this frame; segments are joined in order

  static AnswerPiece other() { return {}; }
  static AnswerPiece whole(Bytes payload, bool ours) { return {Kind::whole, ours, 0, false, std::move(payload)}; }
  static AnswerPiece segment(std::size_t number, bool last, Bytes payload, bool ours) {
    return {Kind::segment, ours, number, last, std::move(payload)};
  }
};

// A protocol's view of one device's receive store. Called only by the thread
// that holds the device's Exchange.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  // Discards what the store holds, before a request goes out.
  virtual void drain() = 0;
  // The device's next frame, waiting until the deadline; nullopt when none
  // came. `expected` false keeps the store's time-out warning quiet.
  virtual std::optional<Bytes> next_frame(common::Clock::time_point deadline, bool expected) = 0;
  // What the frame is to the request in flight, whose tag is `tag` (the tag
  // the device's engine gave out last; protocols without tags ignore it).
  virtual AnswerPiece classify(Bytes frame, std::uint32_t tag) = 0;
};

// The outcome of one request. Immutable after construction.
struct RawReply {
  enum class Outcome : std::uint8_t {
    answered,
    not_sent,    // the gate stayed held, or the frame did not go out
    timed_out,   // no answer before the deadline
    incomplete,  // the last segment of the answer came with one missing
  };
  Outcome outcome = Outcome::not_sent;
  std::optional<Bytes> body;  // answered only: the answer, segments joined
  std::optional<std::size_t> missing_segment;
  common::Clock::duration elapsed{};  // from the start of the wait

  bool answered() const { return outcome == Outcome::answered; }
  explicit operator bool() const { return answered(); }
};

class RequestEngine;

// Holds a device's gate from construction until destruction or release().
// Move-only; any thread (one at a time).
class Exchange {
 public:
  Exchange(Exchange&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)) {}
  Exchange& operator=(Exchange&& o) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { release(); }

  // Advances the device's tag and returns it: the tag of the next request.
  std::uint32_t next_tag();
  // The tag given out last, for a follow-up that must carry it again.
  std::uint32_t last_tag() const;

  // Waits for the answer to the request just sent. One deadline covers the
  // whole answer, whatever else arrives meanwhile; a multi-part answer ends
  // with its last segment.
  RawReply await(AnswerSource& src, common::Clock::duration timeout, bool expected = true);

  // One request inside this exchange: empties the store, calls send() (true
  // when the request went out) and awaits the answer.
  template <class Send>
  RawReply request(AnswerSource& src, common::Clock::duration timeout, Send&& send, bool expected = true) {
    src.drain();
    if (!send()) return RawReply{};
    return await(src, timeout, expected);
  }

  bool holds() const { return engine_ != nullptr; }
  void release();

 private:
  friend class RequestEngine;
  explicit Exchange(RequestEngine& e) : engine_(&e) {}
  RequestEngine* engine_;
};

// One device's gate, tag counter and answer rules. Any thread.
class RequestEngine {
 public:
  struct Options {
    std::string device;            // names the device in messages ("OLT 02:00:00:00:01:01")
    std::string protocol = "PAXU";  // names the protocol in messages
    common::Clock* clock = nullptr;  // null: the process default at each call
    common::Clock::duration gate_wait = std::chrono::seconds(75);
    std::uint32_t tag_min = 1;
    std::uint32_t tag_max = 0x7FFFFFFF;
    std::optional<std::uint32_t> first_tag;  // default: at random in [tag_min, tag_max]
    std::size_t max_segments = 256;  // a larger segment number drops the frame
  };

  explicit RequestEngine(Options o);
  RequestEngine(const RequestEngine&) = delete;
  RequestEngine& operator=(const RequestEngine&) = delete;

  // Takes the gate, waiting up to gate_wait; nullopt (with the gate's ERROR)
  // when it stayed held.
  std::optional<Exchange> open();

  // One request in one call: the gate, then Exchange::request.
  template <class Send>
  RawReply request(AnswerSource& src, common::Clock::duration timeout, Send&& send, bool expected = true) {
    auto ex = open();
    if (!ex) return RawReply{};
    return ex->request(src, timeout, std::forward<Send>(send), expected);
  }

  // The tag given out last: the one the awaited answer must carry.
  std::uint32_t last_tag() const { return tag_.load(); }

 private:
  friend class Exchange;
  common::Clock& clock() const { return o_.clock ? *o_.clock : common::default_clock(); }
  std::uint32_t advance_tag();

  const Options o_;
  ReqPending gate_;
  // Written only under the gate; read from any thread.
  std::atomic<std::uint32_t> tag_;
};

}  // namespace wuro
