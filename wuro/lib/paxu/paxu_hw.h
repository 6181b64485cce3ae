#pragma once
// Debug access to the OLT's hardware over PAXU: bridge and SERDES register
// reads and writes and DPRAM entry reads and writes, sent as Read HW /
// Write HW requests through the OLT's request gate without a correlation
// tag. The OLT's management transport forwards to these functions.
//
// The request builders and the answer decoder are pure (any thread); the
// operations run on the caller's thread and share the OLT's gate with every
// other PAXU request, so they may be called from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/paxu/paxu_dpram.h"

namespace wuro::paxu {

class Paxu_Messages;

// Hardware-access leaves of the Device branch.
inline constexpr std::uint8_t kHwBranch = 0xDE;
namespace hw_leaf {
inline constexpr std::uint16_t BRIDGE = 0xF001, DPRAM = 0xF002, SERDES = 0xF003, AHB = 0xF004;
}  // namespace hw_leaf

// One VC carries the request, so its length byte bounds it: a DPRAM write
// of n words needs (n + 3) * 4 <= 127, and an answer holds at most 128 bytes.
inline constexpr std::size_t kMaxDpramWriteWords = 28;
inline constexpr std::size_t kMaxHwReadWords = 32;

inline constexpr int kRegReadTries = 3;
inline constexpr int kDpramReadTries = 10;
inline constexpr common::Clock::duration kHwTimeout = std::chrono::seconds(3);

// Request bodies (the TLVs after the opcode, without the end marker).
// Register read: count; register write: value.
Bytes hw_register_body(std::uint16_t leaf, std::uint32_t address, std::uint32_t count_or_value);
Bytes hw_dpram_read_body(std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry, std::uint32_t width,
                         std::uint32_t count);
// nullopt for no words or more than kMaxDpramWriteWords.
std::optional<Bytes> hw_dpram_write_body(std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry,
                                         const std::vector<std::uint32_t>& words);

enum class HwDecodeError : std::uint8_t {
  None,
  Truncated,  // shorter than its header or than the data its length names
  OtherLeaf,  // not 0xDE and the request's leaf: an answer to something else
};

// A decoded Read HW / Write HW answer body. Plain value: owner thread only.
struct HwResponse {
  HwDecodeError error = HwDecodeError::None;
  std::uint8_t length_or_code = 0;
  std::vector<std::uint32_t> values;  // reads: one value of width 1, 2 or 4, else length/4 words
  bool is_code() const { return length_or_code >= 0x80; }
  explicit operator bool() const { return error == HwDecodeError::None; }
};
// `body` starts after the opcode. Never throws, never reads past the body.
HwResponse decode_hw_response(ByteView body, std::uint16_t leaf);

// Values read ([] when unanswered or answered with a response code).
std::vector<std::uint32_t> send_reg_read_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t count = 1);
std::vector<std::uint32_t> send_serdes_read_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t count = 1);
// True when the OLT answered 0x80. One request, no retry.
bool send_reg_write_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t value);
bool send_serdes_write_req(Paxu_Messages& m, std::uint32_t address, std::uint32_t value);

// Entries of `width` words each; words that do not fill an entry are dropped.
std::vector<std::vector<std::uint32_t>> send_dpram_read_req(Paxu_Messages& m, std::uint32_t ctrl_reg,
                                                            std::uint32_t select, std::uint32_t entry,
                                                            std::uint32_t width = 4, std::uint32_t count = 1);
// Register, select and width from the DPRAM map.
std::vector<std::vector<std::uint32_t>> dpram_read_req(Paxu_Messages& m, std::string_view block,
                                                       std::string_view select, std::uint32_t entry,
                                                       std::uint32_t count = 1);
// No words, or more than kMaxDpramWriteWords: nothing is sent, false.
bool send_dpram_write_req(Paxu_Messages& m, std::uint32_t ctrl_reg, std::uint32_t select, std::uint32_t entry,
                          const std::vector<std::uint32_t>& words);

}  // namespace wuro::paxu
