#pragma once
// Trace buffers, operator messages and the router syslog.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravel/platform/status.h"

namespace dravel::platform {

// Record flags dravel hands to every trace call; their meaning is the platform's.
inline constexpr std::uint64_t kTraceRecordFlags = 0xc200001000ULL;

// A named, bounded trace buffer. Any thread.
class TraceBuffer {
 public:
  virtual ~TraceBuffer() = default;
  virtual const std::string& name() const = 0;
  // _tbtrace: one record; `place` is "file:line", `text` the formatted message.
  virtual void tbtrace(std::uint64_t flags, std::string_view place, std::string_view text) = 0;
};

// Message descriptor of an operator message.
struct MessageDescriptor {
  std::string facility;      // "PON_APP"
  std::string sub_facility;  // "L2"
  std::string mnemonic;      // "CONFIG_FAILED", ...
  int severity = 0;          // 2 critical, 5 notice
  std::uint32_t message_id = 0;
  std::string format;        // printf-style, one "%s" per argument
};

// Any thread.
class TraceService {
 public:
  virtual ~TraceService() = default;
  // tracebuf_init2: buffer `name` ("dravel/error", "dravel/event") of `size` bytes.
  virtual Made<TraceBuffer> tracebuf_init2(const std::string& name, std::size_t size) = 0;
  // oper_errmsg: one message to the router log.
  virtual Status oper_errmsg(const MessageDescriptor& descr, int severity, const std::vector<std::string>& args) = 0;
  // zqr_syslog at `level`.
  virtual void zqr_syslog(int level, std::string_view text) = 0;
};

}  // namespace dravel::platform
