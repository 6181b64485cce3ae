#pragma once
// The DPoE OAM transport of one ONU: the send side (DPoE_Send), the receive
// side (DPoE_Receive: what an answer to the request in flight looks like),
// the receive thread used when no shared DPoE thread is given
// (Dpoe_Sniffer_Thread), and DPoE_Messages, which sends every request
// through the ONU's request engine: one request per ONU in flight, one
// deadline, multi-part answers joined there.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/device_reply.h"
#include "wuro/lib/lists.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/request_engine.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/dpoe/dpoe_codec.h"
#include "wuro/lib/dpoe/dpoe_defs.h"
#include "wuro/lib/dpoe/dpoe_frames.h"
#include "wuro/lib/dpoe/dpoe_lookup.h"

namespace wuro::dpoe {

// How much of an answer a fetch returns, by the offset it is cut at.
enum class ResponseType { VendSpecific = 1, DpoeOpcode = 2, DpoePayload = 3 };

inline constexpr std::uint16_t MULTIPART_LEAF = 0x0001;
inline constexpr std::uint16_t MULTIPART_LAST = 0x8000;
// Parts of one answer; a larger sequence number drops the answer.
inline constexpr std::size_t MAX_DPOE_SEGMENTS = 256;
inline constexpr int RC_TIMED_OUT = static_cast<int>(DpoeRc::TimedOut);
inline constexpr int RC_NO_ERROR = static_cast<int>(DpoeRc::NoError);

// ---- pure frame helpers (outside input: never throw, never over-read) ----

// The multi-part marker of a received frame: where its container starts and
// its u16 value. Searched among the containers from offset 22 up to the end
// marker (branch 0).
struct MultipartMarker {
  std::size_t offset = 0;
  std::uint16_t value = 0;
  bool last() const { return value & MULTIPART_LAST; }
  std::uint16_t sequence() const { return value & 0x7FFF; }
};
std::optional<MultipartMarker> find_multipart_marker(ByteView frame);

// What the answer to the request in flight must look like. An empty field
// is not checked. Immutable after construction.
struct DpoeExpect {
  std::optional<std::uint8_t> opcode;      // the answer opcode at offset 21
  std::optional<DpoeObjCtxt> context;      // the object context at offset 22
  std::vector<std::pair<std::uint8_t, std::uint16_t>> descriptors;  // branch, leaf
};
// True when the frame can be the answer: the opcode, the object context and
// (when descriptors are given) the first attribute after the context agree.
bool answer_matches(ByteView frame, const DpoeExpect& expect);
// The branch and leaf of every container of request TLVs (object contexts
// and end marker left out), for the matching of their answer.
std::vector<std::pair<std::uint8_t, std::uint16_t>> tlv_descriptors(ByteView tlvs);

// A Set Response as a reply: codes() holds the codes of the response-code
// table in wire order, attrs() every container's (branch, leaf, code),
// failed() those whose code is not 0x80 (unlisted codes too). ok() when
// none failed, also when no code came. payload: from offset 22 (the object
// context first).
DeviceReply parse_set_response_codes(ByteView payload, int verbose = 0);

// ---- frame sources ----

// Where a transport's answers come from. Any thread.
class DpoeFrameSource {
 public:
  virtual ~DpoeFrameSource() = default;
  // The next frame from the ONU, waiting up to `timeout` (none: no wait).
  virtual std::optional<Bytes> next_frame(common::Clock::duration timeout) = 0;
  // Drops every frame from the ONU already queued.
  virtual void clear() = 0;
  virtual void finish() {}
};

// The receive thread of one transport when the interface has no shared DPoE
// thread: DPoE OAM frames (no Key Exchange) from the ONU only. Any thread;
// the transport that made it owns it and stops it.
class Dpoe_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  struct Options {
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // shared: one value serves every thread
    std::string target;                                   // the ONU MAC
    std::uint16_t etype = 0xA8C8;
    int verbose = 0;
    common::Clock::duration timeout = std::chrono::hours(1);  // only shown in the start-up line
    common::Clock* clock = nullptr;
  };
  explicit Dpoe_Sniffer_Thread(Options o);
  ~Dpoe_Sniffer_Thread() override { stop(); }

  // "DPoE  " and the last 8 hex digits of the ONU MAC.
  std::string thread_name() const;
  void start_thread() { start(thread_name()); }

  // Built from the parsed ONU MAC and the interface MAC, never caller text.
  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 private:
  std::array<std::uint8_t, 6> onu_mac_{};
  std::string canonical_;  // the ONU MAC as lower-case colon text, or zeros
};

