#pragma once
// Register and DPRAM memory of an emulated OLT: answers Read HW (0xE1) and
// Write HW (0xE3) requests of the bridge, SERDES and DPRAM leaves through the
// PAXU personality's opcode hooks. Requests are parsed and answers built here
// by hand, never with the library's code.
//
// Bridge and SERDES registers are two address spaces of 32-bit registers; a
// read of n registers at address a reads a, a + 4, ... a + 4(n - 1). DPRAM
// entries are kept per (control register, select, entry index) as the words
// last written there; a read returns `width` words of each entry, zeros where
// nothing was written. Unwritten registers read as 0, except bridge register
// 0x501, which reads all ones after power-on and after every reset of the
// personality until a host writes it (the marker of reset detection).
//
// PaxuHwMemory: any thread. Requests arrive on the emulator's receive thread;
// tests set memory, inject faults and read the record from their own. One
// mutex guards all state.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace paxu::hw {
inline constexpr uint8_t kReadHw = 0xE1, kReadHwResponse = 0xE2, kWriteHw = 0xE3, kWriteHwResponse = 0xE4;
inline constexpr uint16_t kBridge = 0xF001, kDpram = 0xF002, kSerdes = 0xF003, kAhb = 0xF004;
}  // namespace paxu::hw

// One request as the emulated OLT understood it. Plain value: owner thread only.
struct HwAccess {
  bool write = false;
  uint16_t leaf = 0;
  uint8_t length = 0;      // the request's length byte
  uint32_t address = 0;    // registers: the address; DPRAM: the control register
  uint32_t select = 0;     // DPRAM only
  uint32_t entry = 0;      // DPRAM only
  uint32_t width = 0;      // DPRAM reads
  uint32_t count = 0;      // reads: registers or entries
  std::vector<uint32_t> words{};  // writes: the value or the DPRAM words
  bool malformed = false;  // too short for its layout: answered "Bad Parameters"
};

// How the next answers go. Plain value: owner thread only.
struct HwFault {
  bool silent = false;               // no answer at all
  std::optional<uint8_t> code{};     // the length byte replaced by this response code, no data
  std::optional<uint16_t> leaf{};    // answered on this leaf instead of the request's
  int times = 1;
};

class PaxuHwMemory {
 public:
  // Hooks the two opcodes on the personality (before frames arrive). The
  // memory is shared: the personality's hooks keep it alive as long as the
  // caller's handle.
  static std::shared_ptr<PaxuHwMemory> attach(PaxuPersonality& olt);

  // Register values as power-on leaves them (attach and every reset).
  void power_on();
  void set_register(uint16_t leaf, uint32_t address, uint32_t value);
  uint32_t get_register(uint16_t leaf, uint32_t address) const;
  void set_dpram(uint32_t ctrl_reg, uint32_t select, uint32_t entry, std::vector<uint32_t> words);
  std::vector<uint32_t> get_dpram(uint32_t ctrl_reg, uint32_t select, uint32_t entry) const;

  // Faults queue in order; each covers `times` answers.
  void fault_next(HwFault f);

  std::vector<HwAccess> accesses() const;
  void clear_accesses();

  // Parses one request body (from offset 22) and answers it: the body of the
  // answer after its opcode, or nullopt for no answer. Public for tests
  // without a network.
  std::optional<Bytes> handle(bool write, const Bytes& body);

 private:
  PaxuHwMemory() = default;
  std::optional<HwFault> take_fault();

  mutable std::mutex m_;
  std::map<std::pair<uint16_t, uint32_t>, uint32_t> regs_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<uint32_t>> dpram_;
  std::deque<HwFault> faults_;
  std::vector<HwAccess> accesses_;
};

}  // namespace testkit::emu
