#include "wuro/lib/paxu/paxu_remote_cli.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

constexpr std::uint8_t kDataStreamOpcode = 213;
constexpr const char* kCliState = "Remote CLI State";

void rstrip(std::string& s, std::string_view chars) {
  const auto end = s.find_last_not_of(chars);
  s.erase(end == std::string::npos ? 0 : end + 1);
}

// C0 controls, DEL, and the C1 controls (U+0080..U+009F, in UTF-8 C2 80..C2 9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool names_disabled(const json& v) {
  if (!v.is_string()) return false;
  const std::string s = common::lower(v.get_ref<const std::string&>());
  return s.find("disable") != std::string::npos;
}

bool set_cli_state(Paxu_Messages& m, std::string_view state) {
  // The wire value, so the request does not depend on how names are encoded.
  return m.set_attribute("Device", kCliState, PaxuEnabledDisabled.at(state), "Device").ok();
}

void note_failure(DbgCmdsResult& r, std::string why) {
  ERROR("{}", why);
  r.ok = false;
  if (!r.error.empty()) r.error += "; ";
  r.error += why;
}

// One command's output: collections until the prompt returns or time is up.
json collect_output(Paxu_Messages& ds, const std::string& cmd, const std::string& prompt, bool as_list,
                    const DbgCmdsOptions& opt, common::Clock& clock) {
  json out = as_list ? json::array() : json("");
  std::string text;
  auto add = [&](std::string_view raw) {
    std::string line = clean_cli_line(raw, as_list);
    if (line.empty()) return;
    std::string bare = line;
    rstrip(bare, "\r\n");
    if (bare == cmd) return;  // the echo
    if (as_list)
      out.push_back(line);
    else
      text += line;
  };
  const auto deadline = clock.now() + opt.command_timeout;
  bool done = false;
  while (!done && clock.now() < deadline) {
    std::string joined;
    for (const std::string& t : ds.get_data_stream(opt.collect)) {
      joined += t;
      rstrip(joined, std::string_view("\0", 1));
      if (joined.starts_with(prompt)) {
        done = true;
        break;
      }
      if (!joined.ends_with("\r\n")) continue;
      // Several printed lines in one text are entries of their own.
      std::size_t from = 0;
      for (std::size_t at; (at = joined.find("\r\n", from)) != std::string::npos; from = at + 2)
        add(std::string_view(joined).substr(from, at + 2 - from));
      joined.clear();
    }
  }
  if (!as_list) out = text;
  return out;
}

}  // namespace

DataStream_Sniffer_Thread::DataStream_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt_interface,
                                                     std::string target, int verbose, common::Clock::duration timeout,
                                                     common::Clock* clock)
    : OAM_Sniffer_Thread(Params{std::move(mgmt_interface), std::move(target), 0xA8C8, verbose, timeout, {}, clock}) {
  if (auto k = mac_key(this->target()))
    for (int i = 0; i < 6; ++i) olt_mac_[i] = static_cast<std::uint8_t>(*k >> (8 * (5 - i)));
}

std::string DataStream_Sniffer_Thread::thread_name(const std::string& olt_mac) {
  std::string hex;
  for (char c : olt_mac)
    if (c != ':') hex += c;
  return "Data Stream  " + (hex.size() > 4 ? hex.substr(4) : hex);
}

std::string DataStream_Sniffer_Thread::filter_text() const {
  // Both addresses in canonical form, never caller text.
  return fmt::format(
      "ether src {} && ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && "
      "ether[18:2] == 10986 && ether[20] == 21 && ether[21] == 213",
      canonical_mac_or_zero(target()), canonical_mac_or_zero(mgmt_interface().getMacAddress()));
}

bool DataStream_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() <= 21) return true;
  if (!software_filtering()) return false;
  const bool src_ok = std::equal(olt_mac_.begin(), olt_mac_.end(), f.begin() + 6);
  return !(src_ok && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 254 && f[18] == 0x2A &&
           f[19] == 0xEA && f[20] == 0x15 && f[21] == kDataStreamOpcode);
}

std::optional<Bytes> DataStream_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout,
                                                                    bool frames_expected, const std::string&) {
  return get_frames(timeout, frames_expected);
}

std::string get_prompt(Paxu_Messages& paxu_if, common::Clock::duration collect) {
  paxu_if.send_data_stream("\n");
  // The prompt may come split over several texts: what follows the last line end.
  std::string joined;
  for (const auto& t : paxu_if.get_data_stream(collect)) joined += t;
  const auto eol = joined.rfind("\r\n");
  std::string p = eol == std::string::npos ? joined : joined.substr(eol + 2);
  rstrip(p, std::string_view(" \0", 2));
  // An empty prompt would end every command before its output.
  return p.empty() ? std::string(kDefaultPrompt) : p;
}

