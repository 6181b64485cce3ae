/*
 * Formats firmware upgrade texts and records, and passes records through a pipe used as a mailbox
 * in which the latest one counts. put encodes a record as one JSON line that fits a single pipe
 * packet, discards unread packets if it holds the read end, and writes the new one. take_newest
 * empties the pipe and returns the last usable record. One mutex covers put, take_newest and
 * close_write, so no other thread using the same object can come between a drain and the write
 * after it.
 */
#include "wuro/lib/fw_upgrade_status.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace wuro {

// 3,661,000,000 microseconds give 1:01:01 and 1,500,000 give 0:00:01.500000; a negative duration
// counts as zero. Hours are not wrapped into days.
std::string upgrade_duration_text(std::chrono::microseconds elapsed) {
  long long us = elapsed.count();
  if (us < 0) us = 0;
  const long long total_s = us / 1'000'000;
  const long long frac = us % 1'000'000;
  const long long h = total_s / 3600;
  const long long m = (total_s / 60) % 60;
  const long long s = total_s % 60;
  if (frac == 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}:{:02}.{:06}", h, m, s, frac);
}

std::string fx_code_text(std::string_view name, long code) {
  return fmt::format("{} ({})", name.empty() ? std::string_view("Unknown") : name, code);
}

std::string upgrade_exception_text(std::string_view message) {
  return fmt::format("{} ({})", UPGRADE_EXCEPTION_LABEL, message);
}

FwUpgradeStatus make_exception_record(int entity_id, std::string_view file, std::string_view exception_text,
                                      std::string_view duration) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the key
  // order in the output.
  FwUpgradeStatus r = FwUpgradeStatus::object();
  r["Bank"] = entity_id;
  r["Current Window"] = 0;
  r["File"] = std::string(file);
  r["FX Code"] = std::string(exception_text);
  r["Negotiated Window"] = 0;
  r["Progress"] = 100;
  r["Retries"] = 0;
  r["Sent Blocks"] = 0;
  r["Status"] = std::string(exception_text);
  r["Total Blocks"] = 0;
  r["Upgrade Duration"] = std::string(duration);
  return r;
}

namespace {

constexpr size_t kPacket = PIPE_BUF;

std::string dump_line(const nlohmann::ordered_json& j) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Shortens the longest strings of the top level until the line fits a packet.
nlohmann::ordered_json shortened(nlohmann::ordered_json j, size_t limit) {
  if (!j.is_object() && !j.is_array()) return j;
  // The limit comes in as 256 and halves each round, so long strings are cut to at most 256 bytes
  // plus the dots, then 128, and so on. Nested values whose text exceeds the limit become null.
  for (int round = 0; round < 16 && dump_line(j).size() > kPacket; ++round) {
    for (auto& v : j) {
      if (v.is_string() && v.get_ref<const std::string&>().size() > limit) {
        std::string s = v.get<std::string>();
        // Cut on a UTF-8 boundary so the text stays valid.
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        v = s.substr(0, cut) + "...";
      } else if (v.is_structured() && dump_line(v).size() > limit) {
        v = nullptr;
      }
    }
    limit /= 2;
  }
  return j;
}

}  // namespace

std::string MailboxQueue::encode_line(const nlohmann::ordered_json& record) {
  std::string line = dump_line(record);
  if (line.size() <= kPacket) return line;
  line = dump_line(shortened(record, 256));
  if (line.size() <= kPacket) return line;
  // Short enough for any packet, and drain_locked skips null, so take_newest does not return it as
  // a record.
  return dump_line(nullptr);
}

std::unique_ptr<MailboxQueue> MailboxQueue::create(std::string* error) {
  int fds[2];
  // O_DIRECT: packet mode, one read returns one write.
  if (pipe2(fds, O_CLOEXEC | O_DIRECT | O_NONBLOCK) != 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  // Writes block (a drained pipe always has room); reads never do.
  int fl = fcntl(fds[1], F_GETFL);
  fcntl(fds[1], F_SETFL, fl & ~O_NONBLOCK);
  return std::unique_ptr<MailboxQueue>(new MailboxQueue(fds[1], fds[0]));
}

std::unique_ptr<MailboxQueue> MailboxQueue::adopt(int write_fd, int read_fd) {
  if (read_fd >= 0) {
    // drain_locked reads until the pipe is empty; a blocking read end would hang it there with the
    // mutex held.
    int fl = fcntl(read_fd, F_GETFL);
    if (fl >= 0) fcntl(read_fd, F_SETFL, fl | O_NONBLOCK);
  }
  return std::unique_ptr<MailboxQueue>(new MailboxQueue(write_fd, read_fd));
}

MailboxQueue::~MailboxQueue() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

void MailboxQueue::close_write() {
  std::lock_guard lk(m_);
  if (write_fd_ >= 0) ::close(write_fd_);
  // Makes later put calls return false and keeps the destructor from closing the same descriptor
  // number again.
  write_fd_ = -1;
}

void MailboxQueue::drain_locked(std::optional<nlohmann::ordered_json>* newest) {
  if (read_fd_ < 0) return;
  char buf[kPacket + 1];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, kPacket);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that every write end is closed; an empty pipe gives a negative result with EAGAIN.
    if (n <= 0) return;
    if (!newest) continue;
    std::string_view packet(buf, static_cast<size_t>(n));
    while (!packet.empty() && (packet.back() == '\n' || packet.back() == '\r')) packet.remove_suffix(1);
    auto j = nlohmann::ordered_json::parse(packet.begin(), packet.end(), nullptr, false);
    if (!j.is_discarded() && !j.is_null()) *newest = std::move(j);
  }
}

bool MailboxQueue::put(const nlohmann::ordered_json& record) {
  const std::string line = encode_line(record);
  std::lock_guard lk(m_);
  if (write_fd_ < 0) return false;
  // Does nothing when this object has no read end; unread records then stay queued for whoever
  // reads the pipe.
  drain_locked(nullptr);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(write_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<nlohmann::ordered_json> MailboxQueue::take_newest() {
  std::lock_guard lk(m_);
  std::optional<nlohmann::ordered_json> newest;
  drain_locked(&newest);
  return newest;
}

}  // namespace wuro
