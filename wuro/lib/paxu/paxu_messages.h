#pragma once
// The PAXU request API towards one OLT: Get and Set of attributes by name,
// object creation and deletion, switching-domain inlet actions, the OLT's
// details of a failed request, file-transfer requests and the remote
// command-line data stream. Owns the OLT's request engine (gate, correlation
// tag, deadline, multi-part joining) and the transport sides Paxu_Send and
// Paxu_Response. Every request is one call that returns one reply.
//
// Paxu_Messages: any thread. The gate serialises requests, so one request
// and its answer are in flight per OLT; the data stream bypasses it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "wuro/lib/device_reply.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/paxu_transport.h"
#include "wuro/lib/request_engine.h"

namespace wuro::paxu {

inline constexpr std::uint32_t STAG_TPID = 0x88A8;
inline constexpr std::uint32_t CTAG_TPID = 0x8100;
inline constexpr std::uint32_t MAX_CORTAG = 0x7FFFFFFF;
inline constexpr std::uint32_t LAST_CREATED_INST = 0x7FFFFFFF;

// File-transfer PDUs (the payload behind the File Transfer opcode).
namespace file_xfer {
inline constexpr std::uint8_t WRITE_REQUEST = 1, DATA = 2, ACK = 3;
inline constexpr int OK = 0, UNDEFINED = 1, BAD_BLOCK = 7, TIMEOUT = 8;
inline constexpr std::size_t kBlockSize = 1170;
// Opcode 1 and the name's Latin-1 bytes (no length, no terminator); nullopt
// for a name that is not Latin-1.
std::optional<Bytes> write_request(std::string_view file_name);
Bytes data(std::uint16_t block, ByteView bytes);
Bytes ack(std::uint16_t block, std::uint8_t code);
// The Ack reply after its opcode byte; fields cut short read as 0.
struct AckRsp {
  std::uint16_t block = 0;
  std::uint8_t code = 0;
};
AckRsp ack_rsp(ByteView after_opcode);
}  // namespace file_xfer

// Construction arguments. Immutable after construction.
struct PaxuMessagesOptions {
  std::string interface;
  std::string olt_mac;
  std::uint16_t etype = 0xA8C8;
  int verbose = 0;
  common::Clock::duration sniffer_timeout = std::chrono::hours(4);
  bool cortagEn = false;
  std::shared_ptr<FrameSource> global_sniffer;          // shared: the interface's PAXU thread
  std::shared_ptr<TransmitSocket> socket;               // shared: the interface's transmit socket
  std::shared_ptr<const MgmtInterface> mgmt_interface;  // for an own receive thread
  bool ensure_min = false;
  // Shared: one codec-table source per interface (GlobalSniffers keeps it).
  std::shared_ptr<const PaxuDecodeEncodeLookup> codec_source;
  common::Clock* clock = nullptr;
  Paxu_Send::Transmit transmit;            // replaces the socket (tests, benchmark)
  std::optional<std::uint32_t> first_cortag;  // default: random in 1..MAX_CORTAG
};

// One attribute of a multi-attribute Get. `clear` exactly false asks the
// OLT to read a statistic without clearing it. Immutable after construction.
struct PaxuGetItem {
  nlohmann::ordered_json branch;
  nlohmann::ordered_json leaf;
  const CodeToName* enumeration = nullptr;
  std::optional<bool> clear;
};

// Immutable after construction.
struct PaxuGetItemResult {
  nlohmann::ordered_json branch;  // as given
  nlohmann::ordered_json leaf;    // as given
  common::ReadResult value;
  std::optional<int> rc;  // a code other than 0x80
};

// The codes of a set_attributes or create_set_attributes reply keyed as the
// caller named its attributes, in the order of `keys`: each key is an entry
// of the request ({"branch", "leaf", ...}) or a bare leaf (on any branch),
// and is paired with the first code not yet taken of the attribute it names,
// as answers may list codes in another order or leave one out. The leaf as
// given is the key; keys without a code are left out. A create's own code
// (first in its reply) comes first, keyed "Action Create".
std::vector<std::pair<nlohmann::ordered_json, int>> codes_by_key(const DeviceReply& reply,
                                                                 const nlohmann::ordered_json& keys);

// The kinds of request the engine sends for an OLT.
enum class PaxuKind : std::uint8_t { get, set, read_hw, write_hw, file_transfer };
// The correlation tag of a Get or Set (when tags are on): a fresh one, or
// the one of the request before it (the details query of a failed request).
enum class PaxuTag : std::uint8_t { next, repeat };

class Paxu_Messages {
 public:
  explicit Paxu_Messages(PaxuMessagesOptions o);
  // Virtual: Wuro_Paxu_Messages derives from it.
  virtual ~Paxu_Messages();
  Paxu_Messages(const Paxu_Messages&) = delete;
  Paxu_Messages& operator=(const Paxu_Messages&) = delete;

