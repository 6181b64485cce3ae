#pragma once
// The PAXU transport of one OLT: the send side (Paxu_Send), the receive side
// (Paxu_Response: correlation, multi-part answers, data streams, autonomous
// and log events) and the retry wrapper (PaxuWrapper). The request gate, the
// correlation-tag counter and the codec table belong to the owner
// (PaxuTransportOwner, implemented by Paxu_Messages).

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/lists.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/lib/req_pending.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/paxu/paxu_handlers.h"

namespace wuro::paxu {

inline constexpr std::size_t PAXU_OPCODE_OFFSET = 21;
inline constexpr std::size_t PAXU_CORR_TAG_OFFSET = 22;
inline constexpr std::size_t MAX_NUM_OLT_EVENTS = 256;
inline constexpr std::size_t MAX_NUM_OLT_LOG_EVENTS = 128;
inline constexpr std::size_t MAX_NUM_DATA_STREAMS = 500;
// Segments of one multi-part answer; a larger sequence number drops it.
inline constexpr std::size_t MAX_PAXU_SEGMENTS = 256;

namespace opcode {
inline constexpr std::uint8_t GET = 0x01, GET_RESPONSE = 0x02, SET = 0x03, SET_RESPONSE = 0x04;
inline constexpr std::uint8_t EVENT = 0xAE, FILE_TRANSFER = 0xF7, DATA_STREAM = 0xD5;
inline constexpr std::uint8_t READ_HW = 0xE1, READ_HW_RESPONSE = 0xE2, WRITE_HW = 0xE3, WRITE_HW_RESPONSE = 0xE4;
}  // namespace opcode

inline constexpr std::uint8_t kBranchGeneric = 0x6E;
inline constexpr std::uint16_t kLeafSequenceTlv = 0x0001;
inline constexpr std::uint8_t kBranchLogging = 0x66;
inline constexpr std::uint16_t kLeafLastLog = 0x0006;

// The Get or Set opcode of a configuration store: the upper-cased text
// containing "SAVE", else "PERS", else "SYST", else RAM.
std::uint8_t paxu_config_opcode(std::string_view config, bool set);

// 0x0050, 0xFE, the OUI, the opcode, the TLVs and the end marker.
Bytes _build_paxu_frame_bytes(std::uint8_t opcode, ByteView tlvs);

// What the transport needs of its owner. Any thread; the tag operations are
// called only under the owner's gate.
class PaxuTransportOwner {
 public:
  virtual ~PaxuTransportOwner() = default;
  virtual ReqPending& reqPending() = 0;
  virtual bool cortagEn() const = 0;
  virtual std::uint32_t next_cortag() = 0;
  virtual std::uint32_t expected_cortag() const = 0;
  virtual const PaxuLookup& paxu_lookup() const = 0;
  virtual const PaxuCodecTable& get_decode_encode_dict() = 0;
  // Asks the OLT for the details of the request that just failed and logs
  // their notes; the caller holds the gate.
  virtual void log_paxu_details() = 0;
};

// Statistics of one side. Immutable after construction.
struct PaxuTimeStats {
  std::uint64_t count = 0;
  std::uint64_t min_us = 0;
  std::uint64_t max_us = 0;
  std::uint64_t total_us = 0;
  std::uint64_t timeouts = 0;
};

// Sends PAXU requests to one OLT. Any thread; Get, Set, hardware and file
// requests take the owner's gate (the fetch of their answer releases it).
class Paxu_Send : public OAM_Send {
 public:
  // Replaces the socket (tests, the benchmark's loopback): true when sent.
  using Transmit = std::function<bool(ByteView frame)>;

  Paxu_Send(OAM_Send::Params p, PaxuTransportOwner& owner, Transmit transmit = {});

  // The frame sent, or empty (gate not taken, or not sent: the gate is then
  // free again). With gate_held the caller already holds the gate.
  Bytes get_request(ByteView tlvs, std::string_view config = "RAM", std::string_view desc = "", bool gate_held = false);
  Bytes set_request(ByteView tlvs, std::string_view config = "RAM", std::string_view desc = "", bool gate_held = false);
  Bytes get_register_request(ByteView tlvs, std::string_view desc = "");
  Bytes set_register_request(ByteView tlvs, std::string_view desc = "");
  Bytes file_transfer(ByteView tlvs, std::string_view desc = "");
  // Without gate, draining or tag.
  Bytes data_stream(ByteView tlvs, std::string_view desc = "");

  Bytes send_frame(ByteView body, const std::string& desc = "", std::optional<uint8_t> subtype = std::nullopt) override;

  nlohmann::ordered_json get_paxu_msg_stats() const;
  void clear_paxu_msg_stats();
  // Queued frames of the OLT are discarded before each request.
  void set_drain(std::function<void()> drain) { drain_ = std::move(drain); }

 private:
  Bytes gated(std::uint8_t op, ByteView tlvs, bool tagged, std::string_view what, std::string_view desc,
              bool gate_held);

