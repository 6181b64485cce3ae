#include "wuro/lib/dpoe/dpoe_fw_download.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "wuro/lib/netns.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {
namespace {

using json = nlohmann::ordered_json;

constexpr std::uint8_t kWriteRequest = 1, kData = 2, kAck = 3;

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The name, or the number for a code without one.
std::string code_label(int code) {
  if (auto n = dpoe_file_ack_name(code)) return std::string(*n);
  return std::to_string(code);
}

std::string fx_code(int code) { return fx_code_text(dpoe_file_ack_name(code).value_or(""), code); }

FwUpgradeStatus status_record(const std::string& file, const std::string& fx, std::uint64_t sent,
                              std::uint64_t total, int progress, std::string_view status,
                              std::chrono::microseconds elapsed) {
  FwUpgradeStatus rec = FwUpgradeStatus::object();
  rec["Bank"] = 0;
  rec["Current Window"] = 0;
  rec["File"] = file;
  rec["FX Code"] = fx;
  rec["Negotiated Window"] = 0;
  rec["PID"] = static_cast<long>(::getpid());
  rec["Progress"] = progress;
  rec["Retries"] = 0;
  rec["Sent Blocks"] = sent;
  rec["Status"] = status;
  rec["Total Blocks"] = total;
  rec["Upgrade Duration"] = upgrade_duration_text(elapsed);
  return rec;
}

void post_safely(const StatusPost& post, const FwUpgradeStatus& rec, const std::string& onu) {
  if (!post) return;
  try {
    post(rec);
  } catch (const std::exception& e) {
    ERROR("ONU {}  Status record not posted: {}", onu, e.what());
  }
}

std::unique_ptr<DPoE_Messages> make_transport(const std::string& onu, const std::string& interface, int verbose,
                                              bool ensure_min, common::Clock* clock, std::stop_token stop) {
  DPoE_Messages::Options o;
  o.stop = std::move(stop);
  o.interface = interface;
  o.da = onu;
  o.etype = UPGRADE_ETHERTYPE;
  o.verbose = verbose;
  o.ensure_min = ensure_min;
  o.clock = clock;
  try {
    o.mgmt_interface = std::make_shared<const MgmtInterface>(interface);
    o.socket = std::make_shared<TransmitSocket>(interface);
  } catch (const std::exception& e) {
    // Without a socket every step times out, which the download reports.
    ERROR("ONU {}  Unable to open interface {}: {}", onu, interface, e.what());
  }
  return std::make_unique<DPoE_Messages>(std::move(o));
}

}  // namespace

constinit const CodeToName DPoEFileXferOpcodeEnum{FILE_XFER_OPCODE_NAMES};
constinit const CodeToName DPoEFileAckRespCodeEnum{FILE_ACK_CODE_NAMES};

std::optional<std::string_view> dpoe_file_ack_name(int code) {
  if (code < 0) return std::nullopt;
  return DPoEFileAckRespCodeEnum.find(static_cast<std::uint32_t>(code));
}

// ---- carrier ----

FileTransferReply DpoeFileTransferLink::exchange(ByteView pdu, common::Clock::duration timeout, std::uint16_t block) {
  FileTransferReply r;
  r.acked_block = block;
  r.code = file_ack::TIMEOUT;
  DpoeRequest q{DpoePdu::FileTransfer, pdu, "File Transfer", timeout};
  q.expect.opcode = opcode::FILE_TRANSFER;
  const DpoeFetch f = m_.request(q);
  if (!f.payload) return r;
  const Bytes& b = *f.payload;
  if (b.empty() || b[0] != kAck) {
    ERROR("Unexpected File Transfer Opcode ({})", b.empty() ? -1 : static_cast<int>(b[0]));
    r.code = file_ack::UNDEFINED;
    return r;
  }
  // Fields the reply is too short for read as 0.
  r.acked_block = static_cast<std::uint16_t>((b.size() > 1 ? b[1] << 8 : 0) | (b.size() > 2 ? b[2] : 0));
  r.code = b.size() > 3 ? b[3] : 0;
  return r;
}

