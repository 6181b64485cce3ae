#pragma once
// The OLT-level PAXU operations the device objects call: named counter
// groups with release gating, fixed attribute groups, field writes, VLAN
// tag-list validation and inlet records, the OLT log table, bulk debug reads
// and two raw frames.
//
// Wuro_Paxu_Messages: any thread. Requests are serialised by the request
// gate of Paxu_Messages; the counter maps have their own lock, so a trim may
// run beside a read.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuro/lib/paxu/paxu_hw.h"
#include "wuro/lib/paxu/paxu_messages.h"

namespace wuro::paxu {

inline constexpr std::int64_t MIN_VLAN_ID = 0;
inline constexpr std::int64_t MAX_VLAN_ID = 4094;
inline constexpr std::int64_t MAX_PCP = 14;  // top nibble of a VID word: PCP 7, DEI 0
inline constexpr std::int64_t ANY_TAG = 0xFFFF;
inline constexpr std::int64_t NO_TAG = 0;

// One counter of a group: its display name, where it lives, and the lowest
// firmware release that has it ("" = every release). Immutable after construction.
struct PaxuCounter {
  std::string name;
  std::string branch;
  std::string leaf;
  std::string min_release;
};

// The built-in counter maps, in their display order.
const std::vector<PaxuCounter>& nni_port_counters();
const std::vector<PaxuCounter>& eth_chan_counters();
const std::vector<PaxuCounter>& pon_port_counters();
const std::vector<PaxuCounter>& ploam_counters();
const std::vector<PaxuCounter>& mpcp_counters();

// Tag operations on an inlet: tags to pop, and the three-entry set and push
// lists (empty when unused). Immutable after construction.
struct PaxuTagOps {
  std::int64_t pop = 0;
  std::vector<std::int64_t> set;
  std::vector<std::int64_t> push;
};

// `name` only names the value in the messages. The list holds JSON so that
// non-numeric entries can be refused as the caller gave them.
bool isTagListValid(std::string_view name, const nlohmann::ordered_json& list);
bool isTagOpsValid(const PaxuTagOps& ops, bool allowPCP = false);
// {"source", "tag_match", "tag_op_pop", "tag_op_set", "tag_op_push"}; nullopt
// when the match list or the operations are invalid.
std::optional<nlohmann::ordered_json> buildInlet(const nlohmann::ordered_json& source,
                                                 const nlohmann::ordered_json& match,
                                                 const std::optional<PaxuTagOps>& ops = std::nullopt,
                                                 bool allowPCP = false);

// An ONU serial (8 octets, as the OA decoder gives them) as one number: the
// vendor characters and the next four bytes, both big-endian. nullopt for
// any other length.
std::optional<std::uint64_t> onu_serial_to_u64(std::string_view serial);

// The OAM Information frame template: slow-protocol header, flags 0x0050,
// code 0, then the body. Empty for a source MAC that does not parse.
Bytes info_template(std::string_view src_mac, ByteView body);

// The EPON laser re-enable frame as it goes on the wire.
Bytes epon_laser_enable_frame(std::string_view olt_mac, std::string_view src_mac, std::string_view olt_pon_mac,
                              std::string_view onu_mac);

// (values, codes of the fields that failed). Immutable after construction.
struct PaxuValuesCodes {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  nlohmann::ordered_json codes = nlohmann::ordered_json::object();
};

// Flash fields sorted by key, with the code of the last Get (none when it
// was not answered). Immutable after construction.
struct PaxuFlashFields {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  std::optional<int> rc;
};

// Options with this transport's defaults: long sniffer time-out, tags on.
struct WuroPaxuMessagesOptions : PaxuMessagesOptions {
  WuroPaxuMessagesOptions() {
    sniffer_timeout = std::chrono::hours(1);
    cortagEn = true;
  }
};

using PaxuNames = std::optional<std::vector<std::string>>;

class Wuro_Paxu_Messages : public Paxu_Messages {
 public:
  explicit Wuro_Paxu_Messages(WuroPaxuMessagesOptions o);

  // Counter groups: {display name: value}, only values received. `names`
  // defaults to the whole map; names the map lacks are ignored. clear false
  // asks the OLT to keep the counters.
  nlohmann::ordered_json get_nni_port_stats(const PaxuNames& names = std::nullopt, bool clear = true);
  nlohmann::ordered_json get_eth_chan_stats(std::uint32_t instance = 0, const PaxuNames& names = std::nullopt,
                                            bool clear = true);
  // PON FEC Seconds is always read with clearing.
  nlohmann::ordered_json get_pon_port_stats(const PaxuNames& names = std::nullopt, bool clear = true);
  nlohmann::ordered_json get_pon_port_ploam_stats(bool clear = true);
  nlohmann::ordered_json get_pon_port_mpcp_stats(bool clear = true);
  nlohmann::ordered_json get_pon_link_stats(std::uint32_t link_id, const PaxuNames& names = std::nullopt,
                                            bool clear = true, std::string_view mode = "EPON");
  // Counters the firmware lacks; names absent are ignored.
  void trim_pon_port_stats(const std::vector<std::string>& names);
  void trim_pon_port_ploam_stats(const std::vector<std::string>& names);
  std::vector<PaxuCounter> pon_port_map() const;
  std::vector<PaxuCounter> ploam_map() const;

