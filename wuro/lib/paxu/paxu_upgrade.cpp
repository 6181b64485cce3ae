#include "wuro/lib/paxu/paxu_upgrade.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "wuro/lib/interfaces.h"
#include "wuro/lib/sockets.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

std::unique_ptr<Paxu_Messages> make_transport(const std::string& target, const std::string& interface, int verbose,
                                              bool ensure_min, common::Clock* clock) {
  PaxuMessagesOptions o;
  o.interface = interface;
  o.olt_mac = target;
  o.verbose = verbose;
  o.ensure_min = ensure_min;
  o.cortagEn = false;
  o.clock = clock;
  try {
    o.mgmt_interface = std::make_shared<MgmtInterface>(interface);
    o.socket = std::make_shared<TransmitSocket>(interface);
  } catch (const std::exception& e) {
    // Without a socket every request times out, which the upload reports.
    ERROR("OLT {}  Unable to open interface {}: {}", target, interface, e.what());
  }
  return std::make_unique<Paxu_Messages>(std::move(o));
}

// No row with a field: firmware without banks answers one empty row.
bool no_banks(const nlohmann::ordered_json& table) {
  if (!table.is_array()) return true;
  for (const auto& row : table) {
    if (!row.is_object()) return false;
    for (const auto& [k, field] : row.items())
      if (!field.is_null()) return false;
  }
  return true;
}

}  // namespace

constinit const CodeToName PaxuFileXferOpcodeEnum{FILE_XFER_OPCODE_NAMES};
constinit const CodeToName PaxuFileAckRespCodeEnum{FILE_ACK_CODE_NAMES};

std::string file_ack_code_name(int code) {
  if (code >= 0)
    if (auto n = PaxuFileAckRespCodeEnum.find(static_cast<std::uint32_t>(code))) return std::string(*n);
  return std::to_string(code);
}

int PaxuFileTransferLink::write_request(std::string_view file_name) {
  return m_.file_transfer_write(file_name).code().value_or(file_xfer::TIMEOUT);
}

FileTransferReply PaxuFileTransferLink::data(std::uint16_t block, ByteView bytes) {
  auto [code, acked] = m_.file_transfer_data(block, bytes);
  return FileTransferReply{code, acked};
}

int PaxuFileTransferLink::final_ack() { return m_.file_transfer_ack(0); }

// Logging and progress of one upload.
class Upgrade::Events final : public FileTransferEvents {
 public:
  explicit Events(Upgrade& u) : u_(u) {
    // Progress total: the file size in blocks as a fraction, 1 below one block.
    total_ = u.file_size_ < BLOCK_SIZE ? 1.0 : static_cast<double>(u.file_size_) / BLOCK_SIZE;
  }
  void write_request_sending(std::string_view) override {
    // Kept to tell, should the final Ack's reply be lost, whether the file landed.
    u_.banks_before_ = u_.read_bank_table();
    INFO("OLT {}  Sending Initiation of Transfer", u_.target_);
  }
  void block_starting(std::uint16_t block) override {
    const int pct = static_cast<int>(block / total_ * 100);
    if (block % 20 == 0 && u_.console_) {
      *u_.console_ << fmt::format(" Sending block {:<5} [{:<25}] {:3}%", block, std::string(pct / 4, '='), pct)
                   << std::endl;
    }
    if (u_.progress_) u_.progress_->downloadProgress(pct);
  }
  void same_block_asked(std::uint16_t block) override {
    DEBUG("OLT {}  Transfer Ack requesting block number {} -- retrying", u_.target_, block);
  }
  void block_timed_out(std::uint16_t block) override {
    INFO("OLT {}  Transfer Ack timed out for block number {} -- retrying", u_.target_, block);
  }
  void unexpected_block(std::uint16_t acked, std::uint16_t expected) override {
    ERROR("OLT {}  Upgrade aborted - Unexpected acked_block {} (expected {})", u_.target_, acked, expected);
  }
  void aborted(std::uint16_t acked, int code) override {
    ERROR("OLT {}  Upgrade aborted - acked_block 0x{:04X} response code '{}' ({})", u_.target_, acked,
          file_ack_code_name(code), code);
  }
  void max_retries(std::uint16_t) override { ERROR("OLT {}  Upgrade aborted - Max retry attempts reached", u_.target_); }
  void blocks_sent(std::uint64_t last_acked) override { INFO("OLT {}  Sent {} blocks", u_.target_, last_acked); }
  void final_ack_sending() override { INFO("Sending final ack"); }
  bool stop_requested() override { return u_.stop_ && u_.stop_->load(); }

 private:
  Upgrade& u_;
  double total_ = 1;
};

