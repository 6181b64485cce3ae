#pragma once
// Software download of an XGS-PON ONU image with the OMCI Start Software
// Download, Download Section and End Software Download messages, carried
// through the OLT. A download owns its transport (a transmit socket and a
// receive thread that keeps only the three download responses of its one ONU),
// so it runs beside the OLT's normal OMCI traffic in a job thread or process
// of the upgrade manager. Progress and the outcome are posted as status
// records.

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/fw_upgrade_status.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_transport.h"
#include "wuro/lib/sniffers.h"

namespace wuro {
class TransmitSocket;
}

namespace wuro::omci {

inline constexpr size_t BLOCK_SIZE = 31;
inline constexpr size_t EXTENDED_BLOCK_SIZE = 1400;
inline constexpr int DEFAULT_WINDOW_SIZE = 256;
inline constexpr int MIN_WINDOW_SIZE_BACKOFF = 16;
inline constexpr int WINDOW_SIZE_BACKOFF_DIVISOR = 2;
inline constexpr int BACKOFF_DELAY_MS = 5000;
inline constexpr int DOWNLOAD_MAX_RETRIES = 4;
inline constexpr uint16_t OMCI_PRI_TX_ID_START = 32768;
inline constexpr uint16_t OMCI_PRI_TX_ID_END = 65535;
inline constexpr int END_SOFTWARE_DOWNLOAD_DELAY_S = 1;
inline constexpr common::Clock::duration MAX_UPGD_OMCI_RESP_TIMEOUT = std::chrono::seconds(3);
// The code a download reports for a request the ONU never answered; it is no
// OMCI result, so it cannot be mistaken for one.
inline constexpr int OMCI_UPGD_TIMEOUT_CODE = -1;
// The code of a download that was asked to stop before it ended.
inline constexpr int OMCI_UPGD_STOPPED_CODE = -2;

// An ONU serial as the caller names it: "ABCD0000abcd" or "ABCD-abcd".
// Immutable after construction.
struct OnuSerial {
  std::string vendor_id;  // four letters or digits
  uint32_t vssn = 0;
  // Vendor id and the eight lower-case hex digits of the VSSN: the store key.
  std::string key() const;
  // "0x" and eight lower-case hex digits.
  std::string vssn_text() const;
  bool operator==(const OnuSerial&) const = default;
};
// nullopt unless the vendor id is four ASCII letters or digits and the VSSN
// hexadecimal digits whose value fits 32 bits.
std::optional<OnuSerial> parse_onu_serial(std::string_view text);

// CRC-32/BZIP2 (MSB first, polynomial 0x04C11DB7, initial value and final XOR
// all ones) extended piece by piece. A value: owner thread only.
class Crc32Bzip2 {
 public:
  void update(ByteView data);
  uint32_t value() const { return ~reg_; }

 private:
  uint32_t reg_ = 0xFFFFFFFFu;
};

// The name of a download result code: the OMCI result names, "Timeout" for
// OMCI_UPGD_TIMEOUT_CODE, "Stopped" for OMCI_UPGD_STOPPED_CODE and "Unknown"
// for any other code.
std::string upgrade_result_name(int code);

// The download's receive thread: only Start Software Download, Download
// Section and End Software Download responses from one OLT for one ONU.
// Public operations: any thread.
class Omci_Upgrade_Sniffer_Thread final : public OAM_Sniffer_Thread, public OmciSniffer {
 public:
  static constexpr size_t kFramesPerOnu = OltOmciQueue::max_q_len;

  Omci_Upgrade_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt, std::string olt_mac, OnuSerial serial,
                              int verbose = 0, common::Clock::duration run_timeout = std::chrono::hours(4),
                              common::Clock* clock = nullptr);
  ~Omci_Upgrade_Sniffer_Thread() override { stop(); }