  void finish();
  void set_version(std::string version);
  // As set_version last gave it.
  std::string olt_version() const;
  const PaxuCodecTable& get_decode_encode_dict() { return codecs_.table(); }
  void change_timeout_warnings(bool state = false);
  void clear_timeout_warnings();
  void enable_cortag(bool flag = true);
  bool cortagEn() const { return cortag_en_.load(); }
  // Takes the gate (the tag moves only while it is held), advances the tag
  // and returns it; 0 when the gate stayed held.
  std::uint32_t next_cortag();
  // The tag given out last: the one the awaited answer must carry.
  std::uint32_t expected_cortag() const { return engine_.last_tag(); }
  static std::vector<std::uint32_t> build_tag_list(std::optional<std::uint32_t> tpid1 = {},
                                                   std::optional<std::uint32_t> vid1 = {},
                                                   std::optional<std::uint32_t> tpid2 = {},
                                                   std::optional<std::uint32_t> vid2 = {},
                                                   std::optional<std::uint32_t> tpid3 = {},
                                                   std::optional<std::uint32_t> vid3 = {},
                                                   std::optional<std::uint32_t> tpid4 = {},
                                                   std::optional<std::uint32_t> vid4 = {});
  nlohmann::ordered_json get_paxu_msg_stats() const;
  void clear_paxu_msg_stats();

  // The value, or the OLT's code for the attribute (error_rc); no_answer()
  // when not answered, also for a branch, leaf or type that does not resolve.
  DeviceReply get_attribute(const nlohmann::ordered_json& branch, const nlohmann::ordered_json& leaf,
                            const nlohmann::ordered_json& object_type, std::uint32_t instance = 0,
                            PaxuStore config = PaxuStore::ram, const CodeToName* enumeration = nullptr,
                            common::Clock::duration timeout = std::chrono::seconds(3));
  std::vector<PaxuGetItemResult> get_attributes(const std::vector<PaxuGetItem>& items,
                                                const nlohmann::ordered_json& object_type, std::uint32_t instance = 0,
                                                PaxuStore config = PaxuStore::ram,
                                                common::Clock::duration timeout = std::chrono::seconds(3));
  // The answer's codes in wire order; no_answer() when not answered or not
  // sent (nothing to encode).
  DeviceReply set_attribute(const nlohmann::ordered_json& branch, const nlohmann::ordered_json& leaf,
                            const nlohmann::ordered_json& value, const nlohmann::ordered_json& object_type,
                            std::uint32_t instance = 0, PaxuStore config = PaxuStore::ram,
                            common::Clock::duration timeout = std::chrono::seconds(3));
  // `entries`: [{"branch", "leaf", "value"}]; entries that cannot be encoded
  // are left out of the request. attrs() holds the answer's codes in wire
  // order; codes_by_key pairs them with the entries.
  DeviceReply set_attributes(const nlohmann::ordered_json& entries, const nlohmann::ordered_json& object_type,
                             std::uint32_t instance = 0, PaxuStore config = PaxuStore::ram,
                             common::Clock::duration timeout = std::chrono::seconds(3));
  // Creates a `new_type` object under the parent and sets `entries` on it in
  // one request. instance() is the new object's; attrs() starts with the
  // create's code (0x80 when the new instance came back, else the OLT's code
  // for the create, else 0xA0), then the answer's other codes in wire order.
  // ok() only with the new instance.
  DeviceReply create_set_attributes(const nlohmann::ordered_json& parent_type, std::uint32_t parent_instance,
                                    const nlohmann::ordered_json& entries, const nlohmann::ordered_json& new_type,
                                    PaxuStore config = PaxuStore::ram,
                                    common::Clock::duration timeout = std::chrono::seconds(3));

