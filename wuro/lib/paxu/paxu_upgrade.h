#pragma once
// OLT firmware upload: one file to one OLT with the file-transfer exchange,
// carried in PAXU File Transfer requests. The OLT's software-upgrade object
// passes the OLT's own transport; the developer command line lets Upgrade
// make one of its own.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "wuro/lib/file_transfer.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/paxu/paxu_messages.h"

namespace wuro::paxu {

inline constexpr std::size_t BLOCK_SIZE = FILE_TRANSFER_BLOCK_SIZE;

// Opcode and acknowledgement-code names of the file-transfer PDUs.
extern const CodeToName PaxuFileXferOpcodeEnum;
extern const CodeToName PaxuFileAckRespCodeEnum;
// The code's name, or its number for a code outside the table.
std::string file_ack_code_name(int code);

// Receives upload progress; called on the thread running the upload.
class UpgradeProgress {
 public:
  virtual ~UpgradeProgress() = default;
  virtual void downloadProgress(int percent) = 0;
};

// The exchange's carrier over one OLT's transport: each PDU takes the
// OLT's request gate for its own request only, so other requests to the
// OLT interleave with the blocks. Owner thread only.
class PaxuFileTransferLink final : public FileTransferLink {
 public:
  explicit PaxuFileTransferLink(Paxu_Messages& m) : m_(m) {}
  int write_request(std::string_view file_name) override;
  FileTransferReply data(std::uint16_t block, ByteView bytes) override;
  int final_ack() override;  // waits 20 s for the OLT's reply

 private:
  Paxu_Messages& m_;
};

// One transfer: construct, send_file_with_ack, done. Owner thread only.
class Upgrade {
 public:
  // Without a transport, makes a Paxu_Messages for the target on the
  // interface (own socket and receive thread, no correlation tags).
  Upgrade(std::string file_path, std::string target_mac, std::string interface, int verbose = 0,
          Paxu_Messages* transport = nullptr, UpgradeProgress* progress = nullptr, bool ensure_min = false,
          common::Clock* clock = nullptr);
  ~Upgrade();
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;

  // The final acknowledgement code: the closing Ack's, the abort's or the
  // Write Request's. A failure names the step that failed in an ERROR. When
  // the closing Ack's reply is lost, a firmware bank that changed since the
  // Write Request counts as OK. Never throws.
  int send_file_with_ack();
  // Finishes the transport when this object made it; a given one is left alone.
  void done();

  // Console progress lines (every 20th block); default std::cout, null for none.
  void set_console(std::ostream* out) { console_ = out; }
  // A flag (set from any thread or a signal handler) that stops the upload
  // before its next block; it must outlive send_file_with_ack.
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }
  Paxu_Messages& transport() { return *transport_; }
  std::size_t transfer_size() const { return transfer_size_; }
  const std::string& file_path() const { return file_path_; }

 private:
  class Events;

  // The OLT's firmware bank table; nullopt when it cannot be read or is empty.
  std::optional<nlohmann::ordered_json> read_bank_table();
  int after_lost_final_ack(std::string& why);
  void report_failed_step(const FileTransferResult& r, const std::string& why);

  std::string file_path_;
  std::string target_;
  std::string interface_;
  int verbose_;
  std::size_t transfer_size_ = BLOCK_SIZE;
  std::uint64_t file_size_ = 0;
  bool size_known_ = false;
  std::unique_ptr<Paxu_Messages> own_;
  Paxu_Messages* transport_;
  UpgradeProgress* progress_;
  std::ostream* console_;
  const std::atomic<bool>* stop_ = nullptr;
  std::optional<nlohmann::ordered_json> banks_before_;
};

}  // namespace wuro::paxu
