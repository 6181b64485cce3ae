#pragma once
// The PAXU transport of one OLT: the send side (Paxu_Send), the receive side
// (Paxu_Response: the OLT's store as the request engine reads it, the
// correlation-tag check, data streams, autonomous and log events) and the
// retry wrapper (PaxuWrapper). The gate, the tag counter, the deadline and
// the joining of multi-part answers are the request engine's
// (wuro/lib/request_engine.h), which Paxu_Messages owns.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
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
#include "wuro/lib/device_reply.h"
#include "wuro/lib/request_engine.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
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

// The configuration store a Get or Set addresses: the running
// configuration, or the saved, persistent or system store.
enum class PaxuStore : std::uint8_t { ram, save, pers, syst };
// The store a text names, for texts that come from outside: upper-cased,
// containing "SAVE", else "PERS", else "SYST"; any other text is RAM.
PaxuStore paxu_store_of(std::string_view text);
// "RAM", "SAVE", "PERS" or "SYST".
std::string_view paxu_store_name(PaxuStore store);
// The Get or Set opcode of a store.
std::uint8_t paxu_config_opcode(PaxuStore store, bool set);

// 0x0050, 0xFE, the OUI, the opcode, the TLVs and the end marker.
Bytes _build_paxu_frame_bytes(std::uint8_t opcode, ByteView tlvs);

// Statistics of one side. Immutable after construction.
struct PaxuTimeStats {
  std::uint64_t count = 0;
  std::uint64_t min_us = 0;
  std::uint64_t max_us = 0;
  std::uint64_t total_us = 0;
  std::uint64_t timeouts = 0;
};

// The codec table of one OLT: chosen for its firmware release on the first
// use after set_version. Any thread.
class PaxuCodecChoice {
 public:
  // `source` shared: one table cache per interface (GlobalSniffers keeps
  // it); null takes the current table.
  PaxuCodecChoice(std::string olt_mac, std::shared_ptr<const PaxuDecodeEncodeLookup> source)
      : olt_mac_(std::move(olt_mac)), source_(std::move(source)) {}
  void set_version(std::string version);
  std::string version() const;
  const PaxuCodecTable& table();

 private:
  const std::string olt_mac_;
  const std::shared_ptr<const PaxuDecodeEncodeLookup> source_;
  mutable std::mutex m_;  // version_, table_
  std::string version_;
  const PaxuCodecTable* table_ = nullptr;
};

// Puts PAXU requests on the wire for one OLT. The request senders take the
// Exchange that holds the OLT's gate (Paxu_Messages opens it); a `tag` goes
// first as the CorTag context. Each returns the frame sent, or empty when it
// did not go out; the view holds until this sender's next request, as
// request frames are built in place in one buffer that only the gate's
// holder writes. Any thread.
class Paxu_Send : public OAM_Send {
 public:
  // Replaces the socket (tests, the benchmark's loopback): true when sent.
  using Transmit = std::function<bool(ByteView frame)>;

  explicit Paxu_Send(OAM_Send::Params p, Transmit transmit = {});

  ByteView get_request(const Exchange& ex, ByteView tlvs, PaxuStore config = PaxuStore::ram, std::string_view desc = "",
                    std::optional<std::uint32_t> tag = std::nullopt);
  ByteView set_request(const Exchange& ex, ByteView tlvs, PaxuStore config = PaxuStore::ram, std::string_view desc = "",
                    std::optional<std::uint32_t> tag = std::nullopt);
  ByteView get_register_request(const Exchange& ex, ByteView tlvs, std::string_view desc = "");
  ByteView set_register_request(const Exchange& ex, ByteView tlvs, std::string_view desc = "");
  ByteView file_transfer(const Exchange& ex, ByteView tlvs, std::string_view desc = "");
  // Without gate, draining or tag.
  Bytes data_stream(ByteView tlvs, std::string_view desc = "");

  Bytes send_frame(ByteView body, const std::string& desc = "", std::optional<uint8_t> subtype = std::nullopt) override;

  nlohmann::ordered_json get_paxu_msg_stats() const;
  void clear_paxu_msg_stats();

 private:
  ByteView request(const Exchange& ex, std::uint8_t op, ByteView tlvs, std::optional<std::uint32_t> tag,
                   std::string_view what, std::string_view desc);
  bool transmit_tx(std::string_view what, std::string_view desc);

  Transmit transmit_;
  // The frame of the request in flight, reused; written only under the gate
  // (data_stream, which bypasses it, builds its own).
  Bytes tx_;
  std::size_t min_len_ = 0;  // the padded size of a short frame
  mutable std::mutex stats_m_;
  PaxuTimeStats stats_;
};

// The codes of a Set answer (pure): every VC carrying a response code, in
// wire order, with the refused ones (any code but 0x80) among them; ok() when
// none was refused, also when the answer carries no code at all. An empty
// body is an answer that reports failure.
DeviceReply paxu_response_codes(ByteView body, int verbose = 0);

// Handler of autonomous events: the VC it was registered for and every
// entry of the frame (its object context first). Runs on the thread that
// calls process_events.
using PaxuEventHandler = std::function<void(const PaxuEntry& entry, const std::vector<PaxuEntry>& all)>;

