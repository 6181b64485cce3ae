#pragma once
// Test support: a transport whose far end is a scripted ONU. Every frame the
// engine sends is recorded; the script answers with messages laid out by
// hand here (never with the library's encoders). A wait without an answer
// moves the test clock by the whole wait. Owner thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/omci/omci_transport.h"

namespace wuro::omci::testing {

// A request as the fake ONU saw it, read by hand from the frame.
struct SeenRequest {
  Bytes frame;
  uint16_t tid = 0;
  uint8_t type = 0;
  uint8_t device_id = 0;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  Bytes contents;  // baseline: the 32 content bytes; extended: the announced bytes
};

inline uint16_t be16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A baseline response from the transaction id on: header, contents
// zero-filled to 32 bytes, trailer 00 00 00 28.
inline Bytes baseline_msg(uint16_t tid, uint8_t type, uint16_t cls, uint16_t inst, const Bytes& contents) {
  if (contents.size() > 32) throw std::invalid_argument("baseline contents over 32 bytes");
  Bytes m{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), type, 0x0A, static_cast<uint8_t>(cls >> 8),
          static_cast<uint8_t>(cls), static_cast<uint8_t>(inst >> 8), static_cast<uint8_t>(inst)};
  m.insert(m.end(), contents.begin(), contents.end());
  m.resize(40, 0);
  m.insert(m.end(), {0, 0, 0, 0x28});
  return m;
}

// The answer to a request: its type with the acknowledgement bit.
inline Bytes answer(const SeenRequest& r, const Bytes& contents) {
  return baseline_msg(r.tid, static_cast<uint8_t>((r.type & 0x1F) | 0x20), r.class_id, r.instance, contents);
}

class FakeOnu final : public OmciTransport, public OmciSocket, public OmciSniffer {
 public:
  // Returns the messages (from the transaction id on) the ONU sends back.
  using Script = std::function<std::vector<Bytes>(const SeenRequest&)>;

  FakeOnu(common::ManualClock& clock, std::string vendor = "ABCD", uint32_t vssn = 0x00001a2b)
      : clock_(clock), vendor_(std::move(vendor)), vssn_(vssn) {}

  Script script;
  bool has_socket = true;
  bool has_sniffer = true;
  std::optional<size_t> short_send;  // report this many bytes sent
  bool throw_on_send = false;
  // Called at the start of each wait; may queue frames or move the clock.
  std::function<void(common::Clock::duration timeout)> on_wait;

  std::vector<SeenRequest> seen;
  std::vector<common::Clock::duration> waits;
  std::deque<Bytes> inbox;  // whole frames

  std::string dst() const override { return "02:00:00:00:01:01"; }
  std::string src() const override { return "02:00:00:00:00:aa"; }
  OmciSocket* socket() override { return has_socket ? this : nullptr; }
  OmciSniffer* sniffer() override { return has_sniffer ? this : nullptr; }

  size_t send(ByteView f) override {
    if (throw_on_send) throw std::runtime_error("send failed");
    SeenRequest r;
    r.frame.assign(f.begin(), f.end());
    if (f.size() >= 31) {
      r.tid = be16_at(r.frame, 23);
      r.type = f[25];
      r.device_id = f[26];
      r.class_id = be16_at(r.frame, 27);
      r.instance = be16_at(r.frame, 29);
      if (r.device_id == 0x0B && f.size() >= 33) {
        size_t len = be16_at(r.frame, 31);
        r.contents.assign(f.begin() + 33, f.begin() + 33 + static_cast<ptrdiff_t>(std::min(len, f.size() - 33)));
      } else {
        r.contents.assign(f.begin() + 31, f.begin() + static_cast<ptrdiff_t>(std::min<size_t>(63, f.size())));
      }
    }
    seen.push_back(r);
    if (script)
      for (const Bytes& m : script(r)) inbox.push_back(frame_of(m));
    return short_send ? *short_send : f.size();
  }

  // Frame around a message: OLT to controller, this ONU's serial.
  Bytes frame_of(const Bytes& msg, const std::string* vendor = nullptr) const {
    static constexpr uint8_t kHead[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa, 0x02, 0x00,
                                        0x00, 0x00, 0x01, 0x01, 0xA8, 0xC8, 12};
    const std::string& v = vendor ? *vendor : vendor_;
    Bytes f;
    f.reserve(sizeof kHead + 8 + msg.size());
    for (uint8_t b : kHead) f.push_back(b);
    for (char c : v) f.push_back(static_cast<uint8_t>(c));
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(vssn_ >> shift));
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
  }

  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool, const std::string&,
                                           const std::string&, std::optional<uint16_t> tid) override {
    waits.push_back(timeout);
    if (on_wait) on_wait(timeout);
    for (auto it = inbox.begin(); it != inbox.end(); ++it) {
      // A frame too short to carry an id goes to the engine as it is.
      if (!tid || it->size() < 25 || be16_at(*it, 23) == *tid) {
        Bytes f = std::move(*it);
        inbox.erase(it);
        return f;
      }
    }
    clock_.advance(timeout);
    return std::nullopt;
  }
  std::vector<Bytes> get_omci_events(const std::string&, const std::string&) override { return {}; }
  void addCallback(const std::string&, FrameRxCb, const std::string&) override {}
  void removeCallback(const std::string&, const std::string&) override {}

  std::vector<SeenRequest> of_type(uint8_t type) const {
    std::vector<SeenRequest> out;
    for (const auto& r : seen)
      if (r.type == type) out.push_back(r);
    return out;
  }

 private:
  common::ManualClock& clock_;
  std::string vendor_;
  uint32_t vssn_;
};

}  // namespace wuro::omci::testing
