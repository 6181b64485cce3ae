#pragma once
// OMCI on the emulated OLT: a relay that takes OMCI requests addressed to the
// OLT inside IEEE 1904.2 frames (subtype 12), hands each to the emulated ONU
// named by the vendor id and VSSN in the frame, and sends back what the ONU
// answers. Each ONU keeps its own store of managed-entity instances, built
// from hand-written class tables (omci_classes.h), never from the library's
// catalogue, and every frame is built and parsed here by hand.
//
// Tests reach the ONUs through OmciOnu: set and read the store, inject
// per-request faults, choose the MIB upload record order, send autonomous
// alarm, attribute-value-change and test-result messages, and read the log
// of received requests.
//
// Destroy the OmciOlt before its Emulator: it may own a sender thread (for
// delayed answers) that sends through the emulator's socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/emulator/emulator.h"

namespace testkit::emu {

inline constexpr uint16_t kOmciEtherType = 0xA8C8;
inline constexpr uint8_t kOmciSubtype = 12;
inline constexpr uint8_t kOmciBaseline = 0x0A;
inline constexpr uint8_t kOmciExtended = 0x0B;
// Baseline: 8 header bytes of the message, 32 content bytes, trailer 00 00 00 28.
inline constexpr size_t kOmciBaselineContents = 32;
inline constexpr size_t kOmciBaselineFrame = 67;

// Message types as they appear in byte 25 of the frame.
namespace omci_mt {
inline constexpr uint8_t Create = 0x44, Delete = 0x46, Set = 0x48, Get = 0x49, GetAllAlarms = 0x4B,
                         GetAllAlarmsNext = 0x4C, MibUpload = 0x4D, MibUploadNext = 0x4E, MibReset = 0x4F, Test = 0x52,
                         StartSoftwareDownload = 0x53, DownloadSection = 0x14, DownloadSectionLast = 0x54,
                         EndSoftwareDownload = 0x55, ActivateImage = 0x56, CommitImage = 0x57, SynchronizeTime = 0x58,
                         Reboot = 0x59, GetNext = 0x5A, GetCurrentData = 0x5C;
inline constexpr uint8_t Alarm = 0x10, AttributeValueChange = 0x11, TestResult = 0x1B;
// Answer type of a request type: the action number with the acknowledgement bit.
constexpr uint8_t response_to(uint8_t request) { return static_cast<uint8_t>((request & 0x1F) | 0x20); }
}  // namespace omci_mt

namespace omci_result {
inline constexpr uint8_t Success = 0, ProcError = 1, CmdNotSupported = 2, ParamError = 3, UnknownEntity = 4,
                         UnknownInstance = 5, DeviceBusy = 6, InstanceExists = 7, AttrFailed = 9;
}

// One OMCI message with its 1904.2 addressing. A value: owner thread only.
struct OmciMessage {
  Mac dst{};
  Mac src{};
  std::string vendor_id;  // 4 characters
  uint32_t vssn = 0;
  uint16_t tid = 0;
  uint8_t msg_type = 0;
  uint8_t device_id = kOmciBaseline;
  uint16_t class_id = 0;
  uint16_t instance = 0;
  // Baseline: the 32 content bytes as received (zero fill included); built
  // frames pad shorter contents with zeros. Extended: exactly the announced length.
  Bytes contents;
  bool extended() const { return device_id == kOmciExtended; }
};

enum class OmciParseError {
  None,
  Truncated,    // shorter than its header or than the contents it announces
  NotOmci,      // another EtherType or 1904.2 subtype
  BadDeviceId,  // neither baseline nor extended
};
const char* to_string(OmciParseError e);

// A value: owner thread only.
struct OmciParsed {
  std::optional<OmciMessage> msg;
  OmciParseError error = OmciParseError::None;
};

// Reads a whole Ethernet frame; never throws and never reads past its end.
OmciParsed parse_omci_frame(const Bytes& frame);
// Baseline: 67 bytes (contents cut or zero-filled to 32, then 00 00 00 28).
// Extended: 2-byte length and the contents, nothing behind them.
Bytes build_omci_frame(const OmciMessage& m);

// One row of a Dot1agMepCcmDatabase RMEP table: RMEP id, state, failed-ok
// time, MAC address, RDI, port and interface status TLVs, then the Sender ID
// TLV as given (one 0 byte when the CCMs carry none).
Bytes rmep_database_row(uint16_t rmep_id, uint8_t state, uint32_t failed_ok_time, const Mac& mac, uint8_t rdi,
                        uint8_t port_status, uint8_t interface_status, const Bytes& sender_id_tlv = Bytes{0});

// What the ONU received, in arrival order. A value: owner thread only.
struct OmciRequest {
  OmciMessage msg;
  Bytes frame;
  std::chrono::steady_clock::time_point at;
  bool answered = false;  // false when dropped, held or not a request the ONU answers
};

// One fault, applied to the next `times` requests that match it. The first
// matching fault with requests left wins; faults are tried in the order added.
// A value: owner thread only.
struct OmciFault {
  std::optional<uint8_t> msg_type{};   // request type as sent, e.g. omci_mt::Get
  std::optional<uint16_t> class_id{};  // ME class of the request
  std::optional<uint8_t> section{};    // Download Section requests with this section number
  int times = 1;                       // < 0: every matching request from now on

