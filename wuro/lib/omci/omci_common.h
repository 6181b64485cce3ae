#pragma once
// The OMCI engine of one GPON or XGS-PON ONU behind an OLT: builds request
// frames, sends them through the OLT's transport and awaits their responses
// through the ONU's request engine (the tag is the transaction id), retries,
// counts, and offers the managed-entity operations (Get, Set, Create,
// Delete, tables, MIB upload, alarms, device requests and the
// software-download messages) on top.
//
// Owner thread only: one thread at a time uses one engine's counters and
// statistics. Each request holds the ONU's gate from its transaction id to
// its last attempt, so ids stay unique and requests whole even if that rule
// is broken.

#include <memory>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/result.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/request_engine.h"
#include "wuro/lib/omci/omci_entity.h"
#include "wuro/lib/omci/omci_message.h"
#include "wuro/lib/omci/omci_transport.h"

namespace wuro::omci {

enum class OmciOutcome : uint8_t {
  Answered,    // the ONU answered with result
  TimedOut,    // no answer within the attempts
  SendFailed,  // the request could not be sent
};

// Result of one request. An unanswered request is never mistaken for a
// "Device Busy" answer. Plain value: owner thread only.
struct OmciStatus {
  OmciOutcome outcome = OmciOutcome::Answered;
  uint8_t result = OmciSuccess;  // only meaningful when answered

  static OmciStatus answered(uint8_t r) { return {OmciOutcome::Answered, r}; }
  static OmciStatus timed_out() { return {OmciOutcome::TimedOut, 0}; }
  static OmciStatus send_failed() { return {OmciOutcome::SendFailed, 0}; }
  bool is_answered() const { return outcome == OmciOutcome::Answered; }
  bool is(uint8_t r) const { return is_answered() && result == r; }
  bool ok() const { return is(OmciSuccess); }
  // The result name, "Timeout" or "Send Failed".
  std::string text() const;
  bool operator==(const OmciStatus&) const = default;
};

// A response and its message from the transaction id on (empty unless
// answered). Plain value: owner thread only.
struct OmciReply {
  OmciStatus status = OmciStatus::timed_out();
  Bytes message;
};

// What a request is about; only feeds log texts. Plain value: owner thread only.
struct OmciContext {
  uint8_t msg_type = 0;
  uint16_t class_id = 0;
  uint16_t instance = 0;
};

// Set: whether every Set sent succeeded (and at least one was sent), and the
// names that were not written because the class lacks them or cannot write
// them. True only when everything given was written. Plain value: owner
// thread only.
struct SetResult {
  bool sent_ok = false;
  OmciStatus status = OmciStatus::timed_out();  // of the last Set sent
  std::vector<std::string> unknown;
  std::vector<std::string> read_only;
  explicit operator bool() const { return sent_ok && unknown.empty() && read_only.empty(); }
};

// Class name to instance id to attribute dictionary.
using MibImage = std::map<std::string, std::map<uint16_t, nlohmann::ordered_json>>;

// One MIB Upload Next answer. Plain value: owner thread only.
struct MibUploadNextRecord {
  OmciStatus status = OmciStatus::timed_out();
  bool decoded = false;  // false: skipped (unknown or vendor-specific class)
  uint16_t class_id = 0;
  std::string class_name;
  uint16_t instance = 0;
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
};

// One Get All Alarms Next answer. Plain value: owner thread only.
struct AlarmRecord {
  std::string class_name;  // "" for a class outside the catalogue
  uint16_t class_id = 0;
  uint16_t instance = 0;
  uint64_t mask = 0;
  std::vector<std::string> alarms;
  bool operator==(const AlarmRecord&) const = default;
};

// Plain value: owner thread only.
struct SoftwareVersion {
  std::string version;
  int is_committed = 0;
  int is_active = 0;
  int is_valid = 0;
};

// Plain value: owner thread only.
struct StartDownloadResult {
  OmciStatus status = OmciStatus::timed_out();
  int window_size_minus_one = 0;  // granted; 0 unless "Success"
};

// Plain value: owner thread only.
struct DownloadSectionResult {
  OmciStatus status = OmciStatus::timed_out();
  // The section number the ONU's answer carries (acknowledged sections only):
  // the acknowledged one, or on "Proc Error" the first one it lacks.
  std::optional<uint8_t> answered_section;
  bool ok() const { return status.ok(); }
};

// Minimum, maximum, total and count of one kind of time, in microseconds.
// Owner thread only.
struct OmciTimeStats {
  int64_t min_us = 0;  // 0: no sample yet
  int64_t max_us = 0;
  int64_t total_us = 0;
  int64_t count = 0;
  void add(int64_t us);
  int64_t avg() const { return count ? total_us / count : 0; }
};

class OmciCommon_1904_2 {
 public:
  // Returns the next transaction id, or nullopt to use the engine's counter.
  using TxIdCallback = std::function<std::optional<uint16_t>()>;
  // The ONU's registration state; false stops retries.
  using RegisteredQuery = std::function<bool()>;