  // Attribute groups: records of the values received.
  nlohmann::ordered_json get_mpcp_link_fields(std::uint32_t link_id);
  nlohmann::ordered_json get_l2dom_vals(std::uint32_t domain_id = 0, const PaxuNames& names = std::nullopt);
  PaxuFlashFields get_flash_fields();
  nlohmann::ordered_json get_threshold_data();
  nlohmann::ordered_json get_temp_data();
  nlohmann::ordered_json get_olt_power_levels();
  nlohmann::ordered_json get_traf_profile_vals(std::uint32_t profile_id, const std::vector<std::string>& names);
  nlohmann::ordered_json get_link_ploam_vals(std::uint32_t link_id = 0, const PaxuNames& names = std::nullopt);
  PaxuValuesCodes get_base_link_ploam_vals(std::uint32_t link_id = 0, const PaxuNames& names = std::nullopt);
  nlohmann::ordered_json get_base_link_mpcp_vals(std::uint32_t link_id = 0, const PaxuNames& names = std::nullopt);
  // Index to entry, ordered by index; nullopt when unanswered.
  std::optional<nlohmann::ordered_json> logGet();

  // Field writes: without an id the object is created under its parent and
  // written in the same request. Keys the operation does not know are ignored.
  // The reply's instance() is the object written (the id given, or the one
  // created); codes_by_key with the field keys gives the codes by key.
  DeviceReply set_gpon_link_fields(std::optional<std::uint32_t> id, const nlohmann::ordered_json& values);
  DeviceReply set_epon_link_fields(std::optional<std::uint32_t> id, const nlohmann::ordered_json& values);
  DeviceReply set_mcast_link_fields(std::optional<std::uint32_t> id, const nlohmann::ordered_json& values);
  DeviceReply set_hbx_link_fields(std::optional<std::uint32_t> id, const nlohmann::ordered_json& values);
  DeviceReply set_proto_filter_fields(std::optional<std::uint32_t> id, const nlohmann::ordered_json& values);

  // The new link's id; 0 when it had to be removed again; nullopt when the
  // create failed.
  std::optional<std::uint32_t> create_mcast_pon_link(PaxuStore config = PaxuStore::ram);

  // Hands the frame to the send side's socket, bypassing the request gate.
  bool send_epon_laser_enable(std::string_view olt_pon_mac, std::string_view onu_mac);

  // Hardware access: the free functions of paxu_hw.h on this transport.
  std::vector<std::uint32_t> send_reg_read_req(std::uint32_t address, std::uint32_t count = 1) {
    return paxu::send_reg_read_req(*this, address, count);
  }
  std::vector<std::uint32_t> send_serdes_read_req(std::uint32_t address, std::uint32_t count = 1) {
    return paxu::send_serdes_read_req(*this, address, count);
  }
  bool send_reg_write_req(std::uint32_t address, std::uint32_t value) {
    return paxu::send_reg_write_req(*this, address, value);
  }
  bool send_serdes_write_req(std::uint32_t address, std::uint32_t value) {
    return paxu::send_serdes_write_req(*this, address, value);
  }
  std::vector<std::vector<std::uint32_t>> send_dpram_read_req(std::uint32_t ctrl_reg, std::uint32_t select,
                                                              std::uint32_t entry, std::uint32_t width = 4,
                                                              std::uint32_t count = 1) {
    return paxu::send_dpram_read_req(*this, ctrl_reg, select, entry, width, count);
  }
  std::vector<std::vector<std::uint32_t>> dpram_read_req(std::string_view block, std::string_view select,
                                                         std::uint32_t entry, std::uint32_t count = 1) {
    return paxu::dpram_read_req(*this, block, select, entry, count);
  }
  bool send_dpram_write_req(std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry,
                            const std::vector<std::uint32_t>& words) {
    return paxu::send_dpram_write_req(*this, ctrl_reg, select, entry, words);
  }

  // Bulk debug reads: {object type: {instance: {attribute: value}}}. Secret
  // attributes are never read.
  nlohmann::ordered_json bulkObjGet(std::string_view type = "Device", std::uint32_t instance = 0,
                                    const nlohmann::ordered_json& pon_mode = nullptr, bool statistics = false);
  nlohmann::ordered_json bulkInfoGet(const nlohmann::ordered_json& pon_mode = nullptr);
  nlohmann::ordered_json bulkStatsGet(const nlohmann::ordered_json& instances = nullptr,
                                      const nlohmann::ordered_json& pon_mode = nullptr);
  nlohmann::ordered_json getInstanceDict();
  // {object type: [instances]} in reading order.
  static nlohmann::ordered_json getDefaultObjectInstances();
  static nlohmann::ordered_json updateObjectInstances(nlohmann::ordered_json instances,
                                                      const nlohmann::ordered_json& info);

 private:
  bool release_at_least(const std::string& release) const;
  std::vector<PaxuCounter> gated(const std::vector<PaxuCounter>& map) const;
  DeviceReply write_fields(const std::vector<std::pair<std::string, std::string>>& table, std::string_view object,
                           std::string_view parent, std::optional<std::uint32_t> id,
                           const nlohmann::ordered_json& values);
  // Without touching the warning state; the bulk callers own it.
  nlohmann::ordered_json obj_get(std::string_view type, std::uint32_t instance, const nlohmann::ordered_json& pon_mode,
                                 bool statistics);

  const std::string olt_mac_;
  mutable std::mutex maps_m_;  // the two trimmable maps
  std::vector<PaxuCounter> pon_port_map_;
  std::vector<PaxuCounter> ploam_map_;
};

}  // namespace wuro::paxu