  bool drop = false;                   // no answer, nothing executed
  std::chrono::milliseconds delay{0};  // real time, on the relay's sender thread
  bool hold = false;                   // answer kept until OmciOnu::release_held()
  int duplicates = 0;                  // extra copies of the answer
  bool wrong_tid = false;              // answer carries the request's id XOR 0x4000
  std::optional<uint16_t> tid{};       // answer carries this id
  // Answer with this result and execute nothing. Answers without a result
  // byte (MIB upload, alarm reads) ignore it.
  std::optional<uint8_t> result{};
  bool extended = false;  // answer in extended form whatever the request's form
};

// A MIB upload record: these attributes of one instance, values read from the
// store when the MIB Upload arrives. A value: owner thread only.
struct MibRecord {
  std::string cls;
  uint16_t instance = 0;
  std::vector<std::string> attrs;  // in any order; sent in position order
};

enum class MibOrder {
  ByClass,      // class by class (ascending id), instances ascending
  Interleaved,  // round robin over the classes: first instance of each, then the second ...
};

// A value: owner thread only.
struct MibOrderOptions {
  MibOrder order = MibOrder::ByClass;
  // Attributes per record at most (0: as many as fit in 26 bytes); 1 or 2
  // spreads instances over several records.
  size_t max_attrs_per_record = 0;
};

// Software-download state of one ONU, a snapshot for tests. A value: owner thread only.
struct OmciDownloadState {
  bool in_progress = false;
  uint16_t instance = 0;
  uint32_t image_size = 0;       // announced by Start Software Download
  uint8_t window_minus_one = 0;  // granted
  Bytes committed;               // bytes of the acknowledged windows
  int windows_acknowledged = 0;
  int sections_received = 0;  // every Download Section, acknowledged or not
  int end_requests = 0;
  int aborts = 0;  // End Software Download with CRC 0 and size 0
};

// Values of the ME instances an ONU starts with. A value: owner thread only.
struct OmciOnuProfile {
  bool populate = true;  // false: an empty store (OntData 0 only)
  std::string version = "V1.0.0";
  std::string equipment_id = "EMU-ONU";
  uint16_t tconts = 4;                 // Tcont 0x8000.. with a priority queue each
  uint16_t uni_ports = 1;              // PptpEthernetUni 0x0101..
  // Port numbers of the UNIs (PptpEthernetUni 256 + n), gaps allowed; empty:
  // 1 to uni_ports. CircuitPack 257 reports as many ports as there are UNIs.
  std::vector<uint16_t> uni_numbers{};
  uint8_t max_window_minus_one = 255;  // largest download window granted, minus one
  size_t keep_requests = kDefaultKeep; // the log keeps the newest this many (0: none)
};

class OmciOlt;
struct OmciCore;
struct OmciOnuState;

// One emulated ONU. Any thread: every call takes the relay's lock. Class and
// attribute names are those of omci_classes.h; an unknown name throws
// std::invalid_argument. Lives as long as its OmciOlt.
class OmciOnu {
 public:
  const std::string& vendor_id() const { return vendor_; }
  uint32_t vssn() const { return vssn_; }
  std::string serial() const;  // vendor id and 8 lower-case hex digits

  // Store. set_* create the instance (with defaults) when it is missing.
  void add(std::string_view cls, uint16_t inst);
  void remove(std::string_view cls, uint16_t inst);
  bool has(std::string_view cls, uint16_t inst) const;
  std::vector<uint16_t> instances(std::string_view cls) const;
  void set_bytes(std::string_view cls, uint16_t inst, std::string_view attr,
                 const Bytes& v);  // cut/zero-filled to width
  void set_uint(std::string_view cls, uint16_t inst, std::string_view attr, uint64_t v);
  void set_text(std::string_view cls, uint16_t inst, std::string_view attr, std::string_view v);  // NUL-filled
  std::optional<Bytes> get_bytes(std::string_view cls, uint16_t inst, std::string_view attr) const;
  std::optional<uint64_t> get_uint(std::string_view cls, uint16_t inst, std::string_view attr) const;
  std::optional<std::string> get_text(std::string_view cls, uint16_t inst,
                                      std::string_view attr) const;  // trailing NULs cut
  // The instance lacks this attribute (an optional one the ONU does not support).
  void unsupport(std::string_view cls, uint16_t inst, std::string_view attr);
  // Table attributes: the rows back to back. Setting the Omci me_type_table
  // fixes it; until then it lists the classes the store holds instances of,
  // in ascending id order, then the ids added here (any id, also ones no
  // class table knows).
  void add_me_types(const std::vector<uint16_t>& ids);
  // Table attributes: the rows back to back.
  void set_table(std::string_view cls, uint16_t inst, std::string_view attr, const Bytes& rows);
  Bytes table(std::string_view cls, uint16_t inst, std::string_view attr) const;

