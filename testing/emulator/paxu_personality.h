#pragma once
// PAXU personality of an emulated OLT: answers Get and Set requests of the four
// configuration stores from an attribute store, creates and deletes table
// objects, keeps the "Notes" of failed Sets for the details query, answers the
// file-transfer PDUs, and sends autonomous and log events when a test asks.
// It behaves as the device does for the management lock, the firmware banks
// and "Action Reset" (OltDeviceState): a Set to SAVE or PERS reaches RAM at
// the next reset, a reset returns RAM to the device's own values (those the
// test set through this API) overlaid with PERS and then SAVE, SYST stays
// apart, and objects made over the wire are gone.
// Every frame is built and parsed here by hand, never with the library's PAXU
// code, so the emulator cannot prove the library right by agreeing with itself.
//
// PaxuPersonality: any thread. Frames arrive on the emulator's receive thread;
// delayed answers go out on its timer thread; tests set state, inject faults
// and read the record from their own threads. One mutex guards all state.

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

#include "common/clock.h"
#include "testing/emulator/emulator.h"
#include "testing/emulator/olt_device_state.h"
#include "testing/emulator/scripted_replies.h"

namespace testkit::emu {

// Whether a running release ("R3.1.0") is at least the gate; "" gates nothing.
bool release_at_least(const std::string& release, std::string_view gate);

// The PAXU wire numbers this personality speaks, written out independently.
namespace paxu {
inline constexpr uint16_t kEthertype = 0xA8C8;
inline constexpr uint8_t kSubtype = 0x03;
inline constexpr uint8_t kOamCode = 0xFE;
inline constexpr size_t kHeaderLen = 22;  // dst, src, ethertype, subtype, flags, code, OUI, opcode
inline constexpr size_t kMaxVcData = 128;

namespace op {
inline constexpr uint8_t kGet = 0x01, kGetResponse = 0x02, kSet = 0x03, kSetResponse = 0x04;
inline constexpr uint8_t kGetSave = 0x41, kGetResponseSave = 0x42, kSetSave = 0x43, kSetResponseSave = 0x44;
inline constexpr uint8_t kGetPers = 0x81, kGetResponsePers = 0x82, kSetPers = 0x83, kSetResponsePers = 0x84;
inline constexpr uint8_t kGetSyst = 0xC1, kGetResponseSyst = 0xC2, kSetSyst = 0xC3, kSetResponseSyst = 0xC4;
inline constexpr uint8_t kEvent = 0xAE, kFileTransfer = 0xF7, kDataStream = 0xD5;
}  // namespace op

namespace rc {
inline constexpr uint8_t kNoError = 0x80, kBadParameters = 0x86, kNoResources = 0x87, kSystemBusy = 0x88;
inline constexpr uint8_t kUndetermined = 0xA0, kUnsupported = 0xA1, kHardwareFailure = 0xA3, kOverflow = 0xA4;
inline constexpr uint8_t kNotFound = 0xA5, kInvalidState = 0xA6, kTimedOut = 0xFF;
}  // namespace rc

namespace obj {
inline constexpr uint16_t kCorTag = 0x0C7A, kDevice = 0x0DCE, kPonPort = 0x0007, kEthPort = 0x0E07;
inline constexpr uint16_t kPonLink = 0x0011, kEthChannel = 0x0ECA, kTrafficProfile = 0x070F;
inline constexpr uint16_t kTrafficControl = 0x07C0, kQueue = 0x0FF0, kL2Domain = 0x025D;
inline constexpr uint16_t kProtocolFilter = 0x0CFF, kPriorityMap = 0x017A;
}  // namespace obj

inline constexpr uint8_t kBranchObjectContext = 0x0C, kBranchGeneric = 0x6E, kBranchDevice = 0xDE;
inline constexpr uint8_t kBranchLogging = 0x66, kBranchPaxu = 0x71;
inline constexpr uint16_t kLeafSequenceTlv = 0x0001, kLeafName = 0x0003;
inline constexpr uint16_t kLeafActionCreate = 0x7001, kLeafActionDelete = 0x7002;
inline constexpr uint16_t kLeafLastLog = 0x0006, kLeafDetails = 0x0002;
inline constexpr uint32_t kLastCreatedInstance = 0x7FFFFFFF;

// Element containers built by hand, for values to store and events to send.
// Each returns one whole EC: its length byte (or its chain of pieces when the
// data exceeds 128 bytes) and the data.
namespace ec {
Bytes ui(uint64_t v);  // width 1, 2, 4 or 8, the smallest that holds v
Bytes si(int64_t v);   // symmetric ranges: -128 takes two bytes
Bytes text(std::string_view s);  // "" gives the empty EC, as the OLT sends an empty field
Bytes octets(const Bytes& b);
Bytes mac(const Mac& m);
Bytes oc(uint16_t type, uint32_t instance);
Bytes vd(uint8_t branch, uint16_t leaf);
Bytes empty();                        // 0x80
Bytes wrap(const Bytes& data);        // data given its length byte / pieces
Bytes sequence(const std::vector<Bytes>& children);  // wrap of the concatenation
// A VC value holding a record is the children's ECs without the sequence's own length byte.
Bytes record(const std::vector<Bytes>& children);
}  // namespace ec
}  // namespace paxu

// The records below are plain values: owner thread only.

enum class PaxuStore : uint8_t { Ram = 0, Save = 1, Pers = 2, Syst = 3 };
// "RAM", "SAVE", "PERS", "SYST" in any case; nullopt otherwise.
std::optional<PaxuStore> paxu_store_from_name(std::string_view name);
const char* paxu_store_name(PaxuStore s);

struct PaxuAttrKey {
  uint16_t object_type = paxu::obj::kDevice;
  uint32_t instance = 0;
  uint8_t branch = 0;
  uint16_t leaf = 0;  // low 15 bits
  auto operator<=>(const PaxuAttrKey&) const = default;
};

// A fault on one attribute: the OLT answers with a response code instead of a
// value (Get) or instead of 0x80 (Set; the value is then not stored).
struct PaxuAttrFault {
  uint8_t code = paxu::rc::kBadParameters;
  bool on_get = true;
  bool on_set = true;
  int times = -1;     // answers it applies to; -1 until cleared
  std::string notes{};  // "Notes" of the details entry a failed Set leaves ("" = the code's name)
};

// Shape of one answer. Segments are numbered from 0; segment 0 holds the
// correlation tag and the first object context.
struct PaxuReplyPlan {
  bool silent = false;                // the real answer is never sent (a stale copy still is)
  std::optional<uint8_t> code{};        // every attribute answered with this code (Set: nothing stored)
  int parts = 1;                      // > 1: a multi-part answer of this many segments
  std::vector<int> order{};             // sending order of the segments; empty = ascending
  std::optional<int> drop_segment{};    // this segment is never sent
  bool stale_first = false;           // a copy with a wrong correlation tag goes out first (tagged requests only)
  std::optional<uint32_t> stale_tag{};  // that wrong tag; default: the request's tag minus one
};

// One VC (Set), VD (Get) or object context of a received request, in wire order.
struct PaxuVcItem {
  uint8_t branch = 0;
  uint16_t leaf = 0;           // low 15 bits
  bool flag = false;           // leaf bit 15: continuation (Set), do not clear (Get)
  uint8_t length_or_code = 0;  // the VC byte as sent; 0 for the VDs of a Get
  Bytes value{};                 // as carried by this VC alone
  uint16_t object_type = 0;    // the object context this item belongs to
  uint32_t instance = 0;
};

// One attribute of a Set with its continuation pieces joined.
struct PaxuSetValue {
  PaxuAttrKey key{};
  Bytes value{};
  std::vector<uint8_t> length_bytes{};  // the length byte of every piece, first to last
};

enum class PaxuRequestKind { Get, Set, FileTransfer, Other };

struct PaxuRequest {
  std::chrono::steady_clock::time_point at{};
  Mac src{};
  uint8_t opcode = 0;
  PaxuRequestKind kind = PaxuRequestKind::Other;
  PaxuStore store = PaxuStore::Ram;
  std::optional<uint32_t> cortag{};  // the leading CorTag context, when present
  uint16_t object_type = 0;        // first context that is no tag
  uint32_t instance = 0;
  std::vector<PaxuVcItem> items{};
  std::vector<PaxuSetValue> values{};  // Set only
  Bytes body{};                        // from offset 22 to the frame's end, padding included
  std::string error{};                 // why the body did not parse ("" when it did)
  bool overlapped = false;           // arrived while an earlier request was still in flight
};

struct PaxuLogEntry {
  uint64_t timestamp_ms = 0;
  uint8_t level = 6;
  std::string component{};
  std::string text{};
  std::string debug{};
};

struct PaxuOptions {
  std::string release = "R4.1.0";  // preloaded attribute set; "" preloads nothing
  std::string seed_file{};           // further preloads (format at load_seed_file); "" = none
  bool pad_to_min = true;          // answers padded to 60 bytes before the FCS
  size_t max_frame = 1514;         // answers longer than this are split into segments
  size_t keep_requests = kDefaultKeep;  // the record keeps the newest this many (0: counts only)
  std::string build_sha = "0123abcd";  // of the running firmware
  // Times the management lock and the quiet time after a reset; null: the
  // process default clock. Must outlive the personality.
  common::Clock* clock = nullptr;
  std::chrono::milliseconds reset_quiet{1000};
};

class PaxuPersonality;

// The stores as a hook sees them. Hooks run on the receive thread with the
// personality's lock held, so they reach the state only through this view
// and must not call the personality (its lock is not recursive).
class PaxuHookStores {
 public:
  std::optional<Bytes> get(PaxuStore s, const PaxuAttrKey& k) const;
  // A write as over the wire: a reset returns RAM to the device's own values.
  void set(PaxuStore s, const PaxuAttrKey& k, Bytes value);
  void erase(PaxuStore s, const PaxuAttrKey& k);
  bool has_object(uint16_t type, uint32_t instance) const;
  // The instances of a type that exist, ascending.
  std::vector<uint32_t> instances(uint16_t type) const;
  // An object the OLT makes itself (as a link's controls): the instance an
  // Action Create of the type would get. Gone at a reset, as made over the wire.
  uint32_t create_object(uint16_t type);
  // The object and its values in every store.
  void remove_object(uint16_t type, uint32_t instance);
  // Every value of one object in a store.
  std::map<PaxuAttrKey, Bytes> object_values(PaxuStore s, uint16_t type, uint32_t instance) const;
  // The running firmware release ("R4.1.0").
  const std::string& release() const;
  common::Clock& clock() const;

