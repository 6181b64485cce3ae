#pragma once
// DPoE OAM of an emulated EPON ONU (a D-ONU behind the emulated OLT). The ONU
// is a device of its own on the emulator, addressed by its MAC (that of its
// base link); the OLT only carries the frames. It keeps an attribute store per
// object instance (the D-ONU, its PON port, user ports, unicast links, link
// and port queues, multicast links), answers Get and Set Requests from it,
// runs the Set actions (counters, MAC tables, port ingress rules, multicast
// LLIDs), stores port ingress rules and echoes their containers, answers
// Multicast Register, and shapes its answers as a test asks (multi-part, out
// of order, a part missing, silent, late, unknown opcodes first).
//
// Every frame is built and parsed here by hand, never with the library's DPoE
// code, so the emulator cannot prove the library right by agreeing with itself.
//
// DpoeOnu: any thread. Frames arrive on the emulator's receive thread; delayed
// answers go out on its timer thread; tests set state, inject faults and read
// the record from their own threads. One mutex guards all state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/emulator/emulator.h"
#include "testing/emulator/scripted_replies.h"

namespace testkit::emu {

// The DPoE wire numbers this personality speaks, written out independently.
namespace dpoe {
inline constexpr uint16_t kEthertype = 0xA8C8;
inline constexpr uint8_t kSubtype = 0x03;
inline constexpr uint8_t kOamCode = 0xFE;
inline constexpr uint8_t kOui[3] = {0x00, 0x10, 0x00};
inline constexpr size_t kHeaderLen = 22;  // dst, src, ethertype, subtype, flags, code, OUI, opcode
inline constexpr size_t kMaxVcData = 128;

namespace op {
inline constexpr uint8_t kGet = 1, kGetResponse = 2, kSet = 3, kSetResponse = 4;
inline constexpr uint8_t kMcastRegister = 6, kMcastRegisterResp = 7, kKeyExchange = 8, kFileTransfer = 9;
}  // namespace op

namespace rc {
inline constexpr uint8_t kNoError = 0x80, kTooLong = 0x81, kBadParameters = 0x86, kNoResources = 0x87;
inline constexpr uint8_t kSystemBusy = 0x88, kUndetermined = 0xA0, kUnsupported = 0xA1, kMayBeCorrupted = 0xA2;
inline constexpr uint8_t kHardwareFailure = 0xA3, kOverflow = 0xA4;
}  // namespace rc

namespace branch {
inline constexpr uint8_t kClause30 = 0x07, kClause30Actions = 0x09, kOrvik = 0xB7;
inline constexpr uint8_t kObjectContext = 0xD6, kAttributes = 0xD7, kActions = 0xD9;
}  // namespace branch

namespace obj {
inline constexpr uint8_t kOnu = 0, kPonPort = 1, kLink = 2, kUserPort = 3, kQueue = 4, kMep = 5, kMcastLink = 6;
}  // namespace obj

// Leaves of "DPoE Attributes" the ONU itself gives meaning to.
namespace leaf {
inline constexpr uint16_t kMultipart = 0x0001, kDeviceId = 0x0002, kNumNetworkPorts = 0x0008;
inline constexpr uint16_t kNumSInterfaces = 0x0009, kDynamicMacTable = 0x0103, kStaticMacTable = 0x0104;
inline constexpr uint16_t kLlidQueueConfig = 0x010D, kMulticastLlid = 0x0110, kOnuPortConfig = 0x0114;
inline constexpr uint16_t kPortIngressRule = 0x0501;
inline constexpr uint16_t kForwardingState = 0x000C;  // per unicast link
}  // namespace leaf

// Leaves of "DPoE Actions".
namespace action {
inline constexpr uint16_t kResetOnu = 0x0001, kClearDynamicMacTable = 0x0101, kAddDynamicMac = 0x0102;
inline constexpr uint16_t kDeleteDynamicMac = 0x0103, kClearStaticMacTable = 0x0104, kAddStaticMac = 0x0105;
inline constexpr uint16_t kDeleteStaticMac = 0x0106, kConfigMulticastLlid = 0x0107, kClearCounters = 0x0201;
inline constexpr uint16_t kClearPortIngressRules = 0x0501, kAddPortIngressRule = 0x0502;
inline constexpr uint16_t kDeletePortIngressRule = 0x0503;
inline constexpr uint16_t kEnableUserTraffic = 0x0601, kDisableUserTraffic = 0x0602;
inline constexpr uint16_t kRetrieveAlarmSummary = 0x0301;
}  // namespace action

// Learning, flooding and capability leaves of "DPoE Attributes".
namespace learn {
inline constexpr uint16_t kTableSize = 0x0101, kAgeLimit = 0x0102, kAggregateLimit = 0x0109, kFloodUnknown = 0x010B;
inline constexpr uint16_t kMaxFrameSizeCap = 0x0112, kRateLimiterCaps = 0x0608;
}  // namespace learn

// The default flood LLID every unicast link receives until deregistered.
inline constexpr uint16_t kDefaultFloodLlid = 32766;

// The id of a queue object: owner type << 16 | link or port number << 8 | queue number.
constexpr uint32_t queue_id(uint8_t owner_type, uint8_t index, uint8_t queue) {
  return static_cast<uint32_t>(owner_type) << 16 | static_cast<uint32_t>(index) << 8 | queue;
}
}  // namespace dpoe

// The records below are plain values: owner thread only.

struct DpoeObject {
  uint8_t type = dpoe::obj::kOnu;
  uint32_t id = 0;  // 4 bytes wide on the wire for a queue, 2 for a multicast link, 1 otherwise
  auto operator<=>(const DpoeObject&) const = default;
};

struct DpoeAttrKey {
  DpoeObject obj{};
  uint8_t branch = dpoe::branch::kAttributes;
  uint16_t leaf = 0;  // low 15 bits
  auto operator<=>(const DpoeAttrKey&) const = default;
};

// What the ONU is made of. Changing the LLID and Queue Config by a Set
// rebuilds the links and queues from it.
struct DpoeOnuConfig {
  int user_ports = 1;
  // One entry per unicast link, one per port of the queue configuration: the
  // sizes of its queues in 4 KB units.
  std::vector<std::vector<uint8_t>> link_queues{{80}};
  std::vector<std::vector<uint8_t>> port_queues{{80}};
  std::vector<uint16_t> mcast_llids{};  // multicast links present from the start
  std::optional<Mac> olt{};             // the OLT the ONU hangs behind (informational)
  bool preload = true;  // identity, capability and counter attributes; false: only those describing the make-up
  // The maker's own ONU: the preload gives its inventory texts (the serial
  // number and release inside the firmware text, the maker's hardware version).
  bool maker = false;
  bool pad_to_min = true;               // answers padded to 60 bytes before the FCS
  size_t max_frame = 1514;              // answers longer than this are split into parts
  size_t keep_requests = kDefaultKeep;  // the record keeps the newest this many (0: counts only)
};

// A fault on one attribute: it is answered with a response code instead of a
// value (Get) or instead of 0x80 (Set: the value is not stored, the action not run).
struct DpoeAttrFault {
  uint8_t code = dpoe::rc::kUnsupported;
  bool on_get = true;
  bool on_set = true;
  int times = -1;  // answers it applies to; -1 until cleared
};

// Shape of one answer. Parts are numbered from 0; every part carries the
// object context, its share of the containers and the multipart marker
// (bit 15 of the last part's number set).
struct DpoeReplyPlan {
  bool silent = false;                  // nothing is sent
  std::optional<uint8_t> code{};        // every leaf answered with this code (Set: nothing stored or run)
  int parts = 1;                        // > 1: a multi-part answer of this many parts
  std::vector<int> order{};             // sending order of the parts; empty = ascending
  std::optional<int> drop_part{};       // this part is never sent
  std::optional<uint8_t> opcode{};      // the answer carries this opcode instead of the right one
  std::optional<DpoeObject> context{};  // the answer names this object instead of the request's
  std::optional<uint8_t> unknown_opcode_first{};  // a frame with this (unknown) opcode goes out first
  // The answer is kept back and sent just before the answer to the next
  // request (a late answer to a request the library has given up on).
  bool late = false;
  bool hold = false;  // the answer is kept until release_held()
  // Parts are cut between containers rather than between values, so the
  // 128-byte pieces of one long value may go out in different parts (also
  // when an answer is split for max_frame).
  bool split_values = false;
};

// One container, descriptor or object context of a received request, in wire order.
struct DpoeTlv {
  uint8_t branch = 0;
  uint16_t leaf = 0;           // low 15 bits
  bool flag = false;           // leaf bit 15
  uint8_t length_or_code = 0;  // as sent; 0 for the descriptors of a Get
  Bytes value{};               // carried by this container alone
  DpoeObject obj{};            // the object context it belongs to
};

// One attribute or action of a Set with its 128-byte pieces joined.
struct DpoeSetValue {
  DpoeAttrKey key{};
  Bytes value{};
  bool empty = false;  // sent as the header alone (length byte 0x80)
  std::vector<uint8_t> length_bytes{};
};

enum class DpoeRequestKind { Get, Set, MulticastRegister, FileTransfer, Other };

struct DpoeRequest {
  std::chrono::steady_clock::time_point at{};
  Mac src{};
  uint8_t opcode = 0;
  DpoeRequestKind kind = DpoeRequestKind::Other;
  DpoeObject obj{};  // the first object context
  std::vector<DpoeTlv> items{};
  std::vector<DpoeSetValue> values{};  // Set only
  Bytes body{};                        // from offset 22 to the frame's end, padding included
  std::string error{};                 // why the body did not parse ("" when it did)
  // The TLVs came without an object context: they address the D-ONU, and
  // the answer carries none either.
  bool no_context = false;
  bool overlapped = false;             // arrived while an earlier request was still in flight
  bool answered = false;               // an answer was sent, or is planned (delayed, late, held)
};

// An action the ONU ran on a Set (after its fault check passed).
struct DpoeAction {
  DpoeObject obj{};
  uint8_t branch = dpoe::branch::kActions;
  uint16_t leaf = 0;
  Bytes value{};
};

// One organisation-specific event TLV of an Event Notification.
struct DpoeEventTlv {
  uint8_t code = 0;  // the DPoE event code
  bool raised = true;
  uint16_t object_type = dpoe::obj::kUserPort;
  uint32_t instance = 0;  // 4 bytes on the wire for a queue, else 2
};

struct DpoeMcastRegistration {
  uint8_t action_flags = 0;  // 2 deregister, 3 register
  uint16_t mcast_llid = 0;
  uint16_t ucast_llid = 0;
  uint8_t status = 1;  // answered: 0 failure, 1 success
};

// One frame of an answer built by an opcode handler: the DPoE opcode and the
// bytes after it (end marker included when the handler wants one).
struct DpoeReplyFrame {
  uint8_t opcode = 0;
  Bytes body{};
};

// Answers one opcode the ONU does not answer itself (e.g. file transfer), or
// replaces its own answer. Called on the emulator's receive thread without the
// ONU's lock held, so it may use the store; it must not block. An empty
// result sends nothing.
using DpoeOpcodeHandler = std::function<std::vector<DpoeReplyFrame>(const DpoeRequest&)>;

class DpoeOnu : public Personality,
                public ScriptedReplies<DpoeRequest, DpoeReplyPlan, DpoeAttrKey, DpoeAttrFault> {
 public:
  explicit DpoeOnu(const Mac& mac, DpoeOnuConfig c = {});
  // Adds the ONU to an existing device (which owns it); the device's MAC is the ONU's.
  static DpoeOnu& attach(Device& dev, DpoeOnuConfig c = {});
  // A new device with this MAC on the emulator, playing the ONU.
  static DpoeOnu& attach(Emulator& emu, const std::string& mac, DpoeOnuConfig c = {});
  // The same behind an emulated OLT: on the OLT's emulator, with config.olt set.
  static DpoeOnu& attach_behind(Device& olt, const std::string& mac, DpoeOnuConfig c = {});

  bool on_frame(Device& dev, const Frame& f) override;

  Mac mac() const { return mac_; }
  DpoeOnuConfig config() const;
  // Rebuilds links and queues (and the attributes that describe them) from
  // these lists; the stores of objects that stay are kept.
  void set_queues(std::vector<std::vector<uint8_t>> link_queues, std::vector<std::vector<uint8_t>> port_queues);

  // Objects: a request to a missing one is answered with the missing-object code.
  std::vector<DpoeObject> objects() const;
  bool has_object(const DpoeObject& o) const;
  void add_object(const DpoeObject& o);
  void remove_object(const DpoeObject& o);

  // Attribute store. A value is the bytes the ONU sends (pieces joined);
  // set also makes the object exist.
  void set(const DpoeAttrKey& k, Bytes value);
  std::optional<Bytes> get(const DpoeAttrKey& k) const;
  void erase(const DpoeAttrKey& k);
  void set_uint(const DpoeAttrKey& k, uint64_t v, int width);  // big-endian, width 1, 2, 4 or 8
  std::optional<uint64_t> get_uint(const DpoeAttrKey& k) const;
  void set_text(const DpoeAttrKey& k, std::string_view v);

  // Counters: 8-byte values that Clear Counters zeroes. The preload makes
  // every counter the controller reads exist at 0 on every object.
  void set_counter(const DpoeAttrKey& k, uint64_t v);
  void add_to_counters(uint64_t delta);  // every counter of every object
  std::vector<DpoeAttrKey> counters() const;

  // Code for a Get of an attribute the store lacks (default Unsupported; a
  // Set stores any attribute) and for any leaf of an object that does not
  // exist (default Bad Parameters).
  void set_missing_code(uint8_t code);
  void set_missing_object_code(uint8_t code);

  // Sends the held answers, oldest first; returns how many answers.
  size_t release_held();
  // Any DPoE frame to the last requester (or host): header with this opcode,
  // the body as given, no end marker added. False when nobody asked yet.
  bool send_raw(uint8_t opcode, const Bytes& body);
  // An 802.3 OAM Event Notification (1904.2 subtype OAM, code 1) to `dst`, or
  // else to the host or the last requester: flags 0x0050 with Dying Gasp
  // (bit 1) set or clear, a sequence number counting from 1, no event TLVs.
  // False when there is nobody to send it to or it did not go out.
  bool send_event_notification(bool dying_gasp, std::optional<Mac> dst = std::nullopt);
  // The same without Dying Gasp, carrying these DPoE event TLVs (type 0xFE,
  // length, DPoE OUI, code, raised, object type, instance) after the
  // sequence number, then the end TLV.
  bool send_dpoe_events(const std::vector<DpoeEventTlv>& events, std::optional<Mac> dst = std::nullopt);

  // Port ingress rules: per port (Network PON Port 0 or a User Port), each
  // rule the container values of its run, in the order they arrived.
  std::vector<std::vector<Bytes>> rules(const DpoeObject& port) const;
  void add_rule(const DpoeObject& port, std::vector<Bytes> containers);
  void clear_rules(const DpoeObject& port);

  // An ONU without rule support: every Add, Delete and Clear Port Ingress
  // Rule(s) action is answered Unsupported and not run (rule reads still answer).
  void set_rules_unsupported(bool on);
  // The next Set carrying an Add or Delete Port Ingress Rule action is run
  // but its answer is never sent (once).
  void lose_next_rule_answer();

  // Multicast: the LLIDs of the multicast links, and the registrations received.
  std::vector<uint16_t> mcast_llids() const;
  std::vector<DpoeMcastRegistration> registrations() const;
  // Status answered to the next Multicast Registers (default 1, success).
  void set_mcast_status(uint8_t status);
  // The multicast LLIDs one unicast link (by its LLID) is registered for.
  std::vector<uint16_t> link_mcast_llids(uint16_t ucast_llid) const;
  // Multicast Registers naming this unicast LLID are answered Failure and
  // change nothing (until called with on = false).
  void refuse_registrations_for(uint16_t ucast_llid, bool on = true);

  // Alarms raised by send_dpoe_events and not cleared since; Retrieve
  // Current Alarm Summary sends them again as one Event Notification.
  std::vector<DpoeEventTlv> outstanding_alarms() const;

  // A rebooting ONU: while quiet, DPoE requests are dropped unanswered
  // (and not recorded).
  void set_quiet(bool quiet);
  bool quiet() const;
  // Runs on the emulator's timer thread after each Reset ONU the ONU took.
  void set_reset_hook(std::function<void()> fn);
  // Runs on the emulator's timer thread after each LLID/queue configuration
  // the ONU took, with its number of LLIDs.
  void set_queue_hook(std::function<void(size_t)> fn);
  // Runs on the emulator's timer thread after each DPoE action the ONU
  // took (those actions() lists), with the action.
  void set_action_hook(std::function<void(const DpoeAction&)> fn);

  // Actions run, oldest first; Reset ONU also counts here.
  std::vector<DpoeAction> actions() const;
  int resets() const;

  // The request record and in-flight check are RecordedExchanges'. A request
  // the ONU leaves unanswered, or answers late or on release, is done at once
  // (the library has given up on it); answers_sent() counts one per request,
  // late and held ones when they go out.

  // Requests with this opcode go to the handler (gated: they take part in the
  // in-flight check). Set before frames arrive.
  void set_opcode_handler(uint8_t opcode, DpoeOpcodeHandler h, bool gated = true);

 private:
  struct Outgoing {
    Mac dst;
    std::vector<Bytes> payloads;
  };
  struct Hook {
    DpoeOpcodeHandler fn;
    bool gated;
  };

  // All below under m_.
  DpoeRequest parse(const Frame& f) const;
  std::vector<Bytes> answer_get(const DpoeRequest& r, std::optional<uint8_t> code);
  std::vector<Bytes> answer_set(const DpoeRequest& r, std::optional<uint8_t> code);
  Bytes answer_mcast(const DpoeRequest& r);
  uint8_t run_set(const DpoeSetValue& v, std::vector<Bytes>& pending_rule);
  std::optional<uint8_t> take_fault(const DpoeAttrKey& k, bool is_set);
  // ctx: none for an answer to a request without an object context.
  std::vector<Bytes> shape(const std::optional<DpoeObject>& ctx, std::vector<Bytes> units, uint8_t opcode,
                           const DpoeReplyPlan& p) const;
  Bytes frame_payload(uint8_t opcode, const Bytes& body) const;
  void rebuild_topology();
  void add_mcast_link(uint16_t llid);
  void remove_mcast_links(std::optional<uint16_t> llid);
  void refresh_derived();
  void preload();
  void record(DpoeRequest r);
  // Without the lock.
  void deliver(Device& dev, std::vector<Outgoing> out, std::optional<uint64_t> seq);
  void dispatch_answer(Device& dev, std::vector<Outgoing> out, std::optional<uint64_t> seq);
  void count_answer();

  const Mac mac_;
  DpoeOnuConfig c_;
  Device* dev_ = nullptr;
  std::set<DpoeObject> objects_;
  std::map<DpoeAttrKey, Bytes> store_;
  std::set<DpoeAttrKey> counters_;
  std::map<DpoeObject, std::vector<std::vector<Bytes>>> rules_;
  std::vector<DpoeMcastRegistration> registrations_;
  std::map<uint16_t, std::set<uint16_t>> link_mcast_;  // by unicast LLID
  std::set<uint16_t> refused_ucast_;
  std::vector<DpoeEventTlv> alarms_;
  std::set<uint16_t>& link_mcast(uint16_t ucast_llid);
  std::optional<uint8_t> learning_set(const DpoeSetValue& v);
  uint8_t mcast_status_ = 1;
  std::vector<DpoeAction> actions_;
  int resets_ = 0;
  uint8_t missing_code_ = dpoe::rc::kUnsupported;
  uint8_t missing_object_code_ = dpoe::rc::kBadParameters;
  std::vector<Outgoing> late_;  // sent before the next answer
  std::vector<Outgoing> held_;  // sent on release_held()
  std::optional<Mac> last_src_;
  uint16_t event_seq_ = 0;
  std::map<uint8_t, Hook> hooks_;
  bool quiet_ = false;
  std::function<void()> reset_hook_;
  std::function<void(size_t)> queue_hook_;
  std::function<void(const DpoeAction&)> action_hook_;
  // Rule faults, under m_.
  bool rules_unsupported_ = false;
  bool lose_rule_answer_ = false;
  std::optional<uint8_t> rule_action_fault(const DpoeAttrKey& k) const;
  bool take_lost_rule_answer(const DpoeRequest& r);
  void clear_rules_on_queue_write();
};

// "MAC[,ports=N][,links=L][,maker=1]": an ONU with N user ports (each with
// one queue in the queue configuration), L unicast links of one queue each,
// and the maker's inventory texts.
// Throws std::invalid_argument.
struct DpoeOnuSpec {
  std::string mac;
  DpoeOnuConfig config;
};
DpoeOnuSpec parse_dpoe_onu_spec(const std::string& text);

}  // namespace testkit::emu