// The receive side of one OLT's transport: the OLT's store as the request
// engine reads it, data streams, autonomous and log events. Any thread; the
// engine's calls come from the thread that holds the OLT's Exchange, the
// frame handler runs on the receive thread, event processing on the
// controller's thread.
class Paxu_Response final : public AnswerSource {
 public:
  struct Options {
    std::string interface;
    std::string da;  // the OLT MAC
    std::uint16_t etype = 0xA8C8;
    int verbose = 0;
    common::Clock::duration timeout = std::chrono::hours(4);
    // The shared PAXU thread (or any frame source); none starts an own thread.
    std::shared_ptr<FrameSource> global_sniffer;
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // for an own thread
    common::Clock* clock = nullptr;
    // Both outlive this object (Paxu_Messages owns them).
    const PaxuLookup* lookup = nullptr;
    PaxuCodecChoice* codecs = nullptr;
  };

  explicit Paxu_Response(Options o);
  ~Paxu_Response() override;
  Paxu_Response(const Paxu_Response&) = delete;
  Paxu_Response& operator=(const Paxu_Response&) = delete;

  // Removes the frame handler (waiting for a call of it in progress) or
  // stops the own receive thread.
  void finish();

  // The answer to the request just sent inside `ex` (the body from the
  // correlation tag on), or nullopt: time-out, or a multi-part answer that
  // came incomplete. One deadline covers the whole fetch.
  std::optional<Bytes> fetch_response_bytes(Exchange& ex,
                                            common::Clock::duration timeout = std::chrono::seconds(3),
                                            bool frames_expected = true);
  // The codes of a Set answer, as paxu_response_codes.
  DeviceReply fetch_response_codes_bytes(ByteView body) const;
  // Waits up to `timeout` for each next frame of the OLT, outside any
  // request, and returns the texts of the data streams among them.
  std::vector<std::string> fetch_data_stream(common::Clock::duration timeout = std::chrono::seconds(3));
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
  // Answers are checked against the correlation tag while on.
  void enable_tags(bool on) { tags_on_ = on; }

  nlohmann::ordered_json get_paxu_msg_stats() const;
  void clear_paxu_msg_stats();
  // Counts one finished wait: its time when answered, a time-out when an
  // expected answer did not come.
  void record(const RawReply& r, std::uint64_t us, bool frames_expected);

  // Runs on the receive thread: consumes autonomous events.
  bool _frame_rx_cb(const Bytes& frame);

  // AnswerSource: the engine's view of this OLT's store.
  void drain() override { clear_buffer(); }
  std::optional<Bytes> next_frame(common::Clock::time_point deadline, bool expected) override;
  AnswerPiece classify(Bytes frame, std::uint32_t tag) override;

 private:
  struct Handler {
    std::uint8_t branch;
    std::uint16_t leaf;
    PaxuEventHandler fn;
  };
  // classify() with the tag check of a request in flight, or none.
  AnswerPiece piece(Bytes frame, std::optional<std::uint32_t> tag);
  bool tag_matches(ByteView body, std::uint32_t expected) const;
  std::optional<std::pair<std::uint8_t, std::uint16_t>> resolve(const PaxuRef& branch, const PaxuRef& leaf) const;
  std::vector<Handler> handlers_copy() const;
  FrameSource* source() const;
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  Options o_;
  common::Clock* clock_;
  // Shared: the shared PAXU thread serves every OLT of the interface.
  std::shared_ptr<FrameSource> source_;
  std::unique_ptr<Paxu_Sniffer_Thread> own_sniffer_;
  // The shared PAXU thread when source_ is one, and this OLT's queue in it.
  Global_Paxu_Sniffer_Thread* global_ = nullptr;
  std::shared_ptr<OltPaxuQueue> queue_;  // shared with the receive thread that fills it
  std::atomic<bool> finished_{false};
  std::atomic<bool> tags_on_{false};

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

// The code other than 0x80 a Get was answered with; nullopt when it was
// answered 0x80 or not at all. Beside value(), it tells the three outcomes
// apart: no answer, a refusal with its code, a value (or empty).
std::optional<int> error_rc(const DeviceReply& r);

// Retries unanswered requests. Stateless; any thread.
class PaxuWrapper {
 public:
  static constexpr int kTries = 3;

  // Up to 3 calls while the OLT does not answer: no value and no code but
  // 0x80 (an answer without valid data is asked again too); the value of
  // the last.
  template <class F>
  common::ReadResult paxu_get(std::string_view function, F&& fn) const {
    for (int i = 0; i < kTries; ++i) {
      try {
        const DeviceReply r = fn();
        if (!r.value().is_no_answer() || error_rc(r)) return r.value();
      } catch (const std::exception& e) {
        report(function, e.what());
      }
    }
    return common::ReadResult::no_answer();
  }

  // Up to 3 calls while the OLT answers neither success nor a code; the
  // reply of the last.
  template <class F>
  DeviceReply paxu_set_w_rc_list(std::string_view function, F&& fn) const {
    DeviceReply last = DeviceReply::no_answer();
    for (int i = 0; i < kTries; ++i) {
      try {
        last = fn();
        if (last.ok() || !last.codes().empty()) return last;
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