  // A Set of Generic "Action Create" on the parent's instance 0: the new
  // instance and code 0x80, or the OLT's code (refused() with 0x86 for an
  // object type this library does not know; nothing is sent).
  DeviceReply create_object(std::string_view object_type, std::string_view parent_type,
                            PaxuStore config = PaxuStore::ram);
  // A Set of Generic "Action Delete" on the object; "Not Found" counts as
  // deleted (its code becomes 0x80).
  DeviceReply delete_object(std::string_view object_type, std::uint32_t id, bool provide_rc_list = false,
                            PaxuStore config = PaxuStore::ram);
  DeviceReply create_traffic_profile(PaxuStore config = PaxuStore::ram);
  DeviceReply create_traffic_control(PaxuStore config = PaxuStore::ram);
  DeviceReply create_l2sd(PaxuStore config = PaxuStore::ram);
  DeviceReply create_protocol_filter(PaxuStore config = PaxuStore::ram);
  DeviceReply create_pon_link(PaxuStore config = PaxuStore::ram);
  DeviceReply create_eth_chan(PaxuStore config = PaxuStore::ram);
  DeviceReply delete_traffic_profile(std::uint32_t id, bool provide_rc_list = false);
  DeviceReply delete_traffic_control(std::uint32_t id, bool provide_rc_list = false);
  DeviceReply delete_l2sd(std::uint32_t id, bool provide_rc_list = false);
  DeviceReply delete_protocol_filter(std::uint32_t id, bool provide_rc_list = false);
  DeviceReply delete_pon_link(std::uint32_t id, bool provide_rc_list = true);
  DeviceReply delete_eth_chan(std::uint32_t id, bool provide_rc_list = false);

  // Inlet actions on switching domain `l2sd_id`; tags as build_tag_list.
  DeviceReply add_l2sd_inlet_table_entry_eth_chan(std::uint32_t l2sd_id, std::uint32_t channel_id,
                                                  const std::vector<std::uint32_t>& tag_match = {},
                                                  std::uint32_t pop = 0, const std::vector<std::uint32_t>& tag_set = {},
                                                  const std::vector<std::uint32_t>& tag_push = {},
                                                  PaxuStore config = PaxuStore::ram);
  DeviceReply add_l2sd_inlet_table_entry_pon_link(std::uint32_t l2sd_id, std::uint32_t pon_link_id,
                                                  const std::vector<std::uint32_t>& tag_match = {},
                                                  std::uint32_t pop = 0, const std::vector<std::uint32_t>& tag_set = {},
                                                  const std::vector<std::uint32_t>& tag_push = {},
                                                  PaxuStore config = PaxuStore::ram);
  DeviceReply remove_l2sd_inlet_table_entry_eth_chan(std::uint32_t l2sd_id, std::uint32_t channel_id,
                                                     const std::vector<std::uint32_t>& tag_match = {},
                                                     std::uint32_t pop = 0,
                                                     const std::vector<std::uint32_t>& tag_set = {},
                                                     const std::vector<std::uint32_t>& tag_push = {},
                                                     PaxuStore config = PaxuStore::ram);
  DeviceReply remove_l2sd_inlet_table_entry_pon_link(std::uint32_t l2sd_id, std::uint32_t pon_link_id,
                                                     const std::vector<std::uint32_t>& tag_match = {},
                                                     std::uint32_t pop = 0,
                                                     const std::vector<std::uint32_t>& tag_set = {},
                                                     const std::vector<std::uint32_t>& tag_push = {},
                                                     PaxuStore config = PaxuStore::ram);
  // `inlet`: {"source", "tag_match", "tag_op_pop", "tag_op_set", "tag_op_push"}.
  DeviceReply remove_l2sd_inlet_table_entry(std::uint32_t l2sd_id, const nlohmann::ordered_json& inlet,
                                            PaxuStore config = PaxuStore::ram);