  // messages: not owned, must outlive the engine; null means nothing can be
  // sent. vendor_id: 4 characters; any other length logs an ERROR and the
  // engine sends nothing (every request fails to send). vssn: hex text, "0x"
  // optional, left-filled with zeros to 8 digits.
  OmciCommon_1904_2(OmciTransport* messages, std::string vendor_id, std::string vssn, TxIdCallback getTxIdCb = {},
                    int verbose = 0, std::string olt_addr = "", RegisteredQuery onu_registered = {},
                    common::Clock::duration rsp_timeout = MAX_RESP_TIMEOUT,
                    common::Clock* clock = nullptr);
  ~OmciCommon_1904_2();
  OmciCommon_1904_2(const OmciCommon_1904_2&) = delete;
  OmciCommon_1904_2& operator=(const OmciCommon_1904_2&) = delete;

  const std::string& vendor_id() const { return vendor_id_; }
  const std::string& vssn() const { return vssn_; }
  const std::string& osn() const { return osn_; }
  const std::string& olt_addr() const { return olt_addr_; }
  common::Clock::duration rsp_timeout() const { return rsp_timeout_; }

  // ---- messages and transactions ----
  uint16_t get_tx_id();
  // Sends header plus body (the message from the transaction id on);
  // returns the frame sent, or nullopt when it was not sent.
  std::optional<Bytes> send_omci_frame(ByteView body);
  ParsedOmci handle_omci(ByteView payload);
  // One wait with one deadline; frames that do not match do not extend it.
  OmciReply get_omci_rsp_w_frame(uint16_t trans_id, common::Clock::duration timeout,
                                 const std::optional<OmciContext>& context = {});
  OmciStatus get_omci_rsp(uint16_t trans_id, common::Clock::duration timeout,
                          const std::optional<OmciContext>& context = {});
  // Send and wait up to MAX_NUM_ATTEMPTS times with the same transaction id.
  OmciStatus get_omci_reason_w_retries(ByteView body, uint16_t trans_id, common::Clock::duration timeout,
                                       const std::optional<OmciContext>& context = {});
  OmciReply get_omci_rsp_w_retries(ByteView body, uint16_t trans_id, common::Clock::duration timeout,
                                   const std::optional<OmciContext>& context = {});

  // Checked before every attempt of a request: once a stop is asked for, a
  // request in flight ends after its current wait without sending again.
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

  OmciStatus get_last_reason() const { return last_reason_; }
  std::string get_last_reason_str() const { return last_reason_.text(); }
  int get_timeouts(bool clear_on_read = true);
  nlohmann::ordered_json get_omci_msg_stats() const;
  void clear_omci_msg_stats();
  void cleanup() {}