  PaxuTransportOwner& owner_;
  Transmit transmit_;
  std::function<void()> drain_;
  mutable std::mutex stats_m_;
  PaxuTimeStats stats_;
};

// One response code with the attribute it answers. Immutable after construction.
struct PaxuRc {
  std::uint8_t branch = 0;
  std::uint16_t leaf = 0;  // bit 15 cleared
  int code = 0;
};

// Codes of a Set answer: `ok` when none reports a failure (only 0x80 is
// success); `codes` in wire order. Immutable after construction.
struct PaxuCodesResult {
  bool ok = false;
  std::vector<int> codes;
  std::vector<PaxuRc> attrs;
};
// The codes of a body without asking for details (pure).
PaxuCodesResult paxu_response_codes(ByteView body, int verbose = 0);

// Handler of autonomous events: the VC it was registered for and every
// entry of the frame (its object context first). Runs on the thread that
// calls process_events.
using PaxuEventHandler = std::function<void(const PaxuEntry& entry, const std::vector<PaxuEntry>& all)>;

// The receive side of one OLT's transport. Any thread; the fetches run on
// the thread that holds the owner's gate, the frame handler on the receive
// thread, event processing on the controller's thread.
class Paxu_Response {
 public:
  struct Options {
    std::string interface;
    std::string da;  // the OLT MAC
    std::uint16_t etype = 0xA8C8;
    int verbose = 0;
    double timeout = 14400;
    // The shared PAXU thread (or any frame source); none starts an own thread.
    std::shared_ptr<FrameSource> global_sniffer;
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // for an own thread
    common::Clock* clock = nullptr;
  };

  Paxu_Response(Options o, PaxuTransportOwner& owner);
  ~Paxu_Response();
  Paxu_Response(const Paxu_Response&) = delete;
  Paxu_Response& operator=(const Paxu_Response&) = delete;

  void finish();

  // The accepted answer body (from the offset of the correlation tag), or
  // nullopt: time-out, or a multi-part answer that could not be joined. One
  // deadline covers the whole fetch, whatever else arrives meanwhile. With
  // clr_pending the gate is released at the end.
  std::optional<Bytes> fetch_response_bytes(double timeout = 3, bool frames_expected = true, bool clr_pending = true);
  // The codes of a Set answer. A failure asks the owner for the OLT's
  // details (the caller still holds the gate).
  PaxuCodesResult fetch_response_codes_bytes(ByteView body);
  std::vector<std::string> fetch_data_stream(double timeout = 3);
  void clear_buffer();

  // The VC's length byte and value, or nullopt when absent or a code; also
  // the raw length-or-response byte of the last VC read.
  std::pair<std::optional<Bytes>, std::optional<std::uint8_t>> get_paxu_vc(std::uint8_t branch, std::uint16_t leaf,
                                                                           ByteView body) const;

  bool register_event_cb(const PaxuRef& branch, const PaxuRef& leaf, PaxuEventHandler handler);
  void deregister_event_cb(const PaxuRef& branch, const PaxuRef& leaf);
  void process_events();
  void process_log_events();
  bool events_enabled() const { return events_en_.load(); }
  std::size_t pending_events() const;
  std::size_t pending_log_events() const;

  void change_timeout_warnings(bool state = false);
  void clear_timeout_warnings();
  void suppress_warnings(bool) {}

  nlohmann::ordered_json get_paxu_msg_stats() const;
  void clear_paxu_msg_stats();

  // Runs on the receive thread: consumes autonomous events.
  bool _frame_rx_cb(const Bytes& frame);

 private:
  struct Handler {
    std::uint8_t branch;
    std::uint16_t leaf;
    PaxuEventHandler fn;
  };
  std::optional<std::pair<std::uint8_t, std::uint16_t>> resolve(const PaxuRef& branch, const PaxuRef& leaf) const;
  std::vector<Handler> handlers_copy() const;
  FrameSource* source() const;
  void record_response(std::uint64_t us);
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  Options o_;
  PaxuTransportOwner& owner_;
  common::Clock* clock_;
  // Shared: the shared PAXU thread serves every OLT of the interface.
  std::shared_ptr<FrameSource> source_;
  std::unique_ptr<Paxu_Sniffer_Thread> own_sniffer_;
  std::atomic<bool> finished_{false};

  mutable OrvikLock events_lock_;
  mutable OrvikLock log_events_lock_;
  LimitedList<Bytes> event_list_{MAX_NUM_OLT_EVENTS};
  LimitedList<Bytes> log_event_list_{MAX_NUM_OLT_LOG_EVENTS};
  std::atomic<bool> events_en_{false};
  mutable std::mutex handlers_m_;
  std::vector<Handler> handlers_;  // registration order

  std::mutex ds_m_;
  LimitedList<Bytes> data_stream_list_{MAX_NUM_DATA_STREAMS};

  mutable std::mutex stats_m_;
  PaxuTimeStats stats_;
};

// (value, response code) of a Get-like call: no code and no answer means
// the OLT did not answer. Immutable after construction.
struct PaxuValueRc {
  common::ReadResult value;
  std::optional<int> rc;
};

// (all ok, response codes) of a Set-like call. Immutable after construction.
struct PaxuSetResult {
  bool ok = false;
  std::vector<int> codes;
};

// Retries unanswered requests. Stateless; any thread.
class PaxuWrapper {
 public:
  static constexpr int kTries = 3;

  // Up to 3 calls while the OLT does not answer; the value of the last.
  template <class F>
  common::ReadResult paxu_get(std::string_view function, F&& fn) const {
    for (int i = 0; i < kTries; ++i) {
      try {
        PaxuValueRc r = fn();
        if (!r.value.is_no_answer() || r.rc) return r.value;
      } catch (const std::exception& e) {
        report(function, e.what());
      }
    }
    return common::ReadResult::no_answer();
  }

  template <class F>
  PaxuSetResult paxu_set_w_rc_list(std::string_view function, F&& fn) const {
    PaxuSetResult last;
    for (int i = 0; i < kTries; ++i) {
      try {
        last = fn();
        if (last.ok || !last.codes.empty()) return last;
      } catch (const std::exception& e) {
        report(function, e.what());
      }
    }
    return last;
  }

 private:
  static void report(std::string_view function, const char* what);
};

}  // namespace wuro::paxu
