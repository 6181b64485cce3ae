#pragma once
// Remote command line of an emulated OLT over PAXU data streams (opcode
// 0xD5): echoes each typed line, prints the command's output lines with CRLF
// ends, optionally wrapped in ANSI colour sequences and split across frames,
// then the prompt. It answers only while the Device attribute "Remote CLI
// State" in the personality's RAM store is Enabled (1). Frames are parsed and
// built here by hand, never with the library's code.
//
// PaxuCli: any thread. Data streams arrive on the emulator's receive thread;
// tests set commands and read the record from their own. One mutex guards
// all state; the CLI state lives in the personality's store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace paxu::cli {
inline constexpr uint8_t kStreamType = 0x5D, kToOlt = 0x10, kFromOlt = 0x01;
inline constexpr uint16_t kLeafRemoteCliState = 0x0028;
inline constexpr uint8_t kUnknown = 0, kEnabled = 1, kDisabled = 2;
}  // namespace paxu::cli

// Plain value: owner thread only.
struct PaxuCliOptions {
  std::string prompt = "OrViK ulos> ";
  bool enabled = true;        // "Remote CLI State" set at attach (unless the store already has it)
  bool colour = true;         // output lines wrapped in ESC "[1;32m" ... ESC "[0m"
  bool nul_after_prompt = true;
  size_t max_text = 0;        // > 0: texts longer than this go out in several frames
  // Command to its printed lines; other commands print "Unknown command".
  std::map<std::string, std::vector<std::string>> commands{};
};

class PaxuCli {
 public:
  // Hooks data streams on the personality (before frames arrive). Shared:
  // the personality's hook keeps it alive as long as the caller's handle.
  static std::shared_ptr<PaxuCli> attach(PaxuPersonality& olt, PaxuCliOptions o = {});

  void set_command(const std::string& cmd, std::vector<std::string> lines);
  // "Remote CLI State" in the RAM store (kUnknown when absent or malformed).
  uint8_t state() const;
  void set_state(uint8_t s);
  // Lines typed while the command line answered, in order ("" for a bare newline).
  std::vector<std::string> typed() const;
  // Data streams that arrived while it was not Enabled, or malformed.
  size_t ignored() const;

  // One request body (from offset 22): the answer bodies after the opcode.
  // Public for tests without a network.
  std::vector<Bytes> handle(const Bytes& body);

 private:
  PaxuCli(PaxuPersonality& olt, PaxuCliOptions o) : olt_(olt), o_(std::move(o)) {}
  void out(std::vector<Bytes>& frames, const std::string& text) const;

  PaxuPersonality& olt_;  // owns the hook that owns this object
  mutable std::mutex m_;
  PaxuCliOptions o_;
  std::string pending_;  // typed text not yet ended by a newline
  std::vector<std::string> typed_;
  size_t ignored_ = 0;
};

}  // namespace testkit::emu
