// The DPRAM map. Layouts and counter names beyond the dba report entry and
// the start of the efg counters are descriptive: no operation reads them.

#include "wuro/lib/paxu/paxu_dpram.h"

namespace wuro::paxu {
namespace {

using F = DpramField;
using N = std::string_view;

// The registers here are written out a second time in kBlocks, so a change to one has to be made
// in both. Only this table has the "Unknown" row.
constexpr CodeName kCtrlRegEntries[] = {
    {0x000, "Unknown"}, {0x4A0, "dba"}, {0x670, "efg"}, {0x770, "efp"}, {0x5F0, "esc"}, {0xE70, "fgn"},
    {0xF70, "fpr"},     {0xEF0, "mpi"}, {0x4A0, "que"}, {0x4A0, "sar"}, {0xDF0, "sec"}, {0x4A0, "swi"},
};

// ---- dba ----
constexpr F kDbaReport[] = {
    {"max_ext_sign", 169, 1},      {"guar_ext_sign", 168, 1},     {"grant_limit", 164, 4},
    {"grants_issued", 160, 4},     {"dword_rcvd", 136, 24},       {"dword_loop", 112, 24},
    {"max_ext_byte", 95, 17},      {"guar_ext_byte", 78, 17},     {"report_q_length_3", 60, 18},
    {"report_q_length_2", 42, 18}, {"report_q_length_1", 24, 18}, {"report_q_length_0", 0, 24},
};
// Serves both sched_update and sched_full. The top field, bit 127, is the last bit of word 3,
// which fits the width of 4; bits 112 to 126 have no name.
constexpr F kDbaSchedule[] = {
    {"sched_valid", 127, 1}, {"sched_llid", 96, 16},   {"grant_interval", 64, 32},
    {"grant_length", 32, 32}, {"next_grant", 0, 32},
};
constexpr F kDbaTime[] = {
    {"last_report_time", 96, 32}, {"last_grant_time", 64, 32}, {"grant_end", 32, 32}, {"grant_start", 0, 32},
};
// Bits 32 to 47 are unnamed, so the count is the upper half of word 1 and not its lower half.
constexpr F kDbaFifo[] = {{"fifo_count", 48, 16}, {"fifo_tail", 16, 16}, {"fifo_head", 0, 16}};
constexpr F kDbaRtt[] = {{"rtt", 0, 20}};
// Word 2, bits 64 to 95, has no field. The llid starts word 3, and force_report at bit 112 is bit
// 16 of that word.
constexpr F kDbaGrant[] = {
    {"force_report", 112, 1}, {"grant_llid", 96, 16}, {"grant_start", 32, 32}, {"grant_length", 0, 32},
};
// The width must cover the highest field: the report layout ends at bit 169, so it needs 6 words.
// Its fields may cross words. report_q_length_1 starts at bit 24 with 18 bits, so 8 of them lie in
// word 0 and 10 in word 1.
constexpr DpramSelect kDba[] = {
    {"report", 0, 1024, 6, kDbaReport, {}},     {"sched_update", 1, 1024, 4, kDbaSchedule, {}},
    {"time", 2, 1024, 4, kDbaTime, {}},         {"sched_full", 3, 1024, 4, kDbaSchedule, {}},
    {"fifo", 4, 1, 2, kDbaFifo, {}},            {"rtt", 5, 1024, 1, kDbaRtt, {}},
    {"grant", 6, 256, 4, kDbaGrant, {}},
};

// ---- efg ----
constexpr N kEfgMstat[] = {
    "tx_cascade_frms",  "tx_mpcp_frms",      "tx_oam_frms",   "tx_64_pkts",      "tx_65_127_pkts",
    "tx_128_255_pkts",  "tx_256_511_pkts",   "tx_512_1023_pkts", "tx_1024_1518_pkts", "tx_1519_max_pkts",
    "tx_uni_pkts",      "tx_mul_pkts",       "tx_brd_pkts",
};
// A name's position is its counter's number, so a name may not be inserted or moved without
// shifting the meaning of those after it.
constexpr N kEfgMwide[] = {
    "tx_octets", "tx_uni_octets", "tx_mul_octets", "tx_brd_octets", "tx_oam_octets", "tx_mpcp_octets", "tx_cascade_octets",
};
// The plain and the rdclr selects share one list of names and differ only in their index. Indexes
// begin at 12 here, so a row's position in the array is not its select index.
constexpr DpramSelect kEfg[] = {
    {"mstat", 12, 64, 1, {}, kEfgMstat},
    {"mstat_rdclr", 13, 64, 1, {}, kEfgMstat},
    {"mwide", 14, 64, 2, {}, kEfgMwide},
    {"mwide_rdclr", 15, 64, 2, {}, kEfgMwide},
};

// ---- efp and fpr ----
constexpr F kChecker[] = {
    {"chk_valid", 159, 1}, {"chk_action", 152, 4}, {"chk_policer", 128, 12}, {"chk_mask", 64, 64}, {"chk_key", 0, 64},
};
constexpr F kPolRates[] = {{"pir", 32, 32}, {"cir", 0, 32}};
constexpr F kPolTimes[] = {{"last_update", 64, 32}, {"peak_tokens", 32, 32}, {"commit_tokens", 0, 32}};
// The four fields fill the single word completely: 16, 8, 7 and 1 bits.
constexpr F kTrace[] = {{"trace_valid", 31, 1}, {"trace_reason", 24, 7}, {"trace_port", 16, 8}, {"trace_flow", 0, 16}};
// The byte count takes words 0 and 1 and the packet count word 2, hence the width of 3.
constexpr F kCkstat[] = {{"packets", 64, 32}, {"bytes", 0, 64}};
constexpr F kDetect[] = {{"detect_valid", 31, 1}, {"detect_type", 24, 7}, {"detect_flow", 0, 24}};
constexpr N kEfpMstat[] = {
    "rx_frms",        "rx_uni_frms",     "rx_mul_frms",       "rx_brd_frms",      "rx_64_pkts",
    "rx_65_127_pkts", "rx_128_255_pkts", "rx_256_511_pkts",   "rx_512_1023_pkts", "rx_1024_1518_pkts",
    "rx_1519_max_pkts", "rx_crc_errs",   "rx_short_drops",    "rx_long_drops",    "rx_ovfl_drops",
    "rx_filt_drops",  "rx_pol_drops",    "rx_chk_drops",      "rx_oam_frms",      "rx_mpcp_frms",
};
constexpr N kEfpMwide[] = {
    "rx_octets",       "rx_uni_octets",   "rx_mul_octets",  "rx_brd_octets",
    "rx_ovfl_octets",  "rx_drop_octets",  "rx_oam_octets",  "rx_mpcp_octets",
};
// These 15 names match the first 15 of kEfpMstat in the same order; the efp list then goes on with
// five more.
constexpr N kFprMstat[] = {
    "rx_frms",        "rx_uni_frms",     "rx_mul_frms",     "rx_brd_frms",      "rx_64_pkts",
    "rx_65_127_pkts", "rx_128_255_pkts", "rx_256_511_pkts", "rx_512_1023_pkts", "rx_1024_1518_pkts",
    "rx_1519_max_pkts", "rx_crc_errs",   "rx_short_drops",  "rx_long_drops",    "rx_ovfl_drops",
};
// Unlike the mstat names, these do not follow the efp order: position 1 is rx_ovfl_octets here and
// rx_uni_octets there.
constexpr N kFprMwide[] = {"rx_octets", "rx_ovfl_octets", "rx_drop_octets", "rx_ok_octets"};
// Indexes 1, 8 and 9 have no row. Rows with two empty spans, such as fifo and data, give only the
// size of their entries.
constexpr DpramSelect kEfp[] = {
    {"trace_mirror", 0, 16, 2, {}, {}},     {"fifo", 2, 512, 8, {}, {}},
    {"checker", 3, 8192, 5, kChecker, {}},  {"data", 4, 1024, 2, {}, {}},
    {"pol_cfg", 5, 2048, 2, kPolRates, {}}, {"pol_time", 6, 2048, 3, kPolTimes, {}},
    {"trace_log", 7, 64, 1, kTrace, {}},    {"ckstat", 10, 4096, 3, kCkstat, {}},
    {"ckstat_rdclr", 11, 4096, 3, kCkstat, {}},
    {"mstat", 12, 256, 1, {}, kEfpMstat},   {"mstat_rdclr", 13, 256, 1, {}, kEfpMstat},
    {"mwide", 14, 256, 2, {}, kEfpMwide},   {"mwide_rdclr", 15, 256, 2, {}, kEfpMwide},
};
// Shares the layouts with efp but has the extra select detect at index 1, its own counter names
// and deeper statistics. The mstat depth is 16384 and the mwide depth 4096, so an entry number
// valid for one can be out of range for the other.
constexpr DpramSelect kFpr[] = {
    {"trace_mirror", 0, 16, 2, {}, {}},       {"detect", 1, 1024, 1, kDetect, {}},
    {"fifo", 2, 512, 8, {}, {}},              {"checker", 3, 8192, 5, kChecker, {}},
    {"data", 4, 1024, 2, {}, {}},             {"pol_cfg", 5, 2048, 2, kPolRates, {}},
    {"pol_time", 6, 2048, 3, kPolTimes, {}},  {"trace_log", 7, 64, 1, kTrace, {}},
    {"ckstat", 10, 4096, 3, kCkstat, {}},     {"ckstat_rdclr", 11, 4096, 3, kCkstat, {}},
    {"mstat", 12, 16384, 1, {}, kFprMstat},   {"mstat_rdclr", 13, 16384, 1, {}, kFprMstat},
    {"mwide", 14, 4096, 2, {}, kFprMwide},    {"mwide_rdclr", 15, 4096, 2, {}, kFprMwide},
};

// ---- esc and sec (key material: read only by whoever asks for the words) ----
constexpr F kRxKey[] = {{"rx_sci", 128, 64}, {"rx_key", 0, 128}};
// Bits 64 to 87 and 90 to 94 are unnamed. The two bits of rx_an allow the values 0 to 3.
constexpr F kRxCtrl[] = {
    {"rx_valid", 95, 1}, {"rx_an", 88, 2}, {"rx_replay_window", 32, 32}, {"rx_next_pn", 0, 32},
};
// The key fills words 0 to 3, the sci words 4 and 5, and the pn word 6. In word 7 only the lowest
// three bits are named, with tx_valid at bit 2.
constexpr F kTxKey[] = {{"tx_valid", 226, 1}, {"tx_an", 224, 2}, {"tx_pn", 192, 32}, {"tx_sci", 128, 64}, {"tx_key", 0, 128}};
constexpr N kSecStat[] = {
    "rx_ok_frms", "rx_unchecked_frms", "rx_delayed_frms", "rx_late_frms",
    "rx_invalid_frms", "rx_notvalid_frms", "rx_nosa_frms", "tx_protected_frms",
};
constexpr N kEscWide[] = {
    "rx_ok_octets", "rx_validated_octets", "rx_decrypted_octets", "rx_drop_octets",
    "tx_protected_octets", "tx_encrypted_octets", "tx_untagged_octets",
};
// The seven names of kEscWide in the same order, with tx_too_long_octets added at the end.
constexpr N kSecWide[] = {
    "rx_ok_octets", "rx_validated_octets", "rx_decrypted_octets", "rx_drop_octets",
    "tx_protected_octets", "tx_encrypted_octets", "tx_untagged_octets", "tx_too_long_octets",
};
constexpr DpramSelect kEsc[] = {
    {"rxkey0", 0, 4, 6, kRxKey, {}},      {"rxkey1", 1, 4, 6, kRxKey, {}},
    {"keyctrl", 2, 4, 3, kRxCtrl, {}},    {"txkey", 8, 4, 8, kTxKey, {}},
    {"stat", 12, 64, 1, {}, kSecStat},    {"stat_rdclr", 13, 64, 1, {}, kSecStat},
    {"wide", 14, 64, 2, {}, kEscWide},    {"wide_rdclr", 15, 64, 2, {}, kEscWide},
};
// Same select names, indexes and widths as kEsc, but far deeper: 1024 key entries instead of 4,
// and 8192 statistics entries instead of 64.
constexpr DpramSelect kSec[] = {
    {"rxkey0", 0, 1024, 6, kRxKey, {}},    {"rxkey1", 1, 1024, 6, kRxKey, {}},
    {"keyctrl", 2, 1024, 3, kRxCtrl, {}},  {"txkey", 8, 1024, 8, kTxKey, {}},
    {"stat", 12, 8192, 1, {}, kSecStat},   {"stat_rdclr", 13, 8192, 1, {}, kSecStat},
    {"wide", 14, 8192, 2, {}, kSecWide},   {"wide_rdclr", 15, 8192, 2, {}, kSecWide},
};

// ---- fgn, mpi ----
constexpr N kFgnMstat[] = {
    "tx_frms",          "tx_uni_frms",     "tx_mul_frms",     "tx_brd_frms",      "tx_64_pkts",
    "tx_65_127_pkts",   "tx_128_255_pkts", "tx_256_511_pkts", "tx_512_1023_pkts", "tx_1024_1518_pkts",
    "tx_1519_max_pkts", "tx_ovfl_drops",   "tx_enc_frms",     "tx_plain_frms",
};
constexpr N kFgnMwide[] = {"tx_octets", "tx_ovfl_octets", "tx_enc_octets", "tx_plain_octets"};
// Only statistics selects are listed for this block, so a lookup of an index below 12 gives null.
constexpr DpramSelect kFgn[] = {
    {"mstat", 12, 4096, 1, {}, kFgnMstat}, {"mstat_rdclr", 13, 4096, 1, {}, kFgnMstat},
    {"mwide", 14, 1024, 2, {}, kFgnMwide}, {"mwide_rdclr", 15, 1024, 2, {}, kFgnMwide},
};
constexpr N kMpiMstat[] = {
    "rx_reports", "rx_register_reqs", "rx_register_acks", "rx_crc8_errs",
    "tx_grants", "tx_registers", "tx_discovery_gates", "rx_empty_slots",
};
constexpr N kMpiMwide[] = {"rx_mpcp_octets", "tx_mpcp_octets"};
constexpr DpramSelect kMpi[] = {
    {"mstat", 12, 2048, 1, {}, kMpiMstat}, {"mstat_rdclr", 13, 2048, 1, {}, kMpiMstat},
    {"mwide", 14, 1024, 2, {}, kMpiMwide}, {"mwide_rdclr", 15, 1024, 2, {}, kMpiMwide},
};

// ---- que, sar, swi (control register shared with dba) ----
constexpr DpramSelect kQue[] = {{"info_wr_en", 10, 48, 3, {}, {}}, {"info", 11, 48, 3, {}, {}}};
// Words 1 to 3, bits 32 to 127, carry no name between the count and the head.
constexpr F kSarState[] = {
    {"state_valid", 255, 1}, {"state_seq", 224, 16}, {"state_length", 192, 32},
    {"state_tail", 160, 32}, {"state_head", 128, 32}, {"state_count", 0, 32},
};
constexpr F kSarFifo[] = {{"fifo_valid", 95, 1}, {"fifo_length", 64, 16}, {"fifo_buffer", 32, 32}, {"fifo_flow", 0, 32}};
constexpr F kSarFree[] = {{"buffer_ptr", 0, 32}};
constexpr DpramSelect kSar[] = {
    {"state", 0, 512, 8, kSarState, {}}, {"reass", 1, 4096, 8, {}, {}},
    {"fifo", 2, 16384, 3, kSarFifo, {}}, {"free", 3, 1024, 1, kSarFree, {}},
};
// Statistics selects without counter names: both spans are empty, so a reader must not expect a
// name for each word.
constexpr DpramSelect kSwi[] = {
    {"sstat", 12, 64, 1, {}, {}}, {"sstat_rdclr", 13, 64, 1, {}, {}},
    {"swide", 14, 64, 2, {}, {}}, {"swide_rdclr", 15, 64, 2, {}, {}},
};

// The spans point at the constexpr arrays above, which last as long as the program, so pointers
// handed out by the lookups stay valid and are not to be freed.
constexpr DpramBlock kBlocks[] = {
    {"dba", 0x4A0, kDba}, {"efg", 0x670, kEfg}, {"efp", 0x770, kEfp}, {"esc", 0x5F0, kEsc},
    {"fgn", 0xE70, kFgn}, {"fpr", 0xF70, kFpr}, {"mpi", 0xEF0, kMpi}, {"que", 0x4A0, kQue},
    {"sar", 0x4A0, kSar}, {"sec", 0xDF0, kSec}, {"swi", 0x4A0, kSwi},
};

}  // namespace

// constinit makes the compiler refuse any run-time initialization, so static initializers in other
// source files can already use the map.
constinit const NameToCode DpramCtrlRegEnum{kCtrlRegEntries};

std::span<const DpramBlock> dpram_lookup() { return kBlocks; }

// Scans the blocks for an exact match, so case matters: "DBA" gives null.
const DpramBlock* find_dpram_block(std::string_view block) {
  for (const auto& b : kBlocks)
    if (b.name == block) return &b;
  return nullptr;
}

// Register and select index together still do not identify a block: 0x4A0 with index 0 is both the
// dba report and the sar state. Keep the block name alongside.
std::optional<std::uint32_t> get_dpram_ctlAddr(std::string_view block) {
  const DpramBlock* b = find_dpram_block(block);
  if (!b) return std::nullopt;
  return b->ctrl_reg;
}

// Test the optional itself and not its value, since 0 is a valid index: dba with "report" gives 0,
// efp with "checker" gives 3.
std::optional<std::uint32_t> get_dpram_selIdx(std::string_view block, std::string_view select) {
  const DpramSelect* s = get_dpram_slct_entry_by_dpram(block, select);
  if (!s) return std::nullopt;
  return s->index;
}

// Null stands for an unknown block as well as for an unknown select; a caller that must tell them
// apart has to ask find_dpram_block first.
const DpramSelect* get_dpram_slct_entry_by_dpram(std::string_view block, std::string_view select) {
  const DpramBlock* b = find_dpram_block(block);
  if (!b) return nullptr;
  for (const auto& s : b->selects)
    if (s.name == select) return &s;
  return nullptr;
}

// Compares the stored index and not the position, because the tables have gaps: efg with 12 gives
// its first row, efp with 1 gives null.
const DpramSelect* get_dpram_slct_entry_by_dpram(std::string_view block, std::uint32_t select_index) {
  const DpramBlock* b = find_dpram_block(block);
  if (!b) return nullptr;
  for (const auto& s : b->selects)
    if (s.index == select_index) return &s;
  return nullptr;
}

}  // namespace wuro::paxu
