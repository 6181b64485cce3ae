#include "wuro/lib/request_engine.h"

#include <algorithm>
#include <random>
#include <vector>

#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

using Outcome = RawReply::Outcome;

std::uint32_t random_tag(std::uint32_t lo, std::uint32_t hi) {
  std::random_device rd;
  return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rd);
}

// The segments of one multi-part answer. A set is opened by its segment 0:
// segments that arrive with no set open belong to an answer whose first
// segment this wait never saw (a late one to an earlier request), and a set
// whose segment 0 is not ours is dropped whole.
class Joiner {
 public:
  enum class Step : std::uint8_t { more, complete, broken, stray };

  Step add(AnswerPiece p) {
    if (p.number == 0) {
      open_ = true;
      ours_ = p.ours;
      segments_.clear();
      if (ours_) put(0, std::move(p.payload));
      if (!p.last) return Step::more;
      open_ = false;
      return ours_ ? Step::complete : Step::more;
    }
    if (!open_) return Step::stray;
    if (p.last) open_ = false;
    if (!ours_) return Step::more;
    put(p.number, std::move(p.payload));
    if (!p.last) return Step::more;
    for (std::size_t k = 0; k <= p.number; ++k)
      if (!segments_[k]) {
        missing_ = k;
        return Step::broken;
      }
    last_ = p.number;
    return Step::complete;
  }

  Bytes take() {
    std::size_t total = 0;
    for (std::size_t k = 0; k <= last_; ++k) total += segments_[k]->size();
    Bytes out;
    out.reserve(total);
    for (std::size_t k = 0; k <= last_; ++k) out.insert(out.end(), segments_[k]->begin(), segments_[k]->end());
    return out;
  }

  bool open() const { return open_; }
  std::size_t missing() const { return missing_; }

 private:
  void put(std::size_t n, Bytes b) {
    if (segments_.size() <= n) segments_.resize(n + 1);
    segments_[n] = std::move(b);
  }

  bool open_ = false;
  bool ours_ = false;
  std::size_t last_ = 0;
  std::size_t missing_ = 0;
  std::vector<std::optional<Bytes>> segments_;
};

// The segments of an answer whose parts each name the request they answer,
// so they are taken in any order; parts of other answers are dropped.
class AnyOrderJoiner {
 public:
  enum class Step : std::uint8_t { more, complete, gaps };

  Step add(AnswerPiece p) {
    if (!p.ours) return Step::more;
    if (segments_.size() <= p.number) segments_.resize(p.number + 1);
    segments_[p.number] = std::move(p.payload);
    if (p.last) last_ = p.number;
    if (!last_) return Step::more;
    return first_missing() > *last_ ? Step::complete : Step::gaps;
  }

  // Set once the last segment is in.
  std::optional<std::size_t> last() const { return last_; }
  std::size_t first_missing() const {
    std::size_t k = 0;
    while (k < segments_.size() && segments_[k]) ++k;
    return k;
  }

  Bytes take() {
    std::size_t total = 0;
    for (std::size_t k = 0; k <= *last_; ++k) total += segments_[k]->size();
    Bytes out;
    out.reserve(total);
    for (std::size_t k = 0; k <= *last_; ++k) out.insert(out.end(), segments_[k]->begin(), segments_[k]->end());
    return out;
  }

 private:
  std::optional<std::size_t> last_;
  std::vector<std::optional<Bytes>> segments_;
};

// A frame of the device before joining: passed over, the whole answer (put
// in r), or a segment for the joiner.
enum class Sorted { skip, whole, segment };
Sorted sort_piece(const RequestEngine::Options& o, AnswerPiece& p, RawReply& r) {
  if (p.kind == AnswerPiece::Kind::other) return Sorted::skip;
  if (p.kind == AnswerPiece::Kind::whole) {
    if (!p.ours) return Sorted::skip;
    r.outcome = Outcome::answered;
    r.body = std::move(p.payload);
    return Sorted::whole;
  }
  if (p.number >= o.max_segments) {
    WARNING("{}  Dropping {} segment with sequence number {} (at most {})", o.device, o.protocol, p.number,
            o.max_segments - 1);
    return Sorted::skip;
  }
  return Sorted::segment;
}

// A multi-part answer whose last segment came with segment `missing` absent.
void set_incomplete(const RequestEngine::Options& o, RawReply& r, std::size_t missing) {
  WARNING("Dropping multi-part {} response with missing segment {}.", o.protocol, missing);
  r.outcome = Outcome::incomplete;
  r.missing_segment = missing;
}

}  // namespace

