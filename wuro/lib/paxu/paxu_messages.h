#pragma once
// The PAXU request API towards one OLT: Get and Set of attributes by name,
// object creation and deletion, switching-domain inlet actions, the OLT's
// details of a failed request, file-transfer requests and the remote
// command-line data stream. Owns the transport of Paxu_Send/Paxu_Response
// and the one request gate of the OLT.
//
// Paxu_Messages: any thread. The gate serialises requests, so one request
// and its answer are in flight per OLT; the data stream bypasses it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "wuro/lib/paxu/paxu_decode_encode_lookup.h"
#include "wuro/lib/paxu/paxu_transport.h"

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
  double sniffer_timeout = 14400;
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

// Codes keyed by the leaf as given (the Action Create code first, for a
// create). Immutable after construction.
struct PaxuSetAttrsResult {
  bool ok = false;
  std::vector<std::pair<nlohmann::ordered_json, int>> codes;
  std::optional<std::uint32_t> instance;  // create_set_attributes only
};

// Immutable after construction.
struct PaxuCreateResult {
  std::optional<std::uint32_t> instance;
  std::optional<int> rc;  // 0x80 when created; none without an answer
};

class Paxu_Messages : public PaxuTransportOwner {
 public:
  explicit Paxu_Messages(PaxuMessagesOptions o);
  ~Paxu_Messages() override;
  Paxu_Messages(const Paxu_Messages&) = delete;
  Paxu_Messages& operator=(const Paxu_Messages&) = delete;

  void finish();
  void set_version(std::string version);
  // As set_version last gave it.
  std::string olt_version() const;
  const PaxuCodecTable& get_decode_encode_dict() override;
  void change_timeout_warnings(bool state = false);
  void clear_timeout_warnings();
  void enable_cortag(bool flag = true) { cortag_en_ = flag; }
  std::uint32_t next_cortag() override;
  std::uint32_t expected_cortag() const override;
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

  PaxuValueRc get_attribute(const nlohmann::ordered_json& branch, const nlohmann::ordered_json& leaf,
                            const nlohmann::ordered_json& object_type, std::uint32_t instance = 0,
                            std::string_view config = "RAM", const CodeToName* enumeration = nullptr,
                            double timeout = 3);
  std::vector<PaxuGetItemResult> get_attributes(const std::vector<PaxuGetItem>& items,
                                                const nlohmann::ordered_json& object_type, std::uint32_t instance = 0,
                                                std::string_view config = "RAM", double timeout = 3);
  PaxuSetResult set_attribute(const nlohmann::ordered_json& branch, const nlohmann::ordered_json& leaf,
                              const nlohmann::ordered_json& value, const nlohmann::ordered_json& object_type,
                              std::uint32_t instance = 0, std::string_view config = "RAM", double timeout = 3);
  // `entries`: [{"branch", "leaf", "value"}]. Codes are paired with entries
  // by branch and leaf.
  PaxuSetAttrsResult set_attributes(const nlohmann::ordered_json& entries, const nlohmann::ordered_json& object_type,
                                    std::uint32_t instance = 0, std::string_view config = "RAM", double timeout = 3);
  PaxuSetAttrsResult create_set_attributes(const nlohmann::ordered_json& parent_type, std::uint32_t parent_instance,
                                           const nlohmann::ordered_json& entries,
                                           const nlohmann::ordered_json& new_type, std::string_view config = "RAM",
                                           double timeout = 3);

  // A Set of Generic "Action Create" on the parent's instance 0.
  PaxuCreateResult create_object(std::string_view object_type, std::string_view parent_type,
                                 std::string_view config = "RAM");
  // A Set of Generic "Action Delete" on the object; "Not Found" counts as
  // deleted (its code becomes 0x80).
  PaxuSetResult delete_object(std::string_view object_type, std::uint32_t id, bool provide_rc_list = false,
                              std::string_view config = "RAM");
  PaxuCreateResult create_traffic_profile(std::string_view config = "RAM");
  PaxuCreateResult create_traffic_control(std::string_view config = "RAM");
  PaxuCreateResult create_l2sd(std::string_view config = "RAM");
  PaxuCreateResult create_protocol_filter(std::string_view config = "RAM");
  PaxuCreateResult create_pon_link(std::string_view config = "RAM");
  PaxuCreateResult create_eth_chan(std::string_view config = "RAM");
  PaxuSetResult delete_traffic_profile(std::uint32_t id, bool provide_rc_list = false);
  PaxuSetResult delete_traffic_control(std::uint32_t id, bool provide_rc_list = false);
  PaxuSetResult delete_l2sd(std::uint32_t id, bool provide_rc_list = false);
  PaxuSetResult delete_protocol_filter(std::uint32_t id, bool provide_rc_list = false);
  PaxuSetResult delete_pon_link(std::uint32_t id, bool provide_rc_list = true);
  PaxuSetResult delete_eth_chan(std::uint32_t id, bool provide_rc_list = false);

