#pragma once
// The OLT's remote debug command line over PAXU data streams: a receive
// thread of its own for one OLT's data-stream frames, prompt discovery, and
// exec_dbg_cmds, which enables the command line when it is disabled, types
// each command, collects the printed lines until the prompt returns and
// restores the previous state.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/paxu/paxu_messages.h"

namespace wuro::paxu {

inline constexpr std::string_view kDefaultPrompt = "OrViK ulos>";

// Receives only the data-stream frames of one OLT, so the OLT's regular
// transport and the shared PAXU thread never see them. A frame source for a
// PAXU transport: frames come out oldest first, handlers are not taken.
// Public operations: any thread; the receive loop runs on its own thread,
// stopped and joined by the destructor.
class DataStream_Sniffer_Thread final : public OAM_Sniffer_Thread, public FrameSource {
 public:
  DataStream_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt_interface, std::string target, int verbose = 0,
                            common::Clock::duration timeout = std::chrono::seconds(60), common::Clock* clock = nullptr);
  ~DataStream_Sniffer_Thread() override { stop(); }

  // "Data Stream  " and the last eight hex digits of the OLT MAC.
  static std::string thread_name(const std::string& olt_mac);
  void start_thread() { start(thread_name(target())); }

  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& mac) override;
  void addCallback(const std::string&, FrameRxCb) override {}
  void removeCallback(const std::string&) override {}
  void change_timeout_warnings(bool state = false) override { OAM_Sniffer_Thread::change_timeout_warnings(state); }
  void clear_timeout_warnings() override { OAM_Sniffer_Thread::clear_timeout_warnings(); }

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  bool report_state_changes() const override { return false; }

 private:
  std::array<std::uint8_t, 6> olt_mac_{};
};

// Sends a newline and returns what the OLT printed within one collection
// after its last line end (trailing blanks and NULs removed); kDefaultPrompt
// when that is empty.
std::string get_prompt(Paxu_Messages& paxu_if, common::Clock::duration collect = std::chrono::milliseconds(10));

// One output line as collected: tabs and ANSI colour sequences removed, then
// trailing blanks, and in list mode trailing CR and LF as well.
std::string clean_cli_line(std::string_view line, bool store_as_list);

// Timing and seams of exec_dbg_cmds. Immutable after construction.
struct DbgCmdsOptions {
  // One collection of output texts.
  common::Clock::duration collect = std::chrono::milliseconds(10);
  // A command whose prompt never returns ends after this.
  common::Clock::duration command_timeout = std::chrono::seconds(5);
  // The data-stream thread's socket must be open by then.
  common::Clock::duration start_timeout = std::chrono::seconds(2);
  common::Clock* clock = nullptr;
  // Without a network: stands in for the data-stream thread; and sends in
  // place of a socket for a transport exec_dbg_cmds creates itself.
  std::shared_ptr<FrameSource> stream_source;
  Paxu_Send::Transmit transmit;
};

// Plain value: owner thread only.
struct DbgCmdsResult {
  // Command text to its output: one text, or (list mode) a list of lines.
  nlohmann::ordered_json outputs = nlohmann::ordered_json::object();
  // False when the command line could not be enabled, its previous state
  // not restored, or a command was refused; `error` says which.
  bool ok = true;
  std::string error;
};

// Runs on the caller's thread. `paxu_if` is the OLT's own transport (null:
// one is made for the call). A command holding CR, LF or another control
// character is refused and not sent: each command is one line.
DbgCmdsResult exec_dbg_cmds(const std::shared_ptr<const MgmtInterface>& interface, const std::string& target,
                            int verbose, Paxu_Messages* paxu_if, const std::vector<std::string>& cmds,
                            bool store_as_list = false, const DbgCmdsOptions& opt = {});
DbgCmdsResult exec_dbg_cmds(const std::string& interface, const std::string& target, int verbose,
                            Paxu_Messages* paxu_if, const std::vector<std::string>& cmds, bool store_as_list = false,
                            const DbgCmdsOptions& opt = {});

}  // namespace wuro::paxu