std::string clean_cli_line(std::string_view line, bool store_as_list) {
  std::string s(line);
  std::erase(s, '\t');
  // Every piece after ESC "[" loses all up to its first "m"; a piece without "m" stays.
  std::string out;
  std::size_t esc = s.find("\x1b[");
  out.append(s, 0, esc);
  while (esc != std::string::npos) {
    const std::size_t from = esc + 2;
    esc = s.find("\x1b[", from);
    std::string_view piece = std::string_view(s).substr(from, esc == std::string::npos ? std::string::npos : esc - from);
    const auto m = piece.find('m');
    out.append(m == std::string_view::npos ? piece : piece.substr(m + 1));
  }
  // After the colour codes, so blanks they enclosed count as trailing.
  rstrip(out, store_as_list ? " \r\n" : " ");
  return out;
}

DbgCmdsResult exec_dbg_cmds(const std::string& interface, const std::string& target, int verbose,
                            Paxu_Messages* paxu_if, const std::vector<std::string>& cmds, bool store_as_list,
                            const DbgCmdsOptions& opt) {
  return exec_dbg_cmds(std::make_shared<const MgmtInterface>(interface), target, verbose, paxu_if, cmds, store_as_list,
                       opt);
}

DbgCmdsResult exec_dbg_cmds(const std::shared_ptr<const MgmtInterface>& interface, const std::string& target,
                            int verbose, Paxu_Messages* paxu_if, const std::vector<std::string>& cmds,
                            bool store_as_list, const DbgCmdsOptions& opt) {
  DbgCmdsResult r;
  if (!interface) return r;
  common::Clock& clock = opt.clock ? *opt.clock : common::default_clock();

  std::unique_ptr<Paxu_Messages> own;
  if (!paxu_if) {
    PaxuMessagesOptions o;
    o.interface = interface->getName();
    o.olt_mac = target;
    o.verbose = verbose;
    o.mgmt_interface = interface;
    o.clock = opt.clock;
    o.transmit = opt.transmit;
    own = std::make_unique<Paxu_Messages>(std::move(o));
    paxu_if = own.get();
  }

  // A failed read leaves the state alone: nothing enabled, nothing restored.
  const DeviceReply state =
      paxu_if->get_attribute("Device", kCliState, "Device", 0, PaxuStore::ram, &PaxuEnabledDisabledEnum);
  const bool was_disabled = state.value().has_value() && names_disabled(state.value().value());
  if (was_disabled && !set_cli_state(*paxu_if, "Enabled")) {
    note_failure(r, fmt::format("OLT {}  Unable to enable the remote command line", target));
    return r;
  }

  std::shared_ptr<FrameSource> source = opt.stream_source;
  std::shared_ptr<DataStream_Sniffer_Thread> thread;  // shared: also the transport's frame source
  if (!source) {
    thread =
        std::make_shared<DataStream_Sniffer_Thread>(interface, target, verbose, std::chrono::seconds(60), opt.clock);
    thread->start_thread();
    if (!thread->wait_ready(opt.start_timeout))
      WARNING("OLT {}  Data stream sniffer not ready; output may be lost", target);
    source = thread;
  }
  {
    PaxuMessagesOptions o;
    o.interface = interface->getName();
    o.olt_mac = target;
    o.verbose = verbose;
    o.global_sniffer = source;
    o.clock = opt.clock;
    o.transmit = opt.transmit;
    Paxu_Messages ds(std::move(o));
    const std::string prompt = get_prompt(ds, opt.collect);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      const std::string& cmd = cmds[i];
      // The command text is not logged: it may carry anything.
      if (has_control(cmd)) {
        note_failure(r, fmt::format("OLT {}  Refusing remote CLI command {} of {}: control characters (one line each)",
                                    target, i + 1, cmds.size()));
        continue;
      }
      r.outputs[cmd] = store_as_list ? json::array() : json("");
      if (!ds.send_data_stream(cmd + "\n")) {
        note_failure(r, fmt::format("OLT {}  Unable to send remote CLI command {} of {}", target, i + 1, cmds.size()));
        continue;
      }
      r.outputs[cmd] = collect_output(ds, cmd, prompt, store_as_list, opt, clock);
    }
    ds.finish();
  }
  if (thread) thread->stop();

  if (was_disabled && !set_cli_state(*paxu_if, "Disabled"))
    note_failure(r, fmt::format("OLT {}  Unable to restore Remote CLI State to Disabled", target));
  if (own) own->finish();
  return r;
}

}  // namespace wuro::paxu