int DpoeFileTransferLink::write_request(std::string_view file_name) {
  Bytes pdu{kWriteRequest};
  for (char c : file_name) pdu.push_back(static_cast<std::uint8_t>(c));
  return exchange(pdu, FILE_STEP_TIMEOUT, 0).code;
}

FileTransferReply DpoeFileTransferLink::data(std::uint16_t block, ByteView bytes) {
  Bytes pdu{kData};
  put_u16(pdu, block);
  put_u16(pdu, static_cast<std::uint16_t>(bytes.size()));
  pdu.insert(pdu.end(), bytes.begin(), bytes.end());
  return exchange(pdu, FILE_STEP_TIMEOUT, block);
}

int DpoeFileTransferLink::final_ack() {
  const Bytes pdu{kAck, 0, 0, static_cast<std::uint8_t>(file_ack::OK)};
  return exchange(pdu, final_ack_timeout_, 0).code;
}

// ---- one transfer ----

// Logging and status records of one transfer.
class Upgrade::Events final : public FileTransferEvents {
 public:
  Events(Upgrade& u, const StatusPost& post, std::uint64_t total)
      : u_(u), post_(post), total_(total), start_(u.clock().now()) {}

  void write_request_sending(std::string_view) override {
    INFO("ONU {}  Sending Initiation of Transfer", u_.target_);
  }
  void block_starting(std::uint16_t block) override { post(block, "OK (0)", "Downloading"); }
  void same_block_asked(std::uint16_t block) override {
    DEBUG("ONU {}  Transfer Ack requesting block number {} -- retrying", u_.target_, block);
  }
  void block_timed_out(std::uint16_t block) override {
    INFO("ONU {}  Transfer Ack timed out for block number {} -- retrying", u_.target_, block);
  }
  void unexpected_block(std::uint16_t acked, std::uint16_t expected) override {
    ERROR("ONU {}  Upgrade aborted - Unexpected acked_block {} (expected {})", u_.target_, acked, expected);
  }
  void aborted(std::uint16_t, int code) override {
    ERROR("ONU {}  Upgrade aborted - Error ACK received: {}", u_.target_, code_label(code));
  }
  void max_retries(std::uint16_t) override { ERROR("ONU {}  Upgrade aborted - Max retry attempts reached", u_.target_); }
  void blocks_sent(std::uint64_t last_acked) override {
    acked(last_acked);
    INFO("ONU {}  Sent {} blocks", u_.target_, last_acked);
  }
  void final_ack_sending() override { INFO("ONU {}  Sending final transfer ack", u_.target_); }
  bool stop_requested() override {
    if (!u_.stop_.stop_requested()) return false;
    INFO("ONU {}  Upgrade stopped", u_.target_);
    return true;
  }

  // Blocks up to n are acknowledged (each logged once).
  void acked(std::uint64_t n) {
    for (std::uint64_t b = acked_logged_; b < n; ++b)
      DEBUG("ONU {}  Received ack w/ block_number {}", u_.target_, b + 1);
    acked_logged_ = std::max(acked_logged_, n);
  }

  void post(std::uint64_t sent, const std::string& fx, const char* status) {
    acked(sent);
    if (!post_) return;
    // An empty file is whole once it is acknowledged.
    const std::uint64_t pct = total_ ? sent * 100 / total_ : (std::string_view(status) == "Success" ? 100 : 0);
    post_safely(post_,
                status_record(u_.file_path_, fx, sent, total_, static_cast<int>(pct), status,
                              std::chrono::duration_cast<std::chrono::microseconds>(u_.clock().now() - start_)),
                u_.target_);
  }

 private:
  Upgrade& u_;
  const StatusPost& post_;
  std::uint64_t total_;
  common::Clock::time_point start_;
  std::uint64_t acked_logged_ = 0;
};

Upgrade::Upgrade(std::string file_path, std::string onu_mac, std::string interface, int verbose, bool ensure_min,
                 common::Clock::duration final_ack_timeout, DPoE_Messages* transport, common::Clock* clock,
                 std::stop_token stop)
    : file_path_(std::move(file_path)),
      target_(std::move(onu_mac)),
      interface_(std::move(interface)),
      verbose_(verbose),
      final_ack_timeout_(final_ack_timeout),
      clock_(clock),
      stop_(std::move(stop)),
      transport_(transport) {
  if (!transport_) {
    own_ = make_transport(target_, interface_, verbose_, ensure_min, clock_, stop_);
    transport_ = own_.get();
  }
}