  // The oldest stored response of the ONU with that transaction id (the
  // oldest of any id when none is given); older answers to other ids stay.
  // A negative timeout returns at once; the OLT address is not used.
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& osn, const std::string& olt_addr,
                                           std::optional<uint16_t> trans_id) override;
  // Pops the oldest stored response without waiting.
  std::optional<Bytes> chk_for_frames(const std::string& osn);
  void clear_frames_from_addr(const std::string& osn);
  // The download responses carry no autonomous messages and take no callbacks.
  std::vector<Bytes> get_omci_events(const std::string&, const std::string&) override { return {}; }
  void addCallback(const std::string&, FrameRxCb, const std::string&) override {}
  void removeCallback(const std::string&, const std::string&) override {}
  // When set, overrides the frames_expected argument of every fetch.
  void set_frames_expected(std::optional<bool> v);

  // Files a frame that passed the filters (the receive thread; tests).
  void file_frame(Bytes frame);

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;
  const OnuSerial& serial() const { return serial_; }

 protected:
  void dispatch(Bytes frame) override { file_frame(std::move(frame)); }
  size_t receive_size() const override { return 128; }

 private:
  const std::string olt_mac_;  // canonical
  std::array<uint8_t, 6> olt_bytes_{};
  bool olt_valid_ = false;
  const OnuSerial serial_;
  OltOmciQueue store_;
  std::mutex m_;
  std::optional<bool> frames_expected_;
};

// The download's transport: its own transmit socket and receive thread.
// Any thread; finish() once, by the download's owner.
class Omci_Upgrade_Messages final : public OmciTransport {
 public:
  struct Params {
    std::shared_ptr<const MgmtInterface> mgmt;  // shared: one value serves every user
    std::string olt_mac;                        // any MAC form
    OnuSerial serial;
    int verbose = 0;
    common::Clock::duration sniffer_timeout = std::chrono::hours(4);
    // Shared with whoever gave it; null: a socket named "OMCI Upgrade" of its own.
    std::shared_ptr<TransmitSocket> socket;
    common::Clock* clock = nullptr;
  };
  explicit Omci_Upgrade_Messages(Params p);
  ~Omci_Upgrade_Messages() override;
  Omci_Upgrade_Messages(const Omci_Upgrade_Messages&) = delete;
  Omci_Upgrade_Messages& operator=(const Omci_Upgrade_Messages&) = delete;

  std::string dst() const override { return dst_; }
  std::string src() const override { return src_; }
  OmciSocket* socket() override;
  OmciSniffer* sniffer() override;
  // Stops the receive thread (bounded by its receive time-out); sniffer() is
  // null afterwards.
  void finish();
  Omci_Upgrade_Sniffer_Thread* receive_thread() { return sniffer_.get(); }

 private:
  std::string dst_;
  std::string src_;
  std::unique_ptr<TransmitOmciSocket> socket_;
  std::unique_ptr<Omci_Upgrade_Sniffer_Thread> sniffer_;
  mutable std::mutex m_;
  bool finished_ = false;
};

// Download arguments beyond the file and the ONU. A value: owner thread only.
struct OmciDownloadOptions {
  int window_size = DEFAULT_WINDOW_SIZE;  // requested, 1..256
  int backoff_divisor = WINDOW_SIZE_BACKOFF_DIVISOR;
  int backoff_delay_ms = BACKOFF_DELAY_MS;
  int max_retries = DOWNLOAD_MAX_RETRIES;
  StatusPost status;                // may be empty
  common::Clock::duration end_download_timeout{};  // zero: one second per started megabyte
  bool extended = false;
  // Checked before every section, every retry, back-off and End poll; a
  // stop ends the download with OMCI_UPGD_STOPPED_CODE, at the latest one
  // response time-out later.
  std::stop_token stop;
};

// One download: construct, download_software, cleanup. Owner thread only.
class OmciUpgrade {
 public:
  struct Params {
    std::string file;
    std::string onu_serial;  // as parse_onu_serial reads it
    uint16_t entity_id = 0;
    int verbose = 0;
    std::string olt_mac;
    std::string interface;
    bool quiet = false;
    common::Clock::duration omci_timeout = MAX_UPGD_OMCI_RESP_TIMEOUT;
    common::Clock* clock = nullptr;  // null: the process default
    // Not owned; when given it replaces the download's own transport (tests).
    OmciTransport* transport = nullptr;
    // Console progress lines; null for none.
    std::ostream* console = nullptr;
    // Seeds the back-off draw (tests); 0: a random seed.
    uint32_t seed = 0;
  };