  // Inlet actions on switching domain `l2sd_id`; tags as build_tag_list.
  PaxuSetResult add_l2sd_inlet_table_entry_eth_chan(std::uint32_t l2sd_id, std::uint32_t channel_id,
                                                    const std::vector<std::uint32_t>& tag_match = {},
                                                    std::uint32_t pop = 0,
                                                    const std::vector<std::uint32_t>& tag_set = {},
                                                    const std::vector<std::uint32_t>& tag_push = {},
                                                    std::string_view config = "RAM");
  PaxuSetResult add_l2sd_inlet_table_entry_pon_link(std::uint32_t l2sd_id, std::uint32_t pon_link_id,
                                                    const std::vector<std::uint32_t>& tag_match = {},
                                                    std::uint32_t pop = 0,
                                                    const std::vector<std::uint32_t>& tag_set = {},
                                                    const std::vector<std::uint32_t>& tag_push = {},
                                                    std::string_view config = "RAM");
  PaxuSetResult remove_l2sd_inlet_table_entry_eth_chan(std::uint32_t l2sd_id, std::uint32_t channel_id,
                                                       const std::vector<std::uint32_t>& tag_match = {},
                                                       std::uint32_t pop = 0,
                                                       const std::vector<std::uint32_t>& tag_set = {},
                                                       const std::vector<std::uint32_t>& tag_push = {},
                                                       std::string_view config = "RAM");
  PaxuSetResult remove_l2sd_inlet_table_entry_pon_link(std::uint32_t l2sd_id, std::uint32_t pon_link_id,
                                                       const std::vector<std::uint32_t>& tag_match = {},
                                                       std::uint32_t pop = 0,
                                                       const std::vector<std::uint32_t>& tag_set = {},
                                                       const std::vector<std::uint32_t>& tag_push = {},
                                                       std::string_view config = "RAM");
  // `inlet`: {"source", "tag_match", "tag_op_pop", "tag_op_set", "tag_op_push"}.
  PaxuSetResult remove_l2sd_inlet_table_entry(std::uint32_t l2sd_id, const nlohmann::ordered_json& inlet,
                                              std::string_view config = "RAM");

  // Details of the request that just failed; takes the gate itself.
  PaxuValueRc get_paxu_details();
  void log_paxu_details() override;

  int file_transfer_write(std::string_view file_name);
  std::pair<int, std::uint16_t> file_transfer_data(std::uint16_t block, ByteView bytes);
  int file_transfer_ack(std::uint8_t code = 0);

  bool send_data_stream(std::string_view text);
  std::vector<std::string> get_data_stream(double timeout = 0);

  // The transport sides, for the OLT object and tests.
  Paxu_Response& response() { return *response_; }
  Paxu_Send& send() { return *send_; }

  // PaxuTransportOwner.
  ReqPending& reqPending() override { return gate_; }
  bool cortagEn() const override { return cortag_en_.load(); }
  const PaxuLookup& paxu_lookup() const override { return lookup_; }

 private:
  struct Exchange {
    std::optional<Bytes> body;  // none: not sent, or no answer
    PaxuCodesResult codes;
  };
  std::optional<std::uint16_t> resolve_object(const nlohmann::ordered_json& t) const;
  std::optional<std::pair<std::uint8_t, std::uint16_t>> resolve_attr(const nlohmann::ordered_json& branch,
                                                                      const nlohmann::ordered_json& leaf) const;
  PaxuValueRc get_locked(std::uint8_t branch, std::uint16_t leaf, std::uint16_t type, std::uint32_t instance,
                         std::string_view config, const CodeToName* enumeration, double timeout, bool gate_held,
                         const std::string& desc);
  // Sends a Set and reads its codes; the details query of a failure runs
  // before the gate is released.
  Exchange set_exchange(ByteView tlvs, std::string_view config, double timeout, const std::string& desc);
  int file_exchange(ByteView pdu, double timeout, std::uint16_t* block);
  PaxuSetResult inlet_action(bool add, std::uint16_t source_type, std::uint32_t l2sd_id, std::uint32_t source_id,
                             const nlohmann::ordered_json& inlet, std::string_view config, bool log_result);

  PaxuMessagesOptions o_;
  PaxuLookup lookup_;
  ReqPending gate_;
  std::atomic<bool> cortag_en_;
  mutable std::mutex m_;  // cortag_, olt_version_, table_
  std::uint32_t cortag_;
  std::string olt_version_;
  const PaxuCodecTable* table_ = nullptr;
  std::unique_ptr<Paxu_Response> response_;
  std::unique_ptr<Paxu_Send> send_;
};

}  // namespace wuro::paxu