Upgrade::Upgrade(std::string file_path, std::string target_mac, std::string interface, int verbose,
                 Paxu_Messages* transport, UpgradeProgress* progress, bool ensure_min, common::Clock* clock)
    : file_path_(std::move(file_path)),
      target_(std::move(target_mac)),
      interface_(std::move(interface)),
      verbose_(verbose),
      transport_(transport),
      progress_(progress),
      console_(&std::cout) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_path_, ec);
  if (!ec) {
    file_size_ = size;
    size_known_ = true;
    if (size < BLOCK_SIZE) transfer_size_ = static_cast<std::size_t>(size);
  }
  if (!transport_) {
    own_ = make_transport(target_, interface_, verbose_, ensure_min, clock);
    transport_ = own_.get();
  }
}

Upgrade::~Upgrade() { done(); }

int Upgrade::send_file_with_ack() {
  try {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_path_, ec);
    std::ifstream in(file_path_, std::ios::binary);
    if (ec || !in) {
      ERROR("OLT {}  Upgrade aborted - cannot read {}", target_, file_path_);
      return file_ack::NOT_FOUND;
    }
    file_size_ = size;
    size_known_ = true;
    transfer_size_ = size < BLOCK_SIZE ? static_cast<std::size_t>(size) : BLOCK_SIZE;
    auto read = [&in](std::uint64_t offset, std::size_t n, Bytes& out) {
      out.resize(n);
      in.clear();
      in.seekg(static_cast<std::streamoff>(offset));
      in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
      return static_cast<std::size_t>(in.gcount()) == n;
    };
    PaxuFileTransferLink link(*transport_);
    Events events(*this);
    banks_before_.reset();
    const FileTransferResult r = run_file_transfer(link, file_path_, file_size_, read, &events, BLOCK_SIZE);
    int code = r.code;
    std::string why;
    // The transport gives TIMEOUT for no reply: the file may still have landed.
    if (r.stage == FileTransferStage::FinalAck && r.code == file_ack::TIMEOUT) code = after_lost_final_ack(why);
    if (r.stage == FileTransferStage::FinalAck) {
      if (code == file_ack::OK)
        INFO("OLT {}  Upgrade Complete", target_);
      else
        ERROR("OLT {}  Upgrade failed with response code '{}' ", target_, file_ack_code_name(code));
    }
    if (code != file_ack::OK) report_failed_step(r, why);
    return code;
  } catch (const std::exception& e) {
    ERROR("OLT {}  Upgrade aborted - {}", target_, e.what());
    return file_ack::UNDEFINED;
  }
}

std::optional<nlohmann::ordered_json> Upgrade::read_bank_table() {
  // Asked again while the OLT does not answer, as the software upgrade reads it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DeviceReply r = transport_->get_attribute("Device", "Firmware Info Table", "Device");
    if (r.value().has_value() && !no_banks(r.value().value())) return r.value().value();
    if (r.value().has_value() || error_rc(r)) return std::nullopt;
  }
  return std::nullopt;
}

// The OLT answers the final Ack once it has stored the file in its download
// bank, so with the reply lost a bank row that changed since the Write
// Request shows the file landed. An unchanged table (or none to compare, on
// legacy firmware) leaves the upload failed.
int Upgrade::after_lost_final_ack(std::string& why) {
  if (!banks_before_) {
    why = "no reply, and no Firmware Info Table to check";
    return file_ack::TIMEOUT;
  }
  const auto now = read_bank_table();
  if (!now) {
    why = "no reply, and the Firmware Info Table cannot be read";
    return file_ack::TIMEOUT;
  }
  for (std::size_t bank = 0; bank < now->size(); ++bank) {
    if (bank >= banks_before_->size() || (*now)[bank] != (*banks_before_)[bank]) {
      WARNING("OLT {}  No reply to the final Ack, but firmware bank {} now holds a new image", target_, bank);
      return file_ack::OK;
    }
  }
  why = "no reply, and the Firmware Info Table shows no new image";
  return file_ack::TIMEOUT;
}

void Upgrade::report_failed_step(const FileTransferResult& r, const std::string& why) {
  // The transport reports a missing reply as TIMEOUT.
  const std::string outcome = r.code == file_ack::TIMEOUT
                                  ? std::string("no reply")
                                  : fmt::format("response code '{}' ({})", file_ack_code_name(r.code), r.code);
  switch (r.stage) {
    case FileTransferStage::Refused:
      return;  // said before anything was sent
    case FileTransferStage::WriteRequest:
      ERROR("OLT {}  Upgrade failed at the Write Request - {}", target_, outcome);
      return;
    case FileTransferStage::Data: {
      const std::uint64_t blocks = (file_size_ + BLOCK_SIZE - 1) / BLOCK_SIZE;
      ERROR("OLT {}  Upgrade failed at block {} of {} - {}", target_, r.blocks_done, blocks,
            stop_ && stop_->load() ? std::string("stopped") : outcome);
      return;
    }
    case FileTransferStage::FinalAck:
      ERROR("OLT {}  Upgrade failed at the final Ack - {}", target_, why.empty() ? outcome : why);
      return;
  }
}

void Upgrade::done() {
  if (own_) own_->finish();
}

}  // namespace wuro::paxu