  // ---- operations ----
  // A dictionary, empty when the ONU answered without usable values, no
  // answer for an unknown class or when no Get was answered. Codes: the
  // result of each answered Get.
  common::ReadResult get_me(const std::string& class_name, uint16_t instance = 0,
                            const std::vector<std::string>& attributes = {}, bool use_current = false);
  // The 29 data bytes of one Get Next; empty on failure.
  Bytes get_next_me(const std::string& class_name, uint16_t instance, const std::string& attribute,
                    uint16_t sequence);
  // The whole table, cut to its size; empty on failure.
  Bytes sendOmciGetTableAttribute(const std::string& class_name, uint16_t instance, const std::string& attribute);
  std::optional<SoftwareVersion> get_version(uint16_t instance = 0);
  std::optional<int> send_get_tcont_allocid(uint16_t instance = 0);

  // The caller's dictionaries are never changed.
  SetResult set_me(const std::string& class_name, uint16_t instance, const nlohmann::ordered_json& attributes);
  bool create_me(const std::string& class_name, uint16_t instance, const nlohmann::ordered_json& attributes);
  bool delete_me(const std::string& class_name, uint16_t instance = 0);

  MibImage mibUpload();
  std::optional<int> mib_upload();
  MibUploadNextRecord mib_upload_next(uint16_t sequence);

  bool send_mib_reset(uint16_t instance = 0);
  bool send_ont_reset();
  bool send_synchronize_time(int year = 0, int month = 0, int day = 0, int hour = 0, int minute = 0, int second = 0);
  bool send_test(const std::string& class_name, uint16_t instance = 0, uint8_t test_id = ANI_ONT_CP_SELF_TEST);

  std::vector<AlarmRecord> getAllAlarms(uint8_t retrieval_mode = 0);
  std::optional<int> get_all_alarms(uint8_t retrieval_mode = 0);
  std::optional<AlarmRecord> get_all_alarms_next(uint16_t sequence);

  StartDownloadResult send_start_software_download(uint16_t instance, uint8_t window_size_minus_one,
                                                   uint32_t image_size, bool extended = false);
  DownloadSectionResult send_download_section(uint16_t instance, uint8_t section, ByteView data, bool last,
                                              bool extended = false);
  OmciStatus send_end_software_download(uint16_t instance, uint32_t crc, uint32_t image_size,
                                        bool extended = false);
  bool send_activate_image(uint16_t instance, uint8_t flags = 0);
  bool send_commit_image(uint16_t instance);

 private:
  class Answers;
  std::string context_text(const std::optional<OmciContext>& c) const;
  // The id of the next request, inside its exchange: the callback's, else
  // the counter's.
  uint16_t take_tx_id(Exchange& ex);
  OmciReply await_reply(Exchange& ex, uint16_t trans_id, common::Clock::duration timeout,
                        const std::optional<OmciContext>& context);
  OmciReply send_with_retries(Exchange& ex, ByteView body, uint16_t trans_id, common::Clock::duration timeout,
                              const std::optional<OmciContext>& context);
  // One request: a fresh transaction id, the message built once, retries.
  OmciReply request(uint8_t type, uint16_t class_id, uint16_t instance, ByteView contents, bool extended = false,
                    std::optional<common::Clock::duration> timeout = std::nullopt);
  SetResult set_prepared(const EntityClass& cls, uint16_t instance, nlohmann::ordered_json pending);
  bool registered() const { return !onu_registered_ || onu_registered_(); }
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  OmciTransport* messages_;
  std::string vendor_id_;
  bool vendor_ok_ = false;  // exactly 4 characters: nothing is sent otherwise
  std::string vssn_;
  uint32_t vssn_number_ = 0;
  std::string osn_;
  std::string olt_addr_;
  RegisteredQuery onu_registered_;
  int verbose_;
  common::Clock::duration rsp_timeout_;
  common::Clock* clock_;
  // The ONU's gate and transaction ids; answers read through answers_.
  std::unique_ptr<RequestEngine> engine_;
  std::unique_ptr<Answers> answers_;
  TxIdCallback getTxIdCb_;
  Bytes header_bytes_;
  OmciStatus last_reason_ = OmciStatus::answered(OmciSuccess);
  int timeouts_ = 0;
  OmciTimeStats send_stats_;
  OmciTimeStats rsp_stats_;
  std::stop_token stop_;
};

}  // namespace wuro::omci
