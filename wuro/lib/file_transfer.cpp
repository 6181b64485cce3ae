/*
 * Sends one file to a peer, one block in flight at a time. The path is first reduced to a checked
 * base name and the block count worked out, so a refusal happens before the link is touched. Each
 * block is then read once and sent until the peer acknowledges it or its attempts run out. The
 * result's stage advances just before each phase begins, so an early return shows how far the
 * exchange got. The in-memory overload wraps its bytes in a source and runs the same loop.
 */
#include "wuro/lib/file_transfer.h"

#include <algorithm>
#include <cstring>

#include "wuro/lib/wuro_log.h"

namespace wuro {

constinit const CodeName FILE_XFER_OPCODE_NAMES[4] = {
    {0, "Reserved"},
    {1, "Write Request"},
    {2, "File Transfer Data"},
    {3, "File Transfer Ack"},
};

constinit const CodeName FILE_ACK_CODE_NAMES[12] = {
    {0, "OK"},           {1, "Undefined"},         {2, "Not Found"},  {3, "No Access"},
    {4, "Full"},         {5, "Illegal Operation"}, {6, "Unknown ID"}, {7, "Bad Block"},
    {8, "Timeout"},      {9, "Busy"},              {10, "Incompatible File"},
    {11, "Corrupted File"},
};

namespace {

constexpr std::size_t kMaxNameLength = 255;

// Explicit ASCII ranges keep the answer independent of the locale; spaces, control characters,
// slashes and the bytes of multi-byte UTF-8 characters all fail.
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+';
}

// Stands in for a null events pointer, so the exchange can call its hooks unconditionally. The
// base class holds no data, so exchanges can share this one object.
FileTransferEvents& quiet() {
  static FileTransferEvents none;
  return none;
}

}  // namespace

std::optional<std::string> transfer_file_name(std::string_view path) {
  // A path without a slash is its own base name. One ending in a slash leaves an empty base, which
  // is refused.
  const auto slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty() || base.size() > kMaxNameLength || base == "." || base == "..") return std::nullopt;
  if (!std::all_of(base.begin(), base.end(), name_char)) return std::nullopt;
  return std::string(base);
}

FileTransferResult run_file_transfer(FileTransferLink& link, std::string_view path, std::uint64_t size,
                                     const FileTransferSource& read, FileTransferEvents* events,
                                     std::size_t block_size) {
  FileTransferEvents& ev = events ? *events : quiet();
  FileTransferResult r;
  // Preset for the three refusals below; the stage still has its default, Refused.
  r.code = file_ack::ILLEGAL_OPERATION;
  auto name = transfer_file_name(path);
  if (!name) {
    ERROR("Transfer refused: file name '{}' is not a plain base name", path);
    return r;
  }
  // Zero must be caught here because the next step divides by the block size.
  if (block_size == 0 || block_size > 0xFFFF) {
    ERROR("Transfer refused: block size {}", block_size);
    return r;
  }
  // Rounds up: 1171 bytes in blocks of 1170 make 2 blocks. An empty file makes 0, so the loop is
  // skipped and the closing Ack directly follows the Write Request.
  const std::uint64_t blocks = (size + block_size - 1) / block_size;
  if (blocks > FILE_TRANSFER_MAX_BLOCKS) {
    ERROR("Transfer refused: {} needs {} blocks, more than {} can be numbered", *name, blocks,
          FILE_TRANSFER_MAX_BLOCKS);
    return r;
  }

  r.stage = FileTransferStage::WriteRequest;
  ev.write_request_sending(*name);
  r.code = link.write_request(*name);
  if (r.code != file_ack::OK) return r;

  r.stage = FileTransferStage::Data;
  Bytes buf;
  std::uint64_t last_acked = 0;
  // The counter is wider than the block number on the wire; a 16-bit one would wrap before
  // reaching 65536 and never end the loop.
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const auto block = static_cast<std::uint16_t>(i);
    // The peer acknowledges with the number of the block it wants next. After block 65535 this
    // wraps to 0.
    const auto next = static_cast<std::uint16_t>(i + 1);
    const std::uint64_t offset = i * block_size;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - offset));
    buf.clear();
    // Read outside the retry loop, so a resend carries the same bytes. A short read counts as a
    // failure.
    if (!read(offset, n, buf) || buf.size() != n) {
      ERROR("Transfer aborted: block {} of {} cannot be read", i, *name);
      r.code = file_ack::NOT_FOUND;
      return r;
    }
    ev.block_starting(block);
    // Counted per block; time-outs and repeat requests draw on the same allowance.
    int attempts = 0;
    while (true) {
      if (ev.stop_requested()) {
        ERROR("Transfer of {} stopped at block {}", *name, i);
        r.code = file_ack::UNDEFINED;
        return r;
      }
      const FileTransferReply a = link.data(block, buf);
      int failure;
      if (a.code == file_ack::OK && a.acked_block == next) {
        last_acked = i + 1;
        break;
      }
      // An OK that names the block just sent asks for it again, so it is retried; any other number
      // ends the exchange.
      if (a.code == file_ack::OK && a.acked_block == block) {
        ev.same_block_asked(block);
        failure = file_ack::BAD_BLOCK;
      } else if (a.code == file_ack::OK) {
        ev.unexpected_block(a.acked_block, next);
        r.code = file_ack::BAD_BLOCK;
        return r;
      } else if (a.code == file_ack::TIMEOUT) {
        ev.block_timed_out(block);
        failure = file_ack::TIMEOUT;
      } else {
        ev.aborted(a.acked_block, a.code);
        r.code = a.code;
        return r;
      }
      // Counts sends, not resends: with a limit of 3, the third failure ends the exchange and its
      // kind becomes the code.
      if (++attempts >= FILE_TRANSFER_ATTEMPTS) {
        ev.max_retries(block);
        r.max_retries = true;
        r.code = failure;
        return r;
      }
    }
    r.blocks_done = i + 1;
  }

  ev.blocks_sent(last_acked);
  r.stage = FileTransferStage::FinalAck;
  ev.final_ack_sending();
  r.code = link.final_ack();
  return r;
}

FileTransferResult run_file_transfer(FileTransferLink& link, std::string_view path, ByteView contents,
                                     FileTransferEvents* events, std::size_t block_size) {
  return run_file_transfer(
      link, path, contents.size(),
      [contents](std::uint64_t offset, std::size_t n, Bytes& out) {
        // Holds for each request the loop makes, since n is capped at the bytes left after offset.
        if (offset + n > contents.size()) return false;
        out.assign(contents.begin() + static_cast<std::ptrdiff_t>(offset),
                   contents.begin() + static_cast<std::ptrdiff_t>(offset + n));
        return true;
      },
      events, block_size);
}

}  // namespace wuro
