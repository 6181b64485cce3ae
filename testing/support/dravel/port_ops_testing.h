/*
 * Lets a test stand between the code under test and its ports. install() puts lambdas into the
 * context that write into the recorder's containers, and the test scripts results through the
 * setters and reads back what happened. The lambdas hold a plain pointer to the recorder, so it
 * must outlive their last call. One mutex per object guards its state, and readers get copies
 * taken under it.
 */
#pragma once
// A recording stand-in for the packet I/O, interface-manager and inventory
// operations the port table and the frame bridge use, and a trace capture.
// Any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dravel/dravel_host.h"
#include "dravel/dravel_utls.h"

namespace dravel::testing {

class RecordingPorts {
 public:
  struct Sent {
    uint32_t ifhandle;
    std::vector<unsigned char> frame;
  };
  struct Query {
    uint32_t place, ifhandle;
  };

  // Fills the context's operations with this recorder's.
  void install(DravelCtx& ctx) {
    // The handle is recorded whatever attach_rc_ is, so attached() also lists handles whose attach
    // returned an error.
    ctx.port_ops.attach = [this](uint32_t ifh) {
      std::lock_guard lk(m_);
      attached_.insert(ifh);
      return attach_rc_;
    };
    // The set shows what is attached now, while the list keeps each call in order, repeats and
    // never-attached handles included.
    ctx.port_ops.detach = [this](uint32_t ifh) {
      std::lock_guard lk(m_);
      attached_.erase(ifh);
      detached_.push_back(ifh);
      return 0;
    };
    ctx.port_ops.send = [this](uint32_t ifh, const unsigned char* f, std::size_t n) {
      std::lock_guard lk(m_);
      if (auto it = send_rc_.find(ifh); it != send_rc_.end() && it->second != 0) return it->second;
      // Copies the n bytes, so the record stays valid once the caller reuses its buffer.
      sent_.push_back({ifh, std::vector<unsigned char>(f, f + n)});
      return 0;
    };
    ctx.port_ops.parent_ifhandle = [this](uint32_t ifh, uint32_t& parent) {
      std::lock_guard lk(m_);
      auto it = parents_.find(ifh);
      // With no parent set, the caller's output variable is left untouched.
      if (it == parents_.end()) return false;
      parent = it->second;
      return true;
    };
    ctx.port_ops.inventory_query = [this](uint32_t place, uint32_t ifh) {
      std::lock_guard lk(m_);
      queries_.push_back({place, ifh});
      return 0;
    };
  }

  void set_parent(uint32_t sub, uint32_t parent) {
    std::lock_guard lk(m_);
    parents_[sub] = parent;
  }
  // Sends to `ifh` fail with rc (0: they go out again) and are not recorded.
  void set_send_rc(uint32_t ifh, int rc) {
    std::lock_guard lk(m_);
    send_rc_[ifh] = rc;
  }
  void set_attach_rc(int rc) {
    std::lock_guard lk(m_);
    attach_rc_ = rc;
  }
  std::vector<Sent> sent() {
    std::lock_guard lk(m_);
    return sent_;
  }
  std::vector<uint32_t> sent_to() {
    std::lock_guard lk(m_);
    std::vector<uint32_t> out;
    for (const auto& s : sent_) out.push_back(s.ifhandle);
    return out;
  }
  void clear_sent() {
    std::lock_guard lk(m_);
    sent_.clear();
  }
  std::set<uint32_t> attached() {
    std::lock_guard lk(m_);
    return attached_;
  }
  std::vector<uint32_t> detached() {
    std::lock_guard lk(m_);
    return detached_;
  }
  std::vector<Query> queries() {
    std::lock_guard lk(m_);
    return queries_;
  }

 private:
  std::mutex m_;
  std::vector<Sent> sent_;
  std::set<uint32_t> attached_;
  std::vector<uint32_t> detached_;
  std::vector<Query> queries_;
  std::map<uint32_t, uint32_t> parents_;
  std::map<uint32_t, int> send_rc_;
  int attach_rc_ = 0;
};

// Trace lines, both buffers, in order.
class TraceLines : public TraceTarget {
 public:
  // Keeps only the text, copied because the view may not outlive the call; the other two arguments
  // are dropped.
  void write(bool, std::string_view, std::string_view message) override {
    std::lock_guard lk(m_);
    lines_.emplace_back(message);
  }
  // Matches a whole line, not a part of one.
  bool has(std::string_view text) {
    std::lock_guard lk(m_);
    for (const auto& l : lines_)
      if (l == text) return true;
    return false;
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    // Each comparison adds 0 or 1: lines "a", "ab", "a" give 2 for "a".
    for (const auto& l : lines_) n += l == text;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace dravel::testing
