#pragma once
// Firmware download to a DPoE ONU: the file-transfer exchange carried in DPoE
// OAM File Transfer PDUs of the ONU's transport, with status records for the
// upgrade manager. The manager runs sendDpoeSoftwareDownload; the DPoE ONU
// object runs an Upgrade directly.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "wuro/lib/file_transfer.h"
#include "wuro/lib/fw_upgrade_status.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/dpoe/dpoe_engine.h"

namespace wuro::dpoe {

inline constexpr std::size_t BLOCK_SIZE = FILE_TRANSFER_BLOCK_SIZE;
inline constexpr std::uint16_t UPGRADE_ETHERTYPE = 0xA8C8;
inline constexpr common::Clock::duration FINAL_ACK_TIMEOUT = std::chrono::seconds(60);
inline constexpr common::Clock::duration FILE_STEP_TIMEOUT = std::chrono::seconds(3);  // Write Request and Data
inline constexpr common::Clock::duration RESET_WAIT = std::chrono::seconds(10);        // after asking for a reset

// Opcode and acknowledgement-code names of the DPoE file-transfer PDUs.
extern const CodeToName DPoEFileXferOpcodeEnum;
extern const CodeToName DPoEFileAckRespCodeEnum;
// The code's name, or nullopt for a code outside the table.
std::optional<std::string_view> dpoe_file_ack_name(int code);

// The exchange's carrier over one ONU's DPoE transport: each PDU takes the
// transport's request gate for its own request only. Owner thread only.
class DpoeFileTransferLink final : public FileTransferLink {
 public:
  explicit DpoeFileTransferLink(DPoE_Messages& m, common::Clock::duration final_ack_timeout = FINAL_ACK_TIMEOUT)
      : m_(m), final_ack_timeout_(final_ack_timeout) {}
  int write_request(std::string_view file_name) override;
  FileTransferReply data(std::uint16_t block, ByteView bytes) override;
  int final_ack() override;

 private:
  // Sends one PDU with opcode File Transfer and reads the Ack reply;
  // `block` is the block number returned when the reply has none.
  FileTransferReply exchange(ByteView pdu, common::Clock::duration timeout, std::uint16_t block);

  DPoE_Messages& m_;
  common::Clock::duration final_ack_timeout_;
};

// One transfer: construct, send_file_with_ack, done. Owner thread only.
class Upgrade {
 public:
  // Without a transport, makes a DPoE_Messages for the ONU on the interface
  // with a receive thread of its own; it is opened in the calling thread's
  // network namespace.
  // A stop ends the transfer before its next block (code UNDEFINED); an
  // own transport also ends the wait for an answer in flight.
  Upgrade(std::string file_path, std::string onu_mac, std::string interface, int verbose = 0,
          bool ensure_min = false, common::Clock::duration final_ack_timeout = FINAL_ACK_TIMEOUT,
          DPoE_Messages* transport = nullptr, common::Clock* clock = nullptr, std::stop_token stop = {});
  ~Upgrade();
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;

  // The final acknowledgement code. With `post`, a "Downloading" record
  // before every block and a final "Success" or "Failed" record, also when
  // the transfer ends before its first block. Never throws.
  int send_file_with_ack(const std::string& olt_id = "", const StatusPost& post = {});
  // Finishes the transport when this object made it; a given one is left alone.
  void done();
  // Asks the ONU to reset without waiting for an answer, then waits RESET_WAIT.
  void send_reset();

  DPoE_Messages& transport() { return *transport_; }
  const std::string& file_path() const { return file_path_; }

 private:
  class Events;
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  std::string file_path_;
  std::string target_;
  std::string interface_;
  int verbose_;
  common::Clock::duration final_ack_timeout_;
  common::Clock* clock_;
  std::stop_token stop_;
  std::unique_ptr<DPoE_Messages> own_;
  DPoE_Messages* transport_;
};

// Runs one Upgrade with a transport of its own, inside `netns` when one is
// given (else the process-wide management namespace). ok with code 0 on
// "OK", else ok false and the acknowledgement code. Never throws.
DownloadOutcome sendDpoeSoftwareDownload(const std::string& interface, const std::string& olt_mac,
                                         const std::string& file, const std::string& onu_mac,
                                         const StatusPost& post = {}, int verbose = 0, bool quiet = false,
                                         bool ensure_min = false,
                                         common::Clock::duration final_ack_timeout = FINAL_ACK_TIMEOUT,
                                         common::Clock* clock = nullptr, const std::string& netns = "",
                                         std::stop_token stop = {});

}  // namespace wuro::dpoe
