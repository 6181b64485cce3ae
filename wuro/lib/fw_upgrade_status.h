#pragma once
// Status records and results of ONU firmware downloads, and the mailbox that
// carries them from a download job (thread or helper process) to the upgrade
// manager.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wuro {

// Keys: "Bank", "Current Window", "File", "FX Code", "Negotiated Window",
// "PID", "Progress", "Retries", "Sent Blocks", "Status", "Total Blocks",
// "Upgrade Duration".
using FwUpgradeStatus = nlohmann::ordered_json;

// Where a download posts its status records; may be empty (no status queue).
using StatusPost = std::function<void(const FwUpgradeStatus&)>;

// code: null, a number, or a text (an exception text).
struct DownloadOutcome {
  bool ok = false;
  nlohmann::ordered_json code;
};

// "0:01:05.250000", "0:00:03": hours grow past 24, microseconds only when the
// time is not whole seconds; negative times read as 0.
std::string upgrade_duration_text(std::chrono::microseconds elapsed);

// "{} ({})" with name "Unknown" when empty.
std::string fx_code_text(std::string_view name, long code);

// The label in front of every exception text.
inline constexpr std::string_view UPGRADE_EXCEPTION_LABEL = "FwUpgradeError";
// Message of a job that ended without posting its result.
inline constexpr std::string_view UNEXPECTED_TERMINATION = "Unexpected Process Termination";

// "FwUpgradeError (message)".
std::string upgrade_exception_text(std::string_view message);

// The record of a job that failed with an exception or ended without a
// result. duration: the elapsed time text, "" when the manager makes it.
FwUpgradeStatus make_exception_record(int entity_id, std::string_view file, std::string_view exception_text,
                                      std::string_view duration);

// A pipe of one-line JSON records that holds at most the newest record: put
// first empties the pipe when this end can read it, and take_newest reads
// everything waiting and keeps only the last record. The pipe is in packet
// mode and a record is cut to fit one packet (long strings are shortened), so
// two readers (the job draining before its put, the manager reading) never
// split a record between them. Works between threads of one process and
// between processes (the job end given to a helper by its descriptors).
// Any thread.
class MailboxQueue {
 public:
  // Both ends, close-on-exec; null with *error set when the pipe cannot be made.
  static std::unique_ptr<MailboxQueue> create(std::string* error = nullptr);
  // Takes ownership of the descriptors; read_fd may be -1 (put then only
  // writes). The helper side of a queue.
  static std::unique_ptr<MailboxQueue> adopt(int write_fd, int read_fd);

  ~MailboxQueue();
  MailboxQueue(const MailboxQueue&) = delete;
  MailboxQueue& operator=(const MailboxQueue&) = delete;

  // False when the record could not be written (no write end, pipe closed).
  bool put(const nlohmann::ordered_json& record);
  // Never blocks; nullopt when nothing (valid) was waiting.
  std::optional<nlohmann::ordered_json> take_newest();

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  // The manager's end once a helper process holds the write end.
  void close_write();

  // The line a record travels as, at most one pipe packet long.
  static std::string encode_line(const nlohmann::ordered_json& record);

 private:
  MailboxQueue(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {}
  void drain_locked(std::optional<nlohmann::ordered_json>* newest);

  int write_fd_ = -1;
  int read_fd_ = -1;
  std::mutex m_;  // one reader or writer of this process at a time
};

}  // namespace wuro