// Statistics of one side; times in microseconds. Immutable after construction.
struct DpoeTimeStats {
  std::uint64_t count = 0;
  std::uint64_t min_us = 0;  // 0: no sample yet
  std::uint64_t max_us = 0;
  std::uint64_t total_us = 0;
  std::uint64_t timeouts = 0;
};

// The kind of PDU a request sends (opcodes 1, 3, 9, 6; OamMessage: a raw
// OAM body 0x00 0x50, the message, one 0x00 byte).
enum class DpoePdu : std::uint8_t { Get, Set, FileTransfer, McastRegister, OamMessage };

// Sends DPoE frames to one ONU and times each send. Called by the holder of
// the ONU's gate; the statistics are locked. Any thread.
class DPoE_Send : public OAM_Send {
 public:
  // Replaces the socket (tests, benchmarks): true when the frame went out.
  using Transmit = std::function<bool(ByteView frame)>;

  DPoE_Send(OAM_Send::Params p, Transmit transmit = {});

  // The frame sent, or empty when it did not go out.
  Bytes send_frame(ByteView body, const std::string& desc = "", std::optional<uint8_t> subtype = std::nullopt) override;

  DpoeTimeStats stats() const;
  void clear_stats();

 private:
  Transmit transmit_;
  mutable std::mutex stats_m_;
  DpoeTimeStats stats_;
};

// (payload or nothing, rc) of one request: rc is 0xFF when no answer came
// (or nothing went out), 0x80 for an answer, 0xA0 for a multi-part answer
// with a part missing. `sent`: the frame went out. Immutable after
// construction.
struct DpoeFetch {
  std::optional<Bytes> payload;
  int rc = RC_TIMED_OUT;
  bool sent = false;
};

// One request to the ONU. Plain value.
struct DpoeRequest {
  DpoePdu pdu = DpoePdu::Get;
  ByteView tlvs{};  // the TLVs; the raw message for OamMessage
  std::string_view desc{};
  common::Clock::duration timeout = std::chrono::seconds(3);
  // False: the frame goes out and the gate is free at once.
  bool await_answer = true;
  bool frames_expected = true;  // false: a time-out is not counted
  ResponseType payload = ResponseType::DpoePayload;
  DpoeExpect expect{};
};

// The receive side of one transport, as the request engine reads it: the
// ONU's frames, and what an answer to the request in flight looks like.
// Everything but the statistics is called by the holder of the ONU's gate
// only; the statistics are locked.
class DPoE_Receive final : public AnswerSource {
 public:
  // With a stop token that can be asked, waits go in slices of at most
  // kStopPoll and a stop ends the wait as if no answer came.
  static constexpr common::Clock::duration kStopPoll = std::chrono::milliseconds(100);
  DPoE_Receive(std::string mac, std::shared_ptr<DpoeFrameSource> source, int verbose, common::Clock* clock,
               std::stop_token stop = {});
  ~DPoE_Receive() override { finish(); }
  DPoE_Receive(const DPoE_Receive&) = delete;
  DPoE_Receive& operator=(const DPoE_Receive&) = delete;

  // What the answer to the next request must look like.
  void expect(DpoeExpect e) { expect_ = std::move(e); }

  // AnswerSource: frames that do not match the expectation, and unknown
  // opcodes, are other; a multi-part marker makes a segment, cut before the
  // marker and, after segment 0, from its VDs (offset 22).
  void drain() override { clear_buffer(); }
  std::optional<Bytes> next_frame(common::Clock::time_point deadline, bool expected) override;
  AnswerPiece classify(Bytes frame, std::uint32_t tag) override;

  DeviceReply fetch_response_codes_bytes(ByteView payload) const {
    return parse_set_response_codes(payload, verbose_);
  }
  void clear_buffer();
  void finish();

  void record(std::optional<std::uint64_t> us, bool timed_out);
  DpoeTimeStats stats() const;
  void clear_stats();
  const std::string& mac() const { return mac_; }

 private:
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  std::string mac_;
  // Shared: the shared DPoE thread serves every ONU of the interface.
  std::shared_ptr<DpoeFrameSource> source_;
  int verbose_;
  common::Clock* clock_;
  std::stop_token stop_;
  DpoeExpect expect_;
  mutable std::mutex stats_m_;
  DpoeTimeStats stats_;
};