  // MIB upload: explicit records replace the generated order; an empty list
  // returns to it. OntData is not uploaded by the generated order.
  void set_mib_order(MibOrderOptions o);
  void set_mib_records(std::vector<MibRecord> records);
  // The generated order leaves this class out (an ONU that keeps an ME out
  // of its upload but answers Gets of it).
  void hide_from_mib(std::string_view cls);

  // Alarm state read by Get All Alarms; alarm numbers 0..223.
  void set_alarm(std::string_view cls, uint16_t inst, int alarm, bool on);
  // Autonomous messages (transaction id 0) to the controller; false when no
  // controller is known yet or the send failed. The instance must exist.
  // The instance's current bitmap, in baseline or extended form.
  bool send_alarm(std::string_view cls, uint16_t inst, bool extended = false);
  bool send_avc(std::string_view cls, uint16_t inst, const std::vector<std::string>& attrs);
  bool send_test_result(std::string_view cls, uint16_t inst, const Bytes& contents);
  // An OMCI message from the vendor id on, put behind the addresses and the
  // 1904.2 header as it stands: no padding, so truncated messages arrive
  // truncated. False when no controller is known yet or the send failed.
  bool send_raw(const Bytes& message);

  // Faults.
  void add_fault(const OmciFault& f);
  void clear_faults();
  size_t release_held();  // sends the held answers, oldest first; returns how many

  // A deregistered ONU answers nothing; its frames go to OmciOlt::unrouted().
  void set_registered(bool on);
  bool registered() const;

  // Log of received requests (the newest keep_requests of the profile).
  std::vector<OmciRequest> requests() const;
  std::vector<OmciRequest> requests_of(uint8_t msg_type) const;
  void clear_requests();
  // Waits (real time, bounded) until at least n requests are logged.
  bool wait_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Device actions seen.
  int reboots() const;
  int mib_resets() const;
  std::optional<Bytes> last_time_sync() const;  // the 7 content bytes of the last Synchronize Time
  OmciDownloadState download() const;
  // End Software Download answers "Device Busy" this many times before judging.
  void set_end_download_busy(int polls);

 private:
  friend class OmciOlt;
  friend struct OmciCore;
  OmciOnu(OmciCore& core, OmciOnuState& st, std::string vendor, uint32_t vssn)
      : core_(core), st_(st), vendor_(std::move(vendor)), vssn_(vssn) {}
  OmciCore& core_;
  OmciOnuState& st_;
  std::string vendor_;
  uint32_t vssn_;
};

// A value: owner thread only.
struct OmciOltOptions {
  // Where autonomous messages go before any request has arrived (afterwards:
  // the source of the last request).
  std::optional<Mac> controller;
};

// Handle of the OMCI relay on one emulated OLT. Any thread. Constructing it
// adds the relay personality to the device.
class OmciOlt {
 public:
  explicit OmciOlt(Device& olt, OmciOltOptions o = {});
  ~OmciOlt();
  OmciOlt(const OmciOlt&) = delete;
  OmciOlt& operator=(const OmciOlt&) = delete;

  // vendor_id: 4 characters. Adding an ONU again returns the existing one.
  OmciOnu& add_onu(const std::string& vendor_id, uint32_t vssn, const OmciOnuProfile& p = {});
  OmciOnu* find_onu(const std::string& vendor_id, uint32_t vssn);
  // OMCI frames no registered ONU took, and malformed ones (msg empty then).
  std::vector<OmciRequest> unrouted() const;
  Device& device() { return dev_; }

  // Hands a frame to the relay as the receive thread would (tests without a
  // link); true when the relay took it.
  bool deliver(const Bytes& frame);
  // Replaces the emulator's socket for everything the relay sends (tests
  // without a link); an empty function restores it.
  void set_sender(std::function<bool(const Bytes&)> send);

 private:
  Device& dev_;
  std::shared_ptr<OmciCore> core_;  // shared with the personality the device owns; either may go first
};

}  // namespace testkit::emu
