#pragma once
// Kernel packet filters compiled with libpcap.

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::net {

// A tcpdump-syntax filter compiled for Ethernet framing. Build the text from
// parsed, canonical values, never from outside text. Immutable after construction.
class BpfProgramFilter {
 public:
  // Throws std::invalid_argument when libpcap cannot compile the text.
  explicit BpfProgramFilter(std::string text);
  const std::string& text() const { return text_; }
  const std::vector<sock_filter>& instructions() const { return insns_; }
  // Runs the program over a frame in user space, as the kernel would.
  bool matches(std::span<const uint8_t> frame) const;

 private:
  std::string text_;
  std::vector<sock_filter> insns_;
};

}  // namespace common::net
