#pragma once
// The DPoE transport every EPON ONU object owns: DPoE_Messages with the
// counter groups under the controller's counter names, raw OAM and DPoE
// passthrough for diagnostic tools, and bulk reads that walk every object of
// the ONU (D-ONU, PON port, user ports, links, queues, multicast links).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuro/lib/dpoe/dpoe_engine.h"

namespace wuro::dpoe {

// One entry of a key table: the result key and its leaf. Immutable.
struct DpoeKeyLeaf {
  std::string_view key;
  std::uint8_t branch;  // 0xD7, 0xB7 or 0x07
  std::string_view leaf;
};

// One bulk type: its object context and key tables. Immutable.
struct DpoeBulkType {
  std::string_view name;         // "D-ONU", "Network Port", ...
  std::string_view object_type;  // the object context name
  std::span<const DpoeKeyLeaf> config;
  std::span<const DpoeKeyLeaf> stats;
};

// The bulk types in the order the whole-ONU reads visit them.
std::span<const DpoeBulkType> dpoe_bulk_types();
const DpoeBulkType* find_bulk_type(std::string_view name);

// Counter groups.
std::span<const DpoeKeyLeaf> frame_size_counters();
std::span<const DpoeKeyLeaf> cast_counters();
std::span<const DpoeKeyLeaf> pon_counters_first();
std::span<const DpoeKeyLeaf> pon_counters_second();
std::span<const DpoeKeyLeaf> enet_counters();

// (counters, rc of the last Get); empty when nothing came. Immutable.
struct DpoeCounters {
  nlohmann::ordered_json counters = nlohmann::ordered_json::object();
  int rc = RC_TIMED_OUT;
};

// The object id of a bulk instance: a number, or for the queue types a pair
// [link or port, queue] as owner << 16 | first << 8 | second. nullopt for
// anything else.
std::optional<std::uint32_t> bulk_object_id(std::string_view bulk_type, const nlohmann::ordered_json& inst);
// The key an instance is filed under in bulk results: "3", or "(0, 1)".
std::string bulk_instance_key(const nlohmann::ordered_json& inst);

// Any thread, as DPoE_Messages: every read takes the transport's gate, so a
// whole-ONU read is many requests in a row that others may interleave with.
class Wuro_Dpoe_Messages : public DPoE_Messages {
 public:
  explicit Wuro_Dpoe_Messages(Options o) : DPoE_Messages(std::move(o)) {}

  DpoeCounters get_uni_pkt_counters(std::uint32_t port = 0);
  DpoeCounters get_onu_pon_pkt_counters();
  DpoeCounters get_onu_link_pkt_counters(std::uint32_t lidx = 0);
  DpoeCounters get_uni_xcast_counters(std::uint32_t port = 0);
  DpoeCounters get_onu_pon_xcast_counters();
  DpoeCounters get_pon_counters(const NameRef& oc_type, std::uint32_t oc_id = 0, bool suppress_zeroes = true);
  DpoeCounters get_onu_pon_counters(bool suppress_zeroes = true);
  DpoeCounters get_onu_link_counters(std::uint32_t lidx, bool suppress_zeroes = true);
  DpoeCounters get_enet_counters(const NameRef& oc_type, std::uint32_t oc_id = 0, bool suppress_zeroes = true);
  DpoeCounters get_onu_uni_counters(std::uint32_t port = 0, bool suppress_zeroes = true);

  // The answer from its OAM code on, in the request's form: bytes for bytes;
  // for text (hexadecimal, blanks ignored) upper-case hexadecimal, spaced
  // when the request was. Null on any failure, and always with timeout <= 0.
  std::optional<Bytes> sendOamRequestPassthru(ByteView msg, common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<std::string> sendOamRequestPassthru(std::string_view msg,
                                                    common::Clock::duration timeout = std::chrono::seconds(3));
  // req_type 1 (Get) or 3 (Set); tlvs start with the object context. The
  // answer after its opcode when it is the matching response.
  std::optional<Bytes> sendDpoeRequestPassthru(int req_type, ByteView tlvs,
                                               common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<std::string> sendDpoeRequestPassthru(int req_type, std::string_view tlvs,
                                                     common::Clock::duration timeout = std::chrono::seconds(3));

  // {bulk type: {instance key: {key: value}}}.
  nlohmann::ordered_json bulkObjGet(std::string_view objTypeStr = "D-ONU",
                                    const nlohmann::ordered_json& inst = 0);
  nlohmann::ordered_json bulkObjConfigGet(std::string_view objTypeStr = "D-ONU",
                                          const nlohmann::ordered_json& inst = 0) {
    return bulkObjGet(objTypeStr, inst);
  }
  nlohmann::ordered_json bulkObjStatsGet(std::string_view objTypeStr = "D-ONU",
                                         const nlohmann::ordered_json& inst = 0);
  nlohmann::ordered_json getOnuInstanceDict();
  nlohmann::ordered_json bulkInfoGet();
  nlohmann::ordered_json bulkConfigGet(const nlohmann::ordered_json& instDict = nullptr);
  nlohmann::ordered_json bulkStatsGet(const nlohmann::ordered_json& instDict = nullptr,
                                      const nlohmann::ordered_json& objTypes = nullptr);
  // reqList: entries "BB/LLLL" (upper-case hexadecimal). The answer's TLVs
  // parsed structurally: {entry: {"length", "value"} or {"error"}}.
  nlohmann::ordered_json bulkTlvsGet(std::string_view objTypeStr, const nlohmann::ordered_json& inst,
                                     const nlohmann::ordered_json& reqList,
                                     common::Clock::duration timeout = std::chrono::seconds(3));
  // Bulk writes are not supported: nothing is changed.
  nlohmann::ordered_json bulkObjSet(std::string_view, const nlohmann::ordered_json&, const nlohmann::ordered_json&) {
    return nlohmann::ordered_json::object();
  }

  // {"D-ONU": [0], "Network Port": [0], "User Port": [0], "Unicast Logical
  // Link": [0], "Link Queue": [], "Port Queue": [], "Multicast Logical Link": []}.
  static nlohmann::ordered_json getDefaultObjectInstances();
  // Widens instances from the D-ONU entry of a bulk answer.
  static void updateObjectInstances(nlohmann::ordered_json& instances, const nlohmann::ordered_json& answer);

 private:
  DpoeCounters read_group(std::span<const DpoeKeyLeaf> group, const NameRef& oc_type, std::uint32_t oc_id,
                          bool drop_zeroes, std::string_view op_name);
  nlohmann::ordered_json read_keys(const DpoeBulkType& bt, std::span<const DpoeKeyLeaf> keys,
                                   const nlohmann::ordered_json& inst);
  nlohmann::ordered_json visit_all(const nlohmann::ordered_json& instances, bool stats,
                                   const nlohmann::ordered_json& objTypes);
};

// Structured TLVs of a Get answer body (after the opcode, object context
// first): every container's branch, leaf (bit 15 cleared), and either its
// response code or its value. Outside input: never throws or over-reads.
struct DpoeRawTlv {
  std::uint8_t branch = 0;
  std::uint16_t leaf = 0;
  std::optional<std::uint8_t> code;
  std::uint8_t length = 0;
  Bytes value;
};
std::vector<DpoeRawTlv> parse_raw_tlvs(ByteView body);

}  // namespace wuro::dpoe