 private:
  friend class PaxuPersonality;
  explicit PaxuHookStores(PaxuPersonality& p) : p_(p) {}
  PaxuPersonality& p_;
};

// One attribute of a Set as an on_set hook sees it.
struct PaxuSetCall {
  PaxuAttrKey key{};        // the instance resolved ("last created" replaced)
  PaxuStore store = PaxuStore::Ram;
  const Bytes& value;       // joined over its continuation pieces
  Mac src{};
  bool store_value = true;  // on "No Error" the value goes to `store` (never for actions)
  common::Clock::duration delay{};  // the answer waits at least this long
};
// Returns the code answered for the attribute; anything but "No Error"
// stores nothing and leaves a details entry.
using PaxuSetHook = std::function<uint8_t(PaxuHookStores&, PaxuSetCall&)>;

// One VD of a Get as an on_get hook sees it.
struct PaxuGetCall {
  PaxuAttrKey key{};
  PaxuStore store = PaxuStore::Ram;
  bool keep = false;  // VD bit 15: do not clear
  common::Clock::duration delay{};
};
// What a Get hook answers: a value, or a code instead of one.
struct PaxuGetAnswer {
  std::optional<Bytes> value{};
  uint8_t code = paxu::rc::kNoError;
};
// nullopt: the attribute is answered from the store as without the hook.
using PaxuGetHook = std::function<std::optional<PaxuGetAnswer>(PaxuHookStores&, PaxuGetCall&)>;

// Action Create of an object of a type: the new instance and the context the
// Create was sent on. Returns the code; anything but "No Error" creates nothing.
struct PaxuObjectCall {
  uint16_t type = 0;
  uint32_t instance = 0;
  uint16_t parent_type = 0;
  uint32_t parent_instance = 0;
};
using PaxuObjectHook = std::function<uint8_t(PaxuHookStores&, const PaxuObjectCall&)>;

// One frame of an answer built by an opcode handler: the PAXU opcode and the
// bytes after it.
struct PaxuReplyFrame {
  uint8_t opcode = 0;
  Bytes body{};
};

// Answers one kind of request the personality does not answer itself (or
// replaces its own answer, e.g. for file transfer). Called on the emulator's
// receive thread without the personality's lock held, so it may use the
// store; it must not block. An empty result sends nothing.
using PaxuOpcodeHandler = std::function<std::vector<PaxuReplyFrame>(const PaxuRequest&)>;

class PaxuPersonality : public Personality,
                        public ScriptedReplies<PaxuRequest, PaxuReplyPlan, PaxuAttrKey, PaxuAttrFault> {
 public:
  // Throws std::invalid_argument for an unknown release or a bad seed file.
  explicit PaxuPersonality(PaxuOptions o = {});
  // Adds a personality to the device (which owns it) and returns it.
  static PaxuPersonality& attach(Device& dev, PaxuOptions o = {});

  bool on_frame(Device& dev, const Frame& f) override;

  // Releases with a built-in preload set.
  static std::vector<std::string> releases();
  void preload_release(const std::string& release);
  // Lines "<store> <object type> <instance> <branch> <leaf> <value hex>",
  // numbers in C notation (0x.. or decimal), '#' starts a comment.
  void load_seed_file(const std::string& path);

  // Attribute store. A value is the VC value as the OLT sends it (joined).
  // set also makes the object exist.
  void set(PaxuStore s, const PaxuAttrKey& k, Bytes value);
  void set(const PaxuAttrKey& k, Bytes value) { set(PaxuStore::Ram, k, std::move(value)); }
  // The RAM values of `values` as set() writes them, all or none: only while
  // their object still exists (an object the host deleted stays deleted).
  bool set_existing(uint16_t type, uint32_t instance, const std::vector<std::pair<PaxuAttrKey, Bytes>>& values);
  std::optional<Bytes> get(PaxuStore s, const PaxuAttrKey& k) const;
  std::optional<Bytes> get(const PaxuAttrKey& k) const { return get(PaxuStore::Ram, k); }
  void erase(PaxuStore s, const PaxuAttrKey& k);

  // Objects: a request to a missing object is answered "Not Found".
  void add_object(uint16_t type, uint32_t instance);
  bool has_object(uint16_t type, uint32_t instance) const;
  // Instance the next Create of that type answers (default: lowest free from 1).
  void set_next_instance(uint16_t type, uint32_t instance);
  // Code for a Get of an attribute the store lacks (default "Unsupported").
  void set_missing_code(uint8_t code);

  // Faults and answer shapes are ScriptedReplies' (an attribute fault applies
  // in every store). Events go to the host set there, else to the source of
  // the last request.
  bool send_event(uint16_t object_type, uint32_t instance, const std::vector<std::pair<PaxuAttrKey, Bytes>>& vcs);
  bool send_log_event(const PaxuLogEntry& e);
  // Any PAXU frame: header with this opcode, the body as given, no end marker added.
  bool send_raw(uint8_t opcode, const Bytes& body);

  // The request record and in-flight check are RecordedExchanges'; a request
  // the OLT leaves unanswered (silent, unparsable) is done at once.

  // Requests with this opcode go to the handler. gated: the request passes
  // the library's request gate, so it takes part in the in-flight check (data
  // streams do not). Set before frames arrive.
  void set_opcode_handler(uint8_t opcode, PaxuOpcodeHandler h, bool gated = true);
  // The device this personality answers for; null before the first frame.
  Device* device() const;

  // Per-attribute behaviour, settable while frames arrive (each takes the
  // lock, so a hook is never replaced while it runs). A null fn removes the
  // hook. Faults, the management lock and "Not Found" come before hooks.
  // on_set sees every Set of the attribute, actions included (without a hook
  // an action is accepted and stored nowhere); Action Create and Delete go
  // to on_create and on_delete of the object type instead.
  void on_set(uint16_t type, uint8_t branch, uint16_t leaf, PaxuSetHook fn);
  void on_get(uint16_t type, uint8_t branch, uint16_t leaf, PaxuGetHook fn);
  void on_create(uint16_t type, PaxuObjectHook fn);
  void on_delete(uint16_t type, PaxuObjectHook fn);
  // Runs fn under the personality's lock with the view hooks get, so a
  // test's change of several objects is seen by no frame half done. fn must
  // not call the personality.
  void with_stores(const std::function<void(PaxuHookStores&)>& fn);
  // Firmware before this release does not know the "last created" instance
  // (0x7FFFFFFF) of a Create in the same Set: attributes sent to it are
  // answered "Not Found". "" (the default): every release knows it.
  void set_last_created_since(std::string release);
  // A request carrying this attribute (Get or Set, any instance) is answered
  // no sooner than d after it arrived; 0 removes the delay. With the
  // process clock the answer waits on the emulator's timer thread; with a
  // clock of the test's own (PaxuOptions::clock) the receive thread sleeps
  // on that clock, so an auto-advancing manual clock jumps ahead instead.
  void set_answer_delay(uint16_t type, uint8_t branch, uint16_t leaf, common::Clock::duration d);
  // The next `count` Gets addressed to this object (first object context)
  // go unanswered, as from an OLT that lost them; 0 ends it.
  void silence_gets(uint16_t type, uint32_t instance, int count);
  // The clock the lock, the quiet time and the delays run on.
  common::Clock& clock() const;

  // Management lock (Device "Management Lock"). While a host holds it, Sets
  // from any other host are refused with the refusal code on every
  // attribute (except a forced take of the lock); Gets are answered.
  std::optional<Mac> lock_holder() const;
  uint64_t lock_expires_in() const;
  std::vector<OltLockWrite> lock_writes() const;
  void clear_lock_writes();
  void hold_lock(const Mac& host, uint64_t seconds);
  void drop_lock();
  void set_lock_refusal_code(uint8_t code);

  // Device "Cookies" in RAM; nullopt when the stored value does not parse.
  std::optional<std::vector<OltCookie>> cookies() const;
  void set_cookies(const std::vector<OltCookie>& rows);

  // Reset as "Action Reset" does it; the quiet time follows (nothing is
  // answered, frames are dropped), then the OLT answers again.
  void reset();
  int resets() const;
  bool rebooting() const;
  void set_reset_quiet(std::chrono::milliseconds d);
  // Waits (real time, bounded) until n resets happened.
  bool wait_resets(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Runs after each reset, on the thread that caused it, without the lock.
  void add_reset_listener(std::function<void()> fn);

  // Firmware: the running release and its build SHA (the active bank's
  // record too), the bootloader, and the four banks.
  void set_firmware_release(const std::string& release, const std::string& build_sha);
  void set_running_firmware(const OltFirmwareVersion& v);
  OltFirmwareVersion running_firmware() const;
  void set_bootloader(const OltFirmwareVersion& v);
  bool set_bank(int bank, std::optional<OltFirmwareVersion> v, Bytes image = {});
  OltBank bank(int b) const;  // throws std::out_of_range outside 0..3
  int active_bank() const;
  int next_active_bank() const;
  int download_bank() const;
  void set_active_bank(int b);
  void set_legacy_firmware(bool on);
  // The version record the next upload gets; nullopt: the running release
  // with the image's CRC-32 as build SHA.
  void set_upload_version(std::optional<OltFirmwareVersion> v);
  // Stores a finished upload in the bank "Firmware Download Bank" names.
  int store_firmware_upload(Bytes image);

  // File transfer: the file assembled from the Data blocks of the last Write Request.
  std::string file_name() const;
  Bytes file_bytes() const;
  bool file_finished() const;  // the closing Ack arrived
  // Codes answered to the Write Request, to every Data block, and to the closing Ack.
  void set_file_codes(uint8_t write_code, uint8_t data_code, uint8_t final_code);

 private:
  struct Answer;
  struct DetailRow {
    uint32_t tag;
    uint8_t branch;
    uint16_t leaf;
    uint8_t code;
    std::string notes;
  };

  // All below under m_.
  PaxuRequest parse(const Frame& f) const;
  std::vector<Bytes> answer_get(const PaxuRequest& r, std::optional<uint8_t> code);
  std::vector<Bytes> answer_set(const PaxuRequest& r, std::optional<uint8_t> code);
  Bytes answer_file(const PaxuRequest& r);
  std::optional<uint8_t> take_fault(const PaxuAttrKey& k, bool is_set, std::string* notes);
  uint32_t allocate_instance(uint16_t type);
  std::vector<Bytes> shape(const Bytes& head, const std::vector<Bytes>& units, uint8_t opcode,
                           const PaxuReplyPlan& p, std::optional<uint32_t> tag) const;
  Bytes frame_payload(uint8_t opcode, const Bytes& body) const;
  void deliver(Device& dev, const Mac& dst, std::vector<Bytes> payloads, uint64_t seq);
  void sync_firmware();  // the firmware attributes in RAM from olt_
  void reboot();         // under m_
  void after_reboot();   // without m_: listeners and waiters
  bool device_key(const PaxuAttrKey& k, uint16_t leaf) const;
  friend class PaxuHookStores;
  struct AttrHookKey {
    uint16_t type;
    uint8_t branch;
    uint16_t leaf;
    auto operator<=>(const AttrHookKey&) const = default;
  };
  common::Clock::duration attr_delay(const PaxuAttrKey& k) const;
  struct Hook;
  bool on_hooked_frame(Device& dev, const Frame& f, const Hook& hook);

  PaxuOptions o_;
  Device* dev_ = nullptr;
  std::map<PaxuAttrKey, Bytes> store_[4];
  std::map<PaxuAttrKey, Bytes> boot_ram_;  // RAM as a reset leaves it, before PERS and SAVE
  std::set<std::pair<uint16_t, uint32_t>> objects_;
  std::set<std::pair<uint16_t, uint32_t>> boot_objects_;
  OltDeviceState olt_;
  bool reboot_pending_ = false;
  uint64_t dropped_quiet_ = 0;
  std::vector<std::function<void()>> reset_listeners_;
  std::map<uint16_t, uint32_t> next_instance_;
  std::string last_created_since_;
  uint8_t missing_code_ = paxu::rc::kUnsupported;
  std::optional<Mac> last_src_;
  std::deque<DetailRow> details_;
  std::string file_name_;
  Bytes file_;
  size_t file_blocks_ = 0;
  bool file_done_ = false;
  uint8_t file_codes_[3] = {0, 0, 0};
  struct Hook {
    PaxuOpcodeHandler fn;
    bool gated;
  };
  std::map<uint8_t, Hook> hooks_;
  std::map<AttrHookKey, PaxuSetHook> set_hooks_;
  std::map<AttrHookKey, PaxuGetHook> get_hooks_;
  std::map<uint16_t, PaxuObjectHook> create_hooks_;
  std::map<uint16_t, PaxuObjectHook> delete_hooks_;
  std::map<AttrHookKey, common::Clock::duration> attr_delays_;
  std::map<std::pair<uint16_t, uint32_t>, int> silenced_gets_;
  common::Clock::duration pending_delay_{};  // of the request being answered
};

}  // namespace testkit::emu
