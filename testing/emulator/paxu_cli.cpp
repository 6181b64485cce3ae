/*
 * Plays the OLT end of a remote command line. attach() registers a hook that passes each
 * data-stream body to handle(), which checks the CLI state and the 8-byte header, gathers text up
 * to a newline and answers each finished line through out(). The state is read from the
 * personality's store for each body, so a value written there by other code takes effect at the
 * next one.
 */
#include "testing/emulator/paxu_cli.h"

namespace testkit::emu {
namespace {

using namespace paxu::cli;

PaxuAttrKey cli_key() { return PaxuAttrKey{paxu::obj::kDevice, 0, paxu::kBranchDevice, kLeafRemoteCliState}; }

}  // namespace

std::shared_ptr<PaxuCli> PaxuCli::attach(PaxuPersonality& olt, PaxuCliOptions o) {
  const bool enabled = o.enabled;
  std::shared_ptr<PaxuCli> cli(new PaxuCli(olt, std::move(o)));
  // A value already stored wins over the option, whatever it holds.
  if (!olt.get(cli_key())) cli->set_state(enabled ? kEnabled : kDisabled);
  olt.set_opcode_handler(
      paxu::op::kDataStream,
      [cli](const PaxuRequest& r) {
        std::vector<PaxuReplyFrame> frames;
        for (auto& b : cli->handle(r.body)) frames.push_back(PaxuReplyFrame{paxu::op::kDataStream, std::move(b)});
        return frames;
      },
      false);
  return cli;
}

void PaxuCli::set_command(const std::string& cmd, std::vector<std::string> lines) {
  std::lock_guard g(m_);
  o_.commands[cmd] = std::move(lines);
}

uint8_t PaxuCli::state() const {
  // Stored as the OLT sends it: a one-byte element container.
  auto v = olt_.get(cli_key());
  // The bytes 01 02 read as kDisabled; another length or first byte gives kUnknown, which handle()
  // ignores just like Disabled.
  return v && v->size() == 2 && (*v)[0] == 1 ? (*v)[1] : kUnknown;
}

void PaxuCli::set_state(uint8_t s) { olt_.set(cli_key(), Bytes{0x01, s}); }

std::vector<std::string> PaxuCli::typed() const {
  std::lock_guard g(m_);
  return typed_;
}

size_t PaxuCli::ignored() const {
  std::lock_guard g(m_);
  return ignored_;
}

void PaxuCli::out(std::vector<Bytes>& frames, const std::string& text) const {
  // With max_text 0 the step is the whole text, so one frame; an empty text gives step 0 but never
  // enters the loop. With max_text 4 a 12-character prompt makes three frames.
  const size_t step = o_.max_text > 0 ? o_.max_text : text.size();
  for (size_t at = 0; at < text.size(); at += step) {
    const size_t n = std::min(step, text.size() - at);
    Bytes b{kStreamType, kFromOlt, 0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
    b.push_back(0);  // end marker
    b.push_back(0);
    frames.push_back(std::move(b));
  }
}

std::vector<Bytes> PaxuCli::handle(const Bytes& body) {
  const bool on = state() == kEnabled;
  std::lock_guard g(m_);
  std::vector<Bytes> frames;
  const size_t len = body.size() >= 8 ? (size_t{body[6]} << 8) | body[7] : 0;
  // Bytes past the declared length, such as the end marker, are accepted but not used.
  if (!on || body.size() < 8 + len || body[0] != kStreamType || body[1] != kToOlt) {
    ++ignored_;
    return frames;
  }
  pending_.append(body.begin() + 8, body.begin() + 8 + static_cast<long>(len));
  for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    typed_.push_back(line);
    out(frames, line + "\r\n");  // the echo
    if (!line.empty()) {
      auto it = o_.commands.find(line);
      const std::vector<std::string> lines =
          it != o_.commands.end() ? it->second : std::vector<std::string>{"Unknown command"};
      for (const auto& l : lines) out(frames, o_.colour ? "\x1b[1;32m" + l + "\x1b[0m\r\n" : l + "\r\n");
    }
    out(frames, o_.nul_after_prompt ? o_.prompt + std::string(1, '\0') : o_.prompt);
  }
  return frames;
}

}  // namespace testkit::emu