  // Opens the transport unless one is given; an invalid serial, OLT MAC or
  // interface leaves it closed and download_software fails with "Param Error".
  explicit OmciUpgrade(Params p);
  ~OmciUpgrade();
  OmciUpgrade(const OmciUpgrade&) = delete;
  OmciUpgrade& operator=(const OmciUpgrade&) = delete;

  // Start, windows, End; posts the status records. Returns the result code
  // (an OMCI result, or OMCI_UPGD_TIMEOUT_CODE). Never throws.
  int download_software(const OmciDownloadOptions& o = {});
  // Finishes the transport and then the engine, each once.
  void cleanup();

  // The ONU's serial as "vendor id + 8 hex digits", or the text given when
  // it could not be read.
  const std::string& onu_name() const { return onu_name_; }
  bool valid() const { return engine_ != nullptr; }
  uint16_t next_tx_id();

 private:
  struct Run;
  // The last section of a window answered "Proc Error" naming a section the
  // ONU lacks: sends that section and the last one again until the window is
  // acknowledged or the answer names none. window_data: the image from the
  // window's first section on.
  DownloadSectionResult resend_missing(DownloadSectionResult st, size_t last_no, ByteView last_data,
                                       ByteView window_data, size_t section_size, const OmciDownloadOptions& o);
  common::Clock& clock() const { return p_.clock ? *p_.clock : common::default_clock(); }
  void info(const std::string& text) const;

  Params p_;
  std::optional<OnuSerial> serial_;
  std::string onu_name_;
  uint32_t tx_counter_ = OMCI_PRI_TX_ID_START;
  std::unique_ptr<Omci_Upgrade_Messages> own_;
  OmciTransport* transport_ = nullptr;
  std::unique_ptr<OmciCommon_1904_2> engine_;
  std::mt19937 rng_;
  bool transport_done_ = false;
  bool engine_done_ = false;
};

// Everything a download is given. A value: owner thread only.
struct OmciSwDownloadRequest {
  std::string interface;
  std::string olt_mac;
  std::string file;
  std::string onu_serial;
  uint16_t entity_id = 0;
  int window_size = DEFAULT_WINDOW_SIZE;
  int backoff_divisor = WINDOW_SIZE_BACKOFF_DIVISOR;
  int backoff_delay_ms = BACKOFF_DELAY_MS;
  int max_retries = DOWNLOAD_MAX_RETRIES;
  StatusPost status;  // may be empty
  int verbose = 0;
  common::Clock::duration end_download_timeout{};
  bool quiet = false;
  common::Clock::duration omci_timeout = MAX_UPGD_OMCI_RESP_TIMEOUT;
  bool extended = false;
  common::Clock* clock = nullptr;  // null: the process default
  // Entered by the calling thread for the whole download; "" for the
  // process-wide one.
  std::string mgmt_netns;
  OmciTransport* transport = nullptr;  // not owned; tests only
  std::ostream* console = &std::cout;  // progress lines unless quiet; null for none
  uint32_t seed = 0;                   // of the back-off draw; 0: random
  std::stop_token stop;                // as OmciDownloadOptions::stop
};

// Runs one download and always cleans its transport up. ok is true for
// "Success"; code is the result code as a number. Never throws.
DownloadOutcome sendOmciSoftwareDownload(const OmciSwDownloadRequest& r);

// The same with the arguments in their documented order.
DownloadOutcome sendOmciSoftwareDownload(const std::string& interface, const std::string& olt_mac,
                                         const std::string& file, const std::string& onu_serial,
                                         uint16_t entity_id = 0, int window_size = DEFAULT_WINDOW_SIZE,
                                         int backoff_divisor = WINDOW_SIZE_BACKOFF_DIVISOR,
                                         int backoff_delay_ms = BACKOFF_DELAY_MS,
                                         int max_retries = DOWNLOAD_MAX_RETRIES, StatusPost status = {},
                                         int verbose = 0, common::Clock::duration end_download_timeout = {},
                                         bool quiet = false,
                                         common::Clock::duration omci_timeout = MAX_UPGD_OMCI_RESP_TIMEOUT,
                                         bool extended = false,
                                         common::Clock* clock = nullptr, const std::string& mgmt_netns = "");

}  // namespace wuro::omci