Exchange& Exchange::operator=(Exchange&& o) noexcept {
  if (this != &o) {
    release();
    engine_ = std::exchange(o.engine_, nullptr);
  }
  return *this;
}

void Exchange::release() {
  if (auto* e = std::exchange(engine_, nullptr)) e->gate_.unlock();
}

std::uint32_t Exchange::next_tag() { return engine_ ? engine_->advance_tag() : 0; }

std::uint32_t Exchange::last_tag() const { return engine_ ? engine_->last_tag() : 0; }

void Exchange::use_tag(std::uint32_t tag) {
  if (engine_) engine_->tag_.store(tag);
}

RawReply Exchange::await(AnswerSource& src, common::Clock::duration timeout, bool expected) {
  RawReply r;
  r.outcome = Outcome::timed_out;
  if (!engine_) {
    r.outcome = Outcome::not_sent;
    return r;
  }
  const RequestEngine::Options& o = engine_->o_;
  common::Clock& clk = engine_->clock();
  const auto start = clk.now();
  const auto deadline = start + std::max<common::Clock::duration>(timeout, std::chrono::milliseconds(1));
  const std::uint32_t tag = engine_->last_tag();
  if (o.any_order) return await_any_order(src, start, deadline, expected);
  Joiner joiner;
  bool warned_stray = false;
  while (clk.now() < deadline) {
    auto f = src.next_frame(deadline, expected && !joiner.open());
    if (!f) break;
    AnswerPiece p = src.classify(std::move(*f), tag);
    const Sorted sorted = sort_piece(o, p, r);
    if (sorted == Sorted::skip) continue;
    if (sorted == Sorted::whole) break;
    const auto step = joiner.add(std::move(p));
    if (step == Joiner::Step::stray) {
      if (!warned_stray)
        WARNING("{}  Dropping {} segment of an answer whose first segment did not arrive", o.device, o.protocol);
      warned_stray = true;
      continue;
    }
    if (step == Joiner::Step::broken) {
      set_incomplete(o, r, joiner.missing());
      break;
    }
    if (step == Joiner::Step::complete) {
      r.outcome = Outcome::answered;
      r.body = joiner.take();
      break;
    }
  }
  r.elapsed = clk.now() - start;
  return r;
}

RawReply Exchange::await_any_order(AnswerSource& src, common::Clock::time_point start,
                                   common::Clock::time_point deadline, bool expected) {
  const RequestEngine::Options& o = engine_->o_;
  common::Clock& clk = engine_->clock();
  const std::uint32_t tag = engine_->last_tag();
  RawReply r;
  r.outcome = Outcome::timed_out;
  AnyOrderJoiner joiner;
  std::optional<common::Clock::time_point> straggler_end;
  for (;;) {
    const auto until = straggler_end ? std::min(deadline, *straggler_end) : deadline;
    if (clk.now() >= until) break;
    auto f = src.next_frame(until, expected && !joiner.last());
    if (!f) break;
    AnswerPiece p = src.classify(std::move(*f), tag);
    const Sorted sorted = sort_piece(o, p, r);
    if (sorted == Sorted::skip) continue;
    if (sorted == Sorted::whole) break;
    const auto step = joiner.add(std::move(p));
    if (step == AnyOrderJoiner::Step::complete) {
      r.outcome = Outcome::answered;
      r.body = joiner.take();
      break;
    }
    if (step == AnyOrderJoiner::Step::gaps && !straggler_end) {
      straggler_end = clk.now() + o.straggler_wait;
      if (o.straggler_wait <= common::Clock::duration::zero()) break;
    }
  }
  if (r.outcome != Outcome::answered && joiner.last()) set_incomplete(o, r, joiner.first_missing());
  r.elapsed = clk.now() - start;
  return r;
}

RequestEngine::RequestEngine(Options o)
    : o_(std::move(o)),
      gate_(o_.clock),
      tag_(o_.first_tag ? std::clamp(*o_.first_tag, o_.tag_min, o_.tag_max) : random_tag(o_.tag_min, o_.tag_max)) {}

std::optional<Exchange> RequestEngine::open() {
  if (!gate_.try_lock_for(o_.gate_wait)) return std::nullopt;
  return Exchange(*this);
}

std::uint32_t RequestEngine::advance_tag() {
  const std::uint32_t t = tag_.load();
  const std::uint32_t n = t >= o_.tag_max || t < o_.tag_min ? o_.tag_min : t + 1;
  tag_.store(n);
  return n;
}

}  // namespace wuro
