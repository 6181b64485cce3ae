#pragma once
// The file-transfer exchange: a Write Request naming the file, the file in
// numbered Data blocks each acknowledged by the peer, and a closing Ack whose
// reply is the result. It is carried inside PAXU (OLTs) or DPoE OAM (ONUs);
// the carrier is a FileTransferLink, so this code knows neither.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wuro/lib/bytes.h"
#include "wuro/lib/code_map.h"

namespace wuro {

// Acknowledgement codes of the peer; the sender uses TIMEOUT for no reply,
// UNDEFINED for a reply that is not an Ack and BAD_BLOCK for an
// acknowledged block out of sequence.
namespace file_ack {
inline constexpr int OK = 0, UNDEFINED = 1, NOT_FOUND = 2, NO_ACCESS = 3, FULL = 4, ILLEGAL_OPERATION = 5,
                     UNKNOWN_ID = 6, BAD_BLOCK = 7, TIMEOUT = 8, BUSY = 9, INCOMPATIBLE_FILE = 10,
                     CORRUPTED_FILE = 11;
}  // namespace file_ack

// Names of the exchange's opcodes and of the acknowledgement codes above; both
// carriers name them alike.
extern const CodeName FILE_XFER_OPCODE_NAMES[4];
extern const CodeName FILE_ACK_CODE_NAMES[12];

inline constexpr std::size_t FILE_TRANSFER_BLOCK_SIZE = 1170;
// Block numbers are 16 bits wide.
inline constexpr std::uint64_t FILE_TRANSFER_MAX_BLOCKS = 65536;
inline constexpr int FILE_TRANSFER_ATTEMPTS = 3;

// Immutable after construction.
struct FileTransferReply {
  int code = file_ack::TIMEOUT;
  std::uint16_t acked_block = 0;
};

// One carrier of the PDUs towards one peer. Each call sends one PDU and
// waits for the peer's Ack reply under the carrier's own time-out. Called
// from the thread running the exchange only.
class FileTransferLink {
 public:
  virtual ~FileTransferLink() = default;
  virtual int write_request(std::string_view file_name) = 0;
  virtual FileTransferReply data(std::uint16_t block, ByteView bytes) = 0;
  // Block 0, response code 0.
  virtual int final_ack() = 0;
};

// What the exchange reports while it runs (logging, progress); every hook
// defaults to nothing. Called on the thread running the exchange.
class FileTransferEvents {
 public:
  virtual ~FileTransferEvents() = default;
  virtual void write_request_sending(std::string_view /*file_name*/) {}
  virtual void block_starting(std::uint16_t /*block*/) {}
  virtual void same_block_asked(std::uint16_t /*block*/) {}
  virtual void block_timed_out(std::uint16_t /*block*/) {}
  virtual void unexpected_block(std::uint16_t /*acked*/, std::uint16_t /*expected*/) {}
  virtual void aborted(std::uint16_t /*acked*/, int /*code*/) {}
  virtual void max_retries(std::uint16_t /*block*/) {}
  virtual void blocks_sent(std::uint64_t /*last_acked*/) {}
  virtual void final_ack_sending() {}
  // Checked before every Data PDU: true ends the exchange with UNDEFINED.
  virtual bool stop_requested() { return false; }
};

enum class FileTransferStage { Refused, WriteRequest, Data, FinalAck };

// Immutable after construction.
struct FileTransferResult {
  int code = file_ack::UNDEFINED;
  FileTransferStage stage = FileTransferStage::Refused;
  std::uint64_t blocks_done = 0;
  bool max_retries = false;
};

// The name a Write Request carries for `path`: its base name, 1 to 255
// characters of [A-Za-z0-9._+-], not "." or "..". Never a host path.
std::optional<std::string> transfer_file_name(std::string_view path);

// Fills `out` with n bytes of the file from offset; false when they cannot
// be read.
using FileTransferSource = std::function<bool(std::uint64_t offset, std::size_t n, Bytes& out)>;

// Runs the whole exchange. Refused before anything is sent (code
// ILLEGAL_OPERATION, ERROR logged): a bad file name, or a file needing more
// than FILE_TRANSFER_MAX_BLOCKS blocks. A block that cannot be read aborts
// with NOT_FOUND. After an abort no closing Ack is sent. When the attempts
// of one block are used up the code is TIMEOUT (the last attempt had no
// reply) or BAD_BLOCK (the peer asked for the block again), never OK.
FileTransferResult run_file_transfer(FileTransferLink& link, std::string_view path, std::uint64_t size,
                                     const FileTransferSource& read, FileTransferEvents* events = nullptr,
                                     std::size_t block_size = FILE_TRANSFER_BLOCK_SIZE);
// The same over a file already in memory.
FileTransferResult run_file_transfer(FileTransferLink& link, std::string_view path, ByteView contents,
                                     FileTransferEvents* events = nullptr,
                                     std::size_t block_size = FILE_TRANSFER_BLOCK_SIZE);

}  // namespace wuro