// (value, rc) of a Get of one leaf: rc 0 when the ONU answered the value,
// its response code when it answered one, 0xFF when it never answered.
// Immutable after construction.
struct DpoeValueRc {
  common::ReadResult value;
  int rc = 0;
};

// One result of a Get of several leaves, branch and leaf as the caller named
// them. `value`: the value (mapped through the entry's enum), empty, or no
// answer when the ONU sent a code instead (rc), the value could not be read
// whole (rc 0xA0) or it is missing from the enum. Immutable after
// construction.
struct DpoeAttrResult {
  nlohmann::ordered_json branch;
  nlohmann::ordered_json leaf;
  common::ReadResult value;
  int rc = 0;
};
struct DpoeAttrsRc {
  std::vector<DpoeAttrResult> results;
  int rc = RC_TIMED_OUT;
};

// (record copy, rc). Immutable after construction.
struct DpoeVersionRc {
  nlohmann::ordered_json ver;
  int rc = RC_TIMED_OUT;
};

// (list or null, rc): rules, MAC texts. Immutable after construction.
struct DpoeListRc {
  nlohmann::ordered_json list;  // null when nothing came
  int rc = RC_TIMED_OUT;
};

// (per-LLID and per-port (queue count, [sizes]) lists, rc); both null when
// either list is empty. Immutable after construction.
struct DpoeLlidQueueConfig {
  nlohmann::ordered_json llids;
  nlohmann::ordered_json ports;
  int rc = RC_TIMED_OUT;
};

// (rc, status, multicast LLID, unicast LLID). Immutable after construction.
struct DpoeMcastResult {
  int rc = RC_TIMED_OUT;
  int status = 0;
  std::uint16_t mcast_llid = 0;
  std::uint16_t ucast_llid = 0;
};

// What the transport asks of the ONU object that owns it. Any thread.
class DpoeOnuState {
 public:
  virtual ~DpoeOnuState() = default;
  virtual bool isAvailable() const = 0;
};

// The DPoE transport to one ONU. Any thread: the ONU's request engine
// serialises requests (its gate is held for the whole request and freed
// however it ends); the version record and the statistics are locked, and
// the record is handed out as a copy.
class DPoE_Messages {
 public:
  struct Options {
    std::string interface;
    std::string da;  // the ONU MAC
    std::uint16_t etype = 0xA8C8;
    int verbose = 0;
    common::Clock::duration timeout = std::chrono::hours(1);  // handed to an own sniffer, which only reports it
    // The shared DPoE thread; none starts an own Dpoe_Sniffer_Thread.
    std::shared_ptr<Global_Dpoe_Sniffer_Thread> global_sniffer;
    std::shared_ptr<TransmitSocket> socket;  // shared transmit socket; none opens one
    bool ensure_min = false;
    DpoeOnuState* onu = nullptr;  // not owned; outlives the transport
    // Needed for an own sniffer; made from `interface` when absent.
    std::shared_ptr<const MgmtInterface> mgmt_interface;
    common::Clock* clock = nullptr;
    // Seams for tests and benchmarks: replace the frame source and the socket.
    std::shared_ptr<DpoeFrameSource> source;
    DPoE_Send::Transmit transmit;
    // Once asked to stop, an answer awaited is given up within kStopPoll
    // (as if none came): the owner is going away.
    std::stop_token stop;
  };

  explicit DPoE_Messages(Options o);
  virtual ~DPoE_Messages();
  DPoE_Messages(const DPoE_Messages&) = delete;
  DPoE_Messages& operator=(const DPoE_Messages&) = delete;

  // Stops an own sniffer; the transport is not used afterwards.
  void finish();

  // One request: takes the ONU's gate (ERROR "Unable to send ... frame" and
  // nothing sent when it stays held), empties the ONU's store, sends and,
  // when asked, awaits the answer that matches `expect`, cut as `payload`
  // says. The gate is free again when this returns.
  DpoeFetch request(const DpoeRequest& r);