  // Details of the request that just failed: takes the gate, then repeats
  // that request's correlation tag.
  DeviceReply get_paxu_details();

  // The OLT's acknowledgement code (0 is success) in codes(); no answer, or
  // refused() with code 1 for a name that is not Latin-1 text.
  DeviceReply file_transfer_write(std::string_view file_name);
  std::pair<int, std::uint16_t> file_transfer_data(std::uint16_t block, ByteView bytes);
  int file_transfer_ack(std::uint8_t code = 0);

  bool send_data_stream(std::string_view text);
  std::vector<std::string> get_data_stream(common::Clock::duration timeout = {});

  // The engine's requests. open_exchange() holds the OLT's gate for
  // requests that must follow one another with nothing between (a failed
  // Set and its details query); nullopt, with an ERROR naming `what`, when
  // it stayed held for 75 s. Dropping the exchange frees the gate, whether
  // or not an answer was read.
  std::optional<Exchange> open_exchange(std::string_view what = "request");
  // Sends one request inside `ex` without reading its answer; false when it
  // did not go out.
  bool send_request(Exchange& ex, PaxuKind kind, ByteView tlvs, PaxuStore config = PaxuStore::ram,
                    std::string_view desc = "", PaxuTag tag = PaxuTag::next);
  // One request inside `ex` and its answer (one deadline for the whole answer).
  RawReply request(Exchange& ex, PaxuKind kind, ByteView tlvs, common::Clock::duration timeout,
                   PaxuStore config = PaxuStore::ram, std::string_view desc = "", PaxuTag tag = PaxuTag::next,
                   bool frames_expected = true);
  // One request in one call: the gate, the request and its answer.
  RawReply request(PaxuKind kind, ByteView tlvs, common::Clock::duration timeout, PaxuStore config = PaxuStore::ram,
                   std::string_view desc = "");

  // The transport sides: the receive side for the OLT object's events, the
  // send side for raw frames (its requests need an Exchange).
  Paxu_Response& response() { return *response_; }
  Paxu_Send& send() { return *send_; }
  const PaxuLookup& paxu_lookup() const { return lookup_; }

 private:
  struct SetOutcome {
    RawReply raw;
    DeviceReply reply;  // the codes of the answer
  };
  std::optional<std::uint16_t> resolve_object(const nlohmann::ordered_json& t) const;
  std::optional<std::pair<std::uint8_t, std::uint16_t>> resolve_attr(const nlohmann::ordered_json& branch,
                                                                      const nlohmann::ordered_json& leaf) const;
  // One attribute's Get; inside `ex` when given, else in its own exchange.
  DeviceReply get_one(Exchange* ex, std::uint8_t branch, std::uint16_t leaf, std::uint16_t type, std::uint32_t instance,
                      PaxuStore config, const CodeToName* enumeration, common::Clock::duration timeout, PaxuTag tag,
                      const std::string& desc);
  DeviceReply set_reply(const nlohmann::ordered_json& branch, const nlohmann::ordered_json& leaf,
                        const nlohmann::ordered_json& value, const nlohmann::ordered_json& object_type,
                        std::uint32_t instance, PaxuStore config, common::Clock::duration timeout);
  // Sends a Set and reads its codes; a failure's details query runs in the
  // same exchange, so no other request comes between.
  SetOutcome set_exchange(ByteView tlvs, PaxuStore config, common::Clock::duration timeout, const std::string& desc);
  DeviceReply details(Exchange& ex);
  void log_details(Exchange& ex);
  DeviceReply file_exchange(ByteView pdu, common::Clock::duration timeout, std::uint16_t* block);
  DeviceReply inlet_action(bool add, std::uint16_t source_type, std::uint32_t l2sd_id, std::uint32_t source_id,
                           const nlohmann::ordered_json& inlet, PaxuStore config, bool log_result);

  PaxuMessagesOptions o_;
  PaxuLookup lookup_;
  PaxuCodecChoice codecs_;
  RequestEngine engine_;
  std::atomic<bool> cortag_en_;
  std::unique_ptr<Paxu_Response> response_;
  std::unique_ptr<Paxu_Send> send_;
};

}  // namespace wuro::paxu