Upgrade::~Upgrade() { done(); }

int Upgrade::send_file_with_ack(const std::string& olt_id, const StatusPost& post) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_path_, ec);
  const std::uint64_t total = ec ? 0 : (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
  // The record carries no OLT id: the poster knows which job it serves.
  static_cast<void>(olt_id);
  Events events(*this, post, total);
  int code = file_ack::UNDEFINED;
  std::uint64_t done_blocks = 0;
  try {
    std::ifstream in(file_path_, std::ios::binary);
    if (ec || !in) {
      ERROR("ONU {}  Upgrade aborted - cannot read {}", target_, file_path_);
      code = file_ack::NOT_FOUND;
    } else {
      auto read = [&in](std::uint64_t offset, std::size_t n, Bytes& out) {
        out.resize(n);
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount()) == n;
      };
      DpoeFileTransferLink link(*transport_, final_ack_timeout_);
      const FileTransferResult r = run_file_transfer(link, file_path_, size, read, &events, BLOCK_SIZE);
      code = r.code;
      done_blocks = r.blocks_done;
      if (r.stage == FileTransferStage::FinalAck) {
        if (code == file_ack::OK)
          INFO("ONU {}  Upgrade complete", target_);
        else
          ERROR("ONU {}  Upgrade failed with response code '{}' ", target_, code_label(code));
      }
    }
  } catch (const std::exception& e) {
    ERROR("ONU {}  Upgrade aborted - {}", target_, e.what());
    code = file_ack::UNDEFINED;
  }
  // Every ending gets its final record, a refused Write Request included:
  // the manager learns the outcome from it.
  events.post(done_blocks, fx_code(code), code == file_ack::OK ? "Success" : "Failed");
  return code;
}

void Upgrade::done() {
  if (own_) own_->finish();
}

void Upgrade::send_reset() {
  try {
    transport_->set_attribute("DPoE Actions", "Reset ONU", nullptr, "D-ONU", 0, FILE_STEP_TIMEOUT, false);
  } catch (const std::exception& e) {
    ERROR("ONU {}  Reset not sent: {}", target_, e.what());
  }
  INFO("Resetting");
  clock().sleep_for(RESET_WAIT);
}

DownloadOutcome sendDpoeSoftwareDownload(const std::string& interface, const std::string& olt_mac,
                                         const std::string& file, const std::string& onu_mac, const StatusPost& post,
                                         int verbose, bool quiet, bool ensure_min,
                                         common::Clock::duration final_ack_timeout,
                                         common::Clock* clock, const std::string& netns, std::stop_token stop) {
  DownloadOutcome out;
  int code = file_ack::UNDEFINED;
  try {
    // Threads the transport starts inherit this thread's namespace.
    std::optional<NetworkNamespace> ns;
    if (!netns.empty()) ns.emplace(netns);
    if (!quiet) {
      INFO("ONU: {}  Start Upgrade", onu_mac);
      INFO("ONU: {}  Downloading firmware {} ...", onu_mac, file);
    }
    Upgrade up(file, onu_mac, interface, verbose, ensure_min, final_ack_timeout, nullptr, clock, std::move(stop));
    code = up.send_file_with_ack(olt_mac, post);
    up.done();
  } catch (const std::exception& e) {
    ERROR("ONU: {}  Download not run: {}", onu_mac, e.what());
    code = file_ack::UNDEFINED;
    post_safely(post, status_record(file, fx_code(code), 0, 0, 0, "Failed", std::chrono::microseconds(0)),
                onu_mac);
  }
  out.ok = code == file_ack::OK;
  out.code = code;
  if (out.ok)
    INFO("ONU: {}  Finished Upgrade ", onu_mac);
  else if (!quiet)
    ERROR("ONU: {}  Error downloading firmware - error = {} ({})", onu_mac, code_label(code), code);
  return out;
}

}  // namespace wuro::dpoe