  // tree: a list of {"branch", "leaf"[, "enum"]}, names or codes.
  DpoeAttrsRc get_attributes(const nlohmann::ordered_json& tree, const NameRef& oc_type, std::uint32_t oc_id = 0,
                             int max_retries = 3);
  DpoeValueRc get_attribute(const NameRef& branch = "DPoE Attributes", const NameRef& leaf = "Device ID",
                            const NameRef& oc_type = "D-ONU", std::uint32_t oc_id = 0,
                            const nlohmann::ordered_json& enum_map = nullptr, bool multi_tlvs = false,
                            int max_retries = 3);
  // Sets answer as a DeviceReply: no_answer() when nothing was sent or no
  // answer came; failed() names every leaf the ONU refused and every entry
  // the encoder refused (code RC_NOT_ENCODED). Without resp_expected, an
  // answer with code 0x80 once the frame went out.
  DeviceReply set_attribute(const NameRef& branch, const NameRef& leaf, const nlohmann::ordered_json& value = 0,
                            const NameRef& oc_type = "D-ONU", std::uint32_t oc_id = 0,
                            common::Clock::duration timeout = std::chrono::seconds(3), bool resp_expected = true);
  // fields: a list of {"branch", "leaf", "value"}.
  DeviceReply set_attributes(const nlohmann::ordered_json& fields, const NameRef& oc_type = "D-ONU",
                             std::uint32_t oc_id = 0, common::Clock::duration timeout = std::chrono::seconds(3),
                             bool resp_expected = true);

  static std::vector<int> create_threshes_from_tq(int thresh_TQ, int thresh_count = 4);
  bool set_report_thresholds(std::uint32_t link = 0, int thresh_TQ = 2048, int thresh_count = 4,
                             const std::optional<std::vector<int>>& tq_list = std::nullopt);

  DpoeVersionRc get_onu_inventory_info(bool is_orvik = false);
  DpoeVersionRc get_fw_info();
  nlohmann::ordered_json version_record() const;

  DpoeListRc get_uni_port_mac_table(std::uint32_t port_num = 0, bool dynamic = true);
  // Lists of (queue count, [sizes]) as [count, [sizes...]]; null: [(1, [80])].
  DeviceReply set_llid_and_queue_config(const nlohmann::ordered_json& llid_queue_size_list = nullptr,
                                        const nlohmann::ordered_json& port_queue_size_list = nullptr);
  DpoeLlidQueueConfig get_llid_and_queue_config();

  // Port ingress rules.
  DeviceReply add_port_ingress_rule(const nlohmann::ordered_json& rule, std::uint32_t port_num = 0);
  DeviceReply delete_port_ingress_rule(const nlohmann::ordered_json& rule, std::uint32_t port_num = 0);
  DpoeListRc get_pon_port_ingress_rules(std::uint32_t port_num = 0);
  DpoeListRc get_uni_port_ingress_rules(std::uint32_t port_num = 0);

  DpoeMcastResult multicast_register(std::uint8_t action = 0, std::uint16_t mcast_llid = 0,
                                     std::uint16_t ucast_llid = 0);

  nlohmann::ordered_json get_oam_msg_stats() const;
  void clear_oam_msg_stats();

  const std::string& mac() const { return mac_; }
  int verbose() const { return verbose_; }
  const DpoeLookup& dpoe_lookup() const { return lookup_; }
  RequestEngine& request_engine() { return *engine_; }

 protected:
  // A resolved object type (0..7) from a name or a code; nullopt after an ERROR.
  std::optional<std::uint16_t> resolve_oc_type(const NameRef& oc_type) const;
  // Sends one Get (object context then descriptors) and fetches its answer,
  // matched to it; up to max_retries attempts while nothing comes.
  DpoeFetch get_with_retries(std::uint16_t oc_type, std::uint32_t oc_id, ByteView descriptors, int max_retries,
                             std::string_view desc, const std::function<void()>& on_timeout = {});
  DeviceReply send_set(std::uint16_t oc_type, std::uint32_t oc_id, ByteView tlvs, std::vector<AttrCode> refused,
                       std::string_view desc, common::Clock::duration timeout, bool resp_expected);
  DpoeListRc get_rules(std::uint16_t oc_type, std::uint32_t port_num, std::string_view op_name);
  DeviceReply rule_action(const nlohmann::ordered_json& rule, std::uint32_t port_num, std::string_view action);
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

 private:
  void fill_version(const std::vector<DpoeTlvRecord>& records, bool fw_info_only);

  std::string mac_;
  int verbose_;
  common::Clock* clock_;
  DpoeOnuState* onu_;
  DpoeLookup lookup_;
  std::unique_ptr<RequestEngine> engine_;
  std::unique_ptr<DPoE_Send> requests_;
  std::unique_ptr<DPoE_Receive> response_;
  mutable std::mutex ver_m_;
  nlohmann::ordered_json ver_;
};

// "2021.3.15" from a binary-coded-decimal date; a zero part is empty.
std::string format_mfg_date(const nlohmann::ordered_json& date);

}  // namespace wuro::dpoe
